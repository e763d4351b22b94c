// MarshalGo against nlohmann's dump on a ~1 MB value shaped like an MCP tool
// result: nested maps, many short strings with markup characters and
// non-ASCII text. The writer must stay close to dump's speed while producing
// Go's escaping; the parser, with its nesting limit, close to nlohmann's; the
// value skipper (a raw member's bytes found in a window item each request)
// well under nlohmann's accept, which checks the same grammar.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/json.h"
#include "base/json_string_scan.h"

namespace {

using vorlan::base::Json;

const Json& McpValue() {
  static const Json value = [] {
    Json items = Json::array();
    for (int i = 0; items.dump().size() < 1'000'000 && i < 100000; i += 1) {
      for (int k = 0; k < 100; ++k, ++i) {
        items.push_back({
            {"id", i},
            {"name", "item <" + std::to_string(i) + "> & co"},
            {"path", "/src/caf\u00e9/\u6587\u4ef6_" + std::to_string(i) + ".cc"},
            {"tags", {"a", "<b>", "\u00fcber", "x&y"}},
            {"score", i * 0.37},
            {"meta",
             {{"ok", i % 3 == 0},
              {"note", "\u65e5\u672c\u8a9e & <tag attr=\"v\"> \u2014 done"},
              {"line", "fn main() { println!(\"hi\"); }\n"},
              {"empty", Json::object()}}},
        });
      }
    }
    return Json{{"content", {{{"type", "text"}, {"text", "see structured content <below>"}}}},
                {"isError", false},
                {"structuredContent", {{"items", items}, {"total", items.size()}}}};
  }();
  return value;
}

void BM_MarshalGo(benchmark::State& state) {
  const Json& v = McpValue();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = vorlan::base::MarshalGo(v);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
  state.counters["output_bytes"] = double(bytes);
}
BENCHMARK(BM_MarshalGo)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  const Json& v = McpValue();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = v.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
  state.counters["output_bytes"] = double(bytes);
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// Both writers timed alternately in one loop, so the ratio is measured under
// the same machine load; ratio = MarshalGo time / dump time.
void BM_MarshalGoOverDumpRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Json& v = McpValue();
  Clock::duration go{}, dump{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = vorlan::base::MarshalGo(v);
    auto t1 = Clock::now();
    std::string b = v.dump();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    go += t1 - t0;
    dump += t2 - t1;
  }
  state.counters["ratio"] = double(go.count()) / double(dump.count());
}
BENCHMARK(BM_MarshalGoOverDumpRatio)->Unit(benchmark::kMillisecond);

// ParseJSON (nlohmann's tree builder with the nesting count) against
// nlohmann's own parse of the same text, timed alternately in one loop;
// ratio = ParseJSON time / parse time.
void BM_ParseJSONOverNlohmannParseRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string text = McpValue().dump();
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = vorlan::base::ParseJSON(text);
    auto t1 = Clock::now();
    Json b = Json::parse(text);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
  state.counters["ratio"] = double(ours.count()) / double(theirs.count());
}
BENCHMARK(BM_ParseJSONOverNlohmannParseRatio)->Unit(benchmark::kMillisecond);

// SkipJSONValue against nlohmann's accept (a parse that builds nothing) of
// the same text, timed alternately in one loop; ratio = skip time / accept
// time.
void BM_SkipJSONValueOverAcceptRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string text = McpValue().dump();
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    size_t pos = 0;
    const bool skipped = vorlan::base::SkipJSONValue(text, pos);
    auto t1 = Clock::now();
    const bool accepted = Json::accept(text);
    auto t2 = Clock::now();
    if (!skipped || pos != text.size() || !accepted) state.SkipWithError("the text did not read whole");
    benchmark::DoNotOptimize(pos);
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
  state.counters["ratio"] = double(ours.count()) / double(theirs.count());
}
BENCHMARK(BM_SkipJSONValueOverAcceptRatio)->Unit(benchmark::kMillisecond);

}  // namespace
