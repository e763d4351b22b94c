// CountTokens throughput on the tokenizer's shared corpus, beside the npm
// peers (tiktoken's WASM encode_ordinary and gpt-tokenizer's encode) on the
// same bytes in the same run, and the cached recount of a conversation window.
//
// The corpus is made by src/tokenizer/make_corpus.py into a temporary folder;
// the single-letter megabyte is left out of every throughput figure because
// the peers cannot encode it (their merge is quadratic in a piece's length).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json.h"
#include "tokenizer/tokenizer.h"

namespace {

namespace fs = std::filesystem;
using vorlan::tokenizer::Tokenizer;

const fs::path kRoot = fs::path(__FILE__).parent_path().parent_path();

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct Corpus {
  fs::path dir;
  std::vector<std::string> texts;  // the files the peers also encode
  std::size_t bytes = 0;
  std::string one_letter;
};

const Corpus& GetCorpus() {
  static const Corpus corpus = [] {
    Corpus c;
    c.dir = fs::temp_directory_path() / fmt::format("vorlan-bench-corpus-{}", ::getpid());
    RunCommand(fmt::format("python3 {} {} --root {}",
                           (kRoot / "src/tokenizer/make_corpus.py").string(), c.dir.string(),
                           kRoot.string()));
    auto manifest = vorlan::base::ParseJSON(ReadAll(c.dir / "manifest.json"));
    if (manifest) {
      for (const auto& m : *manifest) {
        const std::string text = ReadAll(c.dir / m["file"].get<std::string>());
        if (m["peer"].get<bool>()) {
          c.texts.push_back(text);
          c.bytes += text.size();
        } else {
          c.one_letter = text;
        }
      }
    }
    return c;
  }();
  return corpus;
}

// MB/s of each peer and encoding, measured by one node run.
const std::map<std::string, double>& PeerFigures() {
  static const std::map<std::string, double> figures = [] {
    std::map<std::string, double> out;
    const Corpus& c = GetCorpus();
    const std::string lines = RunCommand(
        fmt::format("node {} bench {} {} 3", (kRoot / "src/tokenizer/peer_tokens.cjs").string(),
                    (kRoot / ".deps/npm/node_modules").string(), c.dir.string()));
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
      auto j = vorlan::base::ParseJSON(line);
      if (!j || !j->is_object()) continue;
      out[(*j)["peer"].get<std::string>() + "/" + (*j)["encoding"].get<std::string>()] =
          (*j)["bytes"].get<double>() / (*j)["seconds"].get<double>() / 1e6;
    }
    return out;
  }();
  return figures;
}

void BM_CountTokens(benchmark::State& state, const char* model) {
  const Corpus& c = GetCorpus();
  auto tok = Tokenizer::New(model);
  if (tok->UseFallback()) {
    state.SkipWithError("encoding not available");
    return;
  }
  std::size_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (const auto& t : c.texts) tokens += tok->CountTokens(t);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["corpus_MB"] = static_cast<double>(c.bytes) / 1e6;
  state.counters["tokens"] = static_cast<double>(tokens);
  state.SetLabel(tok->EncodingName());
}
BENCHMARK_CAPTURE(BM_CountTokens, o200k_base, "gpt-5.4")->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_CountTokens, p50k_base, "claude-sonnet-4-5")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

void BM_OneLetterMegabyte(benchmark::State& state, const char* model) {
  const Corpus& c = GetCorpus();
  auto tok = Tokenizer::New(model);
  for (auto _ : state) benchmark::DoNotOptimize(tok->CountTokens(c.one_letter));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.one_letter.size()));
}
BENCHMARK_CAPTURE(BM_OneLetterMegabyte, o200k_base, "gpt-5.4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneLetterMegabyte, p50k_base, "claude-sonnet-4-5")
    ->Unit(benchmark::kMillisecond);

// The peers run in node; the figure is theirs, measured over ~3 s each.
void BM_Peer(benchmark::State& state, const char* key) {
  const auto& figures = PeerFigures();
  auto it = figures.find(key);
  for (auto _ : state) {
  }
  if (it == figures.end()) {
    state.SkipWithError("peer did not run (npm peers come from scripts/setup)");
    return;
  }
  state.counters["MB_per_s"] = it->second;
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

struct CorpusCleanup {
  ~CorpusCleanup() {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / fmt::format("vorlan-bench-corpus-{}", ::getpid()),
                   ec);
  }
} cleanup;

}  // namespace
