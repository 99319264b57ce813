// AgentRunner: a LangChain SQL agent built from the caller's model and
// toolkit, and the questions run through it.
#include "binding.hpp"
#include "methods.hpp"
#include "names.hpp"
#include "state.hpp"

namespace orvantide {

namespace {

constexpr int runner_init_line = 56;

PyObject* runner_init(PyObject* function, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    const MethodSpec& method = runner_init_method;
    // The agent_type default is the one captured when the class was made.
    PyObject* const defaults[2] = {Py_True, as_function(function)->captured[0]};
    PyObject* bound[5];
    if (bind_arguments(method, args, nargs, kwnames, defaults, bound) < 0) {
        return fail_at(method, method.first_line);
    }
    PyErr_SetString(PyExc_NotImplementedError, "AgentRunner.__init__");
    return fail_at(method, 58);
}

PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const MethodSpec& method = run_method;
    PyObject* bound[2];
    if (bind_arguments(method, args, nargs, kwnames, nullptr, bound) < 0) {
        return fail_at(method, method.first_line);
    }
    PyErr_SetString(PyExc_NotImplementedError, "AgentRunner.run");
    return fail_at(method, 84);
}

}  // namespace

int runner_init_defaults(MethodFunction* function) {
    PyObject* defaults = PyTuple_Pack(2, Py_True, function->captured[0]);
    if (defaults == nullptr) {
        add_traceback("orvantide.__defaults__", runner_init_line);
        return -1;
    }
    function->defaults = defaults;
    return 0;
}

MethodSpec runner_init_method = {
    {"__init__", as_method_entry(runner_init), fast_call_with_keywords, nullptr},
    "orvantide.AgentRunner.__init__",
    runner_init_line,
    5,
    3,
    &names.runner_init_qualname,
    {&names.self, &names.llm, &names.toolkit, &names.verbose, &names.agent_type, &names.e, nullptr},
    nullptr,
    nullptr,
};

MethodSpec run_method = {
    {"run", as_method_entry(run), fast_call_with_keywords, nullptr},
    "orvantide.AgentRunner.run",
    83,
    2,
    2,
    &names.run_qualname,
    {&names.self, &names.query, nullptr},
    nullptr,
    nullptr,
};

}  // namespace orvantide
