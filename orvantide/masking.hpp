// The masking rule, one for the lines the module prints and the
// connection-status message alike.
//
// Every secret is hidden wherever it stands quoted (with the escapes a
// string's repr gives it), and, when it is at least eight characters long,
// also bare and escaped without quotes; each stretch of the text that holds
// secrets, overlapping or not, becomes one "***" (one "'***'" where it holds
// a secret's repr, quotes and all). Then the password of
// every "//user:password@" (also escaped, as "%2F%2Fuser:password@")
// becomes "***".
#pragma once

#include <Python.h>

namespace orvantide {

// `text` under the masking rule, for the exact strs in `secrets` (a list or
// a set, or NULL for none). New reference, or NULL with an exception set.
PyObject* mask_text(PyObject* text, PyObject* secrets);

}  // namespace orvantide
