// The DevTools client against playwright-core's CDPSession.send, both on one
// headless Chromium in the same run, each on a page of its own showing the
// same noise canvas (3700 by 3700 CSS pixels, so a PNG screenshot is about
// 20 MB of Base64 text):
//   - 1,000 sequential Runtime.evaluate("1") round trips: p50_us, p99_us;
//   - Page.captureScreenshot, sent until the reply is received and decoded
//     (for us: into the result map Send returns): shot_ms (median of 5).
// Counters on our side: p50_vs_playwright and shot_vs_playwright (ours over
// the peer's; below 1 is faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "checked_run.h"
#include "base/json.h"
#include "browseruse/browser_session.h"
#include "testing/testing.h"
#include "headless_chromium.h"
#include "peer_output.h"

namespace {

namespace bu = vorlan::browseruse;
using vorlan::testing::HttpServer;
using vorlan::testing::Reply;

// Both counts are also passed to the peer's script on its command line, so the two sides take the
// same number of samples.
constexpr int kTrips = 1000;
constexpr int kShots = 5;

// The canvas is filled by a generator with a fixed seed, so each load paints the same pixels and
// both sides encode the same picture. Every fourth byte is alpha and stays 255; the others take
// the top 8 bits of x. Noise compresses poorly, which keeps the PNG large.
const char kNoisePage[] = R"(<html><body style="margin:0"><canvas id="c" width="3700" height="3700"></canvas>
<script>
const c = document.getElementById('c'), g = c.getContext('2d');
const img = g.createImageData(3700, 3700);
let x = 12345;
for (let i = 0; i < img.data.length; i++) { x = (x * 1103515245 + 12345) >>> 0; img.data[i] = (i % 4 == 3) ? 255 : (x >>> 24); }
g.putImageData(img, 0, 0);
</script></body></html>)";

using vorlan::bench::TheBrowser;

// Started on first use and never deleted, so the URL stays good for both benchmarks. Without the
// server there is nothing to measure, hence the abort.
HttpServer& Pages() {
  static HttpServer* s = [] {
    auto* server = new HttpServer;
    if (!server->Start()) std::abort();
    server->Route("GET", "/noise").Always(Reply::Text(200, kNoisePage).WithHeader("Content-Type", "text/html"));
    return server;
  }();
  return *s;
}

// Takes the samples by value, so sorting leaves the caller's order alone. The index is rounded
// down with no interpolation: of 1000 samples, p = 0.99 gives 989.01 and so element 989; of 5, p =
// 0.5 gives element 2, the median. v must not be empty, as size() - 1 would wrap round.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Written by the peer's benchmark and read by ours for the ratios. They stay 0 if the peer was
// skipped or failed, and our run then leaves the ratio counters out.
double peerP50 = 0, peerShot = 0;

void BM_PlaywrightCDPSession(benchmark::State& state) {
  std::filesystem::path script = std::filesystem::path(VORLAN_SOURCE_DIR) / "bench/cdp_client_peer.cjs";
  // A missing package is reported as unavailable and does not fail the program, whereas a browser
  // that did not start, checked next, does.
  if (!std::filesystem::exists(std::filesystem::path(VORLAN_SOURCE_DIR) / ".deps/npm/node_modules/playwright-core")) {
    vorlan::bench::SkipUnavailable(state, "playwright-core is not installed (scripts/setup-npm)");
    return;
  }
  if (TheBrowser().port == 0) {
    state.SkipWithError(TheBrowser().error.c_str());
    return;
  }
  for (auto _ : state) {
    std::string cmd = "node " + script.string() + " " + TheBrowser().http() + " " + Pages().url() +
                      "/noise " + std::to_string(kTrips) + " " + std::to_string(kShots);
    int rc = -1;
    const std::string out = vorlan::bench::PeerOutput(cmd, rc);
    // With exceptions off, text that is not JSON gives a discarded value, which is_object()
    // rejects, so a broken peer ends in the error below instead of a throw.
    auto r = vorlan::base::Json::parse(out, nullptr, false);
    if (rc != 0 || !r.is_object() || !r.contains("round_trips_us")) {
      state.SkipWithError(("peer failed: " + out).c_str());
      return;
    }
    auto trips = r["round_trips_us"].get<std::vector<double>>();
    auto shots = r["screenshots_us"].get<std::vector<double>>();
    peerP50 = Percentile(trips, 0.5);
    peerShot = Percentile(shots, 0.5) / 1000;
    // Manual time is given in seconds, so the reported time is the median round trip and not the
    // script's whole run with Node's start and the screenshots.
    state.SetIterationTime(peerP50 / 1e6);
    state.counters["p50_us"] = peerP50;
    state.counters["p99_us"] = Percentile(trips, 0.99);
    state.counters["shot_ms"] = peerShot;
    state.counters["shot_bytes"] = r["bytes"].get<double>();
  }
}

