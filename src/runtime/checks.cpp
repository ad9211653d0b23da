#include "checks.hpp"

namespace rt {

py::object expect(Type type, py::object value) {
    if (value.is_none() || detail::is_exactly(value.ptr(), type)) return value;
    detail::result_type_error(type, value.ptr());
    raise_pending();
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

[[noreturn]] static void refuse_none() {
    raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
}

// The interpreter's words for a failed `**` merge: a value without keys()
// is no mapping; a key the merge met twice is a keyword given twice.
[[noreturn]] static void refuse_merge(py::handle callable, py::handle value) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        py::object function = steal(_PyObject_FunctionStr(callable.ptr()));
        raise(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", function.ptr(),
              Py_TYPE(value.ptr())->tp_name);
    }
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyObject *type, *error, *trace;
        PyErr_Fetch(&type, &error, &trace);
        // The merge's own refusal carries the key unnormalised, as (key,); a
        // KeyError raised by the mapping itself passes through.
        if (error && PyTuple_Check(error) && PyTuple_GET_SIZE(error) == 1) {
            py::object held_type = steal(type), held_error = steal(error);
            py::object held_trace = py::reinterpret_steal<py::object>(trace);
            py::object function = steal(_PyObject_FunctionStr(callable.ptr()));
            raise(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", function.ptr(),
                  PyTuple_GET_ITEM(error, 0));
        }
        PyErr_Restore(type, error, trace);
    }
    raise_pending();
}

// The keyword dict of `f(**value)`: none refused, a dict copied, anything
// else made by `other` (the interpreter's merge, or the dict constructor).
template <class Other>
static py::dict keyword_dict(py::handle value, Other&& other) {
    PyObject* v = value.ptr();
    if (v == Py_None) refuse_none();
    if (PyDict_CheckExact(v)) return steal(PyDict_Copy(v));
    return other(v);
}

// A dict nobody else holds (a call's result, about to be dropped) is taken as
// it is: no one can tell it from a copy.
static bool unshared_dict(const py::object& value) {
    return value && PyDict_CheckExact(value.ptr()) && Py_REFCNT(value.ptr()) == 1;
}

py::dict kwargs_from(py::handle callable, py::handle value) {
    return keyword_dict(value, [&](PyObject* v) {
        py::dict kwargs;
        if (_PyDict_MergeEx(kwargs.ptr(), v, 2) < 0) refuse_merge(callable, value);
        return kwargs;
    });
}

py::dict kwargs_from(py::handle callable, py::object&& value) {
    if (unshared_dict(value)) return py::dict(std::move(value));
    return kwargs_from(callable, static_cast<py::handle>(value));
}

py::object call_unpacked(py::handle callable, py::handle value) {
    return call_with_kwargs(callable, kwargs_from(callable, value));
}

py::object call_unpacked(py::handle callable, py::object&& value) {
    return call_with_kwargs(callable, kwargs_from(callable, std::move(value)));
}

static const py::handle dict_type(reinterpret_cast<PyObject*>(&PyDict_Type));

// dict(**value): what the merge made reaches dict's call, whose keywords must
// be text (a subclass passes), tested as the interpreter tests them.
py::dict dict_unpacked(py::object&& value) {
    py::dict kwargs = kwargs_from(dict_type, std::move(value));
    if (!PyArg_ValidateKeywordArguments(kwargs.ptr())) raise_pending();
    return kwargs;
}

static py::dict dict_of(py::handle value) {
    return keyword_dict(value, [](PyObject* v) -> py::dict {
        return steal(PyObject_CallOneArg(dict_type.ptr(), v));
    });
}

py::object call_with_dict_of(py::handle callable, py::handle value) { return call_with_kwargs(callable, dict_of(value)); }

py::object call_with_dict_of(py::handle callable, py::object&& value) {
    if (unshared_dict(value)) return call_with_kwargs(callable, value);
    return call_with_dict_of(callable, static_cast<py::handle>(value));
}

void merge_display(py::handle dict, py::handle value) {
    if (PyDict_Update(dict.ptr(), value.ptr()) < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(value.ptr())->tp_name);
        }
        raise_pending();
    }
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
