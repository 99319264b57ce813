// The benchmark's floor: the least a C implementation of orvantide's five
// methods can cost. The same attribute work, calls and records, through a
// vectorcall method-descriptor type, but a binding that only checks what it
// must (one fixed TypeError text) and no traceback entries, no handled-
// exception bookkeeping, no escaping of the URI and no masking of secrets.
// The benchmark builds it; it is not part of the package.
#include <Python.h>

#include <cstddef>

// The module's own shims of what differs between the CPython versions:
// the floor builds on every CPython the module does.
#include "../orvantide/compat.hpp"
#include "listed_methods.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

namespace {

using Entry = PyObject* (*)(PyObject* const* bound);

// One row of the signatures table, enough for floor_vectorcall to bind a call without code of its
// own per function. Parameters 0 to required - 1 must be given; the rest fall back to the
// function's defaults tuple. Both this name array and the bound array hold five entries, so count
// may not exceed 5.
struct Signature {
    const char* name;
    Entry entry;
    Py_ssize_t count;     // parameters, self included
    Py_ssize_t required;  // the leading ones without a default
    const char* parameters[5];
};

struct FloorFunction {
    PyObject_HEAD vectorcallfunc vectorcall;
    // Not owned: it points into the static signatures table, so floor_dealloc leaves it alone.
    const Signature* signature;
    PyObject* names;     // the parameters as interned strings
    // Holds count - required items, with index 0 belonging to the first optional parameter.
    PyObject* defaults;  // for the optional parameters, or NULL
};

PyObject* module_dict = nullptr;  // borrowed from the module, which lives on
PyObject* print_function = nullptr;
PyObject* quiet_context =
    nullptr;  // LangChain's suppress_langchain_deprecation_warning, where it has one

PyObject* s(const char* text) {
    return PyUnicode_InternFromString(text);
}

// Interned attribute names and texts, made once.
// The texts the methods store and print, as the listing has them.
namespace listed_text {
#define TEXT(member, text) constexpr const char* member = text;
LISTED_TEXTS(TEXT)
#undef TEXT
}  // namespace listed_text

// Interned attribute names and texts, made once.
struct Texts {
    PyObject *db_user, *db_password, *db_host, *db_name, *db, *connection_status;
    PyObject *connected, *message, *missing, *success;
    PyObject *llm, *toolkit, *verbose, *agent_type, *agent_runner, *error;
    PyObject *SQLDatabase, *from_uri, *create_sql_agent, *run;
    PyObject *scheme, *colon, *at, *slash, *empty;
    PyObject *instance_label, *init_failed, *error_label, *not_initialized;
} t;

bool make_texts() {
    PyObject** all[] = {&t.db_user,
                        &t.db_password,
                        &t.db_host,
                        &t.db_name,
                        &t.db,
                        &t.connection_status,
                        &t.connected,
                        &t.message,
                        &t.missing,
                        &t.success,
                        &t.llm,
                        &t.toolkit,
                        &t.verbose,
                        &t.agent_type,
                        &t.agent_runner,
                        &t.error,
                        &t.SQLDatabase,
                        &t.from_uri,
                        &t.create_sql_agent,
                        &t.run,
                        &t.scheme,
                        &t.colon,
                        &t.at,
                        &t.slash,
                        &t.empty,
                        &t.instance_label,
                        &t.init_failed,
                        &t.error_label,
                        &t.not_initialized};
    const char* texts[] = {"db_user",
                           "db_password",
                           "db_host",
                           "db_name",
                           "db",
                           "connection_status",
                           "connected",
                           "message",
                           listed_text::credentials_missing,
                           listed_text::connection_successful,
                           "llm",
                           "toolkit",
                           "verbose",
                           "agent_type",
                           "agent_runner",
                           "error",
                           "SQLDatabase",
                           "from_uri",
                           "create_sql_agent",
                           "run",
                           "mysql+pymysql://",
                           ":",
                           "@",
                           "/",
                           "",
                           listed_text::agent_runner_instance,
                           listed_text::initialization_failed,
                           listed_text::error_occurred,
                           listed_text::not_initialized};
    for (size_t i = 0; i < sizeof(all) / sizeof(all[0]); ++i) {
        if ((*all[i] = s(texts[i])) == nullptr) {
            return false;
        }
    }
    return true;
}

PyObject* bad_arguments() {
    PyErr_SetString(PyExc_TypeError, "bad arguments");
    return nullptr;
}

// Positionals, then keywords matched by pointer or by text; anything else
// is one TypeError.
PyObject* floor_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
    // Binding turns any accepted call into one array of count borrowed references, which the entry
    // then indexes without further checks. For connector_init(self, "u", db_name="d"), nargs is 2,
    // so bound[0] and bound[1] come from the positionals, the keyword's value is args[2] and lands
    // in bound[4], and bound[2] and bound[3] take defaults[1] and defaults[2].
    auto* function = reinterpret_cast<FloorFunction*>(self);
    const Signature& signature = *function->signature;
    // The raw count can carry the vectorcall offset flag in its top bit, which this macro strips.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > signature.count) {
        return bad_arguments();
    }
    // Null marks a parameter not yet given; both the duplicate check and the filling of defaults
    // rely on it.
    PyObject* bound[5] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound[i] = args[i];
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < signature.count && found < 0; ++i) {
            PyObject* parameter = PyTuple_GET_ITEM(function->names, i);
            // Keyword names are usually interned, so the pointer test mostly settles a match; the
            // text comparison catches equal strings that are separate objects.
            if (name == parameter ||
                (PyUnicode_Check(name) && PyUnicode_Compare(name, parameter) == 0)) {
                found = i;
            }
        }
        // A non-null slot means the parameter was already given, by position or by an earlier
        // keyword.
        if (found < 0 || bound[found] != nullptr) {
            return bad_arguments();
        }
        // The vectorcall convention puts keyword values right after the positionals, in the order
        // of kwnames.
        bound[found] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < signature.count; ++i) {
        if (bound[i] == nullptr) {
            if (i < signature.required) {
                return bad_arguments();
            }
            // Only optional parameters get here, so a function with required < count must have a
            // defaults tuple. For runner_init, i = 4 reads defaults[1], the agent type.
            bound[i] = PyTuple_GET_ITEM(function->defaults, i - signature.required);
        }
    }
    return signature.entry(bound);
}

