// Comment-out of a generated Vue single-file page, line by line.
//
// Each line is classified by prefix and suffix tests on its left-stripped, right-stripped and
// stripped forms (white space as the host's str.isspace counts it). The forms are index
// ranges over the line, never new strings, except where a converted line is built.
#include "vue_comment.hpp"

#include "text_file.hpp"

#include <string_view>

namespace py = pybind11;

namespace scaffold {
namespace {

// One line and the bounds of its stripped forms: left-stripped [lstart, n),
// right-stripped [0, rend), stripped [lstart, rend).
class Line {
public:
    explicit Line(py::handle text) : text_(text.ptr()) {
        kind_ = PyUnicode_KIND(text_);
        data_ = PyUnicode_DATA(text_);
        n_ = PyUnicode_GET_LENGTH(text_);
        while (lstart_ < n_ && Py_UNICODE_ISSPACE(at(lstart_))) ++lstart_;
        rend_ = n_;
        while (rend_ > lstart_ && Py_UNICODE_ISSPACE(at(rend_ - 1))) --rend_;
    }

    bool blank() const { return lstart_ == rend_; }
    bool left_starts(std::string_view p) const { return matches(lstart_, n_, lstart_, p); }
    bool right_ends(std::string_view s) const { return ends(0, rend_, s); }
    bool stripped_starts(std::string_view p) const { return matches(lstart_, rend_, lstart_, p); }
    bool stripped_ends(std::string_view s) const { return ends(lstart_, rend_, s); }

    // "<!--" + right-stripped + "-->\n", or "// " + right-stripped + "\n"
    py::object wrapped(const char* before, const char* after) const {
        py::object body = bridge::steal(PyUnicode_Substring(text_, 0, rend_));
        return bridge::steal(PyUnicode_FromFormat("%s%U%s", before, body.ptr(), after));
    }

private:
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }

    bool matches(Py_ssize_t begin, Py_ssize_t end, Py_ssize_t from, std::string_view p) const {
        const auto len = static_cast<Py_ssize_t>(p.size());
        if (from < begin || from + len > end) return false;
        for (Py_ssize_t i = 0; i < len; ++i)
            if (at(from + i) != static_cast<unsigned char>(p[static_cast<std::size_t>(i)])) return false;
        return true;
    }
    bool ends(Py_ssize_t begin, Py_ssize_t end, std::string_view s) const {
        return matches(begin, end, end - static_cast<Py_ssize_t>(s.size()), s);
    }

    PyObject* text_;
    int kind_;
    const void* data_;
    Py_ssize_t n_ = 0, lstart_ = 0, rend_ = 0;
};

struct State {
    long depth = 0;
    bool is_template = false;
    bool is_template_commet = false;  // an HTML comment is open
    bool is_other_commet = false;     // a block comment is open
};

// The output line for one input line (the line itself when it is copied).
py::object classify(State& s, py::handle text) {
    const Line line(text);
    auto copy = [&] { return py::reinterpret_borrow<py::object>(text); };
    auto as_template = [&] { return line.wrapped("<!--", "-->\n"); };
    auto as_script = [&] { return line.wrapped("// ", "\n"); };

    if (line.blank()) return copy();
    if (line.left_starts("<script") || line.stripped_ends("</script>")) return copy();
    if (line.left_starts("<style") || line.stripped_ends("</style>")) return copy();
    if (line.left_starts("<template")) {
        ++s.depth;
        s.is_template = true;
    } else if (line.stripped_starts("</template>")) {
        --s.depth;
    }
    if (s.depth == 0) {
        s.depth = -1;
        s.is_template = false;
        return as_template();
    }
    if (s.is_template_commet) {
        if (line.right_ends("-->")) s.is_template_commet = false;
        return copy();
    }
    if (s.is_other_commet) {
        if (line.right_ends("*/")) s.is_other_commet = false;
        return copy();
    }
    if (s.is_template) {
        if (line.left_starts("<!--")) {
            if (!line.right_ends("-->")) s.is_template_commet = true;
            return copy();
        }
        return as_template();
    }
    if (line.left_starts("/*")) {
        if (!line.right_ends("*/")) s.is_other_commet = true;
        return copy();
    }
    return as_script();
}

}  // namespace

py::object comment_vue_file(bridge::ArgsOf<comment_vue_file_def> a) {
    py::handle path = a.get<"file_path">();
    py::object lines;
    use_then_close(open_utf8(path, "r"), [&](py::handle file) { lines = bridge::call_method<"readlines">(file); });

    State state;
    py::list out;
    for (py::handle text : lines) out.append(classify(state, text));

    use_then_close(open_utf8(path, "w"), [&](py::handle file) { bridge::call_method<"writelines">(file, {out}); });
    return py::none();
}

}  // namespace scaffold
