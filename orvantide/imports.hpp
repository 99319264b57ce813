// The module's import statements, the first lines of its source, as the
// generated IMPORT_STATEMENTS lists them.
#pragma once

#include "step.hpp"

namespace orvantide {

// Runs the statements in order into the module namespace; the first that
// fails ends the run, with its line.
Step run_import_statements();

}  // namespace orvantide
