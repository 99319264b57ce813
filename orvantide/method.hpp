// One of the module's five methods: its signature, fixed at compile time,
// and what the first import builds for it.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

namespace orvantide {

// The entry of a method: the function itself, the arguments in vector form.
using MethodEntry = PyObject* (*)(PyObject* function, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);

// What the module knows about a method before any interpreter runs: each
// method's file defines its signature as a constexpr.
struct MethodSignature {
    const char* name;              // the plain name, as binding errors show it
    MethodEntry entry;
    const char* traceback_name;    // "orvantide.<Class>.<method>"
    int first_line;                // the line of the definition
    Py_ssize_t argcount;           // positional parameters, self counted
    Py_ssize_t required;           // leading parameters without a default
    PyObject** qualname;           // slot in `names`
    std::span<PyObject** const> locals;  // slots in `names`, parameters first
};

// Positional-count errors are kept made for the counts given up to this one:
// every method's "one too many" among them.
constexpr Py_ssize_t cached_error_counts = 9;

// The binding errors already made for a method: a wrong call is often
// repeated, and making its text is the costly part of the error.
struct BindingErrorTexts {
    std::array<PyObject*, cached_error_counts> counts{};  // by the count given
    PyObject* unexpected_keyword = nullptr;  // "<name>() got an unexpected keyword argument '"
    PyObject* multiple_values = nullptr;     // "<name>() got multiple values for keyword argument '"
};

// A method as the running module has it: its signature and the constants
// the first import builds for it, all kept for the life of the process.
struct Method {
    const MethodSignature& signature;
    PyObject* varnames = nullptr;  // tuple of the locals; its first `argcount` are the parameters
    PyObject* code = nullptr;
    BindingErrorTexts error_texts{};
};

// One slot per parameter of the method with `signature`, for the binding to
// fill: sized by the signature itself, so the two cannot disagree.
template <const MethodSignature& signature>
using BoundArguments = std::array<PyObject*, static_cast<std::size_t>(signature.argcount)>;

// The checks every signature must pass, made where it is defined.
constexpr bool well_formed(const MethodSignature& signature) {
    return signature.required >= 1 && signature.required <= signature.argcount &&
           signature.argcount < cached_error_counts - 1 &&
           static_cast<std::size_t>(signature.argcount) <= signature.locals.size();
}

}  // namespace orvantide
