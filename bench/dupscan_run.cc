// The duplicate-code engine's whole-folder run, in a process of its own so
// that the benchmark can take its wall time and peak RSS with
// /usr/bin/time -v exactly as it takes the peer's: IndexDirectory of the
// folder (cold: HOME points at an empty scratch folder, so no snapshot is
// found), then ScanAll of it. Prints one JSON line: {"files", "frames",
// "clones", "clones_sha256" (CloneListDigest of ScanAll's clones),
// "index_ms", "scan_ms"}.
//
//   dupscan_run FOLDER
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "tools/duplicate/dupengine/engine.h"
#include "clone_digest.h"
#include "temp_dir.h"

namespace dupe = vorlan::tools::duplicate::dupengine;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dupscan_run FOLDER\n");
    return 2;
  }
  const std::string home = vorlan::bench::NewTempDir("vorlan-dupscan-home");
  if (home.empty()) return 1;
  ::setenv("HOME", home.c_str(), 1);
  const std::string folder = argv[1];
  const auto bg = vorlan::base::Context::Background();

  dupe::Options options;  // 50 tokens, 5 lines, mild, 100 KiB, 1000 lines, half the processors
  if (const char* w = std::getenv("DUPSCAN_WORKERS")) options.Workers = std::atoi(w);
  auto engine = dupe::New(options);
  const auto t0 = std::chrono::steady_clock::now();
  auto indexed = engine->IndexDirectory(bg, folder);
  const auto t1 = std::chrono::steady_clock::now();
  if (!indexed) {
    std::fprintf(stderr, "dupscan_run: %s\n", indexed.error().Message().c_str());
    return 1;
  }
  auto clones = engine->ScanAll(bg, folder);
  const auto t2 = std::chrono::steady_clock::now();
  if (!clones) {
    std::fprintf(stderr, "dupscan_run: %s\n", clones.error().Message().c_str());
    return 1;
  }
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("%s\n", fmt::format(R"({{"files": {}, "frames": {}, "clones": {}, "clones_sha256": "{}", "index_ms": {:.1f}, "scan_ms": {:.1f}}})",
                                  engine->FileCount(), engine->FrameCount(), clones->size(),
                                  vorlan::bench::CloneListDigest(*clones), ms(t1 - t0), ms(t2 - t1))
                          .c_str());
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
