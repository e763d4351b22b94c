// Reading the agent's output: the subprocess transport reading a 200 MB
// file of partial-message lines that fake-claude plays on its standard
// output, each line decoded into a message, against `jq -c . >/dev/null`
// over the same file in the same run. Compare lines_per_second.
//
// The file is written to TMPDIR once and removed when main returns.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "claudeagentsdk/messages.h"
#include "claudeagentsdk/transport/transport.h"
#include "checked_run.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vorlan::claudeagentsdk;

constexpr size_t kFileBytes = 200u * 1000 * 1000;

struct Played {
  std::string dir;
  std::string data;    // the lines
  std::string script;  // fake-claude's script playing them
  int64_t lines = 0;
};

// Benchmark functions receive only their State, so main hands them the fixture through this
// pointer, which must be set before the benchmarks run.
Played* g_played = nullptr;

// Fills p with a fresh directory holding the lines and the script. The line count kept here is
// what the transport benchmark later checks its reads against.
void writeFixture(Played& p) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/claude-bench-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable buffer ending in a zero byte.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  p.dir = ::mkdtemp(buf.data());
  p.data = p.dir + "/lines.jsonl";
  p.script = p.dir + "/script";
  std::ofstream out(p.data);
  size_t written = 0;
  // Stops at the first line that reaches kFileBytes, so the file exceeds it by less than one line.
  // Doubled braces are fmt's escape for a single one.
  for (int64_t i = 0; written < kFileBytes; ++i) {
    std::string line = fmt::format(
        R"({{"type":"stream_event","uuid":"6c0d1f3e-{:012d}","session_id":"5e1c2b7a-44d1-4b4e-9a43-0f3c9b7d2e11",)"
        R"("event":{{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"token {} of the answer, with some words"}}}},)"
        R"("parent_tool_use_id":null}})"
        "\n",
        i, i);
    out << line;
    written += line.size();
    ++p.lines;
  }
  std::ofstream(p.script) << R"({"play_file":")" << p.data << "\"}\n";
}

void BM_TransportReadAndDecode(benchmark::State& state) {
  const Played& p = *g_played;
  for (auto _ : state) {
    // Each iteration starts a new transport, so the script is played from its beginning and
    // connecting is part of the time.
    transport::Options o;
    o.CLIPath = VORLAN_FAKE_CLAUDE;
    o.Env["FAKE_CLAUDE_SCRIPT"] = p.script;
    transport::SubprocessCLITransport t(o);
    if (!t.Connect(vorlan::base::Context::Background())) {
      state.SkipWithError("connect failed");
      return;
    }
    int64_t lines = 0;
    for (;;) {
      auto line = t.Read(vorlan::base::Context::Background());
      // A read error and the end of output both leave the loop; the count below tells a full read
      // from one cut short.
      if (!line || !*line) break;
      auto msg = parseQueryJSON(**line);
      benchmark::DoNotOptimize(msg);
      ++lines;
    }
    if (lines != p.lines) state.SkipWithError("lost lines");
  }
  // The library multiplies this by the iterations and divides by the elapsed time, so p.lines is
  // the count for one pass.
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(p.lines), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(p.data)));
}

void BM_JqCompact(benchmark::State& state) {
  const Played& p = *g_played;
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // jq still formats every line, but its output costs no terminal or pipe.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string prog = "jq";
    std::vector<char*> argv = {prog.data(), const_cast<char*>("-c"), const_cast<char*>("."),
                               const_cast<char*>(p.data.c_str()), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, "jq", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      state.SkipWithError("jq did not start");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("jq failed");
  }
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(p.lines), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(p.data)));
}

// Real time is used because much of the work happens in a child process, whose CPU time is not
// counted as this one's.
BENCHMARK(BM_TransportReadAndDecode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_JqCompact)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

// The fixture lives in main's frame and so outlasts every benchmark. The status is kept until the
// directory is gone, and the error_code overload keeps a failed removal from throwing and losing
// it.
int main(int argc, char** argv) {
  Played played;
  writeFixture(played);
  g_played = &played;
  vorlan::bench::Initialize(&argc, argv);
  const int status = vorlan::bench::RunCheckedBenchmarks();
  std::error_code ec;
  fs::remove_all(played.dir, ec);
  return status;
}
