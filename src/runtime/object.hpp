// The owned-reference types every module uses (py::object, py::handle, py::str,
// py::dict, py::list, py::tuple, py::set, py::error_already_set, ...): the small
// part of an object API the runtime and the modules need, written against the C
// API alone. A heavier binding library would cost every module seconds of
// compile time and a few hundred kilobytes of machinery it never calls.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace rt::py {

// Wraps the C API's reference counting and error reporting in C++ values. A handle carries a bare
// pointer, an object adds ownership, and the typed kinds derive from object and convert what they
// are built from when its type does not fit. A failing C API call ends in throw_pending(), often
// by way of checked(), which moves the interpreter's pending exception into an error_already_set;
// restore() makes it pending again. Indexing a container yields an accessor that touches the
// container only when it is read or assigned. Counting references and calling the C API both need
// the interpreter lock held.
[[noreturn]] void throw_pending();

// A reference nobody owns through this value.
class handle {
public:
    handle() = default;
    handle(PyObject* p) : m_ptr(p) {}  // NOLINT: as PyObject* is used everywhere

    PyObject* ptr() const { return m_ptr; }
    // Lets a caller overwrite the pointer in place. On an object this bypasses the counting: the
    // old reference is not released and the new one is not taken.
    PyObject*& ptr() { return m_ptr; }
    // Tests for null, not for Python truth: a handle to None or to False is true here.
    explicit operator bool() const { return m_ptr != nullptr; }
    bool is(handle other) const { return m_ptr == other.m_ptr; }
    bool is_none() const { return m_ptr == Py_None; }
    // Manual counting for code that manages a reference itself; null is accepted. Each call has to
    // be balanced by hand, since a handle releases nothing when it goes.
    const handle& inc_ref() const& {
        Py_XINCREF(m_ptr);
        return *this;
    }
    const handle& dec_ref() const& {
        Py_XDECREF(m_ptr);
        return *this;
    }

protected:
    PyObject* m_ptr = nullptr;
};

// An owned reference, released when the value goes.
class object : public handle {
public:
    // Tags that make the caller say who owns the pointer: stolen_t takes over a reference the
    // caller already has, borrowed_t adds one of its own. The wrong tag either leaks the object or
    // releases it too early.
    struct stolen_t {};
    struct borrowed_t {};

    object() = default;
    object(handle h, stolen_t) : handle(h) {}
    object(handle h, borrowed_t) : handle(h) { Py_XINCREF(m_ptr); }
    object(const object& o) : handle(o) { Py_XINCREF(m_ptr); }
    // The base copy takes the pointer without counting, so the source must be nulled or both
    // destructors would release the same reference.
    object(object&& o) noexcept : handle(o) { o.m_ptr = nullptr; }
    ~object() { Py_XDECREF(m_ptr); }

    object& operator=(const object& o) {
        // The new reference is taken before the old one is dropped, which keeps self-assignment
        // from freeing the value. The release comes last because it may run a finaliser, and that
        // code must find this object already holding its new value.
        PyObject* old = m_ptr;
        m_ptr = o.m_ptr;
        Py_XINCREF(m_ptr);
        Py_XDECREF(old);
        return *this;
    }
    object& operator=(object&& o) noexcept {
        // Without this test a self-move would null m_ptr and then release the value it held.
        if (this != &o) {
            PyObject* old = m_ptr;
            m_ptr = o.m_ptr;
            o.m_ptr = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }

