/*
 * Checks a command line's options and turns its textual parameters into one JSON map with typed
 * values. The checks throw invalid_argument at the first broken rule, so a user sees one problem
 * at a time. Both kinds of parameter entry are split the same way, then plain ones have their type
 * inferred while JSON ones are parsed, and the resulting map can be compared with a model's
 * declared parameters. Nothing is kept between calls.
 */
#include "gen/params.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "api/records.hpp"
#include "catalog/catalog.hpp"
#include "errors/errors.hpp"
#include "util/strings.hpp"

namespace velmor::gen {

namespace {

using errors::CLIError;

bool is_blank(const std::string& s) { return util::trim(s).empty(); }

// Splits "key=value" at the first "="; nothing when there is no "=" or the
// trimmed key is empty.
std::optional<std::pair<std::string, std::string>> split_entry(const std::string& entry) {
  const auto eq = entry.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string key = util::trim(std::string_view(entry).substr(0, eq));
  if (key.empty()) return std::nullopt;
  // The value is not trimmed and may be empty or hold more "=" signs: " a =b=c" gives key "a" and
  // value "b=c".
  return std::make_pair(std::move(key), entry.substr(eq + 1));
}

// Numbers of a user's JSON parameter travel as floats, as the service's
// own decoder reads them.
void numbers_to_floats(util::Value& v) {
  if (v.is_number_integer()) {
    // Unsigned values are read as uint64_t because those above the int64_t maximum would not fit
    // the signed read. Integers beyond 2^53 may be rounded by the double.
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : static_cast<double>(v.get<int64_t>());
  } else if (v.is_structured()) {
    // Iterating by reference changes nested arrays and objects in place, at any depth.
    for (auto& item : v) numbers_to_floats(item);
  }
}

std::optional<int64_t> parse_int64(std::string_view s) {
  // std::from_chars takes a leading "-" but no "+", so the plus is dropped here. Without the
  // second check "+-5" would then be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole text must be consumed, so "12abc" is no integer. Neither is 9223372036854775808, one
  // past the maximum, which scalar_param then reads as a float.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Decimal notation only: digits with an optional fraction and exponent.
// Words such as "inf" or "nan" and hexadecimal forms stay text, since a
// non-finite number cannot travel in a request anyway.
std::optional<double> parse_float(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // With one sign already removed, a second one fails here, as in "--5"; ".5" passes.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return std::nullopt;
  }
  for (char c : body) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
      return std::nullopt;
    }
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // "1.2.3" is refused because parsing stops at the second point, and "1e999" because it is out of
  // range.
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
  // The sign was cut off before parsing and is put back here; s cannot be empty, since its body
  // was not.
  return s.front() == '-' ? -v : v;
}

}  // namespace

void validate(const GenOptions& o) {
  if (!api::is_request_type(o.request_type)) {
    if (!o.request_type.empty()) throw catalog::bad_type(o.request_type);
    throw errors::invalid_argument("--type is required",
                                   "pass --type followed by one of: " + util::join(api::request_types(), ", "));
  }
  if (o.quantity < 1 || o.quantity > kMaxQuantity) {
    throw errors::invalid_argument(util::format("-n must be between 1 and %d, got %d", kMaxQuantity, o.quantity),
                                   util::format("use -n between 1 and %d", kMaxQuantity));
  }
  // A blank prompt is fine beside an image, video or audio reference. An end image alone does not
  // count as one.
  if (is_blank(o.prompt) && o.images.empty() && o.videos.empty() && o.audio.empty()) {
    throw errors::invalid_argument("nothing to generate from: give a prompt or at least one reference",
                                   "pass -p \"<prompt>\" and/or reference material");
  }
  // The flag decides, not the text, so an id given as an empty string is refused for its length.
  if (o.client_request_id_given && !is_client_request_id(o.client_request_id)) {
    throw errors::invalid_argument(
        "invalid --client-request-id " + util::quote(o.client_request_id),
        util::format("use %zu to %zu characters of A-Z a-z 0-9 . _ : -, one id per intended generation",
                     kMinRequestIdLength, kMaxRequestIdLength));
  }
}

// Length is counted in bytes, and the explicit ranges keep the test independent of the locale and
// refuse non-ASCII letters.
bool is_client_request_id(std::string_view id) {
  if (id.size() < kMinRequestIdLength || id.size() > kMaxRequestIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  });
}

