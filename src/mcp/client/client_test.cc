#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/child_env.h"
#include "mcp/client/client.h"
#include "mcp/client/peer_servers_testing.h"
#include "testing/eventually.h"
#include "base/clock.h"
#include "testing/http_server.h"

namespace vorlan::mcp::client {
namespace {

using std::chrono::seconds;

base::Context timeoutCtx(seconds s, base::CancelFunc* cancel) {
  auto [ctx, c] = base::WithTimeout(base::Context::Background(), s);
  *cancel = c;
  return ctx;
}

std::unique_ptr<Connection> stdioEverything(pid_t* pid = nullptr) {
  ChildProcess::Spec spec;
  spec.program = "node";
  spec.args = {peers::EverythingScript(), "stdio"};
  spec.env = base::ChildEnvironment();
  return NewCommandConnection(spec, [pid](std::shared_ptr<ChildProcess> p) {
    if (pid) *pid = p->pid();
  });
}

bool hasTool(const std::vector<ToolInfo>& tools, const std::string& name) {
  for (auto& t : tools) {
    if (t.name == name) return true;
  }
  return false;
}

// Runs the same conversation over every transport.
void exerciseEverything(std::unique_ptr<Connection> conn) {
  base::CancelFunc cancel;
  auto ctx = timeoutCtx(seconds(30), &cancel);
  auto s = Session::Connect(ctx, std::move(conn), {});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE((*s)->protocol_version().empty());
  auto tools = (*s)->ListTools(ctx);
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_TRUE(hasTool(*tools, "echo"));
  EXPECT_TRUE(hasTool(*tools, "get-sum"));

  // Concurrent calls on one session each get their own answer.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = (*s)->CallTool(ctx, "echo", {{"message", "m" + std::to_string(i)}});
      if (r && r->content.size() == 1 && r->content[0]["text"] == "Echo: m" + std::to_string(i)) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);

  auto sum = (*s)->CallTool(ctx, "get-sum", {{"a", 2}, {"b", 3}});
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_FALSE(sum->is_error);
  ASSERT_FALSE(sum->content.empty());
  EXPECT_NE(sum->content[0]["text"].get<std::string>().find('5'), std::string::npos);

  auto structured = (*s)->CallTool(ctx, "get-structured-content", {{"location", "Chicago"}});
  ASSERT_TRUE(structured) << structured.error().Message();
  EXPECT_TRUE(structured->structured.has_value());

  auto unknown = (*s)->CallTool(ctx, "no-such-tool", Json::object());
  EXPECT_TRUE(!unknown || unknown->is_error);
  EXPECT_TRUE((*s)->Ping(ctx));
  (*s)->Close();
  auto after = (*s)->ListTools(ctx);
  EXPECT_FALSE(after);
  cancel();
}

TEST(McpClientTest, StdioAgainstServerEverything) {
  pid_t pid = 0;
  exerciseEverything(stdioEverything(&pid));
  ASSERT_GT(pid, 0);
  // Closed means killed and reaped: the pid is no child of ours any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(McpClientTest, StreamableHTTPAgainstServerEverything) {
  auto srv = peers::StartHttpEverything("streamableHttp");
  ASSERT_TRUE(srv) << srv.error().Message();
  exerciseEverything(NewStreamableConnection(srv->url, nullptr));
}

TEST(McpClientTest, LegacySSEAgainstServerEverything) {
  auto srv = peers::StartHttpEverything("sse");
  ASSERT_TRUE(srv) << srv.error().Message();
  exerciseEverything(NewSSEConnection(srv->url, nullptr));
}

TEST(McpClientTest, CallTimesOutAndTheSessionStaysUsable) {
  auto s = Session::Connect(base::Context::Background(), stdioEverything(), {});
  ASSERT_TRUE(s) << s.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500));
  auto r = (*s)->CallTool(ctx, "trigger-long-running-operation", {{"duration", 5}, {"steps", 5}});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().Message();
  auto echo = (*s)->CallTool(base::Context::Background(), "echo", {{"message", "still"}});
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(echo->content[0]["text"], "Echo: still");
}

