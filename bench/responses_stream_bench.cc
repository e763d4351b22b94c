// A 50 MB Responses stream of text deltas from the fake gateway, read by our
// client and processStream, against the openai npm package iterating the
// same stream from the same server in the same run. The peer's figure is
// taken inside node (start-up and module loading left out); ours covers the
// request, the reply and processStream with a no-op callback.
//
// Counters: events_per_s on both sides and vs_openai (ours over the peer's).
// rss_growth_MB is how far the peak resident set rose over our read; most
// of it is the transport's read-ahead, which fills to its pause bound early
// whenever the reader is slower than loopback. rss_growth_late_MB is the rise
// over the last four fifths of the deltas, which stays near zero while the
// reader holds one buffer and one event at a time, however long the stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checked_run.h"
#include "agent/model/process_stream.h"
#include "base/context.h"
#include "responses/responses.h"
#include "testing/responses_fake.h"
#include "peer_output.h"

namespace {

namespace t = vorlan::http::transport;
using vorlan::testing::Json;
using vorlan::testing::ResponsesFake;
using vorlan::testing::ResponsesStream;

constexpr size_t kStreamBytes = 50u << 20;
// The server writes the bytes in pieces of this size, cut without regard to
// event boundaries, so partial lines are the common case for the parser.
constexpr size_t kWriteBytes = 16u << 10;

std::string Frame(const Json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

struct Fixture {
  ResponsesStream meta{"resp_bench"};  // what the fake stores for the chain check
  std::vector<std::string> chunks;
  int64_t events = 0;
  size_t text_bytes = 0;
};

// Token-sized deltas with the escapes a real reply carries now and then.
const char* const kTokens[] = {
    " the",          " stream",   " of",         " text",        ",",  " and", " a",
    " reader",       "\n",        " \"quoted\"", " caf\xC3\xA9", " x", "();",  "\n\n",
    " \xE2\x9C\x93", "\t// note",
};

const Fixture& Stream() {
  static const Fixture* fixture = [] {
    auto* f = new Fixture;
    std::string text;
    std::string bytes;
    bytes.reserve(kStreamBytes + (8u << 20));
    ResponsesStream head("resp_bench");
    head.Created().Added(0, vorlan::testing::MessageItem("msg_1", "", "in_progress"));
    int64_t seq = 0;
    for (const Json& d : head.Data()) {
      bytes += Frame(d);
      ++seq;
    }
    // Deltas written directly: the builder keeps every event as JSON, which
    // would cost far more than the stream itself.
    for (size_t i = 0; bytes.size() < kStreamBytes; ++i) {
      Json d = {{"type", "response.output_text.delta"},
                {"item_id", "msg_1"},
                {"output_index", 0},
                {"content_index", 0},
                {"delta", kTokens[(i * 7 + i / 5) % std::size(kTokens)]},
                {"sequence_number", seq++}};
      text += d["delta"].get<std::string>();
      bytes += Frame(d);
    }
    // The closing events carry the whole text, as a real reply does.
    ResponsesStream& tail = f->meta;
    tail.TextDone("msg_1", 0, text)
        .Done(0, vorlan::testing::MessageItem("msg_1", text))
        .Completed();
    for (Json d : tail.Data()) {
      d["sequence_number"] = seq++;
      bytes += Frame(d);
    }
    f->events = seq;
    f->text_bytes = text.size();
    for (size_t at = 0; at < bytes.size(); at += kWriteBytes)
      f->chunks.push_back(bytes.substr(at, kWriteBytes));
    return f;
  }();
  return *fixture;
}

ResponsesFake& Fake() {
  static ResponsesFake* fake = [] {
    auto* f = new ResponsesFake(
        [](const std::string& v) { std::fprintf(stderr, "fake gateway: %s\n", v.c_str()); });
    if (!f->Start()) std::abort();
    return f;
  }();
  return *fake;
}

void PushStream() {
  vorlan::testing::SseStream served;
  for (const auto& c : Stream().chunks) served.Chunk(c);
  Fake().Push(Stream().meta, served);
}

// kB of a "VmRSS:"-style line of /proc/self/status.
long StatusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::char_traits<char>::length(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  }
  return -1;
}

// Sets the peak resident set back to the current one, so VmHWM afterwards is
// the peak of what follows.
bool ResetPeakRSS() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// The peer script in the source tree: beside this file when the compiler
// gave an absolute name, else found upwards from the program (build folders
// sit inside the tree).
std::filesystem::path PeerScript() {
  const char* kName = "responses_stream_peer.cjs";
  std::filesystem::path here(__FILE__);
  if (here.is_absolute() && std::filesystem::exists(here.parent_path() / kName))
    return here.parent_path() / kName;
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !ec && !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "bench" / kName)) return dir / "bench" / kName;
  }
  return {};
}

