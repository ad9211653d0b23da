// Calls into outside code through vectorcall: positional values and
// "keyword"_kw = value pairs are laid on the stack, the keyword names come
// from one tuple built once per call shape. No argument tuple or keyword dict
// is made per call.
#pragma once

#include "names.hpp"

#include <type_traits>

namespace rt {

template <fixed_string S>
struct Kw {
    PyObject* value;
    static PyObject* name() { return interned<S>(); }
};

template <fixed_string S>
struct KwName {
    Kw<S> operator=(py::handle value) const { return Kw<S>{value.ptr()}; }
    Kw<S> operator=(PyObject* value) const { return Kw<S>{value}; }
};

template <fixed_string S>
constexpr KwName<S> operator""_kw() {
    return {};
}

namespace detail {

template <class T>
struct is_kw : std::false_type {};
template <fixed_string S>
struct is_kw<Kw<S>> : std::true_type {};
template <class T>
inline constexpr bool is_kw_v = is_kw<std::remove_cvref_t<T>>::value;

inline PyObject* ptr_of(PyObject* p) { return p; }
inline PyObject* ptr_of(py::handle h) { return h.ptr(); }
inline PyObject* ptr_of(Name n) { return n.ptr; }
template <fixed_string S>
PyObject* ptr_of(Kw<S> k) {
    return k.value;
}

template <class... A>
constexpr bool keywords_last() {
    bool seen_kw = false, ok = true;
    ((seen_kw = seen_kw || is_kw_v<A>, ok = ok && (is_kw_v<A> || !seen_kw)), ...);
    return ok;
}

PyObject* make_kwnames(std::initializer_list<PyObject*> names);

// Made on first use with no C++ static guard: making a tuple may start a
// collection, which runs Python code.
template <class... A>
PyObject* kwnames_for() {
    static PyObject* names = nullptr;
    if (!names) {
        std::initializer_list<PyObject*> all = {[] {
            if constexpr (is_kw_v<A>)
                return std::remove_cvref_t<A>::name();
            else
                return static_cast<PyObject*>(nullptr);
        }()...};
        PyObject* made = make_kwnames(all);
        if (names)
            Py_DECREF(made);
        else
            names = made;
    }
    return names;
}

PyObject* no_result(PyObject* callable);

// PyObject_Vectorcall with the callee's vectorcall entry called directly (no
// thread-state fetch, no result check on success); a null without an
// exception still becomes the interpreter's SystemError.
inline PyObject* call_vector(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (vectorcallfunc f = PyVectorcall_Function(callable)) {
        PyObject* result = f(callable, args, nargsf, kwnames);
        return result ? result : no_result(callable);
    }
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

template <class... A>
py::object vectorcall(PyObject* callable, PyObject* self, const A&... a) {
    static_assert(keywords_last<A...>(), "keyword arguments come after positional ones");
    constexpr std::size_t n = sizeof...(A);
    constexpr std::size_t nkw = (std::size_t{0} + ... + (is_kw_v<A> ? 1 : 0));
    PyObject* stack[n + 2] = {nullptr, self, ptr_of(a)...};
    PyObject* kwnames = nkw ? kwnames_for<A...>() : nullptr;
    PyObject** args = self ? stack + 1 : stack + 2;
    std::size_t npos = n - nkw + (self ? 1 : 0);
    return steal(call_vector(callable, args, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace detail

namespace detail {

py::object method_lookup(PyObject* obj, Name name, bool& unbound);

inline py::object plain_method_lookup(PyObject* obj, PyObject* name, bool& unbound) {
    PyObject* found = nullptr;
    unbound = _PyObject_GetMethod(obj, name, &found) != 0;
    return steal(found);
}

// The interpreter's own attribute values of an instance of a class without
// __slots__ (3.11 layout): null once the instance's __dict__ was made.
inline PyObject** instance_values(PyObject* obj) { return *(reinterpret_cast<PyObject***>(obj) - 4); }
inline PyObject* managed_dict(PyObject* obj) { return reinterpret_cast<PyObject**>(obj)[-3]; }
Py_ssize_t shared_keys_length(PyTypeObject* tp);

// True when the cache entry says for sure that obj has no attribute of its own
// under the method's name.
inline bool none_of_its_own(PyObject* obj, const MethodCache& m) {
    switch (m.dict) {
        case MethodCache::NoDict: return true;
        case MethodCache::Managed: {
            if (PyObject** values = instance_values(obj)) {
                if (m.slot >= 0) return values[m.slot] == nullptr;
                return shared_keys_length(Py_TYPE(obj)) == m.nentries;
            }
            return managed_dict(obj) == nullptr;
        }
        case MethodCache::AtOffset:
            return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + Py_TYPE(obj)->tp_dictoffset) == nullptr;
    }
    return false;
}

// obj.name for a call, as the interpreter looks a method up: `unbound` set
// when the result is a plain method to be called with obj first.
inline py::object method_of(PyObject* obj, Name name, bool& unbound) {
    if (const MethodCache* m = name.method) {
        PyTypeObject* tp = Py_TYPE(obj);
        if (m->kind == MethodCache::ModuleAttr) {
            if (tp == &PyModule_Type && PyModule_GetDict(obj) == m->module_dict &&
                reinterpret_cast<PyDictObject*>(m->module_dict)->ma_version_tag == m->dict_version)
                return borrow(m->descr);
        } else if (m->version != 0 && tp->tp_version_tag == m->version && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
            if (m->kind == MethodCache::Lookup || (m->kind != MethodCache::Data && !none_of_its_own(obj, *m)))
                return plain_method_lookup(obj, name, unbound);
            if (descriptor_kind(m->descr) == m->kind) {
                if (m->kind == MethodCache::Unbound) {
                    unbound = true;
                    return borrow(m->descr);
                }
                if (m->kind == MethodCache::Plain) return borrow(m->descr);
                py::object held = borrow(m->descr);  // its __get__ may change the type
                return steal(Py_TYPE(m->descr)->tp_descr_get(m->descr, obj, reinterpret_cast<PyObject*>(tp)));
            }
        }
    }
    return method_lookup(obj, name, unbound);
}

}  // namespace detail

// callable(args..., keyword=value...)
template <class... A>
py::object call(py::handle callable, const A&... a) {
    return detail::vectorcall(callable.ptr(), nullptr, a...);
}

// obj.name(args..., keyword=value...), looked up on obj at the moment of the
// call (an instance attribute or a derived class's method takes effect).
template <class... A>
py::object call_method(py::handle obj, Name name, const A&... a) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments come after positional ones");
    constexpr std::size_t n = sizeof...(A);
    constexpr std::size_t nkw = (std::size_t{0} + ... + (detail::is_kw_v<A> ? 1 : 0));
    (void)n, (void)nkw;
    bool unbound = false;
    py::object callable = detail::method_of(obj.ptr(), name, unbound);
    return detail::vectorcall(callable.ptr(), unbound ? obj.ptr() : nullptr, a...);
}

// obj.name looked up now and called later, as the interpreter's method
// lookup does it: a plain method found on the type is kept unbound with obj
// beside it (no bound-method object per call); anything else is kept as the
// attribute itself.
class Method {
public:
    Method(py::handle obj, Name name) {
        bool unbound = false;
        callable_ = detail::method_of(obj.ptr(), name, unbound);
        if (unbound) self_ = obj.ptr();
    }

    template <class... A>
    py::object operator()(const A&... a) const {
        return detail::vectorcall(callable_.ptr(), self_, a...);
    }

private:
    py::object callable_;
    PyObject* self_ = nullptr;  // borrowed: the caller holds obj for the call
};

// callable(**kwargs) with a dict already made.
py::object call_with_kwargs(py::handle callable, py::handle kwargs);

namespace detail {
py::object getattr_lookup(py::handle obj, Name name);
py::object descriptor_get(PyObject* descr, PyObject* obj);
PyObject* attribute_error_context(PyObject* obj, PyObject* name);
// PyObject_GetAttr for a text name, the type's read called directly; a
// failure is given the interpreter's context (the error's name and obj).
inline py::object generic_getattr(PyObject* obj, PyObject* name) {
    if (getattrofunc get = Py_TYPE(obj)->tp_getattro) {
        if (PyObject* value = get(obj, name)) return steal(value);
        return steal(attribute_error_context(obj, name));
    }
    return steal(PyObject_GetAttr(obj, name));
}
inline bool is_data_descriptor(PyObject* descr) {
    return Py_TYPE(descr)->tp_descr_get && Py_TYPE(descr)->tp_descr_set;
}
}  // namespace detail

// obj.name, as the interpreter reads it; the way it was found on obj's type
// is kept for the next read of an object of the same type (see AttrCache).
inline py::object getattr(py::handle obj, Name name) {
    if (const AttrCache* a = name.attr) {
        PyTypeObject* tp = Py_TYPE(obj.ptr());
        if (a->version != 0 && tp->tp_version_tag == a->version && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
            if (a->kind == AttrCache::Descriptor) {
                if (detail::is_data_descriptor(a->descr)) return detail::descriptor_get(a->descr, obj.ptr());
                return detail::getattr_lookup(obj, name);  // its type changed: found anew
            }
            if (a->kind == AttrCache::InstanceValue) {
                PyObject** values = detail::instance_values(obj.ptr());
                if (values && values[a->index]) return borrow(values[a->index]);
            }
            return detail::generic_getattr(obj.ptr(), name);
        }
    }
    return detail::getattr_lookup(obj, name);
}

inline void setattr(py::handle obj, Name name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) raise_pending();
}

inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) raise_pending();
    return r != 0;
}

inline py::object getitem(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }

inline void setitem(py::handle obj, py::handle key, py::handle value) {
    int r = PyDict_CheckExact(obj.ptr()) ? PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr())
                                         : PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr());
    if (r < 0) raise_pending();
}

