// The engines the connector opened: a record of each, kept by identity and
// weakly, a fork handler that disposes their pools in the child, and their
// disposal when dropped.
#include "engines.hpp"

#include "attributes.hpp"
#include "compat.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "state.hpp"

namespace orvantide {

namespace {

// Both records are dicts keyed by the address of the object they describe,
// so that no __eq__ or __hash__ of the user's class runs, and hold it by a
// weak reference whose callback drops the entry when the object goes,
// before its address can be taken by another:
//   state.opened_engines: engine address -> weakref(engine)
//   state.last_engines:   connector address -> (weakref(connector), weakref(engine))
// The key is the callback's self.

// Drops `key` from `record` if its entry still holds `reference`.
PyObject* forget(PyObject* record, PyObject* key, PyObject* reference, bool in_pair) {
    PyObject* entry = PyDict_GetItemWithError(record, key);  // compared, not used
    if (entry == nullptr) {
        return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
    }
    PyObject* held = in_pair ? PyTuple_GET_ITEM(entry, 0) : entry;
    if (held == reference && PyDict_DelItem(record, key) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* forget_engine(PyObject* key, PyObject* reference) {
    return forget(state.opened_engines, key, reference, false);
}

PyObject* forget_connector(PyObject* key, PyObject* reference) {
    return forget(state.last_engines, key, reference, true);
}

PyMethodDef forget_engine_def = {
    .ml_name = "forget_engine", .ml_meth = forget_engine, .ml_flags = METH_O};
PyMethodDef forget_connector_def = {
    .ml_name = "forget_connector", .ml_meth = forget_connector, .ml_flags = METH_O};

// A weak reference to `object` that drops `key` through `forget` when the
// object goes. NULL with TypeError set for an object that takes none.
PyObject* watched_reference(PyObject* object, PyObject* key, PyMethodDef* forget) {
    Ref callback = Ref::steal(PyCFunction_New(forget, key));
    return callback ? PyWeakref_NewRef(object, callback.get()) : nullptr;
}

// engine.dispose(close=False) for each engine opened, in a child just
// forked. One pool's failure is reported and leaves the others to do.
PyObject* dispose_inherited_pools(PyObject*, PyObject*) {
    Ref references = Ref::steal(PyDict_Values(state.opened_engines));
    if (!references) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(references.get()); ++i) {
        PyObject* engine;
        if (weakref_target(PyList_GET_ITEM(references.get(), i), &engine) <= 0) {
            continue;
        }
        Ref held = Ref::steal(engine);
        PyObject* arguments[] = {held.get(), Py_False};
        Ref disposed = Ref::steal(PyObject_VectorcallMethod(
            names.dispose, arguments, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, state.close_keyword));
        if (!disposed) {
            PyErr_WriteUnraisable(held.get());
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef dispose_inherited_pools_def = {
    .ml_name = "dispose_inherited_pools",
    .ml_meth = dispose_inherited_pools,
    .ml_flags = METH_NOARGS,
};

// Makes the records and registers the fork handler, once.
int start_watching() {
    Ref os = Ref::steal(PyImport_ImportModuleLevelObject(names.os, nullptr, nullptr, nullptr, 0));
    Ref opened = os ? Ref::steal(PyDict_New()) : Ref();
    Ref last = opened ? Ref::steal(PyDict_New()) : Ref();
    Ref close = last ? Ref::steal(PyTuple_Pack(1, names.close)) : Ref();
    Ref after_in_child = close ? Ref::steal(PyTuple_Pack(1, names.after_in_child)) : Ref();
    Ref handler = after_in_child
                      ? Ref::steal(PyCFunction_New(&dispose_inherited_pools_def, nullptr))
                      : Ref();
    if (!handler) {
        return -1;
    }
    PyObject* arguments[] = {os.get(), handler.get()};
    Ref registered = Ref::steal(PyObject_VectorcallMethod(
        names.register_at_fork, arguments, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
        after_in_child.get()));
    if (!registered) {
        return -1;
    }
    state.close_keyword = close.release();
    state.last_engines = last.release();
    state.opened_engines = opened.release();
    return 0;
}

// Adds `engine` to the engines opened, under `key`, unless it is there.
// Sets `*reference` to the weak reference it is kept by (a new reference),
// or to NULL for an engine that takes none: such an engine is not
// SQLAlchemy's, and has no pool to look after. Returns 0, or -1.
int add_opened(PyObject* engine, PyObject* key, PyObject** reference) {
    *reference = PyDict_GetItemWithError(state.opened_engines, key);
    if (*reference != nullptr) {
        Py_INCREF(*reference);
        return 0;
    }
    if (PyErr_Occurred()) {
        return -1;
    }
    *reference = watched_reference(engine, key, &forget_engine_def);
    if (*reference == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    return PyDict_SetItem(state.opened_engines, key, *reference);
}

// Records `engine` (kept by `engine_reference`; NULL for none) as the last
// one `connector` opened, and sets `*previous` to the one recorded before
// (a new reference, NULL for none). Returns 0, or -1.
int replace_last(PyObject* connector, PyObject* engine_reference, PyObject** previous) {
    *previous = nullptr;
    Ref key = Ref::steal(PyLong_FromVoidPtr(connector));
    if (!key) {
        return -1;
    }
    PyObject* entry = PyDict_GetItemWithError(state.last_engines, key.get());
    if (entry == nullptr && PyErr_Occurred()) {
        return -1;
    }
    Ref connector_reference;
    if (entry != nullptr) {
        connector_reference = Ref::borrow(PyTuple_GET_ITEM(entry, 0));
        if (weakref_target(PyTuple_GET_ITEM(entry, 1), previous) < 0) {
            return -1;
        }
    }
    if (engine_reference == nullptr) {
        return entry != nullptr ? PyDict_DelItem(state.last_engines, key.get()) : 0;
    }
    if (!connector_reference) {
        connector_reference =
            Ref::steal(watched_reference(connector, key.get(), &forget_connector_def));
        if (!connector_reference) {
            // A connector that takes no weak reference has none remembered.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
                return -1;
            }
            PyErr_Clear();
            return 0;
        }
    }
    Ref pair = Ref::steal(PyTuple_Pack(2, connector_reference.get(), engine_reference));
    return pair ? PyDict_SetItem(state.last_engines, key.get(), pair.get()) : -1;
}

// Takes `engine` out of the engines opened and disposes its pool.
int drop_engine(PyObject* engine) {
    Ref key = Ref::steal(PyLong_FromVoidPtr(engine));
    if (!key) {
        return -1;
    }
    PyObject* reference = PyDict_GetItemWithError(state.opened_engines, key.get());
    if (reference == nullptr && PyErr_Occurred()) {
        return -1;
    }
    if (reference != nullptr && PyDict_DelItem(state.opened_engines, key.get()) < 0) {
        return -1;
    }
    return Ref::steal(PyObject_CallMethodNoArgs(engine, names.dispose)) ? 0 : -1;
}

// A failure of the bookkeeping: the database was opened and stored, so what
// is wrong here is reported on `context` as an error no caller can catch,
// as for the fork handler's, and the attempt keeps its outcome. Returns 0
// for an error of the Exception family, -1 for one that must escape (an
// interrupt).
int report_bookkeeping_failure(PyObject* context) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return -1;
    }
    PyErr_WriteUnraisable(context);
    return 0;
}

// The engine `database` keeps, into `*engine` (a new reference, or NULL for
// none). Returns 0, or -1 with an exception set.
int engine_of(PyObject* database, PyObject** engine) {
    *engine = nullptr;
    if (Py_IsNone(database)) {
        return 0;
    }
    if (optional_attribute(database, names.engine_attribute, engine) < 0) {
        return -1;
    }
    if (*engine != nullptr && Py_IsNone(*engine)) {
        Py_CLEAR(*engine);
    }
    return 0;
}

}  // namespace

int adopt_engine(PyObject* connector, PyObject* database) {
    PyObject* found;
    if (engine_of(database, &found) < 0) {
        return report_bookkeeping_failure(database);
    }
    Ref engine = Ref::steal(found);
    if (state.opened_engines == nullptr) {
        if (!engine) {
            return 0;  // no engine opened yet, none now
        }
        if (start_watching() < 0) {
            return report_bookkeeping_failure(engine.get());
        }
    }
    Ref engine_reference;
    if (engine) {
        Ref key = Ref::steal(PyLong_FromVoidPtr(engine.get()));
        PyObject* reference = nullptr;
        int added = key ? add_opened(engine.get(), key.get(), &reference) : -1;
        engine_reference = Ref::steal(reference);
        if (added < 0) {
            return report_bookkeeping_failure(engine.get());
        }
    }
    PyObject* replaced;
    if (replace_last(connector, engine_reference.get(), &replaced) < 0) {
        return report_bookkeeping_failure(connector);
    }
    Ref previous = Ref::steal(replaced);
    if (!previous || previous.get() == engine.get()) {
        return 0;
    }
    return drop_engine(previous.get()) < 0 ? report_bookkeeping_failure(previous.get()) : 0;
}

}  // namespace orvantide
