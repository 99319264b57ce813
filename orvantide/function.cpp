// The method-function type, laid out after CPython's function objects
// (Objects/funcobject.c): garbage-collected, vectorcall, a method descriptor,
// its own __dict__ and weak references. It is a heap type, so its type object
// is sized by the running interpreter rather than by the headers it was built
// with.
#include "function.hpp"

#include <cstddef>

#include "compat.hpp"
#include "listing.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "traceback.hpp"

namespace orvantide {

namespace {

PyTypeObject* function_type = nullptr;

// The code flags of a def in a class body (see build_method_constants).
#ifdef CO_METHOD
constexpr int method_flags = CO_OPTIMIZED | CO_NEWLOCALS | CO_METHOD;
#else
constexpr int method_flags = CO_OPTIMIZED | CO_NEWLOCALS;
#endif

PyObject* func_vectorcall(PyObject* function, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) {
    return as_function(function)->method->body(function, args, PyVectorcall_NARGS(nargsf), kwnames);
}

PyObject* func_descr_get(PyObject* function, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(function);
    }
    return PyMethod_New(function, instance);
}

int func_traverse(PyObject* self, visitproc visit, void* arg) {
    MethodFunction* function = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->module);
    Py_VISIT(function->globals);
    Py_VISIT(function->code);
    Py_VISIT(function->defaults);
    Py_VISIT(function->kwdefaults);
    for (Py_ssize_t i = 0; i < optional_count(function); ++i) {
        Py_VISIT(function->default_values[i]);
    }
    Py_VISIT(function->dict);
    Py_VISIT(function->annotations);
    return 0;
}

// A function cleared by the collector can still be reached by code that runs
// later in the same collection (a finalizer), so every getter must still
// read safely. As CPython does for its own functions, the names become empty
// texts, the code stays until the function goes, and what is gone reads as
// None.
int func_clear(PyObject* self) {
    MethodFunction* function = as_function(self);
    Py_XSETREF(function->name, Py_NewRef(names.empty));
    Py_XSETREF(function->qualname, Py_NewRef(names.empty));
    Py_CLEAR(function->module);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->defaults);
    Py_CLEAR(function->kwdefaults);
    // The default values stay until the function goes: code a collection
    // runs after this (a finalizer freed by it) may still call the function,
    // and binding needs every one of them. A cycle through them alone would
    // need a default that refers back to the function; none of the module's
    // do (True, None, an AgentType member).
    Py_CLEAR(function->dict);
    Py_CLEAR(function->annotations);
    return 0;
}

void func_dealloc(PyObject* self) {
    MethodFunction* function = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (function->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    func_clear(self);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->code);
    for (Py_ssize_t i = 0; i < optional_count(function); ++i) {
        Py_CLEAR(function->default_values[i]);
    }
    PyMem_Free(static_cast<void*>(function->default_values));
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* func_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* func_get_name(PyObject* self, void*) {
    MethodFunction* function = as_function(self);
    if (function->name == nullptr) {
        function->name = PyUnicode_InternFromString(function->method->record.name);
        if (function->name == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(function->name);
}

PyObject* func_get_qualname(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->qualname);
}

// None once the function was cleared.
PyObject* new_ref_or_none(PyObject* value) {
    return Py_NewRef(value != nullptr ? value : Py_None);
}

PyObject* func_get_module(PyObject* self, void*) {
    return new_ref_or_none(as_function(self)->module);
}

PyObject* func_get_none(PyObject*, void*) {
    Py_RETURN_NONE;
}

// Pickled by reference, as Python functions are: the qualified name, which
// pickle looks up in the module named by __module__. Unpickling gives the
// very same function, and copy and deepcopy give the function itself.
PyObject* func_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(as_function(self)->qualname);
}

// Makes __defaults__ from the default values on the first read of it or of
// __kwdefaults__, where no tuple came with them.
int ensure_defaults(MethodFunction* function) {
    if (function->defaults != nullptr || function->default_values == nullptr ||
        function->default_values[0] == nullptr) {
        return 0;
    }
    Py_ssize_t count = optional_count(function);
    Ref defaults = Ref::steal(PyTuple_New(count));
    if (!defaults) {
        add_traceback("orvantide.__defaults__", function->method->record.first_line);
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(defaults.get(), i, Py_NewRef(function->default_values[i]));
    }
    function->defaults = defaults.release();
    return 0;
}

PyObject* func_get_defaults(PyObject* self, void*) {
    MethodFunction* function = as_function(self);
    if (ensure_defaults(function) < 0) {
        return nullptr;
    }
    return Py_NewRef(function->defaults != nullptr ? function->defaults : Py_None);
}

PyObject* func_get_kwdefaults(PyObject* self, void*) {
    MethodFunction* function = as_function(self);
    if (ensure_defaults(function) < 0) {
        return nullptr;
    }
    return Py_NewRef(function->kwdefaults != nullptr ? function->kwdefaults : Py_None);
}

PyObject* func_get_code(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->code);
}

