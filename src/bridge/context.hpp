// `with` and `async with`, spelled out in C++ through the context's own methods.
#pragma once

#include "calls.hpp"

#include <optional>
#include <utility>

namespace bridge {

namespace detail {
// exit(type, value, traceback) of the error that left the block, or exit(None, None, None).
inline py::object call_exit(py::handle exit, const py::error_already_set* error) {
    if (!error) return call(exit, {py::none(), py::none(), py::none()});
    py::handle value = error->value();
    return call(exit, {py::type::handle_of(value), value, getattr<"__traceback__">(value)});
}
}  // namespace detail

// with <context> as value: block(value). A Python error that leaves the block goes to __exit__,
// which may suppress it; any other C++ exception passes on after __exit__(None, None, None).
// A lock's own __enter__ waits inside the interpreter, with the GIL released.
template <class Block>
void with(py::handle context, Block block) {
    py::object exit = getattr<"__exit__">(context);
    py::object value = call_method<"__enter__">(context);
    try {
        block(std::move(value));
    } catch (py::error_already_set& e) {
        if (!truthy(detail::call_exit(exit, &e))) throw;
        return;
    } catch (...) {
        detail::call_exit(exit, nullptr);
        throw;
    }
    detail::call_exit(exit, nullptr);
}

// async with <context> as value: ..., for a coroutine body, which may not await inside a catch:
// the block's error is kept, and __aexit__ is awaited after the handler.
//
//   bridge::AsyncWith with(context);     // context.__aexit__, looked up first
//   py::object entering = with.enter();  // context.__aenter__()
//   py::object value = co_await entering;
//   try {
//       ... the block ...
//   } catch (py::error_already_set& e) {
//       with.keep(std::move(e));         // cancellation and GeneratorExit too, as `async with` does
//   }
//   py::object leaving = with.exit();    // __aexit__(type, value, traceback), or three Nones
//   py::object suppress = co_await leaving;
//   with.end(suppress);                  // the kept error again, unless __aexit__ suppressed it
class AsyncWith {
public:
    explicit AsyncWith(py::handle context)
        : context_(py::reinterpret_borrow<py::object>(context)), exit_(getattr<"__aexit__">(context)) {}

    py::object enter() const { return call_method<"__aenter__">(context_); }
    void keep(py::error_already_set&& e) { error_.emplace(std::move(e)); }
    py::object exit() const { return detail::call_exit(exit_, error_ ? &*error_ : nullptr); }
    void end(py::handle suppress) {
        if (error_ && !truthy(suppress)) throw std::move(*error_);
    }

private:
    py::object context_;
    py::object exit_;
    std::optional<py::error_already_set> error_;
};

}  // namespace bridge
