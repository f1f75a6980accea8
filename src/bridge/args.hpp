// Parameters and argument binding with CPython's own rules and wording.
//
// A function declares its parameters once, in its definition (`bridge::def`, function.hpp),
// as `Parameter`s in Python order (positional-or-keyword, then *args, then keyword-only, then
// **kwargs). `bind` matches a vectorcall against that list exactly as the interpreter matches
// a call to a `def` function: the same checks in the same order and the same `TypeError` texts,
// including the keyword suggestion ("Did you mean ...?"). Then declared types are tested
// exactly: a `bool` is not an `int`, and a subclass of `str`, `list` or `dict` is not one either.
//
// The public part, at the end: `Parameter` with `arg`, `kwarg`, `star_args` and `star_kwargs`,
// and `Args`, through which a body reads its arguments by name.
#pragma once

#include "calls.hpp"
#include "errors.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace bridge {

namespace detail {

enum class Kind : std::uint8_t { Positional, VarPositional, KeywordOnly, VarKeyword };  // Python order
enum class Type : std::uint8_t { Any, Str, Int, List, Dict, Class };

// A parameter's default as its declaration writes it; the object is made when the function is
// made (at import).
struct DefaultSpec {
    enum class Source : std::uint8_t { Required, None, Bool, Text, Made };
    Source source = Source::Required;
    bool flag = false;
    const char* text = nullptr;
    py::object (*make)() = nullptr;

    py::object object() const {
        switch (source) {
            case Source::None: return py::none();
            case Source::Bool: return py::bool_(flag);
            case Source::Text: return py::str(text);
            case Source::Made: return make();
            case Source::Required: break;
        }
        return {};
    }
};

// A parameter as a definition declares it, known at compile time.
struct ParamSpec {
    const char* name;
    Kind kind = Kind::Positional;
    Type type = Type::Any;
    bool none_ok = false;              // None passes the type test too
    const char* annotation = nullptr;  // null: nothing recorded
    DefaultSpec default_value;
};

// A parameter as binding reads it, made from its declaration when the function is made.
struct Param {
    std::string name;
    Kind kind = Kind::Positional;
    Type type = Type::Any;
    bool none_ok = false;      // none passes the type test too
    py::object default_value;  // null handle: required
    py::object annotation;     // null handle: nothing recorded
};

inline Param to_param(const ParamSpec& spec) {
    return {.name = spec.name,
            .kind = spec.kind,
            .type = spec.type,
            .none_ok = spec.none_ok,
            .default_value = spec.default_value.object(),
            .annotation = spec.annotation ? py::str(spec.annotation) : py::object()};
}

// A parameter list, prepared for binding. The definition it comes from follows Python's rules
// for a parameter list (checked when it is compiled).
struct Signature {
    // bind marks the arguments a call gives in one 64-bit mask
    static constexpr std::size_t max_size = std::numeric_limits<std::uint64_t>::digits;

    std::vector<Param> params;
    std::vector<PyObject*> names;  // interned, one per parameter
    std::size_t n_positional = 0;  // positional-or-keyword parameters
    std::size_t n_kwonly = 0;
    std::size_t n_pos_defaults = 0;  // trailing positional parameters with a default
    int var_positional = -1;         // slot of *args, or -1
    int var_keyword = -1;            // slot of **kwargs, or -1
    // one bit per slot, so that a call tests them all at once
    std::uint64_t required = 0;   // parameters without a default, *args and **kwargs aside
    std::uint64_t defaulted = 0;  // parameters with a default
    std::uint64_t typed = 0;      // parameters with a declared type
    bool plain = true;            // neither *args nor **kwargs

