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
// life of the interpreter the module is bound to.
PyObject* intern(const char* text);

template <fixed_string S>
PyObject* interned() {
    static PyObject* const name = intern(S.data);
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

// How an attribute of this name was found on instances of one type, valid
// while the type keeps its version tag (any change of the type or of a base
// gives it a new one, and no two types share one): a data descriptor of the
// type (its __get__ called directly, while the descriptor's own type still
// makes it one: that type, or the descriptor's class, may change without the
// owner's tag changing), or a slot of the instance's own values (a class with
// no such attribute, whose instances keep their attributes in the
// interpreter's shared-key layout).
struct AttrCache {
    enum Kind : unsigned char { Descriptor, InstanceValue, Generic /* the full read, nothing to keep */ };
    unsigned int version = 0;  // 0: nothing cached
    Kind kind = Descriptor;
    Py_ssize_t index = 0;
    PyObject* descr = nullptr;  // borrowed: the type holds it while its version stands
};

template <fixed_string S>
inline AttrCache attr_cache{};

// How a method of this name was found for instances of one type, valid while
// the type keeps its version tag and the descriptor found is still of the same
// kind (see descriptor_kind). The instance's own attributes still come
// first: `slot` (the name's place in the instance values' shared keys, or -1
// while the keys, `nentries` long, lack it) tells at a glance that the
// instance has none of that name; any other case takes the full lookup.
struct MethodCache {
    enum Kind : unsigned char { Unbound, Bound, Plain, Data, ModuleAttr, Lookup /* the full lookup */ };
    enum Dict : unsigned char { NoDict, Managed, AtOffset };
    unsigned int version = 0;  // 0: nothing cached
    Kind kind = Unbound;
    Dict dict = NoDict;
    Py_ssize_t slot = -1;
    Py_ssize_t nentries = 0;
    PyObject* descr = nullptr;  // borrowed: the type holds it while its version stands
    // ModuleAttr: a function of a module, found in the module's dict (descr),
    // valid while the dict keeps its version.
    PyObject* module_dict = nullptr;
    std::uint64_t dict_version = 0;
};

template <fixed_string S>
inline MethodCache method_cache{};

// What the interpreter's method lookup makes of a class attribute, told from
// its type as it is now: a plain method (kept unbound), a data descriptor, a
// descriptor of another kind, or a plain value.
inline MethodCache::Kind descriptor_kind(PyObject* descr) {
    PyTypeObject* dt = Py_TYPE(descr);
    if (PyType_HasFeature(dt, Py_TPFLAGS_METHOD_DESCRIPTOR)) return MethodCache::Unbound;
    if (!dt->tp_descr_get) return MethodCache::Plain;
    return dt->tp_descr_set ? MethodCache::Data : MethodCache::Bound;
}

// A borrowed interned name: "execute_transaction"_n. Names made from a
// literal carry the cache of the module-level name they spell.
struct Name {
    PyObject* ptr;
    GlobalCache* cache = nullptr;
    AttrCache* attr = nullptr;
    MethodCache* method = nullptr;
    operator PyObject*() const { return ptr; }
    py::handle handle() const { return py::handle(ptr); }
};

template <fixed_string S>
Name operator""_n() {
    return Name{interned<S>(), &global_cache<S>, &attr_cache<S>, &method_cache<S>};
}

}  // namespace rt
