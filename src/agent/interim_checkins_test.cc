// Interim check-ins of a swarm parent whose batch starts several sub-agents:
// a scripted model for the parent's turns and check-ins, a real manager
// whose workers are fakes the test releases, and a fake clock for the
// debounce.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/defaults/defaults.h"
#include "agent/agent.h"
#include "agent/model_choice_testing.h"
#include "agent/agent_test_home.h"
#include "agent/subagent_control_testing.h"
#include "agent/testing/scripted_model.h"
#include "agent/window/window_items.h"
#include "agent/session_controls_testing.h"
#include "base/clock.h"
#include "context/context.h"
#include "testing/eventually.h"
#include "tools/subagent/fake_runner.h"
#include "tools/subagent/manager.h"
#include "tools/subagent/subagent_tool.h"

namespace vorlan::agent {

namespace {

namespace sm = vorlan::agent::testing;
namespace sub = tools::subagent;
using namespace std::chrono_literals;

// An agent that may call the model, in swarm mode, with a fixed prompt and
// the whole window in every request.
void ready(Agent& a) {
  SC::authError(a).reset();
  a.Prompt().SetOverride("You are a test agent.");
  SC::maxContextTokens(a) = 200000;
  // Wait opens check-ins only in swarm mode, so without this line the tests would see none.
  SC::inferenceMode(a) = "swarm";
  SC::stateful(a, false);
}

// Adapts the real manager to the interface the agent expects. The instance list is copied with id
// and status only, the orchestrator images are dropped, and the rest is passed through.
class interimManagerView : public SubagentManager {
 public:
  explicit interimManagerView(std::shared_ptr<sub::SubagentManager> m) : m_(std::move(m)) {}
  void SetOrchestratorImages(std::vector<ImageContent>) override {}
  std::vector<SubagentInstance> GetAllSubagents() const override {
    std::vector<SubagentInstance> out;
    for (const auto& s : m_->GetAllSubagents()) out.push_back({s.AgentID, s.Status});
    return out;
  }
  bool HasSpawnedWorkers() const override { return m_->HasSpawnedWorkers(); }
  std::string WorkerSummary() const override { return m_->WorkerSummary(); }

 private:
  std::shared_ptr<sub::SubagentManager> m_;
};

// The type matters as much as the task: "general" passes the gate of runTurn, "explore" does not.
std::string startArgs(const std::string& task, const std::string& type) {
  return nlohmann::json{{"task", task}, {"subagent_type", type}}.dump();
}

// A test scripts the replies with model.Then, calls Start, waits with WaitWorkers, releases
// workers one by one and ends with Finish. Workers run in real time, while the debounce follows
// the fake clock and passes only when the test advances it.
struct InterimParent {
  FakeHome home;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::Context::Background(clock);
  std::shared_ptr<sub::SubagentManager> manager;
  AgentPtr agent;
  sm::ScriptedModel model;
  // Guards workers, which the runner factory fills from the agent's side while the test thread
  // reads it.
  std::mutex mu;
  std::vector<std::shared_ptr<sub::testing::FakeRunner>> workers;
  std::thread run;
  // Written by the run thread without a lock, so it may be read only after the join in Finish.
  std::pair<std::string, std::optional<base::Error>> result;

