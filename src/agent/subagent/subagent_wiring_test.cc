// The sub-agent wiring, the factory's toolsets and runners, and the child
// runner over real child agents: scripted models where one child is
// enough, a loopback gateway where the manager runs several.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_test_home.h"
#include "agent/agent_testing.h"
#include "agent/nudges_testing.h"
#include "agent/subagent/subagent_factory.h"
#include "agent/subagent/subagent_runner.h"
#include "agent/testing/scripted_model.h"
#include "context/context.h"
#include "http/client.h"
#include "subagentrun/browser_runner.h"
#include "tools/browseruse/browseruse.h"
#include "testing/http_server.h"
#include "testing/responses_fake.h"
#include "tools/testing/families.h"
#include "tools/todo/todo.h"
#include "tools/subagent/manager.h"
#include "tools/subagent/subagent_tool.h"

namespace vorlan::agent {

namespace {

// The messages waiting in the agent's internal nudge queue.
std::vector<std::string> queuedNudges(Agent& a) {
  // The copy lets a test search the queue again and again while other tasks may still add to it,
  // and reduces each entry to the text the tests compare.
  std::vector<std::string> out;
  for (const auto& n : NudgeQueuesTestAccess::internalQueue(a.Nudges())) out.push_back(n.Message);
  return out;
}

namespace sub = tools::subagent;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One tool object can define several names, so the result may be longer than the input: the
// explore toolset is a single tool that yields four names. Order is kept because the toolset
// checks compare it.
std::vector<std::string> namesOf(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) {
    for (const auto& d : t->Definitions()) out.push_back(d.name);
  }
  return out;
}

// Joins the lists in argument order and keeps duplicates, so an expected list built here also
// fixes the order in which the tools must appear.
std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A parent agent in a fake home, signed in, with an app context.
struct SubagentParent {
  // Declared before the agent, so it is destroyed after it: the destructor body closes the agent
  // while its home directory still exists.
  FakeHome home;
  context::AppContextPtr app;
  AgentPtr agent;

