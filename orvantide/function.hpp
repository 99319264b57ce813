// The method-function type: the callable that each of the module's five
// methods is. It binds to instances like a Python function (a method
// descriptor), takes vectorcalls and tuple-and-dict calls alike, and shows
// the attributes that inspect.signature reads.
#pragma once

#include <Python.h>

namespace orvantide {

// What the module knows about one method at compile time, plus the constants
// built for it at the first import.
struct MethodSpec {
    PyMethodDef def;               // name, entry, METH_FASTCALL | METH_KEYWORDS
    const char* traceback_name;    // "orvantide.<Class>.<method>"
    int first_line;                // the line of the definition
    Py_ssize_t argcount;           // positional parameters, self counted
    Py_ssize_t required;           // leading parameters without a default
    PyObject** qualname;           // slots in `names`
    PyObject** locals[7];          // parameters first; ends with nullptr

    // Built once at the first import, kept for the life of the process.
    PyObject* varnames;            // tuple of the locals; its first `argcount` items are the parameters
    PyObject* code;
};

struct MethodFunction;

// Makes a function's defaults (and keyword defaults) on their first read.
// Returns 0, or -1 with an exception set.
using DefaultsGetter = int (*)(MethodFunction* function);

struct MethodFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodSpec* method;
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

// The entry of a method: the function itself, the arguments in vector form.
using MethodEntry = PyObject* (*)(PyObject* function, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);

// Makes the type ready, once per process. Returns 0, or -1 with an exception set.
int function_type_ready();

// Builds `method.varnames` and `method.code` unless built already.
int build_method_constants(MethodSpec& method);

// A new method function over `method`, with `defaults` (a tuple or NULL) and
// room for `captured_count` captured defaults (MemoryError if there is none).
PyObject* function_new(const MethodSpec& method, PyObject* globals, PyObject* defaults,
                       Py_ssize_t captured_count);

inline MethodFunction* as_function(PyObject* object) {
    return reinterpret_cast<MethodFunction*>(object);
}

}  // namespace orvantide
