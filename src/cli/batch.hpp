#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "gen/batch.hpp"

namespace velmor::cli {

class App;

struct BatchCommandOptions {
  std::string file;  // "-": standard input
  gen::BatchOptions batch;
};

// `batch FILE`: a file of generate requests.
void add_batch(CLI::App& parent, App& app);
void run_batch(App& app, const BatchCommandOptions& opts);

}  // namespace velmor::cli
