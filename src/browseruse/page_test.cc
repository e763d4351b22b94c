// Pages, elements and the mouse on a real headless Chromium, over pages
// served from loopback that record their key and mouse events.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/json.h"
#include "browseruse/browser_session.h"
#include "browseruse/chromium_fixture.h"
#include "browseruse/page.h"
#include "testing/command.h"
#include "testing/http_server.h"

namespace vorlan::browseruse {
namespace {

using ::vorlan::testing::HttpServer;
using ::vorlan::testing::Reply;
using Clock = std::chrono::steady_clock;

const base::Context kCtx = base::Context::Background();

constexpr const char* kEventsPage = R"HTML(<!doctype html><html><head><title>events</title>
<style>body{margin:0} #rot{position:absolute;left:300px;top:100px;width:100px;height:40px;transform:rotate(30deg)}</style>
<script>
window.__log = [];
const log = (s) => window.__log.push(s);
for (const t of ['keydown', 'keyup']) document.addEventListener(t, e => log((t === 'keydown' ? 'down ' : 'up ') + e.key), true);
for (const t of ['mousedown', 'mouseup', 'click', 'mousemove']) {
  document.addEventListener(t, e => log(t + ' ' + e.clientX + ' ' + e.clientY), true);
}
</script></head><body>
<input id="ab" value="ab" oninput="log('input ' + this.value)" onchange="log('change ' + this.value)">
<div id="rot">rotated</div>
<span id="contents" style="display:contents" onclick="log('own click')"></span>
<input id="file" type="file">
<div id="plain" class="k">plain</div>
<div style="height:3000px"></div>
<button id="below" style="position:absolute;left:40px;top:2000px;width:100px;height:30px">below</button>
</body></html>)HTML";

class ChromiumPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    browser_ = new testfixture::Chromium();
    site_ = new HttpServer();
    (void)site_->Start();
    auto html = [](std::string body) { return Reply::Text(200, std::move(body)).WithHeader("Content-Type", "text/html; charset=utf-8"); };
    site_->Route("GET", "/events").Always(html(kEventsPage));
    site_->Route("GET", "/late").Always(html(
        "<html><body><script>setTimeout(() => { const d = document.createElement('p'); d.id = 'late';"
        " d.textContent = 'late'; document.body.appendChild(d); }, 1000);</script></body></html>"));
    site_->Route("GET", "/never").Always(html("<html><head><script src=\"/hang.js\"></script></head><body>x</body></html>"));
    site_->Route("GET", "/hang.js").Always(Reply::Hang());
    site_->Route("GET", "/h1").Always(html("<html><head><title>one</title></head><body>1</body></html>"));
    site_->Route("GET", "/h2").Always(html("<html><head><title>two</title></head><body>2</body></html>"));
  }
  static void TearDownTestSuite() {
    delete site_;
    delete browser_;
  }
  void SetUp() override {
    VORLAN_REQUIRE_CHROMIUM(*browser_);
    session_ = NewBrowserSession(browser_->wsURL());
    auto connected = session_->Connect(kCtx);
    ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  }
  void TearDown() override {
    for (const auto& id : opened_) (void)session_->ClosePage(kCtx, id);
  }
  // A fresh tab showing path, its document ready.
  Page open(const std::string& path) {
    // Opened at the page rather than navigated there: a navigation needs the
    // tab's session first, whose attach waits a loaded machine can outlast;
    // the document wait tries the attach again until it holds. Goto has
    // tests of its own.
    auto page = session_->NewPage(kCtx, path.empty() ? "" : site_->url() + path);
    EXPECT_TRUE(page.has_value());
    opened_.push_back(page->TargetID());
    EXPECT_TRUE(testfixture::WaitForDocumentAt(*page, path.empty() ? "about:blank" : site_->url() + path)) << path;
    return *page;
  }
  static base::Json log(Page& page) {
    auto text = page.Evaluate(kCtx, "JSON.stringify(window.__log)");
    EXPECT_TRUE(text.has_value());
    return base::ParseJSON(text.value_or("[]")).value_or(base::Json::array());
  }

  static testfixture::Chromium* browser_;
  static HttpServer* site_;
  std::unique_ptr<BrowserSession> session_;
  std::vector<std::string> opened_;
};
testfixture::Chromium* ChromiumPageTest::browser_ = nullptr;
HttpServer* ChromiumPageTest::site_ = nullptr;

