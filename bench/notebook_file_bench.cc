// Reading and rewriting a large notebook (about 50 MB, mostly base64 PNG
// outputs, as plotting notebooks are) the way "notebook_edit" does: read the
// file, decode it into the notebook model, encode it and write it back.
// The peer is Debian's python3 doing json.load and json.dump(indent=1,
// sort_keys=True) of the same file in the same run; "ratio_vs_python" is our
// time per rewrite over the peer's (below 1 is faster).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace nb = vorlan::tools::notebook;

struct Fixture {
  fs::path dir;
  fs::path file;
  std::size_t bytes = 0;
  double peerSeconds = 0;  // per load + dump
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

std::optional<double> PeerSeconds(const fs::path& file, int runs) {
  std::string cmd = fmt::format(
      "/usr/bin/python3 -c 'import json,sys,time\n"
      "src,dst,n=sys.argv[1],sys.argv[2],int(sys.argv[3])\n"
      "t=time.perf_counter()\n"
      "for _ in range(n):\n"
      "    with open(src) as f: d=json.load(f)\n"
      "    with open(dst,\"w\") as f: json.dump(d,f,indent=1,sort_keys=True); f.write(\"\\n\")\n"
      "print((time.perf_counter()-t)/n)' '{}' '{}.peer' {}",
      file.string(), file.string(), runs);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[256];
  std::string out;
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::stod(out);
}

void BM_NotebookReadRewrite(benchmark::State& state) {
  auto disk = vorlan::base::NewOsFs();
  const std::string root = g_fixture->dir.string();
  const std::string path = g_fixture->file.string();
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto book = nb::ReadNotebookFile(*disk, root, path);
    if (!book) {
      state.SkipWithError(book.error().Message().c_str());
      return;
    }
    if (auto w = nb::WriteNotebookFile(*disk, root, path, *book); !w) {
      state.SkipWithError(w.error().Message().c_str());
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_fixture->bytes));
  state.counters["peer_python_s"] = g_fixture->peerSeconds;
  state.counters["ratio_vs_python"] = seconds / static_cast<double>(state.iterations()) / g_fixture->peerSeconds;
}
BENCHMARK(BM_NotebookReadRewrite)->Unit(benchmark::kMillisecond)->MinTime(3.0);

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
  auto peer = PeerSeconds(f.file, 3);
  if (!peer) {
    std::fprintf(stderr, "the python3 peer failed (is Debian's python3 installed?)\n");
    return 1;
  }
  f.peerSeconds = *peer;
  g_fixture = &f;
  const int status = vorlan::bench::RunCheckedBenchmarks();
  return status;
}
