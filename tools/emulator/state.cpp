/*
 * Holds the emulated service's data in memory: accounts, teams, tokens, tasks, stored objects,
 * queued faults and the request log. Public methods take mu_ and may call helpers ending in
 * _locked, which expect it to be held already and do not take it themselves. The login methods
 * meet in login_data_locked(), which issues the tokens that authenticate() later checks. Ids and
 * secrets come from counters_, so the order of calls decides their values. load() replaces the
 * access tokens, so start() belongs after it, while reset() puts the startup token back.
 */
#include "state.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "errors.hpp"

namespace velmor::emulator {
namespace {

// Every token, key and signature derives from this key and a counter, so two
// runs of the emulator hand out the same values in the same order.
constexpr std::string_view kSigningKey = "velmor-emulator-signing-key-v1";

// Bounds the number of entries, not their size in memory.
constexpr size_t kRequestLogLimit = 20000;

// The width is a minimum: padded("tsk_", 7, 8) gives tsk_00000007, and a number with more digits
// is written in full.
std::string padded(const char* prefix, int64_t n, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(n));
  return prefix + std::string(buf);
}

nlohmann::json wallet_json(const Wallet& w) {
  return {{"total", w.total}, {"used", w.used}, {"frozen", w.frozen}};
}

// Missing fields count as 0, whereas the other saved records are read with at(), which throws.
Wallet wallet_from(const nlohmann::json& j) {
  return {j.value("total", int64_t{0}), j.value("used", int64_t{0}), j.value("frozen", int64_t{0})};
}

nlohmann::json grants_json(const std::map<std::string, Grant>& grants) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [token, g] : grants) {
    out[token] = {{"user_id", g.user_id},
                  {"session_id", g.session_id},
                  {"device_id", g.device_id},
                  {"expires_at", unix_seconds(g.expires_at)}};
  }
  return out;
}

// A grant that lacks a field throws, which makes load() fail.
std::map<std::string, Grant> grants_from(const nlohmann::json& j) {
  std::map<std::string, Grant> out;
  for (const auto& [token, g] : j.items()) {
    out[token] = {g.at("user_id"), g.at("session_id"), g.at("device_id"),
                  from_unix_seconds(g.at("expires_at").get<int64_t>())};
  }
  return out;
}

}  // namespace

// No other thread can know the object yet; the lock just keeps to the rule of the _locked helpers.
State::State(const Registry& registry) : registry_(registry) {
  std::lock_guard lk(mu_);
  build_initial_locked();
}

// Shared by the constructor, reset() and load(). It leaves startup_user_ and startup_token_ alone,
// because reset() needs them afterwards.
void State::build_initial_locked() {
  // The counters must be cleared before the CLI key is made below: the key then always derives
  // from cli:1 and is the same after every rebuild.
  counters_.clear();
  config_ = Config{};
  accounts_.clear();
  teams_.clear();
  cli_keys_.clear();
  access_tokens_.clear();
  refresh_tokens_.clear();
  tasks_.clear();
  orphan_scripts_.clear();
  next_scripts_.clear();
  tickets_.clear();
  objects_.clear();
  removed_.clear();
  google_codes_.clear();
  faults_.clear();
  requests_.clear();
  request_seq_ = 0;
  connections_ = 0;

  // Wallet values are in the order total, used, frozen, so these points are all unspent.
  teams_["team_2001"] = {"team_2001", "Velmor Demo Studio", {50000, 0, 0}};
  teams_["team_2002"] = {"team_2002", "Night Shift Films", {20000, 0, 0}};

  Account demo;
  demo.user_id = kDemoUserId;
  demo.email = "demo@velmor.test";
  demo.password = "velmor-demo-pass";
  demo.username = "Demo User";
  demo.plan = "pro";
  demo.team_ids = {"team_2001"};
  demo.current_team_id = "team_2001";
  demo.wallet = {10000, 0, 0};
  accounts_[demo.user_id] = demo;
  cli_keys_["velmor_sk_ai_" + secret_token_locked("cli", 32)] = demo.user_id;

  Account other;
  other.user_id = "u_10002";
  other.email = "other@velmor.test";
  other.password = "velmor-other-pass";
  other.username = "Other User";
  other.team_ids = {"team_2002"};
  other.wallet = {500, 0, 0};
  accounts_[other.user_id] = other;
  // The accounts above have fixed ids, so the counter is moved past them and the next new user
  // becomes u_10003.
  counters_["user"] = 10002;
}

