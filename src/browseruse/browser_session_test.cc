/*
 * Checks BrowserSession against three kinds of peer: a plain HTTP server for endpoint lookup, a
 * scripted WebSocket server for replies that cut Connect short, and a running Chromium for
 * attaching, listing, closing and losing pages. Tests that wait for a browser event register a
 * handler first, then trigger the event and wait on a condition variable, because handlers run on
 * the client's threads. Closing a session leaves the browser running, so the tests of the
 * ChromiumTest suite share one process and see the tabs that earlier tests left.
 */
#include "browseruse/browser_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "browseruse/chromium_fixture.h"
#include "testing/http_server.h"
#include "testing/ws_server.h"

namespace vorlan::browseruse {
namespace {

using ::vorlan::testing::HttpServer;
using ::vorlan::testing::Reply;

// Runs every accepted spelling of an endpoint through resolveWebSocketURL. No WebSocket is opened,
// so the address in the served document needs no listener.
TEST(BrowserSessionLookupTest, EndpointsResolveThroughJsonVersion) {
  HttpServer server;
  ASSERT_TRUE(server.Start().has_value());
  const std::string good = R"({"webSocketDebuggerUrl":"ws://127.0.0.1:9/devtools/browser/x"})";
  server.Route("GET", "/json/version").Always(Reply::Text(200, good));
  // Same body as the good route but with status 500, which shows that the lookup goes by the
  // document and not by the status.
  server.Route("GET", "/devtools/json/version").Always(Reply::Text(500, good));
  server.Route("GET", "/empty/json/version").Always(Reply::Json(200, base::Json::object()));
  server.Route("GET", "/junk/json/version").Always(Reply::Text(200, "<html>"));

  struct Case {
    std::string endpoint;
    std::string want;  // the URL, or the error text when it starts with '!'
  };
  const std::string base = server.url();
  const Case cases[] = {
      {base, "ws://127.0.0.1:9/devtools/browser/x"},
      {base + "/", "ws://127.0.0.1:9/devtools/browser/x"},
      {base + "/json/version", "ws://127.0.0.1:9/devtools/browser/x"},
      {base + "/json/version/", "ws://127.0.0.1:9/devtools/browser/x"},
      {base + "/devtools", "ws://127.0.0.1:9/devtools/browser/x"},  // status 500 is not looked at
      {base + "/empty", "!webSocketDebuggerUrl missing from response"},
      {"ws://example.invalid/x", "ws://example.invalid/x"},
      {"wss://example.invalid/x", "wss://example.invalid/x"},
  };
  // The endpoint under test is passed to each call, so the constructor's URL plays no part here;
  // the session only supplies the extra header.
  BrowserSession session("unused", std::map<std::string, std::string>{{"x-probe-id", "v"}});
  for (const Case& c : cases) {
    auto got = session.resolveWebSocketURL(base::Context::Background(), c.endpoint);
    // The marker splits the table into two kinds of check; substr(1) drops it before the message
    // is compared.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << c.endpoint;
      EXPECT_EQ(got.error().Message(), c.want.substr(1)) << c.endpoint;
    } else {
      ASSERT_TRUE(got.has_value()) << c.endpoint << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.endpoint;
    }
  }
  // Kept out of the table because only the failure matters, not the wording of the parser's error.
  EXPECT_FALSE(session.resolveWebSocketURL(base::Context::Background(), base + "/junk").has_value());
  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  // The header was given as x-probe-id, so finding it on the first lookup shows that the session's
  // headers go out with the HTTP request too.
  EXPECT_EQ(requests.front().headers.Get("X-Probe-Id"), "v");
  // Six table rows use HTTP and the junk lookup makes the seventh; a retry or a second probe per
  // endpoint would raise the count.
  EXPECT_EQ(requests.size(), 7u);  // none for the ws endpoints
}

// Covers what a session does before any connection exists: calls that need one return an error,
// while Close and Kill succeed with nothing to stop.
TEST(BrowserSessionLookupTest, NotConnected) {
  BrowserSession empty("", std::nullopt);
  EXPECT_EQ(empty.Connect(base::Context::Background()).error().Message(), "cdp url required");
  // Connect is not called on this session, so nothing has to listen on the port.
  BrowserSession session("http://127.0.0.1:1", std::nullopt);
  EXPECT_EQ(session.GetOrCreateSession(base::Context::Background(), "T", true).error().Message(),
            "session manager not initialized");
  EXPECT_TRUE(session.Close().has_value());
  EXPECT_TRUE(session.Kill().has_value());
  EXPECT_NE(session.GetFileSystem(), nullptr);
  EXPECT_EQ(CanonicalHeaderKey("x-probe-ID"), "X-Probe-Id");
  // The space is not a header token character, so the name comes back without any change of case.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

// Connect on a scripted endpoint that lists no page: the created target's
// attach is accepted but its event never comes, or the target has no id.
TEST(BrowserSessionFakeTest, ConnectWithoutPagesOnAScriptedEndpoint) {
  using ::vorlan::testing::WsMessage;
  using ::vorlan::testing::WsScript;
  // Replies carry fixed ids, so the script works only while the client numbers its commands from 1
  // in the order Connect sends them.
  auto reply = [](int id, const std::string& result) {
    return WsMessage::Text("{\"id\":" + std::to_string(id) + ",\"result\":" + result + "}");
  };
  struct Case {
    std::string created;  // the reply to Target.createTarget
    std::string want;
    std::chrono::milliseconds atLeast;
  };
  // The first row's bound is the half second that GetOrCreateSession waits before it attaches by
  // itself, plus the AttachWait of 2 s set below: 500 + 2000 = 2500 ms. The second row fails on
  // the reply alone, so it has no minimum.
  const Case cases[] = {
      {R"({"targetId":"T"})", "context deadline exceeded", std::chrono::milliseconds(2500)},
      {R"({})", "failed to create target", std::chrono::milliseconds(0)},
  };
  for (const Case& c : cases) {
    ::vorlan::testing::WsServer server;
    ASSERT_TRUE(server.Start().has_value());
    server.Push(WsScript()
                    .Then({reply(1, "{}")})
                    .Then({reply(2, R"({"targetInfos":[]})")})
                    .Then({reply(3, "{}")})
                    .Then({reply(4, c.created)})
                    .Then({reply(5, R"({"sessionId":"S"})")}));
    BrowserSession session(server.url(), std::nullopt);
    // Shortened from the default of ten seconds to keep the test quick; the first row's minimum
    // time depends on this value.
    session.AttachWait = std::chrono::seconds(2);
    auto t0 = std::chrono::steady_clock::now();
    auto connected = session.Connect(base::Context::Background());
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(connected.has_value()) << c.created;
    EXPECT_EQ(connected.error().Message(), c.want);
    EXPECT_GE(took, c.atLeast);
    // A failed Connect must not leave a focus target behind, or later page calls would aim at a
    // tab that was never attached.
    EXPECT_TRUE(session.AgentFocusTarget.empty());
    auto connections = server.Connections();
    // Frames are counted from 0 and command ids from 1, so frame(2) is the command with id 3.
    auto frame = [&](size_t i) { return *base::ParseJSON(connections.at(0).received.at(i).data); };
    EXPECT_EQ(frame(2), (base::Json{{"id", 3},
                                    {"method", "Target.setAutoAttach"},
                                    {"params", {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}}}}));
    EXPECT_EQ(frame(3)["params"], (base::Json{{"url", "about:blank"}}));
  }
}

// Starts one browser for the whole suite, since a launch is slow, and checks before each test that
// it came up. A test that ends the browser cannot use this fixture; ChromiumKillTest starts its
// own for that reason.
class ChromiumTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { browser_ = new testfixture::Chromium(); }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }
  void SetUp() override { VORLAN_REQUIRE_CHROMIUM(*browser_); }
  static testfixture::Chromium* browser_;
};
testfixture::Chromium* ChromiumTest::browser_ = nullptr;

// Connects in turn through each endpoint form to the same browser. The loop also relies on Close
// ending only the connection, since the next round needs the browser alive.
TEST_F(ChromiumTest, EveryEndpointFormReachesOneFocusedPage) {
  const std::string endpoints[] = {browser_->httpURL(), browser_->httpURL() + "/",
                                   browser_->httpURL() + "/json/version", browser_->wsURL()};
  for (const auto& endpoint : endpoints) {
    auto session = NewBrowserSession(endpoint);
    auto connected = session->Connect(base::Context::Background());
    ASSERT_TRUE(connected.has_value()) << endpoint << ": " << connected.error().Message();
    // Connect replaces the given endpoint with the resolved address, so all forms end with the
    // same CDPURL.
    EXPECT_EQ(session->CDPURL, browser_->wsURL()) << endpoint;
    ASSERT_FALSE(session->AgentFocusTarget.empty()) << endpoint;
    auto focus = session->Sessions()->GetTarget(session->AgentFocusTarget);
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->type, "page");
    EXPECT_TRUE(session->Sessions()->GetSessionForTarget(session->AgentFocusTarget).has_value());
    EXPECT_TRUE(session->Close().has_value());
    // Kill after Close is a second close of the same client, which must succeed as well.
    EXPECT_TRUE(session->Kill().has_value());
  }
}

