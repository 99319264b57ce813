// The orvantide module: its definition, creation and execution. Execution
// does what the top level of the listing (orvantide/base) does, and its
// traceback entries name the listing's lines (listed.hpp): the import
// statements (imports.cpp), then the classes DatabaseConnector and
// AgentRunner, built here.
//
// All state is process-wide: the module lives in one interpreter per process
// and, once an execution has succeeded, is not initialised again; an
// execution that fails lets a later import start afresh on a new module.
#include <Python.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <span>

#include "function.hpp"
#include "imports.hpp"
#include "listed.hpp"
#include "listing.hpp"
#include "lookups.hpp"
#include "method.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "state.hpp"
#include "step.hpp"
#include "traceback.hpp"

namespace orvantide {

namespace {

constexpr const char* init_traceback_name = "init orvantide";
// The interpreter the module is compiled for: the headers' own version.
constexpr unsigned long built_for_version = PY_VERSION_HEX;

// -- creation ---------------------------------------------------------------

// Copies one spec attribute into the new module's dictionary; a missing one
// is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* attribute,
                        const char* key, bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attribute));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(module_dict, key, value.get());
}

// Made by hand rather than by CPython's default, which would name the module
// from the spec the same way: the module keeps one object for the process,
// and a second import must get that very object back (below), which only a
// creation function of the module's own can give.
PyObject* module_create(PyObject* spec, PyModuleDef*) {
    int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (state.interpreter_id == -1) {
        if (interpreter_id == -1) {
            return nullptr;
        }
        state.interpreter_id = interpreter_id;
    } else if (state.interpreter_id != interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (state.module != nullptr) {
        return Py_NewRef(state.module);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    // Held, since reading the spec runs its code.
    Ref module_dict = Ref::borrow(PyModule_GetDict(module.get()));
    if (copy_spec_attribute(spec, module_dict.get(), "loader", "__loader__", false) < 0 ||
        copy_spec_attribute(spec, module_dict.get(), "origin", "__file__", false) < 0 ||
        copy_spec_attribute(spec, module_dict.get(), "parent", "__package__", false) < 0 ||
        copy_spec_attribute(spec, module_dict.get(), "submodule_search_locations", "__path__",
                            true) < 0) {
        return nullptr;
    }
    return module.release();
}

// -- execution: preparation -------------------------------------------------

// A wheel is built for one CPython minor version, whose C API it uses; one
// loaded by another, as by a copied build directory, may still run, so this
// warns rather than fails.
int check_version() {
    if ((Py_Version >> 16) == (built_for_version >> 16)) {
        return 0;
    }
    char message[200];
    // The words say which build meets which interpreter, so that a program
    // can filter this warning by its text ("compile time Python version").
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module 'orvantide' does not match "
                  "runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, static_cast<int>(Py_Version >> 24),
                  static_cast<int>((Py_Version >> 16) & 0xFF));
    return PyErr_WarnEx(nullptr, message, 1);
}

// Put in sys.modules under "orvantide" whatever name the spec gave, so that
// the classes, whose __module__ is "orvantide", can be found by pickle and
// by a later import. An entry already there is left alone.
int register_module(PyObject* module) {
    // Held across the lookup, which can run a key's __eq__.
    Ref modules = Ref::borrow(PyImport_GetModuleDict());
    int present = PySequence_Contains(modules.get(), names.orvantide);
    if (present != 0) {
        return present < 0 ? -1 : 0;
    }
    return PyObject_SetItem(modules.get(), names.orvantide, module);
}

int cache_print() {
    PyObject* print = PyObject_GetAttr(state.builtins, names.print);
    if (print == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        name_not_defined(names.print);
        return -1;
    }
    Py_XSETREF(state.print, print);
    return 0;
}

// -- execution: the methods and their constants -----------------------------

// Each method of the listing, in its order.
#define METHOD_OF(prefix, PREFIX, cls) &prefix##_method,
Method* const methods[] = {METHODS(METHOD_OF)};
#undef METHOD_OF

// The most defaults any method has: room for their values as they are read.
#define DEFAULT_COUNT(prefix, PREFIX, cls) listed::prefix.defaults.size(),
constexpr std::size_t most_defaults = std::max({METHODS(DEFAULT_COUNT)});
#undef DEFAULT_COUNT

// A constant default's value.
PyObject* constant_value(const DefaultExpression& expression) {
    switch (expression.constant) {
        case DefaultExpression::Constant::true_value:
            return Py_True;
        case DefaultExpression::Constant::false_value:
            return Py_False;
        case DefaultExpression::Constant::none:
            break;
    }
    return Py_None;
}

bool has_constant_defaults(const MethodRecord& record) {
    return !record.defaults.empty() && std::all_of(record.defaults.begin(), record.defaults.end(),
                                                   [](const DefaultExpression& expression) {
                                                       return expression.is_constant();
                                                   });
}

// Each method's constants, and the __defaults__ tuple of one whose defaults
// are all constants, made once per process.
int build_constants() {
    for (Method* method : methods) {
        if (build_method_constants(*method) < 0) {
            return -1;
        }
        const MethodRecord& record = method->record;
        if (method->constant_defaults != nullptr || !has_constant_defaults(record)) {
            continue;
        }
        Ref defaults = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(record.defaults.size())));
        if (!defaults) {
            return -1;
        }
        for (size_t i = 0; i < record.defaults.size(); ++i) {
            PyTuple_SET_ITEM(defaults.get(), static_cast<Py_ssize_t>(i),
                             Py_NewRef(constant_value(record.defaults[i])));
        }
        method->constant_defaults = defaults.release();
    }
    return 0;
}

// -- execution: the classes -------------------------------------------------

// Calls type(name, (), namespace) and binds the class in the module.
int bind_class(PyObject* name, PyObject* class_dict) {
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) {
        return -1;
    }
    PyObject* args[] = {name, bases.get(), class_dict};
    Ref cls = Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), args,
                                             std::size(args), nullptr));
    if (!cls) {
        return -1;
    }
    return PyDict_SetItem(state.module_dict, name, cls.get());
}

PyObject* class_namespace(PyObject* name) {
    Ref class_dict = Ref::steal(PyDict_New());
    if (!class_dict || PyDict_SetItem(class_dict.get(), names.module_dunder, names.orvantide) < 0 ||
        PyDict_SetItem(class_dict.get(), names.qualname_dunder, name) < 0) {
        return nullptr;
    }
    return class_dict.release();
}

// Gives `function` the values of its defaults, as the def statement does:
// constants come with the tuple made for them (build_constants); a default
// read from a global is read now and kept as captured, and the tuple is
// made when first read (function.cpp).
Step attach_defaults(PyObject* function, const Method& method) {
    if (PyObject* defaults = method.constant_defaults; defaults != nullptr) {
        set_defaults(function, &PyTuple_GET_ITEM(defaults, 0), defaults);
        return Step::succeeded();
    }
    std::span<const DefaultExpression> expressions = method.record.defaults;
    if (expressions.empty()) {
        return Step::succeeded();
    }
    std::array<Ref, most_defaults> values;
    std::array<PyObject*, most_defaults> items;
    for (size_t i = 0; i < expressions.size(); ++i) {
        const DefaultExpression& expression = expressions[i];
        if (expression.is_constant()) {
            values[i] = Ref::borrow(constant_value(expression));
        } else {
            Ref owner = Ref::steal(lookup_global(names.*expression.global_name));
            values[i] = owner
                            ? Ref::steal(PyObject_GetAttr(owner.get(), names.*expression.attribute))
                            : Ref();
            if (!values[i]) {
                return Step::failed_at(expression.line);
            }
        }
        items[i] = values[i].get();
    }
    set_defaults(function, items.data(), nullptr);
    return Step::succeeded();
}

// class <name>: the listing's methods of the class, each made with its
// defaults and stored in the namespace, then the class made from it.
Step make_class(PyObject* Names::* class_name, int class_line) {
    Ref class_dict = Ref::steal(class_namespace(names.*class_name));
    if (!class_dict) {
        return Step::failed_at(class_line);
    }
    for (Method* method : methods) {
        const MethodRecord& record = method->record;
        if (record.class_name != class_name) {
            continue;
        }
        Ref function = Ref::steal(function_new(*method, state.module_dict));
        if (!function) {
            return Step::failed_at(record.first_line);
        }
        if (Step step = attach_defaults(function.get(), *method); step.failed()) {
            return step;
        }
        if (PyDict_SetItemString(class_dict.get(), record.name, function.get()) < 0) {
            return Step::failed_at(record.first_line);
        }
    }
    if (bind_class(names.*class_name, class_dict.get()) < 0) {
        return Step::failed_at(class_line);
    }
    return Step::succeeded();
}

Step make_connector_class() {
    return make_class(&Names::DatabaseConnector, line::connector_class);
}

Step make_runner_class() {
    return make_class(&Names::AgentRunner, line::runner_class);
}

// -- execution --------------------------------------------------------------

// Before the names exist: the builtins, the version check, the function
// type, the names themselves and the listing for linecache, which the
// traceback entries of a failure from here on can then show. Failures here
// add no traceback entry.
int prepare(PyObject* module) {
    PyObject* builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) {
        return -1;
    }
    Py_XSETREF(state.builtins, Py_NewRef(builtins));
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0 || check_version() < 0 ||
        function_type_ready() < 0 || build_names() < 0 || register_listing(module) < 0) {
        return -1;
    }
    return 0;
}

// The steps after the names are built.
Step populate(PyObject* module) {
    if (register_module(module) < 0 || cache_print() < 0 || build_constants() < 0) {
        return Step::failed_at(line::module_start);
    }
    for (Step (*statements)() : {run_import_statements, make_connector_class, make_runner_class}) {
        if (Step step = statements(); step.failed()) {
            return step;
        }
    }
    // An empty __test__: doctest reads a module's __test__ for the tests it
    // cannot find on its own, and this module has none to give it.
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItem(state.module_dict, names.test_dunder, test.get()) < 0) {
        return Step::failed_at(line::module_start);
    }
    return Step::succeeded();
}

int module_exec(PyObject* module) {
    if (state.module != nullptr) {
        if (state.module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'orvantide' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    state.module = Py_NewRef(module);
    Py_XSETREF(state.module_dict, Py_NewRef(PyModule_GetDict(module)));
    if (prepare(module) < 0) {
        Py_CLEAR(state.module);
        return -1;
    }
    if (Step populated = populate(module); populated.failed()) {
        add_traceback(init_traceback_name, populated.line());
        // A failed execution lets a later import start afresh on a new module.
        Py_CLEAR(state.module);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "orvantide",
    .m_size = 0,
    .m_slots = module_slots,
};

}  // namespace

}  // namespace orvantide

PyMODINIT_FUNC PyInit_orvantide() {
    return PyModuleDef_Init(&orvantide::module_def);
}