// Access through the class passes a null instance and gives the function itself; access through an
// object gives a bound method. For ordinary method calls the interpreter can skip this step, since
// the type carries the method-descriptor flag and the function accepts self as its first argument.
PyObject* floor_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

PyObject* floor_get_defaults(PyObject* self, void*) {
    PyObject* defaults = reinterpret_cast<FloorFunction*>(self)->defaults;
    return Py_NewRef(defaults ? defaults : Py_None);
}

PyGetSetDef floor_getset[] = {
    {"__defaults__", floor_get_defaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject floor_function_type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "orvantide_floor.function",  // tp_name
    sizeof(FloorFunction),                                         // tp_basicsize
};

// Resolves a global as Python code would: the module dict first, then builtins, then NameError. It
// runs at each use, so a name stored in the module's dict after import is found. The dict lookups
// return borrowed references; the result is a new one, or null with an exception set.
PyObject* lookup(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(module_dict, name);
    if (value == nullptr && !PyErr_Occurred()) {
        value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
        if (value == nullptr && !PyErr_Occurred()) {
            PyErr_SetObject(PyExc_NameError, name);
        }
    }
    return Py_XNewRef(value);
}

// A null value means print is called with the label alone.
PyObject* print2(PyObject* label, PyObject* value) {
    PyObject* args[] = {label, value};
    return PyObject_Vectorcall(print_function, args, value ? 2 : 1, nullptr);
}

// Reads the record from the instance each time rather than keeping a pointer, so a
// connection_status that has been replaced is the one updated.
int set_item(PyObject* self, PyObject* key, PyObject* value) {
    PyObject* record = PyObject_GetAttr(self, t.connection_status);
    if (record == nullptr) {
        return -1;
    }
    int result = PyObject_SetItem(record, key, value);
    Py_DECREF(record);
    return result;
}

// Entries receive the bound array: b[0] is self and b[1] to b[4] are the parameters in signature
// order. The references are borrowed, and SetAttr takes what it needs.
PyObject* connector_init(PyObject* const* b) {
    PyObject* self = b[0];
    if (PyObject_SetAttr(self, t.db_user, b[1]) < 0 ||
        PyObject_SetAttr(self, t.db_password, b[2]) < 0 ||
        PyObject_SetAttr(self, t.db_host, b[3]) < 0 ||
        PyObject_SetAttr(self, t.db_name, b[4]) < 0 || PyObject_SetAttr(self, t.db, Py_None) < 0) {
        return nullptr;
    }
    PyObject* record = PyDict_New();
    if (record == nullptr || PyDict_SetItem(record, t.connected, Py_False) < 0 ||
        PyDict_SetItem(record, t.message, Py_None) < 0 ||
        PyObject_SetAttr(self, t.connection_status, record) < 0) {
        Py_XDECREF(record);
        return nullptr;
    }
    // The instance now holds its own reference to the record, so the local one is given up.
    Py_DECREF(record);
    Py_RETURN_NONE;
}

// 1 when a credential is None, 0 when none is, -1 on error.
int missing_credential(PyObject* self) {
    PyObject* names[] = {t.db_user, t.db_password, t.db_host, t.db_name};
    for (PyObject* name : names) {
        PyObject* value = PyObject_GetAttr(self, name);
        if (value == nullptr) {
            return -1;
        }
        // This is an equality test with None on the left, not an identity test, so a value whose
        // own __eq__ claims equality with None counts as missing. The comparison can also raise,
        // which yields -1.
        int missing = PyObject_RichCompareBool(Py_None, value, Py_EQ);
        Py_DECREF(value);
        // Both 1 and -1 end the loop, so attributes after the first missing or failing one are not
        // read.
        if (missing != 0) {
            return missing;
        }
    }
    return 0;
}

// Opens the database into self.db; 0, or -1 with the exception set.
int open_database(PyObject* self) {
    // The class and its from_uri are resolved before the credentials are read, so when several
    // steps would fail, the lookup error is the one reported.
    PyObject* sql_database = lookup(t.SQLDatabase);
    if (sql_database == nullptr) {
        return -1;
    }
    PyObject* from_uri = PyObject_GetAttr(sql_database, t.from_uri);
    Py_DECREF(sql_database);
    if (from_uri == nullptr) {
        return -1;
    }
    // Eight slots hold four pairs: separator i at 2 * i and the formatted value at 2 * i + 1. With
    // i = 1, slot 2 is the colon and slot 3 the password.
    PyObject* pieces = PyTuple_New(8);
    PyObject* names[] = {t.db_user, t.db_password, t.db_host, t.db_name};
    PyObject* separators[] = {t.scheme, t.colon, t.at, t.slash};
    for (int i = 0; pieces != nullptr && i < 4; ++i) {
        PyObject* value = PyObject_GetAttr(self, names[i]);
        // Formatting with a null spec gives what an f-string would, so values that are not strings
        // are accepted too.
        PyObject* text = value ? PyObject_Format(value, nullptr) : nullptr;
        Py_XDECREF(value);
        if (text == nullptr) {
            // Clearing the tuple makes each later step a no-op that passes null along, while the
            // exception stays set for the caller. Slots not yet filled are null, which tuple
            // deallocation accepts.
            Py_CLEAR(pieces);
            break;
        }
        // SET_ITEM steals a reference: the shared separator needs a new one, while text is handed
        // over as it is.
        PyTuple_SET_ITEM(pieces, 2 * i, Py_NewRef(separators[i]));
        PyTuple_SET_ITEM(pieces, 2 * i + 1, text);
    }
    PyObject* uri = pieces ? PyUnicode_Join(t.empty, pieces) : nullptr;
    Py_XDECREF(pieces);
    PyObject* database = uri ? PyObject_CallOneArg(from_uri, uri) : nullptr;
    Py_XDECREF(uri);
    Py_DECREF(from_uri);
    if (database == nullptr) {
        return -1;
    }
    int result = PyObject_SetAttr(self, t.db, database);
    Py_DECREF(database);
    return result;
}

// The failure's text into the record; 0, or -1 if an exception escapes.
int record_failure(PyObject* self) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return -1;
    }
    PyObject* caught = orvantide::take_raised_exception();
    PyObject* text = PyObject_Str(caught);
    Py_DECREF(caught);
    if (text == nullptr) {
        return -1;
    }
    int result = set_item(self, t.message, text);
    Py_DECREF(text);
    return result;
}

