// Declared-result checks, unpacking into a fixed number of values, and the
// `**` of a value that must be a mapping.
#pragma once

#include "function.hpp"

#include <array>

namespace rt {

// A declared result of text, integer, list or mapping type: the value must be
// exactly of that type or none, else TypeError "Expected %s, got %.200s".
py::object expect(Type type, py::object value);

// Unpacks exactly n values (a list or tuple read directly, anything else
// iterated), else ValueError "too many values to unpack (expected %zd)" or
// "need more than %zd value%.1s to unpack".
void unpack(py::handle value, py::object* out, std::size_t n);

template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
    std::array<py::object, N> out;
    unpack(value, out.data(), N);
    return out;
}

// for key, value in mapping.items(): fn(key, value). A plain dict is walked in
// place (no view, iterator or pair per item), with the two checks its items
// iterator makes; anything else through its items() method and unpack's rules.
template <class F>
void for_each_item(py::handle mapping, F&& fn) {
    PyObject* d = mapping.ptr();
    if (!PyDict_CheckExact(d)) {
        for_each(call_method(mapping, "items"_n), [&](py::handle item) {
            auto pair = unpack<2>(item);
            fn(static_cast<py::handle>(pair[0]), static_cast<py::handle>(pair[1]));
        });
        return;
    }
    py::object held = borrow(d);
    const Py_ssize_t size = PyDict_GET_SIZE(d);
    Py_ssize_t position = 0, remaining = size;
    PyObject *key, *value;
    for (;;) {
        if (PyDict_GET_SIZE(d) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        if (!PyDict_Next(d, &position, &key, &value)) return;
        if (remaining-- == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
        py::object k = borrow(key), v = borrow(value);
        fn(static_cast<py::handle>(k), static_cast<py::handle>(v));
    }
}

// The keyword arguments of `callable(**value)`, made as the interpreter makes
// them: a dict is copied; any other mapping is read through its keys() and
// items; anything else ("%U argument after ** must be a mapping, not %.200s")
// and a key given twice ("%U got multiple values for keyword argument '%S'")
// are refused with the interpreter's messages, the callable named as it names
// it. None is refused with "argument after ** must be a mapping, not NoneType".
py::dict kwargs_from(py::handle callable, py::handle value);
// The same for a value the caller gives up (a call's result): a dict held by
// nothing else is used as it is, with no copy.
py::dict kwargs_from(py::handle callable, py::object&& value);

// dict(**value) of a value the caller gives up, with kwargs_from's rules; its
// keys are then tested as a call tests its keywords: text (a subclass too),
// else "keywords must be strings".
py::dict dict_unpacked(py::object&& value);

// callable(**value), with kwargs_from's rules.
py::object call_unpacked(py::handle callable, py::handle value);
py::object call_unpacked(py::handle callable, py::object&& value);

// callable(**dict(value)): a record built from a reply, which takes any value
// the dict constructor takes (another mapping, a sequence of key-value pairs);
// none is refused as kwargs_from refuses it.
py::object call_with_dict_of(py::handle callable, py::handle value);
py::object call_with_dict_of(py::handle callable, py::object&& value);

// {**value, ...}: the entries of value merged into a dict being built, as a
// dict display merges them ("'%.200s' object is not a mapping").
void merge_display(py::handle dict, py::handle value);

// The `name=value` after `**mapping` in a call of callable: kwargs (made by
// kwargs_from) already holding the name is refused as the interpreter refuses
// it ("%U got multiple values for keyword argument '%S'").
void add_keyword(py::handle kwargs, py::handle callable, Name name, py::handle value);

}  // namespace rt
