// Loading a 600-package registry clone (every tenth a language server)
// against python3 reading the same files with yaml.safe_load. The peer runs
// as one process per iteration and reports its own load time, so its
// interpreter start is not counted against it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/subprocess.h"
#include "lsp/mason/registry.h"
#include "lsp/mason/synthetic_registry_testing.h"
#include "temp_dir.h"

namespace {

constexpr int kPackages = 600;

struct Clone {
  Clone() {
    dir = vorlan::bench::NewTempDir("vorlan-mason-bench");
    vorlan::lsp::mason::testing::WriteSyntheticRegistry(dir, kPackages);
  }
  ~Clone() { std::filesystem::remove_all(dir); }
  std::string dir;
};

Clone& Shared() {
  static Clone c;
  return c;
}

void BM_MasonRegistryLoad600(benchmark::State& state) {
  auto& c = Shared();
  for (auto _ : state) {
    vorlan::lsp::mason::Registry r;
    auto n = r.LoadFromMasonRegistry(c.dir);
    if (!n || *n != kPackages / 10) state.SkipWithError("wrong load");
  }
}
BENCHMARK(BM_MasonRegistryLoad600)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PythonYamlSafeLoad600(benchmark::State& state) {
  auto& c = Shared();
  vorlan::base::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {std::string(VORLAN_SOURCE_DIR) + "/bench/mason_registry_peer.py", c.dir};
  for (auto _ : state) {
    auto r = vorlan::base::RunProcess(vorlan::base::Context::Background(), spec);
    int kept = 0;
    double seconds = 0;
    if (!r || r->exit_code != 0 || std::sscanf(r->out.c_str(), "%d %lf", &kept, &seconds) != 2 ||
        kept != kPackages / 10) {
      state.SkipWithError("peer failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_PythonYamlSafeLoad600)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
