// AgentRunner: a LangChain SQL agent built from the caller's model and
// toolkit, and the questions run through it.
#include <initializer_list>
#include <iterator>

#include "attributes.hpp"
#include "binding.hpp"
#include "except_clause.hpp"
#include "function.hpp"
#include "listed.hpp"
#include "lookups.hpp"
#include "method.hpp"
#include "names.hpp"
#include "quiet_deprecations.hpp"
#include "ref.hpp"
#include "secrets/secrets.hpp"
#include "state.hpp"
#include "step.hpp"

namespace orvantide {

namespace {

PyObject* runner_init(PyObject* function, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames);
PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The arguments after self, in order: each is stored in the attribute of
// its name at `store_line`, then read back from it at `read_line` as the
// keyword of that name for create_sql_agent.
struct Option {
    PyObject* Names::* name;
    int store_line;
    int read_line;
};
#define OPTION(name) {&Names::name, line::store_##name, line::pass_##name},
constexpr Option options[] = {RUNNER_INIT_PARAMETERS(OPTION)};
#undef OPTION

// The attributes that start as None, each with its line.
struct Attribute {
    PyObject* Names::* name;
    int line;
};
constexpr Attribute initial_attributes[] = {{&Names::agent_runner, line::store_agent_runner},
                                            {&Names::error, line::store_error}};

// The caller's model and toolkit, whose declared secrets (API keys) the
// printed lines never show.
struct SecretOwners {
    PyObject* const* objects;
    size_t count;
};

// Every line the runner writes: print(*arguments), through the print cached
// at import. Returns whether it was written.
bool print_line(std::initializer_list<PyObject*> arguments) {
    return bool(Ref::steal(
        PyObject_Vectorcall(state.print, std::data(arguments), std::size(arguments), nullptr)));
}

// Writes `label`, a space and the string form of `object` without secrets.
bool print_labelled(PyObject* label, PyObject* object, SecretOwners owners) {
    Ref text = Ref::steal(text_without_secrets(object, owners.objects, owners.count));
    return text && print_line({label, text.get()});
}

// Says whether an agent came back: the instance line, or the sentence that
// initialization failed.
Step announce_agent(PyObject* runner, SecretOwners owners) {
    Ref agent = Ref::steal(PyObject_GetAttr(runner, names.agent_runner));
    if (!agent) {
        return Step::failed_at(line::test_agent);
    }
    if (agent.get() == Py_None) {
        return print_line({names.initialization_failed}) ? Step::succeeded()
                                                         : Step::failed_at(line::announce_failure);
    }
    // Read again for the line, as the statement after the test reads it: a
    // property may give another object each time.
    agent = Ref::steal(PyObject_GetAttr(runner, names.agent_runner));
    if (!agent || !print_labelled(names.agent_runner_instance, agent.get(), owners)) {
        return Step::failed_at(line::announce_agent);
    }
    return Step::succeeded();
}

// The protected region: resolves create_sql_agent, calls it with the
// instance's four values as keywords, keeps the result and announces it.
Step build_agent(PyObject* runner, SecretOwners owners) {
    Ref create_sql_agent = Ref::steal(lookup_global(names.create_sql_agent));
    if (!create_sql_agent) {
        return Step::failed_at(line::build_agent);
    }
    Ref keywords = Ref::steal(PyDict_New());
    if (!keywords) {
        return Step::failed_at(line::pass_llm);
    }
    for (const Option& option : options) {
        PyObject* name = names.*option.name;
        Ref value = Ref::steal(PyObject_GetAttr(runner, name));
        if (!value) {
            return Step::failed_at(option.read_line);
        }
        if (PyDict_SetItem(keywords.get(), name, value.get()) < 0) {
            return Step::failed_at(line::pass_llm);
        }
    }
    Ref agent =
        Ref::steal(PyObject_VectorcallDict(create_sql_agent.get(), nullptr, 0, keywords.get()));
    if (!agent || store_attribute(runner, names.agent_runner, agent.get()) < 0) {
        return Step::failed_at(line::build_agent);
    }
    return announce_agent(runner, owners);
}

// The except clause around building the agent: an exception of the
// Exception family is kept in `error` and printed, then dropped.
// Returns 0 when it was handled, -1 when an exception escapes.
int report_build_failure(PyObject* runner, int raised_line, SecretOwners owners) {
    const Method& method = runner_init_method;
    if (!catch_with_entry(method, raised_line, line::runner_except)) {
        return -1;
    }
    HandledException clause;
    if (store_attribute(runner, names.error, clause.caught()) < 0) {
        fail_at(method, line::store_caught_error);
        return -1;
    }
    if (!print_labelled(names.error_occurred, clause.caught(), owners)) {
        fail_at(method, line::print_caught_error);
        return -1;
    }
    return 0;
}

PyObject* runner_init(PyObject* function, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    Method& method = runner_init_method;
    BoundArguments<listed::runner_init> bound;
    if (bind_arguments(method, args, nargs, kwnames, as_function(function)->default_values, bound) <
        0) {
        return fail_at(method, line::runner_init);
    }
    PyObject* self = bound[0];
    for (size_t i = 0; i < std::size(options); ++i) {
        if (store_attribute(self, names.*options[i].name, bound[i + 1]) < 0) {
            return fail_at(method, options[i].store_line);
        }
    }
    for (const Attribute& attribute : initial_attributes) {
        if (store_attribute(self, names.*attribute.name, Py_None) < 0) {
            return fail_at(method, attribute.line);
        }
    }
    // The model and toolkit as given: what they declare secret is known
    // without reading the instance again.
    SecretOwners owners = {&bound[1], 2};  // llm and toolkit
    Step built = build_agent(self, owners);
    if (built.failed() && report_build_failure(self, built.line(), owners) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Method& method = run_method;
    BoundArguments<listed::run> bound;
    if (bind_arguments(method, args, nargs, kwnames, nullptr, bound) < 0) {
        return fail_at(method, line::run);
    }
    PyObject* self = bound[0];
    Ref agent = Ref::steal(PyObject_GetAttr(self, names.agent_runner));
    int usable = agent ? PyObject_IsTrue(agent.get()) : -1;
    if (usable < 0) {
        return fail_at(method, line::run_test_agent);
    }
    if (usable == 0) {
        if (!print_line({names.not_initialized})) {
            return fail_at(method, line::run_not_initialized);
        }
        Py_RETURN_NONE;
    }
    // Read again for the call, as the statement after the test reads it.
    agent = Ref::steal(PyObject_GetAttr(self, names.agent_runner));
    // The call is the module's own: LangChain's deprecation of Chain.run is
    // not the user's to act on.
    QuietRun quiet;
    PyObject* answer = agent && quiet.begin() == 0
                           ? PyObject_CallMethodOneArg(agent.get(), names.run, bound[1])
                           : nullptr;
    if (quiet.end() < 0) {
        Py_CLEAR(answer);
    }
    if (answer == nullptr) {
        return fail_at(method, line::run_agent);
    }
    return answer;
}

}  // namespace

Method runner_init_method = {.record = listed::runner_init, .body = runner_init};
Method run_method = {.record = listed::run, .body = run};

}  // namespace orvantide
