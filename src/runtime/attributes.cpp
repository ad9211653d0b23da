// The attribute cache behind getattr(): what the interpreter's own attribute
// read does, remembered per type version as its specialised reads do.
#include "call.hpp"

#include <cstdint>

static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000,
              "the instance-value layout read here is the 3.11 one");

namespace rt::detail {

namespace {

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

// The slot of `name` in the shared keys of tp's instances, -1 when it has none.
Py_ssize_t shared_slot(PyTypeObject* tp, PyObject* name) {
    if (!PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT) || !PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE)) return -1;
    auto* keys = reinterpret_cast<KeysHead*>(reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys);
    if (!keys || keys->dk_kind != split_keys) return -1;
    auto* entries = reinterpret_cast<UnicodeEntry*>(reinterpret_cast<char*>(keys + 1) +
                                                    (std::size_t{1} << keys->dk_log2_index_bytes));
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i)
        if (entries[i].me_key == name) return i;
    // Attribute names are interned as they are set; an equal text that is not
    // the same object is looked for all the same.
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        PyObject* key = entries[i].me_key;
        if (key && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name) == 0) return i;
    }
    return -1;
}

void remember(AttrCache& a, PyObject* obj, PyObject* name) {
    a.version = 0;
    if (!PyUnicode_CheckExact(name)) return;
    PyTypeObject* tp = Py_TYPE(obj);
    PyObject* descr = _PyType_Lookup(tp, name);  // gives the type a version tag
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return;
    a.kind = AttrCache::Generic;  // unless a shortcut is found below
    if (tp->tp_getattro != PyObject_GenericGetAttr) {
    } else if (descr) {
        // Only a data descriptor comes before the instance's own attributes.
        if (is_data_descriptor(descr)) {
            a.kind = AttrCache::Descriptor;
            a.descr = descr;
        }
    } else if (Py_ssize_t slot = shared_slot(tp, name); slot >= 0) {
        a.kind = AttrCache::InstanceValue;
        a.index = slot;
    }
    a.version = tp->tp_version_tag;
}

}  // namespace

bool text_keys(PyObject* dict) {
    auto* keys = reinterpret_cast<KeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    return keys->dk_kind != general_keys;
}

Py_ssize_t shared_keys_length(PyTypeObject* tp) {
    auto* keys = reinterpret_cast<KeysHead*>(reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys);
    return keys ? keys->dk_nentries : -1;
}

namespace {

// A function of a module (`base64.b64encode`): its value in the module's
// dict, when the module type itself has nothing of that name.
void remember_module_function(MethodCache& m, PyObject* module, PyObject* name, PyObject* found) {
    PyObject* dict = PyModule_GetDict(module);
    // As the interpreter, only a dict whose keys are all text is trusted: a
    // lookup in any other may run a key's __eq__, every time.
    if (!dict || !text_keys(dict) || !PyUnicode_CheckExact(name) || _PyType_Lookup(&PyModule_Type, name)) return;
    if (PyDict_GetItemWithError(dict, name) != found) {  // text keys only: no Python code runs
        PyErr_Clear();
        return;
    }
    m.kind = MethodCache::ModuleAttr;
    m.descr = found;
    m.module_dict = dict;
    m.dict_version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

void remember_method(MethodCache& m, PyObject* obj, PyObject* name) {
    m.version = 0;
    if (!PyUnicode_CheckExact(name)) return;
    PyTypeObject* tp = Py_TYPE(obj);
    PyObject* descr = _PyType_Lookup(tp, name);  // gives the type a version tag
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return;
    if (!descr || tp->tp_getattro != PyObject_GenericGetAttr) {
        m.kind = MethodCache::Lookup;  // the full lookup, without looking for a shortcut again
        m.version = tp->tp_version_tag;
        return;
    }
    m.kind = descriptor_kind(descr);
    if (PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT)) {
        m.dict = MethodCache::Managed;
        m.slot = shared_slot(tp, name);
        m.nentries = PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE) ? shared_keys_length(tp) : -1;
        if (m.slot < 0 && m.nentries < 0) m.kind = MethodCache::Lookup;
    } else if (tp->tp_dictoffset > 0) {
        m.dict = MethodCache::AtOffset;
    } else if (tp->tp_dictoffset == 0) {
        m.dict = MethodCache::NoDict;
    } else {
        m.kind = MethodCache::Lookup;  // a dict at the end of a variable-size object
    }
    m.descr = descr;
    m.version = tp->tp_version_tag;
}

}  // namespace

py::object method_lookup(PyObject* obj, Name name, bool& unbound) {
    PyObject* found = nullptr;
    unbound = _PyObject_GetMethod(obj, name, &found) != 0;
    py::object callable = steal(found);
    if (MethodCache* m = name.method) {
        m->version = 0;
        m->kind = MethodCache::Unbound;
        if (Py_TYPE(obj) == &PyModule_Type && !unbound)
            remember_module_function(*m, obj, name, found);
        else
            remember_method(*m, obj, name);
    }
    return callable;
}

py::object getattr_lookup(py::handle obj, Name name) {
    py::object value = steal(PyObject_GetAttr(obj.ptr(), name));
    if (name.attr) remember(*name.attr, obj.ptr(), name);
    return value;
}

// What PyObject_GetAttr adds to an AttributeError of a failed read: the name
// and the object, unless the error has them already. Always null.
PyObject* attribute_error_context(PyObject* obj, PyObject* name) {
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (PyErr_GivenExceptionMatches(value, PyExc_AttributeError)) {
        auto* error = reinterpret_cast<PyAttributeErrorObject*>(value);
        if (!error->name && !error->obj) {
            if (PyObject_SetAttrString(value, "name", name) < 0 || PyObject_SetAttrString(value, "obj", obj) < 0) {
                Py_XDECREF(type);
                Py_XDECREF(value);
                Py_XDECREF(traceback);
                return nullptr;
            }
        }
    }
    PyErr_Restore(type, value, traceback);
    return nullptr;
}

py::object descriptor_get(PyObject* descr, PyObject* obj) {
    py::object held = borrow(descr);  // its getter may change the type
    return steal(Py_TYPE(descr)->tp_descr_get(descr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

}  // namespace rt::detail
