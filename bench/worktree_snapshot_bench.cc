// Working-tree snapshots on a synthetic 50,000-file repository of about
// 500 MB (10 KB a file, 100 files a folder, a quarter of them untracked),
// against the same four git commands run as a shell pipeline:
//
//   git ls-files -z | tr '\0' '\n' | git hash-object --stdin-paths
//   git ls-files --others --exclude-standard -z | tr '\0' '\n' | git hash-object --stdin-paths
//
// Both read the same tree in the same run, and each iteration of the
// snapshot runs the pipeline once beside it (untimed), so page-cache and
// machine load drift hits both alike. Most of the time is git hashing the
// files; ours on top is splitting the listings, a stat per name and the map.
//   ratio   snapshot time / pipeline time (target: at most 1.2)
// VORLAN_SNAPSHOT_BENCH_FILES sets the file count (default 50000) for a
// quicker look.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "checkpoint/worktree_snapshot.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 10000;
constexpr int kFilesPerFolder = 100;

int FileCount() {
  const char* v = std::getenv("VORLAN_SNAPSHOT_BENCH_FILES");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 50000;
}

// Runs a shell command; false when it fails. Its output is read whole (as
// the snapshot reads git's) and its size kept.
bool Shell(const std::string& cmd, std::size_t* outBytes = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (outBytes) *outBytes = out.size();
  return ::pclose(p) == 0;
}

struct SnapshotRepo {
  std::string dir;
  int files = 0;
  uint64_t bytes = 0;

  ~SnapshotRepo() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(fs::path(dir).parent_path(), ec);
  }
};

// Writes every file of the quarter picked by untracked (every fourth file).
void WriteFiles(SnapshotRepo& r, bool untracked) {
  std::string body(kFileBytes, 'x');
  for (int i = 0; i < r.files; ++i) {
    if ((i % 4 == 3) != untracked) continue;
    const fs::path folder = fs::path(r.dir) / fmt::format("d{:03}", i / kFilesPerFolder);
    fs::create_directories(folder);
    // Distinct content per file, so no two blobs are the same.
    uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
    for (std::size_t k = 0; k < body.size(); ++k) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      body[k] = static_cast<char>('a' + (x % 26));
      if (k % 80 == 79) body[k] = '\n';
    }
    std::ofstream(folder / fmt::format("f{:02}.txt", i % kFilesPerFolder), std::ios::binary) << body;
    r.bytes += body.size();
  }
}

// Made once and removed when the program ends.
SnapshotRepo* MakeRepo() {
  auto* repo = new SnapshotRepo;
  {
    const std::string base = vorlan::bench::NewTempDir("vorlan_snapshot_bench");
    if (base.empty()) std::abort();
    repo->dir = base + "/repo";
    repo->files = FileCount();
    fs::create_directories(repo->dir);
    WriteFiles(*repo, false);
    // Stored uncompressed: building the fixture is not what is measured.
    const std::string git = fmt::format("cd '{}' && git -c core.compression=0 -c core.looseCompression=0 ", repo->dir);
    if (!Shell(git + "init -q . && " + git + "add -A && " + git +
               "-c user.name=bench -c user.email=bench@example.com commit -q -m base")) {
      std::abort();
    }
    WriteFiles(*repo, true);
  }
  return repo;
}

const SnapshotRepo& Repo() {
  static const std::unique_ptr<SnapshotRepo> r(MakeRepo());
  return *r;
}

std::string PipelineCommand(const std::string& dir) {
  const std::string git = "git -c core.autocrlf=false";
  return fmt::format(
      "cd '{0}' && {1} ls-files -z | tr '\\0' '\\n' | {1} hash-object --stdin-paths && "
      "{1} ls-files --others --exclude-standard -z | tr '\\0' '\\n' | {1} hash-object --stdin-paths",
      dir, git);
}

void BM_GitPipelinePeer(benchmark::State& state) {
  const SnapshotRepo& r = Repo();
  const std::string cmd = PipelineCommand(r.dir);
  std::size_t out = 0;
  for (auto _ : state) {
    if (!Shell(cmd, &out)) state.SkipWithError("the pipeline failed");
  }
  state.counters["files"] = r.files;
  state.counters["hash_lines"] = static_cast<double>(out / 41);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.bytes));
}
BENCHMARK(BM_GitPipelinePeer)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SnapshotWorkingTree(benchmark::State& state) {
  const SnapshotRepo& r = Repo();
  const std::string cmd = PipelineCommand(r.dir);
  double ours = 0;
  double peer = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto snap = vorlan::checkpoint::SnapshotWorkingTree(r.dir);
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!snap) {
      state.SkipWithError(snap.error().Message().c_str());
      break;
    }
    entries = snap->size();
    benchmark::DoNotOptimize(snap);
    state.PauseTiming();
    const auto p0 = std::chrono::steady_clock::now();
    if (!Shell(cmd)) state.SkipWithError("the pipeline failed");
    peer += std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
    state.ResumeTiming();
  }
  state.counters["files"] = r.files;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["peer_ms"] = peer * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = peer > 0 ? ours / peer : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.bytes));
}
BENCHMARK(BM_SnapshotWorkingTree)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