  // Builds the parent ready for use: once the constructor returns, sub-agents are enabled in the
  // given mode, so factory() and runner() have something to work on. The extra options are
  // appended last, after the fixture's own.
  explicit SubagentParent(const std::string& mode, bool withHTTP = true, std::string baseURL = "",
                          std::vector<Option> extra = {}) {
    // The sign-in file must be written before Load reads the home. The same token comes back as
    // the browser client's API key in a later test.
    home.AuthJSON(R"({"token": "tok"})");
    auto cfg = home.Load();
    app = context::NewContext();
    app->WithSessionID("sess-1").WithCWD(home.Workspace());
    // The web toolset depends on this client. With withHTTP false a "web" child outside swarm mode
    // gets no tools at all, which one test relies on.
    if (withHTTP) app->WithHTTPClient(http::Client::NewClient("http://127.0.0.1:1", "tok", "ua"));
    std::vector<Option> opts = {WithAppContext(app), WithSkipMCP(true)};
    // Scripted models answer where no gateway is given; the address is never reached.
    opts.push_back(WithBaseURL(baseURL.empty() ? "http://127.0.0.1:9/v1" : baseURL));
    for (auto& o : extra) opts.push_back(std::move(o));
    agent = New(home.Workspace(), cfg, std::move(opts));
    agent->SetInferenceMode(mode);
    // Enabling is what creates the manager and the factory. Without it Manager() stays null and
    // there is no factory to make runners.
    agent->Subagents().Enable(mode);
  }
  // Children are killed before the agent closes, since a test may leave some hanging on a held
  // stream. This also runs when an ASSERT leaves a test early, so whatever the callbacks write to
  // must be declared before the parent.
  ~SubagentParent() {
    if (agent) {
      agent->Subagents().KillAll();
      agent->Close();
    }
  }
  // The wiring hands out the factory by its interface. The cast reaches buildToolset and
  // determineSwarmRole, and gives null if another kind of factory is installed.
  std::shared_ptr<SubagentFactory> factory() const {
    return std::dynamic_pointer_cast<SubagentFactory>(agent->Subagents().Factory());
  }
  // Gives null when the factory fails and also when the type gets a runner of another class, as
  // "browser" does, so callers check the result before using it.
  std::shared_ptr<subagentRunner> runner(const std::string& type, bool readOnly = false) const {
    auto made = factory()->NewRunner(base::Context::Background(), "task", type, readOnly, {});
    EXPECT_TRUE(made.has_value());
    return made ? std::dynamic_pointer_cast<subagentRunner>(*made) : nullptr;
  }
};

// The order is part of the expectation, because the toolset checks compare element by element.
const std::vector<std::string> kReadOnlyFiles = {"read_file", "directory_tree", "filename_search", "grep"};
// Built from kReadOnlyFiles during static initialisation. That works because globals in one source
// file are initialised in the order they are written, so this line must stay below the other.
const std::vector<std::string> kFiles = cat({kReadOnlyFiles, {"move_file", "delete_file", "find_replace_in_file"}});

// Checks 12 combinations of type and flag in three modes, 36 toolsets in all. Outside swarm mode
// the read-only flag changes nothing and an unknown type falls back to the read-only file tools.
// In swarm mode the flag matters, except for "review" and "qa", which keep one toolset throughout.
TEST(SubagentToolsets, ByTypeModeAndReadOnlyFlag) {
  for (const std::string mode : {"manual", "plan", "swarm"}) {
    SubagentParent p(mode);
    AgentTestPeer peer(p.agent);
    // The shell and code names are read from the parent's own tools, so the table follows their
    // definitions. The asserts below stop an empty list from quietly dropping a whole group from
    // the expected sets.
    const std::vector<std::string> shell = namesOf({peer.References()["terminal"]});
    const std::vector<std::string> code = namesOf({peer.References()["code2"]});
    ASSERT_FALSE(shell.empty());
    ASSERT_EQ(code.size(), 1u);
    const std::vector<std::string> todo = namesOf({tools::todo::New()});
    const auto& s = tools::testing::kWebToolNames;
    const std::vector<std::string> web(s.begin(), s.end());
    const std::vector<std::string> desktop = cat({tools::testing::kComputerUseToolNames, tools::testing::kBrowserToolNames});
    const std::vector<std::string> qa =
        cat({kReadOnlyFiles, shell, web, desktop, tools::testing::kQAFindingsToolNames});
    const std::vector<std::string> swarmTools = cat({kFiles, shell, code, tools::testing::kMemoryToolNames,
                                                todo, web, desktop});
    const std::vector<std::string> swarmReadOnly = cat({kReadOnlyFiles, shell, todo, web, desktop});
    const bool swarm = mode == "swarm";
    struct Case {
      std::string type;
      bool readOnly;
      std::vector<std::string> want;
    } cases[] = {
        {"review", false, kReadOnlyFiles},
        {"review", true, kReadOnlyFiles},
        {"qa", false, qa},
        {"qa", true, qa},
        {"general", false, swarm ? swarmTools : kReadOnlyFiles},
        {"general", true, swarm ? swarmReadOnly : kReadOnlyFiles},
        {"explore", false, swarm ? swarmTools : kReadOnlyFiles},
        {"explore", true, swarm ? swarmReadOnly : kReadOnlyFiles},
        {"subplanner", false, swarm ? swarmTools : kReadOnlyFiles},
        {"web", false, swarm ? swarmTools : web},
        {"web", true, swarm ? swarmReadOnly : web},
        {"unheard-of", false, swarm ? swarmTools : kReadOnlyFiles},
    };
    for (const Case& c : cases) {
      auto set = p.factory()->buildToolset(c.type, c.readOnly);
      // An ordered comparison: a toolset with the right tools in another order fails too. The
      // message names the mode, type and flag because the loops share this one line.
      EXPECT_THAT(namesOf(set.tools), ElementsAreArray(c.want)) << mode << " " << c.type << " ro=" << c.readOnly;
    }
  }
}

TEST(SubagentToolsets, WebWithoutAnHTTPClientGetsNothingAndReadOnlyToolsRefuseEdits) {
  SubagentParent p("manual", /*withHTTP=*/false);
  // Without the app's HTTP client the web type yields an empty set. It does not fall back to the
  // file tools as an unknown type does.
  EXPECT_THAT(namesOf(p.factory()->buildToolset("web", false).tools), IsEmpty());
  auto set = p.factory()->buildToolset("explore", false);
  ASSERT_EQ(set.tools.size(), 1u);
  EXPECT_FALSE(set.tools[0]->Has("move_file"));
  // The call carries no arguments, yet the error is about the mode and not about a missing path:
  // the refusal comes before the arguments are looked at.
  auto refused = set.tools[0]->Exec("move_file", base::Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "tool not allowed in read-only mode: move_file");
  // Each toolset has its own families (and its own tracker).
  EXPECT_NE(p.factory()->buildToolset("explore", false).tools[0], set.tools[0]);
}

TEST(SubagentFactoryTest, ABrowserSubagentGetsTheBrowserRunnerAndAClientOfItsOwn) {
  SubagentParent p("manual", true, "http://127.0.0.1:9/v1");
  // The padding is deliberate input: " u-1 " must reach the headers as "u-1" and " Desktop " as
  // "desktop", so user ids are trimmed and the origin is trimmed and lowercased.
  p.app->WithCurrentUser(context::CurrentUser{" u-1 ", "team-7", "", ""}).WithOrigin(" Desktop ");
  auto made = p.factory()->NewRunner(base::Context::Background(), "look", "browser", true, {});
  ASSERT_TRUE(made);
  // A raw pointer into the runner that made owns, valid for as long as made is. The cast also
  // shows that this type does not get a subagentRunner.
  auto* browser = dynamic_cast<subagentrun::BrowserAgentRunner*>(made->get());
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(browser->Model(), subagentrun::kDefaultBrowserModel);
  EXPECT_EQ(browser->CDPURL(), "");
  EXPECT_EQ(browser->BaseURL(), "http://127.0.0.1:9/v1");
  ASSERT_NE(browser->App(), nullptr);
  // Kept for comparison with the client's sub-agent header below, so that the app context and the
  // requests name the same child.
  const std::string subID = browser->App()->SubagentID();
  EXPECT_THAT(subID, HasSubstr("subagent_browser"));
  auto client = browser->Client();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->apiKey, "tok");
  std::vector<std::string> names;
  for (const auto& [k, v] : client->headers) names.push_back(k);
  // The exact order is checked first because the lines below pick values by position: 1 is the
  // session, 4 the sub-agent, 5 the user and 7 the origin.
  EXPECT_THAT(names, ElementsAre("User-Agent", "X-Session-Id", "x-session-affinity", "vorlan-session-id",
                                 "Vorlan-Subagent-Id", "X-User-Id", "Vorlan-Team-Id", "Vorlan-Origin"));
  EXPECT_EQ(client->headers[1].second, "sess-1");
  EXPECT_EQ(client->headers[4].second, subID);
  EXPECT_EQ(client->headers[5].second, "u-1");
  EXPECT_EQ(client->headers[7].second, "desktop");
  // No child agent, no toolset: escalation tools are ignored.
  (*made)->AddCustomTool(std::make_shared<sub::EscalateTool>(nullptr));
  EXPECT_EQ((*made)->GetToolCallsCount(), 0);
}

