#include "function.hpp"

#include "boundary.hpp"
#include "module.hpp"
#include "once.hpp"

#include <structmember.h>

#include <cstdarg>
#include <cstddef>
#include <stdexcept>

namespace rt {

// The runtime's own entry, for a body given as it is.
static constexpr vectorcallfunc generic_entry = entry<detail::function_vectorcall<detail::def_body>>;

Def::Def(const char* n, BodyRef b, std::vector<Param> p, const char* ret, Type res, const char* d)
    : name(n), body(b.body), params(std::move(p)), returns(ret), result(res), doc(d),
      entry(b.entry ? b.entry : generic_entry) {
    if (params.size() > max_params) throw std::length_error("too many parameters");
    nparams = params.size();
    bool seen_default = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& param = params[i];
        if (param.exact != Type::Any) tested |= 1u << i;
        if (param.keyword_only) continue;
        ++npositional;
        if (param.fallback == Default::Required && !seen_default)
            ++nrequired;
        else
            seen_default = true;
    }
    if (npositional == nparams) plain = static_cast<std::ptrdiff_t>(nparams);
}

const char* type_name(Type t) {
    switch (t) {
        case Type::Str: return "str";
        case Type::Int: return "int";
        case Type::List: return "list";
        case Type::Dict: return "dict";
        default: return "object";
    }
}

// The refusals of a parameter's and of a result's type, set.
static void argument_type_error(const char* name, const char* expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
                 Py_TYPE(value)->tp_name);
}

void detail::result_type_error(Type t, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", t == Type::Str ? "unicode" : type_name(t),
                 Py_TYPE(value)->tp_name);
}

void raise_argument_type(const char* name, const char* expected, py::handle value) {
    argument_type_error(name, expected, value.ptr());
    raise_pending();
}

// ---------------------------------------------------------------- binding

static void argcount_error(const Def& d, Py_ssize_t given) {
    Py_ssize_t min = static_cast<Py_ssize_t>(d.nrequired), max = static_cast<Py_ssize_t>(d.npositional);
    Py_ssize_t expected = given < min ? min : max;
    const char* more_or_less = min == max ? "exactly" : (given < min ? "at least" : "at most");
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", d.name, more_or_less,
                 expected, expected == 1 ? "" : "s", given);
}

// The parameter a keyword names: the interned name itself (what a keyword
// written in a call passes) or, unless `Identical`, an equal text (a keyword
// built at run time), compared in C: no Python code runs.
template <bool Identical>
static inline Py_ssize_t find_param(const Def& d, PyObject* key) {
    PyObject* const* names = d.names.data();
    for (std::size_t i = 0, n = d.nparams; i < n; ++i)
        if (names[i] == key) return static_cast<Py_ssize_t>(i);
    if (Identical || !PyUnicode_Check(key)) return -1;
    for (std::size_t i = 0, n = d.nparams; i < n; ++i)
        if (PyUnicode_Compare(key, names[i]) == 0) return static_cast<Py_ssize_t>(i);
    return -1;
}

bool detail::types_fit(const Def& d, PyObject* const* bound) {
    for (unsigned mask = d.tested; mask; mask &= mask - 1) {
        const int i = __builtin_ctz(mask);
        const Type t = d.params[i].exact;
        if (!is_exactly(bound[i], t)) {
            argument_type_error(d.params[i].name, type_name(t), bound[i]);
            return false;
        }
    }
    return true;
}

PyObject* detail::result_fit(Type t, PyObject* result) {
    if (is_exactly(result, t)) return result;
    result_type_error(t, result);
    Py_DECREF(result);
    return nullptr;
}

// Bit i of a `filled` mask: out[i] holds a reference of the call's own.
static void release(PyObject** held, unsigned filled) {
    for (; filled; filled &= filled - 1) Py_DECREF(held[__builtin_ctz(filled)]);
}

