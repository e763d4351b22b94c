// One scripted run of the real engine (a read of a Python file, then the
// answer) in a git repository, with a `python` on PATH against the same
// run without one. A `python` makes the built-in rows run by it (servers
// whose module this machine lacks) look usable; the run must cost the same
// whether or not one is there.
//   ratio      run time with a python / without (target: at most 1.1)
//   with_ms    the run with a python, mean
//   without_ms the run without one, mean
// Each iteration runs both, one after the other, on the same tree. A run
// that fails fails the benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/look_path.h"
#include "checked_run.h"
#include "shell_files.h"
#include "path_without.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vorlan::bench::Put;
using vorlan::bench::Quote;
using Clock = std::chrono::steady_clock;

struct Fixture {
  fs::path root;
  std::string withPath, withoutPath;
  ~Fixture() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

bool Make(Fixture& f, std::string* why) {
  f.root = vorlan::bench::NewTempDir("vorlan-lsp-python");
  if (f.root.empty()) return *why = "mkdtemp", false;
  const fs::path ws = f.root / "ws";
  Put(ws / "app.py", "def greet(name):\n    return 'hello ' + name\n\nprint(greet('world'))\n");
  Put(ws / "README.md", "A small tool.\n");
  const std::string git = "git -C " + Quote(ws.string()) + " -c user.name=bench -c user.email=bench@example.invalid ";
  if (std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm init").c_str()) != 0)
    return *why = "git init", false;
  auto python = vorlan::base::LookPath("python3");
  if (!python) return *why = "python3 not on PATH", false;
  const char* path = std::getenv("PATH");
  // Neither run has a Python language server: only the python differs.
  vorlan::bench::LinkPathWithout(f.root / "nopython", path ? path : "/usr/bin:/bin",
                                 {"python", "pyright", "basedpyright", "pylsp", "jedi", "ruff", "pyrefly", "ty"});
  fs::create_directories(f.root / "python");
  fs::create_symlink(*python, f.root / "python" / "python");
  fs::create_symlink(*python, f.root / "python" / "python3");
  f.withoutPath = (f.root / "nopython").string();
  f.withPath = (f.root / "python").string() + ":" + f.withoutPath;
  Put(f.root / "script.json", R"({
  "prompt": "what does app.py print?",
  "settings": {"idle_stream_limit_ms": 60000, "idle_stream_tick_ms": 100, "retry_initial_delay_ms": 0},
  "turns": [
    {"output": [{"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "app.py"}}]},
    {"output": [{"type": "message", "text": "It prints hello world."}]}
  ]
}
)");
  return true;
}

// One run; its wall time in seconds, negative when it failed.
double Run(const Fixture& f, const std::string& path) {
  const fs::path home = f.root / "home";
  std::error_code ec;
  fs::remove_all(home, ec);
  fs::create_directories(home / "tmp");
  const std::string cmd = fmt::format(
      "PATH={} TMPDIR={} {} --workspace {} --script {} --home {} --mode auto >/dev/null 2>&1", Quote(path),
      Quote((home / "tmp").string()), Quote(VORLAN_SCRIPTED_RUN), Quote((f.root / "ws").string()),
      Quote((f.root / "script.json").string()), Quote(home.string()));
  const auto start = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return rc == 0 ? s : -1;
}

void BM_ScriptedRunWithPythonAgainstWithout(benchmark::State& state) {
  Fixture f;
  std::string why;
  if (!Make(f, &why)) {
    if (why == "python3 not on PATH") return vorlan::bench::SkipUnavailable(state, why);
    return state.SkipWithError(("setting up: " + why).c_str());
  }
  // The first runs fill the caches every later run finds warm.
  (void)Run(f, f.withPath);
  (void)Run(f, f.withoutPath);
  double with = 0, without = 0;
  for (auto _ : state) {
    const double a = Run(f, f.withPath);
    const double b = Run(f, f.withoutPath);
    if (a < 0 || b < 0) {
      state.SkipWithError(a < 0 ? "the run with a python failed" : "the run without a python failed");
      return;
    }
    with += a;
    without += b;
    state.SetIterationTime(a);
  }
  state.counters["with_ms"] = 1000 * with / state.iterations();
  state.counters["without_ms"] = 1000 * without / state.iterations();
  state.counters["ratio"] = with / without;
}
BENCHMARK(BM_ScriptedRunWithPythonAgainstWithout)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
