#include "util/secrets.hpp"

#include <algorithm>

#include "util/form.hpp"
#include "util/json.hpp"

namespace velmor::util {

void Secrets::keep(std::string form) {
  if (form.size() < kMinLength) return;
  if (std::find(forms_.begin(), forms_.end(), form) != forms_.end()) return;
  // Longest first, so that a secret holding another is replaced whole.
  auto at = std::find_if(forms_.begin(), forms_.end(), [&](const std::string& f) { return f.size() < form.size(); });
  forms_.insert(at, std::move(form));
}

void Secrets::add(std::string_view secret) {
  if (secret.size() < kMinLength) return;
  std::string quoted = to_json(Value(std::string(secret)), false);
  std::lock_guard lock(mu_);
  keep(std::string(secret));
  keep(quoted.substr(1, quoted.size() - 2));
  keep(query_escape(secret));
}

std::string Secrets::redact(std::string text) const {
  static constexpr std::string_view kMark = "[REDACTED]";
  std::lock_guard lock(mu_);
  for (const auto& form : forms_) {
    for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + kMark.size())) {
      text.replace(at, form.size(), kMark);
    }
  }
  return text;
}

size_t Secrets::redactable_prefix(std::string_view text) const {
  std::lock_guard lock(mu_);
  if (forms_.empty()) return text.size();
  // A secret that starts early enough to be whole in `text` is seen now;
  // one starting later may end in the next piece.
  const size_t longest = forms_.front().size();
  if (text.size() < longest) return 0;
  size_t cut = text.size() - (longest - 1);
  // No secret may straddle the cut: pull it back to the start of any that
  // does, until none does.
  for (bool moved = true; moved && cut > 0;) {
    moved = false;
    for (const auto& form : forms_) {
      const size_t from = cut > form.size() - 1 ? cut - (form.size() - 1) : 0;
      for (size_t at = text.find(form, from); at != std::string_view::npos && at < cut; at = text.find(form, at + 1)) {
        if (at + form.size() > cut) {
          cut = at;
          moved = true;
          break;
        }
      }
    }
  }
  return cut;
}

}  // namespace velmor::util
