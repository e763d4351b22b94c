// A whole one-message run in a repository of many untracked files against
// `git status --porcelain --untracked-files=all` there, by the real engine
// through the scripted runner. Each round, in one loop: the run in a small
// repository (a committed README), the run in the big one, and git status in
// the big one; 9 rounds, medians. The trees:
//   - Untracked: 50,000 small untracked files in 50 folders and a 200 MB
//     untracked file;
//   - Many: 100,000 small untracked files in 100 folders.
// They are made once into the benchmarks' cache folder (temp_dir.h:
// CacheDir, "run-start") and reused.
//   added_ms      the big run's time over the small run's, paired by round
//   bound_ms      1.5 times git status's time, plus 50 ms; the benchmark
//                 fails when added_ms is above it
//   run_ms, small_run_ms, git_status_ms  the medians themselves
// Every run must finish with the script's answer and leave the repository's
// objects as they were (nothing of the untracked data is hashed or stored);
// after the loop, a run whose shell call writes one file must make a
// checkpoint that holds that file alone, and its undo must remove it.
// Otherwise the benchmark fails.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/gostr.h"
#include "base/json.h"
#include "checked_run.h"
#include "shell_files.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vorlan::base::Json;
using vorlan::bench::Put;
using vorlan::bench::Quote;

constexpr int kRounds = 9;

struct Captured {
  int status = -1;
  std::string out;
};

Captured Capture(const std::string& cmd) {
  Captured c;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return c;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) c.out.append(buf, n);
  c.status = ::pclose(p);
  return c;
}

std::string Git(const fs::path& repo) {
  return "git -C " + Quote(repo.string()) + " -c user.name=bench -c user.email=bench@example.invalid ";
}

long ObjectCount(const fs::path& repo) {
  const Captured c = Capture(Git(repo) + "count-objects -v");
  long n = 0;
  for (const char* key : {"count: ", "in-pack: "}) {
    const size_t at = c.out.find(key);
    if (at != std::string::npos) n += std::atol(c.out.c_str() + at + std::string_view(key).size());
  }
  return c.status == 0 ? n : -1;
}

// A repository of `files` small untracked files in folders of 1,000 (and a
// 200 MB untracked file with big), made once: the stamp is written last, so
// a tree whose making was cut short is made again.
bool MadeTree(const fs::path& repo, int files, bool big) {
  const fs::path stamp = repo.string() + ".made";
  if (fs::exists(stamp) && fs::exists(repo / ".git")) return true;
  std::error_code ec;
  fs::remove_all(repo, ec);
  fs::create_directories(repo);
  Put(repo / "README.md", "bench\n");
  if (std::system((Git(repo) + "init -q && " + Git(repo) + "add README.md && " + Git(repo) + "commit -qm base").c_str()) != 0)
    return false;
  for (int i = 0; i < files; ++i) {
    const fs::path folder = repo / fmt::format("gen{:03}", i / 1000);
    if (i % 1000 == 0) fs::create_directories(folder);
    std::ofstream(folder / fmt::format("f{:04}.txt", i % 1000)) << i / 1000 << ' ' << i % 1000 << '\n';
  }
  if (big) {
    std::ofstream out(repo / "big.log", std::ios::binary);
    std::string line(1023, 'x');
    line += '\n';
    for (int i = 0; i < 200 * 1024; ++i) out << line;
    if (!out) return false;
  }
  Put(stamp, "");
  return true;
}

std::string Script(const Json& turns) { return Json{{"prompt", "look"}, {"turns", turns}}.dump(); }

const Json& AnswerTurn() {
  static const Json turn = {{"output", Json::array({{{"type", "message"}, {"text", "done"}}})}};
  return turn;
}

struct Fixture {
  fs::path scratch, small, big, script;
  std::string why;
};

