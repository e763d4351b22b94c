/*
 * Runs a notebook kernel client against scripted fake servers and checks what it sends, what it
 * gathers and how each failure reads. Small helpers build kernel messages as text or binary
 * frames. One fixture plays scripts written in advance, while the other serves the channel and the
 * REST calls from one port and answers each request by its code. A request's id comes back as its
 * answer's parent id, so the tests fix or count the ids to know which messages belong to an
 * execution. Connection scripts are queued before the client connects, and where the test must act
 * in the middle of an execution, a helper thread waits for the request, acts and is joined before
 * the outcome is checked.
 */
#include "tools/notebook/kernel_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "testing/http_server.h"
#include "testing/ws_server.h"

namespace vorlan::tools::notebook {
namespace {

using namespace std::chrono_literals;
using vorlan::testing::WsMessage;
using vorlan::testing::WsScript;
using vorlan::testing::WsServer;

// An empty parent gives "parent_header": {}, the form the dead-kernel tests use for the server's
// own status. The message's own id and session are the fixed "m" and "s", so only the parent id
// ties a message to a request.
std::string Msg(const std::string& type, const std::string& parent, const base::Json& content) {
  base::Json m = {{"channel", "iopub"},
                  {"header", {{"msg_id", "m"}, {"msg_type", type}, {"session", "s"}}},
                  {"parent_header", parent.empty() ? base::Json::object() : base::Json{{"msg_id", parent}}},
                  {"metadata", base::Json::object()},
                  {"content", content}};
  return m.dump();
}

// Big-endian, high byte first: Word(12) is the bytes 00 00 00 0c. The braces pick the
// character-list constructor, so the string is four bytes long even when some of them are zero;
// building it from a C string would stop at the first zero.
std::string Word(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// jupyter-server's binary layout: count, offsets, then the segments.
std::string Framed(const std::string& json, const std::string& buffer) {
  // Three words come before the first segment, the count and two offsets, so the JSON starts at
  // byte 12. With 100 bytes of JSON the second offset is 112, where the buffer begins. Offsets
  // count from the start of the frame, not from the end of the table.
  uint32_t first = 4 * 3;
  return Word(2) + Word(first) + Word(first + static_cast<uint32_t>(json.size())) + json + buffer;
}

TEST(DeserializeMessageTest, JsonAndFramedLayouts) {
  std::string stream = Msg("stream", "p", {{"name", "stdout"}, {"text", "x"}});
  // Each framed case breaks one rule of the layout. A valid single segment starts at 8, after the
  // count and one offset. A count of 1000 would need 4000 bytes of offsets where the whole frame
  // has 8, and offsets 20 then 12 would give the first segment a negative length.
  struct {
    const char* name;
    std::string frame;
    std::string msgType;  // empty: rejected
  } cases[] = {
      {"json", stream, "stream"},
      {"framed", Framed(stream, "\x01\x02"), "stream"},
      {"framed single segment", Word(1) + Word(8) + stream, "stream"},
      {"first offset past the second", Word(2) + Word(20) + Word(12) + stream, ""},
      {"first offset past the end", Word(1) + Word(5000) + stream, ""},
      {"second offset past the end", Word(2) + Word(12) + Word(90000) + stream, ""},
      {"more segments than bytes", Word(1000) + Word(8), ""},
      {"zero segments", Word(0) + Word(8) + stream, ""},
      {"short", "abc", ""},
      {"json without msg_type, not framed", R"({"header": {"msg_id": "x"}, "content": {}})", ""},
      {"header not an object", R"({"header": 5})", ""},
  };
  for (const auto& c : cases) {
    auto m = DeserializeMessage(c.frame);
    if (c.msgType.empty()) {
      ASSERT_FALSE(m) << c.name;
      // Every rejected frame gives the same text, whichever check refused it, so a caller cannot
      // tell bad JSON from bad offsets by the message.
      EXPECT_EQ(m.error().Message(), "unable to parse kernel message");
    } else {
      ASSERT_TRUE(m) << c.name;
      EXPECT_EQ(m->Header.MsgType, c.msgType) << c.name;
      EXPECT_EQ(m->ParentHeader["msg_id"], "p");
    }
  }
}

TEST(KernelClientTest, IdsAndRequestLayout) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; i++) {
    std::string id = GenerateUUID();
    // The pattern must match the whole id: lower-case hex, a 4 at the head of the third group and
    // 8, 9, a or b at the head of the fourth, the marks of a random (version 4) UUID. The set then
    // shows that 50 ids in a row hold no duplicate.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(SerializeExecuteRequest("id1", "s1", "a<b", "2026-01-02T03:04:05Z"),
            R"({"channel":"shell","header":{"msg_id":"id1","session":"s1","username":"vorlan",)"
            R"("msg_type":"execute_request","version":"5.3","date":"2026-01-02T03:04:05Z"},)"
            R"("parent_header":{},"metadata":{},"content":{"allow_stdin":false,"code":"a\u003cb","silent":false,)"
            R"("stop_on_error":true,"store_history":true,"user_expressions":{}}})");
}

TEST(KernelClientTest, ChannelAddresses) {
  // The scheme maps http to ws and https to wss, trailing slashes are dropped however many there
  // are ("/jb//" becomes "/jb"), and an escape such as %20 stays as it is instead of being decoded
  // or escaped twice.
  struct {
    std::string server;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:8888/", "ws://127.0.0.1:8888/api/kernels/k/channels"},
      {"https://host:9/", "wss://host:9/api/kernels/k/channels"},
      {"http://h/jb//", "ws://h/jb/api/kernels/k/channels"},
      {"http://h/a%20b/", "ws://h/a%20b/api/kernels/k/channels"},
      {"::bad", "invalid server URL: "},
  };
  for (const auto& c : cases) {
    KernelClient client(c.server, "secret", "k", nullptr);
    auto u = client.ChannelURL();
    std::string got = u ? *u : u.error().Message();
    // Only the first want.size() characters are compared, so the "::bad" case can name the start
    // of the error without fixing the parser's detail after it.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.server;
    // The token belongs in the handshake's header. It must show neither in the address nor in the
    // error for a bad one, since both may end up in messages.
    EXPECT_EQ(got.find("secret"), std::string::npos);
  }
}

// Scripts here are written before the request exists, so each request gets the same id, "req-1",
// and the scripted answers can name it as parent. A test that needs to tell two requests of one
// client apart needs the counting ids of FakeKernelServerTest instead.
class FakeKernelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  std::unique_ptr<KernelClient> Client(const std::string& path = "") {
    // The token holds "+", "/" and "=", which URL escaping would change, so a test that reads the
    // handshake sees whether it was sent unaltered. The added slash gives the server address the
    // trailing slash that ChannelURL has to drop.
    auto c = std::make_unique<KernelClient>(server_.url() + path + "/", "t+/=ok", "k1", nullptr);
    c->SetMessageIDSource([] { return std::string("req-1"); });
    return c;
  }
  WsServer server_;
};

