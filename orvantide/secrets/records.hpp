// What records and containers show, read as the walk for secrets reads
// them: the fields a record's repr shows, as (name, value) pairs, and the
// values a container holds. Nothing here runs a subclass's own iteration,
// and a read that fails with an ordinary exception means that the record
// shows nothing there (forgive_failed_read).
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace orvantide {

// After a failed read: clears the failure and returns 0 when it only means
// that nothing is declared or shown there, or leaves it and returns -1 when
// it must escape (an interrupt, or MemoryError).
int forgive_failed_read();

// `object.name`, read for what it shows. Empty with no exception set when
// the read failed as forgive_failed_read allows, empty with one set when the
// failure must escape.
Ref read_shown(PyObject* object, PyObject* name);

// Whether `object` is a set, a frozenset or a deque (or a subclass of one)
// iterated as the built-in type iterates.
bool is_plain_collection(PyObject* object);

// Appends to `fields` (a list) the (name, value) pair of each field of the
// namedtuple `tuple` (a tuple whose class names its `_fields`). 1 when it is
// one, 0 when not, -1 with an exception set.
int named_tuple_fields(PyObject* tuple, PyObject* fields);

// Appends to `fields` what a record's repr shows: a dataclass's fields (its
// __dataclass_fields__ with repr), an attrs class's (its __attrs_attrs__
// with repr), and the slots of each class along the MRO that has
// __slots__, read through their member descriptors, which run no code.
// 0, or -1 with an exception set.
int record_fields(PyObject* record, PyObject* fields);

// Appends to `fields` each attribute of `record` that `described` (a list
// of (name, info) pairs, or with `named_by_info` a sequence of infos that
// carry their `name`) describes as shown by the repr: its info's `repr` is
// not False. 0, or -1.
int shown_attributes(PyObject* record, PyObject* described, bool named_by_info, PyObject* fields);

// The `maps` of a collections.ChainMap, which it keeps in its own dict, into
// `*maps` (empty if it holds none). 1 when `object` is one, 0 when not, -1.
int chain_map_maps(PyObject* object, Ref* maps);

// An enum member's value (its `_value_`, which the member keeps in its own
// dict, its class listing the members in `_member_map_`), into `*value`
// (empty if it holds none). 1 when `member` is one, 0 when not, -1.
int enum_value(PyObject* member, Ref* value);

}  // namespace orvantide
