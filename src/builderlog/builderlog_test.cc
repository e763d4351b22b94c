/*
 * Checks the builder address mapping, the frame decoder and the two stream readers,
 * collectBuildLogs and streamBuildLogFrames. The address and decoder tests compare results with
 * tables of expected values and need no network. Most reader tests push a script on the fixture's
 * route, run a reader against a local server, then compare the returned result, the callbacks'
 * records and the handshake the server saw. A script has to be pushed before the reader that
 * consumes it dials, so a test that runs both readers pushes one for each call.
 */
#include "builderlog/builderlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/testing.h"

namespace vorlan::builderlog {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::vorlan::testing::HttpServer;
using ::vorlan::testing::WsMessage;
using ::vorlan::testing::WsScript;

WsMessage frame(const std::string& json) { return WsMessage::Text(json); }

TEST(BuilderAddressTest, MapsTheBaseURL) {
  struct Case {
    const char* base;
    const char* tag;
    std::string want;
  };
  // The base's path is replaced by /builder, https becomes wss and the other schemes here become
  // ws. Query keys come out sorted, and the base's own parameters survive unless a builder
  // parameter has the same name: "?tag=old&z=1&a=2" with tag "new" keeps a and z but carries
  // tag=new.
  const Case cases[] = {
      {"https://api.example.com:8443/api", "default",
       "wss://api.example.com:8443/builder?projectName=a+b%2Fc&tag=default&teamSlug=acme"},
      {"http://127.0.0.1:9/api/", "t 1", "ws://127.0.0.1:9/builder?projectName=a+b%2Fc&tag=t+1&teamSlug=acme"},
      {"ftp://10.0.0.1/x", "v", "ws://10.0.0.1/builder?projectName=a+b%2Fc&tag=v&teamSlug=acme"},
      {"https://u:p@h/x?tag=old&z=1&a=2", "new",
       "wss://u:p@h/builder?a=2&projectName=a+b%2Fc&tag=new&teamSlug=acme&z=1"},
  };
  for (const Case& c : cases) {
    auto got = builderWebsocketURL(c.base, "acme", "a b/c", c.tag);
    ASSERT_TRUE(got.has_value()) << c.base;
    EXPECT_EQ(*got, c.want) << c.base;
  }
  // The IPv6 literal lacks its closing bracket, so the base cannot be parsed and the result is an
  // error, not an address.
  EXPECT_FALSE(builderWebsocketURL("http://[::1", "t", "p", "x").has_value());
}

TEST(BuilderAddressTest, DesktopTagMapsDefault) {
  // Blank tags and any casing of "default" fall back to the one spelling; other tags, such as "
  // api " below, are only trimmed.
  for (const char* tag : {"", "  ", "default", "DeFault", " default "}) {
    EXPECT_EQ(desktopEnvironmentBuilderTag(tag), "default") << '"' << tag << '"';
  }
  EXPECT_EQ(desktopEnvironmentBuilderTag(" api "), "api");
  // The desktop address passes its tag through the same mapping, so "DEFAULT" reaches the query in
  // lower case.
  EXPECT_EQ(*desktopEnvironmentBuilderWebsocketURL("https://h", "t", "p", "DEFAULT"),
            "wss://h/builder?projectName=p&tag=default&teamSlug=t");
}

TEST(BuilderFrameTest, DecodesTheDataChoiceAndTheEventKind) {
  struct Case {
    const char* json;
    bool ok;
    // Holds no value when the event is absent or null. The frame still decodes, and the readers
    // skip it without ending the stream.
    std::optional<std::string> event;
    std::string text;
  };
  // The text comes from the first key present among data, response and payload, in that order.
  // Presence decides, not type: with "data":null beside "payload":"p" the search stops at data and
  // the text is empty. Event names keep their case, and trailing characters after the object are
  // accepted only if they are blank.
  const Case cases[] = {
      {R"({"event":"output","data":"d","payload":"p"})", true, "output", "d"},
      {R"({"event":"output","payload":"p"})", true, "output", "p"},
      {R"({"event":"output","response":"r","payload":"p"})", true, "output", "r"},
      {R"({"event":"output","data":null,"payload":"p"})", true, "output", ""},
      {R"({"event":"output","data":{"line":"x"}})", true, "output", ""},
      {R"({"event":"End"})", true, "End", ""},
      {R"({"event":null,"data":"x"})", true, std::nullopt, "x"},
      {R"({"data":"x","other":1})", true, std::nullopt, "x"},
      {"null", true, std::nullopt, ""},
      {R"({"event":7})", false, std::nullopt, ""},
      {R"(["output"])", false, std::nullopt, ""},
      {R"({"event":"output")", false, std::nullopt, ""},
      // the form the builder writes for output lines, and its near misses
      {R"({"event":"output","data":"Step 1/4 : RUN a\tb\n"})", true, "output", "Step 1/4 : RUN a\tb\n"},
      {R"({"event":"output","data":"\u00e9\"\\\/"})", true, "output", "\xC3\xA9\"\\/"},
      {R"({"event":"output","data":"x","data":"y"})", true, "output", "y"},
      {R"({"event":"output","data":"x"} )", true, "output", "x"},
      {R"({"event":"output","data":"x"}})", false, std::nullopt, ""},
      {R"({"event":"output","data":"x)", false, std::nullopt, ""},
      {"{\"event\":\"output\",\"data\":\"a\xC3\"}", true, "output", "a\xEF\xBF\xBD"},
      {"{\"event\":\"output\",\"data\":\"a\x01\"}", false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto got = DecodeBuilderFrame(c.json);
    ASSERT_EQ(got.has_value(), c.ok) << c.json;
    // A rejected frame holds no BuilderFrame, so the comparisons below would read a missing value.
    if (!c.ok) continue;
    EXPECT_EQ(got->event, c.event) << c.json;
    EXPECT_EQ(got->text, c.text) << c.json;
  }
  // The readers hand this text on unchanged as their own error, which the "bad frame" case further
  // down relies on.
  EXPECT_EQ(DecodeBuilderFrame(R"({"event":7})").error().Message(),
            "json: cannot unmarshal number into Go struct field BuilderFrame.event of type string");
}

