// Encoding throughput on the tokenizer's shared corpus, beside the npm peers
// (tiktoken's WASM encode_ordinary and gpt-tokenizer's encode) on the same
// bytes in the same run, and the cached recount of a conversation window.
//
// The encode figures call Tokenizer::Encode, which never goes through the
// count cache (CountTokens would answer texts of 2 KiB and more from it after
// the first iteration). The corpus is made by src/tokenizer/make_corpus.py
// into a temporary folder; the single-letter megabyte is left out of every
// throughput figure because the peers cannot encode it (their merge is
// quadratic in a piece's length). The corpus script, the peer script and the
// peers (.deps/npm, from scripts/setup-npm) are found under the source
// folder, wherever the benchmark runs from. A missing corpus or peer ends
// the run before any benchmark, with a message and exit status 1.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "base/json.h"
#include "tokenizer/tokenizer.h"
#include "checked_run.h"

#ifndef VORLAN_SOURCE_DIR
#error "VORLAN_SOURCE_DIR must name the source folder (bench/CMakeLists.txt sets it)"
#endif

namespace {

namespace fs = std::filesystem;
using vorlan::tokenizer::Tokenizer;

const fs::path kRoot = fs::path(VORLAN_SOURCE_DIR);
const char* const kPeerKeys[] = {"tiktoken/o200k_base", "gpt-tokenizer/o200k_base",
                                 "tiktoken/p50k_base", "gpt-tokenizer/p50k_base"};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The command's standard output, and whether it ran and exited 0.
struct CommandResult {
  std::string out;
  bool ok = false;
};

CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

std::string Quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct Corpus {
  fs::path dir;
  std::vector<std::string> texts;  // the files the peers also encode
  std::size_t bytes = 0;
  std::string one_letter;
};

// The corpus folder, removed when main returns.
struct CorpusFolder {
  fs::path dir;
  ~CorpusFolder() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

const Corpus* g_corpus = nullptr;                        // set by main
const std::map<std::string, double>* g_peers = nullptr;  // MB/s by "peer/encoding"

std::optional<std::string> MakeCorpus(const fs::path& dir, Corpus& c) {
  const fs::path script = kRoot / "src/tokenizer/make_corpus.py";
  if (!fs::exists(script)) return fmt::format("the corpus script {} is missing", script.string());
  const CommandResult made =
      RunCommand(fmt::format("python3 {} {} --root {}", Quote(script), Quote(dir), Quote(kRoot)));
  if (!made.ok) return fmt::format("{} failed", script.string());
  auto manifest = vorlan::base::ParseJSON(ReadAll(dir / "manifest.json"));
  if (!manifest || !manifest->is_array() || manifest->empty()) {
    return fmt::format("no corpus manifest in {}", dir.string());
  }
  c.dir = dir;
  for (const auto& m : *manifest) {
    const fs::path file = dir / m["file"].get<std::string>();
    if (!fs::exists(file)) return fmt::format("the corpus file {} is missing", file.string());
    const std::string text = ReadAll(file);
    if (m["peer"].get<bool>()) {
      c.texts.push_back(text);
      c.bytes += text.size();
    } else {
      c.one_letter = text;
    }
  }
  if (c.bytes == 0) return std::string("the corpus holds no text for the peers");
  return std::nullopt;
}

// MB/s of each peer and encoding, measured by one node run of ~3 s each.
std::optional<std::string> RunPeers(const Corpus& c, std::map<std::string, double>& out) {
  const fs::path modules = kRoot / ".deps/npm/node_modules";
  for (const char* peer : {"tiktoken", "gpt-tokenizer"}) {
    if (!fs::exists(modules / peer)) {
      return fmt::format("the npm peer {} is missing from {} (run scripts/setup-npm)", peer,
                         modules.string());
    }
  }
  const fs::path script = kRoot / "src/tokenizer/peer_tokens.cjs";
  const CommandResult ran =
      RunCommand(fmt::format("node {} bench {} {} 3", Quote(script), Quote(modules), Quote(c.dir)));
  if (!ran.ok)
    return fmt::format("node {} failed (is the Debian package nodejs installed?)", script.string());
  std::istringstream in(ran.out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = vorlan::base::ParseJSON(line);
    if (!j || !j->is_object()) continue;
    out[(*j)["peer"].get<std::string>() + "/" + (*j)["encoding"].get<std::string>()] =
        (*j)["bytes"].get<double>() / (*j)["seconds"].get<double>() / 1e6;
  }
  for (const char* key : kPeerKeys) {
    if (!out.count(key)) return fmt::format("the peer run gave no figure for {}", key);
  }
  return std::nullopt;
}

void BM_Encode(benchmark::State& state, const char* model, const char* encoding) {
  const Corpus& c = *g_corpus;
  auto tok = Tokenizer::New(model);
  if (tok->UseFallback()) {
    vorlan::bench::SkipUnavailable(state, "encoding not available");
    return;
  }
  std::size_t tokens = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    tokens = 0;
    for (const auto& t : c.texts) tokens += tok->Encode(t).size();
    benchmark::DoNotOptimize(tokens);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double mb_per_s = static_cast<double>(state.iterations() * c.bytes) / seconds / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["corpus_MB"] = static_cast<double>(c.bytes) / 1e6;
  state.counters["tokens"] = static_cast<double>(tokens);
  // Our speed over each peer's, measured in this run.
  state.counters["x_tiktoken"] = mb_per_s / g_peers->at(fmt::format("tiktoken/{}", encoding));
  state.counters["x_gpt_tokenizer"] =
      mb_per_s / g_peers->at(fmt::format("gpt-tokenizer/{}", encoding));
  state.SetLabel(tok->EncodingName());
}
BENCHMARK_CAPTURE(BM_Encode, o200k_base, "gpt-5.4", "o200k_base")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);
BENCHMARK_CAPTURE(BM_Encode, p50k_base, "claude-sonnet-4-5", "p50k_base")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

void BM_OneLetterMegabyte(benchmark::State& state, const char* model) {
  const Corpus& c = *g_corpus;
  auto tok = Tokenizer::New(model);
  for (auto _ : state) benchmark::DoNotOptimize(tok->Encode(c.one_letter).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.one_letter.size()));
}
BENCHMARK_CAPTURE(BM_OneLetterMegabyte, o200k_base, "gpt-5.4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneLetterMegabyte, p50k_base, "claude-sonnet-4-5")
    ->Unit(benchmark::kMillisecond);

// The peers' figures, from the node run main made before the benchmarks.
void BM_Peer(benchmark::State& state, const char* key) {
  for (auto _ : state) {
  }
  state.counters["MB_per_s"] = g_peers->at(key);
}
BENCHMARK_CAPTURE(BM_Peer, tiktoken_o200k_base, "tiktoken/o200k_base")->Iterations(1);
BENCHMARK_CAPTURE(BM_Peer, gpt_tokenizer_o200k_base, "gpt-tokenizer/o200k_base")->Iterations(1);
BENCHMARK_CAPTURE(BM_Peer, tiktoken_p50k_base, "tiktoken/p50k_base")->Iterations(1);
BENCHMARK_CAPTURE(BM_Peer, gpt_tokenizer_p50k_base, "gpt-tokenizer/p50k_base")->Iterations(1);

// A 2,000-item window counted on a fresh tokenizer, then again from its cache.
void BM_WindowRecount(benchmark::State& state) {
  std::vector<std::string> window;
  for (int i = 0; i < 2000; ++i) {
    vorlan::base::OrderedJson item;
    if (i % 3 == 0) {
      std::string out;
      for (int l = 0; l < 40; ++l)
        out += fmt::format("{:4d}\tline {} of the output of call {}\n", l, l * i, i);
      item = {{"type", "function_call_output"},
              {"call_id", fmt::format("call_{}", i)},
              {"output", out}};
    } else {
      item = {{"role", i % 2 ? "user" : "assistant"},
              {"content",
               {{{"type", "input_text"},
                 {"text", fmt::format("message {} of the window, about part {} of the plan; "
                                      "it explains what was done and what is left.",
                                      i, i % 97)}}}}};
    }
    window.push_back(vorlan::base::MarshalGo(item).value());
  }
  double first_s = 0, second_s = 0;
  for (auto _ : state) {
    auto tok = Tokenizer::New("gpt-5.4");
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(tok->CountMessagesTokens(window));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(tok->CountMessagesTokens(window));
    const auto t2 = std::chrono::steady_clock::now();
    first_s += std::chrono::duration<double>(t1 - t0).count();
    second_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["first_ms"] = first_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["second_ms"] = second_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["speedup"] = first_s / second_s;
}
BENCHMARK(BM_WindowRecount)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vorlan::bench::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CorpusFolder folder{fs::temp_directory_path() /
                      fmt::format("vorlan-bench-corpus-{}", ::getpid())};
  Corpus corpus;
  std::map<std::string, double> peers;
  std::optional<std::string> problem = MakeCorpus(folder.dir, corpus);
  if (!problem) problem = RunPeers(corpus, peers);
  if (problem) {
    std::fprintf(stderr, "tokenizer_bench: %s\n", problem->c_str());
    return 1;
  }
  g_corpus = &corpus;
  g_peers = &peers;
  const int status = vorlan::bench::RunCheckedBenchmarks();
  return status;
}
