/*
 * Turns a built-in JSON catalog into models and their capability rows once, at construction, and
 * answers lookups, listings, configuration documents and price requests from that list. A price
 * request passes through field readers, a model lookup, the choice of one capability row,
 * parameter checks against that row's schema, and finally arithmetic on the row's points. Invalid
 * input leaves this path as an ApiError at the first rule it breaks. Lookups and prices hand out
 * pointers into the registry's own vector, so they hold only while the registry lives and that
 * vector stays unchanged.
 */
#include "registry.hpp"

#include <algorithm>
#include <cmath>

#include "encoding.hpp"
#include "errors.hpp"

namespace velmor::emulator {
namespace {

// The endpoint's catalog. Each model lists its capabilities (registry rows);
// the shapes cover what a catalog reader meets on the hosted service.
constexpr const char* kCatalog = R"json([
{
  "model_id": "bytedance/seedream-v5.0-lite", "name": "Seedream 5.0 Lite", "category": "image",
  "description": "Fast text-to-image and image editing model.",
  "rows": [
    {"model_type": "text-to-image", "pricing": 4,
     "request_schema": {"type": "object", "properties": {
       "aspect_ratio": {"type": "string", "enum": ["1:1", "4:3", "3:4", "16:9", "9:16"], "default": "1:1",
                        "description": "Output aspect ratio."},
       "seed": {"type": "integer", "minimum": 0, "maximum": 2147483647,
                "description": "Random seed; the same seed repeats the picture."}}},
     "default_params": {"aspect_ratio": "1:1"}},
    {"model_type": "image-to-image", "pricing": 80,
     "request_schema": {"type": "object", "properties": {
       "aspect_ratio": {"type": "string", "enum": ["1:1", "4:3", "3:4", "16:9", "9:16"], "default": "1:1",
                        "description": "Output aspect ratio."},
       "strength": {"type": "number", "minimum": 0, "maximum": 1, "default": 0.6,
                    "description": "How far the result may move away from the reference image."}}},
     "default_params": {"aspect_ratio": "1:1", "strength": 0.6}}
  ]
},
{
  "model_id": "doubao-seedance-2-0-260128", "name": "Seedance 2.0", "category": "video",
  "description": "Video generation from a prompt or a first frame.",
  "rows": [
    {"model_type": "text-to-video", "pricing": 40,
     "request_schema": {"type": "object", "properties": {
       "duration": {"type": "integer", "enum": [5, 10], "default": 5, "description": "Clip length in seconds."},
       "resolution": {"type": "string", "enum": ["480p", "720p", "1080p"], "default": "720p",
                      "description": "Output resolution."},
       "ratio": {"type": "string", "enum": ["16:9", "9:16", "1:1", "21:9"], "default": "16:9",
                 "description": "Aspect ratio; 21:9 is rendered as 16:9."}}},
     "default_params": {"duration": 5, "resolution": "720p", "ratio": "16:9",
                        "server": "volc-upstream", "api_path": "/api/v3/contents/generations/tasks"}},
    {"model_type": "image-to-video", "pricing": 40,
     "request_schema": {"type": "object", "properties": {
       "duration": {"type": "integer", "enum": [5, 10], "default": 5, "description": "Clip length in seconds."},
       "resolution": {"type": "string", "enum": ["480p", "720p", "1080p"], "default": "720p",
                      "description": "Output resolution."},
       "ratio": {"type": "string", "enum": ["16:9", "9:16", "1:1", "21:9"], "default": "16:9",
                 "description": "Aspect ratio; 21:9 is rendered as 16:9."}}},
     "default_params": {"duration": 5, "resolution": "720p", "ratio": "16:9",
                        "server": "volc-upstream", "api_path": "/api/v3/contents/generations/tasks"}}
  ]
},
{
  "model_id": "elevenlabs/music", "name": "Music", "category": "audio",
  "description": "Songs and instrumentals from a text description.",
  "rows": [
    {"model_type": "text-to-audio", "pricing": 12,
     "request_schema": {"type": "object", "properties": {
       "duration_seconds": {"type": "integer", "minimum": 10, "maximum": 300, "default": 30,
                            "description": "Length of the track; every started 30 seconds is priced."},
       "instrumental": {"type": "boolean", "default": false, "description": "Leave out vocals."}}},
     "default_params": {"duration_seconds": 30}}
  ]
},
{
  "model_id": "wavespeed-ai/any-llm", "name": "Any LLM", "category": "text",
  "description": "General language model that can also read images and videos.",
  "rows": [
    {"model_type": "llm", "pricing": 1,
     "request_schema": {"type": "object", "properties": {
       "tier": {"type": "string", "enum": ["fast", "balanced", "deep"], "default": "balanced",
                "description": "Speed against depth of the answer."},
       "max_tokens": {"type": "integer", "minimum": 1, "maximum": 8192, "default": 1024,
                      "description": "Longest answer in tokens."},
       "temperature": {"type": "number", "minimum": 0, "maximum": 2, "default": 0.7,
                       "description": "Sampling temperature."}}},
     "default_params": {"tier": "balanced", "max_tokens": 1024}},
    {"model_type": "image-to-text", "pricing": 2,
     "request_schema": {"type": "object", "properties": {
       "max_tokens": {"type": "integer", "minimum": 1, "maximum": 8192, "default": 1024,
                      "description": "Longest answer in tokens."}}},
     "default_params": {"max_tokens": 1024}},
    {"model_type": "video-to-text", "pricing": 5,
     "request_schema": {"type": "object", "properties": {
       "max_tokens": {"type": "integer", "minimum": 1, "maximum": 8192, "default": 1024,
                      "description": "Longest answer in tokens."}}},
     "default_params": {"max_tokens": 1024}}
  ]
},
{
  "model_id": "velmor-labs/motion-pro", "name": "Motion Pro", "category": "video",
  "description": "Cinematic video model, on sale this month.",
  "rows": [
    {"model_type": "text-to-video", "pricing": 100, "discount": 0.8, "discounted_points": 80,
     "request_schema": {"type": "object", "properties": {
       "duration": {"type": "integer", "enum": [5, 10], "default": 5, "description": "Clip length in seconds."}}},
     "default_params": {"duration": 5}}
  ]
},
{
  "model_id": "velmor-labs/param-zoo", "name": "Parameter Zoo", "category": "image",
  "description": "Image model whose schema uses every kind of parameter.",
  "rows": [
    {"model_type": "text-to-image", "pricing": 6,
     "request_schema": {"type": "object", "required": ["style", "steps", 7], "properties": {
       "style": {"type": "string", "enum": ["photo", "anime", "watercolor", "line-art"],
                 "description": "Rendering style."},
       "steps": {"type": "integer", "minimum": 1, "maximum": 50, "default": 20,
                 "description": "Sampling steps; more steps give finer detail."},
       "guidance": {"type": "number", "minimum": 0, "maximum": 20, "default": 7.5,
                    "description": "How closely the picture follows the prompt."},
       "strength": {"type": "number", "exclusiveMinimum": 0, "exclusiveMaximum": 1,
                    "description": "Influence of the style adapters."},
       "negative_prompt": {"type": "string", "minLength": 3, "maxLength": 500,
                           "description": "What the picture must not show.\nThis second line is detail."},
       "loras": {"type": "array", "items": {"type": "string"}, "minItems": 1, "maxItems": 4,
                 "description": "Style adapters to apply."},
       "hdr": {"type": "boolean", "default": false, "description": "Render with a high dynamic range."},
       "seed": {"type": ["integer", "null"], "minimum": 0, "description": "Random seed; null picks one."},
       "size": {"anyOf": [{"type": "string", "enum": ["512x512", "1024x1024"]}, {"type": "object"}],
                "description": "A preset size or an object with width and height."},
       "quality": {"type": "string", "enum": ["draft", "standard", "high"], "default": "standard",
                   "description": "Quality preset. Draft renders quickly at a lower resolution and is meant for exploring prompts; standard is the everyday setting that balances detail and speed; high renders with more steps, a second refinement pass and an upscaler, which takes roughly three times as long and is best kept for final pictures that are worth the wait."},
       "mode": "fast"}},
     "default_params": {"steps": 20, "guidance": 7.5, "quality": "standard", "scheduler": "euler",
                        "Server": "zoo-upstream",
                        "upstream": {"api_key": "sk-upstream-not-for-clients", "region": "eu-1"}}}
  ]
},
{
  "model_id": "velmor-labs/text-lite", "name": "Text Lite", "category": "text",
  "description": "Small language model (its schema lists media parameters it does not use).",
  "rows": [
    {"model_type": "llm", "pricing": 1,
     "request_schema": {"type": "object", "properties": {
       "max_tokens": {"type": "integer", "minimum": 1, "maximum": 4096, "default": 512,
                      "description": "Longest answer in tokens."},
       "image_size": {"type": "string", "enum": ["512x512", "1024x1024"], "description": "Size of the output image."},
       "duration": {"type": "integer", "enum": [5, 10], "description": "Clip length in seconds."},
       "aspect_ratio": {"type": "string", "enum": ["1:1", "16:9"], "description": "Output aspect ratio."}}},
     "default_params": {"max_tokens": 512}}
  ]
},
{
  "model_id": "velmor-labs/chat", "name": "Chat", "category": "text",
  "description": "Conversational model served only to the web app.",
  "rows": [{"model_type": "chat", "pricing": 1}],
  "config": {"pricing": null}
},
{
  "model_id": "velmor-labs/rewrite", "name": "Rewrite", "category": "text",
  "description": "Rewrites a text in another tone.",
  "rows": [{"model_type": "text-to-text", "pricing": 1}]
},
{
  "model_id": "velmor-labs/studio-ultra", "name": "Studio Ultra", "category": "video",
  "description": "Studio-grade video, enabled for partner accounts only.", "refused": true,
  "rows": [
    {"model_type": "text-to-video", "pricing": 300,
     "request_schema": {"type": "object", "properties": {
       "duration": {"type": "integer", "enum": [5, 10], "default": 5, "description": "Clip length in seconds."}}},
     "default_params": {"duration": 5}}
  ]
},
{
  "model_id": "velmor-labs/flash-image", "name": "Flash Image", "category": "image",
  "description": "Cheapest image model for drafts.",
  "rows": [{"model_type": "text-to-image", "pricing": 2,
            "request_schema": {"type": "object", "properties": {
              "aspect_ratio": {"type": "string", "enum": ["1:1", "16:9", "9:16"], "default": "1:1"}}},
            "default_params": {"aspect_ratio": "1:1"}}]
},
{
  "model_id": "velmor-labs/voice", "name": "Voice", "category": "audio",
  "description": "Speech from text, and dubbing of a video's speech.",
  "rows": [
    {"model_type": "text-to-audio", "pricing": 3,
     "request_schema": {"type": "object", "properties": {
       "voice": {"type": "string", "enum": ["alto", "tenor", "narrator"], "default": "narrator"}}},
     "default_params": {"voice": "narrator"}},
    {"model_type": "video-dubbing", "pricing": 30,
     "request_schema": {"type": "object", "properties": {
       "target_language": {"type": "string", "enum": ["en", "de", "fr", "ja"], "default": "en"}}},
     "default_params": {"target_language": "en"}}
  ]
},
{
  "model_id": "velmor-labs/legacy-diffusion", "name": "Legacy Diffusion", "category": "image",
  "description": "Retired image model, still answered by model configuration.", "active": false,
  "rows": [{"model_type": "text-to-image", "pricing": 5}],
  "config": {"request_object": {"ratio": ["1:1", "16:9"], "steps": 30, "negative_prompt": null},
             "default_params": {"steps": 30, "sampler": "ddim", "api_key": "sk-legacy-upstream"},
             "pricing": {"base_price": 0.025, "formula": "base_price * steps / 30"},
             "server": "legacy-cluster", "api_path": "/v1/legacy/txt2img"}
}
])json";

