// A connector's four credentials as connect and getdbinstance use them: the
// check that none of them is missing, and the "mysql+pymysql://" URI made
// from them.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace orvantide {

// Reads db_user, db_password, db_host and db_name in this order and stops at
// the first one for which `None == value` is true. Returns 1 when all four
// are present, 0 when one is missing, -1 with an exception set.
int credentials_present(PyObject* connector);

// The URI and the escaped pieces it is made of; the pieces are kept so that
// the URI can be shown with its password hidden.
struct DatabaseUri {
    Ref text;
    Ref user;
    Ref password;
    Ref host;
    Ref name;
    Ref password_text;  // the password's text before escaping
};

// Reads the four credentials anew, each turned into text as format(value, "")
// does right after it is read, and builds the URI from them. User and
// password are percent-encoded and "/" and "?" are escaped in the host, "?"
// in the database name, so no credential can change where the URI points or
// add driver options. Returns 0, or -1 with an exception set.
int build_database_uri(PyObject* connector, DatabaseUri& uri);

// `message`, the text of `failure`, under the masking rule (secrets/secrets.hpp) for
// the password, as given and as escaped, after every occurrence of the URI
// is replaced by the URI with "***" as its password. A failure to encode the password
// (PyMySQL sends it as Latin-1) names a character of it and its position;
// its text then says only which codec failed and why. A new reference, or
// NULL with an exception set.
PyObject* hide_password(PyObject* message, PyObject* failure, const DatabaseUri& uri);

}  // namespace orvantide