    // Gives the reference up: the caller owns it now.
    handle release() {
        PyObject* p = m_ptr;
        m_ptr = nullptr;
        // The result is a plain handle, so dropping it leaks the reference. This object is left
        // null and its destructor then does nothing.
        return handle(p);
    }
};

// Neither this nor reinterpret_steal checks the type: T is trusted to fit the pointer, and null
// stays null. To have the type checked and converted, construct T from an object instead.
template <class T>
T reinterpret_borrow(handle h) {
    return T(h, object::borrowed_t{});
}
template <class T>
T reinterpret_steal(handle h) {
    return T(h, object::stolen_t{});
}

namespace detail {
// Used inside constructor initialisers, so a null result throws before a wrapper around it exists.
inline PyObject* checked(PyObject* p) {
    if (!p) throw_pending();
    return p;
}
}  // namespace detail

// The type-checked kinds: made from a C API result, or converted from another
// object as the type's constructor converts it.
#define RT_PY_OBJECT(Name, check, convert)                                               \
    Name(handle h, stolen_t) : object(h, stolen_t{}) {}                                  \
    Name(handle h, borrowed_t) : object(h, borrowed_t{}) {}                              \
    Name(const object& o) : object(adopt(o)) {}                                          \
    Name(object&& o) : object(adopt(std::move(o))) {}                                    \
    static bool check_(handle h) { return h.ptr() && check(h.ptr()); }                   \
                                                                                         \
private:                                                                                 \
    static object adopt(object o) {                                                      \
        if (!o || check(o.ptr())) return o;                                              \
        return object(detail::checked(convert(o.ptr())), stolen_t{});                    \
    }                                                                                    \
                                                                                         \
public:

class none : public object {
public:
    none() : object(Py_None, borrowed_t{}) {}
    none(handle h, stolen_t) : object(h, stolen_t{}) {}
    none(handle h, borrowed_t) : object(h, borrowed_t{}) {}
};

class bool_ : public object {
    static PyObject* truth(PyObject* o) {
        // A __bool__ or __len__ that raises gives -1. Null is returned then, and checked() in
        // adopt() throws the pending error.
        int r = PyObject_IsTrue(o);
        return r < 0 ? nullptr : Py_NewRef(r ? Py_True : Py_False);
    }

public:
    RT_PY_OBJECT(bool_, PyBool_Check, truth)
    bool_(bool value) : object(value ? Py_True : Py_False, borrowed_t{}) {}
    // Hides the null test of handle: this is the Python value. False and a null bool_ both give
    // false, while the same object seen as a handle tests true for False.
    explicit operator bool() const { return m_ptr == Py_True; }
};

class int_ : public object {
public:
    // bool is a subclass of int, so True passes the check and stays True instead of becoming 1.
    // Other values convert as int() does: 3.7 becomes 3.
    RT_PY_OBJECT(int_, PyLong_Check, PyNumber_Long)
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    int_(T value)
        : object(detail::checked(std::is_signed_v<T> ? PyLong_FromLongLong(static_cast<long long>(value))
                                                     : PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value))),
                 stolen_t{}) {}
};

class str : public object {
public:
    RT_PY_OBJECT(str, PyUnicode_Check, PyObject_Str)
    str() : str("") {}
    // The text must be UTF-8 and ends at the first NUL; text holding NULs needs the overload with
    // a length. Invalid UTF-8 throws the decoding error.
    str(const char* text) : object(detail::checked(PyUnicode_FromString(text)), stolen_t{}) {}
    str(const char* text, std::size_t n)
        : object(detail::checked(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(n))), stolen_t{}) {}
    str(std::string_view text) : str(text.data(), text.size()) {}
    str(const std::string& text) : str(text.data(), text.size()) {}
};

// obj[key] read or assigned.
template <class Policy>
class item_accessor {
public:
    item_accessor(handle obj, typename Policy::key_type key) : obj_(obj), key_(std::move(key)) {}
    void operator=(handle value) const { Policy::set(obj_, key_, value); }
    // Makes a[i] = b[j] copy the element. The implicit assignment would act on the accessor itself
    // and leave the container alone.
    void operator=(const item_accessor& other) const { Policy::set(obj_, key_, other.get()); }
    object get() const { return Policy::get(obj_, key_); }
    operator object() const { return get(); }
    // Reads the item and gives the caller a new reference to release, unlike handle::ptr(), which
    // lends one.
    PyObject* ptr() const { return get().release().ptr(); }

private:
    // Not owned, so the container must outlive the accessor. The key is held by value: an object
    // key keeps its own reference.
    handle obj_;
    typename Policy::key_type key_;
};