TEST(SubagentFactoryTest, AChildInheritsTheParentsSettingsAndRunsAsAnAgent) {
  SubagentParent p("manual");
  auto r = p.runner("explore");
  ASSERT_NE(r, nullptr);
  AgentTestPeer child(r->Child());
  EXPECT_EQ(child.MaxTurns(), 1200);
  // The submitter matters beyond labelling: when a node's depth is unknown, determineSwarmRole
  // falls back on it, and a parent submitted by "agent" then makes workers and not task owners.
  EXPECT_EQ(child.Submitter(), "agent");
  EXPECT_EQ(child.InferenceMode(), "manual");
  // Compared with the parent's current model and not with a fixed name, so the check holds
  // whichever default model is configured.
  EXPECT_EQ(child.Model(), AgentTestPeer(p.agent).Model());
  EXPECT_TRUE(child.SkipMCP());
  ASSERT_NE(child.AppContext(), nullptr);
  EXPECT_THAT(child.AppContext()->SubagentID(), HasSubstr("subagent_explore"));
  EXPECT_THAT(child.ToolNames(), ElementsAreArray(kReadOnlyFiles));
  EXPECT_EQ(r->SystemPromptOverride(), "");
  // A plain explore child has no manager of its own and so cannot start further sub-agents. The
  // subplanner in the next test is the contrast.
  EXPECT_EQ(r->Child()->Subagents().Manager(), nullptr);
}

// Promotion gives the child its own manager, factory and delegation tools. The second half lets
// the model ask for "edit" anyway, to show that the refusal does not depend on the tool merely
// being left out of the offered list.
TEST(SubagentFactoryTest, ASubplannerIsPromotedAndItsEditIsRefusedAtDispatch) {
  SubagentParent p("manual");
  auto r = p.runner("subplanner");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->SystemPromptOverride(), "subplanner");
  AgentPtr child = r->Child();
  ASSERT_NE(child->Subagents().Manager(), nullptr);
  EXPECT_NE(child->Subagents().Factory(), nullptr);
  auto names = AgentTestPeer(child).ToolNames();
  for (const char* n : {"start_subagent", "query_subagent", "read_subagent", "kill_subagent"}) {
    EXPECT_THAT(names, Contains(n));
  }
  auto* tool = dynamic_cast<sub::Tool*>(AgentTestPeer(child).References()["subagent"].get());
  ASSERT_NE(tool, nullptr);
  // The child's tool runs in the subplanner mode even though the parent here is in "manual": the
  // promotion follows from the type, not from the parent's mode.
  EXPECT_EQ(tool->Mode(), "swarm-subplanner");
  for (const auto& n : SubplannerDisabledTools()) EXPECT_TRUE(child->Tools().List().isToolDisabled(n)) << n;

  // The child's own call of "edit" goes no further than dispatch.
  std::vector<std::string> results;
  std::mutex mu;
  // The handler runs on whichever task publishes, hence the lock. It holds references to locals,
  // so off() must be called before they go out of scope.
  auto off = child->Events().Bus()->Subscribe("t", [&](const base::Context&, const Event& ev) {
    if (ev.Kind != kEventStream || ev.StreamEvent().Type != kStreamEventToolResult) return;
    std::lock_guard lock(mu);
    results.push_back(ev.StreamEvent().ToolResult);
  });
  agent::testing::ScriptedModel model;
  // The test never creates a.txt, so an edit that really ran would report something about the
  // file. The refusal text expected below can only come from dispatch.
  model.Then(std::move(agent::testing::ScriptedReply("resp_1").FunctionCall(
      "c1", "edit", R"({"file": "a.txt", "old_string": "a", "new_string": "b"})")));
  // The subplanner's completion guard may ask for more turns.
  for (int i = 2; i <= 6; ++i) {
    model.Then(std::move(agent::testing::ScriptedReply(fmt::format("resp_{}", i)).Text("delegated")));
  }
  model.InstallOn(*child);
  auto out = r->Run(base::Context::Background(), "subplanner", "plan the work", {});
  off();
  // Up to six replies are queued, but how many are used depends on how often the guard asks again.
  // The leftovers are dropped here.
  model.DiscardRemaining();
  // Read without the lock, since the run has returned and the listener is gone. The first result
  // belongs to the edit call, which was the model's first reply.
  ASSERT_FALSE(results.empty());
  EXPECT_THAT(results[0], HasSubstr("Tool 'edit' is not available in the current mode."));
}

