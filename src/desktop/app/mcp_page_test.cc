/*
 * Drives the MCP page through a whole app whose HOME is a temporary directory, so real
 * configuration files are written without touching the user's own. Fake runners supply scripted
 * statuses and record the reload calls they get, while the page's function seams replace the OAuth
 * flow and the probe. Results are checked in the files themselves, as raw text or through the jq
 * command, which must be installed, and not only through the page's own listing. Tests of the
 * sign-in also read the events sent to the window.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/channel.h"
#include "config/config.h"
#include "desktop/records/pages.h"
#include "desktop/app/settings_test_support.h"
#include "mcp/mcp.h"
#include "mcp/oauth.h"
#include "testing/command.h"

namespace vorlan::desktop::app {
namespace {

using namespace std::chrono_literals;

// A runner with scripted MCP statuses that records what the page asks.
class MCPPageRunner : public RecordingRunner {
 public:
  explicit MCPPageRunner(std::vector<mcp::ServerStatus> statuses = {}) : statuses_(std::move(statuses)) {}
  std::vector<mcp::ServerStatus> MCPStatus() override { return statuses_; }
  void SetMCPServers(const config::MCPServerMap& servers) override {
    std::lock_guard l(mu_);
    // Records only the size of the map, so "set:2" means that two servers were handed over.
    calls_.push_back("set:" + std::to_string(servers.size()));
  }
  base::Result<void> ReloadMCPServers(const base::Context&) override {
    std::lock_guard l(mu_);
    // Recorded before the failure check, so a reload that fails still shows up in Calls().
    calls_.push_back("reload");
    if (fail_) return base::Fail("reload failed");
    return base::Ok();
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Read under the lock but set without it, so change it only while no reload is running.
  bool fail_ = false;

 private:
  std::vector<mcp::ServerStatus> statuses_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

std::string McpRead(const std::string& path) { return SettingsReadFile(path); }

class MCPPageRig : public SettingsRig {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may not survive the setenv
    // below.
    const char* home = std::getenv("HOME");
    savedHome_ = home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("HOME", home_.Dir().c_str(), 1);
    // Runs after HOME is changed, so whatever the base rig builds already sees the temporary home.
    SettingsRig::SetUp();
  }
  void TearDown() override {
    // The base rig is taken down while HOME still names the temporary directory; only then does
    // the old value return.
    SettingsRig::TearDown();
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
  }
  std::string MCPPath() const { return home_.Dir() + "/.vorlan/mcp.json"; }
  // The fixture: a stdio server with a token and a streamable one with an
  // authorisation header and OAuth client secret, written by the config
  // package itself.
  void WriteFixture() {
    auto cfg = config::NewConfig();
    config::MCPServerMap servers;
    // The map sorts "local" before "remote", and tests rely on that when they use list[0] and
    // list[1].
    servers["local"] = {.Transport = "stdio", .Command = "node", .Args = {"server.js"}, .Env = {{"TOKEN", "abc"}}};
    servers["remote"] = {.Transport = "streamable",
                         .URL = "https://mcp.example.invalid/mcp",
                         .Headers = {{"Authorization", "Bearer s3cret"}},
                         .OAuth = config::MCPOAuthConfig{.ClientID = "cid", .ClientSecret = "csecret"}};
    cfg->Properties->MCP.Servers = servers;
    // Only the server file is written here. A failed ASSERT leaves just this helper, not the test
    // that called it.
    ASSERT_TRUE(cfg->SaveMCPServers().has_value());
  }
  // The filter sits between single quotes in a shell command, so it must not contain one. With -r
  // strings come out unquoted, and a missing key prints as null, which the tests compare as the
  // text "null".
  std::string Jq(const std::string& filter) {
    return base::TrimSpace(testing::Sh("jq -r '" + filter + "' '" + MCPPath() + "'").out);
  }
  std::shared_ptr<MCPPageRunner> AddMCPRuntime(const std::string& id, std::vector<mcp::ServerStatus> statuses) {
    auto rt = std::make_shared<threadRuntime>();
    rt->threadID = id;
    auto runner = std::make_shared<MCPPageRunner>(std::move(statuses));
    rt->runner = runner;
    // The runtimes map belongs to the app, so the insertion is made under the app's own state
    // lock.
    std::unique_lock lock(app_->stateMu);
    (*app_->runtimes)[id] = rt;
    return runner;
  }
  const DesktopMCPServerEntry* Find(const std::vector<DesktopMCPServerEntry>& list, const std::string& name) {
    for (const auto& e : list) {
      if (e.Name == name) return &e;
    }
    return nullptr;
  }

  std::optional<std::string> savedHome_;
};

TEST_F(MCPPageRig, SecretsAreMaskedAndSavingTheListedRecordsBackChangesNothing) {
  WriteFixture();
  // Raw bytes, so that the later comparison also catches changes in order or layout.
  const std::string before = McpRead(MCPPath());
  auto list = app_->MCP().ListMCPServers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "local");
  EXPECT_EQ(list[0].Config.Env, (std::map<std::string, std::string>{{"TOKEN", "********"}}));
  EXPECT_EQ(list[1].Config.Headers, (std::map<std::string, std::string>{{"Authorization", "********"}}));
  ASSERT_TRUE(list[1].Config.OAuth);
  EXPECT_EQ(list[1].Config.OAuth->ClientSecret, "********");
  EXPECT_EQ(list[1].Config.OAuth->ClientID, "cid");
  EXPECT_EQ(list[1].OAuthStatus, "not authenticated");
  EXPECT_FALSE(list[1].HasOAuthToken);
  EXPECT_TRUE(list[0].Enabled);
  // Checks the record as the window receives it: the token is absent, and the sign-in status and
  // pid keys are left out for this stdio server, which has no live process.
  const std::string json = ToJSON(list[0]).dump();
  EXPECT_EQ(json.find("abc"), std::string::npos);
  EXPECT_EQ(json.find("oauth_status"), std::string::npos);
  EXPECT_EQ(json.find("pid"), std::string::npos);

  // Sends the masked records straight back. An unchanged file proves that each mask was turned
  // into its stored value and that no mask was written.
  for (const auto& e : list) ASSERT_TRUE(app_->MCP().SaveMCPServer(e.Name, e.Config).has_value()) << e.Name;
  EXPECT_EQ(McpRead(MCPPath()), before);
  struct stat sb{};
  ASSERT_EQ(::stat(MCPPath().c_str(), &sb), 0);
  // The file holds tokens and secrets, so only its owner may read or write it.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // One changed header replaces only it; the masked one keeps its value.
  auto remote = list[1].Config;
  // Authorization in this copy is still the mask, so one save mixes a new value with a kept one.
  remote.Headers["X-Team"] = "blue";
  ASSERT_TRUE(app_->MCP().SaveMCPServer("remote", remote).has_value());
  EXPECT_EQ(Jq(".mcpServers.remote.headers.Authorization"), "Bearer s3cret");
  EXPECT_EQ(Jq(".mcpServers.remote.headers[\"X-Team\"]"), "blue");
  EXPECT_EQ(Jq(".mcpServers.remote.oauth.client_secret"), "csecret");
  // A value other than the mask is taken literally and replaces the stored one.
  remote.Headers["Authorization"] = "Bearer new";
  ASSERT_TRUE(app_->MCP().SaveMCPServer("remote", remote).has_value());
  EXPECT_EQ(Jq(".mcpServers.remote.headers.Authorization"), "Bearer new");

  // A mask under a key that has no stored value writes nothing.
  const std::string settled = McpRead(MCPPath());
  auto local = list[0].Config;
  // Here the server is stored but the key is not. The brand-new server below covers the other
  // case, where there is no stored entry at all.
  local.Env["NEW_KEY"] = "********";
  auto r = app_->MCP().SaveMCPServer("local", local);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "mcp server local: masked value for \"NEW_KEY\" has no stored value");
  auto fresh = DesktopMCPServerConfig{.Transport = "streamable", .URL = "https://x.invalid",
                                      .OAuth = DesktopMCPOAuthConfig{.ClientSecret = "********"}};
  r = app_->MCP().SaveMCPServer("brand-new", fresh);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "mcp server brand-new: masked value for \"client_secret\" has no stored value");
  EXPECT_EQ(McpRead(MCPPath()), settled);
}

// Each save loads, changes and rewrites the whole server file. If two of them overlapped, the
// later write would drop the other's server.
TEST_F(MCPPageRig, ConcurrentSavesOfDifferentServersKeepEveryOne) {
  WriteFixture();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // With no transport given, the server is saved as a stdio one, for which a command is
      // enough.
      DesktopMCPServerConfig c{.Command = "srv" + std::to_string(i)};
      if (!app_->MCP().SaveMCPServer("s" + std::to_string(i), c)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Two servers from the fixture plus eight saved ones make ten.
  EXPECT_EQ(Jq(".mcpServers | keys | length"), "10");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Jq(".mcpServers.s" + std::to_string(i) + ".command"), "srv" + std::to_string(i));
}

TEST_F(MCPPageRig, LiveStatusesMergeWithTheConfiguredServers) {
  EXPECT_TRUE(app_->MCP().ListMCPServers().empty());
  WriteFixture();
  // The name carries blanks to show that statuses are matched after trimming: " local " and
  // "local" are one server.
  mcp::ServerStatus up{.Name = " local ", .Connected = true, .Pid = 4242, .ToolNames = {"read", "write"}};
  mcp::ServerStatus down{.Name = "local", .Error = " spawn failed "};
  mcp::ServerStatus live{.Name = "live", .Transport = "stdio", .Env = {{" K ", " v "}, {"  ", "x"}},
                         .Command = "live-server"};
  mcp::ServerStatus blank{.Name = "  "};
  // The connected status sits between two failed ones, so neither "first wins" nor "last wins"
  // would pass.
  AddMCPRuntime("t1", {down, blank});
  AddMCPRuntime("t2", {up, live});
  AddMCPRuntime("t3", {down});
  auto list = app_->MCP().ListMCPServers();
  // The names are live, local and remote; the blank one is dropped.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "live");
  EXPECT_EQ(list[1].Name, "local");
  EXPECT_TRUE(list[1].Connected);
  EXPECT_EQ(list[1].PID, 4242);
  EXPECT_EQ(list[1].ToolNames, (std::vector<std::string>{"read", "write"}));
  // The connected status is used whole, so the error text of the failed runners does not leak into
  // it.
  EXPECT_EQ(list[1].Error, "");
  EXPECT_TRUE(list[0].Enabled);
  EXPECT_FALSE(list[0].Connected);
  EXPECT_EQ(list[0].Config.Command, "live-server");
  // An unconfigured server gets the same treatment: " K " is trimmed, the blank key is dropped and
  // the value is masked.
  EXPECT_EQ(list[0].Config.Env, (std::map<std::string, std::string>{{"K", "********"}}));
  EXPECT_FALSE(list[0].Config.OAuth);
}

TEST_F(MCPPageRig, EditingChecksItsInputAndReloadsEveryRunner) {
  WriteFixture();
  auto r1 = AddMCPRuntime("t1", {});
  struct Case {
    DesktopMCPServerConfig server;
    std::string error;
  };
  // The third case has a command but still fails, since a streamable server needs an address. The
  // last has no transport and is judged as stdio.
  for (const auto& c : std::vector<Case>{
           {{.Transport = "sse"}, "url is required for HTTP/SSE MCP server"},
           {{.Transport = "http"}, "url is required for HTTP/SSE MCP server"},
           {{.Transport = "streamable", .Command = "x"}, "url is required for HTTP/SSE MCP server"},
           {{}, "command is required for stdio MCP server"},
       }) {
    auto r = app_->MCP().SaveMCPServer("x", c.server);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(app_->MCP().SaveMCPServer("  ", {}).error().Message(), "mcp server name is required");
  // Rejected input returns before the reload, so the runner has heard nothing.
  EXPECT_TRUE(r1->Calls().empty());

  ASSERT_TRUE(app_->MCP().ToggleMCPServer(" local ").has_value());
  EXPECT_EQ(Jq(".mcpServers.local.disabled"), "true");
  ASSERT_TRUE(app_->MCP().ToggleMCPServer("local").has_value());
  // Enabling the server again removes the key from the file instead of writing false, hence null.
  EXPECT_EQ(Jq(".mcpServers.local.disabled"), "null");
  // Both reloads hand over two servers: a disabled server still goes to the runners.
  EXPECT_EQ(r1->Calls(), (std::vector<std::string>{"set:2", "reload", "set:2", "reload"}));
  EXPECT_EQ(app_->MCP().ToggleMCPServer("x").error().Message(), "mcp server not found: x");
  EXPECT_EQ(app_->MCP().DeleteMCPServer(" x ").error().Message(), "mcp server not found: x");

  // A server saved without OAuth settings keeps the stored ones.
  ASSERT_TRUE(app_->MCP().SaveMCPServer("remote", {.URL = "https://other.invalid"}).has_value());
  EXPECT_EQ(Jq(".mcpServers.remote.oauth.client_secret"), "csecret");
  // Headers are not kept in the way OAuth settings are; leaving them out of a save clears them.
  EXPECT_EQ(Jq(".mcpServers.remote.headers"), "null");

  // The first failing runner ends the reload; the files are written.
  r1->fail_ = true;
  // The error comes from the reload, which follows the writes, so the server is gone from the file
  // all the same.
  ASSERT_TRUE(app_->MCP().DeleteMCPServer(" local ").error().Message() == "reload failed");
  EXPECT_EQ(Jq(".mcpServers.local"), "null");
  r1->fail_ = false;
  ASSERT_TRUE(app_->MCP().DeleteMCPServer("remote").has_value());
  // The section still exists after its last server is deleted, so the message is "not found" and
  // not "no mcp servers configured".
  EXPECT_EQ(app_->MCP().DeleteMCPServer("remote").error().Message(), "mcp server not found: remote");
}

TEST_F(MCPPageRig, NoServerFileMeansNothingConfigured) {
  // Without a server section the lookup fails before it considers the name.
  EXPECT_EQ(app_->MCP().ToggleMCPServer("a").error().Message(), "no mcp servers configured");
  EXPECT_EQ(app_->MCP().StartMCPOAuthLogin("a").error().Message(), "no mcp servers configured");
}

TEST_F(MCPPageRig, ADamagedConfigurationIsNeverOverwritten) {
  WriteFixture();
  // Only the main configuration file is broken; the server file stays valid. Loading still fails
  // as a whole, and both files must keep their bytes.
  SettingsWriteFile(ConfigPath(), "[api\nbroken = ");
  const std::string toml = McpRead(ConfigPath()), json = McpRead(MCPPath());
  EXPECT_FALSE(app_->MCP().SaveMCPServer("n", {.Command = "x"}).has_value());
  EXPECT_FALSE(app_->MCP().ToggleMCPServer("local").has_value());
  EXPECT_FALSE(app_->MCP().DeleteMCPServer("local").has_value());
  EXPECT_EQ(McpRead(ConfigPath()), toml);
  EXPECT_EQ(McpRead(MCPPath()), json);
  // Readers go on with what was read: here nothing of the server file.
  auto runner = AddMCPRuntime("t1", {{.Name = "live", .Connected = true}});
  auto list = app_->MCP().ListMCPServers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "live");
  ASSERT_TRUE(app_->MCP().ReloadMCPServers().has_value());
  // The reload goes ahead with an empty map, so the runner is told of zero servers.
  EXPECT_EQ(runner->Calls(), (std::vector<std::string>{"set:0", "reload"}));
}

// A sign-in flow the test answers by hand.
struct ScriptedFlow {
  // Room for one result lets the fake browser step send its answer before the page has begun to
  // receive. Without that room TrySend would find no receiver.
  std::shared_ptr<base::Channel<mcp::OAuthFlowResult>> results = std::make_shared<base::Channel<mcp::OAuthFlowResult>>(1);
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
  mcp::OAuthFlow Flow() {
    // The stop function holds its own reference to the counter, so it does not depend on this
    // object.
    auto s = stops;
    return mcp::OAuthFlow{"https://auth.example.invalid/authorize?x=1", results, [s] { ++*s; }};
  }
};

TEST_F(MCPPageRig, OAuthSignInStopsItsFlowOnEveryWayOut) {
  WriteFixture();
  auto runner = AddMCPRuntime("t1", {});
  ScriptedFlow flow;
  std::vector<std::string> opened;
  app_->MCP().startOAuthFlow = [&](const base::Context&, const std::string& name, const config::MCPServerConfig& cfg)
      -> base::Result<mcp::OAuthFlow> {
    EXPECT_EQ(name, "remote");
    EXPECT_EQ(cfg.URL, "https://mcp.example.invalid/mcp");
    return flow.Flow();
  };
  app_->openBrowser = [&](const std::string& url) -> base::Result<void> {
    opened.push_back(url);
    // First way out: the browser fails to open, so the page returns without waiting for a result.
    return base::Fail("exit status 1");
  };
  auto r = app_->MCP().StartMCPOAuthLogin(" remote ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "could not open browser: exit status 1 (URL: https://auth.example.invalid/authorize?x=1)");
  EXPECT_EQ(flow.stops->load(), 1);
  EXPECT_EQ(opened.size(), 1u);

  app_->openBrowser = [&](const std::string&) -> base::Result<void> {
    mcp::OAuthFlowResult res;
    res.Error = base::Error("token exchange failed");
    // Second way out: the browser opens, but the flow reports an error. The answer is queued from
    // inside the browser step, so the wait that follows ends at once.
    EXPECT_TRUE(flow.results->TrySend(res));
    return base::Ok();
  };
  r = app_->MCP().StartMCPOAuthLogin("remote");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "token exchange failed");
  EXPECT_EQ(flow.stops->load(), 2);
  // Neither failed sign-in reached the reload.
  EXPECT_TRUE(runner->Calls().empty());

  app_->openBrowser = [&](const std::string&) -> base::Result<void> {
    EXPECT_TRUE(flow.results->TrySend(mcp::OAuthFlowResult{.ServerName = "remote"}));
    return base::Ok();
  };
  runner->fail_ = false;
  ASSERT_TRUE(app_->MCP().StartMCPOAuthLogin("remote").has_value());
  EXPECT_EQ(runner->Calls(), (std::vector<std::string>{"set:2", "reload"}));
  // The count runs across all three sign-ins, so each flow was stopped exactly once.
  EXPECT_EQ(flow.stops->load(), 3);
  // Each sign-in showed its address to the window before the browser step.
  std::vector<std::string> shown;
  for (const auto& e : shell_->Events()) {
    if (e.name != "mcp:oauth-url") continue;
    EXPECT_EQ(e.payload["serverName"], "remote");
    shown.push_back(e.payload["url"].get<std::string>());
  }
  // Three addresses include the first sign-in, whose browser never opened: the event is sent
  // before that step.
  EXPECT_EQ(shown, std::vector<std::string>(3, "https://auth.example.invalid/authorize?x=1"));

  // These fail while looking up the server, before a flow is started.
  EXPECT_EQ(app_->MCP().StartMCPOAuthLogin("local").error().Message(), "mcp server 'local' has no URL configured");
  EXPECT_EQ(app_->MCP().StartMCPOAuthLogin("").error().Message(), "mcp server name is required");
}

TEST_F(MCPPageRig, OAuthProbeAnswersWithinItsLimit) {
  WriteFixture();
  EXPECT_EQ(app_->MCP().ProbeMCPServerOAuth("local").error().Message(), "mcp server 'local' has no URL configured");
  app_->MCP().probeLimit = 200ms;
  // The probe waits for its context, so returning shows a limit ended it;
  // its deadline, set as the call began, shows it was this limit and not the
  // default 10 s.
  std::optional<base::TimePoint> deadline;
  base::TimePoint entered;
  std::optional<base::Error> ended;
  app_->MCP().serverRequiresOAuth = [&](const base::Context& ctx, const std::string& url) {
    EXPECT_EQ(url, "https://mcp.example.invalid/mcp");
    entered = std::chrono::system_clock::now();
    deadline = ctx.Deadline();
    while (!ctx.IsDone()) std::this_thread::sleep_for(5ms);
    // Taken inside the probe, before the page calls cancel(), so it shows the deadline as the
    // cause and not that cancellation.
    ended = ctx.Err();
    return false;
  };
  const auto start = std::chrono::system_clock::now();
  auto r = app_->MCP().ProbeMCPServerOAuth("remote");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  ASSERT_TRUE(deadline.has_value());
  // The page sets the deadline at some moment between start and entered, so it must lie between
  // start + 200 ms and entered + 200 ms. The default limit of 10 s would land far beyond the upper
  // bound.
  EXPECT_GE(*deadline, start + 200ms);
  EXPECT_LE(*deadline, entered + 200ms);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(base::Is(*ended, base::kDeadlineExceeded)) << ended->Message();
  // Answers at once, which shows that a true result is passed through.
  app_->MCP().serverRequiresOAuth = [](const base::Context&, const std::string&) { return true; };
  EXPECT_TRUE(*app_->MCP().ProbeMCPServerOAuth("remote"));
}

}  // namespace
}  // namespace vorlan::desktop::app