// What binding leaves to the end, out of the common path: the first missing
// required positional parameter, the refused keyword (`refused`, its index in
// kwnames), the defaults of the parameters not given and a missing
// keyword-only argument, in that order.
[[gnu::noinline]] static bool complete_binding(FunctionObject* f, Py_ssize_t nargs, PyObject* kwnames,
                                               Py_ssize_t refused, bool repeated, unsigned filled,
                                               PyObject** out) {
    const Def& d = *f->def;
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(d.nparams);
    for (Py_ssize_t i = nargs; i < static_cast<Py_ssize_t>(d.nrequired); ++i)
        if (!(filled >> i & 1)) {
            argcount_error(d, i);
            release(out, filled);
            return false;
        }
    if (refused >= 0) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, refused);
        if (repeated)
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", d.name, key);
        else
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", d.name, key);
        release(out, filled);
        return false;
    }
    for (Py_ssize_t i = nargs; i < nparams; ++i) {
        if (filled >> i & 1) continue;
        if (d.params[i].keyword_only) {
            PyObject* value = f->kwdefaults ? PyDict_GetItemWithError(f->kwdefaults, d.names[i]) : nullptr;
            if (value) {
                out[i] = Py_NewRef(value);
                filled |= 1u << i;
                continue;
            }
            if (PyErr_Occurred()) {
                release(out, filled);
                return false;
            }
        } else if (f->fallback[i]) {
            out[i] = Py_NewRef(f->fallback[i]);
            filled |= 1u << i;
            continue;
        }
        PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", d.name, d.names[i]);
        release(out, filled);
        return false;
    }
    return true;
}

// The walk over the keywords passed, from the k-th on (one walk; matching
// runs no Python code): each value goes to the parameter its keyword names,
// held; the first keyword that names no free parameter is refused after the
// missing positional ones. Matched by identity first, with no call in the
// loop; a keyword no name is identical to continues the walk comparing text.
template <bool Identical>
static bool match_keywords(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           Py_ssize_t k, unsigned filled, Py_ssize_t refused, bool repeated, PyObject** out) {
    const Def& d = *f->def;
    PyObject* const* kwvalues = args + nargs;
    for (const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames); k < nkw; ++k) {
        const Py_ssize_t i = find_param<Identical>(d, PyTuple_GET_ITEM(kwnames, k));
        if (Identical && i < 0)
            return match_keywords<false>(f, args, nargs, kwnames, k, filled, refused, repeated, out);
        if (i >= nargs) {
            if (!(filled >> i & 1)) {
                Py_INCREF(out[i] = kwvalues[k]);
                filled |= 1u << i;
            }
        } else if (refused < 0) {
            refused = k;
            repeated = i >= 0;
        }
    }
    if (__builtin_expect(refused < 0 && filled == (1u << d.nparams) - 1, 1)) return true;
    return complete_binding(f, nargs, kwnames, refused, repeated, filled, out);
}

// Binds the call's arguments to the parameters, in the order of checks the
// interpreter's own argument parsing of compiled methods uses: too many
// positional arguments; the first missing required positional parameter; an
// unexpected or repeated keyword (the first in call order); a missing
// keyword-only argument. `out` gets a reference of its own to each, as a
// frame holds its locals, as it is matched, so before anything that may run
// Python code (the __kwdefaults__ lookup asks a key that is not text; an
// error's message is an allocation, which may start a collection): the
// caller's array and what it points to may be all that holds them
// (functools.partial lends the items of its own tuple, which that code may
// replace). A keyword-only default is taken from __kwdefaults__ as it is now.
// False on error, with nothing held.
static bool bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const Def& d = *f->def;
    if (nargs > static_cast<Py_ssize_t>(d.npositional)) {
        argcount_error(d, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) Py_INCREF(out[i] = args[i]);
    const unsigned filled = (1u << nargs) - 1;
    if (kwnames) return match_keywords<true>(f, args, nargs, kwnames, 0, filled, -1, false, out);
    if (filled == (1u << d.nparams) - 1) return true;
    return complete_binding(f, nargs, kwnames, -1, false, filled, out);
}