// Keeps what a reader reports through its callbacks. Both callbacks capture this object's address,
// so it must stay in place until the reader returns.
struct Recorded {
  std::vector<std::string> lines;
  std::vector<int> ends;
  LineCallback line() {
    return [this](const std::string& tag, const std::string& text) {
      EXPECT_EQ(tag, "api");
      lines.push_back(text);
    };
  }
  EndCallback end() {
    // Keeps only the code: 0 after an end frame and 1 after an error frame. A stream that stops in
    // another way leaves the list empty.
    return [this](const std::string&, int code) { ends.push_back(code); };
  }
};

// The route's initialiser calls the server, so server has to be declared before route. The route
// is registered during construction, before SetUp starts the server.
class BuilderStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start().has_value()); }
  // The address mapping replaces the "/api" path, so the dial lands on the route at /builder. The
  // space in the project name makes the query encoding visible in the recorded handshake.
  StreamTarget target(std::string token = "tok") const {
    return StreamTarget{server.url() + "/api", std::move(token), "acme", "my app", "api"};
  }
  HttpServer server;
  ::vorlan::testing::WsRoute route = server.WebSocket("/builder");
};

TEST_F(BuilderStreamTest, ToolReaderCollectsUntilEndWithCredentials) {
  // The script mixes frames that count with frames to be passed over: unknown events, an empty
  // output and "OUTPUT", which does not match because event names are compared exactly. The frame
  // after end must not show up anywhere, since the reader returns at end.
  route.Push(WsScript().Greet({frame(R"({"event":"ready"})"), frame(R"({"event":"initialize"})"),
                               frame(R"({"event":"output","data":"step 1\n"})"),
                               frame(R"({"event":"status","data":"building"})"),
                               frame(R"({"event":"status","data":"  "})"),
                               frame(R"({"event":"output","data":""})"), frame(R"({"event":"OUTPUT","data":"x"})"),
                               frame(R"({"event":"output","payload":"step 2\n"})"), frame(R"({"event":"end"})"),
                               frame(R"({"event":"output","data":"after end"})")}));
  Recorded rec;
  CollectedLogs logs = collectBuildLogs(base::Context::Background(), target(), rec.line(), rec.end());
  // The message is evaluated only if the expectation fails, which is when err does hold a value.
  EXPECT_FALSE(logs.err) << logs.err->Message();
  EXPECT_THAT(logs.outputs, ElementsAre("step 1\n", "step 2\n"));
  EXPECT_THAT(logs.statuses, ElementsAre("building", "  "));
  // Lines arrive in stream order with both kinds interleaved. The tool reader drops only empty
  // statuses, so the two-space one is kept and its line ends in three spaces.
  EXPECT_THAT(rec.lines, ElementsAre("step 1\n", "Status: building", "Status:   ", "step 2\n"));
  EXPECT_THAT(rec.ends, ElementsAre(0));
  // The server notices the close on its own time, so wait for it before reading what the
  // connection received.
  ASSERT_TRUE(route.WaitForEnded(1, 5s)) << "the reader closes its connection";
  auto seen = route.Connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].handshake.target, "/builder?projectName=my+app&tag=api&teamSlug=acme");
  EXPECT_EQ(seen[0].handshake.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].handshake.Header("Cookie"), "auth=tok");
  EXPECT_THAT(seen[0].received, IsEmpty()) << "the stream is read-only";
}

