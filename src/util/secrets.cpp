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

}  // namespace velmor::util
