/*
 * Starts a scripted fake language server as a real child process and checks the start, the choice
 * of transport, the error texts and the shutdown. Tests build a ClientConfig through the fixture,
 * pass it to StartServerProcess, then either wrap the returned stream in a Connection and send a
 * request, or inspect the error. The fake names the transport it answered over, so the choice is
 * seen from the server's side and not only from the log. Process checks come after the stream is
 * closed or the start has failed, since a live server would still count as a child.
 */
#include "lsp/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "lsp/connection.h"
#include "lsp/fake_server_test.h"

namespace vorlan::lsp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::ProcessGone;

// True when this test program has no child left, running or unreaped.
bool NoChildren() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// Each test gets its own script folder and logger, but the cases looped over inside one test share
// both.
class TransportTest : public ::testing::Test {
 protected:
  // The interpreter is the command and the script its first argument, so the flags after it reach
  // the script itself. PortPattern and PortTimeout stay at their defaults, and tests that depend
  // on them set them afterwards.
  ClientConfig Fake(std::string transport, std::vector<std::string> flags) {
    ClientConfig c;
    c.Command = testing::PythonPath();
    c.Args = {dir_.Script()};
    for (auto& f : flags) c.Args.push_back(std::move(f));
    c.WorkDir = dir_.Dir();
    c.TransportType = std::move(transport);
    return c;
  }

  // The transport the fake answered "echo" over.
  std::string EchoTransport(ServerProcess& sp) {
    // Takes the stream out of sp, so this works once per started server; sp.pid stays readable
    // afterwards. The connection is closed before returning, which is why callers can check
    // straight away that the process is gone.
    auto conn = Connection::Open(base::Context::Background(), std::move(sp.stream), logger_);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto r = conn->Request(ctx, "echo", base::Json{{"n", 1}});
    cancel();
    (void)conn->Close();
    // A failed request comes back as text that matches neither "tcp" nor "stdio", so the caller's
    // comparison fails and shows the cause.
    if (!r) return "error: " + r.error().Message();
    return (*r)["transport"].get<std::string>();
  }

  // Matches the whole message, not a part. The logger lives for the whole test, so in a loop a hit
  // may come from an earlier case, while a miss after the loop covers every case.
  bool Logged(std::string_view message) const {
    for (const auto& e : logger_->Entries()) {
      if (e.message == message) return true;
    }
    return false;
  }

  // Holds the script and is the child's working folder, so it is a member: it outlives the
  // streams, which are locals of the test bodies.
  testing::FakeServerDir dir_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(TransportTest, ChoosesTheTransportFromTheTrimmedLowerCasedSetting) {
  struct Case {
    std::string transport;
    std::string want;
  } cases[] = {{" TCP ", "tcp"}, {"auto", "tcp"}, {"", "tcp"}, {"stdio", "stdio"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    // The stdio case is told never to announce, while the other three announce at once and must
    // all end on TCP, the empty setting included because it means auto.
    auto config = Fake(c.transport, {"--announce", c.want == "stdio" ? "never" : "now"});
    // An announcement made at once still comes after the interpreter starts, which on a
    // loaded machine can take longer than auto's default wait.
    config.PortTimeout = 20s;
    auto sp = StartServerProcess(base::Context::Background(), config, logger_);
    ASSERT_TRUE(sp) << sp.error().Message();
    EXPECT_GT(sp->pid, 0);
    EXPECT_EQ(EchoTransport(*sp), c.want);
  }
}

TEST_F(TransportTest, RefusesABlankCommandAndAnUnknownTransport) {
  ClientConfig blank;
  blank.Command = "  ";
  auto r = StartServerProcess(base::Context::Background(), blank, logger_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "lsp command is required");

  // Uses the fake's valid command, so the transport name is the only thing left to refuse.
  auto pipe = StartServerProcess(base::Context::Background(), Fake("pipe", {}), logger_);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().Message(), "unsupported lsp transport: \"pipe\"");

  ClientConfig missing;
  missing.Command = "vorlan-no-such-language-server";
  // TransportType is empty here, so the failed launch is reported through the auto path.
  auto m = StartServerProcess(base::Context::Background(), missing, logger_);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Message(),
              StartsWith("failed to start process: exec: \"vorlan-no-such-language-server\""));
}

