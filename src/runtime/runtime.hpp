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
