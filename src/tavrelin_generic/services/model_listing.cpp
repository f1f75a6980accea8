// tavrelin_generic.services.model_listing: request payloads (one item or a list) to a list of
// validated models.
#include <bridge/bridge.hpp>

namespace py = pybind11;
using bridge::arg;

namespace {

// A new list; only a list is taken item by item.
constexpr auto get_model_list_def = bridge::def("get_model_list", arg<"request_models">(), arg<"model_class">());
// Every item goes through model_class.model_validate, so an invalid item stops the whole call. An
// empty list gives an empty list, and a single dict gives a one-element list.
py::object get_model_list(bridge::ArgsOf<get_model_list_def> a) {
    py::handle request_models = a.get<"request_models">(), model_class = a.get<"model_class">();
    py::list models;
    // The isinstance check against typing.List behaves like a check against list, so a tuple or
    // other sequence is validated as one payload rather than item by item.
    if (bridge::isinstance(request_models, bridge::global<"List">())) {
        for (py::handle item : request_models)
            models.append(bridge::call_method<"model_validate">(model_class, {item}));
    } else {
        models.append(bridge::call_method<"model_validate">(model_class, {request_models}));
    }
    return models;
}

}  // namespace

PYBIND11_MODULE(model_listing, m) {
    m.doc() = "``ModelListing``: turns request payloads into lists of validated models.";
    bridge::init_module(m);
    bridge::bind_from(m, "typing", "List");

    // A class attribute keyed by the three format names tree, list and page, each mapped to a
    // display text.
    py::dict format_mapping;
    format_mapping["tree"] = py::str("树型");
    format_mapping["list"] = py::str("列表");
    format_mapping["page"] = py::str("分页");

    bridge::new_class(m, "ModelListing", {bridge::object_class()},
                      {{"format_mapping", format_mapping},
                       bridge::Methods(m, "ModelListing").static_method(get_model_list_def, get_model_list)});
}
