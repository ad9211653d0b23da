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

}  // namespace detail

py::object call_with_kwargs(py::handle callable, py::handle kwargs) {
    py::object empty = steal(PyTuple_New(0));
    return steal(PyObject_Call(callable.ptr(), empty.ptr(), kwargs.ptr()));
}

// No identity shortcut: `a == b` in an `if` asks the objects even when they are one.
static bool compared(py::handle a, py::handle b, int op) {
    return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

bool equal(py::handle a, py::handle b) { return compared(a, b, Py_EQ); }

bool not_equal(py::handle a, py::handle b) { return compared(a, b, Py_NE); }

}  // namespace rt