// A kind not seen before starts at 1. The third session is sess_000003, and a kind without a
// format of its own gets the plain form, such as team_1.
std::string State::next_id_locked(const char* kind) {
  int64_t n = ++counters_[kind];
  std::string k(kind);
  if (k == "user") return "u_" + std::to_string(n);
  if (k == "task") return padded("tsk_", n, 8);
  if (k == "session") return padded("sess_", n, 6);
  if (k == "device") return padded("emu-device-", n, 4);
  return k + "_" + std::to_string(n);
}

std::string State::secret_token_locked(const char* kind, size_t length) {
  // The secret: prefix keeps these counters apart from those of next_id_locked(), so issuing a
  // token does not skip an id of the same kind.
  int64_t n = ++counters_[std::string("secret:") + kind];
  // The first access token comes from the HMAC of access:1. The hex digest of SHA-256 has 64
  // characters, so a length above that yields just 64.
  return to_hex(hmac_sha256(kSigningKey, std::string(kind) + ":" + std::to_string(n))).substr(0, length);
}

// Null for an unknown id. The pointer leads into accounts_, so use it only while mu_ is held and
// before the map is rebuilt.
Account* State::account_locked(const std::string& user_id) {
  auto it = accounts_.find(user_id);
  return it == accounts_.end() ? nullptr : &it->second;
}

StartupCredentials State::start() {
  std::lock_guard lk(mu_);
  // Throws std::out_of_range if a loaded state has no demo account.
  const Account& demo = accounts_.at(kDemoUserId);
  startup_user_ = demo.user_id;
  // The counter behind this token is saved and loaded too, so a start() on a state saved after an
  // earlier start() hands out a different token.
  startup_token_ = "emu_at_" + secret_token_locked("startup", 40);
  access_tokens_[startup_token_] = {demo.user_id, next_id_locked("session"), "emulator-startup",
                                    Clock::now() + std::chrono::seconds(config_.access_token_ttl_seconds)};
  StartupCredentials c;
  c.token = startup_token_;
  for (const auto& [key, user] : cli_keys_) {
    // If the account has several keys, the last in key order is reported; if its keys were
    // revoked, cli_key is not set here.
    if (user == demo.user_id) c.cli_key = key;
  }
  c.email = demo.email;
  c.password = demo.password;
  c.user_id = demo.user_id;
  return c;
}

void State::reset() {
  std::lock_guard lk(mu_);
  build_initial_locked();
  // The startup token keeps its text, so a client given it before the reset can go on using it,
  // now with a new session and a full lifetime. It is empty if start() has not run.
  if (!startup_token_.empty()) {
    access_tokens_[startup_token_] = {startup_user_, next_id_locked("session"), "emulator-startup",
                                      Clock::now() + std::chrono::seconds(config_.access_token_ttl_seconds)};
  }
}

// One lock spans the whole snapshot, so tokens, accounts and tasks match each other. Settings,
// faults, upload tickets, Google codes and the request log are not part of it; after a load() they
// are back at their initial values.
nlohmann::json State::save() const {
  std::lock_guard lk(mu_);
  Json accounts = Json::array();
  for (const auto& [id, a] : accounts_) {
    accounts.push_back({{"user_id", a.user_id},       {"email", a.email},
                        {"password", a.password},     {"username", a.username},
                        {"user_type", a.user_type},   {"plan", a.plan},
                        {"is_yearly", a.is_yearly},   {"roles", a.roles},
                        {"team_ids", a.team_ids},     {"current_team_id", a.current_team_id},
                        {"google_sub", a.google_sub}, {"wallet", wallet_json(a.wallet)}});
  }
  Json teams = Json::array();
  for (const auto& [id, t] : teams_) {
    teams.push_back({{"team_id", t.team_id}, {"team_name", t.team_name}, {"wallet", wallet_json(t.wallet)}});
  }
  Json tasks = Json::array();
  for (const auto& [id, t] : tasks_) {
    tasks.push_back({{"task_id", t.task_id},
                     {"user_id", t.user_id},
                     {"team_id", t.team_id},
                     {"model_id", t.model_id},
                     {"capability", t.capability},
                     {"cli_type", t.cli_type},
                     {"prompt", t.prompt},
                     {"index", t.index},
                     {"points", t.points},
                     {"status", t.status},
                     {"billing_status", t.billing_status},
                     {"queries", t.queries},
                     {"created_at", unix_seconds(t.created_at)},
                     {"updated_at", unix_seconds(t.updated_at)},
                     {"script", t.script}});
  }
  Json objects = Json::object();
  for (const auto& [key, o] : objects_) {
    // Object data is arbitrary bytes while JSON strings must be UTF-8, hence the base64.
    objects[key] = {{"content_type", o.content_type}, {"md5", o.md5}, {"data", base64(o.data)}};
  }
  return {{"version", 1},
          {"counters", counters_},
          {"accounts", accounts},
          {"teams", teams},
          {"cli_keys", cli_keys_},
          {"access_tokens", grants_json(access_tokens_)},
          {"refresh_tokens", grants_json(refresh_tokens_)},
          {"tasks", tasks},
          {"objects", objects},
          {"removed", removed_}};
}