// Every ending of both readers over one script each.
TEST_F(BuilderStreamTest, EndingsOfBothReaders) {
  // One script with the outcome expected from each reader. The script is a function because each
  // case is served twice and each reader needs a fresh one.
  struct Case {
    const char* name;
    std::function<WsScript()> script;
    std::string toolErr;  // "" for none
    std::vector<std::string> toolLines;
    std::vector<int> toolEnds;
    std::string desktopWord;
    std::string desktopErr;
  };
  auto out = [] { return frame(R"({"event":"output","data":"line"})"); };
  // The readers differ on closes: 1000, 1001 and 1005 are a normal end for the desktop reader,
  // while the tool reader counts only an end frame as success and reports any close as an error.
  // They also differ on error text: " boom " stays as sent in the tool reader and is trimmed to
  // "boom" in the desktop one.
  const Case cases[] = {
      {"error frame", [&] { return WsScript().Greet({out(), frame(R"({"event":"error","data":" boom "})")}); },
       " boom ", {"line", "Error:  boom "}, {1}, "error", "boom"},
      {"empty error", [&] { return WsScript().Greet({frame(R"({"event":"error","data":""})")}); },
       "builder returned an error", {"Error: builder returned an error"}, {1}, "error", "builder stream error"},
      {"close 1000", [&] { return WsScript().Greet({out()}).Close(1000); }, "websocket: close 1000", {"line"}, {},
       "end", ""},
      {"close 1001", [&] { return WsScript().Greet({out()}).Close(1001, "away"); }, "websocket: close 1001: away",
       {"line"}, {}, "end", ""},
      {"close 1005", [&] { return WsScript().Greet({out()}).Close(1005); }, "websocket: close 1005", {"line"}, {},
       "end", ""},
      {"close 1011", [&] { return WsScript().Greet({out()}).Close(1011); }, "websocket: close 1011", {"line"}, {},
       "error", "websocket: close 1011"},
      {"drop", [&] { return WsScript().Greet({out()}).Drop(); }, "unexpected EOF", {"line"}, {}, "error",
       "unexpected EOF"},
      {"bad frame", [&] { return WsScript().Greet({out(), frame(R"({"event":3})")}); },
       "json: cannot unmarshal number into Go struct field BuilderFrame.event of type string", {"line"}, {}, "error",
       "json: cannot unmarshal number into Go struct field BuilderFrame.event of type string"},
      {"rejected", [&] { return WsScript().Reject(403, "no"); },
       "expected handshake response status code 101 but got 403", {}, {}, "error",
       "expected handshake response status code 101 but got 403"},
  };
  for (const Case& c : cases) {
    route.Push(c.script());
    Recorded rec;
    CollectedLogs logs = collectBuildLogs(base::Context::Background(), target(), rec.line(), rec.end());
    ASSERT_TRUE(logs.err.has_value()) << c.name;
    EXPECT_EQ(logs.err->Message(), c.toolErr) << c.name;
    EXPECT_EQ(rec.lines, c.toolLines) << c.name;
    EXPECT_EQ(rec.ends, c.toolEnds) << c.name;

    // The tool reader's connection used up the first script.
    route.Push(c.script());
    std::vector<std::string> frames;
    StreamOutcome got = streamBuildLogFrames(base::Context::Background(), target(),
                                             [&](std::string_view kind, const std::string& o, const std::string& s) {
                                               frames.push_back(std::string(kind) + ":" + o + s);
                                             });
    EXPECT_EQ(got.word, c.desktopWord) << c.name;
    EXPECT_EQ(got.err ? got.err->Message() : "", c.desktopErr) << c.name;
  }
}

TEST_F(BuilderStreamTest, DesktopReaderSkipsBlankStatusAndSendsNoCredentialsWithoutAToken) {
  // Trimming only decides whether a status is blank. The two-space status is dropped, while " up "
  // is delivered with its spaces.
  route.Push(WsScript().Greet({frame(R"({"event":"status","data":"  "})"), frame(R"({"event":"status","data":" up "})"),
                               frame(R"({"event":"output","data":"o"})"), frame(R"({"event":"end"})")}));
  std::vector<std::string> frames;
  StreamOutcome got =
      streamBuildLogFrames(base::Context::Background(), target("  "),
                           [&](std::string_view kind, const std::string& o, const std::string& s) {
                             // Output text comes in the second argument and status text in the
                             // third, so the separators show which one was filled.
                             frames.push_back(std::string(kind) + "|" + o + "|" + s);
                           });
  EXPECT_EQ(got.word, "end");
  EXPECT_THAT(frames, ElementsAre("status|| up ", "output|o|"));
  auto seen = route.Connections();
  ASSERT_EQ(seen.size(), 1u);
  // A token of two spaces is trimmed to nothing, and the dial then goes ahead without either
  // credential header.
  EXPECT_FALSE(seen[0].handshake.headers.Has("Authorization"));
  EXPECT_FALSE(seen[0].handshake.headers.Has("Cookie"));
  EXPECT_EQ(seen[0].handshake.Query("tag"), "api");
}

TEST_F(BuilderStreamTest, ToolReaderWithoutTokenDialsNothing) {
  Recorded rec;
  // A blank token ends the call before any address is built, so no script is pushed and the server
  // must see no connection.
  CollectedLogs logs = collectBuildLogs(base::Context::Background(), target(" "), rec.line(), rec.end());
  ASSERT_TRUE(logs.err);
  EXPECT_EQ(logs.err->Message(), "missing auth token: please run vorlan login");
  EXPECT_THAT(route.Connections(), IsEmpty());
}

// Credentials never go in the clear off the machine: "ws" only to loopback.
TEST(BuilderStreamRefusalTest, UnencryptedNonLoopbackHostsAreNeverDialled) {
  // Both schemes map to ws, and the host is not loopback. The refusal comes before the dial, so
  // nothing has to listen at this address and the callbacks can be null.
  for (const char* base : {"http://10.0.0.1:9", "ftp://10.0.0.1:9"}) {
    StreamTarget t{base, "tok", "acme", "p", "api"};
    CollectedLogs logs = collectBuildLogs(base::Context::Background(), t, nullptr, nullptr);
    ASSERT_TRUE(logs.err) << base;
    EXPECT_EQ(logs.err->Message(), R"(refusing unencrypted websocket to non-loopback host "10.0.0.1")") << base;
    StreamOutcome d = streamBuildLogFrames(base::Context::Background(), t, nullptr);
    EXPECT_EQ(d.word, "error") << base;
    EXPECT_EQ(d.err ? d.err->Message() : "", R"(refusing unencrypted websocket to non-loopback host "10.0.0.1")");
  }
}

