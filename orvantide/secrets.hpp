// The secrets a caller's LangChain objects declare (their `lc_secrets`: the
// names of the attributes that hold API keys), kept out of the lines the
// module prints.
#pragma once

#include <Python.h>

namespace orvantide {

// The string form of `object`, with the value of every secret that one of
// the `owners` declares replaced by "***". Owners that declare none are
// passed over. New reference, or NULL with an exception set.
PyObject* text_without_secrets(PyObject* object, PyObject* const* owners, size_t count);

}  // namespace orvantide
