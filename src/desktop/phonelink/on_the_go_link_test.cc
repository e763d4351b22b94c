/*
 * Drives the link against a scripted relay, a fake desktop and a fake phone, with a clock that
 * moves only when a test advances it. The address, back-off and redaction helpers are checked
 * directly; the other tests start the link, or hand it requests, and read the outcome from the
 * log, the status events, Inspect and what the relay received. Since the listener and writer run
 * on their own threads, a test first waits for a log line, a connection or an armed timer and then
 * advances the clock. Advancing before a timer is armed would leave that timer waiting for time
 * that has already passed.
 */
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

#include "testing/temp_dir.h"
#include "desktop/phonelink/on_the_go_test_support.h"

namespace vorlan::desktop::phonelink {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Covers the scheme change, the removal of a whole "/api" ending and the merge with a query
// already in the base. Query keys come out sorted, which is why x=1 follows the token and a=b
// precedes it.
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
      // A prefix match, because a parse failure appends the URL parser's own text to the message.
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error)) << c.base;
    } else {
      ASSERT_TRUE(got) << c.base << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.base;
    }
  }
  // The token is query-escaped.
  EXPECT_EQ(buildOnTheGoWebSocketURL("https://h", "a b&c").value(), "wss://h/mobile/control/ws?token=a+b%26c");
}

// Eight steps from zero: the first gives 1 s, doubling reaches 16 s, and the next, 32 s, is cut to
// 30 s and stays there. A negative delay starts over like zero.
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
  // Contains characters that query escaping changes, so its plain and escaped forms differ and
  // both passes are exercised.
  const std::string token = "s3cr3t/+=";
  struct Case {
    std::string in, want;
  };
  // In order: the escaped token, the plain token outside an address, a foreign value found by
  // "token=" alone, a value ended by a closing quote, and a text that must come through unchanged.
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

class OnTheGoLinkTest : public OnTheGoLinkRig {
 protected:
  // Waits until the n-th attempt failed and its back-off wait is armed.
  void WaitForBackoff(size_t failures) {
    // Counts log lines rather than reading the last error, since consecutive failures can have the
    // same text.
    ASSERT_TRUE(OnTheGoEventually([&] {
      size_t n = 0;
      for (const auto& m : LogMessages()) n += m.rfind("error: ", 0) == 0 ? 1 : 0;
      return n >= failures;
    })) << failures;
    // The error line is logged before the listener arms its wait, so the log alone does not prove
    // that the clock may move.
    ASSERT_TRUE(clock_->WaitForTimers(1, kOnTheGoPatience));
  }
  // The armed wait lasts exactly d: just before it nothing dials, at it
  // the next attempt comes.
  void ExpectWait(base::Duration d) {
    const size_t before = relay_.DesktopConnections();
    clock_->Advance(d - 1ms);
    // The timer is still pending one millisecond early, so the missing dial is not just a slow
    // thread.
    EXPECT_EQ(clock_->PendingTimers(), 1u);
    EXPECT_EQ(relay_.DesktopConnections(), before);
    clock_->Advance(1ms);
    EXPECT_TRUE(relay_.desktop.WaitForConnections(before + 1, kOnTheGoPatience));
  }
};

// Each address fails before a socket is opened: an unknown scheme, a missing host, and plain ws to
// another machine, which is refused because the token would travel unencrypted.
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
    // Starts each case with a fresh log, so WaitForLog cannot be satisfied by an earlier case.
    Restart();
    desktop_->SetBaseURL(c.base);
    link_->Start();
    ASSERT_TRUE(WaitForLog("error: " + c.error)) << c.base;
    OnTheGoStatus st = link_->Status();
    EXPECT_EQ(st.LastError, c.error);
    EXPECT_EQ(st.LastEvent, "error");
    EXPECT_TRUE(st.ConnectedAt.empty());
    // The listener is in its back-off wait here and the clock stands still, so no second attempt
    // can slip in.
    link_->Stop(false);
  }
  EXPECT_EQ(relay_.DesktopConnections(), 0u);
}

