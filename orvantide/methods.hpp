// The five methods of DatabaseConnector and AgentRunner, as the module
// initialisation sees them: their specs, and what class creation attaches.
#pragma once

#include "function.hpp"
#include "traceback.hpp"

namespace orvantide {

extern MethodSpec connector_init_method;
extern MethodSpec connect_method;
extern MethodSpec getdbinstance_method;
extern MethodSpec runner_init_method;
extern MethodSpec run_method;

// Makes AgentRunner.__init__'s __defaults__ from its captured agent_type.
int runner_init_defaults(MethodFunction* function);

// The calling convention every entry is declared with.
constexpr int fast_call_with_keywords = METH_FASTCALL | METH_KEYWORDS;

inline PyCFunction as_method_entry(MethodEntry entry) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

// Adds the entry for `line` of `method` to the pending exception; returns NULL.
inline PyObject* fail_at(const MethodSpec& method, int line) {
    return add_traceback(method.traceback_name, line);
}

}  // namespace orvantide
