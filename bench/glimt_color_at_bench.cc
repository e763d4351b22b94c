// The colour under one screen point on Xvfb: the screen controller's
// one-pixel grab, the whole-screen capture it replaces, and ImageMagick's
// import cropping one pixel of the root window (the peer).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "glimt/imageproc/imageproc.h"
#include "glimt/native/libnutcore/libnutcore.h"
#include "glimt/native/libnutcore/shim/glimt_shim.h"
#include "glimt/native/libnutcore/shim/test_display.h"
#include "glimt/provider/libnutcore.h"
#include "glimt/screen/screen.h"

namespace {

using vorlan::glimt::testdisplay::Server;
namespace glimt = vorlan::glimt;

// The benchmark argument indexes this array, and probe() and the square's geometry in
// colorAtServer depend on the same choice. Changing a size or the order here means changing both
// of those, and the DenseRange(0, 1) registrations if the count changes.
const char* kColorAtSizes[] = {"1920x1080x24", "3840x2160x24"};

// A display with a #336699 square around the probe point. The square's
// client also keeps a connection open, so the server does not reset
// between benchmarks.
struct colorAtDisplay {
  // Declared before square, so it is destroyed after it: the client goes away while its display
  // still exists.
  std::unique_ptr<Server> server;
  std::unique_ptr<vorlan::glimt::testdisplay::Child> square;
};

// Starts one display per size on first use and keeps it in the static map, so the benchmarks of a
// size share one server and one square.
Server& colorAtServer(const std::string& size) {
  static std::map<std::string, colorAtDisplay> displays;
  auto& d = displays[size];
  if (!d.server) {
    d.server = std::make_unique<Server>(size, false);
    // A prefix test. The squares cover x 1400 to 1599, y 800 to 999 on the small screen and x 2900
    // to 3099, y 1700 to 1899 on the large one, which puts each probe point in the middle.
    const bool big = size.rfind("3840", 0) == 0;
    d.square = std::make_unique<vorlan::glimt::testdisplay::Child>(
        std::vector<std::string>{GLIMT_COLOR_WINDOW, big ? "200x200+2900+1700" : "200x200+1400+800",
                                 "#336699"},
        std::vector<std::string>{"DISPLAY=" + d.server->Name()});
    d.square->ReadLine(std::chrono::seconds(10));
  }
  return *d.server;
}

// The shim and the client are both given this server's name; they must agree, or a grab could read
// another size's display.
glimt::screen::Screen colorAtScreen(const Server& server) {
  glimt_set_x_display_name(server.Name().c_str());
  auto registry = std::make_shared<glimt::provider::Registry>();
  glimt::provider::RegisterLibnutcoreProviders(
      *registry, glimt::provider::WrapLibnutcoreClient(glimt::libnutcore::New(
                     std::chrono::milliseconds(0), std::chrono::milliseconds(0), server.Name())));
  registry->RegisterImageProcessor(std::make_shared<glimt::imageproc::Processor>());
  return glimt::screen::Screen(registry);
}

// A point in the lower right quarter, away from any corner case.
glimt::shared::Point probe(int64_t index) {
  return index == 0 ? glimt::shared::Point{1500, 900} : glimt::shared::Point{3000, 1800};
}

template <bool kFull>
void runColorAt(benchmark::State& state) {
  Server& server = colorAtServer(kColorAtSizes[state.range(0)]);
  auto screen = colorAtScreen(server);
  auto ctx = vorlan::base::Context::Background();
  const auto p = probe(state.range(0));
  // Untimed warm-up: up to 50 tries 20 ms apart, about a second of sleep, ending at the first
  // success. If none succeeds, the timed loop reports the error.
  for (int i = 0; i < 50 && !screen.ColorAt(ctx, p); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto _ : state) {
    auto c = kFull ? screen.colorAtFromFullGrab(ctx, p) : screen.ColorAt(ctx, p);
    // Both variants must return the square's #336699, so a grab of the wrong point or display
    // fails instead of being timed.
    if (!c || c->R != 0x33 || c->G != 0x66 || c->B != 0x99) {
      state.SkipWithError(c ? ("wrong colour " + c->String()).c_str() : c.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*c);
  }
  state.SetLabel(kColorAtSizes[state.range(0)]);
}

void BM_GlimtColorAt(benchmark::State& state) { runColorAt<false>(state); }
void BM_GlimtColorAtFullGrab(benchmark::State& state) { runColorAt<true>(state); }

void BM_ImportCropOnePixel(benchmark::State& state) {
  Server& server = colorAtServer(kColorAtSizes[state.range(0)]);
  const auto p = probe(state.range(0));
  vorlan::base::ProcessSpec spec;
  spec.program = "import";
  // For index 0 the crop is 1x1+1500+900; txt:- writes that pixel as text to standard output.
  spec.args = {"-window", "root", "-crop",
               "1x1+" + std::to_string(p.X) + "+" + std::to_string(p.Y), "txt:-"};
  spec.env_additions = {"DISPLAY=" + server.Name()};
  for (auto _ : state) {
    auto out = vorlan::base::RunProcess(vorlan::base::Context::Background(), spec);
    // The same colour in decimal: 0x33 is 51, 0x66 is 102, 0x99 is 153.
    if (!out || out->exit_code != 0 || out->out.find("srgb(51,102,153)") == std::string::npos) {
      state.SkipWithError("import failed");
      break;
    }
  }
  state.SetLabel(kColorAtSizes[state.range(0)]);
}

BENCHMARK(BM_GlimtColorAt)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlimtColorAtFullGrab)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportCropOnePixel)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace
