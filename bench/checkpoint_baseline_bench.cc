// A run's checkpoint set-up (Manager::BeginRun: the workspace read as the
// baseline and the run's journal written) against `git status --porcelain
// --untracked-files=all` on the same generated trees, in the same loop:
//   - Big: a repository with one 200 MB untracked file;
//   - Many: a repository with 100,000 small untracked files in 100 folders.
// Each reports both times and "ratio" (ours over git status's), and fails
// when the ratio is above 1.5. "journal_ms" is the part of the set-up spent
// writing the run's journal, and "journal_kb" is the journal's size. The
// objects in .git are counted before and after: a set-up that writes any
// object for the unchanged untracked files fails the benchmark, and so
// does a checkpoint after the loop that does not take exactly the one file
// changed, with the blob count growing by it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/gostr.h"
#include "checked_run.h"
#include "checkpoint/git.h"
#include "checkpoint/manager.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace cp = vorlan::checkpoint;

std::string git(const std::string& dir, std::vector<std::string> args) {
  auto out = cp::RunGit(dir, cp::GitCommand{std::move(args), std::nullopt, {}});
  return out ? *out : "";
}

// Loose objects plus packed ones, as `git count-objects -v` counts them.
long objectCount(const std::string& dir) {
  long n = 0;
  const std::string out = git(dir, {"count-objects", "-v"});
  const std::vector<std::string_view> words = vorlan::base::Fields(out);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "count:" || words[i] == "in-pack:") n += std::stol(std::string(words[i + 1]));
  }
  return n;
}

struct Repo {
  explicit Repo(int kind) {
    base = vorlan::bench::NewTempDir("vorlan-baseline-bench");
    dir = base + "/repo";
    fs::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    std::ofstream(dir + "/README.md") << "bench\n";
    git(dir, {"add", "README.md"});
    git(dir, {"-c", "user.name=b", "-c", "user.email=b@example.com", "commit", "-q", "-m", "base"});
    if (kind == 0) {
      std::ofstream big(dir + "/big.log", std::ios::binary);
      std::string line(1023, 'x');
      line += '\n';
      for (int i = 0; i < 200 * 1024; ++i) big << line;
    } else {
      for (int d = 0; d < 100; ++d) {
        const std::string folder = fmt::format("{}/gen{:03}", dir, d);
        fs::create_directories(folder);
        for (int f = 0; f < 1000; ++f) std::ofstream(fmt::format("{}/f{:04}.txt", folder, f)) << d << ' ' << f << '\n';
      }
    }
  }
  ~Repo() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  std::string base, dir;
};

Repo& shared(int kind) {
  static Repo big(0);
  static Repo many(1);
  return kind == 0 ? big : many;
}

void BM_RunSetUpAgainstGitStatus(benchmark::State& state) {
  Repo& repo = shared(static_cast<int>(state.range(0)));
  const std::string journal = repo.base + "/session/checkpoints/open-run";
  // The journal's write, timed from inside the set-up.
  std::chrono::steady_clock::time_point journalFrom;
  double journalTime = 0;
  cp::ManagerOptions options;
  options.onStep = [&](std::string_view step) {
    if (step == "journal") journalFrom = std::chrono::steady_clock::now();
    if (step == "journal_written")
      journalTime += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - journalFrom).count();
  };
  auto m = cp::Manager::New(repo.dir, "bench", repo.base + "/session", "Vorlan Desktop", std::move(options));
  const long before = objectCount(repo.dir);
  double ours = 0, peer = 0;
  uintmax_t journalBytes = 0;
  auto ms = [](auto from, auto to) { return std::chrono::duration<double, std::milli>(to - from).count(); };
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    m->BeginRun();
    auto t1 = std::chrono::steady_clock::now();
    state.PauseTiming();
    std::error_code ec;
    journalBytes = fs::file_size(journal, ec);
    if (ec) {
      state.SkipWithError("the run's journal is not on disk when its set-up returns");
      return;
    }
    auto t2 = std::chrono::steady_clock::now();
    git(repo.dir, {"status", "--porcelain", "--untracked-files=all"});
    auto t3 = std::chrono::steady_clock::now();
    // The run ends changing nothing: no checkpoint, its journal closed.
    if (m->CreateCheckpoint({}, 1, "bench", "", "")) {
      state.SkipWithError("a run that changed nothing made a checkpoint");
      return;
    }
    state.ResumeTiming();
    ours += ms(t0, t1);
    peer += ms(t2, t3);
  }
  const long after = objectCount(repo.dir);
  if (before < 3) {
    state.SkipWithError("cannot count the repository's objects");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["git_status_ms"] = peer / n;
  state.counters["ratio"] = ours / peer;
  state.counters["journal_ms"] = journalTime / n;
  state.counters["journal_kb"] = static_cast<double>(journalBytes) / 1024;
  state.counters["objects_before"] = static_cast<double>(before);
  state.counters["objects_after"] = static_cast<double>(after);
  if (after != before) {
    state.SkipWithError(fmt::format("run set-up wrote {} objects for unchanged untracked files", after - before).c_str());
    return;
  }
  // The checkpoint of a run that changed one file holds that file alone
  // and writes its blob, the tree and the commit (two trees for a nested
  // path), nothing of the untracked data.
  const std::string changed = state.range(0) == 0 ? "big.log" : "gen042/f0042.txt";
  std::ofstream(repo.dir + "/" + changed, std::ios::app) << "one more line\n";
  auto made = m->CreateCheckpoint({}, 1, "bench", "", "");
  if (!made || made->Files != std::vector<std::string>{changed}) {
    state.SkipWithError(made ? "the checkpoint took other files" : made.error().Message().c_str());
    return;
  }
  const long written = objectCount(repo.dir) - after;
  state.counters["checkpoint_objects"] = static_cast<double>(written);
  if (written > 4) state.SkipWithError(fmt::format("the checkpoint wrote {} objects", written).c_str());
  if (git(repo.dir, {"diff", "--name-only", made->CommitHash}) != "")
    state.SkipWithError("the checkpoint's tree is not the working tree");
  if (ours / peer > 1.5)
    state.SkipWithError(fmt::format("run set-up took {:.2f} times git status's time", ours / peer).c_str());
}
// 0: one 200 MB untracked file, whose few milliseconds need more rounds
// to settle; 1: 100,000 untracked files.
BENCHMARK(BM_RunSetUpAgainstGitStatus)->ArgName("tree")->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_RunSetUpAgainstGitStatus)->ArgName("tree")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