PyObject* detail::run_scoped(FunctionObject* f, PyObject* const* bound) {
    GlobalsScope names(f->state, f->globals);
    Call call{f, bound};
    return boundary([&] { return f->def->body(call); });
}

[[gnu::noinline]] PyObject* detail::bound_call(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
    RecursionGuard guard;
    if (!guard.entered()) return nullptr;
    PyObject* callable = reinterpret_cast<PyObject*>(f);
    Py_INCREF(callable);
    PyObject* held[max_params];
    PyObject* result = nullptr;
    if (bind(f, args, nargs, kwnames, held)) {
        const Def& d = *f->def;
        if (test_types(d, held)) result = run_body<detail::def_body>(f, held);
        for (std::size_t i = 0; i < d.nparams; ++i) Py_DECREF(held[i]);
    }
    Py_DECREF(callable);
    return result;
}

const void* Call::data() const { return fn->data; }

py::object Call::defining_class() const {
    PyObject* cls = fn->classcell ? PyCell_GET(fn->classcell) : nullptr;
    if (!cls) raise(PyExc_RuntimeError, "super(): empty __class__ cell");
    return borrow(cls);
}

py::object Call::super() const {
    py::object cls = defining_class();
    PyObject* stack[2] = {cls.ptr(), args[0]};
    return steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PySuper_Type), stack, 2, nullptr));
}

// ---------------------------------------------------------------- type

static int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->code);
    Py_VISIT(f->classcell);
    Py_VISIT(f->globals);
    for (PyObject* v : f->fallback) Py_VISIT(v);
    return 0;
}

static int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->code);
    Py_CLEAR(f->classcell);
    Py_CLEAR(f->globals);
    for (PyObject*& v : f->fallback) Py_CLEAR(v);
    return 0;
}

static void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

static PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// pickle's refusal of an object it cannot pickle.
static PyObject* refuse_pickling(PyObject* self) {
    return PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
}

// Copied and pickled by reference, as a Python function is: its module and
// qualified name, which pickle follows back to this very object or refuses
// (PicklingError) where they lead elsewhere (a property's getter, a class
// method's function, a changed __qualname__); copy gives the function itself.
static PyObject* function_reduce(PyObject* self, PyObject*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return f->qualname ? Py_NewRef(f->qualname) : refuse_pickling(self);
}

static PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // A collection's clear may have dropped the name.
    if (!f->qualname) return PyUnicode_FromFormat("<function at %p>", self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// The module's __name__ when it is text, else "": the code object's file name.
static py::object code_filename(FunctionObject* f) {
    PyObject* name = f->globals ? PyDict_GetItemWithError(f->globals, "__name__"_n) : nullptr;
    if (!name && PyErr_Occurred()) raise_pending();
    if (name && PyUnicode_Check(name)) return borrow(name);
    return py::str("");
}

// The names are set through code.replace, which takes any text: a name that
// UTF-8 cannot encode ("\udc80") is kept as it is.
static PyObject* make_code(FunctionObject* f) {
    const Def& d = *f->def;
    if (!f->name || !f->qualname) raise(PyExc_AttributeError, "function has no name");
    py::object code = steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("", "", 0)));
    std::size_t nkwonly = d.params.size() - d.npositional;
    py::tuple varnames(d.params.size());
    std::size_t slot = 0;
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < d.params.size(); ++i)
            if (d.params[i].keyword_only == (pass == 1)) varnames[slot++] = borrow(d.names[i]);
    py::dict kwargs;
    kwargs["co_argcount"] = py::int_(d.npositional);
    kwargs["co_posonlyargcount"] = py::int_(0);
    kwargs["co_kwonlyargcount"] = py::int_(nkwonly);
    kwargs["co_nlocals"] = py::int_(d.params.size());
    kwargs["co_varnames"] = varnames;
    kwargs["co_filename"] = code_filename(f);
    kwargs["co_name"] = borrow(f->name);
    kwargs["co_qualname"] = borrow(f->qualname);
    return call_with_kwargs(getattr(code, "replace"_n), kwargs).release().ptr();
}

