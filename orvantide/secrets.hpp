// Keeping secrets out of what the module prints and records: one masking
// rule for the printed lines and the connection-status message alike.
//
// The rule: every secret is replaced by "***", the longest first, wherever
// it stands quoted (with the escapes a string's repr gives it), and, when it
// is at least eight characters long, also bare and escaped without quotes;
// and the password of every "//user:password@" (also escaped, as
// "%2F%2Fuser:password@") becomes "***".
#pragma once

#include <Python.h>

namespace orvantide {

// `text` under the masking rule, for the exact strs in `secrets` (a list, or
// NULL for none). New reference, or NULL with an exception set.
PyObject* mask_text(PyObject* text, PyObject* secrets);

// The string form of `object` under the masking rule, for the secrets found
// from `object` and from each of the `roots`: what their LangChain
// declarations (`lc_secrets`, merged over the class's MRO) name, and the
// text values of fields whose names mark a credential, followed through the
// fields of pydantic models, the items of lists, tuples and dicts (their
// subclasses included) and the arguments of exceptions. New reference, or
// NULL with an exception set.
PyObject* text_without_secrets(PyObject* object, PyObject* const* roots, size_t count);

}  // namespace orvantide
