/*
 * Runs a ClientTool end to end against live peers: Node child processes over stdio, HTTP servers
 * started from the same scripts, and in-process HTTP servers with scripted replies. A typical test
 * loads a table with Reload, reads Status and the offered tool names, makes calls through Exec and
 * looks at what the peers or the log recorded. Reload reports success even when a server in the
 * table could not connect, so tests must check Status before they rely on a server. The last test
 * needs no server: it checks how a child's environment and command are put together.
 */
#include "mcp/client_tool.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "agentfs/agentfs.h"
#include "mcp/client/peer_servers_testing.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace vorlan::mcp {
namespace {

namespace peers = client::peers;
using vorlan::testing::HttpServer;
using vorlan::testing::Reply;

// Transport stays unset; having a Command is enough for the server to be started as a child
// process.
config::MCPServerConfig stdioEverything() {
  config::MCPServerConfig c;
  c.Command = "node";
  c.Args = {peers::EverythingScript(), "stdio"};
  return c;
}

config::MCPServerConfig httpServer(const std::string& url) {
  config::MCPServerConfig c;
  c.Transport = "http";
  c.URL = url;
  return c;
}

// The result points into the vector passed in, so callers keep that vector in a named variable
// while they use it; a temporary from Status() would leave the pointer dangling. Null means the
// name is not in the table.
const ServerStatus* find(const std::vector<ServerStatus>& all, const std::string& name) {
  for (const auto& s : all) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

// Looks through the definitions, not Has, so it proves that the list handed to the model holds the
// tool. Each call fetches the list anew, which lets a test poll it.
bool hasDefinition(ClientTool& tool, const std::string& name) {
  for (const auto& d : tool.Definitions()) {
    if (d.name == name) return true;
  }
  return false;
}

// A file that cannot be opened reads as an empty string, so a missing golden or log file shows up
// as a failed comparison at the caller.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Connect, list, call and close against server-everything over one transport.
void checkEverything(const config::MCPServerConfig& cfg) {
  ClientTool tool;
  ASSERT_TRUE(tool.Reload(base::Context::Background(), {{"ev", cfg}}));
  auto status = tool.Status();
  ASSERT_EQ(status.size(), 1u);
  ASSERT_TRUE(status[0].Connected) << status[0].Error;
  EXPECT_EQ(status[0].Error, "");
  EXPECT_TRUE(tool.Has("mcp_ev_echo"));
  EXPECT_TRUE(tool.Has("mcp_ev_get_sum"));

  auto echo = tool.Exec("mcp_ev_echo", {{"message", "hi"}});
  ASSERT_TRUE(echo) << echo.error().Message();
  // The outer braces make a one-element array around the text object: content is a list of blocks
  // even for a single text.
  EXPECT_EQ((*echo)["content"], (base::Json{{{"type", "text"}, {"text", "Echo: hi"}}}));
  EXPECT_EQ((*echo)["is_error"], false);
  EXPECT_EQ((*echo)["server"], "ev");
  EXPECT_EQ((*echo)["tool"], "echo");

  auto weather = tool.Exec("mcp_ev_get_structured_content", {{"location", "Chicago"}});
  ASSERT_TRUE(weather) << weather.error().Message();
  // A result with structured content carries it under "structured" in place of the "content"
  // blocks, so a reader of results must handle both shapes.
  EXPECT_TRUE(weather->contains("structured"));
  EXPECT_FALSE(weather->contains("content"));

  auto unknown = tool.Exec("mcp_ev_nothing", base::Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown MCP tool: mcp_ev_nothing");

  const int pid = status[0].Pid;
  tool.Close();
  EXPECT_TRUE(tool.Definitions().empty());
  EXPECT_FALSE(tool.Has("mcp_ev_echo"));
  EXPECT_TRUE(tool.Status().empty());
  // Only a server run as a child has a pid above 0. For such a child, waitpid must give -1 after
  // Close: 0 would mean it still runs, and its own pid that it had ended but nobody had collected
  // it. Signal 0 sends nothing and merely tests whether the process exists.
  if (pid > 0) {
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped: no zombie left
    EXPECT_NE(::kill(pid, 0), 0);
  }
}

TEST(McpClientToolTest, EverythingOverStdio) { checkEverything(stdioEverything()); }

TEST(McpClientToolTest, EverythingOverStreamableHTTP) {
  auto srv = peers::StartHttpEverything("streamableHttp");
  ASSERT_TRUE(srv) << srv.error().Message();
  checkEverything(httpServer(srv->url));
}

TEST(McpClientToolTest, EverythingOverLegacySSE) {
  auto srv = peers::StartHttpEverything("sse");
  ASSERT_TRUE(srv) << srv.error().Message();
  checkEverything(httpServer(srv->url));
}

TEST(McpClientToolTest, ScriptedSessionIdRidesOnEveryLaterRequest) {
  HttpServer server;
  ASSERT_TRUE(server.Start());
  // The ids are fixed, so they must match the order in which the client numbers its requests: 1
  // for initialize, 2 for tools/list, 3 for tools/call. A further request in between would shift
  // the numbers and break the script.
  auto answer = [](int id, base::Json result) {
    return Reply::Json(200, {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  };
  auto post = server.Route("POST", "/mcp");
  post.Push(answer(1, {{"protocolVersion", "2025-06-18"},
                       {"capabilities", {{"tools", base::Json::object()}}},
                       {"serverInfo", {{"name", "scripted"}, {"version", "1"}}}})
                .WithHeader("Mcp-Session-Id", "sess-9"));
  // Answers the initialized notification, which has no id and so gets a bare 202 without a body.
  // The pushed replies are used up in order, so this one must stand between answers 1 and 2.
  post.Push(Reply::Status(202));
  post.Push(answer(2, {{"tools", {{{"name", "ping-me"}, {"inputSchema", {{"type", "object"}}}}}}}));
  post.Push(answer(3, {{"content", {{{"type", "text"}, {"text", "pong"}}}}, {"isError", false}}));
  // 405 tells the client that this server offers no standing event stream; the session has to work
  // with POST alone.
  server.Route("GET", "/mcp").Always(Reply::Status(405));
  server.Route("DELETE", "/mcp").Always(Reply::Status(200));

  ClientTool tool;
  ASSERT_TRUE(tool.Reload(base::Context::Background(), {{"s", httpServer(server.url() + "/mcp")}}));
  ASSERT_TRUE(tool.Status()[0].Connected) << tool.Status()[0].Error;
  // The server's "ping-me" is offered as "mcp_s_ping_me": prefix, server name, then the tool name
  // with the dash turned into an underscore.
  auto r = tool.Exec("mcp_s_ping_me", base::Json::object());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["content"][0]["text"], "pong");
  tool.Close();

  auto reqs = server.Requests();
  // Four POSTs and the closing DELETE make five; a GET for the event stream may add to that, hence
  // a lower bound. Request 0 is initialize, sent before the server has given out an id, so the
  // loop starts at 1.
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].Header("Mcp-Session-Id"), "");
  bool sawDelete = false;
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].Header("Mcp-Session-Id"), "sess-9") << reqs[i].method << " #" << i;
    sawDelete = sawDelete || reqs[i].method == "DELETE";
  }
  EXPECT_TRUE(sawDelete);
}