TEST_F(TransportTest, AutoSwitchesToAPortAnnouncedAtOnceAndLogsIt) {
  auto config = Fake("auto", {"--announce", "now"});
  config.PortTimeout = 20s;
  auto sp = StartServerProcess(base::Context::Background(), config, logger_);
  ASSERT_TRUE(sp) << sp.error().Message();
  const int pid = sp->pid;
  EXPECT_EQ(EchoTransport(*sp), "tcp");
  EXPECT_TRUE(Logged("LSP server announced TCP port, switching to TCP transport"));
  bool connected = false;
  for (const auto& e : logger_->Entries()) {
    if (e.message == "Connected to LSP TCP server") {
      connected = true;
      EXPECT_EQ(e.level, LogLevel::Info);
      EXPECT_EQ(e.Field("pid"), std::to_string(pid));
      EXPECT_EQ(e.Field("command"), testing::PythonPath());
      EXPECT_FALSE(e.Field("port").empty());
    }
  }
  EXPECT_TRUE(connected);
  // EchoTransport has closed the connection by now, so the process must have ended even though the
  // protocol ran over the socket and not its pipes.
  EXPECT_TRUE(ProcessGone(pid));
}

TEST_F(TransportTest, AutoStaysOnTheStandardStreamsWithoutAPortInTime) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string pattern;
  } cases[] = {
      {"late", {"--announce", "late"}, ""},
      {"never", {"--announce", "never"}, ""},
      {"not decimal", {"--announce", "abc"}, ""},
      {"pattern without group", {"--announce", "now"}, "listening on port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // PortTimeout stays zero, so auto's 500 ms default decides what counts as late.
    auto config = Fake("auto", c.flags);
    // An empty pattern selects the default one. "listening on port" has no capture group, so even
    // a matching line yields no port number.
    config.PortPattern = c.pattern;
    auto sp = StartServerProcess(base::Context::Background(), config, logger_);
    ASSERT_TRUE(sp) << sp.error().Message();
    EXPECT_EQ(EchoTransport(*sp), "stdio");
    EXPECT_TRUE(Logged("No TCP port announcement, using stdio transport"));
  }
  // Checked once after the loop, so a switch in any of the four cases would fail it.
  EXPECT_FALSE(Logged("LSP server announced TCP port, switching to TCP transport"));
}

TEST_F(TransportTest, TcpWithoutAPortTimesOutAndKillsTheServer) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string pattern;
    std::string pattern_shown;
  } cases[] = {
      {"never", {"--announce", "never"}, "", R"(port \[(\d+)\])"},
      {"not decimal", {"--announce", "abc"}, "", R"(port \[(\d+)\])"},
      {"pattern without group", {"--announce", "now"}, "listening on port", "listening on port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Fake("tcp", c.flags);
    config.PortPattern = c.pattern;
    // Replaces the 30 s default for tcp, so the three cases wait about 2 s in total.
    config.PortTimeout = 700ms;
    auto sp = StartServerProcess(base::Context::Background(), config, logger_);
    ASSERT_FALSE(sp);
    // The message shows the pattern in effect: the default text when the config left it empty,
    // otherwise the configured one.
    EXPECT_EQ(sp.error().Message(),
              "timeout waiting for LSP server to announce port (pattern: " + c.pattern_shown + ")");
    // waitpid gives 0 for a running child and a pid for an unreaped one, so this passes only if
    // the failed start both killed the server and collected its exit.
    EXPECT_TRUE(NoChildren());
  }
}