TEST(McpClientTest, ServerRequestsGetPingAnswersAndMethodNotFound) {
  // A fake server over a shell: it asks ping and an unknown method, then
  // echoes the client's answers back inside the initialize result.
  const char* script = R"(
read -r init
printf '%s\n' '{"jsonrpc":"2.0","id":"p1","method":"ping"}'
read -r a1
printf '%s\n' '{"jsonrpc":"2.0","id":"p2","method":"sampling/createMessage","params":{}}'
read -r a2
a1=$(printf '%s' "$a1" | sed 's/"/\\"/g'); a2=$(printf '%s' "$a2" | sed 's/"/\\"/g')
printf '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{},"serverInfo":{"name":"%s","version":"%s"}}}\n' "$a1" "$a2"
read -r initialized
sleep 5
)";
  ChildProcess::Spec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.env = base::ChildEnvironment();
  auto s = Session::Connect(base::Context::Background(), NewCommandConnection(spec), {});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->protocol_version(), "2025-03-26");
  auto pingAnswer = base::ParseJSON((*s)->server_info()["name"].get<std::string>());
  auto otherAnswer = base::ParseJSON((*s)->server_info()["version"].get<std::string>());
  ASSERT_TRUE(pingAnswer && otherAnswer);
  EXPECT_EQ((*pingAnswer)["id"], "p1");
  EXPECT_EQ((*pingAnswer)["result"], Json::object());
  EXPECT_EQ((*otherAnswer)["id"], "p2");
  EXPECT_EQ((*otherAnswer)["error"]["code"], -32601);
}

TEST(McpClientTest, StatusErrorsCarryCodeAndReason) {
  vorlan::testing::HttpServer server;
  ASSERT_TRUE(server.Start());
  server.Route("POST", "/mcp").Always(vorlan::testing::Reply::Text(401, "no token"));
  auto s = Session::Connect(base::Context::Background(), NewStreamableConnection(server.url() + "/mcp", nullptr), {});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("401 Unauthorized"), std::string::npos) << s.error().Message();
}

// A streamable-HTTP server whose tools/call answers with an event stream
// made by call (given the call's message); initialize and notifications are
// answered plainly, and a GET carrying Last-Event-ID by resume.
struct StreamingServer {
  testing::HttpServer server;
  std::mutex mu;
  std::vector<nlohmann::json> calls;  // guarded by mu

  StreamingServer(std::function<testing::Reply(const nlohmann::json&)> call,
                  std::function<testing::Reply(const testing::Request&)> resume = {}) {
    EXPECT_TRUE(server.Start());
    server.Route("POST", "/mcp").Handle([this, call](const testing::Request& req) {
      auto msg = req.JsonBody();
      if (!msg || !msg->contains("id")) return testing::Reply::Status(202);
      if ((*msg)["method"] == "initialize") {
        return testing::Reply::Json(200, {{"jsonrpc", "2.0"},
                                          {"id", (*msg)["id"]},
                                          {"result", {{"protocolVersion", "2025-06-18"},
                                                      {"capabilities", nlohmann::json::object()},
                                                      {"serverInfo", {{"name", "s"}, {"version", "1"}}}}}})
            .WithHeader("Mcp-Session-Id", "sess-1");
      }
      {
        std::lock_guard lock(mu);
        calls.push_back(*msg);
      }
      return call(*msg);
    });
    server.Route("GET", "/mcp").Handle([resume](const testing::Request& req) {
      if (req.Header("Last-Event-ID").empty() || !resume) return testing::Reply::Status(405);
      return resume(req);
    });
    server.Route("DELETE", "/mcp").Always(testing::Reply::Status(200));
  }
  std::string url() const { return server.url() + "/mcp"; }
  nlohmann::json lastCall() {
    std::lock_guard lock(mu);
    return calls.empty() ? nlohmann::json() : calls.back();
  }
};