TEST_F(BuilderStreamTest, CancelWhileWaitingEndsPromptly) {
  // The script sends one frame and then leaves the stream open, so the reader is blocked in a read
  // when the cancel arrives.
  for (bool desktop : {false, true}) {
    route.Push(WsScript().Greet({frame(R"({"event":"output","data":"one"})")}));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([&, cancel = cancel] {
      // The route counts connections over both passes, so the second pass waits for two. The pause
      // that follows gives the frame time to arrive, because the tool reader's outputs are
      // expected to hold it.
      route.WaitForConnections(desktop ? 2 : 1, 5s);
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    if (!desktop) {
      Recorded rec;
      CollectedLogs logs = collectBuildLogs(ctx, target(), rec.line(), rec.end());
      ASSERT_TRUE(logs.err);
      // The cancel breaks the connection, but the tool reader reports the context's error in place
      // of the read failure. The end callback stays silent, as no end or error frame came.
      EXPECT_EQ(logs.err->Message(), "context canceled");
      EXPECT_THAT(logs.outputs, ElementsAre("one"));
      EXPECT_THAT(rec.ends, IsEmpty());
    } else {
      StreamOutcome got = streamBuildLogFrames(ctx, target(), nullptr);
      EXPECT_EQ(got.word, "cancelled");
      EXPECT_FALSE(got.err);
    }
    // The server keeps the stream open: the cap only bounds that wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // The thread refers to this pass's loop variable and to the route, so it has to finish before
    // the pass does.
    canceller.join();
  }
  EXPECT_TRUE(route.WaitForEnded(2, 5s));
}

// tinyproxy, configured by the test, tunnels the stream: its log shows the
// CONNECT to the builder.
TEST_F(BuilderStreamTest, DialsThroughTheProxyTheEnvironmentNames) {
  namespace fs = std::filesystem;
  const vorlan::testing::TempDir tmp("builderlog-proxy");
  const std::string& dir = tmp.Str();
  // Starting and stopping a server yields a port number to write into the proxy's configuration.
  HttpServer portProbe;
  ASSERT_TRUE(portProbe.Start().has_value());
  const int port = portProbe.port();
  portProbe.Stop();
  const std::string log = dir + "/tinyproxy.log";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the fork.
  std::ofstream(dir + "/tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << log
                                         << "\"\nLogLevel Connect\nMaxClients 4\n";
  pid_t pid = ::fork();
  // execlp returns only on failure. The child then leaves through _exit, which skips the exit
  // handlers and buffered output it inherited from the test process.
  if (pid == 0) {
    ::execlp("tinyproxy", "tinyproxy", "-d", "-c", (dir + "/tinyproxy.conf").c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Waiting for the child reaps it and means the proxy has stopped writing before its log is read.
  auto stopProxy = [&] {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  // Wait until it listens.
  bool up = false;
  // Up to 200 tries with 25 ms between them give the proxy about five seconds. Each try uses a new
  // socket, since one whose connect failed cannot portably be reused.
  for (int i = 0; i < 200 && !up; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!up) std::this_thread::sleep_for(25ms);
  }
  const char* saved = std::getenv("http_proxy");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  route.Push(WsScript().Greet({frame(R"({"event":"output","data":"via proxy"})"), frame(R"({"event":"end"})")}));
  CollectedLogs logs = collectBuildLogs(base::Context::Background(), target(), nullptr, nullptr);
  // Other tests share this process, so the variable goes back to its earlier value, or is removed
  // if it was not set.
  if (old) {
    ::setenv("http_proxy", old->c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  stopProxy();
  // The checks wait until the proxy is stopped and the environment restored, so a failure here
  // leaves neither behind.
  EXPECT_TRUE(up) << "tinyproxy did not start";
  EXPECT_FALSE(logs.err) << logs.err->Message();
  EXPECT_THAT(logs.outputs, ElementsAre("via proxy"));
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // The lines arriving would not prove the route they took. The log has to show a CONNECT and the
  // test server's address.
  EXPECT_NE(text.str().find("CONNECT"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find(server.address()), std::string::npos) << text.str();
}

}  // namespace
}  // namespace vorlan::builderlog
