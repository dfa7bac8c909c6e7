#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "transport/http.hpp"
#include "util/context.hpp"
#include "util/duration.hpp"
#include "util/notify.hpp"

namespace velmor::transfer {

// The largest artifact a download saves.
inline constexpr int64_t kMaxArtifactBytes = int64_t{512} << 20;
// A download, upload or check during which no byte moves for this long fails.
inline constexpr util::Duration kDefaultIdleLimit = std::chrono::seconds(60);
// A download, upload or check slower than this on average for this long
// counts as stalled: a trickle of bytes never trips the idle limit.
inline constexpr transport::SpeedFloor kDefaultSpeedFloor{1024, std::chrono::seconds(60)};
// The overall limit of the client a Downloader makes for itself.
inline constexpr util::Duration kTransferTimeout = std::chrono::seconds(600);

// Whether the text, trimmed, is an http or https URL with a host: an output
// to download rather than an inline result.
bool is_fetchable(std::string_view text);

// The extension a saved artifact takes from its URL: the last "." of the
// path's last segment to the end, in lower case; ".bin" when there is none,
// it is longer than 6 bytes, holds anything but ASCII letters and digits
// after the dot, or the URL does not parse.
std::string url_extension(std::string_view url);

// "<prefix>-<index><extension of url>", the name an artifact is saved under.
std::string file_name(std::string_view prefix, int index, std::string_view url);

// "<prefix>-<index>.txt", the name an inline text result is saved under.
std::string inline_file_name(std::string_view prefix, int index);

// Follows the bytes of each download and upload as they move (a progress
// bar on a terminal): `update` with the file's name, the bytes moved and the
// total (-1 when unknown); `end` once the transfer is over, however it
// ended, before the line that reports it.
struct Meter {
  std::function<void(std::string_view name, int64_t done, int64_t total)> update;
  std::function<void()> end;
};

// Moves bytes between the local disk and the storage URLs the service hands
// out: saves artifacts and inline results into an output folder and makes
// the uploader's PUT and HEAD requests. Every request follows redirects to
// any http or https URL and carries the program's User-Agent. Failures are
// util::Error: a network failure is transport::NetworkError, an interrupt
// util::Cancelled.
class Downloader {
 public:
  // Without a client, one with a 600-second limit is made on first use.
  explicit Downloader(std::shared_ptr<transport::HttpClient> http = nullptr, util::Notify notify = {},
                      util::Duration idle_limit = kDefaultIdleLimit, int64_t max_artifact_bytes = kMaxArtifactBytes);

  // Saves the artifact at `url` as folder/file_name(prefix, index, url) and
  // returns that path. A non-empty regular file already there counts as
  // saved and nothing is requested; anything else by that name (a link
  // included) is replaced. A download also removes the temporaries that
  // killed runs left in the folder more than an hour ago.
  std::filesystem::path fetch(const util::Context& ctx, const std::filesystem::path& folder, std::string_view prefix,
                              int index, const std::string& url);

  // Saves inline result text as folder/inline_file_name(prefix, index), with
  // a line feed added when it does not end in one.
  std::filesystem::path write_inline(const std::filesystem::path& folder, std::string_view prefix, int index,
                                     std::string_view content);

  // PUTs `size` bytes of the file (or of the open descriptor, which stays the
  // caller's, from its first byte) with that Content-Length and
  // Content-Type, and returns the answer's status without judging it.
  // `name` is what the meter and a read error call the descriptor's file.
  int put(const util::Context& ctx, const std::string& url, const std::string& content_type, int64_t size,
          const std::filesystem::path& file);
  int put(const util::Context& ctx, const std::string& url, const std::string& content_type, int64_t size, int fd,
          const std::string& name = "request body");

  // Sends a HEAD request and returns the answer's status.
  int head(const util::Context& ctx, const std::string& url);

  void set_meter(Meter meter) { meter_ = std::move(meter); }
  void set_speed_floor(transport::SpeedFloor floor) { speed_floor_ = floor; }

 private:
  transport::HttpClient& client();
  void notify(const std::string& line) const;
  transport::HttpRequest request(const std::string& method, const std::string& url) const;
  transport::HttpResponse send(const util::Context& ctx, const transport::HttpRequest& req);
  int put_body(const util::Context& ctx, const std::string& url, const std::string& content_type, int64_t size,
               int fd, const std::string& label, const std::string& name);

  std::shared_ptr<transport::HttpClient> http_;
  util::Notify notify_;
  Meter meter_;
  util::Duration idle_limit_;
  int64_t max_artifact_bytes_;
  transport::SpeedFloor speed_floor_ = kDefaultSpeedFloor;
};

}  // namespace velmor::transfer
