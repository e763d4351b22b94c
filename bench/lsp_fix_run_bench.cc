// A whole fix of a C library by the real engine against a scripted model
// (grep, read the file, patch it, build and run its tests), with clangd on
// PATH against the same run with no language server at all: what the
// language server costs a real run. The library is generated: 150 functions
// over about 3,200 lines with the usual standard headers, a test program of
// 19 checks, a Makefile and a compile_commands.json, so clangd indexes it as
// it would any CMake or Bear project. It stands in for a public C library
// because the benchmarks run offline and the repository carries no third
// party's sources; it has the size of cJSON (one 3,200-line file, its
// header, 19 checks) and the same steps: a bug a grep finds, a read of its
// lines, a one-line patch, the build and the tests.
//   ratio          run time with clangd / without (target: at most 1.15)
//   outside_ratio  the same for the time outside the build-and-test command
//                  (target: at most 1.3)
//   clangd_peak_mb clangd's largest peak resident size over the runs, read
//                  from /proc while it runs
//   peak_ratio     that against `clangd --check=lib.c` (target: at most 2.5)
// Each iteration runs both, one after the other on the same tree, reset to
// the same commit between runs. A run whose tests do not pass after the fix
// fails the benchmark, as does a run that leaves anything in its TMPDIR.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

constexpr int kFunctions = 150;
constexpr int kBuggy = 97;
// The buggy function's first line: six lines of includes, 19 a function.
constexpr int kBuggyLine = 7 + kBuggy * 19;

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The library: each function folds a buffer its own way, so every body is
// real code for the parser, and the tests check a handful of them.
std::string Library() {
  std::string out =
      "#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n#include <stdint.h>\n#include \"lib.h\"\n\n";
  for (int i = 0; i < kFunctions; ++i) {
    const char* step = i == kBuggy ? "i += 2" : "i++";
    out += fmt::format(
        "long fold_{0}(const unsigned char *data, size_t size)\n"
        "{{\n"
        "    long acc = {0};\n"
        "    size_t i = 0;\n"
        "    char scratch[32];\n"
        "    if (data == NULL)\n"
        "    {{\n"
        "        return -1;\n"
        "    }}\n"
        "    for (i = 0; i < size; {1})\n"
        "    {{\n"
        "        acc = (acc * {2}) ^ (long)data[i];\n"
        "        acc &= 0x7fffffffL;\n"
        "    }}\n"
        "    snprintf(scratch, sizeof scratch, \"%ld\", acc);\n"
        "    acc += (long)strlen(scratch);\n"
        "    return acc;\n"
        "}}\n\n",
        i, step, 31 + i % 7);
  }
  return out;
}

std::string Header() {
  std::string out = "#ifndef LIB_H\n#define LIB_H\n#include <stddef.h>\n";
  for (int i = 0; i < kFunctions; ++i)
    out += fmt::format("long fold_{}(const unsigned char *data, size_t size);\n", i);
  return out + "#endif\n";
}

// A reference fold in the test, so the expectations are computed, not typed.
std::string Tests() {
  std::string out =
      "#include <stdio.h>\n#include <string.h>\n#include \"lib.h\"\n\n"
      "static long reference(long seed, long mul, const unsigned char *d, size_t n)\n"
      "{\n    char s[32];\n    long acc = seed;\n    for (size_t i = 0; i < n; i++) acc = ((acc * mul) ^ (long)d[i]) & 0x7fffffffL;\n"
      "    snprintf(s, sizeof s, \"%ld\", acc);\n    return acc + (long)strlen(s);\n}\n\n"
      "int main(void)\n{\n    const unsigned char text[] = \"the quick brown fox jumps over the lazy dog\";\n"
      "    int failed = 0;\n";
  std::vector<int> checked;
  for (int i = 0; checked.size() < 18; i += 7) checked.push_back(i);
  checked.push_back(kBuggy);
  for (int i : checked) {
    out += fmt::format(
        "    if (fold_{0}(text, sizeof text - 1) != reference({0}, {1}, text, sizeof text - 1)) {{ printf(\"FAIL fold_{0}\\n\"); failed++; }}\n",
        i, 31 + i % 7);
  }
  return out + "    if (failed == 0) printf(\"PASS 19 checks\\n\");\n    return failed != 0;\n}\n";
}

