// The reasoning presentation of one delta at 100 KB of accumulated
// reasoning (fenced code, links, images and markdown marks throughout): the
// whole block is normalised by the eight regular-expression passes and
// condensed again, and the event stamped. The peer is python3's re applying
// the same eight substitutions to the same text once
// (reasoning_presentation_peer.py, timed inside the interpreter, so its
// start-up is not counted). "ratio" is ours over the peer's, in the same
// run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/records/reasoning.h"
#include "temp_dir.h"

namespace {

namespace app = vorlan::desktop::app;
using Clock = std::chrono::steady_clock;

const std::string kChunk =
    "Looking at [the handler](https://example.com/a(b) and ![shot](x.png).\n"
    "```go\nfunc main() { fmt.Println(\"[x](y)\") }\n```\n"
    "- **Step**: update `config.toml` ~~now~~\n\n";

std::string Accumulated() {
  std::string t;
  while (t.size() < 100 * 1024) t += kChunk;
  return t;
}

double PeerSeconds(const std::string& text) {
  std::string tmpl = vorlan::bench::TempPattern("vorlan-reasoning-bench");
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return 0;
  ::close(fd);
  std::ofstream(tmpl) << text;
  const std::string script = std::string(VORLAN_SOURCE_DIR) + "/bench/reasoning_presentation_peer.py";
  const std::string cmd = "python3 '" + script + "' '" + tmpl + "' 50";
  double secs = 0;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, p)) secs = std::atof(buf);
    ::pclose(p);
  }
  std::filesystem::remove(tmpl);
  return secs;
}

void BM_PresentDeltaAt100KBVsPythonRe(benchmark::State& state) {
  const std::string text = Accumulated();
  app::desktopReasoningState base;
  base.active = true;
  base.transportText = text;
  base.source = "derived";
  vorlan::desktop::bridge::DesktopEvent delta;
  delta.Type = "reasoning_delta";
  delta.ReasoningDelta = " Then check the [docs](http://d).";
  double ours = 0;
  size_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    app::desktopReasoningState st = base;
    state.ResumeTiming();
    auto start = Clock::now();
    auto ev = app::applyDesktopReasoningPresentation(st, delta);
    ours += std::chrono::duration<double>(Clock::now() - start).count();
    lines = ev.ReasoningUpdates.size();
    benchmark::DoNotOptimize(ev);
  }
  const double peer = PeerSeconds(text + delta.ReasoningDelta);
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours * 1000 / n;
  state.counters["python_re_ms"] = peer * 1000;
  state.counters["ratio"] = peer > 0 ? (ours / n) / peer : 0;
  state.counters["text_kb"] = static_cast<double>(text.size()) / 1024;
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_PresentDeltaAt100KBVsPythonRe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace
