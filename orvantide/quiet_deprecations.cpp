#include "quiet_deprecations.hpp"

#include <utility>

#include "compat.hpp"
#include "lookups.hpp"
#include "names.hpp"
#include "state.hpp"

namespace orvantide {

namespace {

// The list warnings.filters refers to now (catch_warnings() replaces it by
// a copy for as long as it runs), or NULL: an error set, or none when the
// module holds something else there.
PyObject* current_filters() {
    Ref warnings = Ref::steal(import_module(names.warnings, nullptr));
    Ref filters = warnings ? Ref::steal(PyObject_GetAttr(warnings.get(), names.filters)) : Ref();
    return filters && PyList_Check(filters.get()) ? filters.release() : nullptr;
}

// Sets `*target` to attribute `name` of `module`; leaves it NULL when the
// module has no such attribute.
int take_attribute(PyObject* module, PyObject* name, PyObject** target) {
    PyObject* value = PyObject_GetAttr(module, name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
    }
    Py_XSETREF(*target, value);
    return 0;
}

}  // namespace

int user_chose_warnings() {
    Ref flags = Ref::borrow(PySys_GetObject("flags"));
    if (flags) {
        Ref dev_mode = Ref::steal(PyObject_GetAttr(flags.get(), names.dev_mode));
        int on = dev_mode ? PyObject_IsTrue(dev_mode.get()) : -1;
        if (on != 0) {
            return on;
        }
    }
    Ref options = Ref::borrow(PySys_GetObject("warnoptions"));
    if (!options) {
        return 0;
    }
    Py_ssize_t count = PyObject_Length(options.get());
    return count < 0 ? -1 : count > 0;
}

int IgnoredCategory::add(PyObject* category, PyObject* module) {
    Ref filters = Ref::steal(current_filters());
    if (!filters) {
        return PyErr_Occurred() ? -1 : 0;
    }
    Ref lineno = Ref::steal(PyLong_FromLong(0));
    Ref entry =
        lineno ? Ref::steal(PyTuple_Pack(5, names.ignore, Py_None, category, module, lineno.get()))
               : Ref();
    if (!entry || PyList_Insert(filters.get(), 0, entry.get()) < 0) {
        return -1;
    }
    entry_ = std::move(entry);
    return 0;
}

void IgnoredCategory::remove() {
    if (!entry_) {
        return;
    }
    Ref entry = std::move(entry_);
    Ref pending = Ref::steal(take_raised_exception());
    Ref filters = Ref::steal(current_filters());
    if (filters) {
        PyObject* list = filters.get();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            // A comparison by identity runs no code; `entry` keeps the tuple
            // alive while the list lets go of it.
            if (PyList_GET_ITEM(list, i) == entry.get()) {
                PyList_SetSlice(list, i, i + 1, nullptr);
                break;
            }
        }
    }
    // Failing to find the list leaves the filter in place: warnings the
    // user would not have seen anyway stay hidden.
    PyErr_Clear();
    restore_raised_exception(pending.release());
}

int prepare_quiet_run(bool current_release, bool quiet) {
    Py_CLEAR(state.quiet_run_context);
    Py_CLEAR(state.langchain_deprecation);
    Py_CLEAR(state.langchain_pending_deprecation);
    if (!quiet) {
        return 0;
    }
    // A fromlist, so that the import returns the submodule itself.
    Ref fromlist = Ref::steal(PyTuple_Pack(1, names.LangChainDeprecationWarning));
    Ref deprecation =
        fromlist ? Ref::steal(import_module(names.langchain_core_deprecation, fromlist.get()))
                 : Ref();
    if (!deprecation) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) {
            return -1;
        }
        PyErr_Clear();  // a langchain-core without it: the run is not quieted
        return 0;
    }
    if (current_release) {
        return take_attribute(deprecation.get(), names.suppress_langchain_deprecation_warning,
                              &state.quiet_run_context);
    }
    return take_attribute(deprecation.get(), names.LangChainDeprecationWarning,
                          &state.langchain_deprecation) < 0 ||
                   take_attribute(deprecation.get(), names.LangChainPendingDeprecationWarning,
                                  &state.langchain_pending_deprecation) < 0
               ? -1
               : 0;
}

int QuietRun::begin() {
    if (Ref suppress = Ref::borrow(state.quiet_run_context)) {
        Ref context = Ref::steal(PyObject_CallNoArgs(suppress.get()));
        if (!context || !Ref::steal(PyObject_CallMethodNoArgs(context.get(), names.enter_dunder))) {
            return -1;
        }
        context_ = std::move(context);
        return 0;
    }
    Ref deprecation = Ref::borrow(state.langchain_deprecation);
    Ref pending_deprecation = Ref::borrow(state.langchain_pending_deprecation);
    if ((deprecation && deprecation_.add(deprecation.get()) < 0) ||
        (pending_deprecation && pending_deprecation_.add(pending_deprecation.get()) < 0)) {
        return -1;
    }
    return 0;
}

int QuietRun::end() {
    pending_deprecation_.remove();
    deprecation_.remove();
    if (!context_) {
        return 0;
    }
    Ref context = std::move(context_);
    Ref pending = Ref::steal(take_raised_exception());
    Ref exited = Ref::steal(PyObject_CallMethodObjArgs(context.get(), names.exit_dunder, Py_None,
                                                       Py_None, Py_None, nullptr));
    if (pending) {
        // The agent's own exception is the one the caller gets.
        restore_raised_exception(pending.release());
        return 0;
    }
    return exited ? 0 : -1;
}

}  // namespace orvantide