// Masks what differs between runs.
std::string maskStatus(std::string text, const std::string& tmp, int port) {
  text = std::regex_replace(text, std::regex(R"("pid": \d+)"), R"("pid": "<pid>")");
  text = std::regex_replace(text, std::regex(R"("started_at": "[^"]+")"), R"("started_at": "<time>")");
  // Both replacement loops end because the placeholder does not contain the text searched for.
  // That text must not be empty, or find would match at 0 for ever.
  size_t at;
  while ((at = text.find(tmp)) != std::string::npos) text.replace(at, tmp.size(), "<tmp>");
  const std::string p = std::to_string(port);
  text = std::regex_replace(text, std::regex("127\\.0\\.0\\.1:" + p), "127.0.0.1:<port>");
  const std::string npm = peers::NpmDir();
  while ((at = text.find(npm)) != std::string::npos) text.replace(at, npm.size(), "<npm>");
  return text;
}

TEST(McpClientToolTest, MixedTableDefinitionsAndStatusGolden) {
  vorlan::testing::TempDir dir{"mcp-tool"};
  { std::ofstream(dir.Str() + "/hello.txt") << "hello\n"; }
  auto srv = peers::StartHttpEverything("streamableHttp");
  ASSERT_TRUE(srv) << srv.error().Message();
  // Paths go in through DumpJSON, which quotes and escapes them. Besides two working servers the
  // table holds a disabled one without a command and one with an unknown transport, so the golden
  // file covers those states as well.
  const std::string text = R"({"mcpServers": {
    "fs": {"command": "node", "args": [)" +
                           base::DumpJSON(base::Json(peers::FilesystemScript())) + ", " +
                           base::DumpJSON(base::Json(dir.Str())) + R"(]},
    "ev": {"transport": "http", "url": ")" +
                           srv->url + R"("},
    "a": {"disabled": true},
    "b": {"transport": "websocket", "url": "ws://127.0.0.1:1/x"}
  }})";
  auto servers = config::parseMCPServersJSON(text);
  ASSERT_TRUE(servers) << servers.error().Message();

  ClientTool tool;
  ASSERT_TRUE(tool.Reload(base::Context::Background(), *servers));
  auto defs = tool.Definitions();
  EXPECT_TRUE(std::is_sorted(defs.begin(), defs.end(), [](auto& x, auto& y) { return x.name < y.name; }));
  ASSERT_TRUE(hasDefinition(tool, "mcp_fs_list_directory"));
  auto listing = tool.Exec("mcp_fs_list_directory", {{"path", dir.Str()}});
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_NE(base::DumpJSON(*listing).find("hello.txt"), std::string::npos) << base::DumpJSON(*listing);

  auto status = tool.Status();
  const ServerStatus* a = find(status, "a");
  const ServerStatus* b = find(status, "b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Transport, "command");
  // Being disabled is not a failure: the server is listed but has no error, although it has no
  // command either.
  EXPECT_EQ(a->Error, "");
  EXPECT_FALSE(a->Connected);
  EXPECT_EQ(b->Error, "unsupported transport: websocket");
  EXPECT_EQ(b->Pid, 0);

  base::OrderedJson all = base::OrderedJson::array();
  for (const auto& s : status) all.push_back(s.ToJson());
  const std::string got = maskStatus(base::DumpJSON(all, 2), dir.Str(), srv->port) + "\n";
  const std::string goldenPath = std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/status_golden.json";
  // With the variable set, the golden file is rewritten first and then compared with itself, so
  // the test passes. The temporary stream closes at the end of the statement, so the text is on
  // disk before readFile runs.
  if (std::getenv("VORLAN_UPDATE_GOLDEN")) std::ofstream(goldenPath) << got;
  EXPECT_EQ(got, readFile(goldenPath));
}

TEST(McpClientToolTest, ConnectFailures) {
  vorlan::testing::TempDir dir{"mcp-tool"};
  HttpServer auth;
  ASSERT_TRUE(auth.Start());
  auth.Route("POST", "/mcp").Always(Reply::Text(401, "sign in first"));
  const int closed = peers::FreePort();
  // The query is there to show that the error message and the logged request keep it.
  const std::string refusedURL = "http://127.0.0.1:" + std::to_string(closed) + "/mcp?x=1";

  // A command found only in an extra folder.
  const std::string wrapper = dir.Str() + "/vorlan-test-everything";
  {
    std::ofstream(wrapper) << "#!/bin/sh\nexec node " << peers::EverythingScript() << " stdio\n";
  }
  ::chmod(wrapper.c_str(), 0755);

  config::MCPServerMap table;
  table["blank-cmd"].Command = "  ";
  table["blank-url"] = httpServer(" ");
  table["auth"] = httpServer(auth.url() + "/mcp");
  table["refused"] = httpServer(refusedURL);
  table["stderr"].Command = std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/stderr_exit.sh";
  table["extra"].Command = "vorlan-test-everything";

  ClientTool::Options opts;
  // Replaces the default extra folders, so the wrapper script can be found by its bare name
  // without touching PATH.
  opts.searchDirs = std::vector<std::string>{dir.Str()};
  ClientTool tool(opts);
  ASSERT_TRUE(tool.Reload(base::Context::Background(), table));
  auto status = tool.Status();

  EXPECT_EQ(find(status, "blank-cmd")->Error, "missing command");
  EXPECT_EQ(find(status, "blank-url")->Error, "missing URL for HTTP transport");

  // A server that refuses the POST itself (and nothing else) wants a
  // sign-in: the probe's own unauthenticated POST gets the same 401.
  const ServerStatus* a = find(status, "auth");
  EXPECT_FALSE(a->Connected);
  EXPECT_EQ(a->Error, "authentication required");
  EXPECT_TRUE(a->NeedsAuth);
  // Only the OAuth probe's requests follow the 401, never an SSE stream.
  for (const auto& r : auth.Requests()) {
    // Compares two booleans: a streamable HTTP POST accepts an event stream as well as JSON, so
    // the header belongs on POSTs. On a GET it would mean that the client had gone on to legacy
    // SSE.
    EXPECT_EQ(r.Header("Accept").find("text/event-stream") != std::string::npos, r.method == "POST")
        << "an SSE attempt followed a 401: " << r.method << " " << r.target;
  }

  EXPECT_EQ(find(status, "refused")->Error,
            "could not connect to \"127.0.0.1:" + std::to_string(closed) + "/mcp?x=1\"");
  // The status does not tell which transports were tried, so the log has to: attempt 2/2 is the
  // GET that opens a legacy SSE stream. Unlike a 401, a refused connection must still lead to it.
  const std::string log = readFile(agentfs::VorlanHome() + "/mcp.log");
  EXPECT_NE(log.find("server \"refused\": HTTP handshake attempt 2/2\nrequest: GET " + refusedURL), std::string::npos)
      << "no SSE attempt after the refusal";

  const std::string& stderrErr = find(status, "stderr")->Error;
  std::string want;
  // Each piece, such as "e00000007.", is 10 characters long, so 60 of them make 600. The error
  // keeps the first 500, pieces 0 to 49, and marks the cut with "...". Just the end of the message
  // is compared, since the text before it is not what this test fixes.
  for (int i = 0; i < 60; ++i) want += fmt::format("e{:08d}.", i);
  const std::string tail = " (stderr: " + want.substr(0, 500) + "...)";
  ASSERT_GE(stderrErr.size(), tail.size()) << stderrErr;
  EXPECT_EQ(stderrErr.substr(stderrErr.size() - tail.size()), tail);
  EXPECT_FALSE(find(status, "stderr")->Connected);

  const ServerStatus* extra = find(status, "extra");
  EXPECT_TRUE(extra->Connected) << extra->Error;
  EXPECT_NE(log.find("resolved command \"vorlan-test-everything\" -> \"" + wrapper + "\""), std::string::npos);
  tool.Close();
}

TEST(McpClientToolTest, CallLimitEndsALongCallAndTheServerStaysConnected) {
  ClientTool::Options opts;
  // Far below the 5 seconds asked of the tool, so the limit ends the call while the server is
  // still working on it.
  opts.callTimeout = std::chrono::seconds(1);
  ClientTool tool(opts);
  ASSERT_TRUE(tool.Reload(base::Context::Background(), {{"ev", stdioEverything()}}));
  auto r = tool.Exec("mcp_ev_trigger_long_running_operation", {{"duration", 5}, {"steps", 5}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().Message();
  EXPECT_TRUE(tool.Status()[0].Connected);
  // Goes over the same session as the call that ran out of time, which shows that the session
  // still pairs requests with answers.
  auto echo = tool.Exec("mcp_ev_echo", {{"message", "after"}});
  ASSERT_TRUE(echo) << echo.error().Message();
}

TEST(McpClientToolTest, ListChangedAddsTheNewToolWithoutAReload) {
  config::MCPServerConfig cfg;
  cfg.Command = "node";
  cfg.Args = {std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/list_changed_server.mjs", peers::NpmDir()};
  ClientTool tool;
  ASSERT_TRUE(tool.Reload(base::Context::Background(), {{"lc", cfg}}));
  ASSERT_TRUE(tool.Status()[0].Connected) << tool.Status()[0].Error;
  EXPECT_TRUE(tool.Has("mcp_lc_first"));
  // Polled, because the notification and the new listing happen apart from this thread, at some
  // time after Reload has returned. The first tool needs no wait: its listing is part of
  // connecting.
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return hasDefinition(tool, "mcp_lc_second"); }));
  auto r = tool.Exec("mcp_lc_second", base::Json::object());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["content"][0]["text"], "second");
}

