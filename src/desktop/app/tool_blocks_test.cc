/*
 * Checks how tool events become labelled blocks, from the tracker alone up to a scripted run
 * through the relay. The first tests drive the tracker, the previews and the file loader directly
 * with small inputs. The rest share a fixture that joins an App, a recording shell and a fake
 * runner whose answer is a replaceable function, then look at the summaries file and the recorded
 * events. Each fixture test gets its own temporary home, and the session directory is worked out
 * from the session id and start time set during setup.
 */
#include "desktop/records/tool_blocks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agentfs/agentfs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "desktop/runtime/fake_runner_test_support.h"
#include "desktop/shell/recording_shell.h"
#include "telemetry/sessionpersist/test_support.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds one event, where the meaning of extra depends on the type: tool name for a start,
// argument fragment for a delta, text for a result. A start with call "A" also gets the call id
// "fc_A", so tests can tell whether a block took its id from the call id or from the item id.
bridge::DesktopEvent BlockEv(std::string type, std::string call = "", std::string extra = "") {
  bridge::DesktopEvent ev;
  ev.Type = std::move(type);
  ev.ToolCallID = call;
  if (ev.Type == "tool_call_start") {
    ev.ToolName = extra;
    ev.ToolCallCallID = call.empty() ? "" : "fc_" + call;
  }
  if (ev.Type == "tool_call_delta") ev.ArgumentsDelta = extra;
  if (ev.Type == "tool_result") ev.ToolResult = extra;
  return ev;
}

TEST(ToolBlockTracker, InterleavedCallsFormOneBlockInResultOrderFlushedByText) {
  toolBlockTracker t;
  // B starts second but finishes first, so the records must come out as B, then A. Its completion
  // and execution events, and the confirmation for A, must not close the block. B has no deltas,
  // which is why its arguments are expected empty, while A's two fragments join into {"p":1}.
  for (const auto& ev : {BlockEv("tool_call_start", "A", "read_file"), BlockEv("tool_call_delta", "A", "{\"p\":"),
                         BlockEv("tool_call_delta", "A", "1}"), BlockEv("tool_call_start", "B", "grep"),
                         BlockEv("tool_call_complete", "B"), BlockEv("tool_execution_start", "B"),
                         BlockEv("tool_result", "B", "  hits \n"), BlockEv("tool_confirmation_needed", "A"),
                         BlockEv("tool_result", "A", "text"), BlockEv("tool_result", "A", "again")}) {
    EXPECT_FALSE(t.trackEvent(ev).flushed) << ev.Type;
  }
  auto f = t.trackEvent(BlockEv("text_delta"));
  ASSERT_TRUE(f.flushed);
  EXPECT_EQ(f.blockID, "fc_A");
  ASSERT_EQ(f.records.size(), 2u);  // the second result of A is not a record
  EXPECT_EQ(f.records[0], (toolCallRecord{"grep", "", "hits", "B"}));
  EXPECT_EQ(f.records[1], (toolCallRecord{"read_file", "{\"p\":1}", "text", "A"}));
  // The block is closed: the next non-tool event flushes nothing.
  EXPECT_FALSE(t.trackEvent(BlockEv("text_delta")).flushed);
  EXPECT_TRUE(t.flushPending().blockID.empty());
}

TEST(ToolBlockTracker, StartsAndDeltasAloneNeverFlushAndOrphansAreDropped) {
  toolBlockTracker t;
  // A result with no block open is recorded, then dropped when a block opens.
  EXPECT_FALSE(t.trackEvent(BlockEv("tool_result", "X", "orphan")).flushed);
  EXPECT_FALSE(t.trackEvent(BlockEv("tool_call_start", "A", "ls")).flushed);
  EXPECT_FALSE(t.trackEvent(BlockEv("tool_call_delta", "A", "{}")).flushed);
  // Two different non-tool events reach an open block that has no results. Neither may flush it,
  // and flushPending must find nothing to return either; the orphan from X would appear here if
  // opening the block had kept it.
  EXPECT_FALSE(t.trackEvent(BlockEv("text_delta")).flushed);
  EXPECT_FALSE(t.trackEvent(BlockEv("reasoning_delta")).flushed);
  EXPECT_TRUE(t.flushPending().blockID.empty());
  // The block without a call id on the start falls back to the item id.
  toolBlockTracker u;
  auto start = BlockEv("tool_call_start", "item-1", "ls");
  // A call id of spaces is blank after trimming, so this also checks that the fallback is chosen
  // on the trimmed value.
  start.ToolCallCallID = "  ";
  u.trackEvent(start);
  u.trackEvent(BlockEv("tool_result", "item-1", "ok"));
  auto f = u.flushPending();  // the run ended inside the block
  EXPECT_EQ(f.blockID, "item-1");
  EXPECT_EQ(f.records.size(), 1u);
}

