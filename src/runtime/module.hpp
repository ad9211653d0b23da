// Module definition (multi-phase initialisation, bound to one interpreter,
// executed once) and module-level names, read from the module's dict at the
// moment of use as Python code reads a global.
#pragma once

#include "names.hpp"

#include <cstdint>

namespace rt {

using ModuleExec = void (*)();

namespace detail {

// What one extension module knows of itself. The runtime is one shared
// library for every module: each module's state is its own object, defined by
// VELMOR_MODULE in the module's source and handed to the runtime by the
// inline functions below.
struct ModuleState {
    PyObject* module = nullptr;
    PyObject* dict = nullptr;  // the dict of the module's successful (or current) load
    bool executed = false;
    ModuleExec exec = nullptr;
    PyObject* file = nullptr;  // __file__ as the import set it, for traceback entries
    // The builtins' dict of the module's interpreter, held, taken when it executes:
    // what a name missing from the module's dict is read from, as a Python
    // function reads its builtins through its own globals.
    PyObject* builtins = nullptr;
    // Where the module's code lies, and the module loaded before it: a thread
    // stopped at exit is held where it stands while one of its frames is a
    // module's or the runtime's (exit.cpp).
    const char* text_begin = nullptr;
    const char* text_end = nullptr;
    ModuleState* loaded_before = nullptr;
};

// The modules loaded in the process, last first (filled as each is loaded,
// before any of its code runs).
extern ModuleState* loaded_modules;

// The state of the module whose source is being compiled (one per shared object).
extern ModuleState this_module;

// Calls running with a dict of their own, on any thread, and one for each
// load that failed: its functions may still run, on the dict they were made
// with. Zero in a process where no load failed: a call tests it alone.
extern int scoped_calls;
py::object global_lookup(ModuleState& m, Name name);
inline std::uint64_t version_of(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

PyObject* names_dict(ModuleState& m);
py::object module_name(ModuleState& m);
void set_global(ModuleState& m, const char* name, py::handle value);
void import(ModuleState& m, const char* name);
void import_from(ModuleState& m, const char* module, const char* name);

// The entry a native function (or generator step) of module m adds to the
// traceback of the error leaving it: the module's file and the function's
// qualified name, as a compiled module's functions show in a traceback.
void add_traceback_entry(const ModuleState& m, PyObject* qualname);

// A module-level name as global() reads it, for the runtime's own code.
inline py::object global_in(ModuleState& m, Name name) {
    const GlobalCache* c = name.cache;
    PyObject* dict = m.dict;
    if (c && c->dict == dict && scoped_calls == 0 && dict && c->version == version_of(dict) &&
        (c->builtins_version == 0 || c->builtins_version == version_of(m.builtins)))
        return borrow(c->value);
    return global_lookup(m, name);
}

// The dict a running call of one module reads names from, on this thread.
struct ScopedNames {
    const ModuleState* module = nullptr;
    PyObject* dict = nullptr;
};
ScopedNames enter_globals(const ModuleState* m, PyObject* globals);
void leave_globals(ScopedNames previous);

}  // namespace detail

// The value of a module-level name: the module's dict, then the builtins;
// NameError when neither has it. Read at the moment of use, as Python code
// reads a global; the value found last is kept until either dict changes.
inline py::object global(Name name) { return detail::global_in(detail::this_module, name); }

// Binds a module attribute.
inline void set_global(const char* name, py::handle value) { detail::set_global(detail::this_module, name, value); }

// The dict names are read from (the running function's own: a function made
// by a load that failed keeps reading the dict it was made with) and its
// __name__ (valid once the module is executing).
inline py::handle module_dict() { return py::handle(detail::names_dict(detail::this_module)); }
inline py::object module_name() { return detail::module_name(detail::this_module); }

// For the duration of one native call or generator step, module names are
// read from `globals`. Costs a comparison unless a load of a module failed.
class GlobalsScope {
public:
    GlobalsScope(const detail::ModuleState* m, PyObject* globals)
        : scoped_(globals != m->dict || detail::scoped_calls != 0) {
        if (scoped_) previous_ = detail::enter_globals(m, globals);
    }
    ~GlobalsScope() {
        if (scoped_) detail::leave_globals(previous_);
    }
    GlobalsScope(const GlobalsScope&) = delete;
    GlobalsScope& operator=(const GlobalsScope&) = delete;

private:
    bool scoped_;
    detail::ScopedNames previous_;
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
inline void import(const char* name) { detail::import(detail::this_module, name); }
// `from module import name`, one statement of its own: a missing module or
// name fails as the interpreter's own import does.
inline void import_from(const char* module, const char* name) {
    detail::import_from(detail::this_module, module, name);
}

// The interpreter's import of a module by dotted name, binding nothing.
py::object import_module(const char* name);

class ModuleDefinition {
public:
    using Exec = ModuleExec;
    ModuleDefinition(const char* name, Exec exec, detail::ModuleState& state, const char* text_begin,
                     const char* text_end);
    PyObject* init() noexcept;

private:
    // The interpreter's entries (made by entry<>): every error, C++ or
    // Python, becomes the pending exception inside them.
    static PyObject* create(PyObject* module_spec, PyModuleDef* def);
    static int exec(PyObject* module);
    static void load(detail::ModuleState& m, PyObject* module);
    static detail::ModuleState& state_of(PyModuleDef* def);

    PyModuleDef def_{};  // first: the definition leads to its ModuleDefinition
    PyModuleDef_Slot slots_[3]{};
    detail::ModuleState* state_;
};

}  // namespace rt

// Defines the module's state and its initialisation export
// PyInit_<short_name>; `exec` is the module's top-level code.
// PyInit_<short_name>; `exec` is the module's top-level code. The linker's
// marks of the module's own code (hidden: each module's are its own) tell
// the runtime where the module's frames lie.
#define VELMOR_MODULE(short_name, exec)                                                                     \
    extern "C" const char __ehdr_start[] __attribute__((visibility("hidden")));                            \
    extern "C" const char etext[] __attribute__((visibility("hidden")));                                   \
    ::rt::detail::ModuleState rt::detail::this_module{};                                                    \
    static ::rt::ModuleDefinition velmor_module_definition_(#short_name, exec, ::rt::detail::this_module,  \
                                                            __ehdr_start, etext);                           \
    PyMODINIT_FUNC PyInit_##short_name() noexcept { return velmor_module_definition_.init(); }
