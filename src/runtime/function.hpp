// The native function type: every function and method of every module.
//
// It binds like a Python function (through an instance it gives a bound
// method), works under staticmethod, classmethod, property and
// abc.abstractmethod, carries the usual function attributes and a __code__
// from which inspect.signature reads the declared signature. Arguments are
// bound before the body runs, with the interpreter's usual messages, then the
// parameters declared as text, mapping or list are tested for their exact type.
#pragma once

#include "boundary.hpp"
#include "call.hpp"
#include "module.hpp"

#include <vector>

namespace rt {

inline constexpr std::size_t max_params = 16;

// Exact-type tests of parameters and declared results.
enum class Type : unsigned char { Any, Str, Int, List, Dict };

// How a parameter gets its value when the caller leaves it out.
enum class Default : unsigned char {
    Required,
    None,
    True,
    False,
    Given,  // a value supplied when the function object is made
};

struct Param {
    const char* name;
    const char* annotation = nullptr;  // declared type text; none: not annotated
    Default fallback = Default::Required;
    bool keyword_only = false;
    Type exact = Type::Any;

    constexpr Param(const char* n, const char* ann = nullptr, Default d = Default::Required)
        : name(n), annotation(ann), fallback(d) {}

    // Keyword-only parameter.
    constexpr Param kw() const {
        Param p = *this;
        p.keyword_only = true;
        return p;
    }
    // Value must be exactly of this type (none included in the refusal).
    constexpr Param exactly(Type t) const {
        Param p = *this;
        p.exact = t;
        return p;
    }
};

// A required text parameter, tested for being exactly str.
constexpr Param text(const char* name) { return Param(name, "str").exactly(Type::Str); }

struct Call;
using Body = py::object (*)(Call&);

// A function's body, and the vectorcall entry made for it (`body<fn>`): the
// call engine instantiated in the module with the body called directly. A
// bare Body is called through the runtime's own entry.
struct BodyRef {
    Body body;
    vectorcallfunc entry = nullptr;
    constexpr BodyRef(Body b) : body(b) {}  // NOLINT: a body given as it is
    constexpr BodyRef(Body b, vectorcallfunc e) : body(b), entry(e) {}
};

// The static description of one function: name, parameters, declared result.
struct Def {
    const char* name;
    Body body;
    std::vector<Param> params;
    const char* returns = nullptr;  // declared result text; none: not annotated
    Type result = Type::Any;        // declared result enforced on return
    const char* doc = nullptr;

    vectorcallfunc entry;  // the function's vectorcall entry: the body's own, else the runtime's

    Def(const char* n, BodyRef b, std::vector<Param> p, const char* ret = nullptr, Type res = Type::Any,
        const char* d = nullptr);

    std::size_t nparams = 0, npositional = 0, nrequired = 0;
    unsigned tested = 0;  // bit i: parameter i is tested for its exact type
    // The count of positional arguments of a call that binds them as they
    // come: every parameter positional (-1: not so).
    std::ptrdiff_t plain = -1;
    // Filled once, whole, when the first function object of this Def is made:
    // empty until then, also after an attempt that failed.
    std::vector<PyObject*> names;
};

// The native function object.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Def* def;
    const void* data;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple or null
    PyObject* kwdefaults;   // dict or null: read at every call, so what it shows is what binds
    PyObject* annotations;  // dict
    PyObject* dict;
    PyObject* code;  // made on first use
    PyObject* classcell;
    PyObject* globals;
    const detail::ModuleState* state;
    PyObject* weakrefs;
    PyObject* fallback[max_params];  // default of each positional parameter (the items of defaults)
};

// What a body receives: the bound arguments in declared order (borrowed for
// the duration of the call) and the function object itself.
struct Call {
    FunctionObject* fn;
    PyObject* const* args;

    py::handle operator[](std::size_t i) const { return py::handle(args[i]); }
    py::handle self() const { return py::handle(args[0]); }
    // The data pointer given when the function object was made.
    const void* data() const;
    // The class the method was defined in, for zero-argument super().
    py::object defining_class() const;
    // super(<defining class>, self)
    py::object super() const;
};

// Makes a function object. `qualname_prefix` is the enclosing class name (or
// nullptr at module level); `given` holds the values of Default::Given
// parameters in declared order; `classcell` is the class cell of the
// enclosing class (may be null).
py::object make_function(const Def& def, const char* qualname_prefix, std::vector<py::object> given = {},
                         const void* data = nullptr, py::handle classcell = py::handle(),
                         detail::ModuleState& module = detail::this_module);

bool is_function(py::handle obj);

