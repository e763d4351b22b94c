// A tool call's cost in a workspace of many untracked files against the
// same call in a small one, by the real engine through the scripted runner.
// Both workspaces hold the same committed folder of 7 small files; the big
// one also holds WORKSPACE_WALKS_FILES untracked files (a million unless
// set) in folders of 1,000. Both are made once into the benchmarks' cache
// folder (temp_dir.h: CacheDir, "workspace-walks") and reused: a million
// files take a minute or two to make on a loaded machine.
// For each tool, a run of 10 calls on the small folder in each workspace,
// the two alternating, 3 rounds. From the event stream, as it arrives:
// a call is its "tool_execution_start" to its "tool_result", a step one
// "tool_execution_start" to the next (the call, the saves and checkpoint
// after it, the next model request); medians over every call of the rounds.
//   call_ratio   a call in the big workspace over one in the small (target
//                at most 2); step_ratio the same for steps
//   peak_mb      the big workspace's run's peak resident size (time(1)'s
//                %M; target at most 200), small_peak_mb the small one's
//   start_ratio  the big run's start (to its first call) over the small's
// BM_ShellCallBesideALanguageServer: the shell call again with clangd
// running and a C file of the workspace open in it, the first call of each
// run an lsp_diagnostics of that file (not timed) that must answer with the
// file's diagnostics; the C file and its flags are written into both
// workspaces for the benchmark and removed after it.
// Every run must finish and answer each call without an error, and the
// big workspace's call_ratio be at most 2 and its peak_mb at most 200, or
// the benchmark fails. WORKSPACE_WALKS_PROGRAM names another build's
// runner to measure instead of this build's.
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

#include "base/json.h"
#include "checked_run.h"
#include "shell_files.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vorlan::base::Json;
using vorlan::bench::Put;
using vorlan::bench::Quote;

constexpr int kCalls = 10;
constexpr int kRounds = 3;

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Made once: the stamp beside it is written last, so a workspace whose
// making was cut short is made again.
bool MakeWorkspace(const fs::path& ws, long untracked) {
  const fs::path stamp = ws.string() + ".made";
  if (fs::exists(stamp) && fs::exists(ws / ".git")) return true;
  std::error_code ec;
  fs::remove_all(ws, ec);
  for (int i = 0; i < 7; ++i) Put(ws / "small" / fmt::format("f{}.txt", i), "line1\nline2\nline3\n");
  const std::string git = "git -C " + Quote(ws.string()) + " -c user.name=bench -c user.email=bench@example.invalid ";
  if (!Shell(git + "init -q && " + git + "add -A && " + git + "commit -qm init")) return false;
  for (long i = 0; i < untracked; ++i) {
    if (i % 1000 == 0) fs::create_directories(ws / "untracked" / fmt::format("d{:04d}", i / 1000));
    std::ofstream(ws / "untracked" / fmt::format("d{:04d}", i / 1000) / fmt::format("f{:04d}.txt", i % 1000)) << "x\n";
  }
  Put(stamp, "");
  return true;
}

struct Tool {
  const char* name;
  Json arguments;
};

const std::vector<Tool>& Tools() {
  static const std::vector<Tool> tools = {
      {"directory_tree", {{"start_dir", "small"}}},
      {"filename_search", {{"query", "f3"}, {"directory", "small"}}},
      {"grep", {{"query", "line2"}, {"directory", "small"}, {"use_regex", false}}},
      {"read_file", {{"query", "small/f0.txt"}}},
      {"shell", {{"command", "ls small"}}},
  };
  return tools;
}

// A call that opens the C file in clangd, made first (see below).
const Tool kOpenInClangd = {"lsp_diagnostics", {{"path", "lsp/main.c"}}};

