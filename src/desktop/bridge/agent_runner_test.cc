#include "desktop/bridge/agent_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent_testing.h"
#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_test_home.h"
#include "agent/testing/scripted_model.h"
#include "base/clock.h"
#include "base/gostr.h"
#include "config/config.h"
#include "context/context.h"
#include "testing/eventually.h"
#include "testing/responses_fake.h"

namespace vorlan::desktop::bridge {
namespace {

namespace st = vorlan::agent::testing;
using steady = std::chrono::steady_clock;

// The runner's clock where pacing is checked: time stands still except when
// the runner waits or the test moves it, and each wait moves it by exactly
// what was asked for. The waits are recorded, so a test reads the pacing off
// them and off the delivery stamps, never off the wall clock.
class SteppingClock final : public base::Clock {
 public:
  // A whole second, so the millisecond stamps are exact.
  SteppingClock() : fake_(base::TimePoint(std::chrono::seconds(1'700'000'000))) {}
  base::TimePoint Now() const override { return fake_.Now(); }
  std::shared_ptr<base::TimerHandle> AfterFunc(base::Duration d, std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    auto timer = fake_.AfterFunc(d, std::move(fn));
    fake_.Advance(d);
    return timer;
  }
  void Advance(base::Duration d) { fake_.Advance(d); }
  // The waits asked for since the last call.
  std::vector<base::Duration> TakeWaits() {
    std::lock_guard lock(mu_);
    return std::exchange(waits_, {});
  }

 private:
  base::FakeClock fake_;
  std::mutex mu_;
  std::vector<base::Duration> waits_;  // guarded by mu_
};

constexpr base::Duration kSpacing = std::chrono::milliseconds(14);

// The real agent on the loopback gateway, driven by one runner.
struct RunnerRig {
  // interactive: the agent talks to a user (plan mode then offers the
  // question tool). clock: the runner's (null: the real one).
  explicit RunnerRig(bool interactive = false, std::shared_ptr<base::Clock> clock = nullptr)
      : fake([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }) {
    EXPECT_TRUE(fake.Start().has_value());
    home.AuthJSON(R"({"token": "tok-runner"})");
    agent = agent::New(home.Workspace(), home.Load(),
                       {agent::WithBaseURL(fake.base_url()), agent::WithSkipMCP(true),
                        agent::WithAppContext(context::NewContext()), agent::WithInteractiveMode(interactive)});
    agent::AgentTestPeer::QuietForTests(*agent);
    runner = std::make_unique<AgentRunner>(agent, std::move(clock));
    runner->SetSystemPromptID("vexil");
    runner->SetWorkspaceID(" ws-1 ");
    runner->SetThreadID("th-1");
  }
  ~RunnerRig() {
    runner.reset();
    agent->Close();
  }
  // Entering plan mode names the plan file with one request of its own,
  // which comes before the run's: its answer, a json fence.
  void PushPlanNaming(const std::string& filename) {
    auto naming = vorlan::testing::ResponseObject(
        "resp_name", "completed",
        vorlan::testing::Json::array(
            {vorlan::testing::MessageItem("msg_n", "```json\n{\"filename\": \"" + filename + "\"}\n```")}),
        vorlan::testing::UsageObject(1, 0, 1, 0));
    fake.PushReply(vorlan::testing::Reply::Json(200, nlohmann::json::parse(naming.dump())));
  }

  struct Delivered {
    DesktopEvent ev;
  };
  // Every event of the current run, and the end's error ("" for none).
  std::vector<Delivered> Drain(std::string* endErr) {
    std::vector<Delivered> out;
    while (true) {
      auto r = runner->WaitForEvent();
      if (!r) {
        *endErr = r.error().Message();
        return out;
      }
      if (!*r) {
        endErr->clear();
        return out;
      }
      out.push_back({std::move(**r)});
    }
  }

  // Reads the run's events up to the text delta text; false when the run
  // ends or fails first.
  bool ReadUntilText(const std::string& text) {
    while (true) {
      auto r = runner->WaitForEvent();
      if (!r || !r->has_value()) return false;
      if ((*r)->TextDelta == text) return true;
    }
  }

  agent::FakeHome home;
  vorlan::testing::ResponsesFake fake;
  agent::AgentPtr agent;
  std::unique_ptr<AgentRunner> runner;
};

TEST(DesktopAgentRunnerTest, WithoutAnAgentOrARun) {
  auto clock = std::make_shared<SteppingClock>();
  AgentRunner r(nullptr, clock);
  // Before any run there is nothing to wait for: the answer is none, and no
  // pacing wait is asked for on the way.
  auto ev = r.WaitForEvent();
  ASSERT_TRUE(ev.has_value());
  EXPECT_FALSE(ev->has_value());
  EXPECT_TRUE(clock->TakeWaits().empty());
  auto started = r.Start("hi", {}, "auto");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "agent is not configured");
  EXPECT_FALSE(r.IsRunning());
  auto reset = r.ResetSession("s", "/tmp");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().Message(), "agent is not configured");
  r.SetMode("plan");
  EXPECT_EQ(r.GetMode(), "plan");
}

TEST(DesktopAgentRunnerTest, DeltasArePacedStampedAndNumbered) {
  auto clock = std::make_shared<SteppingClock>();
  RunnerRig rig(false, clock);
  std::vector<std::string> deltas;
  std::string want;
  for (int i = 0; i < 200; ++i) {
    deltas.push_back("d" + std::to_string(i) + " ");
    want += deltas.back();
  }
  st::ScriptedReply("resp_1").TextDeltas(deltas).Usage(10, 200).PushTo(rig.fake);
  const int64_t startMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().time_since_epoch()).count();
  ASSERT_TRUE(rig.runner->Start("hello", {}, "auto").has_value());
  std::string endErr;
  auto got = rig.Drain(&endErr);
  EXPECT_EQ(endErr, "");
  EXPECT_FALSE(rig.runner->IsRunning());

