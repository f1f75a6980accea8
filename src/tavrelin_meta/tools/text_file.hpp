// Text files opened through the host's io module, closed on every path.
#pragma once

#include <bridge/bridge.hpp>

namespace scaffold {

// Calls `use(file)`, then closes the file, also when `use` fails; that first error is the one
// that propagates.
template <class Use>
void use_then_close(pybind11::handle file, Use use) {
    try {
        use(file);
    } catch (...) {
        try {
            bridge::call_method<"close">(file);
        } catch (pybind11::error_already_set&) {
            // the error of `use` is the one to report
        }
        throw;
    }
    bridge::call_method<"close">(file);
}

// io.open(target, mode, encoding="utf-8")
inline pybind11::object open_utf8(pybind11::handle target, const char* mode) {
    return bridge::call(bridge::import("io").attr("open"), {target, pybind11::str(mode)},
                        {bridge::kw<"encoding">(pybind11::str("utf-8"))});
}

}  // namespace scaffold
