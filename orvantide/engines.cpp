// The engines the connector opened: every one of them, weakly, for a fork
// handler that disposes their pools in the child; and a table of the last
// one of each connector, kept by identity and weakly, for their disposal
// when replaced.
#include "engines.hpp"

#include <cstdint>

#include "attributes.hpp"
#include "compat.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "state.hpp"

namespace orvantide {

// One entry of the table: a connector, by its address and its weak
// reference (the entry is the connector's only while that still names it),
// and the engine it opened last. Nothing reads the entry of a connector that
// is gone (the fork handler walks the engines opened, not this table), so
// its slot is taken by the next connector whose search passes it.
struct EngineSlot {
    const void* connector;          // NULL: a free slot
    PyObject* connector_reference;  // weakref(connector)
    PyObject* engine_reference;     // weakref(engine), or NULL
};

namespace {

// The table is open addressing over the connectors' addresses, in memory of
// its own: finding an entry makes and compares no Python object, so no
// __eq__ or __hash__ of the user's class runs, and it costs little on
// every connect(). A search reuses the slots of gone connectors it passes,
// and the table is rebuilt, without them, once three quarters of it are
// taken.
constexpr size_t least_capacity = 16;

// Where the search for `connector` starts in a table of `capacity` (a power
// of two) slots: the top bits of the address times 2^64 / phi, which depend
// on all of its bits.
size_t first_slot(const void* connector, size_t capacity) {
    uint64_t address = reinterpret_cast<uintptr_t>(connector);
    int bits = __builtin_ctzll(static_cast<unsigned long long>(capacity));
    return static_cast<size_t>((address * 0x9E3779B97F4A7C15u) >> (64 - bits));
}

// Whether the weak reference `reference` (NULL for none) names `object`,
// or, for `object` NULL, anything at all.
bool still_names(PyObject* reference, PyObject* object) {
    if (reference == nullptr) {
        return false;
    }
    PyObject* target = weakref_peek(reference);
    return target != nullptr && (object == nullptr || target == object);
}

// Stands in a slot whose connector is gone: taken, so that the searches
// that pass it go on, and free to be reused.
const char reusable_slot = 0;

// Whether `slot` holds no living connector's entry.
bool is_free(const EngineSlot& slot) {
    return slot.connector == nullptr || slot.connector == &reusable_slot;
}

// The slot of `connector`'s entry, or the free slot where it would go: the
// first on its search whose connector is gone, or the empty one that ends
// the search. A gone connector's references name nothing, so dropping them
// runs no code.
EngineSlot& slot_of(PyObject* connector) {
    size_t capacity = state.engine_slots_capacity;
    EngineSlot* reusable = nullptr;
    for (size_t i = first_slot(connector, capacity);; i = (i + 1) & (capacity - 1)) {
        EngineSlot& slot = state.engine_slots[i];
        if (slot.connector == nullptr) {
            return reusable != nullptr ? *reusable : slot;
        }
        if (slot.connector == &reusable_slot) {
            reusable = reusable != nullptr ? reusable : &slot;
        } else if (slot.connector == connector &&
                   still_names(slot.connector_reference, connector)) {
            return slot;
        } else if (!still_names(slot.connector_reference, nullptr)) {
            Py_CLEAR(slot.connector_reference);
            Py_CLEAR(slot.engine_reference);
            slot.connector = &reusable_slot;
            reusable = reusable != nullptr ? reusable : &slot;
        }
    }
}

// Whether an entry stays when the table is rebuilt: its connector is alive.
bool worth_keeping(const EngineSlot& entry) {
    return !is_free(entry) && still_names(entry.connector_reference, nullptr);
}

// Rebuilds the table with room for twice the entries worth keeping.
// Returns 0, or -1 with MemoryError set.
int rebuild_table() {
    EngineSlot* old = state.engine_slots;
    size_t old_capacity = state.engine_slots_capacity;
    size_t kept = 0;
    for (size_t i = 0; i < old_capacity; ++i) {
        kept += worth_keeping(old[i]);
    }
    size_t capacity = least_capacity;
    while (capacity < 4 * (kept + 1)) {
        capacity *= 2;
    }
    auto* slots = static_cast<EngineSlot*>(PyMem_Calloc(capacity, sizeof(EngineSlot)));
    if (slots == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    state.engine_slots = slots;
    state.engine_slots_capacity = capacity;
    state.engine_slots_used = kept;
    for (size_t i = 0; i < old_capacity; ++i) {
        EngineSlot& entry = old[i];
        if (is_free(entry)) {
            continue;  // holds no reference: slot_of drops a gone connector's
        }
        if (!worth_keeping(entry)) {
            // Dead weak references: dropping them runs no code.
            Py_XDECREF(entry.connector_reference);
            Py_XDECREF(entry.engine_reference);
            continue;
        }
        size_t j = first_slot(entry.connector, capacity);
        while (slots[j].connector != nullptr) {
            j = (j + 1) & (capacity - 1);
        }
        slots[j] = entry;
    }
    PyMem_Free(old);
    return 0;
}

// The weak reference to `object` into `*reference` (a new reference), or
// NULL for an object that takes none. Returns 0, or -1.
int weak_reference_to(PyObject* object, PyObject** reference) {
    *reference = PyWeakref_NewRef(object, nullptr);
    if (*reference != nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) {
        return *reference != nullptr ? 0 : -1;
    }
    PyErr_Clear();
    return 0;
}

// The engines opened still alive, as a new list of new references, or NULL
// with an exception set. Reading a weak reference runs no code.
PyObject* alive_engines() {
    Ref engines = Ref::steal(PyList_New(0));
    if (!engines) {
        return nullptr;
    }
    for (size_t i = 0; i < state.opened_engines_count; ++i) {
        PyObject* engine;
        if (weakref_target(state.opened_engines[i], &engine) <= 0) {
            continue;
        }
        Ref held = Ref::steal(engine);
        if (PyList_Append(engines.get(), held.get()) < 0) {
            return nullptr;
        }
    }
    return engines.release();
}

// Adds `engine_reference` (a weak reference) to the engines opened. The
// references that name nothing any more are dropped whenever the array has
// grown to twice what was alive the last time, so that it stays within
// twice the engines alive. It is memory of the module's own and holds no
// Python object but the references, so none of this runs any code.
// Returns 0, or -1 with MemoryError set.
int remember_opened(PyObject* engine_reference) {
    PyObject** opened = state.opened_engines;
    size_t count = state.opened_engines_count;
    // An object keeps one weak reference without a callback for everyone
    // who asks: the same engine opened again in a row is the same entry.
    if (count > 0 && opened[count - 1] == engine_reference) {
        return 0;
    }
    if (count >= least_capacity && count >= 2 * state.opened_engines_alive) {
        size_t alive = 0;
        for (size_t i = 0; i < count; ++i) {
            if (still_names(opened[i], nullptr)) {
                opened[alive++] = opened[i];
            } else {
                Py_DECREF(opened[i]);  // names nothing: dropping it runs no code
            }
        }
        state.opened_engines_count = count = alive;
        state.opened_engines_alive = alive;
    }
    if (count == state.opened_engines_capacity) {
        size_t capacity = 2 * count;
        auto* grown = static_cast<PyObject**>(
            PyMem_Realloc(static_cast<void*>(opened), capacity * sizeof(PyObject*)));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        state.opened_engines = opened = grown;
        state.opened_engines_capacity = capacity;
    }
    opened[count] = Py_NewRef(engine_reference);
    state.opened_engines_count = count + 1;
    return 0;
}

// engine.dispose(close=False) for each engine opened that is still alive,
// in a child just forked. One pool's failure is reported and leaves the
// others to do. The engines are gathered first: dispose() may run code
// that connects again.
PyObject* dispose_inherited_pools(PyObject*, PyObject*) {
    Ref engines = Ref::steal(alive_engines());
    if (!engines) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(engines.get()); ++i) {
        Ref engine = Ref::borrow(PyList_GET_ITEM(engines.get(), i));
        PyObject* arguments[] = {engine.get(), Py_False};
        Ref disposed = Ref::steal(PyObject_VectorcallMethod(
            names.dispose, arguments, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, state.close_keyword));
        if (!disposed) {
            PyErr_WriteUnraisable(engine.get());
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef dispose_inherited_pools_def = {
    .ml_name = "dispose_inherited_pools",
    .ml_meth = dispose_inherited_pools,
    .ml_flags = METH_NOARGS,
};

// Makes the table and registers the fork handler, once.
int start_watching() {
    Ref os = Ref::steal(PyImport_ImportModuleLevelObject(names.os, nullptr, nullptr, nullptr, 0));
    Ref close = os ? Ref::steal(PyTuple_Pack(1, names.close)) : Ref();
    Ref after_in_child = close ? Ref::steal(PyTuple_Pack(1, names.after_in_child)) : Ref();
    Ref handler =
        after_in_child ? Ref::steal(PyCFunction_New(&dispose_inherited_pools_def, nullptr)) : Ref();
    if (!handler) {
        return -1;
    }
    auto* opened = static_cast<PyObject**>(PyMem_Calloc(least_capacity, sizeof(PyObject*)));
    auto* slots = static_cast<EngineSlot*>(PyMem_Calloc(least_capacity, sizeof(EngineSlot)));
    if (opened == nullptr || slots == nullptr) {
        PyMem_Free(static_cast<void*>(opened));
        PyMem_Free(slots);
        PyErr_NoMemory();
        return -1;
    }
    PyObject* arguments[] = {os.get(), handler.get()};
    Ref registered = Ref::steal(PyObject_VectorcallMethod(names.register_at_fork, arguments,
                                                          1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                          after_in_child.get()));
    if (!registered) {
        PyMem_Free(static_cast<void*>(opened));
        PyMem_Free(slots);
        return -1;
    }
    state.close_keyword = close.release();
    state.opened_engines = opened;
    state.opened_engines_capacity = least_capacity;
    state.engine_slots = slots;
    state.engine_slots_capacity = least_capacity;
    return 0;
}

// Records `engine` (NULL for none) as the last one `connector` opened, and
// among the engines opened when it is not `connector`'s last already, and
// sets `*previous` to the one recorded before (a new reference, NULL for
// none). Returns 0, or -1.
int replace_last(PyObject* connector, PyObject* engine, PyObject** previous) {
    *previous = nullptr;
    PyObject* engine_reference = nullptr;
    if (engine != nullptr && weak_reference_to(engine, &engine_reference) < 0) {
        return -1;
    }
    // Not SQLAlchemy's engine if it takes no weak reference: it has no pool.
    Ref held_engine_reference = Ref::steal(engine_reference);
    EngineSlot* slot = &slot_of(connector);
    // An object has one weak reference without a callback for all who ask
    // for one: the connector's last engine opened again is the same entry.
    // A free slot holds none. Remembering runs no code, so `slot` stays.
    if (engine_reference != nullptr && slot->engine_reference != engine_reference &&
        remember_opened(engine_reference) < 0) {
        return -1;
    }
    if (is_free(*slot)) {
        if (engine_reference == nullptr) {
            return 0;
        }
        PyObject* connector_reference;
        if (weak_reference_to(connector, &connector_reference) < 0) {
            return -1;
        }
        if (connector_reference == nullptr) {
            return 0;  // a connector that takes no weak reference has none remembered
        }
        // Making the reference may have run a collection, and with it any
        // code, which may have connected too: the slot is found again.
        if (4 * (state.engine_slots_used + 1) > 3 * state.engine_slots_capacity &&
            rebuild_table() < 0) {
            Py_DECREF(connector_reference);
            return -1;
        }
        slot = &slot_of(connector);
        if (is_free(*slot)) {
            state.engine_slots_used += slot->connector == nullptr;  // a reused slot is counted
            *slot = {connector, connector_reference, nullptr};
        } else {
            Py_DECREF(connector_reference);  // the very reference the entry holds
        }
    }
    if (slot->engine_reference != nullptr && weakref_target(slot->engine_reference, previous) < 0) {
        return -1;
    }
    // The old reference names the previous engine, held by `*previous`, or
    // nothing: dropping it runs no code.
    Py_XSETREF(slot->engine_reference, held_engine_reference.release());
    return 0;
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
    // A value of a builtin type a double may hand back (None, the URI, a
    // number, a bare object) keeps none: those classes take no attributes.
    if (Py_IsNone(database) || PyUnicode_CheckExact(database) || PyBytes_CheckExact(database) ||
        PyLong_CheckExact(database) || PyBool_Check(database) || PyFloat_CheckExact(database) ||
        Py_IS_TYPE(database, &PyBaseObject_Type)) {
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
    if (state.engine_slots == nullptr) {
        if (!engine) {
            return 0;  // no engine opened yet, none now
        }
        if (start_watching() < 0) {
            return report_bookkeeping_failure(engine.get());
        }
    }
    PyObject* replaced;
    if (replace_last(connector, engine.get(), &replaced) < 0) {
        return report_bookkeeping_failure(connector);
    }
    Ref previous = Ref::steal(replaced);
    if (!previous || previous.get() == engine.get()) {
        return 0;
    }
    return Ref::steal(PyObject_CallMethodNoArgs(previous.get(), names.dispose))
               ? 0
               : report_bookkeeping_failure(previous.get());
}

}  // namespace orvantide
