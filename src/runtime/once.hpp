// What the runtime makes once per process (its own types): the rule every
// such setup follows, written once. Runtime-internal: modules never see it.
#pragma once

#include "names.hpp"

namespace rt::detail {

// An object made on first use and kept for the life of the process. It is
// built privately and published only whole: whoever finds it published finds
// it complete. Exactly one thread makes it; another thread that needs it
// meanwhile (the making runs Python code, which may switch threads) waits,
// with the interpreter lock released, until it is published or the attempt
// has failed, and then tries afresh itself. A first use on the making thread
// itself (a finalizer run by a collection during the making) gets
// RuntimeError rather than a second making. A failed attempt (MemoryError)
// leaves nothing behind: what it made is dropped, and the next first use
// starts afresh. Declare it `constinit` at namespace scope: no guard.
class MadeOnce {
public:
    using Make = py::object (*)();
    constexpr MadeOnce(const char* what, Make make) : what_(what), make_(make) {}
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

    const char* what_;
    Make make_;
    PyObject* value_ = nullptr;
    bool making_ = false;
    unsigned long maker_ = 0;  // the making thread
    long maker_process_ = 0;   // and its process: a fork's child has no such thread
};

// A heap type made by PyType_FromSpec from a layout named "builtins.<name>": module "builtins" and,
// as for a static type, the bare name in messages.
py::object type_from_spec(PyType_Spec& layout, PyObject* base = nullptr);

}  // namespace rt::detail