void State::load(const nlohmann::json& saved) {
  std::lock_guard lk(mu_);
  // Checked before anything is cleared, so a file of another version leaves the current state as
  // it was. A missing version reads as 0 and is refused.
  if (saved.value("version", 0) != 1) throw std::runtime_error("unsupported state file version");
  // Gives the parts that the file does not hold their starting values and empties the maps filled
  // below.
  build_initial_locked();
  // Taking over the counters lets new ids and tokens continue after the saved ones instead of
  // repeating them.
  counters_ = saved.at("counters").get<std::map<std::string, int64_t>>();
  // The rebuild has just added the demo accounts, which would otherwise mix with the saved ones;
  // the same goes for teams_ below.
  accounts_.clear();
  for (const auto& a : saved.at("accounts")) {
    Account acc;
    acc.user_id = a.at("user_id");
    acc.email = a.at("email");
    acc.password = a.at("password");
    acc.username = a.at("username");
    acc.user_type = a.at("user_type");
    acc.plan = a.at("plan");
    acc.is_yearly = a.at("is_yearly");
    acc.roles = a.at("roles").get<std::vector<std::string>>();
    acc.team_ids = a.at("team_ids").get<std::vector<std::string>>();
    acc.current_team_id = a.at("current_team_id");
    acc.google_sub = a.at("google_sub");
    acc.wallet = wallet_from(a.at("wallet"));
    accounts_[acc.user_id] = acc;
  }
  teams_.clear();
  for (const auto& t : saved.at("teams")) {
    teams_[t.at("team_id")] = {t.at("team_id"), t.at("team_name"), wallet_from(t.at("wallet"))};
  }
  cli_keys_ = saved.at("cli_keys").get<std::map<std::string, std::string>>();
  access_tokens_ = grants_from(saved.at("access_tokens"));
  refresh_tokens_ = grants_from(saved.at("refresh_tokens"));
  for (const auto& j : saved.at("tasks")) {
    Task t;
    t.task_id = j.at("task_id");
    t.user_id = j.at("user_id");
    t.team_id = j.at("team_id");
    t.model_id = j.at("model_id");
    t.capability = j.at("capability");
    t.cli_type = j.at("cli_type");
    t.prompt = j.at("prompt");
    t.index = j.at("index");
    t.points = j.at("points");
    t.status = j.at("status");
    t.billing_status = j.at("billing_status");
    t.queries = j.at("queries");
    t.created_at = from_unix_seconds(j.at("created_at"));
    t.updated_at = from_unix_seconds(j.at("updated_at"));
    t.script = j.at("script");
    tasks_[t.task_id] = t;
  }
  for (const auto& [key, o] : saved.at("objects").items()) {
    auto data = base64_decode(o.at("data").get<std::string>());
    if (!data) throw std::runtime_error("bad object data for " + key);
    // The md5 is taken from the file, not computed again from the data.
    objects_[key] = {o.at("content_type"), *data, o.at("md5")};
  }
  for (const auto& key : saved.at("removed")) removed_.insert(key.get<std::string>());
}

// ---- accounts and sessions ----

