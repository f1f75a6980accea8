// Test-only module: small uses of every bridge feature, driven by tests/bridge.
#include <bridge/bridge.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;
using bridge::Args;
using bridge::AsyncGen;
using bridge::Coro;

namespace {

py::object sleep0() { return bridge::call(bridge::import("asyncio").attr("sleep"), {py::int_(0)}); }

// ---------------------------------------------------------------- coroutines
Coro trivial(Args<>) { co_return py::none(); }
Coro trivial_value(Args<>) { co_return py::int_(1); }
Coro await_it(Args<"aw"> a) { co_return co_await a.get<"aw">(); }
Coro pass_back(Args<"value"> a) { co_return a.ref<"value">(); }

// After a suspension, raises what `make()` gives, whatever the host's factory returns.
Coro raise_made(Args<"make"> a) {
    co_await sleep0();
    bridge::raise(bridge::call(a.get<"make">(), {}));
}

Coro add_later(Args<"a", "b"> a) {
    co_await sleep0();
    co_return a.get<"a">() + a.get<"b">();
}

// Catches ordinary errors of what it awaits; lets cancellation through.
Coro catch_ordinary(Args<"aw"> a) {
    try {
        py::object r = co_await a.get<"aw">();
        co_return py::make_tuple("ok", r);
    } catch (py::error_already_set& e) {
        if (!bridge::is_ordinary(e)) throw;
        co_return py::make_tuple("caught", e.type().attr("__name__"), py::str(e.value()));
    }
}

Coro raise_kind(Args<"kind"> a) {
    co_await sleep0();
    const std::string kind = py::str(a.get<"kind">());
    if (kind == "value") throw std::invalid_argument("bad value");
    if (kind == "key") throw py::key_error("k");
    if (kind == "stop") throw py::stop_iteration("leak");
    if (kind == "python") bridge::raise_new(PyExc_LookupError, "from python");
    co_return py::none();
}

// Logs how it ended; awaits again during clean-up, then re-raises.
Coro cleanup_log(Args<"aw", "log"> a) {
    py::list log = py::reinterpret_borrow<py::list>(a.get<"log">());
    std::optional<py::error_already_set> err;
    try {
        co_await a.get<"aw">();
    } catch (py::error_already_set& e) {
        err = std::move(e);
    }
    co_await sleep0();
    if (err) {
        log.append(py::str("cleanup:") + py::str(err->type().attr("__name__")));
        throw std::move(*err);
    }
    log.append("done");
    co_return py::none();
}

// Returns "closed" when closed while it awaits.
Coro returns_when_closed(Args<"aw"> a) {
    try {
        co_await a.get<"aw">();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_GeneratorExit)) throw;
        co_return py::str("closed");
    }
    co_return py::none();
}

// Reads a context variable before and after a suspension, sets it, then awaits a Python
// coroutine function that reads it back.
Coro context_roundtrip(Args<"var", "value", "reader"> a) {
    py::object var = a.ref<"var">();
    py::object before = bridge::call_method<"get">(var, {py::none()});
    co_await sleep0();
    py::object after = bridge::call_method<"get">(var, {py::none()});
    bridge::call_method<"set">(var, {a.get<"value">()});
    py::object seen = co_await bridge::call(a.get<"reader">(), {});
    co_return py::make_tuple(before, after, seen);
}

Coro chain(Args<>) {
    Coro inner = add_later([] {
        bridge::ArgSlots slots(2);
        slots.data()[0] = py::int_(1).release().ptr();
        slots.data()[1] = py::int_(2).release().ptr();
        return Args<"a", "b">(std::move(slots));
    }());
    py::object r = co_await std::move(inner);
    co_return r * py::int_(10);
}

// Runs `session.execute(text("select 1 + :n"))` and returns the scalar.
Coro session_scalar(Args<"session", "n"> a) {
    py::object text = bridge::import("sqlalchemy").attr("text");
    py::dict params;
    params["n"] = a.get<"n">();
    py::object query = bridge::call_method<"execute">(a.get<"session">(), {text("select 1 + :n"), params});
    py::object result = co_await query;
    co_return bridge::call_method<"scalar">(result);
}