// Stdout is "abcd": "a", then "b" whose missing name counts as stdout, then "c" and "d" from a
// list under an unknown name, with the number between them skipped. The numeric text, the message
// without a type and both unreadable frames add nothing and do not end the run. The early idle
// status does not end it either, but once the reply has come as well, reading stops and "after the
// reply" is left out.
TEST_F(FakeKernelTest, GathersTheOutputsOfItsOwnRequest) {
  std::string other = "req-0";
  server_.Push(WsScript().Then({
      WsMessage::Text(Msg("stream", other, {{"name", "stdout"}, {"text", "not mine\n"}})),
      WsMessage::Text(Msg("status", "req-1", {{"execution_state", "idle"}})),
      WsMessage::Text(Msg("stream", "req-1", {{"name", "stdout"}, {"text", "a"}})),
      WsMessage::Text(Msg("stream", "req-1", {{"text", "b"}})),
      WsMessage::Text(Msg("stream", "req-1", {{"name", "weird"}, {"text", base::Json::array({"c", 1, "d"})}})),
      WsMessage::Text(Msg("stream", "req-1", {{"name", "stderr"}, {"text", "e"}})),
      WsMessage::Text(Msg("stream", "req-1", {{"name", "stdout"}, {"text", 42}})),
      WsMessage::Text("not json at all"),
      WsMessage::Text(R"({"content": {"name": "stdout", "text": "no type"}})"),
      WsMessage::Text(Msg("execute_result", "req-1", {{"execution_count", 7}})),
      WsMessage::Binary(Framed(Msg("display_data", "req-1", {{"data", {{"image/png", "AA"}}}}), "buf")),
      WsMessage::Binary(Word(2) + Word(40) + Word(12) + Msg("stream", "req-1", {{"text", "bad offsets"}})),
      WsMessage::Text(Msg("error", "req-1", {{"ename", "E"}, {"evalue", "v"}, {"traceback", {"t1", 5, "t2"}}})),
      WsMessage::Text(Msg("execute_reply", "req-1", {{"execution_count", 9}, {"status", "error"}})),
      WsMessage::Text(Msg("stream", "req-1", {{"name", "stdout"}, {"text", "after the reply"}})),
  }));
  auto client = Client("/base");
  ASSERT_TRUE(client->Connect(base::Context::Background()));
  auto out = client->Execute(base::Context::Background(), "code", 5);
  ASSERT_FALSE(out.Error) << out.Error->Message();
  ASSERT_TRUE(out.Result);
  const auto& r = *out.Result;
  EXPECT_EQ(r.Stdout, "abcd");
  EXPECT_EQ(r.Stderr, "e");
  // The execute_result carried a count but no data, so it adds no result. Its count of 7 gives way
  // to the 9 of the later reply.
  EXPECT_TRUE(r.Results.empty());
  ASSERT_EQ(r.DisplayData.size(), 1u);
  EXPECT_EQ(r.DisplayData[0].Data, (base::Json{{"image/png", "AA"}}));
  ASSERT_TRUE(r.Error);
  // The traceback comes from the error output, with the non-string 5 dropped. The failed reply
  // that follows has no traceback of its own and must not wipe this one.
  EXPECT_EQ(r.Error->Traceback, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(r.ExecutionCount, 9);

  auto conns = server_.Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].handshake.target, "/base/api/kernels/k1/channels");
  EXPECT_EQ(conns[0].handshake.Header("Authorization"), "token t+/=ok");
  // One message in all: an ordinary first execution sends its request and no readiness probe,
  // unlike one that follows a restart or an interrupt.
  ASSERT_EQ(conns[0].received.size(), 1u);
  auto sent = base::ParseJSON(conns[0].received[0].data);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["header"]["msg_id"], "req-1");
  EXPECT_EQ((*sent)["header"]["session"], client->Session());
  EXPECT_TRUE(std::regex_match((*sent)["header"]["date"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

// A failed reply whose error output never came still reads as a failure,
// with the reply's own name, value and traceback.
TEST_F(FakeKernelTest, AFailedReplyWithoutItsErrorOutputIsStillAnError) {
  server_.Push(WsScript().Then({
      WsMessage::Text(Msg("execute_reply", "req-1",
                          {{"execution_count", 3},
                           {"status", "error"},
                           {"ename", "NameError"},
                           {"evalue", "name 'kept' is not defined"},
                           {"traceback", {"tb"}}})),
      WsMessage::Text(Msg("status", "req-1", {{"execution_state", "idle"}})),
  }));
  auto client = Client("/base");
  ASSERT_TRUE(client->Connect(base::Context::Background()));
  auto out = client->Execute(base::Context::Background(), "kept", 5);
  // Code that raises is still a completed execution: the exception goes to Result->Error, and
  // out.Error stays empty. out.Error is for runs that could not be finished or never started.
  ASSERT_FALSE(out.Error) << out.Error->Message();
  ASSERT_TRUE(out.Result);
  ASSERT_TRUE(out.Result->Error);
  EXPECT_EQ(out.Result->Error->EName, "NameError");
  EXPECT_EQ(out.Result->Error->EValue, "name 'kept' is not defined");
  EXPECT_EQ(out.Result->Error->Traceback, std::vector<std::string>{"tb"});
}

// The server's own status, without a parent, says the kernel died under the
// request: the execution ends there, with what it printed.
TEST_F(FakeKernelTest, TheServersWordOfADeadKernelEndsTheExecution) {
  struct {
    std::string state;
    std::string want;
  } cases[] = {
      {"restarting",
       "the kernel died while running this code (the process exited or was killed) and the Jupyter server started "
       "a new one: every variable, import and definition made before is gone, so run the cells this code depends "
       "on again; what it printed before it died:\n[stdout]:\nhalf\n"},
      {"dead",
       "the kernel died while running this code and the Jupyter server could not start it again; use "
       "jupyter_restart or reopen the notebook; what it printed before it died:\n[stdout]:\nhalf\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // One script serves one connection, so each case queues its own and connects with a new
    // client. The script sends neither a reply nor an idle status, and the limit is an hour, so
    // only the status without a parent can end the execution in time.
    server_.Push(WsScript().Then({
        WsMessage::Text(Msg("status", "req-1", {{"execution_state", "busy"}})),
        WsMessage::Text(Msg("stream", "req-1", {{"name", "stdout"}, {"text", "half\n"}})),
        // A kernel's own status carries its request as parent: not this.
        WsMessage::Text(Msg("status", "other", {{"execution_state", "restarting"}})),
        WsMessage::Text(Msg("status", "", {{"execution_state", c.state}})),
    }));
    auto client = Client();
    ASSERT_TRUE(client->Connect(base::Context::Background()));
    auto out = client->Execute(base::Context::Background(), "x", 3600);
    ASSERT_TRUE(out.Error);
    EXPECT_EQ(out.Error->Message(), c.want);
    // Error and Result are both set here: the failure text quotes the output for the reader, and
    // the Result still carries it as data.
    ASSERT_TRUE(out.Result);
    EXPECT_EQ(out.Result->Stdout, "half\n");
  }
}

TEST_F(FakeKernelTest, ALostConnectionBreaksTheChannelUntilReconnect) {
  // The first script cuts the connection after "partial"; the second waits for the Connect at the
  // end of the test. Both executions there use the id "req-1", which is why the second script can
  // name it too.
  server_.Push(WsScript().Then({WsMessage::Text(Msg("status", "req-1", {{"execution_state", "busy"}})),
                                WsMessage::Text(Msg("stream", "req-1", {{"text", "partial"}}))})
                   .Drop());
  server_.Push(WsScript().Then({WsMessage::Text(Msg("execute_reply", "req-1", {{"execution_count", 1}})),
                                WsMessage::Text(Msg("status", "req-1", {{"execution_state", "idle"}}))}));
  auto client = Client();
  ASSERT_TRUE(client->Connect(base::Context::Background()));
  auto out = client->Execute(base::Context::Background(), "x", 3600);
  ASSERT_TRUE(out.Error);
  // rfind with position 0 looks only at the start of the text, so this is a prefix test. The same
  // form is used for the other messages whose tail is not pinned.
  EXPECT_EQ(out.Error->Message().rfind("WebSocket read error: ", 0), 0u) << out.Error->Message();
  ASSERT_TRUE(out.Result);
  EXPECT_EQ(out.Result->Stdout, "partial");
  // What it printed before the channel broke rides in the failure.
  EXPECT_TRUE(out.Error->Message().ends_with("; what it printed until then:\n[stdout]:\npartial\n"))
      << out.Error->Message();

  // Later executions fail at once with the same cause.
  auto again = client->Execute(base::Context::Background(), "x", 1);
  ASSERT_TRUE(again.Error);
  EXPECT_EQ(again.Error->Message(), "WebSocket read error: unexpected EOF");
  EXPECT_TRUE(out.Error->Message().starts_with(again.Error->Message() + ";")) << out.Error->Message();
  // The second call never reached the kernel, so it has no Result, not even an empty one. Callers
  // must check the pointer before reading output from a failed execution.
  EXPECT_FALSE(again.Result);

  // Connect on the same client replaces the broken channel and clears the remembered cause; no new
  // client is needed.
  ASSERT_TRUE(client->Connect(base::Context::Background()));
  auto fresh = client->Execute(base::Context::Background(), "x", 5);
  EXPECT_FALSE(fresh.Error) << fresh.Error->Message();
}

// The channel and the REST calls of one kernel on one loopback port. The
// kernel answers each request by its code: "sleep" starts and falls
// silent, "skipped" is answered aborted, anything else runs and prints
// "ran <code>".
class FakeKernelServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_.Start());
    // Two scripts, because the time-out test connects once for each of its two cases. Tests that
    // connect once leave the second unused.
    for (int i = 0; i < 2; i++) channel_.Push(WsScript().Respond(Answer));
  }
  static std::vector<WsMessage> Answer(const WsMessage& m) {
    auto req = base::ParseJSON(m.data);
    std::string id = req ? (*req)["header"]["msg_id"].get<std::string>() : "";
    std::string code = req ? (*req)["content"]["code"].get<std::string>() : "";
    std::vector<WsMessage> out = {WsMessage::Text(Msg("status", id, {{"execution_state", "busy"}}))};
    if (code == "sleep") {
      out.push_back(WsMessage::Text(Msg("stream", id, {{"name", "stdout"}, {"text", "partial"}})));
      return out;
    }
    // "late" gets its reply but neither output nor idle status. The test sends those itself, so
    // the execution has to go on reading after the reply.
    if (code == "late") {
      out.push_back(WsMessage::Text(Msg("execute_reply", id, {{"status", "ok"}, {"execution_count", 2}})));
      return out;
    }
    if (code == "skipped") {
      out.push_back(WsMessage::Text(Msg("execute_reply", id, {{"status", "aborted"}})));
    } else {
      // A silent probe has empty code and lands here as well, so it is answered with the output
      // "ran ". The client must keep that out of the next execution, whose Stdout is expected to
      // be exactly "ran x".
      out.push_back(WsMessage::Text(Msg("stream", id, {{"name", "stdout"}, {"text", "ran " + code}})));
      out.push_back(WsMessage::Text(Msg("execute_reply", id, {{"status", "ok"}, {"execution_count", 2}})));
    }
    out.push_back(WsMessage::Text(Msg("status", id, {{"execution_state", "idle"}})));
    return out;
  }
  std::unique_ptr<KernelClient> Client() {
    auto c = std::make_unique<KernelClient>(http_.url(), "tok", "k1", nullptr);
    // The counter lives in the lambda, so each client starts again at "req-1". That lets a test
    // name the first request of any connection without reading it.
    c->SetMessageIDSource([n = 0]() mutable { return fmt::format("req-{}", ++n); });
    return c;
  }
  // The interrupted request's end, as a kernel sends it.
  void AnswerInterrupted(size_t connection, const std::string& id) {
    channel_.Send(connection, WsMessage::Text(Msg("error", id, {{"ename", "KeyboardInterrupt"}, {"evalue", ""}})));
    channel_.Send(connection, WsMessage::Text(Msg("execute_reply", id, {{"status", "error"}})));
    channel_.Send(connection, WsMessage::Text(Msg("status", id, {{"execution_state", "idle"}})));
  }

  vorlan::testing::HttpServer http_;
  // Must stay below http_: members are initialised in the order they are declared, and this one
  // calls http_ to get its route.
  vorlan::testing::WsRoute channel_ = http_.WebSocket("/api/kernels/k1/channels");
};

// Past its limit an execution interrupts the kernel and reads the
// interrupted request's end, so the next one on the channel runs.
TEST_F(FakeKernelServerTest, ATimedOutExecutionInterruptsTheKernel) {
  struct {
    const char* name;
    int interruptStatus;
    std::string want;
  } cases[] = {
      // What the code printed until its limit comes with the failure.
      {"interrupted", 204,
       "execution timed out after 1 seconds; the kernel was interrupted; what it printed until then:\n"
       "[stdout]:\npartial\n[error] KeyboardInterrupt: \n"},
      {"interrupt refused", 500,
       "execution timed out after 1 seconds; interrupting the kernel failed: kernel interrupt returned 500; what it "
       "printed until then:\n[stdout]:\npartial\n"},
  };
  size_t interrupts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_.Route("POST", "/api/kernels/k1/interrupt").Push(vorlan::testing::Reply::Status(c.interruptStatus));
    auto client = Client();
    ASSERT_TRUE(client->Connect(base::Context::Background()));
    // Used as the number of interrupts made by earlier cases and as the index of this case's
    // connection. The server's request count runs on over the cases, so the first waits for 1
    // request and answers on connection 0, and the second works with connection 1.
    const size_t seen = interrupts++;
    std::thread kernel([&] {
      // Only an accepted interrupt (204) makes the fake kernel finish the request. With 500 the
      // thread returns at once, the request stays open, and the expected text has no
      // KeyboardInterrupt line.
      if (c.interruptStatus == 204 && http_.WaitForRequests(seen + 1, 60s)) AnswerInterrupted(seen, "req-1");
    });
    auto start = std::chrono::steady_clock::now();
    auto out = client->Execute(base::Context::Background(), "sleep", 1);
    // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    kernel.join();
    ASSERT_TRUE(out.Error);
    EXPECT_EQ(out.Error->Message(), c.want);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << "returned before its time-out";
    ASSERT_TRUE(out.Result);
    EXPECT_EQ(out.Result->Stdout, "partial");

    auto next = client->Execute(base::Context::Background(), "x", 30);
    ASSERT_FALSE(next.Error) << next.Error->Message();
    EXPECT_EQ(next.Result->Stdout, "ran x");
    // After an interrupt the client waits for the kernel with silent, empty
    // requests, which leave its history alone.
    int probes = 0;
    const auto conns = channel_.Connections();
    ASSERT_GT(conns.size(), seen);
    for (const auto& m : conns[seen].received) {
      auto sent = base::ParseJSON(m.data);
      ASSERT_TRUE(sent);
      const auto& content = (*sent)["content"];
      if (content["silent"] == true) {
        EXPECT_EQ(content["code"], "");
        EXPECT_EQ(content["store_history"], false);
        probes++;
      }
    }
    // One probe follows an accepted interrupt. After a refused one the client sends none and goes
    // straight to the next request.
    EXPECT_EQ(probes, c.interruptStatus == 204 ? 1 : 0);
  }
  auto requests = http_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Authorization"), "token tok");
  }
}

