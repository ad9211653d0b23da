// The two statements of Python control flow that native bodies need as the
// interpreter runs them: `with` (enter, body, exit with the exception or with
// three nones, a true exit result swallowing the exception) and `except`
// (while a handler runs, the caught exception is the one being handled, so an
// error raised there gets it as its __context__, as Python code does).
#pragma once

#include "boundary.hpp"
#include "call.hpp"

namespace rt {

// `except E:` for a caught error: the exception being handled for the guard's
// lifetime, the previous one back afterwards.
class Handling {
public:
    explicit Handling(const py::error_already_set& e) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(e.value().ptr());
    }
    ~Handling() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* previous_;
};

namespace detail {

// type(obj).name bound to obj, as the interpreter looks up special methods;
// null (no error set) when the type has no such attribute.
inline py::object lookup_special(py::handle obj, PyObject* name) {
    // Held: its __get__ may drop it from the type.
    py::object attr = borrow(_PyType_Lookup(Py_TYPE(obj.ptr()), name));
    if (!attr) return py::object();
    descrgetfunc get = Py_TYPE(attr.ptr())->tp_descr_get;
    if (!get) return attr;
    return steal(get(attr.ptr(), obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))));
}

}  // namespace detail

// A local variable assigned inside a block that may end early without an
// error reaching the code after it (a `with` whose manager swallows the
// body's error): reading it unset raises UnboundLocalError, as Python does.
class Local {
public:
    explicit Local(const char* name) : name_(name) {}
    Local& operator=(py::object value) {
        value_ = std::move(value);
        return *this;
    }
    py::handle get() const {
        if (!value_)
            raise(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
                  name_);
        return value_;
    }

private:
    const char* name_;
    py::object value_;
};

// with manager as value: body(value)
template <class F>
void with_context(py::handle manager, F&& body) {
    py::object enter = detail::lookup_special(manager, "__enter__"_n);
    if (!enter)
        raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
              Py_TYPE(manager.ptr())->tp_name);
    py::object exit = detail::lookup_special(manager, "__exit__"_n);
    if (!exit)
        raise(PyExc_TypeError,
              "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
              Py_TYPE(manager.ptr())->tp_name);
    py::object value = call(enter);
    auto leave_with = [&](const py::error_already_set& e) {
        Handling handling(e);
        py::handle trace = e.trace() ? py::handle(e.trace()) : py::handle(Py_None);
        return truthy(call(exit, e.type(), e.value(), trace));
    };
    try {
        body(static_cast<py::handle>(value));
    } catch (py::error_already_set& e) {
        if (leave_with(e)) return;
        throw;
    } catch (...) {
        // A C++ error of the body becomes the Python error it stands for, so
        // that __exit__ sees it as any exception.
        boundary([]() -> py::object { throw; });
        py::error_already_set e;
        if (leave_with(e)) return;
        throw e;
    }
    call(exit, py::none(), py::none(), py::none());
}

}  // namespace rt
