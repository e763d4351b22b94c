// The file listing on a generated 100k-file git repository against
// `rg --files` on the same tree (warm cache), both leaving out what the
// nested .gitignore files name; every file is tracked, so the listing also
// reads the 64k-entry index it needs to know that. Before timing, the two
// file sets must be equal; a difference fails the benchmark. BM_ListingVsRg
// times both in turn in one run and reports their ratio (vs_rg).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "checked_run.h"
#include "fileops/fileops.h"
#include "fileops/generated_tree.h"
#include "ignorer/repo.h"
#include "temp_dir.h"

namespace {

namespace stdfs = std::filesystem;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Tree {
  Tree() {
    base = vorlan::bench::NewTempDir("vorlan-listing-bench");
    root = base + "/repo";
    home = base + "/home";
    stdfs::create_directories(root);
    stdfs::create_directories(home);
    vorlan::fileops::testing::WriteGeneratedTree(root, 100000);
    // Both sides see the same (empty) user configuration; set before any
    // thread starts.
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    std::string cmd = "cd " + Quote(root) + " && git init -q . && git add -A";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~Tree() { stdfs::remove_all(base); }
  std::string base, root, home;
  bool ok = false;
};

Tree& Shared() {
  static Tree tree;
  return tree;
}

std::string RgCommand() {
  return "rg --files --no-config --hidden --no-ignore-parent --max-depth 20 -g '!.git' " +
         Quote(Shared().root);
}

std::vector<std::string> List(size_t* tracked_left_out = nullptr) {
  const std::string& root = Shared().root;
  auto ops = vorlan::fileops::NewFileOps(
      root, std::make_shared<vorlan::fileops::fileutil::StandardFileUtil>(root));
  auto listed = (*ops)->ListFilesOnlyMaxDepth(20, tracked_left_out);
  return listed ? std::move(*listed) : std::vector<std::string>{};
}

size_t CountLines(FILE* p) {
  char buf[65536];
  size_t lines = 0;
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) lines += std::count(buf, buf + n, '\n');
  return lines;
}

// The two listings as sets, once: what the timing runs are worth.
const std::string& SameFiles() {
  static const std::string verdict = [] {
    if (!Shared().ok) return std::string("git init or git add failed");
    std::set<std::string> ours;
    for (auto& f : List()) ours.insert(Shared().root + "/" + f);
    FILE* p = ::popen(RgCommand().c_str(), "r");
    if (p == nullptr) return std::string("rg did not start");
    std::string all;
    char buf[65536];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) all.append(buf, n);
    if (::pclose(p) != 0) return std::string("rg failed");
    std::set<std::string> rg;
    for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      rg.insert(all.substr(start, nl - start));
    }
    if (ours == rg) return std::string();
    std::vector<std::string> diff;
    std::set_symmetric_difference(ours.begin(), ours.end(), rg.begin(), rg.end(),
                                  std::back_inserter(diff));
    return "listing and rg --files differ in " + std::to_string(diff.size()) + " paths, first " +
           diff[0];
  }();
  return verdict;
}

void BM_ListFilesOnlyMaxDepth(benchmark::State& state) {
  if (!SameFiles().empty()) return state.SkipWithError(SameFiles().c_str());
  size_t n = 0, hidden = 0;
  for (auto _ : state) {
    n = List(&hidden).size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["files"] = static_cast<double>(n);
  state.counters["tracked_left_out"] = static_cast<double>(hidden);
}
BENCHMARK(BM_ListFilesOnlyMaxDepth)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RgFiles(benchmark::State& state) {
  if (!SameFiles().empty()) return state.SkipWithError(SameFiles().c_str());
  const std::string cmd = RgCommand();
  size_t lines = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    lines = CountLines(p);
    ::pclose(p);
  }
  state.counters["files"] = static_cast<double>(lines);
}
BENCHMARK(BM_RgFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// User and system time of this process (who) or of its waited-for
// children, in milliseconds.
double CpuMs(int who) {
  struct rusage u;
  ::getrusage(who, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The listing and rg in one run, taking turns, so that whatever else loads
// the machine falls on both alike: vs_rg, the ratio of their median times,
// is the figure to hold at or below 1. The processor time each spent (all
// threads; rg's through its shell) shows the work apart from the waiting.
void BM_ListingVsRg(benchmark::State& state) {
  if (!SameFiles().empty()) return state.SkipWithError(SameFiles().c_str());
  using Clock = std::chrono::steady_clock;
  const std::string cmd = RgCommand();
  std::vector<double> ours, rg, ours_cpu, rg_cpu;
  size_t files = 0, rg_files = 0;
  for (auto _ : state) {
    const double c0 = CpuMs(RUSAGE_SELF);
    const auto t0 = Clock::now();
    files = List().size();
    const auto t1 = Clock::now();
    const double c1 = CpuMs(RUSAGE_SELF), k1 = CpuMs(RUSAGE_CHILDREN);
    FILE* p = ::popen(cmd.c_str(), "r");
    rg_files = CountLines(p);
    ::pclose(p);
    const auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    rg.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    ours_cpu.push_back(c1 - c0);
    rg_cpu.push_back(CpuMs(RUSAGE_CHILDREN) - k1);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["rg_files"] = static_cast<double>(rg_files);
  state.counters["listing_ms"] = Median(ours);
  state.counters["rg_ms"] = Median(rg);
  state.counters["vs_rg"] = Median(ours) / Median(rg);
  state.counters["listing_cpu_ms"] = Median(ours_cpu);
  state.counters["rg_cpu_ms"] = Median(rg_cpu);
}
BENCHMARK(BM_ListingVsRg)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

// What knowing the tracked files costs: the index of the whole tree, read
// and parsed.
void BM_ReadIndex(benchmark::State& state) {
  auto repo = vorlan::ignorer::RepositoryAt(Shared().root);
  if (!repo) return state.SkipWithError("no repository");
  size_t n = 0;
  for (auto _ : state) {
    n = vorlan::ignorer::TrackedFiles::Load(*repo).Size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_ReadIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
