// Argument binding. Keywords are matched as ceval.c matches them: by pointer
// first, since the parameter names are interned and callers' keyword names
// almost always are too, and by value only as the rare second pass.
#include "binding.hpp"

#include <cstdio>
#include <iterator>

#include "names.hpp"
#include "ref.hpp"
#include "text.hpp"

namespace orvantide {

namespace {

PyObject* make_count_text(const MethodRecord& method, Py_ssize_t given) {
    const char* qualifier;
    Py_ssize_t expected;
    if (method.required == method.argcount) {
        qualifier = "exactly";
        expected = method.required;
    } else if (given < method.required) {
        qualifier = "at least";
        expected = method.required;
    } else {
        qualifier = "at most";
        expected = method.argcount;
    }
    // The C library formats this ASCII text several times faster than
    // PyUnicode_FromFormat, to the same characters.
    char text[320];
    int length = std::snprintf(text, sizeof text,
                               "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                               method.name, qualifier, expected, expected == 1 ? "" : "s", given);
    return PyUnicode_FromStringAndSize(text, length);
}

Py_NO_INLINE void positional_count_error(Method& method, Py_ssize_t given) {
    PyObject** slot = given >= 0 && given < cached_error_counts
                          ? &method.error_texts.counts[static_cast<std::size_t>(given)]
                          : nullptr;
    Ref text = Ref::borrow(slot ? *slot : nullptr);
    if (!text) {
        text = Ref::steal(make_count_text(method.record, given));
        if (!text) {
            return;
        }
        if (slot) {
            *slot = Py_NewRef(text.get());
        }
    }
    PyErr_SetObject(PyExc_TypeError, text.get());
}

Py_NO_INLINE void keywords_must_be_strings_error(const Method& method) {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", method.record.name);
}

// TypeError "<beginning><keyword>'", the beginning made from `format` (with
// the method name) once.
void keyword_error(Method& method, PyObject* keyword, PyObject* BindingErrorTexts::* beginning,
                   const char* format) {
    PyObject*& slot = method.error_texts.*beginning;
    if (slot == nullptr) {
        slot = PyUnicode_FromFormat(format, method.record.name);
        if (slot == nullptr) {
            return;
        }
    }
    PyObject* const pieces[] = {slot, keyword, names.quote};
    Ref text = Ref::steal(join_texts(pieces, std::size(pieces)));
    if (text) {
        PyErr_SetObject(PyExc_TypeError, text.get());
    }
}

Py_NO_INLINE void multiple_values_error(Method& method, PyObject* keyword) {
    keyword_error(method, keyword, &BindingErrorTexts::multiple_values,
                  "%s() got multiple values for keyword argument '");
}

Py_NO_INLINE void unexpected_keyword_error(Method& method, PyObject* keyword) {
    keyword_error(method, keyword, &BindingErrorTexts::unexpected_keyword,
                  "%s() got an unexpected keyword argument '");
}

// Same length, then the same text; neither operand's __eq__ is consulted.
bool same_text(PyObject* keyword, PyObject* parameter) {
    return PyUnicode_GET_LENGTH(keyword) == PyUnicode_GET_LENGTH(parameter) &&
           PyUnicode_Compare(keyword, parameter) == 0;
}

// The index in `kwnames` of the keyword naming `parameter`, -1 if none does,
// -2 if a comparison raised.
Py_ssize_t find_keyword(PyObject* parameter, PyObject* const* kwnames, Py_ssize_t nkwargs) {
    for (Py_ssize_t i = 0; i < nkwargs; ++i) {
        if (kwnames[i] == parameter) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < nkwargs; ++i) {
        PyObject* keyword = kwnames[i];
        if (PyUnicode_CheckExact(keyword)) {
            if (same_text(keyword, parameter)) {
                return i;
            }
            continue;
        }
        Ref equal = Ref::steal(PyObject_RichCompare(parameter, keyword, Py_EQ));
        int truth = equal ? PyObject_IsTrue(equal.get()) : -1;
        if (truth < 0) {
            return -2;
        }
        if (truth) {
            return i;
        }
    }
    return -1;
}

// Some keyword was taken by no parameter: find the first one at fault, in
// call order, and raise its error.
Py_NO_INLINE int check_leftover_keywords(Method& method, PyObject* const* parameters,
                                         Py_ssize_t nargs, PyObject* const* kwnames,
                                         PyObject* const* kwvalues, Py_ssize_t nkwargs,
                                         PyObject** bound) {
    const Py_ssize_t argcount = method.record.argcount;
    for (Py_ssize_t k = 0; k < nkwargs; ++k) {
        PyObject* keyword = kwnames[k];
        Py_ssize_t match = -1;
        for (Py_ssize_t j = nargs; j < argcount && match < 0; ++j) {
            if (keyword == parameters[j]) {
                match = j;
            }
        }
        if (match < 0) {
            if (!PyUnicode_Check(keyword)) {
                keywords_must_be_strings_error(method);
                return -1;
            }
            for (Py_ssize_t j = nargs; j < argcount && match < 0; ++j) {
                if (same_text(keyword, parameters[j])) {
                    match = j;
                }
            }
        }
        if (match >= 0) {
            bound[match] = kwvalues[k];
            continue;
        }
        for (Py_ssize_t j = 0; j < nargs && j < argcount; ++j) {
            if (keyword == parameters[j] || same_text(keyword, parameters[j])) {
                multiple_values_error(method, keyword);
                return -1;
            }
        }
        unexpected_keyword_error(method, keyword);
        return -1;
    }
    return 0;
}

}  // namespace

int bind_arguments(Method& method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject* const* defaults, std::span<PyObject*> bound) {
    const Py_ssize_t count = method.record.argcount;
    const Py_ssize_t required = method.record.required;
    // Indexed by parameter number, as the counts are: a Py_ssize_t.
    PyObject** slots = bound.data();

    for (Py_ssize_t i = required; i < count; ++i) {
        slots[i] = defaults[i - required];
    }
    if (kwnames == nullptr) {
        if (nargs < required || nargs > count) {
            positional_count_error(method, nargs);
            return -1;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            slots[i] = args[i];
        }
        return 0;
    }

    if (nargs > count) {
        positional_count_error(method, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        slots[i] = args[i];
    }
    PyObject* const* parameters = &PyTuple_GET_ITEM(method.varnames, 0);
    PyObject* const* keywords = &PyTuple_GET_ITEM(kwnames, 0);
    PyObject* const* kwvalues = args + nargs;
    const Py_ssize_t nkwargs = PyTuple_GET_SIZE(kwnames);
    Py_ssize_t unmatched = nkwargs;
    for (Py_ssize_t i = nargs; i < count; ++i) {
        // Below zero when one name claiming equality with every parameter
        // has been counted for several required ones: the optional ones are
        // then left at their defaults all the same.
        if (i >= required && unmatched <= 0) {
            continue;
        }
        Py_ssize_t found = find_keyword(parameters[i], keywords, nkwargs);
        if (found == -2) {
            return -1;
        }
        if (found >= 0) {
            slots[i] = kwvalues[found];
            --unmatched;
        } else if (i < required) {
            positional_count_error(method, i);
            return -1;
        }
    }
    if (unmatched > 0) {
        return check_leftover_keywords(method, parameters, nargs, keywords, kwvalues, nkwargs,
                                       slots);
    }
    return 0;
}

}  // namespace orvantide
