// The "vfs" workspace copy of a synthetic 200 MB tree of 20,000 files (200
// folders of 100 files of 10 KiB, a few of them executable) into memory,
// against `cp -a` of the same tree into /dev/shm (also memory), in the same
// run. vs_cp is our MB/s over cp's (above 0.5 meets the target of at most
// twice cp's time). peak_rss_mb is this process's peak resident size after
// the copies (the copy holds the whole tree, so about 200 MB is expected);
// cp_peak_rss_mb is the largest of cp's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/vfs.h"
#include "workspace/workspace.h"
#include "temp_dir.h"

namespace {

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
constexpr size_t kFileBytes = 10 * 1024;
constexpr double kTreeBytes = double(kFolders) * kFilesPerFolder * kFileBytes;

const std::string& Tree() {
  static const std::string* root = [] {
    const std::string base = vorlan::bench::NewTempDir("workspace-vfs-bench");
    if (base.empty()) std::abort();
    auto* dir = new std::string(base + "/tree");
    std::vector<char> block(kFileBytes);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = *dir + "/pkg" + std::to_string(d) + "/src";
      std::filesystem::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        for (char& c : block) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          c = static_cast<char>('a' + (x % 26));
        }
        const std::string path = folder + "/file" + std::to_string(f) + ".txt";
        std::ofstream(path, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
        if (f % 10 == 0) ::chmod(path.c_str(), 0755);
      }
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(Tree()).parent_path(), ec);
    });
    return dir;
  }();
  return *root;
}

double cpBytesPerSecond = 0;

void BM_CpToDevShm(benchmark::State& state) {
  const std::string& src = Tree();
  const std::string dest = "/dev/shm/workspace-vfs-bench-" + std::to_string(::getpid());
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("cp", "cp", "-a", src.c_str(), dest.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(dest, ec);
    state.ResumeTiming();
  }
  cpBytesPerSecond = kTreeBytes * state.iterations() / seconds;
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["MB_per_s"] = cpBytesPerSecond / 1e6;
  state.counters["cp_peak_rss_mb"] = children.ru_maxrss / 1024.0;
}
BENCHMARK(BM_CpToDevShm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_VfsWorkspaceCopy(benchmark::State& state) {
  const std::string& src = Tree();
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto ws = vorlan::workspace::New({.Mode = "vfs", .Root = src});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ws) {
      state.SkipWithError(ws.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    ws->FS.reset();  // the tree is freed outside the timing
    state.ResumeTiming();
  }
  const double ours = kTreeBytes * state.iterations() / seconds;
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  state.counters["MB_per_s"] = ours / 1e6;
  state.counters["peak_rss_mb"] = self.ru_maxrss / 1024.0;
  if (cpBytesPerSecond > 0) state.counters["vs_cp"] = ours / cpBytesPerSecond;
}
BENCHMARK(BM_VfsWorkspaceCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