TEST(SubagentRunnerTest, ARunTracksReadsAndStatusAndUnsubscribesAfterwards) {
  // What the runner's callback writes outlives the runner and its child.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> signals;
  SubagentParent p("manual");
  // Written under its absolute path but read by the model as "notes.txt". The tracker is expected
  // to report the name as the model gave it.
  p.home.Write(p.home.Workspace() + "/notes.txt", "hello\n");
  auto r = p.runner("explore");
  ASSERT_NE(r, nullptr);
  r->SetToolEventCallback([&](const std::string& tool, const std::string& arg) {
    std::lock_guard lock(mu);
    signals.emplace_back(tool, arg);
  });
  agent::testing::ScriptedModel model;
  // The first reply asks for a tool, so the loop has to go round again with the result. The second
  // has only text, which ends the run and becomes its output.
  model.Then(std::move(agent::testing::ScriptedReply("resp_1").FunctionCall("c1", "read_file", R"({"query": "notes.txt"})")));
  model.Then(std::move(agent::testing::ScriptedReply("resp_2").Text("It says hello.")));
  model.InstallOn(*r->Child());
  auto out = r->Run(base::Context::Background(), "exploreSubagent", "read the notes", {});
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Output, "It says hello.");
  EXPECT_THAT(r->GetFilesRead(), ElementsAre("notes.txt"));
  EXPECT_THAT(r->GetFilesEdited(), IsEmpty());
  // One tool call over two turns.
  EXPECT_EQ(r->Child()->Turns(), 2);
  EXPECT_EQ(r->GetToolCallsCount(), 1);
  // Run listens to the child's bus only while it works. A listener left behind would still be
  // called for later events on that bus.
  EXPECT_FALSE(r->Child()->Events().Bus()->HasListener(subagentRunner::kListenerKey));
  // The lock is the last local declared, so it is released before the runner and the parent are
  // destroyed and a late callback cannot block on it.
  std::lock_guard lock(mu);
  EXPECT_THAT(signals, Contains(std::pair<std::string, std::string>{"read_file", "notes.txt"}));
  // Status changes share the callback with real tool calls and are told apart by the "__status_"
  // prefix, with no argument beside them.
  EXPECT_THAT(signals, Contains(std::pair<std::string, std::string>{"__status_waiting", ""}));
}

// Drives the handler directly, without a run, to pin down how streaming signals are spaced in time
// and how the token estimate gives way to the real totals.
TEST(SubagentRunnerTest, StreamEventsOnTheFakeClock) {
  std::vector<std::string> signals;  // outlives the runner whose callback fills it
  SubagentParent p("manual");
  auto r = p.runner("explore");
  ASSERT_NE(r, nullptr);
  r->SetToolEventCallback([&](const std::string& tool, const std::string&) { signals.push_back(tool); });
  auto clock = std::make_shared<base::FakeClock>(base::TimePoint() + std::chrono::hours(5));
  // The fake clock travels in the context that each event is emitted with, which is how the
  // handler comes to measure time on it.
  const base::Context ctx = base::Context::Background(clock);
  auto bus = r->Child()->Events().Bus();
  // Run is never called here, so the runner has not subscribed itself and the test passes it the
  // events. The checks read signals straight after emitting, so they rely on the bus calling this
  // handler before the emit returns.
  auto off = bus->Subscribe("t", [&](const base::Context& c, const Event& ev) { r->handleEvent(c, ev); });
  auto emit = [&](StreamEvent ev) { bus->EmitStreamEvent(ctx, std::move(ev)); };
  for (int i = 0; i < 10; ++i) {
    StreamEvent ev;
    ev.Type = kStreamEventTextDelta;
    ev.TextDelta = "hello";
    emit(std::move(ev));
    clock->Advance(std::chrono::milliseconds(10));
  }
  // The ten deltas are sent at 0 to 90 ms and cause one signal, not ten: repeated streaming
  // signals are held back for a while after the last one.
  EXPECT_THAT(signals, ElementsAre("__status_streaming"));
  // Ten deltas of five letters make 20, so each delta is counted by itself as two tokens.
  EXPECT_EQ(r->GetTokensUsed(), 20);
  // The loop left the clock at 100 ms, so the next event falls 510 ms after the first signal. That
  // is late enough for a second streaming signal.
  clock->Advance(std::chrono::milliseconds(410));
  StreamEvent totals;
  totals.Type = kStreamEventContextTokenTotals;
  totals.TurnInputTokens = 900;
  totals.TurnOutputTokens = 12;
  emit(totals);
  // The reported totals, 900 in and 12 out, replace the running estimate. Adding them to it would
  // have given 932.
  EXPECT_EQ(r->GetTokensUsed(), 912);
  EXPECT_EQ(signals.size(), 2u);
  // These three follow at the same instant and each still gets through, so the spacing applies to
  // repeated streaming signals and not to a change of status.
  for (const char* type : {kStreamEventMessageStart, kStreamEventReasoningStart, kStreamEventAPIRequestStarted}) {
    StreamEvent ev;
    ev.Type = type;
    emit(std::move(ev));
  }
  EXPECT_THAT(signals, ElementsAre("__status_streaming", "__status_streaming", "__status_running",
                                   "__status_thinking", "__status_waiting"));
  off();
}

