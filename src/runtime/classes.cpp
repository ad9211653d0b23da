/*
 * Assembles a Python class in the steps of a class statement. The constructor settles the
 * metaclass and its namespace, the chained calls then write into that namespace at once, and
 * build() passes the result to the metaclass, so call order is body order. Methods share one cell,
 * which stays empty until build() runs. The enum and dataclass helpers are short runs of the same
 * sequence.
 */
#include "classes.hpp"

#include "module.hpp"

namespace rt {

// The name is kept as a pointer, not copied, so its text must outlive the builder.
ClassBuilder::ClassBuilder(const char* name, py::tuple bases, detail::ModuleState& module)
    : name_(name), module_(&module), bases_(std::move(bases)) {
    // What types.prepare_class(name, bases) gives, computed as the class
    // statement computes it: the most derived metaclass of the bases, and the
    // namespace its __prepare__ makes (a plain dict when it has none).
    PyTypeObject* first = bases_.empty() ? &PyType_Type : Py_TYPE(PyTuple_GET_ITEM(bases_.ptr(), 0));
    // For bases (str, Enum) the start is type, and Enum's metaclass wins as the more derived.
    // Metaclasses with no common winner give null with TypeError set. The result is a borrowed
    // reference.
    PyTypeObject* winner = _PyType_CalculateMetaclass(first, bases_.ptr());
    if (!winner) raise_pending();
    meta_ = borrow(reinterpret_cast<PyObject*>(winner));
    PyObject* prepare = nullptr;
    if (_PyObject_LookupAttr(meta_.ptr(), "__prepare__"_n, &prepare) < 0) raise_pending();
    namespace_ = prepare ? call(steal(prepare), py::str(name), bases_) : py::dict();
    kwds_ = py::dict();
    set("__module__", detail::module_name(module));
    set("__qualname__", py::str(name));
}

void ClassBuilder::set(const char* name, py::handle value) { setitem(namespace_, borrow(intern(name)), value); }

ClassBuilder& ClassBuilder::attr(const char* name, py::handle value) {
    set(name, value);
    return *this;
}

ClassBuilder& ClassBuilder::field(const char* name, const char* type_text) {
    // Made on the first field only, so a class without fields gets no __annotations__. The
    // namespace holds this same dict, so later fields need no second set.
    if (!annotations_) {
        annotations_ = py::dict();
        set("__annotations__", annotations_);
    }
    setitem(annotations_, borrow(intern(name)), py::str(type_text));
    return *this;
}

ClassBuilder& ClassBuilder::field(const char* name, const char* type_text, py::handle value) {
    if (!annotations_) {
        annotations_ = py::dict();
        set("__annotations__", annotations_);
    }
    set(name, value);
    setitem(annotations_, borrow(intern(name)), py::str(type_text));
    return *this;
}

py::object ClassBuilder::function(const Def& def, std::vector<py::object> given, const void* data) {
    // One cell serves all the methods, since the metaclass call fills just the one passed as
    // __classcell__.
    if (!cell_) cell_ = steal(PyCell_New(nullptr));
    return make_function(def, name_, std::move(given), data, cell_, *module_);
}

ClassBuilder& ClassBuilder::method(const Def& def, std::vector<py::object> given, const void* data) {
    set(def.name, function(def, std::move(given), data));
    return *this;
}

ClassBuilder& ClassBuilder::method(Name decorator, const Def& def, std::vector<py::object> given,
                                   const void* data) {
    // Looked up before the function is made, as Python evaluates a decorator before its def.
    py::object wrap = detail::global_in(*module_, decorator);
    py::object fn = function(def, std::move(given), data);
    py::object wrapped = wrap.ptr() == reinterpret_cast<PyObject*>(&PyProperty_Type) ? property_of(fn) : call(wrap, fn);
    set(def.name, wrapped);
    return *this;
}

py::object ClassBuilder::build() {
    // Methods find their class through the cell, as zero-argument super() does.
    if (cell_) set("__classcell__", cell_);
    py::tuple args = py::make_tuple(py::str(name_), bases_, namespace_);
    return steal(PyObject_Call(meta_.ptr(), args.ptr(), kwds_.ptr()));
}

py::object detail::text_enum(ModuleState& m, const char* name,
                             std::initializer_list<std::pair<const char*, const char*>> members) {
    ClassBuilder builder(name, py::make_tuple(global_in(m, "str"_n), global_in(m, "Enum"_n)), m);
    for (auto [member, value] : members) builder.attr(member, py::str(value));
    return builder.build();
}

// Entries added with field() become dataclass fields, because the standard decorator reads
// __annotations__; those from attr() stay plain class attributes.
py::object dataclass(ClassBuilder& builder) {
    return call(detail::global_in(builder.module(), "dataclass"_n), builder.build());
}

}  // namespace rt
