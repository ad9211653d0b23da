#include "module.hpp"

#include "boundary.hpp"

#include <cstring>

namespace rt {

namespace {

// Only the module whose call set it reads it: code of another module running
// meanwhile on this thread (an import the call makes) keeps its own dict.
thread_local detail::ScopedNames scoped;

PyObject* scoped_or_own(const detail::ModuleState& m) {
    return detail::scoped_calls != 0 && scoped.module == &m && scoped.dict ? scoped.dict : m.dict;
}

}  // namespace

namespace detail {

int scoped_calls = 0;

PyObject* names_dict(ModuleState& m) {
    PyObject* dict = scoped_or_own(m);
    if (!dict) raise(PyExc_RuntimeError, "module names read outside of the module's functions");
    return dict;
}

py::object global_lookup(ModuleState& m, Name name) {
    PyObject* dict = names_dict(m);
    PyObject* value = PyDict_GetItemWithError(dict, name);
    // The version the name was missing at: a key of the builtins that is not
    // text may run code, which may bind the name in the module meanwhile.
    const std::uint64_t version = version_of(dict);
    std::uint64_t builtins_version = 0;
    PyObject* builtins = m.builtins;
    if (!value && !PyErr_Occurred() && builtins) {
        value = PyDict_GetItemWithError(builtins, name);
        builtins_version = version_of(builtins);
    }
    if (!value) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr);
        raise_pending();
    }
    // Kept only where the interpreter keeps it: the dicts read have text keys alone.
    if (name.cache) {
        if (text_keys(dict) && (builtins_version == 0 || text_keys(builtins)))
            *name.cache = {dict, version, builtins_version, value};
        else
            name.cache->dict = nullptr;
    }
    return borrow(value);
}

ScopedNames enter_globals(const ModuleState* m, PyObject* globals) {
    ScopedNames previous = scoped;
    scoped = {m, globals};
    ++scoped_calls;
    return previous;
}

void leave_globals(ScopedNames previous) {
    scoped = previous;
    --scoped_calls;
}

py::object module_name(ModuleState& m) {
    PyObject* dict = scoped_or_own(m);
    PyObject* name = dict ? PyDict_GetItemWithError(dict, "__name__"_n) : nullptr;
    if (!name) {
        if (PyErr_Occurred()) raise_pending();
        return py::str("");
    }
    return borrow(name);
}

void add_traceback_entry(const ModuleState& m, PyObject* qualname) {
    if (!PyErr_Occurred() || !m.file || !qualname || !PyUnicode_Check(qualname)) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    py::object name = borrow(qualname);  // a collection during the entry's making may rename the function
    const char* name_text = PyUnicode_AsUTF8(name.ptr());
    const char* file_text = name_text ? PyUnicode_AsUTF8(m.file) : nullptr;
    if (!file_text) PyErr_Clear();  // a name UTF-8 cannot write: no entry
    PyErr_Restore(type, value, trace);
    if (file_text) _PyTraceback_Add(name_text, file_text, 0);
}

void set_global(ModuleState& m, const char* name, py::handle value) {
    if (PyDict_SetItem(m.dict, py::handle(intern(name)).ptr(), value.ptr()) < 0) raise_pending();
}

}  // namespace detail

py::object import_module(const char* name) { return steal(PyImport_ImportModule(name)); }

void detail::import(ModuleState& m, const char* name) {
    py::str full(name);
    py::object top = steal(PyImport_ImportModuleLevelObject(full.ptr(), m.dict, nullptr, nullptr, 0));
    const char* dot = std::strchr(name, '.');
    py::object first = steal(dot ? PyUnicode_FromStringAndSize(name, dot - name) : PyUnicode_FromString(name));
    PyUnicode_InternInPlace(&first.ptr());
    if (PyDict_SetItem(m.dict, first.ptr(), top.ptr()) < 0) raise_pending();
}

// `from module import name`: the attribute of the module, else a submodule
// already imported under that name, else the interpreter's ImportError.
void detail::import_from(ModuleState& m, const char* module, const char* name) {
    py::str full(module);
    py::object attr_name = borrow(intern(name));
    py::tuple fromlist = py::make_tuple(attr_name);
    py::object mod =
        steal(PyImport_ImportModuleLevelObject(full.ptr(), m.dict, nullptr, fromlist.ptr(), 0));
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
    set_global(m, name, bound);
}

