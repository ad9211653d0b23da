// A thread the interpreter stops at exit. Once finalization has begun, a
// thread that tries to take the interpreter lock again is ended with
// pthread_exit(), a forced unwind through every frame. Our frames on that
// path must touch nothing of the interpreter (its thread states are freed,
// another thread is tearing it down), and the unwind must never come back out
// of an entry into the interpreter's own frames: the boundary keeps the
// thread where the unwind reaches it (StopHere), and the cleanups before it
// leave the objects they would free.
#include "boundary.hpp"

#include <unistd.h>

#include <cstdint>

static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000, "the runtime's head is 3.11's");

// The head of the interpreter's runtime state (3.11): `finalizing` is the
// thread state of the thread running Py_FinalizeEx, null before it starts.
extern "C" {
PyAPI_DATA(struct pyruntimestate) _PyRuntime;
}

namespace rt {

namespace {

struct RuntimeHead {
    int initialized, preinitializing, preinitialized, core_initialized, ready;
    std::uintptr_t finalizing;
};

PyThreadState* finalizing_thread() {
    auto* head = reinterpret_cast<RuntimeHead*>(&_PyRuntime);
    return reinterpret_cast<PyThreadState*>(__atomic_load_n(&head->finalizing, __ATOMIC_RELAXED));
}

}  // namespace

bool detail::stopped_at_exit() noexcept {
    PyThreadState* finalizing = finalizing_thread();
    // This thread's own state, told by its thread-specific key (a pointer
    // compared, never read): the interpreter's current one is the lock
    // holder's, another thread's.
    return finalizing && finalizing != PyGILState_GetThisThreadState();
}

void detail::stay_stopped() noexcept {
    // The process ends when the finalizing thread calls exit().
    for (;;) pause();
}

namespace {

void dealloc(PyObject* op) {
#ifdef Py_TRACE_REFS
    _Py_Dealloc(op);
#else
    Py_TYPE(op)->tp_dealloc(op);  // _Py_Dealloc's own work, one call fewer
#endif
}

[[gnu::noinline]] void dealloc_unless_stopped(PyObject* op) {
    // Left as the stopped thread's interpreter frames leave theirs.
    if (!detail::stopped_at_exit()) dealloc(op);  // the finalizing thread is never stopped
}

}  // namespace

// A finalizer the freeing runs may be where the thread is stopped: the unwind
// must stop here, before the `noexcept` of the destructor that called this.
void py::detail::last_reference_gone(PyObject* op) {
    if (__builtin_expect(finalizing_thread() != nullptr, 0)) return dealloc_unless_stopped(op);
    rt::detail::StopHere stop;
    dealloc(op);
    stop.armed = false;
}

}  // namespace rt