TEST_F(TransportTest, AnAnnouncedPortThatRefusesFailsTheStartAndKillsTheServer) {
  for (const char* transport : {"auto", "tcp"}) {
    SCOPED_TRACE(transport);
    auto config = Fake(transport, {"--announce", "refused"});
    config.PortTimeout = 20s;
    auto sp = StartServerProcess(base::Context::Background(), config, logger_);
    ASSERT_FALSE(sp);
    // Once a port has been announced, auto is committed to it: a refused connection fails the
    // start instead of falling back to the standard streams.
    EXPECT_THAT(sp.error().Message(),
                StartsWith("failed to connect to LSP server on port 1: dial tcp "));
    EXPECT_THAT(sp.error().Message(), HasSubstr("connection refused"));
    EXPECT_TRUE(NoChildren());
  }
}

TEST_F(TransportTest, TcpGivesUpWhenTheCallerCancels) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cancel function is copied into the thread, which fires it 200 ms in, far below tcp's 30 s
  // default wait. The error can therefore only be the cancellation and not the timeout.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto sp = StartServerProcess(ctx, Fake("tcp", {"--announce", "never"}), logger_);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a joinable std::thread terminates the program.
  canceller.join();
  ASSERT_FALSE(sp);
  EXPECT_EQ(sp.error().Message(), "context cancelled waiting for port: context canceled");
  // The cause must stay recognisable through the added message text, so callers can tell a
  // cancellation from a failed start.
  EXPECT_TRUE(sp.error().Is(base::kCanceled));
  EXPECT_TRUE(NoChildren());
}

TEST_F(TransportTest, AnInvalidPortPatternFailsThatStartOnly) {
  for (const char* transport : {"auto", "tcp"}) {
    auto config = Fake(transport, {"--announce", "now"});
    // The bracket is never closed, so the pattern does not compile as a regular expression. Auto
    // must report that too and not carry on over stdio.
    config.PortPattern = "port [(";
    auto sp = StartServerProcess(base::Context::Background(), config, logger_);
    ASSERT_FALSE(sp);
    EXPECT_THAT(sp.error().Message(), StartsWith("invalid lsp port pattern \"port [(\""));
  }
}

TEST_F(TransportTest, AFloodingServerNeverBlocksOnItsStandardError) {
  for (const char* transport : {"stdio", "auto"}) {
    SCOPED_TRACE(transport);
    auto sp =
        StartServerProcess(base::Context::Background(), Fake(transport, {"--flood"}), logger_);
    ASSERT_TRUE(sp) << sp.error().Message();
    // An answer proves that standard error is still being drained: a child writing to a full pipe
    // would block and never reach the request.
    EXPECT_EQ(EchoTransport(*sp), "stdio");
  }
  // The standard-stream reader logs chunks of at most 4096 bytes.
  size_t chunks = 0;
  for (const auto& e : logger_->Entries()) {
    if (e.message != "LSP stderr") continue;
    ++chunks;
    EXPECT_EQ(e.Field("command"), testing::PythonPath());
  }
  EXPECT_GT(chunks, 0u);
}

// Waiting for a port reads standard error line by line with a length limit, so the flood ends the
// start with an error before the announcement is reached. Stdio and auto accept the same flood.
TEST_F(TransportTest, TcpReportsAStderrLineTooLongBeforeAPort) {
  auto sp = StartServerProcess(base::Context::Background(),
                               Fake("tcp", {"--flood", "--announce", "now"}), logger_);
  ASSERT_FALSE(sp);
  EXPECT_EQ(sp.error().Message(), "stderr scanner error: bufio.Scanner: token too long");
}

