// Rule one's walk: the secrets the model, the toolkit and the printed
// object declare, and those of every object their reprs show. LangChain's
// serializable objects name their secret attributes in `lc_secrets`, which
// each class along the MRO may extend, as LangChain's own serializer merges
// them; pydantic's SecretStr and SecretBytes hold theirs behind
// get_secret_value(); and a record's field under a credential's name holds
// one when its value passes the shape gate. The walk goes through the
// records and containers whose repr shows what they hold (records.hpp
// reads those), breadth-first from the model, then the toolkit, so that the
// nearest secrets are found first and each object is entered at the least
// depth it is reached at.
//
// Its bounds fail closed: when it stops at one, some secret may be left
// unfound, so the text is withheld and a note stands in its place.
//
// Looking for a declaration never decides what construction does: a lookup
// that fails with an ordinary exception means the object declares nothing.
// Only interrupts, and MemoryError, escape: a line whose secrets could not
// be gathered is not printed at all.
#include <initializer_list>
#include <utility>

#include "attributes.hpp"
#include "compat.hpp"
#include "names.hpp"
#include "records.hpp"
#include "ref.hpp"
#include "rules.hpp"
#include "secrets/secrets.hpp"

namespace orvantide {

namespace {

using secrets::Guard;

// How far the walk goes: objects at most this deep below the roots, at most
// this many of them, and values held under a credential's name at most this
// many containers deep. Past any of them the text is withheld.
constexpr Py_ssize_t deepest_visit = 100;
constexpr Py_ssize_t most_visits = 250000;
constexpr int deepest_secret = 8;

// Values that hold no fields and declare nothing (a bare object() neither).
bool is_plain_value(PyObject* object) {
    return object == Py_None || PyUnicode_Check(object) || PyLong_Check(object) ||
           PyFloat_Check(object) || PyBytes_Check(object) || PyType_Check(object) ||
           Py_IS_TYPE(object, &PyBaseObject_Type);
}

// Whether `object` is a pydantic model (v2, or v1 as LangChain 0.1 uses it),
// whose field values live in its instance __dict__. Returns 1, 0, or -1.
int is_model(PyObject* object) {
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object)));
    auto* object_type = reinterpret_cast<PyTypeObject*>(type.get());
    if (object_type->tp_dictoffset == 0) {
        return 0;
    }
    int found = class_defines(object_type, names.pydantic_fields);
    if (found == 0) {
        found = class_defines(object_type, names.fields_dunder);
    }
    return found;
}

// Whether visiting `object` could find anything. An object of a class read
// through the generic lookup, with no instance dict, no slots, no
// lc_secrets and no get_secret_value along its MRO, holds nothing to walk,
// as plain values do. 1, 0, or -1.
int may_hold_secrets(PyObject* object) {
    if (is_plain_value(object)) {
        return 0;
    }
    PyTypeObject* type = Py_TYPE(object);
    if (PyList_Check(object) || PyTuple_Check(object) || PyDict_Check(object) ||
        PyAnySet_Check(object) || PyExceptionInstance_Check(object) ||
        Py_IS_TYPE(object, &PyDictProxy_Type) || type->tp_dictoffset != 0 ||
        type->tp_getattro != PyObject_GenericGetAttr || is_plain_collection(object)) {
        return 1;
    }
    Ref held = Ref::borrow(reinterpret_cast<PyObject*>(type));
    for (PyObject* name : {names.lc_secrets, names.slots, names.get_secret_value}) {
        int declares = class_defines(type, name);
        if (declares != 0) {
            return declares < 0 ? (forgive_failed_read() < 0 ? -1 : 1) : declares;
        }
    }
    return 0;
}

// The walk, level by level: `level_` holds the objects of the depth being
// visited, `next_` those they hold.
class SecretWalk {
public:
    // Makes the walk's containers. Returns 0, or -1 with an exception set.
    int begin() {
        level_ = Ref::steal(PyList_New(0));
        next_ = Ref::steal(PyList_New(0));
        seen_ = Ref::steal(PyDict_New());
        held_ = Ref::steal(PyDict_New());
        secrets_ = Ref::steal(PySet_New(nullptr));
        declared_ = Ref::steal(PySet_New(nullptr));
        return level_ && next_ && seen_ && held_ && secrets_ && declared_ ? 0 : -1;
    }