    explicit Signature(std::vector<Param> list) : params(std::move(list)) {
        for (std::size_t i = 0; i < params.size(); ++i) {
            const Param& p = params[i];
            PyObject* n = PyUnicode_InternFromString(p.name.c_str());
            if (!n) throw py::error_already_set();
            names.push_back(n);  // owned, never released: interned strings are immortal on 3.12 only
            switch (p.kind) {
                case Kind::Positional:
                    ++n_positional;
                    if (p.default_value) ++n_pos_defaults;
                    break;
                case Kind::KeywordOnly: ++n_kwonly; break;
                case Kind::VarPositional: var_positional = static_cast<int>(i); break;
                case Kind::VarKeyword: var_keyword = static_cast<int>(i); break;
            }
            const std::uint64_t bit = std::uint64_t{1} << i;
            if (p.default_value) defaulted |= bit;
            else if (p.kind == Kind::Positional || p.kind == Kind::KeywordOnly) required |= bit;
            if (p.type != Type::Any) typed |= bit;
        }
        plain = var_positional < 0 && var_keyword < 0;
    }
    std::size_t size() const { return names.size(); }
    // Slot of the first keyword-only parameter.
    std::size_t kwonly_start() const { return n_positional + (var_positional >= 0 ? 1 : 0); }
};

// Bound argument values, one owned reference per parameter slot, stored inline for the
// common case so that a call allocates nothing here. The inline slots are cleared and moved
// whole: a copy of fixed size is a few stores, where one of the parameter count is a call.
class ArgSlots {
public:
    static constexpr std::size_t inline_slots = 8;

    ArgSlots() = default;
    explicit ArgSlots(std::size_t n) : n_(static_cast<std::uint32_t>(n)), small_{} {
        if (n > inline_slots) heap_ = new PyObject*[n]();
    }
    ArgSlots(ArgSlots&& o) noexcept : n_(o.n_), heap_(o.heap_) {
        if (n_ && !heap_) std::memcpy(small_, o.small_, sizeof small_);
        o.n_ = 0;
        o.heap_ = nullptr;
    }
    ArgSlots& operator=(ArgSlots&& o) noexcept {
        if (this != &o) {
            this->~ArgSlots();
            new (this) ArgSlots(std::move(o));
        }
        return *this;
    }
    ArgSlots(const ArgSlots&) = delete;
    ArgSlots& operator=(const ArgSlots&) = delete;
    ~ArgSlots() {
        if (heap_) {
            for (std::uint32_t i = 0; i < n_; ++i) Py_XDECREF(heap_[i]);
            delete[] heap_;
        } else if (n_) {
            // all inline slots, those past n_ being empty: a loop of fixed length, unrolled,
            // whose exit the processor need not guess
            for (PyObject* o : small_) Py_XDECREF(o);
        }
    }

    std::size_t size() const { return n_; }
    // Borrowed value of a slot.
    py::handle operator[](std::size_t i) const { return data()[i]; }
    // New reference to the value of a slot.
    py::object get(std::size_t i) const { return py::reinterpret_borrow<py::object>(data()[i]); }
    PyObject** data() { return heap_ ? heap_ : small_; }
    PyObject* const* data() const { return heap_ ? heap_ : small_; }