  // The clock moved only by the runner's waits: one full spacing before
  // every delta but the first, nothing for any other type.
  auto waits = clock->TakeWaits();
  EXPECT_EQ(waits.size(), 199u);
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i], kSpacing) << "wait " << i;

  std::string joined;
  int count = 0;
  std::optional<int64_t> lastDeltaTS;
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& d = got[i];
    EXPECT_EQ(d.ev.EventSeq, i + 1);
    EXPECT_EQ(d.ev.WorkspaceID, "ws-1");
    EXPECT_EQ(d.ev.ThreadID, "th-1");
    EXPECT_GE(d.ev.EventTS, startMs);
    if (d.ev.Type != "text_delta") continue;
    // Stamped at delivery: the first delta at once, each later one a
    // spacing after the one before.
    if (!lastDeltaTS) {
      EXPECT_EQ(d.ev.EventTS, startMs) << "the first delta was held";
    } else {
      EXPECT_EQ(d.ev.EventTS - *lastDeltaTS, 14) << "delta " << count;
    }
    lastDeltaTS = d.ev.EventTS;
    joined += d.ev.TextDelta;
    ++count;
  }
  EXPECT_EQ(count, 200);
  EXPECT_EQ(joined, want);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().ev.Type, "complete");

  // A second run continues the numbers; another thread id restarts them,
  // the same id does not.
  st::ScriptedReply("resp_2").Text("again").PushTo(rig.fake);
  ASSERT_TRUE(rig.runner->Start("more", {}, "auto").has_value());
  auto second = rig.Drain(&endErr);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front().ev.EventSeq, got.size() + 1);
  // A new run's first delta is not paced from the last run's.
  EXPECT_TRUE(clock->TakeWaits().empty());

  rig.runner->SetThreadID("th-1");
  st::ScriptedReply("resp_3").Text("same").PushTo(rig.fake);
  ASSERT_TRUE(rig.runner->Start("same", {}, "auto").has_value());
  auto third = rig.Drain(&endErr);
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(third.front().ev.EventSeq, got.size() + second.size() + 1);

  rig.runner->SetThreadID("th-2");
  st::ScriptedReply("resp_4").Text("other").PushTo(rig.fake);
  ASSERT_TRUE(rig.runner->Start("other", {}, "auto").has_value());
  auto fourth = rig.Drain(&endErr);
  ASSERT_FALSE(fourth.empty());
  EXPECT_EQ(fourth.front().ev.EventSeq, 1u);
  EXPECT_EQ(fourth.front().ev.ThreadID, "th-2");

  ASSERT_TRUE(rig.runner->ResetSession("sess-9", "").has_value());
  st::ScriptedReply("resp_5").Text("reset").PushTo(rig.fake);
  ASSERT_TRUE(rig.runner->Start("reset", {}, "auto").has_value());
  auto fifth = rig.Drain(&endErr);
  ASSERT_FALSE(fifth.empty());
  EXPECT_EQ(fifth.front().ev.EventSeq, 1u);
}

TEST(DesktopAgentRunnerTest, AHeldRunRefusesASecondStartAndEndsOnCancel) {
  RunnerRig rig;
  st::ScriptGate gate;
  st::ScriptedReply("resp_1").Text("before").Gate(gate).Text("after").PushTo(rig.fake);
  ASSERT_TRUE(rig.runner->Start("hold", {}, "auto").has_value());
  // The stream is held after "before": read up to it.
  bool sawBefore = false;
  while (!sawBefore) {
    auto r = rig.runner->WaitForEvent();
    ASSERT_TRUE(r.has_value() && r->has_value());
    sawBefore = (*r)->TextDelta == "before";
  }
  EXPECT_TRUE(rig.runner->IsRunning());
  auto again = rig.runner->Start("again", {}, "auto");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "agent is already running");
  auto reset = rig.runner->ResetSession("s", "");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().Message(), "cannot reset session while agent is running");
  EXPECT_TRUE(rig.runner->IsRunning());

  rig.runner->Cancel();
  std::string endErr;
  auto got = rig.Drain(&endErr);
  for (const auto& d : got) EXPECT_NE(d.ev.TextDelta, "after");
  EXPECT_FALSE(rig.runner->IsRunning());
  gate.Open();
}

