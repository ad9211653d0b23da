// The caches behind getattr(), setattr(), call_method() and Method: what the
// interpreter's own attribute reads, assignments and method lookups do,
// remembered per place and type version as its specialised reads do.
#include "call.hpp"

#include <cstdint>

static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000,
              "the instance-value and dict layouts read here are the 3.11 ones");

namespace rt::detail {

// The entry whose key is `name` itself among keys of text, -1 when none is.
static Py_ssize_t entry_in(KeysHead* keys, PyObject* name) {
    UnicodeEntry* entries = unicode_entries(keys);
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i)
        if (entries[i].me_key == name) return i;
    return -1;
}

Py_ssize_t entry_of(PyObject* dict, PyObject* name) {
    auto* keys = reinterpret_cast<KeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    return keys->dk_kind == general_keys ? -1 : entry_in(keys, name);
}

bool text_keys(PyObject* dict) {
    auto* keys = reinterpret_cast<KeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    return keys->dk_kind != general_keys;
}

Py_ssize_t shared_keys_length(PyTypeObject* tp) {
    auto* keys = reinterpret_cast<KeysHead*>(reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys);
    return keys ? keys->dk_nentries : -1;
}

namespace {

// The slot of `name` in the shared keys of tp's instances, -1 when it has none.
Py_ssize_t shared_slot(PyTypeObject* tp, PyObject* name) {
    if (!PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT) || !PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE)) return -1;
    auto* keys = reinterpret_cast<KeysHead*>(reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys);
    if (!keys || keys->dk_kind != split_keys) return -1;
    if (Py_ssize_t slot = entry_in(keys, name); slot >= 0) return slot;
    // Attribute names are interned as they are set; an equal text that is not
    // the same object is looked for all the same.
    UnicodeEntry* entries = unicode_entries(keys);
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        PyObject* key = entries[i].me_key;
        if (key && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name) == 0) return i;
    }
    return -1;
}

// Where tp's instances keep their own attributes; None also for a dict at the
// end of a variable-size object, left to the full read.
Own own_of(PyTypeObject* tp) {
    if (PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT)) return Own::Managed;
    return tp->tp_dictoffset > 0 ? Own::AtOffset : Own::None;
}

// Where `name` stands in obj's made dict, -1 when it has none made or the name is elsewhere.
Py_ssize_t hint_of(PyObject* obj, Own own, PyObject* name) {
    PyObject* dict = own_dict(obj, own);
    return dict ? entry_of(dict, name) : -1;
}

// The read the interpreter gives a class that defines __getattr__: the type's
// __getattribute__, then __getattr__ when that finds nothing. Known from a
// class of that kind made once; null until then.
getattrofunc getattr_hook = nullptr;

getattrofunc find_getattr_hook() {
    if (!getattr_hook) {
        // type("hook", (), {"__getattr__": None}): the name alone sets the slot.
        PyObject* cls = nullptr;
        if (PyObject* ns = Py_BuildValue("{sO}", "__getattr__", Py_None)) {
            cls = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O", "hook", ns);
            Py_DECREF(ns);
        }
        if (!cls) {
            PyErr_Clear();  // no shortcut: the full read stays
            return nullptr;
        }
        getattr_hook = reinterpret_cast<PyTypeObject*>(cls)->tp_getattro;
        Py_DECREF(cls);
    }
    return getattr_hook;
}

// Whether tp reads as the generic read does, __getattr__ asked only for what
// that read does not find: the hook, and __getattribute__ the generic one.
bool reads_through_hook(PyTypeObject* tp) {
    if (!getattr_hook || tp->tp_getattro != getattr_hook) return false;
    PyObject* own = _PyType_Lookup(tp, "__getattribute__"_n);
    return own && Py_IS_TYPE(own, &PyWrapperDescr_Type) &&
           reinterpret_cast<PyWrapperDescrObject*>(own)->d_wrapped == reinterpret_cast<void*>(PyObject_GenericGetAttr);
}