// connect and getdbinstance up to their results.
int open_and_record(PyObject* self, bool mark) {
    if (open_database(self) < 0 || (mark && (set_item(self, t.connected, Py_True) < 0 ||
                                             set_item(self, t.message, t.success) < 0))) {
        return record_failure(self);
    }
    return 0;
}

// Returns the status record for getdbinstance as well, so with a missing credential that method
// gives the record and not a database.
PyObject* check_failed(PyObject* self) {
    if (set_item(self, t.message, t.missing) < 0) {
        return nullptr;
    }
    return PyObject_GetAttr(self, t.connection_status);
}

// connect and getdbinstance: the check, then opening; they differ in whether
// the record is marked and in what they return.
PyObject* check_and_open(PyObject* self, bool mark, PyObject* result) {
    int missing = missing_credential(self);
    if (missing != 0) {
        return missing < 0 ? nullptr : check_failed(self);
    }
    if (open_and_record(self, mark) < 0) {
        return nullptr;
    }
    // Reached after a recorded failure too. For getdbinstance this reads whatever self.db held
    // before, which is None on an instance fresh from connector_init.
    return PyObject_GetAttr(self, result);
}

PyObject* connect(PyObject* const* b) {
    return check_and_open(b[0], true, t.connection_status);
}

PyObject* getdbinstance(PyObject* const* b) {
    return check_and_open(b[0], false, t.db);
}

int build_agent(PyObject* self) {
    PyObject* create = lookup(t.create_sql_agent);
    if (create == nullptr) {
        return -1;
    }
    PyObject* keywords = PyDict_New();
    PyObject* names[] = {t.llm, t.toolkit, t.verbose, t.agent_type};
    for (PyObject* name : names) {
        PyObject* value = keywords ? PyObject_GetAttr(self, name) : nullptr;
        if (value == nullptr || PyDict_SetItem(keywords, name, value) < 0) {
            Py_XDECREF(value);
            Py_CLEAR(keywords);
            break;
        }
        Py_DECREF(value);
    }
    PyObject* agent = keywords ? PyObject_VectorcallDict(create, nullptr, 0, keywords) : nullptr;
    Py_XDECREF(keywords);
    Py_DECREF(create);
    if (agent == nullptr || PyObject_SetAttr(self, t.agent_runner, agent) < 0) {
        Py_XDECREF(agent);
        return -1;
    }
    Py_DECREF(agent);
    agent = PyObject_GetAttr(self, t.agent_runner);
    if (agent == nullptr) {
        return -1;
    }
    PyObject* printed =
        agent == Py_None ? print2(t.init_failed, nullptr) : print2(t.instance_label, agent);
    Py_DECREF(agent);
    Py_XDECREF(printed);
    return printed ? 0 : -1;
}

PyObject* runner_init(PyObject* const* b) {
    PyObject* self = b[0];
    if (PyObject_SetAttr(self, t.llm, b[1]) < 0 || PyObject_SetAttr(self, t.toolkit, b[2]) < 0 ||
        PyObject_SetAttr(self, t.verbose, b[3]) < 0 ||
        PyObject_SetAttr(self, t.agent_type, b[4]) < 0 ||
        PyObject_SetAttr(self, t.agent_runner, Py_None) < 0 ||
        PyObject_SetAttr(self, t.error, Py_None) < 0) {
        return nullptr;
    }
    if (build_agent(self) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return nullptr;
        }
        PyObject* caught = orvantide::take_raised_exception();
        PyObject* printed =
            PyObject_SetAttr(self, t.error, caught) < 0 ? nullptr : print2(t.error_label, caught);
        Py_DECREF(caught);
        if (printed == nullptr) {
            return nullptr;
        }
        Py_DECREF(printed);
    }
    Py_RETURN_NONE;
}

PyObject* run(PyObject* const* b) {
    PyObject* agent = PyObject_GetAttr(b[0], t.agent_runner);
    int usable = agent ? PyObject_IsTrue(agent) : -1;
    Py_XDECREF(agent);
    if (usable < 0) {
        return nullptr;
    }
    if (!usable) {
        PyObject* printed = print2(t.not_initialized, nullptr);
        if (printed == nullptr) {
            return nullptr;
        }
        Py_DECREF(printed);
        Py_RETURN_NONE;
    }
    agent = PyObject_GetAttr(b[0], t.agent_runner);
    if (agent == nullptr) {
        return nullptr;
    }
    // The agent runs in LangChain's suppressing context, as the module's does.
    PyObject* context = quiet_context ? PyObject_CallNoArgs(quiet_context) : nullptr;
    PyObject* entered = context ? PyObject_CallMethod(context, "__enter__", nullptr) : nullptr;
    if (quiet_context && entered == nullptr) {
        Py_XDECREF(context);
        Py_DECREF(agent);
        return nullptr;
    }
    Py_XDECREF(entered);
    PyObject* answer = PyObject_CallMethodOneArg(agent, t.run, b[1]);
    Py_DECREF(agent);
    if (context) {
        PyObject* pending = orvantide::take_raised_exception();
        PyObject* exited =
            PyObject_CallMethod(context, "__exit__", "OOO", Py_None, Py_None, Py_None);
        Py_DECREF(context);
        if (pending) {
            orvantide::restore_raised_exception(pending);
        } else if (exited == nullptr) {
            Py_CLEAR(answer);
        }
        Py_XDECREF(exited);
    }
    return answer;
}

