// The tool lists and observers of an agent per set-up, against the data file
// testdata/agent_setups.json ({"<set-up>": {"tools": [...], "defaultTools":
// [...], "observers": [...]}}). VORLAN_WRITE_AGENT_SETUPS=1 rewrites it from
// the current build, for review.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/defaults/defaults.h"
#include "agent/agent.h"
#include "agent/agent_test_home.h"
#include "agent/agent_testing.h"
#include "base/json.h"

namespace vorlan::agent {
namespace {

// One set-up: the files to put in the fake home and the options to build the agent with. options
// is a function rather than a ready list, so a case's app context is made only when observe calls
// it, and no two agents share one.
struct Case {
  const char* name;
  std::string configToml;
  // nullopt leaves the MCP file unwritten, which is a different set-up from a file holding an
  // empty mcpServers table; both have cases.
  std::optional<std::string> mcpJSON;
  std::function<std::vector<Option>()> options;
};

// The names double as keys in the data file, so they must be unique: a repeated name would
// overwrite the earlier result. A new case fails until the data file has an entry for it.
std::vector<Case> cases() {
  auto plainApp = [] { return context::NewContext(); };
  auto restApp = [] {
    auto app = context::NewContext();
    app->WithHTTPClient(http::Client::NewClientWithHTTPClient("http://127.0.0.1:1", "tok", "ua", nullptr));
    return app;
  };
  // The lambdas copy plainApp and restApp with [=] because they run after this function has
  // returned; a capture by reference would dangle.
  return {
      {"no app context", "", std::nullopt, [] { return std::vector<Option>{}; }},
      {"app context without REST client", "", std::nullopt,
       [=] { return std::vector<Option>{WithAppContext(plainApp())}; }},
      {"app context with REST client", "", std::nullopt,
       [=] { return std::vector<Option>{WithAppContext(restApp())}; }},
      {"interactive", "", std::nullopt, [] { return std::vector<Option>{WithInteractiveMode(true)}; }},
      {"auto-accept plans alone", "", std::nullopt, [] { return std::vector<Option>{WithAutoAcceptPlans(true)}; }},
      {"plan only", "", std::nullopt, [] { return std::vector<Option>{WithPlanOnly(true)}; }},
      {"terminal disabled", "", std::nullopt,
       [] { return std::vector<Option>{WithDisableTerminal(true), WithEnableTmuxInteractiveTerminal(true)}; }},
      {"tmux on", "", std::nullopt, [] { return std::vector<Option>{WithEnableTmuxInteractiveTerminal(true)}; }},
      {"backend browser", "[browser]\ntool_backend = \"chrome\"\n", std::nullopt,
       [] { return std::vector<Option>{}; }},
      {"backend safari", "", std::nullopt,
       [=] {
         auto app = plainApp();
         app->WithSafariBridge(std::make_shared<NoopSafariBridge>());
         return std::vector<Option>{WithAppContext(app)};
       }},
      {"backend browseruse", "[browser]\ntool_backend = \"browser_use\"\n", std::nullopt,
       [] { return std::vector<Option>{}; }},
      {"training mode", "", std::nullopt, [] { return std::vector<Option>{WithTrainingMode(true)}; }},
      {"premature-stop observer", "", std::nullopt,
       [] { return std::vector<Option>{AgentTestPeer::DisableIntermediateUpdates(true)}; }},
      {"native tool search", "", std::nullopt, [] { return std::vector<Option>{WithNativeToolSearch(true)}; }},
      {"widgets and artifacts", "", std::nullopt,
       [] { return std::vector<Option>{WithVisualizerEnabled(true), WithArtifactEnabled(true)}; }},
      {"MCP table empty", "", R"({"mcpServers": {}})", [] { return std::vector<Option>{}; }},
      {"MCP table filled", "", R"({"mcpServers": {"repo": {"command": "repo-mcp"}}})",
       [] { return std::vector<Option>{}; }},
      {"MCP table filled, MCP skipped", "", R"({"mcpServers": {"repo": {"command": "repo-mcp"}}})",
       [] { return std::vector<Option>{WithSkipMCP(true)}; }},
      {"empty toolset", "", R"({"mcpServers": {}})",
       [] { return std::vector<Option>{WithInteractiveMode(true), WithToolset(std::vector<ToolPtr>{})}; }},
  };
}

std::string dataFile() { return std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/agent_setups.json"; }

// Builds one agent in its own home and reads its three name lists. The home is declared before the
// agent and so is destroyed after it.
base::OrderedJson observe(const Case& s) {
  FakeHome home;
  home.ConfigToml(s.configToml);
  if (s.mcpJSON) home.MCPJSON(*s.mcpJSON);
  auto agent = New(home.Workspace(), home.Load(), s.options());
  AgentTestPeer peer(agent);
  // The lists are read only after a started MCP start-up has finished, so they don't depend on
  // timing. Running out of the ten seconds fails the test but still lets it read the lists.
  if (peer.MCPStartupStarted()) EXPECT_TRUE(agent->MCP().WaitStartup(std::chrono::seconds(10)));
  base::OrderedJson out = base::OrderedJson::object();
  out["tools"] = peer.ToolNames();
  out["defaultTools"] = peer.DefaultToolNames();
  out["observers"] = agent->Watchers().Registry()->Names();
  return out;
}

TEST(AgentSetUps, ToolListsAndObserversPerSetUp) {
  base::OrderedJson got = base::OrderedJson::object();
  for (const Case& s : cases()) got[s.name] = observe(s);

  // Only the variable's presence counts, so an empty value or 0 also rewrites the file.
  if (std::getenv("VORLAN_WRITE_AGENT_SETUPS") != nullptr) {
    std::ofstream(dataFile()) << got.dump(1) << "\n";
    // The skip leaves the test here; comparing with the file just written would prove nothing.
    GTEST_SKIP() << "rewrote " << dataFile();
  }
  std::ifstream in(dataFile());
  ASSERT_TRUE(in.good()) << dataFile();
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed JSON comes back as a discarded value, which the next line turns
  // into a test failure.
  auto want = base::OrderedJson::parse(text.str(), nullptr, false);
  ASSERT_FALSE(want.is_discarded());
  // The loop follows the cases, so an entry in the file that no case names goes unnoticed.
  for (const Case& s : cases()) {
    ASSERT_TRUE(want.contains(s.name)) << s.name;
    for (const char* key : {"tools", "defaultTools", "observers"}) {
      // JSON arrays compare element by element, so a changed order fails just as a missing name
      // does. A key absent from the file reads as null and fails too.
      EXPECT_EQ(got[s.name][key], want[s.name][key]) << s.name << " / " << key;
    }
  }
}

}  // namespace
}  // namespace vorlan::agent
