// Timelines of saved threads: a window saved by the session store's engine
// with every shape the conversion knows, and a conversation written by the
// real engine through a scripted run (tool calls, reasoning, a patch and a
// forced compaction), with metadata times set by the test and tool-block
// labels written by the run's own summary store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "agent/window/window_items.h"
#include "agent/window/window_save_payload.h"
#include "agentfs/agentfs.h"
#include "base/clock.h"
#include "base/gostr.h"
#include "base/json.h"
#include "checkpoint/manager.h"
#include "context/context.h"
#include "agent/window/tool_pairing.h"
#include "desktop/app/app.h"
#include "desktop/runtime/fake_runner_test_support.h"
#include "desktop/records/reasoning.h"
#include "desktop/records/timeline.h"
#include "desktop/records/tool_blocks.h"
#include "desktop/shell/recording_shell.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "telemetry/sessionpersist/test_support.h"
#include "testing/command.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;
namespace sp = telemetry::sessionpersist;
using namespace std::chrono_literals;

// 2026-01-02T10:00:00Z.
constexpr base::TimePoint kTimelineStart{std::chrono::seconds(1767348000)};

// The first parse is there for the failure message, which names the bad literal; the item itself
// is built from a second parse into an ordered object.
agent::WindowItem TimelineItem(const char* json) {
  auto j = base::ParseJSON(json);
  EXPECT_TRUE(j) << json;
  return agent::WindowItem::Built(base::OrderedJson::parse(json));
}

// Fixture shared by the tests that go through the session store. A test saves a session with Save,
// may then overwrite its times and add tool-block labels, and loads it through the app's thread
// list. What is loaded has therefore been written to disk and read back, not handed over in
// memory.
class TimelineRig : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_shared<shell::RecordingShell>();
    app_ = NewApp({});
    app_->AttachWindowRuntime(shell_, nullptr);
  }
  // Drops the app while the shell it was attached to and the temporary home are still there.
  void TearDown() override { app_.reset(); }

  // Saves a session through the session store's engine; its folder.
  std::string Save(const std::string& id, agent::Window window, const std::string& plan = "",
                   const std::string& plan_file = "", int64_t context_tokens = 0, const std::string& cwd = "") {
    // Start time and clock are fixed, so two sessions saved through here get the same times unless
    // SetTimes changes them; one test compares two whole timelines on the strength of that.
    auto ctx = context::NewContext();
    ctx->WithSessionID(id).WithStartTime(kTimelineStart).WithCWD(cwd.empty() ? home_.Dir() : cwd);
    auto bus = std::make_shared<agent::EventBus>();
    auto clock = std::make_shared<base::FakeClock>(kTimelineStart + 30s);
    auto engine = sp::New(ctx, bus, clock);
    agent::WindowSavePayload p;
    p.Turn = 1;
    p.Model = "gpt-test";
    p.PlanContent = plan;
    p.CurrentPlanFile = plan_file;
    p.Window = std::move(window);
    // Zero, the default, makes the loader estimate the size from the items' text; a positive count
    // is shown as it is.
    p.ContextTokens = context_tokens;
    engine->PersistNow(agent::Share(std::move(p)));
    // The engine is closed before the folder is looked up, so callers that edit files or metadata
    // in it are not working beside an open engine.
    engine->Close();
    std::string dir = sp::LookupSessionDir(id);
    EXPECT_FALSE(dir.empty());
    return dir;
  }
  // Sets the session's start and end times (offset in seconds east).
  void SetTimes(const std::string& dir, base::TimePoint start, base::TimePoint end, int32_t offset = 0) {
    // A failed ASSERT here leaves this helper, not the test that called it. Both times get the
    // same offset, though the loader formats every stamp in the zone of the start time.
    ASSERT_TRUE(sp::UpdateMetadata(dir, [&](sp::Metadata& m, const sp::Metadata*) {
      m.TimeStarted = sp::ZonedTime{start, offset};
      m.TimeEnded = sp::ZonedTime{end, offset};
    }));
  }
  // The runtime carries nothing but a context, so the session id and start time are all the store
  // has to find the session by. Pass the start the session was saved with: kTimelineStart after
  // Save, the recorded time after a real run.
  void SaveSummaries(const std::string& id, base::TimePoint start, const std::map<std::string, std::string>& labels) {
    auto rt = std::make_shared<threadRuntime>();
    rt->appContext = context::NewContext();
    rt->appContext->WithSessionID(id).WithStartTime(start);
    toolBlockSummaryStore store;
    for (const auto& [k, v] : labels) store.set(k, v);
    store.persist(rt);
  }
  // Uses the same ToJSON as the call result, so lists can be compared with the emitted event, and
  // a mismatch prints as readable text.
  base::OrderedJson AsJSON(const std::vector<ThreadTimelineItem>& items) {
    base::OrderedJson out = base::OrderedJson::array();
    for (const auto& i : items) out.push_back(ToJSON(i));
    return out;
  }

  sp::testing::TempHome home_;
  std::shared_ptr<shell::RecordingShell> shell_;
  std::unique_ptr<App> app_;
};

