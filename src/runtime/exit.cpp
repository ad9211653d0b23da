// A thread the interpreter stops at exit. Once finalization has begun, a
// thread that tries to take the interpreter lock again is ended with
// pthread_exit(), a forced unwind through every frame. Through the
// interpreter's own frames that unwind runs nothing; through ours it would run
// their cleanups, which write the interpreter's memory (reference counts,
// the thread's state, freed by then and in use by the finalizing thread),
// and end at the `noexcept` of an entry, which ends the process. So a thread
// with an entry of ours on its stack is held where it was stopped, before any
// frame unwinds: every thread that enters native code registers a handler
// that the unwind runs first, and the handler keeps the thread there until
// the process ends. A thread stopped outside native code ends as the
// interpreter meant.
#include "boundary.hpp"
#include "module.hpp"

#include <pthread.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdint>

static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000, "the runtime's head is 3.11's");

extern "C" {
// A cleanup handler of the kind the C library runs from the forced unwind's
// own step, before the frames it unwinds: all those registered below the
// frame being unwound; one that lies off the stack, at the first frame.
void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg);
void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute);
// Where the runtime's own code lies (the linker's marks).
extern const char __ehdr_start[] __attribute__((visibility("hidden")));
extern const char etext[] __attribute__((visibility("hidden")));
}

namespace rt {

namespace {

// The head of the interpreter's runtime state (3.11): `finalizing` is the
// thread state of the thread running Py_FinalizeEx, null before it starts.
struct RuntimeHead {
    int initialized, preinitializing, preinitialized, core_initialized, ready;
    std::uintptr_t finalizing;
};

PyThreadState* finalizing_thread() {
    auto* head = reinterpret_cast<RuntimeHead*>(&_PyRuntime);
    return reinterpret_cast<PyThreadState*>(__atomic_load_n(&head->finalizing, __ATOMIC_RELAXED));
}

// True on a thread the interpreter stopped at exit: finalization has begun,
// on another thread.
bool stopped_at_exit() {
    PyThreadState* finalizing = finalizing_thread();
    // This thread's own state, told by its thread-specific key (a pointer
    // compared, never read): the interpreter's current one is the lock
    // holder's, another thread's.
    return finalizing && finalizing != PyGILState_GetThisThreadState();
}

bool within(std::uintptr_t address, const char* begin, const char* end) {
    return address >= reinterpret_cast<std::uintptr_t>(begin) && address < reinterpret_cast<std::uintptr_t>(end);
}

bool in_runtime(std::uintptr_t address) { return within(address, __ehdr_start, etext); }

// The runtime's code or a module's: every frame of either is an entry's, or
// runs below one (the entries a module makes for its functions among them).
bool in_native_code(std::uintptr_t address) {
    if (in_runtime(address)) return true;
    for (auto* m = __atomic_load_n(&detail::loaded_modules, __ATOMIC_ACQUIRE); m; m = m->loaded_before)
        if (within(address, m->text_begin, m->text_end)) return true;
    return false;
}

// The frames of the stopped thread, innermost first: the unwinder's, this
// handler's (the runtime's), the C library's, then what the thread was
// running. Native code past the handler is an entry's, or below one.
struct Walk {
    enum { before_handler, in_handler, past_handler } where = before_handler;
    bool native = false;
};

_Unwind_Reason_Code look_for_native(_Unwind_Context* context, void* arg) {
    Walk& walk = *static_cast<Walk*>(arg);
    const std::uintptr_t address = _Unwind_GetIP(context);
    switch (walk.where) {
        case Walk::before_handler:
            if (in_runtime(address)) walk.where = Walk::in_handler;
            break;
        case Walk::in_handler:
            if (!in_runtime(address)) walk.where = Walk::past_handler;
            break;
        case Walk::past_handler:
            if (in_native_code(address)) {
                walk.native = true;
                return _URC_END_OF_STACK;
            }
            break;
    }
    return _URC_NO_REASON;
}

// Run by the forced unwind before any frame of the thread unwinds.
void on_thread_end(void*) {
    if (!stopped_at_exit()) return;
    Walk walk;
    _Unwind_Backtrace(look_for_native, &walk);
    if (!walk.native) return;
    // The process ends when the finalizing thread calls exit().
    for (;;) pause();
}

// The thread's handler, registered off the stack so that the unwind runs it
// at its first step. It stays on the thread's list while the thread lives (an
// unwind may come at any time) and goes when the thread ends: after its
// function returns, or after an unwind that left no entry to hold.
struct ThreadHandler {
    _pthread_cleanup_buffer* registered = nullptr;
    ~ThreadHandler() {
        if (!registered) return;
        _pthread_cleanup_pop(registered, 0);
        delete registered;
    }
};

thread_local ThreadHandler thread_handler;

}  // namespace

void detail::prepare_thread() noexcept {
    if (stack_floor != unready) return;
    // Without memory for it (32 bytes) the thread goes without its hold.
    if (auto* handler = new (std::nothrow) _pthread_cleanup_buffer{}) {
        _pthread_cleanup_push(handler, on_thread_end, nullptr);
        thread_handler.registered = handler;
    }
    stack_floor = unknown_floor;
}

}  // namespace rt