TEST_F(ChromiumPageTest, ElementsClickFillMeasureAndSetFiles) {
  Page page = open("/events");
  ASSERT_TRUE(page.SetViewportSize(kCtx, 800, 600).has_value());

  // Below the fold: pressed on the bottom row at the mean x, no scrolling.
  auto below = page.GetElementByCSSSelector(kCtx, "#below");
  ASSERT_TRUE(below.has_value()) << below.error().Message();
  ASSERT_TRUE(below->Click(kCtx).has_value());
  base::Json events = log(page);
  ASSERT_EQ(events.size(), 3u) << events.dump();
  EXPECT_EQ(events[0], "mousedown 90 599");
  EXPECT_EQ(events[1], "mouseup 90 599");
  EXPECT_EQ(events[2], "click 90 599");
  EXPECT_EQ(page.Evaluate(kCtx, "window.scrollY").value(), "0");

  // No quads: its own click, no mouse events.
  ASSERT_TRUE(page.Evaluate(kCtx, "window.__log = []; 0").has_value());
  auto contents = page.GetElementByCSSSelector(kCtx, "#contents");
  ASSERT_TRUE(contents.has_value());
  ASSERT_TRUE(contents->Click(kCtx).has_value());
  EXPECT_EQ(log(page), (base::Json::array({"click 0 0", "own click"})));

  // Fill appends, or replaces with clear, firing input then change.
  auto input = page.GetElementByCSSSelector(kCtx, "#ab");
  ASSERT_TRUE(input.has_value());
  ASSERT_TRUE(page.Evaluate(kCtx, "window.__log = []; 0").has_value());
  ASSERT_TRUE(input->Fill(kCtx, "c", false).has_value());
  EXPECT_EQ(log(page), (base::Json::array({"input abc", "change abc"})));
  ASSERT_TRUE(input->Fill(kCtx, "c", true).has_value());
  EXPECT_EQ(input->Evaluate(kCtx, "function() { return this.value; }").value(), "c");
  EXPECT_EQ(page.Evaluate(kCtx, "document.activeElement.id").value(), "ab");

  // Attributes: exact names, "" when absent.
  auto plain = page.GetElementByCSSSelector(kCtx, "#plain");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->GetAttribute(kCtx, "class").value(), "k");
  EXPECT_EQ(plain->GetAttribute(kCtx, "CLASS").value(), "");
  EXPECT_EQ(input->GetAttribute(kCtx, "class").value(), "");

  // Element evaluation: JSON numbers, arguments, undefined as "".
  EXPECT_EQ(plain->Evaluate(kCtx, "function() { return 1e6; }").value(), "1000000");
  EXPECT_EQ(plain->Evaluate(kCtx, "function(a, b) { return this.id + a + b; }", {base::Json("-"), base::Json(2)}).value(),
            "plain-2");
  EXPECT_EQ(plain->Evaluate(kCtx, "function() { return {a: [1, 'x']}; }").value(), "{\"a\":[1,\"x\"]}");
  EXPECT_EQ(plain->Evaluate(kCtx, "function() {}").value(), "");
  EXPECT_TRUE(plain->Evaluate(kCtx, "function() { throw new Error('inside'); }")
                  .error()
                  .Message()
                  .starts_with("javascript exception: Error: inside"));

  // The rotated box: the axis-aligned rectangle around its content quad.
  auto rot = page.GetElementByCSSSelector(kCtx, "#rot");
  ASSERT_TRUE(rot.has_value());
  auto box = rot->GetBoundingBox(kCtx);
  ASSERT_TRUE(box.has_value()) << box.error().Message();
  auto want = base::ParseJSON(page.Evaluate(kCtx, "JSON.stringify(document.getElementById('rot').getBoundingClientRect())").value());
  ASSERT_TRUE(want.has_value());
  EXPECT_NEAR(box->X, (*want)["x"].get<double>(), 0.5);
  EXPECT_NEAR(box->Y, (*want)["y"].get<double>(), 0.5);
  EXPECT_NEAR(box->Width, (*want)["width"].get<double>(), 0.5);
  EXPECT_NEAR(box->Height, (*want)["height"].get<double>(), 0.5);
  EXPECT_GT(box->Width, 100.0);

  // A file for the file input.
  char path[] = "/tmp/vorlan-upload-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto file = page.GetElementByCSSSelector(kCtx, "#file");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->SetFileInputFiles(kCtx, {path}).has_value());
  EXPECT_EQ(page.Evaluate(kCtx, "document.getElementById('file').files[0].name").value(),
            std::string(path).substr(5));
  ::unlink(path);

  // Hover moves the pointer onto the element; focus and scroll into view.
  ASSERT_TRUE(page.Evaluate(kCtx, "window.__log = []; 0").has_value());
  ASSERT_TRUE(plain->Hover(kCtx).has_value());
  EXPECT_EQ(log(page).size(), 1u);
  ASSERT_TRUE(input->Focus(kCtx).has_value());
  ASSERT_TRUE(below->ScrollIntoView(kCtx).has_value());
  EXPECT_NE(page.Evaluate(kCtx, "window.scrollY").value(), "0");
}

