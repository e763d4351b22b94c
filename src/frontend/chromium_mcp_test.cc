// The MCP servers page in Debian's chromium (testdata/scenarios_page_mcp.mjs)
// against the real application and real servers: npm's server-everything
// over stdio (started by the thread's agent) and over streamable HTTP (one
// instance for the program), and the loopback OAuth fakes for the sign-in.
// The scenarios first send a prompt so that an open thread has a runner:
// the servers' live state and tools come from the runners.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/app/app.h"
#include "frontend/chromium_fixture_test_support.h"
#include "mcp/oauth.h"
#include "testing/oauth_fakes.h"

#ifndef VORLAN_NPM_DIR
#define VORLAN_NPM_DIR (std::string(VORLAN_SOURCE_ROOT) + "/.deps/npm/node_modules")
#endif
#include "mcp/client/peer_servers_testing.h"

namespace vorlan::frontend::mcptest {
namespace {

namespace fs = std::filesystem;
namespace peers = mcp::client::peers;

using chromiumtest::Slurp;
using chromiumtest::Spit;

constexpr const char* kOneTurn = R"({"turns": [{"output": [{"type": "message", "text": "Ready."}]}]})";

class McpChromium : public chromiumtest::FrontendChromium {
 protected:
  static void SetUpTestSuite() {
    FrontendChromium::SetUpTestSuite();
    if (!chromiumtest::HaveNode() || !fs::exists(peers::EverythingScript())) return;
    auto started = peers::StartHttpEverything("streamableHttp");
    if (started) {
      http_ = new peers::HttpEverything(std::move(*started));
    } else {
      httpError_ = new std::string(started.error().Message());
    }
  }
  static void TearDownTestSuite() {
    delete http_;
    http_ = nullptr;
    delete httpError_;
    httpError_ = nullptr;
    FrontendChromium::TearDownTestSuite();
  }

  void SetUp() override {
    FrontendChromium::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists(peers::EverythingScript())) GTEST_SKIP() << "server-everything is not installed (scripts/setup-npm)";
    ASSERT_NE(http_, nullptr) << (httpError_ ? *httpError_ : "server-everything over HTTP did not start");
    Save("VORLAN_TEST_MCP_EVERYTHING", peers::EverythingScript());
    Save("VORLAN_TEST_MCP_HTTP_URL", http_->url);
    StartGateway(kOneTurn);
    // No browser is started: the scenario opens the sign-in address itself.
    prepare_ = [this](desktop::app::App& app) {
      app.openBrowser = [this](const std::string& url) -> base::Result<void> {
        std::lock_guard lock(mu_);
        opened_.push_back(url);
        return base::Ok();
      };
    };
  }

  fs::path MCPFile() const { return home_ / ".vorlan/mcp.json"; }
  fs::path ConfigFile() const { return home_ / ".vorlan/config.toml"; }
  base::Json MCPJson() { return base::Json::parse(Slurp(MCPFile()), nullptr, false); }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> RouteNames() {
    std::vector<std::string> out;
    for (const auto& c : program_->host->Calls()) out.push_back(c.path);
    return out;
  }
  size_t Count(const std::string& path) { return Bodies(path).size(); }
  void SignInScenario(const std::string& metadataPath);

  static inline peers::HttpEverything* http_ = nullptr;
  static inline std::string* httpError_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> opened_;  // guarded by mu_
};

std::vector<std::string> Names(const base::Json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.value("name", ""));
  return out;
}

bool Holds(const base::Json& list, const std::string& want) {
  for (const auto& v : list) {
    if (v.is_string() && v.get<std::string>() == want) return true;
  }
  return false;
}

