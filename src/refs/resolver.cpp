/*
 * Turns media references into URLs, choosing the route by the form of the text. A web URL comes
 * back trimmed but otherwise unchanged, a local path goes to the upload callback, and a task
 * reference is split into id and index and looked up in the ledger before the service. The two
 * lookup factories at the end build callbacks that fit the resolver's fields, so resolving depends
 * only on which callbacks are set.
 */
#include "refs/resolver.hpp"

#include <charconv>

#include "api/client.hpp"
#include "ledger/ledger.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

namespace velmor::refs {

namespace {

constexpr std::string_view kTaskPrefix = "task:";

// A base-10 integer with an optional sign, as the whole text.
bool parse_integer(std::string_view text, int64_t& out) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes a minus sign but no plus, so the plus is removed by hand; without this
    // check "+-5" would be read as -5.
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both conditions matter: "12x" parses as 12 but stops early, and a number too large for 64 bits
  // sets ec.
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

Kind classify(std::string_view ref) {
  const std::string t = util::trim(ref);
  const std::string lower = util::to_lower(t.substr(0, 8));
  if (util::starts_with(lower, "http://") || util::starts_with(lower, "https://")) return Kind::kUrl;
  if (util::starts_with(t, kTaskPrefix)) return Kind::kTask;
  return Kind::kLocal;
}

TaskRef parse_task_ref(std::string_view ref) {
  std::string_view rest = ref;
  if (util::starts_with(rest, kTaskPrefix)) rest.remove_prefix(kTaskPrefix.size());
  if (rest.empty()) throw util::Error("missing task id");
  const size_t colon = rest.rfind(':');
  int64_t index = 0;
  // Given "task:a:b:2" the last colon yields id "a:b" and index 2. In "task:a:b" the text "b" is
  // no integer, so the id is "a:b" with index 0. In "task::3" the colon comes first, so ":3" is
  // the id. A number that overflows also stays part of the id.
  if (colon != std::string_view::npos && colon > 0 && parse_integer(rest.substr(colon + 1), index)) {
    if (index < 0) throw util::Error("output index must not be negative");
    return {std::string(rest.substr(0, colon)), index};
  }
  return {std::string(rest), 0};
}

errors::CLIError task_unresolved(const std::string& task_id, int64_t index, const std::string& reason) {
  return errors::invalid_argument(
      util::format("cannot resolve task:%s:%lld — %s", task_id, static_cast<long long>(index), reason),
      "run `velmor task get " + task_id + "` to check the task, or pass an https:// URL instead");
}

std::string Resolver::resolve(const util::Context& ctx, const std::string& ref) const {
  const std::string t = util::trim(ref);
  if (t.empty()) {
    throw errors::invalid_argument("empty media reference", "pass a local path, an https:// URL, or task:<task_id>");
  }
  switch (classify(t)) {
    case Kind::kUrl:
      return t;
    case Kind::kTask:
      return resolve_task(ctx, t);
    case Kind::kLocal:
      break;
  }
  if (upload) return upload(ctx, t, notify);
  throw errors::CLIError(errors::code::kNotImplemented,
                         util::format("local file references are not supported here: %s", t),
                         "pass an https:// URL or task:<task_id> instead");
}

std::vector<std::string> Resolver::resolve_all(const util::Context& ctx, const std::vector<std::string>& refs) const {
  std::vector<std::string> urls;
  urls.reserve(refs.size());
  // One at a time, so the URLs keep the order of the references; a throw discards those already
  // collected, though uploads made for them have happened.
  for (const auto& ref : refs) urls.push_back(resolve(ctx, ref));
  return urls;
}

std::string Resolver::resolve_task(const util::Context& ctx, const std::string& ref) const {
  TaskRef parsed;
  try {
    parsed = parse_task_ref(ref);
  } catch (const util::Error& e) {
    throw errors::invalid_argument(util::format("invalid reference %s: %s", util::quote(ref), e.message()),
                                   "use task:<task_id> or task:<task_id>:<index>");
  }
  // Returns a pointer into the vector it is given, so the caller must copy the string while that
  // vector lives. An index past the end and an empty URL both count as no output: with two URLs,
  // index 2 gives null.
  const auto pick = [&](const std::vector<std::string>& urls) -> const std::string* {
    if (parsed.index >= static_cast<int64_t>(urls.size())) return nullptr;
    const std::string& url = urls[static_cast<size_t>(parsed.index)];
    return url.empty() ? nullptr : &url;
  };
  bool in_ledger = false;
  if (ledger) {
    LedgerHit hit = ledger(parsed.task_id);
    // Only affects the wording of the notice below; a recorded task without the wanted output
    // still goes on to the server.
    in_ledger = hit.found;
    if (const std::string* url = pick(hit.urls)) return *url;
  }
  if (!remote) throw task_unresolved(parsed.task_id, parsed.index, "no local record and no server lookup available");
  if (notify) {
    notify(in_ledger ? util::format("resolving %s from the server (the local ledger has no output %lld for it)", ref,
                                    static_cast<long long>(parsed.index))
                     : util::format("resolving %s from the server (not in the local ledger)", ref));
  }
  const std::vector<std::string> urls = remote(ctx, parsed.task_id);
  if (const std::string* url = pick(urls)) return *url;
  throw task_unresolved(parsed.task_id, parsed.index, util::format("the task has %zu output(s)", urls.size()));
}

LedgerLookup ledger_lookup(const ledger::Ledger& ledger, std::string endpoint) {
  // The endpoint is owned by the returned callback, while the ledger is held by reference.
  return [&ledger, endpoint = std::move(endpoint)](const std::string& task_id) {
    LedgerHit hit;
    if (auto record = ledger.find_task(endpoint, task_id)) {
      for (auto& out : record->outputs) hit.urls.push_back(std::move(out.url));
      // Set for any record found, even one without outputs, which tells a task lacking its output
      // from one the ledger does not have.
      hit.found = true;
    }
    return hit;
  };
}

RemoteLookup remote_lookup(const api::Client& client) {
  return [&client](const util::Context& ctx, const std::string& task_id) {
    const api::QueryResponse answer = client.query(ctx, {task_id});
    const api::QueryTask* task = answer.find(task_id);
    // The service answers an id it does not know as a failed task: that is a
    // wrong reference, not a failed generation to make again.
    if (!task || task->not_found()) {
      throw errors::not_found(util::format("unknown task %s", task_id), "check the task id with `velmor task list`");
    }
    if (task->terminal_failure()) {
      throw errors::CLIError(errors::code::kGenerationFailed,
                             util::format("task %s failed: %s", task_id, task->failure_message()),
                             "the referenced task failed; generate the input again");
    }
    // Unknown and failed tasks have already thrown, so what is left without success is reported as
    // still unfinished.
    if (!task->succeeded()) {
      throw errors::invalid_argument(util::format("task %s has not finished yet", task_id),
                                     "wait for it with `velmor task get " + task_id + " --wait`");
    }
    return task->data;
  };
}

}  // namespace velmor::refs
