// The error boundary: no C++ exception crosses into the interpreter, and a
// Python exception raised by outside code reaches the caller as the very same
// object, with its traceback.
#pragma once

#include "names.hpp"

#include <new>

namespace rt {

template <class F>
PyObject* boundary(F&& body) noexcept {
    try {
        py::object result = body();
        return result ? result.release().ptr() : Py_NewRef(Py_None);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected native error");
    }
    return nullptr;
}

}  // namespace rt
