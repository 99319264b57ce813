// DatabaseConnector: the four MySQL credentials, the database object once
// one is opened, and the connection-status record.
#include <iterator>

#include "attributes.hpp"
#include "binding.hpp"
#include "credentials.hpp"
#include "engines.hpp"
#include "except_clause.hpp"
#include "function.hpp"
#include "listed.hpp"
#include "lookups.hpp"
#include "method.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "state.hpp"
#include "step.hpp"

namespace orvantide {

namespace {

PyObject* connector_init(PyObject* function, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
PyObject* connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* getdbinstance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The credentials, the parameters after self, each stored in the attribute
// of its name.
struct CredentialAttribute {
    PyObject* Names::* name;
    int store_line;
};
#define CREDENTIAL(name) {&Names::name, line::store_##name},
constexpr CredentialAttribute credential_attributes[] = {CONNECTOR_INIT_PARAMETERS(CREDENTIAL)};
#undef CREDENTIAL

PyObject* connector_init(PyObject* function, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    Method& method = connector_init_method;
    BoundArguments<listed::connector_init> bound;
    if (bind_arguments(method, args, nargs, kwnames, as_function(function)->default_values, bound) <
        0) {
        return fail_at(method, line::connector_init);
    }
    PyObject* self = bound[0];
    for (size_t i = 0; i < std::size(credential_attributes); ++i) {
        const CredentialAttribute& attribute = credential_attributes[i];
        if (store_attribute(self, names.*attribute.name, bound[i + 1]) < 0) {
            return fail_at(method, attribute.store_line);
        }
    }
    if (store_attribute(self, names.db, Py_None) < 0) {
        return fail_at(method, line::store_db);
    }
    Ref record = Ref::steal(PyDict_New());
    if (!record || PyDict_SetItem(record.get(), names.connected, Py_False) < 0 ||
        PyDict_SetItem(record.get(), names.message, Py_None) < 0 ||
        store_attribute(self, names.connection_status, record.get()) < 0) {
        return fail_at(method, line::store_connection_status);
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
PyObject* report_missing_credentials(const Method& method, PyObject* connector, int message_line,
                                     int return_line) {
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
// from_uri returns in `db`; then looks after its engine, and disposes the
// pool of the engine opened before. Returns 0, or -1 with an exception set.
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
    if (!database || store_attribute(connector, names.db, database.get()) < 0) {
        return -1;
    }
    return adopt_engine(connector, database.get());
}

// The lines of the except clause that turns a failure into the record's
// message.
struct Handler {
    int except_line;  // `except Exception as e:`; named if the entry cannot be made
    int store_line;   // its string form into "message"
};

// The except clause around opening the database. An exception of the
// Exception family that arose at `raised_line` is caught, made the handled
// exception while its string form, with the password hidden, is stored in
// "message", and dropped; the caller's handled exception is then restored.
// Returns 0 when the exception was handled, -1 when one escapes.
int record_failure(const Method& method, PyObject* connector, int raised_line, Handler handler,
                   const DatabaseUri& uri) {
    if (!catch_with_entry(method, raised_line, handler.except_line)) {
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

// connect's protected region: opens the database, then marks the record.
Step open_and_mark_connected(PyObject* connector, DatabaseUri& uri) {
    if (open_database(connector, uri) < 0) {
        return Step::failed_at(listed::connect_lines.open);
    }
    if (set_record_item(connector, names.connected, Py_True) < 0) {
        return Step::failed_at(line::connect_mark_connected);
    }
    if (set_record_item(connector, names.message, names.connection_successful) < 0) {
        return Step::failed_at(line::connect_mark_successful);
    }
    return Step::succeeded();
}

// getdbinstance's protected region: opens the database.
Step open_only(PyObject* connector, DatabaseUri& uri) {
    if (open_database(connector, uri) < 0) {
        return Step::failed_at(listed::getdbinstance_lines.open);
    }
    return Step::succeeded();
}

// What connect and getdbinstance differ in: their lines (listed.hpp), what
// their try statement does, and the attribute they return.
struct Opening {
    Method& method;
    const listed::OpeningLines& lines;
    Step (*protected_region)(PyObject* connector, DatabaseUri& uri);
    PyObject* Names::* returned;
};

// The body the two share: the credentials check, the try statement, and
// the attribute returned.
template <const MethodRecord& record, const Opening& opening>
PyObject* open_and_return(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Method& method = opening.method;
    const listed::OpeningLines& lines = opening.lines;
    BoundArguments<record> bound;
    if (bind_arguments(method, args, nargs, kwnames, nullptr, bound) < 0) {
        return fail_at(method, lines.definition);
    }
    PyObject* self = bound[0];
    int present = credentials_present(self);
    if (present < 0) {
        return fail_at(method, lines.check);
    }
    if (present == 0) {
        return report_missing_credentials(method, self, lines.missing_message,
                                          lines.missing_return);
    }
    DatabaseUri uri;
    Step opened = opening.protected_region(self, uri);
    if (opened.failed() &&
        record_failure(method, self, opened.line(), {lines.except, lines.store_message}, uri) < 0) {
        return nullptr;
    }
    PyObject* returned = PyObject_GetAttr(self, names.*opening.returned);
    if (returned == nullptr) {
        return fail_at(method, lines.returned);
    }
    return returned;
}

constexpr Opening connect_opening = {
    .method = connect_method,
    .lines = listed::connect_lines,
    .protected_region = open_and_mark_connected,
    .returned = &Names::connection_status,
};

constexpr Opening getdbinstance_opening = {
    .method = getdbinstance_method,
    .lines = listed::getdbinstance_lines,
    .protected_region = open_only,
    .returned = &Names::db,
};

PyObject* connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return open_and_return<listed::connect, connect_opening>(args, nargs, kwnames);
}

PyObject* getdbinstance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return open_and_return<listed::getdbinstance, getdbinstance_opening>(args, nargs, kwnames);
}

}  // namespace

Method connector_init_method = {.record = listed::connector_init, .body = connector_init};
Method connect_method = {.record = listed::connect, .body = connect};
Method getdbinstance_method = {.record = listed::getdbinstance, .body = getdbinstance};

}  // namespace orvantide
