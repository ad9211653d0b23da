// Module definition (multi-phase initialisation, bound to one interpreter,
// executed once) and module-level names, read from the module's dict at the
// moment of use as Python code reads a global.
#pragma once

#include "names.hpp"

namespace rt {

namespace detail {
extern PyObject* loaded_dict;    // the dict of the module's successful (or current) load
extern int scoped_calls;         // calls running with a dict of their own, on any thread
extern PyObject* builtins_dict;  // the builtins' dict, once a module has executed
py::object global_lookup(Name name);
inline std::uint64_t version_of(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
}  // namespace detail

// The value of a module-level name: the module's dict, then the builtins;
// NameError when neither has it. Read at the moment of use, as Python code
// reads a global; the value found last is kept until either dict changes.
inline py::object global(Name name) {
    const GlobalCache* c = name.cache;
    PyObject* dict = detail::loaded_dict;
    if (c && c->dict == dict && detail::scoped_calls == 0 && dict && c->version == detail::version_of(dict) &&
        (c->builtins_version == 0 || c->builtins_version == detail::version_of(detail::builtins_dict)))
        return borrow(c->value);
    return detail::global_lookup(name);
}

// Binds a module attribute.
void set_global(const char* name, py::handle value);

// The dict names are read from (the running function's own: a function made
// by a load that failed keeps reading the dict it was made with) and its
// __name__ (valid once the module is executing).
py::handle module_dict();
py::object module_name();

namespace detail {
PyObject* enter_globals(PyObject* globals);
void leave_globals(PyObject* previous);
}  // namespace detail

// For the duration of one native call or generator step, module names are
// read from `globals`. Costs a comparison unless a function of a failed load
// is running somewhere.
class GlobalsScope {
public:
    explicit GlobalsScope(PyObject* globals)
        : scoped_(globals != detail::loaded_dict || detail::scoped_calls != 0) {
        if (scoped_) previous_ = detail::enter_globals(globals);
    }
    ~GlobalsScope() {
        if (scoped_) detail::leave_globals(previous_);
    }
    GlobalsScope(const GlobalsScope&) = delete;
    GlobalsScope& operator=(const GlobalsScope&) = delete;

private:
    bool scoped_;
    PyObject* previous_ = nullptr;
};

// A value made on first use under the interpreter lock alone. A C++ static
// initialiser must never run Python code (an import, a call, even an
// allocation that starts a collection): its guard stays held while the
// interpreter switches threads, and a second thread waiting on it holds the
// interpreter lock: both hang. Declare it `static Lazy x;` (constant
// initialised, no guard); two threads racing keep the first value made.
class Lazy {
public:
    constexpr Lazy() = default;
    template <class Make>
    py::handle get(Make&& make) {
        if (!value_) {
            py::object made = make();
            if (!value_) value_ = made.release().ptr();
        }
        return py::handle(value_);
    }

private:
    PyObject* value_ = nullptr;  // kept for the life of the interpreter the module is bound to
};

// `import name`: binds the top-level package under its own name.
void import(const char* name);
// `from module import name`, one statement of its own: a missing module or
// name fails as the interpreter's own import does.
void import_from(const char* module, const char* name);

// The interpreter's import of a module by dotted name, binding nothing.
py::object import_module(const char* name);

class ModuleDefinition {
public:
    using Exec = void (*)();
    ModuleDefinition(const char* name, Exec exec);
    PyObject* init();

private:
    static PyObject* create(PyObject* module_spec, PyModuleDef* def);
    static int exec(PyObject* module);

    PyModuleDef def_{};
    PyModuleDef_Slot slots_[3]{};
};

}  // namespace rt

// Defines the initialisation export PyInit_<short_name> of one extension
// module; `exec` is the module's top-level code.
#define VELMOR_MODULE(short_name, exec)                                          \
    static ::rt::ModuleDefinition velmor_module_definition_(#short_name, exec); \
    PyMODINIT_FUNC PyInit_##short_name() { return velmor_module_definition_.init(); }