static PyObject* get_code(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->code) {
        PyObject* made = make_code(f);  // runs Python code: another read may have made one meanwhile
        if (f->code)
            Py_DECREF(made);
        else
            f->code = made;
    }
    return Py_NewRef(f->code);
}

static PyObject* get_or_none(PyObject* v) { return Py_NewRef(v ? v : Py_None); }

static PyObject* get_name(PyObject* self, void*) {
    return get_or_none(reinterpret_cast<FunctionObject*>(self)->name);
}
static PyObject* get_qualname(PyObject* self, void*) {
    return get_or_none(reinterpret_cast<FunctionObject*>(self)->qualname);
}
static PyObject* get_doc(PyObject* self, void*) {
    return get_or_none(reinterpret_cast<FunctionObject*>(self)->doc);
}
static PyObject* get_defaults(PyObject* self, void*) {
    return get_or_none(reinterpret_cast<FunctionObject*>(self)->defaults);
}
static PyObject* get_kwdefaults(PyObject* self, void*) {
    return get_or_none(reinterpret_cast<FunctionObject*>(self)->kwdefaults);
}
static PyObject* get_globals(PyObject* self, void*) {
    return get_or_none(reinterpret_cast<FunctionObject*>(self)->globals);
}
static PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}

static int set_text(PyObject** slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}
static int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(&reinterpret_cast<FunctionObject*>(self)->name, value, "__name__");
}
static int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&reinterpret_cast<FunctionObject*>(self)->qualname, value, "__qualname__");
}
static int set_doc(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}
static int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->annotations, Py_XNewRef(value));
    return 0;
}

