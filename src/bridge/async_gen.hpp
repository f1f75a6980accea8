// The Python side of bridge::AsyncGen: the async generator object and the awaitables that its
// `__anext__`, `asend`, `athrow` and `aclose` return.
#pragma once

#include "coro_object.hpp"
#include "errors.hpp"
#include "traceback.hpp"

#include <cstdint>
#include <utility>

namespace bridge {
namespace detail {

struct AsyncGenObject : FrameObject {
    PyObject* finalizer;  // asyncio's finaliser hook, taken at the first iteration
    // Set before the hooks are looked up, so firstiter is asked for at most once per generator,
    // even when that lookup or the call fails.
    bool hooks_called;
    // Set when a step first enters the frame and cleared when that step ends with anything but an
    // await; a second fresh step that sees it raises the interpreter's "already running" error.
    bool step_pending;  // an asend/athrow awaitable is between its start and its end
};

// Send serves __anext__ and asend, Throw serves athrow, Close serves aclose. The mode picks the
// error texts and what a yield or an end means for the awaitable.
enum class StepMode : std::uint8_t { Send, Throw, Close };

// The awaitable returned by __anext__, asend, athrow and aclose. It holds strong references to its
// generator and its argument, and its own state lets it give one result only.
struct StepObject {
    PyObject_HEAD
    AsyncGenObject* gen;
    PyObject* arg;  // the value to send, or the exception to throw
    StepMode mode;
    // Created until its first step, Suspended while the generator awaits inside it, Finished once
    // it has given a result or an error.
    FrameState state;
};

// sys.get_asyncgen_hooks(): remember the finaliser, call firstiter, once per generator.
inline int call_first_iter_hook(AsyncGenObject* g) {
    if (g->hooks_called) return 0;
    g->hooks_called = true;
    // The hook getter is read from the sys module; without it no hooks are used and the step goes
    // on.
    PyObject* get_hooks = PySys_GetObject("get_asyncgen_hooks");  // borrowed
    if (!get_hooks) return 0;
    PyObject* hooks = PyObject_CallNoArgs(get_hooks);
    if (!hooks) return -1;
    // Item 0 is the firstiter hook and item 1 the finaliser, either of which may be None. A failed
    // lookup leaves an error set, and both references are still released below, since Py_XDECREF
    // accepts null.
    PyObject* first_iter = PySequence_GetItem(hooks, 0);
    PyObject* finalizer = PySequence_GetItem(hooks, 1);
    Py_DECREF(hooks);
    int rc = 0;
    if (!first_iter || !finalizer) rc = -1;
    // Kept only when not None, so gen_finalize can test for null. The generator owns this new
    // reference.
    if (rc == 0 && finalizer != Py_None) g->finalizer = Py_NewRef(finalizer);
    if (rc == 0 && first_iter != Py_None) {
        // firstiter receives the generator object itself.
        PyObject* r = PyObject_CallOneArg(first_iter, reinterpret_cast<PyObject*>(g));
        if (!r) rc = -1;
        else Py_DECREF(r);
    }
    Py_XDECREF(first_iter);
    Py_XDECREF(finalizer);
    return rc;
}

// Ends the awaitable at the generator's end: aclose completes with None, anext and asend raise
// StopAsyncIteration, which `async for` takes as the end of iteration.
inline PySendResult finished_step(StepObject* o, PyObject** out) {
    o->state = FrameState::Finished;
    if (o->mode == StepMode::Close) {
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return PYGEN_ERROR;
}

// Drives one step. On the first call the awaitable's own argument replaces value and exc; later
// calls pass the task's value or exception straight to the frame it is awaiting in. Returns
// PYGEN_NEXT with out set to what the frame awaits on, PYGEN_RETURN with the step's result, or
// PYGEN_ERROR with an exception set.
inline PySendResult gen_step(StepObject* o, PyObject* value, PyObject* exc, PyObject** out) {
    *out = nullptr;  // stays null unless a value comes back
    AsyncGenObject* g = o->gen;
    // Awaiting a used awaitable again raises the interpreter's RuntimeError text for its mode.
    if (o->state == FrameState::Finished) {
        PyErr_SetString(PyExc_RuntimeError, o->mode == StepMode::Send
                                                ? "cannot reuse already awaited __anext__()/asend()"
                                                : "cannot reuse already awaited aclose()/athrow()");
        return PYGEN_ERROR;
    }
    auto already_running = [o] {
        PyErr_SetString(PyExc_RuntimeError,
                        o->mode == StepMode::Send    ? "anext(): asynchronous generator is already running"
                        : o->mode == StepMode::Close ? "aclose(): asynchronous generator is already running"
                                                     : "athrow(): asynchronous generator is already running");
        return PYGEN_ERROR;
    };
    // A new step while another is under way (a body stepping its own generator, too) is told so.
    if (o->state == FrameState::Created && g->step_pending) return already_running();
    // running is set around drive(), so a step entered from inside the running body gets
    // ValueError.
    if (g->running) {
        PyErr_SetString(PyExc_ValueError, "async generator already executing");
        return PYGEN_ERROR;
    }
    if (o->state == FrameState::Created) {
        if (call_first_iter_hook(g) < 0) return PYGEN_ERROR;
        // The hook is host code: it may have let the GIL go, and another thread step meanwhile.
        if (g->step_pending || g->running) return already_running();
        // An exception thrown into a fresh awaitable wins. Otherwise Throw and Close deliver their
        // stored exception and Send its stored value. For example, with aclose() arg is a
        // GeneratorExit, so deliver_exc is that and deliver_value null.
        PyObject* deliver_exc = exc ? exc : (o->mode == StepMode::Send ? nullptr : o->arg);
        PyObject* deliver_value = deliver_exc ? nullptr : o->arg;
        // From here the awaitable is no longer Created, so a later call skips the hook and the
        // argument delivery.
        o->state = FrameState::Suspended;
        if (g->state == FrameState::Finished) {
            // A generator that has already ended: anext/asend report its end, athrow/aclose
            // have nothing left to do (CPython 3.13 returns None for both).
            if (o->mode == StepMode::Send) return finished_step(o, out);
            o->state = FrameState::Finished;
            *out = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        // For a generator never started, an exception ends it without running its body: aclose
        // then completes with None, and athrow raises the thrown exception.
        if (g->state == FrameState::Created) {
            if (deliver_exc) {
                g->destroy_frame();
                if (o->mode == StepMode::Close) return finished_step(o, out);
                o->state = FrameState::Finished;
                restore_error(Py_NewRef(deliver_exc));
                return PYGEN_ERROR;
            }
            // A body not yet started can only be sent None.
            if (deliver_value && deliver_value != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started async generator");
                return PYGEN_ERROR;
            }
            // The first step starts the body with no value delivered.
            g->state = FrameState::Suspended;
            deliver_value = nullptr;
        }
        value = deliver_value;
        exc = deliver_exc;
        // Set only after every early return above, so it marks a step that has actually entered
        // the frame.
        g->step_pending = true;
    }
    g->running = true;
    const Step s = drive(g->handle, *g->promise, value, exc, out);
    g->running = false;
    if ((s == Step::Await || s == Step::Yield) && !PyObject_GC_IsTracked(reinterpret_cast<PyObject*>(g)))
        PyObject_GC_Track(g);  // suspended: now it can be part of a cycle
    // The body awaits something else: out is what that await yields, handed on to the task, and
    // this step stays pending.
    if (s == Step::Await) return PYGEN_NEXT;
    // Any outcome but Await ends this awaitable and frees the generator for its next step.
    o->state = FrameState::Finished;
    g->step_pending = false;
    switch (s) {
        case Step::Yield:
            // A body that yields while being closed has ignored GeneratorExit: the yielded value
            // is dropped and RuntimeError raised.
            if (o->mode == StepMode::Close) {
                Py_CLEAR(*out);
                PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
                return PYGEN_ERROR;
            }
            return PYGEN_RETURN;  // the yielded value is the result of `await anext(gen)`
        // The body returned: its value is dropped and the frame destroyed before the end is
        // reported.
        case Step::Return:
            Py_CLEAR(*out);
            g->destroy_frame();
            return finished_step(o, out);
        // The body raised. For a close, ending with GeneratorExit or StopAsyncIteration counts as
        // closed and completes with None.
        default:
            g->destroy_frame();
            if (o->mode == StepMode::Close &&
                (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration))) {
                PyErr_Clear();
                *out = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            // Any other error goes out after convert_stop_iteration is applied and a traceback
            // entry naming the generator's qualname is added, in that order.
            convert_stop_iteration("async generator", true);
            add_traceback_entry(g->qualname);
            return PYGEN_ERROR;
    }
}

// am_send lets the interpreter's await loop step the awaitable directly; the sent value goes in as
// value.
inline PySendResult step_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return gen_step(reinterpret_cast<StepObject*>(self), arg, nullptr, out);
}
// iternext and send serve callers of the iterator protocol: send_result turns the PySendResult and
// out into a plain return or an error.
inline PyObject* step_iternext(PyObject* self) {
    PyObject* out = nullptr;
    const PySendResult r = gen_step(reinterpret_cast<StepObject*>(self), nullptr, nullptr, &out);
    return send_result(r, out);
}
inline PyObject* step_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    const PySendResult r = gen_step(reinterpret_cast<StepObject*>(self), arg, nullptr, &out);
    return send_result(r, out);
}
// thrown_from_args builds the exception from throw()'s arguments; this reference is released after
// the step.
inline PyObject* step_throw(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    PyObject* e = thrown_from_args("throw", args, n);
    if (!e) return nullptr;
    PyObject* out = nullptr;
    const PySendResult r = gen_step(reinterpret_cast<StepObject*>(self), nullptr, e, &out);
    Py_DECREF(e);
    return send_result(r, out);
}
// close() on a step throws GeneratorExit into the generator, as CPython 3.13 does: closing a
// pending `anext()` closes the generator behind it. CPython 3.12 only retires the step, and a
// generator it had started stays marked as running.
inline PyObject* step_close(PyObject* self, PyObject*) {
    auto* o = reinterpret_cast<StepObject*>(self);
    // Closing a finished awaitable does nothing.
    if (o->state == FrameState::Finished) Py_RETURN_NONE;
#if PY_VERSION_HEX < 0x030D0000
    o->state = FrameState::Finished;
    Py_RETURN_NONE;
#endif
    // A fresh GeneratorExit goes in as exc: a pending step forwards it to the frame, and an
    // unstarted one delivers it in place of its own argument.
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject* out = nullptr;
    const PySendResult r = gen_step(o, nullptr, exit, &out);
    Py_DECREF(exit);
    // The frame went on awaiting after GeneratorExit: what it awaited on is dropped and
    // RuntimeError raised.
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    // An exception that means the frame ended or accepted the close makes close() succeed; any
    // other error propagates.
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}
inline int step_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = reinterpret_cast<StepObject*>(self);
    // The type is visited because a heap type made by PyType_FromSpec is referenced by each of its
    // instances.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(o->gen);
    Py_VISIT(o->arg);
    return 0;
}
inline int step_clear(PyObject* self) {
    auto* o = reinterpret_cast<StepObject*>(self);
    Py_CLEAR(o->gen);
    Py_CLEAR(o->arg);
    return 0;
}
// Untracked before clearing, so the collector never sees a half-freed object; the type reference
// is released only after tp_free.
inline void step_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    step_clear(self);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Built once through made_once; DISALLOW_INSTANTIATION leaves make_step as the only way to create
// steps.
inline PyTypeObject* make_step_type() {
    static PyMethodDef methods[] = {
        {"send", reinterpret_cast<PyCFunction>(step_send), METH_O, nullptr},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(step_throw)), METH_FASTCALL, nullptr},
        {"close", reinterpret_cast<PyCFunction>(step_close), METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr}};
    // The step is an awaitable whose await returns itself, and its own iterator; am_send gives the
    // send path without an iterator round trip.
    static PyType_Slot slots[] = {{Py_am_await, reinterpret_cast<void*>(return_self)},
                                  {Py_am_send, reinterpret_cast<void*>(step_am_send)},
                                  {Py_tp_iter, reinterpret_cast<void*>(return_self)},
                                  {Py_tp_iternext, reinterpret_cast<void*>(step_iternext)},
                                  {Py_tp_methods, methods},
                                  {Py_tp_traverse, reinterpret_cast<void*>(step_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(step_clear)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(step_dealloc)},
                                  {0, nullptr}};
    static PyType_Spec spec = {"bridge.async_generator_asend", sizeof(StepObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}
inline PyTypeObject* step_type() { return made_once<make_step_type>(); }

inline PyObject* make_step(PyObject* gen, PyObject* arg, StepMode mode) {
    PyTypeObject* type = step_type();
    auto* o = reinterpret_cast<StepObject*>(type->tp_alloc(type, 0));
    if (!o) return nullptr;
    o->gen = reinterpret_cast<AsyncGenObject*>(Py_NewRef(gen));
    // A null arg becomes None, so arg is never null and always owned.
    o->arg = Py_NewRef(arg ? arg : Py_None);
    o->mode = mode;
    o->state = FrameState::Created;
    return reinterpret_cast<PyObject*>(o);
}

// anext is asend(None); each call makes a new awaitable in the Created state.
inline PyObject* gen_anext(PyObject* self) { return make_step(self, Py_None, StepMode::Send); }
inline PyObject* gen_asend(PyObject* self, PyObject* v) { return make_step(self, v, StepMode::Send); }
inline PyObject* gen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    PyObject* e = thrown_from_args("athrow", args, n);
    if (!e) return nullptr;
    PyObject* r = make_step(self, e, StepMode::Throw);
    Py_DECREF(e);
    return r;
}
inline PyObject* gen_aclose(PyObject* self, PyObject*) {
    // aclose is a Close step carrying a fresh GeneratorExit instance.
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject* r = make_step(self, exit, StepMode::Close);
    Py_DECREF(exit);
    return r;
}
inline int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<AsyncGenObject*>(self)->finalizer);
    return frame_traverse(self, visit, arg);
}
inline int gen_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<AsyncGenObject*>(self)->finalizer);
    return frame_clear(self);
}
// An unfinished generator that is being collected: asyncio's finaliser schedules
// `aclose()` on the loop (keeping the generator alive); without a loop the frame is dropped.
inline void gen_finalize(PyObject* self) {
    auto* g = reinterpret_cast<AsyncGenObject*>(self);
    // Only a suspended generator outside a step is finalised.
    if (g->state != FrameState::Suspended || g->running) return;
    // An exception already set is saved and restored around the finaliser, so it is neither lost
    // nor replaced.
    PyObject* pending = PyErr_GetRaisedException();
    if (g->finalizer) {
        // The finaliser is taken out before it is called, so it runs at most once; its errors are
        // reported as unraisable.
        PyObject* fin = std::exchange(g->finalizer, nullptr);
        PyObject* r = PyObject_CallOneArg(fin, self);
        Py_DECREF(fin);
        if (!r) PyErr_WriteUnraisable(self);
        else Py_DECREF(r);
    } else {
        g->destroy_frame();
    }
    PyErr_SetRaisedException(pending);
}
inline void gen_dealloc(PyObject* self) {
    // This runs gen_finalize. A negative result means the object was resurrected, for example kept
    // alive by the finaliser, so deallocation stops here.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    Py_CLEAR(reinterpret_cast<AsyncGenObject*>(self)->finalizer);
    frame_dealloc(self);
}

inline PyTypeObject* make_async_generator_type() {
    static PyMethodDef methods[] = {
        {"asend", reinterpret_cast<PyCFunction>(gen_asend), METH_O, nullptr},
        {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_athrow)), METH_FASTCALL, nullptr},
        {"aclose", reinterpret_cast<PyCFunction>(gen_aclose), METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef getset[] = {{"__qualname__", frame_get_qualname, nullptr, nullptr, nullptr},
                                   {"__name__", frame_get_name, nullptr, nullptr, nullptr},
                                   {"ag_running", frame_get_running, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    // Weak references use FrameObject's weakrefs field, named to the heap type through the
    // __weaklistoffset__ member.
    static PyMemberDef members[] = {
        {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FrameObject, weakrefs), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {{Py_am_aiter, reinterpret_cast<void*>(return_self)},
                                  {Py_am_anext, reinterpret_cast<void*>(gen_anext)},
                                  {Py_tp_methods, methods},
                                  {Py_tp_getset, getset},
                                  {Py_tp_members, members},
                                  {Py_tp_traverse, reinterpret_cast<void*>(gen_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(gen_clear)},
                                  {Py_tp_finalize, reinterpret_cast<void*>(gen_finalize)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(gen_dealloc)},
                                  {Py_tp_repr, reinterpret_cast<void*>(frame_repr)},
                                  {0, nullptr}};
    static PyType_Spec spec = {"bridge.async_generator", sizeof(AsyncGenObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}
inline PyTypeObject* async_generator_type() { return made_once<make_async_generator_type>(); }

}  // namespace detail

// Moves the coroutine handle out of this AsyncGen, leaving it null, into a new Python object. The
// added fields are set here because wrap_frame fills only FrameObject's own.
inline py::object AsyncGen::release(PyObject* qualname) && {
    auto* o = static_cast<detail::AsyncGenObject*>(
        detail::wrap_frame(detail::async_generator_type(), std::exchange(h_, nullptr), qualname));
    o->finalizer = nullptr;
    o->hooks_called = false;
    o->step_pending = false;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(o));
}

}  // namespace bridge