// A new conversation's title is asked for beside its first turn and may
// come after the answer: the run ends only once it has come, so the title is
// one of the run's events (the window saves and lists the thread under it).
// Stop ends a run whose title does not come.
TEST(DesktopAgentRunnerTest, ARunEndsAfterItsTitleAndStopDoesNotWaitForIt) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "answered");
    RunnerRig rig;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    agent::AgentTestPeer::TitleFrom(*rig.agent, [released](const base::Context&, const std::string&,
                                                           const std::string&) -> base::Result<std::string> {
      released.wait();
      return std::string("Named late");
    });
    st::ScriptedReply("resp_1").Text("the answer").PushTo(rig.fake);
    ASSERT_TRUE(rig.runner->Start("name me", {}, "auto").has_value());
    ASSERT_TRUE(rig.ReadUntilText("the answer"));
    // The title comes only after the agent's run is over.
    ASSERT_TRUE(vorlan::testing::Eventually([&] { return !agent::AgentTestPeer::InRun(*rig.agent); }));
    if (stop) rig.runner->Cancel();
    else release.set_value();
    std::string endErr;
    int titles = 0;
    for (const auto& d : rig.Drain(&endErr)) {
      if (d.ev.Type != "session_title_updated") continue;
      ++titles;
      EXPECT_EQ(d.ev.SessionTitle, "Named late");
    }
    EXPECT_EQ(titles, stop ? 0 : 1);
    EXPECT_FALSE(rig.runner->IsRunning());
    if (stop) release.set_value();
  }
}

TEST(DesktopAgentRunnerTest, AFailedRequestDeliversItsEventsThenTheError) {
  RunnerRig rig;
  st::ScriptedReply::Failing(st::BadRequest("no such model")).PushTo(rig.fake);
  ASSERT_TRUE(rig.runner->Start("fail", {}, "auto").has_value());
  std::string endErr;
  auto got = rig.Drain(&endErr);
  EXPECT_NE(endErr.find("no such model"), std::string::npos) << endErr;
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().ev.EventSeq, 1u);
}

// What the queue events of a run said, in order: each list as "id=message"
// texts, the returned list last.
struct QueueEvents {
  std::vector<std::vector<std::string>> changed;
  std::vector<std::string> changedIDs;  // "nudge_id" of each change ("" for a replacement)
  std::optional<std::vector<std::string>> returned;
  std::vector<DesktopEvent> inserted;
};

std::vector<std::string> Listed(const std::vector<QueuedNudgeView>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(n.ID + "=" + n.Message);
  return out;
}

QueueEvents QueueEventsOf(const std::vector<RunnerRig::Delivered>& got) {
  QueueEvents q;
  for (const auto& d : got) {
    if (d.ev.Type == kQueuedNudgesChanged) {
      q.changed.push_back(Listed(d.ev.QueuedNudges));
      q.changedIDs.push_back(d.ev.NudgeID);
    } else if (d.ev.Type == kQueuedNudgesReturned) {
      EXPECT_FALSE(q.returned) << "returned twice";
      q.returned = Listed(d.ev.QueuedNudges);
    } else if (d.ev.Type == "nudge_inserted") {
      q.inserted.push_back(d.ev);
    }
  }
  return q;
}

// Prompts sent while the run goes are listed with their ids, the window's
// edit replaces them, and a run that stops or fails before taking them in
// gives them back, leaving the queue empty.
TEST(DesktopAgentRunnerTest, QueuedPromptsComeBackWhenTheRunStopsOrFails) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the run fails" : "the run is stopped");
    RunnerRig rig;
    st::ScriptGate gate;
    auto reply = st::ScriptedReply("resp_1").Text("before").Gate(gate);
    if (fail) reply.FailAfterEvents(st::BadRequest("the stream broke"));
    else reply.Text("after");
    reply.PushTo(rig.fake);
    ASSERT_TRUE(rig.runner->Start("go", {}, "auto").has_value());
    ASSERT_TRUE(rig.ReadUntilText("before"));
    rig.runner->QueueNudge("  first  ", {});
    rig.runner->QueueNudge("second", {"data:image/png;base64,AA=="});
    rig.runner->QueueNudge("   ", {});  // nothing to queue
    const auto queued = rig.agent->Nudges().QueuedUserNudges();
    ASSERT_EQ(queued.size(), 2u);
    const std::string first = queued[0].ID, second = queued[1].ID;
    EXPECT_TRUE(first.starts_with("nudge_")) << first;
    EXPECT_NE(first, second);
    rig.runner->SetQueuedUserNudges({{second, "second, edited", {}}});
    if (fail) gate.Open();
    else rig.runner->Cancel();
    std::string endErr;
    const QueueEvents q = QueueEventsOf(rig.Drain(&endErr));
    gate.Open();
    if (fail) EXPECT_NE(endErr.find("the stream broke"), std::string::npos) << endErr;
    const std::vector<std::vector<std::string>> wantChanged = {
        {first + "=first"}, {first + "=first", second + "=second"}, {second + "=second, edited"}};
    EXPECT_EQ(q.changed, wantChanged);
    EXPECT_EQ(q.changedIDs, (std::vector<std::string>{first, second, ""}));
    ASSERT_TRUE(q.returned);
    EXPECT_EQ(*q.returned, std::vector<std::string>{second + "=second, edited"});
    EXPECT_TRUE(q.inserted.empty());
    EXPECT_TRUE(rig.agent->Nudges().QueuedUserNudges().empty());
  }
}

