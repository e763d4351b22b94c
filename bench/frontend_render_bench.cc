// The front end's rendering in headless Debian chromium (playwright-core,
// the bundle the build made), against the floor: the same items written once
// as pre-rendered static HTML with the same style sheet, in the same run
// (frontend_render_peer.mjs does both):
//   - Open: a thread of 10,000 timeline items (text with code, tool calls
//     and results, edits as diffs, reasoning): first paint (paint_ms), and
//     idle after the conversation is drawn (idle_ms); the memory of the
//     page's renderer (renderer_rss_mb, and renderer_private_mb, its own
//     memory without the shared pages of chromium's files), the JS heap and
//     the elements in the page (the list is virtualised, so only what is
//     near the screen is there); idle_vs_floor is ours over the floor's
//     (target: at most 3). An empty page gives the memory of a renderer
//     that shows nothing, about 120 MB of it chromium's own.
//     The renderer's memory is held against both in the same run: at most
//     the floor's, and at most the empty page's + 60 MB (rss_vs_floor,
//     rss_over_empty_mb); a run over either fails.
//   - Stream: 5,000 text deltas 14 ms apart into one growing Markdown
//     message with code blocks: frames_dropped, long_tasks and the longest,
//     and the main thread's busy time as a share of the stream's duration
//     (targets: no task over 50 ms, at most 0.25 of the duration).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "headless_chromium.h"
#include "peer_output.h"

namespace {

using vorlan::bench::PeerOutput;
using vorlan::bench::TheBrowser;

// The peer's figures, or why there are none: its exit status and the end
// of what it wrote on standard error.
struct PageRun {
  vorlan::base::Json figures;
  std::string failure;
};

const PageRun& Figures() {
  static const PageRun run = [] {
    PageRun r;
    auto& browser = TheBrowser();
    if (browser.port == 0) {
      r.failure = browser.error;
      return r;
    }
    const std::filesystem::path src(VORLAN_SOURCE_DIR);
    const std::string cmd = "node " + (src / "bench/frontend_render_peer.mjs").string() + " " +
                            (src / ".deps/npm/node_modules/playwright-core").string() + " " + browser.http() + " " +
                            std::string(VORLAN_FRONTEND_DIST) + " 10000 5000";
    int status = 0;
    std::string err;
    const std::string out = PeerOutput(cmd, status, &err);
    auto j = vorlan::base::Json::parse(out, nullptr, false);
    if (status == 0 && j.is_object()) {
      r.figures = std::move(j);
      return r;
    }
    constexpr size_t kTail = 2000;
    if (err.size() > kTail) err = "..." + err.substr(err.size() - kTail);
    r.failure = "the page run failed (exit status " + std::to_string(status) + "): " + err;
    return r;
  }();
  return run;
}

void Open(benchmark::State& state, const char* side) {
  const auto& run = Figures();
  const auto& f = run.figures;
  for (auto _ : state) {
    if (!run.failure.empty()) {
      state.SkipWithError(run.failure.c_str());
      return;
    }
    const auto& s = f[side];
    state.SetIterationTime(s.value("idle_ms", 0.0) / 1000);
    for (const char* k : {"paint_ms", "idle_ms", "heap_mb", "renderer_rss_mb", "renderer_private_mb", "dom_elements"})
      state.counters[k] = s.value(k, 0.0);
    const double floor = f["floor"].value("idle_ms", 0.0);
    if (std::string(side) != "ours") continue;
    if (floor > 0) state.counters["idle_vs_floor"] = s.value("idle_ms", 0.0) / floor;
    const double rss = s.value("renderer_rss_mb", 0.0);
    const double floorRss = f["floor"].value("renderer_rss_mb", 0.0);
    const double emptyRss = f["empty"].value("renderer_rss_mb", 0.0);
    if (rss <= 0 || floorRss <= 0 || emptyRss <= 0) {
      state.SkipWithError("the page run gave no renderer memory for a side");
      return;
    }
    state.counters["rss_vs_floor"] = rss / floorRss;
    state.counters["rss_over_empty_mb"] = rss - emptyRss;
    constexpr double kOverEmptyMB = 60;
    if (rss > floorRss || rss > emptyRss + kOverEmptyMB) {
      const std::string why = fmt::format(
          "the renderer took {:.1f} MB: at most the static floor's {:.1f} MB and the empty page's {:.1f} MB + {:.0f}",
          rss, floorRss, emptyRss, kOverEmptyMB);
      state.SkipWithError(why.c_str());
      return;
    }
  }
}

void BM_EmptyPage_Open(benchmark::State& state) { Open(state, "empty"); }
void BM_FloorStaticHTML_Open(benchmark::State& state) { Open(state, "floor"); }
void BM_FrontEnd_Open(benchmark::State& state) { Open(state, "ours"); }

void BM_FrontEnd_Stream(benchmark::State& state) {
  const auto& run = Figures();
  const auto& f = run.figures;
  for (auto _ : state) {
    if (!run.failure.empty()) {
      state.SkipWithError(run.failure.c_str());
      return;
    }
    const auto& s = f["stream"];
    state.SetIterationTime(s.value("duration_ms", 0.0) / 1000);
    for (const char* k : {"frames", "frames_dropped", "long_tasks", "longest_task_ms", "main_thread_ms", "main_thread_share"})
      state.counters[k] = s.value(k, 0.0);
  }
}

BENCHMARK(BM_EmptyPage_Open)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FloorStaticHTML_Open)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FrontEnd_Open)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FrontEnd_Stream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
