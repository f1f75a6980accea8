// C++20 coroutines as Python coroutines and async generators.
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
#include <cstring>
#include <cstddef>
#include <exception>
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
    struct Node { Node* next; };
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
    PyObject* inner = nullptr;    // the awaitable iterator a co_await delegates to
    PyObject* sent = nullptr;     // value for the suspended co_await / co_yield
    PyObject* thrown = nullptr;   // exception for the suspended co_await / co_yield
    PyObject* result = nullptr;   // co_return value
    PyObject* yielded = nullptr;  // co_yield value
    std::exception_ptr error;     // exception that left the body
    const ArgSlots* args = nullptr;  // the body's arguments, for the garbage collector

    PromiseBase() { ++live_frames; }
    template <fixed_string... Names>
    explicit PromiseBase(Args<Names...>& a) : args(&a.slots_) { ++live_frames; }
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
            const PySendResult r =
                exc ? throw_into(p.inner, exc, &res) : PyIter_Send(p.inner, value ? value : Py_None, &res);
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
            } catch (...) {
                set_error_from_current_exception();
            }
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

enum : std::uint8_t { CREATED = 0, SUSPENDED = 1, FINISHED = 2 };

// Head of the Python objects that own a frame.
struct FrameObject {
    PyObject_HEAD
    std::coroutine_handle<> handle;
    PromiseBase* promise;
    PyObject* qualname;
    PyObject* weakrefs;
    std::uint8_t state;
    bool running;

    void destroy_frame() {
        state = FINISHED;
        if (handle) {
            auto h = std::exchange(handle, nullptr);
            promise = nullptr;
            h.destroy();
        }
    }
};

PyTypeObject* coroutine_type();
PyTypeObject* async_generator_type();

}  // namespace detail

// What `await value` accepts: a coroutine, an object whose type has __await__, or a generator
// made awaitable by @types.coroutine. Whether __await__ gives an iterator is found at the await.
inline bool is_awaitable(py::handle value) {
    PyObject* o = value.ptr();
    if (PyCoro_CheckExact(o)) return true;
    PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
    return (am && am->am_await) || detail::is_iterable_coroutine(o);
}

class Coro;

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

