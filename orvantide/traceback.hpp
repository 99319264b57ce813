// Traceback entries: the frames the module adds to an exception leaving one
// of its methods or its import-time body, shown as file "orvantide/base".
#pragma once

#include <Python.h>

namespace orvantide {

// Adds an entry named `name` at `line` to the pending exception. If the code
// object or the frame cannot be made, that MemoryError replaces the pending
// exception and -1 is returned; 0 otherwise.
int add_traceback_entry(const char* name, int line);

// The same, returning NULL, so failure paths can `return add_traceback(...)`.
inline PyObject* add_traceback(const char* name, int line) {
    add_traceback_entry(name, line);
    return nullptr;
}

}  // namespace orvantide