// The counters run on through both types. Explore: the run closes once, Close makes it 2, a second
// Close adds nothing. Subplanner: still 2 after its run, then Close makes it 3.
TEST(SubagentRunnerTest, PersistenceClosesAfterEachRunExceptForASubplanner) {
  // The counters outlive the parent, whose factory holds the hook.
  std::mutex mu;
  int opened = 0, closed = 0;
  SubagentParent p("manual");
  // The hook runs once for each runner made, which is why opened ends at 2. It returns the session
  // folder and the function that ends persistence.
  p.factory()->SetPersistFunc([&](std::shared_ptr<EventBus> bus) -> std::pair<std::string, std::function<void()>> {
    EXPECT_NE(bus, nullptr);
    std::lock_guard lock(mu);
    ++opened;
    return {"", [&] {
              std::lock_guard l(mu);
              ++closed;
            }};
  });
  for (const std::string type : {"explore", "subplanner"}) {
    auto r = p.runner(type);
    ASSERT_NE(r, nullptr);
    agent::testing::ScriptedModel model;
    // Both types get six replies because a subplanner's guard may ask for more turns, while
    // explore is done after the first.
    for (int i = 1; i <= 6; ++i) model.Then(std::move(agent::testing::ScriptedReply(fmt::format("resp_{}", i)).Text("ok")));
    model.InstallOn(*r->Child());
    auto out = r->Run(base::Context::Background(), type == "explore" ? "exploreSubagent" : "subplanner", "go", {});
    model.DiscardRemaining();
    ASSERT_FALSE(out.Err) << out.Err->Message();
    const int afterRun = [&] {
      std::lock_guard lock(mu);
      return closed;
    }();
    // Closing twice must succeed both times. The count checked below shows that the second call no
    // longer reaches the persistence function.
    ASSERT_TRUE(r->Close());
    ASSERT_TRUE(r->Close());
    if (type == "explore") {
      EXPECT_EQ(afterRun, 1) << type;
      EXPECT_EQ(closed, 2) << type;  // Close calls it once more, then forgets it
    } else {
      EXPECT_EQ(afterRun, 2) << type;  // not closed by the run
      EXPECT_EQ(closed, 3) << type;
    }
    // No session folder: no checkpoints.
    EXPECT_EQ(r->activity.Recorder(), nullptr);
  }
  EXPECT_EQ(opened, 2);
}

// Returns the shell's status, which is 0 only if both the change of directory and git succeed, as
// && joins them. Output is discarded, so a failure shows only in this number.
int git(const std::string& dir, const std::string& args) {
  return std::system(("cd '" + dir + "' && git " + args + " >/dev/null 2>&1").c_str());
}

TEST(SubagentRunnerTest, CheckpointsNeedARepositoryASessionFolderAndAgentCommits) {
  // Checkpoints need a repository, a session folder and agent commits together. With agent_commits
  // unset, turning checkpointing off disables them; when both are set, agent_commits decides, as
  // the last row shows.
  struct Case {
    const char* name;
    bool repo;
    bool folder;
    const char* config;
    bool want;
  } cases[] = {
      {"all three", true, true, "", true},
      {"no repository", false, true, "", false},
      {"no folder", true, false, "", false},
      {"agent commits off", true, true, "[config]\nagent_commits = false\n", false},
      {"checkpointing off", true, true, "[config]\ncheckpointing = false\n", false},
      {"agent commits win", true, true, "[config]\nagent_commits = true\ncheckpointing = false\n", true},
  };
  for (const Case& c : cases) {
    FakeHome home;
    home.AuthJSON(R"({"token": "tok"})");
    // An empty entry writes no config file, so the first three rows run on the defaults and show
    // that checkpoints are on unless configured away.
    if (*c.config) home.ConfigToml(c.config);
    if (c.repo) {
      ASSERT_EQ(git(home.Workspace(), "init -q"), 0);
    }
    auto parent = New(home.Workspace(), home.Load(), {WithSkipMCP(true)});
    parent->Subagents().Enable("manual");
    const std::string folder = home.Dir() + "/session";
    // The close function is null here, so making a runner must cope with a session folder that
    // comes without one.
    parent->Subagents().Factory()->SetPersistFunc([&](std::shared_ptr<EventBus>) {
      return std::pair<std::string, std::function<void()>>{c.folder ? folder : "", nullptr};
    });
    // In "manual" mode a general child only has the read-only file tools, yet it still gets a
    // recorder: the toolset plays no part in this decision.
    auto made = parent->Subagents().Factory()->NewRunner(base::Context::Background(), "t", "general", false, {});
    ASSERT_TRUE(made);
    auto r = std::dynamic_pointer_cast<subagentRunner>(*made);
    EXPECT_EQ(r->activity.Recorder() != nullptr, c.want) << c.name;
    parent->Close();
  }
}

// An engine whose tree knows some nodes' depths and records registrations.
class DepthEngine final : public SwarmEngine {
 public:
  std::map<std::string, int64_t> depths;
  std::vector<std::string> registered;
  std::optional<std::string> NodeRole(const std::string&) const override { return std::nullopt; }
  int64_t PendingQARemediation() const override { return 0; }
  bool HasBlockingQARemediation() const override { return false; }
  // Depth 0 is the root, so an unknown node needs a value of its own. The -1 sends the role
  // decision on to the submitter.
  int64_t NodeDepth(const std::string& id) const override {
    auto it = depths.find(id);
    return it == depths.end() ? -1 : it->second;
  }
  void RegisterAgent(const std::string& id, std::shared_ptr<EventBus> bus) override {
    EXPECT_NE(bus, nullptr);
    registered.push_back(id);
  }
};