nlohmann::json State::login_data_locked(const Account& a, std::string session_id, std::string device_id,
                                        bool is_new_user) {
  // An empty id asks for a new one. refresh() passes the old session id instead, so the session
  // outlives its tokens.
  if (session_id.empty()) session_id = next_id_locked("session");
  if (device_id.empty()) device_id = next_id_locked("device");
  auto now = Clock::now();
  Grant access{a.user_id, session_id, device_id, now + std::chrono::seconds(config_.access_token_ttl_seconds)};
  Grant refresh{a.user_id, session_id, device_id, now + std::chrono::seconds(config_.refresh_token_ttl_seconds)};
  std::string token = "emu_at_" + secret_token_locked("access", 40);
  std::string refresh_token = "emu_rt_" + secret_token_locked("refresh", 40);
  access_tokens_[token] = access;
  refresh_tokens_[refresh_token] = refresh;
  Json teams = Json::array();
  for (const auto& id : a.team_ids) {
    auto it = teams_.find(id);
    // A team id without a record is listed under its own id as the name.
    teams.push_back({{"team_id", id}, {"team_name", it == teams_.end() ? id : it->second.team_name}});
  }
  return {{"token", token},
          {"refresh_token", refresh_token},
          {"user_id", a.user_id},
          {"session_id", session_id},
          {"device_id", device_id},
          {"expires_at", rfc3339(access.expires_at)},
          {"refresh_token_expires_at", rfc3339(refresh.expires_at)},
          {"username", a.username},
          {"email", a.email},
          {"roles", a.roles},
          {"user_type", a.user_type},
          {"teams", teams},
          {"current_team_id", a.current_team_id.empty() ? Json(nullptr) : Json(a.current_team_id)},
          {"is_new_user", is_new_user}};
}

nlohmann::json State::login(const std::string& email, const std::string& password, const std::string& device_id) {
  if (email.empty() || password.empty()) throw ApiError(kInvalid, "email and password are required");
  std::lock_guard lk(mu_);
  for (const auto& [id, a] : accounts_) {
    // Emails match regardless of case. An account without a password cannot be entered this way,
    // and a mismatch goes on to the next account, so a wrong password and an unknown email end in
    // the same error.
    if (to_lower(a.email) == to_lower(email) && !a.password.empty() && constant_time_equal(a.password, password)) {
      return login_data_locked(a, "", device_id, false);
    }
  }
  throw ApiError(kUnauthenticated, "invalid email or password");
}

// The key is not used up: each exchange opens another session, until expire() removes the key.
nlohmann::json State::exchange_cli_key(const std::string& key, const std::string& device_id) {
  if (key.empty()) throw ApiError(kInvalid, "key is required");
  std::lock_guard lk(mu_);
  auto it = cli_keys_.find(key);
  if (it == cli_keys_.end()) throw ApiError(kUnauthenticated, "invalid or revoked CLI key");
  return login_data_locked(*account_locked(it->second), "", device_id, false);
}

nlohmann::json State::refresh(const std::string& refresh_token, const std::string& device_id) {
  if (refresh_token.empty()) throw ApiError(kInvalid, "refresh_token is required");
  std::lock_guard lk(mu_);
  auto it = refresh_tokens_.find(refresh_token);
  if (it == refresh_tokens_.end()) throw ApiError(kUnauthenticated, "invalid refresh token");
  // Copied because the erase below destroys the entry, while its session and device are still
  // needed.
  Grant g = it->second;
  // The expiry moment itself already counts as expired, so a lifetime of 0 makes tokens that never
  // work. An expired token is left in the map and keeps giving this error rather than the one for
  // an unknown token.
  if (Clock::now() >= g.expires_at) throw ApiError(kUnauthenticated, "refresh token expired");
  refresh_tokens_.erase(it);  // refresh tokens rotate: each one is good for one renewal
  // The device id changes only if the caller names one. Access tokens issued earlier in the
  // session stay valid until their own expiry.
  return login_data_locked(*account_locked(g.user_id), g.session_id, device_id.empty() ? g.device_id : device_id,
                           false);
}

std::string State::authenticate(const std::string& authorization) {
  std::string value = authorization;
  // A value of only spaces has no first non-space, so npos erases it all and the length check
  // below rejects it.
  value.erase(0, value.find_first_not_of(' '));
  // The scheme is matched in any case, and the seven characters include the space after it.
  if (value.size() < 7 || to_lower(value.substr(0, 7)) != "bearer ") {
    throw ApiError(kUnauthenticated, "missing bearer token");
  }
  std::string token = value.substr(7);
  token.erase(0, token.find_first_not_of(' '));
  // Strips trailing spaces; when nothing else is left, npos + 1 wraps to 0, the token becomes
  // empty and the lookup decides.
  token.erase(token.find_last_not_of(' ') + 1);
  std::lock_guard lk(mu_);
  auto it = access_tokens_.find(token);
  if (it == access_tokens_.end()) throw ApiError(kUnauthenticated, "invalid access token");
  if (Clock::now() >= it->second.expires_at) throw ApiError(kUnauthenticated, "access token expired");
  if (!account_locked(it->second.user_id)) throw ApiError(kUnauthenticated, "account no longer exists");
  return it->second.user_id;
}