double ReadPeakMB(const std::string& file) {
  std::ifstream in(file);
  double peak = 0;
  for (std::string l; std::getline(in, l);) {
    char* end = nullptr;
    const double kb = std::strtod(l.c_str(), &end);
    if (end != l.c_str()) peak = std::max(peak, kb / 1024);
  }
  return peak;
}

// A process's peak resident size so far (VmHWM), in MB; negative once it
// is gone.
double ProcessPeakMB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("VmHWM:", 0) == 0) return std::strtod(l.c_str() + 6, nullptr) / 1024;
  }
  return -1;
}

// Follows the clangd processes a run starts (the wrapper on PATH writes
// each one's pid, then becomes it) and keeps their largest peak, read
// every few milliseconds while they run: the engine may kill clangd at the
// end of a short run, which a timer wrapped around it would not survive.
class PeakWatch {
 public:
  explicit PeakWatch(std::string pidFile) : pidFile_(std::move(pidFile)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        Sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      Sample();
    });
  }
  ~PeakWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<int> Pids() const { return pids_; }
  double PeakMB() const { return peak_; }

 private:
  void Sample() {
    std::ifstream in(pidFile_);
    for (std::string l; std::getline(in, l);) {
      const int pid = std::atoi(l.c_str());
      if (pid > 0 && std::find(pids_.begin(), pids_.end(), pid) == pids_.end()) pids_.push_back(pid);
    }
    for (int pid : pids_) peak_ = std::max(peak_, ProcessPeakMB(pid));
  }
  std::string pidFile_;
  std::atomic<bool> stop_{false};
  std::vector<int> pids_;  // the watching thread's until Stop
  double peak_ = 0;
  std::thread thread_;
};

struct Project {
  fs::path root;
  fs::path ws;
  std::string base;         // the commit every run starts from
  std::string noLSPPath;    // PATH without clangd
  std::string clangdPids;   // where the wrapper writes each clangd's pid
  std::string withLSPPath;  // PATH whose clangd is the measuring wrapper
  double checkPeakMB = 0;   // clangd --check=lib.c