void check_text_references(const GenOptions& o) {
  if (o.request_type != "text") return;
  if (is_blank(o.model_id) && (!o.images.empty() || !o.videos.empty() || !o.audio.empty())) {
    throw errors::invalid_argument("reference material was given for --type text without -m",
                                   "the default text model takes no reference material. Pick a model that reads it: "
                                   "`velmor models --type text` lists them, then pass -m <model_id>");
  }
  // Past this check at most one of the two lists has entries, so the sum in the next message
  // counts a single kind.
  if (!o.images.empty() && !o.videos.empty()) {
    throw errors::invalid_argument(
        "--type text reads one reference at a time, and both an image and a video were given",
        "run it twice, once per reference");
  }
  if (o.images.size() > 1 || o.videos.size() > 1) {
    throw errors::invalid_argument(
        util::format("--type text reads one reference, and %zu were given", o.images.size() + o.videos.size()),
        "pass a single --image or --video");
  }
  if (!o.audio.empty()) {
    throw errors::invalid_argument(
        "--audio is not supported for --type text",
        "no text capability in the registry reads audio; describe an image or a video instead");
  }
  if (!o.end_image.empty()) {
    throw errors::invalid_argument("--end-image is not supported for --type text",
                                   "--end-image belongs to video generation; --type text reads one --image");
  }
}

// Tries the narrowest reading first: "5" becomes an integer, "5.0" a float, and "1" stays a number
// rather than a boolean.
util::Value scalar_param(std::string_view text) {
  const std::string t = util::trim(text);
  const std::string lower = util::to_lower(t);
  if (lower == "true") return true;
  if (lower == "false") return false;
  if (auto i = parse_int64(t)) return *i;
  // Ratios such as "16:9" or "1/2" remain text.
  if (t.find(':') == std::string::npos && t.find('/') == std::string::npos) {
    if (auto f = parse_float(t)) return *f;
  }
  // Returns the untrimmed text, so " cat " keeps its spaces although " 5 " becomes 5.
  return std::string(text);
}

std::optional<util::Value> build_params(const std::vector<std::string>& params,
                                        const std::vector<std::string>& params_json) {
  util::Value map = util::Value::object();
  for (const auto& entry : params) {
    auto kv = split_entry(entry);
    if (!kv) throw errors::invalid_argument("malformed --param " + util::quote(entry), "use --param key=value");
    // A repeated key replaces the earlier value, so the last one wins.
    map[kv->first] = scalar_param(kv->second);
  }
  for (const auto& entry : params_json) {
    auto kv = split_entry(entry);
    if (!kv)
      throw errors::invalid_argument("malformed --param-json " + util::quote(entry), "use --param-json key=<json>");
    util::Value v;
    try {
      v = util::parse_json_value(kv->second);
    } catch (const util::Error& e) {
      throw errors::invalid_argument("--param-json " + kv->first + ": " + e.message(), "the value must be valid JSON");
    }
    // Only JSON values are converted: n=3 is the integer 3 through --param but 3.0 through
    // --param-json.
    numbers_to_floats(v);
    map[kv->first] = std::move(v);
  }
  if (map.empty()) return std::nullopt;
  return map;
}

std::string new_client_request_id(const util::WallClock& now) {
  unsigned char bytes[12];
  // RAND_bytes returns 1 only on success. The id then has 4 + 24 = 28 characters, within the
  // limits is_client_request_id sets.
  if (RAND_bytes(bytes, sizeof bytes) == 1) return "cli-" + util::hex_lower(bytes, sizeof bytes);
  auto ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());
  std::string digits;
  do {
    // Remainders come out lowest digit first, hence the insertion at the front: 71 gives "z", then
    // "1z". The do-while yields "0" for a zero clock.
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[ns % 36]);
    ns /= 36;
  } while (ns > 0);
  return "cli-" + digits;
}

std::vector<std::string> undeclared_params(const util::Value& params, const catalog::Detail& detail,
                                           const std::string& type) {
  if (!params.is_object() || params.empty()) return {};
  // These pointers refer into detail.variants and are used only within this call.
  std::vector<const catalog::Variant*> serving;
  for (const auto& v : detail.variants) {
    if (std::find(v.types.begin(), v.types.end(), type) != v.types.end()) serving.push_back(&v);
  }
  if (serving.empty()) {
    for (const auto& v : detail.variants) serving.push_back(&v);
  }
  // The names are pooled, so a key is reported only when no variant considered declares it.
  std::set<std::string> declared;
  for (const catalog::Variant* v : serving) {
    if (v->parameters.empty()) return {};
    for (const auto& p : v->parameters) declared.insert(p.name);
  }
  // The set can be empty here only when detail has no variants at all.
  if (declared.empty()) return {};
  std::vector<std::string> undeclared;
  for (const auto& item : params.items()) {
    if (!declared.count(item.key())) undeclared.push_back(item.key());
  }
  std::sort(undeclared.begin(), undeclared.end());
  return undeclared;
}

}  // namespace velmor::gen