nlohmann::json State::balance(const std::string& user_id) {
  std::lock_guard lk(mu_);
  const Account* a = account_locked(user_id);
  if (!a) throw ApiError(kUnauthenticated, "account no longer exists");
  return {{"user_id", a->user_id},
          {"total_points", a->wallet.total},
          {"used_points", a->wallet.used},
          {"available_points", a->wallet.available()},
          {"frozen_points", a->wallet.frozen},
          {"plan", a->plan},
          {"is_yearly", a->is_yearly}};
}

// ---- control ----

int State::add_fault(const Fault& fault) {
  std::lock_guard lk(mu_);
  Fault f = fault;
  // Overrides whatever id the caller set. clear_faults() does not restart the counter, so ids stay
  // distinct until a reset().
  f.id = static_cast<int>(++counters_["fault"]);
  faults_.push_back(f);
  return f.id;
}

// The oldest matching fault wins, so a * fault queued first is taken before a later one that names
// the operation. Matching and counting down happen under one lock, so two calls at once cannot
// both take the last firing.
std::optional<Fault> State::take_fault(const std::string& operation) {
  std::lock_guard lk(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->operation != operation && it->operation != "*") continue;
    // Copied before the countdown, since the entry may be erased on the next line. A fault with
    // remaining 3 fires three times; 1 and 0 both fire once.
    Fault f = *it;
    if (--it->remaining <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// Lists the faults still waiting to fire, without the body and content type they carry.
nlohmann::json State::faults() const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& f : faults_) {
    out.push_back({{"id", f.id},
                   {"operation", f.operation},
                   {"kind", f.kind},
                   {"remaining", f.remaining},
                   {"status", f.status},
                   {"code", f.code},
                   {"message", f.message},
                   {"delay_ms", f.delay_ms},
                   {"process", f.process}});
  }
  return out;
}

// A call that has already taken its fault works on a copy and carries on with it.
void State::clear_faults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

void State::set_balance(const std::string& user_id, const std::string& team_id, int64_t available) {
  std::lock_guard lk(mu_);
  Wallet* w = nullptr;
  // A team id takes precedence over a user id; with both empty the demo user is meant.
  if (!team_id.empty()) {
    auto it = teams_.find(team_id);
    if (it == teams_.end()) throw std::invalid_argument("unknown team " + team_id);
    w = &it->second.wallet;
  } else {
    Account* a = account_locked(user_id.empty() ? kDemoUserId : user_id);
    if (!a) throw std::invalid_argument("unknown user " + user_id);
    w = &a->wallet;
  }
  // The total is worked out from the wanted balance while used and frozen stay put: 300 available
  // with 50 used and 20 frozen gives a total of 370.
  w->total = available + w->used + w->frozen;
}

// Tokens are backdated rather than removed, so their next use reports expired and not invalid.
// False means that the text matched no token or key.
bool State::expire(const std::string& token) {
  std::lock_guard lk(mu_);
  auto past = Clock::now() - std::chrono::seconds(1);
  if (auto it = access_tokens_.find(token); it != access_tokens_.end()) {
    it->second.expires_at = past;
    return true;
  }
  if (auto it = refresh_tokens_.find(token); it != refresh_tokens_.end()) {
    it->second.expires_at = past;
    return true;
  }
  // CLI keys carry no expiry time, so the key is deleted and a later exchange fails as invalid or
  // revoked.
  return cli_keys_.erase(token) > 0;
}

// Covers the startup token as well. Refresh tokens are untouched, so clients can still renew, and
// tokens issued afterwards have their normal lifetime.
void State::expire_all_access_tokens() {
  std::lock_guard lk(mu_);
  auto past = Clock::now() - std::chrono::seconds(1);
  for (auto& [token, g] : access_tokens_) g.expires_at = past;
}

