// ggrep::SearchStream against rg on the same warm tree: a copy of
// /usr/include plus the ignore fixture scaled up. rg's output is read through
// a pipe, as the bridge reads ours, with both limits out of the way. Both
// run in every iteration (vs_rg: ours over rg's), and a pattern for which
// they find a different number of lines fails the benchmark.
//
// The tree (some 300 MB in TMPDIR) belongs to main: it is removed when main
// returns, whatever the benchmarks did, and a helper process removes it when
// this one dies without returning (a signal, an abort).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "ggrep/ggrep.h"
#include "testing/ignore_fixture.h"
#include "checked_run.h"

namespace {

namespace fs = std::filesystem;
using vorlan::testing::IgnoreFixture;

struct Tree {
  IgnoreFixture fixture;
  std::string root;  // the fixture's tree, with include/ beside repo/
};

const Tree* g_tree = nullptr;  // set by main for as long as the tree exists

const Tree& SharedTree() { return *g_tree; }

// A child that waits for this process to end (its pipe's write end closes
// however the process goes) and then removes the folders it was told of.
// The parent removes them itself on an orderly exit; this is for the rest.
class TreeReaper {
 public:
  TreeReaper() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_t pid = fork();
    if (pid < 0) {
      close(p[0]);
      close(p[1]);
      return;
    }
    if (pid == 0) {
      // A terminal's interrupt reaches the whole group; outlive it.
      signal(SIGINT, SIG_IGN);
      signal(SIGHUP, SIG_IGN);
      signal(SIGTERM, SIG_IGN);
      close(p[1]);
      std::string said;
      char buf[4096];
      ssize_t n;
      while ((n = read(p[0], buf, sizeof buf)) != 0) {
        if (n > 0) said.append(buf, static_cast<size_t>(n));
      }
      size_t pos = 0;
      for (size_t nl; (nl = said.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::error_code ec;
        fs::remove_all(said.substr(pos, nl - pos), ec);
      }
      _exit(0);
    }
    close(p[0]);
    fd_ = p[1];
    pid_ = pid;
  }
  ~TreeReaper() {
    if (fd_ < 0) return;
    close(fd_);
    int status;
    waitpid(pid_, &status, 0);
  }
  TreeReaper(const TreeReaper&) = delete;
  TreeReaper& operator=(const TreeReaper&) = delete;

  void Watch(const std::string& dir) {
    if (fd_ < 0) return;
    std::string line = dir + "\n";
    (void)!write(fd_, line.data(), line.size());
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
};

struct Case {
  const char* pattern;
  bool literal;
  bool rg_word = false;  // rg gets -w (it finds the same lines for this pattern)
};
const Case kCases[] = {
    {"EHWPOISON", true},                 // rare literal
    {"EHWPOISON|SIGXCPU", false},        // rare alternation
    {"int", true},                       // common literal
    {R"(\b[A-Z]+_MAX\b)", false, true},  // a class before a literal; rg -n -w
    {R"(\b[A-Z]+_MAX\b)", false},        // the same, rg without -w
};

double CPUMillis(const struct rusage& u) {
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double SelfCPUMillis() {
  struct rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return CPUMillis(u);
}

// The number of lines rg printed, or nullopt when it could not be started;
// cpu_ms, when given, gets rg's processor time added.
std::optional<size_t> RunRg(const std::string& dir, const Case& c, double* cpu_ms = nullptr) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // The file tools' rules: .gitignore outside repositories too, no .ignore.
  std::vector<std::string> args = {
      "rg",          "--no-config", "-n", "--no-heading", "--no-require-git", "--no-ignore-dot",
      "--max-depth", "20"};
  if (c.literal) args.push_back("-F");
  if (c.rg_word) args.push_back("-w");
  args.push_back("--");
  args.push_back(c.pattern);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, "rg", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    close(p[0]);
    close(p[1]);
    return std::nullopt;
  }
  close(p[1]);
  static char buf[1 << 16];
  size_t lines = 0;
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; i++) lines += buf[i] == '\n';
  }
  close(p[0]);
  int status;
  struct rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (cpu_ms) *cpu_ms += CPUMillis(usage);
  return lines;
}

double Millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each iteration runs both, in turn first, on the same warm tree: the
// iteration's time is ggrep's, and vs_rg is ggrep's summed time over rg's.
// Both must find the same lines.
void BM_Ggrep(benchmark::State& state) {
  const Tree& t = SharedTree();
  const Case& c = kCases[state.range(0)];
  size_t matches = 0, rg_matches = 0;
  double ours_ms = 0, rg_ms = 0, ours_cpu = 0, rg_cpu = 0;
  bool rg_first = false;
  for (auto _ : state) {
    auto run_ggrep = [&]() -> bool {
      matches = 0;
      auto cb = [&](const vorlan::ggrep::RipgrepMatch& m) -> vorlan::base::Result<void> {
        if (m.type == "match") matches++;
        return {};
      };
      const double cpu0 = SelfCPUMillis();
      const auto t0 = std::chrono::steady_clock::now();
      auto r = c.literal ? vorlan::ggrep::SearchStreamFixed(c.pattern, t.root, cb)
                         : vorlan::ggrep::SearchStream(c.pattern, t.root, cb);
      const double ms = Millis(std::chrono::steady_clock::now() - t0);
      ours_cpu += SelfCPUMillis() - cpu0;
      ours_ms += ms;
      state.SetIterationTime(ms / 1000);
      if (!r) state.SkipWithError(r.error().Message().c_str());
      return r.has_value();
    };
    auto run_rg = [&]() -> bool {
      const auto t0 = std::chrono::steady_clock::now();
      auto n = RunRg(t.root, c, &rg_cpu);
      rg_ms += Millis(std::chrono::steady_clock::now() - t0);
      if (!n) {
        vorlan::bench::SkipUnavailable(state, "rg could not be started (the Debian package ripgrep)");
        return false;
      }
      rg_matches = *n;
      return true;
    };
    const bool ok = rg_first ? run_rg() && run_ggrep() : run_ggrep() && run_rg();
    if (!ok) return;
    rg_first = !rg_first;
  }
  if (matches != rg_matches) {
    state.SkipWithError(fmt::format("ggrep found {} lines, rg {}", matches, rg_matches).c_str());
    return;
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["rg_matches"] = static_cast<double>(rg_matches);
  state.counters["rg_ms"] = rg_ms / static_cast<double>(state.iterations());
  state.counters["vs_rg"] = ours_ms / rg_ms;
  // Processor time of every thread, against rg's: what a loaded machine
  // shares out.
  state.counters["cpu_vs_rg"] = ours_cpu / rg_cpu;
  state.counters["cpu_ms"] = ours_cpu / static_cast<double>(state.iterations());
  state.counters["rg_cpu_ms"] = rg_cpu / static_cast<double>(state.iterations());
  state.SetLabel(std::string(c.pattern) + (c.rg_word ? " (rg -w)" : ""));
}

constexpr int kLastCase = static_cast<int>(std::size(kCases)) - 1;
BENCHMARK(BM_Ggrep)->DenseRange(0, kLastCase)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  vorlan::bench::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TreeReaper reaper;  // before any thread starts: it forks
  auto fx = IgnoreFixture::Create({.copies = 40});
  if (!fx) {
    std::fprintf(stderr, "ggrep_bench: building the fixture: %s\n", fx.error().Message().c_str());
    return 1;
  }
  reaper.Watch(fx->Base());
  std::optional<Tree> tree;
  tree.emplace(Tree{std::move(*fx), ""});
  tree->root = tree->fixture.Tree();
  std::error_code ec;
  fs::copy("/usr/include", tree->root + "/include",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::fprintf(stderr, "ggrep_bench: copying /usr/include: %s\n", ec.message().c_str());
    return 1;
  }
  setenv("GGREP_MAX_MATCHES", "100000000", 1);
  for (const auto& e : tree->fixture.Env()) {
    size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  g_tree = &*tree;
  const int status = vorlan::bench::RunCheckedBenchmarks();
  g_tree = nullptr;
  return status;
}
