// Upload tickets and the emulator's own object storage.
#include <algorithm>
#include <cctype>

#include "artifacts.hpp"
#include "errors.hpp"
#include "state.hpp"

namespace velmor::emulator {
namespace {

// The limit is 104857600 bytes, a number the size error in upload_tickets spells out as text, so
// change both together.
constexpr int64_t kMaxUploadSize = 100LL * 1024 * 1024;
// That is 68719476736 bytes, an 11-digit number, so the 12-digit limit in pattern_size does not
// cut it off.
constexpr uint64_t kMaxPatternSize = 64ULL << 30;
constexpr std::string_view kSigningKey = "velmor-emulator-storage-key-v1";

struct UploadType {
  const char* content_type;
  const char* extension;
};

// The list decides which types get a ticket and is also sent back as allowed_types, in this order.
// Each extension appears once, so two types never share a storage key.
constexpr UploadType kUploadTypes[] = {
    {"image/png", ".png"},        {"image/jpeg", ".jpg"},        {"image/webp", ".webp"},
    {"image/gif", ".gif"},        {"image/bmp", ".bmp"},         {"image/tiff", ".tiff"},
    {"image/heic", ".heic"},      {"image/avif", ".avif"},       {"video/mp4", ".mp4"},
    {"video/quicktime", ".mov"},  {"video/webm", ".webm"},       {"video/x-m4v", ".m4v"},
    {"video/x-matroska", ".mkv"}, {"audio/mpeg", ".mp3"},        {"audio/wav", ".wav"},
    {"audio/mp4", ".m4a"},        {"audio/aac", ".aac"},         {"audio/flac", ".flac"},
    {"audio/ogg", ".ogg"}};

// The match is exact and case-sensitive. The result points into the constant table and stays
// valid; null means the type is not accepted.
const UploadType* upload_type(const std::string& content_type) {
  for (const auto& t : kUploadTypes) {
    if (content_type == t.content_type) return &t;
  }
  return nullptr;
}

// upload_tickets signs with this and storage_put recomputes it, so the layout must stay the same
// for both. The expiry is signed as text, so changing the key or any digit of the expiry breaks
// the match.
std::string signature(const std::string& key, const std::string& expires) {
  return to_hex(hmac_sha256(kSigningKey, "PUT\n" + key + "\n" + expires));
}

// Reduces a header such as "Image/PNG ; q=1" to "image/png" so that it can be compared with the
// table's lower-case types.
std::string media_type(const std::string& content_type) {
  std::string t = to_lower(content_type.substr(0, content_type.find(';')));
  // If only blanks are left, find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
  // string is erased.
  t.erase(t.find_last_not_of(" \t") + 1);
  return t;
}

State::StorageAnswer storage_error(int status, const std::string& code, const std::string& message) {
  State::StorageAnswer a;
  a.status = status;
  a.content_type = "application/xml";
  a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
           "</Message></Error>\n";
  return a;
}

// Upper-case digits are refused because the digest becomes part of the storage key and is later
// compared as plain text.
bool is_md5(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

// "artifacts/<task id>/<index><extension>"
bool split_artifact_key(const std::string& key, std::string& task_id, std::string& file) {
  constexpr std::string_view prefix = "artifacts/";
  if (!starts_with(key, prefix)) return false;
  auto slash = key.find('/', prefix.size());
  if (slash == std::string::npos) return false;
  // "artifacts/t1/0.png" gives "t1" and "0.png". The outputs are written only on success.
  task_id = key.substr(prefix.size(), slash - prefix.size());
  file = key.substr(slash + 1);
  return true;
}

// The size is read from the key itself: "large/1048576.bin" means 1048576 bytes, with nothing
// stored.
std::optional<uint64_t> pattern_size(const std::string& key) {
  constexpr std::string_view prefix = "large/";
  if (!starts_with(key, prefix) || key.size() <= prefix.size() + 4 || key.substr(key.size() - 4) != ".bin") {
    return std::nullopt;
  }
  std::string digits = key.substr(prefix.size(), key.size() - prefix.size() - 4);
  // Twelve digits always fit in 64 bits, so stoull below cannot throw.
  if (digits.empty() || digits.size() > 12 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  uint64_t n = std::stoull(digits);
  // Zero is refused because a pattern_size of 0 in StorageAnswer marks an ordinary body.
  if (n == 0 || n > kMaxPatternSize) return std::nullopt;
  return n;
}

}  // namespace

nlohmann::json State::upload_tickets(const std::string& user_id, const Json& request, const std::string& base_url) {
  if (!request.is_object() || !request.contains("files") || !request["files"].is_array() ||
      request["files"].empty()) {
    throw ApiError(kInvalid, "files is required");
  }
  if (request["files"].size() > 10) throw ApiError(kInvalid, "at most 10 files per ticket request");
  std::lock_guard lk(mu_);
  Json tickets = Json::array();
  for (const auto& file : request["files"]) {
    if (!file.is_object()) throw ApiError(kInvalid, "each file must be an object");
    std::string md5 = string_field(file, "md5");
    std::string content_type = string_field(file, "content_type");
    int64_t size = int_field(file, "size");
    if (!is_md5(md5)) throw ApiError(kInvalid, "md5 must be 32 lower-case hexadecimal digits");
    const UploadType* type = upload_type(content_type);
    if (!type) throw ApiError(kInvalid, "content type \"" + content_type + "\" is not accepted");
    if (size <= 0 || size > kMaxUploadSize) throw ApiError(kInvalid, "size must be between 1 and 104857600 bytes");
    // The same user and content always give the same key, for example "uploads/u_10001/<md5>.png".
    std::string key = "uploads/" + user_id + "/" + md5 + type->extension;
    auto expires_at = Clock::now() + std::chrono::seconds(config_.upload_ticket_ttl_seconds);
    std::string expires = std::to_string(unix_seconds(expires_at));
    // A repeated request replaces the ticket under that key. URLs handed out earlier keep their
    // own signed expiry but are checked against the new ticket's size.
    tickets_[key] = {user_id, md5, content_type, size, expires_at};
    tickets.push_back({{"md5", md5},
                       {"key", key},
                       {"upload_url", base_url + "/storage/" + key + "?expires=" + expires +
                                          "&signature=" + signature(key, expires)},
                       {"url", base_url + "/storage/" + key},
                       {"method", "PUT"},
                       {"content_type", content_type},
                       {"size", size},
                       {"expires_at", rfc3339(expires_at)}});
  }
  Json allowed = Json::array();
  for (const auto& t : kUploadTypes) allowed.push_back(t.content_type);
  return {{"tickets", tickets}, {"max_size", kMaxUploadSize}, {"allowed_types", allowed}};
}

State::StorageAnswer State::storage_put(const std::string& key, const httplib::Params& query,
                                        const std::string& content_type, const std::string& body) {
  auto param = [&](const char* name) {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  std::string expires = param("expires");
  std::string sig = param("signature");
  if (expires.empty() || sig.empty()) return storage_error(403, "AccessDenied", "the upload URL is not signed");
  // This comes before the expiry is parsed, so a changed expiry is turned away as a bad signature.
  if (!constant_time_equal(sig, signature(key, expires))) {
    return storage_error(403, "SignatureDoesNotMatch", "the signature does not match the upload URL");
  }
  int64_t expires_at = 0;
  try {
    expires_at = std::stoll(expires);
  } catch (const std::exception&) {
    return storage_error(403, "AccessDenied", "the upload URL carries a bad expiry");
  }
  // The URL stops working in the expiry second itself: with expires=1000, 999 passes and 1000 does
  // not.
  if (unix_seconds(Clock::now()) >= expires_at) return storage_error(403, "AccessDenied", "the upload URL has expired");

  std::lock_guard lk(mu_);
  // A good signature is not enough, since the type, size and digest to check against are kept only
  // in the ticket.
  auto it = tickets_.find(key);
  if (it == tickets_.end()) return storage_error(403, "AccessDenied", "no upload was signed for this key");
  const UploadTicket& ticket = it->second;
  if (media_type(content_type) != ticket.content_type) {
    return storage_error(403, "SignatureDoesNotMatch", "the content type differs from the signed one");
  }
  if (static_cast<int64_t>(body.size()) != ticket.size) {
    return storage_error(400, "IncompleteBody", "the body size differs from the signed size");
  }
  std::string md5 = md5_hex(body);
  if (md5 != ticket.md5) return storage_error(400, "BadDigest", "the body does not match the signed MD5 digest");
  // The ticket is kept, so the same URL can upload again until it expires.
  objects_[key] = {ticket.content_type, body, md5};
  // A removal mark outranks a stored object, so without this a new upload to a removed key would
  // still answer 404.
  removed_.erase(key);
  StorageAnswer a;
  a.etag = "\"" + md5 + "\"";
  return a;
}

bool State::object_exists_locked(const std::string& key) const {
  // Patterns and artifacts have no entry in objects_ to delete, so this mark is the only thing
  // that can hide them.
  if (removed_.count(key)) return false;
  if (objects_.count(key) || pattern_size(key)) return true;
  std::string task_id, file;
  if (!split_artifact_key(key, task_id, file)) return false;
  auto it = tasks_.find(task_id);
  // A succeeded task that is not text has exactly one artifact, at index 0.
  return it != tasks_.end() && it->second.status == "succeeded" && it->second.cli_type != "text" &&
         file == "0" + artifact_extension(it->second.cli_type);
}

// The lock covers only the lookup. The task id and type are copied out so that the media is built
// without holding up other requests.
State::StorageAnswer State::storage_get(const std::string& key) {
  std::string cli_type, seed;
  {
    std::lock_guard lk(mu_);
    if (!object_exists_locked(key)) return storage_error(404, "NoSuchKey", "the object does not exist");
    if (auto it = objects_.find(key); it != objects_.end()) {
      StorageAnswer a;
      a.content_type = it->second.content_type;
      a.body = it->second.data;
      a.etag = "\"" + it->second.md5 + "\"";
      return a;
    }
    if (auto n = pattern_size(key)) {
      StorageAnswer a;
      a.content_type = "application/octet-stream";
      // The body stays empty; the caller has to produce this many bytes.
      a.pattern_size = *n;
      return a;
    }
    std::string file;
    // The result can be ignored: the key exists and is neither an object nor a pattern, so it must
    // be an artifact of a known task. The lock is still held, so at() below finds it.
    split_artifact_key(key, seed, file);
    cli_type = tasks_.at(seed).cli_type;
  }
  StorageAnswer a;
  if (cli_type == "video") {
    a.content_type = "video/mp4";
    a.body = make_mp4(seed);
  } else if (cli_type == "audio") {
    a.content_type = "audio/wav";
    a.body = make_wav(seed);
  } else {
    a.content_type = "image/png";
    a.body = make_png(seed);
  }
  a.etag = "\"" + md5_hex(a.body) + "\"";
  return a;
}

bool State::remove_object(const std::string& key) {
  std::lock_guard lk(mu_);
  // Must be read before the mark is set, or the answer would always be false. Unknown keys are
  // marked too, which hides an artifact that a running task produces later.
  bool existed = object_exists_locked(key);
  objects_.erase(key);
  removed_.insert(key);
  return existed;
}

}  // namespace velmor::emulator
