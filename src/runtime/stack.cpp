// How much C stack a thread has left, for the recursion check of native calls.
#include "boundary.hpp"

#include <pthread.h>

namespace rt::detail {

constinit thread_local std::uintptr_t stack_floor = unready;

static std::uintptr_t find_stack_floor() {
    // Called with the interpreter lock held: the thread state read inline must be this one.
    if (current_thread() != _PyThreadState_UncheckedGet())
        Py_FatalError("the interpreter's runtime state is not laid out as 3.11's");
    std::uintptr_t floor = 1;  // unknown stack: the recursion limit alone applies
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* low = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0 && low && size) {
            // A quarter of the stack, at most 1 MiB, is kept for what runs
            // between two checks (outside code, the interpreter's own calls)
            // and for raising and unwinding the error.
            std::size_t margin = size / 4;
            if (margin > (std::size_t{1} << 20)) margin = std::size_t{1} << 20;
            floor = reinterpret_cast<std::uintptr_t>(low) + margin;
        }
        pthread_attr_destroy(&attr);
    }
    return floor;
}

bool recursion_allowed(std::uintptr_t frame, PyThreadState* thread) noexcept {
    if (frame < stack_floor) {  // the count not taken yet
        if (stack_floor >= unknown_floor) stack_floor = find_stack_floor();  // in an entry: readied
        if (frame < stack_floor) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
            return false;
        }
        if (--thread->recursion_remaining >= 0) return true;
    }
    // At the limit: the interpreter's own check, its RecursionError and headroom.
    ++thread->recursion_remaining;
    return Py_EnterRecursiveCall("") == 0;
}

}  // namespace rt::detail
