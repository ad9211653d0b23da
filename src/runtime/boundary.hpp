// The error boundary: no C++ exception crosses into the interpreter, and a
// Python exception raised by outside code reaches the caller as the very same
// object, with its traceback.
#pragma once

#include "names.hpp"

#include <new>

namespace rt {

// The interpreter's recursion check for one native call or generator step,
// made as the interpreter makes it for its own calls: the thread's remaining
// depth counted down inline, its checking routine asked only at the limit.
class RecursionGuard {
public:
    RecursionGuard() : thread_(_PyThreadState_UncheckedGet()) {
        if (thread_->recursion_remaining-- > 0) return;
        ++thread_->recursion_remaining;
        if (Py_EnterRecursiveCall("")) thread_ = nullptr;  // RecursionError set
    }
    ~RecursionGuard() {
        if (thread_) ++thread_->recursion_remaining;
    }
    bool entered() const { return thread_ != nullptr; }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

private:
    PyThreadState* thread_;
};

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