namespace detail {

// Finished coroutine objects are kept and reused: a call makes one and drops it at once, so
// reuse saves an allocation, a zeroing and the collector's allocation count. Only objects
// that never went through a finaliser are kept (the finalised mark would stick).
class ObjectPool {
public:
    static constexpr int keep = 64;
    PyObject* take(PyTypeObject* type) {
        if (!count_) return nullptr;
        PyObject* o = items_[--count_];
        PyObject_Init(o, type);
        return o;  // untracked: wrap_frame decides
    }
    bool give(PyObject* o) {
        if (count_ == keep || PyObject_GC_IsFinalized(o)) return false;
        items_[count_++] = o;
        return true;
    }

private:
    PyObject* items_[keep] = {};
    int count_ = 0;
};

inline ObjectPool& coroutine_pool() {
    constinit static ObjectPool pool;  // guarded by the GIL
    return pool;
}

template <class Promise>
inline FrameObject* wrap_frame(PyTypeObject* type, std::coroutine_handle<Promise> h, PyObject* qualname,
                               ObjectPool* pool = nullptr) {
    PyObject* raw = pool ? pool->take(type) : nullptr;
    if (!raw) {
        raw = type->tp_alloc(type, 0);  // tracked by the allocator
        if (raw) PyObject_GC_UnTrack(raw);
    }
    auto* o = reinterpret_cast<FrameObject*>(raw);
    if (!o) {
        h.destroy();
        throw py::error_already_set();
    }
    // The collector needs to see a frame only once it can be part of a cycle: while it holds
    // arguments that the collector tracks, or once it is suspended on something.
    if (const ArgSlots* a = h.promise().args) {
        for (std::size_t i = 0; i < a->size(); ++i) {
            PyObject* v = (*a)[i].ptr();
            if (v && PyObject_IS_GC(v)) {
                PyObject_GC_Track(raw);
                break;
            }
        }
    }
    o->handle = h;
    o->promise = &h.promise();
    o->qualname = Py_XNewRef(qualname);
    o->weakrefs = nullptr;
    o->state = CREATED;
    o->running = false;
    return o;
}

// ------------------------------------------------------------------------- coroutine object
// Raises StopIteration(value), as a generator's return does. The instance is made here rather
// than through a call of the class: every return gets its own, which the interpreter's `await`
// empties and drops, so nothing keeps the value alive after the await that received it.
inline void set_stop_iteration(PyObject* value /* stolen */) {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject* args = PyTuple_Pack(1, value);  // value may itself be a tuple
    auto* type = reinterpret_cast<PyTypeObject*>(PyExc_StopIteration);
    auto* e = args ? reinterpret_cast<PyStopIterationObject*>(type->tp_alloc(type, 0)) : nullptr;
    if (!e) {
        Py_XDECREF(args);
        Py_DECREF(value);
        return;
    }
    e->args = args;
    e->value = value;
    PyErr_SetRaisedException(reinterpret_cast<PyObject*>(e));
}

inline PySendResult coro_step(FrameObject* c, PyObject* value, PyObject* exc, PyObject** out) {
    *out = nullptr;  // stays null unless a value comes back
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (c->state == FINISHED) {
        if (exc) restore_error(Py_NewRef(exc));
        else PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (c->state == CREATED) {
        if (exc) {
            c->destroy_frame();
            restore_error(Py_NewRef(exc));
            return PYGEN_ERROR;
        }
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        c->state = SUSPENDED;
        value = nullptr;
    }
    c->running = true;
    const Step s = drive(c->handle, *c->promise, value, exc, out);
    c->running = false;
    switch (s) {
        case Step::Await:
            if (!PyObject_GC_IsTracked(reinterpret_cast<PyObject*>(c))) PyObject_GC_Track(c);
            return PYGEN_NEXT;
        case Step::Return: c->destroy_frame(); return PYGEN_RETURN;
        case Step::Yield:
            Py_CLEAR(*out);
            PyErr_SetString(PyExc_SystemError, "coroutine yielded a value");
            [[fallthrough]];
        case Step::Error:
        default:
            c->destroy_frame();
            convert_stop_iteration("coroutine", false);
            add_traceback_entry(c->qualname);
            return PYGEN_ERROR;
    }
}

inline PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return coro_step(reinterpret_cast<FrameObject*>(self), arg, nullptr, out);
}
inline PyObject* send_result(PySendResult r, PyObject* out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) set_stop_iteration(out);
    return nullptr;
}
// The interpreter's `await` drives an iterator through tp_iternext; a None result ends it with
// no StopIteration object at all.
inline PyObject* coro_iternext(PyObject* self) {
    PyObject* out = nullptr;
    const PySendResult r = coro_step(reinterpret_cast<FrameObject*>(self), nullptr, nullptr, &out);
    if (r == PYGEN_RETURN) {
        if (out == Py_None) Py_DECREF(out);
        else set_stop_iteration(out);
        return nullptr;
    }
    return r == PYGEN_NEXT ? out : nullptr;
}
inline PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    const PySendResult r = coro_step(reinterpret_cast<FrameObject*>(self), arg, nullptr, &out);
    return send_result(r, out);
}
inline PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    if (n < 1 || n > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", n);
        return nullptr;
    }
    PyObject* e = make_thrown(args[0], n > 1 ? args[1] : nullptr, n > 2 ? args[2] : nullptr);
    if (!e) return nullptr;
    PyObject* out = nullptr;
    const PySendResult r = coro_step(reinterpret_cast<FrameObject*>(self), nullptr, e, &out);
    Py_DECREF(e);
    return send_result(r, out);
}

using StepFn = PySendResult (*)(FrameObject*, PyObject*, PyObject*, PyObject**);

