#pragma once

// Ledgers shaped like the ones agents leave behind: requests of one to four
// items, each item written as pending_submit, submitted, polling and then
// succeeded (with its outputs) or failed, prompts with quotes, backslashes,
// line breaks and non-ASCII text. Lines average some 350 bytes.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "ledger/ledger.hpp"
#include "util/time.hpp"

namespace velmor::bench {

inline std::string sample_prompt(uint64_t n) {
  static const char* const kPieces[] = {
      "a lighthouse at dusk, ",
      "waves \"crashing\" on rocks, ",
      "1970s postcard\\film grain, ",
      "café terrace, crème brûlée, ",
      "8k, f/1.8, bokeh\n",
      "a cat 🐈 in a tiny hat 🎩, ",
      "風景, 桜の木, 夕焼け, ",
      "<no text> & no watermark, ",
  };
  std::string p;
  const uint64_t pieces = n % 3 == 0 ? 2 : 1;
  for (uint64_t i = 0; i < pieces; ++i) p += kPieces[(n + i * 3) % 8];
  return p;
}

// The client request id of request number `req`.
inline std::string request_id(uint64_t req) {
  char id[32];
  std::snprintf(id, sizeof id, "cli-%024llx", static_cast<unsigned long long>(req * 2654435761u));
  return id;
}

// The id of a task among the last of a sample ledger of `lines` lines (at
// least 1000): requests take ten lines on average.
inline std::string late_task_id(uint64_t lines) {
  uint64_t req = lines / 10 - 20;
  while (req % 10 == 9) --req;  // of the main endpoint
  return "task_" + std::to_string(req * 10);
}

// Writes a ledger of about `lines` lines to `file` (replacing it) and returns
// the number of lines written.
inline uint64_t write_sample_ledger(const std::filesystem::path& file, uint64_t lines) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) throw std::runtime_error("cannot create " + file.string());
  uint64_t written = 0;
  auto put = [&](const ledger::Record& r) {
    std::string line = ledger::encode_line(r);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    ++written;
  };
  for (uint64_t req = 0; written < lines; ++req) {
    ledger::Record base;
    base.record_version = 1;
    base.endpoint = req % 10 == 9 ? "https://api.velmor.cn" : "https://api.velmor.ai";
    base.client_request_id = request_id(req);
    base.state = ledger::kPendingSubmit;
    base.model_id = req % 2 ? "flux-2/pro" : "kling/v2-master";
    base.request_type = req % 2 ? "image" : "video";
    base.prompt = sample_prompt(req);
    base.quantity = static_cast<int64_t>(1 + req % 4);
    base.user_id = "usr_7f3a9c2e";
    base.points_estimated = 12 + static_cast<int64_t>(req % 5) * 4;
    // One request every seven seconds from 2026-01-01 on.
    const std::string stamp = util::format_rfc3339_utc(util::UnixTime(std::chrono::seconds(1767225600 + req * 7)));
    base.created_at = stamp;
    base.updated_at = stamp;
    for (int64_t i = 0; i < base.quantity; ++i) {
      ledger::Record r = base;
      r.index = i;
      put(r);
    }
    for (int64_t i = 0; i < base.quantity; ++i) {
      ledger::Record r = base;
      r.index = i;
      r.task_id = "task_" + std::to_string(req * 10 + static_cast<uint64_t>(i));
      r.state = ledger::kSubmitted;
      put(r);
      r.state = ledger::kPolling;
      put(r);
      if ((req + static_cast<uint64_t>(i)) % 13 == 0) {
        r.state = ledger::kFailed;
        r.error = "content policy: the prompt was \"refused\" [E4001]";
      } else {
        r.state = ledger::kSucceeded;
        r.points_consumed = r.points_estimated;
        r.outputs = {{0, "https://cdn.velmor.ai/artifacts/" + r.task_id + "/0.png", ""}};
        if (req % 3 == 0) r.outputs[0].local_path = "/home/agent/out/" + r.task_id + "-0.png";
      }
      put(r);
    }
  }
  if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + file.string());
  return written;
}

}  // namespace velmor::bench
