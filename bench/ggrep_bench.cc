// ggrep::SearchStream against rg on the same warm tree: a copy of
// /usr/include plus the ignore fixture scaled up. rg's output is read through
// a pipe, as the bridge reads ours, with both limits out of the way.
//
// The tree (some 300 MB in TMPDIR) belongs to main: it is removed when main
// returns, whatever the benchmarks did, and a helper process removes it when
// this one dies without returning (a signal, an abort).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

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

// The number of lines rg printed, or nullopt when it could not be started.
std::optional<size_t> RunRg(const std::string& dir, const Case& c) {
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
  waitpid(pid, &status, 0);
  return lines;
}

void BM_Ggrep(benchmark::State& state) {
  const Tree& t = SharedTree();
  const Case& c = kCases[state.range(0)];
  size_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    auto cb = [&](const vorlan::ggrep::RipgrepMatch& m) -> vorlan::base::Result<void> {
      if (m.type == "match") matches++;
      return {};
    };
    auto r = c.literal ? vorlan::ggrep::SearchStreamFixed(c.pattern, t.root, cb)
                       : vorlan::ggrep::SearchStream(c.pattern, t.root, cb);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetLabel(c.pattern);
}

void BM_Rg(benchmark::State& state) {
  const Tree& t = SharedTree();
  const Case& c = kCases[state.range(0)];
  size_t lines = 0;
  for (auto _ : state) {
    auto n = RunRg(t.root, c);
    if (!n) {
      vorlan::bench::SkipUnavailable(state, "rg could not be started (the Debian package ripgrep)");
      break;
    }
    lines = *n;
  }
  state.counters["matches"] = static_cast<double>(lines);
  state.SetLabel(std::string(c.rg_word ? "-w " : "") + c.pattern);
}

constexpr int kLastCase = static_cast<int>(std::size(kCases)) - 1;
BENCHMARK(BM_Ggrep)->DenseRange(0, kLastCase)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rg)->DenseRange(0, kLastCase)->Unit(benchmark::kMillisecond)->UseRealTime();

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