// Builds a list of wanted capabilities, best first, from the generation type and the kinds of
// references given, and returns the first one the model has. An empty result means the model has
// nothing suitable; price turns that into an error. For image, video and audio the exact
// request_type is not consulted: "image-to-image" sent without images to Seedream 5.0 Lite wants
// text-to-image, and so costs 4 points rather than 80.
std::string pick_row_type(const Model& m, const std::string& cli_type, const std::string& request_type,
                          bool images, bool videos) {
  auto has = [&](std::string_view t) {
    return std::any_of(m.capabilities.begin(), m.capabilities.end(),
                       [&](const Capability& c) { return c.model_type == t; });
  };
  std::vector<std::string> wanted;
  if (cli_type == "text") {
    // A text capability named outright, such as "llm" or "video-to-text", is taken literally with
    // no fallback. The plain word "text" leaves the choice to the references below.
    if (request_type != "text") return has(request_type) ? request_type : "";
    // Videos outrank images here, so a request carrying both wants video-to-text.
    wanted = {videos ? "video-to-text" : images ? "image-to-text" : "llm"};
  } else if (cli_type == "image") {
    // With a reference image the editing row comes first, but a model without one still serves the
    // request through its text-to-image row.
    wanted = images ? std::vector<std::string>{"image-to-image", "text-to-image"}
                    : std::vector<std::string>{"text-to-image"};
  } else if (cli_type == "video") {
    // The order of the pushes is the order of preference: a request with both images and videos
    // tries image-to-video, then video-extend, then text-to-video.
    if (images) wanted.push_back("image-to-video");
    if (videos) wanted.push_back("video-extend");
    wanted.push_back("text-to-video");
  } else if (cli_type == "audio") {
    if (videos) wanted.push_back("video-dubbing");
    wanted.push_back("text-to-audio");
  }
  for (const auto& w : wanted) {
    if (has(w)) return w;
  }
  // Last resort: the first row in catalog order that produces the same generation type. Text Lite
  // has no image-to-text row, so a "text" request with an image ends at its llm row.
  for (const auto& c : m.capabilities) {
    if (cli_type_of(c.model_type) == cli_type) return c.model_type;
  }
  // Also reached for models whose rows map to no generation type, such as "chat" and
  // "text-to-text". They can be listed, but no request can be priced on them.
  return "";
}

// Compares by value across JSON types, because parameters may arrive as typed text: the string
// "10" equals the number 10 in an enum of [5, 10]. Two strings that both hold numbers are also
// compared as numbers, so "5" equals "5.0".
bool loose_equal(const Json& a, const Json& b) {
  if (a == b) return true;
  auto na = loose_number(a), nb = loose_number(b);
  if (na && nb) return *na == *nb;
  if (a.is_string() && b.is_boolean()) return a.get<std::string>() == (b.get<bool>() ? "true" : "false");
  return false;
}

// Treats null like a missing key, and a non-object like an empty object, which lets callers chain
// lookups without testing each level. The result points into obj, so obj must outlive it; do not
// pass a temporary and keep the pointer.
const Json* lookup(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Checks one given value in the order enum, type, range, length, item count, and throws at the
// first failure. A null value passes because it stands for "not given" and effective later
// replaces it with a default. A schema entry that is not an object, such as Parameter Zoo's
// "mode": "fast", sets no rules.
void check_param(const std::string& name, const Json& schema, const Json& value) {
  auto bad = [&](const std::string& why) { throw ApiError(kInvalid, "invalid parameter " + name + ": " + why); };
  if (!schema.is_object() || value.is_null()) return;
  // For a duration with the enum [5, 10], 7 fails with "7 is not one of [5,10]", while the string
  // "10" passes through loose_equal.
  if (const Json* options = lookup(schema, "enum"); options && options->is_array()) {
    bool found = std::any_of(options->begin(), options->end(), [&](const Json& o) { return loose_equal(o, value); });
    if (!found) bad(value.dump() + " is not one of " + options->dump());
  }
  // The contains test must come first, since operator[] on a const object requires the key to
  // exist. A type given as a list, like ["integer", "null"] for Parameter Zoo's seed, leaves this
  // string empty, so the type and range tests below do not apply to it.
  std::string type = schema.contains("type") && schema["type"].is_string() ? schema["type"].get<std::string>() : "";
  auto number = loose_number(value);
  if ((type == "integer" || type == "number") && !number) bad("expected a number");
  // Wholeness is judged by value, not by JSON type: 20.0 and "20" both pass as integers, 20.5 does
  // not.
  if (type == "integer" && number && std::floor(*number) != *number) bad("expected a whole number");
  if (type == "boolean" && !value.is_boolean() && !loose_equal(Json(true), value) && !loose_equal(Json(false), value)) {
    bad("expected true or false");
  }
  // A limit that is absent or not a number gives nullopt and so is not tested. Limits become
  // doubles, which is why messages print a schema's 50 as 50.0.
  auto bound = [&](const char* key) -> std::optional<double> {
    const Json* b = lookup(schema, key);
    return b && b->is_number() ? std::optional<double>(b->get<double>()) : std::nullopt;
  };
  // The type is tested again so that a string parameter whose text happens to be numeric is not
  // held to a numeric range.
  if (number && (type == "integer" || type == "number")) {
    if (auto lo = bound("minimum"); lo && *number < *lo) bad("below the minimum " + Json(*lo).dump());
    if (auto hi = bound("maximum"); hi && *number > *hi) bad("above the maximum " + Json(*hi).dump());
    // Exclusive limits refuse the limit itself: with Parameter Zoo's strength between 0 and 1,
    // both 0 and 1 fail and 0.99 passes.
    if (auto lo = bound("exclusiveMinimum"); lo && *number <= *lo) bad("must be above " + Json(*lo).dump());
    if (auto hi = bound("exclusiveMaximum"); hi && *number >= *hi) bad("must be below " + Json(*hi).dump());
  }
  // Length is the string's size in bytes. Parameter Zoo's negative_prompt takes 3 to 500, so "no"
  // is refused.
  if (value.is_string()) {
    auto len = static_cast<double>(value.get<std::string>().size());
    if (auto lo = bound("minLength"); lo && len < *lo) bad("shorter than " + Json(*lo).dump());
    if (auto hi = bound("maxLength"); hi && len > *hi) bad("longer than " + Json(*hi).dump());
  }
  // Counts the items without looking at what they are. For loras, limited to 1 to 4, an empty list
  // and a list of five are both refused.
  if (value.is_array()) {
    auto n = static_cast<double>(value.size());
    if (auto lo = bound("minItems"); lo && n < *lo) bad("fewer items than " + Json(*lo).dump());
    if (auto hi = bound("maxItems"); hi && n > *hi) bad("more items than " + Json(*hi).dump());
  }
}

// The value a parameter takes: given, else the schema's default, else the
// service's default parameters.
std::optional<Json> effective(const Capability& cap, const Json& params, const char* name) {
  // An explicit null counts as not given, since lookup skips it: {"duration": null} on Seedance
  // 2.0 yields the schema's default of 5. The value is returned as a copy, so it does not depend
  // on the lifetime of params.
  if (const Json* v = lookup(params, name)) return *v;
  if (const Json* props = lookup(cap.request_schema, "properties")) {
    if (const Json* p = lookup(*props, name)) {
      if (const Json* d = lookup(*p, "default")) return *d;
    }
  }
  if (const Json* d = lookup(cap.default_params, name)) return *d;
  return std::nullopt;
}

// The fallback covers both a parameter with no value anywhere and one whose value is not numeric.
// The Voice model has no duration_seconds, so pricing gets the fallback of 30 and charges a single
// unit.
double number_param(const Capability& cap, const Json& params, const char* name, double fallback) {
  auto v = effective(cap, params, name);
  auto n = v ? loose_number(*v) : std::nullopt;
  return n.value_or(fallback);
}

}  // namespace