// ---------------------------------------------------------------- async generators
AsyncGen counter(Args<"n", "log"> a) {
    const long n = a.get<"n">().cast<long>();
    py::list log = py::reinterpret_borrow<py::list>(a.get<"log">());
    std::optional<py::error_already_set> err;
    try {
        for (long i = 0; i < n; ++i) {
            co_await sleep0();
            py::object sent = co_yield py::int_(i);
            if (!sent.is_none()) log.append(py::make_tuple("sent", sent));
        }
    } catch (py::error_already_set& e) {
        err = std::move(e);
    }
    co_await sleep0();
    log.append(err ? py::str("cleanup:") + py::str(err->type().attr("__name__")) : py::str("cleanup:normal"));
    if (err) {
        if (err->matches(PyExc_KeyError)) {
            co_yield py::str("recovered");
            co_return;
        }
        throw std::move(*err);
    }
}

// Yields once more after GeneratorExit or cancellation reached its first yield.
AsyncGen yields_after_close(Args<>) {
    try {
        co_yield py::int_(1);
    } catch (py::error_already_set& e) {
        if (bridge::is_ordinary(e)) throw;
    }
    co_yield py::int_(2);
}

// A FastAPI dependency with set-up and tear-down: yields a resource, records how it ended.
AsyncGen resource(Args<>) {
    py::list log = bridge::global<"RESOURCE_LOG">();
    log.append("open");
    std::optional<py::error_already_set> err;
    try {
        co_yield py::str("resource-1");
    } catch (py::error_already_set& e) {
        err = std::move(e);
    }
    co_await sleep0();
    log.append(err ? py::str("close:") + py::str(err->type().attr("__name__")) : py::str("close:ok"));
    if (err) throw std::move(*err);
}

// ---------------------------------------------------------------- FastAPI dependencies
Coro current_user(Args<"request"> a) {
    py::object user = bridge::call_method<"get">(bridge::getattr<"headers">(a.get<"request">()), {py::str("x-user")});
    co_await sleep0();
    if (user.is_none())
        bridge::raise(bridge::call(bridge::import("fastapi").attr("HTTPException"), {py::int_(401), py::str("no user")}));
    co_return user;
}

Coro whoami(Args<"request", "user", "res"> a) {
    py::dict d;
    d["user"] = a.get<"user">();
    d["path"] = a.get<"request">().attr("url").attr("path");
    d["resource"] = a.get<"res">();
    co_return d;
}

// Endpoint: puts the request's x-tag header into the context variable TAG, waits at the
// module's `rendezvous` (so that concurrent requests interleave), then reports what TAG holds.
Coro tagged(Args<"request"> a) {
    py::object tag = bridge::call_method<"get">(bridge::getattr<"headers">(a.get<"request">()), {py::str("x-tag")});
    py::object var = bridge::global<"TAG">();
    bridge::call_method<"set">(var, {tag});
    py::object wait = bridge::call(bridge::global<"rendezvous">(), {});
    co_await wait;
    py::dict d;
    d["tag"] = tag;
    d["seen"] = bridge::call_method<"get">(var, {py::none()});
    co_return d;
}

// Guard method: the instance names the header value it requires.
Coro guard_check(Args<"self", "request"> a) {
    py::object need = a.get<"self">().attr("needed");
    py::object have = bridge::call_method<"get">(bridge::getattr<"headers">(a.get<"request">()), {py::str("x-pass"), py::str("")});
    if (!bridge::equal(need, have))
        bridge::raise(bridge::call(bridge::import("fastapi").attr("HTTPException"), {py::int_(403), py::str("refused")}));
    co_return py::none();
}

AsyncGen guard_items(Args<"self"> a) {
    for (py::handle item : a.get<"self">().attr("items")) {
        co_await sleep0();
        co_yield py::reinterpret_borrow<py::object>(item);
    }
}

// ---------------------------------------------------------------- argument checks
// A plain function with keyword-only parameters, for the call benchmark.
py::object nothing(Args<"a", "b", "c", "d">) { return py::none(); }

// Its arguments as a tuple, for any parameter list.
template <bridge::fixed_string... Names>
py::object echo(Args<Names...> a) {
    return py::make_tuple(a.template get<Names>()...);
}
Coro echo_async(Args<"text", "number"> a) { co_return echo(std::move(a)); }

