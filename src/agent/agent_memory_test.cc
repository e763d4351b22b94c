// The memory observers on a real agent: the loopback gateway answers the
// recall's query and the memory observation's side agent, a recording
// memory family stands in for the memory tools, and the agent's own bus
// shows what the side agent's tools did.
#include "agent/agent_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_memory_testing.h"
#include "agent/agent_test_home.h"
#include "agent/agent_testing.h"
#include "agent/session_controls_testing.h"
#include "agent/testing/scripted_model.h"
#include "agent/tool_exec_testing.h"
#include "base/gostr.h"
#include "context/context.h"
#include "observers/memory_observers.h"
#include "testing/eventually.h"
#include "testing/responses_fake.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {

namespace {

namespace mst = vorlan::agent::testing;
using MemJson = nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The memory tools: every call recorded; query_memories answers the result
// set for it; save_memory may be held at a gate.
class RecordingMemoryTools : public tools::Tool {
 public:
  // The names here and in Has must stay in step, since a tool listed here but refused by Has would
  // be offered under a name this class disowns.
  std::vector<tools::ToolDefinition> Definitions() override {
    std::vector<tools::ToolDefinition> out;
    for (const char* n : {"save_memory", "query_memories"}) {
      tools::ToolDefinition d;
      d.name = n;
      d.parameters = tools::Json{{"type", "object"}};
      out.push_back(d);
    }
    return out;
  }
  bool Has(const std::string& name) override { return name == "save_memory" || name == "query_memories"; }
  base::Result<tools::Json> Exec(const std::string& name, tools::Json args) override {
    // The gate is copied out under mu and waited on after the lock is released. Waiting with mu
    // held would block Calls and Saves, which a test polls while a save is parked here.
    std::optional<mst::ScriptGate> gate;
    {
      std::lock_guard lock(mu);
      // Recording comes before the wait, so a held save already shows up in Saves while its call
      // is still in progress.
      calls.push_back(tools::Json{{"name", name}, {"args", args}});
      if (name == "save_memory") gate = saveGate;
    }
    if (gate) gate->Wait(base::Context::Background());
    // This read takes no lock, so a test sets queryResult before it starts a recall.
    if (name == "query_memories") return queryResult;
    return tools::Json{{"success", true}};
  }
  std::vector<tools::Json> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // The save_memory calls (the side agent's own prompt recall queries too).
  std::vector<tools::Json> Saves() {
    std::lock_guard lock(mu);
    std::vector<tools::Json> out;
    for (const auto& c : calls) {
      if (c["name"] == "save_memory") out.push_back(c);
    }
    return out;
  }

