// C++20 coroutines as Python coroutines and async generators: the C++ side, `Coro` and
// `AsyncGen` with the promise that runs their frames. Their Python objects are made in
// coro_object.hpp and async_gen.hpp.
//
//   bridge::Coro f(bridge::Args<"x"> a) { py::object r = co_await a.get<"x">(); co_return r; }
//   bridge::AsyncGen g(bridge::Args<> a) { py::object sent = co_yield value; }
//
// `co_await` takes any Python awaitable and delegates to it like `yield from`: values the
// event loop sends, exceptions it throws (cancellation included) and `close()` reach the
// awaited object first, and its result or exception comes back at the `co_await`.
//
// The rules for bodies, which the compiler does not check (parameters by value, no `co_await`
// inside a `catch`, what a handler must let pass, the GIL), are in README.md beside this file.
#pragma once

#include "args.hpp"
#include "errors.hpp"
#include "traceback.hpp"

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace bridge {

namespace detail {

// ------------------------------------------------------------------------- frame allocation
// Coroutine frames of one size are reused: most calls make a frame and drop it at once.
class FramePool {
public:
    static constexpr std::size_t granule = 64, buckets = 16, keep = 32;

    static void* allocate(std::size_t n) {
        const std::size_t b = bucket(n);
        if (b < buckets && pool().count[b]) {
            Node* node = pool().head[b];
            pool().head[b] = node->next;
            --pool().count[b];
            return node;
        }
        void* p = PyMem_Malloc(b < buckets ? (b + 1) * granule : n);
        if (!p) throw std::bad_alloc();
        return p;
    }
    static void release(void* p, std::size_t n) noexcept {
        const std::size_t b = bucket(n);
        if (b < buckets && pool().count[b] < keep) {
            Node* node = static_cast<Node*>(p);
            node->next = pool().head[b];
            pool().head[b] = node;
            ++pool().count[b];
            return;
        }
        PyMem_Free(p);
    }

private:
    struct Node {
        Node* next;
    };
    struct Lists {
        Node* head[buckets] = {};
        std::size_t count[buckets] = {};
    };
    static Lists& pool() {
        constinit static Lists lists;  // guarded by the GIL
        return lists;
    }
    static std::size_t bucket(std::size_t n) { return (n + granule - 1) / granule - 1; }
};

inline long live_frames = 0;  // frames alive in this module, for leak tests

// ------------------------------------------------------------------------- promise state
struct PromiseBase {
    PyObject* inner = nullptr;       // the awaitable iterator a co_await delegates to
    PyObject* sent = nullptr;        // value for the suspended co_await / co_yield
    PyObject* thrown = nullptr;      // exception for the suspended co_await / co_yield
    PyObject* result = nullptr;      // co_return value
    PyObject* yielded = nullptr;     // co_yield value
    std::exception_ptr error;        // exception that left the body
    const ArgSlots* args = nullptr;  // the body's arguments, for the garbage collector

    PromiseBase() { ++live_frames; }
    template <fixed_string... Names>
    explicit PromiseBase(Args<Names...>& a) : args(&a.slots_) {
        ++live_frames;
    }
    PromiseBase(const PromiseBase&) = delete;
    ~PromiseBase() {
        --live_frames;
        Py_XDECREF(inner);
        Py_XDECREF(sent);
        Py_XDECREF(thrown);
        Py_XDECREF(result);
        Py_XDECREF(yielded);
    }

    static void* operator new(std::size_t n) { return FramePool::allocate(n); }
    static void operator delete(void* p, std::size_t n) noexcept { FramePool::release(p, n); }

    std::suspend_always initial_suspend() noexcept { return {}; }  // calling does not run the body
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    // What a resumed co_await / co_yield evaluates to.
    py::object take_resumption() {
        if (thrown) {
            Py_CLEAR(sent);
            restore_error(std::exchange(thrown, nullptr));
            throw py::error_already_set();
        }
        PyObject* s = sent ? std::exchange(sent, nullptr) : Py_NewRef(Py_None);
        return py::reinterpret_steal<py::object>(s);
    }

    struct Resumption {
        PromiseBase* p;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        py::object await_resume() const { return p->take_resumption(); }
    };

    Resumption await_transform(py::handle awaitable);

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(inner);
        Py_VISIT(sent);
        Py_VISIT(thrown);
        Py_VISIT(result);
        Py_VISIT(yielded);
        return args ? args->traverse(visit, arg) : 0;
    }
};

// A generator made awaitable by @types.coroutine.
inline bool is_iterable_coroutine(PyObject* o) {
    if (!PyGen_CheckExact(o)) return false;
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    const bool iterable_coroutine = code->co_flags & CO_ITERABLE_COROUTINE;
    Py_DECREF(code);
    return iterable_coroutine;
}

// Like CPython's _PyCoro_GetAwaitableIter: the iterator that `await o` drives.
inline PyObject* awaitable_iterator(PyObject* o) {
    if (PyCoro_CheckExact(o)) return Py_NewRef(o);
    PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
    if (am && am->am_await) {
        PyObject* r = am->am_await(o);
        if (!r) return nullptr;
        if (PyCoro_CheckExact(r) || !PyIter_Check(r)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(r)->tp_name);
            Py_DECREF(r);
            return nullptr;
        }
        return r;
    }
    if (is_iterable_coroutine(o)) return Py_NewRef(o);
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
    return nullptr;
}

inline PromiseBase::Resumption PromiseBase::await_transform(py::handle awaitable) {
    PyObject* it = awaitable_iterator(awaitable.ptr());
    if (!it) throw py::error_already_set();
    Py_XSETREF(inner, it);
    return Resumption{this};
}

