// The duplicate-code engine's whole-folder operations, in a process of their
// own so that the benchmark can take wall time and peak RSS with
// /usr/bin/time -v exactly as it takes the peer's: IndexDirectory of the
// folder (cold: HOME points at an empty scratch folder, so no snapshot is
// found), then ScanAll of it; or one of the two alone. Prints one JSON line:
// {"files", "frames", "clones", "clones_sha256" (CloneListDigest of
// ScanAll's clones), "index_ms", "scan_ms"}, the figures of an operation not
// run being 0 (and the digest empty).
//
//   dupscan_run [index|scan] FOLDER
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "tools/duplicate/dupengine/engine.h"
#include "clone_digest.h"
#include "temp_dir.h"

namespace dupe = vorlan::tools::duplicate::dupengine;

int main(int argc, char** argv) {
  const std::string only = argc == 3 ? argv[1] : "";
  if ((argc != 2 && argc != 3) || (argc == 3 && only != "index" && only != "scan")) {
    std::fprintf(stderr, "usage: dupscan_run [index|scan] FOLDER\n");
    return 2;
  }
  const std::string home = vorlan::bench::NewTempDir("vorlan-dupscan-home");
  if (home.empty()) return 1;
  ::setenv("HOME", home.c_str(), 1);
  const std::string folder = argv[argc - 1];
  const auto bg = vorlan::base::Context::Background();

  dupe::Options options;  // 50 tokens, 5 lines, mild, 100 KiB, 1000 lines, half the processors
  if (const char* w = std::getenv("DUPSCAN_WORKERS")) options.Workers = std::atoi(w);
  auto engine = dupe::New(options);
  const auto t0 = std::chrono::steady_clock::now();
  if (only != "scan") {
    if (auto indexed = engine->IndexDirectory(bg, folder); !indexed) {
      std::fprintf(stderr, "dupscan_run: %s\n", indexed.error().Message().c_str());
      return 1;
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  std::vector<dupe::Clone> clones;
  if (only != "index") {
    auto scanned = engine->ScanAll(bg, folder);
    if (!scanned) {
      std::fprintf(stderr, "dupscan_run: %s\n", scanned.error().Message().c_str());
      return 1;
    }
    clones = std::move(*scanned);
  }
  const auto t2 = std::chrono::steady_clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("%s\n", fmt::format(R"({{"files": {}, "frames": {}, "clones": {}, "clones_sha256": "{}", "index_ms": {:.1f}, "scan_ms": {:.1f}}})",
                                  engine->FileCount(), engine->FrameCount(), clones.size(),
                                  only == "index" ? "" : vorlan::bench::CloneListDigest(clones), ms(t1 - t0),
                                  ms(t2 - t1))
                          .c_str());
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