    // Queues `object` for the next level, unless it holds nothing to walk or
    // was met before.
    int start_at(PyObject* object) {
        int may_hold = may_hold_secrets(object);
        if (may_hold <= 0) {
            return may_hold;
        }
        int first = first_meeting(seen_.get(), object);
        return first <= 0 ? first : PyList_Append(next_.get(), object);
    }

    // Visits every object queued, level by level, within the bounds.
    // Returns 0, or -1.
    int run() {
        for (Py_ssize_t depth = 0; PyList_GET_SIZE(next_.get()) > 0; ++depth) {
            if (depth >= deepest_visit) {
                cut_short_ = true;
                return 0;
            }
            std::swap(level_, next_);
            Ref fresh = Ref::steal(PyList_New(0));
            if (!fresh) {
                return -1;
            }
            next_ = std::move(fresh);
            // The size is read anew: the list is the walk's own, but a
            // getter that finds it through the collector may change it.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(level_.get()); ++i) {
                Ref object = Ref::borrow(PyList_GET_ITEM(level_.get(), i));
                if (++visits_ > most_visits) {
                    cut_short_ = true;
                    return 0;
                }
                if (visit(object.get()) < 0) {
                    return -1;
                }
                if (cut_short_) {
                    return 0;
                }
            }
        }
        return 0;
    }

    PyObject* secrets() const { return secrets_.get(); }
    PyObject* declared() const { return declared_.get(); }
    // Whether a bound stopped the walk before it met everything.
    bool cut_short() const { return cut_short_; }

