// A long session by the real engine against a scripted model: 500 turns,
// each a shell call printing about 190 KB (`seq`), with a context window
// large enough that nothing is compacted, so the window ends holding every
// output, as a session that never compacts does. What such a session costs:
//   peak_mb          the runner's peak resident size (time(1)'s %M)
//   written_mb       everything the runner wrote to files (time(1)'s %O)
//   session_mb       the session folder at the end; journal_mb its window
//                    file, tool_results_mb the cut results kept for paging
//   step_kb          the window file's bytes written per step, from its size
//                    and inode after each event line (a file replaced twice
//                    between two lines counts once: a lower bound)
//   late_vs_early    step_kb over the last 50 steps against the first 50 in
//                    the same run: 1 when a step costs what its own work
//                    costs, the window's growth when each save writes it all
//   folder_vs_outputs  session_mb over the bytes of the outputs the session
//                    keeps (500 of 189,007 bytes)
//   live_folder_vs_outputs  the same while the run goes (every 25 outputs),
//                    the highest: what the run holds besides, such as the
//                    spare copy a file rewritten at its end keeps until it
//                    is closed
//   requests_mb      the --requests file (the requests variant)
// Each is measured plain, with the runner's request capture (--requests),
// in trajectory mode, as the runner and the desktop run, with a window
// of 200,000 tokens that compacts as it fills (snapshots_mb: the
// compaction snapshots; compactions and outputs_read_back: the whole
// conversation as it loads back), and in the engine's debug mode (the
// script's debug_mode: the app context's and the agent's switch, which the
// desktop's configuration does not turn on): capture_mb the inference
// capture of every request, window_dump_mb the window.json dump written
// for each request, transcript_mb the transcript of the forced save after
// the run, all in the session folder. Targets:
// peak_mb at most 250 in each, folder_vs_outputs at most 2 (debug mode's
// files are copies of the conversation by purpose, so not there),
// late_vs_early about 1. The run fails the
// benchmark when it does not finish, does not answer every call, or leaves
// a session that does not load with all its items; in debug mode also when
// the capture misses a request, or the dump or the transcript misses an
// output. LONG_SESSION_RUNNER
// names another build of vorlan-scripted-run (the code before a change) to
// measure with the same script.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "checked_run.h"
#include "shell_files.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace {

namespace fs = std::filesystem;
using vorlan::bench::Put;
using vorlan::bench::Quote;
namespace sp = vorlan::telemetry::sessionpersist;

constexpr int kTurns = 500;
constexpr int kEdge = 50;  // the steps late_vs_early compares

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

constexpr double kOutputBytes = 27001.0 * 7;

enum Variant { kPlain, kRequests, kTrajectory, kCompacting, kDebug };

std::string Script(Variant variant) {
  std::string turns;
  for (int i = 0; i < kTurns; ++i) {
    // 27,001 lines of 7 bytes: 189 KB.
    turns += fmt::format(
        R"({{"output": [{{"type": "function_call", "call_id": "c{0}", "name": "shell", "arguments": {{"command": "seq {1} {2}"}}}}]}},)"
        "\n",
        i, 100000 + i, 127000 + i);
  }
  return fmt::format(R"({{
  "prompt": "print the numbers, five hundred times",
  "settings": {{"idle_stream_limit_ms": 60000, "idle_stream_tick_ms": 100, "retry_initial_delay_ms": 0,
                "max_context_tokens": {}{}}},
  "turns": [
{}    {{"output": [{{"type": "message", "text": "done"}}]}}
  ]
}}
)",
                     variant == kCompacting ? 200000 : 1000000000,
                     variant == kTrajectory ? R"(, "trajectory_mode": true)"
                     : variant == kDebug    ? R"(, "debug_mode": true)"
                                            : "",
                     turns);
}

int64_t FolderBytes(const fs::path& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) n += static_cast<int64_t>(it->file_size(ec));
  }
  return n;
}

// The session folder under home (the only one).
fs::path SessionFolder(const fs::path& home) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home / ".vorlan" / "sessions", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "metadata.toml") return it->path().parent_path();
  }
  return {};
}