TEST(ToolBlockPreview, CutsAtTwoHundredBytesOnACharacterBoundary) {
  EXPECT_EQ(toolPreview(std::string(150, 'r')), std::string(150, 'r'));
  EXPECT_EQ(toolPreview(std::string(300, 'a')), std::string(200, 'a') + "...");
  // "é" is two bytes starting at byte 199: the cut moves back before it.
  const std::string text = std::string(199, 'a') + "é" + std::string(50, 'b');
  const std::string got = toolPreview(text);
  EXPECT_EQ(got, std::string(199, 'a') + "...");
  EXPECT_TRUE(base::ValidUTF8(got));
}

TEST(ToolBlockPreview, LongBlocksKeepTenAtEachEndAroundAMarker) {
  std::vector<toolCallRecord> recs;
  // 25 records are 5 over the limit of 20: t1 to t10 stay, t11 to t15 become the marker, and t16
  // to t25 follow it, giving 21 entries.
  for (int i = 1; i <= 25; ++i) recs.push_back({fmt::format("t{}", i), "a", "r", ""});
  auto got = condenseToolCallRecords(recs);
  ASSERT_EQ(got.size(), 21u);
  EXPECT_EQ(got[0].ToolName, "t1");
  EXPECT_EQ(got[9].ToolName, "t10");
  EXPECT_EQ(got[10], (toolCallRecord{"[...5 more tool calls...]", "", "", ""}));
  EXPECT_EQ(got[11].ToolName, "t16");
  EXPECT_EQ(got[20].ToolName, "t25");
  // Exactly 20 records is the edge case, where nothing is removed and no marker is added.
  EXPECT_EQ(condenseToolCallRecords({recs.begin(), recs.begin() + 20}).size(), 20u);
  // The quote in the arguments must come out escaped, and "id" must not appear in the output.
  EXPECT_EQ(encodeToolCallRecords({{"t", "a\"", "r", "id"}}),
            R"([{"tool":"t","args_preview":"a\"","result_preview":"r"}])");
}

TEST(ToolBlockSummaries, LoadGivesNoneForMissingOrMisshapenFiles) {
  telemetry::sessionpersist::testing::TempHome home;
  const std::string dir = home.Dir() + "/s";
  fs::create_directories(dir);
  EXPECT_FALSE(LoadToolBlockSummaries("").has_value());
  EXPECT_FALSE(LoadToolBlockSummaries(dir).has_value());
  // In order: an array instead of an object, a value that is not a string, JSON that breaks off,
  // and valid JSON that is not an object.
  for (const char* text : {"[\"a\"]", "{\"a\":1}", "{\"a\":", "null"}) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the load reads it. Opening it again truncates the previous text.
    std::ofstream(dir + "/tool_block_summaries.json") << text;
    EXPECT_FALSE(LoadToolBlockSummaries(dir).has_value()) << text;
  }
  std::ofstream(dir + "/tool_block_summaries.json") << R"({"b":"two","a":"one"})";
  auto got = LoadToolBlockSummaries(dir);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("a"), "one");
}

// A runner whose summary call answers from a function.
class SummaryRunner : public RecordingRunner {
 public:
  // Must be set before the runner is used, because calling an empty std::function throws.
  std::function<base::Result<std::string>(const base::Context&, const std::string&, const std::string&)> answer;
  base::Result<std::string> GenerateToolBlockSummary(const base::Context& ctx, const std::string& instruction,
                                                     const std::string& input) override {
    calls.fetch_add(1);
    return answer(ctx, instruction, input);
  }
  // Atomic because the concurrency test calls one runner from many threads. It is raised before
  // the answer runs, so failed calls count as well.
  std::atomic<int> calls{0};
};