std::string answerEvent(const nlohmann::json& id, const std::string& text) {
  nlohmann::json m = {{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
  return "event: message\nid: e2\ndata: " + m.dump() + "\n\n";
}

// The server ends the call's stream after a priming event; the client waits
// the server's retry delay (on the context's clock) and picks the stream up
// with Last-Event-ID, where the answer comes.
TEST(McpClientTest, ClosedCallStreamIsResumedAfterTheRetryDelay) {
  std::atomic<int64_t> callID{0};
  StreamingServer s(
      [&](const nlohmann::json& msg) {
        callID = msg["id"].get<int64_t>();
        testing::SseStream stream;
        stream.Chunk("id: e1\nretry: 500\ndata: \n\n");
        return testing::Reply::Stream(stream);
      },
      [&](const testing::Request&) {
        testing::SseStream stream;
        stream.Chunk(answerEvent(callID.load(), "resumed"));
        stream.HangAfter(1);  // the server keeps its stream open
        return testing::Reply::Stream(stream);
      });
  auto clock = std::make_shared<base::FakeClock>(std::chrono::system_clock::now());
  auto ctx = base::Context::Background(clock);
  auto session = Session::Connect(ctx, NewStreamableConnection(s.url(), nullptr), {});
  ASSERT_TRUE(session) << session.error().Message();
  std::optional<base::Result<CallResult>> got;
  std::thread call([&] { got = (*session)->CallTool(ctx, "t", Json::object()); });
  ASSERT_TRUE(clock->WaitForTimerIn(std::chrono::milliseconds(500), std::chrono::seconds(20)));
  auto resumptions = [&] {
    std::vector<testing::Request> out;
    for (const auto& r : s.server.Requests()) {
      if (r.method == "GET" && !r.Header("Last-Event-ID").empty()) out.push_back(r);
    }
    return out;
  };
  clock->Advance(std::chrono::milliseconds(499));
  EXPECT_TRUE(resumptions().empty()) << "resumed before the retry delay";
  clock->Advance(std::chrono::milliseconds(1));
  call.join();
  ASSERT_TRUE(got && *got) << (got ? got->error().Message() : "no result");
  EXPECT_EQ((**got).content.at(0)["text"], "resumed");
  ASSERT_EQ(resumptions().size(), 1u);
  testing::Request resumed = resumptions().front();
  EXPECT_EQ(resumed.method, "GET");
  EXPECT_EQ(resumed.Header("Last-Event-ID"), "e1");
  EXPECT_EQ(resumed.Header("Mcp-Session-Id"), "sess-1");
  (*session)->Close();
}

// A stream that ends unanswered and names no event id cannot be resumed:
// the call fails at once instead of waiting out its deadline.
TEST(McpClientTest, UnresumableClosedStreamFailsTheCallAtOnce) {
  StreamingServer s([](const nlohmann::json&) {
    testing::SseStream stream;
    stream.Chunk(": nothing to say\n\n");
    return testing::Reply::Stream(stream);
  });
  base::CancelFunc cancel;
  auto ctx = timeoutCtx(seconds(3600), &cancel);
  auto session = Session::Connect(ctx, NewStreamableConnection(s.url(), nullptr), {});
  ASSERT_TRUE(session) << session.error().Message();
  auto got = (*session)->CallTool(ctx, "t", Json::object());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("the server ended the event stream before answering"), std::string::npos)
      << got.error().Message();
  EXPECT_FALSE(ctx.IsDone());
  cancel();
  (*session)->Close();
}

// A call that asks for progress names its token, and the server's
// notifications for it reach the caller before the answer.
TEST(McpClientTest, ProgressNotificationsReachTheCall) {
  StreamingServer s([](const nlohmann::json& msg) {
    const auto token = msg["params"].value("_meta", nlohmann::json::object()).value("progressToken", nlohmann::json());
    nlohmann::json p1 = {{"jsonrpc", "2.0"},
                         {"method", "notifications/progress"},
                         {"params", {{"progressToken", token}, {"progress", 1}, {"total", 4}, {"message", "one"}}}};
    nlohmann::json other = {{"jsonrpc", "2.0"},
                            {"method", "notifications/progress"},
                            {"params", {{"progressToken", 999}, {"progress", 3}}}};
    nlohmann::json p2 = {{"jsonrpc", "2.0"},
                         {"method", "notifications/progress"},
                         {"params", {{"progressToken", token}, {"progress", 2.5}}}};
    testing::SseStream stream;
    for (const auto& m : {p1, other, p2}) stream.Chunk("event: message\ndata: " + m.dump() + "\n\n");
    stream.Chunk(answerEvent(msg["id"], "done"));
    return testing::Reply::Stream(stream);
  });
  base::CancelFunc cancel;
  auto ctx = timeoutCtx(seconds(30), &cancel);
  auto session = Session::Connect(ctx, NewStreamableConnection(s.url(), nullptr), {});
  ASSERT_TRUE(session) << session.error().Message();
  std::vector<Progress> seen;
  auto got = (*session)->CallTool(ctx, "t", Json::object(), [&](const Progress& p) { seen.push_back(p); });
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].progress, 1);
  EXPECT_EQ(seen[0].total, 4);
  EXPECT_EQ(seen[0].message, "one");
  EXPECT_EQ(seen[1].progress, 2.5);
  EXPECT_EQ(seen[1].total, 0);
  EXPECT_TRUE(s.lastCall()["params"]["_meta"]["progressToken"].is_number_integer());
  // Without a progress callback no token is asked for.
  ASSERT_TRUE((*session)->CallTool(ctx, "t", Json::object()));
  EXPECT_FALSE(s.lastCall()["params"].contains("_meta"));
  cancel();
  (*session)->Close();
}