// Bytes written to the window's files, watched from outside: growth of a
// file kept, the whole of a file replaced.
class WindowFileWatch {
 public:
  int64_t Sample(const fs::path& dir) {
    int64_t written = 0;
    for (const char* name : {"context.jsonl", "context.json"}) {
      struct stat st;
      if (::stat((dir / name).c_str(), &st) != 0) continue;
      auto& last = seen_[name];
      if (st.st_ino != last.inode) {
        written += st.st_size;
      } else if (st.st_size > last.size) {
        written += st.st_size - last.size;
      }
      last = {st.st_ino, st.st_size};
    }
    return written;
  }

 private:
  struct Seen {
    ino_t inode = 0;
    off_t size = 0;
  };
  std::map<std::string, Seen> seen_;
};

struct Outcome {
  bool exited = false;
  int results = 0;
  double peakMB = 0, writtenMB = 0;
  double liveFolderRatio = 0;      // the session folder over the outputs so far, the highest seen
  std::vector<int64_t> stepBytes;  // window-file bytes written by each step
};

Outcome Run(const std::string& runner, const fs::path& root, const std::string& extra) {
  const fs::path ws = root / "ws", home = root / "home", timing = root / "time.txt";
  Outcome o;
  const std::string cmd =
      fmt::format("/usr/bin/time -f '%M %O' -o {} {} --workspace {} --script {} --home {} --mode auto{} 2>/dev/null",
                  Quote(timing.string()), Quote(runner), Quote(ws.string()), Quote((root / "script.json").string()),
                  Quote(home.string()), extra);
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return o;
  WindowFileWatch watch;
  fs::path session;
  int64_t pending = 0;
  std::string line;
  char buf[1 << 16];
  while (std::fgets(buf, sizeof buf, out)) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    if (session.empty()) session = SessionFolder(home);
    if (!session.empty()) pending += watch.Sample(session);
    if (line.find("\"type\":\"tool_result\"") != std::string::npos &&
        line.find("\"tool_name\":\"shell\"") != std::string::npos) {
      ++o.results;
      o.stepBytes.push_back(pending);
      pending = 0;
      if (o.results % 25 == 0 && !session.empty()) {
        o.liveFolderRatio = std::max(o.liveFolderRatio, static_cast<double>(FolderBytes(session)) /
                                                            (kOutputBytes * static_cast<double>(o.results)));
      }
    }
    line.clear();
  }
  o.exited = ::pclose(out) == 0;
  std::ifstream in(timing);
  double kb = 0, blocks = 0;
  in >> kb >> blocks;
  o.peakMB = kb / 1024;
  o.writtenMB = blocks * 512 / 1e6;
  return o;
}

double MeanKB(const std::vector<int64_t>& v, size_t from, size_t to) {
  if (to <= from) return 0;
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]);
  return sum / static_cast<double>(to - from) / 1024;
}