class ToolBlockSummaryRig : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_shared<shell::RecordingShell>();
    app_ = NewApp({});
    app_->AttachWindowRuntime(shell_, nullptr);
    runner_ = std::make_shared<SummaryRunner>();
    // The spaces and newline around the default answer give the trimming in
    // generateToolBlockSummary something to remove.
    runner_->answer = [](const base::Context&, const std::string&, const std::string& input) {
      return base::Result<std::string>("  Summary of " + std::to_string(input.size()) + " bytes \n");
    };
    rt_ = std::make_shared<threadRuntime>();
    rt_->threadID = "desktop_abc";
    rt_->workspaceID = "ws_1";
    rt_->runner = runner_;
    rt_->appContext = context::NewContext();
    rt_->appContext->WithSessionID("desktop_abc").WithStartTime(base::TimePoint(std::chrono::seconds(1735800000)));
    // Has to follow the session id and start time above, since toolBlockSessionDir gives an empty
    // path without an id and derives the directory from both.
    dir_ = toolBlockSessionDir(*rt_);
  }
  // Other agent events may share the same channel name, so the payload type is checked too. A
  // payload without a type reads as empty and is left out.
  std::vector<shell::RecordingShell::Event> SummaryEvents() {
    std::vector<shell::RecordingShell::Event> out;
    for (auto& e : shell_->Events()) {
      if (e.name == events::kAgentEvent && e.payload.value("type", "") == "tool_block_summary") out.push_back(e);
    }
    return out;
  }
  std::vector<toolCallRecord> Records(int n) {
    std::vector<toolCallRecord> out;
    for (int i = 0; i < n; ++i) out.push_back({"grep", "{}", "ok", fmt::format("c{}", i)});
    return out;
  }

  // Declared first so that the temporary home is built before the other members and destroyed
  // after them.
  telemetry::sessionpersist::testing::TempHome home_;
  std::shared_ptr<shell::RecordingShell> shell_;
  std::unique_ptr<App> app_;
  std::shared_ptr<SummaryRunner> runner_;
  std::shared_ptr<threadRuntime> rt_;
  std::string dir_;
};

TEST_F(ToolBlockSummaryRig, ASummaryIsStoredMergedAndSentWithoutSequenceOrTime) {
  std::string seen_instruction, seen_input;
  // Capturing locals by reference works here because generateToolBlockSummary calls the runner on
  // this thread and returns only after the answer is in.
  runner_->answer = [&](const base::Context& ctx, const std::string& instruction, const std::string& input) {
    seen_instruction = instruction;
    seen_input = input;
    EXPECT_TRUE(ctx.Deadline().has_value());
    return base::Result<std::string>("  Searched the sources for callers \n");
  };
  // An earlier run's label is in the file already.
  fs::create_directories(dir_);
  // The new store knows nothing of fc_old, so that label can survive only if persist merges with
  // the file instead of overwriting it.
  std::ofstream(dir_ + "/tool_block_summaries.json") << R"({"fc_old":"Earlier run label"})";
  auto store = std::make_shared<toolBlockSummaryStore>();
  app_->generateToolBlockSummary(rt_, "fc_new", Records(25), store);

  EXPECT_EQ(seen_instruction, kToolBlockSummaryInstruction);
  auto input = base::ParseJSON(seen_input);
  ASSERT_TRUE(input.has_value());
  // The runner must see the condensed list: 10 records, the marker at index 10, then 10 more.
  ASSERT_EQ(input->size(), 21u);
  EXPECT_EQ((*input)[10]["tool"], "[...5 more tool calls...]");
  // No record in this test contains a colon or comma followed by a space, so a match could come
  // only from the JSON layout.
  EXPECT_EQ(seen_input.find(": "), std::string::npos) << "compact JSON";
  EXPECT_EQ(seen_input.find(", "), std::string::npos) << "compact JSON";

  auto got = LoadToolBlockSummaries(dir_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("fc_new"), "Searched the sources for callers");
  EXPECT_EQ(got->at("fc_old"), "Earlier run label");
  auto events = SummaryEvents();
  ASSERT_EQ(events.size(), 1u);
  const auto& p = events[0].payload;
  EXPECT_EQ(p["thread_id"], "desktop_abc");
  EXPECT_EQ(p["workspace_id"], "ws_1");
  EXPECT_EQ(p["tool_block_id"], "fc_new");
  EXPECT_EQ(p["tool_block_summary"], "Searched the sources for callers");
  // The field may be missing or empty, and likewise the sequence number below may be missing or
  // zero; both forms pass.
  EXPECT_FALSE(p.contains("timestamp") && !p["timestamp"].get<std::string>().empty());
  EXPECT_TRUE(!p.contains("event_seq") || p["event_seq"] == 0);
}

