// Skill discovery on a 100,000-folder tree below a topmost configuration
// (three .agents/skills folders of 20 skills each, a large node_modules and
// .git), against `find` pruning the same folders to the same depth, in the
// same run (warm cache).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "skills/skills.h"
#include "temp_dir.h"

namespace {

namespace stdfs = std::filesystem;

// The constructor builds the whole tree on disk and the destructor removes it, so one object's
// lifetime spans the use of the generated folders by both benchmarks.
struct Tree {
  Tree() {
    root = vorlan::bench::NewTempDir("vorlan-skills-bench");
    std::ofstream(root + "/.vorlan.toml") << "is_topmost_config = true\n";
    size_t folders = 0;
    auto mk = [&](const std::string& p) {
      stdfs::create_directories(p);
      ++folders;
    };
    // Source folders: 20 x 20 x 20 below src, five leaves under each (the
    // leaves lie below the depth either walk reaches).
    for (int a = 0; a < 20; ++a) {
      // Each c folder is four levels below the root and its d leaves are five, giving 8,000 c
      // folders and 40,000 leaves.
      for (int b = 0; b < 20; ++b) {
        for (int c = 0; c < 20; ++c) {
          std::string dir = root + "/src/a" + std::to_string(a) + "/b" + std::to_string(b) + "/c" +
                            std::to_string(c);
          for (int d = 0; d < 5; ++d) mk(dir + "/d" + std::to_string(d));
        }
      }
    }
    for (int p = 0; p < 4000; ++p) {
      std::string pkg = root + "/node_modules/pkg" + std::to_string(p);
      for (int d = 0; d < 10; ++d) mk(pkg + "/lib" + std::to_string(d));
    }
    for (int o = 0; o < 256; ++o) {
      std::string dir = root + "/.git/objects/" + std::to_string(o);
      for (int d = 0; d < 40; ++d) mk(dir + "/x" + std::to_string(d));
    }
    for (const char* at : {"", "/src/a1", "/src/a2/b3"}) {
      for (int s = 0; s < 20; ++s) {
        std::string dir = root + at + "/.agents/skills/skill" + std::to_string(s);
        mk(dir);
        std::ofstream(dir + "/SKILL.md") << "---\nname: skill" << s
                                         << "\ndescription: a generated skill\n---\n\nSteps.\n";
      }
    }
    (void)folders;
    // Counting by a walk also takes in the parents that create_directories made implicitly. The
    // root itself is not counted.
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) ++count;
    }
    ::setenv("VORLAN_HOME", (root + "/home").c_str(), 1);
  }
  ~Tree() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  std::string root;
  size_t count = 0;
};

// Built on the first call and destroyed at normal program exit. Both benchmarks call it before
// their timed loops, so making the tree is never measured.
Tree& Shared() {
  static Tree tree;
  return tree;
}

void BM_Discover(benchmark::State& state) {
  const std::string root = Shared().root + "/src";
  size_t n = 0;
  for (auto _ : state) {
    auto found = vorlan::skills::Discover(root);
    n = found.Skills.size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["skills"] = static_cast<double>(n);
  state.counters["folders"] = static_cast<double>(Shared().count);
}
BENCHMARK(BM_Discover)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindAgentsSkills(benchmark::State& state) {
  // Depth is counted from the root, so src/a1/.agents/skills is at 4. A pruned folder is neither
  // entered nor printed, since -print belongs to the other side of -o.
  std::string cmd = "find '" + Shared().root +
                    "' -maxdepth 4 \\( -name node_modules -o -name .git \\) -prune -o -path "
                    "'*/.agents/skills' -print";
  size_t lines = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    // Reset each iteration, so the counter reports one find's matches and not a sum.
    lines = 0;
    while (std::fgets(buf, sizeof buf, p) != nullptr) ++lines;
    ::pclose(p);
  }
  state.counters["found"] = static_cast<double>(lines);
}
// The work happens in a child process, which this process's own CPU time would miss, so wall time
// is used.
BENCHMARK(BM_FindAgentsSkills)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
