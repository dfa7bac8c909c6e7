#pragma once

#include "errors/errors.hpp"
#include "output/result.hpp"

namespace velmor::output {

// The run's result document, reported together with the error as one
// document: what a run achieved before it failed (outputs already saved,
// tasks already charged) stays on record for whoever reads stdout.
errors::CLIError& attach_result(errors::CLIError& e, Result r);
const Result* attached_result(const errors::CLIError& e);

}  // namespace velmor::output