void BM_LongSession(benchmark::State& state) {
  const char* other = std::getenv("LONG_SESSION_RUNNER");
  const std::string runner = other && *other ? other : VORLAN_SCRIPTED_RUN;
  const fs::path root =
      fs::temp_directory_path() / fmt::format("vorlan-long-session-{}-{}", ::getpid(), state.range(0));
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{root};
  const auto variant = static_cast<Variant>(state.range(0));
  Put(root / "script.json", Script(variant));
  const fs::path requests = root / "requests.jsonl";
  const std::string extra = variant == kRequests ? " --requests " + Quote(requests.string()) : "";
  Put(root / "ws" / "notes.txt", "numbers\n");
  const std::string git = "git -C " + Quote((root / "ws").string()) +
                          " -c user.name=bench -c user.email=bench@example.invalid ";
  if (!Shell(git + "init -q && " + git + "add -A && " + git + "commit -qm init")) {
    return state.SkipWithError("git init failed");
  }
  Outcome o;
  for (auto _ : state) o = Run(runner, root, extra);
  if (!o.exited) return state.SkipWithError("the run did not finish");
  if (o.results != kTurns) {
    return state.SkipWithError(fmt::format("{} of {} shell calls answered", o.results, kTurns).c_str());
  }
  const fs::path session = SessionFolder(root / "home");
  auto loaded = sp::LoadContext(session.string());
  if (!loaded) return state.SkipWithError(("the session does not load: " + loaded.error().Message()).c_str());
  if (variant == kCompacting) {
    // The whole conversation, stitched from the snapshots and the window.
    auto full = sp::ReconstructFullWindow(session.string());
    if (!full) return state.SkipWithError(("the conversation does not load: " + full.error().Message()).c_str());
    int outputs = 0;
    for (const auto& item : full->Items) outputs += item.Type() == "function_call_output";
    state.counters["compactions"] = full->Snapshots;
    state.counters["outputs_read_back"] = outputs;
  } else if (loaded->Window.size() < 2 * kTurns + 2) {
    // The prompt, each call and its output, the answer.
    return state.SkipWithError(fmt::format("the session loads {} items", loaded->Window.size()).c_str());
  }
  if (variant == kRequests) {
    // Every request, one JSON line each, the turns among them.
    std::ifstream in(requests);
    int turns = 0;
    for (std::string line; std::getline(in, line);) {
      auto r = vorlan::base::ParseJSON(line);
      if (!r || !r->is_object() || !r->contains("body")) return state.SkipWithError("a requests line does not read");
      if ((*r)["answer"].is_string() && (*r)["answer"].get<std::string>().starts_with("turn ")) ++turns;
    }
    if (turns != kTurns + 1) {
      return state.SkipWithError(fmt::format("the requests file holds {} turns", turns).c_str());
    }
    state.counters["requests_mb"] = static_cast<double>(fs::file_size(requests)) / 1e6;
  }
  if (variant == kDebug) {
    // A capture of each request, at least the model's turns.
    int bodies = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(session / "inference-debug", ec)) {
      bodies += e.path().string().ends_with(".request_body.json");
    }
    if (bodies < kTurns + 1) return state.SkipWithError(fmt::format("{} requests captured", bodies).c_str());
    // The last dump holds the prompt and every call and output.
    std::ifstream dumpIn(session / "window.json");
    auto dump = vorlan::base::ParseJSON(std::string(std::istreambuf_iterator<char>(dumpIn), {}));
    if (!dump || !dump->is_object() || !(*dump)["window"].is_array() ||
        (*dump)["window"].size() < 2 * kTurns + 1) {
      return state.SkipWithError("window.json does not hold the window");
    }
    // The transcript: every output, the answer last.
    std::ifstream in(session / "transcript.txt");
    int outputs = 0;
    std::string line, last;
    while (std::getline(in, line)) {
      outputs += line.starts_with("## ") && line.ends_with(". Tool output");
      if (!line.empty()) last = line;
    }
    if (outputs != kTurns || last != "done") {
      return state.SkipWithError(fmt::format("the transcript holds {} outputs, ends {}", outputs, last).c_str());
    }
    state.counters["capture_mb"] = static_cast<double>(FolderBytes(session / "inference-debug")) / 1e6;
    state.counters["window_dump_mb"] = static_cast<double>(fs::file_size(session / "window.json", ec)) / 1e6;
    state.counters["transcript_mb"] = static_cast<double>(fs::file_size(session / "transcript.txt", ec)) / 1e6;
  }
  const fs::path journal = fs::exists(session / "context.jsonl") ? session / "context.jsonl" : session / "context.json";
  std::error_code ec;
  state.counters["peak_mb"] = o.peakMB;
  state.counters["written_mb"] = o.writtenMB;
  state.counters["session_mb"] = static_cast<double>(FolderBytes(session)) / 1e6;
  state.counters["folder_vs_outputs"] = static_cast<double>(FolderBytes(session)) / (kOutputBytes * kTurns);
  state.counters["live_folder_vs_outputs"] = o.liveFolderRatio;
  state.counters["snapshots_mb"] = static_cast<double>(FolderBytes(session / "compaction_snapshots")) / 1e6;
  state.counters["journal_mb"] = static_cast<double>(fs::file_size(journal, ec)) / 1e6;
  state.counters["tool_results_mb"] = static_cast<double>(FolderBytes(session / "tool_results")) / 1e6;
  const size_t n = o.stepBytes.size();
  state.counters["step_kb"] = MeanKB(o.stepBytes, 1, n);
  const double early = MeanKB(o.stepBytes, 1, 1 + kEdge);
  state.counters["late_vs_early"] = early > 0 ? MeanKB(o.stepBytes, n - kEdge, n) / early : 0;
}
BENCHMARK(BM_LongSession)
    ->ArgName("plain_requests_trajectory_compacting_debug")
    ->Arg(kPlain)
    ->Arg(kRequests)
    ->Arg(kTrajectory)
    ->Arg(kCompacting)
    ->Arg(kDebug)
    ->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
