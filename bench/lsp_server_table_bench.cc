// The language-server manager's start-up work over the built-in table
// (363 rows), against the same work over the 65-row table it replaced
// (lsp_server_table_65.json beside this file): loading the table, and
// Start's own part, the workspace scan that keeps the rows whose file
// types occur plus the command check of each kept row. The workspace is
// 2,000 files of a mixed C++, Python, TypeScript and configuration
// repository in 100 folders; the command check runs against a fresh
// installer without automatic installs, as a default start does.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "langmap/langmap.h"
#include "lsp/config.h"
#include "lsp/manager.h"
#include "lsp/mason/mason.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vorlan::lsp::ServerTable;

struct Fixture {
  Fixture() {
    dir = vorlan::bench::NewTempDir("vorlan-lsp-table-bench");
    workspace = dir + "/ws";
    const char* endings[] = {".cc", ".h", ".py", ".ts", ".tsx", ".json", ".yaml", ".md", ".sh", ".cmake",
                             ".toml", ".txt", ".css", ".html", ".lua", ".js", ".cfg", ".proto", ".sql", ".xml"};
    for (int d = 0; d < 100; ++d) {
      const fs::path folder = fs::path(workspace) / ("pkg" + std::to_string(d / 10)) / ("mod" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 20; ++f) std::ofstream(folder / ("file" + std::to_string(f) + endings[f])) << "x\n";
    }
    ::unsetenv("VOR2_LSP_AUTO_INSTALL");
    vorlan::lsp::mason::Options o;
    o.InstallRoot = dir + "/lsp";
    mason.installer = vorlan::lsp::mason::New(o);
    (void)mason.installer->Setup();
    std::ifstream old(std::string(VORLAN_SOURCE_DIR) + "/bench/lsp_server_table_65.json");
    std::stringstream text;
    text << old.rdbuf();
    oldDocument = text.str();
  }
  ~Fixture() { fs::remove_all(dir); }

  std::string dir, workspace, oldDocument;
  vorlan::lsp::MasonAccess mason;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

ServerTable Table(bool full) {
  return full ? vorlan::lsp::LoadBuiltinServers().servers
              : vorlan::lsp::LoadServerTable(Shared().oldDocument).servers;
}

void Load(benchmark::State& state, bool full) {
  const size_t want = full ? 363 : 65;
  for (auto _ : state) {
    auto table = Table(full);
    if (table.size() != want) state.SkipWithError("the table has the wrong number of rows");
    benchmark::DoNotOptimize(table);
  }
}
void BM_LoadTable363(benchmark::State& state) { Load(state, true); }
void BM_LoadTable65(benchmark::State& state) { Load(state, false); }
BENCHMARK(BM_LoadTable363)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadTable65)->Unit(benchmark::kMicrosecond);

// Start's work past loading: the scan and match, then the command check of
// every kept row.
void StartWork(benchmark::State& state, bool full) {
  auto& f = Shared();
  const ServerTable table = Table(full);
  size_t kept = 0, usable = 0;
  for (auto _ : state) {
    const ServerTable matched = vorlan::lsp::FilterMatching(f.workspace, table);
    kept = matched.size();
    usable = 0;
    for (const auto& [name, row] : matched) {
      auto check = vorlan::lsp::ensureLSPCommand(vorlan::base::Context::Background(), f.mason, name,
                                                 row.Command, false);
      if (!check.skip && !check.error) ++usable;
    }
  }
  if (kept == 0 || !table.count("clangd") || !table.count("pyright")) state.SkipWithError("no row was kept");
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["usable"] = static_cast<double>(usable);
}
void BM_StartWork363(benchmark::State& state) { StartWork(state, true); }
void BM_StartWork65(benchmark::State& state) { StartWork(state, false); }
BENCHMARK(BM_StartWork363)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartWork65)->Unit(benchmark::kMillisecond)->UseRealTime();

// Which rows serve one file: what a request that falls back to the
// built-in table asks of every row.
void RowsForFile(benchmark::State& state, bool full) {
  const ServerTable table = Table(full);
  const std::string path = Shared().workspace + "/pkg0/mod0/file0.cc";
  size_t serving = 0;
  for (auto _ : state) {
    serving = 0;
    for (const auto& [name, row] : table) {
      serving += vorlan::langmap::MatchesAnyFileTypes(row.FileTypes, vorlan::langmap::PathTokens(path));
    }
  }
  if (serving == 0) state.SkipWithError("no row serves a C++ file");
  state.counters["serving"] = static_cast<double>(serving);
}
void BM_RowsForFile363(benchmark::State& state) { RowsForFile(state, true); }
void BM_RowsForFile65(benchmark::State& state) { RowsForFile(state, false); }
BENCHMARK(BM_RowsForFile363)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsForFile65)->Unit(benchmark::kMillisecond);

}  // namespace