TEST_F(TimelineRig, EveryItemShapeBecomesItsTimelineEntry) {
  // Fifteen items, of which nine get an entry. The image-only message, the hidden reminder (its "
  // NONE " is matched trimmed and without regard to case), the placeholder answer, both internal
  // summaries and the encrypted compaction item get none.
  agent::Window w = {
      TimelineItem(R"({"id":"u1","role":"user","content":[{"type":"input_text","text":" first "},{"type":"input_text","text":"second"}]})"),
      TimelineItem(R"({"id":"u2","role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]})"),
      TimelineItem(R"({"id":"h1","role":"user","content":"hidden reminder","metadata":{"vorlan:display":" NONE "}})"),
      TimelineItem(R"({"id":"n1","role":"user","content":"[Context Compaction Notice]\n\nContext was compacted."})"),
      TimelineItem(R"({"id":"a1","role":"assistant","content":"Understood. Going on."})"),
      TimelineItem(R"({"id":"s1","role":"user","content":"[COMPACTION_SUMMARY_INTERNAL] what happened"})"),
      TimelineItem(R"({"type":"function_call","id":"fc1","call_id":"call_1","name":" read_file ","arguments":" {\"query\":\"a\"} "})"),
      TimelineItem(R"({"type":"function_call_output","call_id":"call_1","output":"file text"})"),
      TimelineItem(R"({"type":"custom_tool_call","id":"ct1","call_id":"call_2","name":"apply_patch","input":"*** Begin Patch","arguments":"ignored"})"),
      TimelineItem(R"({"type":"custom_tool_call_output","call_id":"call_2","output":""})"),
      TimelineItem(R"({"id":"s2","role":"user","content":"[COMPACTION_SUMMARY_INTERNAL] again"})"),
      TimelineItem(R"({"type":"compaction","id":"cmp1","encrypted_content":"opaque"})"),
      TimelineItem(R"({"type":"function_call","id":"fc3","call_id":"","name":"shell","arguments":"{}"})"),
      TimelineItem(R"({"id":"m_done","role":"assistant","content":[{"type":"output_text","text":"All done."}]})"),
      TimelineItem(R"({"type":"reasoning","id":"r1","summary":[{"type":"summary_text","text":"**Checking files**\n\nI look at a."}]})"),
  };
  // The blanks around the plan and its path must be gone from the plan_review entry.
  const std::string dir = Save("desktop_shapes", w, "  # Plan\n- step  ", " /p/plan.md ");
  SetTimes(dir, kTimelineStart, kTimelineStart + 100s);
  // Labels are looked up by call id first and by item id second. Thus call_1 wins over fc1 for the
  // same call, while fc3, whose call_id is empty, can get its label through the item id alone.
  SaveSummaries("desktop_shapes", kTimelineStart,
                {{"call_1", "Read a"}, {"fc1", "loses to the call id"}, {"fc3", "Ran shell"}, {"call_2", "Patched"}});

  // The blanks around the id are trimmed before the store is asked, and the plan entry's id is
  // built from the trimmed form.
  auto got = app_->Threads().LoadThreadTimeline(" desktop_shapes ");
  ASSERT_TRUE(got) << got.error().Message();

  // Nothing was saved as the context size, so the loader falls back to text length over four. The
  // same sum is taken here from the stored window, hidden items included, with the same integer
  // division.
  int64_t total = 0;
  auto saved = sp::LoadFullSession("desktop_shapes");
  ASSERT_TRUE(saved);
  for (const auto& item : saved->Window) total += estimateItemTextLen(item);
  const int tokens = static_cast<int>(total / 4);
  // The expected preview and payload come from the product's own builder, so this test checks that
  // the loader uses it, not how a preview is worded. The later check for a non-empty preview keeps
  // two blanks from passing as equal.
  const auto reasoning = buildDesktopReasoningTimelineItem(
      R"([{"type":"summary_text","text":"**Checking files**\n\nI look at a."}])", "");
  // Rows are filled by position, so moving a field in ThreadTimelineItem shifts values here. Tool
  // outputs have no id and take their window index, dropped items counted: the first output is
  // item 7, hence history-7. An empty output reads "[tool output]", and the custom call shows its
  // input rather than its arguments.
  const std::vector<ThreadTimelineItem> want = {
      {"u1", "message", "user", "first\nsecond"},
      {"n1", "compaction", "system", "Automatically compacting context"},
      {"fc1", "tool_call", "assistant", "", "", "", "read_file", "call_1", R"({"query":"a"})", "", "Read a"},
      {"history-7", "tool_result", "tool", "file text", "", "", "", "call_1"},
      {"ct1", "tool_call", "assistant", "", "", "", "apply_patch", "call_2", "*** Begin Patch", "", "Patched"},
      {"history-9", "tool_result", "tool", "[tool output]", "", "", "", "call_2"},
      {"fc3", "tool_call", "assistant", "", "", "", "shell", "", "{}", "", "Ran shell"},
      {"m_done", "message", "assistant", "All done."},
      {"r1", "reasoning", "assistant", reasoning.preview, "", "", "", "", reasoning.payloadJSON},
      {"plan-desktop_shapes", "plan_review", "assistant", "Implementation Plan", "# Plan\n- step", "/p/plan.md"},
  };
  ASSERT_EQ(got->size(), want.size()) << AsJSON(*got).dump(2);
  // Ten items over 100 s: 11.111 s apart, truncated to whole seconds.
  std::vector<ThreadTimelineItem> expected = want;
  // Ten entries leave nine steps, so entry 1 is at 11.111 s and reads 10:00:11, and entry 9 is at
  // the full 100 s and reads 10:01:40.
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto at = kTimelineStart + std::chrono::nanoseconds(static_cast<int64_t>(100e9 * i / 9.0));
    expected[i].Timestamp = base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(at));
    // The loader adds the plan entry after it has set the token count on the others, so the plan's
    // count stays 0.
    if (expected[i].Kind != "plan_review") expected[i].ContextTokens = tokens;
  }
  EXPECT_EQ(AsJSON(*got).dump(2), AsJSON(expected).dump(2));
  EXPECT_FALSE(reasoning.preview.empty());
  EXPECT_GT(tokens, 0);

  // The call result carries the same list.
  bool announced = false;
  // The flag matters: without it the loop would pass when no such event was emitted at all.
  for (const auto& e : shell_->Events()) {
    if (e.name == "shell:call-result" && e.payload.value("call_id", "") == "LoadThreadTimeline") {
      announced = true;
      EXPECT_EQ(e.payload["result"].dump(), AsJSON(*got).dump());
    }
  }
  EXPECT_TRUE(announced);
}

