// DatabaseConnector: the four MySQL credentials, the database object once
// one is opened, and the connection-status record.
#include "binding.hpp"
#include "credentials.hpp"
#include "except_clause.hpp"
#include "methods.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "state.hpp"

namespace orvantide {

namespace {

PyObject* connector_init(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const MethodSpec& method = connector_init_method;
    PyObject* bound[5];
    if (bind_arguments(method, args, nargs, kwnames, &PyTuple_GET_ITEM(state.connector_defaults, 0),
                       bound) < 0) {
        return fail_at(method, method.first_line);
    }
    PyObject* self = bound[0];
    if (PyObject_SetAttr(self, names.db_user, bound[1]) < 0) {
        return fail_at(method, 18);
    }
    if (PyObject_SetAttr(self, names.db_password, bound[2]) < 0) {
        return fail_at(method, 19);
    }
    if (PyObject_SetAttr(self, names.db_host, bound[3]) < 0) {
        return fail_at(method, 20);
    }
    if (PyObject_SetAttr(self, names.db_name, bound[4]) < 0) {
        return fail_at(method, 21);
    }
    if (PyObject_SetAttr(self, names.db, Py_None) < 0) {
        return fail_at(method, 22);
    }
    Ref record = Ref::steal(PyDict_New());
    if (!record || PyDict_SetItem(record.get(), names.connected, Py_False) < 0 ||
        PyDict_SetItem(record.get(), names.message, Py_None) < 0 ||
        PyObject_SetAttr(self, names.connection_status, record.get()) < 0) {
        return fail_at(method, 23);
    }
    Py_RETURN_NONE;
}

// Assigns `value` to the item `key` of whatever connection_status holds now.
int set_record_item(PyObject* connector, PyObject* key, PyObject* value) {
    Ref record = Ref::steal(PyObject_GetAttr(connector, names.connection_status));
    if (!record) {
        return -1;
    }
    return PyObject_SetItem(record.get(), key, value);
}

// The failed credentials check: the record says so and is returned itself.
PyObject* report_missing_credentials(const MethodSpec& method, PyObject* connector,
                                     int message_line, int return_line) {
    if (set_record_item(connector, names.message, names.credentials_missing) < 0) {
        return fail_at(method, message_line);
    }
    PyObject* record = PyObject_GetAttr(connector, names.connection_status);
    if (record == nullptr) {
        return fail_at(method, return_line);
    }
    return record;
}

// Resolves SQLDatabase, reads from_uri, builds the URI and stores what
// from_uri returns in `db`. Returns 0, or -1 with an exception set.
int open_database(PyObject* connector, DatabaseUri& uri) {
    Ref sql_database = Ref::steal(lookup_global(names.SQLDatabase));
    if (!sql_database) {
        return -1;
    }
    Ref from_uri = Ref::steal(PyObject_GetAttr(sql_database.get(), names.from_uri));
    if (!from_uri || build_database_uri(connector, uri) < 0) {
        return -1;
    }
    Ref database = Ref::steal(PyObject_CallOneArg(from_uri.get(), uri.text.get()));
    if (!database) {
        return -1;
    }
    return PyObject_SetAttr(connector, names.db, database.get());
}

// The lines of the handler that turns a failure into the record's message.
struct Handler {
    int take_line;   // making the caught exception the handled one
    int store_line;  // its string form into "message"
};

// The except clause around opening the database. An exception of the
// Exception family that arose at `raised_line` is caught, made the handled
// exception while its string form, with the password hidden, is stored in
// "message", and dropped; the caller's handled exception is then restored.
// Returns 0 when the exception was handled, -1 when one escapes.
int record_failure(const MethodSpec& method, PyObject* connector, int raised_line, Handler handler,
                   const DatabaseUri& uri) {
    if (!catches_exception(method, raised_line, handler.take_line)) {
        return -1;
    }
    HandledException clause;
    Ref text = Ref::steal(PyObject_Str(clause.caught()));
    if (text) {
        Ref message = Ref::steal(hide_password(text.get(), clause.caught(), uri));
        if (message && set_record_item(connector, names.message, message.get()) == 0) {
            return 0;
        }
    }
    fail_at(method, handler.store_line);
    return -1;
}

PyObject* connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const MethodSpec& method = connect_method;
    PyObject* bound[1];
    if (bind_arguments(method, args, nargs, kwnames, nullptr, bound) < 0) {
        return fail_at(method, method.first_line);
    }
    PyObject* self = bound[0];
    int present = credentials_present(self);
    if (present < 0) {
        return fail_at(method, 26);
    }
    if (present == 0) {
        return report_missing_credentials(method, self, 27, 28);
    }
    DatabaseUri uri;
    int failed_line = 31;
    if (open_database(self, uri) == 0) {
        failed_line = 32;
        if (set_record_item(self, names.connected, Py_True) == 0) {
            failed_line = 33;
            if (set_record_item(self, names.message, names.connection_successful) == 0) {
                failed_line = 0;
            }
        }
    }
    if (failed_line != 0 && record_failure(method, self, failed_line, {37, 38}, uri) < 0) {
        return nullptr;
    }
    PyObject* record = PyObject_GetAttr(self, names.connection_status);
    if (record == nullptr) {
        return fail_at(method, 40);
    }
    return record;
}

PyObject* getdbinstance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const MethodSpec& method = getdbinstance_method;
    PyObject* bound[1];
    if (bind_arguments(method, args, nargs, kwnames, nullptr, bound) < 0) {
        return fail_at(method, method.first_line);
    }
    PyObject* self = bound[0];
    int present = credentials_present(self);
    if (present < 0) {
        return fail_at(method, 43);
    }
    if (present == 0) {
        return report_missing_credentials(method, self, 44, 45);
    }
    DatabaseUri uri;
    if (open_database(self, uri) < 0 && record_failure(method, self, 48, {50, 51}, uri) < 0) {
        return nullptr;
    }
    PyObject* database = PyObject_GetAttr(self, names.db);
    if (database == nullptr) {
        return fail_at(method, 53);
    }
    return database;
}

}  // namespace

MethodSpec connector_init_method = {
    {"__init__", as_method_entry(connector_init),
     fast_call_with_keywords, nullptr},
    "orvantide.DatabaseConnector.__init__",
    17,
    5,
    1,
    &names.connector_init_qualname,
    {&names.self, &names.db_user, &names.db_password, &names.db_host, &names.db_name, nullptr},
    nullptr,
    nullptr,
};

MethodSpec connect_method = {
    {"connect", as_method_entry(connect),
     fast_call_with_keywords, nullptr},
    "orvantide.DatabaseConnector.connect",
    25,
    1,
    1,
    &names.connect_qualname,
    {&names.self, &names.e, nullptr},
    nullptr,
    nullptr,
};

MethodSpec getdbinstance_method = {
    {"getdbinstance", as_method_entry(getdbinstance),
     fast_call_with_keywords, nullptr},
    "orvantide.DatabaseConnector.getdbinstance",
    42,
    1,
    1,
    &names.getdbinstance_qualname,
    {&names.self, &names.e, nullptr},
    nullptr,
    nullptr,
};

}  // namespace orvantide
