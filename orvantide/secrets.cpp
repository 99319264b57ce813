// Masking of declared secrets. LangChain's serializable objects name their
// secret attributes in `lc_secrets`, a dict from attribute name to the
// secret's id; the values of those attributes that are plain strings are the
// keys a string form would otherwise show in the clear. A model often holds
// another one (a toolkit's own model, a chain's), so the declarations are
// gathered from every object reachable through the fields of pydantic models,
// starting at the owners.
//
// Looking for a declaration never decides what construction does: a lookup
// that fails with an ordinary exception means the object declares nothing.
// Only interrupts, and MemoryError, escape: a line whose secrets could not be
// gathered is not printed at all.
#include "secrets.hpp"

#include "compat.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace orvantide {

namespace {

// Secrets shorter than this are masked only where they stand quoted, as a
// string form shows a string field: hidden in running text, a short value
// such as "e" would turn every "e" of the line into "***".
constexpr Py_ssize_t min_unquoted_length = 8;

// After a failed lookup: 0 (cleared) when the failure only means that
// nothing is declared there, -1 when it must escape.
int declares_nothing() {
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// Whether a class along the MRO of `type` defines `name` in its own dict.
// Returns 1, 0, or -1 with an exception set. Every object walked is held:
// the dict lookups can run a key's __eq__, which may replace __bases__ and
// with it the MRO.
int type_defines(PyTypeObject* type, PyObject* name) {
    Ref mro = Ref::borrow(type->tp_mro);
    if (!mro) {
        return 1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
        Ref dict = Ref::steal(type_dict(base));
        int found = dict ? PyDict_Contains(dict.get(), name) : 1;
        if (found != 0) {
            return found;
        }
    }
    return 0;
}

// Whether `owner` can have the attribute `name` at all, told without making
// an AttributeError: 0 only when its type uses the generic lookup, nothing
// along the type's MRO has that name and the instance's __dict__ (if it has
// one) does not hold it either. Most objects declare no secrets, and a
// failed lookup would cost more than the rest of the masking.
int may_have_attribute(PyObject* owner, PyObject* name) {
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(owner)));
    auto* owner_type = reinterpret_cast<PyTypeObject*>(type.get());
    if (owner_type->tp_getattro != PyObject_GenericGetAttr) {
        return 1;
    }
    int found = type_defines(owner_type, name);
    if (found != 0 || owner_type->tp_dictoffset == 0) {
        return found;
    }
    Ref dict = Ref::steal(PyObject_GenericGetDict(owner, nullptr));
    if (!dict) {
        return -1;
    }
    return PyDict_Contains(dict.get(), name);
}

// Values that hold no fields and declare nothing.
bool is_plain_value(PyObject* object) {
    return object == Py_None || PyUnicode_Check(object) || PyLong_Check(object) ||
           PyFloat_Check(object) || PyBytes_Check(object) || PyType_Check(object);
}

// Whether `object` is a pydantic model (v2, or v1 as LangChain 0.1 uses it),
// whose field values live in its instance __dict__. Returns 1, 0, or -1.
int is_model(PyObject* object) {
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object)));
    auto* object_type = reinterpret_cast<PyTypeObject*>(type.get());
    if (object_type->tp_dictoffset == 0) {
        return 0;
    }
    int found = type_defines(object_type, names.pydantic_fields);
    if (found == 0) {
        found = type_defines(object_type, names.fields_dunder);
    }
    return found;
}

// The walk over the owners and what their fields reach. Its lists and set
// are made only when needed: most owners hold neither secrets nor fields.
class SecretWalk {
public:
    // Queues what `object` holds that may declare secrets: the items of a
    // list or tuple, the values of a dict (exactly those types: a subclass
    // may iterate through code of its own); for any other object, what it
    // declares is gathered and, for a model, its field values are queued.
    // Returns 0, or -1 with an exception set.
    int visit(PyObject* object) {
        if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
            return queue(Ref::steal(PySequence_List(object)));
        }
        if (PyDict_CheckExact(object)) {
            return queue(Ref::steal(PyDict_Values(object)));
        }
        if (gather_declared(object) < 0) {
            return -1;
        }
        int model = is_model(object);
        if (model <= 0) {
            return model < 0 ? declares_nothing() : 0;
        }
        Ref dict = Ref::steal(PyObject_GenericGetDict(object, nullptr));
        if (!dict) {
            return declares_nothing();
        }
        return PyDict_Check(dict.get()) ? queue(Ref::steal(PyDict_Values(dict.get()))) : 0;
    }

    // Visits every queued object once, so cycles end. Returns 0, or -1.
    int finish() {
        while (pending_ && PyList_GET_SIZE(pending_.get()) > 0) {
            Py_ssize_t last = PyList_GET_SIZE(pending_.get()) - 1;
            Ref object = Ref::borrow(PyList_GET_ITEM(pending_.get(), last));
            if (PyList_SetSlice(pending_.get(), last, last + 1, nullptr) < 0) {
                return -1;
            }
            int first = first_visit(object.get());
            if (first <= 0) {
                if (first < 0) {
                    return -1;
                }
                continue;
            }
            if (visit(object.get()) < 0) {
                return -1;
            }
        }
        return 0;
    }

    // The secrets found, or NULL when there are none.
    PyObject* secrets() const { return secrets_.get(); }

