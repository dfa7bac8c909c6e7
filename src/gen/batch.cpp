/*
 * Runs a text of one JSON request per line as a single batch. read_batch checks the lines and
 * reports the bad ones together; run_batch then plans, prices, submits, follows if asked, and
 * reports. The phases share `items`, indexed like `lines`, where a line identical to an earlier
 * one does no work and borrows that line's item. Parallel workers write to separate items, while
 * shared totals sit behind a mutex or in atomics. Planned lines are priced before the first
 * submit, so a failed quote or a short balance ends the batch with nothing sent.
 */
#include "gen/batch.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "errors/errors.hpp"
#include "gen/batch_work.hpp"
#include "gen/once.hpp"
#include "gen/params.hpp"
#include "gen/points.hpp"
#include "gen/request.hpp"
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

// Limits the lines quoted in the error's message; its "lines" member lists them all.
constexpr size_t kListedBadLines = 20;

// ---- reading ----

struct LineError {
  int number = 0;
  std::string message;
};

// These readers throw std::invalid_argument, which read_batch notes against the line before it
// goes on to the next.
std::string text_member(const util::Value& v, const char* key) {
  if (!v.is_string()) throw std::invalid_argument(util::format("\"%s\" must be a string", key));
  return v.get<std::string>();
}

// An empty list passes; a single element that is not a string refuses the whole key.
std::vector<std::string> list_member(const util::Value& v, const char* key) {
  if (!v.is_array()) throw std::invalid_argument(util::format("\"%s\" must be a list of strings", key));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) throw std::invalid_argument(util::format("\"%s\" must be a list of strings", key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A line's JSON: one object, valid UTF-8, no key twice in one object, no
// deeper than a file may nest. Throws std::invalid_argument.
util::Value parse_object(std::string_view text) {
  // Checked ahead of the parser, which runs with exceptions off and would report bad bytes just as
  // "not a JSON object". A zero length has to throw, as `i` would otherwise stand still.
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : util::utf8_decode(text, i, cp);
    if (n == 0) throw std::invalid_argument("not valid UTF-8");
    i += n;
  }
  // Per open object or list: the keys seen (a list has none) and the key being read.
  struct Open {
    bool object = false;
    std::set<std::string> keys;
    std::string key;
  };
  // The parsed value cannot show that a key came twice, so the callback follows the nesting
  // itself.
  std::vector<Open> open;
  std::string problem;
  // Names the objects around the innermost one. For {"params": {"a": 1, "a": 2}} two levels are
  // open, the first at key "params", which gives: duplicate key "a" in "params". At the top level
  // the path is empty.
  auto where = [&] {
    std::vector<std::string> path;
    for (size_t d = 0; d + 1 < open.size(); ++d) {
      if (open[d].object) path.push_back(util::quote(open[d].key));
    }
    return path.empty() ? std::string() : " in " + util::join(path, ".");
  };
  using Event = util::Value::parse_event_t;
  const util::Value v = util::Value::parse(
      text,
      [&](int, Event event, util::Value& parsed) {
        if (event == Event::object_start || event == Event::array_start) {
          open.push_back({.object = event == Event::object_start, .keys = {}, .key = {}});
          // Tested after the push, so the line's own object counts as level one.
          if (open.size() > static_cast<size_t>(util::kMaxFileDepth) && problem.empty()) {
            const std::string top = open.front().key.empty() ? "the line" : util::quote(open.front().key);
            problem = util::format("%s nests deeper than %d levels", top, util::kMaxFileDepth);
          }
        } else if (event == Event::object_end || event == Event::array_end) {
          if (!open.empty()) open.pop_back();
        } else if (event == Event::key && !open.empty()) {
          const std::string key = parsed.get<std::string>();
          // The set belongs to one open object, so the same key in two sibling objects is fine.
          if (!open.back().keys.insert(key).second && problem.empty()) {
            problem = "duplicate key " + util::quote(key) + where();
          }
          open.back().key = key;
        }
        // A false result drops the value but does not stop the parser, and later events still
        // arrive. That is why the tests above record a problem only while there is none: the first
        // one found is the one told.
        return problem.empty();
      },
      false);
  // Comes before the check of `v`: values dropped for a problem may leave `v` discarded, and the
  // message would then be the vaguer one.
  if (!problem.empty()) throw std::invalid_argument(problem);
  if (v.is_discarded() || !v.is_object()) throw std::invalid_argument("not a JSON object");
  return v;
}

// A message of gen's checks in the words of a batch line: its keys for the
// flags.
std::string in_line_terms(const std::string& message) {
  // Built once, on first use. "--type text" stands ahead of the single flags because the first
  // match wins, and the pair must be replaced as a whole.
  static const std::vector<std::pair<std::string, std::string>> kWords = [] {
    std::vector<std::pair<std::string, std::string>> words = {{"--type text", "\"type\": \"text\""}};
    for (const auto& f : request_fields()) {
      if (f.flag.empty() || f.batch_key.empty()) continue;
      // Both names of a flag ("-m,--model").
      const size_t comma = f.flag.find(',');
      if (comma != std::string::npos) words.emplace_back(f.flag.substr(0, comma), util::quote(f.batch_key));
      words.emplace_back(long_flag(f), util::quote(f.batch_key));
    }
    return words;
  }();
  auto opens = [](char c) { return c == ' ' || c == '(' || c == '`'; };
  auto closes = [](char c) { return c == ' ' || c == ',' || c == ':' || c == ';' || c == ')' || c == '`' || c == '.'; };
  std::string out;
  for (size_t i = 0; i < message.size();) {
    bool replaced = false;
    // A flag is replaced just as a whole word. With "--model" in the table, "(--model)" becomes
    // ("model"), while "--models" and "--model-x" stay, since neither "s" nor "-" closes a word.
    if (i == 0 || opens(message[i - 1])) {
      for (const auto& [flag, key] : kWords) {
        const size_t end = i + flag.size();
        if (message.compare(i, flag.size(), flag) == 0 && (end == message.size() || closes(message[end]))) {
          out += key;
          i = end;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += message[i++];
  }
  return out;
}

// One key of a line into the options, as its field of the request types it.
void read_key(GenOptions& o, const RequestField& f, const util::Value& value, std::vector<std::string>& params_json) {
  using T = FieldType;
  const char* key = f.batch_key.c_str();
  // The type passed to std::get must be the one the field's `member` holds. A table entry that
  // pairs them wrongly throws std::bad_variant_access, which read_batch does not count as a bad
  // line: it ends the whole read.
  switch (f.type) {
    case T::kText:
      o.*std::get<std::string GenOptions::*>(f.member) = text_member(value, key);
      break;
    case T::kTexts:
      o.*std::get<std::vector<std::string> GenOptions::*>(f.member) = list_member(value, key);
      break;
    case T::kParamsJson:
      if (!value.is_object()) throw std::invalid_argument(util::format("\"%s\" must be an object", key));
      for (const auto& [k, pv] : value.items()) {
        // The pair is passed on as name=value text, where an "=" inside the name would blur where
        // the value starts.
        if (k.empty() || k.find('=') != std::string::npos) {
          throw std::invalid_argument(util::format("\"%s\" key %s must be a name without \"=\"", key, util::quote(k)));
        }
        // The value stays JSON text: {"seed": 7, "style": "x"} adds seed=7 and style="x", quotes
        // kept, so a string and a number remain distinct.
        params_json.push_back(k + "=" + pv.dump());
      }
      break;
    case T::kCount: {
      // 2.0 is refused too, as it is not written as an integer.
      if (!value.is_number_integer()) throw std::invalid_argument(util::format("\"%s\" must be an integer", key));
      const int64_t n = value.get<int64_t>();
      // Compared in 64 bits before the cast, so 4294967297 is refused and not cut down to 1.
      if (n < f.min || n > f.max) {
        throw std::invalid_argument(
            util::format("\"%s\" must be between %d and %d, got %s", key, f.min, f.max, value.dump()));
      }
      o.*std::get<int GenOptions::*>(f.member) = static_cast<int>(n);
      break;
    }
    case T::kSwitch:
      if (!value.is_boolean()) throw std::invalid_argument(util::format("\"%s\" must be true or false", key));
      o.*std::get<bool GenOptions::*>(f.member) = value.get<bool>();
      break;
    case T::kWait:
      // Waiting is set for the batch, not for a line, so such a key is refused like one that does
      // not exist.
      throw std::invalid_argument("unknown key " + util::quote(f.batch_key));
  }
  // Tells a key that was written from one left at its default; the request id depends on this, as
  // an absent id is derived later.
  if (f.given) o.*f.given = true;
}

// The options one line asks for; throws std::invalid_argument or the
// CLIError of gen's own checks.
BatchLine parse_line(std::string_view text, int number, std::string& team, std::string& id, bool& id_given) {
  // `team` and `id` go back to the caller as written: read_batch still has to resolve the team and
  // may have to derive the id.
  const util::Value v = parse_object(text);
  BatchLine line;
  line.number = number;
  GenOptions& o = line.options;
  std::vector<std::string> params_json;
  for (const auto& [key, value] : v.items()) {
    const RequestField* f = field_for_batch_key(key);
    if (!f) throw std::invalid_argument("unknown key " + util::quote(key));
    read_key(o, *f, value, params_json);
  }
  team = o.team;
  id = o.client_request_id;
  id_given = o.client_request_id_given;
  if (o.request_type.empty()) throw std::invalid_argument("\"type\" is required");
  // gen's checks speak of command-line flags. Their messages are reworded here and thrown as
  // std::invalid_argument, so the code and next step of the CLIError do not reach the batch's own
  // error.
  try {
    validate(o);
    check_text_references(o);
    line.params = build_params({}, params_json);
  } catch (const CLIError& e) {
    throw std::invalid_argument(in_line_terms(e.message()));
  }
  // An absent id passes here, since read_batch builds one after the fingerprint is known.
  if (id_given && !is_client_request_id(id)) {
    throw std::invalid_argument(util::format("invalid id %s: use %zu to %zu characters of A-Z a-z 0-9 . _ : -",
                                             util::quote(id), kMinRequestIdLength, kMaxRequestIdLength));
  }
  return line;
}

// What a line's price depends on: its quote asks for one item of the
// request (the quantity only multiplies), and the price asked for with
// "strict_model" may not fall back to another model.
std::string quote_key(const BatchLine& line) {
  // Two lines that differ just in quantity, say 2 and 5, get the same key and share one quote. The
  // suffix keeps a strict line apart from a lenient one.
  GenOptions one = line.options;
  one.quantity = 1;
  return request_fingerprint(one, line.params, line.team_id) + (line.options.strict_model ? "/strict" : "");
}

// A file is checked, priced and held whole before anything is sent: past
// this many requests that costs more than splitting the file does.
void check_size(std::string_view text) {
  // Counts lines that are not blank without parsing them, so an oversized file fails before any
  // JSON is read. Three requests with two blank lines between them count as 3.
  size_t requests = 0;
  for (size_t from = 0; from < text.size();) {
    size_t to = text.find('\n', from);
    if (to == std::string_view::npos) to = text.size();
    if (!util::trim(text.substr(from, to - from)).empty()) ++requests;
    from = to + 1;
  }
  if (requests > kMaxBatchLines) {
    throw errors::invalid_argument(
        util::format("the batch holds %zu requests, more than %zu", requests, kMaxBatchLines),
        util::format("split the file into files of at most %zu lines and run a batch for each", kMaxBatchLines));
  }
}

std::string message_of(const std::exception& e) {
  if (const auto* ce = dynamic_cast<const CLIError*>(&e)) return in_line_terms(ce->message());
  return e.what();
}

// ---- running ----

using Item = BatchItem;

// `e` told with another message, and all else it tells kept.
CLIError retold(const CLIError& e, std::string message) {
  // The message is set at construction, so a new error is built and its facts are copied one by
  // one. A fact added to CLIError later has to be copied here as well.
  CLIError out(e.code(), std::move(message), e.next_step(), e.cause());
  out.with_http(e.http_status(), e.server_code()).with_task_id(e.task_id()).with_situation(e.situation());
  for (const auto& [key, value] : e.members()) out.with_member(key, value);
  for (const auto& [key, value] : e.error_members()) out.with_error_member(key, value);
  return out;
}

// `e` with `lead` before its message.
CLIError led_by(const CLIError& e, const std::string& lead) { return retold(e, lead + e.message()); }

// The failure of one line before anything was sent, in the line's terms.
CLIError line_failure(const CLIError& e, int number) {
  return retold(e, in_line_terms(util::format("line %d: ", number) + e.message()));
}

// The settings of the batch replace those of the line. `wait_set` is off because waiting is a
// phase of its own, follow_all, that starts after all submits have ended.
GenOptions submit_options(const BatchLine& line, const BatchOptions& bo) {
  GenOptions o = line.options;
  o.wait_set = false;
  o.output_dir = bo.output_dir;
  o.no_download = bo.no_download;
  o.refresh = bo.refresh;
  return o;
}

// The line number and request id come from `line`, the rest from `item`. An identical line
// therefore shows its own number with the outcome of the first one.
util::Json item_json(const BatchLine& line, const Item& item) {
  util::Json j = util::Json::object();
  j["line"] = line.number;
  j["client_request_id"] = line.options.client_request_id;
  j["status"] = item.status;
  if (item.replayed) j["replayed"] = true;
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
    for (const auto& [key, value] : e.members()) {
      // Of the error's top-level members just this key is lifted into the item; it points at the
      // earlier request that has to be resolved.
      if (key == "earlier_client_request_id") j[key] = value;
    }
    j["error"] = output::error_member_json(e);
  }
  return j;
}

// The item's status from what its run left.
std::string status_of(const Item& item, bool waited) {
  if (item.error) {
    const CLIError e = errors::as_cli_error(item.error);
    // Tested ahead of the code, so that a refused duplicate keeps its own status whatever code it
    // carries.
    if (is_duplicate_refusal(e)) return "duplicate_of_unknown";
    if (e.code() == errors::code::kDispatchUnknown) return "dispatch_unknown";
    if (e.code() == errors::code::kTimeout) {
      // Task ids on the error show that the service took the request before time ran out, so the
      // line is still processing. With neither ids nor a result it counts as not submitted.
      if (const auto* r = output::attached_result(e); r && !r->task_ids.empty()) return "processing";
      return item.result ? "processing" : "not_submitted";
    }
    return "failed";
  }
  if (!item.result) return "not_submitted";
  // A followed task that was not collected is still open, whatever status its result holds.
  if (waited && item.followed && !item.collected) return "processing";
  return item.result->status;
}

// Which lines are to be priced and which submitted: what is on record with
// tasks or an unknown outcome is answered from the ledger, never priced.
void plan(const BatchPorts& bp, const std::vector<BatchLine>& lines, std::vector<Item>& items,
          std::vector<size_t>& to_price, std::vector<size_t>& to_submit) {
  const Ports& ports = bp.ports;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The index enters neither list, and its own item stays untouched.
    if (lines[i].same_as >= 0) continue;
    const auto recorded = ports.ledger.find_by_client_request_id(ports.endpoint, lines[i].options.client_request_id);
    Item& item = items[i];
    // One request id can have several records; their points add up to the line's.
    for (const auto& r : recorded) item.points = add_points(item.points, r.model_id, r.points_estimated);
    item.recorded_unknown = std::any_of(recorded.begin(), recorded.end(), outcome_unknown);
    // An unknown outcome outranks known tasks: a request with one record of each kind counts as
    // unknown.
    item.recorded_tasks = !item.recorded_unknown && std::any_of(recorded.begin(), recorded.end(),
                                                                [](const auto& r) { return !r.task_id.empty(); });
    if (!item.recorded_unknown && !item.recorded_tasks) {
      // What is on record here has neither a task nor an unknown outcome, so its points are
      // dropped and the quote sets them afresh.
      item.points = 0;
      // Identical to a request whose outcome is unknown: neither priced nor sent.
      const Generation g{.ports = ports, .team_id = lines[i].team_id, .team_source = lines[i].team_source};
      try {
        guard_identical(g, lines[i].options, lines[i].options.client_request_id, lines[i].fingerprint);
      } catch (const CLIError& e) {
        // Any other error ends the batch. A refused duplicate just keeps its error for the report,
        // and `continue` leaves it out of both lists.
        if (!is_duplicate_refusal(e)) throw;
        item.error = mapped(bp, std::make_exception_ptr(e));
        continue;
      }
      to_price.push_back(i);
    }
    // Lines on record are included: submit_all answers them from their records and can hand them
    // on to be followed.
    to_submit.push_back(i);
  }
}

// What the lines priced so far come to.
struct Pricing {
  int64_t total = 0;
  int64_t personal = 0;  // what the personal account pays
  // Empty when no line to price is paid personally, or when the balance could not be read; pricing
  // then has no limit to stop at.
  std::optional<int64_t> balance;
  size_t priced = 0;
};

// Whether pricing may go on with the running totals: the one place that
// holds what a batch may spend.
bool may_go_on(const Pricing& p) { return !p.balance || p.personal <= *p.balance; }

std::optional<int64_t> read_balance(const BatchPorts& bp) {
  try {
    return bp.ports.client.balance(bp.ports.ctx).available_points;
  } catch (const std::exception&) {
    bp.ports.ctx.check();
    // Not fatal: the batch goes on without a known balance.
    bp.ports.warn("could not read the credit balance: " +
                  errors::as_cli_error(mapped(bp, std::current_exception())).message());
    return std::nullopt;
  }
}

// The price of a line that asks for what `from` was priced for, in its own quantity.
Priced shared_price(const Priced& from, const BatchLine& line) {
  // Worked from the price per item, not from the quoted total. If a line of quantity 2 was quoted
  // at 30 points an item, a line of quantity 5 comes to 150, whatever the 60 of the first.
  Priced p = from;
  p.request.quantity = line.options.quantity;
  p.total = points_for(p.request.model_id, p.per_item, line.options.quantity);
  // The result carries its own copy of the estimate, which a dry run shows, so both must change
  // together.
  if (p.result.usage) p.result.usage->points_estimated = p.total;
  return p;
}

// The caller must hold the lock on `pricing`. A line billed to a team adds to the total but not to
// the personal share: 40 points for a team and 60 personal give a total of 100 and a share of 60.
void add_priced(Pricing& pricing, const BatchLine& line, const Item& item) {
  const std::string& model = item.priced->request.model_id;
  pricing.total = add_points(pricing.total, model, item.points);
  if (line.team_id.empty()) pricing.personal = add_points(pricing.personal, model, item.points);
  ++pricing.priced;
}

// Prices every line, one quote for lines that ask for the same thing. The
// balance is read first; a run (not a dry run) stops pricing once the
// personal account's share passes it, or once a stop is asked for. Throws
// the first failure of a line, or "points_insufficient".
Pricing price_all(const BatchPorts& bp, const std::vector<BatchLine>& lines, std::vector<Item>& items,
                  const std::vector<size_t>& to_price, const BatchOptions& bo, BatchNotices& notices) {
  const Ports& ports = bp.ports;
  Pricing pricing;
  // With team-billed lines alone the personal balance does not matter and is not asked for.
  if (std::any_of(to_price.begin(), to_price.end(), [&](size_t i) { return lines[i].team_id.empty(); })) {
    pricing.balance = read_balance(bp);
  }
  std::map<std::string, size_t> quoted_for;       // quote key -> the line quoted
  std::map<size_t, std::vector<size_t>> sharing;  // the line quoted -> the lines it prices too
  std::vector<size_t> quoted;
  for (size_t i : to_price) {
    auto [it, fresh] = quoted_for.emplace(lines[i].quote_key, i);
    if (fresh) {
      quoted.push_back(i);
    } else {
      sharing[it->second].push_back(i);
    }
  }
  std::mutex mu;
  std::atomic<bool> stop{false};
  // Each index sits once in `quoted` or once in a `sharing` list, so one worker alone writes its
  // item and no lock is needed for that. The running totals do need `mu`.
  in_parallel(bp, quoted, bo.concurrency, [&](size_t i, Crew& crew) {
    // A stop asked for leaves the rest unpriced: none of it will be sent.
    if (stop.load() || (!bo.dry_run && stop_asked(bp))) return;
    Ports p = line_ports(ports, crew, lines[i].number, notices, items[i]);
    const Generation g{
        .ports = p, .team_id = lines[i].team_id, .team_source = lines[i].team_source, .estimate_caveat = false};
    try {
      items[i].priced = price_request(g, submit_options(lines[i], bo), lines[i].params, false);
      items[i].points = items[i].priced->total;
    } catch (...) {
      // Kept in the item rather than thrown from the worker; the phase ends first and the failure
      // is raised below.
      items[i].error = mapped(bp, std::current_exception());
      stop = true;  // the batch fails: no more quotes
      return;
    }
    // Held through the sharing lines too, so that a quote and the lines it prices enter the totals
    // together.
    std::lock_guard lk(mu);
    add_priced(pricing, lines[i], items[i]);
    if (const auto also = sharing.find(i); also != sharing.end()) {
      for (size_t j : also->second) {
        items[j].priced = shared_price(*items[i].priced, lines[j]);
        items[j].points = items[j].priced->total;
        notices.wrap(ports.progress, lines[j].number)(util::format("estimated %lld point(s), priced with line %d",
                                                                   static_cast<long long>(items[j].points),
                                                                   lines[i].number));
        add_priced(pricing, lines[j], items[j]);
      }
    }
    // Spending the exact balance is allowed: with 100 points, a share of 100 goes on and 101
    // stops. Quotes already under way still finish and are added.
    if (!bo.dry_run && !may_go_on(pricing)) stop = true;
  });
  notices.end_phase();
  // Walks in file order, so the line reported is the earliest that failed, not the one that failed
  // first in time.
  for (size_t i : to_price) {
    if (items[i].error) throw line_failure(errors::as_cli_error(items[i].error), lines[i].number);
  }
  // Said once for the batch, as each line's Generation turns its own caveat off.
  if (!to_price.empty()) ports.progress(kEstimateCaveat);
  // A dry run tells whether the balance suffices instead of failing on it, and after a stop the
  // totals may be partial, so neither is tested below.
  if (bo.dry_run || stop_asked(bp)) return pricing;
  try {
    check_affordable(pricing.personal, pricing.balance);
  } catch (const CLIError& e) {
    // With all lines priced the amount in the message is final. Otherwise the lead shows it is
    // partial, as in "pricing stopped after 12 of 40 line(s): ".
    if (pricing.priced == to_price.size()) throw;
    throw led_by(e, util::format("pricing stopped after %zu of %zu line(s): ", pricing.priced, to_price.size()));
  }
  return pricing;
}

void emit_dry_run(const BatchPorts& bp, const std::vector<BatchLine>& lines, const std::vector<Item>& items,
                  const Pricing& pricing) {
  util::Json usage = {{"points_estimated", pricing.total}};
  if (pricing.balance) usage["balance_before"] = *pricing.balance;
  output::Document doc;
  doc.status = "estimated";
  doc.members["items"] = util::Json::array();
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t from = lines[i].same_as >= 0 ? static_cast<size_t>(lines[i].same_as) : i;
    // A copy, as the status and result set below are for display alone.
    Item shown = items[from];
    // The error comes first: a line refused as a duplicate has one and was not priced.
    shown.status = shown.error              ? status_of(shown, false)
                   : shown.recorded_unknown ? "dispatch_unknown"
                   : shown.recorded_tasks   ? "recorded"
                                            : "estimated";
    if (shown.priced) shown.result = shown.priced->result;
    doc.members["items"].push_back(item_json(lines[i], shown));
    doc.lines.push_back(util::format("line %d: %s, %lld point(s)", lines[i].number, shown.status,
                                     static_cast<long long>(shown.points)));
  }
  doc.members["usage"] = usage;
  // Compares the personal share, not the total: 100 points in all with 60 personal fit a balance
  // of 80.
  if (pricing.balance) doc.members["balance_sufficient"] = *pricing.balance >= pricing.personal;
  // An identical line is listed with its points but was not added to the total: two such lines of
  // 30 points show 30 twice and come to 30.
  doc.lines.push_back(util::format("dry run: %zu line(s), %lld point(s) in all; nothing was submitted", lines.size(),
                                   static_cast<long long>(pricing.total)));
  bp.emit_document(std::move(doc));
}

// Keeps the order of the records, names a task id once, and skips records without one.
std::string on_record_notice(const std::vector<ledger::Record>& recorded) {
  std::vector<std::string> ids;
  for (const auto& r : recorded) {
    if (!r.task_id.empty() && std::find(ids.begin(), ids.end(), r.task_id) == ids.end()) ids.push_back(r.task_id);
  }
  return "on record, nothing sent (task id(s) " + util::join(ids, ", ") + ")";
}

// Submits every line not on record, side by side; answers the rest from
// the ledger. A stop starts no new line.
void submit_all(const BatchPorts& bp, const std::vector<BatchLine>& lines, std::vector<Item>& items,
                const std::vector<size_t>& to_submit, const BatchOptions& bo, util::WallTime start,
                BatchNotices& notices) {
  const Ports& ports = bp.ports;
  std::atomic<int> sent{0}, on_record{0}, failed{0};
  in_parallel(bp, to_submit, bo.concurrency, [&](size_t i, Crew& crew) {
    Item& item = items[i];
    if (bp.stop_requested && bp.stop_requested()) return;
    Ports p = line_ports(ports, crew, lines[i].number, notices, item);
    const Generation g{
        .ports = p, .team_id = lines[i].team_id, .team_source = lines[i].team_source, .estimate_caveat = false};
    const GenOptions o = submit_options(lines[i], bo);
    try {
      // The claim decides whether to send, not what plan read earlier, because another run may
      // have recorded the request in the meantime.
      Claim claim = claim_request(g, o, lines[i].fingerprint);
      if (!claim.recorded.empty()) {
        // Set before following, so that a failure while following still counts as on record and
        // not as a failed submit.
        item.replayed = true;
        p.progress(on_record_notice(claim.recorded));
        follow_recorded(g, o, claim.recorded, start);
      } else {
        if (!item.priced) {
          // On record as refused or abandoned since it was read: priced now.
          item.priced = price_request(g, o, lines[i].params, false);
          item.points = item.priced->total;
        }
        submit_priced(g, o, *item.priced, lines[i].fingerprint, claim, start);
        // Reached when submit_priced returns normally; a line whose submit threw is not counted as
        // new.
        item.submitted_new = true;
      }
    } catch (...) {
      item.error = mapped(bp, std::current_exception());
    }
    // A line adds to one counter, with `replayed` tested first. Of five lines with three sent, one
    // on record and one failed, the last count reads "submitted 3/5, 1 on record (nothing sent), 1
    // failed".
    ++(item.replayed ? on_record : item.error ? failed : sent);
    std::string count = util::format("submitted %d/%zu", sent.load(), to_submit.size());
    if (on_record > 0) count += util::format(", %d on record (nothing sent)", on_record.load());
    count += util::format(", %d failed", failed.load());
    // Without a counter display the count goes out as ordinary progress.
    notices.tell(bp.count ? bp.count : ports.progress, count);
  });
  if (bp.count_end) bp.count_end();
  notices.end_phase();
}

// The totals of the batch: the whole file's, and this run's own.
util::Json usage_of(const std::vector<BatchLine>& lines, const std::vector<Item>& items,
                    const std::optional<int64_t>& balance) {
  int64_t all = 0, fresh = 0, consumed = 0;
  size_t submitted = 0, submitted_new = 0;
  bool any_consumed = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    // An identical line was paid for once, with the first, so it adds nothing here.
    if (lines[i].same_as >= 0) continue;
    const Item& item = items[i];
    // Includes what earlier runs recorded. A line on record at 40 points and a new one at 60 give
    // 100 in all and 60 new.
    all += item.points;
    if (item.submitted_new) {
      fresh += item.points;
      ++submitted_new;
    }
    // Counts lines on record as well, as long as they have tasks; `submitted_new` tells this run's
    // own.
    if (item.result && !item.result->task_ids.empty()) ++submitted;
    if (item.result && item.result->usage && item.result->usage->points_consumed) {
      consumed += *item.result->usage->points_consumed;
      any_consumed = true;
    }
  }
  util::Json usage = {{"points_estimated", all},
                      {"points_estimated_new", fresh},
                      {"submitted", submitted},
                      {"submitted_new", submitted_new}};
  if (balance) usage["balance_before"] = *balance;
  // Left out when no result reports its consumption, so that unknown does not look like zero.
  if (any_consumed) usage["points_consumed"] = consumed;
  return usage;
}

