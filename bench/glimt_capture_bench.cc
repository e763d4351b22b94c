// Full-screen captures through the native shim against the X tools that do
// the same job on the same Xvfb: xwd (the target: at most its time) and
// ImageMagick's import writing raw RGBA.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/subprocess.h"
#include "glimt/native/libnutcore/shim/glimt_shim.h"
#include "glimt/native/libnutcore/shim/test_display.h"

namespace {

using vorlan::glimt::testdisplay::Server;

Server& ServerFor(const std::string& screen) {
  static std::map<std::string, std::unique_ptr<Server>> servers;
  auto& s = servers[screen];
  if (!s) s = std::make_unique<Server>(screen, false);
  return *s;
}

const char* kSizes[] = {"1920x1080x24", "3840x2160x24"};

void BM_GlimtCapture(benchmark::State& state) {
  Server& server = ServerFor(kSizes[state.range(0)]);
  glimt_set_x_display_name(server.Name().c_str());
  // A server that has only just started may refuse the first capture; the
  // timing starts once one succeeded.
  for (int i = 0; i < 50; ++i) {
    glimt_bitmap* b = nullptr;
    const int status = glimt_capture_screen(nullptr, &b);
    glimt_free_bitmap(b);
    if (status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto _ : state) {
    glimt_bitmap* b = nullptr;
    if (int status = glimt_capture_screen(nullptr, &b); status != 0) {
      state.SkipWithError(("capture failed with status " + std::to_string(status) + " after " + std::to_string(state.iterations()) + " on " +
                           server.Name()).c_str());
      break;
    }
    benchmark::DoNotOptimize(b->image);
    glimt_free_bitmap(b);
  }
  state.SetLabel(kSizes[state.range(0)]);
}

void runShell(benchmark::State& state, const char* command) {
  Server& server = ServerFor(kSizes[state.range(0)]);
  vorlan::base::ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", command};
  spec.env_additions = {"DISPLAY=" + server.Name()};
  for (auto _ : state) {
    auto out = vorlan::base::RunProcess(vorlan::base::Context::Background(), spec);
    if (!out || out->exit_code != 0) {
      state.SkipWithError("peer failed");
      break;
    }
  }
  state.SetLabel(kSizes[state.range(0)]);
}

void BM_Xwd(benchmark::State& state) { runShell(state, "xwd -root -silent > /dev/null"); }

void BM_ImageMagickImport(benchmark::State& state) {
  runShell(state, "import -window root rgba:/dev/null");
}

BENCHMARK(BM_GlimtCapture)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xwd)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageMagickImport)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace
