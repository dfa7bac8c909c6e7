#include "gen/batch.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "errors/errors.hpp"
#include "gen/once.hpp"
#include "gen/params.hpp"
#include "gen/points.hpp"
#include "gen/run.hpp"
#include "output/error.hpp"
#include "output/output.hpp"
#include "output/result.hpp"
#include "refs/resolver.hpp"
#include "util/digest.hpp"
#include "util/record.hpp"
#include "util/strings.hpp"

namespace velmor::gen {

namespace {

using errors::CLIError;

constexpr size_t kListedBadLines = 20;

// ---- reading ----

struct LineError {
  int number = 0;
  std::string message;
};

std::string text_member(const util::Value& v, const char* key) {
  if (!v.is_string()) throw std::invalid_argument(util::format("\"%s\" must be a string", key));
  return v.get<std::string>();
}

std::vector<std::string> list_member(const util::Value& v, const char* key) {
  if (!v.is_array()) throw std::invalid_argument(util::format("\"%s\" must be a list of strings", key));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) throw std::invalid_argument(util::format("\"%s\" must be a list of strings", key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The options one line asks for; throws std::invalid_argument or the
// CLIError of gen's own checks.
BatchLine parse_line(std::string_view text, int number, std::string& team, std::string& id, bool& id_given) {
  const util::Value v = util::Value::parse(text, nullptr, false);
  if (v.is_discarded()) throw std::invalid_argument("not a JSON object");
  if (!v.is_object()) throw std::invalid_argument("not a JSON object");
  BatchLine line;
  line.number = number;
  GenOptions& o = line.options;
  std::vector<std::string> params_json;
  for (const auto& [key, value] : v.items()) {
    if (key == "type") {
      o.request_type = text_member(value, "type");
    } else if (key == "prompt") {
      o.prompt = text_member(value, "prompt");
    } else if (key == "model") {
      o.model_id = text_member(value, "model");
    } else if (key == "images") {
      o.images = list_member(value, "images");
    } else if (key == "end_image") {
      o.end_image = text_member(value, "end_image");
    } else if (key == "videos") {
      o.videos = list_member(value, "videos");
    } else if (key == "audio") {
      o.audio = text_member(value, "audio");
    } else if (key == "params") {
      if (!value.is_object()) throw std::invalid_argument("\"params\" must be an object");
      for (const auto& [k, pv] : value.items()) params_json.push_back(k + "=" + pv.dump());
    } else if (key == "quantity") {
      if (!value.is_number_integer()) throw std::invalid_argument("\"quantity\" must be an integer");
      const int64_t q = value.get<int64_t>();
      o.quantity = q < 0 ? 0 : q > 1000 ? 1000 : static_cast<int>(q);
    } else if (key == "team") {
      team = text_member(value, "team");
    } else if (key == "strict_model") {
      if (!value.is_boolean()) throw std::invalid_argument("\"strict_model\" must be true or false");
      o.strict_model = value.get<bool>();
    } else if (key == "id") {
      id = text_member(value, "id");
      id_given = true;
    } else {
      throw std::invalid_argument("unknown key " + util::quote(key));
    }
  }
  if (o.request_type.empty()) throw std::invalid_argument("\"type\" is required");
  validate(o);
  check_text_references(o);
  line.params = build_params({}, params_json);
  if (id_given && !is_client_request_id(id)) {
    throw std::invalid_argument(util::format("invalid id %s: use %zu to %zu characters of A-Z a-z 0-9 . _ : -",
                                             util::quote(id), kMinRequestIdLength, kMaxRequestIdLength));
  }
  return line;
}

std::string message_of(const std::exception& e) {
  if (const auto* ce = dynamic_cast<const CLIError*>(&e)) return ce->message();
  return e.what();
}

// ---- running ----

// What became of one line.
struct Item {
  std::string status;
  std::optional<Priced> priced;
  int64_t points = 0;
  std::optional<output::Result> result;
  std::exception_ptr error;
  bool recorded_tasks = false;  // on record with tasks before this run
  bool recorded_unknown = false;
};

// The failure as the user is to see it.
std::exception_ptr mapped(const BatchPorts& bp, std::exception_ptr e) { return bp.map_error ? bp.map_error(e) : e; }

// `e` with `lead` before its message, and all else it tells kept.
CLIError led_by(const CLIError& e, const std::string& lead) {
  CLIError out(e.code(), lead + e.message(), e.next_step(), e.cause());
  out.with_http(e.http_status(), e.server_code()).with_task_id(e.task_id());
  for (const auto& [key, value] : e.members()) out.with_member(key, value);
  for (const auto& [key, value] : e.error_members()) out.with_error_member(key, value);
  return out;
}

// One worker's parts, and where its downloader's lines go: to the line it is on.
struct Crew {
  Worker parts;
  util::Notify transfers;
};

// Runs `work` on every index with at most `workers` at once, each worker
// with parts of its own.
void in_parallel(const BatchPorts& bp, const std::vector<size_t>& indexes, int workers,
                 const std::function<void(size_t, Crew&)>& work) {
  if (indexes.empty()) return;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;
  auto body = [&] {
    try {
      Crew crew;
      crew.parts = bp.worker([&crew](const std::string& line) {
        if (crew.transfers) crew.transfers(line);
      });
      for (size_t i; (i = next++) < indexes.size();) work(indexes[i], crew);
    } catch (...) {
      std::lock_guard lk(mu);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  const size_t n = std::min<size_t>(static_cast<size_t>(std::max(workers, 1)), indexes.size());
  for (size_t t = 0; t < n; ++t) threads.emplace_back(body);
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

// The ports of one line: its worker's client, downloader and resolver, its
// lines prefixed with its number, its result kept instead of emitted.
Ports line_ports(const Ports& p, Crew& crew, int number, std::mutex& out_mu, Item& item) {
  const std::string prefix = util::format("line %d: ", number);
  auto guarded = [&out_mu, prefix](util::Notify to) -> util::Notify {
    return [&out_mu, prefix, to](const std::string& line) {
      std::lock_guard lk(out_mu);
      if (to) to(prefix + line);
    };
  };
  ModelChoice models = p.models;
  models.progress = guarded(models.progress);
  models.warn = guarded(models.warn);
  crew.transfers = guarded(p.progress);
  // Its uploads report through its notify too.
  auto resolver = [make = crew.parts.resolver, guarded] {
    refs::Resolver r = make();
    if (r.notify) r.notify = guarded(r.notify);
    return r;
  };
  return Ports{
      .ctx = p.ctx,
      .endpoint = p.endpoint,
      .client = *crew.parts.client,
      .ledger = p.ledger,
      .request_locks = p.request_locks,
      .downloader = *crew.parts.downloader,
      .resolver = crew.parts.resolver ? std::function<refs::Resolver()>(resolver) : nullptr,
      .models = std::move(models),
      .user_id = p.user_id,
      .configured_output_dir = p.configured_output_dir,
      .now = p.now,
      .sleep = p.sleep,
      .progress = guarded(p.progress),
      .warn = guarded(p.warn),
      .emit = [&item](const output::Result& r) { item.result = r; },
  };
}

GenOptions submit_options(const BatchLine& line, const BatchOptions& bo) {
  GenOptions o = line.options;
  o.wait_set = false;
  o.output_dir = bo.output_dir;
  o.no_download = bo.no_download;
  o.refresh = bo.refresh;
  return o;
}

util::Json item_json(const BatchLine& line, const Item& item) {
  util::Json j = util::Json::object();
  j["line"] = line.number;
  j["client_request_id"] = line.options.client_request_id;
  j["status"] = item.status;
  if (item.result) {
    if (!item.result->model_id.empty()) j["model_id"] = item.result->model_id;
    if (!item.result->task_ids.empty()) j["task_ids"] = item.result->task_ids;
    if (!item.result->outputs.empty()) {
      j["outputs"] = util::Json::array();
      for (const auto& out : item.result->outputs) j["outputs"].push_back(util::write_record(out));
    }
  }
  j["points_estimated"] = item.points;
  if (item.error) {
    const CLIError e = errors::as_cli_error(item.error);
    j["error"] = util::write_record(output::ResultError{
        .cli_code = e.code(),
        .http_status = e.http_status(),
        .server_code = e.server_code(),
        .message = e.message(),
        .next_step = e.next_step(),
    });
  }
  return j;
}

// The item's status from what its run left.
std::string status_of(const Item& item) {
  if (item.error) {
    const CLIError e = errors::as_cli_error(item.error);
    if (e.code() == errors::code::kDispatchUnknown) return "dispatch_unknown";
    if (e.code() == errors::code::kTimeout) {
      if (const auto* r = output::attached_result(e); r && !r->task_ids.empty()) return "processing";
      return item.result ? "processing" : "not_submitted";
    }
    return "failed";
  }
  if (item.result) return item.result->status;
  return "not_submitted";
}

// With --wait: follows every submitted line to its end, side by side (the
// downloads too), under one deadline for the whole batch.
void follow_all(const BatchPorts& bp, const std::vector<BatchLine>& lines, std::vector<Item>& items,
                const std::vector<size_t>& submitted, const BatchOptions& bo, util::WallTime start,
                std::mutex& out_mu) {
  const Ports& ports = bp.ports;
  const util::Duration wait = bo.wait > util::Duration::zero() ? bo.wait : kDefaultWait;
  const auto deadline = ports.ctx.now() + wait;
  std::vector<size_t> started;
  for (size_t i : submitted) {
    if (!items[i].error && items[i].result && !items[i].result->task_ids.empty()) started.push_back(i);
  }
  in_parallel(bp, started, bo.concurrency, [&](size_t i, Crew& crew) {
    // Interrupted: what was submitted stays submitted, to be collected later.
    if (ports.ctx.cancelled() || (bp.stop_requested && bp.stop_requested())) return;
    Item& item = items[i];
    const auto left = deadline - ports.ctx.now();
    GenOptions o = submit_options(lines[i], bo);
    o.wait_set = true;
    o.wait = std::max<util::Duration>(std::chrono::duration_cast<util::Duration>(left), std::chrono::seconds(1));
    Ports p = line_ports(ports, crew, lines[i].number, out_mu, item);
    const Generation g{
        .ports = p, .team_id = lines[i].team_id, .team_source = lines[i].team_source, .estimate_caveat = false};
    try {
      follow_recorded(
          g, o, ports.ledger.find_by_client_request_id(ports.endpoint, lines[i].options.client_request_id), start);
    } catch (...) {
      item.error = mapped(bp, std::current_exception());
    }
  });
}

}  // namespace

std::vector<BatchLine> read_batch(std::string_view text, const BatchPorts& bp) {
  std::vector<BatchLine> lines;
  std::vector<LineError> bad;
  std::map<std::string, size_t> by_id;  // id -> index in lines
  int number = 0;
  size_t from = 0;
  while (from <= text.size()) {
    size_t to = text.find('\n', from);
    if (to == std::string_view::npos) to = text.size();
    std::string_view raw = text.substr(from, to - from);
    from = to + 1;
    ++number;
    if (util::trim(raw).empty()) {
      if (to == text.size()) break;
      continue;
    }
    try {
      std::string team, id;
      bool id_given = false;
      BatchLine line = parse_line(raw, number, team, id, id_given);
      auto [team_id, source] = bp.billing_team(team);
      line.team_id = team_id;
      line.team_source = source;
      line.fingerprint = request_fingerprint(line.options, line.params, line.team_id);
      if (!id_given) id = "batch-" + util::sha256_prefix_hex(bp.ports.endpoint + "\n" + line.fingerprint, 10);
      line.options.client_request_id = id;
      line.options.client_request_id_given = true;
      if (auto seen = by_id.find(id); seen != by_id.end()) {
        const BatchLine& first = lines[seen->second];
        if (first.fingerprint != line.fingerprint) {
          throw std::invalid_argument(
              util::format("id %s is also used by line %d for a different request", id, first.number));
        }
        line.same_as = static_cast<int>(seen->second);
      } else {
        const auto recorded = bp.ports.ledger.find_by_client_request_id(bp.ports.endpoint, id);
        if (std::any_of(recorded.begin(), recorded.end(),
                        [&](const ledger::Record& r) { return r.fingerprint != line.fingerprint; })) {
          throw std::invalid_argument(request_id_conflict(bp.ports.endpoint, id).message());
        }
        by_id.emplace(id, lines.size());
      }
      lines.push_back(std::move(line));
    } catch (const util::Error& e) {
      if (!dynamic_cast<const CLIError*>(&e)) throw;  // the ledger could not be read
      bad.push_back({number, message_of(e)});
    } catch (const std::invalid_argument& e) {
      bad.push_back({number, e.what()});
    }
    if (to == text.size()) break;
  }
  if (!bad.empty()) {
    std::vector<std::string> listed;
    util::Json members = util::Json::array();
    for (size_t i = 0; i < bad.size(); ++i) {
      members.push_back({{"line", bad[i].number}, {"message", bad[i].message}});
      if (i < kListedBadLines) listed.push_back(util::format("line %d: %s", bad[i].number, bad[i].message));
    }
    if (bad.size() > kListedBadLines) listed.push_back(util::format("and %zu more", bad.size() - kListedBadLines));
    CLIError err(errors::code::kInvalidArgument,
                 util::format("%zu invalid line(s): %s", bad.size(), util::join(listed, "; ")),
                 "fix those lines and run the batch again; nothing was sent");
    err.with_error_member("lines", members);
    throw err;
  }
  if (lines.empty()) {
    throw errors::invalid_argument("the batch holds no request", "write one JSON request per line");
  }
  return lines;
}

void run_batch(const BatchPorts& bp, std::vector<BatchLine> lines, const BatchOptions& bo, util::WallTime start) {
  const Ports& ports = bp.ports;
  std::vector<Item> items(lines.size());
  std::mutex out_mu;

  // What is already on record is answered from the ledger: never priced, never sent again.
  std::vector<size_t> to_price, to_submit;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].same_as >= 0) continue;
    const auto recorded = ports.ledger.find_by_client_request_id(ports.endpoint, lines[i].options.client_request_id);
    Item& item = items[i];
    for (const auto& r : recorded) item.points = add_points(item.points, r.model_id, r.points_estimated);
    item.recorded_unknown = std::any_of(recorded.begin(), recorded.end(), outcome_unknown);
    item.recorded_tasks = !item.recorded_unknown && std::any_of(recorded.begin(), recorded.end(),
                                                                [](const auto& r) { return !r.task_id.empty(); });
    if (!item.recorded_unknown && !item.recorded_tasks) {
      item.points = 0;
      to_price.push_back(i);
    }
    to_submit.push_back(i);
  }

  in_parallel(bp, to_price, bo.concurrency, [&](size_t i, Crew& crew) {
    Ports p = line_ports(ports, crew, lines[i].number, out_mu, items[i]);
    const Generation g{
        .ports = p, .team_id = lines[i].team_id, .team_source = lines[i].team_source, .estimate_caveat = false};
    try {
      items[i].priced = price_request(g, submit_options(lines[i], bo), lines[i].params, false);
      items[i].points = items[i].priced->total;
    } catch (...) {
      items[i].error = mapped(bp, std::current_exception());
    }
  });
  for (size_t i : to_price) {
    if (items[i].error) throw led_by(errors::as_cli_error(items[i].error), util::format("line %d: ", lines[i].number));
  }
  if (!to_price.empty()) ports.progress(kEstimateCaveat);

  // One balance for every line the personal account pays.
  int64_t personal = 0, total = 0;
  for (size_t i : to_price) {
    const std::string& model = items[i].priced->request.model_id;
    total = add_points(total, model, items[i].points);
    if (lines[i].team_id.empty()) personal = add_points(personal, model, items[i].points);
  }
  std::optional<int64_t> balance;
  if (personal > 0) {
    try {
      balance = ports.client.balance(ports.ctx).available_points;
    } catch (const std::exception&) {
      ports.ctx.check();
      ports.warn("could not read the credit balance: " +
                 errors::as_cli_error(mapped(bp, std::current_exception())).message());
    }
  }
  util::Json usage = {{"points_estimated", total}};
  if (balance) usage["balance_before"] = *balance;

  if (bo.dry_run) {
    output::Document doc;
    doc.status = "estimated";
    doc.members["items"] = util::Json::array();
    for (size_t i = 0; i < lines.size(); ++i) {
      const size_t from = lines[i].same_as >= 0 ? static_cast<size_t>(lines[i].same_as) : i;
      Item shown = items[from];
      shown.status = shown.recorded_unknown ? "dispatch_unknown" : shown.recorded_tasks ? "recorded" : "estimated";
      if (shown.priced) shown.result = shown.priced->result;
      doc.members["items"].push_back(item_json(lines[i], shown));
      doc.lines.push_back(util::format("line %d: %s, %lld point(s)", lines[i].number, shown.status,
                                       static_cast<long long>(shown.points)));
    }
    doc.members["usage"] = usage;
    if (balance) doc.members["balance_sufficient"] = *balance >= personal;
    doc.lines.push_back(util::format("dry run: %zu line(s), %lld point(s) in all; nothing was submitted", lines.size(),
                                     static_cast<long long>(total)));
    bp.emit_document(std::move(doc));
    return;
  }
  check_affordable(personal, balance);

  std::atomic<int> submitted{0}, failed{0};
  in_parallel(bp, to_submit, bo.concurrency, [&](size_t i, Crew& crew) {
    Item& item = items[i];
    if (bp.stop_requested && bp.stop_requested()) return;
    Ports p = line_ports(ports, crew, lines[i].number, out_mu, item);
    const Generation g{
        .ports = p, .team_id = lines[i].team_id, .team_source = lines[i].team_source, .estimate_caveat = false};
    const GenOptions o = submit_options(lines[i], bo);
    try {
      Claim claim = claim_request(g, o, lines[i].fingerprint);
      if (!claim.recorded.empty()) {
        follow_recorded(g, o, claim.recorded, start);
      } else if (item.priced) {
        submit_priced(g, o, *item.priced, lines[i].fingerprint, claim, start);
      } else {
        // On record as refused or abandoned since it was read: priced now.
        const Priced priced = price_request(g, o, lines[i].params, false);
        submit_priced(g, o, priced, lines[i].fingerprint, claim, start);
      }
      ++submitted;
    } catch (...) {
      item.error = mapped(bp, std::current_exception());
      ++failed;
    }
    std::lock_guard lk(out_mu);
    const std::string count =
        util::format("submitted %d/%zu, %d failed", submitted.load(), to_submit.size(), failed.load());
    (bp.count ? bp.count : ports.progress)(count);
  });
  if (bp.count_end) bp.count_end();

  if (bo.wait_set) follow_all(bp, lines, items, to_submit, bo, start, out_mu);

  // The document: every line in file order, identical lines alike.
  int64_t consumed = 0;
  bool any_consumed = false;
  size_t ok = 0, bad = 0, unknown = 0, open = 0, left = 0;
  std::exception_ptr first_failure;
  std::vector<std::string> unknown_ids;
  util::Json listed = util::Json::array();
  std::vector<std::string> human;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t from = lines[i].same_as >= 0 ? static_cast<size_t>(lines[i].same_as) : i;
    Item& item = items[from];
    item.status = status_of(item);
    if (from == i) {
      if (item.status == "dispatch_unknown") {
        ++unknown;
        unknown_ids.push_back(lines[i].options.client_request_id);
      } else if (item.status == "failed") {
        ++bad;
        if (!first_failure) first_failure = item.error;
      } else if (item.status == "processing") {
        ++open;
      } else if (item.status == "not_submitted") {
        ++left;
      } else {
        ++ok;
      }
      if (item.result && item.result->usage && item.result->usage->points_consumed) {
        consumed += *item.result->usage->points_consumed;
        any_consumed = true;
      }
    }
    listed.push_back(item_json(lines[i], item));
    std::string line = util::format("line %d: %s %s", lines[i].number, item.status, lines[i].options.client_request_id);
    if (item.result && !item.result->task_ids.empty()) line += " " + util::join(item.result->task_ids, ",");
    if (item.status == "failed") line += ": " + errors::as_cli_error(item.error).message();
    human.push_back(std::move(line));
  }
  if (any_consumed) usage["points_consumed"] = consumed;

  std::string status = bo.wait_set ? "succeeded" : "submitted";
  if (bad > 0) status = ok > 0 ? "partially_succeeded" : "failed";
  const std::string summary =
      util::format("%zu line(s): %zu done, %zu failed, %zu unknown, %zu still processing, %zu not submitted",
                   lines.size(), ok, bad, unknown, open, left);

  auto failing = [&](CLIError err) {
    err.with_member("items", listed).with_member("usage", usage);
    // What was done stays the run's output beside the error, in either form.
    output::Result done = output::new_result("failed");
    done.human_lines = human;
    done.human_lines.push_back(summary);
    output::attach_result(err, std::move(done));
    throw err;
  };
  if (unknown > 0) {
    failing(
        CLIError(errors::code::kDispatchUnknown,
                 util::format("%zu line(s) have an unknown submit outcome: %s", unknown, util::join(unknown_ids, ", ")),
                 "DO NOT send those lines again under new ids. Run `velmor task resolve <client_request_id>` "
                 "for each and check the credit history; running the same file again never re-sends them"));
  }
  if (left > 0) {
    failing(CLIError(errors::code::kTimeout, util::format("interrupted: %zu line(s) not submitted", left),
                     "run the same file again to finish: what is on record is not sent twice"));
  }
  if (bad > 0 && ok == 0 && open == 0) {
    failing(led_by(errors::as_cli_error(first_failure), summary + "; the first failure: "));
  }
  if (open > 0) {
    failing(CLIError(errors::code::kTimeout, util::format("the wait ran out with %zu line(s) still processing", open),
                     "run the same file again with --wait to collect them (nothing is sent twice), or `velmor task "
                     "get <task_id> --wait`"));
  }
  output::Document doc;
  doc.status = status;
  doc.members["items"] = listed;
  doc.members["usage"] = usage;
  doc.members["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(ports.now() - start).count();
  doc.lines = std::move(human);
  doc.lines.push_back(summary);
  bp.emit_document(std::move(doc));
}

}  // namespace velmor::gen