  InterimParent() {
    manager = sub::SubagentManager::NewManager(
        home.Workspace(), [this](const base::Context&, const std::string&, const std::string&, bool,
                                 const std::vector<sub::ImageContent>&) -> base::Result<sub::RunnerPtr> {
          // Each worker has one attempt that blocks until the test releases it and then gives
          // "worked", the text looked for in the sub-agent outputs.
          auto r = std::make_shared<sub::testing::FakeRunner>(
              std::vector<sub::testing::Attempt>{{.output = "worked", .block = true}});
          std::lock_guard lock(mu);
          workers.push_back(r);
          return r;
        });
    manager->SetWallClockTimeout(base::Duration::zero());
    agent = New(home.Workspace(), nullptr,
                {WithToolset(std::vector<ToolPtr>{sub::New(manager, "swarm")}), WithSkipMCP(true),
                 WithAppContext(context::NewContext())});
    ready(*agent);
    SubagentControlTestAccess::wire(agent->Subagents(), manager, std::make_shared<interimManagerView>(manager));
    model.InstallOn(*agent);
  }
  ~InterimParent() {
    // Must come before the join: a test that stops early on a failed assertion leaves workers
    // blocked, and the run thread would wait for them for ever. After Finish the thread is no
    // longer joinable and the join is skipped.
    for (auto& w : Workers()) w->Release();
    if (run.joinable()) run.join();
    manager->KillAllSubagents();
    agent->Close();
  }
  void Start() {
    // RunStreaming blocks for the whole turn loop, so it gets its own thread and the test can
    // release workers meanwhile.
    run = std::thread([this] { result = agent->RunStreaming(ctx, "agent", "split the work", {}); });
  }
  std::vector<std::shared_ptr<sub::testing::FakeRunner>> Workers() {
    // Returns a copy made under the lock, so callers can walk it while further workers are added.
    std::lock_guard lock(mu);
    return workers;
  }
  // Waits (real time) until n workers run.
  void WaitWorkers(size_t n, size_t from = 0) {
    vorlan::testing::Eventually([&] { return Workers().size() >= n; });
    // Eventually accepts n or more; this also fails when more than n were started.
    ASSERT_EQ(Workers().size(), n);
    auto all = Workers();
    // from skips workers that were released earlier and need not be running now. WaitWorkers(3, 2)
    // waits for the third alone.
    for (size_t i = from; i < n; ++i) ASSERT_TRUE(all[i]->WaitRunning());
  }
  // Moves the fake clock on until the model has had n calls.
  void StepUntilCalls(size_t n) {
    // Small steps instead of one jump, because the timer may be armed only after an advance has
    // passed; later steps then still reach it. The short real sleep lets the other threads work.
    // The cap is 3000 steps, or 300 s of fake time.
    for (int i = 0; i < 3000 && model.CallCount() < n; ++i) {
      clock->Advance(100ms);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(model.CallCount(), n);
  }
  void Finish() {
    // The join comes first: it ends the writing of result.
    run.join();
    EXPECT_FALSE(result.second.has_value()) << result.second->Message();
  }
};

// No value means that the call has no output yet, which differs from an output that is an empty
// string.
std::optional<std::string> outputFor(const Window& w, const std::string& callID) {
  for (const auto& item : w) {
    auto j = nlohmann::json::parse(item.JSON());
    if (j.value("type", "") == "function_call_output" && j.value("call_id", "") == callID) {
      return j.value("output", "");
    }
  }
  return std::nullopt;
}

// Looks at what the model was sent, not at the window, and so shows the effect of the filter on
// unanswered calls.
bool inputHasCall(const nlohmann::json& body, const std::string& callID) {
  for (const auto& item : body["input"]) {
    if (item.value("type", "") == "function_call" && item.value("call_id", "") == callID) return true;
  }
  return false;
}

// With two sub-agents the first completion gives 1 of 2, so the debounce ends in one check-in. The
// second gives 2 of 2 and opens none. That makes three model calls: first turn, check-in, last
// turn.
TEST(InterimCheckIns, OneCheckInBetweenTwoCompletionsThreeSecondsApart) {
  InterimParent p;
  p.model.Then(sm::ScriptedReply("resp_1")
                   .FunctionCall("c1", "start_subagent", startArgs("task one", "general"))
                   .FunctionCall("c2", "start_subagent", startArgs("task two", "general")));
  p.model.Then(sm::ScriptedReply("resp_ci").Text("Waiting."));
  p.model.Then(sm::ScriptedReply("resp_2").Text("All done."));
  p.Start();
  p.WaitWorkers(2);
  p.Workers()[0]->Release();
  p.StepUntilCalls(2);  // the 2 s debounce after the first completion
  p.Workers()[1]->Release();
  p.Finish();
  ASSERT_EQ(p.model.CallCount(), 3u);

  // Index 1 is the check-in. Both calls are missing from it, although one worker has finished,
  // because the batch's outputs enter the window only after the wait.
  auto checkIn = p.model.Calls()[1].body;
  EXPECT_FALSE(inputHasCall(checkIn, "c1"));
  EXPECT_FALSE(inputHasCall(checkIn, "c2"));
  EXPECT_EQ(checkIn["tool_choice"], "auto");
  bool found = false;
  for (const auto& item : SC::window(*p.agent)) {
    const std::string text = messageContentFromItem(item);
    if (!text.starts_with("[Interim Check-in] ")) continue;
    found = true;
    EXPECT_TRUE(text.starts_with("[Interim Check-in] Agent ")) << text;
    EXPECT_NE(text.find("1 subagent(s) still running:\n- "), std::string::npos) << text;
    // The message is in the window for the model, but its metadata keeps it from being displayed.
    auto meta = itemMetadata(item);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->at("vorlan:display"), "none");
  }
  EXPECT_TRUE(found);
  // Both calls of the batch are answered before the next turn.
  auto last = p.model.Calls()[2].body;
  EXPECT_TRUE(inputHasCall(last, "c1"));
  auto w = SC::window(*p.agent);
  EXPECT_TRUE(outputFor(w, "c1").has_value());
  EXPECT_TRUE(outputFor(w, "c2").has_value());
}

TEST(InterimCheckIns, ACheckInMayOnlyStartOrQuerySubagents) {
  InterimParent p;
  p.model.Then(sm::ScriptedReply("resp_1")
                   .FunctionCall("c1", "start_subagent", startArgs("task one", "general"))
                   .FunctionCall("c2", "start_subagent", startArgs("task two", "general")));
  // One reply with both cases: read_file is refused at once with an output, while start_subagent
  // launches a third worker whose output comes later.
  p.model.Then(sm::ScriptedReply("resp_ci")
                   .FunctionCall("k1", "read_file", R"({"path":"a.txt"})")
                   .FunctionCall("k2", "start_subagent", startArgs("task three", "general")));
  p.model.Then(sm::ScriptedReply("resp_ci2").Text("Still waiting."));
  p.model.Then(sm::ScriptedReply("resp_2").Text("All done."));
  p.Start();
  p.WaitWorkers(2);
  p.Workers()[0]->Release();
  p.StepUntilCalls(2);
  // The third worker must be running before the next release, so that the total is 3 when the
  // second completion is counted.
  p.WaitWorkers(3, 2);  // the check-in's own start
  // Two of three done: the started sub-agent counts, so this completion
  // leads to a second check-in.
  p.Workers()[1]->Release();
  p.StepUntilCalls(3);
  p.Workers()[2]->Release();
  p.Finish();
  ASSERT_EQ(p.model.CallCount(), 4u);
  auto w = SC::window(*p.agent);
  EXPECT_EQ(outputFor(w, "k1"),
            "Tool 'read_file' is not available during interim check-ins. Wait for all subagents to complete to use "
            "other tools.");
  // This output took the way through the event queue, as the sub-agent ended after its check-in
  // was over.
  auto k2 = outputFor(w, "k2");
  ASSERT_TRUE(k2.has_value());
  EXPECT_NE(k2->find("worked"), std::string::npos) << *k2;
  // k1 was answered during the first check-in and is sent again; k2 had no output yet and is
  // filtered out.
  EXPECT_TRUE(inputHasCall(p.model.Calls()[2].body, "k1"));
  EXPECT_FALSE(inputHasCall(p.model.Calls()[2].body, "k2")) << "still running at the second check-in";
}

TEST(InterimCheckIns, CompletionsWithinTheDebounceGiveNone) {
  InterimParent p;
  p.model.Then(sm::ScriptedReply("resp_1")
                   .FunctionCall("c1", "start_subagent", startArgs("task one", "general"))
                   .FunctionCall("c2", "start_subagent", startArgs("task two", "general")));
  p.model.Then(sm::ScriptedReply("resp_2").Text("All done."));
  p.Start();
  p.WaitWorkers(2);
  p.Workers()[0]->Release();
  // Gives the first completion real time to arm the timer before the clock moves.
  std::this_thread::sleep_for(20ms);
  // Stops 100 ms short of the 2 s debounce, so the timer never fires. The second completion makes
  // it 2 of 2, leaving just the first and the last turn.
  p.clock->Advance(1900ms);
  p.Workers()[1]->Release();
  p.Finish();
  EXPECT_EQ(p.model.CallCount(), 2u);
}

// Both triggers are tried, a nudge and a completion, and both stop at the check for general or
// subplanner sub-agents. As that check precedes the flush, the nudge survives.
TEST(InterimCheckIns, OnlyExploreWorkersGiveNoneEvenOnANudge) {
  InterimParent p;
  p.model.Then(sm::ScriptedReply("resp_1")
                   .FunctionCall("c1", "start_subagent", startArgs("look one", "explore"))
                   .FunctionCall("c2", "start_subagent", startArgs("look two", "explore")));
  p.model.Then(sm::ScriptedReply("resp_2").Text("All done."));
  p.Start();
  p.WaitWorkers(2);
  p.agent->Nudges().QueueNudge("how is it going?");
  p.Workers()[0]->Release();
  // Fifty steps make 5 s of fake time, well past the debounce, so the missing call is not merely a
  // late one.
  for (int i = 0; i < 50; ++i) {
    p.clock->Advance(100ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(p.model.CallCount(), 1u);
  p.Workers()[1]->Release();
  p.Finish();
  EXPECT_EQ(p.model.CallCount(), 2u);
  // The nudge was not taken by a check-in: the next turn carried it.
  EXPECT_NE(p.model.Calls()[1].body.dump().find("how is it going?"), std::string::npos);
}

// General workers are running, so the turn gets past the type check and flushes the nudge, finds
// no text to send and has to put the nudge back with its images.
TEST(InterimCheckIns, AnImagesOnlyNudgeOfASkippedCheckInWaitsForTheNextTurn) {
  InterimParent p;
  p.model.Then(sm::ScriptedReply("resp_1")
                   .FunctionCall("c1", "start_subagent", startArgs("task one", "general"))
                   .FunctionCall("c2", "start_subagent", startArgs("task two", "general")));
  p.model.Then(sm::ScriptedReply("resp_2").Text("All done."));
  p.Start();
  p.WaitWorkers(2);
  p.agent->Nudges().QueueNudge("", {"data:image/png;base64,QUJD"});
  // A nudge has no debounce, so real time is enough here and the clock stands still. That also
  // keeps the completions below from opening a check-in.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.model.CallCount(), 1u) << "nothing to say: no check-in";
  EXPECT_TRUE(p.agent->Nudges().HasPendingNudge());
  for (auto& w : p.Workers()) w->Release();
  p.Finish();
  ASSERT_EQ(p.model.CallCount(), 2u);
  // The image data is found in the next regular request, so putting the nudge back did not lose
  // its images.
  EXPECT_NE(p.model.Calls()[1].body.dump().find("QUJD"), std::string::npos);
}

TEST(InterimCheckIns, NeverMoreThanThreePerWait) {
  InterimParent p;
  sm::ScriptedReply first("resp_1");
  for (int i = 0; i < 5; ++i) {
    first.FunctionCall("c" + std::to_string(i), "start_subagent", startArgs("task " + std::to_string(i), "general"));
  }
  p.model.Then(std::move(first));
  for (int i = 0; i < 3; ++i) p.model.Then(sm::ScriptedReply("resp_ci" + std::to_string(i)).Text("Waiting."));
  p.model.Then(sm::ScriptedReply("resp_2").Text("All done."));
  p.Start();
  p.WaitWorkers(5);
  auto workers = p.Workers();
  // One release at a time, each followed by its check-in, since completions close together would
  // share a debounce. Release i leads to call i + 2: the first turn plus i + 1 check-ins.
  for (size_t i = 0; i < 3; ++i) {
    workers[i]->Release();
    p.StepUntilCalls(i + 2);
  }
  // A fourth completion with one still running: no check-in is left.
  workers[3]->Release();
  // Moves 4 s, twice the debounce. With 4 of 5 done only the limit of three can hold a check-in
  // back.
  for (int i = 0; i < 40; ++i) {
    p.clock->Advance(100ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(p.model.CallCount(), 4u);
  workers[4]->Release();
  p.Finish();
  // First turn, three check-ins and the last turn.
  EXPECT_EQ(p.model.CallCount(), 5u);
}

}  // namespace
}  // namespace vorlan::agent