TEST(McpClientToolTest, StatusWhileReloadingAndAfterEmptyReload) {
  HttpServer slow;
  ASSERT_TRUE(slow.Start());
  // The delay keeps Reload busy long enough for the polling below to catch the server in its
  // reloading state.
  slow.Route("POST", "/mcp").Always(Reply::Text(500, "down").WithDelay(std::chrono::milliseconds(500)));
  ClientTool tool;
  std::atomic<bool> reloaded{false};
  std::thread reload([&] {
    tool.Reload(base::Context::Background(), {{"slow", httpServer(slow.url() + "/mcp")}});
    reloaded = true;
  });
  bool sawReloading = false;
  vorlan::testing::Eventually([&] {
    auto st = tool.Status();
    sawReloading = st.size() == 1 && st[0].Reloading && !st[0].Connected;
    // Also stops once Reload has returned, so a missed state fails at the check below without
    // waiting out the polling limit.
    return sawReloading || reloaded.load();
  });
  // Joined before the checks, so that the status read next is the final one and the thread never
  // outlives the tool it uses.
  reload.join();
  EXPECT_TRUE(sawReloading);
  EXPECT_FALSE(tool.Status()[0].Reloading);
  EXPECT_NE(tool.Status()[0].Error.find("500 Internal Server Error"), std::string::npos) << tool.Status()[0].Error;

  ASSERT_TRUE(tool.Reload(base::Context::Background(), {{"ev", stdioEverything()}}));
  EXPECT_TRUE(tool.Has("mcp_ev_echo"));
  // An empty table is a valid one: it removes the running server together with its tools.
  ASSERT_TRUE(tool.Reload(base::Context::Background(), {}));
  EXPECT_TRUE(tool.Definitions().empty());
  EXPECT_FALSE(tool.Has("mcp_ev_echo"));
}

