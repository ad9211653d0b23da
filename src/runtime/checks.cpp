#include "checks.hpp"

namespace rt {

py::object expect(Type type, py::object value) {
    bool ok = value.is_none();
    switch (type) {
        case Type::Str: ok = ok || PyUnicode_CheckExact(value.ptr()); break;
        case Type::Int: ok = ok || PyLong_CheckExact(value.ptr()); break;
        case Type::List: ok = ok || PyList_CheckExact(value.ptr()); break;
        case Type::Dict: ok = ok || PyDict_CheckExact(value.ptr()); break;
        case Type::Any: ok = true; break;
    }
    if (!ok)
        raise(PyExc_TypeError, "Expected %s, got %.200s", type == Type::Str ? "unicode" : type_name(type),
              Py_TYPE(value.ptr())->tp_name);
    return value;
}

[[noreturn]] static void need_more(std::size_t got) {
    raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", static_cast<Py_ssize_t>(got),
          got == 1 ? "" : "s");
}

[[noreturn]] static void too_many(std::size_t expected) {
    raise(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(expected));
}

void unpack(py::handle value, py::object* out, std::size_t n) {
    PyObject* v = value.ptr();
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        std::size_t size = static_cast<std::size_t>(Py_SIZE(v));
        if (size > n) too_many(n);
        if (size < n) need_more(size);
        PyObject** items = PySequence_Fast_ITEMS(v);
        for (std::size_t i = 0; i < n; ++i) out[i] = borrow(items[i]);
        return;
    }
    py::object it = steal(PyObject_GetIter(v));
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) raise_pending();
            need_more(i);
        }
        out[i] = steal(item);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        too_many(n);
    }
    if (PyErr_Occurred()) raise_pending();
}

py::dict kwargs_from(py::handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None) raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
    if (PyDict_CheckExact(v)) return steal(PyDict_Copy(v));
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), v));
}

// A dict nobody else holds (a call's result, about to be dropped) is taken as
// it is: no one can tell it from a copy.
py::dict kwargs_from(py::object&& value) {
    PyObject* v = value.ptr();
    if (v && PyDict_CheckExact(v) && Py_REFCNT(v) == 1) return py::dict(std::move(value));
    return kwargs_from(static_cast<py::handle>(value));
}

py::object call_unpacked(py::handle callable, py::handle value) { return call_with_kwargs(callable, kwargs_from(value)); }

py::object call_unpacked(py::handle callable, py::object&& value) {
    return call_with_kwargs(callable, kwargs_from(std::move(value)));
}

void add_keyword(py::handle kwargs, py::handle callable, Name name, py::handle value) {
    int present = PyDict_Contains(kwargs.ptr(), name);
    if (present < 0) raise_pending();
    if (present) {
        py::object function = steal(_PyObject_FunctionStr(callable.ptr()));
        raise(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", function.ptr(), name.ptr);
    }
    setitem(kwargs, name.handle(), value);
}

}  // namespace rt