// A queued prompt is taken in at the turn's end as the user's own message,
// named by its id; an edit that arrives after that never queues it again.
TEST(DesktopAgentRunnerTest, AQueuedPromptIsTakenInOnceAsTheUsersMessage) {
  RunnerRig rig;
  st::ScriptGate gate;
  st::ScriptedReply("resp_1").Text("before").Gate(gate).Text(" and after").PushTo(rig.fake);
  st::ScriptedReply("resp_2").Text("done").PushTo(rig.fake);
  ASSERT_TRUE(rig.runner->Start("go", {}, "auto").has_value());
  ASSERT_TRUE(rig.ReadUntilText("before"));
  rig.runner->QueueNudge("also rename it", {});
  const std::string id = rig.agent->Nudges().QueuedUserNudges().at(0).ID;
  gate.Open();
  std::string endErr;
  const QueueEvents q = QueueEventsOf(rig.Drain(&endErr));
  EXPECT_EQ(endErr, "");
  ASSERT_EQ(q.inserted.size(), 1u);
  EXPECT_EQ(q.inserted[0].NudgeID, id);
  EXPECT_EQ(q.inserted[0].NudgeMessage, "also rename it");
  EXPECT_FALSE(q.returned);
  // The second turn's request carries it as a user message of its own.
  const auto bodies = rig.fake.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  bool asUser = false;
  for (const auto& item : bodies[1]["input"]) {
    if (!item.is_object() || item.value("role", "") != "user") continue;
    const auto& content = item["content"];
    if (content.is_string()) asUser |= content == "also rename it";
    if (!content.is_array()) continue;
    for (const auto& part : content) asUser |= part.is_object() && part.value("text", "") == "also rename it";
  }
  EXPECT_TRUE(asUser) << bodies[1].dump();
  rig.runner->SetQueuedUserNudges({{id, "also rename it, please", {}}});
  EXPECT_TRUE(rig.agent->Nudges().QueuedUserNudges().empty());
}

TEST(DesktopAgentRunnerTest, PlanModeFollowsTheMode) {
  RunnerRig rig;
  rig.runner->SetMode("plan");
  EXPECT_TRUE(rig.agent->Plan().Active());
  EXPECT_EQ(rig.agent->Plan().CurrentPlanFile(), "");
  rig.runner->SetMode("auto");
  EXPECT_FALSE(rig.agent->Plan().Active());
}

}  // namespace
}  // namespace vorlan::desktop::bridge

namespace vorlan::desktop::bridge {
namespace {

TEST(DesktopAgentRunnerTest, StartInPlanModeDeliversTheEntry) {
  RunnerRig rig;
  rig.PushPlanNaming("plan it");
  st::ScriptedReply("resp_1").Text("planning").PushTo(rig.fake);
  ASSERT_TRUE(rig.runner->Start("plan it", {}, "plan").has_value());
  std::string endErr;
  auto got = rig.Drain(&endErr);
  EXPECT_EQ(endErr, "");
  std::string planFile;
  for (const auto& d : got) {
    if (d.ev.Type == "plan_mode_entered") planFile = d.ev.PlanFile;
  }
  EXPECT_EQ(planFile.rfind(rig.home.Dir() + "/.vorlan/", 0), 0u) << planFile;
  EXPECT_EQ(std::filesystem::path(planFile).filename().string().substr(0, 8), "plan-it-") << planFile;
  EXPECT_TRUE(std::filesystem::is_regular_file(planFile)) << planFile;
  EXPECT_TRUE(rig.agent->Plan().Active());
  EXPECT_EQ(rig.runner->GetMode(), "plan");
}

TEST(DesktopAgentRunnerTest, TerminalPassesThroughToARealShell) {
  RunnerRig rig;
  auto id = rig.runner->StartInteractiveTerminal();
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ASSERT_FALSE(id->empty());
  ASSERT_TRUE(rig.runner->WriteToTerminal(*id, "echo hi\r").has_value());
  std::string seen;
  std::string failed;
  vorlan::testing::Eventually([&] {
    auto out = rig.runner->ReadFromTerminal(*id);
    if (!out) failed = out.error().Message();
    else seen += out->output;
    return !failed.empty() || seen.find("hi\r\n") != std::string::npos || seen.find("hi\n") != std::string::npos;
  });
  ASSERT_EQ(failed, "");
  EXPECT_NE(seen.find("hi"), std::string::npos) << seen;

  AgentRunner none(nullptr);
  auto noneID = none.StartInteractiveTerminal();
  ASSERT_TRUE(noneID.has_value());
  EXPECT_EQ(*noneID, "");
  EXPECT_TRUE(none.WriteToTerminal("x", "y").has_value());
  auto noneRead = none.ReadFromTerminal("x");
  ASSERT_TRUE(noneRead.has_value());
  EXPECT_EQ(noneRead->output, "");
}

}  // namespace
}  // namespace vorlan::desktop::bridge

