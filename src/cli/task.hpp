#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "util/duration.hpp"

namespace velmor::cli {

class App;

struct TaskGetOptions {
  std::string task_id;
  util::Duration wait{0};
  bool wait_set = false;
  std::string output_dir;
  bool no_download = false;
};

struct TaskListOptions {
  std::string state;
  int limit = 0;  // the newest this many; 0 for all
};

// `task get`, `task list` and `task resolve`.
void add_task(CLI::App& parent, App& app);
void run_task_get(App& app, const TaskGetOptions& opts);
void run_task_list(App& app, const TaskListOptions& opts);
struct TaskResolveOptions {
  std::string id;
  bool abandon = false;
  std::string attach;  // a task id found in the web app
  int item = -1;  // with --attach; -1: the first unknown item
};

void run_task_resolve(App& app, const TaskResolveOptions& opts);

// The prompt as the list shows it: at most 48 bytes, cut at a character
// boundary and marked with "…" when it was longer.
std::string listed_prompt(const std::string& prompt);

}  // namespace velmor::cli
