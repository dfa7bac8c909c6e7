// Throughput of the text paths that see whole service answers: scrubbing an
// 8 MiB error body and writing large JSON documents.
#include <benchmark/benchmark.h>

#include "transport/redact.hpp"
#include "util/json.hpp"

namespace {

// Times secret redaction and JSON writing on inputs built once before the timed loop, so the
// figures leave out the cost of building them. Bodies are made of whole repeated units and can end
// up to one unit past the requested size, which is why throughput is counted from the body's real
// length.
std::string body_of(size_t size) {
  const std::string unit = R"({"password":"p1"} token=t2&x=1 Bearer b3 <html>lorem ipsum</html> )";
  std::string body;
  body.reserve(size + unit.size());
  while (body.size() < size) body += unit;
  return body;
}

void BM_RedactSecrets(benchmark::State& state) {
  const std::string body = body_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velmor::transport::redact_secrets(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_RedactSecrets)->Arg(64 << 10)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_JsonWriter(benchmark::State& state) {
  velmor::util::Json doc = velmor::util::Json::array();
  for (int i = 0; i < state.range(0); ++i) {
    // For i = 3 the row holds "t3", 3.5 and 3, so strings, fractions and integers are all written.
    doc.push_back({{"task_id", "t" + std::to_string(i)}, {"url", "https://x/a&b<c>"}, {"ratio", 0.5 + i}, {"n", i}});
  }
  for (auto _ : state) benchmark::DoNotOptimize(velmor::util::to_json(doc));
}
BENCHMARK(BM_JsonWriter)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
