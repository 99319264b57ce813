// Building a str from pieces in one allocation.
#pragma once

#include <Python.h>

#include <cstddef>

namespace orvantide {

// The `count` strings at `pieces` joined with nothing between them, or NULL
// with an exception set.
PyObject* join_texts(PyObject* const* pieces, size_t count);

}  // namespace orvantide
