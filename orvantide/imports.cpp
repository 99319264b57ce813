// The module's thirteen import statements, lines 1 to 13 of its source, as
// one table (import_statements below), each row a statement in the order the
// source has them. Each binds into the module namespace as the interpreter's
// own statement would.
#include "imports.hpp"

#include <iterator>

#include "names.hpp"
#include "ref.hpp"
#include "state.hpp"

namespace orvantide {

namespace {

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

enum class ImportKind { from_name, plain, star };

struct ImportStatement {
    ImportKind kind;
    PyObject* Names::*path;
    PyObject* Names::*name;  // what a from-import binds; unused by the others
    int line;
};

constexpr ImportStatement import_statements[] = {
    {ImportKind::from_name, &Names::langchain_agents, &Names::create_sql_agent, 1},
    {ImportKind::from_name, &Names::langchain_agents_agent_toolkits, &Names::SQLDatabaseToolkit, 2},
    {ImportKind::from_name, &Names::langchain_sql_database, &Names::SQLDatabase, 3},
    {ImportKind::from_name, &Names::langchain_llms_openai, &Names::OpenAI, 4},
    {ImportKind::from_name, &Names::langchain_agents, &Names::AgentExecutor, 5},
    {ImportKind::from_name, &Names::langchain_agents_agent_types, &Names::AgentType, 6},
    {ImportKind::from_name, &Names::langchain_chat_models, &Names::ChatOpenAI, 7},
    {ImportKind::from_name, &Names::sqlalchemy, &Names::create_engine, 8},
    {ImportKind::plain, &Names::os, nullptr, 9},
    {ImportKind::star, &Names::langchain_agents, nullptr, 10},
    {ImportKind::from_name, &Names::langchain_llms, &Names::OpenAI, 11},
    {ImportKind::from_name, &Names::langchain_sql_database, &Names::SQLDatabase, 12},
    {ImportKind::plain, &Names::pymysql, nullptr, 13},
};

// The statements are the source's first lines, one per line.
constexpr bool numbered_in_order() {
    for (size_t i = 0; i < std::size(import_statements); ++i) {
        if (import_statements[i].line != static_cast<int>(i) + 1) {
            return false;
        }
    }
    return true;
}
static_assert(std::size(import_statements) == 13 && numbered_in_order());

int run(const ImportStatement& statement) {
    PyObject* path = names.*statement.path;
    switch (statement.kind) {
    case ImportKind::from_name:
        return from_import(path, names.*statement.name);
    case ImportKind::plain:
        return plain_import(path);
    case ImportKind::star:
        return star_import(path);
    }
    return -1;
}

}  // namespace

Step run_import_statements() {
    for (const ImportStatement& statement : import_statements) {
        if (run(statement) < 0) {
            return Step::failed_at(statement.line);
        }
    }
    return Step::succeeded();
}

}  // namespace orvantide
