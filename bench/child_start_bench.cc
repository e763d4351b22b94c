// What keeping a child costs at its start: /bin/true started and waited
// for, four ways, in a process of a small heap and of one with 1 GiB
// touched (a desktop engine's size; a fork copies the page tables):
//   - Spawn: posix_spawn and waitpid, RunProcess's start before children
//     died with their thread (the peer);
//   - RunProcess: the light form (vfork, PR_SET_PDEATHSIG, the token);
//   - Kept: StartKept, a keeper forked from this process (language and MCP
//     servers, shell sessions);
// Each reports its time over Spawn's at the same heap as "ratio". RunProcess
// should stay near 1 (its pipes and poll loop included); Kept shows why git
// runs without a keeper.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>

#include "base/kept.h"
#include "base/subprocess.h"

extern char** environ;

namespace {

namespace base = vorlan::base;

// The heap of the run, held while it runs: arg MiB, every page touched.
std::unique_ptr<char[]> heapOf(int64_t mib) {
  if (mib == 0) return nullptr;
  const size_t size = static_cast<size_t>(mib) << 20;
  std::unique_ptr<char[]> heap(new char[size]);
  std::memset(heap.get(), 1, size);
  return heap;
}

std::map<int64_t, double>& spawnTimes() {
  static std::map<int64_t, double> t;
  return t;
}

// Runs the loop and reports the time per start, and its ratio to Spawn's.
template <typename Start>
void timeStarts(benchmark::State& state, bool peer, Start start) {
  auto heap = heapOf(state.range(0));
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) start();
  const double each = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count() /
                      static_cast<double>(state.iterations());
  if (peer) spawnTimes()[state.range(0)] = each;
  state.counters["us_per_start"] = each;
  if (auto it = spawnTimes().find(state.range(0)); it != spawnTimes().end() && it->second > 0) {
    state.counters["ratio"] = each / it->second;
  }
}

void BM_Spawn(benchmark::State& state) {
  timeStarts(state, true, [] {
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::abort();
    int status;
    waitpid(pid, &status, 0);
  });
}

void BM_RunProcess(benchmark::State& state) {
  base::ProcessSpec spec;
  spec.program = "/bin/true";
  timeStarts(state, false, [&] {
    auto r = base::RunProcess(base::Context::Background(), spec);
    if (!r || !r->Succeeded()) std::abort();
  });
}

void BM_Kept(benchmark::State& state) {
  base::KeptSpec spec;
  spec.path = "/bin/true";
  timeStarts(state, false, [&] {
    auto kept = base::StartKept(spec);
    if (!kept) std::abort();
    int status;
    waitpid(kept->keeper, &status, 0);
  });
}

BENCHMARK(BM_Spawn)->Arg(0)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunProcess)->Arg(0)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Kept)->Arg(0)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