// A kernel just started again: its first requests (unheard of them) are
// answered with their replies only, as when the server does not listen to
// what the new kernel publishes yet; "die" ends in the server's word that
// it restarted the kernel. Records the request types it saw.
class RestartedKernel {
 public:
  // infoStatus false: a kernel that publishes no status for kernel_info.
  explicit RestartedKernel(int unheard, bool infoStatus = true) : unheard_(unheard), infoStatus_(infoStatus) {}
  std::vector<WsMessage> operator()(const WsMessage& m) {
    auto req = base::ParseJSON(m.data);
    const std::string id = req ? (*req)["header"].value("msg_id", "") : "";
    const std::string type = req ? (*req)["header"].value("msg_type", "") : "";
    const std::string code = req ? (*req)["content"].value("code", "") : "";
    std::lock_guard lock(mu_);
    types_.push_back(type);
    if (code == "die") {
      return {WsMessage::Text(Msg("status", id, {{"execution_state", "busy"}})),
              WsMessage::Text(Msg("status", "", {{"execution_state", "restarting"}}))};
    }
    // Each request that gets this far uses up one of the unheard ones. With unheard 1, the first
    // finds 1 and gets only its reply, the second finds 0 and gets its statuses too. The decrement
    // stands first in the condition, so it happens whatever the request type is; "die" returns
    // earlier and uses up none.
    const bool heard = unheard_-- <= 0 && (infoStatus_ || type != "kernel_info_request");
    std::vector<WsMessage> out;
    if (heard) out.push_back(WsMessage::Text(Msg("status", id, {{"execution_state", "busy"}})));
    if (heard && type == "execute_request") {
      out.push_back(WsMessage::Text(Msg("stream", id, {{"name", "stdout"}, {"text", "printed"}})));
    }
    out.push_back(WsMessage::Text(Msg(type == "kernel_info_request" ? "kernel_info_reply" : "execute_reply", id,
                                      {{"status", "ok"}, {"execution_count", 1}})));
    if (heard) out.push_back(WsMessage::Text(Msg("status", id, {{"execution_state", "idle"}})));
    return out;
  }
  std::vector<std::string> Types() const {
    std::lock_guard lock(mu_);
    return types_;
  }

