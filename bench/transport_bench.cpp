// Reading service answers: a typical envelope, and the cost of refusing an
// 8 MiB answer nested millions of levels deep before any tree is built.
#include <benchmark/benchmark.h>

#include <string>

#include "transport/rawjson.hpp"

namespace {

// Times the JSON parser on two kinds of answer: a flat envelope with a chosen number of tasks, and
// brackets nested millions deep. Both bodies are complete before timing starts, so only the parse
// is measured.
std::string envelope_of(size_t tasks) {
  std::string body = R"({"code":0,"message":"","data":{"tasks":[)";
  for (size_t i = 0; i < tasks; ++i) {
    if (i) body += ',';
    body += R"({"task_id":"t)" + std::to_string(i) +
            R"(","status":"succeeded","data":["https://cdn.example/a/)" + std::to_string(i) + R"(.png"]})";
  }
  return body + "]}}";
}

void BM_ParseAnswer(benchmark::State& state) {
  const std::string body = envelope_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velmor::transport::rawjson::parse(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseAnswer)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_RefuseDeepAnswer(benchmark::State& state) {
  // 4u << 20 is 4,194,304, so the two halves make 8,388,608 bytes; the brackets balance, leaving
  // depth as the only ground for refusal.
  const std::string body = std::string(4u << 20, '[') + std::string(4u << 20, ']');
  for (auto _ : state) benchmark::DoNotOptimize(velmor::transport::rawjson::parse(body));
  // Counts the whole body, even where parsing stops early.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_RefuseDeepAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