// Calls fn(item) for each item of an iterable (a list read by index, so that
// items appended meanwhile are seen as a for loop sees them).
template <class F>
void for_each(py::handle iterable, F&& fn) {
    PyObject* obj = iterable.ptr();
    if (PyList_CheckExact(obj)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(obj, i));
            fn(item);
        }
        return;
    }
    py::object it = steal(PyObject_GetIter(obj));
    while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(next);
        fn(item);
    }
    if (PyErr_Occurred()) raise_pending();
}

// format(value, ""): the text an f-string gives a value.
inline py::object formatted(py::handle value) { return steal(PyObject_Format(value.ptr(), ""_n)); }

// path / name, as the division operator joins paths.
inline py::object joined_path(py::handle path, py::handle name) {
    return steal(PyNumber_TrueDivide(path.ptr(), name.ptr()));
}

// a == b, a != b as Python compares them, truth of the result included.
bool equal(py::handle a, py::handle b);
bool not_equal(py::handle a, py::handle b);

// What one `Class.NAME` read keeps between calls (see class_attr); declare it
// `static ClassAttrCache cache;` (constant initialised, no guard).
struct ClassAttrCache {
    PyObject* type = nullptr;
    unsigned int type_tag = 0, meta_tag = 0;
    PyObject* value = nullptr;  // owned, for the life of the interpreter
};

// cls.name for a class object (an enumeration's member, a class constant), as
// Python reads it. A plain value found in the class's own dictionaries is
// kept and given again while the class and its metaclass keep their version
// tags, the interpreter's own test for an unchanged class; anything else is
// read anew every time.
py::object class_attr(py::handle cls, Name name, ClassAttrCache& cache);

// class_attr with a cache of its own per use: class_attr<"NAME">(cls).
template <fixed_string S>
py::object class_attr(py::handle cls) {
    static ClassAttrCache cache;
    return class_attr(cls, Name{interned<S>()}, cache);
}

}  // namespace rt
