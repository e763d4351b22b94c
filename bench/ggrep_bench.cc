// ggrep::SearchStream against rg on the same warm tree: a copy of
// /usr/include plus the ignore fixture scaled up. rg's output is read through
// a pipe, as the bridge reads ours, with both limits out of the way.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "ggrep/ggrep.h"
#include "testing/ignore_fixture.h"

namespace {

namespace fs = std::filesystem;
using vorlan::testing::IgnoreFixture;

struct Tree {
  std::unique_ptr<IgnoreFixture> fixture;
  std::string root;  // the fixture's tree, with include/ beside repo/
};

const Tree& SharedTree() {
  static Tree* tree = [] {
    auto fx = IgnoreFixture::Create({.copies = 40});
    if (!fx) std::abort();
    auto* t = new Tree{std::make_unique<IgnoreFixture>(std::move(*fx)), ""};
    t->root = t->fixture->Tree();
    std::error_code ec;
    fs::copy("/usr/include", t->root + "/include",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    setenv("GGREP_MAX_MATCHES", "100000000", 1);
    for (const auto& e : t->fixture->Env()) {
      size_t eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    return t;
  }();
  return *tree;
}

struct Case {
  const char* pattern;
  bool literal;
};
const Case kCases[] = {
    {"EHWPOISON", true},           // rare literal
    {"EHWPOISON|SIGXCPU", false},  // rare alternation
    {"int", true},                 // common literal
};

size_t RunRg(const std::string& dir, const Case& c) {
  int p[2];
  if (pipe(p) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<std::string> args = {"rg", "--no-config", "-n", "--no-heading", "--max-depth", "20"};
  if (c.literal) args.push_back("-F");
  args.push_back("--");
  args.push_back(c.pattern);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "rg", &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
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
    auto cb = [&](const vorlan::ggrep::RipgrepMatch&) -> vorlan::base::Result<void> {
      matches++;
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
  for (auto _ : state) lines = RunRg(t.root, c);
  state.counters["matches"] = static_cast<double>(lines);
  state.SetLabel(c.pattern);
}

BENCHMARK(BM_Ggrep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rg)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