// The depth decides when the tree knows the node: root gives task_owner even for a parent
// submitted by "agent", and mid at depth 1 gives worker. For an unknown node the submitter
// decides, so "stray" gives worker under "agent" and task_owner under "user". Without an engine
// the role is worker.
TEST(SubagentFactoryTest, SwarmRolesFromTheEnginesTreeAndTheSubmitter) {
  struct Case {
    const char* name;
    bool engine;
    std::string nodeID;
    std::string submitter;
    const char* want;
  } cases[] = {
      {"no engine", false, "", "", "worker"},
      {"the parent is the root", true, "root", "agent", "task_owner"},
      {"the parent is below the root", true, "mid", "", "worker"},
      {"unknown node, a sub-agent parent", true, "stray", "agent", "worker"},
      {"unknown node, the user's parent", true, "stray", "user", "task_owner"},
      {"no node id", true, "", "", "task_owner"},
  };
  for (const Case& c : cases) {
    SubagentParent p("swarm");
    // Made even for the case that does not install it, so the last check can show that nothing was
    // registered there.
    auto engine = std::make_shared<DepthEngine>();
    engine->depths = {{"root", 0}, {"mid", 1}};
    if (c.engine) p.factory()->SetSwarmEngine(engine);
    // Node id and submitter must be set before the role is asked for and before the runner is
    // made, as both depend on them.
    if (!c.nodeID.empty()) p.agent->Node().SetID(c.nodeID);
    p.agent->SetSubmitter(c.submitter);
    EXPECT_EQ(p.factory()->determineSwarmRole(), c.want) << c.name;
    // A "general" child in swarm mode is promoted exactly as a task owner.
    auto r = p.runner("general");
    ASSERT_NE(r, nullptr);
    // The && binds tighter than the conditional, so promotion needs both the task_owner role and
    // an engine. The conversion to std::string makes this a comparison of text and not of
    // pointers.
    EXPECT_EQ(r->SystemPromptOverride(), std::string(c.want) == "task_owner" && c.engine ? "subplanner" : "")
        << c.name;
    // Registration goes to the engine when there is one.
    r->RegisterTopology("sub-1");
    EXPECT_EQ(engine->registered.size(), c.engine ? 1u : 0u) << c.name;
  }
}

// ---- wiring ----

struct RecordingQASeam {
  std::mutex mu;
  int made = 0;
};

// Only the QA dispatcher is replaced; the other seams stay at their defaults. The lambda shares
// ownership of the record, so it stays valid however long the agent keeps the seam.
Seams seamsWithQA(const std::shared_ptr<RecordingQASeam>& rec) {
  Seams s = DefaultSeams();
  s.subagents.qaDispatcher = [rec](const SubagentSeam::ManagerPtr& m,
                                   const std::shared_ptr<EventBus>& bus) -> std::shared_ptr<QADispatcher> {
    EXPECT_NE(m, nullptr);
    EXPECT_NE(bus, nullptr);
    std::lock_guard lock(rec->mu);
    ++rec->made;
    // Returning null shows that the wiring copes with having no dispatcher; the test only needs to
    // know that one was asked for.
    return nullptr;
  };
  return s;
}

TEST(SubagentWiringTest, EnablingTwiceRegistersOnceAndALaterModeOnlyChangesClockAndMode) {
  FakeHome home;
  auto rec = std::make_shared<RecordingQASeam>();
  auto a = NewWithSeams(seamsWithQA(rec), home.Workspace(), home.Load(), {WithSkipMCP(true)});
  // The first mode settles what gets built. Later calls keep the same manager and factory, and the
  // tool's mode is what visibly changes.
  a->Subagents().Enable("auto");
  auto manager = a->Subagents().Manager();
  auto factory = a->Subagents().Factory();
  a->Subagents().Enable("swarm");
  a->Subagents().Enable("swarm");
  EXPECT_EQ(a->Subagents().Manager(), manager);
  EXPECT_EQ(a->Subagents().Factory(), factory);
  auto names = AgentTestPeer(a).ToolNames();
  // A second registration would leave the name in the list twice, so the count is checked, in the
  // active tools and in the defaults that are kept separately.
  EXPECT_EQ(std::count(names.begin(), names.end(), "start_subagent"), 1);
  auto defaults = AgentTestPeer(a).DefaultToolNames();
  EXPECT_EQ(std::count(defaults.begin(), defaults.end(), "start_subagent"), 1);
  auto* tool = dynamic_cast<sub::Tool*>(AgentTestPeer(a).References()["subagent"].get());
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->Mode(), "swarm");
  // "auto" decided: no QA dispatcher was made.
  EXPECT_EQ(rec->made, 0);

  auto swarm = NewWithSeams(seamsWithQA(rec), home.Workspace(), home.Load(), {WithSkipMCP(true)});
  swarm->Subagents().Enable("swarm");
  // Both agents share the record, and the check above left it at 0, so this one call belongs to
  // the agent first enabled in "swarm".
  EXPECT_EQ(rec->made, 1);
  a->Close();
  swarm->Close();
}