  std::mutex mu;
  std::vector<tools::Json> calls;        // guarded by mu
  std::vector<std::string> roots;        // guarded by mu
  std::optional<mst::ScriptGate> saveGate;  // guarded by mu
  // The default is an empty result set, so a recall that a test did not prepare for finds no
  // memories.
  tools::Json queryResult = tools::Json{{"items", tools::Json::array()}};
};

// The stream events of a bus.
class BusRecorder {
 public:
  explicit BusRecorder(const std::shared_ptr<EventBus>& bus) {
    remove_ = bus->Subscribe("memory-test-recorder", [this](const base::Context&, const Event& ev) {
      // Both checks are needed before StreamEvent() is read: the kind selects stream events, and
      // the variant check makes sure the payload really holds one.
      if (ev.Kind != kEventStream || !std::holds_alternative<StreamEvent>(ev.Payload())) return;
      std::lock_guard lock(mu_);
      events_.push_back(ev.StreamEvent());
      cv_.notify_all();
    });
  }
  // The subscribed callback captures this, so it is removed here in the destructor body, before
  // the mutex and the event list are destroyed.
  ~BusRecorder() { remove_(); }
  std::vector<StreamEvent> Of(const std::string& type) {
    std::lock_guard lock(mu_);
    std::vector<StreamEvent> out;
    for (const auto& e : events_) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }
  bool WaitFor(const std::string& type) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] {
      for (const auto& e : events_) {
        if (e.Type == type) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StreamEvent> events_;  // guarded by mu_
  RemoveFunc remove_;
};

// A complete agent wired to a loopback gateway and recording memory tools. Tests queue gateway
// replies first, then trigger an observer through Recall or EndConversation, wait for the
// background work to finish, and only then read what the gateway, the tools and the bus recorded.
struct MemoryAgent {
  // A violation reported by the fake gateway fails the running test through ADD_FAILURE, even
  // where the test itself checks no request.
  MemoryAgent() : fake([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }) {
    EXPECT_TRUE(fake.Start().has_value());
    home.AuthJSON(R"({"token": "tok-memory"})");
    Seams seams = DefaultSeams();
    // The lambda captures a copy of the shared pointer rather than this, so the tools live as long
    // as a seam that can still hand them out.
    auto tools = memory;
    seams.tools.memory = [tools](const MemoryToolsArgs& args) -> ToolPtr {
      std::lock_guard lock(tools->mu);
      tools->roots.push_back(args.root);
      return tools;
    };
    worker = Fake({"read_file"});
    agent = NewWithSeams(seams, home.Workspace(), home.Load(),
                         {WithBaseURL(fake.base_url()), WithSkipMCP(true),
                          WithToolset(std::vector<ToolPtr>{worker}), WithAppContext(context::NewContext())});
    AgentTestPeer::PlainPromptForTests(*agent);
    // The recorder needs the agent's bus, so it can only be made once the agent exists. Events
    // published during construction are not recorded.
    recorder = std::make_unique<BusRecorder>(agent->Events().Bus());
  }
  // The order matters: the side run is allowed to finish while the gateway and home still exist,
  // then the recorder unsubscribes, then the agent closes. A test that has already dropped its
  // agent skips all of this and must have reset the recorder itself.
  ~MemoryAgent() {
    if (!agent) return;
    WaitObservationOver();
    recorder.reset();
    agent->Close();
  }
  std::shared_ptr<observers::Observer> Observer(const std::string& name) { return agent->Watchers().Registry()->Find(name); }
  observers::MemoryRecallObserver& Recall() {
    // The cast is to a reference, so an observer of another type throws std::bad_cast instead of
    // giving a null pointer.
    return dynamic_cast<observers::MemoryRecallObserver&>(*Observer("memory-recall"));
  }
  void WriteAgentsMD(const std::string& text) { std::ofstream(home.Workspace() + "/agents.md") << text; }
  // Polls the in-flight mark: the observation runs on a detached thread.
  bool WaitObservationOver() {
    // This also returns true at once when no observation was started, so a caller that needs proof
    // of a run must check the gateway's requests as well. It relies on the in-flight mark being
    // set before Notify returns; otherwise a wait straight after EndConversation could end too
    // early.
    return vorlan::testing::Eventually([&] { return !AgentMemoryTestAccess::observing(agent->Memory()); });
  }
  // Notifies the registry directly with a hand-built snapshot, so a test picks the tool call count
  // without scripting a conversation that makes that many calls.
  observers::Action EndConversation(int64_t toolCalls, std::string text = "1. user: fix it\n\n2. assistant: done") {
    observers::Snapshot s;
    s.ContextText = std::move(text);
    s.ToolCallsSinceUser = toolCalls;
    return agent->Watchers().Registry()->Notify(base::Context::Background(), observers::Trigger::kConversationEnd, s);
  }
  // Queues a plain JSON response, not a stream, because the recall's query request is sent without
  // streaming. The message text becomes the search query.
  void AnswerQuery(const std::string& text) {
    fake.PushReply(vorlan::testing::Reply::Json(
        200, vorlan::testing::ResponseObject("resp_q", "completed",
                                             vorlan::testing::Json::array({vorlan::testing::MessageItem("msg_q", text)}),
                                             vorlan::testing::UsageObject(5, 0, 3, 0))));
  }

  // Members are destroyed in reverse order, so the recorder and agent go before the tools, gateway
  // and home they use.
  FakeHome home;
  vorlan::testing::ResponsesFake fake;
  std::shared_ptr<RecordingMemoryTools> memory = std::make_shared<RecordingMemoryTools>();
  std::shared_ptr<FakeTool> worker;
  AgentPtr agent;
  std::unique_ptr<BusRecorder> recorder;
};

// The empty updated_at is what the recall block prints as "(unknown)".
base::Json RecallItem(const std::string& id, const std::string& content) {
  return {{"id", id}, {"content", content}, {"updated_at", ""}, {"score", 0.5}};
}

// ---- proactive recall ----

TEST(ProactiveMemoryRecall, QueryThenSearchThenAPendingBlockAndAnEvent) {
  MemoryAgent m;
  // The prefix is 52 characters, so the content is 302 long and has to be cut: the expected
  // preview is its first 200 characters, the prefix plus 148 of the x's, followed by "...".
  const std::string long300 = "Parser tests live in tests/parse and run with ctest " + std::string(250, 'x');
  // The item with the blank id comes first on purpose. If it were not skipped, m1 would be
  // numbered 2 and the event would count 2 memories.
  m.memory->queryResult = {{"items", {RecallItem(" ", "blank id, no entry"), RecallItem("m1", long300)}}};
  m.AnswerQuery("  find parser tests  ");
  observers::Snapshot s;
  s.ContextText = "1. user: old\n\n2. assistant: older\n\n3. tool: newest";
  m.Recall().Observe(base::Context::Background(), observers::Trigger::kToolResult, s);
  // Observe leaves the query and search to background work, so nothing below may be read before
  // the recall is idle.
  ASSERT_TRUE(m.Recall().WaitIdle(20s));

  auto bodies = m.fake.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["instructions"], std::string(kMemoryQueryInstructions));
  EXPECT_EQ(bodies[0]["store"], false);
  // An absent stream field passes as well as an explicit false.
  EXPECT_FALSE(bodies[0].value("stream", false));
  EXPECT_EQ(bodies[0]["model"], "memories");
  ASSERT_EQ(bodies[0]["input"].size(), 1u);
  EXPECT_EQ(bodies[0]["input"][0]["role"], "user");
  EXPECT_EQ(bodies[0]["input"][0]["content"], s.ContextText);
  const std::string tags = m.fake.Requests()[0].Header("Vorlan-Tags");
  EXPECT_THAT(tags, HasSubstr("feature:memories"));
  EXPECT_THAT(tags, HasSubstr("feature:memory_recall_query"));

  auto calls = m.memory->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The reply was padded with two spaces on each side; the search gets the trimmed text.
  EXPECT_EQ(calls[0], tools::Json({{"name", "query_memories"}, {"args", {{"query", "find parser tests"}, {"limit", 3}}}}));

  const std::string block = m.agent->Memory().consumePendingMemorySnippets();
  EXPECT_EQ(block, "---\nPotentially relevant memories (proactive recall):\n\n"
                   "These are truncated previews. Use `read_memory` with the memory ID to retrieve full content.\n\n"
                   "1. Parser tests live in tests/parse and run with... (unknown) [m1]\n" +
                       long300.substr(0, 200) + "...\n\n---");
  auto events = m.recorder->Of(kStreamEventMemoryRecall);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].MemoryRecallSource, "proactive");
  EXPECT_EQ(events[0].MemoryRecallQuery, "find parser tests");
  EXPECT_EQ(events[0].MemoryRecallCount, 1);
  EXPECT_EQ(events[0].MemoryRecallModel, "memories");
}

