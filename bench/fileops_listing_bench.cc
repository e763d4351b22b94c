// The file listing on a generated 100k-file git repository against
// `rg --files` on the same tree (warm cache), both leaving out what the
// nested .gitignore files name; every file is tracked, so the listing also
// reads the 64k-entry index it needs to know that. Before timing, the two
// file sets must be equal; a difference fails the benchmark.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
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
