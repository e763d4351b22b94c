/*
 * Exercises an agent's session controls: window snapshots, mode switches, memory slots, endpoints,
 * trajectory closing and the terminal panel. Most tests build an agent from a fake home, set its
 * private state through the test-access helpers, then call the public methods and compare exact
 * text. Fakes put in the agent's tool slots record what they were asked or return a fixed answer,
 * while the last two tests drive a real shell. StreamLog gathers bus events under a lock so that
 * those tests can wait for output; it has to subscribe before the command starts, or early events
 * would be missed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/agent_session.h"
#include "agent/defaults/defaults.h"
#include "agent/session_controls_testing.h"
#include "agent/plan_mode_testing.h"
#include "agent/subagent_control_testing.h"
#include "agent/tool_sets_testing.h"
#include "agent/trajectory_recording_testing.h"
#include "context/context.h"
#include "planmode/planmode.h"
#include "testing/http_server.h"
#include "tokenizer/tokenizer.h"
#include "tools/capabilities.h"

namespace vorlan::agent {
namespace {

using ::testing::ElementsAre;

// A shell stand-in that answers "shell" and "shell_kill" from a script and
// records what it was asked.
class ScriptedShell final : public tools::StreamingTool {
 public:
  explicit ScriptedShell(base::Result<tools::Json> answer) : answer_(std::move(answer)) {}
  std::vector<tools::ToolDefinition> Definitions() override { return {}; }
  bool Has(const std::string& name) override { return name == "shell" || name == "shell_kill"; }
  // The call is recorded before the answer is given, and the name is not checked against Has.
  // Every call gets the same answer, including a scripted error.
  base::Result<tools::Json> Exec(const std::string& name, tools::Json args) override {
    calls.emplace_back(name, args);
    return answer_;
  }
  // The callback is kept but never run, so a test can only tell that one was installed.
  void SetStreamCallback(tools::StreamCallback cb) override { callback = std::move(cb); }

  std::vector<std::pair<std::string, tools::Json>> calls;
  tools::StreamCallback callback;

 private:
  base::Result<tools::Json> answer_;
};

// Keeps every mode it is given, repeats included and in order. It claims no tool names, so it
// serves only as the receiver of SetMode.
class FakeSubagents final : public tools::SubagentModeTool {
 public:
  std::vector<tools::ToolDefinition> Definitions() override { return {}; }
  bool Has(const std::string&) override { return false; }
  base::Result<tools::Json> Exec(const std::string&, tools::Json) override { return tools::Json::object(); }
  void SetMode(std::string mode) override { modes.push_back(std::move(mode)); }
  std::vector<std::string> modes;
};

class FakeTodo final : public tools::TodoListTool {
 public:
  explicit FakeTodo(base::Json list) : list_(std::move(list)) {}
  std::vector<tools::ToolDefinition> Definitions() override { return {}; }
  bool Has(const std::string&) override { return false; }
  base::Result<tools::Json> Exec(const std::string&, tools::Json) override { return tools::Json::object(); }
  base::Json TodoListJSON() override { return list_; }

 private:
  base::Json list_;
};

// Only the plan file is real here. The mode setter does nothing and InPlanMode stays false, so a
// snapshot that says true must have taken it from plan mode's own flag.
class FakePlanState final : public planmode::PlanStateTool {
 public:
  std::vector<tools::ToolDefinition> Definitions() override { return {}; }
  bool Has(const std::string&) override { return false; }
  base::Result<tools::Json> Exec(const std::string&, tools::Json) override { return tools::Json::object(); }
  void SetInPlanMode(bool) override {}
  bool InPlanMode() const override { return false; }
  void SetCurrentPlanFile(std::string path) override { file = std::move(path); }
  std::string CurrentPlanFile() const override { return file; }
  std::string file;
};

// Close fails on purpose and counts its calls, which shows both that the error reaches the caller
// and that the recorder was closed just once.
class FakeRecorder final : public ClosableTrajectoryRecorder {
 public:
  std::string Dir() const override { return "/tmp/none"; }
  base::Result<void> Close() override {
    ++closes;
    return std::unexpected(base::Error("write trajectory: disk full"));
  }
  int closes = 0;
};

// Stream events published on a bus, waited for by type.
class StreamLog {
 public:
  // The handler captures this object, so the subscription must not outlast it. Events of other
  // kinds are dropped before the lock is taken.
  explicit StreamLog(const std::shared_ptr<EventBus>& bus) {
    remove_ = bus->Subscribe("stream-log", [this](const base::Context&, const Event& ev) {
      if (ev.Kind != kEventStream) return;
      std::lock_guard lock(mu_);
      events_.push_back(ev.StreamEvent());
      cv_.notify_all();
    });
  }
  // Tests declare the log after the bus, so the log goes first; without this removal the bus would
  // keep a handler pointing at a destroyed object.
  ~StreamLog() { remove_(); }
  // Returns a copy, so the caller can look through it while more events arrive.
  std::vector<StreamEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // True once an event passes pred within timeout.
  bool WaitFor(std::function<bool(const StreamEvent&)> pred, std::chrono::seconds timeout) {
    // The list is checked before the first wait, so an event that came earlier counts too. The
    // predicate runs with the mutex held and must not call back into this log, since the mutex is
    // not recursive.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::any_of(events_.begin(), events_.end(), pred); });
  }
  // True once the session's streamed output, joined, holds text within
  // timeout; a read may split the text over two events.
  bool WaitForOutput(const std::string& sessionID, const std::string& text, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    // The output is joined afresh at each wake-up, and only for this session. The pieces
    // "vorlan-str" and "eamed" therefore match "vorlan-streamed", though neither holds it alone.
    return cv_.wait_for(lock, timeout, [&] {
      std::string joined;
      for (const auto& ev : events_) {
        if (ev.Type == "terminal_append" && ev.TerminalStreamID == sessionID) joined += ev.TerminalOutput;
      }
      return joined.find(text) != std::string::npos;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StreamEvent> events_;
  RemoveFunc remove_;
};

// Each test gets its own fixture and so its own fake home; config or login data written by one
// test does not reach another.
class SessionControlsTest : public ::testing::Test {
 protected:
  AgentPtr make(std::vector<Option> options = {}) {
    // Added for every agent made here, whatever options the test passes, so no test depends on MCP
    // setup.
    options.push_back(WithSkipMCP(true));
    return New(home.Workspace(), home.Load(), std::move(options));
  }
  // Files such as the config must be written before make, which loads them. As a fixture member it
  // outlives the agents that tests hold in local variables.
  FakeHome home;
};

// ---- snapshots ----

TEST_F(SessionControlsTest, WindowSavePayloadKeysWithStatefulTrackingOnAndOff) {
  // Every optional field gets a value here, so the exact text below pins the name, order and
  // presence of all the keys at once.
  auto agent = make({WithModel("gpt-5")});
  auto plan = std::make_shared<FakePlanState>();
  plan->file = "/p.md";
  PlanModeTestAccess::planningTool(agent->Plan()) = plan;
  SC::turns(*agent) = 2;
  SC::modelSelectionID(*agent) = "vorlan:gpt-5";
  PlanModeTestAccess::active(agent->Plan()) = true;
  SC::currentSystemPromptID(*agent) = "vexil";
  agent->Titles().SetSessionTitle("  Fix <bug>  ");
  agent->Plan().SetContent("plan");
  SC::previousResponseID(*agent) = "resp_1";
  SC::serverSyncedWindowSize(*agent) = 4;
  SC::lastContextTokens(*agent) = 23673;
  SC::previousResponseIDBeforeSnapshot(*agent) = "resp_0";
  // A std::set is sorted, so the names come out as "mcp_a", "web" whatever order they are written
  // in here.
  ToolSetsTestAccess::setLoaded(agent->Tools(), std::set<std::string>{"web", "mcp_a"});
  // The number is written as 1e5 to show that a verbatim item keeps its text: it must come out as
  // 1e5, not as 100000.
  SC::window(*agent) = {WindowItem::Verbatim(R"({"type":"message","n":1e5})"),
                        buildFunctionCallOutputItem("call_1", "ok")};

  SC::statefulResponsesEnabled(*agent) = true;
  SC::disablePreviousResponseID(*agent) = false;
  // The argument becomes "turn", here 3, while "turns_since_compaction" keeps the agent's own
  // count of 2.
  WindowSavePayload on = agent->History().WindowSavePayloadAt(3);
  EXPECT_EQ(
      on.MarshalJSON(),
      R"({"turn":3,"turns_since_compaction":2,"model":"gpt-5","model_selection_id":"vorlan:gpt-5","inPlanMode":true,"systemPromptID":"vexil","sessionTitle":"Fix \u003cbug\u003e","planContent":"plan","currentPlanFile":"/p.md","previous_response_id":"resp_1","server_synced_window_size":4,"previous_response_id_before_snapshot":"resp_0","loaded_tool_names":["mcp_a","web"],"context_tokens":23673,"window":[{"type":"message","n":1e5},{"type":"function_call_output","call_id":"call_1","output":"ok"}]})");
  // A new list over the same items.
  ASSERT_EQ(on.Window.size(), 2u);
  EXPECT_TRUE(on.Window[0].SameAs(SC::window(*agent)[0]));
  // Shrinking the live window must not change a payload already taken, which still holds two
  // items.
  SC::window(*agent).pop_back();
  EXPECT_EQ(on.Window.size(), 2u);

  // There are two ways to turn tracking off: the feature itself is off, or it is on but the
  // previous id is disabled. Both clear the current id and the synced size and leave the id from
  // before the snapshot. The turn is now 2, since no argument replaces the agent's count.
  for (auto [stateful, disabled] : {std::pair{false, false}, std::pair{true, true}}) {
    SC::statefulResponsesEnabled(*agent) = stateful;
    SC::disablePreviousResponseID(*agent) = disabled;
    WindowSavePayload off = agent->History().SnapshotWindowSavePayload();
    EXPECT_EQ(off.Turn, 2);
    EXPECT_EQ(off.PreviousResponseID, "");
    EXPECT_EQ(off.ServerSyncedWindowSize, 0);
    EXPECT_EQ(off.PreviousResponseIDBeforeSnapshot, "resp_0");
  }
}

// Not every empty field disappears: the selection id, title and plan file go, but "systemPromptID"
// stays as an empty string and "window" as an empty array.
TEST_F(SessionControlsTest, EmptyFieldsAreLeftOutOfTheSnapshot) {
  auto agent = make({WithModel("gpt-5")});
  PlanModeTestAccess::planningTool(agent->Plan()) = nullptr;
  SC::modelSelectionID(*agent) = "";
  SC::currentSystemPromptID(*agent) = "";
  SC::window(*agent) = {};
  EXPECT_EQ(agent->History().SnapshotWindowSavePayload().MarshalJSON(),
            R"({"turn":0,"turns_since_compaction":0,"model":"gpt-5","inPlanMode":false,"systemPromptID":"","window":[]})");
}

TEST_F(SessionControlsTest, SnapshotWindowIsTheItemsAsAJSONArray) {
  auto agent = make();
  SC::window(*agent) = {buildFunctionCallOutputItem("c", "ok"), WindowItem::Verbatim(R"({"type":"message","n":1e5})")};
  EXPECT_EQ(*agent->History().SnapshotWindow(),
            R"([{"type":"function_call_output","call_id":"c","output":"ok"},{"type":"message","n":1e5}])");
  SC::window(*agent) = {};
  EXPECT_EQ(*agent->History().SnapshotWindow(), "[]");
  // One item that is not JSON fails the whole snapshot; it is neither skipped nor written out as
  // broken text.
  SC::window(*agent) = {WindowItem::Verbatim("not json")};
  EXPECT_FALSE(agent->History().SnapshotWindow().has_value());
}

// ---- modes and one-shot switches ----

TEST_F(SessionControlsTest, SwarmSwitchesResilienceOnOnceAndForGood) {
  auto agent = make();
  auto subagents = std::make_shared<FakeSubagents>();
  SubagentControlTestAccess::setTool(agent->Subagents(), subagents);
  // The policies are reset to plain values first, so the matches below can only come from the
  // switch to swarm.
  SC::resilientMode(*agent) = false;
  SC::rateLimitConfig(*agent) = RateLimitConfig{};
  SC::resilienceConfig(*agent) = ResilienceConfig{};

  // The spaces check the trimming: untrimmed, the text would not equal "swarm" and resilience
  // would stay off.
  agent->SetInferenceMode(" swarm ");
  EXPECT_EQ(SC::inferenceMode(*agent), "swarm");
  EXPECT_TRUE(SC::resilientMode(*agent));
  EXPECT_EQ(SC::resilienceConfig(*agent), DefaultResilienceConfig());
  EXPECT_EQ(SC::rateLimitConfig(*agent), ResilientRateLimitConfig());
  // The values are pinned as numbers as well, because the comparisons with the default functions
  // would still pass if those defaults changed.
  EXPECT_EQ(SC::resilienceConfig(*agent).MaxOutageWaitTime, std::chrono::minutes(30));
  EXPECT_EQ(SC::rateLimitConfig(*agent).MaxRetries, 10);

  // Later calls leave the policies alone, whatever the mode.
  SC::rateLimitConfig(*agent).MaxRetries = 77;
  agent->SetInferenceMode("swarm");
  agent->SetInferenceMode("manual");
  EXPECT_EQ(SC::inferenceMode(*agent), "manual");
  EXPECT_TRUE(SC::resilientMode(*agent));
  EXPECT_EQ(SC::rateLimitConfig(*agent).MaxRetries, 77);
  // The sub-agent tool hears of all three calls, the repeated one included, although the policies
  // were set only by the first.
  EXPECT_THAT(subagents->modes, ElementsAre("swarm", "swarm", "manual"));
}

// The switch is a flag, not a counter: two requests block tools for one turn, and the first
// consume clears it.
TEST_F(SessionControlsTest, OneShotSwitchAndSubmitter) {
  auto agent = make();
  EXPECT_FALSE(agent->Tools().ConsumeForceNoTools());
  agent->Tools().ForceNoToolsNextTurn();
  agent->Tools().ForceNoToolsNextTurn();
  EXPECT_TRUE(agent->Tools().ConsumeForceNoTools());
  EXPECT_FALSE(agent->Tools().ConsumeForceNoTools());

  agent->SetSubmitter("  ci-bot \n");
  EXPECT_EQ(SC::submitter(*agent), "ci-bot");
  agent->SetSubmitter("   ");
  EXPECT_EQ(SC::submitter(*agent), "");
}

// An empty text overwrites the tool slot, so the earlier snippets are lost, while a blank text
// leaves the prompt slot as it was. Both slots keep only the latest accepted text and are emptied
// when consumed.
TEST_F(SessionControlsTest, MemorySnippetSlotsHaveDifferentBlankRules) {
  auto agent = make();
  agent->Memory().setPendingMemorySnippets("tool snippets");
  agent->Memory().setPendingMemorySnippets("");
  EXPECT_EQ(agent->Memory().consumePendingMemorySnippets(), "");
  agent->Memory().setPendingMemorySnippets("first");
  agent->Memory().setPendingMemorySnippets("second");
  EXPECT_EQ(agent->Memory().consumePendingMemorySnippets(), "second");
  EXPECT_EQ(agent->Memory().consumePendingMemorySnippets(), "");

  agent->Memory().setPendingPromptMemorySnippets("prompt snippets");
  agent->Memory().setPendingPromptMemorySnippets(" \n\t");
  EXPECT_EQ(agent->Memory().consumePendingPromptMemorySnippets(), "prompt snippets");
  EXPECT_EQ(agent->Memory().consumePendingPromptMemorySnippets(), "");
}

// No tool and an empty "items" array look the same to callers: an empty status and no items. Only
// a list with at least one item is encoded.
TEST(TodoState, ItemsAndStatus) {
  TodoState todo;
  todo.Set(nullptr);
  EXPECT_EQ(todo.StatusJSON(), "");
  EXPECT_FALSE(todo.HasItems());
  todo.Set(std::make_shared<FakeTodo>(base::Json::parse(R"({"items":[]})")));
  EXPECT_EQ(todo.StatusJSON(), "");
  EXPECT_FALSE(todo.HasItems());
  todo.Set(std::make_shared<FakeTodo>(base::Json::parse(
      R"({"items":[{"id":"1","content":"Write <tests>","active_form":"Writing tests","state":"in_progress","order":1}]})")));
  EXPECT_EQ(todo.StatusJSON(),
            R"({"items":[{"active_form":"Writing tests","content":"Write \u003ctests\u003e","id":"1","order":1,"state":"in_progress"}]})");
  EXPECT_TRUE(todo.HasItems());
}

// Having no recorder counts as a successful close. With one, its error comes back with the message
// unchanged.
TEST_F(SessionControlsTest, CloseTrajectory) {
  auto agent = make();
  TrajectoryRecordingTestAccess::recorder(agent->Trajectory()) = nullptr;
  EXPECT_TRUE(agent->Trajectory().Close().has_value());
  auto recorder = std::make_shared<FakeRecorder>();
  TrajectoryRecordingTestAccess::recorder(agent->Trajectory()) = recorder;
  auto closed = agent->Trajectory().Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "write trajectory: disk full");
  EXPECT_EQ(recorder->closes, 1);
}

// ---- read accessors ----

TEST_F(SessionControlsTest, Accessors) {
  auto agent = make({WithModel("gpt-5"), WithBaseURL("  https://gw.example/v1  ")});
  EXPECT_EQ(agent->InferenceBaseURL(), "https://gw.example/v1");
  // The stored id keeps its spaces; the accessor trims them when it is read.
  SC::previousResponseID(*agent) = " resp_9 ";
  EXPECT_EQ(agent->History().PreviousResponseID(), "resp_9");

  SC::tokenizer(*agent) = nullptr;
  EXPECT_EQ(agent->TokenizerEncoding(), "none");
  // The model and the tokenizer are changed together from here on, because the reported name
  // depends on both. A tokenizer for one model beside the name of another would test a mix.
  SC::tokenizer(*agent) = tokenizer::Tokenizer::New("gpt-5");
  EXPECT_EQ(agent->TokenizerEncoding(), "o200k_base");
  SC::model(*agent) = "claude-sonnet-4-6";
  SC::tokenizer(*agent) = tokenizer::Tokenizer::New("claude-sonnet-4-6");
  EXPECT_EQ(agent->TokenizerEncoding(), "p50k_base");
  SC::model(*agent) = "gemini-3.1-pro";
  SC::tokenizer(*agent) = tokenizer::Tokenizer::New("gemini-3.1-pro");
  // Here the result is the name of the estimate rather than of an encoding, the branch taken when
  // the tokenizer falls back or the model has no known encoding.
  EXPECT_EQ(agent->TokenizerEncoding(), "fallback (chars/4)");

  // The search has to pass over the blank last answer and the user's question to reach the first
  // item, whose text is then trimmed. With no assistant item the result is empty.
  SC::window(*agent) = {
      WindowItem::Verbatim(R"({"role":"assistant","content":"  older answer  "})"),
      WindowItem::Verbatim(R"({"role":"user","content":"question"})"),
      WindowItem::Verbatim(R"({"role":"assistant","content":"   "})"),
  };
  EXPECT_EQ(agent->History().LastAssistantText(), "older answer");
  SC::window(*agent) = {WindowItem::Verbatim(R"({"role":"user","content":"question"})")};
  EXPECT_EQ(agent->History().LastAssistantText(), "");
}

// Takes the sources away one at a time: app context, then config, then nothing. The app context is
// tried both blank and missing, since both must lead to the config's address.
TEST_F(SessionControlsTest, APIEndpointChain) {
  home.ConfigToml("[api]\nbase_url = \"https://cfg.example\"\n");
  auto agent = make();
  auto app = context::NewContext();
  app->WithAPIEndpoint("  https://app.example  ");
  SC::appContext(*agent) = app;
  EXPECT_EQ(agent->APIEndpoint(), "https://app.example");
  app->WithAPIEndpoint("   ");
  EXPECT_EQ(agent->APIEndpoint(), "https://cfg.example");
  SC::appContext(*agent) = nullptr;
  EXPECT_EQ(agent->APIEndpoint(), "https://cfg.example");
  SC::cfg(*agent) = nullptr;
  EXPECT_EQ(agent->APIEndpoint(), "");
}

// Runs the real HTTP client against a local server, so the path, the login header and the reading
// of the reply are all checked together.
TEST_F(SessionControlsTest, MemoryManagementURLFromTheAccountService) {
  testing::HttpServer server;
  ASSERT_TRUE(server.Start());
  server.Route("GET", "/project/p1/memories/frontend-url")
      .Push(testing::Reply::Json(200, {{"success", true}, {"url", "https://app.example/p1/memories"}}));
  // The token is stored with spaces around it; the header below must hold "Bearer tok-1", so they
  // have to be trimmed before the request.
  home.AuthJSON(R"({"token":"  tok-1  "})");
  auto agent = make({agent::WithHTTPClient(std::make_shared<http::transport::HTTPClient>())});
  // The server's address is known only once it has started, and it is put straight into the
  // agent's settings in place of the loaded one.
  SC::baseURL(*agent) = server.url();

  auto url = agent->GetMemoryManagementURL("p1");
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  EXPECT_EQ(*url, "https://app.example/p1/memories");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer tok-1");

  // Without a client the call fails with its own message and sends no request.
  SC::httpClient(*agent) = nullptr;
  auto none = agent->GetMemoryManagementURL("p1");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "http client not available");
}

// ---- terminal pass-through ----

TEST_F(SessionControlsTest, TerminalOperationsWithoutAShell) {
  auto agent = make({WithDisableTerminal(true)});
  ASSERT_EQ(SC::terminalTool(*agent), nullptr);
  // All six panel operations must report a missing shell with the same text, before any of them
  // looks at the session id.
  const std::string want = "terminal tool not initialized";
  EXPECT_EQ(agent->Terminal().WriteToTerminal("term_1", "ls\n").error().Message(), want);
  EXPECT_EQ(agent->Terminal().ReadFromTerminal("term_1").error().Message(), want);
  EXPECT_EQ(agent->Terminal().ResizeTerminal("term_1", 80, 24).error().Message(), want);
  EXPECT_EQ(agent->Terminal().KillTerminal("term_1").error().Message(), want);
  EXPECT_EQ(agent->Terminal().StartTerminalCommand("ls").error().Message(), want);
  EXPECT_EQ(agent->Terminal().StartInteractiveTerminal().error().Message(), want);
}

// Starting a session succeeds with an empty id when the shell's answer has no id or one that is
// not text, such as 7. Only an answer that is not a map, or an error from the shell, makes the
// start fail.
TEST_F(SessionControlsTest, BackgroundSessionResults) {
  struct Case {
    const char* name;
    base::Result<tools::Json> answer;
    base::Result<std::string> want;
  } cases[] = {
      {"session id", tools::Json{{"session_id", "term_7"}, {"status", "running"}}, std::string("term_7")},
      {"no session id", tools::Json{{"status", "running"}}, std::string()},
      {"session id not text", tools::Json{{"session_id", 7}}, std::string()},
      {"not a map", tools::Json::array({1, 2}), std::unexpected(base::Error("unexpected shell result type"))},
      {"shell error", std::unexpected(base::Error("spawn failed")), std::unexpected(base::Error("spawn failed"))},
  };
  for (const auto& c : cases) {
    // A new agent and shell for each case keep the count of calls at one.
    auto agent = make();
    auto shell = std::make_shared<ScriptedShell>(c.answer);
    SC::terminalTool(*agent) = shell;
    auto got = agent->Terminal().StartInteractiveTerminal();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().Message(), c.want.error().Message()) << c.name;
    }
    ASSERT_EQ(shell->calls.size(), 1u) << c.name;
    EXPECT_EQ(shell->calls[0].first, "shell");
    // The interactive terminal is an ordinary "shell" call: exec replaces the starting shell with
    // the user's own, and the background flag makes the tool answer with a session id instead of
    // waiting for the end.
    EXPECT_EQ(shell->calls[0].second, (tools::Json{{"command", "exec $SHELL -i"}, {"run_in_background", true}}));
    EXPECT_TRUE(shell->callback) << c.name;
  }
}

// The scripted answer says success is false, yet the kill counts as done: only an error returned
// by Exec itself is passed on, and the content of the answer is ignored.
TEST_F(SessionControlsTest, KillRunsShellKillAndKeepsOnlyItsError) {
  auto agent = make();
  auto shell = std::make_shared<ScriptedShell>(tools::Json{{"success", false}, {"error", "session not found"}});
  SC::terminalTool(*agent) = shell;
  EXPECT_TRUE(agent->Terminal().KillTerminal("term_3").has_value());
  ASSERT_EQ(shell->calls.size(), 1u);
  EXPECT_EQ(shell->calls[0].first, "shell_kill");
  EXPECT_EQ(shell->calls[0].second, (tools::Json{{"session_id", "term_3"}}));
  // A shell without the panel's pass-through says so.
  EXPECT_FALSE(agent->Terminal().ReadFromTerminal("term_3").has_value());
}

// Six events go in and four come out: "shell_output" and the empty type are dropped, and the rest
// keep their order.
TEST_F(SessionControlsTest, StreamCallbackPassesTheFourTerminalTypesOnly) {
  auto bus = std::make_shared<EventBus>();
  auto agent = make({WithEventBus(bus)});
  StreamLog log(bus);
  auto callback = agent->Terminal().terminalStreamCallback();
  callback(tools::ToolStreamEvent{"shell_output", "term_1", "x", "dropped", 0});
  callback(tools::ToolStreamEvent{"", "term_1", "", "", 0});
  callback(tools::ToolStreamEvent{"terminal_respawned", "term_2", "", "", 0});
  callback(tools::ToolStreamEvent{"terminal_label", "term_2", "npm test", "", 0});
  callback(tools::ToolStreamEvent{"terminal_append", "term_2", "", "ok\n", 0});
  callback(tools::ToolStreamEvent{"terminal_summary", "term_2", "npm test", "done", 3});

  // The log is read without waiting, so this relies on the bus delivering each event before the
  // callback returns.
  auto events = log.Events();
  ASSERT_EQ(events.size(), 4u);
  StreamEvent respawned;
  respawned.Type = "terminal_respawned";
  respawned.TerminalStreamID = "term_2";
  // Comparing the whole payload shows that nothing beyond the type and the session id is filled
  // in, which checks on single fields would not.
  EXPECT_EQ(*events[0].PayloadJSON(), *respawned.PayloadJSON());
  EXPECT_FALSE(events[0].TerminalRespawned);
  EXPECT_EQ(events[1].TerminalLabel, "npm test");
  EXPECT_EQ(events[2].TerminalOutput, "ok\n");
  EXPECT_EQ(events[3].Type, "terminal_summary");
  EXPECT_EQ(events[3].TerminalExitCode, 3);
}

TEST_F(SessionControlsTest, RealShellStreamsABackgroundCommandOntoTheBus) {
  auto bus = std::make_shared<EventBus>();
  auto agent = make({WithEventBus(bus)});
  ASSERT_NE(SC::terminalTool(*agent), nullptr);
  StreamLog log(bus);
  // The text is put together by printf, so the echoed command line does not contain
  // "vorlan-streamed"; only real output can satisfy the wait.
  auto id = agent->Terminal().StartTerminalCommand("printf 'vorlan-%s\\n' streamed");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ASSERT_FALSE(id->empty());
  // The thirty seconds are a limit, not a delay: the wait ends as soon as the text is there.
  EXPECT_TRUE(log.WaitForOutput(*id, "vorlan-streamed", std::chrono::seconds(30)));
  EXPECT_TRUE(agent->Terminal().KillTerminal(*id).has_value());
  agent->Close();
}

// The panel's shell: read, write (reviving it once it ended) and resize go
// through the agent, and a cancelled model call leaves it running.
TEST_F(SessionControlsTest, RealShellServesThePanelAndOutlivesAModelCall) {
  auto bus = std::make_shared<EventBus>();
  auto agent = make({WithEventBus(bus)});
  StreamLog log(bus);
  // A borrowed pointer: the agent still owns the shell, so this is valid only while its tool slot
  // is unchanged.
  auto* shell = dynamic_cast<tools::ContextAwareTool*>(SC::terminalTool(*agent).get());
  ASSERT_NE(shell, nullptr);
  auto [callCtx, cancel] = base::WithCancel(base::Context::Background());
  shell->SetContext(callCtx);  // as the engine does before a model's call
  // The command waits for a line, so the session is certainly still running when the call is
  // cancelled. The exit code 5 then tells its own ending from one caused by the cancelling.
  auto id = agent->Terminal().StartTerminalCommand("read -r line; printf 'got-%s\\n' \"$line\"; exit 5");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  // Cancelled before any input is written: the resize and the write that follow can work only if
  // the session does not depend on this context.
  cancel();
  EXPECT_TRUE(agent->Terminal().ResizeTerminal(*id, 100, 30).has_value());
  // The carriage return is what the Enter key sends; without it the read would go on waiting and
  // the summary would not come.
  ASSERT_TRUE(agent->Terminal().WriteToTerminal(*id, "x\r").has_value());
  // The session's end is announced after it is marked completed, with the
  // whole of its output already in the buffer.
  ASSERT_TRUE(log.WaitFor(
      [&](const StreamEvent& ev) { return ev.Type == "terminal_summary" && ev.TerminalStreamID == *id; },
      std::chrono::seconds(30)));
  auto read = agent->Terminal().ReadFromTerminal(*id);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_TRUE(read->completed);
  EXPECT_EQ(read->exitCode, 5) << "ended by its command, not by the cancelled call";
  EXPECT_NE(read->output.find("got-x"), std::string::npos) << read->output;
  // Written after the end: a new shell in the same session, which runs the
  // command and stays up (a command that ended it, such as "exit 7", could
  // finish before the read). The mark is what the command prints, not its
  // echo.
  ASSERT_TRUE(agent->Terminal().WriteToTerminal(*id, "echo revived-$((6*7))\r").has_value());
  // The shell works out 6*7, so "revived-42" appears in the output but not in the typed text,
  // which holds the unsolved sum.
  EXPECT_TRUE(log.WaitForOutput(*id, "revived-42", std::chrono::seconds(30)));
  read = agent->Terminal().ReadFromTerminal(*id);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  // The same session id now reports a running shell again, though it was completed with code 5
  // before the write.
  EXPECT_FALSE(read->completed);
  EXPECT_NE(read->output.find("got-x"), std::string::npos) << "the revived shell's output is appended";
  EXPECT_NE(read->output.find("revived-42"), std::string::npos) << read->output;
  EXPECT_TRUE(agent->Terminal().KillTerminal(*id).has_value());
  // A killed session is forgotten and can no longer be read, unlike one that ended by itself,
  // whose output and exit code were still there above.
  EXPECT_EQ(agent->Terminal().ReadFromTerminal(*id).error().Message(), "session not found: " + *id);
  agent->Close();
}

}  // namespace
}  // namespace vorlan::agent
