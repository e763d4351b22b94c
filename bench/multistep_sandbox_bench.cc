// The script sandbox's cost: a numeric loop of 10^8 iterations and a
// string-building loop in our sandbox (count hook, budget allocator,
// guarded libraries) against the lua5.2 interpreter running the same code
// in the same run, plain and with a count hook (see againstPeer); and the
// start of a run with 200 tool definitions, with the catalogue kept between
// runs against building it every run.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <string>

#include "checked_run.h"
#include "paired.h"
#include "tools/definition.h"
#include "tools/multistep/multistep.h"

namespace {

namespace ms = vorlan::tools::multistep;
using vorlan::tools::Json;

const char* const kNumeric = "local s = 0 for i = 1, 1e8 do s = s + i % 7 end return s";
const char* const kStrings =
    "local t = {} for i = 1, 2e6 do t[#t + 1] = string.format('%d:', i) .. string.rep('x', i % 16) "
    "end "
    "local s = table.concat(t) return #s";

// The plain interpreter running body, with a count hook every 1000
// instructions first when hooked; false when it did not run.
bool runPeer(const std::string& body, bool hooked) {
  const std::string hook = hooked ? "debug.sethook(function() end, '', 1000) " : "";
  const std::string cmd = "lua5.2 -e \"" + hook + "local function f() " + body + " end f()\"";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char buf[256];
  while (fread(buf, 1, sizeof buf, p) > 0) {
  }
  return pclose(p) == 0;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double childrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Timed {
  double wall = 0, cpu = 0;
};

// Ours and two peers take turns in one loop, ours first and last by turns:
// the plain interpreter, and the interpreter with a count hook every 1000
// instructions, as the sandbox must have to end a script on time. A count
// hook alone makes the interpreter decrement a counter at every
// instruction, which costs lua5.2 itself about a tenth of a tight loop's
// time, so the sandbox's own cost (its hook's work, budget allocator and
// guarded libraries) is what it adds over the hooked peer: ratio_hooked,
// the median of the pairs' ours / hooked, target at most 1.1. ratio is the
// same against the plain interpreter. Every side is timed by the wall clock
// from here (a peer's process start, about a millisecond, is in its
// figure); cpu_ratio and cpu_ratio_hooked are the same of the processor
// time each spent (the script runs on this thread; a peer's is its shell's
// and its own). Both sides run on one processor each, so on a machine
// loaded past its processors a wall pair measures the share the scheduler
// gave each as much as the work: there cpu_ratio_hooked is the figure that
// holds the target.
void againstPeer(benchmark::State& state, const char* script) {
  ms::RunEnv env;
  env.listDefs = [] { return std::vector<vorlan::tools::ToolDefinition>{}; };
  env.exec = [](const vorlan::base::Context&, const std::string&,
                const Json&) -> vorlan::base::Result<Json> { return Json(); };
  vorlan::bench::Pairs plain, hooked, plainCpu, hookedCpu;
  std::string failed;
  bool peerRan = true;
  auto ours = [&] {
    Timed t;
    const double c0 = threadCpuSeconds();
    t.wall = vorlan::bench::TimeOf([&] {
      auto r = ms::RunScript(env, script, 0, 8);
      if (!r || !r->Success) failed = r ? r->Error : r.error().Message();
    });
    t.cpu = threadCpuSeconds() - c0;
    return t;
  };
  auto peer = [&](bool withHook) {
    Timed t;
    const double c0 = childrenCpuSeconds();
    t.wall = vorlan::bench::TimeOf([&] { peerRan = peerRan && runPeer(script, withHook); });
    t.cpu = childrenCpuSeconds() - c0;
    return t;
  };
  for (auto _ : state) {
    Timed o, p, h;
    if (plain.OursFirst()) {
      o = ours();
      p = peer(false);
      h = peer(true);
    } else {
      h = peer(true);
      p = peer(false);
      o = ours();
    }
    if (!failed.empty()) return state.SkipWithError(failed.c_str());
    if (!peerRan) return vorlan::bench::SkipUnavailable(state, "lua5.2 did not run (scripts/setup installs it)");
    state.SetIterationTime(o.wall);
    plain.Add(o.wall, p.wall);
    hooked.Add(o.wall, h.wall);
    plainCpu.Add(o.cpu, p.cpu);
    hookedCpu.Add(o.cpu, h.cpu);
  }
  plain.Report(state, "lua5.2");
  state.counters["hooked_ms"] = hooked.PeerMedian() * 1e3;
  state.counters["ratio_hooked"] = hooked.Ratio();
  state.counters["cpu_ratio"] = plainCpu.Ratio();
  state.counters["cpu_ratio_hooked"] = hookedCpu.Ratio();
}

void BM_NumericLoopAgainstLua52(benchmark::State& state) { againstPeer(state, kNumeric); }
void BM_StringBuildingAgainstLua52(benchmark::State& state) { againstPeer(state, kStrings); }

std::vector<vorlan::tools::ToolDefinition> manyDefinitions() {
  std::vector<vorlan::tools::ToolDefinition> defs;
  for (int i = 0; i < 200; ++i) {
    Json props = {
        {"path", {{"type", "string"}, {"description", "A path of the workspace to look at"}}},
        {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}}},
        {"mode", {{"type", "string"}, {"enum", {"fast", "full", "lines"}}}}};
    defs.push_back(vorlan::tools::DefineTool(
        "tool_" + std::to_string(i),
        "Does one thing of the workspace, described at some length so that "
        "the definition is about as long as a real one.",
        vorlan::tools::ObjectSchema(props, Json::array({"path"})), true));
  }
  return defs;
}

void runStart(benchmark::State& state, bool keepCatalog) {
  const auto defs = manyDefinitions();
  ms::Catalog catalog;
  ms::RunEnv env;
  env.listDefs = [&defs] { return defs; };
  env.exec = [](const vorlan::base::Context&, const std::string&,
                const Json&) -> vorlan::base::Result<Json> { return Json(); };
  env.catalog = keepCatalog ? &catalog : nullptr;
  for (auto _ : state) {
    auto r = ms::RunScript(env, "return 1", 5'000'000'000, 8);
    benchmark::DoNotOptimize(r);
  }
}

void BM_RunStart200ToolsCatalogueKept(benchmark::State& state) { runStart(state, true); }
void BM_RunStart200ToolsCatalogueEveryRun(benchmark::State& state) { runStart(state, false); }

}  // namespace

BENCHMARK(BM_NumericLoopAgainstLua52)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringBuildingAgainstLua52)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunStart200ToolsCatalogueKept)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunStart200ToolsCatalogueEveryRun)->Unit(benchmark::kMicrosecond);
