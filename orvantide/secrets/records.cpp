// What records and containers show (records.hpp): their fields read
// as their reprs read them, through the class dicts along the MRO, so that
// looking for a field costs dict lookups, and a slot's value is read
// through its member descriptor, which runs no code.
#include "records.hpp"

#include <cstring>
#include <utility>

#include "attributes.hpp"
#include "compat.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace orvantide {

namespace {

// Appends (name, value) to the list `fields`. 0, or -1.
int add_field(PyObject* fields, PyObject* name, PyObject* value) {
    Ref pair = Ref::steal(PyTuple_Pack(2, name, value));
    return pair ? PyList_Append(fields, pair.get()) : -1;
}

// The extension type among the classes of `object`'s type whose full name
// is `name` ("collections.deque": a class statement's never holds its
// module), when the object's iteration is that type's own, or NULL: a
// subclass's own iteration is never run.
PyTypeObject* builtin_base_iterating(PyObject* object, const char* name) {
    PyTypeObject* type = Py_TYPE(object);
    for (PyTypeObject* base = type; base != nullptr; base = base->tp_base) {
        if (std::strcmp(base->tp_name, name) == 0) {
            return type->tp_iter == base->tp_iter ? base : nullptr;
        }
    }
    return nullptr;
}

// Whether the field `info` describes is shown by its record's repr: its
// `repr` is anything but False (a dataclass's or pydantic's bool, an attrs
// callable). 1, 0, or -1.
int is_shown(PyObject* info) {
    PyObject* found;
    if (optional_attribute(info, names.repr, &found) < 0) {
        return forgive_failed_read() < 0 ? -1 : 1;
    }
    Ref shown = Ref::steal(found);
    return shown && Py_IsFalse(shown.get()) ? 0 : 1;
}

// The slot `name` of the class `owner` (whose dict is `dict`) in `record`,
// appended to `fields`. A name with two leading underscores (and not two
// trailing ones) is stored under its mangled name, "_Class__name".
int add_slot(PyObject* record, PyObject* owner, PyObject* dict, PyObject* name, PyObject* fields) {
    if (!PyUnicode_CheckExact(name)) {
        return 0;
    }
    Ref stored = Ref::borrow(name);
    Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    if (length > 2 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_' &&
        !(PyUnicode_READ_CHAR(name, length - 1) == '_' &&
          PyUnicode_READ_CHAR(name, length - 2) == '_')) {
        const char* class_name = reinterpret_cast<PyTypeObject*>(owner)->tp_name;
        const char* dot = std::strrchr(class_name, '.');
        class_name = dot != nullptr ? dot + 1 : class_name;
        while (*class_name == '_') {
            ++class_name;
        }
        if (*class_name != '\0') {
            stored = Ref::steal(PyUnicode_FromFormat("_%s%U", class_name, name));
            if (!stored) {
                return -1;
            }
        }
    }
    Ref slot = Ref::borrow(PyDict_GetItemWithError(dict, stored.get()));
    if (!slot) {
        return PyErr_Occurred() ? forgive_failed_read() : 0;
    }
    if (!Py_IS_TYPE(slot.get(), &PyMemberDescr_Type)) {
        return 0;
    }
    Ref value = Ref::steal(Py_TYPE(slot.get())->tp_descr_get(slot.get(), record, owner));
    if (!value) {
        return forgive_failed_read();  // a slot not set
    }
    return add_field(fields, name, value.get());
}

// The slots along the MRO of `type` that hold a value in `record`: each name
// of a class's own __slots__ (a str, or a tuple, list or dict of them).
int add_slots(PyObject* record, PyTypeObject* type, PyObject* fields) {
    Ref mro = Ref::borrow(type->tp_mro);
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro.get()); ++i) {
        Ref base = Ref::borrow(PyTuple_GET_ITEM(mro.get(), i));
        Ref dict = Ref::steal(type_dict(reinterpret_cast<PyTypeObject*>(base.get())));
        Ref slots = dict ? Ref::borrow(PyDict_GetItemWithError(dict.get(), names.slots)) : Ref();
        if (!slots) {
            if (PyErr_Occurred() && forgive_failed_read() < 0) {
                return -1;
            }
            continue;
        }
        Ref listed;
        if (PyUnicode_Check(slots.get())) {
            listed = Ref::steal(PyTuple_Pack(1, slots.get()));
        } else if (PyDict_Check(slots.get())) {
            listed = Ref::steal(PyDict_Keys(slots.get()));
        } else if (PyTuple_Check(slots.get()) || PyList_Check(slots.get())) {
            listed = Ref::steal(PySequence_Tuple(slots.get()));
        } else {
            continue;
        }
        Ref names_listed = listed ? Ref::steal(PySequence_List(listed.get())) : Ref();
        if (!names_listed) {
            return -1;
        }
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(names_listed.get()); ++k) {
            Ref name = Ref::borrow(PyList_GET_ITEM(names_listed.get(), k));
            if (add_slot(record, base.get(), dict.get(), name.get(), fields) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

// The item `key` of `object`'s own dict, into `*value` (empty where it
// holds none or the lookup fails as forgive_failed_read allows): 1 once the
// dict is read, 0 when it cannot be, -1.
int own_dict_item(PyObject* object, PyObject* key, Ref* value) {
    *value = Ref();
    Ref dict = Ref::steal(PyObject_GenericGetDict(object, nullptr));
    if (!dict) {
        return forgive_failed_read();
    }
    Ref held =
        Ref::borrow(PyDict_Check(dict.get()) ? PyDict_GetItemWithError(dict.get(), key) : nullptr);
    if (!held && PyErr_Occurred()) {
        return forgive_failed_read() < 0 ? -1 : 1;
    }
    *value = std::move(held);
    return 1;
}

}  // namespace

int forgive_failed_read() {
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

Ref read_shown(PyObject* object, PyObject* name) {
    Ref value = Ref::steal(PyObject_GetAttr(object, name));
    if (!value) {
        forgive_failed_read();
    }
    return value;
}

bool is_plain_collection(PyObject* object) {
    if (PyAnySet_Check(object)) {
        PyTypeObject* base = PyFrozenSet_Check(object) ? &PyFrozenSet_Type : &PySet_Type;
        return Py_TYPE(object)->tp_iter == base->tp_iter;
    }
    return builtin_base_iterating(object, "collections.deque") != nullptr;
}

int named_tuple_fields(PyObject* tuple, PyObject* fields) {
    if (PyTuple_CheckExact(tuple)) {
        return 0;
    }
    PyObject* found;
    if (class_attribute(Py_TYPE(tuple), names.fields, &found) < 0) {
        return forgive_failed_read();
    }
    Ref field_names = Ref::steal(found);
    if (!field_names || !PyTuple_Check(field_names.get())) {
        return 0;
    }
    Ref items = Ref::steal(PyTuple_GetSlice(tuple, 0, PY_SSIZE_T_MAX));
    if (!items) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        PyObject* name = i < PyTuple_GET_SIZE(field_names.get())
                             ? PyTuple_GET_ITEM(field_names.get(), i)
                             : Py_None;
        if (add_field(fields, name, PyTuple_GET_ITEM(items.get(), i)) < 0) {
            return -1;
        }
    }
    return 1;
}

int record_fields(PyObject* record, PyObject* fields) {
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(record)));
    auto* record_type = reinterpret_cast<PyTypeObject*>(type.get());
    PyObject* found;
    if (class_attribute(record_type, names.dataclass_fields, &found) < 0) {
        return forgive_failed_read();
    }
    Ref dataclass_fields = Ref::steal(found);
    if (dataclass_fields && PyDict_Check(dataclass_fields.get())) {
        Ref items = Ref::steal(PyDict_Items(dataclass_fields.get()));
        if (!items || shown_attributes(record, items.get(), false, fields) < 0) {
            return -1;
        }
    }
    if (class_attribute(record_type, names.attrs_attrs, &found) < 0) {
        return forgive_failed_read();
    }
    Ref attrs_attributes = Ref::steal(found);
    if (attrs_attributes && PyTuple_Check(attrs_attributes.get()) &&
        shown_attributes(record, attrs_attributes.get(), true, fields) < 0) {
        return -1;
    }
    return add_slots(record, record_type, fields);
}

