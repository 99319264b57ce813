// A method's definition, fixed at compile time: what its def statement in
// the listing gives (listed.hpp: its name, traceback name, line and
// parameters), its qualified name and locals, and the C++ body that runs it.
// Each method's file makes its own, and the checks below hold for every one.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

#include "listed.hpp"

namespace orvantide {

// The body of a method, called with the function itself and the arguments
// in vector form.
using MethodBody = PyObject* (*)(PyObject* function, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

struct Definition {
    const char* name;  // the plain name, as binding errors show it
    MethodBody body;
    const char* traceback_name;          // "orvantide.<Class>.<method>"
    int first_line;                      // the line of the definition
    Py_ssize_t argcount;                 // positional parameters, self counted
    Py_ssize_t required;                 // leading parameters without a default
    PyObject** qualname;                 // slot in `names`
    std::span<PyObject** const> locals;  // slots in `names`, parameters first
};

// The definition of the method whose def statement is `listed`, run by
// `body`, with its qualified name and its locals (slots in `names`,
// parameters first).
constexpr Definition definition_of(const listed::DefStatement& listed, MethodBody body,
                                   PyObject** qualname, std::span<PyObject** const> locals) {
    return {
        .name = listed.name,
        .body = body,
        .traceback_name = listed.traceback_name,
        .first_line = listed.first_line,
        .argcount = listed.argcount,
        .required = listed.required,
        .qualname = qualname,
        .locals = locals,
    };
}

// Positional-count errors are kept made for the counts given up to this one:
// every method's "one too many" among them.
constexpr Py_ssize_t cached_error_counts = 9;

// One slot per parameter of the method with `definition`, for the binding
// to fill: sized by the definition itself, so the two cannot disagree.
template <const Definition& definition>
using BoundArguments = std::array<PyObject*, static_cast<std::size_t>(definition.argcount)>;

// The checks every definition must pass, made where it is defined.
constexpr bool well_formed(const Definition& definition) {
    return definition.required >= 1 && definition.required <= definition.argcount &&
           definition.argcount < cached_error_counts - 1 &&
           static_cast<std::size_t>(definition.argcount) <= definition.locals.size();
}

}  // namespace orvantide
