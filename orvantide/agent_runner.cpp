// AgentRunner: a LangChain SQL agent built from the caller's model and
// toolkit, and the questions run through it.
#include <iterator>

#include "binding.hpp"
#include "except_clause.hpp"
#include "methods.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "secrets.hpp"
#include "state.hpp"

namespace orvantide {

namespace {

constexpr int runner_init_line = 56;

// The four arguments after self, in order: each is stored in the attribute
// of its name at `store_line`, then read back from it at `read_line` as the
// keyword of that name for create_sql_agent.
struct Option {
    PyObject* Names::*name;
    int store_line;
    int read_line;
};
constexpr Option options[] = {
    {&Names::llm, 58, 68},
    {&Names::toolkit, 59, 69},
    {&Names::verbose, 60, 70},
    {&Names::agent_type, 61, 71},
};

// The attributes that start as None, each with its line.
struct Attribute {
    PyObject* Names::*name;
    int line;
};
constexpr Attribute initial_attributes[] = {{&Names::agent_runner, 62}, {&Names::error, 63}};

constexpr int keywords_line = 68;  // making and filling the keyword dict
constexpr int build_line = 67;

// The caller's model and toolkit, whose declared secrets (API keys) the
// printed lines never show.
struct SecretOwners {
    PyObject* const* objects;
    size_t count;
};

// Writes `label`, a space and the string form of `object` without secrets
// through the print cached at import. Returns whether it was written.
bool print_labelled(PyObject* label, PyObject* object, SecretOwners owners) {
    Ref text = Ref::steal(text_without_secrets(object, owners.objects, owners.count));
    if (!text) {
        return false;
    }
    PyObject* const line[2] = {label, text.get()};
    return bool(Ref::steal(PyObject_Vectorcall(state.print, line, 2, nullptr)));
}

// Says whether an agent came back: the instance line, or the sentence that
// initialization failed. Returns 0, or the line at which an exception arose.
int announce_agent(PyObject* runner, SecretOwners owners) {
    Ref agent = Ref::steal(PyObject_GetAttr(runner, names.agent_runner));
    if (!agent) {
        return 75;
    }
    if (agent.get() == Py_None) {
        Ref printed =
            Ref::steal(PyObject_Call(state.print, state.initialization_failed_args, nullptr));
        return printed ? 0 : 78;
    }
    agent = Ref::steal(PyObject_GetAttr(runner, names.agent_runner));
    if (!agent) {
        return 76;
    }
    return print_labelled(names.agent_runner_instance, agent.get(), owners) ? 0 : 76;
}

// The protected region: resolves create_sql_agent, calls it with the
// instance's four values as keywords, keeps the result and announces it.
// Returns 0, or the line at which an exception arose.
int build_agent(PyObject* runner, SecretOwners owners) {
    Ref create_sql_agent = Ref::steal(lookup_global(names.create_sql_agent));
    if (!create_sql_agent) {
        return build_line;
    }
    Ref keywords = Ref::steal(PyDict_New());
    if (!keywords) {
        return keywords_line;
    }
    for (const Option& option : options) {
        PyObject* name = names.*option.name;
        Ref value = Ref::steal(PyObject_GetAttr(runner, name));
        if (!value) {
            return option.read_line;
        }
        if (PyDict_SetItem(keywords.get(), name, value.get()) < 0) {
            return keywords_line;
        }
    }
    Ref agent =
        Ref::steal(PyObject_VectorcallDict(create_sql_agent.get(), nullptr, 0, keywords.get()));
    if (!agent || PyObject_SetAttr(runner, names.agent_runner, agent.get()) < 0) {
        return build_line;
    }
    return announce_agent(runner, owners);
}

// The except clause around building the agent: an exception of the
// Exception family is kept in `error` and printed, then dropped.
// Returns 0 when it was handled, -1 when an exception escapes.
int report_build_failure(PyObject* runner, int raised_line, SecretOwners owners) {
    const MethodSpec& method = runner_init_method;
    if (!catches_exception(method, raised_line, 79)) {
        return -1;
    }
    HandledException clause;
    if (PyObject_SetAttr(runner, names.error, clause.caught()) < 0) {
        fail_at(method, 80);
        return -1;
    }
    if (!print_labelled(names.error_occurred, clause.caught(), owners)) {
        fail_at(method, 81);
        return -1;
    }
    return 0;
}

PyObject* runner_init(PyObject* function, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    const MethodSpec& method = runner_init_method;
    // The agent_type default is the one captured when the class was made,
    // held here since the body runs code of the caller's.
    Ref agent_type_default = Ref::borrow(as_function(function)->captured[0]);
    PyObject* const defaults[2] = {Py_True, agent_type_default.get()};
    PyObject* bound[5];
    if (bind_arguments(method, args, nargs, kwnames, defaults, bound) < 0) {
        return fail_at(method, method.first_line);
    }
    PyObject* self = bound[0];
    for (size_t i = 0; i < std::size(options); ++i) {
        if (PyObject_SetAttr(self, names.*options[i].name, bound[i + 1]) < 0) {
            return fail_at(method, options[i].store_line);
        }
    }
    for (const Attribute& attribute : initial_attributes) {
        if (PyObject_SetAttr(self, names.*attribute.name, Py_None) < 0) {
            return fail_at(method, attribute.line);
        }
    }
    // The model and toolkit as given: what they declare secret is known
    // without reading the instance again.
    SecretOwners owners = {&bound[1], 2};
    int failed_line = build_agent(self, owners);
    if (failed_line != 0 && report_build_failure(self, failed_line, owners) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const MethodSpec& method = run_method;
    PyObject* bound[2];
    if (bind_arguments(method, args, nargs, kwnames, nullptr, bound) < 0) {
        return fail_at(method, method.first_line);
    }
    PyObject* self = bound[0];
    Ref agent = Ref::steal(PyObject_GetAttr(self, names.agent_runner));
    int usable = agent ? PyObject_IsTrue(agent.get()) : -1;
    if (usable < 0) {
        return fail_at(method, 84);
    }
    if (usable == 0) {
        Ref printed = Ref::steal(PyObject_Call(state.print, state.not_initialized_args, nullptr));
        if (!printed) {
            return fail_at(method, 87);
        }
        Py_RETURN_NONE;
    }
    agent = Ref::steal(PyObject_GetAttr(self, names.agent_runner));
    PyObject* answer = agent ? PyObject_CallMethodOneArg(agent.get(), names.run, bound[1]) : nullptr;
    if (answer == nullptr) {
        return fail_at(method, 85);
    }
    return answer;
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
