// Masking of declared secrets. LangChain's serializable objects name their
// secret attributes in `lc_secrets`, a dict from attribute name to the
// secret's id; the values of those attributes that are plain strings are the
// keys a string form would otherwise show in the clear.
#include "secrets.hpp"

#include "names.hpp"
#include "ref.hpp"

namespace orvantide {

namespace {

// Whether an attribute lookup failed only because the attribute is absent;
// that error is then cleared.
bool cleared_if_absent() {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

// Whether `owner` can have the attribute `name` at all, told without making
// an AttributeError: 0 only when its type uses the generic lookup, nothing
// along the type's MRO has that name and the instance's __dict__ (if it has
// one) does not hold it either. Most arguments declare no secrets, and a
// failed lookup would cost more than the rest of the masking.
int may_have_attribute(PyObject* owner, PyObject* name) {
    PyTypeObject* type = Py_TYPE(owner);
    PyObject* mro = type->tp_mro;
    if (type->tp_getattro != PyObject_GenericGetAttr || mro == nullptr) {
        return 1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        Ref dict = Ref::steal(PyType_GetDict(base));
        int found = dict ? PyDict_Contains(dict.get(), name) : 1;
        if (found != 0) {
            return found;
        }
    }
    if (type->tp_dictoffset == 0) {
        return 0;
    }
    Ref dict = Ref::steal(PyObject_GenericGetDict(owner, nullptr));
    if (!dict) {
        return -1;
    }
    return PyDict_Contains(dict.get(), name);
}

// Replaces in `text` each secret value `owner` declares. Returns 0, or -1.
int hide_declared_secrets(Ref& text, PyObject* owner) {
    int possible = may_have_attribute(owner, names.lc_secrets);
    if (possible <= 0) {
        return possible;
    }
    Ref declared = Ref::steal(PyObject_GetAttr(owner, names.lc_secrets));
    if (!declared) {
        return cleared_if_absent() ? 0 : -1;
    }
    if (!PyDict_Check(declared.get())) {
        return 0;
    }
    // A copy of the names: reading an attribute can run code that changes
    // the dict.
    Ref attributes = Ref::steal(PyDict_Keys(declared.get()));
    if (!attributes) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(attributes.get()); ++i) {
        PyObject* attribute = PyList_GET_ITEM(attributes.get(), i);
        if (!PyUnicode_Check(attribute)) {
            continue;
        }
        Ref secret = Ref::steal(PyObject_GetAttr(owner, attribute));
        if (!secret) {
            if (cleared_if_absent()) {
                continue;
            }
            return -1;
        }
        // Wrapped secrets (pydantic's SecretStr) mask themselves.
        if (!PyUnicode_Check(secret.get()) || PyUnicode_GET_LENGTH(secret.get()) == 0) {
            continue;
        }
        text = Ref::steal(PyUnicode_Replace(text.get(), secret.get(), names.masked_secret, -1));
        if (!text) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

PyObject* text_without_secrets(PyObject* object, PyObject* const* owners, size_t count) {
    Ref text = Ref::steal(PyObject_Str(object));
    if (!text) {
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        if (hide_declared_secrets(text, owners[i]) < 0) {
            return nullptr;
        }
    }
    return text.release();
}

}  // namespace orvantide
