// Applying 20k text edits to one 20k-line file (every line's "foo" becomes
// "bazz", so each edit changes its line's length) against GNU sed doing the
// same substitution in place on the same file. Both read and write the
// file each pass. BM_ApplyTextEditsVsSed has the two take turns in one
// loop, the one that goes first alternating, and checks that both leave the
// same file; its ratio (the median of the pairs' ours / sed) is the figure
// to hold.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lsp/workspace_edit.h"
#include "paired.h"
#include "temp_dir.h"

namespace {

constexpr int kLines = 20000;

struct Fixture {
  Fixture() {
    dir = vorlan::bench::NewTempDir("vorlan-wsedit-bench");
    path = dir + "/big.txt";
    for (int i = 0; i < kLines; ++i) {
      std::string prefix = "line " + std::to_string(i) + " ";
      text += prefix + "foo and some more text to make it a realistic source line;\n";
      const auto col = static_cast<uint32_t>(prefix.size());
      edits.push_back(
          {{{static_cast<uint32_t>(i), col}, {static_cast<uint32_t>(i), col + 3}}, "bazz"});
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  void Reset() const { std::ofstream(path, std::ios::binary) << text; }
  std::string Read() const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir, path, text;
  std::vector<vorlan::lsp::TextEdit> edits;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_ApplyTextEdits20k(benchmark::State& state) {
  auto& f = Shared();
  const std::string uri = "file://" + f.path;
  for (auto _ : state) {
    state.PauseTiming();
    f.Reset();
    state.ResumeTiming();
    auto r = vorlan::lsp::ApplyTextEdits(uri, f.edits);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_ApplyTextEdits20k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GnuSedInPlace20k(benchmark::State& state) {
  auto& f = Shared();
  const std::string cmd = "sed -i 's/foo/bazz/' '" + f.path + "'";
  for (auto _ : state) {
    state.PauseTiming();
    f.Reset();
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sed failed");
  }
}
BENCHMARK(BM_GnuSedInPlace20k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyTextEditsVsSed(benchmark::State& state) {
  auto& f = Shared();
  const std::string uri = "file://" + f.path;
  const std::string cmd = "sed -i 's/foo/bazz/' '" + f.path + "'";
  vorlan::bench::Pairs pairs;
  std::string oursText, sedText, failed;
  auto ours = [&] {
    f.Reset();
    const double s = vorlan::bench::TimeOf([&] {
      if (auto r = vorlan::lsp::ApplyTextEdits(uri, f.edits); !r) failed = r.error().Message();
    });
    if (oursText.empty()) oursText = f.Read();
    return s;
  };
  auto sed = [&] {
    f.Reset();
    const double s = vorlan::bench::TimeOf([&] {
      if (std::system(cmd.c_str()) != 0) failed = "sed failed";
    });
    if (sedText.empty()) sedText = f.Read();
    return s;
  };
  for (auto _ : state) {
    double o = 0, p = 0;
    if (pairs.OursFirst()) {
      o = ours();
      p = sed();
    } else {
      p = sed();
      o = ours();
    }
    if (failed.empty() && oursText != sedText) failed = "the edits left another file than sed did";
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    pairs.Add(o, p);
    state.SetIterationTime(o);
  }
  pairs.Report(state, "sed");
}
BENCHMARK(BM_ApplyTextEditsVsSed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

}  // namespace
