// The two ways the module reaches names outside itself as the listing's code
// would: a global name, looked up as the method bodies do, and an import, as
// the import statements make it. Both run against the module's namespace
// (state.hpp).
#pragma once

#include <Python.h>

namespace orvantide {

// Raises NameError "name '<name>' is not defined"; returns NULL.
PyObject* name_not_defined(PyObject* name);

// Looks a module-level name up as the methods' bodies do: the module
// namespace, then the builtins module. New reference, or NULL with NameError
// (or the error of a failed lookup) set.
PyObject* lookup_global(PyObject* name);

// Imports `path` as the module's import statements do: absolutely, through
// the import function itself. With an empty `fromlist` the top package is
// returned, as for `import a.b`. New reference, or NULL with the error set.
PyObject* import_module(PyObject* path, PyObject* fromlist);

}  // namespace orvantide