// Kill reaches what the server started in its group and what left it (a
// new session), as it does when the engine ends without a Kill.
TEST(McpClientTest, ChildKillReachesEverythingTheServerStarted) {
  ChildProcess::Spec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "sleep 30 & echo $! >&2; setsid sh -c 'echo $$ >&2; exec sleep 31' </dev/null >/dev/null & wait"};
  spec.env = base::ChildEnvironment();
  auto child = ChildProcess::Start(spec);
  ASSERT_TRUE(child) << child.error().Message();
  std::string pidText;
  vorlan::testing::Eventually([&] {
    pidText = (*child)->Stderr();
    return std::count(pidText.begin(), pidText.end(), '\n') >= 2;
  });
  const pid_t inGroup = std::atoi(pidText.c_str());
  const pid_t leftGroup = std::atoi(pidText.substr(pidText.find('\n') + 1).c_str());
  ASSERT_GT(inGroup, 0);
  ASSERT_GT(leftGroup, 0);
  (*child)->Kill();
  // Dead once it no longer exists or is a zombie waiting for its new parent.
  auto dead = [](pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
  };
  // The keeper killed and reaped both before it went: no wait is needed.
  EXPECT_TRUE(dead(inGroup));
  EXPECT_TRUE(dead(leftGroup));
}

TEST(McpClientTest, MissingProgramFailsToStart) {
  ChildProcess::Spec spec;
  spec.program = "vorlan-no-such-program";
  spec.env = base::ChildEnvironment();
  auto child = ChildProcess::Start(spec);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().Message().find("vorlan-no-such-program"), std::string::npos);
}

// A connect given up before the server said anything closes the child's
// pipes while the connection's reader has been sitting in its poll, with
// nothing between the two threads to order them: the reader must be stopped
// and joined before the pipes close (ThreadSanitizer reports the race here
// otherwise, and a reused descriptor would be read as this server's output).
TEST(McpClientTest, AGivenUpConnectStopsTheReaderBeforeThePipesClose) {
  for (int i = 0; i < 8; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ChildProcess::Spec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "exec sleep 30"};
    spec.env = base::ChildEnvironment();
    auto conn = NewCommandConnection(spec, [cancel = cancel](std::shared_ptr<ChildProcess>) { cancel(); });
    auto s = Session::Connect(ctx, std::move(conn), {});
    ASSERT_FALSE(s);
  }
}

}  // namespace
}  // namespace vorlan::mcp::client
