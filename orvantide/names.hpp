// The strings the module uses, each a member of `names`: built once, at the
// first import, and kept for the life of the process. names.def lists them.
#pragma once

#include <Python.h>

#include "listed.hpp"

namespace orvantide {

struct Names {
#define NAME(member, text) PyObject* member;
#define TEXT(member, text) PyObject* member;
#include "names.def"
#undef NAME
#undef TEXT
};

extern Names names;

// Builds every name not built yet; on failure the ones built so far are kept
// and a later call finishes the job. Returns 0, or -1 with an exception set.
int build_names();

}  // namespace orvantide
