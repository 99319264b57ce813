// A method as the listing defines it: one record per method, which
// listing_facts.py writes into listed_methods.hpp (`make listed` shows it),
// and the checks every record must pass. The running module pairs each with
// its C++ body and the constants the first import builds (method.hpp).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

namespace orvantide {

struct Names;

// A parameter's default as the listing writes it: a constant (None, True or
// False), or an attribute of a global name read when the class is made.
struct DefaultExpression {
    enum class Constant : unsigned char { none, false_value, true_value };
    Constant constant;               // when global_name is NULL
    PyObject* Names::* global_name;  // the name looked up, and
    PyObject* Names::* attribute;    // the attribute read of its value
    int line;                        // where a failed read is reported

    bool is_constant() const { return global_name == nullptr; }
};

struct MethodRecord {
    const char* name;                             // the plain name, as binding errors show it
    const char* traceback_name;                   // "orvantide.<Class>.<method>"
    PyObject* Names::* class_name;                // the class it is made in
    PyObject** qualname;                          // slot in `names`
    int first_line;                               // the line of the def statement
    Py_ssize_t argcount;                          // positional parameters, self counted
    Py_ssize_t required;                          // leading parameters without a default
    std::span<PyObject** const> locals;           // slots in `names`, parameters first
    std::span<const DefaultExpression> defaults;  // one per optional parameter, in order
};

// Positional-count errors are kept made for the counts given up to this one:
// every method's "one too many" among them.
constexpr Py_ssize_t cached_error_counts = 9;

// One slot per parameter of the method of `record`, for the binding to fill:
// sized by the record itself, so the two cannot disagree.
template <const MethodRecord& record>
using BoundArguments = std::array<PyObject*, static_cast<std::size_t>(record.argcount)>;

// The checks every record must pass, made where the records are written.
constexpr bool well_formed(const MethodRecord& record) {
    return record.required >= 1 && record.required <= record.argcount &&
           record.argcount < cached_error_counts - 1 &&
           static_cast<std::size_t>(record.argcount) <= record.locals.size() &&
           record.defaults.size() == static_cast<std::size_t>(record.argcount - record.required);
}

}  // namespace orvantide
