// The module's listing, orvantide/base: a Python rendering of what the
// module does, line for line, compiled in (listing_facts.py makes
// listing_text.hpp of it). The traceback entries name its lines (listed.hpp
// gives each), and the module registers it with linecache so that
// tracebacks and debuggers show them.
#pragma once

#include <Python.h>

#include <cstddef>

#include "listed.hpp"
#include "listing_text.hpp"

namespace orvantide {

inline constexpr std::size_t listing_size = sizeof listing_text - 1;

// Puts the listing into linecache's cache under the file name of the
// traceback entries, unless it holds that name already, and wraps the
// module's __loader__ and __spec__.loader in a loader whose get_source
// gives the listing, which linecache asks once its cache no longer holds it
// (listing.cpp). An import must not fail for either, so a failure of the
// Exception family is cleared; returns -1 only with another exception
// (KeyboardInterrupt) set.
int register_listing(PyObject* module);

}  // namespace orvantide
