// The credentials check and the database URI shared by connect and
// getdbinstance.
#include "credentials.hpp"

#include <cstddef>
#include <initializer_list>
#include <iterator>

#include "listed.hpp"
#include "names.hpp"
#include "secrets/secrets.hpp"
#include "text.hpp"

namespace orvantide {

namespace {

bool unreserved(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// The UTF-8 bytes of `text`, each byte outside the unreserved set written as
// "%XX"; the URL decoding on the other side gives the text back unchanged.
PyObject* percent_encode(PyObject* text) {
    Py_ssize_t size;
    const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
    if (bytes == nullptr) {
        return nullptr;
    }
    Py_ssize_t reserved = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        reserved += !unreserved(static_cast<unsigned char>(bytes[i]));
    }
    if (reserved == 0) {
        return Py_NewRef(text);
    }
    if (reserved > (PY_SSIZE_T_MAX - size) / 2) {
        return PyErr_NoMemory();
    }
    PyObject* encoded = PyUnicode_New(size + 2 * reserved, 127);
    if (encoded == nullptr) {
        return nullptr;
    }
    static constexpr Py_UCS1 hex_digits[] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    Py_UCS1* out = PyUnicode_1BYTE_DATA(encoded);
    for (Py_ssize_t i = 0; i < size; ++i) {
        unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (unreserved(byte)) {
            *out++ = byte;
        } else {
            *out++ = static_cast<Py_UCS1>('%');
            *out++ = hex_digits[byte >> 4];
            *out++ = hex_digits[byte & 0xF];
        }
    }
    return encoded;
}

bool holds(PyObject* text, Py_UCS4 character) {
    return PyUnicode_FindChar(text, character, 0, PyUnicode_GET_LENGTH(text), 1) >= 0;
}

// Hosts and names rarely hold either character; then the text itself is
// the escaped one.
PyObject* escape_host(PyObject* text) {
    if (!holds(text, '/') && !holds(text, '?')) {
        return Py_NewRef(text);
    }
    Ref slashes_escaped = Ref::steal(PyUnicode_Replace(text, names.slash, names.escaped_slash, -1));
    if (!slashes_escaped) {
        return nullptr;
    }
    return PyUnicode_Replace(slashes_escaped.get(), names.question_mark,
                             names.escaped_question_mark, -1);
}

PyObject* escape_database_name(PyObject* text) {
    if (!holds(text, '?')) {
        return Py_NewRef(text);
    }
    return PyUnicode_Replace(text, names.question_mark, names.escaped_question_mark, -1);
}

// The text of the credential attribute `name`, as format(value, "") gives it,
// as an exact str: a str subclass that __format__ returned would run its own
// methods (its __repr__, say) where the text is escaped and masked.
PyObject* credential_text(PyObject* connector, PyObject* name) {
    Ref value = Ref::steal(PyObject_GetAttr(connector, name));
    if (!value) {
        return nullptr;
    }
    Ref text = Ref::steal(PyObject_Format(value.get(), nullptr));
    if (!text) {
        return nullptr;
    }
    return PyUnicode_FromObject(text.get());
}

// The credentials in the order both the check and the URI read them, that
// of DatabaseConnector's parameters, each with the piece of the URI it
// makes and how its text is escaped there.
struct Credential {
    PyObject* const* name;
    Ref DatabaseUri::* slot;
    PyObject* (*escape)(PyObject*);
};

constexpr Credential credentials[] = {
    {&names.db_user, &DatabaseUri::user, percent_encode},
    {&names.db_password, &DatabaseUri::password, percent_encode},
    {&names.db_host, &DatabaseUri::host, escape_host},
    {&names.db_name, &DatabaseUri::name, escape_database_name},
};

consteval bool in_parameter_order() {
#define SLOT(name) &names.name,
    constexpr PyObject* const* parameters[] = {CONNECTOR_INIT_PARAMETERS(SLOT)};
#undef SLOT
    if (std::size(parameters) != std::size(credentials)) {
        return false;
    }
    for (std::size_t i = 0; i < std::size(credentials); ++i) {
        if (credentials[i].name != parameters[i]) {
            return false;
        }
    }
    return true;
}
static_assert(in_parameter_order());

// The eight pieces "mysql+pymysql://", user, ":", password, "@", host, "/",
// name joined into one string.
PyObject* join_uri(PyObject* user, PyObject* password, PyObject* host, PyObject* name) {
    PyObject* const pieces[] = {names.uri_scheme, user, names.colon, password,
                                names.at,         host, names.slash, name};
    return join_texts(pieces, std::size(pieces));
}

}  // namespace

int credentials_present(PyObject* connector) {
    for (const Credential& credential : credentials) {
        Ref value = Ref::steal(PyObject_GetAttr(connector, *credential.name));
        if (!value) {
            return -1;
        }
        // None == None is true whatever else is defined, so only other values
        // need the comparison.
        if (value.get() == Py_None) {
            return 0;
        }
        Ref equal = Ref::steal(PyObject_RichCompare(Py_None, value.get(), Py_EQ));
        if (!equal) {
            return -1;
        }
        int missing = PyObject_IsTrue(equal.get());
        if (missing != 0) {
            return missing < 0 ? -1 : 0;
        }
    }
    return 1;
}

int build_database_uri(PyObject* connector, DatabaseUri& uri) {
    for (const Credential& credential : credentials) {
        Ref text = Ref::steal(credential_text(connector, *credential.name));
        if (!text) {
            return -1;
        }
        if (credential.slot == &DatabaseUri::password) {
            uri.password_text = Ref::borrow(text.get());
        }
        Ref& slot = uri.*credential.slot;
        slot = Ref::steal(credential.escape(text.get()));
        if (!slot) {
            return -1;
        }
    }
    uri.text =
        Ref::steal(join_uri(uri.user.get(), uri.password.get(), uri.host.get(), uri.name.get()));
    return uri.text ? 0 : -1;
}

namespace {

// Whether `failure` is an encoding error over a text holding the password.
// Returns 1, 0, or -1 with an exception set.
int fails_to_encode_password(PyObject* failure, const DatabaseUri& uri) {
    if (!uri.password_text || PyUnicode_GET_LENGTH(uri.password_text.get()) == 0 ||
        !PyObject_TypeCheck(failure, reinterpret_cast<PyTypeObject*>(PyExc_UnicodeEncodeError))) {
        return 0;
    }
    Ref encoded = Ref::steal(PyUnicodeEncodeError_GetObject(failure));
    if (!encoded) {
        PyErr_Clear();
        return 0;
    }
    return PyUnicode_Contains(encoded.get(), uri.password_text.get());
}

// "'<codec>' codec can't encode the password: <reason>".
PyObject* password_not_encodable(PyObject* failure) {
    Ref encoding = Ref::steal(PyUnicodeEncodeError_GetEncoding(failure));
    Ref reason = Ref::steal(PyUnicodeEncodeError_GetReason(failure));
    if (!encoding || !reason) {
        return nullptr;
    }
    return PyUnicode_FromFormat("'%U' codec can't encode the password: %U", encoding.get(),
                                reason.get());
}

}  // namespace

PyObject* hide_password(PyObject* message, PyObject* failure, const DatabaseUri& uri) {
    int unencodable = fails_to_encode_password(failure, uri);
    if (unencodable != 0) {
        return unencodable < 0 ? nullptr : password_not_encodable(failure);
    }
    Ref text = Ref::borrow(message);
    Ref secrets = Ref::steal(PyList_New(0));
    if (!secrets) {
        return nullptr;
    }
    // The whole URI, as SQLAlchemy shows it with "***" for the password;
    // then the password itself, as given and as escaped, wherever else it
    // stands (a host that holds it, say); then the rule for any URL.
    if (uri.text && PyUnicode_GET_LENGTH(uri.password.get()) > 0) {
        int shown = PyUnicode_Contains(text.get(), uri.text.get());
        if (shown < 0) {
            return nullptr;
        }
        if (shown > 0) {
            Ref masked = Ref::steal(
                join_uri(uri.user.get(), names.masked_secret, uri.host.get(), uri.name.get()));
            text = masked
                       ? Ref::steal(PyUnicode_Replace(text.get(), uri.text.get(), masked.get(), -1))
                       : Ref();
            if (!text) {
                return nullptr;
            }
        }
    }
    for (PyObject* password : {uri.password_text.get(), uri.password.get()}) {
        if (password != nullptr && PyUnicode_GET_LENGTH(password) > 0 &&
            PyList_Append(secrets.get(), password) < 0) {
            return nullptr;
        }
    }
    return mask_text(text.get(), secrets.get());
}

}  // namespace orvantide