namespace vorlan::desktop::bridge {
namespace {

TEST(DesktopAgentRunnerTest, LoadConversationRestartsNumbersOnlyForAPromptID) {
  RunnerRig rig;
  std::string endErr;
  st::ScriptedReply("resp_1").Text("one").PushTo(rig.fake);
  ASSERT_TRUE(rig.runner->Start("one", {}, "auto").has_value());
  auto first = rig.Drain(&endErr);
  ASSERT_FALSE(first.empty());

  auto snap = rig.runner->SnapshotConversation();
  ASSERT_TRUE(snap.has_value());
  agent::WindowSavePayload plain = *snap;
  plain.SystemPromptID = "  ";
  rig.runner->LoadConversation(&plain);
  st::ScriptedReply("resp_2").Text("two").PushTo(rig.fake);
  ASSERT_TRUE(rig.runner->Start("two", {}, "auto").has_value());
  auto second = rig.Drain(&endErr);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front().ev.EventSeq, first.size() + 1);

  agent::WindowSavePayload named = *snap;
  named.SystemPromptID = "vexil";
  rig.runner->LoadConversation(&named);
  st::ScriptedReply("resp_3").Text("three").PushTo(rig.fake);
  ASSERT_TRUE(rig.runner->Start("three", {}, "auto").has_value());
  auto third = rig.Drain(&endErr);
  EXPECT_EQ(endErr, "");
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(third.front().ev.EventSeq, 1u);

  AgentRunner none(nullptr);
  EXPECT_FALSE(none.SnapshotConversation().has_value());
  EXPECT_FALSE(none.GetAutoAcceptPlans());
  rig.runner->SetAutoAcceptPlans(true);
  EXPECT_TRUE(rig.runner->GetAutoAcceptPlans());
}

}  // namespace
}  // namespace vorlan::desktop::bridge

namespace vorlan::desktop::bridge {
namespace {

TEST(DesktopAgentRunnerTest, ForwardingDefaultsWithoutAnAgent) {
  AgentRunner none(nullptr);
  auto ctx = base::Context::Background();
  EXPECT_EQ(none.ReasoningEffort(), "low");
  EXPECT_TRUE(none.ToolInventory().empty());
  EXPECT_FALSE(none.PopLastAssistantTurn());
  EXPECT_EQ(none.SessionID(), "");
  auto counts = none.ForceCompaction(ctx);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->messages_before + counts->messages_after + counts->tokens_before + counts->tokens_after, 0);
  EXPECT_TRUE(none.ReloadMCPServers(ctx).has_value());
  EXPECT_EQ(none.LSPManager(), nullptr);
  EXPECT_TRUE(none.RestartLSP(ctx).has_value());
  auto plan = none.CreatePlanFile(ctx, "p");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(*plan, "");
  EXPECT_EQ(none.GetPlanFilesContext(), "");
  none.SetCurrentPlanFile("/x");
  EXPECT_EQ(none.GetCurrentPlanFile(), "");
  EXPECT_TRUE(none.ResizeTerminal("t", 80, 24).has_value());
  // The rest do nothing and must not fail.
  none.SetModel("m");
  none.SetShell("/bin/sh");
  none.SetNativeToolSearchEnabled(true);
  none.SetReasoningEffort("high");
  none.ClearConversation();
  none.QueueNudge("n", {});
  none.SetQueuedUserNudges({});
  none.SendPlanModeConfirmation(true);
  none.SendPlanAcceptance(true, "", false);
  none.SendSecretResponse("fc", {}, true);
  none.SendConfirmation(true, "fc");
  none.SendExternalAccessConfirmation(true, false, {}, "fc");
  none.SendQuestionnaireResponse({}, "fc");
  none.Cancel();
  none.SetExperienceMode("");
  none.SetSessionTitle("t");
  none.LoadConversation(nullptr);

  // The multi-plan settings are the runner's own, three slots.
  none.SetMultiPlanEnabled(true);
  EXPECT_TRUE(none.GetMultiPlanEnabled());
  none.SetMultiPlanModelOverride(2, MultiPlanModel{"m3", "Model 3", "p"});
  none.SetMultiPlanModelOverride(3, MultiPlanModel{"bad", "", ""});
  none.SetMultiPlanModelOverride(-1, MultiPlanModel{"bad", "", ""});
  auto slots = none.MultiPlanModelOverrides();
  EXPECT_FALSE(slots[0] || slots[1]);
  ASSERT_TRUE(slots[2]);
  EXPECT_EQ(slots[2]->ID, "m3");
  none.SetMultiPlanModelOverride(2, std::nullopt);
  EXPECT_FALSE(none.MultiPlanModelOverrides()[2]);
}

}  // namespace
}  // namespace vorlan::desktop::bridge

