// Reading attributes of outside objects where a missing one is the common
// case: through the class dicts along the MRO, and without raising and
// clearing an AttributeError where nothing defines the name.
#pragma once

#include <Python.h>

namespace orvantide {

// What the first class along the MRO of `type` that defines `name` in its
// own dict holds there. Returns 1 with `*value` set to a new reference, 0
// when no class defines it, or -1 with an exception set. Every object walked
// is held: the dict lookups can run a key's __eq__, which may replace
// __bases__ and with it the MRO.
int class_attribute(PyTypeObject* type, PyObject* name, PyObject** value);

// Whether a class along the MRO of `type` defines `name` in its own dict:
// 1, 0, or -1 with an exception set.
int class_defines(PyTypeObject* type, PyObject* name);

// `object.name`. Returns 1 with `*value` set to a new reference, 0 (and
// NULL) when the object has no such attribute, or -1 with an exception set.
// An object read through the generic lookup, with no instance dict, has
// the attribute only if its class does; that case is told apart without
// raising anything.
int optional_attribute(PyObject* object, PyObject* name, PyObject** value);

// self.name = value, for an interned str `name`: the type's own setattro,
// called as PyObject_SetAttr calls it once it has checked the name, so that
// a class's __setattr__ sees every store as it would. A type with no
// setattro gets PyObject_SetAttr's own error. Returns 0, or -1.
inline int store_attribute(PyObject* self, PyObject* name, PyObject* value) {
    setattrofunc setattro = Py_TYPE(self)->tp_setattro;
    return setattro != nullptr ? setattro(self, name, value) : PyObject_SetAttr(self, name, value);
}

}  // namespace orvantide
