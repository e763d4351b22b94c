#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/app/envelope.h"
#include "desktop/app/on_the_go_test_support.h"
#include "testing/temp_dir.h"

namespace vorlan::desktop::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(OnTheGoAddressTest, BuildsTheMobileControlAddress) {
  struct Case {
    std::string base;
    std::string want;  // "" when the build fails
    std::string error;
  };
  const Case cases[] = {
      {"https://svc.example/api/", "wss://svc.example/mobile/control/ws?token=T", ""},
      {"http://svc.example:8080/base/api", "ws://svc.example:8080/base/mobile/control/ws?token=T", ""},
      {"https://svc.example/apis", "wss://svc.example/apis/mobile/control/ws?token=T", ""},
      {"https://svc.example/base?x=1", "wss://svc.example/base/mobile/control/ws?token=T&x=1", ""},
      {"wss://svc.example", "wss://svc.example/mobile/control/ws?token=T", ""},
      // An earlier token in the base is replaced, never repeated.
      {" https://svc.example//?token=old&a=b ", "wss://svc.example/mobile/control/ws?a=b&token=T", ""},
      {"   ", "", "api base URL is required"},
      {"ftp://svc.example/api", "", "unsupported api base URL scheme \"ftp\""},
      {"https:///api", "", "api base URL host is required"},
      {"http://[::1/api", "", "parse api base URL: "},
  };
  for (const auto& c : cases) {
    auto got = buildOnTheGoWebSocketURL(c.base, "T");
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.base;
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error)) << c.base;
    } else {
      ASSERT_TRUE(got) << c.base << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.base;
    }
  }
  // The token is query-escaped.
  EXPECT_EQ(buildOnTheGoWebSocketURL("https://h", "a b&c").value(), "wss://h/mobile/control/ws?token=a+b%26c");
}

TEST(OnTheGoAddressTest, BackoffDoublesUpToThirtySeconds) {
  std::vector<int64_t> waits;
  base::Duration d = base::Duration::zero();
  for (int i = 0; i < 8; ++i) {
    d = nextOnTheGoBackoff(d);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  EXPECT_THAT(waits, ElementsAre(1, 2, 4, 8, 16, 30, 30, 30));
  EXPECT_EQ(nextOnTheGoBackoff(-std::chrono::seconds(5)), std::chrono::seconds(1));
}

TEST(OnTheGoAddressTest, ErrorTextsLoseTheToken) {
  const std::string token = "s3cr3t/+=";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"dial wss://h/mobile/control/ws?token=s3cr3t%2F%2B%3D&x=1: refused",
       "dial wss://h/mobile/control/ws?token=REDACTED&x=1: refused"},
      {"bad token s3cr3t/+= seen", "bad token REDACTED seen"},
      {"GET /ws?token=other-value HTTP/1.1", "GET /ws?token=REDACTED HTTP/1.1"},
      {"\"ws://h/?a=1&token=zz\"", "\"ws://h/?a=1&token=REDACTED\""},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactOnTheGoSecrets(c.in, token), c.want) << c.in;
}

class OnTheGoLinkTest : public OnTheGoRig {
 protected:
  // Waits until the n-th attempt failed and its back-off wait is armed.
  void WaitForBackoff(size_t failures) {
    ASSERT_TRUE(OnTheGoEventually([&] {
      size_t n = 0;
      for (const auto& m : LogMessages()) n += m.rfind("error: ", 0) == 0 ? 1 : 0;
      return n >= failures;
    })) << failures;
    ASSERT_TRUE(clock_->WaitForTimers(1, kOnTheGoPatience));
  }
  // The armed wait lasts exactly d: just before it nothing dials, at it
  // the next attempt comes.
  void ExpectWait(base::Duration d) {
    const size_t before = relay_.DesktopConnections();
    clock_->Advance(d - 1ms);
    EXPECT_EQ(clock_->PendingTimers(), 1u);
    EXPECT_EQ(relay_.DesktopConnections(), before);
    clock_->Advance(1ms);
    EXPECT_TRUE(relay_.desktop.WaitForConnections(before + 1, kOnTheGoPatience));
  }
};

