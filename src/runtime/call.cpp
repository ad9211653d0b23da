#include "call.hpp"

#include <cstdarg>

namespace rt {

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) raise_pending();
    return s;
}

void raise(PyObject* type, const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type, format, va);
    va_end(va);
    raise_pending();
}

namespace detail {

PyObject* make_kwnames(std::initializer_list<PyObject*> names) {
    Py_ssize_t n = 0;
    for (PyObject* name : names)
        if (name) ++n;
    PyObject* tuple = PyTuple_New(n);
    if (!tuple) raise_pending();
    Py_ssize_t i = 0;
    for (PyObject* name : names)
        if (name) PyTuple_SET_ITEM(tuple, i++, Py_NewRef(name));
    return tuple;
}

PyObject* no_result(PyObject* callable) {
    PyThreadState* tstate = PyThreadState_Get();
    return _Py_CheckFunctionResult(tstate, callable, nullptr, nullptr);
}

}  // namespace detail

py::object call_with_kwargs(py::handle callable, py::handle kwargs) {
    py::object empty = steal(PyTuple_New(0));
    PyObject* f = callable.ptr();
    ternaryfunc type_call = Py_TYPE(f)->tp_call;
    if (!type_call || !PyDict_Check(kwargs.ptr())) return steal(PyObject_Call(f, empty.ptr(), kwargs.ptr()));
    // The type's own call takes the mapping as it is (a class builds its
    // instance from it); the generic call would first unpack it into a
    // keyword-name tuple for vectorcall, and a class packs it back. That
    // unpacking refuses a key that is not text ("keywords must be strings"),
    // which a type's own call may not, or not first (set's has its own words,
    // functools.partial's passes it on): refused here as it would be there.
    if (PyVectorcall_Function(f) && !PyArg_ValidateKeywordArguments(kwargs.ptr())) raise_pending();
    if (Py_EnterRecursiveCall(" while calling a Python object")) raise_pending();
    PyObject* result = type_call(f, empty.ptr(), kwargs.ptr());
    Py_LeaveRecursiveCall();
    return steal(_Py_CheckFunctionResult(PyThreadState_Get(), f, result, nullptr));
}

// No identity shortcut: `a == b` in an `if` asks the objects even when they are one.
static bool compared(py::handle a, py::handle b, int op) {
    return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

bool equal(py::handle a, py::handle b) { return compared(a, b, Py_EQ); }

bool not_equal(py::handle a, py::handle b) { return compared(a, b, Py_NE); }

static bool tagged(PyTypeObject* type, unsigned int tag) {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0 && type->tp_version_tag == tag;
}

py::object class_attr(py::handle cls, Name name, ClassAttrCache& cache) {
    PyObject* obj = cls.ptr();
    if (!PyType_Check(obj)) return getattr(cls, name);
    auto* type = reinterpret_cast<PyTypeObject*>(obj);
    PyTypeObject* meta = Py_TYPE(obj);
    // The value's own type may gain a __get__ (or the value another class)
    // while the class keeps its tag.
    if (cache.type == obj && tagged(type, cache.type_tag) && tagged(meta, cache.meta_tag) &&
        !Py_TYPE(cache.value)->tp_descr_get)
        return borrow(cache.value);

    py::object value = getattr(cls, name);
    // Kept only when the read is the plain one: the metaclass reads attributes
    // as type does and names nothing of that name itself, and the class's own
    // dictionaries hold the very value, without __get__. The tags are those the
    // read found (its lookups gave them); a lookup below that runs code (a key
    // of a class dictionary that is not text) and changes either is seen.
    const unsigned int type_tag = type->tp_version_tag, meta_tag = meta->tp_version_tag;
    PyObject* found = _PyType_Lookup(type, name);
    bool plain = found == value.ptr() && !Py_TYPE(found)->tp_descr_get;
    plain = plain && !_PyType_Lookup(meta, name);
    if (plain) {
        py::object own = borrow(_PyType_Lookup(meta, "__getattribute__"_n));
        plain = own.ptr() == _PyType_Lookup(&PyType_Type, "__getattribute__"_n);
    }
    if (plain && tagged(type, type_tag) && tagged(meta, meta_tag)) {
        Py_XSETREF(cache.value, Py_NewRef(value.ptr()));
        cache.type = obj;
        cache.type_tag = type_tag;
        cache.meta_tag = meta_tag;
    }
    return value;
}

}  // namespace rt