TEST(SubagentWiringTest, OnlyTheBrowseruseBackendGetsTheDelegationToolsAfterTheSubagentTool) {
  for (const char* backend : {"browser_use", "chrome", ""}) {
    SCOPED_TRACE(backend);
    FakeHome home;
    // For the empty name no config is written, so that round checks the default backend, which
    // must not bring the delegation tools either.
    if (*backend) home.ConfigToml(fmt::format("[browser]\ntool_backend = \"{}\"\n", backend));
    auto a = New(home.Workspace(), home.Load(), {WithSkipMCP(true)});
    a->Subagents().Enable("auto");
    const bool wanted = std::string(backend) == "browser_use";
    auto* tool = dynamic_cast<tools::browseruse::Tool*>(AgentTestPeer(a).References()["browseruse"].get());
    EXPECT_EQ(tool != nullptr, wanted);
    // Both lists are checked because the active tools and the defaults are separate, and a tool
    // added to only one of them would otherwise go unnoticed.
    for (const auto& names : {AgentTestPeer(a).ToolNames(), AgentTestPeer(a).DefaultToolNames()}) {
      auto start = std::find(names.begin(), names.end(), "start_subagent");
      auto shot = std::find(names.begin(), names.end(), "browser_screenshot");
      ASSERT_NE(start, names.end());
      EXPECT_EQ(shot != names.end(), wanted);
      if (wanted) {
        EXPECT_LT(start, shot);
        // The two browser tools must be neighbours in this order, while the line above only asks
        // that they come somewhere after the sub-agent tool.
        EXPECT_EQ(shot + 1, std::find(names.begin(), names.end(), "browser_action"));
      }
    }
    a->Close();
  }
}

