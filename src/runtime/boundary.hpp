// The error boundary: no C++ exception crosses into the interpreter, and a
// Python exception raised by outside code reaches the caller as the very same
// object, with its traceback. Every function the interpreter calls into the
// runtime is an entry made by `entry<f>`: the one place where a thread is
// readied for native code and where errors stop.
#pragma once

#include "names.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

// The interpreter's runtime state (3.11), of which the runtime reads two
// fields: the thread state of the lock holder here, the finalizing thread's
// in exit.cpp.
extern "C" {
PyAPI_DATA(struct pyruntimestate) _PyRuntime;
}

namespace rt {

namespace detail {

// Where 3.11 keeps the thread state of the thread holding the interpreter
// lock (_PyRuntime.gilstate.tstate_current): read inline, as the interpreter
// reads it, since a call into the interpreter for it costs a native call more
// than the rest of the recursion check. Checked when each thread's floor is
// found (recursion_allowed).
inline constexpr std::size_t current_thread_offset = 576;
[[gnu::always_inline]] inline PyThreadState* current_thread() {
    return __atomic_load_n(
        reinterpret_cast<PyThreadState**>(reinterpret_cast<char*>(&_PyRuntime) + current_thread_offset),
        __ATOMIC_RELAXED);
}

// The lowest address this thread's native calls may reach: the thread's stack
// less a margin, for the outside code that runs between two checks and for
// raising the error. Until it is known it stands at the top of the address
// space, so that one test of an entry's frame against it tells all three
// states: not readied (unready), readied with the floor not yet found
// (unknown: found at the first call, whose recursion check needs it; reading
// a main thread's stack costs a read of the process's memory map, which an
// import need not pay), or readied. Read by the entries the modules make for
// their functions too.
inline constexpr std::uintptr_t unready = UINTPTR_MAX, unknown_floor = UINTPTR_MAX - 1;
__attribute__((visibility("default"))) extern constinit thread_local std::uintptr_t stack_floor
    __attribute__((tls_model("initial-exec")));

// Readies a thread for native code, at its first entry: its hold at exit
// (exit.cpp): a thread that the interpreter stops at exit (pthread_exit, once
// finalization has begun) while one of its entries is on its stack stays
// where it was stopped, before any frame unwinds. Nothing on a thread readied
// already (an entry running below the floor, or before the floor is found).
void prepare_thread() noexcept;
// The recursion check's own path when the inline test fails (RecursionGuard):
// the floor found when unknown, and the interpreter's check at the limit.
// False with RecursionError set.
bool recursion_allowed(std::uintptr_t frame, PyThreadState* thread) noexcept;
[[gnu::always_inline]] inline void enter_thread() {
    if (__builtin_expect(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stack_floor, 0))
        prepare_thread();
}

// In a handler of anything: the error caught becomes the pending Python
// exception (a Python error the very same one, std::bad_alloc MemoryError,
// anything else SystemError). Inline: the rethrow must be the C++ library's
// that caught it, in the module or the runtime (a sanitized build preloads a
// second one, which a module's handlers use and the runtime's do not).
[[gnu::cold, gnu::noinline]] inline void set_error_from_current() noexcept {
    try {
        throw;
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
}

// What an entry returns for a failure, its error set: null, -1, nothing.
template <class R>
R entry_failure() noexcept {
    if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else if constexpr (std::is_void_v<R>) {
        PyErr_WriteUnraisable(nullptr);  // a slot with no way to report it (dealloc)
    } else {
        return R(-1);
    }
}

template <auto F, class = decltype(F)>
struct Entry;

template <auto F, class R, class... A, bool N>
struct Entry<F, R (*)(A...) noexcept(N)> {
    static R enter(A... args) noexcept {
        enter_thread();
        if constexpr (N) {
            return F(args...);  // stops every error itself
        } else {
            try {
                return F(args...);
            } catch (...) {
                set_error_from_current();
                return entry_failure<R>();
            }
        }
    }
};

}  // namespace detail

// The entry the interpreter calls for `f` (a slot, getter, setter, method,
// vectorcall, module create or exec): `f` as it is, readied and bounded.
template <auto F>
inline constexpr auto entry = &detail::Entry<F>::enter;

// The address of an entry as a type slot takes it.
template <auto F>
inline void* slot_entry() {
    return reinterpret_cast<void*>(entry<F>);
}

// The interpreter's recursion check for one native call or generator step,
// made as the interpreter makes it for its own calls: the thread's remaining
// depth counted down inline, its checking routine asked only at the limit.
// Native calls use the C stack, which Python-to-Python calls do not: whatever
// the recursion limit, a call that finds the thread's stack nearly spent gets
// the same RecursionError instead of overflowing it. Made inside an entry,
// which readied the thread.
class RecursionGuard {
public:
    [[gnu::always_inline]] RecursionGuard() : thread_(detail::current_thread()) {
        const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        if (__builtin_expect(frame >= detail::stack_floor, 1) &&
            __builtin_expect(--thread_->recursion_remaining >= 0, 1))
            return;
        if (!detail::recursion_allowed(frame, thread_)) thread_ = nullptr;  // RecursionError set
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

// Runs `body` where an error must stop and become the pending exception
// before the caller goes on (a function's traceback entry is added after):
// its result (None for a null one), or null with the error set.
template <class F>
[[gnu::always_inline]] inline PyObject* boundary(F&& body) noexcept {
    try {
        py::object result = body();
        return result ? result.release().ptr() : Py_NewRef(Py_None);
    } catch (...) {
        detail::set_error_from_current();
    }
    return nullptr;
}

}  // namespace rt