TEST_F(McpChromium, AddListEditTurnOffAndDeleteRealServersOverStdioAndHTTP) {
  StartProgram();
  base::Json r = Drive("mcpServers");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);

  EXPECT_EQ(r["empty"], "No MCP servers yet. Add one to give the agent its tools.");
  // Both servers connected in the open thread, with server-everything's tools.
  const base::Json& both = r["bothAdded"];
  ASSERT_EQ(Names(both), (std::vector<std::string>{"everything", "everything-http"})) << r.dump(2);
  for (const auto& row : both) {
    EXPECT_EQ(row["state"], "Connected") << row.dump();
    EXPECT_TRUE(Holds(row["tools"], "echo")) << row.dump();
    EXPECT_TRUE(Holds(row["tools"], "get-sum")) << row.dump();
    EXPECT_EQ(row["count"], std::to_string(row["tools"].size()) + " tools") << row.dump();
  }
  EXPECT_EQ(both[0]["transport"], "Local command");
  EXPECT_EQ(both[1]["transport"], "HTTP");
  EXPECT_EQ(both[1]["target"], http_->url);
  // The secrets as the desktop masks them.
  EXPECT_EQ(both[0]["secrets"], "Environment: EVERYTHING_TOKEN=********");
  EXPECT_EQ(both[1]["secrets"], "Headers: X-Test-Key: ********");

  // The secrets never reach the page in clear; the form shows the mask and
  // a save of it unchanged sends the mask back and keeps the stored value.
  EXPECT_EQ(r["secretSeen"], false) << r.dump(2);
  EXPECT_EQ(r["editValues"], base::Json::parse(R"({"env": ["EVERYTHING_TOKEN", "********"]})")) << r.dump(2);
  std::vector<base::Json> saves = Bodies("/api/SaveMCPServer");
  ASSERT_EQ(saves.size(), 4u);
  EXPECT_EQ(saves[0]["server"]["env"]["EVERYTHING_TOKEN"], "env-s3cret");
  EXPECT_EQ(saves[1]["server"]["headers"]["X-Test-Key"], "hdr-s3cret");
  EXPECT_EQ(saves[2]["server"]["env"]["EVERYTHING_TOKEN"], "********");
  base::Json file = MCPJson();
  ASSERT_TRUE(file.is_object()) << Slurp(MCPFile());
  EXPECT_EQ(file["mcpServers"]["everything"]["env"]["EVERYTHING_TOKEN"], "env-s3cret") << file.dump(2);
  EXPECT_EQ(file["mcpServers"]["everything"]["args"], base::Json::array({peers::EverythingScript(), "stdio"}));

  // Turned off: stored as disabled, listed as off, no longer connected.
  EXPECT_EQ(r["afterOff"]["state"], "Off") << r.dump(2);
  EXPECT_EQ(file["mcpServers"]["everything"]["disabled"], true) << file.dump(2);
  // Deleted after a cancelled question.
  EXPECT_EQ(r["question"], "Delete “everything-http”? It is removed from mcp.json and from every open thread.");
  EXPECT_EQ(r["questionFocus"], "mcp-cancel-delete");
  EXPECT_EQ(r["afterCancel"], base::Json::array({"everything", "everything-http"}));
  EXPECT_EQ(r["afterDelete"], base::Json::array({"everything"}));
  EXPECT_FALSE(file["mcpServers"].contains("everything-http")) << file.dump(2);
  EXPECT_EQ(r["reloaded"], "Reloaded the servers.");
  EXPECT_EQ(Count("/api/DeleteMCPServer"), 1u);
  EXPECT_EQ(Count("/api/ReloadMCPServers"), 1u);

  // The server that exits at once: failed, with the client's error, its
  // name drawn as text.
  const base::Json& broken = r["broken"];
  EXPECT_EQ(broken["heading"], "<img src=x onerror=alert(1)>") << r.dump(2);
  EXPECT_EQ(broken["state"], "Failed") << r.dump(2);
  EXPECT_NE(broken.value("error", ""), "") << r.dump(2);
  EXPECT_EQ(broken["count"], "0 tools");
  EXPECT_EQ(r["images"], 0);

  auto listed = program_->app->MCP().ListMCPServers();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].Name, "everything");
  EXPECT_FALSE(listed[1].Enabled);
  EXPECT_FALSE(listed[1].Connected);
  EXPECT_TRUE(listed[1].ToolNames.empty());
  EXPECT_FALSE(listed[0].Connected);
  EXPECT_EQ(listed[0].Error, broken.value("error", ""));
}

TEST_F(McpChromium, BadInputOnEveryFormIsRefusedAndChangesNothing) {
  Spit(MCPFile(), R"({"mcpServers": {"files": {"command": "node", "args": ["files.js"], "env": {"KEY": "v"}}}})");
  const std::string before_mcp = Slurp(MCPFile());
  const std::string before_cfg = Slurp(ConfigFile());
  StartProgram();
  base::Json r = Drive("mcpBadInput");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);

  EXPECT_EQ(r["refused"], base::Json::parse(R"({
    "empty name": {"name": "Give the server a name."},
    "slash in the name": {"name": "A server name cannot contain “/”."},
    "duplicate name": {"name": "A server named “files” already exists: edit it, or choose another name."},
    "empty command": {"command": "A local server needs the command that starts it."},
    "address without scheme": {"url": "The address must start with http:// or https://, as in https://example.com/mcp."},
    "empty address": {"url": "An HTTP server needs its address."},
    "header without a name": {"headers": "Each header needs a name."},
    "variable with =": {"env": "The variable name “A=B” cannot hold spaces or “=”."},
    "edit: command cleared": {"command": "A local server needs the command that starts it."},
    "edit: masked value moved": {"env": "The stored value of “KEY2” belongs to another name: type its value again."}
  })")) << r.dump(2);
  // Each complaint took the focus to its field, and the form stayed open.
  for (const auto& [name, focus] : r["focus"].items()) EXPECT_EQ(focus, true) << name;
  EXPECT_EQ(r["cancelled"], true);
  EXPECT_EQ(Count("/api/SaveMCPServer"), 0u);
  EXPECT_EQ(Slurp(MCPFile()), before_mcp);
  EXPECT_EQ(Slurp(ConfigFile()), before_cfg);
}