    int traverse(visitproc visit, void* arg) const {
        PyObject* const* d = data();
        for (std::uint32_t i = 0; i < n_; ++i) Py_VISIT(d[i]);
        return 0;
    }

private:
    std::uint32_t n_ = 0;
    PyObject** heap_ = nullptr;
    PyObject* small_[inline_slots];  // set by the constructor with a size: an empty set reads none
};

struct PromiseBase;

template <std::size_t A, std::size_t B>
constexpr bool same_text(const fixed_string<A>& a, const fixed_string<B>& b) {
    if constexpr (A != B) return false;
    else return std::string_view(a.text, A) == std::string_view(b.text, B);
}

template <std::size_t N>
consteval bool distinct(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (names[i] == names[j]) return false;
    return true;
}

// CPython's edit distance for "Did you mean" suggestions.
inline std::size_t substitution_cost(char a, char b) {
    constexpr std::size_t move_cost = 2, case_cost = 1;
    if ((a & 31) != (b & 31)) return move_cost;
    if (a == b) return 0;
    if ('A' <= a && a <= 'Z') a = static_cast<char>(a + ('a' - 'A'));
    if ('A' <= b && b <= 'Z') b = static_cast<char>(b + ('a' - 'A'));
    return a == b ? case_cost : move_cost;
}

inline std::size_t levenshtein(const char* a, std::size_t a_size, const char* b, std::size_t b_size,
                               std::size_t max_cost) {
    constexpr std::size_t move_cost = 2, max_string = 40;
    if (a == b) return 0;
    while (a_size && b_size && a[0] == b[0]) {
        ++a;
        --a_size;
        ++b;
        --b_size;
    }
    while (a_size && b_size && a[a_size - 1] == b[b_size - 1]) {
        --a_size;
        --b_size;
    }
    if (a_size == 0 || b_size == 0) return (a_size + b_size) * move_cost;
    if (a_size > max_string || b_size > max_string) return max_cost + 1;
    if (b_size < a_size) {
        std::swap(a, b);
        std::swap(a_size, b_size);
    }
    if ((b_size - a_size) * move_cost > max_cost) return max_cost + 1;
    std::size_t buffer[max_string];
    std::size_t tmp = move_cost;
    for (std::size_t i = 0; i < a_size; ++i) {
        buffer[i] = tmp;
        tmp += move_cost;
    }
    std::size_t result = 0;
    for (std::size_t bi = 0; bi < b_size; ++bi) {
        const char code = b[bi];
        std::size_t distance = result = bi * move_cost;
        std::size_t minimum = static_cast<std::size_t>(-1);
        for (std::size_t ai = 0; ai < a_size; ++ai) {
            const std::size_t substitute = distance + substitution_cost(code, a[ai]);
            distance = buffer[ai];
            const std::size_t insert_delete = std::min(result, distance) + move_cost;
            result = std::min(insert_delete, substitute);
            buffer[ai] = result;
            if (result < minimum) minimum = result;
        }
        if (minimum > max_cost) return max_cost + 1;
    }
    return result;
}

// The closest parameter name to an unexpected keyword, or null.
inline PyObject* suggest_keyword(const Signature& s, PyObject* keyword) {
    Py_ssize_t name_size;
    const char* name = PyUnicode_AsUTF8AndSize(keyword, &name_size);
    if (!name) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* best = nullptr;
    std::size_t best_distance = static_cast<std::size_t>(-1) >> 1;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const Kind k = s.params[i].kind;
        if (k == Kind::VarPositional || k == Kind::VarKeyword) continue;
        const std::string& item = s.params[i].name;
        if (item.size() == static_cast<std::size_t>(name_size) && item == name) continue;
        std::size_t max_distance = (static_cast<std::size_t>(name_size) + item.size() + 3) * 2 / 6;
        max_distance = std::min(max_distance, best_distance - 1);
        const std::size_t d = levenshtein(name, static_cast<std::size_t>(name_size), item.data(), item.size(),
                                          max_distance);
        if (d > max_distance) continue;
        if (!best || d < best_distance) {
            best = s.names[i];
            best_distance = d;
        }
    }
    return best;
}

[[noreturn]] inline void fail() { throw py::error_already_set(); }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
inline PyObject* join_names(const std::vector<PyObject*>& names) {
    std::string out;
    const std::size_t len = names.size();
    for (std::size_t i = 0; i < len; ++i) {
        if (i) out.append(len == 2 ? " and " : (i == len - 1 ? ", and " : ", "));
        out.push_back('\'');
        out.append(PyUnicode_AsUTF8(names[i]));
        out.push_back('\'');
    }
    return PyUnicode_FromString(out.c_str());
}

[[noreturn]] inline void missing(PyObject* qualname, const char* kind, const std::vector<PyObject*>& names) {
    PyObject* joined = join_names(names);
    if (!joined) fail();
    PyErr_Format(PyExc_TypeError, "%U() missing %zu required %s argument%s: %U", qualname, names.size(), kind,
                 names.size() == 1 ? "" : "s", joined);
    Py_DECREF(joined);
    fail();
}

[[noreturn]] inline void too_many_positional(const Signature& s, PyObject* qualname, std::size_t given,
                                             PyObject* const* slots) {
    std::size_t kwonly_given = 0;
    for (std::size_t i = s.kwonly_start(); i < s.kwonly_start() + s.n_kwonly; ++i)
        if (slots[i]) ++kwonly_given;
    std::string sig;
    bool plural;
    if (s.n_pos_defaults) {
        plural = true;
        sig = "from " + std::to_string(s.n_positional - s.n_pos_defaults) + " to " + std::to_string(s.n_positional);
    } else {
        plural = s.n_positional != 1;
        sig = std::to_string(s.n_positional);
    }
    std::string kwonly_sig;
    if (kwonly_given)
        kwonly_sig = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                     std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zu%s %s given", qualname, sig.c_str(),
                 plural ? "s" : "", given, kwonly_sig.c_str(), given == 1 && !kwonly_given ? "was" : "were");
    fail();
}

