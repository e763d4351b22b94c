// Reading and rewriting a large notebook (about 50 MB, mostly base64 PNG
// outputs, as plotting notebooks are) the way "notebook_edit" does: read the
// file, decode it into the notebook model, encode it and write it back.
// The peer is Debian's python3 doing json.load and json.dump(indent=1,
// sort_keys=True) of the same file, timed inside the interpreter (its start
// left out); each iteration takes one rewrite of each, the one that goes
// first alternating, and "ratio" is the median of the pairs' ours / python
// (below 1 is faster).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "base/json.h"
#include "base/vfs.h"
#include "tools/notebook/notebook_file.h"
#include "checked_run.h"
#include "paired.h"
#include "peer_output.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace nb = vorlan::tools::notebook;

struct Fixture {
  fs::path dir;
  fs::path file;
  std::size_t bytes = 0;
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Fixture* g_fixture = nullptr;

std::string Base64Noise(std::mt19937_64& rng, std::size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(n + n / 76);
  for (std::size_t i = 0; i < n; i++) {
    out += kAlphabet[rng() % 64];
    if (i % 76 == 75) out += '\n';
  }
  return out;
}

// About target bytes of notebook: code cells with a PNG display output, a
// stream and a small result each, and some markdown.
std::string MakeNotebook(std::size_t target) {
  std::mt19937_64 rng(7);
  vorlan::base::Json cells = vorlan::base::Json::array();
  std::size_t size = 0;
  for (int i = 0; size < target; i++) {
    std::string png = Base64Noise(rng, 200 * 1024);
    size += png.size() + 600;
    cells.push_back({{"cell_type", "markdown"}, {"id", fmt::format("m{:07d}", i)}, {"metadata", {}},
                     {"source", {fmt::format("## Plot {}\n", i), "Some <b>text</b> & more."}}});
    cells.push_back(
        {{"cell_type", "code"},
         {"execution_count", i + 1},
         {"id", fmt::format("c{:07d}", i)},
         {"metadata", {{"tags", {"plot"}}, {"scrolled", false}}},
         {"source", {"import matplotlib.pyplot as plt\n", fmt::format("plt.plot(range({}))\n", i), "plt.show()"}},
         {"outputs",
          {{{"output_type", "stream"}, {"name", "stdout"}, {"text", {"step 1\n", "step 2\n"}}},
           {{"output_type", "display_data"},
            {"data", {{"image/png", png}, {"text/plain", {"<Figure size 640x480 with 1 Axes>"}}}},
            {"metadata", {{"needs_background", "light"}}}},
           {{"output_type", "execute_result"},
            {"execution_count", i + 1},
            {"data", {{"text/plain", {fmt::format("{}", i * 0.5)}}}},
            {"metadata", {}}}}}});
  }
  vorlan::base::Json doc = {{"cells", cells},
                            {"metadata", {{"kernelspec", {{"name", "python3"}, {"display_name", "Python 3"}}}}},
                            {"nbformat", 4},
                            {"nbformat_minor", 5}};
  return doc.dump(1) + "\n";
}

// One load + dump of file by python3, in seconds as the interpreter timed
// it; nullopt when it failed.
std::optional<double> PeerSeconds(const fs::path& file) {
  const std::string cmd = fmt::format(
      "/usr/bin/python3 -c 'import json,sys,time\n"
      "src,dst=sys.argv[1],sys.argv[2]\n"
      "t=time.perf_counter()\n"
      "with open(src) as f: d=json.load(f)\n"
      "with open(dst,\"w\") as f: json.dump(d,f,indent=1,sort_keys=True); f.write(\"\\n\")\n"
      "print(time.perf_counter()-t)' '{}' '{}.peer'",
      file.string(), file.string());
  int status = 0;
  const std::string out = vorlan::bench::PeerOutput(cmd, status);
  if (status != 0) return std::nullopt;
  try {
    return std::stod(out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void BM_NotebookReadRewrite(benchmark::State& state) {
  auto disk = vorlan::base::NewOsFs();
  const std::string root = g_fixture->dir.string();
  const std::string path = g_fixture->file.string();
  vorlan::bench::Pairs pairs;
  std::string failed;
  auto ours = [&] {
    return vorlan::bench::TimeOf([&] {
      auto book = nb::ReadNotebookFile(*disk, root, path);
      if (!book) {
        failed = book.error().Message();
        return;
      }
      if (auto w = nb::WriteNotebookFile(*disk, root, path, *book); !w) failed = w.error().Message();
    });
  };
  for (auto _ : state) {
    double o = 0;
    std::optional<double> p;
    if (pairs.OursFirst()) {
      o = ours();
      p = PeerSeconds(g_fixture->file);
    } else {
      p = PeerSeconds(g_fixture->file);
      o = ours();
    }
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    if (!p) {
      state.SkipWithError("the python3 peer failed (is Debian's python3 installed?)");
      return;
    }
    pairs.Add(o, *p);
    state.SetIterationTime(o);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_fixture->bytes));
  pairs.Report(state, "python");
}
BENCHMARK(BM_NotebookReadRewrite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

// The two halves, to see where the time goes.
void BM_NotebookParse(benchmark::State& state) {
  auto disk = vorlan::base::NewOsFs();
  auto text = vorlan::base::ReadFile(*disk, g_fixture->file.string());
  for (auto _ : state) benchmark::DoNotOptimize(nb::ParseNotebook(*text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}
BENCHMARK(BM_NotebookParse)->Unit(benchmark::kMillisecond);

void BM_NotebookSerialize(benchmark::State& state) {
  auto disk = vorlan::base::NewOsFs();
  auto book = nb::ParseNotebook(*vorlan::base::ReadFile(*disk, g_fixture->file.string()));
  for (auto _ : state) benchmark::DoNotOptimize(nb::SerializeNotebook(*book));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_fixture->bytes));
}
BENCHMARK(BM_NotebookSerialize)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vorlan::bench::Initialize(&argc, argv);
  Fixture f;
  f.dir = vorlan::bench::NewTempDir("vorlan-nbbench");
  if (f.dir.empty()) return 1;
  f.file = f.dir / "big.ipynb";
  std::string text = MakeNotebook(50u << 20);
  std::ofstream(f.file, std::ios::binary) << text;
  f.bytes = text.size();
  g_fixture = &f;
  const int status = vorlan::bench::RunCheckedBenchmarks();
  return status;
}