TEST_F(OnTheGoLinkTest, AddressesThatMustNotBeDialledFailTheAttempt) {
  struct Case {
    std::string base, error;
  };
  const Case cases[] = {
      {"ftp://svc.example", "unsupported api base URL scheme \"ftp\""},
      {"https://", "api base URL host is required"},
      {"http://10.0.0.1", "refusing unencrypted websocket to non-loopback host \"10.0.0.1\""},
  };
  for (const auto& c : cases) {
    Restart();
    Prepare();
    app_->apiBaseURLOverride = c.base;
    app_->startOnTheGoListener();
    ASSERT_TRUE(WaitForLog("error: " + c.error)) << c.base;
    OnTheGoStatus st = app_->GetOnTheGoStatus();
    EXPECT_EQ(st.LastError, c.error);
    EXPECT_EQ(st.LastEvent, "error");
    EXPECT_TRUE(st.ConnectedAt.empty());
    app_->stopOnTheGoListenerForShutdown();
  }
  EXPECT_EQ(relay_.DesktopConnections(), 0u);
}

// Refused three times, then up a long while and dropped, then refused
// again: the waits never start over.
TEST_F(OnTheGoLinkTest, BackoffGrowsForTheListenersWholeLife) {
  for (int i = 0; i < 3; ++i) relay_.Reject(403, "no");
  relay_.Accept();
  for (int i = 0; i < 5; ++i) relay_.Reject(403, "no");
  app_->startOnTheGoListener();
  app_->startOnTheGoListener();  // a second start changes nothing
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"starting"});

  ASSERT_TRUE(relay_.desktop.WaitForConnections(1, kOnTheGoPatience));
  WaitForBackoff(1);
  EXPECT_THAT(app_->GetOnTheGoStatus().LastError,
              HasSubstr("connect Ru dor Ed: expected handshake response status code 101 but got 403"));
  ExpectWait(1s);
  WaitForBackoff(2);
  ExpectWait(2s);
  WaitForBackoff(3);
  ExpectWait(4s);
  ASSERT_TRUE(WaitConnected());
  clock_->Advance(std::chrono::hours(5));
  relay_.desktop.DropConnection(3);
  WaitForBackoff(4);
  ExpectWait(8s);
  WaitForBackoff(5);
  ExpectWait(16s);
  WaitForBackoff(6);
  ExpectWait(30s);
  WaitForBackoff(7);
  ExpectWait(30s);
  WaitForBackoff(8);

  // The service's address with its token was asked for, and no status,
  // event or log line of all this holds the token.
  EXPECT_THAT(relay_.desktop.Connections()[0].handshake.target, HasSubstr(std::string("token=") + kToken));
  OnTheGoStatus st = app_->GetOnTheGoStatus();
  EXPECT_THAT(base::DumpJSON(ToJSON(st)), Not(HasSubstr(kToken)));
  for (const auto& e : EventsNamed(events::kOnTheGoStatus)) EXPECT_THAT(e.payload.dump(), Not(HasSubstr(kToken)));
  for (const auto& l : shell_->Logs()) EXPECT_THAT(l.message, Not(HasSubstr(kToken)));
}