 private:
  // Mutable so that Types, which is const, can lock it: the test reads the list while the server
  // may still be handing requests to operator().
  mutable std::mutex mu_;
  int unheard_;
  const bool infoStatus_;
  std::vector<std::string> types_;
};

// The first execution after a restart waits until the new kernel's outputs
// come through, so what it prints is not lost; later ones go straight on.
// A restart the server made itself, after the kernel died, is waited for
// the same way.
TEST(KernelRestartTest, TheFirstExecutionAfterARestartWaitsForTheKernelsOutputs) {
  for (const bool byServer : {false, true}) {
    SCOPED_TRACE(byServer ? "restarted by the server" : "restarted through the client");
    vorlan::testing::HttpServer http;
    ASSERT_TRUE(http.Start());
    auto channel = http.WebSocket("/api/kernels/k1/channels");
    http.Route("POST", "/api/kernels/k1/restart").Push(vorlan::testing::Reply::Status(200));
    // The mutex makes the kernel uncopyable, so the responder holds it through a shared pointer.
    // Copies of the lambda then share one request count and one list, the list the test reads at
    // the end.
    auto kernel = std::make_shared<RestartedKernel>(1);
    auto respond = [kernel](const WsMessage& m) { return (*kernel)(m); };
    // A restart through the client takes two connections: the first, which stays silent, for
    // Connect and the second for the channel after Restart. When the server restarts the kernel,
    // the client keeps the connection it has, so one script is enough.
    if (!byServer) channel.Push(WsScript().Then({}));
    channel.Push(WsScript().Respond(respond));
    KernelClient client(http.url(), "", "k1", nullptr);
    ASSERT_TRUE(client.Connect(base::Context::Background()));
    std::vector<std::string> want;
    if (byServer) {
      auto died = client.Execute(base::Context::Background(), "die", 30);
      ASSERT_TRUE(died.Error);
      want.push_back("execute_request");
    } else {
      ASSERT_TRUE(client.Restart(base::Context::Background()));
    }
    auto out = client.Execute(base::Context::Background(), "print('printed')", 30);
    ASSERT_FALSE(out.Error) << out.Error->Message();
    EXPECT_EQ(out.Result->Stdout, "printed");
    auto next = client.Execute(base::Context::Background(), "print('printed')", 30);
    ASSERT_FALSE(next.Error) << next.Error->Message();
    EXPECT_EQ(next.Result->Stdout, "printed");
    // The first info request goes unheard and the second brings its statuses, which shows that
    // outputs come through. Only then is the code sent, and the second execution adds no further
    // info request. In the server's case "die" stands before these as one more execute_request.
    for (const char* type : {"kernel_info_request", "kernel_info_request", "execute_request", "execute_request"}) {
      want.push_back(type);
    }
    EXPECT_EQ(kernel->Types(), want);
  }
}