TEST_F(ChromiumPageTest, MouseScrollAndKeys) {
  Page page = open("/events");
  ASSERT_TRUE(page.SetViewportSize(kCtx, 800, 600).has_value());
  auto mouse = page.Mouse(kCtx);
  ASSERT_TRUE(mouse.has_value());
  ASSERT_TRUE(page.Evaluate(kCtx, "window.__scrolled = new Promise((resolve) => {"
                                  "  addEventListener('scroll', () => { if (scrollY >= 300) resolve(); }); }); 0")
                  .has_value());
  ASSERT_TRUE((*mouse)->Scroll(kCtx, 100, 100, 0, 300).has_value());
  // The wheel scrolls on the compositor, after the event is answered.
  auto [scrollCtx, scrollDone] = base::WithTimeout(kCtx, std::chrono::seconds(60));
  (void)page.Evaluate(scrollCtx, "window.__scrolled");
  scrollDone();
  EXPECT_EQ(page.Evaluate(kCtx, "window.scrollY").value_or(""), "300");

  ASSERT_TRUE(page.Evaluate(kCtx, "window.__log = []; 0").has_value());
  ASSERT_TRUE((*mouse)->Click(kCtx, 12, 34, "", 0).has_value());
  EXPECT_EQ(log(page), (base::Json::array({"mousedown 12 34", "mouseup 12 34", "click 12 34"})));

  ASSERT_TRUE(page.Evaluate(kCtx, "window.__log = []; 0").has_value());
  ASSERT_TRUE(page.Press(kCtx, "Control+Shift+a").has_value());
  EXPECT_EQ(log(page), (base::Json::array({"down Control", "down Shift", "down a", "up a", "up Shift", "up Control"})));

  // Typed text lands in the focused input without key events.
  auto input = page.GetElementByCSSSelector(kCtx, "#ab");
  ASSERT_TRUE(input.has_value());
  ASSERT_TRUE(input->Focus(kCtx).has_value());
  ASSERT_TRUE(page.Evaluate(kCtx, "window.__log = []; 0").has_value());
  ASSERT_TRUE(page.InsertText(kCtx, "é").has_value());
  EXPECT_EQ(page.Evaluate(kCtx, "document.getElementById('ab').value").value(), "éab");  // DOM.focus leaves the caret at the start
  EXPECT_EQ(log(page), (base::Json::array({"input éab"})));
}

TEST_F(ChromiumPageTest, EvaluateForms) {
  Page page = open("/h1");
  struct Case {
    std::string expression;
    std::vector<base::Json> args;
    std::string want;  // "!" prefix: the error's start
  };
  const std::vector<Case> cases = {
      {"() => document.title", {}, "one"},
      {"(() => { return 'wrapped'; });", {}, "wrapped"},
      {"(elements) => elements.length", {base::Json::array({1, 2, 3})}, "3"},
      {"() => { return 'semi'; };", {}, "semi"},
      {"x + 1", {base::Json(2)}, "!javascript exception: ReferenceError: x is not defined"},
      {"args[0] + 1", {base::Json(2)}, "3"},
      {"(function(){ return 5; })();", {}, "5"},
      {"(function(){ return [1, 2].map(v => v * 2).join(','); })();", {}, "2,4"},
      {"1e6", {}, "1e+06"},
      {"({a:1})", {}, "{\"a\":1}"},
      {"undefined", {}, ""},
      {"null", {}, ""},
      {"true", {}, "true"},
      {"document.readyState", {}, "complete"},
      {"new Promise(r => setTimeout(() => r('later'), 50))", {}, "later"},
      {"throw new Error('e')", {}, "!javascript exception: Error: e"},
  };
  for (const Case& c : cases) {
    auto got = page.Evaluate(kCtx, c.expression, c.args);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << c.expression;
      EXPECT_TRUE(got.error().Message().starts_with(c.want.substr(1))) << got.error().Message();
    } else {
      ASSERT_TRUE(got.has_value()) << c.expression << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.expression;
    }
  }
  EXPECT_EQ(page.GetTitle(kCtx).value(), "one");
  EXPECT_EQ(page.GetURL(kCtx).value(), site_->url() + "/h1");
  EXPECT_EQ(page.DevicePixelRatio(kCtx), 1.0);
}