  ~Project() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

bool MakeProject(Project& p, std::string* why) {
  p.root = vorlan::bench::NewTempDir("vorlan-lsp-fix");
  if (p.root.empty()) return *why = "mkdtemp", false;
  p.ws = p.root / "ws";
  Put(p.ws / "lib.c", Library());
  Put(p.ws / "lib.h", Header());
  Put(p.ws / "test_lib.c", Tests());
  Put(p.ws / "Makefile",
      "test: test_lib\n\t./test_lib\n\ntest_lib: lib.c test_lib.c lib.h\n\tcc -O1 -Wall -o test_lib lib.c test_lib.c\n");
  const std::string dir = p.ws.string();
  Put(p.ws / "compile_commands.json",
      fmt::format("[{{\"directory\": \"{0}\", \"file\": \"lib.c\", \"command\": \"cc -O1 -Wall -c lib.c\"}},\n"
                  " {{\"directory\": \"{0}\", \"file\": \"test_lib.c\", \"command\": \"cc -O1 -Wall -c test_lib.c\"}}]\n",
                  dir));
  Put(p.ws / ".gitignore", "test_lib\n");
  const std::string git = "git -C " + Quote(dir) + " -c user.name=bench -c user.email=bench@example.invalid ";
  if (!Shell(git + "init -q && " + git + "add -A && " + git + "commit -qm init"))
    return *why = "git init", false;
  FILE* head = ::popen((git + "rev-parse HEAD").c_str(), "r");
  char buf[64] = {};
  if (!head || !std::fgets(buf, sizeof buf, head)) return *why = "rev-parse", false;
  ::pclose(head);
  p.base = std::string(buf, strnlen(buf, sizeof buf));
  p.base.erase(p.base.find_last_not_of("\n") + 1);

  const char* path = std::getenv("PATH");
  vorlan::bench::LinkPathWithout(p.root / "nolsp", path ? path : "/usr/bin:/bin", {"clangd"});
  p.noLSPPath = (p.root / "nolsp").string();
  // The clangd the run starts is the real one under time(1), for its peak.
  auto clangd = vorlan::base::LookPath("clangd");
  if (!clangd) return *why = "clangd not on PATH", false;
  p.clangdPids = (p.root / "clangd.pids").string();
  Put(p.root / "wrap" / "clangd",
      fmt::format("#!/bin/sh\necho $$ >> {}\nexec {} \"$@\"\n", Quote(p.clangdPids), Quote(*clangd)));
  fs::permissions(p.root / "wrap" / "clangd", fs::perms::owner_all);
  p.withLSPPath = (p.root / "wrap").string() + ":" + p.noLSPPath;

  const std::string patch = fmt::format(
      "*** Begin Patch\\n*** Update File: lib.c\\n@@ long fold_{0}(const unsigned char *data, size_t size)\\n"
      "-    for (i = 0; i < size; i += 2)\\n+    for (i = 0; i < size; i++)\\n*** End Patch\\n",
      kBuggy);
  // The slow script thinks for 3 s before the patch (a shell sleep stands
  // for a model's time), so clangd indexes the whole project meanwhile.
  for (const bool slow : {false, true}) {
  Put(p.root / (slow ? "script-slow.json" : "script.json"),
      fmt::format(R"({{
  "prompt": "make test fails: please fix the bug.",
  "settings": {{"idle_stream_limit_ms": 60000, "idle_stream_tick_ms": 100, "retry_initial_delay_ms": 0}},
  "turns": [
    {{"output": [{{"type": "function_call", "call_id": "c_grep", "name": "grep", "arguments": {{"query": "i += 2", "use_regex": false}}}}]}},
    {{"output": [{{"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {{"query": "lib.c:{}"}}}}]}},{}
    {{"output": [{{"type": "custom_tool_call", "call_id": "c_patch", "name": "apply_patch", "input": "{}"}}]}},
    {{"output": [{{"type": "function_call", "call_id": "c_test", "name": "shell", "arguments": {{"command": "make -s test"}}}}]}},
    {{"output": [{{"type": "message", "text": "fold_{} skipped every other byte; it reads each one now."}}]}}
  ]
}}
)",
                  kBuggyLine,
                  slow ? R"(
    {"output": [{"type": "function_call", "call_id": "c_think", "name": "shell", "arguments": {"command": "sleep 3"}}]},)"
                       : "",
                  patch, kBuggy));
  }
  // clangd's own check of the same file, for the peak beside the run's.
  const std::string check = (p.root / "check.peak").string();
  Shell(fmt::format("cd {} && TMPDIR={} /usr/bin/time -f %M -o {} {} --check=lib.c >/dev/null 2>&1", Quote(dir),
                    Quote(p.root.string()), Quote(check), Quote(*clangd)));
  p.checkPeakMB = ReadPeakMB(check);
  if (p.checkPeakMB <= 0) return *why = "clangd --check failed", false;
  return true;
}

struct RunTimes {
  double total = 0;
  double outside = 0;  // total less the build-and-test command
  bool passed = false;
  std::string why;     // what went wrong when not passed
  size_t leftInTmp = 0;  // entries the run left in its TMPDIR
};

// One run of the runner, its events read as they come: the shell call's
// start and result are timed where they arrive.
RunTimes Run(const Project& p, const std::string& path, const std::string& script) {
  const std::string dir = Quote(p.ws.string());
  Shell("git -C " + dir + " reset -q --hard " + p.base + " && git -C " + dir + " clean -fdxq");
  const fs::path home = p.root / "home";
  std::error_code ec;
  fs::remove_all(home, ec);
  fs::create_directories(home);
  // clangd keeps its preambles in TMPDIR: the run's own, removed with it.
  const fs::path tmp = home / "tmp";
  fs::create_directories(tmp);
  const std::string cmd = fmt::format("PATH={} TMPDIR={} {} --workspace {} --script {} --home {} --mode auto 2>&1",
                                      Quote(path), Quote(tmp.string()), Quote(VORLAN_SCRIPTED_RUN), dir,
                                      Quote((p.root / script).string()), Quote(home.string()));
  RunTimes t;
  const auto start = Clock::now();
  Clock::time_point shellStart{}, shellEnd{};
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return t;
  char line[1 << 16];
  bool sawPass = false;
  while (std::fgets(line, sizeof line, out)) {
    const std::string_view l(line);
    const bool shell = l.find("\"tool_name\":\"shell\"") != std::string_view::npos;
    if (shell && l.find("\"type\":\"tool_execution_start\"") != std::string_view::npos) shellStart = Clock::now();
    if (shell && l.find("\"type\":\"tool_result\"") != std::string_view::npos) {
      shellEnd = Clock::now();
      sawPass = l.find("PASS 19 checks") != std::string_view::npos;
    }
  }
  const int status = ::pclose(out);
  const auto end = Clock::now();
  t.total = std::chrono::duration<double>(end - start).count();
  t.outside = t.total - std::chrono::duration<double>(shellEnd - shellStart).count();
  t.passed = status == 0 && sawPass && shellEnd > shellStart;
  if (status != 0) {
    t.why = fmt::format("the runner exited with status {}", status);
  } else if (!(shellEnd > shellStart)) {
    t.why = "the run never ran the tests";
  } else if (!sawPass) {
    t.why = "the tests did not pass after the fix";
  }
  for (auto it = fs::directory_iterator(tmp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++t.leftInTmp;
  return t;
}

void BM_FixRunWithClangdAgainstNone(benchmark::State& state) {
  Project p;
  std::string why;
  if (!MakeProject(p, &why)) {
    if (why == "clangd not on PATH") return vorlan::bench::SkipUnavailable(state, why);
    return state.SkipWithError(("setting up the project: " + why).c_str());
  }
  double with = 0, without = 0, withOutside = 0, withoutOutside = 0, peak = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove(p.clangdPids, ec);
    PeakWatch watch(p.clangdPids);
    const std::string script = state.range(0) != 0 ? "script-slow.json" : "script.json";
    const RunTimes a = Run(p, p.withLSPPath, script);
    watch.Stop();
    const RunTimes b = Run(p, p.noLSPPath, script);
    if (!a.passed || !b.passed) {
      state.SkipWithError((a.passed ? "the run without clangd failed: " + b.why
                                    : "the run with clangd failed: " + a.why).c_str());
      return;
    }
    if (watch.Pids().empty()) {
      state.SkipWithError("the run never started clangd");
      return;
    }
    if (watch.PeakMB() <= 0) {
      state.SkipWithError(fmt::format("clangd (pid {}) ended before its memory could be read", watch.Pids()[0]).c_str());
      return;
    }
    if (a.leftInTmp != 0) {
      state.SkipWithError(fmt::format("the run with clangd left {} entries in its TMPDIR", a.leftInTmp).c_str());
      return;
    }
    with += a.total;
    without += b.total;
    withOutside += a.outside;
    withoutOutside += b.outside;
    peak = std::max(peak, watch.PeakMB());
    state.SetIterationTime(a.total);
  }
  state.counters["with_s"] = with / state.iterations();
  state.counters["without_s"] = without / state.iterations();
  state.counters["ratio"] = with / without;
  state.counters["outside_ratio"] = withOutside / withoutOutside;
  state.counters["clangd_peak_mb"] = peak;
  state.counters["check_peak_mb"] = p.checkPeakMB;
  state.counters["peak_ratio"] = peak / p.checkPeakMB;
}
// 0: the run as scripted; 1: with 3 s of thought before the patch.
BENCHMARK(BM_FixRunWithClangdAgainstNone)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
