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

// ours and theirs timed alternately in one loop, so the ratio is measured
// under the same machine load; ratio = ours' time / theirs'.
template <class Ours, class Theirs>
void AlternateRatio(benchmark::State& state, Ours ours, Theirs theirs) {
  using Clock = std::chrono::steady_clock;
  Clock::duration a{}, b{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    ours();
    auto t1 = Clock::now();
    theirs();
    auto t2 = Clock::now();
    a += t1 - t0;
    b += t2 - t1;
  }
  state.counters["ratio"] = double(a.count()) / double(b.count());
}

// MarshalGo against dump.
void BM_MarshalGoOverDumpRatio(benchmark::State& state) {
  const Json& v = McpValue();
  AlternateRatio(
      state, [&] { benchmark::DoNotOptimize(vorlan::base::MarshalGo(v)); },
      [&] { benchmark::DoNotOptimize(v.dump()); });
}
BENCHMARK(BM_MarshalGoOverDumpRatio)->Unit(benchmark::kMillisecond);

// ParseJSON (nlohmann's tree builder with the nesting count) against
// nlohmann's own parse of the same text.
void BM_ParseJSONOverNlohmannParseRatio(benchmark::State& state) {
  const std::string text = McpValue().dump();
  AlternateRatio(
      state, [&] { benchmark::DoNotOptimize(vorlan::base::ParseJSON(text)); },
      [&] { benchmark::DoNotOptimize(Json::parse(text)); });
  state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
}
BENCHMARK(BM_ParseJSONOverNlohmannParseRatio)->Unit(benchmark::kMillisecond);

// SkipJSONValue against nlohmann's accept (a parse that builds nothing) of
// the same text.
void BM_SkipJSONValueOverAcceptRatio(benchmark::State& state) {
  const std::string text = McpValue().dump();
  bool whole = true;
  AlternateRatio(
      state,
      [&] {
        size_t pos = 0;
        whole = vorlan::base::SkipJSONValue(text, pos) && pos == text.size() && whole;
        benchmark::DoNotOptimize(pos);
      },
      [&] { whole = Json::accept(text) && whole; });
  if (!whole) state.SkipWithError("the text did not read whole");
  state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
}
BENCHMARK(BM_SkipJSONValueOverAcceptRatio)->Unit(benchmark::kMillisecond);

}  // namespace