// How the lines ended.
struct Tally {
  // A distinct request falls into one of these counts, except that `replayed` overlaps the others:
  // a line on record is also counted by its status.
  size_t ok = 0, bad = 0, unknown = 0, open = 0, left = 0, replayed = 0, duplicates = 0;
  std::exception_ptr first_failure;
  std::vector<std::string> unknown_ids, duplicate_ids;
};

// Every line in file order, identical lines alike: the items, the human
// lines and the tally.
Tally tally(const std::vector<BatchLine>& lines, std::vector<Item>& items, bool waited, util::Json& listed,
            std::vector<std::string>& human) {
  Tally t;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t from = lines[i].same_as >= 0 ? static_cast<size_t>(lines[i].same_as) : i;
    Item& item = items[from];
    // Worked out again for an identical line, with the same result, since nothing changes the item
    // in between.
    item.status = status_of(item, waited);
    // Three identical lines are listed three times below but add one to the tally, and their id is
    // named once.
    if (from == i) {
      if (item.replayed) ++t.replayed;
      if (item.status == "dispatch_unknown") {
        ++t.unknown;
        t.unknown_ids.push_back(lines[i].options.client_request_id);
      } else if (item.status == "duplicate_of_unknown") {
        ++t.duplicates;
        t.duplicate_ids.push_back(lines[i].options.client_request_id);
      } else if (item.status == "failed") {
        ++t.bad;
        // The earliest in the file, which later supplies the code and next step when the whole
        // batch fails.
        if (!t.first_failure) t.first_failure = item.error;
      } else if (item.status == "processing" || (waited && item.status == "submitted")) {
        // With waiting on, a line left at "submitted" has not finished. Without it, "submitted" is
        // the goal and counts as done.
        ++t.open;
      } else if (item.status == "not_submitted") {
        ++t.left;
      } else {
        ++t.ok;
      }
    }
    listed.push_back(item_json(lines[i], item));
    std::string line = util::format("line %d: %s %s", lines[i].number, item.status, lines[i].options.client_request_id);
    if (item.result && !item.result->task_ids.empty()) line += " " + util::join(item.result->task_ids, ",");
    if (item.replayed) line += " (on record, nothing sent)";
    if (item.status == "failed" || item.status == "duplicate_of_unknown") {
      line += ": " + errors::as_cli_error(item.error).message();
    }
    human.push_back(std::move(line));
  }
  return t;
}