TEST(ProactiveMemoryRecall, NoMemoryToolOrABlankReplyLeavesNothing) {
  {
    MemoryAgent m;
    // Without a memory tool the recall gives up before asking the model for a query, so the
    // gateway sees no request at all.
    SC::memoryTool(*m.agent) = nullptr;
    observers::Snapshot s;
    s.ContextText = "1. user: hi";
    m.Recall().Observe(base::Context::Background(), observers::Trigger::kToolResult, s);
    ASSERT_TRUE(m.Recall().WaitIdle(20s));
    EXPECT_TRUE(m.fake.Requests().empty());
  }
  {
    MemoryAgent m;
    // Here the model call is spent, but the reply trims to nothing, so there is no search, no
    // pending block and no event.
    m.AnswerQuery(" \n\t ");
    observers::Snapshot s;
    s.ContextText = "1. user: hi";
    m.Recall().Observe(base::Context::Background(), observers::Trigger::kToolResult, s);
    ASSERT_TRUE(m.Recall().WaitIdle(20s));
    EXPECT_EQ(m.fake.Requests().size(), 1u);
    EXPECT_TRUE(m.memory->Calls().empty());
    EXPECT_EQ(m.agent->Memory().consumePendingMemorySnippets(), "");
    EXPECT_TRUE(m.recorder->Of(kStreamEventMemoryRecall).empty());
  }
}