namespace detail {
struct generic_item {
    using key_type = object;
    // A missing dict key throws KeyError and inserts nothing, unlike operator[] of std::map.
    static object get(handle o, const object& k) { return object(checked(PyObject_GetItem(o.ptr(), k.ptr())), object::stolen_t{}); }
    static void set(handle o, const object& k, handle v) {
        if (PyObject_SetItem(o.ptr(), k.ptr(), v.ptr()) < 0) throw_pending();
    }
};
struct tuple_item {
    using key_type = std::size_t;
    static object get(handle o, std::size_t i) {
        return object(checked(PySequence_GetItem(o.ptr(), static_cast<Py_ssize_t>(i))), object::stolen_t{});
    }
    static void set(handle o, std::size_t i, handle v) {
        // A tuple being filled, as its maker does it.
        Py_XINCREF(v.ptr());
        // PyTuple_SetItem consumes a reference even when it fails, hence the increment before it.
        // It refuses a tuple that has more than one reference, so filling must finish before the
        // tuple is shared.
        if (PyTuple_SetItem(o.ptr(), static_cast<Py_ssize_t>(i), v.ptr()) < 0) throw_pending();
    }
};
struct list_item {
    using key_type = std::size_t;
    static object get(handle o, std::size_t i) { return tuple_item::get(o, i); }
    static void set(handle o, std::size_t i, handle v) {
        Py_XINCREF(v.ptr());
        if (PyList_SetItem(o.ptr(), static_cast<Py_ssize_t>(i), v.ptr()) < 0) throw_pending();
    }
};
}  // namespace detail

class tuple : public object {
public:
    // Any iterable converts, and an existing tuple is kept as it is. A tuple made with a size has
    // null slots, each to be filled before Python code can see it.
    RT_PY_OBJECT(tuple, PyTuple_Check, PySequence_Tuple)
    explicit tuple(std::size_t n = 0) : object(detail::checked(PyTuple_New(static_cast<Py_ssize_t>(n))), stolen_t{}) {}
    std::size_t size() const { return static_cast<std::size_t>(PyTuple_GET_SIZE(m_ptr)); }
    bool empty() const { return size() == 0; }
    item_accessor<detail::tuple_item> operator[](std::size_t i) const { return {*this, i}; }
};

class list : public object {
public:
    // Building a list from an object that is already a list shares it, so an append through one
    // shows in the other; anything else is copied into a new list.
    RT_PY_OBJECT(list, PyList_Check, PySequence_List)
    explicit list(std::size_t n = 0) : object(detail::checked(PyList_New(static_cast<Py_ssize_t>(n))), stolen_t{}) {}
    std::size_t size() const { return static_cast<std::size_t>(PyList_GET_SIZE(m_ptr)); }
    bool empty() const { return size() == 0; }
    void append(handle value) const {
        // Appends after the slots the list was made with: list(2) followed by one append has size
        // 3, with the first two slots still null.
        if (PyList_Append(m_ptr, value.ptr()) < 0) throw_pending();
    }
    item_accessor<detail::list_item> operator[](std::size_t i) const { return {*this, i}; }
};

class dict : public object {
    static PyObject* convert(PyObject* o) { return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), o); }

public:
    RT_PY_OBJECT(dict, PyDict_Check, convert)
    dict() : object(detail::checked(PyDict_New()), stolen_t{}) {}
    std::size_t size() const { return static_cast<std::size_t>(PyDict_GET_SIZE(m_ptr)); }
    bool empty() const { return size() == 0; }
    bool contains(handle key) const {
        int r = PyDict_Contains(m_ptr, key.ptr());
        // An unhashable key or a failing __eq__ is an error, not an absence, so it throws instead
        // of returning false.
        if (r < 0) throw_pending();
        return r != 0;
    }
    item_accessor<detail::generic_item> operator[](handle key) const { return {*this, object(key, borrowed_t{})}; }
    item_accessor<detail::generic_item> operator[](const char* key) const { return {*this, str(key)}; }
};

class set : public object {
    static PyObject* convert(PyObject* o) { return PySet_New(o); }

public:
    // A frozenset does not pass PySet_Check, so it is copied into a new, mutable set.
    RT_PY_OBJECT(set, PySet_Check, convert)
    set() : object(detail::checked(PySet_New(nullptr)), stolen_t{}) {}
    std::size_t size() const { return static_cast<std::size_t>(PySet_GET_SIZE(m_ptr)); }
    bool empty() const { return size() == 0; }
    bool add(handle key) const {
        if (PySet_Add(m_ptr, key.ptr()) < 0) throw_pending();
        // True also when the key was already present; the result does not tell whether the set
        // grew.
        return true;
    }
    bool contains(handle key) const {
        int r = PySet_Contains(m_ptr, key.ptr());
        if (r < 0) throw_pending();
        return r != 0;
    }
};

#undef RT_PY_OBJECT

