/*
 * Settles which proxy the run's requests go by and how to speak of it to the user. Network::detect
 * copies a few variables from the environment, runs scutil if they leave the choice open on macOS,
 * and has select weigh the two. Settings read from scutil pass through parse_scutil and
 * derive_variables to become ordinary proxy variables, laid over the copied ones. The resulting
 * mode and display text are then what notice and hint build their messages from.
 */
#include "netenv/proxy.hpp"


#include <chrono>

#include "util/strings.hpp"
#include "util/url.hpp"

namespace velmor::netenv {

namespace {

constexpr const char* kOptOutVar = "VELMOR_NO_SYSTEM_PROXY";

bool is_macos() {
#ifdef __APPLE__
  return true;
#else
  return false;
#endif
}

}  // namespace

namespace {

// No output from scutil gives nullopt, which select reports as mode "none", the same as a machine
// with no proxy set.
std::optional<SystemProxy> read_system_proxy(util::Spawner& spawn) {
  auto text = spawn.output({"/usr/sbin/scutil", "--proxy"}, std::chrono::seconds(3));
  if (!text) return std::nullopt;
  return parse_scutil(*text);
}

// The variables that steer proxy choice, as the run's environment has them.
std::map<std::string, std::string> environment_of_interest(const util::Env& env) {
  std::map<std::string, std::string> vars;
  // A variable set to an empty value is left out and so counts as unset. REQUEST_METHOD plays no
  // part in select; it is only carried along into the final variables.
  for (const char* name : {kOptOutVar, "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                           "no_proxy", "REQUEST_METHOD"}) {
    if (std::string v = env(name); !v.empty()) vars[name] = v;
  }
  return vars;
}

}  // namespace

std::string display_form(std::string_view proxy_url) {
  constexpr const char* kUnshown = "the configured proxy";
  if (util::has_control(proxy_url) || !util::valid_percent_escapes(proxy_url)) return kUnshown;
  const std::string s(proxy_url);
  if (const util::ProxyText typed = util::split_proxy(s); !typed.has_scheme) {
    // "user:pass@host:port" without a scheme: everything before the last
    // "@" may be a secret.
    return typed.has_userinfo ? "redacted@" + std::string(typed.address) : s;
  }
  // Only a value that reads as a URL is shown; a password holding "/" or
  // "#" would otherwise end the user information early and be shown.
  auto u = util::parse_url(s);
  // "//h://user:pw@x" holds "://" but reads as a host and a path: not shown.
  if (!u || u->host.empty() || u->scheme.empty()) return kUnshown;
  if (!u->has_userinfo) return s;
  // This second split ends the user information where a URL parser would, to agree with parse_url
  // above. If it finds none although parse_url did, the two readings differ and the value stays
  // hidden.
  const util::ProxyText p = util::split_proxy(s, util::UserinfoEnd::kUrl);
  if (!p.has_userinfo) return kUnshown;
  return std::string(p.scheme) + "://redacted@" + std::string(p.address);
}

// Reads "Key : value" lines one by one, ignoring unknown keys. The only state between lines is
// whether the exceptions array is open, so keys may come in any order; the enable flags are
// applied at the end, in join.
SystemProxy parse_scutil(std::string_view output) {
  struct Raw {
    bool enabled = false;
    std::string host, port;
  } http, https, socks;
  bool pac = false, in_exceptions = false;
  SystemProxy sp;
  size_t pos = 0;
  while (pos <= output.size()) {
    auto nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string line = util::trim(output.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    // A closing brace ends the array if one is open; the brace that closes the whole output passes
    // here too and changes nothing.
    if (line[0] == '}') {
      in_exceptions = false;
      continue;
    }
    // The line is already trimmed, so a key with an empty value has lost the space after its
    // colon, doesn't match here and is skipped like any other line without a separator.
    auto sep = line.find(" : ");
    if (sep == std::string::npos) continue;
    std::string key = util::trim(line.substr(0, sep)), value = util::trim(line.substr(sep + 3));
    // Array entries look like "0 : *.local": the key is only an index, so the value alone is kept.
    if (in_exceptions) {
      sp.exceptions.push_back(value);
      continue;
    }
    if (key == "HTTPEnable") http.enabled = value == "1";
    else if (key == "HTTPProxy") http.host = value;
    else if (key == "HTTPPort") http.port = value;
    else if (key == "HTTPSEnable") https.enabled = value == "1";
    else if (key == "HTTPSProxy") https.host = value;
    else if (key == "HTTPSPort") https.port = value;
    else if (key == "SOCKSEnable") socks.enabled = value == "1";
    else if (key == "SOCKSProxy") socks.host = value;
    else if (key == "SOCKSPort") socks.port = value;
    else if (key == "ProxyAutoConfigEnable") pac = value == "1";
    else if (key == "ExceptionsList") in_exceptions = util::starts_with(value, "<array>");
  }
  // An enabled proxy with host "proxy.local" and port "8080" gives "proxy.local:8080"; without a
  // port, or with port "0", it gives the host alone. Disabled or without a host it gives an empty
  // string, which later steps read as no proxy.
  auto join = [](const Raw& r) -> std::string {
    if (!r.enabled) return {};
    std::string host = util::trim(r.host);
    if (host.empty()) return {};
    if (r.port.empty() || r.port == "0") return host;
    return host + ":" + r.port;
  };
  sp.http = join(http);
  sp.https = join(https);
  sp.socks = join(socks);
  // A script counts only when no fixed proxy is usable. With both set, the fixed one is taken and
  // the script isn't mentioned.
  sp.auto_config_only = pac && sp.http.empty() && sp.https.empty() && sp.socks.empty();
  return sp;
}

// Turns the machine's wildcard form into the suffix form of NO_PROXY: "*.local" becomes ".local",
// while "localhost" stays as it is. A bare "*" or "*." leaves nothing to match by and is dropped.
std::string no_proxy_from_exceptions(const std::vector<std::string>& exceptions) {
  std::vector<std::string> kept;
  for (const auto& e : exceptions) {
    std::string v = util::trim(e);
    if (!v.empty() && v[0] == '*') v.erase(0, 1);
    if (v.empty() || v == ".") continue;
    kept.push_back(v);
  }
  return util::join(kept, ",");
}

std::map<std::string, std::string> derive_variables(const SystemProxy& sp) {
  std::map<std::string, std::string> vars;
  if (!sp.https.empty()) vars["HTTPS_PROXY"] = "http://" + sp.https;
  if (!sp.http.empty()) vars["HTTP_PROXY"] = "http://" + sp.http;
  // SOCKS steps in only when neither of the others is set, and then serves both kinds of traffic.
  if (sp.https.empty() && sp.http.empty() && !sp.socks.empty()) {
    vars["HTTPS_PROXY"] = "socks5://" + sp.socks;
    vars["HTTP_PROXY"] = "socks5://" + sp.socks;
  }
  // Exceptions alone must not fill the map: select takes a map that isn't empty as a proxy found
  // on the machine.
  if (vars.empty()) return vars;
  if (auto np = no_proxy_from_exceptions(sp.exceptions); !np.empty()) vars["NO_PROXY"] = np;
  return vars;
}

// The order of the checks is the precedence: the opt-out beats everything, a proxy in the
// environment beats the machine's, and the platform matters only after both. Only mode "system"
// returns variables, because those of the environment are already in place.
Selection select(bool macos, const std::map<std::string, std::string>& env,
                 const std::optional<SystemProxy>& system) {
  auto get = [&](const char* k) {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  };
  if (util::is_truthy(get(kOptOutVar))) return {"opt-out", "", {}};
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    std::string v = util::trim(get(name));
    if (!v.empty()) return {"env", display_form(v), {}};
  }
  if (!macos) return {"unsupported", "", {}};
  if (!system) return {"none", "", {}};
  auto vars = derive_variables(*system);
  if (!vars.empty()) {
    auto it = vars.find("HTTPS_PROXY");
    // If HTTPS_PROXY is missing, HTTP_PROXY must be there, since derive_variables never returns
    // NO_PROXY by itself.
    std::string shown = it != vars.end() ? it->second : vars["HTTP_PROXY"];
    return {"system", display_form(shown), vars};
  }
  return {system->auto_config_only ? "pac" : "none", "", {}};
}

Network Network::detect(const util::Env& env, util::Spawner& spawn, bool macos) {
  Network n;
  n.variables_ = environment_of_interest(env);
  // Asking select with macOS switched off is a dry run: it answers "unsupported" exactly when
  // neither the opt-out nor an environment proxy has decided, so scutil isn't started for a result
  // that would go unused.
  std::optional<SystemProxy> system;
  // The machine's settings are read only when the selection gets that far.
  if (macos && select(false, n.variables_, std::nullopt).mode == "unsupported") system = read_system_proxy(spawn);
  n.selection_ = select(macos, n.variables_, system);
  // Has entries only in mode "system". A NO_PROXY from the environment is replaced if the
  // machine's exceptions yield one, and kept otherwise.
  for (const auto& [k, v] : n.selection_.variables) n.variables_[k] = v;
  // The opt-out has done its work in select and is no proxy variable, so it doesn't go out with
  // the rest.
  n.variables_.erase(kOptOutVar);
  return n;
}

Network Network::detect(const util::Env& env, util::Spawner& spawn) { return detect(env, spawn, is_macos()); }

std::string Network::notice() const {
  if (selection_.mode != "system") return {};
  return util::format(
      "routing requests through the proxy this machine is configured with (%s); set %s=1 to go out directly",
      selection_.display, std::string(kOptOutVar));
}

std::string Network::hint() const { return hint_for(selection_.mode, selection_.display); }

// The display text is used for "env" and "system" only. Other modes, such as "none", "unsupported"
// and the empty one, fall through to the last text; the sign-in flow counts on that when it passes
// two empty strings.
std::string hint_for(const std::string& m, const std::string& display) {
  if (m == "env") {
    return util::format(
        "the request went through %s from this shell's environment — check that proxy is running, or unset "
        "HTTPS_PROXY to go out directly",
        display);
  }
  if (m == "pac") {
    return "this machine is configured with a proxy auto-config script, which this CLI cannot evaluate — export "
           "HTTPS_PROXY=http://host:port for the proxy that script selects";
  }
  if (m == "system") {
    return util::format(
        "the request went through %s, the proxy this machine is configured with — check that proxy is running, or "
        "set %s=1 to bypass it",
        display, std::string(kOptOutVar));
  }
  if (m == "opt-out") {
    return "VELMOR_NO_SYSTEM_PROXY is set, so any proxy this machine is configured with was ignored — unset it if "
           "this network needs the proxy";
  }
  return "no proxy is in use, so the name was resolved directly — a browser on this machine may still work, because "
         "browsers read the OS proxy settings that this CLI's HTTP client does not; if this network needs a proxy, "
         "export HTTPS_PROXY=http://host:port";
}

}  // namespace velmor::netenv
