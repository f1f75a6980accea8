// Test-only module: small uses of every bridge feature, driven by tests/bridge.
#include <bridge/bridge.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace py = pybind11;
using bridge::arg;
using bridge::ArgsOf;
using bridge::AsyncGen;
using bridge::Coro;
using bridge::kwarg;

namespace {

// Returns the awaitable of asyncio.sleep(0); awaiting it gives the event loop one turn, so each
// coroutine below that awaits it really suspends and is resumed instead of finishing in one step.
py::object sleep0() { return bridge::call(bridge::import("asyncio").attr("sleep"), {py::int_(0)}); }

// ---------------------------------------------------------------- coroutines
constexpr auto trivial_def = bridge::def("trivial");
// Finishes on its first run with None, never suspending.
Coro trivial(ArgsOf<trivial_def>) { co_return py::none(); }
constexpr auto trivial_value_def = bridge::def("trivial_value");
// Finishes on its first run with the int 1, never suspending.
Coro trivial_value(ArgsOf<trivial_value_def>) { co_return py::int_(1); }
constexpr auto await_it_def = bridge::def("await_it", arg<"aw">());
// Awaits whatever it is given and returns that result; errors and cancellation of the awaited
// object come out of this coroutine unchanged.
Coro await_it(ArgsOf<await_it_def> a) { co_return co_await a.get<"aw">(); }
constexpr auto pass_back_def = bridge::def("pass_back", arg<"value">());
// Returns its argument without awaiting anything.
Coro pass_back(ArgsOf<pass_back_def> a) { co_return a.ref<"value">(); }

// After a suspension, raises what `make()` gives, whatever the host's factory returns.
constexpr auto raise_made_def = bridge::def("raise_made", arg<"make">());
Coro raise_made(ArgsOf<raise_made_def> a) {
    co_await sleep0();
    // The result of `make()` goes to bridge::raise as it is, so the test decides what object is
    // raised; no co_return follows.
    bridge::raise(bridge::call(a.get<"make">(), {}));
}

constexpr auto add_later_def = bridge::def("add_later", arg<"a">(), arg<"b">());
// Suspends once, then adds with the host's + operator; `chain` calls it with 1 and 2 and gets 3.
Coro add_later(ArgsOf<add_later_def> a) {
    co_await sleep0();
    co_return a.get<"a">() + a.get<"b">();
}

// Catches ordinary errors of what it awaits; lets cancellation through.
constexpr auto catch_ordinary_def = bridge::def("catch_ordinary", arg<"aw">());
Coro catch_ordinary(ArgsOf<catch_ordinary_def> a) {
    try {
        py::object r = co_await a.get<"aw">();
        co_return py::make_tuple("ok", r);
    } catch (py::error_already_set& e) {
        // Errors that bridge::is_ordinary rejects, such as cancellation, leave unchanged. Any
        // other error becomes a tuple, e.g. ValueError("x") gives ("caught", "ValueError", "x").
        if (!bridge::is_ordinary(e)) throw;
        co_return py::make_tuple("caught", e.type().attr("__name__"), py::str(e.value()));
    }
}

constexpr auto raise_kind_def = bridge::def("raise_kind", arg<"kind">());
// After one suspension, each `kind` raises a different error: a std::invalid_argument, a pybind11
// key_error, a pybind11 stop_iteration, or a LookupError set on the host side. Tests compare what
// each becomes on the host side. Any other kind returns None.
Coro raise_kind(ArgsOf<raise_kind_def> a) {
    co_await sleep0();
    // The argument goes through str(), so a non-str kind is compared by its text.
    const std::string kind = py::str(a.get<"kind">());
    if (kind == "value") throw std::invalid_argument("bad value");
    if (kind == "key") throw py::key_error("k");
    if (kind == "stop") throw py::stop_iteration("leak");
    if (kind == "python") bridge::raise_new(PyExc_LookupError, "from python");
    co_return py::none();
}
// The same parameters, another function: its traceback entry names its own line.
constexpr auto raise_kind_again_def = raise_kind_def.named("raise_kind_again");

// Logs how it ended; awaits again during clean-up, then re-raises.
constexpr auto cleanup_log_def = bridge::def("cleanup_log", arg<"aw">(), arg<"log">());
// The error is saved in an optional, not handled in the catch block, because C++ allows no
// co_await inside a handler; the clean-up await must come after the block.
Coro cleanup_log(ArgsOf<cleanup_log_def> a) {
    py::list log = py::reinterpret_borrow<py::list>(a.get<"log">());
    std::optional<py::error_already_set> err;
    try {
        co_await a.get<"aw">();
    } catch (py::error_already_set& e) { err = std::move(e); }
    co_await sleep0();
    if (err) {
        log.append(py::str("cleanup:") + py::str(err->type().attr("__name__")));
        // Rethrows the saved error after the clean-up await, so the caller still sees the original
        // type.
        throw std::move(*err);
    }
    // Reached only when the awaited object finished without an error.
    log.append("done");
    co_return py::none();
}

// Returns "closed" when closed while it awaits.
constexpr auto returns_when_closed_def = bridge::def("returns_when_closed", arg<"aw">());
// Only GeneratorExit becomes the return value "closed"; every other error, cancellation included,
// is rethrown.
Coro returns_when_closed(ArgsOf<returns_when_closed_def> a) {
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
constexpr auto context_roundtrip_def = bridge::def("context_roundtrip", arg<"var">(), arg<"value">(), arg<"reader">());
// Comparing `before` with `after` shows whether the context survives a suspension. get(None)
// yields None while the variable is unset. The variable is set before the reader is awaited, so
// `seen` shows whether the reader shares this coroutine's context.
Coro context_roundtrip(ArgsOf<context_roundtrip_def> a) {
    py::object var = a.ref<"var">();
    py::object before = bridge::call_method<"get">(var, {py::none()});
    co_await sleep0();
    py::object after = bridge::call_method<"get">(var, {py::none()});
    bridge::call_method<"set">(var, {a.get<"value">()});
    py::object seen = co_await bridge::call(a.get<"reader">(), {});
    co_return py::make_tuple(before, after, seen);
}

constexpr auto chain_def = bridge::def("chain");
Coro chain(ArgsOf<chain_def>) {
    // Calls the C++ body of add_later directly, with no host call in between, building its
    // arguments by hand in parameter order (a, b).
    Coro inner = add_later([] {
        bridge::detail::ArgSlots slots(2);
        // release() hands the new reference over to the slot, and the py::int_ temporary no longer
        // owns it.
        slots.data()[0] = py::int_(1).release().ptr();
        slots.data()[1] = py::int_(2).release().ptr();
        return ArgsOf<add_later_def>(std::move(slots));
    }());
    py::object r = co_await std::move(inner);
    // For the arguments 1 and 2 this is (1 + 2) * 10 = 30.
    co_return r* py::int_(10);
}

// Runs `session.execute(text("select 1 + :n"))` and returns the scalar.
constexpr auto session_scalar_def = bridge::def("session_scalar", arg<"session">(), arg<"n">());
// The value of :n is bound through the params dict, not put into the SQL text. execute's return is
// awaited before scalar(), so the session must give an awaitable; n = 4 returns 5.
Coro session_scalar(ArgsOf<session_scalar_def> a) {
    py::object text = bridge::import("sqlalchemy").attr("text");
    py::dict params;
    params["n"] = a.get<"n">();
    py::object query = bridge::call_method<"execute">(a.get<"session">(), {text("select 1 + :n"), params});
    py::object result = co_await query;
    co_return bridge::call_method<"scalar">(result);
}

// ---------------------------------------------------------------- async generators
constexpr auto counter_def = bridge::def("counter", arg<"n">(), arg<"log">());
// Yields 0 to n-1, with a suspension before each. A value sent in other than None is logged as
// ("sent", value). Once the loop ends or an error is thrown in, it suspends once more and logs
// "cleanup:normal" or "cleanup:<type>". A KeyError is recovered by one last yield of "recovered";
// other errors are rethrown. With n = 2 and nothing sent, it yields 0 and 1, then logs
// "cleanup:normal".
AsyncGen counter(ArgsOf<counter_def> a) {
    const long n = a.get<"n">().cast<long>();
    py::list log = py::reinterpret_borrow<py::list>(a.get<"log">());
    std::optional<py::error_already_set> err;
    try {
        for (long i = 0; i < n; ++i) {
            co_await sleep0();
            // The value of co_yield is what the consumer sent; a plain iteration step gives None.
            py::object sent = co_yield py::int_(i);
            if (!sent.is_none()) log.append(py::make_tuple("sent", sent));
        }
    } catch (py::error_already_set& e) { err = std::move(e); }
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
constexpr auto yields_after_close_def = bridge::def("yields_after_close");
// Ordinary errors are rethrown. A non-ordinary one, such as GeneratorExit or cancellation, is
// swallowed, and the generator then yields 2. Tests check how the bridge handles a generator that
// yields while being closed.
AsyncGen yields_after_close(ArgsOf<yields_after_close_def>) {
    try {
        co_yield py::int_(1);
    } catch (py::error_already_set& e) {
        if (bridge::is_ordinary(e)) throw;
    }
    co_yield py::int_(2);
}

// A FastAPI dependency with set-up and tear-down: yields a resource, records how it ended.
constexpr auto resource_def = bridge::def("resource").returns("AsyncIterator[str]");
// Each run appends "open" to the module-wide RESOURCE_LOG and yields "resource-1" as the
// dependency's value. When resumed, it suspends once, logs "close:ok" or "close:<type>", and
// rethrows any error that reached the yield.
AsyncGen resource(ArgsOf<resource_def>) {
    py::list log = bridge::global<"RESOURCE_LOG">();
    log.append("open");
    std::optional<py::error_already_set> err;
    try {
        co_yield py::str("resource-1");
    } catch (py::error_already_set& e) { err = std::move(e); }
    co_await sleep0();
    log.append(err ? py::str("close:") + py::str(err->type().attr("__name__")) : py::str("close:ok"));
    if (err) throw std::move(*err);
}

// ---------------------------------------------------------------- FastAPI dependencies
constexpr auto current_user_def = bridge::def("current_user", arg<"request">().ann("Request"));
// A missing x-user header gives None and leads to HTTPException(401, "no user"). The header is
// read before the suspension.
Coro current_user(ArgsOf<current_user_def> a) {
    py::object user = bridge::call_method<"get">(bridge::getattr<"headers">(a.get<"request">()), {py::str("x-user")});
    co_await sleep0();
    if (user.is_none())
        bridge::raise(
            bridge::call(bridge::import("fastapi").attr("HTTPException"), {py::int_(401), py::str("no user")}));
    co_return user;
}

// Depends(current_user) and Depends(resource), made with whoami.
py::object depends_on(py::handle dependency) { return bridge::call(bridge::global<"Depends">(), {dependency}); }
// Both helpers look up module globals when called, so they reach the bridged current_user and
// resource; the module init registers both before whoami.
py::object user_dependency() { return depends_on(bridge::global<"current_user">()); }
py::object resource_dependency() { return depends_on(bridge::global<"resource">()); }

constexpr auto whoami_def = bridge::def("whoami", arg<"request">().ann("Request"), arg<"user">().def(user_dependency),
                                        arg<"res">().def(resource_dependency))
                                .returns("dict")
                                .doc("Who is calling.");
// For the header x-user: ann on /whoami this returns {"user": "ann", "path": "/whoami",
// "resource": "resource-1"}.
Coro whoami(ArgsOf<whoami_def> a) {
    py::dict d;
    d["user"] = a.get<"user">();
    d["path"] = a.get<"request">().attr("url").attr("path");
    d["resource"] = a.get<"res">();
    co_return d;
}

// Endpoint: puts the request's x-tag header into the context variable TAG, waits at the
// module's `rendezvous` (so that concurrent requests interleave), then reports what TAG holds.
constexpr auto tagged_def = bridge::def("tagged", arg<"request">().ann("Request"));
Coro tagged(ArgsOf<tagged_def> a) {
    py::object tag = bridge::call_method<"get">(bridge::getattr<"headers">(a.get<"request">()), {py::str("x-tag")});
    py::object var = bridge::global<"TAG">();
    bridge::call_method<"set">(var, {tag});
    py::object wait = bridge::call(bridge::global<"rendezvous">(), {});
    co_await wait;
    py::dict d;
    d["tag"] = tag;
    // get(None) falls back to None if TAG was never set in this context; `seen` equals `tag` when
    // each request keeps its own context across the rendezvous.
    d["seen"] = bridge::call_method<"get">(var, {py::none()});
    co_return d;
}

// Guard method: the instance names the header value it requires.
constexpr auto guard_check_def = bridge::def("check", arg<"self">(), arg<"request">().ann("Request"));
// A missing x-pass header counts as "". If it differs from self.needed, the request is refused
// with HTTPException(403, "refused").
Coro guard_check(ArgsOf<guard_check_def> a) {
    py::object need = a.get<"self">().attr("needed");
    py::object have = bridge::call_method<"get">(bridge::getattr<"headers">(a.get<"request">()),
                                                 {py::str("x-pass"), py::str("")});
    if (!bridge::equal(need, have))
        bridge::raise(
            bridge::call(bridge::import("fastapi").attr("HTTPException"), {py::int_(403), py::str("refused")}));
    co_return py::none();
}

constexpr auto guard_items_def = bridge::def("items_for", arg<"self">());
// Iterates self.items, which the class sets to (1, 2, 3), suspending before each item.
// reinterpret_borrow turns each borrowed handle into an owning object for the yield.
AsyncGen guard_items(ArgsOf<guard_items_def> a) {
    for (py::handle item : a.get<"self">().attr("items")) {
        co_await sleep0();
        co_yield py::reinterpret_borrow<py::object>(item);
    }
}

// ---------------------------------------------------------------- argument checks
// A plain function with keyword-only parameters, for the call benchmark.
constexpr auto nothing_def = bridge::def("nothing", arg<"a">(), arg<"b">(), kwarg<"c">().def_none(),
                                         kwarg<"d">().def_none());
// Ignores its arguments, so a call costs only the argument binding.
py::object nothing(ArgsOf<nothing_def>) { return py::none(); }

// Its arguments as a tuple, for any parameter list.
template <bridge::fixed_string... Names>
py::object echo(bridge::Args<Names...> a) {
    // The tuple keeps declaration order; for echo_def that is (text, number, rest, items, mapping,
    // kind, extra).
    return py::make_tuple(a.template get<Names>()...);
}
// echo for the parameters of `definition`.
template <const auto& definition>
py::object echo_of(ArgsOf<definition> a) {
    // Gives echo the shape of a body for one definition, so `echo_of<x_def>` can be registered for
    // any parameter list.
    return echo(std::move(a));
}

py::object empty_dict() { return py::dict(); }

constexpr auto echo_def = bridge::def("echo", arg<"text">().str(), arg<"number">().integer().def_none().or_none(),
                                      bridge::star_args<"rest">(), kwarg<"items">().list(),
                                      kwarg<"mapping">().dict().def(empty_dict), kwarg<"kind">().cls().def_none(),
                                      bridge::star_kwargs<"extra">());
// Bound like Strict.__init__ and Pair.pair of the tests.
constexpr auto strict_def = bridge::def("strict", arg<"self">(), kwarg<"code">().integer().ann("int"),
                                        kwarg<"message">().str().ann("str"), kwarg<"errors">().def_none().ann("Any"));
// `second` defaults to None, so pair(p, 1) echoes (p, 1, None).
constexpr auto pair_def = bridge::def("pair", arg<"self">(), arg<"first">(), arg<"second">().def_none());

constexpr auto echo_async_def = bridge::def("echo_async", arg<"text">().str(), kwarg<"number">().integer());
// The same tuple as echo, delivered through a coroutine; `number` is keyword-only here.
Coro echo_async(ArgsOf<echo_async_def> a) { co_return echo(std::move(a)); }

// ---------------------------------------------------------------- classes
constexpr auto guard_init_def = bridge::def("__init__", arg<"self">(), arg<"needed">().str());
// The global Guard is looked up at call time and exists once the module init has created the
// class. super().__init__() gets no arguments, then `needed` is stored for check to read.
py::object guard_init(ArgsOf<guard_init_def> a) {
    bridge::super(bridge::global<"Guard">(), a.get<"self">()).attr("__init__")();
    bridge::setattr<"needed">(a.get<"self">(), a.get<"needed">());
    return py::none();
}
constexpr auto guard_create_def = bridge::def("create", arg<"cls">(), arg<"needed">());
// Calls `cls`, so a subclass calling create gets an instance of itself.
py::object guard_create(ArgsOf<guard_create_def> a) { return bridge::call(a.get<"cls">(), {a.get<"needed">()}); }
constexpr auto guard_normalize_def = bridge::def("normalize", arg<"text">());
// Static: str(text).lower(), e.g. "AbC" gives "abc".
py::object guard_normalize(ArgsOf<guard_normalize_def> a) { return py::str(a.get<"text">()).attr("lower")(); }

constexpr auto error_init_def = bridge::def("__init__", arg<"self">(), kwarg<"code">().integer(),
                                            kwarg<"message">().str());
// `code` is set before Exception.__init__(self, message), so args is (message,) and str(error) is
// the message.
py::object error_init(ArgsOf<error_init_def> a) {
    bridge::setattr<"code">(a.get<"self">(), a.get<"code">());
    bridge::call(bridge::import("builtins").attr("Exception").attr("__init__"), {a.get<"self">(), a.get<"message">()});
    return py::none();
}

constexpr auto router_init_def = bridge::def("__init__", arg<"self">(), arg<"needed">().str(),
                                             bridge::star_args<"args">(), bridge::star_kwargs<"kwargs">());
// Every extra positional and keyword argument goes on to APIRouter.__init__. `needed` is then
// stored, and the check method reads it as self.needed.
py::object router_init(ArgsOf<router_init_def> a) {
    py::object init = bridge::super(bridge::global<"PassRouter">(), a.get<"self">()).attr("__init__");
    bridge::call(init, a.get<"args">(), a.get<"kwargs">());
    bridge::setattr<"needed">(a.get<"self">(), a.get<"needed">());
    return py::none();
}

// PassRouter.add_api_route(self, path, endpoint, **kwargs): adds `Depends(self.check)` to the
// route's dependencies, then hands over to APIRouter.add_api_route.
constexpr auto router_add_route_def = bridge::def("add_api_route", arg<"self">(), arg<"path">(), arg<"endpoint">(),
                                                  bridge::star_kwargs<"kwargs">());
py::object router_add_route(ArgsOf<router_add_route_def> a) {
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a.get<"kwargs">());  // a fresh dict for every call
    py::list dependencies;
    // A missing or None `dependencies` counts as empty. Given ones are copied into a new list, so
    // the caller's sequence stays unchanged. [Depends(a)] becomes [Depends(a),
    // Depends(self.check)].
    if (kwargs.contains("dependencies") && !kwargs["dependencies"].is_none())
        for (py::handle d : kwargs["dependencies"]) dependencies.append(d);
    dependencies.append(bridge::call(bridge::global<"Depends">(), {bridge::getattr<"check">(a.get<"self">())}));
    kwargs["dependencies"] = dependencies;
    // Calls super(PassRouter, self).add_api_route(path, endpoint, **kwargs) with the amended
    // kwargs.
    bridge::call_method<"add_api_route">(bridge::super(bridge::global<"PassRouter">(), a.get<"self">()),
                                         py::make_tuple(a.get<"path">(), a.get<"endpoint">()), kwargs);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(_bridge_probe, m) {
    bridge::init_module(m);
    // One list created at import and shared by every run of resource, so tests must read or clear
    // it between runs.
    m.attr("RESOURCE_LOG") = py::list();
    // TAG has no default, so readers here pass None to get().
    m.attr("TAG") = bridge::call(bridge::import("contextvars").attr("ContextVar"), {py::str("tag")});
    // depends_on and router_add_route read Depends as a module global.
    bridge::bind_from(m, "fastapi", "Depends");
    m.def("live_frames", [] { return bridge::detail::live_frames; });

    // Registers each function under its definition's own name.
    auto fn = [&](const auto& definition, auto body) {
        m.attr(definition.name) = bridge::make_function(m, definition, body);
    };
    fn(trivial_def, trivial);
    fn(trivial_value_def, trivial_value);
    fn(await_it_def, await_it);
    fn(pass_back_def, pass_back);
    fn(raise_made_def, raise_made);
    fn(add_later_def, add_later);
    fn(catch_ordinary_def, catch_ordinary);
    fn(raise_kind_def, raise_kind);
    // The same body under another definition, so the two names are distinct host functions.
    fn(raise_kind_again_def, raise_kind);
    fn(cleanup_log_def, cleanup_log);
    fn(returns_when_closed_def, returns_when_closed);
    fn(context_roundtrip_def, context_roundtrip);
    fn(chain_def, chain);
    fn(session_scalar_def, session_scalar);
    fn(counter_def, counter);
    fn(yields_after_close_def, yields_after_close);
    fn(resource_def, resource);
    fn(current_user_def, current_user);
    // Request is set as a module attribute, the name given in the ann("Request") annotations.
    m.attr("Request") = bridge::import("fastapi").attr("Request");
    fn(whoami_def, whoami);
    fn(echo_def, echo_of<echo_def>);
    // These two get a qualified name for the test classes they are bound into, in place of the
    // definition name.
    m.attr("strict") = bridge::make_function(m, strict_def, echo_of<strict_def>, "Strict.__init__");
    m.attr("pair") = bridge::make_function(m, pair_def, echo_of<pair_def>, "Pair.pair");
    fn(echo_async_def, echo_async);
    fn(tagged_def, tagged);
    fn(nothing_def, nothing);

    // class Guard(object) with an instance, class and static method, an async method and an
    // async-generator method
    const bridge::Methods guard(m, "Guard");
    // `items` is a class attribute shared by all instances and read by items_for. The Methods
    // objects carry the class name each method is bound under.
    bridge::new_class(m, "Guard", {bridge::object_class()},
                      {{"items", py::make_tuple(1, 2, 3)},
                       guard.method(guard_init_def, guard_init),
                       guard.method(guard_check_def, guard_check),
                       guard.method(guard_items_def, guard_items),
                       guard.class_method(guard_create_def, guard_create),
                       guard.static_method(guard_normalize_def, guard_normalize)},
                      "A guard built in C++.");

    // class CodedError(Exception)
    bridge::new_class(m, "CodedError", {py::handle(PyExc_Exception)},
                      {bridge::Methods(m, "CodedError").method(error_init_def, error_init)});

    // class PassRouter(APIRouter): every route added through it is guarded
    const bridge::Methods router(m, "PassRouter");
    // `check` is the function taken from Guard, so a router's guard compares against the router's
    // own `needed`.
    bridge::new_class(m, "PassRouter", {bridge::import("fastapi").attr("APIRouter")},
                      {router.method(router_init_def, router_init),
                       router.method(router_add_route_def, router_add_route),
                       {"check", m.attr("Guard").attr("check")}});
}