std::string Script(const Tool& tool, int calls, const Tool* first = nullptr) {
  Json turns = Json::array();
  if (first) {
    turns.push_back({{"output", Json::array({{{"type", "function_call"},
                                             {"call_id", "open"},
                                             {"name", first->name},
                                             {"arguments", first->arguments}}})}});
  }
  for (int i = 0; i < calls; ++i) {
    turns.push_back({{"output", Json::array({{{"type", "function_call"},
                                             {"call_id", fmt::format("c{}", i)},
                                             {"name", tool.name},
                                             {"arguments", tool.arguments}}})}});
  }
  turns.push_back({{"output", Json::array({{{"type", "message"}, {"text", "done"}}})}});
  return Json{{"prompt", "look"}, {"settings", {{"retry_initial_delay_ms", 0}}}, {"turns", turns}}.dump();
}

struct Outcome {
  bool ok = false;
  std::string why;
  double peakMB = 0, startS = 0;
  std::vector<double> calls, steps;  // seconds
};

// The runner measured: WORKSPACE_WALKS_PROGRAM (another build's, for a
// before and after), else this build's.
std::string Program() {
  const char* other = std::getenv("WORKSPACE_WALKS_PROGRAM");
  return other && *other ? other : VORLAN_SCRIPTED_RUN;
}

// untimed: the first calls of the run, answered but not among its calls;
// firstMust: a text the first call's answer must hold.
Outcome Run(const fs::path& root, const fs::path& ws, const fs::path& script, int calls, int untimed = 0,
            const std::string& firstMust = "") {
  Outcome o;
  const fs::path home = root / "home", timing = root / "time.txt";
  fs::remove_all(home);
  const std::string cmd = fmt::format(
      "/usr/bin/time -f '%M' -o {} {} --workspace {} --script {} --home {} --mode auto 2>/dev/null",
      Quote(timing.string()), Quote(Program()), Quote(ws.string()), Quote(script.string()),
      Quote(home.string()));
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto since = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  Clock::time_point started{}, lastStart{};
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return o;
  int results = 0;
  std::string line;
  char buf[1 << 16];
  while (std::fgets(buf, sizeof buf, out)) {
    line += buf;
    if (line.back() != '\n') continue;
    const auto now = Clock::now();
    if (line.find("\"type\":\"tool_execution_start\"") != std::string::npos) {
      if (lastStart != Clock::time_point{} && results > untimed) o.steps.push_back(since(lastStart, now));
      else o.startS = since(t0, now);
      started = lastStart = now;
    }
    if (line.find("\"type\":\"tool_result\"") != std::string::npos) {
      ++results;
      if (results == 1 && !firstMust.empty() && line.find(firstMust) == std::string::npos)
        o.why = "the first call did not answer as expected: " + line.substr(0, 300);
      if (started != Clock::time_point{} && results > untimed) o.calls.push_back(since(started, now));
      if (line.find("\"tool_result\":\"{\\\"error\\\"") != std::string::npos) o.why = "a call failed: " + line.substr(0, 300);
    }
    line.clear();
  }
  const bool exited = ::pclose(out) == 0;
  std::ifstream in(timing);
  double kb = 0;
  in >> kb;
  o.peakMB = kb / 1024;
  if (!exited && o.why.empty()) o.why = "the run did not finish";
  if (results != calls + untimed && o.why.empty())
    o.why = fmt::format("{} of {} calls answered", results, calls + untimed);
  o.ok = o.why.empty();
  return o;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Trees {
  fs::path root, small, big;  // root: this run's scratch folder
  bool ok = false;
  ~Trees() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

const Trees& MadeTrees() {
  static Trees trees = [] {
    Trees t;
    const char* env = std::getenv("WORKSPACE_WALKS_FILES");
    const long files = env && *env ? std::atol(env) : 1000000;
    t.root = vorlan::bench::NewTempDir("vorlan-workspace-walks");
    if (t.root.empty()) return t;
    const fs::path cache = vorlan::bench::CacheDir("workspace-walks");
    t.small = cache / "small-ws";
    t.big = cache / fmt::format("big-ws-{}", files);
    t.ok = MakeWorkspace(t.small, 0) && MakeWorkspace(t.big, files);
    return t;
  }();
  return trees;
}

// The paired rounds of one script in both workspaces, with the figures
// and the bounds.
void Measure(benchmark::State& state, const Trees& trees, const fs::path& root, int untimed,
             const std::string& firstMust) {
  std::vector<double> smallCall, bigCall, smallStep, bigStep, start;
  double peak = 0, smallPeak = 0;
  auto add = [](std::vector<double>& to, const std::vector<double>& from) { to.insert(to.end(), from.begin(), from.end()); };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Outcome s = Run(root, trees.small, root / "calls.json", kCalls, untimed, firstMust);
      Outcome b = Run(root, trees.big, root / "calls.json", kCalls, untimed, firstMust);
      for (const Outcome* o : {&s, &b}) {
        if (!o->ok) return state.SkipWithError(o->why.c_str());
      }
      add(smallCall, s.calls), add(bigCall, b.calls), add(smallStep, s.steps), add(bigStep, b.steps);
      start.push_back(b.startS / std::max(s.startS, 1e-4));
      peak = std::max(peak, b.peakMB);
      smallPeak = std::max(smallPeak, s.peakMB);
    }
  }
  state.counters["small_call_ms"] = Median(smallCall) * 1000;
  state.counters["big_call_ms"] = Median(bigCall) * 1000;
  state.counters["call_ratio"] = Median(bigCall) / std::max(Median(smallCall), 1e-6);
  state.counters["step_ratio"] = Median(bigStep) / std::max(Median(smallStep), 1e-6);
  state.counters["peak_mb"] = peak;
  state.counters["small_peak_mb"] = smallPeak;
  state.counters["start_ratio"] = Median(start);
  const double ratio = Median(bigCall) / std::max(Median(smallCall), 1e-6);
  // Said also when the run fails, which shows no counters.
  fmt::print(stderr, "call {:.1f} ms against {:.1f} ms in the small workspace ({:.2f}), peak {:.1f} MB\n",
             Median(bigCall) * 1000, Median(smallCall) * 1000, ratio, peak);
  if (ratio > 2) state.SkipWithError(fmt::format("a call took {:.2f} times its time in a small workspace", ratio).c_str());
  if (peak > 200) state.SkipWithError(fmt::format("the run's peak was {:.0f} MB", peak).c_str());
}

