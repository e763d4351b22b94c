// FormatToolResult of a ~1 MB MCP tool result (the JSON fallback) against
// nlohmann's dump of the same value. The fallback has to write Go's escaping
// and tell records from maps while staying near dump's speed, writing from
// the result itself (no copy of it). Target: ratio at most 1.0. Each
// benchmark first checks what it times: the formatter's full text is the
// base package's Go writer's text of the value and reads back as the value,
// and the tool result is that text cut at the cap with its note; a
// mismatch fails the program.
#include <benchmark/benchmark.h>

#include <chrono>

#include "agent/formatter/formatter.h"
#include "base/json.h"

namespace {

using vorlan::agent::formatter::FormatToolResult;
using vorlan::base::Json;

// An MCP "tools/call" answer: text content blocks plus structured content
// of issue-like entries, nested maps and many short strings with markup
// and non-ASCII text.
const Json& mcpResult() {
  static const Json value = [] {
    Json issues = Json::array();
    size_t approx = 0;
    for (int i = 0; approx < 1'050'000; ++i) {
      Json issue = {
          {"number", i},
          {"title", "Crash in <Parser> & lexer #" + std::to_string(i)},
          {"author", {{"login", "d\u00e9v" + std::to_string(i % 97)}, {"site_admin", i % 11 == 0}}},
          {"labels", {"bug", "p<1>", "\u30d0\u30b0", "needs&triage"}},
          {"body", "Steps: run `make` \u2192 see \"error\" <stderr>\n\u00c9chec \u2014 \u5931\u8d25\t" +
                       std::to_string(i)},
          {"reactions", {{"+1", i % 5}, {"heart", i % 3}, {"ratio", (i % 7) * 0.25}}},
          {"closed", i % 2 == 0},
          {"assignees", Json::array()},
      };
      approx += 330;
      issues.push_back(std::move(issue));
    }
    return Json{{"content", {{{"type", "text"}, {"text", "Found issues <see structured content>"}}}},
                {"isError", false},
                {"structuredContent", {{"issues", std::move(issues)}, {"total_count", 123456}}}};
  }();
  return value;
}

// Empty when the formatter's text of v is right, else what is wrong.
std::string CheckFormatter(const Json& v) {
  auto full = vorlan::agent::formatter::MarshalResult(v);
  if (!full) return "the formatter refused the value: " + full.error().Message();
  auto go = vorlan::base::MarshalGo(v);
  if (!go || *go != *full) return "the formatter's text differs from Go's encoding of the value";
  auto back = vorlan::base::ParseJSON(*full);
  if (!back || *back != v) return "the formatter's text does not read back as the value";
  constexpr size_t kCap = 200000;
  const std::string want = full->substr(0, kCap) + "\n\n[Output truncated at 200000 chars]";
  if (FormatToolResult("mcp_github_search_issues", v) != want) return "the tool result is not the text cut at its cap";
  return "";
}

bool Checked(benchmark::State& state, const Json& v) {
  static const std::string failure = CheckFormatter(v);
  if (failure.empty()) return true;
  state.SkipWithError(failure.c_str());
  return false;
}

void BM_FormatToolResultJSON(benchmark::State& state) {
  const Json& v = mcpResult();
  if (!Checked(state, v)) return;
  for (auto _ : state) {
    std::string out = FormatToolResult("mcp_github_search_issues", v);
    benchmark::DoNotOptimize(out);
  }
  state.counters["input_json_bytes"] = double(v.dump().size());
}
BENCHMARK(BM_FormatToolResultJSON)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  const Json& v = mcpResult();
  if (!Checked(state, v)) return;
  for (auto _ : state) {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// Both timed alternately in one loop, under the same machine load;
// ratio = FormatToolResult time / dump time.
void BM_FormatOverDumpRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Json& v = mcpResult();
  if (!Checked(state, v)) return;
  Clock::duration ours{}, dump{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string a = FormatToolResult("mcp_github_search_issues", v);
    auto t1 = Clock::now();
    std::string b = v.dump();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    ours += t1 - t0;
    dump += t2 - t1;
  }
  state.counters["ratio"] = double(ours.count()) / double(dump.count());
}
BENCHMARK(BM_FormatOverDumpRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