// The document of the batch, or the error that ends it with the items beside it.
void report(const BatchPorts& bp, const std::vector<BatchLine>& lines, std::vector<Item>& items,
            const BatchOptions& bo, const std::optional<int64_t>& balance, util::WallTime start) {
  const Ports& ports = bp.ports;
  const bool interrupted = stop_asked(bp);
  util::Json listed = util::Json::array();
  std::vector<std::string> human;
  const Tally t = tally(lines, items, bo.wait_set, listed, human);
  const util::Json usage = usage_of(lines, items, balance);
  std::string summary =
      util::format("%zu line(s): %zu done, %zu failed, %zu unknown, %zu still processing, %zu not submitted",
                   lines.size(), t.ok, t.bad, t.unknown, t.open, t.left);
  if (t.replayed > 0) summary += util::format("; %zu on record (nothing sent)", t.replayed);
  if (t.duplicates > 0) summary += util::format("; %zu not sent (identical to an unknown outcome)", t.duplicates);

  // Takes the error by value, adds the items and throws, so the branches below need no return
  // after calling it.
  auto failing = [&](CLIError err) {
    err.with_member("items", listed).with_member("usage", usage);
    // What was done stays the run's output beside the error, in either form.
    output::Result done = output::new_result("failed");
    done.human_lines = human;
    done.human_lines.push_back(summary);
    output::attach_result(err, std::move(done));
    throw err;
  };
  // The order of these branches decides the exit code when lines ended differently. An unknown
  // outcome comes first: one such line among ten failures still gives "dispatch_unknown", which
  // keeps a script from treating the batch as safe to send again.
  if (t.unknown > 0 || t.duplicates > 0) {
    std::vector<std::string> parts;
    if (t.unknown > 0) {
      parts.push_back(util::format("%zu line(s) have an unknown submit outcome: %s", t.unknown,
                                   util::join(t.unknown_ids, ", ")));
    }
    if (t.duplicates > 0) {
      parts.push_back(util::format("%zu line(s) were not sent, identical to a request whose outcome is unknown: %s",
                                   t.duplicates, util::join(t.duplicate_ids, ", ")));
    }
    failing(CLIError(errors::code::kDispatchUnknown, util::join(parts, "; "),
                     "DO NOT send those lines again under new ids. Run `velmor task resolve <client_request_id>` "
                     "for each (the earlier one of a line not sent) and check the credit history; running the same "
                     "file again never re-sends them"));
  }
  // One line left unsent is enough. Lines still processing belong here just when the run was
  // interrupted; otherwise they are handled further down.
  if (t.left > 0 || (interrupted && t.open > 0)) {
    std::vector<std::string> parts;
    if (t.left > 0) parts.push_back(util::format("%zu line(s) not submitted", t.left));
    if (t.open > 0) parts.push_back(util::format("%zu line(s) not collected", t.open));
    const auto elapsed = std::chrono::round<std::chrono::milliseconds>(ports.now() - start);
    CLIError err(errors::code::kTimeout,
                 util::format("interrupted after %s: %s", util::format_duration(elapsed), util::join(parts, ", ")),
                 bo.wait_set ? "run the same file again with --wait to collect them: nothing is sent twice"
                             : "run the same file again to submit them: nothing is sent twice");
    err.with_error_member("interrupted", true);
    failing(err);
  }
  // With nothing done and nothing open, the batch takes the code of its first failure: if that was
  // "points_insufficient", the exit code is 4. A single success leads to the document below
  // instead.
  if (t.bad > 0 && t.ok == 0 && t.open == 0) {
    failing(led_by(errors::as_cli_error(t.first_failure), summary + "; the first failure: "));
  }
  if (t.open > 0) {
    failing(CLIError(errors::code::kTimeout,
                     util::format("the wait ran out with %zu line(s) still processing", t.open),
                     "run the same file again with --wait to collect them (nothing is sent twice), or `velmor task "
                     "get <task_id> --wait`"));
  }
  output::Document doc;
  doc.status = bo.wait_set ? "succeeded" : "submitted";
  // Failures beside successes do not raise an error: three lines done and one failed give
  // "partially_succeeded", with the failure shown in its item.
  if (t.bad > 0) doc.status = t.ok > 0 ? "partially_succeeded" : "failed";
  doc.members["items"] = listed;
  doc.members["usage"] = usage;
  doc.members["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(ports.now() - start).count();
  doc.lines = std::move(human);
  doc.lines.push_back(summary);
  bp.emit_document(std::move(doc));
}

}  // namespace

