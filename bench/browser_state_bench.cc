// The page state against playwright-core on one headless Chromium in the
// same run:
//   - GetBrowserStateSummary (no screenshot) on a page of 5,000 elements
//     (a quarter of them candidates), 1280 x 720 like playwright-core's
//     pages, against playwright-core's page.evaluate of the same extraction
//     script: state_ms (median of 20); evaluate_ms is our Page::Evaluate of
//     the script alone;
//   - GetElementsByCSSSelector with 500 matches (a document fetch, the query
//     and one describe per match) against page.$$: select_ms (median of 20).
// Counters on our side: state_vs_playwright and select_vs_playwright (ours
// over the peer's; below 1 is faster). Our evaluation must return the very
// payload playwright's did, the summary hold its elements, and both find
// the 500 matches; else the benchmark fails.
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
#include "browseruse/browser_state.h"
#include "browseruse/page.h"
#include "testing/testing.h"
#include "headless_chromium.h"
#include "peer_output.h"

namespace {

namespace bu = vorlan::browseruse;
using vorlan::testing::HttpServer;
using vorlan::testing::Reply;

constexpr int kRuns = 20;

std::string bigPage() {
  std::string html = "<html><head><title>big</title></head><body>";
  for (int i = 0; i < 5000; ++i) {
    switch (i % 4) {
      case 0: html += "<button>b" + std::to_string(i) + "</button>"; break;
      case 1: html += "<div><span>text " + std::to_string(i) + "</span></div>"; break;
      case 2: html += "<p>paragraph " + std::to_string(i) + "</p>"; break;
      default: html += "<section>s</section>"; break;
    }
  }
  return html + "</body></html>";
}

std::string matchPage() {
  std::string html = "<html><body>";
  for (int i = 0; i < 500; ++i) html += "<i class=\"m\">" + std::to_string(i) + "</i>";
  return html + "</body></html>";
}

using vorlan::bench::TheBrowser;

HttpServer& Pages() {
  static HttpServer* s = [] {
    auto* server = new HttpServer;
    if (!server->Start()) std::abort();
    auto html = [](std::string body) { return Reply::Text(200, std::move(body)).WithHeader("Content-Type", "text/html"); };
    server->Route("GET", "/big").Always(html(bigPage()));
    server->Route("GET", "/match").Always(html(matchPage()));
    return server;
  }();
  return *s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double peerState = 0, peerSelect = 0;
// What the peer's evaluation of the script returned and the matches it
// found: ours must be the same.
std::string peerPayload;
size_t peerMatches = 0;

void BM_PlaywrightState(benchmark::State& state) {
  const std::filesystem::path root(VORLAN_SOURCE_DIR);
  if (!std::filesystem::exists(root / ".deps/npm/node_modules/playwright-core")) {
    vorlan::bench::SkipUnavailable(state, "playwright-core is not installed (scripts/setup-npm)");
    return;
  }
  if (TheBrowser().port == 0) {
    state.SkipWithError(TheBrowser().error.c_str());
    return;
  }
  for (auto _ : state) {
    std::string cmd = "node " + (root / "bench/browser_state_peer.cjs").string() + " " + TheBrowser().http() + " " +
                      Pages().url() + "/big " + Pages().url() + "/match " +
                      (root / "src/browseruse/extract_state.js").string() + " " + std::to_string(kRuns);
    int rc = -1;
    const std::string out = vorlan::bench::PeerOutput(cmd, rc);
    auto r = vorlan::base::Json::parse(out, nullptr, false);
    if (rc != 0 || !r.is_object() || !r.contains("state_us") || !r["payload"].is_string()) {
      state.SkipWithError(("peer failed (exit status " + std::to_string(rc) + "): " + out).c_str());
      return;
    }
    peerPayload = r["payload"].get<std::string>();
    peerMatches = r["count"].get<size_t>();
    peerState = Median(r["state_us"].get<std::vector<double>>()) / 1000;
    peerSelect = Median(r["select_us"].get<std::vector<double>>()) / 1000;
    state.SetIterationTime(peerState / 1e3);
    state.counters["state_ms"] = peerState;
    state.counters["select_ms"] = peerSelect;
    state.counters["payload_chars"] = static_cast<double>(peerPayload.size());
    state.counters["matches"] = static_cast<double>(peerMatches);
  }
}

void BM_BrowserState(benchmark::State& state) {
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
    auto page = session.NewPage(ctx, "");
    if (!page) {
      state.SkipWithError(page.error().Message().c_str());
      return;
    }
    const std::string target = page->TargetID();
    (void)session.GetOrCreateSession(ctx, target, true);
    if (auto r = page->Goto(ctx, Pages().url() + "/big"); !r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    // playwright-core's pages get a 1280 x 720 viewport; ours the same.
    (void)page->SetViewportSize(ctx, 1280, 720);
    std::vector<double> evals;
    std::string payload;
    for (int i = 0; i < kRuns; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto got = page->Evaluate(ctx, std::string(bu::kExtractStateScript));
      evals.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!got) {
        state.SkipWithError(got.error().Message().c_str());
        return;
      }
      payload = std::move(*got);
    }
    std::vector<double> took;
    size_t elements = 0;
    for (int i = 0; i < kRuns; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto s = session.GetBrowserStateSummary(ctx, false);
      took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!s) {
        state.SkipWithError(s.error().Message().c_str());
        return;
      }
      elements = s->Elements.size();
    }
    if (auto r = page->Goto(ctx, Pages().url() + "/match"); !r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    std::vector<double> selects;
    size_t matches = 0;
    for (int i = 0; i < kRuns; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto found = page->GetElementsByCSSSelector(ctx, ".m");
      selects.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!found) {
        state.SkipWithError(found.error().Message().c_str());
        return;
      }
      matches = found->size();
    }
    (void)session.ClosePage(ctx, target);
    if (!peerPayload.empty()) {
      if (payload != peerPayload) {
        state.SkipWithError(("the page state differs from playwright's: " + std::to_string(payload.size()) +
                             " bytes against " + std::to_string(peerPayload.size()))
                                .c_str());
        return;
      }
      auto decoded = bu::ParseBrowserStatePayload(peerPayload);
      if (!decoded || decoded->Elements.size() != elements) {
        state.SkipWithError(("the summary holds " + std::to_string(elements) + " elements, playwright's payload " +
                             (decoded ? std::to_string(decoded->Elements.size()) : std::string("none")))
                                .c_str());
        return;
      }
      if (matches != peerMatches) {
        state.SkipWithError(("the selector matched " + std::to_string(matches) + " elements, playwright's " +
                             std::to_string(peerMatches))
                                .c_str());
        return;
      }
    }
    if (matches != 500) {
      state.SkipWithError(("the selector matched " + std::to_string(matches) + " of 500 elements").c_str());
      return;
    }
    const double ours = Median(took), select = Median(selects);
    state.SetIterationTime(ours / 1e3);
    state.counters["state_ms"] = ours;
    state.counters["select_ms"] = select;
    state.counters["evaluate_ms"] = Median(evals);  // the script alone, through Page::Evaluate
    state.counters["elements"] = static_cast<double>(elements);
    state.counters["matches"] = static_cast<double>(matches);
    if (peerState > 0) state.counters["state_vs_playwright"] = ours / peerState;
    if (peerSelect > 0) state.counters["select_vs_playwright"] = select / peerSelect;
  }
}

// The peer first: our run reports its ratios to the peer's figures.
BENCHMARK(BM_PlaywrightState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BrowserState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
