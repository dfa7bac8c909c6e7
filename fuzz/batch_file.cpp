// A batch file: any content reads into checked lines or fails with the
// program's own error, before anything is sent. The ports are the least a
// read needs: an empty ledger in a scratch folder, no team, and a service
// client nobody listens behind (reading never calls it).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "api/client.hpp"
#include "fuzz_files.hpp"
#include "gen/batch.hpp"
#include "ledger/ledger.hpp"
#include "transfer/downloader.hpp"
#include "transport/client.hpp"
#include "util/error.hpp"

namespace {

velmor::util::WallTime fixed_now() { return velmor::util::WallTime(std::chrono::seconds(1'800'000'000)); }

struct Ports {
  velmor::api::Client client{velmor::transport::Client(velmor::transport::ClientParts{
      .base_url = "http://127.0.0.1:9",
      .http = std::make_shared<velmor::transport::HttpClient>(std::chrono::seconds(1)),
      .sleep = [](const velmor::util::Context&, velmor::util::Duration) {},
  })};
  velmor::ledger::Ledger ledger{scratch_home() / "tasks.jsonl", fixed_now};
  velmor::transfer::Downloader downloader;
  velmor::gen::BatchPorts batch{
      .ports = {.endpoint = "http://127.0.0.1:9",
                .client = client,
                .ledger = ledger,
                .request_locks = scratch_home() / "locks",
                .downloader = downloader,
                .now = fixed_now},
      .billing_team = [](const std::string&) { return std::make_pair(std::string(), std::string()); },
  };
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Ports ports;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)velmor::gen::read_batch(text, ports.batch);
  } catch (const velmor::util::Error&) {
  }
  return 0;
}
