// What differs between the CPython versions the module is built for (3.11
// on): the calls 3.12 added, in the form 3.11 offers them. Everything is
// decided when the module is compiled, against the headers of the
// interpreter it is built for.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

namespace orvantide {

// The pending exception, taken out of the thread state (NULL if none).
inline PyObject* take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    // 3.11 keeps type, value and traceback apart; the value, normalized,
    // carries the traceback as 3.12 keeps it.
    PyObject* type;
    PyObject* value;
    PyObject* traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return nullptr;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Makes `exception` (a new reference, taken over; NULL for none) the
// pending one again.
inline void restore_raised_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    if (exception == nullptr) {
        PyErr_Clear();
        return;
    }
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                  PyException_GetTraceback(exception));
#endif
}

// A class's own dict (a new reference).
inline PyObject* type_dict(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(type);
#else
    return Py_XNewRef(type->tp_dict);
#endif
}

// Whether this build is for 3.15 or newer. Builds for 3.12, 3.13 and 3.14
// load under one another (with a warning), so the calls 3.13 added are used
// only in builds for 3.15 on, which load under no older interpreter.
#define ORVANTIDE_BUILT_FOR_3_15_ON (PY_VERSION_HEX >= 0x030F0000)

// What the weak reference `reference` names, borrowed, or NULL once it is
// gone: for a comparison made at once, before any code can run. Builds for
// CPythons before 3.15 read it as the header's own inline reader does, with
// no call.
inline PyObject* weakref_peek(PyObject* reference) {
#if ORVANTIDE_BUILT_FOR_3_15_ON
    PyObject* target;
    PyWeakref_GetRef(reference, &target);  // a weak reference: it cannot fail
    Py_XDECREF(target);                    // alive, and held elsewhere
    return target;
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    PyObject* target = PyWeakref_GET_OBJECT(reference);
#pragma GCC diagnostic pop
    return Py_IsNone(target) ? nullptr : target;
#endif
}

// What the weak reference `reference` names: 1 with `*object` set to a new
// reference, 0 (and NULL) once it is gone. The readers of the borrowed
// target, deprecated in 3.13, are gone in 3.15.
inline int weakref_target(PyObject* reference, PyObject** object) {
#if ORVANTIDE_BUILT_FOR_3_15_ON
    return PyWeakref_GetRef(reference, object);
#else
    *object = Py_XNewRef(weakref_peek(reference));
    return *object != nullptr;
#endif
}

// The code constructor, renamed unstable in 3.12.
inline PyCodeObject* new_code(int argcount, int nlocals, int stacksize, int flags, PyObject* code,
                              PyObject* consts, PyObject* code_names, PyObject* varnames,
                              PyObject* freevars, PyObject* cellvars, PyObject* filename,
                              PyObject* name, PyObject* qualname, int firstlineno,
                              PyObject* linetable, PyObject* exceptiontable) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Code_NewWithPosOnlyArgs(
#else
    return PyCode_NewWithPosOnlyArgs(
#endif
        argcount, 0, 0, nlocals, stacksize, flags, code, consts, code_names, varnames, freevars,
        cellvars, filename, name, qualname, firstlineno, linetable, exceptiontable);
}

// Member types, renamed in 3.12.
#if PY_VERSION_HEX >= 0x030C0000
constexpr int member_ssize_t = Py_T_PYSSIZET;
constexpr int member_read_only = Py_READONLY;
#else
constexpr int member_ssize_t = T_PYSSIZET;
constexpr int member_read_only = READONLY;
#endif

}  // namespace orvantide
