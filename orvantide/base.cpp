// The orvantide module: its definition, creation and execution. Execution
// stands for this Python source, whose line numbers its traceback entries
// name:
//
//   1-13   the LangChain, SQLAlchemy, PyMySQL and os imports
//   16     class DatabaseConnector:      (methods at 17, 25, 42)
//   55     class AgentRunner:            (methods at 56, 83; default at 57)
//
// All state is process-wide: the module lives in one interpreter per process
// and is initialised at most once.
#include <Python.h>

#include "function.hpp"
#include "methods.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "state.hpp"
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

int check_version() {
    if ((Py_Version >> 16) == (built_for_version >> 16)) {
        return 0;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, "orvantide", "does not match",
                  static_cast<int>(Py_Version >> 24), static_cast<int>((Py_Version >> 16) & 0xFF));
    return PyErr_WarnEx(nullptr, message, 1);
}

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

// Builds a one-element tuple of `text` into `slot`, unless built already.
int build_single(PyObject*& slot, PyObject* text) {
    if (slot == nullptr) {
        slot = PyTuple_Pack(1, text);
    }
    return slot != nullptr ? 0 : -1;
}

int build_constants() {
    MethodSpec* const methods[] = {&connector_init_method, &connect_method, &getdbinstance_method,
                                   &runner_init_method, &run_method};
    for (MethodSpec* method : methods) {
        if (build_method_constants(*method) < 0) {
            return -1;
        }
    }
    if (state.connector_defaults == nullptr) {
        state.connector_defaults = PyTuple_Pack(4, Py_None, Py_None, Py_None, Py_None);
        if (state.connector_defaults == nullptr) {
            return -1;
        }
    }
    if (build_single(state.initialization_failed_args, names.initialization_failed) < 0 ||
        build_single(state.not_initialized_args, names.not_initialized) < 0) {
        return -1;
    }
    return 0;
}

// -- execution: the import statements ---------------------------------------

PyObject* import_module(PyObject* path, PyObject* fromlist) {
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) {
        return nullptr;
    }
    // Straight to the import function: a replaced builtins.__import__ is not
    // consulted, and level 0 makes every import absolute.
    return PyImport_ImportModuleLevelObject(path, state.module_dict, locals.get(), fromlist, 0);
}

// from <path> import <name>
int from_import(PyObject* path, PyObject* name) {
    Ref fromlist = Ref::steal(PyList_New(1));
    if (!fromlist) {
        return -1;
    }
    PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(name));
    Ref module = Ref::steal(import_module(path, fromlist.get()));
    if (!module) {
        return -1;
    }
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        // A submodule may be registered without being set on its package.
        PyErr_Clear();
        const char* module_name = PyModule_GetName(module.get());
        if (module_name != nullptr) {
            Ref key = Ref::steal(PyUnicode_FromFormat("%s.%U", module_name, name));
            if (key) {
                value = Ref::steal(PyImport_GetModule(key.get()));
            }
        }
    }
    if (!value) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
        return -1;
    }
    return PyDict_SetItem(state.module_dict, name, value.get());
}

// True when `module` is still being executed by another import.
bool is_initializing(PyObject* module) {
    Ref spec = Ref::steal(PyObject_GetAttr(module, names.spec_dunder));
    if (!spec) {
        PyErr_Clear();
        return false;
    }
    Ref initializing = Ref::steal(PyObject_GetAttr(spec.get(), names.initializing));
    if (!initializing) {
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(initializing.get());
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth != 0;
}

// import <name>
int plain_import(PyObject* name) {
    Ref module = Ref::steal(PyImport_GetModule(name));
    if (!module) {
        PyErr_Clear();
    } else if (is_initializing(module.get())) {
        module = Ref();
    }
    if (!module) {
        module = Ref::steal(import_module(name, nullptr));
        if (!module) {
            return -1;
        }
    }
    return PyDict_SetItem(state.module_dict, name, module.get());
}

// The names a star import takes: __all__ as it is, else the public keys of
// __dict__. Sets `skip_private` for the second case.
PyObject* star_names(PyObject* package, bool* skip_private) {
    *skip_private = false;
    PyObject* all = PyObject_GetAttr(package, names.all_dunder);
    if (all != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return all;
    }
    PyErr_Clear();
    Ref dict = Ref::steal(PyObject_GetAttr(package, names.dict_dunder));
    if (!dict) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ImportError, "from-import-* object has no __dict__ and no __all__");
        }
        return nullptr;
    }
    *skip_private = true;
    return PyMapping_Keys(dict.get());
}