// What a read or method lookup of `name` finds on tp: the class attribute (or
// null), the version tag it was found under, and whether tp reads its
// instances generically or through the __getattr__ hook. False when tp has
// no valid tag once both lookups are made.
struct TypeLookup {
    PyObject* descr;
    unsigned int tag;
    bool generic, hooked;
};

bool look_up(PyTypeObject* tp, PyObject* name, TypeLookup& t) {
    if (tp->tp_getattro != PyObject_GenericGetAttr) find_getattr_hook();  // may run code: before any lookup
    t.descr = _PyType_Lookup(tp, name);  // gives the type a version tag
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
    t.tag = tp->tp_version_tag;
    t.generic = tp->tp_getattro == PyObject_GenericGetAttr;
    t.hooked = !t.generic && reads_through_hook(tp);
    return valid_tag(tp, t.tag);  // else changed by a key's comparison in that lookup
}

void remember(AttrSite& a, PyObject* obj, PyObject* name) {
    a.version = 0;
    a.name = name;
    if (!PyUnicode_CheckExact(name)) return;
    PyTypeObject* tp = Py_TYPE(obj);
    TypeLookup t;
    if (!look_up(tp, name, t)) return;
    const auto [descr, tag, generic, hooked] = t;
    a.kind = AttrSite::Generic;  // unless a shortcut is found below
    a.descr = nullptr;
    a.hooked = hooked;
    const Own own = own_of(tp);
    if (!generic && !hooked) {
    } else if (descr && is_data_descriptor(descr)) {
        // Only a data descriptor comes before the instance's own attributes.
        // Its __get__ failing would ask a hooked type's __getattr__: left to the full read.
        if (generic) {
            a.kind = AttrSite::Descriptor;
            a.descr = descr;
        }
    } else if (Py_ssize_t slot = descr ? -1 : shared_slot(tp, name); slot >= 0) {
        a.kind = AttrSite::InstanceValue;
        a.index = slot;
    } else if (own != Own::None) {
        a.kind = AttrSite::InstanceDict;
        a.own = own;
        a.descr = descr;
        a.index = hint_of(obj, own, name);
    }
    a.version = tag;
}

// A function of a module (`base64.b64encode`): its value in the module's
// dict, when the module type itself has nothing of that name.
void remember_module_function(MethodSite& m, PyObject* module, PyObject* name, PyObject* found) {
    PyObject* dict = PyModule_GetDict(module);
    // As the interpreter, only a dict whose keys are all text is trusted: a
    // lookup in any other may run a key's __eq__, every time.
    if (!dict || !text_keys(dict) || !PyUnicode_CheckExact(name) || _PyType_Lookup(&PyModule_Type, name)) return;
    if (PyDict_GetItemWithError(dict, name) != found) {  // text keys only: no Python code runs
        PyErr_Clear();
        return;
    }
    m.kind = MethodSite::ModuleAttr;
    m.descr = found;
    m.module_dict = dict;
    m.dict_version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

void remember_method(MethodSite& m, PyObject* obj, PyObject* name) {
    if (!PyUnicode_CheckExact(name)) return;
    PyTypeObject* tp = Py_TYPE(obj);
    TypeLookup t;
    if (!look_up(tp, name, t)) return;
    const auto [descr, tag, generic, hooked] = t;
    const Own own = own_of(tp);
    m.own = own;
    m.slot = -1;
    m.descr = descr;
    m.version = tag;
    if ((!generic && !hooked) || (own == Own::None && tp->tp_dictoffset != 0)) {
        m.kind = MethodSite::Lookup;  // the full lookup, without looking for a shortcut again
        return;
    }
    if (own == Own::Managed) {
        m.slot = shared_slot(tp, name);
        m.nentries = PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE) ? shared_keys_length(tp) : -1;
    }
    if (!descr) {
        // Only the instance's own attribute can be found.
        m.kind = own == Own::None ? MethodSite::Lookup : MethodSite::Own;
        m.hint = hint_of(obj, own, name);
        return;
    }
    m.kind = descriptor_kind(descr);
    if (own == Own::Managed && m.slot < 0 && m.nentries < 0) m.kind = MethodSite::Lookup;
    // A descriptor's __get__ failing would ask a hooked type's __getattr__: left to the full lookup.
    if (hooked && (m.kind == MethodSite::Data || m.kind == MethodSite::Bound)) m.kind = MethodSite::Lookup;
}

}  // namespace