void BM_CDPClient(benchmark::State& state) {
  if (TheBrowser().port == 0) {
    state.SkipWithError(TheBrowser().error.c_str());
    return;
  }
  for (auto _ : state) {
    bu::BrowserSession session(TheBrowser().http(), std::nullopt);
    auto ctx = vorlan::base::Context::Background();
    if (auto r = session.Connect(ctx); !r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    bu::CDPClient& client = *session.Client();
    // The empty session id addresses the browser itself, since no page session exists yet; the
    // later calls pass the page's own sid.
    auto created = client.Send(ctx, "Target.createTarget", vorlan::base::Json{{"url", Pages().url() + "/noise"}}, "");
    if (!created) {
      state.SkipWithError(created.error().Message().c_str());
      return;
    }
    std::string target = (*created)["targetId"].get<std::string>();
    auto page = session.GetOrCreateSession(ctx, target, true);
    if (!page) {
      state.SkipWithError(page.error().Message().c_str());
      return;
    }
    const std::string sid = page->sessionId;
    // Let the canvas script run before the screenshots.
    (void)client.Send(ctx, "Runtime.evaluate",
                      vorlan::base::Json{{"expression", "new Promise(r => requestAnimationFrame(() => r(1)))"},
                                         {"awaitPromise", true}},
                      sid);
    (void)client.Send(ctx, "Emulation.setDeviceMetricsOverride",
                      vorlan::base::Json{{"width", 3700}, {"height", 3700}, {"deviceScaleFactor", 1}, {"mobile", false}},
                      sid);
    std::vector<double> trips;
    for (int i = 0; i < kTrips; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = client.Send(ctx, "Runtime.evaluate", vorlan::base::Json{{"expression", "1"}}, sid);
      // The clock is read before the result is checked, so error handling stays out of the sample.
      trips.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
    }
    std::vector<double> shots;
    double bytes = 0;
    for (int i = 0; i < kShots; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = client.Send(ctx, "Page.captureScreenshot",
                           vorlan::base::Json{{"format", "png"}, {"captureBeyondViewport", true}}, sid);
      shots.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
      // Measured after the clock has stopped, and by reference, so the large string is not copied.
      // This is the length of the Base64 text, not of the PNG.
      bytes = static_cast<double>((*r)["data"].get_ref<const std::string&>().size());
    }
    (void)session.ClosePage(ctx, target);
    double p50 = Percentile(trips, 0.5), shot = Percentile(shots, 0.5) / 1000;
    state.SetIterationTime(p50 / 1e6);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = Percentile(trips, 0.99);
    state.counters["shot_ms"] = shot;
    state.counters["shot_bytes"] = bytes;
    if (peerP50 > 0) state.counters["p50_vs_playwright"] = p50 / peerP50;
    if (peerShot > 0) state.counters["shot_vs_playwright"] = shot / peerShot;
  }
}

// The peer first: our run reports its ratios to the peer's figures.
BENCHMARK(BM_PlaywrightCDPSession)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);
// One iteration already holds all the trips and shots. Left to choose, the library would repeat
// the whole body many times, because the manual time it sees is just one median trip.
BENCHMARK(BM_CDPClient)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

}  // namespace