// Refused three times, then up a long while and dropped, then refused
// again: the waits never start over.
TEST_F(OnTheGoLinkTest, BackoffGrowsForTheListenersWholeLife) {
  // The relay answers attempts in this order: three refusals, one accepted connection, then
  // refusals again. The drop counts as the fourth failure, so the eighth comes from the eighth
  // attempt.
  for (int i = 0; i < 3; ++i) relay_.Reject(403, "no");
  relay_.Accept();
  for (int i = 0; i < 5; ++i) relay_.Reject(403, "no");
  link_->Start();
  link_->Start();  // a second start changes nothing
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"starting"});

  ASSERT_TRUE(relay_.desktop.WaitForConnections(1, kOnTheGoPatience));
  WaitForBackoff(1);
  EXPECT_THAT(link_->Status().LastError,
              HasSubstr("connect Ru dor Ed: expected handshake response status code 101 but got 403"));
  ExpectWait(1s);
  WaitForBackoff(2);
  ExpectWait(2s);
  WaitForBackoff(3);
  ExpectWait(4s);
  ASSERT_TRUE(WaitConnected());
  // Five hours of healthy connection must not shorten the next wait: it is 8 s, following the 4 s
  // before the connection.
  clock_->Advance(std::chrono::hours(5));
  // Index 3 is the fourth attempt, the one that was accepted.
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
  OnTheGoStatus st = link_->Status();
  EXPECT_THAT(base::DumpJSON(ToJSON(st)), Not(HasSubstr(kToken)));
  // Status events are checked apart from the final status, because errors that were since replaced
  // appear only in them.
  for (const auto& e : desktop_->Events()) EXPECT_THAT(e.payload.dump(), Not(HasSubstr(kToken)));
}

TEST_F(OnTheGoLinkTest, StatusFollowsAConnectionThatTheServiceCloses) {
  // Close code 1000 makes connect return success, so the text "connection closed" comes from the
  // listener itself.
  relay_.desktop.Push(testing::WsScript().Then({}).Then({}).Close(1000));
  EXPECT_TRUE(link_->Status().ConnectedAt.empty());
  EXPECT_FALSE(ToJSON(link_->Status()).contains("connected_at"));
  EXPECT_FALSE(ToJSON(link_->Status()).contains("logs"));
  link_->Start();
  ASSERT_TRUE(WaitForLog("error: connection closed"));
  // "disconnected" is logged as connect unwinds, and the error line by the listener after connect
  // has returned; hence this order.
  EXPECT_THAT(LogMessages(), ElementsAre("starting", "connected", "disconnected", "error: connection closed"));
  OnTheGoStatus st = link_->Status();
  EXPECT_TRUE(st.Enabled);
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(st.LastEvent, "error");
  EXPECT_EQ(st.LastError, "connection closed");
  // The time of the dial stays after the connection ended.
  EXPECT_EQ(st.ConnectedAt, formatOnTheGoTime(clock_->Now()));
  // The clock has not moved since the dial, so both times and every line's prefix are the same.
  EXPECT_EQ(st.UpdatedAt, st.ConnectedAt);
  for (const auto& line : st.Logs) EXPECT_EQ(line.rfind(st.ConnectedAt + " ", 0), 0u) << line;
  // One status event per line, each carrying the log so far. A line is
  // stored before its event goes out, so the last event may still be on
  // its way.
  ASSERT_TRUE(OnTheGoEventually([&] { return EventsNamed(kOnTheGoStatus).size() >= 4; }));
  auto status_events = EventsNamed(kOnTheGoStatus);
  ASSERT_EQ(status_events.size(), 4u);
  EXPECT_EQ(status_events[1].payload["last_event"], "connected");
  EXPECT_EQ(status_events[3].payload["logs"].size(), 4u);

  // The log keeps its newest 50 lines.
  for (int i = 0; i < 60; ++i) link_->AppendLog(fmt::format("  line {}  ", i));
  auto lines = LogMessages();
  ASSERT_EQ(lines.size(), kOnTheGoLogLines);
  EXPECT_EQ(lines.front(), "line 10");
  EXPECT_EQ(lines.back(), "line 59");
}