TEST_F(TimelineRig, HiddenItemsCountTowardsTheSizeEstimate) {
  const std::string hidden(400, 'x');
  Save("desktop_size", {TimelineItem(R"({"id":"u1","role":"user","content":"abcd"})"),
                        TimelineItem((R"({"id":"h","role":"user","content":")" + hidden +
                                      R"(","metadata":{"vorlan:display":"none"}})")
                                         .c_str())});
  // The inner loader is called directly, which gives the same items without emitting a call
  // result.
  auto got = app_->Threads().loadThreadTimelineInner("desktop_size");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  // "abcd" and "u1", then 400 bytes of text and "h": 407 / 4.
  EXPECT_EQ((*got)[0].ContextTokens, 101);
  // The engine's own count, saved with the window, is the size as the live
  // meter read it (instructions and tool definitions included).
  Save("desktop_counted", {TimelineItem(R"({"id":"u1","role":"user","content":"abcd"})")}, "", "", 23673);
  // By its text this window would count 6 / 4 = 1, so 23673 can only come from the saved count.
  got = app_->Threads().loadThreadTimelineInner("desktop_counted");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ContextTokens, 23673);
}

// A thread the landed program saved (its window in context.json alone)
// opens as before, and one saved step by step (a journal of many saves)
// reads back as the window of its last save.
TEST_F(TimelineRig, AThreadSavedBeforeTheJournalAndOneSavedStepByStepReadBackAlike) {
  const agent::Window w = {
      TimelineItem(R"({"id":"u1","role":"user","content":"list the files"})"),
      TimelineItem(R"({"type":"function_call","id":"fc1","call_id":"c1","name":"shell","arguments":"{\"command\":\"ls\"}"})"),
      TimelineItem(R"({"type":"function_call_output","call_id":"c1","output":"a.txt\nb.txt"})"),
      TimelineItem(R"({"id":"m1","type":"message","role":"assistant","content":[{"type":"output_text","text":"Two files."}]})"),
  };
  {
    auto ctx = context::NewContext();
    ctx->WithSessionID("desktop_steps").WithStartTime(kTimelineStart).WithCWD(home_.Dir());
    auto engine = sp::New(ctx, std::make_shared<agent::EventBus>(),
                          std::make_shared<base::FakeClock>(kTimelineStart + 30s));
    // Each save holds one item more than the one before. The second ends on a call without its
    // output, so reading any save but the last would give a shorter list or an interrupted call.
    // Starting at 1 avoids saving an empty window.
    for (size_t n = 1; n <= w.size(); ++n) {
      agent::WindowSavePayload p;
      p.Turn = 1;
      p.Model = "gpt-test";
      p.Window.assign(w.begin(), w.begin() + static_cast<long>(n));
      engine->PersistNow(agent::Share(std::move(p)));
    }
    engine->Close();
  }
  const std::string old = Save("desktop_landed", w);
  // Turn and model repeat what Save writes, so the two forms on disk describe the same session.
  agent::WindowSavePayload landed;
  landed.Turn = 1;
  landed.Model = "gpt-test";
  landed.Window = w;
  // remove returns true for a file that was there, so this also proves that Save wrote a journal.
  // It has to go, or the loader could read the window from it and the context.json written next
  // would go untested.
  ASSERT_TRUE(fs::remove(old + "/context.jsonl"));
  sp::testing::WriteText(old + "/context.json", landed.MarshalJSON());

  auto steps = app_->Threads().LoadThreadTimeline("desktop_steps");
  ASSERT_TRUE(steps) << steps.error().Message();
  auto before = app_->Threads().LoadThreadTimeline("desktop_landed");
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(steps->size(), 4u);
  // Whole lists can be compared because nothing in them depends on the session: both were saved
  // with the same start and clock, the output without an id is history-2 in each, and there is no
  // plan, whose entry id would contain the session id.
  EXPECT_EQ(AsJSON(*steps).dump(), AsJSON(*before).dump());
}