TEST(McpClientToolTest, ChildEnvironmentHasNoCredentialsAndExtendedPath) {
  vorlan::testing::TempDir dir{"mcp-tool"};
  ::setenv("VORLAN_AUTH_TOKEN", "secret", 1);
  // A configured PATH wins over the extended one outright: the result is "/only" without the extra
  // folder, and the count below makes sure no second PATH entry is left beside it.
  auto env = buildExpandedEnv({{"PATH", "/only"}, {"EXTRA", "1"}}, {dir.Str(), "/no/such/dir"});
  ::unsetenv("VORLAN_AUTH_TOKEN");
  for (const auto& e : env) EXPECT_NE(e.rfind("VORLAN_AUTH_", 0), 0u) << e;
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/only"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "EXTRA=1"), env.end());
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.rfind("PATH=", 0) == 0; }), 1);

  // The same folder given twice is appended once and the missing one is skipped: a PATH of
  // "/usr/bin" becomes "/usr/bin:" plus the temporary folder.
  auto expanded = buildExpandedEnv({}, {dir.Str(), dir.Str(), "/no/such/dir"});
  const char* path = std::getenv("PATH");
  EXPECT_NE(std::find(expanded.begin(), expanded.end(), std::string("PATH=") + (path ? path : "") + ":" + dir.Str()),
            expanded.end());
  EXPECT_EQ(resolveCommand("/bin/sh", {dir.Str()}), "/bin/sh");
  EXPECT_EQ(resolveCommand("vorlan-nowhere", {dir.Str()}), "vorlan-nowhere");
}

}  // namespace
}  // namespace vorlan::mcp
