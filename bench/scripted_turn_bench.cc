// One scripted turn of the whole program: vorlan-scripted-run started in a
// small git repository, the model (the loopback scripted gateway) asking
// for one read_file, then answering, and the program's exit. Beside it, in
// the same loop, two peers: `git status --porcelain` in the same workspace
// and the same program's `--help` (its start and exit alone).
//   turn_ms          the run, start to exit, median
//   git_status_ms    the peer, median
//   help_ms          the program's start and exit, median
//   turn_over_git    turn_ms / git_status_ms
//   turn_over_help   turn_ms / help_ms
// and where the run's time goes, each a median, in the order they happen
// (taken from the birth times of the files the run writes and from when
// each event line reaches the pipe):
//   start_ms       exec, dynamic loading, arguments and script read, the
//                  home's files written (until config.toml is born)
//   engine_ms      configuration and home read, the engine built (until
//                  the session folder is born)
//   begin_ms       the run begun: its record for undo, the instructions
//                  and the prompt laid out (until the session's journal is
//                  born: its first save begins; the checkpoint's reading of
//                  the work tree waits for a call that may change files,
//                  and this run makes none)
//   first_save_ms  the rest of the first save, the tool definitions and
//                  their count, until the first request
//   model_ms       the model call, until its tool call is complete
//   save_ms        the turn's save, until the tool starts
//   tool_ms        the read_file call, until its result
//   answer_ms      the second model call and the saves, until "complete"
//   exit_ms        the end checkpoint, closing and the exit
// A run that fails, or does not read the file, answer and save the session
// on its branch, fails the benchmark. SCRIPTED_TURN_PROGRAM names another
// build of the program to measure (an earlier one, for a before and after).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file_io.h"
#include "base/subprocess.h"
#include "shell_files.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vorlan::bench::Put;
using SysClock = std::chrono::system_clock;

double Ms(SysClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// When the file was born; none where the file system keeps no birth time.
std::optional<SysClock::time_point> Birth(const fs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(sx.stx_btime.tv_sec) + std::chrono::nanoseconds(sx.stx_btime.tv_nsec)));
}