TEST(ProactiveMemoryRecall, TheBlockLandsInTheNextBatchsNewestOutput) {
  MemoryAgent m;
  // Placing the block directly in the pending slot tests its delivery without running a recall
  // first.
  m.agent->Memory().setPendingMemorySnippets("---\nrecalled\n---");
  mst::ScriptedReply("resp_1")
      .FunctionCall("c1", "read_file", R"({"path":"a"})")
      .FunctionCall("c2", "read_file", R"({"path":"b"})")
      .PushTo(m.fake);
  mst::ScriptedReply("resp_2").Text("done").PushTo(m.fake);
  auto [text, err] = m.agent->RunStreaming(base::Context::Background(), "vexil", "read both", {});
  ASSERT_FALSE(err) << err->Message();
  auto bodies = m.fake.Bodies();
  ASSERT_GE(bodies.size(), 2u);
  std::map<std::string, std::string> outputs;
  // The first request carries the user's message; the second carries the outputs of both calls,
  // which are collected by call id.
  for (const auto& item : bodies[1]["input"]) {
    if (item.value("type", "") == "function_call_output") outputs[item["call_id"]] = item["output"].dump();
  }
  ASSERT_EQ(outputs.size(), 2u);
  // The outputs were dumped as JSON, so newlines appear as a backslash and an n. Only c2, the last
  // call of the batch, carries the block.
  EXPECT_THAT(outputs["c2"], HasSubstr("---\\nrecalled\\n---"));
  EXPECT_THAT(outputs["c1"], ::testing::Not(HasSubstr("recalled")));
  // The run emptied the slot, so the block cannot be delivered a second time.
  EXPECT_EQ(m.agent->Memory().consumePendingMemorySnippets(), "");
}

// ---- memory observation ----

TEST(MemoryObservation, FifteenCallsStartOneSideRunThatReadsAgentsMD) {
  MemoryAgent m;
  // An empty agents.md still counts as present: the observation runs and its prompt says the file
  // is empty. Only a missing file prevents it.
  m.WriteAgentsMD("");
  // One call below the threshold of 15, so no side run may start and none of the replies queued
  // later is used up.
  m.EndConversation(14);
  EXPECT_FALSE(AgentMemoryTestAccess::observing(m.agent->Memory()));
  mst::ScriptedReply("resp_o1")
      .TextDeltas({"Saving ", "a fact"})
      .FunctionCall("c7", "save_memory", R"({"content":"tests run with ctest"})", "c7")
      .PushTo(m.fake);
  mst::ScriptedReply("resp_o2").Text("Saved.").PushTo(m.fake);
  // The observer starts its work in the background and does not act on the conversation's end.
  EXPECT_FALSE(m.EndConversation(15).Acting());
  ASSERT_TRUE(m.WaitObservationOver());

  auto bodies = m.fake.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["model"], "memories");
  EXPECT_THAT(m.fake.Requests()[0].Header("Vorlan-Tags"), HasSubstr("feature:memories"));
  const std::string input = bodies[0]["input"].dump();
  const std::string path = m.home.Workspace() + "/agents.md";
  // The header is compared in its JSON-escaped form. substr(1, 60) skips the opening quote and
  // keeps 60 characters: the 29 of "Current agents.md (nearest): " and then the start of the path.
  EXPECT_THAT(input, HasSubstr(MemJson(memoryObservationHeader("", path, 15)).dump().substr(1, 60)));
  EXPECT_THAT(input, HasSubstr("(agents.md is empty)"));
  EXPECT_THAT(input, HasSubstr("2. assistant: done"));
  // This dump keeps its quotes, so the prompt must be a complete JSON string of its own in the
  // input, not a piece of a longer text.
  EXPECT_THAT(input, HasSubstr(MemJson(std::string(kMemoryObservationPrompt)).dump()));
  {
    std::lock_guard lock(m.memory->mu);
    EXPECT_EQ(m.memory->roots.back(), m.home.Workspace());
  }
  auto saves = m.memory->Saves();
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0]["args"]["content"], "tests run with ctest");

  // The side agent's tool events reach this agent's bus, renamed; its text
  // does not.
  auto results = m.recorder->Of(kStreamEventToolResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ToolName, "[background] save_memory");
  // The side agent's call id c7 survives as the suffix, behind a prefix that keeps it distinct
  // from a call named c7 in the main run.
  EXPECT_TRUE(std::regex_match(results[0].ToolCallID, std::regex("background-[0-9]{19}-c7"))) << results[0].ToolCallID;
  EXPECT_FALSE(m.recorder->Of(kStreamEventToolCallStart).empty());
  // The first scripted reply did stream text deltas, so an empty list here shows they were held
  // back.
  EXPECT_TRUE(m.recorder->Of(kStreamEventTextDelta).empty());

  // A second end in the same run starts none.
  m.EndConversation(20);
  // 20 calls is over the threshold, so it is the limit of one observation per run that stops this
  // one.
  EXPECT_FALSE(AgentMemoryTestAccess::observing(m.agent->Memory()));
  EXPECT_EQ(m.fake.Requests().size(), 2u);
}