TEST_F(McpChromium, TheWholePageFromTheKeyboard) {
  StartProgram();
  base::Json r = Drive("mcpKeyboard");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["steps"], base::Json::parse(R"([
    ["opened", "page-title"],
    ["add", "mcp-name"],
    ["saved", "mcp-edit everything"],
    ["off", "mcp-toggle everything"],
    ["asked", "mcp-cancel-delete everything"],
    ["kept", "mcp-delete everything"],
    ["deleted", "mcp-add"],
    ["closed", "page mcp"]
  ])")) << r.dump(2);
  EXPECT_EQ(r["ringless"], base::Json::array()) << r.dump(2);
  EXPECT_EQ(Count("/api/ToggleMCPServer"), 1u);
  EXPECT_EQ(Count("/api/DeleteMCPServer"), 1u);
  EXPECT_FALSE(MCPJson()["mcpServers"].contains("everything"));
}

// The loopback authorization server and the MCP server it guards; the page
// shows the sign-in's address, the scenario opens it as a browser would.
// metadataPath: where the guarded server serves its protected-resource
// metadata.
void McpChromium::SignInScenario(const std::string& metadataPath) {
  const std::string redirect = "http://127.0.0.1:" + std::to_string(peers::FreePort()) + "/oauth/callback";
  testing::FakeAuthServer::Options as_opts;
  as_opts.redirect_uri = redirect;
  testing::FakeAuthServer as(as_opts);
  ASSERT_TRUE(as.Start());
  testing::FakeProtectedMCP::Options mcp_opts;
  mcp_opts.authorization_server = as.issuer();
  mcp_opts.scopes = {"read"};
  mcp_opts.accepts = [&as](const std::string& auth) {
    return auth.rfind("Bearer ", 0) == 0 && as.IsLiveAccessToken(auth.substr(7));
  };
  mcp_opts.metadata_path = metadataPath;
  testing::FakeProtectedMCP guarded(mcp_opts);
  ASSERT_TRUE(guarded.Start());
  as.ExpectResource(guarded.url());
  // A second server whose sign-in cannot start: its redirect address has no
  // port for the listener.
  base::Json servers = {
      {"mcpServers",
       {{"guarded", {{"transport", "http"}, {"url", guarded.url()}, {"oauth", {{"redirect_uri", redirect}}}}},
        {"misconfigured",
         {{"transport", "http"},
          {"url", "http://127.0.0.1:9/mcp"},
          {"oauth",
           {{"client_id", "cid"},
            {"authorization_url", as.url() + "/authorize"},
            {"token_url", as.url() + "/token"},
            {"redirect_uri", "http://127.0.0.1/oauth/callback"}}}}}}}};
  Spit(MCPFile(), servers.dump(2));

  StartProgram();
  base::Json r = Drive("mcpOAuth");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);

  EXPECT_EQ(r["before"]["oauth"], "OAuth: Not signed in") << r.dump(2);
  EXPECT_NE(r["before"]["state"], "Connected");
  EXPECT_EQ(r["probe"], "This server asks for a sign-in.");
  // The address shown is the one the browser was asked to open.
  ASSERT_EQ(Opened().size(), 1u) << "the sign-in that could not start opened nothing";
  EXPECT_EQ(r["shownURL"], Opened()[0]);
  EXPECT_EQ(Opened()[0].rfind(as.url() + "/authorize?", 0), 0u) << Opened()[0];
  EXPECT_EQ(r["copied"], "Copied");
  EXPECT_EQ(r["browserTitle"], "Connected — Vorlan");
  EXPECT_EQ(r["after"]["done"], "Signed in.");
  EXPECT_EQ(r["after"]["oauth"], "OAuth: Signed in") << r.dump(2);
  EXPECT_EQ(r["after"]["state"], "Connected") << r.dump(2);
  EXPECT_EQ(r["after"]["tools"], base::Json::array({"whoami"}));

  auto tokens = mcp::LoadOAuthTokens("guarded");
  ASSERT_TRUE(tokens && *tokens);
  EXPECT_TRUE(as.IsLiveAccessToken((*tokens)->AccessToken));
  bool bearer = false;
  for (const auto& a : guarded.Authorizations()) bearer = bearer || a == "Bearer " + (*tokens)->AccessToken;
  EXPECT_TRUE(bearer);
  // The page never shows the token.
  EXPECT_EQ(r.value("pageText", "").find((*tokens)->AccessToken), std::string::npos) << r.value("pageText", "");
  EXPECT_EQ(r["failedSignIn"].value("error", "").rfind("could not start OAuth callback server: ", 0), 0u) << r.dump(2);
  EXPECT_EQ(r["failedSignIn"]["button"], "Sign in");
  EXPECT_EQ(Count("/api/StartMCPOAuthLogin"), 2u);
  EXPECT_EQ(Count("/api/ProbeMCPServerOAuth"), 1u);
}

TEST_F(McpChromium, SignInThroughTheBrowserThenTheGuardedServerConnects) {
  SignInScenario("/.well-known/oauth-protected-resource/mcp");
}

// A server that names its metadata only in the challenge of its POST
// (HEAD and GET of its address answer 405, no well-known document).
TEST_F(McpChromium, SignInToAServerThatNamesItsMetadataOnlyInTheChallenge) {
  SignInScenario("/oauth/resource-metadata.json");
}

}  // namespace
}  // namespace vorlan::frontend::mcptest
