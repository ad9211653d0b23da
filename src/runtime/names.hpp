// Interned names and the owned-reference basics every module uses.
#pragma once

#include "object.hpp"

#include <cstddef>

namespace rt {

// A string literal usable as a template argument: "name"_n, "mode"_kw.
template <std::size_t N>
struct fixed_string {
    char data[N]{};
    constexpr fixed_string(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) data[i] = s[i];
    }
};

// Raises the pending Python error as a C++ exception; the error boundary of
// the native function restores the very same exception object.
[[noreturn]] inline void raise_pending() { throw py::error_already_set(); }

// Takes ownership of a new reference returned by the C API; null means an
// error is pending.
inline py::object steal(PyObject* p) {
    if (p == nullptr) raise_pending();
    return py::reinterpret_steal<py::object>(p);
}

inline py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

// Sets a Python exception and raises it.
[[noreturn]] void raise(PyObject* type, const char* format, ...);

// An interned string, created once per module on first use and kept for the
// life of the interpreter the module is bound to.
PyObject* intern(const char* text);

template <fixed_string S>
PyObject* interned() {
    static PyObject* const name = intern(S.data);
    return name;
}

// A borrowed interned name: "execute_transaction"_n.
struct Name {
    PyObject* ptr;
    operator PyObject*() const { return ptr; }
    py::handle handle() const { return py::handle(ptr); }
};

template <fixed_string S>
Name operator""_n() {
    return Name{interned<S>()};
}

}  // namespace rt
