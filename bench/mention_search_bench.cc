// The desktop's mention search on a generated 100k-file tree:
//  - ranking the whole candidate list for each keystroke of a sequence,
//    against `fzf -f <query>` over the same list (fed on stdin, as the
//    picker would pipe it), timed in the same iteration: "ratio" is ours
//    over fzf's;
//  - a narrowed keystroke (the query's prefix stored complete) through
//    SearchFilenamesForTUI against a full ranking of the same query:
//    "speedup" is full over narrowed;
//  - the first query's candidate walk against
//    `rg --files --hidden --no-config -g '!.git'` on the same tree (a git
//    checkout, so both honour its .gitignore files; warm cache): "ratio" is
//    ours over rg's. Ours lists folders too.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/context.h"
#include "base/vfs.h"
#include "fileops/generated_tree.h"
#include "fuzzyfind/fuzzyfind.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/mention_search.h"
#include "temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
namespace fsys = vorlan::tools::filesystem;
using Clock = std::chrono::steady_clock;

struct Tree {
  Tree() {
    root = vorlan::bench::NewTempDir("vorlan-mention-bench");
    vorlan::fileops::testing::WriteGeneratedTree(root, 100000);
    // A git checkout, so rg applies the .gitignore files as our walk does.
    if (std::system(("git -C '" + root + "' init -q").c_str()) != 0) root += "";
    auto built = fsys::buildTUIFilenameCandidates(vorlan::base::Context::Background(),
                                                  vorlan::base::NewOsFs(), root);
    if (built) candidates = *built;
    listFile = root + ".list";
    std::ofstream out(listFile);
    for (const auto& c : candidates) out << c << '\n';
  }
  ~Tree() {
    stdfs::remove_all(root);
    stdfs::remove(listFile);
  }
  std::string root;
  std::string listFile;
  std::vector<std::string> candidates;
};

Tree& Shared() {
  static Tree tree;
  return tree;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

size_t CountLines(const std::string& cmd) {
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

const std::vector<std::string> kKeystrokes = {"q", "q1", "q12", "q12/", "q12/1", "q12/1-", "q12/1-b"};

void BM_RankKeystrokesVsFzf(benchmark::State& state) {
  auto& tree = Shared();
  double ours = 0, fzf = 0;
  size_t matched = 0, fzfMatched = 0;
  for (auto _ : state) {
    for (const auto& q : kKeystrokes) {
      auto start = Clock::now();
      auto ranked = vorlan::fuzzyfind::MatchPaths(q, tree.candidates, 2049);
      ours += Seconds(Clock::now() - start);
      matched = ranked.size();
      benchmark::DoNotOptimize(ranked);
      start = Clock::now();
      fzfMatched = CountLines("fzf -f '" + q + "' < '" + tree.listFile + "'");
      fzf += Seconds(Clock::now() - start);
    }
  }
  state.counters["ours_ms"] = ours * 1000 / static_cast<double>(state.iterations());
  state.counters["fzf_ms"] = fzf * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / fzf;
  state.counters["candidates"] = static_cast<double>(tree.candidates.size());
  state.counters["last_ours"] = static_cast<double>(matched);
  state.counters["last_fzf"] = static_cast<double>(fzfMatched);
}
BENCHMARK(BM_RankKeystrokesVsFzf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_NarrowedKeystrokeVsFullRanking(benchmark::State& state) {
  auto& tree = Shared();
  auto clock = std::make_shared<vorlan::base::FakeClock>(vorlan::base::TimePoint{} + std::chrono::hours(1));
  auto ctx = vorlan::base::Context::Background(clock);
  auto tool = fsys::New(tree.root, true, nullptr, nullptr);
  tool->SearchFilenamesForTUI(ctx, "warm-up");  // the candidate walk, once
  size_t listed = 0;
  fsys::SetTUIFilenameSearchHooksForTesting({.onMatch = [&](const std::string&, size_t n) { listed = n; }});
  double narrowed = 0, full = 0;
  size_t listedTotal = 0;
  int64_t i = 0, timed = 0;
  for (auto _ : state) {
    // A fresh prefix each time ("p<a>/q<b>"), untimed; only prefixes stored
    // complete (at most 2048 matches) narrow the next keystroke, so the
    // others are passed over.
    std::string prefix, query;
    state.PauseTiming();
    while (true) {
      prefix = "p" + std::to_string(i % 100) + "/q" + std::to_string((i / 100) % 40);
      query = prefix + "/1";
      ++i;
      if (tool->SearchFilenamesForTUI(ctx, prefix).size() < fsys::kTUIFilenameResultLimit) break;
    }
    state.ResumeTiming();
    auto start = Clock::now();
    auto got = tool->SearchFilenamesForTUI(ctx, query);
    narrowed += Seconds(Clock::now() - start);
    benchmark::DoNotOptimize(got);
    listedTotal += listed;
    ++timed;
    state.PauseTiming();
    start = Clock::now();
    auto all = vorlan::fuzzyfind::MatchPaths(query, tree.candidates, 2049);
    full += Seconds(Clock::now() - start);
    benchmark::DoNotOptimize(all);
    state.ResumeTiming();
  }
  fsys::SetTUIFilenameSearchHooksForTesting({});
  double n = static_cast<double>(timed);
  state.counters["narrowed_ms"] = narrowed * 1000 / n;
  state.counters["full_ms"] = full * 1000 / n;
  state.counters["speedup"] = full / narrowed;
  state.counters["narrowed_list"] = static_cast<double>(listedTotal) / n;
}
BENCHMARK(BM_NarrowedKeystrokeVsFullRanking)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_FirstQueryWalkVsRg(benchmark::State& state) {
  auto& tree = Shared();
  std::string cmd = "rg --files --hidden --no-config -g '!.git' '" + tree.root + "'";
  double ours = 0, rg = 0;
  size_t n = 0, rgLines = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto built = fsys::buildTUIFilenameCandidates(vorlan::base::Context::Background(), vorlan::base::NewOsFs(),
                                                  tree.root);
    ours += Seconds(Clock::now() - start);
    n = built ? built->size() : 0;
    start = Clock::now();
    rgLines = CountLines(cmd);
    rg += Seconds(Clock::now() - start);
  }
  state.counters["ours_ms"] = ours * 1000 / static_cast<double>(state.iterations());
  state.counters["rg_ms"] = rg * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / rg;
  state.counters["entries"] = static_cast<double>(n);
  state.counters["rg_files"] = static_cast<double>(rgLines);
}
BENCHMARK(BM_FirstQueryWalkVsRg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