TEST_F(OnTheGoLinkTest, StatusFollowsAConnectionThatTheServiceCloses) {
  relay_.desktop.Push(testing::WsScript().Then({}).Then({}).Close(1000));
  EXPECT_TRUE(app_->GetOnTheGoStatus().ConnectedAt.empty());
  EXPECT_FALSE(ToJSON(app_->GetOnTheGoStatus()).contains("connected_at"));
  EXPECT_FALSE(ToJSON(app_->GetOnTheGoStatus()).contains("logs"));
  app_->startOnTheGoListener();
  ASSERT_TRUE(WaitForLog("error: connection closed"));
  EXPECT_THAT(LogMessages(), ElementsAre("starting", "connected", "disconnected", "error: connection closed"));
  OnTheGoStatus st = app_->GetOnTheGoStatus();
  EXPECT_TRUE(st.Enabled);
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(st.LastEvent, "error");
  EXPECT_EQ(st.LastError, "connection closed");
  // The time of the dial stays after the connection ended.
  EXPECT_EQ(st.ConnectedAt, formatOnTheGoTime(clock_->Now()));
  EXPECT_EQ(st.UpdatedAt, st.ConnectedAt);
  for (const auto& line : st.Logs) EXPECT_EQ(line.rfind(st.ConnectedAt + " ", 0), 0u) << line;
  // One status event per line, each carrying the log so far. A line is
  // stored before its event goes out, so the last event may still be on
  // its way.
  ASSERT_TRUE(OnTheGoEventually([&] { return EventsNamed(events::kOnTheGoStatus).size() >= 4; }));
  auto status_events = EventsNamed(events::kOnTheGoStatus);
  ASSERT_EQ(status_events.size(), 4u);
  EXPECT_EQ(status_events[1].payload["last_event"], "connected");
  EXPECT_EQ(status_events[3].payload["logs"].size(), 4u);

  // The log keeps its newest 50 lines.
  for (int i = 0; i < 60; ++i) app_->appendOnTheGoLog(fmt::format("  line {}  ", i));
  auto lines = LogMessages();
  ASSERT_EQ(lines.size(), kOnTheGoLogLines);
  EXPECT_EQ(lines.front(), "line 10");
  EXPECT_EQ(lines.back(), "line 59");
}

TEST_F(OnTheGoLinkTest, SwitchedOffWhileConnectedEndsAtTheNextAttempt) {
  AddSession("t1", "s1");
  StartServing();
  ASSERT_TRUE(phone_.Connect(relay_, 0));
  SetEnabled(false);
  // The connection stays up and answers; the file is read afresh.
  phone_.Send(R"({"jsonrpc":"2.0","id":"opts","method":"mobileControl.getLaunchOptions"})");
  auto reply = phone_.ReplyTo("opts");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"]["message"], "Ru dor Ed is disabled");
  EXPECT_TRUE(app_->GetOnTheGoStatus().Connected);
  EXPECT_FALSE(app_->GetOnTheGoStatus().Enabled);

  relay_.desktop.DropConnection(0);
  ASSERT_TRUE(OnTheGoEventually([&] { return !app_->GetOnTheGoStatus().Connected; }));
  ASSERT_TRUE(clock_->WaitForTimers(1, kOnTheGoPatience));
  clock_->Advance(1s);
  ASSERT_TRUE(WaitForLog("disabled"));
  ASSERT_TRUE(OnTheGoEventually([&] {
    std::lock_guard lock(app_->onTheGoMu);
    return !app_->onTheGoRunning && app_->onTheGoDoneCh == nullptr && app_->onTheGoUpdateCh == nullptr;
  }));
  EXPECT_EQ(relay_.DesktopConnections(), 1u);
  EXPECT_EQ(LogMessages().back(), "disabled");
}

// A stop that waits gives up after 3 s while a request holds the listener
// task; the task, once free, leaves the newer state alone.
TEST_F(OnTheGoLinkTest, WaitingStopGivesUpAfterThreeSeconds) {
  std::promise<void> release;
  auto runner = std::make_shared<OnTheGoRunner>();
  runner->gate = release.get_future().share();
  AddSession("t1", "s1", runner);
  StartServing();
  ASSERT_TRUE(phone_.Connect(relay_, 0));
  phone_.Send(R"({"jsonrpc":"2.0","id":1,"method":"mobileControl.send","params":{"sessionId":"s1","message":"go"}})");
  ASSERT_TRUE(runner->WaitForStart(1));

  std::shared_ptr<Signal> old_done;
  {
    std::lock_guard lock(app_->onTheGoMu);
    old_done = app_->onTheGoDoneCh;
  }
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    app_->stopOnTheGoListener();
    returned = true;
  });
  ASSERT_TRUE(clock_->WaitForTimers(1, kOnTheGoPatience));
  clock_->Advance(3s - 1ms);
  EXPECT_FALSE(returned.load());
  clock_->Advance(1ms);
  stopper.join();
  auto lines = LogMessages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "shutdown timed out");
  EXPECT_EQ(lines.back(), "stopped");
  EXPECT_EQ(app_->GetOnTheGoStatus().LastEvent, "stopped");

  // A new listener starts at once; the old task's end does not touch it.
  relay_.Accept();
  app_->startOnTheGoListener();
  ASSERT_TRUE(relay_.desktop.WaitForConnections(2, kOnTheGoPatience));
  ASSERT_TRUE(WaitConnected());
  release.set_value();
  ASSERT_TRUE(OnTheGoEventually([&] { return old_done->Closed(); }));
  {
    std::lock_guard lock(app_->onTheGoMu);
    EXPECT_TRUE(app_->onTheGoRunning);
    EXPECT_NE(app_->onTheGoDoneCh, nullptr);
  }
  EXPECT_TRUE(app_->GetOnTheGoStatus().Connected);
}

