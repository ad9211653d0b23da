// The shape every cloud action but the deploy shares, written once: a module
// declares its row (class, transaction, parameters, request keys, result form)
// and VELMOR_CLOUD_ACTION makes it an extension module whose class holds the
// one method `action`, run by the engine below with the row as its data.
//
// One call of `action`: the arguments are bound and the text parameters tested
// (the runtime does both before the body runs); the credentials payload is
// taken; `execute_transaction` is looked up; the request is built ("data" as
// Base64 text, then the row's keys in the row's own order, each holding the
// argument of that name unchanged); the transaction is sent; the reply is
// turned into the row's result form.
#pragma once

#include "runtime.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace cloud {

using namespace rt;

enum class Form {
    ReplyRecord,     // the row's record built by keyword from the whole reply
    DetailsRecord,   // the row's record built by keyword from the reply's "details"
    DetailsMapping,  // the reply's "details" itself, which must be a dict or none
    True,            // the reply is dropped unread
};

struct Result {
    Form form;
    const char* record;    // class imported from velmor.cloud.models.base, or none
    const char* declared;  // the declared result's text
    Type enforced;         // exact type enforced on return
};

constexpr Result reply_record(const char* record) { return {Form::ReplyRecord, record, record, Type::Any}; }
constexpr Result details_record(const char* record) { return {Form::DetailsRecord, record, record, Type::Any}; }
constexpr Result details_mapping() { return {Form::DetailsMapping, nullptr, "dict[str, Any]", Type::Dict}; }
constexpr Result returns_true() { return {Form::True, nullptr, "bool", Type::Any}; }

// A text that may be left out: sent as it is, none by default, never tested.
constexpr Param optional_text(const char* name) { return Param(name, "str | None", Default::None); }
// A flag: keyword-only, sent without conversion.
constexpr Param flag(const char* name, Default fallback) { return Param(name, "bool", fallback).kw(); }

struct Row {
    const char* class_name;
    const char* transaction;
    std::vector<Param> params;         // after the instance, in declared order
    std::vector<const char*> request;  // keys after "data", in the order sent
    Result result;
};

// base64.b64encode(payload()).decode("utf-8"): the bytes a request carries as
// text. The module's `base64`, read at the moment of use, encodes; the payload
// is made once b64encode is looked up, as the written call makes it.
template <class F>
py::object base64_text_of(F&& payload) {
    PyObject* const utf8 = interned<"utf-8">();
    py::object encoded = Method(global("base64"_n), "b64encode"_n)(payload());
    // bytes.decode("utf-8") is this very decoder; only other types are asked.
    if (PyBytes_CheckExact(encoded.ptr()))
        return steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()), nullptr));
    return call_method(encoded, "decode"_n, utf8);
}

inline py::object base64_text(py::handle payload) {
    return base64_text_of([&] { return payload; });
}

namespace detail {

// A row with its names interned and each request key tied to the position of
// its parameter among the bound arguments; made once, when the module loads.
struct Prepared {
    const Row* row = nullptr;
    PyObject* transaction = nullptr;
    PyObject* record = nullptr;
    mutable GlobalCache record_cache;
    std::vector<std::pair<PyObject*, std::size_t>> keys;
};

inline Prepared prepare(const Row& row) {
    Prepared p;
    p.row = &row;
    p.transaction = intern(row.transaction);
    if (row.result.record) p.record = intern(row.result.record);
    for (const char* key : row.request) {
        std::size_t i = 0;
        while (i < row.params.size() && std::strcmp(row.params[i].name, key) != 0) ++i;
        if (i == row.params.size()) throw std::logic_error("a request key of the row names no parameter");
        p.keys.emplace_back(intern(key), i + 1);  // the instance comes first
    }
    return p;
}

inline py::object action(Call& c) {
    const Prepared& p = *static_cast<const Prepared*>(c.data());
    py::handle self = c.self();
    py::object payload = call_method(self, "_credentials_data"_n);
    Method execute(self, "execute_transaction"_n);
    py::object request = steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(1 + p.keys.size())));
    setitem(request, "data"_n.handle(), base64_text(payload));
    for (const auto& [key, index] : p.keys) setitem(request, key, c[index]);
    py::object reply = execute(p.transaction, request);
    switch (p.row->result.form) {
        case Form::ReplyRecord: {
            py::object record = global(Name{p.record, &p.record_cache});
            return call_with_dict_of(record, reply);
        }
        case Form::DetailsRecord: {
            py::object record = global(Name{p.record, &p.record_cache});
            return call_with_dict_of(record, getitem(reply, "details"_n.handle()));
        }
        case Form::DetailsMapping:
            return getitem(reply, "details"_n.handle());  // dict or none, enforced on return
        case Form::True:
            break;
    }
    return py::bool_(true);
}

inline Def action_def(const Row& row) {
    std::vector<Param> params{Param("self")};
    params.insert(params.end(), row.params.begin(), row.params.end());
    return Def("action", body<action>, std::move(params), row.result.declared, row.result.enforced);
}

}  // namespace detail

// The module's top-level code: its imports in order, then the class.
inline void load(const Row& row) {
    static const Def def = detail::action_def(row);
    static detail::Prepared prepared;
    import("base64");
    if (row.result.record)
        import_from("velmor.cloud.models.base", row.result.record);
    else if (row.result.form == Form::DetailsMapping)
        import_from("typing", "Any");
    import_from("velmor.cloud.services.actions.base", "CloudActionBase");
    prepared = detail::prepare(row);
    ClassBuilder action_class(row.class_name, py::make_tuple(global("CloudActionBase"_n)));
    action_class.method(def, {}, &prepared);
    set_global(row.class_name, action_class.build());
}

}  // namespace cloud

// The extension module of one row: PyInit_<short_name>.
#define VELMOR_CLOUD_ACTION(short_name, row)                        \
    static void velmor_cloud_action_exec() { ::cloud::load(row); } \
    VELMOR_MODULE(short_name, velmor_cloud_action_exec)