TEST(MemoryObservation, TheSideAgentStopsAfterFiveTurns) {
  MemoryAgent m;
  m.WriteAgentsMD("facts");
  // Every reply asks for another tool call, so the side run never ends by itself. Seven are
  // queued, more than the turn limit, so the limit stops it and not a lack of replies.
  for (int i = 1; i <= 7; ++i) {
    const std::string id = "c" + std::to_string(i);
    mst::ScriptedReply("resp_t" + std::to_string(i)).FunctionCall(id, "save_memory", R"({"content":"x"})", id).PushTo(m.fake);
  }
  m.EndConversation(15);
  ASSERT_TRUE(m.WaitObservationOver());
  EXPECT_EQ(m.fake.Requests().size(), static_cast<size_t>(kMemoryObservationMaxTurns));
}

TEST(MemoryObservation, OneAtATimeAcrossRunsAndNoneWithoutAgentsMD) {
  {
    MemoryAgent m;
    m.WriteAgentsMD("# Project\nUse ctest.\n");
    // Holding the save parks the side run after its first request, which keeps the observation in
    // flight for as long as the checks below need.
    mst::ScriptGate gate;
    {
      std::lock_guard lock(m.memory->mu);
      m.memory->saveGate = gate;
    }
    mst::ScriptedReply("resp_o1").FunctionCall("c1", "save_memory", R"({"content":"x"})").PushTo(m.fake);
    mst::ScriptedReply("resp_o2").Text("ok").PushTo(m.fake);
    m.EndConversation(30);
    vorlan::testing::Eventually([&] { return !m.memory->Saves().empty(); });
    ASSERT_EQ(m.memory->Saves().size(), 1u);
    // The next run's end, while this observation still runs, starts none.
    m.agent->Watchers().Registry()->ResetCounters();
    // The counters were just reset, so the once-per-run limit no longer applies and only the
    // observation still in flight can refuse this one.
    m.EndConversation(30);
    EXPECT_EQ(m.fake.Requests().size(), 1u);
    // Opened only after the request count is checked, because the side run sends its second
    // request once the save returns.
    gate.Open();
    ASSERT_TRUE(m.WaitObservationOver());
    EXPECT_EQ(m.fake.Requests().size(), 2u);
    EXPECT_THAT(m.fake.Bodies()[0]["input"].dump(), HasSubstr("Use ctest."));
  }
  {
    MemoryAgent m;  // no agents.md anywhere above the workspace
    m.EndConversation(30);
    ASSERT_TRUE(m.WaitObservationOver());
    EXPECT_TRUE(m.fake.Requests().empty());
  }
}

