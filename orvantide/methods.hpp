// The five methods of DatabaseConnector and AgentRunner, as the module
// initialisation sees them, and what class creation attaches.
#pragma once

#include "function.hpp"
#include "method.hpp"
#include "traceback.hpp"

namespace orvantide {

extern Method connector_init_method;
extern Method connect_method;
extern Method getdbinstance_method;
extern Method runner_init_method;
extern Method run_method;

// Makes AgentRunner.__init__'s __defaults__ from its captured agent_type.
int runner_init_defaults(MethodFunction* function);

// Adds the entry for `line` of `method` to the pending exception; returns NULL.
inline PyObject* fail_at(const Method& method, int line) {
    return add_traceback(method.signature.traceback_name, line);
}

}  // namespace orvantide