double peer_events_per_second = 0;

void BM_OpenAIPackageStream(benchmark::State& state) {
  std::filesystem::path script = PeerScript();
  if (script.empty() || !std::filesystem::exists(script.parent_path().parent_path() /
                                                 ".deps/npm/node_modules/openai")) {
    vorlan::bench::SkipUnavailable(state, "the openai npm package is not installed (scripts/setup)");
    return;
  }
  std::string cmd = "node " + script.string() + " " + Fake().base_url();
  int64_t events = 0;
  double seconds = 0;
  for (auto _ : state) {
    PushStream();
    int rc = -1;
    const std::string out = vorlan::bench::PeerOutput(cmd, rc);
    Json r = Json::parse(out, nullptr, false);
    if (rc != 0 || !r.is_object() || !r.contains("seconds") ||
        r.value("events", int64_t{0}) != Stream().events || !r.value("completed", false)) {
      state.SkipWithError(("peer failed: " + out).c_str());
      break;
    }
    events += r["events"].get<int64_t>();
    seconds += r["seconds"].get<double>();
    state.SetIterationTime(r["seconds"].get<double>());
  }
  if (seconds <= 0) return;
  peer_events_per_second = static_cast<double>(events) / seconds;
  state.counters["events"] = static_cast<double>(Stream().events);
  state.counters["events_per_s"] = peer_events_per_second;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

void BM_ResponsesClientProcessStream(benchmark::State& state) {
  vorlan::responses::Client client({t::WithBaseURL(Fake().base_url()), t::WithAPIKey("sk-test")});
  vorlan::responses::CreateRequest request;
  request.model = "gpt-test";
  request.input_text = "hi";
  const vorlan::agent::StreamCallback no_op = [](const vorlan::agent::StreamEvent&) {};
  int64_t events = 0;
  double seconds = 0;
  long growth_kb = 0;
  // The buffers have reached their bounds by the first fifth, so a rise
  // after it grows with the stream.
  long late_growth_kb = 0;
  bool peak_known = true;
  for (auto _ : state) {
    PushStream();
    peak_known = peak_known && ResetPeakRSS();
    long before_kb = StatusKB("VmRSS:");

    auto start = std::chrono::steady_clock::now();
    auto stream = client.NewStreaming(vorlan::base::Context::Background(), request);
    if (!stream) {
      state.SkipWithError(stream.error().what());
      break;
    }
    // Counts what processStream reads, through the same interface.
    struct Counting : vorlan::agent::ClientEventSource {
      using ClientEventSource::ClientEventSource;
      bool Next() override {
        bool more = ClientEventSource::Next();
        n += more;
        bool delta = more && Current().type == "response.output_text.delta";
        if (n == early_at) early_hwm_kb = StatusKB("VmHWM:");
        if (in_deltas && !delta) deltas_hwm_kb = StatusKB("VmHWM:");
        in_deltas = delta;
        return more;
      }
      int64_t n = 0;
      int64_t early_at = Stream().events / 5;
      bool in_deltas = false;
      long early_hwm_kb = 0;   // peak after the first fifth of the events
      long deltas_hwm_kb = 0;  // peak at the end of the deltas
    } source(stream->get());
    vorlan::agent::StreamActivity last_activity;
    auto result = vorlan::agent::processStream(source, no_op, &last_activity);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    growth_kb = std::max(growth_kb, StatusKB("VmHWM:") - before_kb);
    late_growth_kb = std::max(late_growth_kb, source.deltas_hwm_kb - source.early_hwm_kb);
    if (!result.response || source.n != Stream().events ||
        result.response->OutputText().size() != Stream().text_bytes) {
      state.SkipWithError(result.error ? result.error->what() : "short or wrong response");
      break;
    }
    events += source.n;
    seconds += took.count();
    state.SetIterationTime(took.count());
  }
  if (seconds <= 0) return;
  double ours = static_cast<double>(events) / seconds;
  state.counters["events"] = static_cast<double>(Stream().events);
  state.counters["events_per_s"] = ours;
  if (peer_events_per_second > 0) state.counters["vs_openai"] = ours / peer_events_per_second;
  if (peak_known) {
    state.counters["rss_growth_MB"] = static_cast<double>(growth_kb) / 1024.0;
    state.counters["rss_growth_late_MB"] = static_cast<double>(late_growth_kb) / 1024.0;
  }
  state.counters["text_MB"] = static_cast<double>(Stream().text_bytes) / (1u << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

// The peer first: our run reports its ratio to the peer's figure.
BENCHMARK(BM_OpenAIPackageStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResponsesClientProcessStream)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
