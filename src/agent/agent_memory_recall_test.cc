// Memory recall over real runs: the turn loop behind the scripted model,
// a scripted memory family behind the agent's tool factory, and the
// "memory_recall" events read off the agent's bus. Tests wait for the event
// or for the recall tasks to end; none sleeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_memory_testing.h"
#include "agent/agent_test_home.h"
#include "agent/agent_testing.h"
#include "agent/session_controls_testing.h"
#include "agent/testing/scripted_model.h"
#include "base/clock.h"
#include "base/gostr.h"
#include "context/context.h"

namespace vorlan::agent {

namespace {

namespace mrt = vorlan::agent::testing;
using namespace std::chrono_literals;

// True once no recall of the tracker runs (within a generous limit).
bool RecallsOver(const std::shared_ptr<WaitGroup>& tasks) {
  // The limit turns a recall that hangs into a failed expectation instead of a stuck test program.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  const bool over = tasks->Wait(ctx);
  cancel();
  return over;
}

// The memory tools, answering query_memories with a scripted result per
// query (a failure when the script says so), optionally held at a gate.
class RecallMemoryFamily : public tools::Tool {
 public:
  // The gate is copied along with the script, and the tests open their own copy, so they rely on
  // copies sharing one state.
  struct Script {
    std::optional<base::Json> result;  // nullopt: the call fails
    std::optional<mrt::ScriptGate> gate;
  };

  void On(const std::string& query, Script script) {
    std::lock_guard lock(mu_);
    scripts_[query] = std::move(script);
  }
  std::vector<tools::Json> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::vector<tools::ToolDefinition> Definitions() override {
    tools::ToolDefinition d;
    d.name = "query_memories";
    return {d};
  }
  bool Has(const std::string& name) override { return name == "query_memories"; }
  base::Result<tools::Json> Exec(const std::string& name, tools::Json args) override {
    Script script;
    {
      // The script is copied out so that the gate is waited for without the lock. Otherwise one
      // held query would block the other queries and Calls().
      std::lock_guard lock(mu_);
      // Recorded before the gate and before any failure, so held and failed calls count too.
      calls_.push_back(tools::Json{{"name", name}, {"args", args}});
      auto it = scripts_.find(args.value("query", ""));
      // A query without a script keeps the default one: no gate and no result, so the call fails
      // at once.
      if (it != scripts_.end()) script = it->second;
    }
    // Only opening the gate ends this wait; closing the agent does not, which the lifetime test
    // below depends on.
    if (script.gate) script.gate->Wait(base::Context::Background());
    if (!script.result) return base::Fail("memory service unavailable");
    return *script.result;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;  // guarded by mu_
  std::vector<tools::Json> calls_;         // guarded by mu_
};

// The "memory_recall" events of a bus, to be waited for.
class RecallEvents {
 public:
  explicit RecallEvents(const std::shared_ptr<EventBus>& bus) {
    remove_ = bus->Subscribe("memory-recall-test", [this](const base::Context&, const Event& ev) {
      // The kind is tested first, as other events carry no stream event to read.
      if (ev.Kind != kEventStream || ev.StreamEvent().Type != kStreamEventMemoryRecall) return;
      std::lock_guard lock(mu_);
      events_.push_back(ev.StreamEvent());
      cv_.notify_all();
    });
  }
  // Unsubscribes while the mutex and the list the callback uses still exist.
  ~RecallEvents() { remove_(); }
  // The first n events, once they have come (empty after a generous limit).
  std::vector<StreamEvent> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // On a timeout the result is empty, so the size checks in the tests fail cleanly. On success
    // it holds all events so far, which can be more than n.
    if (!cv_.wait_for(lock, 20s, [&] { return events_.size() >= n; })) return {};
    return events_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StreamEvent> events_;  // guarded by mu_
  RemoveFunc remove_;
};

// The time cannot be parsed on purpose: the formatted entries then show "(unknown)", which keeps
// the expected texts independent of the clock.
base::Json MemoryItem(const std::string& id, const std::string& content) {
  return {{"id", id}, {"content", content}, {"updated_at", "not a time"}, {"score", 0.9}};
}

// An agent on a scripted model whose memory family is family (the default
// seams' family when null), with the configuration text given.
struct RecallAgent {
  explicit RecallAgent(std::shared_ptr<RecallMemoryFamily> fam, const std::string& config = "") : family(fam) {
    home.AuthJSON(R"({"token": "tok-memory"})");
    if (!config.empty()) home.ConfigToml(config);
    Seams seams = DefaultSeams();
    // Ignores its arguments and hands out the same object each time, so the test can script it and
    // read its calls from outside.
    if (family) seams.tools.memory = [fam](const MemoryToolsArgs&) -> ToolPtr { return fam; };
    // The address is never meant to answer; the scripted model installed below takes the requests.
    agent = NewWithSeams(seams, home.Workspace(), home.Load(),
                         {WithBaseURL("http://127.0.0.1:1/v1"), WithSkipMCP(true),
                          WithToolset(std::vector<ToolPtr>{}), WithAppContext(context::NewContext())});
    AgentTestPeer::PlainPromptForTests(*agent);
    agent->Watchers().SetRegistry(nullptr);
    model.InstallOn(*agent);
    // Subscribed before the first run, so no recall event can be missed.
    events = std::make_unique<RecallEvents>(agent->Events().Bus());
  }
  ~RecallAgent() {
    // The subscription goes before the agent whose bus it is on.
    events.reset();
    // A test may have released the agent itself, and then there is nothing left to wait for.
    if (agent) {
      // The wait group is taken first because it is shared and outlives the agent; after the reset
      // it could no longer be reached.
      auto tasks = AgentMemoryTestAccess::recalls(agent->Memory());
      agent->Close();
      agent.reset();
      EXPECT_TRUE(RecallsOver(tasks));
    }
  }
  // One run answered "ok"; the instructions its request carried.
  std::string Run(const std::string& prompt) {
    // The count so far gives each reply its own id, "resp_1" for the first run, and is the base
    // for checking that the run made exactly one model call.
    const size_t before = model.CallCount();
    model.Then(mrt::ScriptedReply("resp_" + std::to_string(before + 1)).Text("ok"));
    auto [text, err] = agent->RunStreaming(base::Context::Background(), "vexil", prompt, {});
    EXPECT_FALSE(err) << err->Message();
    auto calls = model.Calls();
    if (calls.size() != before + 1) {
      ADD_FAILURE() << "the run made " << calls.size() - before << " model calls";
      return "";
    }
    // The instructions hold the system prompt with any recalled memories appended, which is what
    // the tests compare between runs.
    return calls.back().request.instructions;
  }
  bool Idle() { return RecallsOver(AgentMemoryTestAccess::recalls(agent->Memory())); }

