// The masking rule, one for the lines the module prints and the
// connection-status message alike.
//
// Every secret is hidden wherever it stands quoted (with the escapes a
// string's repr gives it, also as a repr of a repr or a JSON text escapes
// it), and, when it is at least eight characters long, also bare and in
// each of those escaped forms without quotes. The string a line shows as
// the value of a field or key whose name marks a credential
// (credential_names.hpp), or that the line's objects declare secret, is
// hidden too, quotes and all, whatever value was read for it elsewhere.
// Each stretch of the text that holds secrets, overlapping or not, becomes
// one "***" (one "'***'" where it holds a quoted form). Then the password
// of every "//user:password@" (also escaped, as "%2F%2Fuser:password@")
// becomes "***". Every secret is found in one pass over the text.
#pragma once

#include <Python.h>

namespace orvantide {

// `text` under the masking rule, for the exact strs in `secrets` (an
// iterable of them: a list or a set, or NULL for none) and the names in
// `declared` (a set of strs, or NULL for none). New reference, or NULL with
// an exception set.
PyObject* mask_text(PyObject* text, PyObject* secrets, PyObject* declared = nullptr);

}  // namespace orvantide
