// The file listing on a generated 100k-file tree against `rg --files` on the
// same tree (warm cache), and the ignore matcher's throughput over every
// path of it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "fileops/fileops.h"
#include "fileops/generated_tree.h"
#include "ignorer/ignorer.h"

namespace {

namespace stdfs = std::filesystem;

struct Tree {
  Tree() {
    char tmpl[] = "/tmp/vorlan-listing-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    vorlan::fileops::testing::WriteGeneratedTree(root, 100000);
    for (auto it = stdfs::recursive_directory_iterator(root);
         it != stdfs::recursive_directory_iterator(); ++it) {
      paths.emplace_back(it->path().string(), it->is_directory());
    }
  }
  ~Tree() { stdfs::remove_all(root); }
  std::string root;
  std::vector<std::pair<std::string, bool>> paths;
};

Tree& Shared() {
  static Tree tree;
  return tree;
}

void BM_ListFilesOnlyMaxDepth(benchmark::State& state) {
  const std::string& root = Shared().root;
  size_t n = 0;
  for (auto _ : state) {
    auto ops = vorlan::fileops::NewFileOps(
        nullptr, root, std::make_shared<vorlan::fileops::fileutil::StandardFileUtil>(root));
    auto listed = (*ops)->ListFilesOnlyMaxDepth(20);
    n = listed ? listed->size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_ListFilesOnlyMaxDepth)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RgFiles(benchmark::State& state) {
  std::string cmd =
      "rg --files --no-config --hidden --no-ignore-parent --max-depth 20 -g '!.git' '" +
      Shared().root + "'";
  size_t lines = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[65536];
    lines = 0;
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) {
      for (size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
    ::pclose(p);
  }
  state.counters["files"] = static_cast<double>(lines);
}
BENCHMARK(BM_RgFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh matcher per pass: each folder's .gitignore is read and its
// pattern list built once, then reused for every path below it.
void BM_ShouldIgnoreEveryPath(benchmark::State& state) {
  auto& tree = Shared();
  vorlan::ignorer::Options opts;
  opts.IncludeGitignore = true;
  opts.ExtraRules = vorlan::fileops::DefaultGitignorePatterns();
  size_t ignored = 0;
  for (auto _ : state) {
    auto ig = *vorlan::ignorer::New(tree.root, opts);
    ignored = 0;
    for (const auto& [path, dir] : tree.paths) ignored += ig->ShouldIgnore(path, dir);
    benchmark::DoNotOptimize(ignored);
  }
  state.counters["ignored"] = static_cast<double>(ignored);
  state.counters["paths/s"] = benchmark::Counter(static_cast<double>(tree.paths.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ShouldIgnoreEveryPath)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
