// The task diff of a repository with one commit and 2,000 untracked text
// files, against git's own reading of the same tree: a copy of the index
// given intent-to-add entries for everything untracked, then `git diff`
// (one shell run), in the same run. Target: at most 3x the peer's time.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "desktop/app/app.h"
#include "temp_dir.h"

namespace {

namespace stdfs = std::filesystem;

struct DiffTree {
  DiffTree() {
    root = vorlan::bench::NewTempDir("vorlan-taskdiff-bench");
    // The tree lives as long as the program (its App is never torn down).
    vorlan::bench::RemoveAtExit(root);
    repo = root + "/repo";
    stdfs::create_directories(repo);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (root + "/data").c_str(), 1);
    std::ofstream(root + "/.gitconfig") << "[user]\n\tname = B\n\temail = b@example.invalid\n";
    std::ofstream(repo + "/README.md") << "bench\n";
    Sh("git init -q -b main && git add -A && git commit -qm base");
    for (int d = 0; d < 20; ++d) {
      const std::string dir = repo + "/pkg" + std::to_string(d);
      stdfs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        std::ofstream out(dir + "/file" + std::to_string(f) + ".txt");
        for (int l = 0; l < 20; ++l) out << "line " << l << " of file " << f << " in package " << d << "\n";
      }
    }
    app = vorlan::desktop::app::NewApp({});
    (void)app->desktopState.ensureLoaded();
    std::unique_lock lock(app->desktopState.mu);
    vorlan::desktop::app::WorkspaceEntry w;
    w.ID = "ws_bench";
    w.Path = repo;
    app->desktopState.workspaces.push_back(w);
    app->desktopState.activeWorkspaceID = "ws_bench";
  }
  ~DiffTree() {
    app.reset();
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  void Sh(const std::string& cmd) const {
    const std::string full = "cd '" + repo + "' && " + cmd + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) std::abort();
  }
  std::string root, repo;
  std::unique_ptr<vorlan::desktop::app::App> app;
};

DiffTree& Tree() {
  static DiffTree* t = new DiffTree();
  return *t;
}

void BM_GetTaskDiff(benchmark::State& state) {
  auto& t = Tree();
  size_t files = 0;
  for (auto _ : state) {
    auto r = t.app->TaskDiff().GetTaskDiff();
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    files = r->Files.size();
    benchmark::DoNotOptimize(r->Patch.data());
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_GetTaskDiff)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_PeerGitIntentToAddDiff(benchmark::State& state) {
  auto& t = Tree();
  const std::string idx = t.root + "/peer-index";
  for (auto _ : state) {
    t.Sh("cp .git/index '" + idx + "' && GIT_INDEX_FILE='" + idx + "' git add -N . && GIT_INDEX_FILE='" + idx +
         "' git diff --no-color --no-ext-diff > '" + t.root + "/peer.patch'");
  }
}
BENCHMARK(BM_PeerGitIntentToAddDiff)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
