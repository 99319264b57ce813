// Keeping secrets out of the lines the module prints: the secrets found
// from what a line shows, masked by the one rule of masking.hpp.
#pragma once

#include <Python.h>

namespace orvantide {

// The string form of `object` under the masking rule, for the secrets found
// from `object` and from each of the `roots`: what their LangChain
// declarations (`lc_secrets`, merged over the class's MRO) name, and the
// text values of fields whose names mark a credential, followed through the
// fields of pydantic models (their extra and computed fields included), the
// items of lists, tuples and dicts (their subclasses included) and the
// arguments of exceptions. New reference, or
// NULL with an exception set.
PyObject* text_without_secrets(PyObject* object, PyObject* const* roots, size_t count);

}  // namespace orvantide
