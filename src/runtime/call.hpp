// Calls into outside code through vectorcall: positional values and
// "keyword"_kw = value pairs are laid on the stack, the keyword names come
// from one tuple built once per call shape. No argument tuple or keyword dict
// is made per call.
#pragma once

#include "names.hpp"

#include <cstdint>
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

// The callee's vectorcall entry, read as PyVectorcall_Function reads it: in
// 3.11 that is an exported function, a call through the linkage table for
// two loads.
[[gnu::always_inline]] inline vectorcallfunc vectorcall_entry(PyObject* callable) {
    PyTypeObject* tp = Py_TYPE(callable);
    if (!PyType_HasFeature(tp, Py_TPFLAGS_HAVE_VECTORCALL)) return nullptr;
    return *reinterpret_cast<vectorcallfunc*>(reinterpret_cast<char*>(callable) + tp->tp_vectorcall_offset);
}

// PyObject_Vectorcall with the callee's vectorcall entry called directly (no
// thread-state fetch, no result check on success); a null without an
// exception still becomes the interpreter's SystemError.
inline PyObject* call_vector(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (vectorcallfunc f = vectorcall_entry(callable)) {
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

// ---------------------------------------------------------------- attribute reads
//
// Every place in a module's source that reads an attribute, looks a method up
// or assigns an attribute keeps what it found in a cache of its own (a static
// of the template instantiated for that place: the lambda type of the default
// template argument differs at every use), so that a place seeing one type
// does not lose its entry to another place seeing another. An entry is valid
// for one name and one version tag of one type (any change of the type or of
// a base gives it a new tag, and no two types share one); what it keeps is
// what the interpreter's own specialised reads keep: the descriptor found on
// the type (borrowed: the type holds it while its tag stands, its own type
// told again at each use, as that may change meanwhile), the slot of a name
// in the instance values' shared keys, the position a name had in the
// instance's dict (checked against the key found there before use).

namespace detail {

// The head of the interpreter's dict keys object (3.11); the index table and
// then the entries follow it.
struct KeysHead {
    Py_ssize_t dk_refcnt;
    std::uint8_t dk_log2_size;
    std::uint8_t dk_log2_index_bytes;
    std::uint8_t dk_kind;
    std::uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
};
struct UnicodeEntry {
    PyObject* me_key;
    PyObject* me_value;
};
constexpr std::uint8_t general_keys = 0, split_keys = 2;

[[gnu::always_inline]] inline UnicodeEntry* unicode_entries(KeysHead* keys) {
    return reinterpret_cast<UnicodeEntry*>(reinterpret_cast<char*>(keys + 1) + (std::size_t{1} << keys->dk_log2_index_bytes));
}

// The value of `name` in `dict` when it stands at entry `hint` (an interned
// name is the very key a dict holds for it); null otherwise, nothing run.
[[gnu::always_inline]] inline PyObject* hinted_item(PyObject* dict, PyObject* name, Py_ssize_t hint) {
    auto* d = reinterpret_cast<PyDictObject*>(dict);
    auto* keys = reinterpret_cast<KeysHead*>(d->ma_keys);
    if (keys->dk_kind == general_keys || static_cast<std::size_t>(hint) >= static_cast<std::size_t>(keys->dk_nentries))
        return nullptr;
    if (unicode_entries(keys)[hint].me_key != name) return nullptr;
    // A split dict's values lie apart, in the keys' order.
    return d->ma_values ? reinterpret_cast<PyObject**>(d->ma_values)[hint] : unicode_entries(keys)[hint].me_value;
}

// The entry of `name` in a dict whose keys are all text, -1 when it has none there.
Py_ssize_t entry_of(PyObject* dict, PyObject* name);

// The interpreter's own attribute values of an instance of a class without
// __slots__ (3.11 layout): null once the instance's __dict__ was made.
[[gnu::always_inline]] inline PyObject** instance_values(PyObject* obj) { return *(reinterpret_cast<PyObject***>(obj) - 4); }
[[gnu::always_inline]] inline PyObject* managed_dict(PyObject* obj) { return reinterpret_cast<PyObject**>(obj)[-3]; }
Py_ssize_t shared_keys_length(PyTypeObject* tp);

// Where an instance keeps its own attributes, as the entry found it.
enum class Own : unsigned char { None /* no dict at all */, Managed, AtOffset };

// The instance's dict when it has one made (null otherwise; for Managed, also
// while its attributes are still the shared-key values).
[[gnu::always_inline]] inline PyObject* own_dict(PyObject* obj, Own own) {
    if (own == Own::AtOffset) return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + Py_TYPE(obj)->tp_dictoffset);
    if (own == Own::Managed && !instance_values(obj)) return managed_dict(obj);
    return nullptr;
}

[[gnu::always_inline]] inline bool valid_tag(PyTypeObject* tp, unsigned int version) {
    return version != 0 && tp->tp_version_tag == version && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
}

[[gnu::always_inline]] inline bool is_data_descriptor(PyObject* descr) {
    return Py_TYPE(descr)->tp_descr_get && Py_TYPE(descr)->tp_descr_set;
}

}  // namespace detail

// How one place reads obj.name (see above).
struct AttrSite {
    enum Kind : unsigned char {
        Descriptor,     // a data descriptor of the type: its __get__
        InstanceValue,  // no class attribute; the slot `index` of the instance's shared-key values
        InstanceDict,   // the instance's dict (entry `index` tried first), then `descr` (null, or not a data descriptor)
        Generic         // the full read, nothing to keep
    };
    // All zero at first (nothing kept: no name): the entries of a module lie in
    // its zero-filled data, no page of the file.
    PyObject* name = nullptr;
    unsigned int version = 0;  // 0: nothing kept
    Kind kind = Descriptor;
    detail::Own own = detail::Own::None;
    // The type reads through its __getattr__ hook (a class defining __getattr__
    // and not __getattribute__): an instance value or dict entry found above is
    // what its read gives; anything else is left to that read, which asks
    // __getattr__ when the generic read finds nothing.
    bool hooked = false;
    Py_ssize_t index = 0;
    PyObject* descr = nullptr;
};

// How one place looks the method obj.name up for a call. The instance's own
// attributes still come first: `slot` (the name's place in the instance
// values' shared keys, or -1 while the keys, `nentries` long, lack it) tells
// at a glance that an instance with its values unmade has none of that name;
// a made dict is looked in (entry `hint` tried first).
struct MethodSite {
    enum Kind : unsigned char {
        Unbound, Bound, Plain, Data,  // the class attribute `descr`, as descriptor_kind tells it
        Own,                          // no class attribute: the instance's own
        ModuleAttr,                   // a function of a module (descr) while the module's dict keeps its version
        Lookup                        // the full lookup
    };
    PyObject* name = nullptr;  // all zero at first, as AttrSite
    unsigned int version = 0;  // 0: nothing kept
    Kind kind = Unbound;
    detail::Own own = detail::Own::None;
    Py_ssize_t slot = 0;
    Py_ssize_t nentries = 0;
    Py_ssize_t hint = 0;
    PyObject* descr = nullptr;
    PyObject* module_dict = nullptr;
    std::uint64_t dict_version = 0;
};

// How one place assigns obj.name: into the instance's made dict while the
// type keeps its tag and `descr` (null, or a class attribute) is no data
// descriptor; anything else through the type's own assignment.
struct SetSite {
    PyObject* name = nullptr;
    unsigned int version = 0;
    detail::Own own = detail::Own::None;  // None: the type's own assignment
    PyObject* descr = nullptr;
};

// What the interpreter's method lookup makes of a class attribute, told from
// its type as it is now: a plain method (kept unbound), a data descriptor, a
// descriptor of another kind, or a plain value.
inline MethodSite::Kind descriptor_kind(PyObject* descr) {
    PyTypeObject* dt = Py_TYPE(descr);
    if (PyType_HasFeature(dt, Py_TPFLAGS_METHOD_DESCRIPTOR)) return MethodSite::Unbound;
    if (!dt->tp_descr_get) return MethodSite::Plain;
    return dt->tp_descr_set ? MethodSite::Data : MethodSite::Bound;
}

namespace detail {

py::object method_lookup(PyObject* obj, PyObject* name, MethodSite& m, bool& unbound);
// The full lookup for an entry that found no class attribute (the entry's hint renewed).
py::object own_method(PyObject* obj, PyObject* name, MethodSite& m, bool& unbound);
// A class attribute found for a method, the instance's made dict looked in first.
py::object method_after_own_dict(PyObject* obj, PyObject* dict, PyObject* name, MethodSite& m, bool& unbound);

inline py::object plain_method_lookup(PyObject* obj, PyObject* name, bool& unbound) {
    PyObject* found = nullptr;
    unbound = _PyObject_GetMethod(obj, name, &found) != 0;
    return steal(found);
}

// obj.name for a call, as the interpreter looks a method up: `unbound` set
// when the result is a plain method to be called with obj first.
py::object method_at(PyObject* obj, PyObject* name, MethodSite& m, bool& unbound);

// The two commonest answers first (an attribute of the instance's made dict
// at its usual entry; a plain method of a class whose instance has no values
// of its own under that name), anything else further out. One copy per
// module, shared by every place: inlined at each, the tests alone made a
// body several times longer, and its hot path missed the instruction cache.
[[gnu::noinline]] inline py::object method_of(PyObject* obj, Name name, MethodSite& m, bool& unbound) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (m.name == name.ptr && valid_tag(tp, m.version)) {
        if (m.kind == MethodSite::Own) {
            if (PyObject* dict = own_dict(obj, m.own))
                if (PyObject* value = hinted_item(dict, name.ptr, m.hint)) return borrow(value);
        } else if (m.kind == MethodSite::Unbound && m.own != Own::AtOffset &&
                   PyType_HasFeature(Py_TYPE(m.descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            PyObject** values = m.own == Own::Managed ? instance_values(obj) : nullptr;
            if (m.own == Own::None || (values && m.slot >= 0 && values[m.slot] == nullptr)) {
                unbound = true;
                return borrow(m.descr);
            }
        }
    }
    return method_at(obj, name.ptr, m, unbound);
}

}  // namespace detail

// callable(args..., keyword=value...)
template <class... A>
py::object call(py::handle callable, const A&... a) {
    return detail::vectorcall(callable.ptr(), nullptr, a...);
}

// obj.name(args..., keyword=value...), looked up on obj at the moment of the
// call (an instance attribute or a derived class's method takes effect).
template <class... A, class Site = decltype([] {})>
[[gnu::always_inline]] inline py::object call_method(py::handle obj, Name name, const A&... a) {
    static MethodSite site;
    bool unbound = false;
    py::object callable = detail::method_of(obj.ptr(), name, site, unbound);
    return detail::vectorcall(callable.ptr(), unbound ? obj.ptr() : nullptr, a...);
}

// obj.name looked up now and called later, as the interpreter's method
// lookup does it: a plain method found on the type is kept unbound with obj
// beside it (no bound-method object per call); anything else is kept as the
// attribute itself.
class Method {
public:
    template <class Site = decltype([] {})>
    [[gnu::always_inline]] Method(py::handle obj, Name name) {
        static MethodSite site;
        bool unbound = false;
        callable_ = detail::method_of(obj.ptr(), name, site, unbound);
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
py::object getattr_lookup(PyObject* obj, PyObject* name, AttrSite& a);
py::object getattr_after_own_dict(PyObject* obj, PyObject* dict, PyObject* name, AttrSite& a);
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

py::object getattr_slow(PyObject* obj, PyObject* name, AttrSite& a);

// The commonest answers first (the instance's own value at its usual place),
// anything else further out; one copy per module, as method_of.
[[gnu::noinline]] inline py::object getattr_at(PyObject* obj, PyObject* name, AttrSite& a) {
    if (a.name == name && valid_tag(Py_TYPE(obj), a.version)) {
        if (a.kind == AttrSite::InstanceDict) {
            if (PyObject* dict = own_dict(obj, a.own))
                if (PyObject* value = hinted_item(dict, name, a.index))
                    if (!a.descr || !is_data_descriptor(a.descr)) return borrow(value);
        } else if (a.kind == AttrSite::InstanceValue) {
            if (PyObject** values = instance_values(obj))
                if (PyObject* value = values[a.index]) return borrow(value);
        }
    }
    return getattr_slow(obj, name, a);
}

void setattr_slow(PyObject* obj, PyObject* name, PyObject* value, SetSite& s);

// One copy per module, as method_of.
[[gnu::noinline]] inline void setattr_at(PyObject* obj, PyObject* name, PyObject* value, SetSite& s) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (s.name == name && s.own != Own::None && valid_tag(tp, s.version) && (!s.descr || !Py_TYPE(s.descr)->tp_descr_set)) {
        if (PyObject* dict = own_dict(obj, s.own)) {
            // As the interpreter's assignment stores it; the dict held while a
            // key's comparison may run code.
            Py_INCREF(dict);
            int r = PyDict_SetItem(dict, name, value);
            Py_DECREF(dict);
            if (r < 0) raise_pending();
            return;
        }
    }
    setattr_slow(obj, name, value, s);
}
}  // namespace detail

// obj.name, as the interpreter reads it; the way it was found on obj's type
// is kept for this place's next read (see AttrSite).
template <class Site = decltype([] {})>
[[gnu::always_inline]] inline py::object getattr(py::handle obj, Name name) {
    static AttrSite site;
    return detail::getattr_at(obj.ptr(), name.ptr, site);
}

// obj.name = value, as the interpreter assigns it (see SetSite).
template <class Site = decltype([] {})>
[[gnu::always_inline]] inline void setattr(py::handle obj, Name name, py::handle value) {
    static SetSite site;
    detail::setattr_at(obj.ptr(), name.ptr, value.ptr(), site);
}

inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) raise_pending();
    return r != 0;
}

// obj[key]: the type's own subscript called directly when it has one, as PyObject_GetItem calls it.
inline py::object getitem(py::handle obj, py::handle key) {
    PyMappingMethods* m = Py_TYPE(obj.ptr())->tp_as_mapping;
    if (m && m->mp_subscript) return steal(m->mp_subscript(obj.ptr(), key.ptr()));
    return steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}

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
