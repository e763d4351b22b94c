/*
 * Runs the layered client against local HTTP servers and checks three sides of it: what the server
 * received, what the caller got back and what reached the MCP log. Tests that need a report send
 * requests through a client sharing their HandshakeCapture, then flush or inspect that capture.
 * The log file is shared by the tests of the process, so a test that checks exact text first notes
 * the log's length and looks only at what was added.
 */
#include "mcp/httplayers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "agentfs/agentfs.h"
#include "mcp/client/peer_servers_testing.h"
#include "mcp/mcplog.h"
#include "testing/http_server.h"

namespace vorlan::mcp {
namespace {

using vorlan::testing::HttpServer;
using vorlan::testing::Reply;

// A log file that does not exist yet reads as an empty string, so this also works before the first
// log line.
std::string readLog() {
  std::ifstream in(agentfs::VorlanHome() + "/mcp.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ht::Request post(const std::string& url) {
  ht::Request r;
  r.method = "POST";
  r.url = url;
  r.body = "{}";
  return r;
}

TEST(McpHttpLayersTest, CaptureReportMasksCutsAndFlushesOnce) {
  HttpServer server;
  ASSERT_TRUE(server.Start());
  // Replies pushed on a route are served in order: the first request gets 405 and the second 401
  // with a body of 1 MiB, far over the 64 KiB kept.
  server.Route("POST", "/mcp").Push(Reply::Text(405, "no POST here"));
  server.Route("POST", "/mcp").Push(Reply::Text(401, std::string(1 << 20, 'z')));
  config::MCPServerConfig cfg;
  cfg.URL = server.url() + "/mcp";
  // The value is padded to show trimming, and both credentials in this test contain "secret" so
  // that one search can prove neither leaks.
  cfg.Headers = {{"x-api-key", "  key-secret  "}};
  auto capture = std::make_shared<HandshakeCapture>();
  auto client = BuildMCPHTTPClient("srv", capture, true, cfg);
  ASSERT_TRUE(client);

  auto first = post(cfg.URL);
  // Set by the caller rather than the configuration, so its masking rests on the capture's
  // built-in names.
  first.headers.Set("Authorization", "Bearer token-secret");
  auto r1 = client->transport->RoundTrip(first);
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(r1->status_code, 405);
  // The first body is read to its end before Close, the second is closed unread; the report must
  // hold the text in both cases.
  auto b1 = r1->body->ReadAll();
  ASSERT_TRUE(b1);
  r1->body->Close();
  auto r2 = client->transport->RoundTrip(post(cfg.URL));
  ASSERT_TRUE(r2);
  // The status is known as soon as the headers are in, before the body is touched.
  EXPECT_EQ(capture->lastStatusCode(), 401);
  // Close itself reads up to 65537 bytes here: 65536 are kept and the one more sets the truncated
  // mark.
  r2->body->Close();  // unread

  const std::string before = readLog();
  capture->flush("srv", "connect", base::Error("401 Unauthorized"));
  // Keeps only what this flush wrote, so lines from earlier tests cannot satisfy the checks.
  const std::string log = readLog().substr(before.size());
  EXPECT_NE(log.find("server \"srv\": HTTP handshake connect failed: 401 Unauthorized"), std::string::npos);
  size_t a1 = log.find("HTTP handshake attempt 1/2\nrequest: POST " + cfg.URL);
  size_t a2 = log.find("HTTP handshake attempt 2/2");
  ASSERT_NE(a1, std::string::npos) << log.substr(0, 2000);
  ASSERT_NE(a2, std::string::npos);
  EXPECT_LT(a1, a2);
  // Cuts out the first attempt's text, so a match cannot come from the second one.
  const std::string one = log.substr(a1, a2 - a1);
  EXPECT_NE(one.find("response status: 405 Method Not Allowed\nresponse headers:\n"), std::string::npos);
  EXPECT_NE(one.find("response body:\nno POST here\n"), std::string::npos);
  EXPECT_NE(one.find("  Authorization: [masked]\n"), std::string::npos);
  // Sent as "x-api-key" in the configuration, and masked because the client builder registered the
  // configured name.
  EXPECT_NE(one.find("  X-Api-Key: [masked]\n"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
  const std::string two = log.substr(a2);
  EXPECT_NE(two.find("response status: 401 Unauthorized"), std::string::npos);
  EXPECT_NE(two.find("response body:\n" + std::string(kMaxCapturedBody, 'z') + "\n(body truncated)"),
            std::string::npos);
  // Together with the check above this pins the kept length to exactly kMaxCapturedBody.
  EXPECT_EQ(two.find(std::string(kMaxCapturedBody + 1, 'z')), std::string::npos);

  // Every line starts with the local date and time.
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} server "srv")");
  EXPECT_TRUE(std::regex_search(log, prefix)) << log.substr(0, 80);

  // The first flush took the attempts, so a second one must leave the log's size unchanged.
  capture->flush("srv", "connect", std::nullopt);
  EXPECT_EQ(readLog().size(), before.size() + log.size());
  struct stat st;
  ASSERT_EQ(::stat((agentfs::VorlanHome() + "/mcp.log").c_str(), &st), 0);
  // Only the owner may read or write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(McpHttpLayersTest, ExistingLogFileIsMadePrivate) {
  ResetMCPLogForTesting();
  const std::string path = agentfs::VorlanHome() + "/mcp.log";
  ::mkdir(agentfs::VorlanHome().c_str(), 0700);
  { std::ofstream(path, std::ios::app) << ""; }
  // The mode is set outright, since the umask or an earlier test would otherwise decide it. The
  // next log line must bring it back to 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  mcpLog("probe {}", 1);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(McpHttpLayersTest, DisabledCaptureRecordsNothing) {
  HttpServer server;
  ASSERT_TRUE(server.Start());
  server.Route("POST", "/mcp").Always(Reply::Text(500, "boom"));
  auto capture = std::make_shared<HandshakeCapture>();
  config::MCPServerConfig cfg;
  auto client = BuildMCPHTTPClient("srv", capture, false, cfg);
  // Disabled after the client is built: the layer is in the chain but asks the capture on each
  // request, so it steps aside.
  capture->disable();
  auto r = client->transport->RoundTrip(post(server.url() + "/mcp"));
  ASSERT_TRUE(r);
  r->body->Close();
  // 0 means no attempt was recorded, even though the server answered 500.
  EXPECT_EQ(capture->lastStatusCode(), 0);
  EXPECT_TRUE(capture->takeAttempts().empty());
  cfg.Disabled = true;
  // A disabled configuration gives no client at all.
  EXPECT_FALSE(BuildMCPHTTPClient("srv", capture, false, cfg));
}

TEST(McpHttpLayersTest, SessionIdKeptOnEveryRequestButDelete) {
  HttpServer server;
  ASSERT_TRUE(server.Start());
  // Only the first reply carries the id. Later replies lack the header, which must not clear the
  // stored value.
  server.Route("POST", "/mcp").Push(Reply::Json(200, {{"ok", 1}}).WithHeader("Mcp-Session-Id", "sess-1"));
  server.Route("POST", "/mcp").Always(Reply::Json(200, {{"ok", 2}}));
  server.Route("GET", "/mcp").Always(Reply::Status(405));
  server.Route("DELETE", "/mcp").Always(Reply::Status(200));
  const std::string url = server.url() + "/mcp";
  config::MCPServerConfig cfg;
  cfg.URL = url;
  // Covers trimming of name and value, a blank value that is left out, and a lower-case name that
  // the caller's own header must still override.
  cfg.Headers = {{" x-api-key ", " k "}, {"x-blank", "  "}, {"authorization", "configured"}};
  auto client = BuildMCPHTTPClient("srv", nullptr, true, cfg);
  for (const char* method : {"POST", "POST", "GET", "DELETE"}) {
    auto req = post(url);
    req.method = method;
    // Only the GET brings its own Authorization, to set it against the configured one.
    if (std::string(method) == "GET") req.headers.Set("Authorization", "own");
    auto r = client->transport->RoundTrip(req);
    ASSERT_TRUE(r) << r.error().Message();
    r->body->Close();
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Requests are in the order of the loop: POST, POST, GET, DELETE. The first went out before any
  // id was known.
  EXPECT_EQ(reqs[0].Header("Mcp-Session-Id"), "");
  EXPECT_EQ(reqs[1].Header("Mcp-Session-Id"), "sess-1");
  EXPECT_EQ(reqs[2].Header("Mcp-Session-Id"), "sess-1");
  // The DELETE goes without the stored id, as the keeper does not touch that method.
  EXPECT_EQ(reqs[3].Header("Mcp-Session-Id"), "");
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), "k");
  EXPECT_FALSE(reqs[0].headers.Has("X-Blank"));
  EXPECT_EQ(reqs[0].Header("Authorization"), "configured");
  // The caller's header wins over the configured value.
  EXPECT_EQ(reqs[2].Header("Authorization"), "own");
  EXPECT_NE(readLog().find("mcp session ID assigned by server: sess-1"), std::string::npos);
}

// The configured headers (an API key, a configured Authorization) reach the
// server's own origin only: not another port of the same host, not another
// host name for it, and not the target of a redirect, which the client does
// not follow.
TEST(McpHttpLayersTest, ConfiguredHeadersGoOnlyToTheServersOrigin) {
  HttpServer server, other;
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(other.Start());
  server.Route("POST", "/mcp").Always(Reply::Json(200, {{"ok", 1}}));
  server.Route("POST", "/elsewhere").Always(Reply::Json(200, {{"ok", 1}}));
  // The redirect points at the other server's working route, so following it would show up there
  // as an extra request.
  server.Route("POST", "/moved").Always(
      Reply::Status(307).WithHeader("Location", other.url() + "/mcp"));
  other.Route("POST", "/mcp").Always(Reply::Json(200, {{"ok", 1}}));
  config::MCPServerConfig cfg;
  cfg.URL = server.url() + "/mcp";
  cfg.Headers = {{"x-api-key", "key-secret"}, {"Authorization", "Bearer configured-secret"}};
  auto client = BuildMCPHTTPClient("srv", std::make_shared<HandshakeCapture>(), true, cfg);
  ASSERT_TRUE(client);

  struct Case {
    std::string url;
    bool credentials;
  };
  // The same port under another name: origins are compared by the host as written, not by the
  // address it leads to.
  const std::string localhost = "http://localhost:" + std::to_string(server.port());
  const Case cases[] = {
      {server.url() + "/mcp", true},
      {server.url() + "/elsewhere?x=1", true},
      {other.url() + "/mcp", false},
      {localhost + "/mcp", false},
  };
  for (const auto& c : cases) {
    auto r = client->transport->RoundTrip(post(c.url));
    ASSERT_TRUE(r) << c.url << ": " << r.error().Message();
    r->body->Close();
  }
  auto moved = client->transport->RoundTrip(post(server.url() + "/moved"));
  ASSERT_TRUE(moved) << moved.error().Message();
  // The 307 comes back to the caller as it is.
  EXPECT_EQ(moved->status_code, 307);
  moved->body->Close();

  auto mine = server.Requests();
  auto theirs = other.Requests();
  // localhost reached the same listener under another host name.
  ASSERT_EQ(mine.size(), 4u);
  // The one request is the direct one from the table; a followed redirect would make it two.
  ASSERT_EQ(theirs.size(), 1u);
  // True if either header arrived, so the checks for false prove that both were held back.
  auto sent = [](const vorlan::testing::Request& r) {
    return r.headers.Has("X-Api-Key") || r.headers.Has("Authorization");
  };
  EXPECT_TRUE(sent(mine[0]));
  EXPECT_EQ(mine[0].Header("X-Api-Key"), "key-secret");
  EXPECT_EQ(mine[0].Header("Authorization"), "Bearer configured-secret");
  EXPECT_TRUE(sent(mine[1]));
  EXPECT_FALSE(sent(theirs[0]));
  // Index 2 is the localhost request, since the one to the other server is not in this list.
  EXPECT_FALSE(sent(mine[2])) << mine[2].Header("Host");
  EXPECT_EQ(mine[3].target, "/moved");
}

TEST(McpHttpLayersTest, ConnectErrorTexts) {
  // Nothing is expected to listen on this port, so the connect is refused by the system and the
  // transport produces its real error.
  const int port = client::peers::FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp?x=1";
  ht::Request req;
  req.url = url;
  auto refused = ht::DefaultTransport()->RoundTrip(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(formatHTTPConnectError(url, refused.error()),
            "could not connect to \"127.0.0.1:" + std::to_string(port) + "/mcp?x=1\"");
  // Errors other than a refusal keep their text, only trimmed.
  EXPECT_EQ(formatHTTPConnectError(url, base::Error("  other failure \n")), "other failure");
  // The text alone is not enough: only the transport's refusal counts.
  EXPECT_EQ(formatHTTPConnectError(url, base::Error("dial tcp: connect: connection refused")),
            "dial tcp: connect: connection refused");
  EXPECT_EQ(formatHTTPConnectError(url, std::nullopt), "");
  EXPECT_EQ(formatHTTPConnectError(url, base::Error("  ")), "");
  EXPECT_EQ(formatHTTPConnectError("http://%zz", base::Error::Wrapped("x", ht::kConnectionRefused)),
            "could not connect to \"%zz\"");
}

TEST(McpHttpLayersTest, HeaderBlockFormat) {
  ht::Headers h;
  // An empty header set still prints a line, so a report never shows a bare title.
  EXPECT_EQ(formatHTTPHeaders(h, {}), "  (none)\n");
  h.Add("b-two", "2");
  h.Add("A-One", "");
  h.Add("Cookie", "c=1");
  h.Add("B-Two", "3");
  // Names are sorted and "b-two" joins "B-Two" with its values in the order added; an empty value
  // leaves no space after the colon.
  EXPECT_EQ(formatHTTPHeaders(h, {"Cookie"}), "  A-One:\n  B-Two: 2\n  B-Two: 3\n  Cookie: [masked]\n");
}

}  // namespace
}  // namespace vorlan::mcp
