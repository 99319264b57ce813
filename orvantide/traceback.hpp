// Traceback entries: the frames the module adds to an exception leaving one
// of its methods or its import-time body, shown as file "orvantide/base", the listing
// (listing.hpp).
#pragma once

#include <Python.h>

namespace orvantide {

// Adds an entry named `name` at `line` to the pending exception. If the code
// object or the frame cannot be made, that failure (MemoryError, or what the
// Python code that making them can run raised: see traceback.cpp) replaces
// the pending exception and -1 is returned; 0 otherwise.
//
// The code objects are cached by (name, line) for the life of the process,
// and the cache keeps the `name` pointer itself, not a copy: it must point
// to text that lives as long as the process, as string literals do.
int add_traceback_entry(const char* name, int line);

// The same, returning NULL, so failure paths can `return add_traceback(...)`.
inline PyObject* add_traceback(const char* name, int line) {
    add_traceback_entry(name, line);
    return nullptr;
}

}  // namespace orvantide