// Throws `exc` into the delegated iterator, as `yield from` does.
inline PySendResult throw_into(PyObject* it, PyObject* exc, PyObject** out) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        PyObject* close = nullptr;
        if (PyObject_GetOptionalAttr(it, id<"close">(), &close) < 0) return PYGEN_ERROR;
        if (close) {
            PyObject* r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r) return PYGEN_ERROR;
            Py_DECREF(r);
        }
        restore_error(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    PyObject* method = nullptr;
    if (PyObject_GetOptionalAttr(it, id<"throw">(), &method) < 0) return PYGEN_ERROR;
    if (!method) {
        restore_error(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    PyObject* r = PyObject_CallOneArg(method, exc);
    Py_DECREF(method);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* e = fetch_error();
        *out = PyObject_GetAttr(e, id<"value">());
        Py_DECREF(e);
        return *out ? PYGEN_RETURN : PYGEN_ERROR;
    }
    return PYGEN_ERROR;
}

enum class Step { Await, Yield, Return, Error };

// Delivers `value` or `exc` (borrowed; both null for a plain start) to the suspended frame and
// runs it until it awaits something that yields to the event loop, co_yields, returns or fails.
// `out` receives the value for Await, Yield and Return (new reference).
inline Step drive(std::coroutine_handle<> h, PromiseBase& p, PyObject* value, PyObject* exc, PyObject** out) {
    for (;;) {
        if (p.inner) {
            PyObject* res = nullptr;
            const PySendResult r = exc ? throw_into(p.inner, exc, &res)
                                       : PyIter_Send(p.inner, value ? value : Py_None, &res);
            if (r == PYGEN_NEXT) {
                *out = res;
                return Step::Await;
            }
            Py_CLEAR(p.inner);
            if (r == PYGEN_RETURN) Py_XSETREF(p.sent, res);
            else Py_XSETREF(p.thrown, fetch_error());
        } else if (exc) {
            Py_XSETREF(p.thrown, Py_NewRef(exc));
        } else if (value) {
            Py_XSETREF(p.sent, Py_NewRef(value));
        }
        value = exc = nullptr;
        h.resume();
        if (p.error) {
            try {
                std::rethrow_exception(std::exchange(p.error, nullptr));
            } catch (...) { set_error_from_current_exception(); }
            return Step::Error;
        }
        if (h.done()) {
            *out = p.result ? std::exchange(p.result, nullptr) : Py_NewRef(Py_None);
            return Step::Return;
        }
        if (!p.inner) {
            *out = std::exchange(p.yielded, nullptr);
            return Step::Yield;
        }
        // suspended on a new co_await: start it with a None
    }
}

template <class T>
inline PyObject* new_reference(T&& v) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) return Py_NewRef(v.ptr() ? v.ptr() : Py_None);
    else return py::cast(std::forward<T>(v)).release().ptr();
}

}  // namespace detail

// What `await value` accepts: a coroutine, an object whose type has __await__, or a generator
// made awaitable by @types.coroutine. Whether __await__ gives an iterator is found at the await.
inline bool is_awaitable(py::handle value) {
    PyObject* o = value.ptr();
    if (PyCoro_CheckExact(o)) return true;
    PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
    return (am && am->am_await) || detail::is_iterable_coroutine(o);
}

// A C++ coroutine that becomes a Python coroutine object.
class Coro {
public:
    struct promise_type : detail::PromiseBase {
        using PromiseBase::PromiseBase;
        Coro get_return_object() { return Coro(std::coroutine_handle<promise_type>::from_promise(*this)); }
        template <class T>
        void return_value(T&& v) {
            Py_XSETREF(result, detail::new_reference(std::forward<T>(v)));
        }
        using PromiseBase::await_transform;
        Resumption await_transform(Coro&& c) { return PromiseBase::await_transform(std::move(c).release(nullptr)); }
    };
    Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Coro& operator=(Coro&&) = delete;
    ~Coro() {
        if (h_) h_.destroy();
    }
    // Hands the frame to a new Python coroutine object named `qualname` (borrowed, may be null).
    py::object release(PyObject* qualname) &&;

private:
    explicit Coro(std::coroutine_handle<promise_type> h) : h_(h) {}
    std::coroutine_handle<promise_type> h_;
};

// A C++ coroutine that becomes a Python async generator. `co_yield v` evaluates to the value
// sent with `asend` (None for `__anext__`); `athrow`/`aclose` raise at the co_yield.
class AsyncGen {
public:
    struct promise_type : detail::PromiseBase {
        using PromiseBase::PromiseBase;
        AsyncGen get_return_object() { return AsyncGen(std::coroutine_handle<promise_type>::from_promise(*this)); }
        void return_void() noexcept {}
        template <class T>
        Resumption yield_value(T&& v) {
            Py_XSETREF(yielded, detail::new_reference(std::forward<T>(v)));
            return Resumption{this};
        }
        using PromiseBase::await_transform;
        Resumption await_transform(Coro&& c) { return PromiseBase::await_transform(std::move(c).release(nullptr)); }
    };
    AsyncGen(AsyncGen&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    AsyncGen& operator=(AsyncGen&&) = delete;
    ~AsyncGen() {
        if (h_) h_.destroy();
    }
    py::object release(PyObject* qualname) &&;

private:
    explicit AsyncGen(std::coroutine_handle<promise_type> h) : h_(h) {}
    std::coroutine_handle<promise_type> h_;
};

}  // namespace bridge
