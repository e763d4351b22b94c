// Tokenising and framing for the duplicate-code engine, per language, beside
// Debian's pygmentize (-f raw) on the same bytes in the same run.
//
// The fixture is dupengine's oracle sample set (one small file per language
// under src/tools/duplicate/dupengine/testdata/oracle), each repeated to
// about 64 KiB in a temporary folder. Ours (Tokenize, the mild filter,
// NewTokensMap and every frame of the default window) and the peer's whole
// command take turns in one loop; the peer's start-up is timed once before,
// on an empty file (best of five). Counters:
//   ours_ms              our median time
//   pygmentize_ms        the peer's median whole run on the file
//   pygmentize_work_ms   that minus its start-up on an empty file
//   ratio                the median of the pairs' ours / pygmentize (target:
//                        at most 0.1)
//   ratio_work           our median time / pygmentize_work_ms
// A missing pygmentize ends the run before any benchmark.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tools/duplicate/dupengine/dupengine.h"
#include "paired.h"
#include "temp_dir.h"

#ifndef VORLAN_SOURCE_DIR
#error "VORLAN_SOURCE_DIR must name the source folder (bench/CMakeLists.txt sets it)"
#endif

namespace {

namespace fs = std::filesystem;
namespace dup = vorlan::tools::duplicate::dupengine;

const fs::path kSamples =
    fs::path(VORLAN_SOURCE_DIR) / "src/tools/duplicate/dupengine/testdata/oracle";
constexpr const char* kPygmentize = "/usr/bin/pygmentize";
constexpr size_t kFileSize = 64 * 1024;

struct Language {
  const char* file;
  const char* format;
};

const Language kLanguages[] = {
    {"sample.c", "c"},           {"sample.cpp", "cpp"},       {"sample.m", "objective-c"},
    {"sample.cs", "csharp"},     {"Sample.java", "java"},     {"sample.kt", "kotlin"},
    {"sample.go", "go"},         {"sample.rs", "rust"},       {"sample.py", "python"},
    {"sample.js", "javascript"}, {"sample.ts", "typescript"}, {"sample.php", "php"},
    {"sample.rb", "ruby"},       {"sample.sh", "bash"},       {"sample.lua", "lua"},
    {"sample.css", "css"},       {"sample.html", "html"},     {"sample.json", "json"},
    {"sample.yaml", "yaml"},     {"sample.md", "markdown"},
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string PygmentizeCommand(const std::string& format, const fs::path& path) {
  return fmt::format("{} -f raw -O stripnl=False -l {} '{}' >/dev/null 2>&1", kPygmentize, format,
                     path.string());
}

// Seconds of the best of `runs` runs of pygmentize on path, output dropped.
double TimePygmentize(const std::string& format, const fs::path& path, int runs) {
  const std::string cmd = PygmentizeCommand(format, path);
  double best = 1e9;
  for (int i = 0; i < runs; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) return -1;
    best = std::min(best, s);
  }
  return best;
}

struct Fixture {
  fs::path dir;
  std::map<std::string, std::string> texts;  // format -> content
  std::map<std::string, fs::path> paths;     // format -> the file of that content
  std::map<std::string, double> startup;     // format -> seconds on an empty file
};

Fixture& TheFixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture();
    fx->dir = vorlan::bench::NewTempDir("vorlan-dupbench");
    vorlan::bench::RemoveAtExit(fx->dir);
    std::ofstream(fx->dir / "empty");
    for (const Language& l : kLanguages) {
      const std::string sample = ReadAll(kSamples / l.file);
      std::string text;
      while (text.size() < kFileSize) text += sample;
      const fs::path path = fx->dir / l.file;
      std::ofstream(path, std::ios::binary) << text;
      fx->texts[l.format] = text;
      fx->paths[l.format] = path;
      fx->startup[l.format] = TimePygmentize(l.format, fx->dir / "empty", 5);
    }
    return fx;
  }();
  return *f;
}

void BM_TokenizeAndFrame(benchmark::State& state, const char* format) {
  Fixture& fx = TheFixture();
  const std::string& text = fx.texts[format];
  dup::Options o;
  o.MinTokens = 50;
  const std::string peerCommand = PygmentizeCommand(format, fx.paths[format]);
  size_t frames = 0;
  bool peerRan = true;
  vorlan::bench::Pairs pairs;
  for (auto _ : state) {
    state.SetIterationTime(vorlan::bench::TimePair(
        pairs,
        [&] {
          auto tokens = dup::Tokenize(text, format);
          auto kept = dup::FilterTokens(std::move(*tokens), "mild");
          dup::TokensMap map =
              dup::NewTokensMap("bench", std::move(kept), format, o.EffectiveMinTokens());
          dup::MapFrame f;
          frames = 0;
          while (map.Next(&f)) frames++;
          benchmark::DoNotOptimize(f);
        },
        [&] { peerRan = peerRan && std::system(peerCommand.c_str()) == 0; }));
    if (!peerRan) return state.SkipWithError("pygmentize failed");
  }
  const double work = pairs.PeerMedian() - fx.startup[format];
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["frames"] = static_cast<double>(frames);
  pairs.Report(state, "pygmentize");
  state.counters["pygmentize_work_ms"] = work * 1e3;
  state.counters["ratio_work"] = work > 0 ? pairs.OursMedian() / work : 0;
}

int Register() {
  if (::access(kPygmentize, X_OK) != 0) {
    std::fprintf(stderr, "dupengine_bench: %s is missing (install python3-pygments)\n",
                 kPygmentize);
    std::exit(1);
  }
  for (const Language& l : kLanguages) {
    benchmark::RegisterBenchmark(fmt::format("BM_TokenizeAndFrame/{}", l.format).c_str(),
                                 BM_TokenizeAndFrame, l.format)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(9);
  }
  return 0;
}

const int kRegistered = Register();

}  // namespace
