// LangChain's deprecation warnings about what the module itself does: the
// old paths its import statements take, and the Chain.run that
// AgentRunner.run calls. They concern the module, not its users, who cannot
// change them (PEP 565), so they are not shown, unless the user has chosen
// the process's warnings: under -X dev, or with any -W option or
// PYTHONWARNINGS (sys.warnoptions, as test runners read it), nothing is
// quieted and LangChain's warnings show as LangChain shows them.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace orvantide {

// 1 when the user chose the process's warnings, 0 when not, -1 with an error.
int user_chose_warnings();

// A filter that ignores one category (of the modules `module`, a compiled
// pattern, matches, or of every module), at the front of warnings.filters
// from add() to remove(). It is taken out again by its identity, not by
// putting back a copy of the list, so a filter that anyone adds meanwhile
// (a library imported in between, another thread) stays.
class IgnoredCategory {
public:
    IgnoredCategory() = default;
    IgnoredCategory(const IgnoredCategory&) = delete;
    IgnoredCategory& operator=(const IgnoredCategory&) = delete;
    ~IgnoredCategory() { remove(); }

    int add(PyObject* category, PyObject* module = Py_None);
    // Leaves a pending exception as it was.
    void remove();

private:
    Ref entry_;
};

// How AgentRunner.run keeps the agent's run quiet, chosen at each import
// for the LangChain release in use: in 1.x (`current_release`) LangChain's
// own suppressing context, which leaves a suppressed warning to the user's
// own first call; in the older releases a filter for LangChain's two
// categories. Nothing, unless `quiet`.
int prepare_quiet_run(bool current_release, bool quiet);

// A LangChain deprecation warning raised while the agent runs, between
// begin() and end(), is not shown.
class QuietRun {
public:
    QuietRun() = default;
    QuietRun(const QuietRun&) = delete;
    QuietRun& operator=(const QuietRun&) = delete;
    ~QuietRun() { end(); }

    int begin();
    // Leaves a pending exception as it was; -1 (its error set) only when
    // nothing was pending and leaving the quiet context failed.
    int end();

private:
    Ref context_;
    IgnoredCategory deprecation_;
    IgnoredCategory pending_deprecation_;
};

}  // namespace orvantide