inline const char* type_text(const Param& p) {
    switch (p.type) {
        case Type::Str: return p.none_ok ? "str or None" : "str";
        case Type::Int: return p.none_ok ? "int or None" : "int";
        case Type::List: return p.none_ok ? "list or None" : "list";
        case Type::Dict: return p.none_ok ? "dict or None" : "dict";
        case Type::Class: return p.none_ok ? "a class or None" : "a class";
        default: return "object";
    }
}

inline bool type_matches(const Param& p, PyObject* v) {
    if (p.none_ok && v == Py_None) return true;
    switch (p.type) {
        case Type::Any: return true;
        case Type::Str: return PyUnicode_CheckExact(v);
        case Type::Int: return PyLong_CheckExact(v);
        case Type::List: return PyList_CheckExact(v);
        case Type::Dict: return PyDict_CheckExact(v);
        case Type::Class: return PyType_Check(v);
    }
    return false;
}

// The type test alone, for callers that check a value outside a call: raises the same
// `TypeError` as a call would.
inline void check_type(PyObject* qualname, const Param& p, PyObject* v) {
    if (detail::type_matches(p, v)) return;
    PyErr_Format(PyExc_TypeError, "%U() argument '%s' must be %s, not %.200s", qualname, p.name.c_str(),
                 detail::type_text(p), v == Py_None ? "None" : Py_TYPE(v)->tp_name);
    detail::fail();
}

// The slot that a keyword names, or s.size() when it names no parameter that takes keywords:
// first by pointer, then by comparing the texts, as the interpreter does.
inline std::size_t keyword_slot(const Signature& s, PyObject* keyword) {
    std::size_t j = 0;
    for (; j < s.size(); ++j)
        if (s.names[j] == keyword) break;
    if (j == s.size()) {
        for (j = 0; j < s.size(); ++j) {
            const int eq = PyUnicode_Compare(keyword, s.names[j]) == 0;
            if (PyErr_Occurred()) fail();
            if (eq) break;
        }
    }
    if (j < s.size() && (s.params[j].kind == Kind::VarPositional || s.params[j].kind == Kind::VarKeyword))
        j = s.size();  // the names of *args and **kwargs are not keywords
    return j;
}

// Bits 0 to n - 1.
constexpr std::uint64_t first_bits(std::size_t n) {
    return n >= Signature::max_size ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// The call as callers mostly make it, to a function without *args and **kwargs: positional
// arguments within the positional parameters, keywords that are the parameters' own interned
// names, no parameter given twice and none missing. Its test runs no host code. Answers the
// slots given, or 0 for any other call (and for a call that gives none), leaving what it took
// in `slot` for the caller to drop.
inline std::uint64_t bind_plain(const Signature& s, PyObject** slot, PyObject* const* args, std::size_t nargs,
                                PyObject* kwnames) {
    if (!s.plain || nargs > s.n_positional) return 0;
    for (std::size_t i = 0; i < nargs; ++i) slot[i] = Py_NewRef(args[i]);
    std::uint64_t given = first_bits(nargs);
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    if (nkw) {
        const std::size_t count = s.size();
        if (nargs == count) return 0;
        PyObject* const* names = s.names.data();
        // Keywords mostly come in the parameters' order: each search starts after the slot
        // the last one took, and wraps around once.
        std::size_t j = nargs;
        for (std::size_t k = 0; k < nkw; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k));
            for (std::size_t tries = count - nargs; names[j] != keyword;) {
                if (--tries == 0) return 0;
                if (++j == count) j = nargs;
            }
            const std::uint64_t bit = std::uint64_t{1} << j;
            if (given & bit) return 0;
            given |= bit;
            slot[j] = Py_NewRef(args[nargs + k]);
            if (++j == count) j = nargs;
        }
    }
    return (given & s.required) == s.required ? given : 0;
}

// Refuses a call that left a required parameter without a value: positional ones first.
[[noreturn]] inline void refuse_missing(const Signature& s, PyObject* qualname, std::size_t nargs,
                                        PyObject* const* slot) {
    std::vector<PyObject*> absent;
    for (std::size_t i = nargs; i < s.n_positional - s.n_pos_defaults; ++i)
        if (!slot[i]) absent.push_back(s.names[i]);
    if (!absent.empty()) missing(qualname, "positional", absent);
    const std::size_t start = s.kwonly_start();
    for (std::size_t i = start; i < start + s.n_kwonly; ++i)
        if (!slot[i] && !s.params[i].default_value) absent.push_back(s.names[i]);
    missing(qualname, "keyword-only", absent);
}