// The switch is looked at by each request and each new attempt, not by the running connection. So
// the phone gets a refusal over a live link, and the listener ends once the dropped connection
// makes it try again.
TEST_F(OnTheGoLinkTest, SwitchedOffWhileConnectedEndsAtTheNextAttempt) {
  desktop_->SetSession("t1", "s1");
  StartServing();
  ASSERT_TRUE(phone_.Connect(relay_, 0));
  desktop_->enabled = false;
  // The connection stays up and answers; the switch is read afresh.
  phone_.Send(R"({"jsonrpc":"2.0","id":"opts","method":"mobileControl.getLaunchOptions"})");
  auto reply = phone_.ReplyTo("opts");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"]["message"], "Ru dor Ed is disabled");
  EXPECT_TRUE(link_->Status().Connected);
  EXPECT_FALSE(link_->Status().Enabled);

  relay_.desktop.DropConnection(0);
  ASSERT_TRUE(OnTheGoEventually([&] { return !link_->Status().Connected; }));
  // The back-off after the drop must be armed before the clock moves the one second that leads to
  // the next attempt.
  ASSERT_TRUE(clock_->WaitForTimers(1, kOnTheGoPatience));
  clock_->Advance(1s);
  ASSERT_TRUE(WaitForLog("disabled"));
  // "disabled" is logged before the listener clears its state, so the cleared state has to be
  // polled for.
  ASSERT_TRUE(OnTheGoEventually([&] {
    auto st = link_->Inspect();
    return !st.running && st.done == nullptr && st.updates == nullptr;
  }));
  EXPECT_EQ(relay_.DesktopConnections(), 1u);
  EXPECT_EQ(LogMessages().back(), "disabled");
}

// A stop that waits gives up after 3 s while a request holds the listener
// task; the task, once free, leaves the newer state alone.
TEST_F(OnTheGoLinkTest, WaitingStopGivesUpAfterThreeSeconds) {
  std::promise<void> release;
  // Holds the desktop's send until the promise is fulfilled, which keeps the listener inside
  // HandleMessage, where cancellation does not reach it.
  desktop_->gate = release.get_future().share();
  desktop_->SetSession("t1", "s1");
  StartServing();
  ASSERT_TRUE(phone_.Connect(relay_, 0));
  phone_.Send(R"({"jsonrpc":"2.0","id":1,"method":"mobileControl.send","params":{"sessionId":"s1","message":"go"}})");
  // The request must have arrived in the desktop before the stop, or the listener could still end
  // in time.
  ASSERT_TRUE(desktop_->WaitForSend(1));

  // Kept here because Stop drops the link's own reference, and it is the sole way to see later
  // that the old task has ended.
  std::shared_ptr<Signal> old_done = link_->Inspect().done;
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    link_->Stop(true);
    returned = true;
  });
  // With the connection idle the one timer is the stop's own, so the clock may now move.
  ASSERT_TRUE(clock_->WaitForTimers(1, kOnTheGoPatience));
  // One millisecond short of the limit the stop must still be waiting; the last millisecond lets
  // it go.
  clock_->Advance(3s - 1ms);
  EXPECT_FALSE(returned.load());
  clock_->Advance(1ms);
  stopper.join();
  auto lines = LogMessages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "shutdown timed out");
  EXPECT_EQ(lines.back(), "stopped");
  EXPECT_EQ(link_->Status().LastEvent, "stopped");

  // A new listener starts at once; the old task's end does not touch it.
  relay_.Accept();
  // Works although the old task is still held, because Stop has already cleared the running flag.
  link_->Start();
  ASSERT_TRUE(relay_.desktop.WaitForConnections(2, kOnTheGoPatience));
  ASSERT_TRUE(WaitConnected());
  release.set_value();
  // The old listener closes its signal after its clean-up, so from here on whatever it might have
  // changed has been changed.
  ASSERT_TRUE(OnTheGoEventually([&] { return old_done->Closed(); }));
  {
    auto st = link_->Inspect();
    EXPECT_TRUE(st.running);
    EXPECT_NE(st.done, nullptr);
  }
  // The old connection saw a newer signal in doneCh_ and kept its "disconnected" to itself.
  EXPECT_TRUE(link_->Status().Connected);
}

// A stop without waiting records "stopped" in the status but writes no line and sends no event; a
// waiting one adds exactly one of each, even with nothing to wait for.
TEST_F(OnTheGoLinkTest, StopsWithNothingRunning) {
  link_->Stop(false);
  EXPECT_EQ(link_->Status().LastEvent, "stopped");
  EXPECT_TRUE(EventsNamed(kOnTheGoStatus).empty());
  EXPECT_TRUE(LogMessages().empty());
  link_->Stop(true);
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"stopped"});
  EXPECT_EQ(EventsNamed(kOnTheGoStatus).size(), 1u);
}