py::object method_lookup(PyObject* obj, PyObject* name, MethodSite& m, bool& unbound) {
    PyObject* found = nullptr;
    unbound = _PyObject_GetMethod(obj, name, &found) != 0;
    py::object callable = steal(found);
    m.version = 0;
    m.name = name;
    m.kind = MethodSite::Lookup;
    if (Py_TYPE(obj) == &PyModule_Type && !unbound)
        remember_module_function(m, obj, name, found);
    else
        remember_method(m, obj, name);
    return callable;
}

py::object own_method(PyObject* obj, PyObject* name, MethodSite& m, bool& unbound) {
    py::object callable = plain_method_lookup(obj, name, unbound);
    if (valid_tag(Py_TYPE(obj), m.version)) {
        Py_ssize_t hint = hint_of(obj, m.own, name);
        if (hint >= 0) m.hint = hint;
    }
    return callable;
}

py::object method_at(PyObject* obj, PyObject* name, MethodSite& m, bool& unbound) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (m.name == name) {
        if (m.kind == MethodSite::ModuleAttr) {
            if (tp == &PyModule_Type && PyModule_GetDict(obj) == m.module_dict &&
                reinterpret_cast<PyDictObject*>(m.module_dict)->ma_version_tag == m.dict_version)
                return borrow(m.descr);
        } else if (valid_tag(tp, m.version)) {
            if (m.kind == MethodSite::Own) {
                if (PyObject* dict = own_dict(obj, m.own)) {
                    if (PyObject* value = hinted_item(dict, name, m.hint)) return borrow(value);
                } else if (m.own == Own::Managed && m.slot >= 0) {
                    if (PyObject** values = instance_values(obj))
                        if (PyObject* value = values[m.slot]) return borrow(value);
                }
                return own_method(obj, name, m, unbound);
            }
            if (m.kind == MethodSite::Lookup) return plain_method_lookup(obj, name, unbound);
            if (descriptor_kind(m.descr) == m.kind) {
                if (m.kind == MethodSite::Data) return descriptor_get(m.descr, obj);
                bool none_own = true;
                if (m.own == Own::Managed) {
                    if (PyObject** values = instance_values(obj))
                        none_own = m.slot >= 0 ? values[m.slot] == nullptr : shared_keys_length(tp) == m.nentries;
                    else if (PyObject* dict = managed_dict(obj))
                        return method_after_own_dict(obj, dict, name, m, unbound);
                } else if (m.own == Own::AtOffset) {
                    if (PyObject* dict = own_dict(obj, Own::AtOffset))
                        return method_after_own_dict(obj, dict, name, m, unbound);
                }
                if (!none_own) return plain_method_lookup(obj, name, unbound);
                if (m.kind == MethodSite::Unbound) {
                    unbound = true;
                    return borrow(m.descr);
                }
                if (m.kind == MethodSite::Plain) return borrow(m.descr);
                return descriptor_get(m.descr, obj);  // its __get__ may change the type: held
            }
        }
    }
    return method_lookup(obj, name, m, unbound);
}