// ---------------------------------------------------------------- classes
py::object guard_init(Args<"self", "needed"> a) {
    bridge::super(bridge::global<"Guard">(), a.get<"self">()).attr("__init__")();
    bridge::setattr<"needed">(a.get<"self">(), a.get<"needed">());
    return py::none();
}
py::object guard_create(Args<"cls", "needed"> a) { return bridge::call(a.get<"cls">(), {a.get<"needed">()}); }
py::object guard_normalize(Args<"text"> a) { return py::str(a.get<"text">()).attr("lower")(); }

py::object error_init(Args<"self", "code", "message"> a) {
    bridge::setattr<"code">(a.get<"self">(), a.get<"code">());
    bridge::call(bridge::import("builtins").attr("Exception").attr("__init__"), {a.get<"self">(), a.get<"message">()});
    return py::none();
}

py::object router_init(Args<"self", "needed", "args", "kwargs"> a) {
    py::object init = bridge::super(bridge::global<"PassRouter">(), a.get<"self">()).attr("__init__");
    bridge::steal(PyObject_Call(init.ptr(), a.get<"args">().ptr(), a.get<"kwargs">().ptr()));
    bridge::setattr<"needed">(a.get<"self">(), a.get<"needed">());
    return py::none();
}

// PassRouter.add_api_route(self, path, endpoint, **kwargs): adds `Depends(self.check)` to the
// route's dependencies, then hands over to APIRouter.add_api_route.
py::object router_add_route(Args<"self", "path", "endpoint", "kwargs"> a) {
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a.get<"kwargs">());  // a fresh dict for every call
    py::list dependencies;
    if (kwargs.contains("dependencies") && !kwargs["dependencies"].is_none())
        for (py::handle d : kwargs["dependencies"]) dependencies.append(d);
    dependencies.append(bridge::call(bridge::global<"Depends">(), {bridge::getattr<"check">(a.get<"self">())}));
    kwargs["dependencies"] = dependencies;
    py::object add = bridge::super(bridge::global<"PassRouter">(), a.get<"self">()).attr("add_api_route");
    bridge::steal(PyObject_Call(add.ptr(), py::make_tuple(a.get<"path">(), a.get<"endpoint">()).ptr(), kwargs.ptr()));
    return py::none();
}

}  // namespace

