#include "once.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace rt::detail {

namespace {

// Told whenever any making ends; makings are few, so one for all of them.
std::mutex ended_mutex;
std::condition_variable ended;
std::uint64_t endings = 0;  // guarded by ended_mutex

std::uint64_t endings_so_far() {
    std::lock_guard lock(ended_mutex);
    return endings;
}

void announce_end() {
    {
        std::lock_guard lock(ended_mutex);
        ++endings;
    }
    ended.notify_all();
}

// Waits for the end of a making later than `seen`, the interpreter lock released.
void wait_for_end(std::uint64_t seen) {
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock lock(ended_mutex);
        ended.wait(lock, [&] { return endings != seen; });
    }
    Py_END_ALLOW_THREADS
}

}  // namespace

PyObject* MadeOnce::make_now() {
    const unsigned long me = PyThread_get_thread_ident();
    while (!value_ && making_) {
        if (maker_process_ != getpid()) break;  // forked while another thread made it: start afresh
        if (maker_ == me) raise(PyExc_RuntimeError, "%s used while it is being made", what_);
        wait_for_end(endings_so_far());
    }
    if (value_) return value_;
    making_ = true;
    maker_ = me;
    maker_process_ = getpid();
    struct End {
        MadeOnce& once;
        ~End() {
            once.making_ = false;
            once.maker_ = 0;
            announce_end();
        }
    } end{*this};
    value_ = make_().release().ptr();
    return value_;
}

py::object type_from_spec(PyType_Spec& layout, PyObject* base) {
    py::object made = steal(PyType_FromSpecWithBases(&layout, base));
    auto* type = reinterpret_cast<PyTypeObject*>(made.ptr());
    type->tp_name = std::strrchr(type->tp_name, '.') + 1;
    return made;
}

}  // namespace rt::detail
