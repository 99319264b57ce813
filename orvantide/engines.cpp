// The engines the connector opened: a weak set of them, a fork handler that
// disposes their pools in the child, and their disposal when dropped.
#include "engines.hpp"

#include <iterator>

#include "names.hpp"
#include "ref.hpp"

namespace orvantide {

namespace {

// A weakref.WeakSet of the engines opened, made with the first one and kept
// for the life of the process, as the fork handler is; and the keyword
// names of dispose(close=False).
PyObject* opened_engines = nullptr;
PyObject* close_keyword = nullptr;
// A weakref.WeakKeyDictionary from each connector to the engine it opened last.
PyObject* last_engines = nullptr;

// After a failed lookup: 0 (cleared) when it means only that the database
// keeps no engine to look after, -1 when it must escape (interrupts and
// MemoryError), as for declared secrets.
int keeps_none() {
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// The engine `database` keeps: a new reference, or NULL (with an exception
// set only when it must escape).
PyObject* engine_of(PyObject* database) {
    if (database == Py_None) {
        return nullptr;
    }
    PyObject* engine = PyObject_GetAttr(database, names.engine_attribute);
    if (engine == nullptr) {
        keeps_none();
    } else if (Py_IsNone(engine)) {
        Py_CLEAR(engine);
    }
    return engine;
}

// engine.dispose(close=False) for each engine opened, in a child just
// forked. One pool's failure is reported and leaves the others to do.
PyObject* dispose_inherited_pools(PyObject*, PyObject*) {
    Ref engines = Ref::steal(PySequence_List(opened_engines));
    if (!engines) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(engines.get()); ++i) {
        PyObject* arguments[] = {PyList_GET_ITEM(engines.get(), i), Py_False};
        Ref disposed = Ref::steal(PyObject_VectorcallMethod(
            names.dispose, arguments, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, close_keyword));
        if (!disposed) {
            PyErr_WriteUnraisable(arguments[0]);
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef dispose_inherited_pools_def = {
    .ml_name = "dispose_inherited_pools",
    .ml_meth = dispose_inherited_pools,
    .ml_flags = METH_NOARGS,
};

// Makes the weak set and registers the fork handler, once.
int start_watching() {
    Ref weakref = Ref::steal(PyImport_ImportModuleLevelObject(names.weakref, nullptr, nullptr,
                                                              nullptr, 0));
    Ref os = weakref ? Ref::steal(PyImport_ImportModuleLevelObject(names.os, nullptr, nullptr,
                                                                   nullptr, 0))
                     : Ref();
    if (!os) {
        return -1;
    }
    Ref engines = Ref::steal(PyObject_CallMethodNoArgs(weakref.get(), names.WeakSet));
    Ref by_connector =
        engines ? Ref::steal(PyObject_CallMethodNoArgs(weakref.get(), names.WeakKeyDictionary))
                : Ref();
    Ref close = by_connector ? Ref::steal(PyTuple_Pack(1, names.close)) : Ref();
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
    close_keyword = close.release();
    last_engines = by_connector.release();
    opened_engines = engines.release();
    return 0;
}

}  // namespace

int adopt_engine(PyObject* connector, PyObject* database) {
    Ref engine = Ref::steal(engine_of(database));
    if (!engine && PyErr_Occurred()) {
        return -1;
    }
    if (opened_engines == nullptr) {
        if (!engine) {
            return 0;  // no engine opened yet, none now
        }
        if (start_watching() < 0) {
            return -1;
        }
    }
    // The engine opened before; a connector that takes no weak reference has
    // none remembered.
    Ref previous = Ref::steal(PyObject_CallMethodObjArgs(last_engines, names.pop, connector,
                                                         Py_None, nullptr));
    if (!previous && keeps_none() < 0) {
        return -1;
    }
    if (engine) {
        // An engine that takes no weak reference is not one of SQLAlchemy's.
        Ref added = Ref::steal(PyObject_CallMethodOneArg(opened_engines, names.add, engine.get()));
        if (!added && keeps_none() < 0) {
            return -1;
        }
        if (added && PyObject_SetItem(last_engines, connector, engine.get()) < 0 &&
            keeps_none() < 0) {
            return -1;
        }
    }
    if (!previous || Py_IsNone(previous.get()) || previous.get() == engine.get()) {
        return 0;
    }
    Ref discarded =
        Ref::steal(PyObject_CallMethodOneArg(opened_engines, names.discard, previous.get()));
    if (!discarded) {
        return -1;
    }
    return Ref::steal(PyObject_CallMethodNoArgs(previous.get(), names.dispose)) ? 0 : -1;
}

}  // namespace orvantide
