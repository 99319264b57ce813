// DatabaseConnector: the four MySQL credentials, the database object once
// one is opened, and the connection-status record.
#include "binding.hpp"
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

PyObject* connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const MethodSpec& method = connect_method;
    PyObject* bound[1];
    if (bind_arguments(method, args, nargs, kwnames, nullptr, bound) < 0) {
        return fail_at(method, method.first_line);
    }
    PyErr_SetString(PyExc_NotImplementedError, "DatabaseConnector.connect");
    return fail_at(method, 26);
}

PyObject* getdbinstance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const MethodSpec& method = getdbinstance_method;
    PyObject* bound[1];
    if (bind_arguments(method, args, nargs, kwnames, nullptr, bound) < 0) {
        return fail_at(method, method.first_line);
    }
    PyErr_SetString(PyExc_NotImplementedError, "DatabaseConnector.getdbinstance");
    return fail_at(method, 43);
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