private:
    // Appends every non-empty plain string that `owner` declares.
    int gather_declared(PyObject* owner) {
        int possible = may_have_attribute(owner, names.lc_secrets);
        if (possible <= 0) {
            return possible < 0 ? declares_nothing() : 0;
        }
        Ref declared = Ref::steal(PyObject_GetAttr(owner, names.lc_secrets));
        if (!declared) {
            return declares_nothing();
        }
        if (!PyDict_Check(declared.get())) {
            return 0;
        }
        // A copy of the names: reading an attribute can run code that
        // changes the dict.
        Ref attributes = Ref::steal(PyDict_Keys(declared.get()));
        if (!attributes) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(attributes.get()); ++i) {
            Ref attribute = Ref::borrow(PyList_GET_ITEM(attributes.get(), i));
            if (!PyUnicode_Check(attribute.get())) {
                continue;
            }
            Ref secret = Ref::steal(PyObject_GetAttr(owner, attribute.get()));
            if (!secret) {
                if (declares_nothing() < 0) {
                    return -1;
                }
                continue;
            }
            // Wrapped secrets (pydantic's SecretStr) mask themselves.
            if (!PyUnicode_Check(secret.get()) || PyUnicode_GET_LENGTH(secret.get()) == 0) {
                continue;
            }
            // As an exact str: its repr is then the interpreter's own.
            Ref text = Ref::steal(PyUnicode_FromObject(secret.get()));
            if (!text || append(secrets_, text.get()) < 0) {
                return -1;
            }
        }
        return 0;
    }

    // Queues the values in `values` (a new list, or NULL on failure) that
    // may hold fields. Returns 0, or -1.
    int queue(Ref values) {
        if (!values) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
            PyObject* value = PyList_GET_ITEM(values.get(), i);
            if (!is_plain_value(value) && append(pending_, value) < 0) {
                return -1;
            }
        }
        return 0;
    }

    // 1 the first time `object` is seen, 0 after that, -1 on failure. The
    // objects seen are kept alive, so that no address is reused meanwhile.
    int first_visit(PyObject* object) {
        if (!visited_) {
            visited_ = Ref::steal(PySet_New(nullptr));
            if (!visited_) {
                return -1;
            }
        }
        Ref address = Ref::steal(PyLong_FromVoidPtr(object));
        if (!address) {
            return -1;
        }
        int seen = PySet_Contains(visited_.get(), address.get());
        if (seen != 0) {
            return seen < 0 ? -1 : 0;
        }
        if (PySet_Add(visited_.get(), address.get()) < 0 || append(kept_, object) < 0) {
            return -1;
        }
        return 1;
    }

    static int append(Ref& list, PyObject* item) {
        if (!list) {
            list = Ref::steal(PyList_New(0));
            if (!list) {
                return -1;
            }
        }
        return PyList_Append(list.get(), item);
    }

    Ref secrets_;
    Ref pending_;
    Ref visited_;
    Ref kept_;
};

// `text` with every `form` replaced by `mask`; `text` is left as it was when
// the form does not occur. Returns 0, or -1 with an exception set.
int replace_form(Ref& text, PyObject* form, PyObject* mask) {
    int shown = PyUnicode_Contains(text.get(), form);
    if (shown <= 0) {
        return shown;
    }
    text = Ref::steal(PyUnicode_Replace(text.get(), form, mask, -1));
    return text ? 0 : -1;
}

// Hides one secret in each form a string form shows it: quoted with its
// escapes, as the repr of a field shows it; and, when it is long enough not
// to occur by chance, escaped without quotes and bare.
int hide_secret(Ref& text, PyObject* secret) {
    Ref quoted = Ref::steal(PyObject_Repr(secret));
    if (!quoted || replace_form(text, quoted.get(), names.quoted_masked_secret) < 0) {
        return -1;
    }
    if (PyUnicode_GET_LENGTH(secret) < min_unquoted_length) {
        return 0;
    }
    Ref escaped = Ref::steal(
        PyUnicode_Substring(quoted.get(), 1, PyUnicode_GET_LENGTH(quoted.get()) - 1));
    if (!escaped) {
        return -1;
    }
    if (PyUnicode_Compare(escaped.get(), secret) != 0 &&
        replace_form(text, escaped.get(), names.masked_secret) < 0) {
        return -1;
    }
    return replace_form(text, secret, names.masked_secret);
}

}  // namespace

PyObject* text_without_secrets(PyObject* object, PyObject* const* owners, size_t count) {
    Ref text = Ref::steal(PyObject_Str(object));
    if (!text) {
        return nullptr;
    }
    SecretWalk walk;
    for (size_t i = 0; i < count; ++i) {
        if (!is_plain_value(owners[i]) && walk.visit(owners[i]) < 0) {
            return nullptr;
        }
    }
    if (walk.finish() < 0) {
        return nullptr;
    }
    PyObject* secrets = walk.secrets();
    for (Py_ssize_t i = 0; secrets != nullptr && i < PyList_GET_SIZE(secrets); ++i) {
        if (hide_secret(text, PyList_GET_ITEM(secrets, i)) < 0) {
            return nullptr;
        }
    }
    return text.release();
}

}  // namespace orvantide
