// deploy::ArchiveStaticSite of a generated 200 MB, 20,000-file site against
// Info-ZIP's `zip -r -q` of the same tree in the same run. Each side runs in
// a child process, timed on the wall clock from start to exit, and its peak
// resident size is read from wait4 (ours is forked from this process, so its
// figure includes what this process had resident at the fork).
//
// Counters: seconds and peak_rss_mb on both sides, vs_zip (our time over
// zip's; at most 1.3 is the goal), bytes (the archive's size). Each of our
// archives must pass `unzip -t` and list every file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "deploy/deploy.h"
#include "peer_output.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 20000;
constexpr size_t kFileBytes = 10 * 1024;  // 20,000 x 10 KiB = 200 MB

// The generated tree is removed when the program ends.
struct SiteRemover {
  std::string dir;
  ~SiteRemover() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};
SiteRemover site_remover;

const std::string& Site() {
  static const std::string* dir = [] {
    auto* d = new std::string(fs::temp_directory_path() / ("vorlan-deploy-archive-bench-" + std::to_string(::getpid())));
    site_remover.dir = *d;
    fs::remove_all(*d);
    std::mt19937_64 rng(42);
    const char* words[] = {"<div class=\"card\">", "function(a,b){return a+b}", "color:#3a3a3a;", "lorem", "ipsum",
                           "\n", "const x = ", "margin:0 auto;", "</span>", "data-id="};
    for (int i = 0; i < kFiles; ++i) {
      const std::string sub = *d + "/assets/" + std::to_string(i % 50) + "/" + std::to_string(i % 7);
      fs::create_directories(sub);
      std::string text;
      text.reserve(kFileBytes);
      while (text.size() < kFileBytes) {
        uint64_t r = rng();
        if (r % 4 == 0) {
          // Some incompressible bytes, as in images and minified bundles.
          for (int k = 0; k < 8; ++k) text.push_back(static_cast<char>((r >> (k * 8)) & 0xff));
        } else {
          text += words[r % std::size(words)];
          text += std::to_string(r % 1000);
        }
      }
      text.resize(kFileBytes);
      std::ofstream(sub + "/file" + std::to_string(i) + ".js", std::ios::binary) << text;
    }
    return d;
  }();
  return *dir;
}

struct ChildRun {
  double seconds = 0;
  double peakRSSMB = 0;
  bool ok = false;
};

template <typename F>
ChildRun RunChild(F&& body) {
  ChildRun out;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.peakRSSMB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

double zip_seconds = 0;
double zip_bytes = 0;

void BM_ZipR(benchmark::State& state) {
  const std::string site = Site();
  const std::string out = fs::temp_directory_path() / "vorlan-deploy-archive-bench.zip";
  double total = 0;
  for (auto _ : state) {
    fs::remove(out);
    ChildRun r = RunChild([&] {
      if (::chdir(site.c_str()) != 0) return false;
      ::execlp("zip", "zip", "-r", "-q", out.c_str(), ".", nullptr);
      return false;
    });
    if (!r.ok) {
      state.SkipWithError("zip failed");
      return;
    }
    total += r.seconds;
    state.SetIterationTime(r.seconds);
    state.counters["peak_rss_mb"] = r.peakRSSMB;
  }
  zip_seconds = total / static_cast<double>(state.iterations());
  zip_bytes = static_cast<double>(fs::file_size(out));
  state.counters["seconds"] = zip_seconds;
  state.counters["bytes"] = zip_bytes;
  fs::remove(out);
}

void BM_ArchiveStaticSite(benchmark::State& state) {
  const std::string site = Site();
  const std::string result = fs::temp_directory_path() / "vorlan-deploy-archive-bench.path";
  double total = 0;
  for (auto _ : state) {
    ChildRun r = RunChild([&] {
      auto archive = vorlan::deploy::ArchiveStaticSite(site);
      if (!archive) return false;
      std::ofstream(result) << archive->path;
      return true;
    });
    std::ifstream in(result);
    std::string path;
    std::getline(in, path);
    if (!r.ok || path.empty()) {
      state.SkipWithError("archive failed");
      return;
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(path));
    // The archive must hold every file, each intact (unzip checks the CRCs).
    int rc = -1;
    const std::string tested = vorlan::bench::PeerOutput("unzip -tq '" + path + "' 2>&1", rc);
    const std::string listed = vorlan::bench::PeerOutput("unzip -Z1 '" + path + "' | wc -l", rc);
    fs::remove(path);
    if (tested.find("No errors detected") == std::string::npos || std::atoi(listed.c_str()) != kFiles) {
      state.SkipWithError(("a bad archive: " + tested.substr(0, 200) + ", entries " + listed).c_str());
      return;
    }
    total += r.seconds;
    state.SetIterationTime(r.seconds);
    state.counters["peak_rss_mb"] = r.peakRSSMB;
  }
  const double ours = total / static_cast<double>(state.iterations());
  state.counters["seconds"] = ours;
  if (zip_seconds > 0) state.counters["vs_zip"] = ours / zip_seconds;
  fs::remove(result);
}

// The peer first: our run reports its ratio to the peer's figure.
BENCHMARK(BM_ZipR)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ArchiveStaticSite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
