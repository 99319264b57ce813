// The module's thirteen import statements, lines 1 to 13 of its source.
#pragma once

#include "step.hpp"

namespace orvantide {

// Runs the statements in order into the module namespace; the first that
// fails ends the run, with its line.
Step run_import_statements();

}  // namespace orvantide