TEST_F(ChromiumTest, UnknownTargetFailsWithTheBrowsersErrorAfterTheFirstWait) {
  auto session = NewBrowserSession(browser_->wsURL());
  ASSERT_TRUE(session->Connect(base::Context::Background()).has_value());
  std::string focus = session->AgentFocusTarget;
  auto t0 = std::chrono::steady_clock::now();
  // Focus is requested on purpose: the check below then shows that the focus moves only once a
  // session has been obtained.
  auto got = session->GetOrCreateSession(base::Context::Background(), "NO-SUCH-TARGET", true);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "No target with given id found");
  // The lower bound shows that the manager was given time to learn of the target from an event
  // before the browser was asked to attach.
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_EQ(session->AgentFocusTarget, focus);
  EXPECT_EQ(session->GetOrCreateSession(base::Context::Background(), "", false).error().Message(),
            "target id required");
}

TEST_F(ChromiumTest, IframeIsAttachedButNotListedAndNoPagesMeansAboutBlank) {
  // A cross-site frame (localhost inside 127.0.0.1) gets a target of its own.
  HttpServer pages;
  ASSERT_TRUE(pages.Start().has_value());
  const std::string frameURL = "http://localhost:" + std::to_string(pages.port()) + "/frame";
  pages.Route("GET", "/page").Always(
      Reply::Text(200, "<html><body><iframe src=\"" + frameURL + "\"></iframe></body></html>")
          .WithHeader("Content-Type", "text/html"));
  pages.Route("GET", "/frame").Always(
      Reply::Text(200, "<html><body>frame</body></html>").WithHeader("Content-Type", "text/html"));

  // Outlive the session, whose handler threads use them.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> destroyed;
  auto session = NewBrowserSession(browser_->httpURL());
  ASSERT_TRUE(session->Connect(base::Context::Background()).has_value());
  auto pageSession = session->Sessions()->GetSessionForTarget(session->AgentFocusTarget);
  ASSERT_TRUE(pageSession.has_value());
  // The command goes out under the page's own session id, because navigation belongs to a page and
  // not to the browser connection.
  auto nav = session->Client()->SendWithTimeout("Page.navigate", base::Json{{"url", pages.url() + "/page"}},
                                                pageSession->sessionId, std::chrono::seconds(10));
  ASSERT_TRUE(nav.has_value()) << nav.error().Message();

  // The frame is attached before it loads; its address comes with a later
  // info-changed event, which the manager's handlers file on their own
  // threads.
  std::shared_ptr<const Target> frame;
  const auto until = std::chrono::steady_clock::now() + testfixture::kChromiumStartLimit;
  // Waits for the address as well as the attach, since a target seen too early still has its old
  // URL. The deadline ends the loop without failing it; the two checks after it tell a frame that
  // never attached from one whose address never came.
  while (!(frame && frame->url == frameURL) && std::chrono::steady_clock::now() < until) {
    auto list = session->Client()->SendWithTimeout("Target.getTargets", std::nullopt, "", std::chrono::seconds(60));
    ASSERT_TRUE(list.has_value()) << list.error().Message();
    for (const auto& info : (*list)["targetInfos"]) {
      // The browser may list the frame before the manager has a session for it, so the list only
      // suggests ids and the manager's own view decides.
      if (info["type"] == "iframe" && session->Sessions()->GetSessionForTarget(info["targetId"])) {
        frame = session->Sessions()->GetTarget(info["targetId"]);
      }
    }
    // No event says the manager has filed both; its view is read again.
    if (!(frame && frame->url == frameURL)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(frame, nullptr) << "no iframe target attached";
  EXPECT_EQ(frame->url, frameURL);
  for (const auto& t : session->Sessions()->GetAllPageTargets()) {
    EXPECT_TRUE(t->type == "page" || t->type == "tab") << t->type;
    EXPECT_NE(t->targetId, frame->targetId);
  }

  // Close every page; a new session then makes one about:blank focus. A
  // closed page leaves the browser's list when its target is destroyed,
  // which comes as an event after the close is answered.
  session->Client()->Register("Target.targetDestroyed", [&](CDPEvent event) {
    std::lock_guard lock(mu);
    destroyed.insert(event.params.value("targetId", ""));
    cv.notify_all();
  });
  std::vector<std::string> closed;
  for (const auto& t : session->Sessions()->GetAllPageTargets()) {
    ASSERT_TRUE(session->ClosePage(base::Context::Background(), t->targetId).has_value());
    closed.push_back(t->targetId);
  }
  {
    std::unique_lock lock(mu);
    // Looks only for the ids that were closed, so other targets that go at the same time, such as
    // the iframe, do no harm.
    ASSERT_TRUE(cv.wait_for(lock, testfixture::kChromiumStartLimit, [&] {
      for (const auto& id : closed) {
        if (!destroyed.contains(id)) return false;
      }
      return true;
    })) << "a closed page was never destroyed";
  }
  ASSERT_TRUE(session->Close().has_value());
  auto fresh = NewBrowserSession(browser_->httpURL());
  auto connected = fresh->Connect(base::Context::Background());
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  auto focus = fresh->Sessions()->GetTarget(fresh->AgentFocusTarget);
  ASSERT_NE(focus, nullptr);
  EXPECT_EQ(focus->url, "about:blank");
  // Exactly one page shows that the earlier tabs were gone and that Connect made a single new one.
  EXPECT_EQ(fresh->Sessions()->GetAllPageTargets().size(), 1u);
}

// A browser that ends before it listens is reported with how it ended and
// what it printed, so a test that needs it fails with the browser's words.
TEST(ChromiumFixtureTest, ABrowserThatEndsBeforeListeningIsReportedInItsOwnWords) {
  if (!testfixture::ChromiumInstalled()) GTEST_SKIP() << testfixture::kChromiumPath << " is not installed";
  testfixture::Chromium browser({"--version"});  // prints its version and exits at once
  ASSERT_FALSE(browser.ok());
  EXPECT_NE(browser.error().find("chromium exited with status 0 before listening"), std::string::npos)
      << browser.error();
  EXPECT_NE(browser.error().find("; it printed:\n"), std::string::npos) << browser.error();
  // The leading newline ties the match to the start of a printed line, so the word chromium in the
  // error's own text cannot satisfy it.
  EXPECT_NE(browser.error().find("\nChromium "), std::string::npos) << browser.error();
}

// Checks that a command still waiting for its reply is released when the browser dies, instead of
// sitting out its 60 s limit.
TEST(ChromiumKillTest, KillingTheBrowserFailsAWaitingSend) {
  testfixture::Chromium browser;
  VORLAN_REQUIRE_CHROMIUM(browser);
  // Outlive the session, whose handler threads use them.
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  auto session = NewBrowserSession(browser.wsURL());
  ASSERT_TRUE(session->Connect(base::Context::Background()).has_value());
  auto page = session->Sessions()->GetSessionForTarget(session->AgentFocusTarget);
  ASSERT_TRUE(page.has_value());
  // The evaluation is known to be waiting in the page once the page has run
  // it: it tells the test so through the console, then never settles.
  session->Client()->Register("Runtime.consoleAPICalled", [&](CDPEvent) {
    std::lock_guard lock(mu);
    running = true;
    cv.notify_all();
  });
  ASSERT_TRUE(session->Client()->SendWithTimeout("Runtime.enable", std::nullopt, page->sessionId, std::chrono::seconds(60)));
  // The send blocks until it is answered, so it needs a thread of its own while the test kills the
  // browser. The future's destructor also waits for that thread, so the captured locals stay alive
  // even when a check below returns early.
  auto waiting = std::async(std::launch::async, [&] {
    return session->Client()->SendWithTimeout(
        "Runtime.evaluate",
        base::Json{{"expression", "console.log('waiting'), new Promise(() => {})"}, {"awaitPromise", true}},
        page->sessionId, std::chrono::seconds(60));
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, testfixture::kChromiumStartLimit, [&] { return running; }));
  }
  browser.Kill();
  auto got = waiting.get();
  ASSERT_FALSE(got.has_value());
  // The exact text tells a closed connection from a send that merely ran out of time.
  EXPECT_EQ(got.error().Message(), "cdp client closed");
}

}  // namespace
}  // namespace vorlan::browseruse