TEST(SubagentWiringTest, DisablingRemovesTheToolsAndTheManager) {
  FakeHome home;
  auto a = New(home.Workspace(), home.Load(), {WithSkipMCP(true)});
  // Before anything is enabled, killing one child is an error with a fixed text, whereas killing
  // all of them is allowed and does nothing.
  auto none = a->Subagents().Kill("x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "subagent manager not configured");
  a->Subagents().KillAll();  // nothing to do
  a->Subagents().Enable("manual");
  EXPECT_THAT(a->Tools().Names(a->Choice().Model()), Contains("start_subagent"));
  auto unknown = a->Subagents().Kill("nope");
  EXPECT_FALSE(unknown);
  // An unknown id also fails, but with another message, which shows that the request reached a
  // manager this time.
  EXPECT_NE(unknown.error().Message(), "subagent manager not configured");
  a->Subagents().Disable();
  for (const char* n : {"start_subagent", "query_subagent", "read_subagent", "kill_subagent"}) {
    EXPECT_THAT(a->Tools().Names(a->Choice().Model()), Not(Contains(n)));
  }
  EXPECT_EQ(a->Subagents().Manager(), nullptr);
  auto gone = a->Subagents().Kill("x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "subagent manager not configured");
  // A later enable builds everything anew.
  a->Subagents().Enable("manual");
  EXPECT_NE(a->Subagents().Manager(), nullptr);
  a->Close();
}

// A loopback gateway answering each type of child by the sub-agent id its
// requests carry: a held stream, or these streamed replies in order.
class ChildGateway {
 public:
  // The server is started here so that baseURL() is valid as soon as the object exists. Tests
  // declare the gateway before the parent, so the parent's children are gone before the server is.
  ChildGateway() { EXPECT_TRUE(server_.Start()); }
  std::string baseURL() const { return server_.url() + "/v1"; }
  static vorlan::testing::RequestPredicate forType(const std::string& type) {
    // The type is captured by value because the predicate is kept by the route long after this
    // call has returned.
    return [type](const vorlan::testing::Request& req) {
      // Streamed turns only: a child's session title request goes to the
      // same path.
      return req.Header("Vorlan-Subagent-Id").find("_subagent_" + type + "_") != std::string::npos &&
             req.body.find("\"stream\":true") != std::string::npos;
    };
  }
  void Hold(const std::string& type) {
    // Each reply serves one request, so four are queued to keep the child hanging if it sends its
    // request again.
    for (int i = 0; i < 4; ++i) server_.Route("POST", "/v1/responses").Push(vorlan::testing::Reply::Hang(), forType(type));
  }
  void Answer(const std::string& type, const vorlan::testing::ResponsesStream& stream) {
    server_.Route("POST", "/v1/responses").Push(vorlan::testing::Reply::Stream(stream.ToStream()), forType(type));
  }
  vorlan::testing::HttpServer& server() { return server_; }

 private:
  vorlan::testing::HttpServer server_;
};

vorlan::testing::ResponsesStream messageStream(const std::string& id, const std::string& text) {
  vorlan::testing::ResponsesStream s(id);
  s.Created().Message(0, "msg_" + id, {text}).Completed();
  return s;
}

// Polls every 10 ms for about five seconds and then checks a last time. The condition is evaluated
// repeatedly, so it must have no side effects.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(SubagentWiringTest, ACompletionWhileOthersRunQueuesTheUpdateNudge) {
  ChildGateway gw;
  gw.Hold("general");
  gw.Hold("web");
  // One character over the 200 the nudge quotes, so the expected text ends in 200 letters and an
  // ellipsis.
  const std::string longOutput(201, 'x');
  gw.Answer("explore", messageStream("resp_e1", longOutput));
  SubagentParent p("swarm", true, gw.baseURL());
  auto m = p.agent->Subagents().Manager();
  // The first flag is true for the children that are held: their streams never finish, so a start
  // that waited for them would not return. The explore child below passes false and its result is
  // there on return.
  auto g = m->StartSubagent(base::Context::Background(), "hold on", "general", true, false, {}, "", "");
  auto w = m->StartSubagent(base::Context::Background(), "hold on too", "web", true, false, {}, "", "");
  // Both must be running before the third child starts, because the nudge states how many are left
  // and the expected text says 2.
  ASSERT_TRUE(eventually([&] { return m->ActiveSubagentCount() == 2; }));
  auto e = m->StartSubagent(base::Context::Background(), "answer", "explore", false, false, {}, "", "");
  ASSERT_TRUE(e.Payload.has_value());
  EXPECT_TRUE(e.Payload->Success) << e.Payload->ErrorMessage;
  const std::string want = fmt::format(
      "[Subagent Update] Agent {} completed (success, 0 files edited). 2 subagents still running. Output: {}…",
      e.AgentID.substr(0, 8), std::string(200, 'x'));
  // The nudge may be queued a little after the start has returned, so the queue is polled and not
  // read once.
  EXPECT_TRUE(eventually([&] {
    auto n = queuedNudges(*p.agent);
    return std::find(n.begin(), n.end(), want) != n.end();
  })) << ::testing::PrintToString(queuedNudges(*p.agent));
  p.agent->Subagents().KillAll();
}

// Each round removes one condition. Under "swarm" no other child is running; under "auto" one is,
// but the wiring was settled by a mode that sends no updates.
TEST(SubagentWiringTest, NoUpdateNudgeWithNoneRunningOrOutsideTheSwarmModes) {
  for (const std::string first : {"swarm", "auto"}) {
    ChildGateway gw;
    gw.Answer("explore", messageStream("resp_e1", "done"));
    gw.Hold("general");
    SubagentParent p(first, true, gw.baseURL());
    p.agent->Subagents().Enable("swarm");  // decides nothing after "auto"
    auto m = p.agent->Subagents().Manager();
    if (first == "auto") {
      m->StartSubagent(base::Context::Background(), "hold on", "general", true, false, {}, "", "");
      ASSERT_TRUE(eventually([&] { return m->ActiveSubagentCount() == 1; }));
    }
    auto e = m->StartSubagent(base::Context::Background(), "answer", "explore", false, false, {}, "", "");
    ASSERT_TRUE(e.Payload && e.Payload->Success);
    // An absence cannot be waited for like an arrival, so a fixed pause gives a late nudge time to
    // show up before the queue is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& n : queuedNudges(*p.agent)) EXPECT_THAT(n, Not(HasSubstr("[Subagent Update]"))) << first;
    p.agent->Subagents().KillAll();
  }
}

// Follows an escalation from the child's tool call to the parent's bus and nudge queue. The parent
// is in "manual" mode, so escalations, unlike the update nudges, are not confined to the swarm
// modes.
TEST(SubagentWiringTest, AnEscalationIsPublishedAndNudgesTheParent) {
  ChildGateway gw;
  vorlan::testing::ResponsesStream call("resp_c1");
  call.Created()
      .FunctionCall(0, "fc_1", "call_esc", "escalate_to_orchestrator", {R"({"message": "help", "severity": "blocker"})"})
      .Completed();
  // Replies are used in the order they are added: the first makes the child call the tool, the
  // second lets it finish once the tool has answered.
  gw.Answer("explore", call);
  gw.Answer("explore", messageStream("resp_c2", "asked"));
  SubagentParent p("manual", true, gw.baseURL());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SubagentEscalatedPayload> escalations;
  std::vector<std::string> kinds;
  auto off = p.agent->Events().Bus()->Subscribe("t", [&](const base::Context&, const Event& ev) {
    {
      // The inner block releases the lock before notify_all, so the woken test does not at once
      // block on a mutex the handler still holds.
      std::lock_guard lock(mu);
      kinds.push_back(ev.Kind);
      if (ev.Kind == kEventSubagentEscalated) escalations.push_back(ev.SubagentEscalated());
    }
    cv.notify_all();
  });
  auto m = p.agent->Subagents().Manager();
  auto e = m->StartSubagent(base::Context::Background(), "ask", "explore", false, false, {}, "tc-9", "");
  ASSERT_TRUE(e.Payload.has_value());
  EXPECT_TRUE(e.Payload->Success) << e.Payload->ErrorMessage;
  // The completion is published from the child's own task and may come
  // just after the start returns.
  std::unique_lock lock(mu);
  // The condition is checked before waiting, so a completion that came earlier is not missed. The
  // result is ignored because a timeout shows up in the check for the completed event at the end.
  cv.wait_for(lock, std::chrono::seconds(5), [&] {
    return std::find(kinds.begin(), kinds.end(), kEventSubagentCompleted) != kinds.end();
  });
  // Unsubscribing is done without the lock, since a handler still running needs it to finish. It
  // is then taken again for the reads below.
  lock.unlock();
  off();
  lock.lock();
  ASSERT_EQ(escalations.size(), 1u);
  EXPECT_EQ(escalations[0].AgentID, e.AgentID);
  EXPECT_EQ(escalations[0].Message, "help");
  EXPECT_EQ(escalations[0].Severity, "");
  // The nudge shortens the agent id to its first eight characters, while the event checked above
  // carries it in full.
  EXPECT_THAT(queuedNudges(*p.agent),
              Contains(fmt::format("[Subagent Escalation] Agent {}: help", e.AgentID.substr(0, 8))));
  EXPECT_THAT(kinds, Contains(std::string(kEventSubagentStarted)));
  EXPECT_THAT(kinds, Contains(std::string(kEventSubagentCompleted)));
}

}  // namespace
}  // namespace vorlan::agent
