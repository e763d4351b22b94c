// Output throughput of a shell session (PTY, pump, capped buffer, batched
// stream events to a no-op callback) against `script -qc` running the same
// command on its own PTY with its output read through a pipe.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tools/terminal/terminal.h"

namespace {

using namespace vorlan::tools::terminal;
using Clock = std::chrono::steady_clock;

constexpr const char* kCommand = "head -c 200M /dev/zero | tr '\\0' x";
constexpr int64_t kBytes = int64_t{200} * 1024 * 1024;

double RunSession() {
  Tool tool("/tmp");
  tool.SetPreferredShell("/bin/bash");
  tool.SetStreamCallback([](const vorlan::tools::ToolStreamEvent&) {});
  auto t0 = Clock::now();
  auto started = tool.Exec("shell", {{"command", kCommand}, {"run_in_background", true}});
  if (!started) return -1;
  auto s = tool.lookupSession((*started)["session_id"]);
  while (!s->completedCh.WaitFor(std::chrono::seconds(60))) {
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// script's own output, drained through a pipe; returns seconds and bytes read.
double RunScript(int64_t* bytes) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/usr/bin/script", "script", "-qc", kCommand, "/dev/null", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  static char buf[1 << 16];
  *bytes = 0;
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    *bytes += n;
  }
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_SessionVsScript(benchmark::State& state) {
  double session = 0, script = 0;
  int64_t scriptBytes = 0;
  for (auto _ : state) {
    session += RunSession();
    script += RunScript(&scriptBytes);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["session_MBps"] = kBytes / (session / n) / 1e6;
  state.counters["script_MBps"] = kBytes / (script / n) / 1e6;
  state.counters["ratio"] = session / script;  // target: at most 1.5
  state.counters["script_bytes"] = static_cast<double>(scriptBytes);
}
BENCHMARK(BM_SessionVsScript)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