namespace vorlan::desktop::bridge {
namespace {

TEST(DesktopAgentRunnerTest, ManualModeRunsACallOnlyForItsOwnAnswer) {
  RunnerRig rig;
  const std::string marker = rig.home.Workspace() + "/ran.txt";
  st::ScriptedReply("resp_1").FunctionCall("call_1", "shell", R"({"command":"touch ran.txt"})").PushTo(rig.fake);
  st::ScriptedReply("resp_2").Text("done").PushTo(rig.fake);
  ASSERT_TRUE(rig.runner->Start("run it", {}, "manual").has_value());
  bool asked = false;
  std::string endErr;
  while (true) {
    auto r = rig.runner->WaitForEvent();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    if (!*r) break;
    if ((*r)->Type != "tool_confirmation_needed") continue;
    asked = true;
    ASSERT_FALSE((*r)->ToolCallID.empty());
    rig.runner->SendConfirmation(true, "call_other");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(rig.runner->IsRunning());
    rig.runner->SendConfirmation(true, (*r)->ToolCallID);
  }
  EXPECT_TRUE(asked);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace vorlan::desktop::bridge

namespace vorlan::desktop::bridge {
namespace {

TEST(DesktopAgentRunnerTest, LeavingPlanModeDuringARun) {
  RunnerRig rig;
  st::ScriptGate gate;
  rig.PushPlanNaming("leaving plan mode");
  st::ScriptedReply("resp_1").Text("thinking").Gate(gate).Text("more").PushTo(rig.fake);
  ASSERT_TRUE(rig.runner->Start("plan", {}, "plan").has_value());
  bool held = false;
  while (!held) {
    auto r = rig.runner->WaitForEvent();
    ASSERT_TRUE(r.has_value() && r->has_value());
    held = (*r)->TextDelta == "thinking";
  }
  EXPECT_TRUE(rig.agent->Plan().Active());
  rig.runner->SetMode("auto");
  EXPECT_FALSE(rig.agent->Plan().Active());
  EXPECT_EQ(rig.runner->GetMode(), "auto");
  gate.Open();
  std::string endErr;
  rig.Drain(&endErr);
  EXPECT_EQ(endErr, "");
}

}  // namespace
}  // namespace vorlan::desktop::bridge

namespace vorlan::desktop::bridge {
namespace {

TEST(DesktopAgentRunnerTest, AToolBlockSummaryIsTheAgentsSideCall) {
  RunnerRig rig;
  rig.fake.PushReply(vorlan::testing::Reply::Json(
      200, {{"id", "resp_sum"},
            {"object", "response"},
            {"status", "completed"},
            {"model", "title"},
            {"output",
             {{{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"name", "summarize_tool_calls"},
               {"arguments", R"({"summary": "Read and patched the lexer"})"}, {"status", "completed"}}}}}));
  app::desktopRunner& r = *rig.runner;
  auto summary = r.GenerateToolBlockSummary(base::Context::Background(), "Summarise.", "read lexer.c; patched lexer.c");
  ASSERT_TRUE(summary.has_value()) << summary.error().Message();
  EXPECT_EQ(*summary, "Read and patched the lexer");
  auto bodies = rig.fake.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["tool_choice"]["name"], "summarize_tool_calls");
  AgentRunner none(nullptr);
  EXPECT_EQ(none.GenerateToolBlockSummary(base::Context::Background(), "x", "y").value_or("?"), "");
}

TEST(DesktopAgentRunnerTest, MCPServersReachTheAgentConfiguration) {
  RunnerRig rig;
  app::desktopRunner& r = *rig.runner;
  config::MCPServerMap servers;
  servers["files"].Command = "mcp-files";
  r.SetMCPServers(servers);
  ASSERT_TRUE(rig.agent->Config()->Properties->MCP.Servers.has_value());
  EXPECT_EQ(rig.agent->Config()->Properties->MCP.Servers->count("files"), 1u);
  r.SetMCPServers({});
  EXPECT_TRUE(rig.agent->Config()->Properties->MCP.Servers->empty());
  EXPECT_TRUE(r.MCPStatus().empty());
  AgentRunner none(nullptr);
  none.SetMCPServers(servers);
  EXPECT_TRUE(none.MCPStatus().empty());
}

}  // namespace
}  // namespace vorlan::desktop::bridge

namespace vorlan::desktop::bridge {
namespace {

bool IsPacedType(const std::string& type) {
  return type == "text_delta" || type == "reasoning_delta" || type == "tool_call_delta";
}

// A burst of text deltas, a reasoning summary and a shell call, then a final
// message: the call and its result come after the deltas, in order, and the
// other types between the deltas are neither held back by the pacing nor
// move its clock.
TEST(DesktopAgentRunnerTest, ToolCallsFollowTheDeltasAndOtherTypesAreNotPaced) {
  auto clock = std::make_shared<SteppingClock>();
  RunnerRig rig(false, clock);
  constexpr int kTextDeltas = 40;
  std::vector<std::string> deltas;
  for (int i = 0; i < kTextDeltas; ++i) deltas.push_back("t" + std::to_string(i) + " ");
  st::ScriptedReply("resp_1")
      .TextDeltas(deltas)
      .Reasoning({"think a", "think b"})
      .FunctionCall("call_1", "shell", R"({"command":"echo tool-ran"})")
      .PushTo(rig.fake);
  st::ScriptedReply("resp_2").TextDeltas({"all ", "done"}).PushTo(rig.fake);
  ASSERT_TRUE(rig.runner->Start("go", {}, "auto").has_value());

  struct Seen {
    DesktopEvent ev;
    base::Duration waited;  // what the runner waited for before handing it out
  };
  std::vector<Seen> got;
  int textDeltas = 0, reasoningDeltas = 0;
  while (true) {
    // 10 ms pass after the last text delta before the reader asks again, so
    // the type that follows is asked for well apart from that delta.
    if (!got.empty() && got.back().ev.Type == "text_delta" && textDeltas == kTextDeltas) {
      clock->Advance(std::chrono::milliseconds(10));
    }
    auto r = rig.runner->WaitForEvent();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    if (!*r) break;
    base::Duration waited{};
    for (auto w : clock->TakeWaits()) waited += w;
    got.push_back({std::move(**r), waited});
    if (got.back().ev.Type == "text_delta") ++textDeltas;
    if (got.back().ev.Type == "reasoning_delta") ++reasoningDeltas;
  }
  std::string types;
  for (const auto& s : got) types += s.ev.Type + " ";
  SCOPED_TRACE(types);
  auto firstOf = [&](const std::string& type, size_t from = 0) {
    for (size_t i = from; i < got.size(); ++i) {
      if (got[i].ev.Type == type) return i;
    }
    return got.size();
  };
  auto lastOf = [&](const std::string& type) {
    size_t at = got.size();
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i].ev.Type == type) at = i;
    }
    return at;
  };
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].ev.EventSeq, i + 1);

  // The run's order: the text burst, the call, its result, the final text.
  const size_t lastBurst = firstOf("reasoning_start") == got.size() ? got.size() : firstOf("reasoning_start");
  const size_t callStart = firstOf("tool_call_start");
  const size_t result = firstOf("tool_result");
  const size_t finalText = firstOf("text_delta", result);
  ASSERT_LT(callStart, got.size());
  ASSERT_LT(result, got.size());
  ASSERT_LT(finalText, got.size());
  EXPECT_EQ(textDeltas, kTextDeltas + 2);
  EXPECT_EQ(reasoningDeltas, 2);
  EXPECT_LT(lastBurst, callStart);
  EXPECT_LT(callStart, result);
  EXPECT_LT(result, finalText);
  EXPECT_EQ(got[callStart].ev.ToolName, "shell");
  EXPECT_FALSE(got[callStart].ev.ToolCallID.empty());
  EXPECT_EQ(got[result].ev.ToolCallID, got[callStart].ev.ToolCallID);
  EXPECT_NE(got[result].ev.ToolResult.find("tool-ran"), std::string::npos) << got[result].ev.ToolResult;
  EXPECT_EQ(got.back().ev.Type, "complete");

  // The type after the burst's last delta is asked for 10 ms after that
  // delta; the delta after it keeps its 14 ms from the last delta, not from
  // the type between.
  const size_t burstEnd = [&] {
    size_t at = 0;
    for (size_t i = 0; i < got.size() && i < callStart; ++i) {
      if (got[i].ev.Type == "text_delta") at = i;
    }
    return at;
  }();
  const size_t between = burstEnd + 1;
  ASSERT_LT(between, got.size());
  ASSERT_FALSE(IsPacedType(got[between].ev.Type));
  const size_t nextDelta = [&] {
    for (size_t i = between; i < got.size(); ++i) {
      if (IsPacedType(got[i].ev.Type)) return i;
    }
    return got.size();
  }();
  ASSERT_LT(nextDelta, got.size());
  // Paced from the last delta, the next one waits the 4 ms left; paced from
  // the type between, it would wait 14 ms.
  EXPECT_EQ(got[nextDelta].waited, std::chrono::milliseconds(4))
      << "the delta clock moved with " << got[between].ev.Type;

  // A type right after a delta, asked for at once, is not held; nor is any
  // other type that is not a delta.
  const size_t lastReasoning = lastOf("reasoning_delta");
  ASSERT_LT(lastReasoning + 1, got.size());
  ASSERT_FALSE(IsPacedType(got[lastReasoning + 1].ev.Type));
  EXPECT_EQ(got[lastReasoning + 1].waited, base::Duration::zero()) << got[lastReasoning + 1].ev.Type;
  for (const auto& seen : got) {
    if (!IsPacedType(seen.ev.Type)) {
      EXPECT_EQ(seen.waited, base::Duration::zero()) << seen.ev.Type;
    }
  }
}