// A kernel that publishes no status for kernel_info requests, but answers
// them, is taken as ready after a few answers: its executions still run.
TEST(KernelRestartTest, AKernelWithoutStatusesForItsInfoRequestsStillRuns) {
  vorlan::testing::HttpServer http;
  ASSERT_TRUE(http.Start());
  auto channel = http.WebSocket("/api/kernels/k1/channels");
  http.Route("POST", "/api/kernels/k1/restart").Push(vorlan::testing::Reply::Status(200));
  auto kernel = std::make_shared<RestartedKernel>(0, false);
  channel.Push(WsScript().Then({}));
  channel.Push(WsScript().Respond([kernel](const WsMessage& m) { return (*kernel)(m); }));
  KernelClient client(http.url(), "", "k1", nullptr);
  ASSERT_TRUE(client.Connect(base::Context::Background()));
  ASSERT_TRUE(client.Restart(base::Context::Background()));
  auto out = client.Execute(base::Context::Background(), "print('printed')", 60);
  ASSERT_FALSE(out.Error) << out.Error->Message();
  EXPECT_EQ(out.Result->Stdout, "printed");
  const auto types = kernel->Types();
  // The client settles for the replies after five info requests without a status. A change to that
  // limit in the client has to be made here too.
  EXPECT_EQ(std::count(types.begin(), types.end(), "kernel_info_request"), 5) << types.size();
}

