// The page state against playwright-core on one headless Chromium in the
// same run, the two taking turns three times:
//   - GetBrowserStateSummary (no screenshot) on a page of 5,000 elements
//     (a quarter of them candidates), 1280 x 720 like playwright-core's
//     pages, against playwright-core's page.evaluate of the same extraction
//     script: state_ms and playwright_state_ms (medians of 60); evaluate_ms
//     is our Page::Evaluate of the script alone;
//   - GetElementsByCSSSelector with 500 matches (a document fetch, the query
//     and one describe per match) against page.$$: select_ms and
//     playwright_select_ms.
// state_vs_playwright and select_vs_playwright are ours over the peer's
// (below 1 is faster). Our evaluation must return the very payload
// playwright's did, the summary hold its elements, and both find the 500
// matches; else the benchmark fails.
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

// One run of the peer: its timings and what it saw.
struct PeerRun {
  std::vector<double> state_ms, select_ms;
  std::string payload;  // what its evaluation of the script returned
  size_t matches = 0;
  std::string failure;
};

PeerRun RunPeer() {
  PeerRun p;
  const std::filesystem::path root(VORLAN_SOURCE_DIR);
  const std::string cmd = "node " + (root / "bench/browser_state_peer.cjs").string() + " " + TheBrowser().http() + " " +
                          Pages().url() + "/big " + Pages().url() + "/match " +
                          (root / "src/browseruse/extract_state.js").string() + " " + std::to_string(kRuns);
  int rc = -1;
  std::string err;
  const std::string out = vorlan::bench::PeerOutput(cmd, rc, &err);
  auto r = vorlan::base::Json::parse(out, nullptr, false);
  if (rc != 0 || !r.is_object() || !r.contains("state_us") || !r["payload"].is_string()) {
    p.failure = "peer failed (exit status " + std::to_string(rc) + "): " + out + err;
    return p;
  }
  for (double us : r["state_us"].get<std::vector<double>>()) p.state_ms.push_back(us / 1000);
  for (double us : r["select_us"].get<std::vector<double>>()) p.select_ms.push_back(us / 1000);
  p.payload = r["payload"].get<std::string>();
  p.matches = r["count"].get<size_t>();
  return p;
}

double Millis(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The peer and ours take turns, kRounds times, so that both are timed under
// the same load; each side's figure is the median of all its samples.
constexpr int kRounds = 3;

void BM_BrowserState(benchmark::State& state) {
  if (!std::filesystem::exists(std::filesystem::path(VORLAN_SOURCE_DIR) / ".deps/npm/node_modules/playwright-core")) {
    vorlan::bench::SkipUnavailable(state, "playwright-core is not installed (scripts/setup-npm)");
    return;
  }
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
    std::vector<double> evals, took, selects, peer_took, peer_selects;
    std::string payload;
    size_t elements = 0, matches = 0;
    // Ours, one round: false when it failed (the state says why).
    auto ours_round = [&]() -> bool {
      if (auto r = page->Goto(ctx, Pages().url() + "/big"); !r) {
        state.SkipWithError(r.error().Message().c_str());
        return false;
      }
      // playwright-core's pages get a 1280 x 720 viewport; ours the same.
      (void)page->SetViewportSize(ctx, 1280, 720);
      for (int i = 0; i < kRuns; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto got = page->Evaluate(ctx, std::string(bu::kExtractStateScript));
        evals.push_back(Millis(t0));
        if (!got) {
          state.SkipWithError(got.error().Message().c_str());
          return false;
        }
        payload = std::move(*got);
      }
      for (int i = 0; i < kRuns; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto s = session.GetBrowserStateSummary(ctx, false);
        took.push_back(Millis(t0));
        if (!s) {
          state.SkipWithError(s.error().Message().c_str());
          return false;
        }
        elements = s->Elements.size();
      }
      if (auto r = page->Goto(ctx, Pages().url() + "/match"); !r) {
        state.SkipWithError(r.error().Message().c_str());
        return false;
      }
      for (int i = 0; i < kRuns; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto found = page->GetElementsByCSSSelector(ctx, ".m");
        selects.push_back(Millis(t0));
        if (!found) {
          state.SkipWithError(found.error().Message().c_str());
          return false;
        }
        matches = found->size();
      }
      return true;
    };
    for (int round = 0; round < kRounds; ++round) {
      // In turn first, so that neither side always meets the page anew.
      const bool peer_first = round % 2 == 0;
      if (!peer_first && !ours_round()) return;
      PeerRun peer = RunPeer();
      if (!peer.failure.empty()) {
        state.SkipWithError(peer.failure.c_str());
        return;
      }
      peer_took.insert(peer_took.end(), peer.state_ms.begin(), peer.state_ms.end());
      peer_selects.insert(peer_selects.end(), peer.select_ms.begin(), peer.select_ms.end());
      if (peer_first && !ours_round()) return;

      if (payload != peer.payload) {
        state.SkipWithError(("the page state differs from playwright's: " + std::to_string(payload.size()) +
                             " bytes against " + std::to_string(peer.payload.size()))
                                .c_str());
        return;
      }
      auto decoded = bu::ParseBrowserStatePayload(peer.payload);
      if (!decoded || decoded->Elements.size() != elements) {
        state.SkipWithError(("the summary holds " + std::to_string(elements) + " elements, playwright's payload " +
                             (decoded ? std::to_string(decoded->Elements.size()) : std::string("none")))
                                .c_str());
        return;
      }
      if (matches != 500 || peer.matches != 500) {
        state.SkipWithError(("the selector matched " + std::to_string(matches) + " elements, playwright's " +
                             std::to_string(peer.matches) + ", of 500")
                                .c_str());
        return;
      }
    }
    (void)session.ClosePage(ctx, target);
    const double ours = Median(took), select = Median(selects);
    const double peer_state = Median(peer_took), peer_select = Median(peer_selects);
    state.SetIterationTime(ours / 1e3);
    state.counters["state_ms"] = ours;
    state.counters["select_ms"] = select;
    state.counters["evaluate_ms"] = Median(evals);  // the script alone, through Page::Evaluate
    state.counters["playwright_state_ms"] = peer_state;
    state.counters["playwright_select_ms"] = peer_select;
    state.counters["elements"] = static_cast<double>(elements);
    state.counters["matches"] = static_cast<double>(matches);
    state.counters["payload_chars"] = static_cast<double>(payload.size());
    state.counters["state_vs_playwright"] = ours / peer_state;
    state.counters["select_vs_playwright"] = select / peer_select;
  }
}

BENCHMARK(BM_BrowserState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