TEST_F(TransportTest, CloseKillsAServerThatIgnoresEndOfInputAndKeepsItsResult) {
  auto sp =
      StartServerProcess(base::Context::Background(), Fake("stdio", {"--ignore-eof"}), logger_);
  ASSERT_TRUE(sp) << sp.error().Message();
  const auto begin = std::chrono::steady_clock::now();
  auto first = sp->stream->Close();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(first) << first.error().Message();  // the killed exit is not reported
  // Slightly under the 5 s grace to allow for timing differences, yet long enough to show that
  // Close waited before killing.
  EXPECT_GE(took, 4500ms);
  // The server would ignore end of input for ever: the cap only bounds that.
  EXPECT_LT(took, 60s);
  EXPECT_TRUE(ProcessGone(sp->pid));

  const auto again = std::chrono::steady_clock::now();
  auto second = sp->stream->Close();
  // Below the 5 s grace a second wait would take again.
  EXPECT_LT(std::chrono::steady_clock::now() - again, 4s);
  EXPECT_EQ(second.has_value(), first.has_value());
}

TEST_F(TransportTest, CloseReportsAFailingExit) {
  auto sp = StartServerProcess(base::Context::Background(), Fake("stdio", {}), logger_);
  ASSERT_TRUE(sp) << sp.error().Message();
  auto conn = Connection::Open(base::Context::Background(), std::move(sp->stream), logger_);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  // The fake exits with status 3 instead of answering, so the request fails, and the status itself
  // surfaces only from Close.
  auto r = conn->Request(ctx, "die");
  cancel();
  EXPECT_FALSE(r);
  auto closed = conn->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "exit status 3");
}

TEST_F(TransportTest, EnvironmentIsInheritedAndExtended) {
  const std::string our_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  struct Case {
    std::string name;
    std::optional<std::map<std::string, std::string>> env;
    std::string want_path;
    std::string want_extra;
  } cases[] = {
      {"absent", std::nullopt, our_path, ""},
      {"present but empty", std::map<std::string, std::string>{}, our_path, ""},
      {"PATH replaced",
       std::map<std::string, std::string>{{"PATH", "/opt/vorlan-test/bin:/usr/bin"}},
       "/opt/vorlan-test/bin:/usr/bin", ""},
      {"added", std::map<std::string, std::string>{{"VORLAN_LSP_TEST", "a=b"}}, our_path,
       "VORLAN_LSP_TEST=a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Fake("stdio", {});
    config.Environment = c.env;
    auto sp = StartServerProcess(base::Context::Background(), config, logger_);
    ASSERT_TRUE(sp) << sp.error().Message();
    auto conn = Connection::Open(base::Context::Background(), std::move(sp->stream), logger_);
    auto r = conn->Request(base::Context::Background(), "env");
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> paths;
    // Starts true when the case expects no extra entry, so the final check then passes by itself.
    bool extra = c.want_extra.empty();
    for (const auto& e : *r) {
      auto entry = e.get<std::string>();
      // Collects every PATH entry, not just the first, so the one-element comparison below also
      // fails if a replacement were appended beside the inherited value.
      if (entry.rfind("PATH=", 0) == 0) paths.push_back(entry.substr(5));
      if (entry == c.want_extra) extra = true;
    }
    EXPECT_EQ(paths, std::vector<std::string>{c.want_path});
    EXPECT_TRUE(extra);
    (void)conn->Close();
  }
}

// The fallback of 500 ms equals none of the valid results, so a wrongly rejected text shows up.
// "0" needs no unit but "2" does, and "1.s5" fails because its trailing 5 has none.
TEST(ParseDurationOrTest, ReadsGoDurationsElseTheFallback) {
  const base::Duration fallback = 500ms;
  struct Case {
    std::string text;
    base::Duration want;
  } cases[] = {
      {"2s", 2s},         {"1500ms", 1500ms}, {"1m30s", 90s},  {"1.5h", 90min},    {"250us", 250us},
      {"-1s", -1s},       {"0", 0s},          {"2", fallback}, {"soon", fallback}, {"", fallback},
      {"1.s5", fallback}, {"5 s", fallback},  {"s", fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDurationOr(c.text, fallback), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vorlan::lsp
