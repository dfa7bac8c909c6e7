#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "errors/errors.hpp"
#include "gen/options.hpp"
#include "gen/points.hpp"
#include "gen/ports.hpp"
#include "ledger/ledger.hpp"
#include "output/result.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace velmor::gen {

// One generation: the ports it works through and who pays for it.
struct Generation {
  Ports ports;
  std::string team_id;  // empty: the personal account pays
  std::string team_source;
  // Whether pricing adds that an estimate is indicative (a batch says it
  // once for all its lines).
  bool estimate_caveat = true;
};

// That note.
extern const char* const kEstimateCaveat;

// Everything after the option checks: chooses and prices the model,
// resolves the references, records every item, submits once, follows the
// tasks with --wait, and emits the result document. A failure is thrown; a
// submit whose outcome is unknown ends in "dispatch_unknown" and is never
// repeated. Once the service took the submit, a ledger that cannot be
// written to is a warning, never the run's outcome.
void generate(const Generation& g, const GenOptions& o, std::optional<util::Value> params, util::WallTime start);

// The steps of generate(), for runs that price many requests before
// submitting any.

// What a run may do with its request (see claim_request).
struct Claim {
  std::string client_request_id;
  // Held from before the request's first line until its outcome is recorded.
  std::optional<util::HeldLock> lock;
  // The request is on record with tasks: these are its items, and nothing
  // is submitted. Empty: submit.
  std::vector<ledger::Record> recorded;
};

// A request priced and ready to submit.
struct Priced {
  api::GenerationRequest request;  // names the model priced, a fallback included
  int64_t per_item = 0;
  int64_t total = 0;
  std::optional<int64_t> balance;  // the personal wallet's, when read
  output::Result result;           // the estimate's document: model, swap, type, usage, warnings
};

// Resolves the references (uploading local files), chooses and prices the
// model, and with `with_balance` reads the personal balance.
Priced price_request(const Generation& g, const GenOptions& o, std::optional<util::Value> params, bool with_balance);

// "points_insufficient" when a known balance is short of the total.
void check_affordable(int64_t total, std::optional<int64_t> balance);

// Records every item under the claimed id, submits once, and emits the
// result (following the tasks with --wait); lets the claim's lock go once
// the outcome is recorded.
void submit_priced(const Generation& g, const GenOptions& o, const Priced& priced, const std::string& fingerprint,
                   Claim& claim, util::WallTime start);

// Runs `body` with `ports` whose warnings (the model choice's too) also go
// into the document it emits, or the error it throws: a program reading
// stdout learns all that a person reads on stderr.
void keeping_warnings(const Ports& ports, const std::function<void(const Ports&)>& body);

// Runs one step of a run that has a client request id; a user-facing error
// it throws names that id at the top level of its document.
void naming_request(const std::string& client_request_id, const std::function<void()>& step);

// Records the failed submit for every item and returns the error to
// report: a refusal by the service (also one whose session renewal then
// failed), or an unknown outcome (no answer, a broken connection, a server
// error, a gateway's error page) that must not be retried blindly.
errors::CLIError handle_submit_error(const Generation& g, const std::exception& e, const ledger::Record& base);

// The error of a submit whose outcome is unknown, with what may have been
// charged by the estimate.
errors::CLIError unknown_outcome_error(const std::string& why, const std::string& client_request_id,
                                       int64_t points_at_risk);

// Why one submitted item was refused: its error (or a stock text) and code.
std::string submit_item_error(const api::SubmitTask& t);

// The prompt as the ledger keeps it: at most 300 bytes, cut at a character
// boundary and marked with "…" when it was longer.
std::string recorded_prompt(std::string_view prompt);

}  // namespace velmor::gen