  // Members are destroyed in reverse order, so the agent goes before the scripted model and the
  // home directory it was built on.
  FakeHome home;
  std::shared_ptr<RecallMemoryFamily> family;
  mrt::ScriptedModel model;
  AgentPtr agent;
  std::unique_ptr<RecallEvents> events;
};

// The text expected for the default "snippet" detail. The note about truncated previews belongs to
// this detail; the "full" text below lacks it.
const std::string kRecalledSection =
    "# Potentially Relevant Agent Memories\n\n"
    "These are truncated previews. Use `read_memory` with the memory ID to retrieve full content.\n\n"
    "1. The parser lives in src/parse (unknown) [m1]\nThe parser lives in src/parse\n\n"
    "2. Run ctest with -L parse (unknown) [m2]\nRun ctest with -L parse";

TEST(PromptMemoryRecall, TheNextRunCarriesWhatThisRunFound) {
  auto family = std::make_shared<RecallMemoryFamily>();
  // The middle item has no id and is left out, so the event counts 2 and the numbering runs 1, 2
  // without a gap.
  family->On("fix the parser", {base::Json{{"items",
                                            {MemoryItem("m1", "The parser lives in src/parse"),
                                             MemoryItem("", "no id, no entry"),
                                             MemoryItem("m2", "Run ctest with -L parse")}}},
                                std::nullopt});
  RecallAgent r(family);
  EXPECT_EQ(AgentMemoryTestAccess::mode(r.agent->Memory()), "every");
  EXPECT_EQ(AgentMemoryTestAccess::detail(r.agent->Memory()), "snippet");

  // The recall trims the prompt, so this finds the script stored under "fix the parser".
  const std::string first = r.Run("  fix the parser \n");
  EXPECT_EQ(first.find("Potentially Relevant"), std::string::npos);
  // The pending text is set before the event is sent, so the next run is certain to find it.
  auto events = r.events->WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].MemoryRecallSource, "prompt");
  EXPECT_EQ(events[0].MemoryRecallQuery, "fix the parser");
  EXPECT_EQ(events[0].MemoryRecallCount, 2);
  ASSERT_EQ(family->Calls().size(), 1u);
  EXPECT_EQ(family->Calls()[0],
            tools::Json({{"name", "query_memories"}, {"args", {{"query", "fix the parser"}, {"limit", 5}}}}));