// The outputs on iopub may trail the reply on shell by more than a
// moment on a busy machine: the execution reads on until the kernel's idle
// status for the request, so they are not lost.
TEST_F(FakeKernelServerTest, OutputsThatTrailTheReplyAreKept) {
  auto client = Client();
  ASSERT_TRUE(client->Connect(base::Context::Background()));
  // The first request ("late") is answered with its reply only; its output
  // and idle status follow a while later.
  std::thread late([&] {
    if (!channel_.WaitForMessages(1, 60s)) return;
    // Long enough that a client which stopped soon after the reply would return with empty output.
    // The wait starts only once the server has the request, so a slow connect does not eat into
    // it.
    std::this_thread::sleep_for(1500ms);
    channel_.Send(0, WsMessage::Text(Msg("stream", "req-1", {{"name", "stdout"}, {"text", "late output"}})));
    channel_.Send(0, WsMessage::Text(Msg("status", "req-1", {{"execution_state", "idle"}})));
  });
  auto out = client->Execute(base::Context::Background(), "late", 30);
  late.join();
  ASSERT_FALSE(out.Error) << out.Error->Message();
  EXPECT_EQ(out.Result->Stdout, "late output");
}


// A request the kernel skipped (it stops after an error) never ran: the
// call says so instead of reporting a run without output.
TEST_F(FakeKernelServerTest, AnAbortedRequestIsReportedAsNotRun) {
  auto client = Client();
  ASSERT_TRUE(client->Connect(base::Context::Background()));
  auto out = client->Execute(base::Context::Background(), "skipped", 30);
  ASSERT_TRUE(out.Error);
  EXPECT_EQ(out.Error->Message().rfind("the kernel did not run this code: ", 0), 0u) << out.Error->Message();
  auto next = client->Execute(base::Context::Background(), "y", 30);
  ASSERT_FALSE(next.Error) << next.Error->Message();
  EXPECT_EQ(next.Result->Stdout, "ran y");
}

