// The shared runtime of every extension module.
#pragma once

#include "boundary.hpp"
#include "call.hpp"
#include "checks.hpp"
#include "classes.hpp"
#include "flow.hpp"
#include "function.hpp"
#include "generator.hpp"
#include "module.hpp"
#include "names.hpp"

namespace rt {

// Enumeration.MEMBER of a module-level enumeration (or any class named in the
// module), both read at the moment of use: member<"Versions", "LATEST">().
template <fixed_string E, fixed_string M>
py::object member() {
    return class_attr<M>(global(Name{interned<E>()}));
}

}  // namespace rt
