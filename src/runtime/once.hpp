// What the runtime makes once per process (its own types): the rule every
// such setup follows, written once. Runtime-internal: modules never see it.
#pragma once

#include "names.hpp"

namespace rt::detail {

// An object made on first use and kept for the life of the process. It is
// built privately and published only whole: whoever finds it published finds
// it complete. No thread ever waits for another's making (the making runs
// Python code, a collection's finalizers or a registration, which may itself
// wait for the thread that needs the object): each first use that finds none
// published makes its own, a finalizer re-entering on the making thread
// included. The first making to end publishes; any other drops what it made
// and uses the published one. Only the published one makes instances, so what
// is dropped has none and goes with its last reference. A failed making
// (MemoryError) leaves nothing behind, and the next first use starts afresh.
// Declare it `constinit` at namespace scope: no guard.
class MadeOnce {
public:
    using Make = py::object (*)();
    constexpr explicit MadeOnce(Make make) : make_(make) {}
    MadeOnce(const MadeOnce&) = delete;
    MadeOnce& operator=(const MadeOnce&) = delete;

    // The object (borrowed: the runtime holds it), made now when it is not yet.
    [[gnu::always_inline]] PyObject* get() {
        PyObject* value = value_;
        return __builtin_expect(value != nullptr, 1) ? value : make_now();
    }
    PyTypeObject* type() { return reinterpret_cast<PyTypeObject*>(get()); }
    // The object, or null while it is not made: what an instance's type is compared with.
    PyTypeObject* published() const { return reinterpret_cast<PyTypeObject*>(value_); }

private:
    PyObject* make_now();

    Make make_;
    PyObject* value_ = nullptr;  // set once, under the interpreter lock
};

// A heap type made from a layout named "builtins.<name>", on `base` (object when null): module
// "builtins" and, as for a static type, the bare name in messages.
py::object type_from_spec(PyType_Spec& layout, PyObject* base = nullptr);

}  // namespace rt::detail