// The observation's thread holds copies of what it needs, never the agent:
// an agent closed and dropped while its observation waits on a model that
// never answers goes at once, on the dropping thread, and the close ends the
// side run rather than its 120 s limit.
TEST(MemoryObservation, ClosingTheAgentEndsAnObservationInFlightAndDropsTheAgent) {
  MemoryAgent m;
  m.WriteAgentsMD("facts");
  mst::ScriptGate never;
  mst::ScriptedReply("resp_o1").Gate(never).Text("late").PushTo(m.fake);
  m.EndConversation(15);
  // Waiting for the request to reach the gateway makes sure the close interrupts a model call in
  // progress, not a run that has yet to begin.
  vorlan::testing::Eventually([&] { return !m.fake.Requests().empty(); });
  ASSERT_EQ(m.fake.Requests().size(), 1u);
  ASSERT_TRUE(AgentMemoryTestAccess::observing(m.agent->Memory()));
  // Taken while the agent still exists, so the test can wait for the side run after the agent is
  // gone.
  std::shared_ptr<WaitGroup> tasks = m.agent->Memory().ObserverTasks();
  std::weak_ptr<Agent> weak = m.agent;
  m.recorder.reset();
  m.agent->Close();
  m.agent.reset();
  // Checked without polling: if the observation's thread held a reference, the agent would still
  // be alive here.
  EXPECT_TRUE(weak.expired());
  // A cap well below the 120 s limit, so only the close can have ended it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  EXPECT_TRUE(tasks->Wait(ctx));
  cancel();
  // Releases the reply still held at the gateway before the fixture is torn down.
  never.Open();
}

TEST(MemoryObservationBudget, ACutPromptFitsAndKeepsTheNewestParagraphs) {
  // The limit of 126000 tokens checked below lies 2000 under this window, so a change to either
  // size would make the test's numbers meaningless.
  ASSERT_EQ(tokenizer::GetContextWindowSize("memories"), 128000u);
  ASSERT_EQ(tokenizer::GetMaxPromptLength("memories"), 128000u);
  std::string snapshot;
  for (int i = 0; i < 800; ++i) {
    if (i > 0) snapshot += "\n\n";
    snapshot += fmt::format("{}. tool: ", i + 1);
    // Gives each paragraph 90 numbered words that shift by 7 from one to the next: paragraph 1
    // starts at word0, paragraph 2 at word7. The numbers wrap at 1000.
    for (int w = 0; w < 90; ++w) snapshot += fmt::format("word{} ", (i * 7 + w) % 1000);
  }
  auto tok = tokenizer::Tokenizer::New("memories");
  const std::string full = buildMemoryObservationPrompt("notes", "/r/agents.md", snapshot, 20);
  ASSERT_GT(tok->CountTokens(full), 126000u);
  // Only the shortened snapshot is returned, not the whole prompt, so the prompt is built again
  // from it to count its tokens.
  const std::string cut = truncateMemoryObservationContext("notes", "/r/agents.md", snapshot, 20, "memories");
  ASSERT_FALSE(cut.empty());
  EXPECT_LE(tok->CountTokens(buildMemoryObservationPrompt("notes", "/r/agents.md", cut, 20)), 126000u);
  // The cut must be an unbroken tail of the snapshot. The snapshot is trimmed first because its
  // last word is followed by a space.
  EXPECT_TRUE(base::TrimSpace(snapshot).ends_with(cut));
  // stoi reads the paragraph number at the front of the cut, and throws if the cut starts in the
  // middle of a paragraph, at a word.
  EXPECT_GT(std::stoi(cut), 1) << "the oldest paragraph goes first";
  EXPECT_NE(cut.find("800. tool:"), std::string::npos);
  // A prompt that fits is left whole; a blank one stays blank.
  EXPECT_EQ(truncateMemoryObservationContext("", "/r/agents.md", "1. user: hi", 15, "memories"), "1. user: hi");
  EXPECT_EQ(truncateMemoryObservationContext("", "/r/agents.md", "  ", 15, "memories"), "  ");
}

TEST(MemoryObservationHeader, NamesTheFileAndTheCount) {
  // The file's text goes in unchanged, its own newline included, which is why three newlines stand
  // before the rule. In the second case, text that is only whitespace is replaced by the note that
  // the file is empty.
  EXPECT_EQ(memoryObservationHeader("rules\n", "/r/agents.md", 17),
            "Current agents.md (nearest): /r/agents.md\n\nrules\n\n\n---\n\n"
            "Context window snapshot (tool calls in the last turn: 17):\n\n");
  EXPECT_EQ(memoryObservationHeader(" \n", "/r/agents.md", 15),
            "Current agents.md (nearest): /r/agents.md\n\n(agents.md is empty)\n\n---\n\n"
            "Context window snapshot (tool calls in the last turn: 15):\n\n");
}

}  // namespace
}  // namespace vorlan::agent
