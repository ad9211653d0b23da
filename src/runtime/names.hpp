// Interned names and the owned-reference basics every module uses.
#pragma once

#include "object.hpp"

#include <cstddef>
#include <cstdint>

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
// life of the interpreter the module is bound to. No C++ static guard: the
// first use allocates, which may run a collection and switch threads; two
// threads racing both find the one interned string.
PyObject* intern(const char* text);

template <fixed_string S>
inline PyObject* interned_name = nullptr;

template <fixed_string S>
[[gnu::always_inline]] inline PyObject* interned() {
    PyObject* name = interned_name<S>;
    if (__builtin_expect(name == nullptr, 0)) interned_name<S> = name = intern(S.data);
    return name;
}

// What a module-level name was found bound to, valid while neither the
// module's dict nor (for a builtin) the builtins' dict has changed since: a
// dict's version tag changes at every change of the dict, and no two states
// of any dicts share one.
struct GlobalCache {
    PyObject* dict = nullptr;
    std::uint64_t version = 0;
    std::uint64_t builtins_version = 0;  // 0: found in the module's dict
    PyObject* value = nullptr;           // borrowed: the dict holds it while the version stands
};

template <fixed_string S>
inline GlobalCache global_cache{};

namespace detail {
// True when every key of the dict is exact text (the interpreter's own test
// before it keeps a lookup's answer: a lookup among other keys may run their
// __eq__).
bool text_keys(PyObject* dict);
}  // namespace detail

// A borrowed interned name: "execute_transaction"_n. Names made from a
// literal carry the cache of the module-level name they spell; the caches of
// attribute and method reads belong to each place of use (call.hpp).
struct Name {
    PyObject* ptr;
    GlobalCache* cache = nullptr;
    operator PyObject*() const { return ptr; }
    py::handle handle() const { return py::handle(ptr); }
};

template <fixed_string S>
[[gnu::always_inline]] inline Name operator""_n() {
    return Name{interned<S>(), &global_cache<S>};
}

}  // namespace rt