TEST_F(ToolBlockSummaryRig, FailuresDropOnlyTheLabel) {
  struct Case {
    const char* name;
    std::function<base::Result<std::string>(const base::Context&, const std::string&, const std::string&)> answer;
  };
  // Three ways to end without a label: the runner returns an error, the answer is blank once
  // trimmed, or the call lasts until its deadline. Each must leave no file and no event.
  const Case cases[] = {
      {"error", [](auto&, auto&, auto&) { return base::Result<std::string>(base::Fail("tool block summary unavailable for remote runtime")); }},
      {"blank", [](auto&, auto&, auto&) { return base::Result<std::string>("  \n"); }},
      {"stall",
       [](const base::Context& ctx, auto&, auto&) {
         ctx.Wait();  // answers only when the limit cancels the call
         return base::Result<std::string>(base::Fail(*ctx.Err()));
       }},
  };
  // Shortens the wait in the stall case, which would otherwise last as long as the default limit.
  app_->toolBlockSummaryLimit = 200ms;
  for (const auto& c : cases) {
    runner_->answer = c.answer;
    app_->generateToolBlockSummary(rt_, "fc_1", Records(2), std::make_shared<toolBlockSummaryStore>());
    EXPECT_FALSE(fs::exists(dir_ + "/tool_block_summaries.json")) << c.name;
    EXPECT_TRUE(SummaryEvents().empty()) << c.name;
  }
  // No records, no runner: no call at all.
  const int before = runner_->calls.load();
  app_->generateToolBlockSummary(rt_, "fc_1", {}, std::make_shared<toolBlockSummaryStore>());
  auto bare = std::make_shared<threadRuntime>();
  app_->generateToolBlockSummary(bare, "fc_1", Records(1), std::make_shared<toolBlockSummaryStore>());
  app_->generateToolBlockSummary(nullptr, "fc_1", Records(1), std::make_shared<toolBlockSummaryStore>());
  EXPECT_EQ(runner_->calls.load(), before);
}

TEST_F(ToolBlockSummaryRig, ConcurrentTasksLeaveOneObjectWithEveryLabel) {
  constexpr int kTasks = 16;
  auto store = std::make_shared<toolBlockSummaryStore>();
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; ++i) {
    // Half share the run's store, half come from "another run".
    auto s = i % 2 == 0 ? store : std::make_shared<toolBlockSummaryStore>();
    // Capturing s by value keeps a private store alive until its thread is done.
    threads.emplace_back([this, i, s] { app_->generateToolBlockSummary(rt_, fmt::format("b{}", i), Records(1), s); });
  }
  // All threads must finish before the file and events are read, or the counts below could be
  // taken too early.
  for (auto& t : threads) t.join();
  auto got = LoadToolBlockSummaries(dir_);
  ASSERT_TRUE(got.has_value());
  // The block ids b0 to b15 are all different, so a lost update would show as fewer than 16
  // entries.
  EXPECT_EQ(got->size(), size_t(kTasks));
  EXPECT_EQ(SummaryEvents().size(), size_t(kTasks));
}

// The relay: a runner that plays a scripted run.
class ScriptedRunRunner : public SummaryRunner {
 public:
  std::vector<bridge::DesktopEvent> script;
  base::Result<std::optional<bridge::DesktopEvent>> WaitForEvent() override {
    std::lock_guard l(m);
    // An empty optional inside a successful result tells the relay that no event is left, as
    // opposed to an error. The mutex covers both this check and the step to the next event.
    if (next >= script.size()) return std::optional<bridge::DesktopEvent>();
    return std::optional<bridge::DesktopEvent>(script[next++]);
  }
  std::mutex m;
  size_t next = 0;
};

TEST_F(ToolBlockSummaryRig, TheRelaySummarisesFlushedBlocksAndTheBlockLeftOpenAtTheEnd) {
  auto runner = std::make_shared<ScriptedRunRunner>();
  runner->answer = [](const base::Context&, const std::string&, const std::string& input) {
    // Picks the label from the encoded records: "first" is the result text of call A, so a block
    // mixed up with the other would get the wrong label.
    return base::Result<std::string>(input.find("first") != std::string::npos ? "First block label" : "Last block label");
  };
  // The text event closes block A. Nothing follows B's result, so no later event can flush it and
  // its label depends on the handling at the end of the run.
  runner->script = {BlockEv("tool_call_start", "A", "ls"), BlockEv("tool_result", "A", "first"),
                    BlockEv("text_delta"), BlockEv("tool_call_start", "B", "ls"), BlockEv("tool_result", "B", "last")};
  rt_->runner = runner;
  app_->relayOneRun(rt_);
  // Summary work may still be running when the relay returns, so it is joined before the file is
  // read.
  app_->tasks.StopAndJoin();
  auto got = LoadToolBlockSummaries(dir_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("fc_A"), "First block label");
  EXPECT_EQ(got->at("fc_B"), "Last block label");
}

}  // namespace
}  // namespace vorlan::desktop::app
