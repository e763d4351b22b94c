// Rendering the main system prompt (include expansion, parse and execution,
// as every render does) against python3-jinja2 compiling and rendering the
// same expanded text in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "checked_run.h"
#include "jinja/oracle_test_support.h"
#include "prompts/entries.h"
#include "prompts/prompts.h"

namespace {

using vorlan::base::OrderedJson;

OrderedJson Vars(bool openai_plan) {
  if (!openai_plan) return OrderedJson::object();
  return {{"mode", "plan"}, {"isOpenAIModel", true}, {"currentDate", "2026-12-15"}};
}

OrderedJson Merged(const OrderedJson& vars) {
  OrderedJson merged = *vorlan::base::ParseOrderedJSON(vorlan::prompts::vexil::TheEntry().defaults);
  for (const auto& [k, v] : vars.items()) merged[k] = v;
  return merged;
}

void BM_RenderVexil(benchmark::State& state) {
  OrderedJson vars = Vars(state.range(0) != 0);
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = vorlan::prompts::Render("vexil", vars);
    if (!out) {
      state.SkipWithError(out.error().what());
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderVexil)->Arg(0)->Arg(1)->ArgName("openai_plan")->Unit(benchmark::kMicrosecond);

// Reports jinja2's time per render as this benchmark's time, and how many
// times faster ours is on the same input as the counter "ratio".
void BM_Jinja2RenderVexil(benchmark::State& state) {
  auto& oracle = vorlan::jinja::testing::Oracle::Shared();
  if (!oracle.Available()) {
    vorlan::bench::SkipUnavailable(state, "python3-jinja2 is not available");
    return;
  }
  OrderedJson vars = Vars(state.range(0) != 0);
  const auto& entry = vorlan::prompts::vexil::TheEntry();
  std::string expanded = vorlan::prompts::ResolveIncludes(entry, entry.template_text);
  double python = 0;
  double ours = 0;
  for (auto _ : state) {
    auto seconds = oracle.TimeRender(expanded, Merged(vars), 20);
    if (!seconds) {
      state.SkipWithError("python3-jinja2 failed");
      return;
    }
    python = *seconds;
    constexpr int kRuns = 200;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; i++) benchmark::DoNotOptimize(vorlan::prompts::Render("vexil", vars));
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRuns;
    state.SetIterationTime(python);
  }
  state.counters["jinja2_us"] = python * 1e6;
  state.counters["ours_us"] = ours * 1e6;
  state.counters["ratio"] = python / ours;
}
BENCHMARK(BM_Jinja2RenderVexil)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("openai_plan")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
