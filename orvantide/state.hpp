// Process-wide state: one copy per process, not per module object. Every
// reference here is owned by it and never released at exit, when the
// interpreter that made it may already be gone. Most are made once, at the
// first import or the first engine; the module's and the quiet run's are
// replaced when an import executes the module again (after a failed one).
#pragma once

#include <Python.h>
#include <cstdint>

namespace orvantide {

struct EngineSlot;

struct ProcessState {
    int64_t interpreter_id = -1;  // the one interpreter allowed to load us
    PyObject* module = nullptr;   // the current module; emptied when execution fails
    PyObject* module_dict = nullptr;
    PyObject* builtins = nullptr;
    PyObject* print = nullptr;  // builtins.print as it was at import

    // What AgentRunner.run quiets the agent's run with, chosen at each import
    // (quiet_deprecations.hpp): LangChain's own suppressing context on the
    // 1.x line, its two warning categories on the older ones; none when the
    // user chose the process's warnings.
    PyObject* quiet_run_context = nullptr;
    PyObject* langchain_deprecation = nullptr;
    PyObject* langchain_pending_deprecation = nullptr;

    // The last engine of each connector (engines.cpp): a table made with
    // the first engine, its capacity and the slots taken; dispose's keyword
    // names.
    EngineSlot* engine_slots = nullptr;
    size_t engine_slots_capacity = 0;
    size_t engine_slots_used = 0;
    PyObject* close_keyword = nullptr;
    // Every engine opened, each once, that a forked child must not share: an
    // array of weak references in memory of the module's own, its count and
    // room, and how many were alive when it was last rid of the dead.
    PyObject** opened_engines = nullptr;
    size_t opened_engines_count = 0;
    size_t opened_engines_capacity = 0;
    size_t opened_engines_alive = 0;
};

extern ProcessState state;

}  // namespace orvantide
