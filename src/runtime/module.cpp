#include "module.hpp"

#include "boundary.hpp"

namespace rt {

namespace {

// One module per shared object, bound to the first interpreter that loads it.
PyObject* the_module = nullptr;
PyObject*& the_dict = detail::loaded_dict;
PyObject*& the_builtins = detail::builtins_dict;
bool executed = false;
int64_t interpreter_id = -1;

thread_local PyObject* scoped_dict = nullptr;

PyObject* names_dict() {
    PyObject* dict = detail::scoped_calls != 0 && scoped_dict ? scoped_dict : the_dict;
    if (!dict) raise(PyExc_RuntimeError, "module names read outside of the module's functions");
    return dict;
}

}  // namespace

namespace detail {

PyObject* loaded_dict = nullptr;
int scoped_calls = 0;
PyObject* builtins_dict = nullptr;

py::object global_lookup(Name name) {
    PyObject* dict = names_dict();
    PyObject* value = PyDict_GetItemWithError(dict, name);
    std::uint64_t builtins_version = 0;
    if (!value && !PyErr_Occurred() && the_builtins) {
        value = PyDict_GetItemWithError(the_builtins, name);
        builtins_version = version_of(the_builtins);
    }
    if (!value) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr);
        raise_pending();
    }
    if (name.cache) *name.cache = {dict, version_of(dict), builtins_version, value};
    return borrow(value);
}

PyObject* enter_globals(PyObject* globals) {
    PyObject* previous = scoped_dict;
    scoped_dict = globals;
    ++scoped_calls;
    return previous;
}

void leave_globals(PyObject* previous) {
    scoped_dict = previous;
    --scoped_calls;
}

}  // namespace detail

py::handle module_dict() { return py::handle(names_dict()); }

py::object module_name() {
    PyObject* dict = detail::scoped_calls != 0 && scoped_dict ? scoped_dict : the_dict;
    PyObject* name = dict ? PyDict_GetItemWithError(dict, "__name__"_n) : nullptr;
    if (!name) {
        if (PyErr_Occurred()) raise_pending();
        return py::str("");
    }
    return borrow(name);
}

void set_global(const char* name, py::handle value) {
    if (PyDict_SetItem(the_dict, py::handle(intern(name)).ptr(), value.ptr()) < 0) raise_pending();
}

py::object import_module(const char* name) { return steal(PyImport_ImportModule(name)); }

void import(const char* name) {
    py::str full(name);
    py::object top = steal(PyImport_ImportModuleLevelObject(full.ptr(), the_dict, nullptr, nullptr, 0));
    std::string first(name);
    first = first.substr(0, first.find('.'));
    set_global(first.c_str(), top);
}

// `from module import name`: the attribute of the module, else a submodule
// already imported under that name, else the interpreter's ImportError.
void import_from(const char* module, const char* name) {
    py::str full(module);
    py::object attr_name = borrow(intern(name));
    py::tuple fromlist = py::make_tuple(attr_name);
    py::object mod =
        steal(PyImport_ImportModuleLevelObject(full.ptr(), the_dict, nullptr, fromlist.ptr(), 0));
    PyObject* value = nullptr;
    if (_PyObject_LookupAttr(mod.ptr(), attr_name.ptr(), &value) < 0) raise_pending();
    if (!value) {
        PyObject* pkgname = PyObject_GetAttrString(mod.ptr(), "__name__");
        if (pkgname && PyUnicode_Check(pkgname)) {
            py::object fullname = steal(PyUnicode_FromFormat("%U.%U", pkgname, attr_name.ptr()));
            value = PyImport_GetModule(fullname.ptr());
            if (!value && PyErr_Occurred()) {
                Py_DECREF(pkgname);
                raise_pending();
            }
        }
        PyErr_Clear();
        if (!value) {
            py::object owner = steal(pkgname ? pkgname : PyUnicode_FromString("<unknown module name>"));
            PyObject* path = PyModule_GetFilenameObject(mod.ptr());
            py::object message;
            if (!path || !PyUnicode_Check(path)) {
                PyErr_Clear();
                message = steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                                     attr_name.ptr(), owner.ptr()));
                PyErr_SetImportError(message.ptr(), pkgname ? owner.ptr() : nullptr, nullptr);
            } else {
                message = steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", attr_name.ptr(),
                                                     owner.ptr(), path));
                PyErr_SetImportError(message.ptr(), pkgname ? owner.ptr() : nullptr, path);
            }
            Py_XDECREF(path);
            raise_pending();
        }
        Py_XDECREF(pkgname);
    }
    py::object bound = steal(value);
    set_global(name, bound);
}

static ModuleDefinition::Exec module_exec = nullptr;

ModuleDefinition::ModuleDefinition(const char* name, Exec exec) {
    module_exec = exec;
    slots_[0] = {Py_mod_create, reinterpret_cast<void*>(&ModuleDefinition::create)};
    slots_[1] = {Py_mod_exec, reinterpret_cast<void*>(&ModuleDefinition::exec)};
    slots_[2] = {0, nullptr};
    def_.m_base = PyModuleDef_HEAD_INIT;
    def_.m_name = name;
    def_.m_size = 0;
    def_.m_slots = slots_;
}

PyObject* ModuleDefinition::init() { return PyModuleDef_Init(&def_); }

PyObject* ModuleDefinition::create(PyObject* module_spec, PyModuleDef*) {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id == -1) {
        interpreter_id = current;
    } else if (interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (the_module) return Py_NewRef(the_module);
    PyObject* name = PyObject_GetAttrString(module_spec, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    the_module = Py_NewRef(module);
    return module;
}

int ModuleDefinition::exec(PyObject* module) {
    if (executed) {
        PyErr_Format(PyExc_ImportError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     PyModule_GetName(module));
        return -1;
    }
    the_dict = PyModule_GetDict(module);
    if (!the_builtins) {
        PyObject* builtins = PyImport_ImportModule("builtins");
        if (!builtins) return -1;
        the_builtins = PyModule_GetDict(builtins);  // kept alive by the interpreter
        Py_DECREF(builtins);
    }
    executed = true;
    PyObject* ok = boundary([] {
        module_exec();
        return py::object();
    });
    if (!ok) {
        // A failed load leaves nothing behind: a later import starts afresh.
        // Functions it made (a class recorded by a base class) keep the dict.
        executed = false;
        the_dict = nullptr;
        Py_CLEAR(the_module);
        return -1;
    }
    Py_DECREF(ok);
    return 0;
}

}  // namespace rt