// A questionnaire answer naming another call releases nothing; the call's
// own id lets it finish with the answers.
TEST(DesktopAgentRunnerTest, AQuestionnaireAnswerReleasesOnlyItsOwnCall) {
  RunnerRig rig(true);
  rig.PushPlanNaming("colour question");
  st::ScriptedReply("resp_1")
      .FunctionCall("call_q", "ask_user_question",
                    R"({"questions":[{"text":"Which colour?","options":[{"label":"blue"},{"label":"red"}]}]})")
      .PushTo(rig.fake);
  st::ScriptedReply("resp_2").Text("noted").PushTo(rig.fake);
  ASSERT_TRUE(rig.runner->Start("ask me", {}, "plan").has_value());
  bool asked = false;
  std::string result;
  while (true) {
    auto r = rig.runner->WaitForEvent();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    if (!*r) break;
    if ((*r)->Type == "tool_result") result = (*r)->ToolResult;
    if ((*r)->Type != "questionnaire_needed") continue;
    asked = true;
    ASSERT_FALSE((*r)->ToolCallID.empty());
    agent::QuestionnaireResult answer;
    answer.QuestionText = "Which colour?";
    answer.SelectedOption = "blue";
    rig.runner->SendQuestionnaireResponse({answer}, "call_other");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(rig.runner->IsRunning());
    EXPECT_EQ(rig.fake.Requests().size(), 2u) << "the call went on without its answer";
    rig.runner->SendQuestionnaireResponse({answer}, (*r)->ToolCallID);
  }
  EXPECT_TRUE(asked);
  EXPECT_NE(result.find("blue"), std::string::npos) << result;
  // The plan file's naming request, then the two turns.
  EXPECT_EQ(rig.fake.Requests().size(), 3u);
}

}  // namespace
}  // namespace vorlan::desktop::bridge

