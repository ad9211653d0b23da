// Generator objects for generator methods: __next__, send, throw, close,
// __name__ and __qualname__, registered as a collections.abc.Generator.
// Nothing of the body runs before the first request.
#pragma once

#include "module.hpp"
#include "names.hpp"

#include <memory>

namespace rt {

// The suspended state of one generator call. resume() runs the body up to its
// next yield and returns the yielded value, or a null object when the body
// has returned. Objects it keeps must be reported by traverse(), which the
// collector calls: it throws nothing (an override must be noexcept too).
class GeneratorBody {
public:
    virtual ~GeneratorBody() = default;
    virtual py::object resume() = 0;
    virtual int traverse(visitproc, void*) noexcept { return 0; }
};

namespace detail {
py::object make_generator(ModuleState& m, py::handle name, py::handle qualname, std::unique_ptr<GeneratorBody> body);
}
inline py::object make_generator(py::handle name, py::handle qualname, std::unique_ptr<GeneratorBody> body) {
    return detail::make_generator(detail::this_module, name, qualname, std::move(body));
}

}  // namespace rt
