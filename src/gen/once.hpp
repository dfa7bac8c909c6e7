#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.hpp"
#include "gen/options.hpp"
#include "gen/run.hpp"
#include "ledger/ledger.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

// At most one submit per client request id, and no blind replay of an
// identical request whose outcome is unknown. The service takes no
// idempotency key, so the ledger keeps it: each item's lines carry the
// fingerprint of what was asked, and a lock file per request id keeps two
// runs with one id from submitting side by side.
namespace velmor::gen {

// The SHA-256 (hex) of the canonical form of what the user asked for: the
// type, -m as given, the prompt, the references as typed (a local file by
// its content digest), the typed parameters with sorted keys, the quantity
// and the billed team. Reads local files, nothing from the network.
std::string request_fingerprint(const GenOptions& o, const std::optional<util::Value>& params,
                                const std::string& team_id);

// The SHA-256 (hex) of the submit's body as it goes out (the model after
// any substitute, references resolved to what is sent, parameters as typed
// for the wire, keys sorted): however the request was written, the same
// submit has the same fingerprint.
std::string submit_fingerprint(const api::GenerationRequest& req);

// Refuses (unless --allow-duplicate) a request identical as typed to one
// whose outcome, under another id, is unknown (or, with
// refuse_in_flight_duplicate, still being submitted): the error names both
// ids. claim_request applies it; a batch applies it to each line before
// pricing.
void guard_identical(const Generation& g, const GenOptions& o, const std::string& own_id,
                     const std::string& fingerprint);

// Whether an error is that refusal, or the one of guard_submit.
bool is_duplicate_refusal(const errors::CLIError& e);

// Refuses to send a submit whose body is that of an item under another id
// whose outcome is unknown (or, with refuse_in_flight_duplicate, still being
// submitted), unless --allow-duplicate. Runs under the run's own id lock,
// right before the request's items go on record.
void guard_submit(const Generation& g, const GenOptions& o, const std::string& own_id,
                  const std::string& submit_fingerprint);

// The lock file of one request id on one endpoint, inside `folder`.
std::filesystem::path request_lock_path(const std::filesystem::path& folder, const std::string& endpoint,
                                        const std::string& client_request_id);

// Whether nobody knows if the item's submit created a task.
bool outcome_unknown(const ledger::Record& r);

// The "conflict" of a request id already used for another request.
errors::CLIError request_id_conflict(const std::string& endpoint, const std::string& id);

// Claims the run's request id. With --client-request-id it waits (up to the
// submit's own time limit) for another run submitting under the same id,
// then looks the id up: a different request under it is "conflict"; an
// outcome that is unknown is "dispatch_unknown"; tasks on record are
// answered from the ledger; nothing, or only refusals and abandoned items,
// is submitted (again). Without an id it mints one. A claim that leads to a
// submit refuses (unless --allow-duplicate) an identical request whose
// earlier outcome, under another id, is unknown.
Claim claim_request(const Generation& g, const GenOptions& o, const std::string& fingerprint);

// Answers a run whose request is on record with tasks, as the first run
// answered: the task ids, or with --wait what they made; a request whose
// every task failed fails again as recorded. Submits nothing.
void answer_from_ledger(const Generation& g, const GenOptions& o, const std::vector<ledger::Record>& items,
                        util::WallTime start);

// answer_from_ledger without its progress line.
void follow_recorded(const Generation& g, const GenOptions& o, const std::vector<ledger::Record>& items,
                     util::WallTime start);

// Marks every item of the request whose outcome is unknown (pending_submit,
// dispatch_unknown) "abandoned", once the user has checked that nothing was
// charged; those items no longer hold back the request. Returns the items
// marked. Refused while a run is submitting under the id.
std::vector<ledger::Record> abandon_request(const ledger::Ledger& ledger, const std::filesystem::path& locks,
                                            const std::string& endpoint, const std::string& client_request_id);

// Records `task_id`, which the user found on the service, as what the
// unknown item `item` (the first unknown one when not given) of the request
// created: state "submitted", the error cleared. From then on the item is
// followed, replayed and guarded as any submitted one. The task must exist
// for this account and be on record for no other item; refused while a run
// is submitting under the id. Returns the line written.
ledger::Record attach_task(const ledger::Ledger& ledger, const std::filesystem::path& locks, const api::Client& client,
                           const util::Context& ctx, const std::string& endpoint, const std::string& client_request_id,
                           const std::string& task_id, std::optional<int64_t> item);

}  // namespace velmor::gen