namespace vorlan::desktop::bridge {
namespace {

// The process log's lines (without their time stamps) written while f ran.
template <typename F>
std::vector<std::string> RunnerLogLines(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  const std::string text = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // "2026/12/16 08:40:00 " before each entry.
    if (line.size() > 20 && line[4] == '/' && line[13] == ':') line = line.substr(20);
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

TEST(DesktopAgentRunnerTest, TheRunnersLogLines) {
  RunnerRig rig;
  std::string endErr;
  rig.PushPlanNaming("planned");
  st::ScriptedReply("resp_1").Text("planned").PushTo(rig.fake);
  std::vector<RunnerRig::Delivered> got;
  auto lines = RunnerLogLines([&] {
    ASSERT_TRUE(rig.runner->Start("  plan it ", {}, "plan").has_value());
    got = rig.Drain(&endErr);
    rig.runner->SetMode("auto");
  });
  EXPECT_EQ(endErr, "");
  // The plan file and text the entry carried.
  std::string planFile, planLen;
  bool entered = false;
  for (const auto& d : got) {
    if (d.ev.Type != "plan_mode_entered") continue;
    entered = true;
    planFile = base::TrimSpace(d.ev.PlanFile);
    planLen = std::to_string(base::TrimSpace(d.ev.PlanContent).size());
  }
  ASSERT_TRUE(entered);
  std::vector<std::string> ours;
  for (const auto& l : lines) {
    if (l.starts_with("[desktop-bridge] ")) ours.push_back(l);
  }
  const std::vector<std::string> want = {
      "[desktop-bridge] Start prepared mode=plan in_plan=false current_plan_file= prompt_len=7",
      "[desktop-bridge] Start plan-sync pre enter in_plan=false current_plan_file=",
      "[desktop-bridge] subscribed event kind=stream type=plan_mode_entered plan_file=" + planFile +
          " plan_content_len=" + planLen,
      "[desktop-bridge] Start plan-sync post enter in_plan=true current_plan_file=" + planFile,
      "[desktop-bridge] RunStreaming begin mode=plan in_plan=true current_plan_file=" + planFile,
      "[desktop-bridge] WaitForEvent type=plan_mode_entered raw_plan_file=" + planFile +
          " converted_plan_file=" + planFile + " raw_plan_content_len=" + planLen,
      "[desktop-bridge] RunStreaming finished mode=plan",
      "[desktop-bridge] SetMode begin mode=auto running=false in_plan=true current_plan_file=" + planFile,
      "[desktop-bridge] SetMode done mode=auto in_plan=false current_plan_file=" +
          base::TrimSpace(rig.agent->Plan().CurrentPlanFile()),
  };
  // Each in this order; the run task's and the reader's lines may
  // interleave, so only the lines of one side are compared in order.
  auto indexOf = [&](const std::string& line) {
    auto it = std::find(ours.begin(), ours.end(), line);
    return it == ours.end() ? ours.size() : static_cast<size_t>(it - ours.begin());
  };
  std::string all;
  for (const auto& l : ours) all += l + "\n";
  for (const auto& w : want) EXPECT_LT(indexOf(w), ours.size()) << w << "\nin:\n" << all;
  EXPECT_LT(indexOf(want[0]), indexOf(want[1])) << all;
  EXPECT_LT(indexOf(want[1]), indexOf(want[3])) << all;
  EXPECT_LT(indexOf(want[3]), indexOf(want[4])) << all;
  EXPECT_LT(indexOf(want[4]), indexOf(want[6])) << all;
  EXPECT_LT(indexOf(want[7]), indexOf(want[8])) << all;

  st::ScriptedReply::Failing(st::BadRequest("no such model")).PushTo(rig.fake);
  lines = RunnerLogLines([&] {
    ASSERT_TRUE(rig.runner->Start("fail", {}, "auto").has_value());
    rig.Drain(&endErr);
  });
  ASSERT_FALSE(endErr.empty());
  // The error's text, whose first line ends the entry's first line.
  const std::string firstLine = endErr.substr(0, endErr.find('\n'));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[desktop-bridge] RunStreaming error err=" + firstLine), lines.end())
      << endErr;
}

}  // namespace
}  // namespace vorlan::desktop::bridge
