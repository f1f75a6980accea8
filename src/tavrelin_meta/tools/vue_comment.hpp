// The comment-out of a generated Vue page, a static method of ScaffoldWriter.
#pragma once

#include <bridge/bridge.hpp>

namespace scaffold {

// Rewrites the page in place, every template, script and style line turned into a comment;
// blank lines, block tag lines and existing comments kept.
inline constexpr auto comment_vue_file_def = bridge::def("comment_vue_file", bridge::arg<"file_path">());
pybind11::object comment_vue_file(bridge::ArgsOf<comment_vue_file_def> a);

}  // namespace scaffold
