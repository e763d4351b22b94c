/*
 * Tests remoteDesktopRunner against an in-memory client: the request each operation sends, the
 * fixed answers, the stamping and numbering of events, a failed start, and a thread id that
 * changes during a run. A RemoteRig pairs a fresh client with a runner, so the tests share no
 * state. Operations go through the runner into the client, which notes the requests. Events go the
 * other way: a test pushes them into the queue the last start made and reads them back through
 * WaitForEvent, so Start has to come before the queue is asked for.
 */
#include "desktop/runtime/runners.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/events/event_bus.h"
#include "agent/nudges.h"
#include "agent/events/stream_event.h"
#include "agent/toolset/tool_inventory.h"
#include "agent/window/window_save_payload.h"
#include "desktop/bridge/desktop_event.h"
#include "mcp/mcp.h"
#include "remote/event_queue.h"

namespace vorlan::desktop::app {
namespace {

// The remote-runtime client as a recorder: requests are noted, a start
// makes a fresh queue the test feeds, and without a sign-in the start ends
// its queue with the client's error, as the real client does.
class RecordingRemoteClient : public RemoteRunner {
 public:
  struct Sent {
    std::string method;
    base::OrderedJson params;
  };

  // The queue is made and the run marked running here, before the returned action runs, so
  // currentQueue has the new queue however the deferred part ends. The action holds that queue by
  // its own pointer and so ends the queue of its own start, even if a later start has replaced
  // queue_. It holds the client by a bare this, so the client must outlive it.
  DeferredStart startWithOptions(const std::string& prompt, const std::vector<std::string>& images,
                                 const std::string& mode, bool answerNow) override {
    auto queue = std::make_shared<remote::eventQueue>();
    {
      std::lock_guard lock(mu_);
      queue_ = queue;
      running_ = true;
    }
    return [this, queue, prompt, images, mode, answerNow]() -> StartOutcome {
      if (!signedIn) {
        base::Error err("not logged in: run `vorlan login` first");
        // The error is stored before the queue ends, so a reader that sees the end can already
        // find the reason.
        queue->setError(err);
        queue->finish();
        std::lock_guard lock(mu_);
        running_ = false;
        return {false, err};
      }
      (void)sendRequest("environment.start",
                        {{"prompt", prompt}, {"images", images}, {"mode", remoteWireMode(mode)}, {"answerNow", answerNow}});
      return {true, std::nullopt};
    };
  }
  // The setters inherited from RemoteRunner are written over this primitive, so their requests
  // land in the same record as those the runner makes itself.
  base::Result<void> sendRequest(const std::string& method, const base::OrderedJson& params) override {
    std::lock_guard lock(mu_);
    sent_.push_back({method, params});
    return base::Ok();
  }
  bool Connected() override { return connected; }
  std::shared_ptr<remote::eventQueue> currentQueue() override {
    std::lock_guard lock(mu_);
    return queue_;
  }
  base::TimePoint StartTime() override { return {}; }
  // Stays true after the test finishes the queue; only a start without a sign-in clears it.
  bool IsRunning() override {
    std::lock_guard lock(mu_);
    return running_;
  }
  void SetQueuedUserNudges(const std::vector<agent::QueuedNudge>& nudges) override {
    std::lock_guard lock(mu_);
    queuedNudges_ = nudges.size();
  }
  void SendQuestionnaireResponse(const std::vector<agent::QuestionnaireResult>& results,
                                 const std::string& tool_call_id) override {
    // Keeps the number of answers and the call id, not the answers, which is enough to show that
    // both arguments arrive.
    std::lock_guard lock(mu_);
    questionnaire_.emplace_back(results.size(), tool_call_id);
  }
  base::Result<CompactionCounts> ForceCompaction(const base::Context&) override {
    // Four different numbers, so that a swapped field would show: the test expects 10 as
    // messages_before and 300 as tokens_after.
    return CompactionCounts{10, 4, 900, 300};
  }
  base::Result<std::string> StartInteractiveTerminal() override { return std::string("term-1"); }
  base::Result<void> WriteToTerminal(const std::string&, std::string_view) override { return base::Ok(); }
  base::Result<TerminalRead> ReadFromTerminal(const std::string&) override { return TerminalRead{"out", true, 3}; }
  base::Result<void> ResizeTerminal(const std::string&, int, int) override { return base::Ok(); }

  // Empties the record while returning it, under one lock, so each call covers only the requests
  // since the one before.
  std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }
  std::vector<std::pair<size_t, std::string>> Questionnaires() {
    std::lock_guard lock(mu_);
    return questionnaire_;
  }

  // Neither flag is guarded by mu_: a test sets them before the calls that read them.
  bool connected = true;
  bool signedIn = true;

 private:
  // Guards the fields below it. The accessors return copies, so no reference to a guarded field
  // leaves the lock.
  std::mutex mu_;
  std::vector<Sent> sent_;
  std::shared_ptr<remote::eventQueue> queue_;
  bool running_ = false;
  size_t queuedNudges_ = 0;
  std::vector<std::pair<size_t, std::string>> questionnaire_;
};

// Text deltas are what the queue merges, which the numbering test depends on.
agent::StreamEvent TextDelta(const std::string& text) {
  agent::StreamEvent ev;
  ev.Type = agent::kStreamEventTextDelta;
  ev.TextDelta = text;
  return ev;
}

// The client is declared first because members are built in that order and the runner's
// constructor takes it. The ids carry spaces on purpose: " ws-1 " must come back on an event as
// "ws-1".
struct RemoteRig {
  RemoteRig() : client(std::make_shared<RecordingRemoteClient>()), runner(client, " ws-1 ", " th-1 ") {
    // A fixed clock lets a test compare EventTS with an exact value.
    runner.nowMillis = [] { return int64_t{1700000000123}; };
  }
  std::shared_ptr<RecordingRemoteClient> client;
  remoteDesktopRunner runner;
};

// Each row gets its own rig, so no setting or request of one row reaches the next. An empty method
// means no request may go out; otherwise exactly one must.
TEST(RemoteDesktopRunnerTest, SendsTheRequestTable) {
  struct Case {
    const char* name;
    std::function<void(remoteDesktopRunner&)> call;
    std::string method;  // "" when nothing is sent
    base::OrderedJson params;
    // False in the rows which show that a setting is not sent while the client is not connected.
    bool connected = true;
  };
  // An empty call id must be left out of the params, not sent as "", so the confirmations appear
  // once with an id and once without.
  const std::vector<Case> cases = {
      {"cancel", [](auto& r) { r.Cancel(); }, "environment.cancel", base::OrderedJson::object()},
      {"nudge", [](auto& r) { r.QueueNudge("also this", {"img-1"}); }, "environment.nudge",
       {{"message", "also this"}, {"images", {"img-1"}}}},
      {"confirm", [](auto& r) { r.SendConfirmation(true, ""); }, "environment.confirm", {{"accepted", true}}},
      {"confirm naming its call", [](auto& r) { r.SendConfirmation(false, "call-7"); }, "environment.confirm",
       {{"accepted", false}, {"toolCallID", "call-7"}}},
      {"outside access", [](auto& r) { r.SendExternalAccessConfirmation(true, false, {"/etc/x"}, ""); },
       "environment.externalConfirm", {{"accepted", true}, {"allowForSession", false}, {"paths", {"/etc/x"}}}},
      {"outside access naming its call",
       [](auto& r) { r.SendExternalAccessConfirmation(false, true, {"/a", "/b"}, "call-8"); },
       "environment.externalConfirm",
       {{"accepted", false}, {"allowForSession", true}, {"paths", {"/a", "/b"}}, {"toolCallID", "call-8"}}},
      {"plan acceptance", [](auto& r) { r.SendPlanAcceptance(true, "ship it", true); }, "environment.planAccept",
       {{"accepted", true}, {"feedback", "ship it"}, {"clearWindow", true}}},
      {"plan mode", [](auto& r) { r.SendPlanModeConfirmation(false); }, "environment.planConfirm",
       {{"accepted", false}}},
      {"secrets", [](auto& r) { r.SendSecretResponse("call-9", {{"API_KEY", "v"}}, false); },
       "environment.secretResponse", {{"requestId", "call-9"}, {"secrets", {{"API_KEY", "v"}}}, {"cancelled", false}}},
      {"manual mode", [](auto& r) { r.SetMode("manual"); }, "environment.setMode", {{"mode", "chat"}}},
      {"plan mode setting", [](auto& r) { r.SetMode("plan"); }, "environment.setMode", {{"mode", "plan"}}},
      {"unknown mode", [](auto& r) { r.SetMode("fast"); }, "environment.setMode", {{"mode", ""}}},
      {"mode while not connected", [](auto& r) { r.SetMode("auto"); }, "", nullptr, false},
      {"model", [](auto& r) { r.SetModel("gpt-x"); }, "environment.setModel", {{"model", "gpt-x"}}},
      {"model while not connected", [](auto& r) { r.SetModel("gpt-x"); }, "", nullptr, false},
      {"effort", [](auto& r) { r.SetReasoningEffort("high"); }, "environment.setReasoningEffort",
       {{"effort", "high"}}},
      {"prompt id", [](auto& r) { r.SetSystemPromptID("vexil"); }, "", nullptr},
      {"settings a remote run ignores",
       [](auto& r) {
         // These share one row because none of them may send: a request from any one fails it.
         r.SetAutoAcceptPlans(true);
         r.SetExperienceMode("workflow");
         r.SetMultiPlanEnabled(true);
         r.SetNativeToolSearchEnabled(true);
         r.SetSessionTitle("t");
         r.SetShell("/bin/sh");
         r.LoadConversation(nullptr);
       },
       "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteRig rig;
    rig.client->connected = c.connected;
    c.call(rig.runner);
    auto sent = rig.client->Take();
    if (c.method.empty()) {
      // The message after the check is evaluated only when the check fails, so front() is not
      // called on an empty list.
      EXPECT_TRUE(sent.empty()) << sent.front().method;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(sent[0].params.dump(), c.params.dump());
  }

  // A prompt id and a questionnaire answer add nothing to the request record, so they are checked
  // through what the client keeps. The two blank results below give the 2 in the recorded pair.
  RemoteRig rig;
  rig.runner.SetMode("swarm");
  rig.runner.SetSystemPromptID("vexil-2");
  EXPECT_EQ(rig.client->storedMode(), "swarm");
  EXPECT_EQ(rig.client->storedSystemPromptID(), "vexil-2");
  rig.runner.SendQuestionnaireResponse({agent::QuestionnaireResult{}, agent::QuestionnaireResult{}}, "call-q");
  ASSERT_EQ(rig.client->Questionnaires().size(), 1u);
  EXPECT_EQ(rig.client->Questionnaires()[0], (std::pair<size_t, std::string>{2, "call-q"}));
}

TEST(RemoteDesktopRunnerTest, FixedFailuresAndEmptyAnswers) {
  RemoteRig rig;
  auto ctx = base::Context::Background();
  auto lsp = rig.runner.RestartLSP(ctx);
  // ASSERT rather than EXPECT, because error() may only be read on a failed result.
  ASSERT_FALSE(lsp);
  EXPECT_EQ(lsp.error().Message(), "lsp restart unavailable for remote runtime");
  auto summary = rig.runner.GenerateToolBlockSummary(ctx, "a", "b");
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().Message(), "tool block summary unavailable for remote runtime");
  EXPECT_TRUE(rig.runner.ToolInventory().empty());
  EXPECT_TRUE(rig.runner.MCPStatus().empty());
  EXPECT_FALSE(rig.runner.SnapshotConversation().has_value());
  EXPECT_EQ(rig.runner.LSPManager(), nullptr);
  EXPECT_FALSE(rig.runner.PopLastAssistantTurn());
  EXPECT_FALSE(rig.runner.GetAutoAcceptPlans());
  EXPECT_FALSE(rig.runner.GetMultiPlanEnabled());
  EXPECT_TRUE(rig.runner.ReloadMCPServers(ctx).has_value());
  auto counts = rig.runner.ForceCompaction(ctx);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->messages_before, 10);
  EXPECT_EQ(counts->tokens_after, 300);
  auto read = rig.runner.ReadFromTerminal("term-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->output, "out");
  // None of the calls above may leave a request behind, not even the compaction and the terminal
  // read, which the client answers through methods of their own.
  EXPECT_TRUE(rig.client->Take().empty());
  // Before any start there is no queue: the wait ends at once.
  auto none = rig.runner.WaitForEvent();
  // The end of the events differs from a failure: the result succeeds and the optional inside it
  // is empty.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Follows one queue through changes of thread: numbers 1 and 2 on th-1, 3 after a reset to the
// same thread, then 1 again on th-2.
TEST(RemoteDesktopRunnerTest, EventsAreStampedNumberedAndRestartedWithANewThread) {
  RemoteRig rig;
  ASSERT_TRUE(rig.runner.Start("go", {}, "manual").has_value());
  auto sent = rig.client->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "environment.start");
  EXPECT_TRUE(rig.runner.IsRunning());
  // The resets further down do not replace this queue, so later pushes to it still reach the
  // runner.
  auto queue = rig.client->currentQueue();
  ASSERT_NE(queue, nullptr);

  auto next = [&] {
    auto r = rig.runner.WaitForEvent();
    EXPECT_TRUE(r && r->has_value());
    // A blank event stands in after a failed check, so the test goes on to its other checks
    // instead of reading an empty result.
    return r && *r ? **r : bridge::DesktopEvent{};
  };
  // Deltas piling up while nobody waits arrive merged (only once two wait).
  queue->push(TextDelta("a"));
  // "b" arrives while only "a" waits and is queued apart; "c" finds two waiting and joins "b".
  // Three pushes thus give two events, and since numbers are given on reading, "bc" is number 2.
  queue->push(TextDelta("b"));
  queue->push(TextDelta("c"));
  auto first = next();
  EXPECT_EQ(first.TextDelta, "a");
  EXPECT_EQ(first.EventSeq, 1u);
  EXPECT_EQ(first.EventTS, 1700000000123);
  EXPECT_EQ(first.WorkspaceID, "ws-1");
  EXPECT_EQ(first.ThreadID, "th-1");
  auto second = next();
  EXPECT_EQ(second.TextDelta, "bc");
  EXPECT_EQ(second.EventSeq, 2u);

  // The id is trimmed before it is compared, so " th-1 " equals the stored id and the count goes
  // on.
  ASSERT_TRUE(rig.runner.ResetSession(" th-1 ", "/ignored").has_value());
  queue->push(TextDelta("d"));
  EXPECT_EQ(next().EventSeq, 3u) << "the same thread continues its numbers";

  ASSERT_TRUE(rig.runner.ResetSession("th-2", "").has_value());
  rig.runner.SetWorkspaceID(" ws-2 ");
  // Stamps are taken when the event is read, with the ids in force at that moment.
  queue->push(TextDelta("e"));
  auto renamed = next();
  EXPECT_EQ(renamed.EventSeq, 1u);
  EXPECT_EQ(renamed.ThreadID, "th-2");
  EXPECT_EQ(renamed.WorkspaceID, "ws-2");

  // No error was set on this queue, so its end comes as an empty optional, not as a failure.
  queue->finish();
  auto end = rig.runner.WaitForEvent();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

// The same error comes out twice: from Start, which runs the deferred action at once, and from
// WaitForEvent, which reads the queue that action ended. A loop that only waits for events
// therefore learns of the failure too.
TEST(RemoteDesktopRunnerTest, AStartWithoutCredentialsFailsAndTheWaitEndsWithItsError) {
  RemoteRig rig;
  rig.client->signedIn = false;
  auto started = rig.runner.Start("go", {}, "auto");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "not logged in: run `vorlan login` first");
  EXPECT_FALSE(rig.runner.IsRunning());
  auto waited = rig.runner.WaitForEvent();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), started.error().Message());
}

