// The native function type: every function and method of every module.
//
// It binds like a Python function (through an instance it gives a bound
// method), works under staticmethod, classmethod, property and
// abc.abstractmethod, carries the usual function attributes and a __code__
// from which inspect.signature reads the declared signature. Arguments are
// bound before the body runs, with the interpreter's usual messages, then the
// parameters declared as text, mapping or list are tested for their exact type.
#pragma once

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

// The static description of one function: name, parameters, declared result.
struct Def {
    const char* name;
    Body body;
    std::vector<Param> params;
    const char* returns = nullptr;  // declared result text; none: not annotated
    Type result = Type::Any;        // declared result enforced on return
    const char* doc = nullptr;

    Def(const char* n, Body b, std::vector<Param> p, const char* ret = nullptr, Type res = Type::Any,
        const char* d = nullptr);

    std::size_t nparams = 0, npositional = 0, nrequired = 0;
    unsigned tested = 0;  // bit i: parameter i is tested for its exact type
    // The count of arguments of a call that binds them as they come: every
    // parameter positional, none tested (-1: none such).
    std::ptrdiff_t plain = -1;
    // Filled once, whole, when the first function object of this Def is made:
    // empty until then, also after an attempt that failed.
    std::vector<PyObject*> names;
};

struct FunctionObject;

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

}  // namespace rt
