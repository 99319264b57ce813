// The method-function type: the callable that each of the module's five
// methods is. It binds to instances like a Python function (a method
// descriptor), takes vectorcalls and, through CPython's own conversion,
// tuple-and-dict calls, and shows the attributes that inspect.signature reads.
#pragma once

#include <Python.h>

#include "method.hpp"

namespace orvantide {

struct MethodFunction {
    PyObject_HEAD vectorcallfunc vectorcall;
    const Method* method;
    PyObject* name;  // interned __name__, made on first read
    PyObject* qualname;
    PyObject* module;
    PyObject* globals;
    PyObject* code;
    // The values binding gives the optional parameters, one per parameter
    // after the required ones (NULL for a method with none), set when the
    // class is made; __defaults__ reads them as a tuple, made on first read
    // unless one was given with them. They live as long as the function,
    // which whoever calls it holds for the call, so a body may bind them
    // without a reference of its own.
    PyObject** default_values;
    PyObject* defaults;    // tuple, or NULL until it is read (or for none)
    PyObject* kwdefaults;  // NULL reads as None
    PyObject* dict;
    PyObject* annotations;
    PyObject* weakreflist;
};

// Makes the type ready, once per process. Returns 0, or -1 with an exception set.
int function_type_ready();

// Builds `method.varnames` and `method.code` unless built already.
int build_method_constants(Method& method);

// A new method function over `method`, with room for the values of its
// optional parameters; NULL with MemoryError set when that room cannot be
// had.
PyObject* function_new(const Method& method, PyObject* globals);

// Gives a new function the values of its optional parameters, in order, and
// the tuple __defaults__ reads as (NULL: made from the values when read).
void set_defaults(PyObject* function, PyObject* const* values, PyObject* defaults);

inline MethodFunction* as_function(PyObject* object) {
    return reinterpret_cast<MethodFunction*>(object);
}

inline Py_ssize_t optional_count(const MethodFunction* function) {
    const MethodRecord& record = function->method->record;
    return function->default_values != nullptr ? record.argcount - record.required : 0;
}

}  // namespace orvantide