PyObject* func_get_globals(PyObject* self, void*) {
    return new_ref_or_none(as_function(self)->globals);
}

PyObject* func_get_annotations(PyObject* self, void*) {
    MethodFunction* function = as_function(self);
    if (function->annotations == nullptr) {
        function->annotations = PyDict_New();
        if (function->annotations == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(function->annotations);
}

PyGetSetDef func_getset[] = {
    {.name = "__name__", .get = func_get_name},
    {.name = "__qualname__", .get = func_get_qualname},
    {.name = "__module__", .get = func_get_module},
    {.name = "__doc__", .get = func_get_none},
    {.name = "__defaults__", .get = func_get_defaults},
    {.name = "__kwdefaults__", .get = func_get_kwdefaults},
    {.name = "__code__", .get = func_get_code},
    {.name = "__globals__", .get = func_get_globals},
    {.name = "__closure__", .get = func_get_none},
    {.name = "__annotations__", .get = func_get_annotations},
    {.name = "__dict__", .get = PyObject_GenericGetDict, .set = PyObject_GenericSetDict},
    {},
};

PyMethodDef func_methods[] = {
    {.ml_name = "__reduce__", .ml_meth = func_reduce, .ml_flags = METH_NOARGS},
    {},
};

PyMemberDef func_members[] = {
    {.name = "__vectorcalloffset__",
     .type = member_ssize_t,
     .offset = offsetof(MethodFunction, vectorcall),
     .flags = member_read_only},
    {.name = "__dictoffset__",
     .type = member_ssize_t,
     .offset = offsetof(MethodFunction, dict),
     .flags = member_read_only},
    {.name = "__weaklistoffset__",
     .type = member_ssize_t,
     .offset = offsetof(MethodFunction, weakreflist),
     .flags = member_read_only},
    {},
};

// Tuple-and-dict calls go through CPython's own conversion to the vector
// form, as they do for its functions.
PyType_Slot func_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(func_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(func_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(func_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(func_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(func_descr_get)},
    {Py_tp_methods, func_methods},
    {Py_tp_getset, func_getset},
    {Py_tp_members, func_members},
    {0, nullptr},
};

// Instances are made only by function_new: a function without its method
// could not be called, so Python code may subclass the type but not
// instantiate it. Like CPython's function type it is immutable: a slot
// assigned on the type would change all five methods at once.
PyType_Spec func_spec = {
    .name = "orvantide.method_function",
    .basicsize = sizeof(MethodFunction),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_BASETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = func_slots,
};

}  // namespace

int function_type_ready() {
    if (function_type == nullptr) {
        function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&func_spec));
        if (function_type == nullptr) {
            return -1;
        }
    }
    return 0;
}

int build_method_constants(Method& method) {
    if (method.code != nullptr) {
        return 0;
    }
    const MethodRecord& record = method.record;
    const auto nlocals = static_cast<Py_ssize_t>(record.locals.size());
    if (method.varnames == nullptr) {
        method.varnames = PyTuple_New(nlocals);
        if (method.varnames == nullptr) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < nlocals; ++i) {
            PyTuple_SET_ITEM(method.varnames, i, Py_NewRef(*record.locals[static_cast<size_t>(i)]));
        }
    }
    Ref filename = Ref::steal(PyUnicode_FromString(listing_file_name));
    Ref name = Ref::steal(PyUnicode_InternFromString(record.name));
    Ref empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    Ref empty_tuple = Ref::steal(PyTuple_New(0));
    if (!filename || !name || !empty_bytes || !empty_tuple) {
        return -1;
    }
    // The body is CPython's own empty code: run directly (a function made
    // from __code__), it raises AssertionError at once, whatever the version's
    // bytecode. Its bytes, line table and stack size are taken from an empty
    // code object made for the same line.
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(listing_file_name, record.name, record.first_line)));
    if (!empty) {
        return -1;
    }
    Ref body = Ref::steal(PyObject_GetAttrString(empty.get(), "co_code"));
    Ref linetable = Ref::steal(PyObject_GetAttrString(empty.get(), "co_linetable"));
    Ref stacksize = Ref::steal(PyObject_GetAttrString(empty.get(), "co_stacksize"));
    if (!body || !linetable || !stacksize) {
        return -1;
    }
    long stack = PyLong_AsLong(stacksize.get());
    if (stack == -1 && PyErr_Occurred()) {
        return -1;
    }
    // The flags are those of a def in a class body: CO_OPTIMIZED |
    // CO_NEWLOCALS, and CO_METHOD where the interpreter marks such a function
    // so (3.14 on). co_qualname is the bare name, which is all the code object is asked
    // for (the name the method is stored under); the function's
    // __qualname__ is the one that names the class.
    method.code = reinterpret_cast<PyObject*>(new_code(
        static_cast<int>(record.argcount), static_cast<int>(nlocals), static_cast<int>(stack),
        method_flags, body.get(), empty_tuple.get(), empty_tuple.get(), method.varnames,
        empty_tuple.get(), empty_tuple.get(), filename.get(), name.get(), name.get(),
        record.first_line, linetable.get(), empty_bytes.get()));
    return method.code != nullptr ? 0 : -1;
}

