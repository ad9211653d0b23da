// The error boundary: no C++ exception crosses into the interpreter, and a
// Python exception raised by outside code reaches the caller as the very same
// object, with its traceback.
#pragma once

#include "names.hpp"

#include <cstdint>
#include <new>

namespace rt {

namespace detail {

// The lowest address this thread's native calls may reach: the thread's stack
// less a margin, for the outside code that runs between two checks and for
// raising the error. Zero until the thread's first native call finds it.
__attribute__((visibility("hidden"))) extern constinit thread_local std::uintptr_t stack_floor
    __attribute__((tls_model("initial-exec")));
__attribute__((visibility("hidden"))) std::uintptr_t find_stack_floor();

// True on a thread the interpreter stopped at exit: finalization has begun,
// on another thread (exit.cpp).
bool stopped_at_exit() noexcept;
// Where such a thread stays until the process ends: its unwind must not go
// back into the interpreter's frames, nor end at a `noexcept` entry.
[[noreturn]] void stay_stopped() noexcept;

}  // namespace detail

// The interpreter's recursion check for one native call or generator step,
// made as the interpreter makes it for its own calls: the thread's remaining
// depth counted down inline, its checking routine asked only at the limit.
// Native calls use the C stack, which Python-to-Python calls do not: whatever
// the recursion limit, a call that finds the thread's stack nearly spent gets
// the same RecursionError instead of overflowing it.
class RecursionGuard {
public:
    [[gnu::always_inline]] RecursionGuard() : thread_(_PyThreadState_UncheckedGet()) {
        std::uintptr_t floor = detail::stack_floor;
        if (__builtin_expect(floor == 0, 0)) floor = detail::find_stack_floor();
        if (__builtin_expect(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor, 0)) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
            thread_ = nullptr;
            return;
        }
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

namespace detail {

// Kept in a try block whose handlers would catch anything: its cleanup runs
// on every unwind out of the block, before a handler is entered (the normal
// way out disarms it, and the compiler drops the test there). The thread the
// interpreter stops at exit (pthread_exit, a forced unwind) stays here; a
// handler must not take that unwind: a catch of it while the thread is in
// another handler (a native call made by an except clause) ends the process,
// and none may rethrow it through a `noexcept` entry. The guards an entry
// holds around its boundary (RecursionGuard, GlobalsScope) never see it.
struct StopHere {
    bool armed = true;
    [[gnu::always_inline]] ~StopHere() {
        if (armed && stopped_at_exit()) stay_stopped();
    }
};

}  // namespace detail

template <class F>
[[gnu::always_inline]] inline PyObject* boundary(F&& body) noexcept {
    try {
        detail::StopHere stop;
        py::object result = body();
        stop.armed = false;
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
