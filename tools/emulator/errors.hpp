#pragma once

#include <stdexcept>
#include <string>

namespace velmor::emulator {

// A refusal of a service operation: becomes the answer envelope's code and
// message, with the HTTP status that belongs to the code.
class ApiError : public std::runtime_error {
 public:
  ApiError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

inline constexpr int kInvalid = 40001;
inline constexpr int kUnauthenticated = 40101;
inline constexpr int kForbidden = 40301;
inline constexpr int kNotFound = 40401;
inline constexpr int kConflict = 40901;
inline constexpr int kServerError = 50001;
inline constexpr int kPointsInsufficient = 60001;
inline constexpr int kTeamPointsInsufficient = 60002;
inline constexpr int kContentViolation = 60004;
inline constexpr int kGenerationFailed = 60005;

// 4xxxx and 5xxxx codes answer with their HTTP family; the 6xxxx business
// outcomes travel in a 200 answer, as the hosted service does.
inline int http_status_for(int code) {
  switch (code) {
    case kInvalid: return 400;
    case kUnauthenticated: return 401;
    case kForbidden: return 403;
    case kNotFound: return 404;
    case kConflict: return 409;
    case kServerError: return 500;
    default: break;
  }
  int family = code / 100;
  if (family >= 400 && family < 600) return family;
  return 200;
}

}  // namespace velmor::emulator
