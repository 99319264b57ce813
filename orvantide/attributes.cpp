// Attribute reads that expect nothing to be there.
#include "attributes.hpp"

#include "compat.hpp"
#include "ref.hpp"

namespace orvantide {

int class_attribute(PyTypeObject* type, PyObject* name, PyObject** value) {
    *value = nullptr;
    Ref mro = Ref::borrow(type->tp_mro);
    if (!mro) {
        return 0;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        Ref base = Ref::borrow(PyTuple_GET_ITEM(mro.get(), i));
        Ref dict = Ref::steal(type_dict(reinterpret_cast<PyTypeObject*>(base.get())));
        if (!dict) {
            continue;  // a class not made ready yet holds nothing
        }
        // The raw entry from the class dict, with no __get__ applied. It is borrowed, so a new
        // reference is taken before dict is released.
        PyObject* found = PyDict_GetItemWithError(dict.get(), name);
        if (found != nullptr) {
            *value = Py_NewRef(found);
            return 1;
        }
        if (PyErr_Occurred()) {
            return -1;
        }
    }
    return 0;
}

int class_defines(PyTypeObject* type, PyObject* name) {
    PyObject* value;
    int found = class_attribute(type, name, &value);
    Py_XDECREF(value);
    return found;
}

int optional_attribute(PyObject* object, PyObject* name, PyObject** value) {
#if ORVANTIDE_BUILT_FOR_3_15_ON
    return PyObject_GetOptionalAttr(object, name, value);
#else
    *value = nullptr;
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset == 0) {
        PyObject* defined;
        int found = class_attribute(type, name, &defined);
        Py_XDECREF(defined);
        if (found <= 0) {
            return found;
        }
    }
    *value = PyObject_GetAttr(object, name);
    if (*value != nullptr) {
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return -1;
    }
    PyErr_Clear();
    return 0;
#endif
}

}  // namespace orvantide