void State::configure(const nlohmann::json& settings) {
  if (!settings.is_object()) throw std::invalid_argument("settings must be an object");
  std::lock_guard lk(mu_);
  // Changes go into a copy that replaces config_ after the loop, so one bad or unknown key rejects
  // the whole request and no setting changes.
  Config c = config_;
  for (const auto& [key, value] : settings.items()) {
    auto number = [&] {
      // Floating-point values are refused even when whole, such as 5.0.
      if (!value.is_number_integer() || value.get<int64_t>() < 0) {
        throw std::invalid_argument(key + " must be a non-negative integer");
      }
      return value.get<int64_t>();
    };
    auto text = [&] {
      if (!value.is_string()) throw std::invalid_argument(key + " must be a string");
      return value.get<std::string>();
    };
    // New lifetimes apply to tokens issued from now on, because a grant stores its expiry time
    // when it is made.
    if (key == "access_token_ttl_seconds") c.access_token_ttl_seconds = number();
    else if (key == "refresh_token_ttl_seconds") c.refresh_token_ttl_seconds = number();
    else if (key == "processing_queries") c.processing_queries = static_cast<int>(number());
    else if (key == "processing_seconds") c.processing_seconds = number();
    else if (key == "upload_ticket_ttl_seconds") c.upload_ticket_ttl_seconds = number();
    else if (key == "google_email") c.google_email = text();
    else if (key == "google_error") c.google_error = text();
    else throw std::invalid_argument("unknown setting " + key);
  }
  config_ = c;
}

// Uses the same keys that configure() accepts.
nlohmann::json State::config() const {
  std::lock_guard lk(mu_);
  return {{"access_token_ttl_seconds", config_.access_token_ttl_seconds},
          {"refresh_token_ttl_seconds", config_.refresh_token_ttl_seconds},
          {"processing_queries", config_.processing_queries},
          {"processing_seconds", config_.processing_seconds},
          {"upload_ticket_ttl_seconds", config_.upload_ticket_ttl_seconds},
          {"google_email", config_.google_email},
          {"google_error", config_.google_error}};
}

// The entry is built before the lock is taken, so parsing a large body does not hold up other
// calls.
void State::log_request(const std::string& operation, const httplib::Request& req) {
  Json query = Json::object();
  if (auto q = req.target.find('?'); q != std::string::npos) {
    for (const auto& [k, v] : parse_form(std::string_view(req.target).substr(q + 1))) {
      // The first value of a repeated key is logged, in the query here and in forms below;
      // query_params() in contrast keeps them all.
      if (!query.contains(k)) query[k] = v;
    }
  }
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    // httplib adds these entries itself; they were not sent by the client.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    // Lower-case names give a header one spelling in the log however the client wrote it. Of
    // repeated headers, the last one visited remains.
    headers[to_lower(name)] = value;
  }
  Json entry = {{"operation", operation},    {"method", req.method},
                {"path", req.path},          {"query", query},
                {"headers", headers},        {"body", nullptr},
                {"body_size", req.body.size()}};
  std::string type = to_lower(req.get_header_value("Content-Type"));
  if (!req.body.empty()) {
    // JSON is tried whatever the content type says, with exceptions turned off so that other
    // bodies simply come back as discarded. A text body of 123 is therefore logged as a number.
    Json parsed = Json::parse(req.body, nullptr, false);
    if (!parsed.is_discarded()) {
      entry["body"] = parsed;
    } else if (starts_with(type, "application/x-www-form-urlencoded")) {
      Json form = Json::object();
      for (const auto& [k, v] : parse_form(req.body)) {
        if (!form.contains(k)) form[k] = v;
      }
      entry["form"] = form;
    } else if (starts_with(type, "text/") && req.body.size() <= 4096) {
      entry["body_text"] = req.body;
    }
  }
  std::lock_guard lk(mu_);
  // Numbered under the same lock as the insert, so seq rises in log order. One entry is added at a
  // time, so dropping one is enough: the 20001st pushes out the oldest.
  entry["seq"] = ++request_seq_;
  requests_.push_back(std::move(entry));
  if (requests_.size() > kRequestLogLimit) requests_.pop_front();
}

// Returns a copy, oldest entry first, so later calls do not change what the caller holds.
nlohmann::json State::requests() const {
  std::lock_guard lk(mu_);
  return Json(requests_);
}

// request_seq_ keeps counting, so entries logged later cannot be confused with cleared ones; a
// reset() does restart it.
void State::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

// Called from the server's pre-routing handler for a connection's first service request. A
// connection counted before a reset() is not counted again after it, because the flag lives in the
// Connection.
void State::count_connection() {
  std::lock_guard lk(mu_);
  ++connections_;
}

int64_t State::connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

}  // namespace velmor::emulator
