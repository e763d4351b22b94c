// Ghost text's conversation transcript against one parse of the same
// window's JSON.
//
// The desktop builds the transcript for every prediction while the user
// types. It keeps only the newest whole messages within 16,000 bytes, so the
// walk starts at the newest item and stops once the next message would not
// fit: on a 10,000-item window of about 20 MB it should cost at most 0.02 of
// parsing that window's JSON once.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/window/window_save_payload.h"
#include "big_window.h"
#include "textprediction/textprediction.h"

namespace {

using vorlan::agent::WindowItem;
using vorlan::base::OrderedJson;
using vorlan::bench::Filler;

// User and assistant messages between reasoning, calls and their outputs,
// about 2,000 bytes an item.
const vorlan::agent::WindowSavePayload& PredictionWindow() {
  static const vorlan::agent::WindowSavePayload payload = [] {
    vorlan::agent::WindowSavePayload p;
    const size_t kItems = 10000;
    const size_t kItemBytes = 2000;
    for (size_t i = 0; p.Window.size() < kItems; ++i) {
      const int seed = static_cast<int>(i);
      const std::string id = "call_" + std::to_string(i);
      switch (i % 5) {
        case 0:
          p.Window.push_back(WindowItem::Built(OrderedJson{{"role", "user"}, {"content", Filler(kItemBytes, seed)}}));
          break;
        case 1:
          p.Window.push_back(WindowItem::Built(OrderedJson{
              {"type", "reasoning"},
              {"id", "rs_" + std::to_string(i)},
              {"summary", {{{"type", "summary_text"}, {"text", Filler(kItemBytes, seed)}}}}}));
          break;
        case 2:
          p.Window.push_back(WindowItem::Built(OrderedJson{{"type", "function_call"},
                                                           {"id", "fc_" + std::to_string(i)},
                                                           {"call_id", id},
                                                           {"name", "edit_file"},
                                                           {"arguments", Filler(kItemBytes, seed)}}));
          break;
        case 3:
          p.Window.push_back(WindowItem::Built(OrderedJson{{"type", "function_call_output"},
                                                           {"call_id", "call_" + std::to_string(i - 1)},
                                                           {"output", Filler(kItemBytes, seed)}}));
          break;
        default:
          p.Window.push_back(WindowItem::Built(OrderedJson{
              {"type", "message"},
              {"id", "msg_" + std::to_string(i)},
              {"role", "assistant"},
              {"status", "completed"},
              {"content", {{{"type", "output_text"}, {"text", Filler(kItemBytes, seed)}}}}}));
      }
    }
    return p;
  }();
  return payload;
}

const std::string& PredictionWindowJSON() {
  static const std::string text = [] {
    std::string t = "[";
    for (const auto& item : PredictionWindow().Window) {
      if (t.size() > 1) t += ',';
      t += item.JSON();
    }
    return t + "]";
  }();
  return text;
}

void BM_BuildContextTranscript(benchmark::State& state) {
  const auto& payload = PredictionWindow();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vorlan::textprediction::BuildContextTranscript(&payload);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["items"] = static_cast<double>(payload.Window.size());
  state.counters["window_bytes"] = static_cast<double>(PredictionWindowJSON().size());
  state.counters["transcript_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildContextTranscript)->Unit(benchmark::kMicrosecond);

void BM_ParsePredictionWindowJSON(benchmark::State& state) {
  const std::string& text = PredictionWindowJSON();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ParsePredictionWindowJSON)->Unit(benchmark::kMicrosecond);

}  // namespace
