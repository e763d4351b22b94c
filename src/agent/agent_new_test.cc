/*
 * Builds real agents in a fake home directory and checks what construction leaves behind: the
 * arguments handed to tool builders, defaults and errors, the effect of option order, child
 * agents, the event bus, the HTTP transport and the MCP start-up task. Tests that inspect builder
 * arguments pass recording seams to NewWithSeams and read the record under its lock; others use
 * New or newChildAgent. AgentTestPeer exposes internal fields and supplies a few options for
 * tests. Configuration files have to be written to the home before Load is called, since a loaded
 * configuration is what the agent receives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_test_home.h"
#include "agent/agent_testing.h"
#include "agent/agent_file_families.h"
#include "agent/agent_terminal.h"
#include "agent/model/debug_capture.h"
#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "config/catalogue.h"
#include "observers/observers.h"
#include "telemetry/tracing/tracing.h"
#include "testing/eventually.h"
#include "tools/testing/families.h"

namespace vorlan::agent {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// These texts are compared in full, so a change of wording in the agent has to be made here too.
constexpr const char* kNewNotLoggedIn =
    "you are not logged in. Please run 'vor login' to authenticate, or 'vor login-with-chatgpt' to use your ChatGPT "
    "subscription for OpenAI direct routing";
constexpr const char* kNewNoEndpoint = "inference endpoint not configured. This is a misconfiguration with the binary itself";

// ---- build arguments of the families ----

TEST(AgentFamilies, RowsGetTheirBuildArguments) {
  FakeHome home;
  // The padding around the address, and around the shell below, is there to show that both are
  // trimmed, while the trailing space of the root is kept.
  home.ConfigToml("[browser]\ncdp_url = \"  http://127.0.0.1:9222  \"\n");
  auto rec = std::make_shared<RecordedBuilds>();
  auto fs = base::NewMemMapFs();
  auto app = context::NewContext();
  app->SetShell("  /bin/zsh \t");
  const std::string root = home.Workspace() + " ";  // kept as given
  auto clock = std::make_shared<base::FakeClock>();
  auto agent = NewWithSeams(RecordingSeams(rec), root, home.Load(),
                            {WithDryRun(true), WithFilesystem(fs), WithAppContext(app),
                             WithEnableTmuxInteractiveTerminal(true), WithModel("gpt-5.4"),
                             AgentTestPeer::TerminalClock(clock)});
  AgentTestPeer peer(agent);

  // The record is shared with the builders, so it is read under its lock for the rest of the test.
  std::lock_guard lock(rec->mu);
  const FileToolsArgs& file = rec->file.at("filesystem");
  EXPECT_EQ(file.root, root);
  EXPECT_TRUE(file.dryRun);
  EXPECT_EQ(file.fs, fs);
  // Checked for null first, since two null trackers would also compare equal.
  ASSERT_NE(file.tracker, nullptr);
  EXPECT_EQ(file.tracker, peer.FileState());

  const Code2ToolsArgs& code2 = rec->code2.at("code2");
  EXPECT_EQ(code2.root, root);
  EXPECT_EQ(code2.fs, fs);
  ASSERT_EQ(code2.trackers.size(), 1u);
  // Both families have to hold the very same tracker; separate ones would each see only part of
  // the file activity.
  EXPECT_EQ(code2.trackers[0], file.tracker);
  EXPECT_EQ(code2.modelID, peer.Model());
  EXPECT_EQ(rec->multistep.at("multistep").modelID, peer.Model());

  EXPECT_EQ(rec->terminal.at("terminal").preferredShell, "/bin/zsh");
  EXPECT_EQ(rec->terminal.at("terminal").root, root);
  // The shell family measures its quiet spans by the agent's clock.
  EXPECT_EQ(rec->terminal.at("terminal").clock, clock);
  // Looks for the shell family among the active tools by its type. If none is there, shell stays
  // null and the assertion below ends the test.
  std::shared_ptr<tools::terminal::Tool> shell;
  for (const ToolPtr& t : peer.Tools()) {
    if (auto* family = dynamic_cast<TerminalFamily*>(t.get())) shell = family->terminal();
  }
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->options().clock, clock);
  EXPECT_EQ(rec->tmux.at("interactive_terminal").preferredShell, "/bin/zsh");

  // No DevTools address in the app context: the configuration's, trimmed.
  EXPECT_EQ(rec->browser.at("browser").cdpURL, "http://127.0.0.1:9222");
  EXPECT_EQ(rec->image.at("image").clientModel, "gemini-3.1-flash-image-preview");
  // Four characters for each token of the default limit: 25000 × 4 = 100000.
  EXPECT_EQ(rec->readToolResult.at("readtoolresult").maxChars, 100000);

  ASSERT_EQ(rec->lspManagers.size(), 1u);
  EXPECT_EQ(rec->lspManagers[0].first, root);
  EXPECT_EQ(rec->lsp.at("lsp").manager, agent->LSP().Manager());
  EXPECT_EQ(rec->lsp.at("lsp").root, root);
}

// The configuration file lies in the workspace while the agent starts in its "sub" folder, so the
// lookup has to climb one level. The manager keeps "sub" as its own root, and the configuration
// reports the workspace as Root.
TEST(AgentFamilies, LanguageServerManagerGetsTheResolvedRepositoryConfiguration) {
  FakeHome home;
  home.Write(home.Workspace() + "/.vorlan.toml", "[agent]\nmodel = \"gpt-5.4\"\n");
  // Writing a file is what brings the "sub" folder into being.
  home.Write(home.Workspace() + "/sub/keep", "");
  auto rec = std::make_shared<RecordedBuilds>();
  const std::string root = home.Workspace() + "/sub";
  auto agent = NewWithSeams(RecordingSeams(rec), root, nullptr);
  auto given = std::make_shared<repoconfig::Config>();
  given->Root = "/given";
  auto other = NewWithSeams(RecordingSeams(rec), root, nullptr, {WithRepoConfig(given)});
  std::lock_guard lock(rec->mu);
  ASSERT_EQ(rec->lspManagers.size(), 2u);
  EXPECT_EQ(rec->lspManagers[0].first, root);
  // Must be an assertion, as the pointer is dereferenced two lines further on.
  ASSERT_NE(rec->lspManagers[0].second, nullptr);
  EXPECT_EQ(rec->lspManagers[0].second, AgentTestPeer(agent).RepoConfig());
  EXPECT_EQ(rec->lspManagers[0].second->Root, home.Workspace());

  // A given configuration is used as it is.
  EXPECT_EQ(rec->lspManagers[1].second, given);
}

// Both sources name an address and the one from the app context wins. The agent itself is dropped
// at once; the shared record keeps the arguments.
TEST(AgentFamilies, DevToolsAddressFromTheAppContextFirst) {
  FakeHome home;
  home.ConfigToml("[browser]\ncdp_url = \"http://config:1\"\n");
  auto rec = std::make_shared<RecordedBuilds>();
  auto app = context::NewContext();
  app->WithBrowserCDPURL("http://app:2");
  NewWithSeams(RecordingSeams(rec), home.Workspace(), home.Load(), {WithAppContext(app)});
  std::lock_guard lock(rec->mu);
  EXPECT_EQ(rec->browser.at("browser").cdpURL, "http://app:2");
}

// 500 tokens would give 2000 characters and are raised to 4000; 1001 give 4004, just above the
// floor, so the product is used unchanged.
TEST(AgentFamilies, ResultPageIsFourTimesTheTokenLimitButAtLeast4000) {
  for (auto [tokens, chars] : {std::pair<int64_t, int64_t>{25000, 100000}, {500, 4000}, {1001, 4004}}) {
    FakeHome home;
    auto rec = std::make_shared<RecordedBuilds>();
    NewWithSeams(RecordingSeams(rec), home.Workspace(), nullptr, {AgentTestPeer::MaxToolResultTokens(tokens)});
    std::lock_guard lock(rec->mu);
    EXPECT_EQ(rec->readToolResult.at("readtoolresult").maxChars, chars) << tokens;
  }
}

// The project root differs from the workspace here, which tells the two apart: the manager starts
// in the trimmed project root and not in the agent's root.
TEST(AgentFamilies, LanguageServerManagerFollowsTheTrimmedProjectRoot) {
  FakeHome home;
  auto rec = std::make_shared<RecordedBuilds>();
  NewWithSeams(RecordingSeams(rec), home.Workspace(), nullptr, {AgentTestPeer::ProjectRoot("  /repo/top ")});
  std::lock_guard lock(rec->mu);
  ASSERT_EQ(rec->lspManagers.size(), 1u);
  EXPECT_EQ(rec->lspManagers[0].first, "/repo/top");
  // No .vorlan.toml anywhere above the workspace.
  EXPECT_EQ(rec->lspManagers[0].second, nullptr);
}

// An empty record proves that the manager factory was not even asked, beyond the given manager
// being the one in use.
TEST(AgentFamilies, SharedManagerIsNotReplaced) {
  FakeHome home;
  auto rec = std::make_shared<RecordedBuilds>();
  auto shared = lsp::NewManager("/elsewhere", nullptr);
  auto agent = NewWithSeams(RecordingSeams(rec), home.Workspace(), nullptr, {WithSharedLSPManager(shared)});
  EXPECT_EQ(agent->LSP().Manager(), shared);
  std::lock_guard lock(rec->mu);
  EXPECT_THAT(rec->lspManagers, IsEmpty());
}

// The option decides whether the file tools see the manager. The second agent leaves it off, and
// its file tools hold a null manager.
TEST(AgentFamilies, DiagnosticsOnReadHandTheManagerToTheFileTools) {
  FakeHome home;
  auto agent = New(home.Workspace(), nullptr, {AgentTestPeer::LSPDiagnosticsOnFileRead(true)});
  AgentTestPeer peer(agent);
  // Relies on the file family being first in the default list; a new family placed before it would
  // break the cast.
  auto* file = dynamic_cast<FileToolsFamily*>(peer.DefaultTools().at(0).get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->lspManager(), agent->LSP().Manager());
  EXPECT_TRUE(file->includeDiagnosticsOnRead());

  auto plain = New(home.Workspace(), nullptr);
  auto* untouched = dynamic_cast<FileToolsFamily*>(AgentTestPeer(plain).DefaultTools().at(0).get());
  ASSERT_NE(untouched, nullptr);
  EXPECT_EQ(untouched->lspManager(), nullptr);
}

// Of these four models only gpt-5.4 gets "apply_patch". The names gpt-4.1 and gpt-oss-120b show
// that beginning with "gpt" is not enough.
TEST(AgentFamilies, CodeEditToolNamedForTheModel) {
  for (auto [model, name] : {std::pair<const char*, const char*>{"gpt-5.4", "apply_patch"},
                             {"claude-sonnet-4-6", "edit"},
                             {"gpt-4.1", "edit"},
                             {"gpt-oss-120b", "edit"}}) {
    FakeHome home;
    auto agent = New(home.Workspace(), nullptr, {WithModel(model)});
    auto code2 = AgentTestPeer(agent).References().at("code2");
    ASSERT_NE(code2, nullptr);
    ASSERT_EQ(code2->Definitions().size(), 1u);
    EXPECT_EQ(code2->Definitions()[0].name, name) << model;
  }
}

// ---- defaults, credentials and limits ----

TEST(AgentNew, WithoutConfigurationDefaultsAndNotLoggedIn) {
  FakeHome home;
  // Neither value acts as a limit: the context window still comes from the model, 400000 for
  // gpt-5.4, and the turn limit stays at 0.
  auto agent = New(home.Workspace(), nullptr, {WithMaxTurns(0), WithMaxContextTokens(-5)});
  AgentTestPeer peer(agent);
  EXPECT_EQ(peer.Model(), "gpt-5.4");
  EXPECT_EQ(peer.ModelSelectionID(), config::CanonicalModelSelectionID("", "gpt-5.4"));
  ASSERT_TRUE(peer.AuthError().has_value());
  EXPECT_EQ(peer.AuthError()->Message(), kNewNotLoggedIn);
  EXPECT_TRUE(peer.SkipInference());
  EXPECT_EQ(peer.MaxTurns(), 0);
  EXPECT_EQ(peer.MaxContextTokens(), 400000);
  EXPECT_EQ(peer.MaxToolResultTokens(), 25000);
  EXPECT_EQ(peer.Submitter(), "human");
  EXPECT_EQ(peer.InferenceMode(), "manual");
  EXPECT_EQ(peer.RateLimit(), RateLimitConfig{});
  // The comparison above would still hold if the default policy changed, so its numbers are pinned
  // as well.
  EXPECT_EQ(peer.RateLimit().MaxRetries, 5);
  EXPECT_EQ(peer.RateLimit().InitialDelay, std::chrono::seconds(2));
  EXPECT_EQ(peer.RateLimit().MaxDelay, std::chrono::seconds(60));
  EXPECT_EQ(peer.RateLimit().JitterMax, 0.25);
  EXPECT_EQ(peer.FirstResponseTimeout(), std::chrono::seconds(10));
  EXPECT_EQ(peer.Tokenizer()->Model(), "gpt-5.4");

  // The run hands back the error recorded during construction; the five seconds only bound the
  // wait if it does not.
  auto [text, err] = agent->RunWithTimeout("vexil", "hi", {}, std::chrono::seconds(5));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), kNewNotLoggedIn);
}

// Signing in and having an endpoint are separate conditions. A token without an endpoint must
// produce the endpoint message, not the sign-in one.
TEST(AgentNew, TokenWithoutBaseURLIsTheEndpointError) {
  FakeHome home;
  home.AuthJSON(R"({"token": "tok-123"})");
  auto agent = New(home.Workspace(), home.Load());
  AgentTestPeer peer(agent);
  ASSERT_TRUE(peer.AuthError().has_value());
  EXPECT_EQ(peer.AuthError()->Message(), kNewNoEndpoint);
  EXPECT_TRUE(peer.SkipInference());

  // With an endpoint nothing is recorded: the run gets past the sign-in
  // check and fails only at the unreachable endpoint.
  auto ready = New(home.Workspace(), home.Load(), {WithBaseURL("  http://127.0.0.1:1/v1 ")});
  EXPECT_FALSE(AgentTestPeer(ready).AuthError().has_value());
  EXPECT_FALSE(AgentTestPeer(ready).SkipInference());
  // The refused connection is retried until the limit ends the run; the
  // limit leaves a loaded machine time to begin the first turn.
  auto [text, err] = ready->RunWithTimeout("vexil", "hi", {}, std::chrono::seconds(2));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Message(), kNewNoEndpoint);
  // rfind with position 0 can match only at the start, so this is a prefix test: the failure has
  // to come from the first turn.
  EXPECT_EQ(err->Message().rfind("turn 1: ", 0), 0u) << err->Message();
}

// On the subscription route a missing token is not reported as a missing sign-in, so the next
// obstacle, the endpoint, is what gets recorded.
TEST(AgentNew, SubscriptionRouteWithoutTokenIsNotANotLoggedInError) {
  FakeHome home;
  home.ConfigToml("[auth.openai]\nauth_method = \"OAuth\"\n[config]\nlogged_in_with_openai = true\n");
  auto cfg = home.Load();
  ASSERT_TRUE(cfg->ShouldUseOpenAIOAuth());
  auto agent = New(home.Workspace(), cfg);
  AgentTestPeer peer(agent);
  ASSERT_TRUE(peer.AuthError().has_value());
  EXPECT_EQ(peer.AuthError()->Message(), kNewNoEndpoint);
}

TEST(AgentNew, ConfigurationModelAndRouting) {
  FakeHome home;
  home.ConfigToml("[inference]\nmodel = \"gemini-3.1-pro\"\n");
  auto cfg = home.Load();
  auto agent = New(home.Workspace(), cfg);
  AgentTestPeer peer(agent);
  // Compared with what the loaded configuration answers and not with the literal from the file, so
  // the test does not depend on how the name is resolved.
  EXPECT_EQ(peer.Model(), cfg->AgentModel());
  EXPECT_EQ(peer.ModelSelectionID(), cfg->AgentModelSelectionID());
  // Stateful responses follow from the selection id, and the second flag has to be the exact
  // opposite of the first.
  EXPECT_EQ(peer.StatefulResponses(), config::IsVorlanManagedSelectionID(peer.ModelSelectionID()));
  EXPECT_EQ(peer.DisablePreviousResponseID(), !peer.StatefulResponses());
  // Gemini models get twice the first-response limit.
  if (base::TrimSpace(peer.Model()).starts_with("gemini")) {
    EXPECT_EQ(peer.FirstResponseTimeout(), std::chrono::seconds(20));
  }
}

// The capitals in "Gemini-3.1-Pro" and the spaces around "vexil-strider" show that neither case
// nor padding changes which limit is chosen. The last one is 720 seconds, or 12 minutes.
TEST(AgentNew, FirstResponseLimitByModel) {
  for (auto [model, seconds] : {std::pair<const char*, int>{"gpt-5.4", 10}, {"Gemini-3.1-Pro", 20},
                                {" vexil-strider ", 720}}) {
    FakeHome home;
    auto agent = New(home.Workspace(), nullptr, {WithModel(model)});
    EXPECT_EQ(AgentTestPeer(agent).FirstResponseTimeout(), std::chrono::seconds(seconds)) << model;
  }
}

// Of the three entries only "grep" survives: the blank one and the pattern "mcp_*" do not reach
// the set.
TEST(AgentNew, UserDisabledToolsFromTheConfiguration) {
  FakeHome home;
  home.ConfigToml("[agent]\ndisabled_tools = [\"grep\", \" \", \"mcp_*\"]\n");
  auto agent = New(home.Workspace(), home.Load());
  EXPECT_EQ(AgentTestPeer(agent).UserDisabledTools(), (std::set<std::string>{"grep"}));
}

// ---- options ----

TEST(AgentOptions, ResilientOnThenOffKeepsBothPolicies) {
  FakeHome home;
  // Switching the mode off clears only the flag. The retry and outage policies installed by the
  // first option stay in place.
  auto agent = New(home.Workspace(), nullptr, {WithResilientMode(true), WithResilientMode(false)});
  AgentTestPeer peer(agent);
  EXPECT_FALSE(peer.ResilientMode());
  EXPECT_EQ(peer.RateLimit(), ResilientRateLimitConfig());
  EXPECT_EQ(peer.Resilience(), DefaultResilienceConfig());
  EXPECT_EQ(peer.Resilience().MaxOutageWaitTime, std::chrono::minutes(30));
  EXPECT_EQ(peer.Resilience().MaxAgentLoopRetries, 10);
  EXPECT_EQ(peer.RateLimit().MaxRetries, 10);

  // Without an earlier switch-on there is nothing to keep, so both policies remain at their plain
  // defaults.
  auto off = New(home.Workspace(), nullptr, {WithResilientMode(false)});
  EXPECT_EQ(AgentTestPeer(off).RateLimit(), RateLimitConfig{});
  EXPECT_EQ(AgentTestPeer(off).Resilience(), ResilienceConfig{});
}

// The last model wins, but a turn limit of 0 is not taken as a value, so the earlier 7 stays.
TEST(AgentOptions, LaterOptionOfTheSameKindWins) {
  FakeHome home;
  auto agent = New(home.Workspace(), nullptr,
                   {WithModel("gpt-5.4"), WithModel(" claude-sonnet-4-6 "), WithMaxTurns(7), WithMaxTurns(0)});
  AgentTestPeer peer(agent);
  auto [model, selection] = canonicalModelSelection(" claude-sonnet-4-6 ", "");
  EXPECT_EQ(peer.Model(), model);
  EXPECT_EQ(peer.ModelSelectionID(), selection);
  EXPECT_EQ(peer.MaxTurns(), 7);
  // The tokenizer is made after the options have run, so it has to carry the final model and not
  // the first one.
  EXPECT_EQ(peer.Tokenizer()->Model(), model);
}

// An absent list and an empty one mean the same here: both clear the active and the default tools.
TEST(AgentOptions, AbsentAndEmptyToolsetLeaveNoTools) {
  FakeHome home;
  for (auto option : {WithToolset(std::nullopt), WithToolset(std::vector<ToolPtr>{})}) {
    auto agent = New(home.Workspace(), nullptr, {WithInteractiveMode(true), option});
    AgentTestPeer peer(agent);
    EXPECT_THAT(peer.ToolNames(), IsEmpty());
    EXPECT_THAT(peer.DefaultToolNames(), IsEmpty());
    // The families were built all the same.
    EXPECT_NE(peer.References().at("code2"), nullptr);
    EXPECT_NE(agent->Todo().Tool(), nullptr);
  }
  // A toolset with content replaces both lists as well; none of the built-in families is mixed in.
  auto own = std::make_shared<tools::testing::PlainFamily>("mine", std::vector<std::string>{"my_tool"});
  auto agent = New(home.Workspace(), nullptr, {WithToolset(std::vector<ToolPtr>{own})});
  EXPECT_THAT(AgentTestPeer(agent).ToolNames(), ElementsAre("my_tool"));
  EXPECT_THAT(AgentTestPeer(agent).DefaultToolNames(), ElementsAre("my_tool"));
}

TEST(AgentOptions, TrimmedAndCopiedFields) {
  FakeHome home;
  auto agent = New(home.Workspace(), nullptr, {WithSubagentModel("  gpt-5.4-mini "), WithCLIVersion(" 1.2 ")});
  EXPECT_EQ(agent->Choice().SubagentModel(), "gpt-5.4-mini");
  EXPECT_EQ(normalizeExperienceMode(" WorkFlow "), "workflow");
  // After trimming and lowering the case the word has to match exactly, so one extra letter falls
  // back to "developer".
  EXPECT_EQ(normalizeExperienceMode("workflows"), "developer");
  EXPECT_EQ(normalizeExperienceMode(""), "developer");
}

// ---- child agents, the bus, the transport ----

TEST(AgentChild, SkipsMCPUnlessTheCallerSaysOtherwise) {
  FakeHome home;
  // An empty server table is enough for the tool to be built, so a null tool in the child below is
  // due to the skip option alone.
  home.MCPJSON(R"({"mcpServers": {}})");
  auto cfg = home.Load();
  auto defaulted = newChildAgent(home.Workspace(), cfg, nullptr, "observer");
  EXPECT_TRUE(AgentTestPeer(defaulted).SkipMCP());
  EXPECT_EQ(defaulted->MCP().Tool(), nullptr);

  // The caller's option runs after the child default and therefore overrides it.
  auto kept = newChildAgent(home.Workspace(), cfg, nullptr, "observer", {WithSkipMCP(false)});
  EXPECT_FALSE(AgentTestPeer(kept).SkipMCP());
  EXPECT_NE(kept->MCP().Tool(), nullptr);
  // Waits for the background task before the fake home goes away.
  EXPECT_TRUE(kept->MCP().WaitStartup(std::chrono::seconds(10)));
}

// Four cases: the configuration turns the scan tools on, a child turns them off despite the same
// configuration, an explicit option overrides the configuration, and a configuration without the
// key leaves them out.
TEST(AgentChild, DuplicateScanToolsFollowTheConfigurationButNotInChildren) {
  FakeHome home;
  home.ConfigToml("[config]\nduplicate_tool = true\n");
  auto cfg = home.Load();
  auto parent = New(home.Workspace(), cfg);
  EXPECT_THAT(AgentTestPeer(parent).ToolNames(), Contains("duplicate_code_start_scan"));
  auto child = newChildAgent(home.Workspace(), cfg, nullptr, "observer");
  EXPECT_THAT(AgentTestPeer(child).ToolNames(), Not(Contains("duplicate_code_start_scan")));
  auto off = New(home.Workspace(), home.Load(), {WithDuplicateTool(false)});
  EXPECT_THAT(AgentTestPeer(off).ToolNames(), Not(Contains("duplicate_code_start_scan")));
  // The file is rewritten and loaded anew; cfg from above still reflects the earlier content.
  home.ConfigToml("[config]\n");
  EXPECT_THAT(AgentTestPeer(New(home.Workspace(), home.Load())).ToolNames(),
              Not(Contains("duplicate_code_start_scan")));
  parent->Close();
}

// The fork is applied last, so it displaces the context passed as an option. It is also a new
// object, distinct from the parent it came from.
TEST(AgentChild, ForkedContextReplacesTheCallersOwn) {
  FakeHome home;
  auto parent = context::NewContext();
  parent->WithSessionID("parent-session");
  auto callers = context::NewContext();
  auto child = newChildAgent(home.Workspace(), nullptr, parent, "tips", {WithAppContext(callers)});
  const auto& app = AgentTestPeer(child).AppContext();
  ASSERT_NE(app, nullptr);
  EXPECT_NE(app, callers);
  EXPECT_NE(app, parent);

  // With no parent there is nothing to fork, and the child is left without a context.
  auto bare = newChildAgent(home.Workspace(), nullptr, nullptr, "tips");
  EXPECT_EQ(AgentTestPeer(bare).AppContext(), nullptr);
}

// Building the second agent points the shared bus at its context. Cancelling only that one must
// therefore end the wait, even though the first agent's context is still running.
TEST(AgentBus, SharedBusTakesTheLastAgentsContext) {
  FakeHome home;
  auto bus = std::make_shared<EventBus>();
  auto first = context::NewContext();
  auto second = context::NewContext();
  auto a = New(home.Workspace(), nullptr, {WithEventBus(bus), WithAppContext(first)});
  auto b = New(home.Workspace(), nullptr, {WithEventBus(bus), WithAppContext(second)});
  EXPECT_EQ(a->Events().Bus(), bus);
  EXPECT_EQ(b->Events().Bus(), bus);

  // Waiting ends at once when the bus context (the second agent's) is over.
  second->Cancel();
  auto waited = std::async(std::launch::async, [&] { return bus->Await("plan_confirm"); });
  bool ended = waited.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The destructor of a future from std::async blocks until the task ends, so without this a
  // failing test would hang instead of reporting.
  if (!ended) first->Cancel();  // a wait on the first agent's context would hang
  EXPECT_TRUE(ended);
  EXPECT_FALSE(waited.get().has_value());
}

// Agents built without a bus each get their own, and a bus set later replaces it.
TEST(AgentBus, OwnBusWithoutAppContext) {
  FakeHome home;
  auto a = New(home.Workspace(), nullptr);
  auto b = New(home.Workspace(), nullptr);
  ASSERT_NE(a->Events().Bus(), nullptr);
  EXPECT_NE(a->Events().Bus(), b->Events().Bus());
  auto replacement = std::make_shared<EventBus>();
  a->Events().SetBus(replacement);
  EXPECT_EQ(a->Events().Bus(), replacement);
}

// The first agent wraps a copy of the given client. The second is built from that copy, whose
// transport is already a capture wrapper, and has to wrap the original base again instead of the
// wrapper.
TEST(AgentTransport, GivenClientIsCopiedAndWrappersNeverNest) {
  FakeHome home;
  auto base = http::transport::NewCurlTransport();
  auto given = std::make_shared<http::transport::HTTPClient>();
  given->transport = base;
  given->timeout = std::chrono::seconds(3);

  auto first = New(home.Workspace(), nullptr, {agent::WithHTTPClient(given)});
  EXPECT_EQ(given->transport, base);
  const auto& copy = AgentTestPeer(first).HTTPClient();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, given);
  // Shows that the copy carries the other fields along and not just the transport.
  EXPECT_EQ(copy->timeout, std::chrono::seconds(3));
  auto* capture = dynamic_cast<debugResponsesRoundTripper*>(copy->transport.get());
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(capture->base(), base);

  auto second = New(home.Workspace(), nullptr, {agent::WithHTTPClient(copy)});
  auto* again = dynamic_cast<debugResponsesRoundTripper*>(AgentTestPeer(second).HTTPClient()->transport.get());
  ASSERT_NE(again, nullptr);
  // If the old wrapper were not removed first, this base would be the first agent's capture.
  EXPECT_EQ(again->base(), base);
  // The client handed in the second time must keep its own wrapper too.
  EXPECT_EQ(copy->transport.get(), capture);

  // Without a client: the process transport behind trace propagation.
  auto own = New(home.Workspace(), nullptr);
  // The chain is taken apart from the outside in: capture, then trace propagation, then the
  // process-wide default transport.
  auto* wrapped = dynamic_cast<debugResponsesRoundTripper*>(AgentTestPeer(own).HTTPClient()->transport.get());
  ASSERT_NE(wrapped, nullptr);
  auto* tracing = dynamic_cast<telemetry::tracing::PropagatingRoundTripper*>(wrapped->base().get());
  ASSERT_NE(tracing, nullptr);
  EXPECT_EQ(tracing->next(), http::transport::DefaultTransport());
}

// The capture wrapper is present in both modes. What differs is its folder, which stays empty
// unless debug mode is on.
TEST(AgentTransport, CaptureFolderOnlyInDebugMode) {
  FakeHome home;
  auto fs = base::NewMemMapFs();
  auto quiet = New(home.Workspace(), nullptr, {WithFilesystem(fs)});
  EXPECT_EQ(AgentTestPeer(quiet).DebugCaptureDir(), "");
  auto* capture = dynamic_cast<debugResponsesRoundTripper*>(AgentTestPeer(quiet).HTTPClient()->transport.get());
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(capture->recorder()->dir(), "");

  auto debug = New(home.Workspace(), nullptr, {WithFilesystem(fs), AgentTestPeer::DebugMode(true)});
  const std::string dir = AgentTestPeer(debug).DebugCaptureDir();
  // The null session matches an agent without an app context. Both paths have to be computed on
  // the same file system for them to agree.
  EXPECT_EQ(dir, agentfs::Join({agentfs::PlanDirectoryWithContext(fs.get(), home.Workspace(), nullptr),
                                "inference-debug"}));
  auto* debugCapture = dynamic_cast<debugResponsesRoundTripper*>(AgentTestPeer(debug).HTTPClient()->transport.get());
  ASSERT_NE(debugCapture, nullptr);
  EXPECT_EQ(debugCapture->recorder()->dir(), dir);
  EXPECT_EQ(debugCapture->recorder()->fs(), fs);
}

TEST(AgentSetters, HooksAndManagersAreStored) {
  FakeHome home;
  auto agent = New(home.Workspace(), nullptr);
  EXPECT_FALSE(static_cast<bool>(agent->Executor().BeforeToolExec()));
  // The first value of the pair says whether the tool may run and the second gives the reason, so
  // for "shell" the first must come back false.
  agent->Executor().SetBeforeToolExec([](const std::string& name, const tools::Json&, const tools::ToolEffects&) {
    return std::pair<bool, std::string>{name != "shell", "no shell"};
  });
  auto hook = agent->Executor().BeforeToolExec();
  ASSERT_TRUE(static_cast<bool>(hook));
  EXPECT_FALSE(hook("shell", tools::Json::object(), tools::ToolEffects::Commands()).first);
  EXPECT_EQ(agent->Roots().Root(), home.Workspace());
  // No project root was set, so the agent's own root is reported.
  EXPECT_EQ(agent->Roots().ProjectRoot(), home.Workspace());
  auto* todo = dynamic_cast<tools::TodoListTool*>(agent->Todo().Tool().get());
  ASSERT_NE(todo, nullptr);
  EXPECT_EQ(todo->TodoListJSON().dump(), R"({"items":[]})");
}

// One Close has to reach three things: the MCP tool, the terminal family that owns sessions, and
// the inactivity monitor of the observers.
TEST(AgentClose, ClosesTheToolsThatOwnSessions) {
  FakeHome home;
  home.MCPJSON(R"({"mcpServers": {}})");
  auto mcpTool = std::make_shared<mcp::ScriptedTool>();
  auto rec = std::make_shared<RecordedBuilds>();
  auto seams = RecordingSeams(rec, mcpTool);
  // A stand-in that counts its closes in place of the tmux family.
  seams.tools.interactiveTerminal = [](const InteractiveTerminalToolsArgs&) -> ToolPtr {
    return std::make_shared<tools::testing::ShellFamily>("interactive_terminal",
                                                       tools::testing::kInteractiveTerminalToolNames);
  };
  auto agent = NewWithSeams(seams, home.Workspace(), home.Load(), {WithEnableTmuxInteractiveTerminal(true)});
  // Lets the start-up task finish first, so that closing does not overlap with a reload still in
  // progress.
  ASSERT_TRUE(agent->MCP().WaitStartup(std::chrono::seconds(10)));
  agent->Watchers().Registry()->StartInactivityMonitor(base::Context::Background(), nullptr);
  agent->Close();
  EXPECT_EQ(mcpTool->Closes(), 1);
  // Cast to the base class of the test families, which is where the count of closes is read.
  auto* tmux = dynamic_cast<tools::testing::Family*>(AgentTestPeer(agent).References().at("interactive_terminal").get());
  ASSERT_NE(tmux, nullptr);
  EXPECT_EQ(tmux->closes(), 1);
  EXPECT_FALSE(agent->Watchers().Registry()->InactivityMonitorRunning());
}

// The names follow the order of the factory list used in construction. Training mode still creates
// a registry, so callers need no null check, but registers nothing in it.
TEST(AgentNew, RegistersTheObserversInOrderExceptInTrainingMode) {
  FakeHome home;
  auto agent = New(home.Workspace(), nullptr);
  auto registry = agent->Watchers().Registry();
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry->Names(), (std::vector<std::string>{"memory", "memory-recall", "tips", "todo-completion",
                                                         "plan-continuation"}));
  EXPECT_TRUE(registry->Watches(observers::Trigger::kToolResult));
  EXPECT_TRUE(registry->Watches(observers::Trigger::kTurnEnd));
  // None of the five default observers listens for inactivity.
  EXPECT_FALSE(registry->Watches(observers::Trigger::kInactivity));
  // With nothing to go on, none of them acts.
  EXPECT_FALSE(registry->Notify(base::Context::Background(), observers::Trigger::kConversationEnd, {}).Acting());

  auto training = New(home.Workspace(), nullptr, {WithTrainingMode(true)});
  ASSERT_NE(training->Watchers().Registry(), nullptr);
  EXPECT_EQ(training->Watchers().Registry()->Count(), 0u);
}

// ---- the MCP start-up ----

TEST(AgentMCPStartup, NewDoesNotWaitForTheReload) {
  // The held reload makes the timing observable: construction has returned while the task is still
  // in its second step, so the start-up cannot be reported as done.
  FakeHome home;
  home.MCPJSON(R"({"mcpServers": {"repo": {"command": "repo-mcp"}}})");
  auto mcpTool = std::make_shared<mcp::ScriptedTool>();
  mcpTool->HoldReloads();
  auto rec = std::make_shared<RecordedBuilds>();
  auto agent = NewWithSeams(RecordingSeams(rec, mcpTool), home.Workspace(), home.Load());
  AgentTestPeer peer(agent);
  ASSERT_EQ(agent->MCP().Tool(), mcpTool);
  // Waits until the task is really inside the reload, so the checks below do not run before it has
  // begun.
  ASSERT_TRUE(mcpTool->WaitForHeldReload(std::chrono::seconds(10)));
  EXPECT_FALSE(peer.MCPStartupDone());

  // The task holds its agent while it runs.
  std::weak_ptr<Agent> weak = agent;
  // Drops the test's only strong pointer. If the agent is still alive afterwards, it is the task
  // that holds it.
  agent.reset();
  EXPECT_FALSE(weak.expired());
  mcpTool->ReleaseReloads();
  {
    AgentPtr again = weak.lock();
    // The pointer may already be null, because the released task can finish and free the agent
    // before this line. The scope also ends this extra hold before the expiry check.
    if (again) EXPECT_TRUE(again->MCP().WaitStartup(std::chrono::seconds(10)));
  }
  // The task lets go on its own thread, so the expiry is polled for and not checked once.
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return weak.expired(); }));

  auto calls = mcpTool->Calls();
  // The calls are the refresh and then the reload, and both see the same server table.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "refresh");
  EXPECT_EQ(calls[1].op, "reload");
  EXPECT_THAT(calls[0].servers, ElementsAre("repo"));
  EXPECT_THAT(calls[1].servers, ElementsAre("repo"));
}

// Each step gets its own deadline, 20 seconds for the refresh and 45 for the reload, counted from
// its own start.
TEST(AgentMCPStartup, StepsRunUnderTheirOwnLimits) {
  FakeHome home;
  home.MCPJSON(R"({"mcpServers": {}})");
  auto mcpTool = std::make_shared<mcp::ScriptedTool>();
  mcpTool->FailRefresh(base::Error("token endpoint down"));
  auto rec = std::make_shared<RecordedBuilds>();
  const auto before = std::chrono::system_clock::now();
  auto agent = NewWithSeams(RecordingSeams(rec, mcpTool), home.Workspace(), home.Load());
  ASSERT_TRUE(agent->MCP().WaitStartup(std::chrono::seconds(10)));
  const auto after = std::chrono::system_clock::now();
  auto calls = mcpTool->Calls();
  ASSERT_EQ(calls.size(), 2u);  // a failed refresh does not stop the reload
  ASSERT_TRUE(calls[0].deadline && calls[1].deadline);
  // The step starts somewhere between before and after, so its deadline lies between those two
  // times plus the limit. The bounds hold however slow the machine is.
  EXPECT_GE(*calls[0].deadline, before + std::chrono::seconds(20));
  EXPECT_LE(*calls[0].deadline, after + std::chrono::seconds(20));
  EXPECT_GE(*calls[1].deadline, before + std::chrono::seconds(45));
  EXPECT_LE(*calls[1].deadline, after + std::chrono::seconds(45));
  EXPECT_THAT(calls[1].servers, IsEmpty());
}

// Without a server table neither the tool nor the task comes into being; the count shows that the
// builder was not called at all.
TEST(AgentMCPStartup, NoServerTableMeansNoToolAndNoTask) {
  FakeHome home;
  auto rec = std::make_shared<RecordedBuilds>();
  auto agent = NewWithSeams(RecordingSeams(rec), home.Workspace(), home.Load());
  EXPECT_EQ(agent->MCP().Tool(), nullptr);
  EXPECT_FALSE(AgentTestPeer(agent).MCPStartupStarted());
  std::lock_guard lock(rec->mu);
  EXPECT_EQ(std::count(rec->order.begin(), rec->order.end(), "mcp"), 0);
}

// An empty table is not the same as a missing one: the tool is built and the start-up runs, though
// there is no server to start.
TEST(AgentMCPStartup, EmptyServerTableStillBuildsBoth) {
  FakeHome home;
  home.MCPJSON(R"({"mcpServers": {}})");
  auto agent = New(home.Workspace(), home.Load());
  ASSERT_NE(agent->MCP().Tool(), nullptr);
  EXPECT_TRUE(AgentTestPeer(agent).MCPStartupStarted());
  EXPECT_TRUE(agent->MCP().WaitStartup(std::chrono::seconds(10)));
  EXPECT_THAT(AgentTestPeer(agent).ToolNames(), ::testing::Contains("read_file"));
}

}  // namespace
}  // namespace vorlan::agent
