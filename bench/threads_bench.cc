// The desktop's thread sidebar over a home of 1,000 sessions written by the
// session store:
//  - ListThreads of one workspace (every session's index entry and
//    metadata.toml read) against python3's tomllib loading the same 1,000
//    metadata.toml files (the interpreter's start included, as a peer run
//    costs it); target: at most 1.0;
//  - SearchThreads for a word found only in messages against
//    `rg -l -i <word>` over the same sessions folder; target: at most 3.0.
// Ours and the peer take turns in one loop; "ratio" is the median of the
// pairs' ours / peer.
// Each session's conversation is about VORLAN_BENCH_SESSION_KB kilobytes
// (200 by default; the sessions take that times 1,000 on disk).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "agent/events/event_bus.h"
#include "agent/window/window_items.h"
#include "agent/window/window_save_payload.h"
#include "agentfs/agentfs.h"
#include "base/clock.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "paired.h"
#include "temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
namespace app = vorlan::desktop::app;
namespace sp = vorlan::telemetry::sessionpersist;

constexpr int kSessions = 1000;

size_t SessionBytes() {
  const char* kb = std::getenv("VORLAN_BENCH_SESSION_KB");
  const long n = kb ? std::atol(kb) : 200;
  return static_cast<size_t>(n > 0 ? n : 200) * 1024;
}

struct Home {
  Home() {
    root = vorlan::bench::NewTempDir("vorlan-threads-bench");
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (root + "/data").c_str(), 1);
    work = root + "/work";
    stdfs::create_directories(work);
    const size_t bytes = SessionBytes();
    // Plain words, a message per ~2 KB, so the search reads real text.
    std::string para;
    for (int i = 0; para.size() < 2000; ++i) para += "lorem ipsum dolor sit amet consectetur " + std::to_string(i) + " ";
    const base_time start{std::chrono::seconds(1735800000)};
    for (int i = 0; i < kSessions; ++i) {
      auto ctx = vorlan::context::NewContext();
      const std::string id = "desktop_bench" + std::to_string(100000 + i);
      ctx->WithSessionID(id).WithStartTime(start + std::chrono::minutes(i)).WithCWD(work);
      auto bus = std::make_shared<vorlan::agent::EventBus>();
      auto engine = sp::New(ctx, bus, std::make_shared<vorlan::base::FakeClock>(start + std::chrono::minutes(i + 1)));
      vorlan::agent::WindowSavePayload p;
      p.Turn = 1;
      p.Model = "gpt-bench";
      p.SessionTitle = "Bench thread " + std::to_string(i);
      for (size_t used = 0; used < bytes; used += para.size() + 40) {
        vorlan::base::OrderedJson m = {{"role", used % 4000 ? "assistant" : "user"}, {"content", para}};
        p.Window.push_back(vorlan::agent::WindowItem::Built(m));
      }
      if (i == kSessions - 7) {
        vorlan::base::OrderedJson m = {{"role", "user"}, {"content", "the Quokkaword sits here"}};
        p.Window.push_back(vorlan::agent::WindowItem::Built(m));
      }
      engine->PersistNow(vorlan::agent::Share(std::move(p)));
      engine->Close();
    }
    application = app::NewApp({});
    auto ws = application->Workspaces().AddWorkspace(work);
    if (ws) workspaceID = ws->ID;
  }
  ~Home() {
    application.reset();
    stdfs::remove_all(root);
  }
  using base_time = vorlan::base::TimePoint;
  std::string root, work, workspaceID;
  std::unique_ptr<app::App> application;
};

Home& Shared() {
  static Home home;
  return home;
}

size_t RunLines(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char buf[65536];
  size_t lines = 0;
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) {
    for (size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  }
  ::pclose(p);
  return lines;
}

void BM_ListThreadsVsTomllib(benchmark::State& state) {
  Home& h = Shared();
  const std::string peer = "python3 -c \"import glob,tomllib,sys\nn=0\nfor p in glob.glob(sys.argv[1]+'/.vorlan/sessions/*/*/*/*/metadata.toml'):\n  n+=len(tomllib.load(open(p,'rb')))\nprint(n)\" '" + h.root + "'";
  vorlan::bench::Pairs pairs;
  size_t rows = 0, peer_lines = 0;
  for (auto _ : state) {
    state.SetIterationTime(vorlan::bench::TimePair(
        pairs,
        [&] {
          auto got = h.application->Threads().ListThreads(h.workspaceID, 0, 0);
          rows = got ? got->size() : 0;
        },
        [&] { peer_lines = RunLines(peer); }));
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peer_ok"] = static_cast<double>(peer_lines);
  pairs.Report(state, "tomllib");
}
BENCHMARK(BM_ListThreadsVsTomllib)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

void BM_SearchMessagesVsRg(benchmark::State& state) {
  Home& h = Shared();
  const std::string peer = "rg -l -i --no-config quokkaword '" + h.root + "/.vorlan/sessions'";
  vorlan::bench::Pairs pairs;
  size_t hits = 0, peer_hits = 0;
  for (auto _ : state) {
    state.SetIterationTime(vorlan::bench::TimePair(
        pairs,
        [&] {
          auto got = h.application->Threads().SearchThreads("QUOKKAWORD", "__all__");
          hits = got ? got->size() : 0;
        },
        [&] { peer_hits = RunLines(peer); }));
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["rg_hits"] = static_cast<double>(peer_hits);
  pairs.Report(state, "rg");
}
BENCHMARK(BM_SearchMessagesVsRg)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

}  // namespace
