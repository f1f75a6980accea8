// The Python side of bridge::Coro: the coroutine object, and the parts of a frame's Python
// object that the async generator (async_gen.hpp) shares with it.
#pragma once

#include "coro.hpp"
#include "errors.hpp"
#include "traceback.hpp"

#include <coroutine>
#include <cstdint>
#include <cstring>
#include <utility>

namespace bridge {

namespace detail {

enum class FrameState : std::uint8_t { Created, Suspended, Finished };

// Head of the Python objects that own a frame.
struct FrameObject {
    PyObject_HEAD
    std::coroutine_handle<> handle;
    PromiseBase* promise;
    PyObject* qualname;
    PyObject* weakrefs;
    FrameState state;
    bool running;

    void destroy_frame() {
        state = FrameState::Finished;
        if (handle) {
            auto h = std::exchange(handle, nullptr);
            promise = nullptr;
            h.destroy();
        }
    }
};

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
    o->state = FrameState::Created;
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
    if (c->state == FrameState::Finished) {
        if (exc) restore_error(Py_NewRef(exc));
        else PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (c->state == FrameState::Created) {
        if (exc) {
            c->destroy_frame();
            restore_error(Py_NewRef(exc));
            return PYGEN_ERROR;
        }
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        c->state = FrameState::Suspended;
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
    PyObject* e = thrown_from_args("throw", args, n);
    if (!e) return nullptr;
    PyObject* out = nullptr;
    const PySendResult r = coro_step(reinterpret_cast<FrameObject*>(self), nullptr, e, &out);
    Py_DECREF(e);
    return send_result(r, out);
}

// close(): GeneratorExit thrown in at the suspension; the body may return, or fail with it.
inline PyObject* coro_close(PyObject* self, PyObject*) {
    auto* c = reinterpret_cast<FrameObject*>(self);
    if (c->state != FrameState::Suspended) {
        c->destroy_frame();
        Py_RETURN_NONE;
    }
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject* out = nullptr;
    const PySendResult r = coro_step(c, nullptr, exit, &out);
    Py_DECREF(exit);
    if (r != PYGEN_ERROR) {
#if PY_VERSION_HEX >= 0x030D0000
        if (r == PYGEN_RETURN && out) return out;  // since 3.13 close() gives what the body returned
#endif
        Py_XDECREF(out);
        if (r == PYGEN_NEXT) {
            c->destroy_frame();
            PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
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
    if (c->state == FrameState::Finished) return;
    PyObject* pending = PyErr_GetRaisedException();
    if (c->state == FrameState::Created && c->handle) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                             c->qualname ? c->qualname : Py_None) < 0)
            PyErr_WriteUnraisable(self);
    } else if (c->state == FrameState::Suspended && !c->running) {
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
    if (reinterpret_cast<FrameObject*>(self)->state != FrameState::Finished &&
        PyObject_CallFinalizerFromDealloc(self) < 0)
        return;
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