int shown_attributes(PyObject* record, PyObject* described, bool named_by_info, PyObject* fields) {
    Ref listed = Ref::steal(PySequence_List(described));
    if (!listed) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
        Ref entry = Ref::borrow(PyList_GET_ITEM(listed.get(), i));
        Ref name, info;
        if (named_by_info) {
            info = Ref::borrow(entry.get());
            name = Ref::steal(PyObject_GetAttr(info.get(), names.name));
        } else if (PyTuple_Check(entry.get()) && PyTuple_GET_SIZE(entry.get()) == 2) {
            name = Ref::borrow(PyTuple_GET_ITEM(entry.get(), 0));
            info = Ref::borrow(PyTuple_GET_ITEM(entry.get(), 1));
        }
        if (!name) {
            if (PyErr_Occurred() && forgive_failed_read() < 0) {
                return -1;
            }
            continue;
        }
        int shown = is_shown(info.get());
        if (shown < 0) {
            return -1;
        }
        if (shown == 0 || !PyUnicode_Check(name.get())) {
            continue;
        }
        Ref value = read_shown(record, name.get());
        if (!value) {
            if (PyErr_Occurred()) {
                return -1;
            }
            continue;
        }
        if (add_field(fields, name.get(), value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

int chain_map_maps(PyObject* object, Ref* maps) {
    *maps = Ref();
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object)));
    Ref mro = Ref::borrow(reinterpret_cast<PyTypeObject*>(type.get())->tp_mro);
    bool chain_map = false;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro.get()) && !chain_map; ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
        if ((base->tp_flags & Py_TPFLAGS_HEAPTYPE) && std::strcmp(base->tp_name, "ChainMap") == 0) {
            Ref dict = Ref::steal(type_dict(base));
            Ref module = Ref::borrow(dict ? PyDict_GetItemWithError(dict.get(), names.module_dunder)
                                          : nullptr);
            if (!module && PyErr_Occurred() && forgive_failed_read() < 0) {
                return -1;
            }
            chain_map = module && PyUnicode_Check(module.get()) &&
                        PyUnicode_CompareWithASCIIString(module.get(), "collections") == 0;
        }
    }
    if (!chain_map || Py_TYPE(object)->tp_dictoffset == 0) {
        return 0;
    }
    return own_dict_item(object, names.maps, maps);
}

int enum_value(PyObject* member, Ref* value) {
    *value = Ref();
    PyTypeObject* type = Py_TYPE(member);
    if (type->tp_dictoffset == 0) {
        return 0;
    }
    int is_member = class_defines(type, names.member_map);
    if (is_member <= 0) {
        return is_member < 0 ? forgive_failed_read() : 0;
    }
    return own_dict_item(member, names.value_attribute, value);
}

}  // namespace orvantide