TEST_F(FakeKernelTest, CancelCloseAndNoConnection) {
  auto client = Client();
  auto none = client->Execute(base::Context::Background(), "x", 1);
  ASSERT_TRUE(none.Error);
  EXPECT_EQ(none.Error->Message(), "not connected to kernel; call jupyter_connect first");

  // Empty scripts accept the connection and then say nothing, one for each of the two Connect
  // calls, so the reads below stay blocked until the test ends them.
  server_.Push(WsScript().Then({}));
  server_.Push(WsScript().Then({}));
  ASSERT_TRUE(client->Connect(base::Context::Background()));
  // The request is read by the server before the cancel or the close: both
  // must end a read in progress. An hour's limit cannot end it first.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A plain bool is enough: the helper thread writes it and the test reads it only after the join.
  bool sent = false;
  std::thread canceller([&, cancel = cancel] {
    sent = server_.WaitForMessages(1, 30s);
    cancel();
  });
  auto out = client->Execute(ctx, "x", 3600);
  canceller.join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(out.Error);
  EXPECT_TRUE(out.Error->Is(base::kCanceled)) << out.Error->Message();

  // Close from another thread ends a running read.
  ASSERT_TRUE(client->Connect(base::Context::Background()));
  std::thread closer([&] {
    // Two, because the count covers both connections and the cancelled execution already sent one
    // request. Waiting for 1 would return at once and could close the channel before the second
    // read began.
    sent = server_.WaitForMessages(2, 30s);
    (void)client->Close();
  });
  out = client->Execute(base::Context::Background(), "x", 3600);
  closer.join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(out.Error);
  EXPECT_EQ(out.Error->Message(), "WebSocket read error: use of closed network connection");
}

TEST_F(FakeKernelTest, RejectedHandshakeKeepsTheTokenOut) {
  server_.Push(WsScript().Reject(403, "forbidden"));
  auto client = Client();
  auto r = client->Connect(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to connect to kernel WebSocket: ", 0), 0u) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("t+/=ok"), std::string::npos);
  // Even the word is barred: the Authorization header reads "token" and then the value, so its
  // absence shows that no part of the header was copied into the error.
  EXPECT_EQ(r.error().Message().find("token"), std::string::npos);
}

}  // namespace
}  // namespace vorlan::tools::notebook