// One thread renames while the other reads events. Which id an event gets depends on timing, so
// each is checked against the three possible ids, and the sequence numbers, which restart at
// unpredictable points, are not compared.
TEST(RemoteDesktopRunnerTest, IdsAndNumbersAreSafeAcrossTasks) {
  RemoteRig rig;
  ASSERT_TRUE(rig.runner.Start("go", {}, "auto").has_value());
  auto queue = rig.client->currentQueue();
  std::thread renamer([&] {
    // Alternating the two ids makes each call a real change, th-b first, so each one restarts the
    // numbers.
    for (int i = 0; i < 200; ++i) rig.runner.SetThreadID(i % 2 ? "th-a" : "th-b");
  });
  for (int i = 0; i < 200; ++i) {
    agent::StreamEvent ev;
    // Not a text delta, so nothing is merged and 200 pushes must give 200 events.
    ev.Type = "tool_call";
    queue->push(ev);
  }
  // The read loop stops only at the end of the queue. Events already queued are still handed out
  // before that end.
  queue->finish();
  int got = 0;
  while (true) {
    auto r = rig.runner.WaitForEvent();
    ASSERT_TRUE(r);
    if (!*r) break;
    EXPECT_TRUE((*r)->ThreadID == "th-1" || (*r)->ThreadID == "th-a" || (*r)->ThreadID == "th-b");
    ++got;
  }
  // The thread uses rig by reference, so it has to finish before rig is destroyed.
  renamer.join();
  EXPECT_EQ(got, 200);
}

}  // namespace
}  // namespace vorlan::desktop::app