// Any call, with the interpreter's checks in the interpreter's order: fills `slot` (defaults
// aside) and answers the slots given by position or keyword. Kept out of bind(), whose common
// path then keeps its state in registers.
[[gnu::noinline]] inline std::uint64_t bind_any(const Signature& s, PyObject* qualname, PyObject** slot,
                                                PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    const std::size_t n = std::min(nargs, s.n_positional);
    for (std::size_t i = 0; i < n; ++i) slot[i] = Py_NewRef(args[i]);
    std::uint64_t given = first_bits(n);
    if (s.var_positional >= 0) {
        PyObject* rest = PyTuple_New(static_cast<Py_ssize_t>(nargs - n));
        if (!rest) fail();
        for (std::size_t i = n; i < nargs; ++i)
            PyTuple_SET_ITEM(rest, static_cast<Py_ssize_t>(i - n), Py_NewRef(args[i]));
        slot[s.var_positional] = rest;
    }
    PyObject* kwdict = nullptr;
    if (s.var_keyword >= 0) {
        kwdict = PyDict_New();
        if (!kwdict) fail();
        slot[s.var_keyword] = kwdict;
    }

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + static_cast<std::size_t>(k)];
        const std::size_t j = keyword_slot(s, keyword);
        if (j == s.size()) {
            if (kwdict) {
                if (PyDict_SetItem(kwdict, keyword, value) < 0) fail();
                continue;
            }
#if PY_VERSION_HEX >= 0x030D0000  // keyword suggestions came with CPython 3.13
            if (PyObject* suggestion = suggest_keyword(s, keyword))
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                             qualname, keyword, suggestion);
            else
#endif
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname, keyword);
            fail();
        }
        if (slot[j]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname, keyword);
            fail();
        }
        slot[j] = Py_NewRef(value);
        given |= std::uint64_t{1} << j;
    }

    if (nargs > s.n_positional && s.var_positional < 0) too_many_positional(s, qualname, nargs, slot);
    if ((given & s.required) != s.required) refuse_missing(s, qualname, nargs, slot);
    return given;
}

// Binds a vectorcall to the signature; raises TypeError (as error_already_set) like CPython,
// naming the function `qualname`.
inline ArgSlots bind(const Signature& s, PyObject* qualname, PyObject* const* args, std::size_t nargs,
                     PyObject* kwnames) {
    ArgSlots out(s.size());
    std::uint64_t given = bind_plain(s, out.data(), args, nargs, kwnames);
    py::object keep;
    if (!given) {
        // Here binding can run host code (a keyword's __eq__, a collection), which may replace
        // the function's name: the messages keep the one the call started with.
        keep = py::reinterpret_borrow<py::object>(qualname);
        out = ArgSlots(s.size());
        given = bind_any(s, qualname, out.data(), args, nargs, kwnames);
    }
    PyObject** slot = out.data();
    for (std::uint64_t m = s.defaulted & ~given; m; m &= m - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(m));
        slot[i] = Py_NewRef(s.params[i].default_value.ptr());
    }
    for (std::uint64_t m = s.typed & given; m; m &= m - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(m));
        check_type(qualname, s.params[i], slot[i]);
    }
    return out;
}

}  // namespace detail

// ------------------------------------------------------------------ the public part

// One parameter of a function's definition (`bridge::def`), written as Python writes it and
// known at compile time. Its name is part of its type, so the definition gives the body's Args.
//
//   arg<"db">().ann("AsyncSession")            db: AsyncSession
//   kwarg<"response_class">().def_none()       *, response_class=None
//   arg<"primary_id">().integer()              an argument that must be an exact int
template <fixed_string Name>
class Parameter : public detail::ParamSpec {
public:
    constexpr explicit Parameter(detail::Kind k) : ParamSpec{Name.text, k} {}