PyObject* function_new(const Method& method, PyObject* globals) {
    const MethodRecord& record = method.record;
    PyObject** default_values = nullptr;
    if (record.argcount > record.required) {
        default_values = static_cast<PyObject**>(PyMem_Calloc(
            static_cast<size_t>(record.argcount - record.required), sizeof(PyObject*)));
        if (default_values == nullptr) {
            return PyErr_NoMemory();
        }
    }
    MethodFunction* function = PyObject_GC_New(MethodFunction, function_type);
    if (function == nullptr) {
        PyMem_Free(static_cast<void*>(default_values));
        return nullptr;
    }
    // No failures from this point on: dealloc expects a complete object.
    function->vectorcall = func_vectorcall;
    function->method = &method;
    function->name = nullptr;
    function->qualname = Py_NewRef(*record.qualname);
    function->module = Py_NewRef(names.orvantide);
    function->globals = Py_NewRef(globals);
    function->code = Py_NewRef(method.code);
    function->defaults = nullptr;
    function->kwdefaults = nullptr;
    function->default_values = default_values;
    function->dict = nullptr;
    function->annotations = nullptr;
    function->weakreflist = nullptr;
    PyObject_GC_Track(function);
    return reinterpret_cast<PyObject*>(function);
}

void set_defaults(PyObject* function, PyObject* const* values, PyObject* defaults) {
    MethodFunction* self = as_function(function);
    for (Py_ssize_t i = 0; i < optional_count(self); ++i) {
        Py_XSETREF(self->default_values[i], Py_NewRef(values[i]));
    }
    Py_XSETREF(self->defaults, Py_XNewRef(defaults));
}

}  // namespace orvantide