TEST_F(ChromiumPageTest, ScreenshotDecodesToTheViewport) {
  Page page = open("/h1");
  ASSERT_TRUE(page.SetViewportSize(kCtx, 1000, 600).has_value());
  auto shot = page.Screenshot(kCtx, "", std::nullopt, 1280, 720);
  ASSERT_TRUE(shot.has_value()) << shot.error().Message();
  auto seen = vorlan::testing::Sh("base64 -d | identify -format '%m %wx%h' -", {.input = *shot});
  EXPECT_EQ(seen.out, "WEBP 1000x600");
}

TEST_F(ChromiumPageTest, HistoryAndReload) {
  Page page = open("");
  ASSERT_TRUE(page.GoBack(kCtx).has_value());  // the first entry: nothing to go to
  ASSERT_TRUE(page.Goto(kCtx, site_->url() + "/h1").has_value());
  ASSERT_TRUE(page.Goto(kCtx, site_->url() + "/h2").has_value());
  ASSERT_TRUE(page.GoBack(kCtx).has_value());
  EXPECT_TRUE(testfixture::WaitForDocumentAt(page, site_->url() + "/h1"));
  EXPECT_EQ(page.GetTitle(kCtx).value_or(""), "one");
  ASSERT_TRUE(page.Evaluate(kCtx, "window.__mark = 1").has_value());
  ASSERT_TRUE(page.Reload(kCtx).has_value());
  ASSERT_TRUE(page.WaitForReadyState(kCtx, std::chrono::seconds(60)).has_value());
  ASSERT_TRUE(testfixture::WaitForPage(page, "typeof window.__mark === 'undefined'"));
  EXPECT_EQ(page.Evaluate(kCtx, "typeof window.__mark").value_or(""), "undefined");
}

// On a real browser only the least time a wait takes is a safe check; the
// pacing itself is checked on a fake clock (page_fake_test.cc).
TEST_F(ChromiumPageTest, WaitsPollEveryTwoHundredMilliseconds) {
  Page page = open("/h1");
  // Timed from before the timer is set: the evaluation's answer may come
  // back well after the page started the timer.
  auto t0 = Clock::now();
  ASSERT_TRUE(page.Evaluate(kCtx, "setTimeout(() => { const d = document.createElement('p'); d.id = 'late';"
                                  " document.body.appendChild(d); }, 1000); 0").has_value());
  auto late = page.WaitForSelector(kCtx, "#late", std::chrono::seconds(60));
  auto took = Clock::now() - t0;
  ASSERT_TRUE(late.has_value()) << late.error().Message();
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_EQ(late->Evaluate(kCtx, "function() { return this.id; }").value(), "late");

  // Present at once: still only at the first tick.
  t0 = Clock::now();
  ASSERT_TRUE(page.WaitForSelector(kCtx, "body", std::chrono::seconds(60)).has_value());
  took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(195));

  EXPECT_EQ(page.WaitForSelector(kCtx, "", std::chrono::seconds(1)).error().Message(), "selector required");
  // Zero means 5 s.
  t0 = Clock::now();
  EXPECT_EQ(page.WaitForSelector(kCtx, "#none", std::chrono::seconds(0)).error().Message(), "no elements found");
  took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  // The caller's context ending first gives its own error.
  auto [shortCtx, cancel] = base::WithTimeout(kCtx, std::chrono::milliseconds(300));
  EXPECT_EQ(page.WaitForSelector(shortCtx, "#none", std::chrono::seconds(5)).error().Message(),
            "context deadline exceeded");
  auto [cancelled, cancelNow] = base::WithCancel(kCtx);
  cancelNow();
  EXPECT_EQ(page.WaitForReadyState(cancelled, std::chrono::seconds(5)).error().Message(), "context canceled");
  cancel();
}

TEST_F(ChromiumPageTest, GotoAPageThatNeverBecomesReadyTimesOutAfterTenSeconds) {
  Page page = open("");
  auto t0 = Clock::now();
  auto went = page.Goto(kCtx, site_->url() + "/never");
  auto took = Clock::now() - t0;
  ASSERT_FALSE(went.has_value());
  EXPECT_EQ(went.error().Message(), "context deadline exceeded");
  EXPECT_GE(took, std::chrono::milliseconds(9900));
}

}  // namespace
}  // namespace vorlan::browseruse
