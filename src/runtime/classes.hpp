// Class building as a class statement does it: metaclass and namespace as the
// statement finds them (what types.prepare_class gives), then __module__,
// __qualname__, __annotations__ and the members in body order, then the metaclass call, so that __init_subclass__,
// abstract base classes, enumerations and record decorators behave as they
// do for classes written in Python.
#pragma once

#include "function.hpp"

namespace rt {

class ClassBuilder {
public:
    ClassBuilder(const char* name, py::tuple bases = py::tuple(), detail::ModuleState& module = detail::this_module);

    // A class attribute, in body order.
    ClassBuilder& attr(const char* name, py::handle value);
    // A declared field: `name: "type text"`, optionally `= value`.
    ClassBuilder& field(const char* name, const char* type_text);
    ClassBuilder& field(const char* name, const char* type_text, py::handle value);

    // A method; `given` are the Default::Given values, evaluated now.
    ClassBuilder& method(const Def& def, std::vector<py::object> given = {}, const void* data = nullptr);
    // A method wrapped by a decorator found among the module's names or the
    // builtins (staticmethod, classmethod, property, abstractmethod).
    ClassBuilder& method(Name decorator, const Def& def, std::vector<py::object> given = {},
                         const void* data = nullptr);

    // The metaclass call; the new class.
    py::object build();

    const char* name() const { return name_; }
    detail::ModuleState& module() const { return *module_; }

private:
    void set(const char* name, py::handle value);
    py::object function(const Def& def, std::vector<py::object> given, const void* data);

    const char* name_;
    detail::ModuleState* module_;
    py::tuple bases_;
    py::object meta_, namespace_, kwds_, annotations_, cell_;
};

// class <name>(str, Enum) with text members in order; Enum is read from the
// module's names.
namespace detail {
py::object text_enum(ModuleState& m, const char* name,
                     std::initializer_list<std::pair<const char*, const char*>> members);
}
inline py::object text_enum(const char* name, std::initializer_list<std::pair<const char*, const char*>> members) {
    return detail::text_enum(detail::this_module, name, members);
}

// The built class handed to the module's `dataclass`, with no options.
py::object dataclass(ClassBuilder& builder);

}  // namespace rt