PYBIND11_MODULE(_bridge_probe, m) {
    bridge::init_module(m);
    using bridge::arg;
    using bridge::kwarg;
    m.attr("RESOURCE_LOG") = py::list();
    m.attr("TAG") = bridge::call(bridge::import("contextvars").attr("ContextVar"), {py::str("tag")});
    bridge::bind_from(m, "fastapi", "Depends");
    m.def("live_frames", [] { return bridge::detail::live_frames; });
    py::object Request = bridge::import("fastapi").attr("Request");
    py::object Depends = bridge::import("fastapi").attr("Depends");

    auto fn = [&](bridge::FunctionDef def, auto body) {
        std::string name = def.name;
        py::object f = bridge::make_function(m, std::move(def), body);
        m.attr(name.c_str()) = f;
        return f;
    };
    fn({.name = "trivial"}, trivial);
    fn({.name = "trivial_value"}, trivial_value);
    fn({.name = "await_it", .params = {arg("aw")}}, await_it);
    fn({.name = "pass_back", .params = {arg("value")}}, pass_back);
    fn({.name = "raise_made", .params = {arg("make")}}, raise_made);
    fn({.name = "add_later", .params = {arg("a"), arg("b")}}, add_later);
    fn({.name = "catch_ordinary", .params = {arg("aw")}}, catch_ordinary);
    fn({.name = "raise_kind", .params = {arg("kind")}}, raise_kind);
    fn({.name = "cleanup_log", .params = {arg("aw"), arg("log")}}, cleanup_log);
    fn({.name = "returns_when_closed", .params = {arg("aw")}}, returns_when_closed);
    fn({.name = "context_roundtrip", .params = {arg("var"), arg("value"), arg("reader")}}, context_roundtrip);
    fn({.name = "chain"}, chain);
    fn({.name = "session_scalar", .params = {arg("session"), arg("n")}}, session_scalar);
    fn({.name = "counter", .params = {arg("n"), arg("log")}}, counter);
    fn({.name = "yields_after_close"}, yields_after_close);
    fn({.name = "resource", .returns = py::str("AsyncIterator[str]")}, resource);
    fn({.name = "current_user", .params = {arg("request").ann("Request")}}, current_user);
    m.attr("Request") = Request;
    fn({.name = "whoami",
        .params = {arg("request").ann("Request"), arg("user").def(Depends(m.attr("current_user"))),
                   arg("res").def(Depends(m.attr("resource")))},
        .doc = "Who is calling.",
        .returns = py::str("dict")},
       whoami);
    fn({.name = "echo",
        .params = {arg("text").str(), arg("number").integer().def_none().or_none(), bridge::star_args("rest"),
                   kwarg("items").list(), kwarg("mapping").dict().def(py::dict()), kwarg("kind").cls().def_none(),
                   bridge::star_kwargs("extra")}},
       echo<"text", "number", "rest", "items", "mapping", "kind", "extra">);
    fn({.name = "strict",
        .qualname = "Strict.__init__",
        .params = {arg("self"), kwarg("code").integer().ann("int"), kwarg("message").str().ann("str"),
                   kwarg("errors").def_none().ann("Any")}},
       echo<"self", "code", "message", "errors">);
    fn({.name = "pair", .qualname = "Pair.pair", .params = {arg("self"), arg("first"), arg("second").def_none()}},
       echo<"self", "first", "second">);
    fn({.name = "echo_async", .params = {arg("text").str(), kwarg("number").integer()}}, echo_async);
    fn({.name = "tagged", .params = {arg("request").ann("Request")}}, tagged);
    fn({.name = "nothing", .params = {arg("a"), arg("b"), kwarg("c").def_none(), kwarg("d").def_none()}}, nothing);
    // Makes a function with these parameter names whose body reads (text, number): the bridge
    // must refuse any list but that one when the function is made.
    m.def("make_text_number", [m](py::list names) {
        std::vector<bridge::Param> params;
        for (py::handle name : names) params.push_back(arg(name.cast<std::string>()));
        py::object (*body)(Args<"text", "number">) = echo;
        return bridge::make_function(m, {.name = "text_number", .params = std::move(params)}, body);
    });

    // class Guard(object) with an instance, class and static method, an async method and an
    // async-generator method
    bridge::new_class(
        m, "Guard", {bridge::object_class()},
        {{"items", py::make_tuple(1, 2, 3)},
         {"__init__", bridge::make_function(m, {.name = "__init__", .qualname = "Guard.__init__",
                                                .params = {arg("self"), arg("needed").str()}},
                                            guard_init)},
         {"check", bridge::make_function(m, {.name = "check", .qualname = "Guard.check",
                                             .params = {arg("self"), arg("request").ann("Request")}},
                                         guard_check)},
         {"items_for", bridge::make_function(m, {.name = "items_for", .qualname = "Guard.items_for",
                                                 .params = {arg("self")}},
                                             guard_items)},
         {"create", bridge::classmethod(bridge::make_function(
                        m, {.name = "create", .qualname = "Guard.create", .params = {arg("cls"), arg("needed")}},
                        guard_create))},
         {"normalize", bridge::staticmethod(bridge::make_function(
                           m, {.name = "normalize", .qualname = "Guard.normalize", .params = {arg("text")}},
                           guard_normalize))}},
        "A guard built in C++.");

    // class CodedError(Exception)
    bridge::new_class(m, "CodedError", {py::handle(PyExc_Exception)},
                      {{"__init__", bridge::make_function(m, {.name = "__init__", .qualname = "CodedError.__init__",
                                                              .params = {arg("self"), kwarg("code").integer(),
                                                                         kwarg("message").str()}},
                                                          error_init)}});

    // class PassRouter(APIRouter): every route added through it is guarded
    bridge::new_class(
        m, "PassRouter", {bridge::import("fastapi").attr("APIRouter")},
        {{"__init__", bridge::make_function(m, {.name = "__init__", .qualname = "PassRouter.__init__",
                                                .params = {arg("self"), arg("needed").str(), bridge::star_args("args"),
                                                           bridge::star_kwargs("kwargs")}},
                                            router_init)},
         {"add_api_route",
          bridge::make_function(m, {.name = "add_api_route", .qualname = "PassRouter.add_api_route",
                                    .params = {arg("self"), arg("path"), arg("endpoint"), bridge::star_kwargs("kwargs")}},
                                router_add_route)},
         {"check", m.attr("Guard").attr("check")}});
}
