// The whole desktop capture tool on Xvfb: grab, nearest-neighbour downscale
// to fit 1280x800, PNG encode, sidecar and Base64 data URI, against
// ImageMagick's `import -window root -sample 1280x800 png:- | base64` (the
// peer) on the same server in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "base/vfs.h"
#include "computeruse/tool.h"
#include "glimt/defaults/defaults.h"
#include "glimt/glimt.h"
#include "glimt/native/libnutcore/libnutcore.h"
#include "glimt/native/libnutcore/shim/test_display.h"
#include "glimt/provider/libnutcore.h"
#include "temp_dir.h"

namespace {

using vorlan::glimt::testdisplay::Server;
namespace glimt = vorlan::glimt;
namespace computeruse = vorlan::computeruse;

const char* kCaptureSizes[] = {"1366x768x24", "1920x1080x24", "3840x2160x24"};

// One server per size, kept for the whole run; a noisy root (xsetroot's
// grey pattern) so PNG encoding has something to do.
Server& captureServer(int64_t index) {
  static std::map<int64_t, std::unique_ptr<Server>> servers;
  auto& s = servers[index];
  if (!s) {
    // A failed start (a display number taken meanwhile) is tried again.
    for (int i = 0; i < 3 && (!s || s->Name().empty()); ++i) {
      s = std::make_unique<Server>(kCaptureSizes[index], false);
    }
    s->Run({"xsetroot", "-grey"});
  }
  return *s;
}

std::shared_ptr<glimt::Nut> nutFor(const std::string& display) {
  auto registry = std::make_shared<glimt::provider::Registry>();
  std::shared_ptr<glimt::libnutcore::Client> client =
      glimt::libnutcore::New(std::chrono::milliseconds(10), std::chrono::milliseconds(10), display);
  glimt::provider::RegisterLibnutcoreProviders(*registry, glimt::provider::WrapLibnutcoreClient(client));
  glimt::defaults::RegisterAuxiliary(registry.get());
  return glimt::New(registry);
}

struct privateHome {
  privateHome() {
    dir = vorlan::bench::NewTempDir("capture-bench");
    setenv("HOME", dir.c_str(), 1);
  }
  ~privateHome() { (void)vorlan::base::NewOsFs()->RemoveAll(dir); }
  std::string dir;
};

void BM_CaptureToolDesktop(benchmark::State& state) {
  Server& server = captureServer(state.range(0));
  privateHome home;
  auto tool = computeruse::New(nullptr);
  const std::string name = server.Name();
  tool->setNutFactory([name] { return nutFor(name); });
  for (auto _ : state) {
    auto r = tool->Exec("os_screenshot_desktop", vorlan::tools::Json::object());
    if (!r) {
      state.SkipWithError((server.Name() + ": " + r.error().Message()).c_str());
      break;
    }
    benchmark::DoNotOptimize((*r)["data_uri"]);
    state.PauseTiming();
    const std::string path = (*r)["path"];
    std::remove(path.c_str());
    std::remove((path + ".json").c_str());
    state.ResumeTiming();
  }
  state.SetLabel(kCaptureSizes[state.range(0)]);
}

void BM_ImportSampleBase64(benchmark::State& state) {
  Server& server = captureServer(state.range(0));
  vorlan::base::ProcessSpec spec;
  spec.program = "bash";
  spec.args = {"-o", "pipefail", "-c",
               "import -window root -filter point -resize 1280x800 png:- | base64 > /dev/null"};
  spec.env_additions = {"DISPLAY=" + server.Name()};
  for (auto _ : state) {
    auto out = vorlan::base::RunProcess(vorlan::base::Context::Background(), spec);
    if (!out || out->exit_code != 0) {
      state.SkipWithError("import failed");
      break;
    }
  }
  state.SetLabel(kCaptureSizes[state.range(0)]);
}

BENCHMARK(BM_CaptureToolDesktop)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportSampleBase64)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
