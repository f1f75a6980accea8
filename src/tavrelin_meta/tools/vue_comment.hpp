// The comment-out of a generated Vue page, a static method of ScaffoldWriter.
#pragma once

#include <bridge/bridge.hpp>

namespace scaffold {

// comment_vue_file: rewrites the page in place, every template, script and style
// line turned into a comment; blank lines, block tag lines and existing comments kept.
pybind11::object comment_vue_file(bridge::Args<"file_path"> a);

}  // namespace scaffold