    // The type a call's argument must have, exactly: a bool is no int, a str subclass no str.
    constexpr Parameter str() const { return typed(detail::Type::Str); }
    constexpr Parameter integer() const { return typed(detail::Type::Int); }
    constexpr Parameter list() const { return typed(detail::Type::List); }
    constexpr Parameter dict() const { return typed(detail::Type::Dict); }
    constexpr Parameter cls() const { return typed(detail::Type::Class); }
    // None passes the type test too.
    constexpr Parameter or_none() const {
        Parameter p = *this;
        p.none_ok = true;
        return p;
    }
    // The annotation, as a Python module would write it (a text, resolved in the module's namespace).
    constexpr Parameter ann(const char* text) const {
        Parameter p = *this;
        p.annotation = text;
        return p;
    }
    // The default: None, True or False, a text, or an object made when the function is made (at
    // import), such as a dependency marker. Every call shares that one object, as in Python.
    constexpr Parameter def_none() const { return defaulting({.source = Source::None}); }
    template <std::same_as<bool> B>
    constexpr Parameter def(B value) const {
        return defaulting({.source = Source::Bool, .flag = value});
    }
    constexpr Parameter def(const char* text) const { return defaulting({.source = Source::Text, .text = text}); }
    constexpr Parameter def(py::object (*make)()) const { return defaulting({.source = Source::Made, .make = make}); }

private:
    using Source = detail::DefaultSpec::Source;
    constexpr Parameter typed(detail::Type t) const {
        Parameter p = *this;
        p.type = t;
        return p;
    }
    constexpr Parameter defaulting(detail::DefaultSpec d) const {
        Parameter p = *this;
        p.default_value = d;
        return p;
    }
};

// A positional-or-keyword parameter, a keyword-only one, *name and **name.
template <fixed_string Name>
constexpr Parameter<Name> arg() {
    return Parameter<Name>(detail::Kind::Positional);
}
template <fixed_string Name>
constexpr Parameter<Name> kwarg() {
    return Parameter<Name>(detail::Kind::KeywordOnly);
}
template <fixed_string Name>
constexpr Parameter<Name> star_args() {
    return Parameter<Name>(detail::Kind::VarPositional);
}
template <fixed_string Name>
constexpr Parameter<Name> star_kwargs() {
    return Parameter<Name>(detail::Kind::VarKeyword);
}

// A body's arguments, read by name:
//
//   constexpr auto read_def = bridge::def("read", arg<"cls">(), arg<"db">(), ...);
//   Coro read_row(bridge::ArgsOf<read_def> a) {
//       py::handle db = a.get<"db">();
//
// `Names` are the function's parameters in Python order, the names of *args and **kwargs
// included, as its definition declares them: `get` with a name that is not one of them does
// not compile. Each name is a slot fixed at compile time, and reading it costs an array read.
template <fixed_string... Names>
class Args {
public:
    static constexpr std::size_t size = sizeof...(Names);
    static constexpr std::array<std::string_view, size> names{std::string_view(Names.text)...};

    Args() requires(size == 0) = default;
    explicit Args(detail::ArgSlots&& slots) : slots_(std::move(slots)) {}
    // Made from what `make()` returns, in place: a call binds its arguments straight into the
    // body's parameter.
    template <class Make>
    requires std::is_invocable_r_v<detail::ArgSlots, Make> explicit Args(Make&& make) : slots_(make()) {}

    // Borrowed value of a parameter: the body's Args holds it for the whole body.
    template <fixed_string Name>
    py::handle get() const {
        return slots_[slot<Name>()];
    }
    // New reference to the value of a parameter.
    template <fixed_string Name>
    py::object ref() const {
        return slots_.get(slot<Name>());
    }

private:
    friend struct detail::PromiseBase;  // a coroutine frame shows its arguments to the collector

    // The slot of a name, fixed at compile time.
    template <fixed_string Name>
    static constexpr std::size_t slot() {
        constexpr std::size_t i = find<Name>();
        static_assert(i < size, "bridge::Args: no parameter of this name in the body's Args");
        return i;
    }

    template <fixed_string Name>
    static consteval std::size_t find() {
        std::size_t i = 0;
        (void)((detail::same_text(Name, Names) || (++i, false)) || ...);
        return i;  // size when absent
    }
    static_assert(detail::distinct(names), "bridge::Args: a parameter name appears twice");

    detail::ArgSlots slots_;
};

}  // namespace bridge