// tinyproxy tunnels the link when the environment names it.
TEST_F(OnTheGoLinkTest, DialsThroughTheEnvironmentsProxy) {
  namespace fs = std::filesystem;
  const testing::TempDir tmp("onthego-proxy");
  const std::string& dir = tmp.Str();
  // Started just to be given a free port, then stopped so that tinyproxy can listen there.
  testing::HttpServer probe;
  ASSERT_TRUE(probe.Start().has_value());
  const int port = probe.port();
  probe.Stop();
  const std::string log = dir + "/tinyproxy.log";
  std::ofstream(dir + "/tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << log
                                         << "\"\nLogLevel Connect\nMaxClients 4\n";
  pid_t pid = ::fork();
  // The child becomes tinyproxy; if that fails it leaves by _exit, so it does not run the rest of
  // the tests or the parent's exit handlers.
  if (pid == 0) {
    ::execlp("tinyproxy", "tinyproxy", "-d", "-c", (dir + "/tinyproxy.conf").c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Polls with plain connects until the port accepts, since the proxy needs a moment to start.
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
  // The environment belongs to the whole process, so the old value is copied before setenv may
  // invalidate the pointer, and put back before an assertion here can end the test.
  const char* saved = std::getenv("http_proxy");
  std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  if (up) StartServing();
  if (old) {
    ::setenv("http_proxy", old->c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  link_->Stop(true);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Asserted only now, after the child has been ended and reaped, so a failed start leaves no
  // process behind.
  ASSERT_TRUE(up) << "tinyproxy did not start";
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // CONNECT together with the relay's address in the proxy's log shows that the link was tunnelled
  // and did not dial directly.
  EXPECT_THAT(text.str(), HasSubstr("CONNECT"));
  EXPECT_THAT(text.str(), HasSubstr(relay_.server.address()));
}

// ---- The phone's requests and the events ----

class OnTheGoControlTest : public OnTheGoLinkRig {
 protected:
  // Hands the request straight to HandleMessage, so these tests need no connection. A reply that
  // is not JSON is reported and gives a null value.
  base::Json CreateTask(const std::string& params) {
    std::string reply = link_->HandleMessage(
        R"({"jsonrpc":"2.0","id":"ct","method":"mobileControl.createTask","params":)" + params + "}");
    auto j = base::ParseJSON(reply);
    EXPECT_TRUE(j) << reply;
    return j ? *j : base::Json();
  }
};

// Field names are matched regardless of case, underscores and hyphens, and the error repeats the
// name as it was sent. A value of 0 or a list with one empty string still counts as present,
// unlike [], null, false or a blank string.
TEST_F(OnTheGoControlTest, CreateTaskRefusesAttachments) {
  struct Case {
    std::string params, message;
  };
  const Case cases[] = {
      {R"({"prompt":"p","images":["x"]})", "images is not allowed"},
      {R"({"prompt":"p","imageUrl":"u"})", "imageUrl is not allowed"},
      {R"({"prompt":"p","attachments":0})", "attachments is not allowed"},
      {R"({"prompt":"p","file_path":"p"})", "file_path is not allowed"},
      {R"({"prompt":"p","local-path":{"a":1}})", "local-path is not allowed"},
      {R"({"prompt":"p","Paths":[""]})", "Paths is not allowed"},
      // Empty values pass the screen, which leaves the prompt to fail.
      {R"({"images":[],"image":null,"attachments":false,"file":" ","profile":"x"})", "prompt is required"},
      {R"([])", "params must be an object"},
      {R"(null)", "params must be an object"},
      {R"({"prompt":"p","focus":"yes"})", "invalid params"},
  };
  for (const auto& c : cases) {
    base::Json reply = CreateTask(c.params);
    // -32602 is JSON-RPC's code for invalid parameters.
    EXPECT_EQ(reply["error"]["code"], -32602) << c.params;
    EXPECT_EQ(reply["error"]["message"], c.message) << c.params;
  }
  // No refused request got as far as creating a task.
  EXPECT_EQ(desktop_->createdTasks.load(), 0);
  EXPECT_TRUE(isForbiddenOnTheGoAttachmentField(" profile_Image "));
  EXPECT_FALSE(isForbiddenOnTheGoAttachmentField("profile"));
  EXPECT_TRUE(rawJSONValueNonEmpty("12"));
  EXPECT_FALSE(rawJSONValueNonEmpty(" {} "));

  desktop_->enabled = false;
  // The same prompt would pass the parameter checks; with the switch off it is refused all the
  // same.
  EXPECT_EQ(CreateTask(R"({"prompt":"p"})")["error"]["message"], "Ru dor Ed is disabled");
}

class OnTheGoSessionsTest : public OnTheGoLinkRig {};

// Checks the exact bytes of one notification: the session id is added to the event's own fields,
// keys are sorted, and "<" and ">" are escaped as Go's JSON encoder does.
TEST_F(OnTheGoSessionsTest, ForwardsEventsWithTheirSession) {
  desktop_->SetSession("t1", "sess-1");
  StartServing();
  bridge::DesktopEvent ev;
  ev.Type = "text_delta";
  ev.ThreadID = "t1";
  ev.EventSeq = 7;
  ev.TextDelta = "<hi>";
  link_->PublishEvent("sess-1", ev);
  // The session became visible with this event: an update, then the event.
  ASSERT_TRUE(relay_.desktop.WaitForMessages(4, kOnTheGoPatience));
  auto received = relay_.desktop.Connections()[0].received;
  EXPECT_THAT(received[2].data, ::testing::HasSubstr("mobileControl.updateSessions"));
  EXPECT_EQ(received[3].data,
            R"({"jsonrpc":"2.0","method":"text_delta","params":{"event_seq":7,"sessionId":"sess-1",)"
            R"("text_delta":"\u003chi\u003e","thread_id":"t1","type":"text_delta"}})");
}

// The service stops reading while the clock stands still: producers never
// wait, and the phone later gets the newest notifications only.
TEST_F(OnTheGoSessionsTest, AStalledServiceDropsTheOldestEvents) {
  desktop_->SetSession("t1", "sess-1");
  StartServing();
  ASSERT_TRUE(phone_.Connect(relay_, 0));
  relay_.desktop.PauseReading(0, true);

  // Four event loops push at once, then one pushes the newest 128.
  constexpr int kPushes = 10000;
  constexpr int kProducers = 4;
  // 10000 - 128 = 9872 pushes come from the racing threads; the remaining 128 fill the queue
  // exactly.
  const int early = kPushes - static_cast<int>(kOnTheGoEventCapacity);
  // Large enough that the socket buffers take just a small part of the 10000 frames and the writer
  // really blocks.
  const std::string payload(64 * 1024, 'x');
  auto push = [&](int seq) {
    bridge::DesktopEvent ev;
    ev.Type = "text_delta";
    ev.ThreadID = "t1";
    ev.EventSeq = static_cast<uint64_t>(seq) + 1;  // 0 would be left out
    ev.TextDelta = payload;
    link_->PublishEvent("sess-1", ev);
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Producer p takes p, p + 4, p + 8 and so on, so each number is pushed exactly once.
      for (int i = p; i < early; i += kProducers) push(i);
    });
  }
  // Joined before the last 128 go out: from one thread their order is certain, and none of the
  // racing events can land among them.
  for (auto& t : producers) t.join();
  for (int i = early; i < kPushes; ++i) push(i);
  const auto pushing = std::chrono::steady_clock::now() - started;
  std::cout << "[ measure  ] " << kPushes << " pushes of 64 KiB: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(pushing).count() << " ms\n";
  std::shared_ptr<onTheGoMailbox> box = link_->Inspect().events;
  ASSERT_NE(box, nullptr) << ::testing::PrintToString(LogMessages());
  EXPECT_EQ(box->QueuedEvents(), kOnTheGoEventCapacity);

  relay_.desktop.PauseReading(0, false);
  // Number 10000 is pushed last and the queue keeps its order, so once it arrives nothing else is
  // outstanding.
  auto last = phone_.WaitFor([&](const base::Json& j) {
    return j.value("method", "") == "text_delta" && j["params"]["event_seq"] == kPushes;
  });
  ASSERT_TRUE(last) << relay_.desktop.Connections()[0].received.size() << " at the relay, " << phone_.Raw().size()
                    << " at the phone; " << ::testing::PrintToString(LogMessages()) << " queued "
                    << box->QueuedEvents() << " timers " << clock_->PendingTimers();
  std::vector<uint64_t> seqs;
  for (const auto& raw : phone_.Raw()) {
    // An ordered parse keeps the keys as they were sent; a parser that sorts would make the order
    // checks below pass by itself.
    auto ordered = base::ParseOrderedJSON(raw);
    ASSERT_TRUE(ordered);
    if (ordered->value("method", "") != "text_delta") continue;
    std::vector<std::string> keys, param_keys;
    for (auto& [k, v] : ordered->items()) keys.push_back(k);
    for (auto& [k, v] : (*ordered)["params"].items()) param_keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_TRUE(std::is_sorted(param_keys.begin(), param_keys.end()));
    EXPECT_EQ((*ordered)["params"]["sessionId"], "sess-1");
    seqs.push_back((*ordered)["params"]["event_seq"].get<uint64_t>());
  }
  // What left the link before its writer blocked (the frame in flight and
  // what the kernel's socket buffers took: at most the desktop's largest
  // send buffer and the service's small receive buffer), then the newest
  // 128 in order.
  size_t send_buffer_max = 4u << 20;
  {
    std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    size_t lo = 0, def = 0, hi = 0;
    // The third number is the largest send buffer; if the file cannot be read, 4 MiB is assumed.
    if (wmem >> lo >> def >> hi) send_buffer_max = hi;
  }
  // With 4 MiB and frames of 64 KiB this gives 64 + 2 = 66, so the bound below is 128 + 1 + 66 =
  // 195.
  const size_t kernel_frames = send_buffer_max / payload.size() + 2;
  std::cout << "[ measure  ] notifications that reached the phone: " << seqs.size() << " (bound "
            << kOnTheGoEventCapacity + 1 + kernel_frames << ")\n";
  ASSERT_GE(seqs.size(), kOnTheGoEventCapacity);
  EXPECT_LE(seqs.size(), kOnTheGoEventCapacity + 1 + kernel_frames);
  std::vector<uint64_t> newest(seqs.end() - kOnTheGoEventCapacity, seqs.end());
  // The newest run starts at 10000 - 128 + 1 = 9873 and has no gaps.
  for (size_t i = 0; i < newest.size(); ++i) EXPECT_EQ(newest[i], kPushes - kOnTheGoEventCapacity + 1 + i);
  std::set<uint64_t> distinct(seqs.begin(), seqs.end());
  EXPECT_EQ(distinct.size(), seqs.size());
  // The earlier arrivals came from four racing threads, so their order among themselves is open;
  // they need only be below 9873.
  for (size_t i = 0; i + kOnTheGoEventCapacity < seqs.size(); ++i) EXPECT_LT(seqs[i], newest.front());
  // The clock stood still throughout, so the write limit did not run out and the connection
  // survived the stall.
  EXPECT_TRUE(WaitConnected());
}

TEST_F(OnTheGoSessionsTest, AStalledWriteEndsTheConnectionAfterTwoSeconds) {
  desktop_->SetSession("t1", "sess-1");
  StartServing();
  relay_.desktop.PauseReading(0, true);
  const std::string payload(64 * 1024, 'y');
  // 400 frames of 64 KiB are about 25 MiB; the queue keeps the newest 128, which leaves the writer
  // enough to fill the socket buffers and block.
  for (int i = 0; i < 400; ++i) {
    bridge::DesktopEvent ev;
    ev.Type = "text_delta";
    ev.TextDelta = payload;
    link_->PublishEvent("sess-1", ev);
  }
  // The writer is stuck in a frame and its deadline is the one armed
  // timer; should a frame still have gone out meanwhile, the next one's
  // deadline is armed and the clock moves again.
  auto disconnected = [&] {
    for (const auto& m : LogMessages()) {
      if (m == "disconnected") return true;
    }
    return false;
  };
  bool ended = false;
  // A round that merely let a frame through is repeated; the limit of 50 keeps a link that does
  // not give up from looping forever.
  for (int round = 0; round < 50 && !ended; ++round) {
    ASSERT_TRUE(clock_->WaitForTimers(1, kOnTheGoPatience));
    clock_->Advance(kOnTheGoWriteLimit);
    // Waits for one of the two outcomes before deciding, as both happen on other threads.
    ASSERT_TRUE(OnTheGoEventually([&] { return disconnected() || clock_->PendingTimers() >= 1; }));
    ended = disconnected();
  }
  ASSERT_TRUE(ended);
  // The error line follows "disconnected" only after connect has joined its writer and returned,
  // so it is waited for separately.
  ASSERT_TRUE(OnTheGoEventually([&] {
    auto lines = LogMessages();
    return lines.size() >= 2 && lines.back().rfind("error: ", 0) == 0;
  }));
  auto lines = LogMessages();
  EXPECT_EQ(lines[lines.size() - 2], "disconnected");
  EXPECT_EQ(link_->Status().LastEvent, "error");
  // The back-off follows: one second, then the next attempt.
  relay_.Accept();
  // The write deadline is gone with the connection, so the timer waited for here is the
  // back-off's.
  ASSERT_TRUE(clock_->WaitForTimers(1, kOnTheGoPatience));
  clock_->Advance(1s);
  EXPECT_TRUE(relay_.desktop.WaitForConnections(2, kOnTheGoPatience));
}

}  // namespace
}  // namespace vorlan::desktop::phonelink
