// Process-wide state and the global name lookup that runs against it.
#include "state.hpp"

namespace orvantide {

ProcessState state;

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

}  // namespace orvantide