bool is_private(PyObject* name) {
    return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 &&
           PyUnicode_READ_CHAR(name, 0) == '_';
}

// from <path> import *: every value is read before any is bound, so a name
// the package lacks binds nothing.
int star_import(PyObject* path) {
    Ref fromlist = Ref::steal(PyList_New(1));
    if (!fromlist) {
        return -1;
    }
    PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(names.star));
    Ref package = Ref::steal(import_module(path, fromlist.get()));
    if (!package) {
        return -1;
    }
    bool skip_private;
    Ref sequence = Ref::steal(star_names(package.get(), &skip_private));
    if (!sequence) {
        return -1;
    }
    Ref values = Ref::steal(PyDict_New());
    if (!values) {
        return -1;
    }
    for (Py_ssize_t index = 0;; ++index) {
        Ref name = Ref::steal(PySequence_GetItem(sequence.get(), index));
        if (!name) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) {
                return -1;
            }
            PyErr_Clear();
            break;
        }
        if (skip_private && is_private(name.get())) {
            continue;
        }
        Ref value = Ref::steal(PyObject_GetAttr(package.get(), name.get()));
        if (!value || PyDict_SetItem(values.get(), name.get(), value.get()) < 0) {
            return -1;
        }
    }
    // Each name and value is held while it is bound: setting an attribute
    // can run code (a name's __eq__, the finalizer of a replaced value).
    Ref items = Ref::steal(PyDict_Items(values.get()));
    if (!items) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        PyObject* name = PyTuple_GET_ITEM(item.get(), 0);
        if (PyUnicode_AsUTF8(name) == nullptr ||
            PyObject_SetAttr(state.module, name, PyTuple_GET_ITEM(item.get(), 1)) < 0) {
            return -1;
        }
    }
    return 0;
}

// Runs the thirteen import statements; on failure `*line` is the failed one.
int run_imports(int* line) {
    struct FromImport {
        PyObject** path;
        PyObject** name;
    };
    const FromImport first[] = {
        {&names.langchain_agents, &names.create_sql_agent},
        {&names.langchain_agents_agent_toolkits, &names.SQLDatabaseToolkit},
        {&names.langchain_sql_database, &names.SQLDatabase},
        {&names.langchain_llms_openai, &names.OpenAI},
        {&names.langchain_agents, &names.AgentExecutor},
        {&names.langchain_agents_agent_types, &names.AgentType},
        {&names.langchain_chat_models, &names.ChatOpenAI},
        {&names.sqlalchemy, &names.create_engine},
    };
    *line = 1;
    for (const FromImport& statement : first) {
        if (from_import(*statement.path, *statement.name) < 0) {
            return -1;
        }
        ++*line;
    }
    if (plain_import(names.os) < 0) {  // line 9
        return -1;
    }
    *line = 10;
    if (star_import(names.langchain_agents) < 0) {
        return -1;
    }
    *line = 11;
    if (from_import(names.langchain_llms, names.OpenAI) < 0) {
        return -1;
    }
    *line = 12;
    if (from_import(names.langchain_sql_database, names.SQLDatabase) < 0) {
        return -1;
    }
    *line = 13;
    return plain_import(names.pymysql);
}

// -- execution: the classes -------------------------------------------------

// Calls type(name, (), namespace) and binds the class in the module.
int make_class(PyObject* name, PyObject* namespace_) {
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) {
        return -1;
    }
    PyObject* args[] = {name, bases.get(), namespace_};
    Ref cls = Ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), args, 3, nullptr));
    if (!cls) {
        return -1;
    }
    return PyDict_SetItem(state.module_dict, name, cls.get());
}