  // This prompt has no script, so its own recall fails and leaves nothing for the third run.
  const std::string second = r.Run("and the tests");
  EXPECT_EQ(second, first + "\n\n" + kRecalledSection);
  // The recall of the second run is in the background, so its call can be counted only once it is
  // over.
  ASSERT_TRUE(r.Idle());
  EXPECT_EQ(family->Calls().size(), 2u) << "every run starts a recall";
  EXPECT_EQ(r.Run("once more"), first) << "the memories were taken";
}

TEST(PromptMemoryRecall, ModeFirstRecallsOnlyForTheFirstRun) {
  auto family = std::make_shared<RecallMemoryFamily>();
  family->On("fix the parser", {base::Json{{"items",
                                            {MemoryItem("m1", "The parser lives in src/parse"),
                                             MemoryItem("m2", "Run ctest with -L parse")}}},
                                std::nullopt});
  // The odd spacing and capitals check that the settings are normalised: " First " must arrive as
  // "first" and "FULL" as "full".
  RecallAgent r(family, "[config]\nmemory_recall_mode = \" First \"\nmemory_recall_detail = \"FULL\"\n");
  EXPECT_EQ(AgentMemoryTestAccess::mode(r.agent->Memory()), "first");
  EXPECT_EQ(AgentMemoryTestAccess::detail(r.agent->Memory()), "full");

  const std::string first = r.Run("fix the parser");
  ASSERT_EQ(r.events->WaitFor(1).size(), 1u);
  // The first recall's text still arrives here; mode "first" limits the recalls started, not the
  // delivery of one already made.
  const std::string second = r.Run("fix the parser");
  EXPECT_EQ(second, first + "\n\n# Potentially Relevant Agent Memories\n\n"
                            "1. The parser lives in src/parse (unknown) [m1]\nThe parser lives in src/parse\n\n"
                            "2. Run ctest with -L parse (unknown) [m2]\nRun ctest with -L parse");
  ASSERT_TRUE(r.Idle());
  // Had the second run started a recall, its memories would show up here. The equality and the
  // single call below rule that out.
  EXPECT_EQ(r.Run("fix the parser"), first);
  ASSERT_TRUE(r.Idle());
  EXPECT_EQ(family->Calls().size(), 1u);
  EXPECT_EQ(r.events->Count(), 1u);
}

// Calls the memory directly, without a model run, to check the order of the steps in
// appendRelevantMemories.
TEST(PromptMemoryRecall, BlankPromptOnlyTakesThePendingText) {
  auto family = std::make_shared<RecallMemoryFamily>();
  RecallAgent r(family);
  r.agent->Memory().setPendingPromptMemorySnippets("# Potentially Relevant Agent Memories\n\nold");
  EXPECT_EQ(r.agent->Memory().appendRelevantMemories("system", " \n "), "system\n\n# Potentially Relevant Agent Memories\n\nold");
  // The flag is set before the query is found blank, so a blank prompt counts as the first one
  // although no search was made.
  EXPECT_TRUE(AgentMemoryTestAccess::done(r.agent->Memory()));
  EXPECT_EQ(r.agent->Memory().appendRelevantMemories("system", ""), "system");
  ASSERT_TRUE(r.Idle());
  EXPECT_TRUE(family->Calls().empty());

  // Without a memory tool the pending text is still taken, and nothing starts.
  RecallAgent bare(family);
  // Taken away after construction, as the scripted family has already supplied a tool.
  SC::memoryTool(*bare.agent) = nullptr;
  bare.agent->Memory().setPendingPromptMemorySnippets("kept");
  EXPECT_EQ(bare.agent->Memory().appendRelevantMemories("system", "a prompt"), "system\n\nkept");
  // The check for a tool comes before the flag is set, so this prompt does not use up the one
  // recall of mode "first".
  EXPECT_FALSE(AgentMemoryTestAccess::done(bare.agent->Memory()));
  ASSERT_TRUE(bare.Idle());
  EXPECT_TRUE(family->Calls().empty());
}

TEST(PromptMemoryRecall, FailuresAndTheDefaultFamilyLeaveNoTrace) {
  struct Case {
    std::string name;
    bool defaultFamily;
    std::optional<base::Json> result;
  };
  // The cases fail at different points: the call itself, an answer that reports failure, and items
  // that are dropped for a blank id or blank content.
  const std::vector<Case> cases = {
      {"the default family", true, std::nullopt},
      {"a failed query", false, std::nullopt},
      {"a failure answer", false, base::Json{{"success", false}, {"error", "memory service unavailable"}}},
      {"no usable items", false, base::Json{{"items", {MemoryItem(" ", "x"), MemoryItem("m1", " ")}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<RecallMemoryFamily> family;
    if (!c.defaultFamily) {
      family = std::make_shared<RecallMemoryFamily>();
      family->On("remember this", {c.result, std::nullopt});
    }
    RecallAgent r(family);
    const std::string first = r.Run("remember this");
    ASSERT_TRUE(r.Idle());
    // One call shows that the recall really ran, so the missing text below comes from its failure
    // and not from a recall that never started.
    if (family) EXPECT_EQ(family->Calls().size(), 1u);
    EXPECT_EQ(r.Run("remember this"), first);
    // The second run starts a recall as well; it must be over before the absence of events means
    // anything.
    ASSERT_TRUE(r.Idle());
    EXPECT_EQ(r.events->Count(), 0u);
  }
}

TEST(PromptMemoryRecall, TheRecallThatEndsLastWins) {
  auto family = std::make_shared<RecallMemoryFamily>();
  mrt::ScriptGate slow;
  // The gate holds this recall inside Exec, so it starts first but ends last.
  family->On("slow", {base::Json{{"items", {MemoryItem("s1", "from the slow recall")}}}, slow});
  family->On("fast", {base::Json{{"items", {MemoryItem("f1", "from the fast recall")}}}, std::nullopt});
  RecallAgent r(family, "[config]\nmemory_recall_detail = \"full\"\n");

  // Returns although its recall is still held, which shows that a run does not wait for its
  // memories.
  const std::string base = r.Run("slow");
  r.Run("fast");
  // The fast text is pending by now, so opening the gate afterwards fixes the order in which the
  // two recalls finish.
  ASSERT_EQ(r.events->WaitFor(1).size(), 1u);
  slow.Open();
  auto events = r.events->WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].MemoryRecallQuery, "fast");
  EXPECT_EQ(events[1].MemoryRecallQuery, "slow");
  // Just the slow text appears: a later result replaces the pending one and is not added to it.
  EXPECT_EQ(r.Run("next"), base + "\n\n# Potentially Relevant Agent Memories\n\n"
                                  "1. from the slow recall (unknown) [s1]\nfrom the slow recall");
}

TEST(PromptMemoryRecall, ARecallKeepsItsAgentUntilItEnds) {
  auto family = std::make_shared<RecallMemoryFamily>();
  mrt::ScriptGate gate;
  family->On("hold on", {base::Json{{"items", {MemoryItem("m1", "late")}}}, gate});
  auto r = std::make_unique<RecallAgent>(family);
  r->Run("hold on");
  // A weak pointer watches the agent without keeping it alive, so the recall's hold is the one
  // being tested.
  std::weak_ptr<Agent> weak = r->agent;
  auto tasks = AgentMemoryTestAccess::recalls(r->agent->Memory());
  // Undoes by hand what the RecallAgent destructor would do, since the agent has to be released
  // while the gate is still shut.
  r->events.reset();
  r->agent->Close();
  r->agent.reset();
  EXPECT_FALSE(weak.expired()) << "the blocked recall holds the agent";

  gate.Open();
  ASSERT_TRUE(RecallsOver(tasks));
  // No race here: the recall's thread releases its hold on the agent in an inner scope before it
  // counts itself out, so the end of the wait implies that the hold is gone.
  EXPECT_TRUE(weak.expired()) << "the agent goes with the recall";
  EXPECT_EQ(family->Calls().size(), 1u);
}

}  // namespace
}  // namespace vorlan::agent
