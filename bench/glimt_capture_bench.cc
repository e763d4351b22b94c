// Full-screen captures through the native shim against the X tools that do
// the same job on the same Xvfb: xwd and ImageMagick's import writing raw
// RGBA, each timed on its own; and BM_GlimtCaptureVsXwd, a capture and an
// xwd taking turns in one loop, whose ratio (the median of the pairs' ours /
// xwd) is the figure to hold: at most 1.0.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/subprocess.h"
#include "glimt/native/libnutcore/shim/glimt_shim.h"
#include "glimt/native/libnutcore/shim/test_display.h"
#include "paired.h"

namespace {

using vorlan::glimt::testdisplay::Server;

Server& ServerFor(const std::string& screen) {
  static std::map<std::string, std::unique_ptr<Server>> servers;
  auto& s = servers[screen];
  if (!s) s = std::make_unique<Server>(screen, false);
  return *s;
}

const char* kSizes[] = {"1920x1080x24", "3840x2160x24"};

// Waits until the server takes captures: one that has only just started may
// refuse the first; the timing starts once one succeeded.
Server& ReadyServer(benchmark::State& state) {
  Server& server = ServerFor(kSizes[state.range(0)]);
  glimt_set_x_display_name(server.Name().c_str());
  for (int i = 0; i < 50; ++i) {
    glimt_bitmap* b = nullptr;
    const int status = glimt_capture_screen(nullptr, &b);
    glimt_free_bitmap(b);
    if (status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server;
}

// One full-screen capture; false (the benchmark told why) when it failed.
bool Capture(benchmark::State& state, const Server& server) {
  glimt_bitmap* b = nullptr;
  if (int status = glimt_capture_screen(nullptr, &b); status != 0) {
    state.SkipWithError(("capture failed with status " + std::to_string(status) + " after " +
                         std::to_string(state.iterations()) + " on " + server.Name())
                            .c_str());
    return false;
  }
  benchmark::DoNotOptimize(b->image);
  glimt_free_bitmap(b);
  return true;
}

vorlan::base::ProcessSpec ShellSpec(const Server& server, const char* command) {
  vorlan::base::ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", command};
  spec.env_additions = {"DISPLAY=" + server.Name()};
  return spec;
}

bool RunPeer(benchmark::State& state, const vorlan::base::ProcessSpec& spec) {
  auto out = vorlan::base::RunProcess(vorlan::base::Context::Background(), spec);
  if (!out || out->exit_code != 0) {
    state.SkipWithError("peer failed");
    return false;
  }
  return true;
}

constexpr const char* kXwd = "xwd -root -silent > /dev/null";

void BM_GlimtCapture(benchmark::State& state) {
  Server& server = ReadyServer(state);
  for (auto _ : state) {
    if (!Capture(state, server)) break;
  }
  state.SetLabel(kSizes[state.range(0)]);
}

void runShell(benchmark::State& state, const char* command) {
  Server& server = ServerFor(kSizes[state.range(0)]);
  const auto spec = ShellSpec(server, command);
  for (auto _ : state) {
    if (!RunPeer(state, spec)) break;
  }
  state.SetLabel(kSizes[state.range(0)]);
}

void BM_Xwd(benchmark::State& state) { runShell(state, kXwd); }

void BM_ImageMagickImport(benchmark::State& state) {
  runShell(state, "import -window root rgba:/dev/null");
}

void BM_GlimtCaptureVsXwd(benchmark::State& state) {
  Server& server = ReadyServer(state);
  const auto spec = ShellSpec(server, kXwd);
  vorlan::bench::Pairs pairs;
  bool ok = true;
  for (auto _ : state) {
    state.SetIterationTime(vorlan::bench::TimePair(
        pairs, [&] { ok = ok && Capture(state, server); }, [&] { ok = ok && RunPeer(state, spec); }));
    if (!ok) break;
  }
  pairs.Report(state, "xwd");
  state.SetLabel(kSizes[state.range(0)]);
}

BENCHMARK(BM_GlimtCapture)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xwd)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageMagickImport)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlimtCaptureVsXwd)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

}  // namespace