PyObject* class_namespace(PyObject* name) {
    Ref namespace_ = Ref::steal(PyDict_New());
    if (!namespace_ ||
        PyDict_SetItem(namespace_.get(), names.module_dunder, names.orvantide) < 0 ||
        PyDict_SetItem(namespace_.get(), names.qualname_dunder, name) < 0) {
        return nullptr;
    }
    return namespace_.release();
}

// Makes the method function and stores it in the class namespace.
int add_method(PyObject* namespace_, const MethodSpec& method, PyObject* defaults) {
    Ref function = Ref::steal(function_new(method, state.module_dict, defaults, 0));
    if (!function) {
        return -1;
    }
    return PyDict_SetItemString(namespace_, method.def.ml_name, function.get());
}

// class DatabaseConnector: ...
int make_connector_class(int* line) {
    *line = 16;
    Ref namespace_ = Ref::steal(class_namespace(names.DatabaseConnector));
    if (!namespace_) {
        return -1;
    }
    *line = connector_init_method.first_line;
    if (add_method(namespace_.get(), connector_init_method, state.connector_defaults) < 0) {
        return -1;
    }
    *line = connect_method.first_line;
    if (add_method(namespace_.get(), connect_method, nullptr) < 0) {
        return -1;
    }
    *line = getdbinstance_method.first_line;
    if (add_method(namespace_.get(), getdbinstance_method, nullptr) < 0) {
        return -1;
    }
    *line = 16;
    return make_class(names.DatabaseConnector, namespace_.get());
}

// class AgentRunner: ...  __init__'s agent_type default is read here, once.
int make_runner_class(int* line) {
    *line = 55;
    Ref namespace_ = Ref::steal(class_namespace(names.AgentRunner));
    if (!namespace_) {
        return -1;
    }
    *line = runner_init_method.first_line;
    Ref init = Ref::steal(function_new(runner_init_method, state.module_dict, nullptr, 1));
    if (!init) {
        return -1;
    }
    *line = 57;
    Ref agent_type = Ref::steal(lookup_global(names.AgentType));
    if (!agent_type) {
        return -1;
    }
    PyObject* agent_type_default = PyObject_GetAttr(agent_type.get(), names.ZERO_SHOT_REACT_DESCRIPTION);
    if (agent_type_default == nullptr) {
        return -1;
    }
    as_function(init.get())->captured[0] = agent_type_default;
    as_function(init.get())->defaults_getter = runner_init_defaults;
    *line = runner_init_method.first_line;
    if (PyDict_SetItem(namespace_.get(), names.init, init.get()) < 0) {
        return -1;
    }
    *line = run_method.first_line;
    if (add_method(namespace_.get(), run_method, nullptr) < 0) {
        return -1;
    }
    *line = 55;
    return make_class(names.AgentRunner, namespace_.get());
}

// -- execution --------------------------------------------------------------

// Before the names exist: the builtins, the version check, the function
// type and the names themselves. Failures here add no traceback entry.
int prepare(PyObject* module) {
    PyObject* builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) {
        return -1;
    }
    Py_XSETREF(state.builtins, Py_NewRef(builtins));
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0 || check_version() < 0 ||
        function_type_ready() < 0 || build_names() < 0) {
        return -1;
    }
    return 0;
}

// Steps after the names are built; on failure `*line` is the line to report.
int populate(PyObject* module, int* line) {
    *line = 1;
    if (register_module(module) < 0 || cache_print() < 0 || build_constants() < 0) {
        return -1;
    }
    if (run_imports(line) < 0 || make_connector_class(line) < 0 || make_runner_class(line) < 0) {
        return -1;
    }
    *line = 1;
    Ref test = Ref::steal(PyDict_New());
    if (!test) {
        return -1;
    }
    return PyDict_SetItem(state.module_dict, names.test_dunder, test.get());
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
    int line = 1;
    if (prepare(module) < 0) {
        Py_CLEAR(state.module);
        return -1;
    }
    if (populate(module, &line) < 0) {
        add_traceback(init_traceback_name, line);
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
    PyModuleDef_HEAD_INIT,
    "orvantide",
    nullptr,
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace orvantide

PyMODINIT_FUNC PyInit_orvantide() {
    return PyModuleDef_Init(&orvantide::module_def);
}