private:
    // Gathers what `object` declares or holds as secrets and queues what it
    // holds that may hold more. Returns 0, or -1 with an exception set.
    int visit(PyObject* object) {
        // The items as the list, tuple or dict stores them: a subclass's own
        // iteration is never run. A namedtuple's items are its fields.
        if (PyList_Check(object)) {
            return queue(Ref::steal(PyList_GetSlice(object, 0, PY_SSIZE_T_MAX)));
        }
        if (PyTuple_Check(object)) {
            Ref fields = Ref::steal(PyList_New(0));
            int named = fields ? named_tuple_fields(object, fields.get()) : -1;
            if (named != 0) {
                return named < 0 ? -1 : visit_items(fields.get());
            }
            Ref items = Ref::steal(PyTuple_GetSlice(object, 0, PY_SSIZE_T_MAX));
            return queue(items ? Ref::steal(PySequence_List(items.get())) : Ref());
        }
        if (PyDict_Check(object)) {
            return visit_fields(object);
        }
        if (is_plain_collection(object)) {
            return queue(Ref::steal(PySequence_List(object)));
        }
        if (Py_IS_TYPE(object, &PyDictProxy_Type)) {
            Ref items = Ref::steal(PyMapping_Items(object));
            return items ? visit_items(items.get()) : forgive_failed_read();
        }
        if (PyExceptionInstance_Check(object)) {
            Ref args = Ref::borrow(reinterpret_cast<PyBaseExceptionObject*>(object)->args);
            return args ? start_at(args.get()) : 0;
        }
        int wrapped = add_wrapped(object);
        if (wrapped != 0) {
            return wrapped < 0 ? -1 : 0;
        }
        Ref fields = Ref::steal(PyList_New(0));
        if (!fields || gather_declared(object) < 0 || record_fields(object, fields.get()) < 0 ||
            visit_items(fields.get()) < 0) {
            return -1;
        }
        Ref maps;
        int chain_map = chain_map_maps(object, &maps);
        if (chain_map != 0) {
            return chain_map < 0 ? -1 : (maps ? start_at(maps.get()) : 0);
        }
        int model = is_model(object);
        if (model <= 0) {
            return model < 0 ? forgive_failed_read() : 0;
        }
        Ref dict = Ref::steal(PyObject_GenericGetDict(object, nullptr));
        if (!dict) {
            return forgive_failed_read();
        }
        if (PyDict_Check(dict.get()) && visit_fields(dict.get()) < 0) {
            return -1;
        }
        return visit_shown_beside_fields(object);
    }

    // A SecretStr or SecretBytes (its class defines get_secret_value): its
    // value is a secret whatever holds it. 1 when it is one, 0, or -1.
    int add_wrapped(PyObject* object) {
        Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object)));
        int wraps =
            class_defines(reinterpret_cast<PyTypeObject*>(type.get()), names.get_secret_value);
        if (wraps <= 0) {
            return wraps < 0 ? (forgive_failed_read() < 0 ? -1 : 0) : 0;
        }
        return add_secret(object, Guard::declared, 0) < 0 ? -1 : 1;
    }

    // One field of a record or item of a dict: a value under a credential's
    // name may be a secret, whatever holds it, and every value is queued.
    int visit_field(PyObject* name, PyObject* value) {
        Guard guard = secrets::guard_of(name);
        if (guard != Guard::none && add_secret(value, guard, 0) < 0) {
            return -1;
        }
        return start_at(value);
    }

    // The fields of a model or the items of a dict. Each is held while it
    // is visited: a secret's get_secret_value() may run any code.
    int visit_fields(PyObject* dict) {
        Ref items = Ref::steal(PyDict_Items(dict));
        return items ? visit_items(items.get()) : -1;
    }

    // The (name, value) pairs of the list `items`, the walk's own, each as a
    // field. Each pair is held while it is visited, and the size read anew.
    int visit_items(PyObject* items) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(items, i));
            if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2) {
                continue;
            }
            if (visit_field(PyTuple_GET_ITEM(item.get(), 0), PyTuple_GET_ITEM(item.get(), 1)) < 0) {
                return -1;
            }
        }
        return 0;
    }

    // What a pydantic (v2) model shows beside the fields in its __dict__:
    // the extra fields its config allows, which it keeps in
    // __pydantic_extra__, and its computed fields that its repr shows, whose
    // names its class keeps (in __pydantic_computed_fields__, in
    // model_computed_fields before pydantic 2.10) and whose values are read
    // as the repr reads them. A computed field the repr does not show is not
    // read: reading it may do anything.
    int visit_shown_beside_fields(PyObject* model) {
        PyObject* found;
        if (optional_attribute(model, names.pydantic_extra, &found) < 0) {
            return forgive_failed_read();
        }
        Ref extra = Ref::steal(found);
        if (extra && PyDict_Check(extra.get()) && visit_fields(extra.get()) < 0) {
            return -1;
        }
        Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(model)));
        Ref computed;
        for (PyObject* name : {names.pydantic_computed_fields, names.model_computed_fields}) {
            int defined =
                class_attribute(reinterpret_cast<PyTypeObject*>(type.get()), name, &found);
            computed = Ref::steal(found);
            if (defined < 0) {
                return forgive_failed_read();
            }
            if (computed && PyDict_Check(computed.get())) {
                break;
            }
        }
        if (!computed || !PyDict_Check(computed.get())) {
            return 0;
        }
        Ref items = Ref::steal(PyDict_Items(computed.get()));
        Ref fields = Ref::steal(PyList_New(0));
        if (!items || !fields || shown_attributes(model, items.get(), false, fields.get()) < 0) {
            return -1;
        }
        return visit_items(fields.get());
    }

    // Adds the declarations of `declared` (what one lc_secrets gave) to
    // `names_found`, made when there is a first one.
    static int merge_declared(Ref& names_found, PyObject* declared) {
        if (!PyDict_Check(declared)) {
            return 0;
        }
        if (!names_found) {
            names_found = Ref::steal(PyDict_New());
            if (!names_found) {
                return -1;
            }
        }
        // A dict subclass is copied through its own methods, which may fail
        // as a failing lookup does.
        return PyDict_Update(names_found.get(), declared) < 0 ? forgive_failed_read() : 0;
    }

    // Every attribute name that a class along the MRO of `owner`, or
    // `owner` itself, declares secret, into `names_found` (a dict, made when
    // there is one). Each class's own declaration is read as
    // super(cls, owner).lc_secrets would read it.
    int declared_names(PyObject* owner, Ref& names_found) {
        Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(owner)));
        auto* owner_type = reinterpret_cast<PyTypeObject*>(type.get());
        Ref mro = Ref::borrow(owner_type->tp_mro);
        for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro.get()); ++i) {
            Ref base = Ref::borrow(PyTuple_GET_ITEM(mro.get(), i));
            Ref dict = Ref::steal(type_dict(reinterpret_cast<PyTypeObject*>(base.get())));
            if (!dict) {
                return forgive_failed_read();
            }
            Ref entry = Ref::borrow(PyDict_GetItemWithError(dict.get(), names.lc_secrets));
            if (!entry) {
                if (PyErr_Occurred() && forgive_failed_read() < 0) {
                    return -1;
                }
                continue;
            }
            descrgetfunc get = Py_TYPE(entry.get())->tp_descr_get;
            Ref declared =
                get == nullptr ? std::move(entry) : Ref::steal(get(entry.get(), owner, type.get()));
            if (!declared) {
                if (forgive_failed_read() < 0) {
                    return -1;
                }
                continue;
            }
            if (merge_declared(names_found, declared.get()) < 0) {
                return -1;
            }
        }
        // An object with a lookup of its own, or a declaration in its own
        // __dict__, is asked as well.
        bool own_lookup = owner_type->tp_getattro != PyObject_GenericGetAttr;
        if (!own_lookup && owner_type->tp_dictoffset != 0) {
            Ref dict = Ref::steal(PyObject_GenericGetDict(owner, nullptr));
            if (!dict) {
                return forgive_failed_read();
            }
            int holds =
                PyDict_Check(dict.get()) ? PyDict_Contains(dict.get(), names.lc_secrets) : 0;
            if (holds < 0) {
                return forgive_failed_read();
            }
            own_lookup = holds > 0;
        }
        if (own_lookup) {
            Ref declared = Ref::steal(PyObject_GetAttr(owner, names.lc_secrets));
            if (!declared) {
                return forgive_failed_read();
            }
            return merge_declared(names_found, declared.get());
        }
        return 0;
    }

    // Adds the value of every attribute that `owner` declares secret,
    // whatever its shape. An attribute that cannot be read is not there.
    int gather_declared(PyObject* owner) {
        Ref names_found;
        if (declared_names(owner, names_found) < 0) {
            return -1;
        }
        if (!names_found) {
            return 0;
        }
        // A copy of the names: reading an attribute can run code.
        Ref attributes = Ref::steal(PyDict_Keys(names_found.get()));
        if (!attributes) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(attributes.get()); ++i) {
            Ref attribute = Ref::borrow(PyList_GET_ITEM(attributes.get(), i));
            if (!PyUnicode_Check(attribute.get())) {
                continue;
            }
            Ref value = read_shown(owner, attribute.get());
            if (!value) {
                if (PyErr_Occurred()) {
                    return -1;
                }
                continue;
            }
            // As an exact str: the line's names are looked up among them,
            // and a subclass's __eq__ would run there.
            Ref name = Ref::steal(PyUnicode_FromObject(attribute.get()));
            if (!name || PySet_Add(declared_.get(), name.get()) < 0 ||
                add_secret(value.get(), Guard::declared, 0) < 0) {
                return -1;
            }
        }
        return 0;
    }

    // Adds the text of a value held under a name of `guard` when it could
    // be a credential: a str; what a wrapper's
    // get_secret_value() gives (pydantic's SecretStr, whose own string form
    // hides it, but whose value may stand elsewhere in the line); the text
    // of bytes, as their repr shows it; an enum member's value; and every
    // item of a container (a list, tuple, set, deque or dict's values)
    // held there, `depth` containers deep.
    int add_secret(PyObject* value, Guard guard, int depth) {
        Ref text;
        if (PyUnicode_Check(value)) {
            text = Ref::borrow(value);
        } else if (PyBytes_Check(value) || PyByteArray_Check(value)) {
            text = Ref::steal(PyUnicode_FromEncodedObject(value, "ascii", "backslashreplace"));
            if (!text) {
                return -1;
            }
        } else if (PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value) ||
                   is_plain_collection(value)) {
            int first = first_meeting(held_.get(), value);
            if (first <= 0) {
                return first;
            }
            if (depth >= deepest_secret || ++visits_ > most_visits) {
                cut_short_ = true;
                return 0;
            }
            return add_held_secrets(value, guard, depth + 1);
        } else if (is_plain_value(value)) {
            return 0;
        } else {
            int member = enum_value(value, &text);
            if (member != 0) {
                return member < 0 ? -1 : (text ? add_secret(text.get(), guard, depth) : 0);
            }
            Ref getter = Ref::steal(PyObject_GetAttr(value, names.get_secret_value));
            text = getter ? Ref::steal(PyObject_CallNoArgs(getter.get())) : Ref();
            if (!text) {
                return forgive_failed_read();
            }
            if (PyBytes_Check(text.get())) {
                return add_secret(text.get(), Guard::declared, depth);
            }
            if (!PyUnicode_Check(text.get())) {
                return 0;
            }
            guard = Guard::declared;  // by its wrapper
        }
        if (PyUnicode_GET_LENGTH(text.get()) == 0) {
            return 0;
        }
        // As an exact str: its repr is then the interpreter's own.
        Ref exact = Ref::steal(PyUnicode_FromObject(text.get()));
        if (!exact) {
            return -1;
        }
        return secrets::could_be_credential(exact.get(), guard)
                   ? PySet_Add(secrets_.get(), exact.get())
                   : 0;
    }

    // The items of the container `value` (a dict's values), each a secret.
    int add_held_secrets(PyObject* value, Guard guard, int depth) {
        Ref items;
        if (PyDict_Check(value)) {
            items = Ref::steal(PyDict_Values(value));
        } else if (PyList_Check(value)) {
            items = Ref::steal(PyList_GetSlice(value, 0, PY_SSIZE_T_MAX));
        } else if (PyTuple_Check(value)) {
            Ref copied = Ref::steal(PyTuple_GetSlice(value, 0, PY_SSIZE_T_MAX));
            items = copied ? Ref::steal(PySequence_List(copied.get())) : Ref();
        } else {
            items = Ref::steal(PySequence_List(value));
        }
        if (!items) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()) && !cut_short_; ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
            if (add_secret(item.get(), guard, depth) < 0) {
                return -1;
            }
        }
        return 0;
    }

    // Queues the values in `values` (a new list, or NULL on failure).
    int queue(Ref values) {
        if (!values) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
            Ref value = Ref::borrow(PyList_GET_ITEM(values.get(), i));
            if (start_at(value.get()) < 0) {
                return -1;
            }
        }
        return 0;
    }

    // 1 the first time `object` is met in `met` (a dict from each object's
    // address to the object, which it holds so that no address is reused
    // while the walk runs), 0 after that, -1 on failure.
    static int first_meeting(PyObject* met, PyObject* object) {
        Ref address = Ref::steal(PyLong_FromVoidPtr(object));
        int known = address ? PyDict_Contains(met, address.get()) : -1;
        if (known != 0) {
            return known < 0 ? -1 : 0;
        }
        return PyDict_SetItem(met, address.get(), object) < 0 ? -1 : 1;
    }

    Ref level_;
    Ref next_;
    Ref seen_;
    Ref held_;  // the containers under credential names whose items were read
    Ref secrets_;
    Ref declared_;
    Py_ssize_t visits_ = 0;
    bool cut_short_ = false;
};

}  // namespace

PyObject* text_without_secrets(PyObject* object, PyObject* const* roots, size_t count) {
    Ref text = Ref::steal(PyObject_Str(object));
    if (!text) {
        return nullptr;
    }
    // Most lines show objects that hold nothing to walk; then no walk is made.
    int may_hold = may_hold_secrets(object);
    for (size_t i = 0; may_hold == 0 && i < count; ++i) {
        may_hold = may_hold_secrets(roots[i]);
    }
    if (may_hold <= 0) {
        return may_hold < 0 ? nullptr : mask_text(text.get(), nullptr);
    }
    SecretWalk walk;
    if (walk.begin() < 0) {
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        if (walk.start_at(roots[i]) < 0) {
            return nullptr;
        }
    }
    if (walk.start_at(object) < 0 || walk.run() < 0) {
        return nullptr;
    }
    if (walk.cut_short()) {
        return Py_NewRef(names.withheld_secrets);
    }
    return mask_text(text.get(), walk.secrets(), walk.declared());
}

}  // namespace orvantide
