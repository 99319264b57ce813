// The method-function type: the callable that each of the module's five
// methods is. It binds to instances like a Python function (a method
// descriptor), takes vectorcalls and, through CPython's own conversion,
// tuple-and-dict calls, and shows the attributes that inspect.signature reads.
#pragma once

#include <Python.h>

#include "method.hpp"

namespace orvantide {

struct MethodFunction;

// Makes a function's defaults (and keyword defaults) on their first read.
// Returns 0, or -1 with an exception set.
using DefaultsGetter = int (*)(MethodFunction* function);

struct MethodFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Method* method;
    PyObject* name;            // interned __name__, made on first read
    PyObject* qualname;
    PyObject* module;
    PyObject* globals;
    PyObject* code;
    PyObject* defaults;        // tuple, or NULL until a getter makes it (or for none)
    PyObject* kwdefaults;      // NULL reads as None
    DefaultsGetter defaults_getter;
    PyObject** captured;       // default values taken at class creation, or NULL
    Py_ssize_t captured_count;
    PyObject* dict;
    PyObject* annotations;
    PyObject* weakreflist;
};

// Makes the type ready, once per process. Returns 0, or -1 with an exception set.
int function_type_ready();

// Builds `method.varnames` and `method.code` unless built already.
int build_method_constants(Method& method);

// A new method function over `method`, with `defaults` (a tuple or NULL) and
// room for `captured_count` captured defaults (MemoryError if there is none).
PyObject* function_new(const Method& method, PyObject* globals, PyObject* defaults,
                       Py_ssize_t captured_count);

// Gives a function made with room for captured defaults their values (new
// references, taken over) and the getter that makes __defaults__ from them.
void capture_defaults(PyObject* function, PyObject* const* values, DefaultsGetter getter);

inline MethodFunction* as_function(PyObject* object) {
    return reinterpret_cast<MethodFunction*>(object);
}

}  // namespace orvantide