TEST_F(OnTheGoLinkTest, StopsWithNothingRunning) {
  app_->stopOnTheGoListenerForShutdown();
  EXPECT_EQ(app_->GetOnTheGoStatus().LastEvent, "stopped");
  EXPECT_TRUE(EventsNamed(events::kOnTheGoStatus).empty());
  EXPECT_TRUE(LogMessages().empty());
  app_->stopOnTheGoListener();
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"stopped"});
  EXPECT_EQ(EventsNamed(events::kOnTheGoStatus).size(), 1u);
}

TEST_F(OnTheGoLinkTest, ShutdownStopsQuietly) {
  StartServing();
  const size_t before = EventsNamed(events::kOnTheGoStatus).size();
  ASSERT_TRUE(app_->ServiceShutdown());
  ASSERT_TRUE(relay_.desktop.WaitForEnded(1, kOnTheGoPatience));
  ASSERT_TRUE(OnTheGoEventually([&] {
    std::lock_guard lock(app_->onTheGoMu);
    return app_->onTheGoDoneCh == nullptr;
  }));
  EXPECT_EQ(EventsNamed(events::kOnTheGoStatus).size(), before);
  EXPECT_FALSE(app_->GetOnTheGoStatus().Connected);
}

TEST_F(OnTheGoLinkTest, SavingTheAgentSettingsStartsAndStopsTheLink) {
  relay_.Accept();
  AgentConfig cfg = app_->GetAgentConfig();
  cfg.OnTheGoEnabled = true;
  ASSERT_TRUE(app_->SaveAgentConfig(cfg));
  ASSERT_TRUE(WaitConnected());
  cfg.OnTheGoEnabled = false;
  ASSERT_TRUE(app_->SaveAgentConfig(cfg));
  EXPECT_EQ(LogMessages().back(), "stopped");
  ASSERT_TRUE(relay_.desktop.WaitForEnded(1, kOnTheGoPatience));
  EXPECT_FALSE(app_->GetOnTheGoStatus().Enabled);
}

// tinyproxy tunnels the link when the environment names it.
TEST_F(OnTheGoLinkTest, DialsThroughTheEnvironmentsProxy) {
  namespace fs = std::filesystem;
  const testing::TempDir tmp("onthego-proxy");
  const std::string& dir = tmp.Str();
  testing::HttpServer probe;
  ASSERT_TRUE(probe.Start().has_value());
  const int port = probe.port();
  probe.Stop();
  const std::string log = dir + "/tinyproxy.log";
  std::ofstream(dir + "/tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << log
                                         << "\"\nLogLevel Connect\nMaxClients 4\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("tinyproxy", "tinyproxy", "-d", "-c", (dir + "/tinyproxy.conf").c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  bool up = OnTheGoEventually([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  });
  const char* saved = std::getenv("http_proxy");
  std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  if (up) StartServing();
  if (old) {
    ::setenv("http_proxy", old->c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  app_->stopOnTheGoListener();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(up) << "tinyproxy did not start";
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("CONNECT"));
  EXPECT_THAT(text.str(), HasSubstr(relay_.server.address()));
}

}  // namespace
}  // namespace vorlan::desktop::app