static PyGetSetDef function_getset[] = {
    {"__name__", entry<get_name>, entry<set_name>, nullptr, nullptr},
    {"__qualname__", entry<get_qualname>, entry<set_qualname>, nullptr, nullptr},
    {"__doc__", entry<get_doc>, entry<set_doc>, nullptr, nullptr},
    {"__defaults__", entry<get_defaults>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", entry<get_kwdefaults>, nullptr, nullptr, nullptr},
    {"__annotations__", entry<get_annotations>, entry<set_annotations>, nullptr, nullptr},
    {"__code__", entry<get_code>, nullptr, nullptr, nullptr},
    {"__globals__", entry<get_globals>, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMethodDef function_methods[] = {
    {"__reduce__", entry<function_reduce>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, slot_entry<function_descr_get>()},
    {Py_tp_dealloc, slot_entry<function_dealloc>()},
    {Py_tp_traverse, slot_entry<function_traverse>()},
    {Py_tp_clear, slot_entry<function_clear>()},
    {Py_tp_repr, slot_entry<function_repr>()},
    {Py_tp_getattro, reinterpret_cast<void*>(PyObject_GenericGetAttr)},
    {Py_tp_setattro, reinterpret_cast<void*>(PyObject_GenericSetAttr)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

static PyType_Spec function_spec = {
    "builtins.native_function", sizeof(FunctionObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots};

// The function type's own type. A heap type answers `__module__` from its
// dict, where the function type keeps the member that gives each function its
// own module; so this type answers that one name for it: "builtins", as the
// interpreter's function type does. Every other read is type's own.
static PyObject* function_type_getattro(PyObject* type, PyObject* name) {
    PyObject* module_key = "__module__"_n;
    if (name == module_key || (PyUnicode_Check(name) && PyUnicode_Compare(name, module_key) == 0))
        return Py_NewRef("builtins"_n.ptr);
    return PyType_Type.tp_getattro(type, name);
}

// type(name, bases, namespace) with the function type among the bases comes
// here, to the most derived metaclass: type's own making of the class, which
// refuses that base as it refuses any that takes no subclasses ("not an
// acceptable base type"). Nothing else is made by this type: the function
// type is its only instance.
static PyObject* function_type_new(PyTypeObject* meta, PyObject* args, PyObject* kwds) {
    PyObject* bases = PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 3 ? PyTuple_GET_ITEM(args, 1) : nullptr;
    if (bases && PyTuple_Check(bases))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i)
            if (Py_TYPE(PyTuple_GET_ITEM(bases, i)) == meta) return PyType_Type.tp_new(meta, args, kwds);
    return PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", meta->tp_name);
}

// The type is held by the function type (its ob_type), as a class holds its
// metaclass: visited here, released by the dealloc inherited from type.
static int function_type_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return PyType_Type.tp_traverse(self, visit, arg);
}

static PyType_Slot function_type_type_slots[] = {
    {Py_tp_getattro, slot_entry<function_type_getattro>()},
    {Py_tp_traverse, slot_entry<function_type_traverse>()},
    {Py_tp_new, slot_entry<function_type_new>()},
    {0, nullptr},
};

static PyType_Spec function_type_type_spec = {
    "builtins.native_function_type", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    function_type_type_slots};

static py::object make_function_type() {
    py::object meta = detail::type_from_spec(function_type_type_spec, reinterpret_cast<PyObject*>(&PyType_Type));
    py::object made = detail::type_from_spec(function_spec);
    // Set here, not given as a member among the type's slots: that would show the entry's
    // address as an attribute of every function.
    auto* type = reinterpret_cast<PyTypeObject*>(made.ptr());
    type->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    type->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
    // Made by type itself, which holds no reference of its own to a static type.
    Py_SET_TYPE(made.ptr(), reinterpret_cast<PyTypeObject*>(meta.release().ptr()));
    return made;
}

static constinit detail::MadeOnce function_type{make_function_type};

bool is_function(py::handle obj) { return Py_TYPE(obj.ptr()) == function_type.published(); }

// ---------------------------------------------------------------- property

namespace {

// The layout of the interpreter's property object (3.11).
struct PropertyLayout {
    PyObject_HEAD
    PyObject* prop_get;
    PyObject* prop_set;
    PyObject* prop_del;
    PyObject* prop_doc;
    PyObject* prop_name;
    int getter_doc;
};

// A property read whose getter is a native function taking the instance
// alone runs the getter's body directly: no getter call through the generic
// call path, no binding. The getter is read at each access, so a getter put
// in place later (property.__init__ called again) is the one that runs.
PyObject* native_property_get(PyObject* self, PyObject* obj, PyObject* type) {
    PyObject* getter = reinterpret_cast<PropertyLayout*>(self)->prop_get;
    if (obj && obj != Py_None && getter && Py_TYPE(getter) == function_type.published()) {
        auto* f = reinterpret_cast<FunctionObject*>(getter);
        const Def& d = *f->def;
        if (d.params.size() == 1 && d.npositional == 1) {
            RecursionGuard guard;
            if (!guard.entered()) return nullptr;
            py::object hold = borrow(getter);     // the body may replace the getter
            py::object hold_obj = borrow(obj);    // and drop the instance's last other holder
            PyObject* const args[1] = {obj};
            return detail::test_types(d, args) ? detail::run_body<detail::def_body>(f, args) : nullptr;
        }
    }
    return PyProperty_Type.tp_descr_get(self, obj, type);
}

// A property is copied as itself (copy's own table names property, which a
// subclass does not reach) and refused by pickle with property's own error,
// not the one for a class that pickle cannot find.
PyObject* property_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* property_reduce_ex(PyObject* self, PyObject*) { return refuse_pickling(self); }

PyMethodDef property_methods[] = {
    {"__copy__", entry<property_copy>, METH_NOARGS, nullptr},
    {"__deepcopy__", entry<property_copy>, METH_O, nullptr},
    {"__reduce_ex__", entry<property_reduce_ex>, METH_O, nullptr},
};

// property's own subclass: instances keep a __dict__ for the __doc__ that
// property.__init__ gives a subclass's instance.
py::object make_native_property_type() {
    py::object made = call(py::handle(reinterpret_cast<PyObject*>(&PyType_Type)), py::str("native_property"),
                           py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyProperty_Type))), py::dict());
    setattr(made, "__module__"_n, "builtins"_n.handle());
    auto* type = reinterpret_cast<PyTypeObject*>(made.ptr());
    for (PyMethodDef& method : property_methods) {
        py::object descriptor = steal(PyDescr_NewMethod(type, &method));
        if (PyObject_SetAttrString(made.ptr(), method.ml_name, descriptor.ptr()) < 0) raise_pending();
    }
    type->tp_descr_get = entry<native_property_get>;
    PyType_Modified(type);
    return made;
}

constinit detail::MadeOnce native_property_type{make_native_property_type};

}  // namespace

py::object property_of(py::handle getter) { return call(native_property_type.get(), getter); }

static PyObject* annotation_text(const char* text) { return PyUnicode_FromString(text); }

// The interned parameter names of a Def, published whole: the Def outlives a
// load that fails while they are made, and an allocation among them may run
// a collection that lets another thread make functions of it meanwhile.
static void publish_names(Def& d) {
    std::vector<py::object> made;
    made.reserve(d.params.size());
    for (const Param& p : d.params) made.push_back(steal(intern(p.name)));
    if (!d.names.empty()) return;
    d.names.reserve(made.size());
    for (py::object& name : made) d.names.push_back(name.release().ptr());
}

py::object make_function(const Def& def, const char* qualname_prefix, std::vector<py::object> given, const void* data,
                         py::handle classcell, detail::ModuleState& module) {
    PyTypeObject* type = function_type.type();
    Def& d = const_cast<Def&>(def);
    if (d.names.empty()) publish_names(d);

    auto* f = PyObject_GC_New(FunctionObject, type);
    if (!f) raise_pending();
    f->vectorcall = def.entry;
    f->def = &def;
    f->data = data;
    f->name = f->qualname = f->module = f->doc = f->defaults = f->kwdefaults = nullptr;
    f->annotations = f->dict = f->code = f->classcell = f->globals = f->weakrefs = nullptr;
    f->state = &module;
    for (PyObject*& v : f->fallback) v = nullptr;
    py::object owner = steal(reinterpret_cast<PyObject*>(f));

    f->name = intern(def.name);
    f->qualname = qualname_prefix ? PyUnicode_FromFormat("%s.%s", qualname_prefix, def.name) : intern(def.name);
    if (!f->qualname) raise_pending();
    f->module = detail::module_name(module).release().ptr();
    f->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
    if (!f->doc) raise_pending();
    f->globals = Py_NewRef(detail::names_dict(module));
    f->state = &module;
    f->classcell = Py_XNewRef(classcell.ptr());

    std::size_t next_given = 0;
    py::list positional_defaults;
    py::dict keyword_defaults;
    py::dict annotations;
    for (std::size_t i = 0; i < def.params.size(); ++i) {
        const Param& p = def.params[i];
        py::object value;
        switch (p.fallback) {
            case Default::Required: break;
            case Default::None: value = py::none(); break;
            case Default::True: value = py::bool_(true); break;
            case Default::False: value = py::bool_(false); break;
            case Default::Given:
                if (next_given >= given.size()) throw std::logic_error("missing default value");
                value = given[next_given++];
                break;
        }
        if (value) {
            if (p.keyword_only) {
                keyword_defaults[borrow(d.names[i])] = value;
            } else {
                positional_defaults.append(value);
                f->fallback[i] = value.release().ptr();
            }
        }
        if (p.annotation) annotations[borrow(d.names[i])] = steal(annotation_text(p.annotation));
    }
    if (def.returns) annotations["return"] = steal(annotation_text(def.returns));
    if (positional_defaults.size()) f->defaults = steal(PyList_AsTuple(positional_defaults.ptr())).release().ptr();
    if (keyword_defaults.size()) f->kwdefaults = keyword_defaults.release().ptr();
    f->annotations = annotations.release().ptr();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return owner;
}

}  // namespace rt