detail::ModuleState* detail::loaded_modules = nullptr;

ModuleDefinition::ModuleDefinition(const char* name, Exec exec, detail::ModuleState& state, const char* text_begin,
                                   const char* text_end)
    : state_(&state) {
    state.exec = exec;
    // Run as the module's file is loaded (the loader serialises loads): the
    // module published whole, so that a walk of the list on another thread
    // sees it complete or not at all.
    state.text_begin = text_begin;
    state.text_end = text_end;
    state.loaded_before = detail::loaded_modules;
    __atomic_store_n(&detail::loaded_modules, &state, __ATOMIC_RELEASE);
    slots_[0] = {Py_mod_create, slot_entry<&ModuleDefinition::create>()};
    slots_[1] = {Py_mod_exec, slot_entry<&ModuleDefinition::exec>()};
    slots_[2] = {0, nullptr};
    def_.m_base = PyModuleDef_HEAD_INIT;
    def_.m_name = name;
    def_.m_size = 0;
    def_.m_slots = slots_;
}

static PyObject* initialise(PyModuleDef* def) { return PyModuleDef_Init(def); }

PyObject* ModuleDefinition::init() noexcept { return entry<initialise>(&def_); }

detail::ModuleState& ModuleDefinition::state_of(PyModuleDef* def) {
    return *reinterpret_cast<ModuleDefinition*>(def)->state_;
}

namespace {

// The interpreter the runtime first executed a module in, told by an object of
// its own that the runtime holds (its dict of modules), so that no later
// interpreter can have it: one made after that one was finalized in the same
// process (an embedding's second initialisation) has a dict of its own.
PyObject* first_interpreter_modules = nullptr;

bool in_first_interpreter() {
    PyObject* modules = PyImport_GetModuleDict();
    if (!first_interpreter_modules) first_interpreter_modules = Py_NewRef(modules);
    return modules == first_interpreter_modules;
}

}  // namespace

PyObject* ModuleDefinition::create(PyObject* module_spec, PyModuleDef* def) {
    detail::ModuleState& m = state_of(def);
    // Everything the runtime keeps (its types, caches, the modules' names) is
    // the main interpreter's: no other may load a native module.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into the main interpreter.");
        return nullptr;
    }
    // Always a new module: after a load that succeeded, exec refuses it, and
    // the refused import (the import system fills in the attributes of what
    // create gives) leaves the loaded module as it was. A module made for a
    // load that failed before it executed is not used again.
    PyObject* name = PyObject_GetAttrString(module_spec, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    if (!m.executed) Py_XSETREF(m.module, Py_NewRef(module));
    return module;
}

int ModuleDefinition::exec(PyObject* module) {
    PyModuleDef* def = PyModule_GetDef(module);
    if (!def) return -1;
    detail::ModuleState& m = state_of(def);
    if (m.executed) {
        PyErr_Format(PyExc_ImportError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     PyModule_GetName(module));
        return -1;
    }
    // Nor one initialised after the interpreter it first ran in has ended
    // (an embedding's second initialisation): what it keeps is that one's.
    if (!in_first_interpreter()) {
        PyErr_Format(PyExc_ImportError,
                     "Module '%s' cannot be loaded: the interpreter the native modules first ran in has ended. "
                     "Re-initialisation is not supported.",
                     PyModule_GetName(module));
        return -1;
    }
    PyObject* ok = boundary([&] {
        load(m, module);
        return py::object();
    });
    if (!ok) {
        // A failed load leaves nothing behind: a later import starts afresh.
        // Functions it made (a class recorded by a base class) keep the dict.
        m.executed = false;
        m.dict = nullptr;
        ++detail::scoped_calls;
        Py_CLEAR(m.module);
        return -1;
    }
    Py_DECREF(ok);
    return 0;
}

void ModuleDefinition::load(detail::ModuleState& m, PyObject* module) {
    m.dict = PyModule_GetDict(module);
    if (!m.file) {
        // Set by the import before the module executes; kept for the life of the interpreter.
        PyObject* file = PyDict_GetItemWithError(m.dict, "__file__"_n);
        if (file && PyUnicode_Check(file)) m.file = Py_NewRef(file);
        if (PyErr_Occurred()) raise_pending();
    }
    Py_XSETREF(m.builtins, Py_NewRef(PyEval_GetBuiltins()));
    m.executed = true;
    m.exec();
}

}  // namespace rt