namespace detail {
inline object to_object(handle h) { return object(h, object::borrowed_t{}); }
inline object to_object(const char* text) { return str(text); }
inline object to_object(const std::string& text) { return str(text); }
// Keeps a C++ bool a Python bool; the integer template below excludes bool for the same reason.
inline object to_object(bool value) { return bool_(value); }
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
object to_object(T value) {
    return int_(value);
}
template <class P>
object to_object(const item_accessor<P>& a) {
    return a.get();
}
}  // namespace detail

// (a, b, ...): handles are borrowed, texts and numbers converted.
template <class... A>
tuple make_tuple(const A&... a) {
    // Everything is converted before the tuple exists, so a conversion that throws leaves no
    // half-filled tuple behind. The extra empty object keeps the array from having zero length
    // when there are no arguments; for make_tuple(1, "a") it is items[2], which the loop never
    // reaches.
    object items[] = {detail::to_object(a)..., object()};
    tuple t(sizeof...(A));
    // PyTuple_SET_ITEM takes over the reference without counting, so release() must give it up or
    // it would be dropped twice.
    for (std::size_t i = 0; i < sizeof...(A); ++i) PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
    return t;
}

// The pending Python exception, taken off the interpreter as an owned
// (type, value, traceback), as a C++ exception; restore() hands the very same
// objects back.
class __attribute__((visibility("default"))) error_already_set : public std::exception {
public:
    error_already_set() {
        PyObject *type, *value, *trace;
        // Clears the interpreter's error indicator, so from here on this object alone carries the
        // fetched references.
        PyErr_Fetch(&type, &value, &trace);
        if (!type) {
            type = Py_NewRef(PyExc_SystemError);
            value = PyUnicode_FromString("error raised with no exception set");
        }
        // C code may set just a type and a message; this turns the value into a real exception
        // instance. It does not attach the traceback to that instance, so the next line does.
        PyErr_NormalizeException(&type, &value, &trace);
        if (trace && value) PyException_SetTraceback(value, trace);
        type_ = object(type, object::stolen_t{});
        value_ = object(value, object::stolen_t{});
        trace_ = object(trace, object::stolen_t{});
    }

    const object& type() const { return type_; }
    const object& value() const { return value_; }
    const object& trace() const { return trace_; }

    // Makes the exception the pending one again (this object keeps its own references).
    void restore() {
        // PyErr_Restore consumes its three references, so new ones are made for it and restore()
        // can be called again. Any exception already pending is replaced.
        PyErr_Restore(Py_XNewRef(type_.ptr()), Py_XNewRef(value_.ptr()), Py_XNewRef(trace_.ptr()));
    }
    // `except exc:` for this exception: exc must be an exception class or a
    // tuple of them, else TypeError as the interpreter raises it (raised
    // inside the handler, it gets this exception as its context).
    bool matches(handle exc) const {
        PyObject* right = exc.ptr();
        bool valid = true;
        if (PyTuple_Check(right)) {
            // Every entry is checked before any matching, so (ValueError, 3) raises TypeError even
            // for a ValueError. An empty tuple is valid and matches nothing; a nested tuple is not
            // an exception class and is refused.
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(right); ++i)
                valid = valid && PyExceptionClass_Check(PyTuple_GET_ITEM(right, i));
        } else {
            valid = PyExceptionClass_Check(right);
        }
        if (!valid) {
            PyErr_SetString(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
            throw_pending();
        }
        return PyErr_GivenExceptionMatches(value_ ? value_.ptr() : type_.ptr(), right) != 0;
    }
    void discard_as_unraisable(const char* where) {
        // PyErr_WriteUnraisable reports the pending exception and clears it, so this one has to be
        // made pending first.
        restore();
        PyErr_WriteUnraisable(object(detail::checked(PyUnicode_FromString(where)), object::stolen_t{}).ptr());
    }
    // A fixed text, so reading it calls no Python code.
    const char* what() const noexcept override { return "Python error (see the pending exception)"; }

private:
    // Released when the C++ exception is destroyed, so a catch block must still hold the
    // interpreter lock as it ends.
    object type_, value_, trace_;
};

// A C++ error that stands for a Python exception of a given type.
class __attribute__((visibility("default"))) builtin_exception : public std::exception {
public:
    virtual void set_error() const = 0;
};

// Defined down here because the throw needs error_already_set to be a complete type.
[[noreturn]] inline void throw_pending() { throw error_already_set(); }

}  // namespace rt::py
