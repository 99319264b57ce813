// Keeping secrets out of what the module prints and records. Three rules,
// each applied to the whole text (rules.def holds their tables):
//
// 1. Declared secrets: what the objects say is secret (LangChain's
//    lc_secrets, pydantic's SecretStr and SecretBytes, the connector's
//    password) and the values their records show under a credential's
//    name that pass the shape gate, found by a walk from the model and the
//    toolkit (declared_walk.cpp), hidden wherever they stand, in every escaped form.
// 2. Names: a value the text shows under a credential's name, hidden where
//    it stands when its shape says it could be one (names.cpp).
// 3. Formats: provider tokens, authentication schemes' credentials,
//    private-key blocks and URL passwords, hidden wherever they stand
//    (formats.cpp).
//
// A value hidden by rule two alone is hidden only there. Each stretch that
// holds secrets, however many and overlapping, becomes one "***" (one
// "'***'" where it was a quoted string).
#pragma once

#include <Python.h>

#include <cstddef>

namespace orvantide {

// `text` under the three rules, for the exact strs in `secrets` (an
// iterable of them, or NULL for none) and the names in `declared` (a set
// of strs, or NULL). New reference, or NULL with an exception set.
PyObject* mask_text(PyObject* text, PyObject* secrets, PyObject* declared = nullptr);

// The string form of `object` under the three rules, with the secrets
// declared by the `roots` (the model, then the toolkit) and by `object`,
// and by everything they show. When the walk for them stops at its bounds
// the text is withheld: a note says so in its place. New reference, or
// NULL with an exception set.
PyObject* text_without_secrets(PyObject* object, PyObject* const* roots, size_t count);

}  // namespace orvantide