struct Fixture {
  fs::path root, ws, script, home;
  ~Fixture() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

std::string Setup(Fixture& f) {
  f.root = vorlan::bench::NewTempDir("vorlan-scripted-turn");
  if (f.root.empty()) return "mkdtemp failed";
  f.ws = f.root / "ws";
  f.script = f.root / "script.json";
  f.home = f.root / "home";
  Put(f.ws / "a.txt", "hello\nworld\n");
  const std::string git =
      "git -C " + vorlan::bench::Quote(f.ws.string()) + " -c user.name=bench -c user.email=bench@example.invalid ";
  if (std::system((git + "init -q -b main && " + git + "add -A && " + git + "commit -qm init").c_str()) != 0)
    return "git init failed";
  Put(f.script, R"({
  "prompt": "what does a.txt say?",
  "settings": {"idle_stream_limit_ms": 60000, "idle_stream_tick_ms": 100, "retry_initial_delay_ms": 0},
  "turns": [
    {"output": [{"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "a.txt"}}]},
    {"output": [{"type": "message", "text": "It says hello world."}]}
  ]
}
)");
  return "";
}

// A program run to its end: its wall time, or the reason it failed.
struct Ran {
  double ms = 0;
  std::string why;  // empty: it succeeded
  std::vector<std::pair<SysClock::time_point, std::string>> lines;  // stdout, stamped as they came
  SysClock::time_point started, ended;
};

Ran Run(const std::string& program, std::vector<std::string> args, const std::string& dir = "") {
  vorlan::base::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.dir = dir;
  spec.on_stderr = [](std::string_view) {};
  Ran r;
  std::string partial;
  spec.on_stdout = [&](std::string_view chunk) {
    const auto now = SysClock::now();
    partial.append(chunk);
    for (size_t eol; (eol = partial.find('\n')) != std::string::npos;) {
      r.lines.emplace_back(now, partial.substr(0, eol));
      partial.erase(0, eol + 1);
    }
  };
  r.started = SysClock::now();
  auto out = vorlan::base::RunProcess(vorlan::base::Context::Background(), spec);
  r.ended = SysClock::now();
  r.ms = Ms(r.ended - r.started);
  if (!out) {
    r.why = program + ": " + out.error().Message();
  } else if (!out->Succeeded()) {
    r.why = program + " exited unsuccessfully";
  }
  return r;
}

std::string ReadAll(const fs::path& p) { return vorlan::base::ReadWholeFile(p.string()).value_or(""); }

// The run's phases in milliseconds, or the reason the run is not right.
std::string Check(const Fixture& f, const Ran& run, std::map<std::string, double>* phases) {
  if (!run.why.empty()) return run.why;
  auto stamp = [&](std::string_view type, size_t from = 0) -> std::optional<size_t> {
    const std::string key = "{\"type\":\"" + std::string(type) + "\"";
    for (size_t i = from; i < run.lines.size(); i++) {
      if (run.lines[i].second.starts_with(key)) return i;
    }
    return std::nullopt;
  };
  const auto request = stamp("api_request_started");
  const auto called = request ? stamp("tool_call_complete", *request) : std::nullopt;
  const auto toolStart = called ? stamp("tool_execution_start", *called) : std::nullopt;
  const auto result = toolStart ? stamp("tool_result", *toolStart) : std::nullopt;
  const auto complete = result ? stamp("complete", *result) : std::nullopt;
  if (!complete) return "the run's events are not a request, a read_file call, its result and the answer";
  if (run.lines[*result].second.find(R"(hello\nworld)") == std::string::npos) return "the tool did not read a.txt";
  if (run.lines[*complete].second.find(R"("final_text":"It says hello world.")") == std::string::npos)
    return "the run did not end with the scripted answer";

  fs::path session;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(f.home / ".vorlan" / "sessions", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "context.jsonl") session = it->path().parent_path();
  }
  if (session.empty()) return "no session saved";
  if (ReadAll(session / "context.jsonl").find("It says hello world.") == std::string::npos)
    return "the saved session lacks the answer";
  if (ReadAll(f.home / ".vorlan" / "sessions.json").find(R"("branch":"main")") == std::string::npos)
    return "the session index does not name the branch";
  if (ReadAll(f.ws / "a.txt") != "hello\nworld\n") return "the run changed a.txt";

  const auto config = Birth(f.home / ".vorlan" / "config.toml");
  const auto folder = Birth(session);
  const auto journal = Birth(session / "context.jsonl");
  auto at = [&](size_t line) { return run.lines[line].first; };
  if (config && folder && journal) {
    (*phases)["start_ms"] = Ms(*config - run.started);
    (*phases)["engine_ms"] = Ms(*folder - *config);
    (*phases)["begin_ms"] = Ms(*journal - *folder);
    (*phases)["first_save_ms"] = Ms(at(*request) - *journal);
  } else {
    (*phases)["to_first_request_ms"] = Ms(at(*request) - run.started);
  }
  (*phases)["model_ms"] = Ms(at(*called) - at(*request));
  (*phases)["save_ms"] = Ms(at(*toolStart) - at(*called));
  (*phases)["tool_ms"] = Ms(at(*result) - at(*toolStart));
  (*phases)["answer_ms"] = Ms(at(*complete) - at(*result));
  (*phases)["exit_ms"] = Ms(run.ended - at(*complete));
  return "";
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_ScriptedTurnBesideGitStatus(benchmark::State& state) {
  const char* other = std::getenv("SCRIPTED_TURN_PROGRAM");
  const std::string program = other != nullptr && *other ? other : VORLAN_SCRIPTED_RUN;
  Fixture f;
  if (auto why = Setup(f); !why.empty()) return state.SkipWithError(why.c_str());
  auto turn = [&] {
    std::error_code ec;
    fs::remove_all(f.home, ec);
    return Run(program, {"--workspace", f.ws.string(), "--script", f.script.string(), "--home",
                                     f.home.string(), "--mode", "auto"});
  };
  // The first run fills the page cache and git's; every later one finds them warm.
  (void)turn();
  std::vector<double> turns, gits, helps;
  std::map<std::string, std::vector<double>> phases;
  for (auto _ : state) {
    const Ran help = Run(program, {"--help"});
    const Ran git = Run("git", {"status", "--porcelain"}, f.ws.string());
    const Ran run = turn();
    std::map<std::string, double> these;
    std::string why = help.why.empty() ? git.why : help.why;
    if (why.empty()) why = Check(f, run, &these);
    if (!why.empty()) return state.SkipWithError(why.c_str());
    turns.push_back(run.ms);
    gits.push_back(git.ms);
    helps.push_back(help.ms);
    for (const auto& [name, ms] : these) phases[name].push_back(ms);
    state.SetIterationTime(run.ms / 1000);
  }
  const double t = Median(turns), g = Median(gits), h = Median(helps);
  state.counters["turn_ms"] = t;
  state.counters["git_status_ms"] = g;
  state.counters["help_ms"] = h;
  state.counters["turn_over_git"] = g > 0 ? t / g : 0;
  state.counters["turn_over_help"] = h > 0 ? t / h : 0;
  for (const auto& [name, values] : phases) state.counters[name] = Median(values);
}
BENCHMARK(BM_ScriptedTurnBesideGitStatus)->UseManualTime()->Iterations(31)->Unit(benchmark::kMillisecond);

}  // namespace