// property(getter), read faster when the getter is a native function of the
// instance alone; an instance of property as any other.
py::object property_of(py::handle getter);

// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
[[noreturn]] void raise_argument_type(const char* name, const char* expected, py::handle value);

const char* type_name(Type t);

// ---------------------------------------------------------------- the call engine
// One engine for every call of a native function, instantiated once by the
// runtime (the body called through its Def) and once per `body<fn>` in the
// module that defines it (the body called directly, inlined where the
// compiler sees fit). The common shapes bind in place: every argument
// positional, or keywords that name the parameters after them in declared
// order (the vectorcall array is then the bound arguments as they are). Any
// other shape is bound by the runtime, out of line, with every check.

namespace detail {

inline bool is_exactly(PyObject* value, Type t) {
    switch (t) {
        case Type::Str: return PyUnicode_CheckExact(value);
        case Type::Int: return PyLong_CheckExact(value);
        case Type::List: return PyList_CheckExact(value);
        case Type::Dict: return PyDict_CheckExact(value);
        default: return true;
    }
}

// The exact-type tests of the parameters that have one, in declared order:
// false with the first refusal set ("Argument '%.200s' has incorrect type ...").
bool types_fit(const Def& d, PyObject* const* bound);
// A result (not None) of a body whose Def enforces its type: itself, or null
// with "Expected %s, got %.200s" set (result_type_error), the result dropped.
PyObject* result_fit(Type t, PyObject* result);
void result_type_error(Type t, PyObject* value);
// The body run with the names of the function's own dict (a function of a
// load that failed, or any while one of those runs).
PyObject* run_scoped(FunctionObject* f, PyObject* const* bound);
// A call of any shape, bound with every check: held, run and released.
PyObject* bound_call(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

[[gnu::always_inline]] inline bool test_types(const Def& d, PyObject* const* bound) {
    return d.tested == 0 || types_fit(d, bound);
}

// The body of the runtime's own engine: the one its Def names.
inline py::object def_body(Call& call) { return call.fn->def->body(call); }

// The body B run on arguments already bound and held, its declared result
// enforced. An error leaving it gets the function's entry in its traceback,
// as an error leaving a Python function gets its frame's.
template <Body B>
[[gnu::always_inline]] inline PyObject* run_body(FunctionObject* f, PyObject* const* bound) {
    PyObject* result;
    // Its own dict is its module's while no load has failed.
    if (__builtin_expect(scoped_calls != 0, 0)) {
        result = run_scoped(f, bound);
    } else {
        Call call{f, bound};
        result = boundary([&] { return B(call); });
    }
    const Type t = f->def->result;
    if (t != Type::Any && result && result != Py_None) result = result_fit(t, result);
    if (__builtin_expect(!result, 0)) add_traceback_entry(*f->state, f->qualname);
    return result;
}

// Keywords that name, in declared order, the parameters after the positional
// arguments, all of them: identical names, as a keyword written in a call
// passes them.
[[gnu::always_inline]] inline bool keywords_in_place(const Def& d, Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    if (nargs > static_cast<Py_ssize_t>(d.npositional) || nargs + nkw != static_cast<Py_ssize_t>(d.nparams))
        return false;
    PyObject* const* names = d.names.data() + nargs;
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (PyTuple_GET_ITEM(kwnames, k) != names[k]) return false;
    return true;
}

// Stops every error itself (the body's at its boundary).
template <Body B>
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(callable);
    const Def& d = *f->def;
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (kwnames) {
        if (!keywords_in_place(d, n, kwnames)) return bound_call(f, args, n, kwnames);
        n = static_cast<Py_ssize_t>(d.nparams);
    } else if (n != d.plain) {
        return bound_call(f, args, n, kwnames);
    }
    // A call cycle through native code alone (an attribute that is the
    // function itself, a list holding its owner) gets a RecursionError, not
    // the end of the C stack.
    RecursionGuard guard;
    if (!guard.entered()) return nullptr;
    // The function and its arguments held for the call, as a Python frame
    // holds them: a caller that does not (property's own read,
    // functools.partial) may lose its last reference while the body runs.
    Py_INCREF(callable);
    PyObject* held[max_params];
    for (Py_ssize_t i = 0; i < n; ++i) Py_INCREF(held[i] = args[i]);
    PyObject* result = test_types(d, held) ? run_body<B>(f, held) : nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(held[i]);
    Py_DECREF(callable);
    return result;
}

}  // namespace detail

// The body `fn` with the call engine made for it in the module: `Def{"name", body<fn>, ...}`.
template <Body B>
inline constexpr BodyRef body{B, entry<detail::function_vectorcall<B>>};

}  // namespace rt
