#pragma once

#include "errors/errors.hpp"
#include "output/result.hpp"

namespace velmor::output {

// The run's result document, reported together with the error as one
// document: what a run achieved before it failed (outputs already saved,
// tasks already charged) stays on record for whoever reads stdout.
// With `keeps_status` the document keeps the result's own status instead of
// "failed": a run stopped right after its submit was answered reports what
// the service did ("submitted") beside why it stopped.
errors::CLIError& attach_result(errors::CLIError& e, Result r, bool keeps_status = false);
const Result* attached_result(const errors::CLIError& e);
bool keeps_status(const errors::CLIError& e);

}  // namespace velmor::output