py::object method_after_own_dict(PyObject* obj, PyObject* dict, PyObject* name, MethodSite& m, bool& unbound) {
    // As the interpreter's lookup does it: the class attribute held and its
    // kind told before the instance's dict is looked in (a key's comparison
    // may run code).
    py::object descr = borrow(m.descr);
    const MethodSite::Kind kind = m.kind;
    descrgetfunc get = Py_TYPE(descr.ptr())->tp_descr_get;
    py::object held = borrow(dict);
    if (PyObject* own = PyDict_GetItemWithError(dict, name)) return borrow(own);
    if (PyErr_Occurred()) raise_pending();
    if (kind == MethodSite::Unbound) {
        unbound = true;
        return descr;
    }
    if (get) return steal(get(descr.ptr(), obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
    return descr;
}

// The full read of a hooked type's instance, the dict entry where the name
// now stands kept for the next read.
static py::object hooked_read(PyObject* obj, PyObject* name, AttrSite& a) {
    py::object value = generic_getattr(obj, name);
    // The read may have run code that changed the type or this place's entry.
    if (a.name == name && valid_tag(Py_TYPE(obj), a.version) && a.kind == AttrSite::InstanceDict)
        if (Py_ssize_t entry = hint_of(obj, a.own, name); entry >= 0) a.index = entry;
    return value;
}

py::object getattr_slow(PyObject* obj, PyObject* name, AttrSite& a) {
    if (a.name == name && valid_tag(Py_TYPE(obj), a.version)) {
        if (a.hooked) return hooked_read(obj, name, a);
        switch (a.kind) {
            case AttrSite::InstanceDict:
                if (PyObject* dict = own_dict(obj, a.own)) return getattr_after_own_dict(obj, dict, name, a);
                break;
            case AttrSite::InstanceValue:
                if (PyObject** values = instance_values(obj))
                    if (PyObject* value = values[a.index]) return borrow(value);
                break;
            case AttrSite::Descriptor:
                if (is_data_descriptor(a.descr)) return descriptor_get(a.descr, obj);
                return getattr_lookup(obj, name, a);  // its type changed: found anew
            case AttrSite::Generic: break;
        }
        return generic_getattr(obj, name);
    }
    return getattr_lookup(obj, name, a);
}

py::object getattr_lookup(PyObject* obj, PyObject* name, AttrSite& a) {
    py::object value = steal(PyObject_GetAttr(obj, name));
    remember(a, obj, name);
    return value;
}

py::object getattr_after_own_dict(PyObject* obj, PyObject* dict, PyObject* name, AttrSite& a) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (a.descr && is_data_descriptor(a.descr)) return getattr_lookup(obj, name, a);  // its type changed
    // As the interpreter's read does it: the class attribute held and its
    // __get__ taken before the instance's dict is looked in.
    py::object descr = borrow(a.descr);
    descrgetfunc get = descr ? Py_TYPE(descr.ptr())->tp_descr_get : nullptr;
    py::object held = borrow(dict);
    if (PyObject* value = PyDict_GetItemWithError(dict, name)) {
        py::object found = borrow(value);
        if (valid_tag(tp, a.version) && a.name == name) a.index = entry_of(dict, name);
        return found;
    }
    if (PyErr_Occurred()) raise_pending();
    if (get) return steal(get(descr.ptr(), obj, reinterpret_cast<PyObject*>(tp)));
    if (descr) return descr;
    PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'", tp->tp_name, name);
    return steal(attribute_error_context(obj, name));
}

void setattr_slow(PyObject* obj, PyObject* name, PyObject* value, SetSite& s) {
    PyTypeObject* tp = Py_TYPE(obj);
    // The type's own assignment, as PyObject_SetAttr calls it for an interned name.
    setattrofunc set = tp->tp_setattro;
    int r = set && PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name) ? set(obj, name, value)
                                                                                : PyObject_SetAttr(obj, name, value);
    if (r < 0) raise_pending();
    tp = Py_TYPE(obj);
    if (s.name == name && valid_tag(tp, s.version)) return;  // nothing more to keep for this type
    s.version = 0;
    s.name = name;
    s.own = Own::None;
    if (tp->tp_setattro != PyObject_GenericSetAttr || !PyUnicode_CheckExact(name)) return;
    PyObject* descr = _PyType_Lookup(tp, name);
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return;
    if (!descr || !Py_TYPE(descr)->tp_descr_set) s.own = own_of(tp);
    s.descr = descr;
    s.version = tp->tp_version_tag;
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