std::vector<BatchLine> read_batch(std::string_view text, const BatchPorts& bp) {
  std::vector<BatchLine> lines;
  // Runs before any line is parsed or looked up in the ledger.
  check_size(text);
  std::vector<LineError> bad;
  std::map<std::string, size_t> by_id;  // id -> index in lines
  int number = 0;
  size_t from = 0;
  // `<=` lets a text that ends in a newline produce one last empty piece, which the blank test
  // below ends on.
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
      // Resolved before the fingerprint, which covers the team that pays.
      auto [team_id, source] = bp.billing_team(team);
      line.team_id = team_id;
      line.team_source = source;
      line.fingerprint = request_fingerprint(line.options, line.params, line.team_id);
      line.quote_key = quote_key(line);
      // The id follows from the endpoint and the content, so running the same file again finds its
      // earlier records, and two equal lines without ids meet under one id. Ten bytes of digest
      // make 20 hex digits, hence 26 characters.
      if (!id_given) id = "batch-" + util::sha256_prefix_hex(bp.ports.endpoint + "\n" + line.fingerprint, 10);
      line.options.client_request_id = id;
      // Set for a derived id too, so later steps see no difference from one the user wrote.
      line.options.client_request_id_given = true;
      if (auto seen = by_id.find(id); seen != by_id.end()) {
        const BatchLine& first = lines[seen->second];
        // One id may repeat for the same request, but not for two different ones.
        if (first.fingerprint != line.fingerprint) {
          throw std::invalid_argument(
              util::format("id %s is also used by line %d for a different request", id, first.number));
        }
        // An index into `lines`, not a line number. `by_id` holds first lines alone, so it points
        // straight at the line that owns the item and there are no chains to follow.
        line.same_as = static_cast<int>(seen->second);
      } else {
        // Looked up while reading, so that an id already used for another request is reported with
        // the other bad lines, before anything is priced.
        const auto recorded = bp.ports.ledger.find_by_client_request_id(bp.ports.endpoint, id);
        if (std::any_of(recorded.begin(), recorded.end(),
                        [&](const ledger::Record& r) { return r.fingerprint != line.fingerprint; })) {
          throw std::invalid_argument(request_id_conflict(bp.ports.endpoint, id).message());
        }
        // The size before the push is the index this line is about to get. A line that failed
        // above does not reserve its id.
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
      // With 25 bad lines the message quotes 20 and ends in "and 5 more".
      if (i < kListedBadLines) listed.push_back(util::format("line %d: %s", bad[i].number, bad[i].message));
    }
    if (bad.size() > kListedBadLines) listed.push_back(util::format("and %zu more", bad.size() - kListedBadLines));
    CLIError err(errors::code::kInvalidArgument,
                 util::format("%zu invalid line(s): %s", bad.size(), util::join(listed, "; ")),
                 "fix those lines and run the batch again; nothing was sent");
    err.with_error_member("lines", members);
    throw err;
  }
  // Covers an empty text and one of blank lines, which pass the size check with a count of zero.
  if (lines.empty()) {
    throw errors::invalid_argument("the batch holds no request", "write one JSON request per line");
  }
  return lines;
}

void run_batch(const BatchPorts& bp, std::vector<BatchLine> lines, const BatchOptions& bo, util::WallTime start) {
  // Sized once and not resized afterwards, because workers hold references into it.
  std::vector<Item> items(lines.size());
  BatchNotices notices;
  std::vector<size_t> to_price, to_submit;
  plan(bp, lines, items, to_price, to_submit);
  const Pricing pricing = price_all(bp, lines, items, to_price, bo, notices);
  // Leaves ahead of submit_all, where requests are sent.
  if (bo.dry_run) return emit_dry_run(bp, lines, items, pricing);
  submit_all(bp, lines, items, to_submit, bo, start, notices);
  if (bo.wait_set) {
    std::vector<size_t> to_follow;
    // Chosen when all submits have ended. Lines on record are followed as well; a line with an
    // error or without task ids has nothing to collect.
    for (size_t i : to_submit) {
      const Item& item = items[i];
      if (!item.error && item.result && !item.result->task_ids.empty()) to_follow.push_back(i);
    }
    follow_all(bp, lines, items, to_follow, bo, start, notices);
  }
  report(bp, lines, items, bo, pricing.balance, start);
}

}  // namespace velmor::gen
