#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "ledger/ledger.hpp"
#include "util/context.hpp"
#include "util/notify.hpp"
#include "util/record.hpp"

// Reconciling a submit whose outcome is unknown: read-only towards the
// service, which is only asked about task ids the ledger already holds.
namespace velmor::gen {

// What to do about one record of an unresolved submit, after asking the service.
struct Finding {
  std::string client_request_id;
  int64_t index = 0;
  std::string task_id;
  std::string local_state;
  std::string server_state = "unknown";
  // What became of the item, as far as anyone knows: unknown, submitted,
  // succeeded, failed or abandoned.
  std::string outcome;
  std::optional<int64_t> consumed_points;
  std::vector<std::string> outputs;
  std::string advice;

  static constexpr auto fields() {
    using F = Finding;
    using util::field;
    return util::record("Finding", field("client_request_id", &F::client_request_id), field("index", &F::index),
                        field("task_id", &F::task_id).omit_when_empty(), field("local_state", &F::local_state),
                        field("server_state", &F::server_state), field("outcome", &F::outcome),
                        field("consumed_points", &F::consumed_points).omit_when_empty(),
                        field("outputs", &F::outputs).omit_when_empty(), field("advice", &F::advice));
  }
};

// What reconciling asks and writes through.
struct Reconciliation {
  util::Context ctx;
  const ledger::Ledger& ledger;
  const api::Client* client = nullptr;  // missing when it could not be made
  std::string client_error;             // why it could not
  std::string network_hint;             // for a lookup that fails on the network
  util::Notify warn;                    // a finding the ledger could not keep
};

// The records `id` names on this endpoint: the items of the request with
// that client request id, else the task with that id. A ledger that cannot
// be read for the task lookup knows none.
std::vector<ledger::Record> unresolved_records(const ledger::Ledger& ledger, const std::string& endpoint,
                                               const std::string& id);

// The outcome of a whole request: its items' one outcome, or "mixed".
std::string overall_outcome(const std::vector<Finding>& findings);

// Asks the service about one record and brings the ledger up to date when
// the answer changes the record's state. Never submits anything.
Finding reconcile(const Reconciliation& r, const ledger::Record& rec);

}  // namespace velmor::gen
