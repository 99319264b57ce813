// The global name lookup and the import call that the method bodies and the
// import statements share.
#include "lookups.hpp"

#include "ref.hpp"
#include "state.hpp"

namespace orvantide {

PyObject* name_not_defined(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

PyObject* lookup_global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(state.module_dict, name);
    if (value != nullptr) {
        return Py_NewRef(value);
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    value = PyObject_GetAttr(state.builtins, name);
    if (value != nullptr) {
        return value;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return nullptr;
    }
    PyErr_Clear();
    return name_not_defined(name);
}

PyObject* import_module(PyObject* path, PyObject* fromlist) {
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) {
        return nullptr;
    }
    // Straight to the import function: a replaced builtins.__import__ is not
    // consulted, and level 0 makes every import absolute.
    return PyImport_ImportModuleLevelObject(path, state.module_dict, locals.get(), fromlist, 0);
}

}  // namespace orvantide
