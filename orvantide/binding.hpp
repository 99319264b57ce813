// Argument binding shared by the five methods: positional values first, then
// keywords matched to the remaining parameters, with a TypeError text of the
// module's own for each kind of wrong call.
#pragma once

#include <Python.h>

#include <span>

#include "method.hpp"

namespace orvantide {

// Binds the vector-form arguments to `method`'s parameters. `defaults` holds
// the values of the optional parameters, in order. On success `bound` (one
// slot per parameter: BoundArguments of the method's record) holds one
// borrowed value per parameter and the result is 0; otherwise -1 with the
// TypeError (or the error of a keyword comparison) set and no entry added.
int bind_arguments(Method& method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject* const* defaults, std::span<PyObject*> bound);

}  // namespace orvantide
