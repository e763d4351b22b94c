// A saved thread's timeline (LoadThreadTimeline: the session's journal
// read and stitched by the session store, every item converted and
// estimated, the plan, the timestamps and the tool-block labels) of a
// session with 10,000 window items, saved in one go (so its journal is one
// record), against `jq '.items | length'` on the same context.jsonl, timed
// in the same iteration: "ratio" is ours over jq's. The benchmark fails
// unless jq counts the 10,000 items and the timeline holds a row for each
// and one for the plan.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "agent/events/event_bus.h"
#include "agent/window/window_items.h"
#include "agent/window/window_save_payload.h"
#include "base/clock.h"
#include "base/json.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
namespace sp = vorlan::telemetry::sessionpersist;
using Clock = std::chrono::steady_clock;
using vorlan::base::OrderedJson;

constexpr int kItems = 10000;
const char* kSessionID = "desktop_bench_timeline";

// The items of a long working session: a user request, then rounds of a
// reasoning summary, a tool call, its output and an assistant message.
vorlan::agent::Window BenchWindow() {
  vorlan::agent::Window w;
  for (int i = 0; w.size() < static_cast<size_t>(kItems); ++i) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:
        w.push_back(vorlan::agent::WindowItem::Built(OrderedJson{
            {"id", "u" + n}, {"role", "user"},
            {"content", OrderedJson::array({{{"type", "input_text"}, {"text", "please look at file " + n}}})}}));
        break;
      case 1:
        w.push_back(vorlan::agent::WindowItem::Built(OrderedJson{
            {"type", "reasoning"}, {"id", "r" + n},
            {"summary", OrderedJson::array({{{"type", "summary_text"},
                                             {"text", "**Reading the file**\n\nI will open file " + n + " first."}}})}}));
        break;
      case 2:
        w.push_back(vorlan::agent::WindowItem::Built(OrderedJson{{"type", "function_call"},
                                                                 {"id", "fc" + n},
                                                                 {"call_id", "call_" + n},
                                                                 {"name", "read_file"},
                                                                 {"arguments", "{\"query\":\"src/file" + n + ".cc\"}"}}));
        break;
      case 3:
        w.push_back(vorlan::agent::WindowItem::Built(OrderedJson{
            {"type", "function_call_output"},
            {"call_id", "call_" + std::to_string(i - 1)},
            {"output", std::string(600, 'x') + " line of the file " + n}}));
        break;
      default:
        w.push_back(vorlan::agent::WindowItem::Built(OrderedJson{
            {"id", "m" + n}, {"role", "assistant"},
            {"content", OrderedJson::array({{{"type", "output_text"}, {"text", "File " + n + " looks fine."}}})}}));
    }
  }
  return w;
}

struct BenchHome {
  BenchHome() {
    dir = vorlan::bench::NewTempDir("vorlan-timeline-bench");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (dir + "/data").c_str(), 1);
    const auto start = vorlan::base::TimePoint{std::chrono::seconds(1767348000)};
    auto ctx = vorlan::context::NewContext();
    ctx->WithSessionID(kSessionID).WithStartTime(start).WithCWD(dir);
    auto engine = sp::New(ctx, std::make_shared<vorlan::agent::EventBus>(),
                          std::make_shared<vorlan::base::FakeClock>(start + std::chrono::hours(1)));
    vorlan::agent::WindowSavePayload p;
    p.Turn = 2000;
    p.Model = "gpt-bench";
    p.PlanContent = "# Plan\n- read every file";
    p.Window = BenchWindow();
    engine->PersistNow(vorlan::agent::Share(std::move(p)));
    engine->Close();
    sessionDir = sp::LookupSessionDir(kSessionID);
    app = vorlan::desktop::app::NewApp({});
  }
  ~BenchHome() {
    app.reset();
    stdfs::remove_all(dir);
  }
  std::string dir;
  std::string sessionDir;
  std::unique_ptr<vorlan::desktop::app::App> app;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string RunPeer(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

void BM_LoadThreadTimelineVsJq(benchmark::State& state) {
  BenchHome home;
  const std::string jq = "jq '.items | length' '" + home.sessionDir + "/context.jsonl'";
  double ours = 0, peer = 0;
  size_t items = 0;
  std::map<std::string, size_t> kinds;
  std::string counted;
  for (auto _ : state) {
    auto start = Clock::now();
    auto got = home.app->Threads().LoadThreadTimeline(kSessionID);
    ours += Seconds(Clock::now() - start);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    items = got->size();
    kinds.clear();
    for (const auto& item : *got) kinds[item.Kind]++;
    start = Clock::now();
    counted = RunPeer(jq);
    peer += Seconds(Clock::now() - start);
  }
  if (counted != std::to_string(kItems) + "\n") {
    state.SkipWithError(("jq counted " + counted).c_str());
    return;
  }
  // Every window item is one row of this thread's timeline, of its kind, and
  // the plan one more.
  const std::map<std::string, size_t> want = {
      {"message", kItems * 2 / 5}, {"reasoning", kItems / 5}, {"tool_call", kItems / 5},
      {"tool_result", kItems / 5}, {"plan_review", 1}};
  if (items != static_cast<size_t>(kItems) + 1 || kinds != want) {
    std::string got;
    for (const auto& [kind, n] : kinds) got += fmt::format(" {} {}", n, kind);
    state.SkipWithError(fmt::format("the timeline holds {} items:{}", items, got).c_str());
    return;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours * 1000 / n;
  state.counters["jq_ms"] = peer * 1000 / n;
  state.counters["ratio"] = ours / peer;
  state.counters["timeline_items"] = static_cast<double>(items);
}
BENCHMARK(BM_LoadThreadTimelineVsJq)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
