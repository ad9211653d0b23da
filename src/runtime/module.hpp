// Module definition (multi-phase initialisation, bound to one interpreter,
// executed once) and module-level names, read from the module's dict at the
// moment of use as Python code reads a global.
#pragma once

#include "names.hpp"

namespace rt {

// The value of a module-level name: the module's dict, then the builtins;
// NameError when neither has it.
py::object global(Name name);

// Binds a module attribute.
void set_global(const char* name, py::handle value);

// The module's dict and __name__ (valid once the module is executing).
py::handle module_dict();
py::object module_name();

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
