// The module's listing, orvantide/base: a Python rendering of what the
// module does, line for line, compiled in (CMake makes listing_text.hpp from
// it). The traceback entries name its lines (listed.hpp gives each), and
// the module registers it with linecache so that tracebacks and debuggers
// show them.
#pragma once

#include <Python.h>

#include <cstddef>

#include "listed.hpp"
#include "listing_text.hpp"

namespace orvantide {

inline constexpr std::size_t listing_size = sizeof listing_text - 1;

// Puts the listing into linecache's cache under the file name of the
// traceback entries, unless it holds that name already, and makes the
// entries' frame globals, whose loader gives the listing once the cache is
// cleared. An import must not fail for it, so a failure of the Exception
// family is cleared; returns -1 only with another exception
// (KeyboardInterrupt) set.
int register_listing();

}  // namespace orvantide
