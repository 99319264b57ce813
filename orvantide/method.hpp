// The five methods of DatabaseConnector and AgentRunner as the running
// module has them: each one's record (listed_methods.hpp), the C++ body that
// runs it, and the constants the first import builds for it.
#pragma once

#include <Python.h>

#include <array>

#include "listed_methods.hpp"
#include "method_record.hpp"
#include "traceback.hpp"

namespace orvantide {

// The body of a method, called with the function itself and the arguments
// in vector form.
using MethodBody = PyObject* (*)(PyObject* function, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

// The binding errors already made for a method: a wrong call is often
// repeated, and making its text is the costly part of the error.
struct BindingErrorTexts {
    std::array<PyObject*, cached_error_counts> counts{};  // by the count given
    PyObject* unexpected_keyword = nullptr;  // "<name>() got an unexpected keyword argument '"
    PyObject* multiple_values = nullptr;  // "<name>() got multiple values for keyword argument '"
};

// A method as the running module has it: its record, its body, and the
// constants the first import builds for it, all kept for the life of the
// process.
struct Method {
    const MethodRecord& record;
    MethodBody body;
    PyObject* varnames = nullptr;  // tuple of the locals; its first `argcount` are the parameters
    PyObject* code = nullptr;
    PyObject* constant_defaults = nullptr;  // __defaults__ of a method whose defaults are constants
    BindingErrorTexts error_texts{};
};

// One per method of the listing (listed.hpp): connector_init_method,
// connect_method, ...; connector.cpp and agent_runner.cpp define them.
#define DECLARE_METHOD(prefix, PREFIX, cls) extern Method prefix##_method;
METHODS(DECLARE_METHOD)
#undef DECLARE_METHOD

// Adds the entry for `line` of `method` to the pending exception; returns NULL.
inline PyObject* fail_at(const Method& method, int line) {
    return add_traceback(method.record.traceback_name, line);
}

}  // namespace orvantide
