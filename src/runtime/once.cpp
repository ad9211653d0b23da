#include "once.hpp"

#include <cstring>

namespace rt::detail {

PyObject* MadeOnce::make_now() {
    py::object made = make_();
    // Nothing between the test and the store runs Python code, so no other thread runs between
    // them: the first making to end publishes. A later one's object is dropped on return (which
    // may run Python code), after the published one was read.
    if (!value_) value_ = made.release().ptr();
    return value_;
}

py::object type_from_spec(PyType_Spec& layout, PyObject* base) {
    py::object made = steal(PyType_FromSpecWithBases(&layout, base));
    auto* type = reinterpret_cast<PyTypeObject*>(made.ptr());
    type->tp_name = std::strrchr(type->tp_name, '.') + 1;
    return made;
}

}  // namespace rt::detail
