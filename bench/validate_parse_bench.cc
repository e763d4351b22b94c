// A 50 MB command output (coloured listing lines with carriage returns,
// between the markers) fed in 4 KiB chunks through the validation tool's
// incremental parser, as the read cycle hands it over, against python3
// applying the same pattern and line split once to the whole text (its own
// clock, start-up and file read excluded), same run.
//
// Counters: mb_per_s on both sides and time_vs_python3 (our time over the
// peer's; the target is at most 2).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "peer_output.h"
#include "tools/vximagevalidate/output.h"
#include "temp_dir.h"

namespace {

namespace vv = vorlan::tools::vximagevalidate;

const std::string kBegin = "__VX_BEGIN_VXVALIDATE_1__";
const std::string kExit = "__VX_EXIT_VXVALIDATE_1__:";
constexpr size_t kTotal = 50u * 1000 * 1000;
constexpr size_t kChunk = 4096;

const std::string& TheOutput() {
  static const std::string* out = [] {
    auto* s = new std::string;
    s->reserve(kTotal + 4096);
    *s += "printf '" + kBegin + "\\n'; make; status=$?\r\n" + kBegin + "\r\n";
    for (int i = 0; s->size() < kTotal; ++i) {
      *s += "\x1b[01;34mbuild/obj-" + std::to_string(i) + ".o\x1b[0m  compiling unit " + std::to_string(i) +
            " of the project\rprogress " + std::to_string(i % 100) + "%\r\n";
    }
    *s += kExit + "0\r\n\x1b[?2004hbash-5.2$ ";
    return s;
  }();
  return *out;
}

size_t WholeBodyBytes() {
  static const size_t n = vv::parseTerminalCommandOutput(TheOutput(), kBegin, kExit)->body.size();
  return n;
}

double peer_seconds = 0;

void BM_Python3WholeParse(benchmark::State& state) {
  const std::filesystem::path script = std::filesystem::path(VORLAN_SOURCE_DIR) / "bench/validate_parse_peer.py";
  std::string tmpl = vorlan::bench::TempPattern("validate-parse");
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  ::close(fd);
  std::ofstream(tmpl, std::ios::binary) << TheOutput();
  const std::string cmd = "python3 " + script.string() + " " + tmpl + " " + kBegin + " " + kExit;
  double seconds = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    int rc = -1;
    const std::string out = vorlan::bench::PeerOutput(cmd, rc);
    auto r = vorlan::base::Json::parse(out, nullptr, false);
    if (rc != 0 || !r.is_object() || r.value("body_bytes", size_t{0}) != WholeBodyBytes()) {
      state.SkipWithError(("peer failed: " + out).c_str());
      break;
    }
    seconds += r["seconds"].get<double>();
    ++runs;
    state.SetIterationTime(r["seconds"].get<double>());
  }
  std::filesystem::remove(tmpl);
  if (runs == 0) return;
  peer_seconds = seconds / static_cast<double>(runs);
  state.counters["mb_per_s"] = static_cast<double>(TheOutput().size()) / peer_seconds / 1e6;
}

void BM_IncrementalParse(benchmark::State& state) {
  double seconds = 0;
  int64_t runs = 0;
  const std::string& text = TheOutput();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    vv::terminalOutputParser parser(kBegin, kExit);
    vv::parsedTerminalOutput last;
    for (size_t off = 0; off < text.size(); off += kChunk) {
      auto r = parser.feed(std::string_view(text).substr(off, kChunk));
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
      if (r->found) {
        last = std::move(*r);
        break;
      }
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!last.found || last.body.size() != WholeBodyBytes()) {
      state.SkipWithError("the chunked parse differs from the whole parse");
      return;
    }
    seconds += took.count();
    ++runs;
    state.SetIterationTime(took.count());
  }
  const double ours = seconds / static_cast<double>(runs);
  state.counters["mb_per_s"] = static_cast<double>(text.size()) / ours / 1e6;
  if (peer_seconds > 0) state.counters["time_vs_python3"] = ours / peer_seconds;
}

BENCHMARK(BM_Python3WholeParse)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IncrementalParse)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