// Classifies by what comes out, not what goes in: "image-to-video" is video. Case and surrounding
// whitespace are ignored. Names the suffix rules cannot place, such as "video-extend" or
// "digital-human", are matched in full first, and a new capability of that kind must be added
// there or it yields "".
std::string cli_type_of(std::string_view capability) {
  std::string c = to_lower(capability);
  // Works on all-blank input too: the first erase gets npos and empties the string, then npos + 1
  // wraps to 0 and the second erase has nothing to remove.
  auto trim = [](std::string& s) {
    s.erase(0, s.find_first_not_of(" \t\r\n"));
    s.erase(s.find_last_not_of(" \t\r\n") + 1);
  };
  trim(c);
  if (c == "llm" || c == "image-to-text" || c == "video-to-text") return "text";
  if (c == "video-extend" || c == "motion-control") return "video";
  if (c == "video-dubbing" || c == "digital-human") return "audio";
  // The size test guards the subtraction, which is unsigned and would wrap for a name shorter than
  // the suffix.
  auto ends = [&](std::string_view suffix) {
    return c.size() >= suffix.size() && c.compare(c.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends("-to-video")) return "video";
  if (ends("-to-image")) return "image";
  if (ends("-to-audio")) return "audio";
  return "";
}

// A missing key, a null and an explicit "" all come back as "", so callers that need a value test
// for emptiness themselves.
std::string string_field(const Json& body, const char* key) {
  const Json* v = lookup(body, key);
  if (!v) return "";
  if (!v->is_string()) throw ApiError(kInvalid, std::string(key) + " must be a string");
  return v->get<std::string>();
}

// Stricter than loose_number: the string "5" and the fraction form 5.0 are both refused. A result
// of 0 can mean absent, null or a real zero.
int64_t int_field(const Json& body, const char* key) {
  const Json* v = lookup(body, key);
  if (!v) return 0;
  if (!v->is_number_integer()) throw ApiError(kInvalid, std::string(key) + " must be an integer");
  return v->get<int64_t>();
}

// One element that is not a string, null included, fails the whole list instead of being dropped.
std::vector<std::string> string_list_field(const Json& body, const char* key) {
  const Json* v = lookup(body, key);
  if (!v) return {};
  if (!v->is_array()) throw ApiError(kInvalid, std::string(key) + " must be a list of strings");
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) throw ApiError(kInvalid, std::string(key) + " must be a list of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Booleans are not numbers here and give nullopt, as do lists and objects.
std::optional<double> loose_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  // stod throws when no number starts the text and when the number does not fit a double; both
  // cases end as nullopt rather than as an exception for the caller.
  try {
    size_t used = 0;
    double d = std::stod(s, &used);
    // stod stops at the first character it cannot use, so the whole string must have been
    // consumed: "10" and "1e3" are numbers, "10s" is not. Leading blanks are skipped by stod, but
    // a trailing one leaves characters over and is refused.
    if (used == s.size()) return d;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Fields read with at() are mandatory, and a catalog entry without one makes construction throw.
// Fields read with value() are optional and fall back to the default beside them.
Registry::Registry() {
  Json table = Json::parse(kCatalog);
  for (const auto& entry : table) {
    Model m;
    m.model_id = entry.at("model_id");
    m.name = entry.at("name");
    m.description = entry.value("description", "");
    m.category = entry.value("category", "");
    m.active = entry.value("active", true);
    m.refused = entry.value("refused", false);
    // Kept as written, including nulls, because model_config later lays these keys over the
    // derived ones.
    m.config = entry.value("config", Json::object());
    for (const auto& row : entry.at("rows")) {
      Capability c;
      c.model_type = row.at("model_type");
      c.pricing = row.value("pricing", int64_t{0});
      // The type of the default is the type value() converts to. Writing 1 instead of 1.0 would
      // read a discount of 0.8 as the integer 0.
      c.discount = row.value("discount", 1.0);
      c.discounted_points = row.value("discounted_points", int64_t{0});
      c.request_schema = row.value("request_schema", Json::object());
      c.default_params = row.value("default_params", Json::object());
      m.capabilities.push_back(std::move(c));
    }
    models_.push_back(std::move(m));
  }
}

// Matches the id exactly, including case, and returns inactive and refused models as well; callers
// apply those flags themselves. Null means the id is not in the catalog.
const Model* Registry::find(std::string_view model_id) const {
  for (const auto& m : models_) {
    if (m.model_id == model_id) return &m;
  }
  return nullptr;
}

// Emits one row per capability, repeating the model's own fields, so Seedream 5.0 Lite appears
// twice. Refused models stay on the list; the refusal comes when a price is asked for.
Json Registry::endpoint_models() const {
  Json rows = Json::array();
  for (const auto& m : models_) {
    if (!m.active) continue;
    for (const auto& c : m.capabilities) {
      rows.push_back({{"model_id", m.model_id},
                      {"name", m.name},
                      {"description", m.description},
                      {"model_type", c.model_type},
                      {"category", m.category},
                      {"request_schema", c.request_schema},
                      {"default_params", c.default_params},
                      {"pricing", c.pricing},
                      {"discount", c.discount},
                      {"discounted_points", c.discounted_points},
                      {"is_active", true}});
    }
  }
  // The total counts rows, not models.
  return {{"models", rows}, {"total", rows.size()}};
}

// Derives a configuration document from the model's first row, then applies the overrides from the
// catalog. Inactive and refused models are answered too; nullopt is returned only for an unknown
// id.
std::optional<Json> Registry::model_config(std::string_view model_id) const {
  const Model* m = find(model_id);
  if (!m) return std::nullopt;
  // Needs at least one row, since front() on an empty vector is undefined. Every catalog entry has
  // to keep that rule, and the order of its rows decides which capability is described.
  const Capability& first = m->capabilities.front();
  Json request_object = Json::object();
  if (const Json* props = lookup(first.request_schema, "properties")) {
    for (const auto& [name, prop] : props->items()) {
      // Choices win over a default, and a default over null. Seedance's duration becomes [5, 10]
      // although it also has a default, Music's duration_seconds becomes 30, and Parameter Zoo's
      // size, with neither at its top level, becomes null.
      if (const Json* e = lookup(prop, "enum")) request_object[name] = *e;
      else if (const Json* d = lookup(prop, "default")) request_object[name] = *d;
      else request_object[name] = nullptr;
    }
  }
  std::string slug = m->model_id;
  // Replacing the slash keeps the id a single path segment: "elevenlabs/music" gives
  // "/v1/generate/elevenlabs-music".
  std::replace(slug.begin(), slug.end(), '/', '-');
  // The base price is the row's points divided by 100, so 4 points give 0.04. The sort order is
  // the model's position in the catalog counted from 1, found by pointer subtraction; this works
  // because find returns an element of models_ itself, not a copy.
  Json config = {{"model_id", m->model_id},
                 {"name", m->name},
                 {"type", first.model_type},
                 {"description", m->description},
                 {"default_params", first.default_params},
                 {"request_object", request_object},
                 {"pricing", {{"base_price", static_cast<double>(first.pricing) / 100.0},
                              {"formula", "base_price per item"}}},
                 {"sort_order", static_cast<int64_t>(m - models_.data()) + 1},
                 {"server", "emulated-upstream"},
                 {"api_path", "/v1/generate/" + slug}};
  // Must run last so that the catalog's values win. Each key is replaced whole, not merged: Legacy
  // Diffusion's default_params drop the derived ones entirely, and Chat's null removes the derived
  // pricing object.
  for (const auto& [key, value] : m->config.items()) config[key] = value;
  return config;
}

// The checks run from the general to the specific: model, generation type, references, row, then
// parameters. A request with several mistakes therefore reports the earliest one. The result
// covers a single item and points into this registry.
Price Registry::price(const Json& request) const {
  if (!request.is_object()) throw ApiError(kInvalid, "the request body must be a JSON object");
  std::string model_id = string_field(request, "model_id");
  if (model_id.empty()) throw ApiError(kInvalid, "model_id is required");
  const Model* m = find(model_id);
  // An inactive model gets the same answer as an unknown one, even though model_config still
  // describes it.
  if (!m || !m->active) throw ApiError(kNotFound, "model " + model_id + " is not registered in this environment");
  if (m->refused) throw ApiError(kForbidden, "model " + model_id + " is not enabled for this account");

  std::string request_type = string_field(request, "request_type");
  if (request_type.empty()) throw ApiError(kInvalid, "request_type is required");
  // Accepts either a generation type or a capability name: "video" is used as it is, and
  // "image-to-video" is reduced to "video".
  std::string cli_type = (request_type == "image" || request_type == "video" || request_type == "audio" ||
                          request_type == "text")
                             ? request_type
                             : cli_type_of(request_type);
  if (cli_type.empty()) throw ApiError(kInvalid, "unsupported request_type \"" + request_type + "\"");

  std::string prompt = string_field(request, "prompt");
  auto images = string_list_field(request, "images");
  auto videos = string_list_field(request, "videos");
  std::string end_image = string_field(request, "end_image");
  std::string audio = string_field(request, "audio");
  // Joining the end image to the references before the loop and the row choice means it gets the
  // same URL check, and that an end image alone is enough to prefer an image-to-video row.
  if (!end_image.empty()) images.push_back(end_image);
  for (const auto& url : images) {
    if (!starts_with(url, "http://") && !starts_with(url, "https://")) {
      throw ApiError(kInvalid, "reference " + url + " is not an http(s) URL");
    }
  }

  std::string row_type = pick_row_type(*m, cli_type, request_type, !images.empty(), !videos.empty());
  if (row_type.empty()) {
    throw ApiError(kInvalid, "model " + model_id + " does not offer " + request_type + " generation");
  }
  // A capability named outright is chosen without regard to the references, so "image-to-text" can
  // arrive here with no image.
  if (row_type == "image-to-text" && images.empty()) throw ApiError(kInvalid, "image-to-text needs a reference image");
  if (row_type == "video-to-text" && videos.empty()) throw ApiError(kInvalid, "video-to-text needs a reference video");
  if (row_type == "video-dubbing" && videos.empty()) throw ApiError(kInvalid, "video-dubbing needs a reference video");
  // Any reference image, video or audio can stand in for the prompt.
  if (prompt.empty() && images.empty() && videos.empty() && audio.empty()) {
    throw ApiError(kInvalid, "prompt is required");
  }
  // Cannot stay null after the loop, because pick_row_type returns only names taken from this
  // model's rows. If a model listed the same type twice, the last row would be used.
  const Capability* cap = nullptr;
  for (const auto& c : m->capabilities) {
    if (c.model_type == row_type) cap = &c;
  }

  Json params = request.contains("params") && !request["params"].is_null() ? request["params"] : Json::object();
  if (!params.is_object()) throw ApiError(kInvalid, "params must be an object");
  if (const Json* props = lookup(cap->request_schema, "properties")) {
    // Walks the parameters that were given, so defaults are not checked, and a name the schema
    // does not list passes through untested.
    for (const auto& [name, value] : params.items()) {
      if (const Json* schema = lookup(*props, name.c_str())) check_param(name, *schema, value);
    }
    // A default satisfies the requirement. Parameter Zoo requires style and steps: steps may be
    // left out because it defaults to 20, while style has no default and must be sent. The stray 7
    // in that list is skipped because it is not a name.
    if (const Json* required = lookup(cap->request_schema, "required"); required && required->is_array()) {
      for (const auto& r : *required) {
        if (r.is_string() && !effective(*cap, params, r.get<std::string>().c_str())) {
          throw ApiError(kInvalid, "missing required parameter " + r.get<std::string>());
        }
      }
    }
  }

  double points = static_cast<double>(cap->pricing);
  if (cli_type == "video") {
    // Video rows are priced per 5 seconds. Seedance at 40 points costs 80 for 10 seconds, 160 for
    // 10 seconds in 1080p, and 20 for 5 seconds in 480p. A model without a resolution parameter is
    // not scaled by it unless the request supplies one.
    points *= number_param(*cap, params, "duration", 5.0) / 5.0;
    auto res = effective(*cap, params, "resolution");
    if (res && res->is_string() && *res == "1080p") points *= 2.0;
    if (res && res->is_string() && *res == "480p") points *= 0.5;
  } else if (cli_type == "audio") {
    // Every started 30 seconds counts in full: 45 seconds of Music is ceil(1.5) = 2 units of 12,
    // so 24 points.
    points *= std::ceil(number_param(*cap, params, "duration_seconds", 30.0) / 30.0);
  } else if (cli_type == "text") {
    // The integer division happens before the cast, so only full blocks of 2000 bytes add a point:
    // 1999 bytes add nothing, and 4500 bytes add 2, taking a 1-point llm row to 3.
    points += static_cast<double>(prompt.size() / 2000);
  }
  Price p;
  p.model = m;
  p.capability = cap;
  p.cli_type = cli_type;
  // Fractions round up, and a row with a price costs at least one point, while a row priced at 0
  // may stay free.
  p.required_points = std::max<int64_t>(cap->pricing > 0 ? 1 : 0, static_cast<int64_t>(std::ceil(points)));
  p.discount = cap->discount;
  // The sale price is worked out from this request, not copied from the row's discounted_points:
  // 10 seconds of Motion Pro need 200 points and come to 160 at 0.8. Without a discount the field
  // stays 0, which per_item reads as "charge the full price"; the minimum of 1 keeps a small sale
  // price from being read that way.
  if (cap->discount > 0 && cap->discount < 1) {
    p.discounted_points = std::max<int64_t>(1, std::llround(static_cast<double>(p.required_points) * cap->discount));
  }
  return p;
}

}  // namespace velmor::emulator