// One run; its wall time in seconds, or a negative one with why set.
double Run(const Fixture& f, const fs::path& ws, const fs::path& script, std::string& why,
           const std::string& session = "") {
  const fs::path home = f.scratch / "home";
  std::error_code ec;
  fs::remove_all(home, ec);
  std::string cmd = fmt::format("{} --workspace {} --script {} --home {} --mode auto", Quote(VORLAN_SCRIPTED_RUN),
                                Quote(ws.string()), Quote(script.string()), Quote(home.string()));
  if (!session.empty()) cmd += " --session " + session;
  cmd += " 2>/dev/null";
  const auto t0 = std::chrono::steady_clock::now();
  const Captured c = Capture(cmd);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (c.status != 0) {
    why = fmt::format("the run in {} exited with {}", ws.string(), c.status);
    return -1;
  }
  if (c.out.find("\"final_text\":\"done\"") == std::string::npos) {
    why = "the run in " + ws.string() + " did not end with the script's answer";
    return -1;
  }
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// After the loop: a shell call writes one file; the run's checkpoint holds
// that file alone, and its undo removes it again.
std::string CheckpointHoldsTheRunsFile(const Fixture& f, const fs::path& repo) {
  const std::string name = "written-by-the-run.txt";
  // The cached tree is put back as it was whatever happens.
  const Captured head = Capture(Git(repo) + "rev-parse HEAD");
  struct PutBack {
    std::string cmd;
    ~PutBack() { (void)std::system(cmd.c_str()); }
  } putBack{Git(repo) + "reset -q --hard " + vorlan::base::TrimSpace(head.out) + " && rm -f " + Quote((repo / name).string())};
  const Json turns = Json::array(
      {{{"output", Json::array({{{"type", "function_call"},
                                 {"call_id", "c1"},
                                 {"name", "shell"},
                                 {"arguments", {{"command", "echo made > " + name}}}}})}},
       AnswerTurn()});
  const fs::path script = f.scratch / "write.json";
  Put(script, Script(turns));
  std::string why;
  if (Run(f, repo, script, why, "runstart") < 0) return why;
  const fs::path home = f.scratch / "home";
  const std::string op = fmt::format("{} --workspace {} --home {} --session runstart ", Quote(VORLAN_SCRIPTED_RUN),
                                     Quote(repo.string()), Quote(home.string()));
  const Captured list = Capture(op + "--list-checkpoints 2>/dev/null");
  auto parsed = Json::parse(list.out, nullptr, false);
  if (list.status != 0 || parsed.is_discarded() || !parsed.contains("files"))
    return "no checkpoint of the run's write: " + list.out.substr(0, 300);
  if (parsed["files"] != Json::array({name})) return "the checkpoint holds " + parsed["files"].dump();
  const Captured undo = Capture(op + "--undo last 2>/dev/null");
  if (undo.status != 0 || fs::exists(repo / name)) return "the undo did not remove the run's file: " + undo.out;
  return "";
}

void BM_OneMessageRunAgainstGitStatus(benchmark::State& state) {
  const bool untracked = state.range(0) == 0;
  state.SetLabel(untracked ? "50,000 files and 200 MB" : "100,000 files");
  Fixture f;
  f.scratch = vorlan::bench::NewTempDir("vorlan-run-start");
  if (f.scratch.empty()) return state.SkipWithError("no scratch folder");
  vorlan::bench::RemoveAtExit(f.scratch);
  const fs::path cache = vorlan::bench::CacheDir("run-start");
  f.small = cache / "small";
  f.big = cache / (untracked ? "untracked" : "many");
  if (!MadeTree(f.small, 0, false) || !MadeTree(f.big, untracked ? 50000 : 100000, untracked))
    return state.SkipWithError(("the trees could not be made under " + cache.string()).c_str());
  f.script = f.scratch / "answer.json";
  Put(f.script, Script(Json::array({AnswerTurn()})));
  const long objects = ObjectCount(f.big);
  const std::string status = Git(f.big) + "status --porcelain --untracked-files=all >/dev/null";
  std::vector<double> small, big, added, git;
  std::string why;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double s = Run(f, f.small, f.script, why);
      const double b = s < 0 ? s : Run(f, f.big, f.script, why);
      if (b < 0) return state.SkipWithError(why.c_str());
      const auto t0 = std::chrono::steady_clock::now();
      if (std::system(status.c_str()) != 0) return state.SkipWithError("git status failed");
      git.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      small.push_back(s), big.push_back(b), added.push_back(b - s);
    }
  }
  const double bound = 1.5 * Median(git) + 0.050;
  state.counters["run_ms"] = Median(big) * 1000;
  state.counters["small_run_ms"] = Median(small) * 1000;
  state.counters["added_ms"] = Median(added) * 1000;
  state.counters["git_status_ms"] = Median(git) * 1000;
  state.counters["bound_ms"] = bound * 1000;
  if (ObjectCount(f.big) != objects) return state.SkipWithError("a run that changed nothing wrote objects");
  if (std::string bad = CheckpointHoldsTheRunsFile(f, f.big); !bad.empty()) return state.SkipWithError(bad.c_str());
  if (Median(added) > bound)
    state.SkipWithError(fmt::format("the run took {:.0f} ms more than in a small repository, over {:.0f} ms",
                                    Median(added) * 1000, bound * 1000)
                            .c_str());
}
BENCHMARK(BM_OneMessageRunAgainstGitStatus)->ArgName("tree")->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