// Each method's signature, from the module's own records of the listing
// (listed_methods.hpp), so that the floor binds what the module binds; its
// entry is the function of the method's prefix above.
#define PARAMETER_TEXT(name) , #name
#define SIGNATURE(prefix, PREFIX, cls)   \
    {#prefix,                            \
     prefix,                             \
     orvantide::listed::prefix.argcount, \
     orvantide::listed::prefix.required, \
     {"self" PREFIX##_PARAMETERS(PARAMETER_TEXT)}},
const Signature signatures[] = {METHODS(SIGNATURE)};
#undef SIGNATURE
#undef PARAMETER_TEXT

PyObject* make_function(const Signature& signature, PyObject* defaults) {
    auto* function = PyObject_New(FloorFunction, &floor_function_type);
    if (function == nullptr) {
        return nullptr;
    }
    // PyObject_New leaves the fields after the header uninitialized, so each is set before any
    // path that can release the function. floor_dealloc accepts null names and null defaults.
    function->vectorcall = floor_vectorcall;
    function->signature = &signature;
    function->defaults = Py_XNewRef(defaults);
    function->names = PyTuple_New(signature.count);
    for (Py_ssize_t i = 0; function->names && i < signature.count; ++i) {
        PyObject* name = s(signature.parameters[i]);
        if (name == nullptr) {
            Py_CLEAR(function->names);
            break;
        }
        // The tuple takes over the new reference from s, so nothing is released here.
        PyTuple_SET_ITEM(function->names, i, name);
    }
    if (function->names == nullptr) {
        Py_DECREF(function);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(function);
}

void floor_dealloc(PyObject* self) {
    auto* function = reinterpret_cast<FloorFunction*>(self);
    Py_XDECREF(function->names);
    Py_XDECREF(function->defaults);
    PyObject_Free(self);
}

// functions(agent_type_default) -> the five functions, by name.
PyObject* functions(PyObject*, PyObject* agent_type) {
    PyObject* result = PyDict_New();
    PyObject* connector_defaults = Py_BuildValue("(OOOO)", Py_None, Py_None, Py_None, Py_None);
    PyObject* runner_defaults = Py_BuildValue("(OO)", Py_True, agent_type);
    // Parallel to signatures: four Nones for connector_init, True and the given agent type for
    // runner_init, and null for the three functions without optional parameters.
    PyObject* defaults[] = {connector_defaults, nullptr, nullptr, runner_defaults, nullptr};
    for (size_t i = 0; result && connector_defaults && runner_defaults && i < 5; ++i) {
        PyObject* function = make_function(signatures[i], defaults[i]);
        if (function == nullptr || PyDict_SetItemString(result, signatures[i].name, function) < 0) {
            Py_XDECREF(function);
            Py_CLEAR(result);
            break;
        }
        // The dict holds its own reference to the function, so the local one is released.
        Py_DECREF(function);
    }
    Py_XDECREF(connector_defaults);
    Py_XDECREF(runner_defaults);
    return result;
}

// The double of an SQLDatabase whose databases keep an engine, as
// LangChain's keep SQLAlchemy's: open_with_engine(uri) returns a database
// whose `_engine`, in its instance dict, is a new engine that takes weak
// references and whose dispose() does nothing.
struct EngineObject {
    PyObject_HEAD PyObject* weak_references;
};

struct DatabaseObject {
    PyObject_HEAD PyObject* dict;  // `_engine` lives here, as in LangChain's SQLDatabase
};

PyTypeObject* engine_type = nullptr;
PyTypeObject* database_type = nullptr;
PyObject* engine_name = nullptr;  // "_engine"

void engine_dealloc(PyObject* self) {
    // Weak references are cleared while the object's memory is still valid, since their callbacks
    // may run and the list head lies inside the object.
    PyObject_ClearWeakRefs(self);
    // Instances of a heap type own a reference to it. The type is read before the memory is freed
    // and released afterwards.
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject* engine_dispose(PyObject*, PyObject*, PyObject*) {
    Py_RETURN_NONE;
}

// dispose takes three arguments because of METH_KEYWORDS, while the table's field is a PyCFunction
// of two, hence the cast.
PyMethodDef engine_methods[] = {
    {"dispose", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_dispose)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A type made from a spec learns through this specially named member where its weak-reference list
// lies; without it, weakref.ref on an engine would raise TypeError.
PyMemberDef engine_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(EngineObject, weak_references), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, engine_methods},
    {Py_tp_members, engine_members},
    {0, nullptr},
};

PyType_Spec engine_shape = {"orvantide_floor.Engine", sizeof(EngineObject), 0, Py_TPFLAGS_DEFAULT,
                            engine_slots};

void database_dealloc(PyObject* self) {
    Py_XDECREF(reinterpret_cast<DatabaseObject*>(self)->dict);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
}

// The same device for the instance dict: the offset lets the generic attribute code create and
// find the dict in this field.
PyMemberDef database_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(DatabaseObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot database_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(database_dealloc)},
    {Py_tp_members, database_members},
    {0, nullptr},
};

PyType_Spec database_shape = {"orvantide_floor.Database", sizeof(DatabaseObject), 0,
                              Py_TPFLAGS_DEFAULT, database_slots};

// The URI is not looked at, so each call costs only two small objects and one attribute store.
PyObject* open_with_engine(PyObject*, PyObject*) {
    auto* engine = PyObject_New(EngineObject, engine_type);
    if (engine == nullptr) {
        return nullptr;
    }
    // Has to be null before the engine can be released, because engine_dealloc walks this list.
    engine->weak_references = nullptr;
    auto* database = PyObject_New(DatabaseObject, database_type);
    if (database != nullptr) {
        // The SetAttr below creates the dict on demand when it finds null here; an uninitialized
        // pointer would be taken for an existing dict.
        database->dict = nullptr;
        if (PyObject_SetAttr(reinterpret_cast<PyObject*>(database), engine_name,
                             reinterpret_cast<PyObject*>(engine)) < 0) {
            Py_CLEAR(database);
        }
    }
    // After success the database's dict holds the only reference, so the engine goes when that
    // dict lets it go. After a failure this releases the engine itself.
    Py_DECREF(engine);
    return reinterpret_cast<PyObject*>(database);
}

PyMethodDef module_methods[] = {
    {"functions", functions, METH_O, nullptr},
    {"open_with_engine", open_with_engine, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 declares that the module keeps its state in globals, as module_dict, t and the
// type pointers do.
PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "orvantide_floor", nullptr, -1, module_methods,
};

}  // namespace

PyMODINIT_FUNC PyInit_orvantide_floor() {
    floor_function_type.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    floor_function_type.tp_vectorcall_offset = offsetof(FloorFunction, vectorcall);
    floor_function_type.tp_call = PyVectorcall_Call;
    floor_function_type.tp_descr_get = floor_descr_get;
    floor_function_type.tp_dealloc = floor_dealloc;
    floor_function_type.tp_getset = floor_getset;
    if (PyType_Ready(&floor_function_type) < 0 || !make_texts()) {
        return nullptr;
    }
    engine_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&engine_shape));
    database_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&database_shape));
    engine_name = s("_engine");
    if (engine_type == nullptr || database_type == nullptr || engine_name == nullptr) {
        return nullptr;
    }
    PyObject* module = PyModule_Create(&floor_module);
    if (module == nullptr) {
        return nullptr;
    }
    module_dict = PyModule_GetDict(module);
    PyObject* deprecation = PyImport_ImportModule("langchain_core._api.deprecation");
    quiet_context =
        deprecation ? PyObject_GetAttrString(deprecation, "suppress_langchain_deprecation_warning")
                    : nullptr;
    Py_XDECREF(deprecation);
    PyErr_Clear();  // a line without it: the run is not quieted
    print_function = PyDict_GetItemString(PyEval_GetBuiltins(), "print");
    Py_XINCREF(print_function);
    if (print_function == nullptr) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
