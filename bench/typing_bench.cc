// Typing a line on Xvfb with openbox: the desktop tool's os_key_type against
// xdotool typing the same letters at its own default pace (the peer), with
// chars_per_s the tool's pace (it is meant to keep at least 20 a second, a
// quick typist's, so pages that react to keys see a person's rhythm). Each
// run checks that the window got every letter as a key press, in order.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "computeruse/tool.h"
#include "glimt/defaults/defaults.h"
#include "glimt/glimt.h"
#include "glimt/native/libnutcore/libnutcore.h"
#include "glimt/native/libnutcore/shim/test_display.h"
#include "glimt/provider/libnutcore.h"

namespace {

namespace glimt = vorlan::glimt;
using glimt::testdisplay::Child;
using glimt::testdisplay::Server;

constexpr const char* kLine = "abcdefghijklmnopqrstuvwxyz";

// The display, once its window manager maps windows: one mapped while
// openbox is still starting is never shown.
Server& typingDisplay() {
  static Server server("1366x768x24");
  static const bool managed = server.AwaitMappedWindows(GLIMT_EVENT_CLIENT);
  (void)managed;
  return server;
}

// The event client's window, mapped and focused; its key presses are read
// up to its answer to a mark.
struct keyWindow {
  explicit keyWindow(const std::string& display)
      : child({GLIMT_EVENT_CLIENT, "typing bench window", "--marks"}, {"DISPLAY=" + display}, true) {
    ready = child.ReadLine(std::chrono::seconds(30)).rfind("ready ", 0) == 0;
  }
  // The key presses since the last call, as "KeyPress keysym=0x.." lines.
  std::vector<std::string> Presses() {
    std::vector<std::string> out;
    const std::string mark = fmt::format("mark {}", ++marks);
    if (!child.Write(mark + "\n")) return out;
    for (std::string line; !(line = child.ReadLine(std::chrono::seconds(30))).empty() && line != mark;) {
      if (line.rfind("KeyPress ", 0) == 0) out.push_back(line.substr(0, line.find(" state=")));
    }
    return out;
  }
  Child child;
  bool ready = false;
  int marks = 0;
};

std::vector<std::string> wantPresses() {
  std::vector<std::string> want;
  for (const char* c = kLine; *c != '\0'; ++c) want.push_back(fmt::format("KeyPress keysym=0x{:x}", *c));
  return want;
}

std::shared_ptr<glimt::Nut> nutOn(const std::string& display) {
  auto registry = std::make_shared<glimt::provider::Registry>();
  glimt::provider::RegisterLibnutcoreProviders(
      *registry, glimt::provider::WrapLibnutcoreClient(glimt::libnutcore::New(
                     std::chrono::milliseconds(10), std::chrono::milliseconds(10), display)));
  glimt::defaults::RegisterAuxiliary(registry.get());
  return glimt::New(registry);
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_OsKeyTypeAgainstXdotool(benchmark::State& state) {
  Server& server = typingDisplay();
  if (server.Name().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  setenv("DISPLAY", server.Name().c_str(), 1);
  keyWindow window(server.Name());
  if (!window.ready) {
    state.SkipWithError("the event window did not map");
    return;
  }
  auto tool = vorlan::computeruse::New(nullptr);
  tool->setNutFactory([display = server.Name()] { return nutOn(display); });
  vorlan::base::ProcessSpec xdotool;
  xdotool.program = "xdotool";
  xdotool.args = {"type", kLine};
  xdotool.env_additions = {"DISPLAY=" + server.Name()};
  (void)window.Presses();
  const std::vector<std::string> want = wantPresses();
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto typed = tool->Exec("os_key_type", {{"text", kLine}});
    const auto typedAt = std::chrono::steady_clock::now();
    if (!typed) {
      state.SkipWithError(typed.error().Message().c_str());
      break;
    }
    if (window.Presses() != want) {
      state.SkipWithError("os_key_type: the window did not get every letter in order");
      break;
    }
    const auto peerStart = std::chrono::steady_clock::now();
    auto ran = vorlan::base::RunProcess(vorlan::base::Context::Background(), xdotool);
    const auto peerAt = std::chrono::steady_clock::now();
    if (!ran || ran->exit_code != 0 || window.Presses() != want) {
      state.SkipWithError("xdotool type: the window did not get every letter in order");
      break;
    }
    ours += seconds(typedAt - start);
    peer += seconds(peerAt - peerStart);
    state.SetIterationTime(seconds(typedAt - start));
  }
  if (state.iterations() > 0 && peer > 0) {
    state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
    state.counters["peer_s"] = peer / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / peer;
    state.counters["chars_per_s"] = static_cast<double>(state.iterations()) * 26.0 / ours;
  }
}

BENCHMARK(BM_OsKeyTypeAgainstXdotool)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
