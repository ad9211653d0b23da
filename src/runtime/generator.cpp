/*
 * Runs a suspended body as a Python iterator. Requests from next() and send() meet in one step
 * function, which resumes the body once and sorts the outcome into a yielded value, a return or an
 * error. Throwing and closing never resume the body: they destroy it, and a throw then sets the
 * exception for the caller. The state field, shared by all of these, bars re-entry while the body
 * runs and makes the end final. The type object is made through a once-only holder that the
 * factory at the end asks for.
 */
#include "generator.hpp"

#include "boundary.hpp"
#include "call.hpp"
#include "module.hpp"
#include "once.hpp"

#include <structmember.h>

namespace rt {

namespace {

enum class State { Created, Suspended, Running, Finished };

// Allocated by PyObject_GC_New, which runs no C++ constructor or destructor: each field is set by
// hand in make_generator, and the owned body is a raw pointer that finish deletes. The name,
// qualname and globals are owned references; the module state is only pointed to.
struct GeneratorObject {
    PyObject_HEAD
    GeneratorBody* body;
    State state;
    PyObject* name;
    PyObject* qualname;
    PyObject* globals;  // the dict of the function that made it: module names are read there
    const detail::ModuleState* module;  // the state of the module that made it
    PyObject* weakrefs;
};

GeneratorObject* as_gen(PyObject* self) { return reinterpret_cast<GeneratorObject*>(self); }

// The body is detached before it is deleted, because its destructor may drop objects whose own
// cleanup reaches this generator again. Such code finds it finished with a null body, and a second
// call deletes nothing.
void finish(GeneratorObject* g) {
    g->state = State::Finished;
    GeneratorBody* body = g->body;
    g->body = nullptr;
    delete body;
}

bool refuse_running(GeneratorObject* g) {
    if (g->state != State::Running) return false;
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return true;
}

// One step of the body; null with no error set means the body has returned.
PyObject* step(GeneratorObject* g, PyObject* sent) {
    if (refuse_running(g) || g->state == State::Finished) return nullptr;
    if (g->state == State::Created && sent != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    // Entered before the state changes, so a refusal for depth leaves the generator resumable.
    RecursionGuard guard;
    if (!guard.entered()) return nullptr;
    // Held for the step: a caller may not hold it (itertools.chain's current
    // iterator, replaced by the step's own code).
    py::object held = borrow(reinterpret_cast<PyObject*>(g));
    g->state = State::Running;
    // Tells a return from a yielded None: both leave the boundary as None, while null is kept for
    // an error.
    bool returned = false;
    GlobalsScope names(g->module, g->globals);
    PyObject* result = boundary([&]() -> py::object {
        py::object value = g->body->resume();
        if (!value) {
            returned = true;
            return py::none();
        }
        return value;
    });
    if (result && !returned) {
        g->state = State::Suspended;
        return result;
    }
    // Reached with the None of a return, or with null after an error.
    Py_XDECREF(result);
    if (!result) detail::add_traceback_entry(*g->module, g->qualname);
    finish(g);
    if (!result && PyErr_ExceptionMatches(PyExc_StopIteration)) {
        // A StopIteration escaping the body would end the caller's loop silently.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb) PyException_SetTraceback(value, tb);
        PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
        PyObject *type2, *value2, *tb2;
        PyErr_Fetch(&type2, &value2, &tb2);
        PyErr_NormalizeException(&type2, &value2, &tb2);
        // Both setters steal a reference: the cause gets a new one and the context takes the one
        // PyErr_Fetch gave, so value is not released below.
        PyException_SetCause(value2, Py_NewRef(value));
        PyException_SetContext(value2, value);
        Py_DECREF(type);
        Py_XDECREF(tb);
        PyErr_Restore(type2, value2, tb2);
    }
    return nullptr;
}

PyObject* gen_iternext(PyObject* self) { return step(as_gen(self), Py_None); }

PyObject* gen_send(PyObject* self, PyObject* value) {
    PyObject* result = step(as_gen(self), value);
    // A method that returns null must have an error set, whereas tp_iternext may signal the end by
    // a bare null.
    if (!result && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return result;
}

// The body has no handlers: an exception thrown in at any point ends the
// generator and reaches the caller. Arguments that cannot make an exception
// are refused first and leave the generator as it was, as the interpreter's
// generators do.
PyObject* gen_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    GeneratorObject* g = as_gen(self);
    if (!_PyArg_CheckPositional("throw", nargs, 1, 3)) return nullptr;
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    // A class may come with a value, an instance may not: throw(ValueError, "x") raises
    // ValueError("x"), but throw(ValueError("a"), "b") is a TypeError.
    bool is_class = PyExceptionClass_Check(type);
    if (!is_class) {
        if (!PyExceptionInstance_Check(type)) {
            PyErr_Format(PyExc_TypeError,
                         "exceptions must be classes or instances deriving from BaseException, not %s",
                         Py_TYPE(type)->tp_name);
            return nullptr;
        }
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
    }
    if (refuse_running(g)) return nullptr;
    // Ended before the exception is set, so that code run by the body's destruction does not meet
    // it pending.
    finish(g);
    if (is_class) {
        PyObject *t = Py_NewRef(type), *v = Py_NewRef(value), *b = tb == Py_None ? nullptr : Py_NewRef(tb);
        PyErr_NormalizeException(&t, &v, &b);
        if (b) PyException_SetTraceback(v, b);
        PyErr_Restore(t, v, b);
    } else {
        // Without an explicit traceback the instance keeps the one it already carries.
        PyObject* b = tb == Py_None ? PyException_GetTraceback(type) : Py_NewRef(tb);
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(type))), Py_NewRef(type), b);
    }
    return nullptr;
}

// Closing a finished generator again just returns None.
PyObject* gen_close(PyObject* self, PyObject*) {
    GeneratorObject* g = as_gen(self);
    if (refuse_running(g)) return nullptr;
    finish(g);
    Py_RETURN_NONE;
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    GeneratorObject* g = as_gen(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(g->name);
    Py_VISIT(g->qualname);
    Py_VISIT(g->globals);
    // A running body may be changing its objects, so they are not reported. To the collector they
    // then look held from outside, which keeps them alive.
    if (g->body && g->state != State::Running) return g->body->traverse(visit, arg);
    return 0;
}

int gen_clear(PyObject* self) {
    GeneratorObject* g = as_gen(self);
    // A running body is still on the C stack and must not be deleted under its own resume().
    if (g->state != State::Running) finish(g);
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    Py_CLEAR(g->globals);
    return 0;
}

// Untracked first, so that no collection visits a half-cleared object. The type is read at the
// start and released last, since an instance of a heap type owns a reference to it.
void gen_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_gen(self)->weakrefs) PyObject_ClearWeakRefs(self);
    gen_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// A collection's clear may have dropped the names.
PyObject* gen_repr(PyObject* self) {
    PyObject* qualname = as_gen(self)->qualname;
    if (!qualname) return PyUnicode_FromFormat("<generator object at %p>", self);
    return PyUnicode_FromFormat("<generator object %U at %p>", qualname, self);
}

PyObject* get_or_none(PyObject* v) { return Py_NewRef(v ? v : Py_None); }
PyObject* get_name(PyObject* self, void*) { return get_or_none(as_gen(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return get_or_none(as_gen(self)->qualname); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->state == State::Running); }

PyMethodDef gen_methods[] = {
    {"send", entry<gen_send>, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<gen_throw>)), METH_FASTCALL, nullptr},
    {"close", entry<gen_close>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gen_getset[] = {
    {"__name__", entry<get_name>, nullptr, nullptr, nullptr},
    {"__qualname__", entry<get_qualname>, nullptr, nullptr, nullptr},
    {"gi_running", entry<get_running>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Tells the type where the weak reference list lies; a type made from a spec learns it through
// this member.
PyMemberDef gen_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(GeneratorObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot gen_slots[] = {
    {Py_tp_dealloc, slot_entry<gen_dealloc>()},
    {Py_tp_traverse, slot_entry<gen_traverse>()},
    {Py_tp_clear, slot_entry<gen_clear>()},
    {Py_tp_repr, slot_entry<gen_repr>()},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, slot_entry<gen_iternext>()},
    {Py_tp_methods, gen_methods},
    {Py_tp_getset, gen_getset},
    {Py_tp_members, gen_members},
    {0, nullptr},
};

// Instantiation from Python is disallowed, so an instance comes only from make_generator, with its
// fields set.
PyType_Spec gen_spec = {
    "builtins.native_generator", sizeof(GeneratorObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    gen_slots};

// Published only once registered: a generator is a collections.abc.Generator from the first.
py::object make_generator_type() {
    py::object type = detail::type_from_spec(gen_spec);
    py::object abc = import_module("collections.abc");
    call_method(getattr(abc, "Generator"_n), "register"_n, type);
    return type;
}

constinit detail::MadeOnce generator_type{make_generator_type};

}  // namespace

py::object detail::make_generator(ModuleState& m, py::handle name, py::handle qualname,
                                  std::unique_ptr<GeneratorBody> body) {
    PyTypeObject* type = generator_type.type();
    GeneratorObject* g = PyObject_GC_New(GeneratorObject, type);
    if (!g) raise_pending();
    // Released only after the allocation succeeded: until then the unique_ptr frees the body if an
    // error is raised.
    g->body = body.release();
    g->state = State::Created;
    g->name = Py_NewRef(name.ptr());
    g->qualname = Py_NewRef(qualname.ptr());
    g->globals = Py_NewRef(names_dict(m));
    g->module = &m;
    g->weakrefs = nullptr;
    // Tracked last, because a collection may traverse the object from here on and reads the fields
    // set above.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(g));
    return steal(reinterpret_cast<PyObject*>(g));
}

}  // namespace rt
