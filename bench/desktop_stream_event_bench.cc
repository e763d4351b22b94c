// Encoding a run's desktop stream events for the window: fromAgentStreamEvent
// and the record codec (field list, then Go's encoder) against building the
// same objects by hand with nlohmann::json and dumping them. 10,000 events of
// mixed types: text deltas, tool results of 2 KB with structured data,
// questionnaires and todo lists. Each side alone, and the two taking turns
// in one loop (BM_RecordCodecVsNlohmann), whose ratio, the median of the
// pairs' ours / nlohmann, is the figure to hold: at most 1.0.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/events/stream_event.h"
#include "base/json.h"
#include "desktop/bridge/desktop_event.h"
#include "paired.h"

namespace {

using vorlan::agent::Share;
namespace agent = vorlan::agent;
namespace bridge = vorlan::desktop::bridge;

// The list is built on the first call and then kept for the life of the program, so all three
// benchmarks encode the very same events. Callers fetch it before their timing loop, which keeps
// the building out of the figures.
const std::vector<agent::StreamEvent>& mixedEvents() {
  static const std::vector<agent::StreamEvent> events = [] {
    std::vector<agent::StreamEvent> out;
    // The line is 44 bytes in UTF-8, where the accented letter takes two, so the loop stops after
    // 47 copies at 2,068 bytes. Its newlines need escaping in JSON.
    std::string body;
    while (body.size() < 2048) body += "line of tool output <with> markup & text \u00e9\n";
    for (int i = 0; i < 10000; ++i) {
      agent::StreamEvent e;
      // The remainder spreads the 10,000 events evenly, 2,500 of each type: i = 5 gives a
      // tool_result with the ID "fc_5" and offset 5.
      switch (i % 4) {
        case 0:
          e.Type = "text_delta";
          e.TextDelta = "piece " + std::to_string(i) + " of the answer ";
          break;
        case 1:
          e.Type = "tool_result";
          e.ToolCallID = "fc_" + std::to_string(i);
          e.ToolName = "read_file";
          e.ToolResult = body;
          e.ToolArgs = Share(vorlan::base::Json{{"path", "src/a.cc"}, {"offset", i}});
          e.ToolResultData = Share(vorlan::base::Json{{"lines", 40}, {"truncated", false}});
          break;
        case 2:
          e.Type = "questionnaire_needed";
          e.ToolCallID = "fc_" + std::to_string(i);
          // The second question has an empty header and no multi-select, so the hand-built side
          // takes both the present and the left-out branch for those keys.
          e.QuestionnaireQuestions = Share(std::vector<agent::QuestionnaireItem>{
              {"Scope", "Which files?", {{"all", "every file"}, {"src", "only src/"}}, true},
              {"", "Proceed?", {{"yes", ""}, {"no", ""}}, false}});
          break;
        default: {
          e.Type = "todo_list_created";
          std::vector<agent::TodoItemEvent> items;
          for (int k = 0; k < 5; ++k) {
            items.push_back({std::to_string(k), "task " + std::to_string(k), "doing task", "pending", k});
          }
          e.TodoItems = Share(std::move(items));
          break;
        }
      }
      out.push_back(std::move(e));
    }
    return out;
  }();
  return events;
}

// The bytes of every event encoded for the window.
size_t recordCodec(const std::vector<agent::StreamEvent>& events) {
  size_t bytes = 0;
  for (const auto& e : events) {
    bridge::DesktopEvent d = bridge::fromAgentStreamEvent(e);
    // The peer writes the same constant as event_seq, so the number's width is equal on both
    // sides.
    d.EventSeq = 1;
    auto j = bridge::MarshalStreamEvent(d);
    bytes += j->size();
  }
  return bytes;
}

// The peer: the same keys, built by hand as an ordered object and dumped.
size_t nlohmannBuildAndDump(const std::vector<agent::StreamEvent>& events) {
  size_t bytes = 0;
  for (const auto& e : events) {
    // Keys come out in the order they are assigned, so the order of the statements below is the
    // order in the output.
    vorlan::base::OrderedJson o = vorlan::base::OrderedJson::object();
    o["type"] = e.Type;
    o["event_seq"] = 1;
    // Unset fields leave no key: a text_delta event ends up with just type, event_seq and
    // text_delta.
    if (!e.TextDelta.empty()) o["text_delta"] = e.TextDelta;
    if (!e.ToolCallID.empty()) o["tool_call_id"] = e.ToolCallID;
    if (!e.ToolName.empty()) o["tool_name"] = e.ToolName;
    // Dereferencing copies the shared value into the object, so that copy counts in the peer's
    // time.
    if (e.ToolArgs) o["tool_args"] = *e.ToolArgs;
    if (!e.ToolResult.empty()) o["tool_result"] = e.ToolResult;
    if (e.ToolResultData) o["tool_result_data"] = *e.ToolResultData;
    if (e.QuestionnaireQuestions) {
      auto qs = vorlan::base::OrderedJson::array();
      for (const auto& q : *e.QuestionnaireQuestions) {
        vorlan::base::OrderedJson x = vorlan::base::OrderedJson::object();
        if (!q.Header.empty()) x["header"] = q.Header;
        x["text"] = q.Text;
        auto opts = vorlan::base::OrderedJson::array();
        // A braced list of string-keyed pairs becomes one JSON object here; an empty description
        // is still written as "".
        for (const auto& op : q.Options) opts.push_back({{"label", op.Label}, {"description", op.Description}});
        x["options"] = std::move(opts);
        if (q.MultiSelect) x["multi_select"] = true;
        qs.push_back(std::move(x));
      }
      o["questionnaire_questions"] = std::move(qs);
    }
    if (e.TodoItems) {
      auto items = vorlan::base::OrderedJson::array();
      for (const auto& it : *e.TodoItems) {
        vorlan::base::OrderedJson x = vorlan::base::OrderedJson::object();
        x["ID"] = it.ID;
        x["Content"] = it.Content;
        x["ActiveForm"] = it.ActiveForm;
        x["State"] = it.State;
        x["Order"] = it.Order;
        items.push_back(std::move(x));
      }
      o["todo_items"] = std::move(items);
    }
    // With no indent argument, dump gives compact JSON.
    bytes += o.dump().size();
  }
  return bytes;
}

void BM_RecordCodec(benchmark::State& state) {
  const auto& events = mixedEvents();
  for (auto _ : state) benchmark::DoNotOptimize(recordCodec(events));
}
BENCHMARK(BM_RecordCodec)->Unit(benchmark::kMillisecond);

void BM_NlohmannBuildAndDump(benchmark::State& state) {
  const auto& events = mixedEvents();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmannBuildAndDump(events));
}
BENCHMARK(BM_NlohmannBuildAndDump)->Unit(benchmark::kMillisecond);

void BM_RecordCodecVsNlohmann(benchmark::State& state) {
  const auto& events = mixedEvents();
  vorlan::bench::Pairs pairs;
  size_t ours = 0, peer = 0;
  for (auto _ : state) {
    // One iteration is one pair, and the value TimePair returns is what the library records for
    // it.
    state.SetIterationTime(vorlan::bench::TimePair(
        pairs, [&] { ours = recordCodec(events); }, [&] { peer = nlohmannBuildAndDump(events); }));
  }
  // Using both totals keeps the compiler from dropping either side's work.
  benchmark::DoNotOptimize(ours + peer);
  pairs.Report(state, "nlohmann");
}
// Manual time makes the library take the value set in the loop instead of its own clock; the fixed
// count gives 21 pairs.
BENCHMARK(BM_RecordCodecVsNlohmann)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

}  // namespace
