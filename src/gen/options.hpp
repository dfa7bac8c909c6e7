#pragma once

#include <string>
#include <vector>

#include "util/duration.hpp"

namespace velmor::gen {

// What one generate command line asks for, as typed.
struct GenOptions {
  std::string request_type;  // image, video, audio or text
  std::string model_id;
  std::string prompt;
  std::vector<std::string> images;
  std::string end_image;
  std::vector<std::string> videos;
  std::string audio;
  std::vector<std::string> params;
  std::vector<std::string> params_json;
  int quantity = 1;
  std::string team;
  util::Duration wait{0};
  bool wait_set = false;  // --wait given, with or without a value
  std::string output_dir;
  bool no_download = false;
  bool dry_run = false;
  bool strict_model = false;
  bool refresh = false;
  std::string client_request_id;  // --client-request-id; a fresh one is made when not given
  bool client_request_id_given = false;
  bool allow_duplicate = false;  // submit even when the same request's outcome is unknown
  // An agent's call: an identical request being submitted under another id
  // is refused too, since the agent can collect that one instead.
  bool refuse_in_flight_duplicate = false;
};

inline constexpr int kMaxQuantity = 9;
// How long --wait waits when given bare, as zero or as less.
inline constexpr util::Duration kDefaultWait = std::chrono::seconds(600);
// The length a chosen client request id may have.
inline constexpr size_t kMinRequestIdLength = 8;
inline constexpr size_t kMaxRequestIdLength = 64;

}  // namespace velmor::gen
