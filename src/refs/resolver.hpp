#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"
#include "util/context.hpp"
#include "util/notify.hpp"

namespace velmor::api {
class Client;
}
namespace velmor::ledger {
class Ledger;
}

// Media references of the generate commands: a web URL passes through, a
// task reference ("task:<id>" or "task:<id>:<index>") names an output of an
// earlier task, anything else is a local file to upload. The service takes
// URLs only.
namespace velmor::refs {

enum class Kind { kUrl = 0, kTask = 1, kLocal = 2 };

// Of the reference with surrounding white space trimmed: kUrl for http:// or
// https:// in any letter case, kTask for "task:" in lower case, kLocal for
// anything else (other schemes included).
Kind classify(std::string_view ref);

struct TaskRef {
  std::string task_id;
  int64_t index = 0;  // the task's outputs counted from 0
};

// Splits "task:<id>[:<index>]". The last ':' takes an index when it is not
// the first character after "task:" and a base-10 integer follows it; else
// the whole rest is the id and the index 0. Throws util::Error "missing task
// id" or "output index must not be negative".
TaskRef parse_task_ref(std::string_view ref);

// What the ledger knows of a task: whether it has the task at all, and its
// output URLs in recorded order (none yet for a task still running).
struct LedgerHit {
  std::vector<std::string> urls;
  bool found = false;
};
using LedgerLookup = std::function<LedgerHit(const std::string& task_id)>;
using RemoteLookup = std::function<std::vector<std::string>(const util::Context& ctx, const std::string& task_id)>;
// Reports through `notify` (may be empty).
using Uploader =
    std::function<std::string(const util::Context& ctx, const std::string& path, const util::Notify& notify)>;

// Turns references into URLs through its callbacks, any of which may be
// absent. Errors of the callbacks pass through unchanged; every other
// failure is an errors::CLIError.
struct Resolver {
  LedgerLookup ledger;
  RemoteLookup remote;
  Uploader upload;
  util::Notify notify;

  std::string resolve(const util::Context& ctx, const std::string& ref) const;
  // In order; the first failure ends it.
  std::vector<std::string> resolve_all(const util::Context& ctx, const std::vector<std::string>& refs) const;
  // A trimmed task reference: the ledger first, then the service.
  std::string resolve_task(const util::Context& ctx, const std::string& ref) const;
};

// The failure of a task reference that names no output.
errors::CLIError task_unresolved(const std::string& task_id, int64_t index, const std::string& reason);

// The outputs the ledger holds for a task of `endpoint` (found only with at
// least one output). Reads the file only. The ledger must outlive the lookup.
LedgerLookup ledger_lookup(const ledger::Ledger& ledger, std::string endpoint);

// The outputs of a task that succeeded on the service; a task that failed,
// is unknown or still runs is an errors::CLIError. The client's errors pass
// through unchanged. The client must outlive the lookup.
RemoteLookup remote_lookup(const api::Client& client);

}  // namespace velmor::refs