inline PyObject* close_frame(FrameObject* c, StepFn step, const char* ignored) {
    if (c->state != SUSPENDED) {
        c->destroy_frame();
        Py_RETURN_NONE;
    }
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject* out = nullptr;
    const PySendResult r = step(c, nullptr, exit, &out);
    Py_DECREF(exit);
    if (r != PYGEN_ERROR) {
#if PY_VERSION_HEX >= 0x030D0000
        if (r == PYGEN_RETURN && out) return out;  // since 3.13 close() gives what the body returned
#endif
        Py_XDECREF(out);
        if (r == PYGEN_NEXT) {
            c->destroy_frame();
            PyErr_SetString(PyExc_RuntimeError, ignored);
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}
inline PyObject* coro_close(PyObject* self, PyObject*) {
    return close_frame(reinterpret_cast<FrameObject*>(self), coro_step, "coroutine ignored GeneratorExit");
}
inline PyObject* return_self(PyObject* self) { return Py_NewRef(self); }

inline int frame_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* c = reinterpret_cast<FrameObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->qualname);
    return c->promise ? c->promise->traverse(visit, arg) : 0;
}
inline int frame_clear(PyObject* self) {
    auto* c = reinterpret_cast<FrameObject*>(self);
    if (!c->running) c->destroy_frame();
    return 0;
}
inline void coro_finalize(PyObject* self) {
    auto* c = reinterpret_cast<FrameObject*>(self);
    if (c->state == FINISHED) return;
    PyObject* pending = PyErr_GetRaisedException();
    if (c->state == CREATED && c->handle) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                             c->qualname ? c->qualname : Py_None) < 0)
            PyErr_WriteUnraisable(self);
    } else if (c->state == SUSPENDED && !c->running) {
        PyObject* r = coro_close(self, nullptr);
        if (!r) PyErr_WriteUnraisable(self);
        else Py_DECREF(r);
    }
    PyErr_SetRaisedException(pending);
}
inline void release_frame_object(PyObject* self, ObjectPool* pool) {
    auto* c = reinterpret_cast<FrameObject*>(self);
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    c->destroy_frame();  // runs the destructors of the frame's locals
    Py_CLEAR(c->qualname);
    PyTypeObject* type = Py_TYPE(self);
    if (!pool || !pool->give(self)) type->tp_free(self);
    Py_DECREF(type);
}
inline void frame_dealloc(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    release_frame_object(self, nullptr);
}
inline void coro_dealloc(PyObject* self) {
    // a finished coroutine has nothing to finalise
    if (reinterpret_cast<FrameObject*>(self)->state != FINISHED && PyObject_CallFinalizerFromDealloc(self) < 0) return;
    release_frame_object(self, &coroutine_pool());
}
inline PyObject* frame_repr(PyObject* self) {
    auto* c = reinterpret_cast<FrameObject*>(self);
    const char* dot = std::strrchr(Py_TYPE(self)->tp_name, '.');
    return PyUnicode_FromFormat("<%s object %S at %p>", dot ? dot + 1 : Py_TYPE(self)->tp_name,
                                c->qualname ? c->qualname : Py_None, self);
}
inline PyObject* frame_get_qualname(PyObject* self, void*) {
    PyObject* q = reinterpret_cast<FrameObject*>(self)->qualname;
    return Py_NewRef(q ? q : Py_None);
}
inline PyObject* frame_get_name(PyObject* self, void*) {
    PyObject* q = reinterpret_cast<FrameObject*>(self)->qualname;
    if (!q) Py_RETURN_NONE;
    Py_ssize_t dot = PyUnicode_FindChar(q, '.', 0, PyUnicode_GET_LENGTH(q), -1);
    if (dot < 0) return Py_NewRef(q);
    return PyUnicode_Substring(q, dot + 1, PyUnicode_GET_LENGTH(q));
}
inline PyObject* frame_get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<FrameObject*>(self)->running);
}

// One type object per extension module (the bridge is compiled into each), a heap type so
// that it can hold a reference to itself and be collected cleanly.
inline PyTypeObject* make_coroutine_type() {
    static PyMethodDef methods[] = {
        {"send", reinterpret_cast<PyCFunction>(coro_send), METH_O, nullptr},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL, nullptr},
        {"close", reinterpret_cast<PyCFunction>(coro_close), METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef getset[] = {{"__qualname__", frame_get_qualname, nullptr, nullptr, nullptr},
                                   {"__name__", frame_get_name, nullptr, nullptr, nullptr},
                                   {"cr_running", frame_get_running, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMemberDef members[] = {
        {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FrameObject, weakrefs), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {{Py_am_await, reinterpret_cast<void*>(return_self)},
                                  {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
                                  {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
                                  {Py_tp_methods, methods},
                                  {Py_tp_getset, getset},
                                  {Py_tp_members, members},
                                  {Py_tp_traverse, reinterpret_cast<void*>(frame_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(frame_clear)},
                                  {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
                                  {Py_tp_repr, reinterpret_cast<void*>(frame_repr)},
                                  {0, nullptr}};
    static PyType_Spec spec = {"bridge.coroutine", sizeof(FrameObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));  // kept for the life of the process
}
inline PyTypeObject* coroutine_type() { return made_once<make_coroutine_type>(); }

}  // namespace detail

inline py::object Coro::release(PyObject* qualname) && {
    auto* o = detail::wrap_frame(detail::coroutine_type(), std::exchange(h_, nullptr), qualname,
                                 &detail::coroutine_pool());
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(o));
}

}  // namespace bridge