void BM_ToolCallInAHugeWorkspace(benchmark::State& state) {
  const Tool& tool = Tools()[static_cast<size_t>(state.range(0))];
  state.SetLabel(tool.name);
  const Trees& trees = MadeTrees();
  if (!trees.ok) return state.SkipWithError("the workspaces could not be made");
  const fs::path root = trees.root / tool.name;
  fs::create_directories(root);
  Put(root / "calls.json", Script(tool, kCalls));
  Measure(state, trees, root, 0, "");
}
BENCHMARK(BM_ToolCallInAHugeWorkspace)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kSecond);

// The C file clangd opens, in both workspaces while the benchmark runs;
// removed with what clangd keeps beside it.
struct CFileIn {
  explicit CFileIn(std::vector<fs::path> ws) : workspaces(std::move(ws)) {
    for (const fs::path& w : workspaces) {
      Put(w / "lsp" / "compile_flags.txt", "-std=c11\n");
      Put(w / "lsp" / "main.c", "int main(void) { return missing_name; }\n");
    }
  }
  ~CFileIn() {
    std::error_code ec;
    for (const fs::path& w : workspaces) {
      fs::remove_all(w / "lsp", ec);
      fs::remove_all(w / ".cache" / "clangd", ec);
      fs::remove(w / ".cache", ec);
    }
  }
  std::vector<fs::path> workspaces;
};

void BM_ShellCallBesideALanguageServer(benchmark::State& state) {
  const Tool& shell = Tools().back();
  state.SetLabel("shell, clangd running");
  const Trees& trees = MadeTrees();
  if (!trees.ok) return state.SkipWithError("the workspaces could not be made");
  const fs::path root = trees.root / "shell-lsp";
  fs::create_directories(root);
  Put(root / "calls.json", Script(shell, kCalls, &kOpenInClangd));
  CFileIn files({trees.small, trees.big});
  // The diagnostics name the undeclared identifier: clangd answered.
  Measure(state, trees, root, 1, "missing_name");
}
BENCHMARK(BM_ShellCallBesideALanguageServer)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