TEST_F(TimelineRig, TimestampsSpreadOverTheSessionsSpan) {
  struct Case {
    std::string name;
    int items;
    base::TimePoint end;
    int32_t offset;
    std::vector<std::string> want;
  };
  // Stamp i is start + span * i / (n - 1). Three items over 30 s give 0, 15 and 30 s; a single
  // item skips the division and takes the start; an end before the start counts as a span of zero.
  // The offset 19800 s is 5 h 30 min, so 10:00 UTC reads 15:30+05:30.
  const std::vector<Case> cases = {
      {"three over thirty seconds", 3, kTimelineStart + 30s, 0,
       {"2026-01-02T10:00:00Z", "2026-01-02T10:00:15Z", "2026-01-02T10:00:30Z"}},
      {"one item takes the start", 1, kTimelineStart + 30s, 0, {"2026-01-02T10:00:00Z"}},
      {"an end before the start stamps the start", 2, kTimelineStart - 30s, 0,
       {"2026-01-02T10:00:00Z", "2026-01-02T10:00:00Z"}},
      {"the stored zone", 2, kTimelineStart + 60s, 19800,
       {"2026-01-02T15:30:00+05:30", "2026-01-02T15:31:00+05:30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::Window w;
    for (int i = 0; i < c.items; ++i) {
      // Every item is a visible message, so the number of entries that share the span equals
      // c.items.
      w.push_back(TimelineItem(("{\"id\":\"m" + std::to_string(i) + "\",\"role\":\"user\",\"content\":\"hi\"}").c_str()));
    }
    // The index is the element's distance from the start of the vector, which needs c to be a
    // reference into it and not a copy. It gives each case a session of its own.
    const std::string id = "desktop_t" + std::to_string(&c - cases.data());
    // The times are set after the save, replacing whatever the engine recorded.
    SetTimes(Save(id, w), kTimelineStart, c.end, c.offset);
    auto got = app_->Threads().loadThreadTimelineInner(id);
    ASSERT_TRUE(got);
    std::vector<std::string> stamps;
    for (const auto& i : *got) stamps.push_back(i.Timestamp);
    EXPECT_EQ(stamps, c.want);
  }
}

TEST_F(TimelineRig, BlankAndUnknownSessions) {
  // Counted beforehand because attaching the shell may already have logged. A blank id returns
  // before the loader's start line is written.
  const size_t logs_before = shell_->Logs().size();
  auto blank = app_->Threads().LoadThreadTimeline("  ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  EXPECT_EQ(shell_->Logs().size(), logs_before) << "a blank id logs nothing";
  auto unknown = app_->Threads().LoadThreadTimeline("desktop_nowhere");
  ASSERT_FALSE(unknown);
  // The store's own error is the yardstick: the loader must hand it on without rewording it.
  auto direct = sp::LoadFullSession("desktop_nowhere");
  ASSERT_FALSE(direct);
  EXPECT_EQ(unknown.error().Message(), direct.error().Message());
  bool error_logged = false;
  // All logs are searched because the start line for the same session comes before the error line.
  for (const auto& l : shell_->Logs()) {
    error_logged = error_logged ||
                   l.message.starts_with("[desktop-ui] load-thread-timeline:error session_id=desktop_nowhere err=");
  }
  EXPECT_TRUE(error_logged);
}

// A run cut off mid-call (the program killed) leaves the call without its
// output: reopened, the call reads as interrupted, as the agent tells the
// model; while the thread's run goes on, its call is still running.
TEST_F(TimelineRig, ACallItsRunLeftWithoutAnOutputReadsAsInterruptedUnlessTheRunGoesOn) {
  // The last call, c_rm, has no output in the saved window. The file is not touched again: both
  // readings below come from this one save, and what differs is whether a running runner is in the
  // runtime table.
  Save("s_cut", {TimelineItem(R"({"role": "user", "content": "clean up"})"),
                 TimelineItem(R"({"type": "function_call", "call_id": "c_ls", "name": "shell", "arguments": "{}"})"),
                 TimelineItem(R"({"type": "function_call_output", "call_id": "c_ls", "output": "a.txt"})"),
                 TimelineItem(R"({"type": "function_call", "call_id": "c_rm", "name": "shell",
                                  "arguments": "{\"command\": \"rm -r build\"}"})")});
  auto results = [&]() {
    std::vector<std::pair<std::string, std::string>> out;
    auto got = app_->Threads().LoadThreadTimeline("s_cut");
    EXPECT_TRUE(got) << got.error().Message();
    if (!got) return out;
    for (const auto& i : *got) {
      if (i.Kind == "tool_call" || i.Kind == "tool_result") out.emplace_back(i.Kind + " " + i.ToolCallID, i.Text);
    }
    return out;
  };
  using Row = std::pair<std::string, std::string>;
  // The fourth row is not on disk. With no runtime in the table for this session, the loader pairs
  // the open call with the interrupted text before it converts the window.
  EXPECT_EQ(results(), (std::vector<Row>{{"tool_call c_ls", ""},
                                         {"tool_result c_ls", "a.txt"},
                                         {"tool_call c_rm", ""},
                                         {"tool_result c_rm", std::string(agent::kInterruptedToolCallOutput)}}));

  // The loader asks the runner nothing but IsRunning, so this override is enough to make the
  // thread count as live.
  struct RunningRunner final : RecordingRunner {
    bool IsRunning() override { return true; }
  };
  auto rt = std::make_shared<threadRuntime>();
  rt->runner = std::make_shared<RunningRunner>();
  {
    // The block ends before results() runs again: the loader takes a shared lock on the same
    // mutex, and holding this one across the call would deadlock. The key must be the trimmed
    // session id, as the loader looks it up.
    std::unique_lock lock(app_->desktopState.mu);
    if (!app_->desktopState.runtimes) app_->desktopState.runtimes.emplace();
    (*app_->desktopState.runtimes)["s_cut"] = rt;
  }
  EXPECT_EQ(results(), (std::vector<Row>{{"tool_call c_ls", ""}, {"tool_result c_ls", "a.txt"}, {"tool_call c_rm", ""}}));
  // The fake runtime is taken out before the app is torn down, so teardown does not meet a runner
  // that claims to be running. The lock lasts to the end of the test body, so no load may follow
  // here.
  std::unique_lock lock(app_->desktopState.mu);
  app_->desktopState.runtimes->erase("s_cut");
}

// A run killed after its command changed a file left its checkpoint
// journal and no checkpoint: the thread's first showing after the restart
// checkpoints it, and its card is on the run's last item, before the
// thread ever runs again.
TEST_F(TimelineRig, AKilledRunsCheckpointIsOnTheThreadWhenItIsFirstShown) {
  const fs::path ws = fs::path(home_.Dir()) / "ws";
  fs::create_directories(ws);
  // A failing command marks the test as failed but leaves only this lambda, so the test goes on.
  auto sh = [&](const std::string& cmd) {
    ASSERT_EQ(std::system(fmt::format("cd '{}' && {} >/dev/null 2>&1", ws.string(), cmd).c_str()), 0) << cmd;
  };
  // The temporary stream closes at the end of the statement, so the text is on disk before git
  // adds it. The commit carries its own name and address and does not need any from the machine's
  // configuration.
  std::ofstream(ws / "notes.txt") << "alpha\n";
  sh("git init -q -b main && git add -A && git -c user.name=u -c user.email=u@example.invalid commit -qm base");
  // The workspace is saved as the session's directory because the loader builds the checkpoint
  // manager from the CWD in the metadata. The call has no output, as when the program dies in the
  // middle of a command.
  const std::string dir =
      Save("s_killed",
           {TimelineItem(R"({"role": "user", "content": "change the notes"})"),
            TimelineItem(R"({"type": "function_call", "call_id": "c_sed", "name": "shell",
                             "arguments": "{\"command\": \"sed -i s/alpha/beta/ notes.txt && sleep 600\"}"})")},
           "", "", 0, ws.string());
  {
    // The killed run: begun, its command's change made, no checkpoint.
    auto m = checkpoint::Manager::New(ws.string(), "s_killed", dir, "Vorlan Desktop");
    // The run begins before the file changes, so "alpha" is the state it started from and "beta"
    // is its change. The manager then goes out of scope without the run being ended, which leaves
    // the journal asserted next.
    m->BeginRun();
    std::ofstream(ws / "notes.txt") << "beta\n";
  }
  ASSERT_TRUE(checkpoint::HasRunJournal(dir));
  // No runtime is in the table and a journal exists, which are the two conditions for the loader
  // to make the checkpoint itself. It does so before it reads the manifest, so the card is already
  // in this first result.
  auto got = app_->Threads().LoadThreadTimeline("s_killed");
  ASSERT_TRUE(got) << got.error().Message();
  auto history = checkpoint::ReadSessionManifest(dir);
  ASSERT_TRUE(history && history->size() == 1);
  EXPECT_TRUE(history->front().Interrupted);
  std::vector<std::string> carriers;
  for (const auto& item : *got) {
    if (!item.CheckpointID.empty()) carriers.push_back(item.Kind + " " + item.ToolCallID + " " + item.CheckpointID);
  }
  // The card sits on a tool_result although none was saved: the loader first adds the interrupted
  // output for c_sed, and that becomes the run's last item.
  EXPECT_EQ(carriers, std::vector<std::string>{"tool_result c_sed " + history->front().ID});
  // With the journal gone, showing the thread again does not make a second checkpoint.
  EXPECT_FALSE(checkpoint::HasRunJournal(dir));
}

TEST(TimelineTextLengths, BytesOfStringsPartsAndOtherValues) {
  // Lengths are in bytes, so the accented letter counts two and the first text six. In a list the
  // parts' texts are added, 2 + 3, and a part without text adds nothing. A bare object or text
  // that is not JSON counts its raw length, 14 and 8.
  const std::pair<const char*, int64_t> cases[] = {
      {R"("héllo")", 6},
      {R"([{"type":"input_text","text":"ab"},{"type":"input_image"},{"text":"cde"}])", 5},
      {R"({"text":"abc"})", 14},
      {"not json", 8},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(extractTextLen(raw), want) << raw;
  // Values are counted, not field names or JSON punctuation: 18 in all, 13 of them for
  // "function_call".
  EXPECT_EQ(estimateItemTextLen(TimelineItem(R"({"type":"function_call","id":"i","call_id":"c1","name":"nm","arguments":"{}"})")),
            13 + 1 + 2 + 2);
  // An item whose name is not a text counts its JSON length over 4.
  const char* odd = R"({"type":"message","name":7,"content":"abcdefgh"})";
  EXPECT_EQ(estimateItemTextLen(TimelineItem(odd)), static_cast<int64_t>(std::string(odd).size()) / 4);
}

// ---- a conversation written by the real engine ----

// Where a session's checkpoints land when runs failed, only talked, or left
// their edits to a later run. Each row is a timeline given as runs: a user
// message, the files its tool calls name, and its closing text ("" when the
// run was stopped before it answered).
TEST(TimelineCheckpoints, EachGoesToTheCompletedRunThatMadeIt) {
  struct Run {
    std::vector<std::string> files;
    std::string closing;
  };
  // The wanted results depend on placing the newest checkpoint first. With one run and two
  // checkpoints for a.txt, the newer takes "one" and the older is left without a place; with z.txt
  // named by no run, it takes "chat", the last completed run still free.
  struct Case {
    const char* name;
    std::vector<Run> runs;
    std::vector<std::vector<std::string>> checkpoints;  // their files, oldest first
    std::vector<std::string> want;                      // closing text per checkpoint, "" for none
    // Checkpoints made from the journal of a run that never completed; each
    // wants the id of the item it goes on.
    std::vector<size_t> interrupted = {};
  } cases[] = {
      {"a run that only talked gets none", {{{"a.txt"}, "one"}, {{}, "chat"}, {{"b.txt"}, "two"}},
       {{"a.txt"}, {"b.txt"}}, {"one", "two"}},
      {"a stopped run that named the file is passed over", {{{"a.txt"}, "one"}, {{"a.txt"}, ""}, {{}, "chat"}},
       {{"a.txt"}}, {"one"}},
      {"edits a stopped run left go with the next completed run", {{{"a.txt"}, ""}, {{"sub/b.txt"}, "two"}},
       {{"a.txt", "sub/b.txt"}}, {"two"}},
      {"a file named only by its base name", {{{"b.txt"}, "one"}, {{}, "chat"}}, {{"sub/b.txt"}}, {"one"}},
      {"one run each, newest first", {{{"a.txt"}, "one"}, {{"a.txt"}, "two"}}, {{"a.txt"}, {"a.txt"}},
       {"one", "two"}},
      {"no run names the files: the last free completed run", {{{"a.txt"}, "one"}, {{}, "chat"}},
       {{"a.txt"}, {"z.txt"}}, {"one", "chat"}},
      {"more checkpoints than runs", {{{"a.txt"}, "one"}}, {{"a.txt"}, {"a.txt"}}, {"", "one"}},
      {"a killed run's checkpoint goes on its last item", {{{"a.txt"}, "one"}, {{"b.txt"}, ""}, {{}, "next"}},
       {{"a.txt"}, {"b.txt"}}, {"one", "r1"}, {1}},
      {"and never on a completed run", {{{"a.txt"}, "one"}, {{}, "next"}}, {{"a.txt"}, {"z.txt"}}, {"one", ""}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ThreadTimelineItem> items;
    int n = 0;
    // Ids carry the run's number: u1, c1, r1 and a1 belong to the second run. A run with an empty
    // closing ends on its tool result, which is how a stopped run looks in a timeline.
    for (const auto& run : c.runs) {
      items.push_back({fmt::format("u{}", n), "message", "user", "do it"});
      for (const auto& f : run.files) {
        ThreadTimelineItem call{fmt::format("c{}", n), "tool_call", "assistant"};
        call.Arguments = fmt::format(R"({{"path": "{}"}})", f);
        items.push_back(call);
        items.push_back({fmt::format("r{}", n), "tool_result", "tool", "ok"});
      }
      if (!run.closing.empty()) items.push_back({fmt::format("a{}", n), "message", "assistant", run.closing});
      ++n;
    }
    std::vector<checkpoint::Checkpoint> checkpoints;
    for (size_t i = 0; i < c.checkpoints.size(); ++i) {
      checkpoint::Checkpoint cp;
      cp.ID = fmt::format("cp{}", i);
      cp.Files = c.checkpoints[i];
      // A different count for each checkpoint, so a card that carries another one's numbers is
      // caught even when their files are the same.
      cp.LinesAdded = static_cast<int64_t>(i) + 1;
      cp.Interrupted = std::find(c.interrupted.begin(), c.interrupted.end(), i) != c.interrupted.end();
      if (i == 0) {
        // What the card says beside the diff goes with it.
        cp.KeptAside = "a rebase is in progress";
        cp.KeptOutside = {{".env", "ignored"}, {"staged.txt", "staged"}};
        cp.NotKept = {"node_modules/"};
      }
      checkpoints.push_back(cp);
    }
    attachCheckpoints(items, checkpoints);
    // Entries start empty and stay so for a checkpoint that was placed nowhere, which is what ""
    // in want stands for.
    std::vector<std::string> got(checkpoints.size());
    for (const auto& item : items) {
      if (item.CheckpointID.empty()) continue;
      // The number after "cp" is the checkpoint's index, so the item's fields can be compared with
      // the record they were copied from.
      const size_t i = std::stoul(item.CheckpointID.substr(2));
      EXPECT_EQ(item.CheckpointFiles, checkpoints[i].Files);
      EXPECT_EQ(item.CheckpointLinesAdded, checkpoints[i].LinesAdded);
      EXPECT_EQ(item.CheckpointKeptAside, checkpoints[i].KeptAside);
      // Of the two paths kept outside, the one marked ignored is listed here and the staged one is
      // not.
      EXPECT_EQ(item.CheckpointIgnored, i == 0 ? std::vector<std::string>{".env"} : std::vector<std::string>{});
      EXPECT_EQ(item.CheckpointNotKept, checkpoints[i].NotKept);
      // A killed run has no closing text and its tool results all read "ok", so the item's id is
      // recorded instead.
      if (checkpoints[i].Interrupted) {
        got[i] = item.ID;
        continue;
      }
      EXPECT_EQ(item.Kind, "message");
      EXPECT_EQ(item.Role, "assistant");
      got[i] = item.Text;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(TimelineRig, AScriptedEngineRunReadsBackAsItsTimeline) {
  const std::string work = home_.Dir() + "/work";
  fs::create_directories(work);
  // Each file is 17,290 bytes, about 4,300 tokens at four bytes each. Eight of them come to some
  // 34,500, above the script's limit of 24000, so reading them all should force a compaction.
  std::string big;
  for (int line = 0; line < 300; ++line) big += "big line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
  std::string turns;
  for (int i = 0; i < 8; ++i) {
    std::ofstream(work + "/big" + std::to_string(i) + ".txt") << big;
    // Each turn ends in a comma because the text is spliced into the script's list ahead of the
    // final message.
    turns += R"({"output": [{"type": "function_call", "call_id": "c_big)" + std::to_string(i) +
             R"(", "name": "read_file", "arguments": {"query": "big)" + std::to_string(i) + R"(.txt"}}]},)";
  }
  std::ofstream(work + "/a.txt") << "alpha\n";
  testing::Sh("cd '" + work + "' && git init -q && git add -A && git commit -qm init");
  const std::string patch = "*** Begin Patch\n*** Update File: a.txt\n@@\n-alpha\n+beta\n*** End Patch\n";
  // The patch spans several lines; building the call as a JSON value lets dump escape the line
  // breaks and quotes.
  base::OrderedJson patch_call = {{"type", "custom_tool_call"}, {"call_id", "c_patch"}, {"name", "apply_patch"},
                                  {"input", patch}};
  const std::string script = R"({"prompt": "read a.txt, fix it, then read every big file",
    "settings": {"max_context_tokens": 24000, "retry_initial_delay_ms": 0},
    "turns": [
      {"output": [{"type": "reasoning", "summary": "Read the file before changing it."},
                  {"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "a.txt"}}]},
      {"output": [)" + patch_call.dump() + R"(]},
      )" + turns + R"(
      {"output": [{"type": "message", "text": "read them all"}]}]})";
  std::ofstream(home_.Dir() + "/script.json") << script;
  // The exit status is echoed as the command's only output, so "0" and a line break mean success;
  // the error output goes to a file that is shown on failure.
  const std::string run = "'" + std::string(VORLAN_SCRIPTED_RUN) + "' --workspace '" + work + "' --script '" +
                          home_.Dir() + "/script.json' --home '" + home_.Dir() + "' --mode auto >/dev/null 2>'" +
                          home_.Dir() + "/run.err'; echo $?";
  ASSERT_EQ(testing::Sh(run).out, "0\n") << testing::Sh("cat '" + home_.Dir() + "/run.err'").out;

  // The temporary home holds no session but this run's, so its generated id can be taken from the
  // list.
  auto list = sp::ListSessions();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Entries.size(), 1u);
  const std::string id = list->Entries[0].SessionID;
  const std::string dir = list->Entries[0].Path;
  auto meta = sp::LoadMetadata(dir);
  ASSERT_TRUE(meta && meta->TimeStarted);
  // The labels are written with the start the run recorded, so this comes before SetTimes replaces
  // it.
  SaveSummaries(id, meta->TimeStarted->At, {{"c_read", "Read a.txt"}, {"c_patch", "Patched a.txt"}});
  SetTimes(dir, kTimelineStart, kTimelineStart + 30s);

  auto got = app_->Threads().LoadThreadTimeline(id);
  ASSERT_TRUE(got) << got.error().Message();
  const std::string dump = AsJSON(*got).dump(2);
  // The pointers returned point into the loaded list and stay good as long as got is not changed.
  auto find = [&](const std::string& kind, const std::string& call) -> const ThreadTimelineItem* {
    for (const auto& i : *got) {
      if (i.Kind == kind && i.ToolCallID == call) return &i;
    }
    return nullptr;
  };
  const ThreadTimelineItem* read = find("tool_call", "c_read");
  ASSERT_NE(read, nullptr) << dump;
  EXPECT_EQ(read->ToolName, "read_file");
  EXPECT_EQ(read->ToolBlockSummary, "Read a.txt");
  ASSERT_NE(find("tool_result", "c_read"), nullptr) << dump;
  const ThreadTimelineItem* patched = find("tool_call", "c_patch");
  ASSERT_NE(patched, nullptr) << dump;
  // The patch was sent with a line break at its end, which the timeline trims.
  EXPECT_EQ(patched->Arguments, base::TrimSpace(patch));
  EXPECT_EQ(patched->ToolBlockSummary, "Patched a.txt");

  int reasoning = 0, markers = 0;
  for (const auto& i : *got) {
    reasoning += i.Kind == "reasoning";
    markers += i.Kind == "compaction";
    EXPECT_FALSE(i.Text.starts_with("[COMPACTION_SUMMARY_INTERNAL]")) << dump;
    EXPECT_FALSE(i.Text.starts_with("[Context Compaction Notice]")) << dump;
    EXPECT_FALSE(i.Timestamp.empty());
    // One count is set on all the items; that holds here because there is no plan entry, which
    // would carry 0.
    EXPECT_EQ(i.ContextTokens, got->front().ContextTokens);
  }
  EXPECT_GE(reasoning, 1) << dump;
  EXPECT_GE(markers, 1) << "the forced compaction shows as a marker\n" << dump;
  // The first and last entries fall exactly on the start and end set above, however many items the
  // run produced.
  EXPECT_EQ(got->front().Timestamp, "2026-01-02T10:00:00Z");
  EXPECT_EQ(got->back().Timestamp, "2026-01-02T10:00:30Z");
  EXPECT_EQ(got->back().Text, "read them all");
  EXPECT_GT(got->front().ContextTokens, 0);

  // Items the engine hid from the user are not shown.
  auto saved = sp::LoadFullSession(id);
  // The stored window still holds the hidden items, so it tells which ids must be missing from the
  // timeline.
  ASSERT_TRUE(saved);
  for (const auto& item : saved->Window) {
    auto obj = item.Object();
    if (!obj || !obj->contains("metadata") || !(*obj)["metadata"].is_object()) continue;
    // Trimmed and lower-cased so that spellings such as " NONE " count as hidden too.
    if (base::ToLowerASCII(base::TrimSpace((*obj)["metadata"].value("vorlan:display", ""))) != "none") continue;
    const std::string hidden_id = obj->value("id", "");
    for (const auto& i : *got) {
      // A hidden item without an id cannot be told apart this way and is passed over.
      if (!hidden_id.empty()) EXPECT_NE(i.ID, hidden_id) << dump;
    }
  }
}

}  // namespace
}  // namespace vorlan::desktop::app
