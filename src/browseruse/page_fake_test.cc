// Pages, elements and the mouse against a scripted endpoint: exactly what
// goes out, and replies a real browser never sends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "browseruse/browser_session.h"
#include "browseruse/fake_browser.h"
#include "browseruse/page.h"

namespace vorlan::browseruse {
namespace {

using testfixture::FakeAnswer;
using testfixture::FakeBrowser;
using testfixture::FakeCommand;

// Runs pages, elements and the mouse through a connected BrowserSession whose browser is a fake. A
// test scripts replies by method with On or Refuse, makes a call, then compares the result and the
// commands the fake recorded. Clear empties that record and leaves the scripted replies in force,
// so replies set early in a test still answer later calls unless replaced. The two text functions
// are tested without a session. The wait test also replaces the context's clock and steps it by
// hand while the wait runs on another thread.
const base::Context kBg = base::Context::Background();

class PageFakeTest : public ::testing::Test {
 protected:
  // The fake must be up before its URL is used, and the focus must be on "T" because page() and
  // the elements' session "S" rely on that target. Connecting sends commands of its own, so the
  // record is cleared last and each test counts from zero. A failed ASSERT here makes gtest skip
  // the test body.
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    session_ = NewBrowserSession(fake_.url());
    auto connected = session_->Connect(kBg);
    ASSERT_TRUE(connected.has_value()) << connected.error().Message();
    ASSERT_EQ(session_->AgentFocusTarget, "T");
    fake_.Clear();
  }
  // Each call gives a new Page with an empty session id, so its first operation has to resolve the
  // session. The page keeps a raw pointer to session_ and must not outlive the fixture.
  Page page() { return Page(session_.get(), "T"); }
  // Method names in the order sent, for tests that check the sequence rather than the parameters.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& c : fake_.PageCommands()) out.push_back(c.method);
    return out;
  }
  // Takes doubles so that a fractional size such as 1000.7 can be scripted as well as whole ones.
  static base::Json viewport(double w, double h) {
    return base::Json{{"layoutViewport", {{"clientWidth", w}, {"clientHeight", h}}}};
  }

  // Declared before session_, so the session is destroyed first, while the endpoint it talks to
  // still exists.
  FakeBrowser fake_;
  std::unique_ptr<BrowserSession> session_;
};

TEST(PageEvaluationTextTest, FunctionValuedExpressionsAreCalledAndOthersWrappedOrSentAsTheyStand) {
  struct Case {
    std::string expression;
    std::string args;  // joined JSON texts; "-" for no arguments
    std::string want;
  };
  // The near misses matter most here. "(x) + 1" opens like a parameter list but has no arrow, and
  // "1 => 2" has an arrow but no valid parameter, so both go out unchanged. A parenthesised arrow
  // is still an uncalled function and gets called, and the ')' inside its string must not count as
  // a bracket. The semicolon after an arrow function is dropped, since "(...;)()" would not parse;
  // after an expression that already calls itself it stays.
  const Case cases[] = {
      {"() => window.location.href", "-", "(() => window.location.href)()"},
      {"  () => document.title \n", "-", "(() => document.title)()"},
      {"() => document.body ? document.body.innerText : ''", "-",
       "(() => document.body ? document.body.innerText : '')()"},
      {"(() => { return JSON.stringify({a: ')'}); })", "-", "((() => { return JSON.stringify({a: ')'}); }))()"},
      {"(elements) => { return elements.length; }", "[1,2]", "((elements) => { return elements.length; })([1,2])"},
      {"() => { document.getElementById('x'); return true; };", "-",
       "(() => { document.getElementById('x'); return true; })()"},
      {"(a, b) => a + b", "1, 2", "((a, b) => a + b)(1, 2)"},
      {"x => x * 2", "3", "(x => x * 2)(3)"},
      {"async () => 1", "-", "(async () => 1)()"},
      {"(function(){ const o = [...document.querySelectorAll('option')].map(e => e.text); return o; })();", "-",
       "(function(){ const o = [...document.querySelectorAll('option')].map(e => e.text); return o; })();"},
      {"(function(){ return 5; })();", "-", "(function(){ return 5; })();"},
      {"(() => 1)()", "-", "(() => 1)()"},
      {"(x) + 1", "-", "(x) + 1"},
      {"document.readyState", "-", "document.readyState"},
      {"window.devicePixelRatio", "-", "window.devicePixelRatio"},
      {"x + 1", "2", "(function(...args){ return (x + 1); })(2)"},
      {"args[0] + args[1]", "\"a\", \"b\"", "(function(...args){ return (args[0] + args[1]); })(\"a\", \"b\")"},
      {"1 => 2", "-", "1 => 2"},
  };
  for (const Case& c : cases) {
    // "-" stands for no arguments at all. The flag is passed separately because an empty joined
    // text alone would not tell the function which form to build.
    const bool has = c.args != "-";
    EXPECT_EQ(EvaluationText(c.expression, has ? c.args : "", has), c.want) << c.expression;
  }
}

TEST(PageEvaluationTextTest, ValuesRenderInTheShortGeneralForm) {
  struct Case {
    base::Json result;
    std::string want;
  };
  const Case cases[] = {
      {{{"type", "string"}, {"value", "t\"x"}}, "t\"x"},
      {{{"value", true}}, "true"},
      {{{"value", 1e6}}, "1e+06"},
      {{{"value", 2.5}}, "2.5"},
      {{{"value", 42.0}}, "42"},
      {{{"value", 0.00001}}, "1e-05"},
      {{{"value", {{"a", 1.0}}}}, "{\"a\":1}"},
      {{{"value", base::Json::array({1.0, "<"})}}, "[1,\"\\u003c\"]"},
      {{{"type", "undefined"}}, ""},
      {{{"value", nullptr}}, ""},
      {base::Json("not an object"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PageValueText(c.result), c.want) << c.result.dump();
}

TEST_F(PageFakeTest, EvaluateSendsOneEvaluationAndReportsAThrownException) {
  // The reply depends on the expression, so one script serves the success case, an exception with
  // a description and an exception with text alone.
  fake_.On("Runtime.evaluate", [](const base::Json& p) {
    if (p["expression"] == "boom") {
      return FakeAnswer{{{"result", {{"type", "object"}}},
                         {"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"description", "Error: e"}}}}}}};
    }
    if (p["expression"] == "bare") return FakeAnswer{{{"result", {{"type", "object"}}}, {"exceptionDetails", {{"text", "Uncaught"}}}}};
    return FakeAnswer{{{"result", {{"type", "number"}, {"value", 7}}}}};
  });
  Page p = page();
  ASSERT_EQ(p.Evaluate(kBg, "x + 1", {base::Json(2)}).value(), "7");
  auto sent = fake_.PageCommands();
  // The page also had to resolve its session, yet the evaluation is the one command recorded for
  // it.
  ASSERT_EQ(sent.size(), 1u);
  // The argument 2 is written as JSON into the call's parentheses, so the script travels as a
  // single expression.
  EXPECT_EQ(sent[0].params, (base::Json{{"expression", "(function(...args){ return (x + 1); })(2)"},
                                        {"returnByValue", true},
                                        {"awaitPromise", true}}));
  // The exception's description wins over the general text "Uncaught", which is used when there is
  // no description, as the next check shows.
  EXPECT_EQ(p.Evaluate(kBg, "boom").error().Message(), "javascript exception: Error: e");
  EXPECT_EQ(p.Evaluate(kBg, "bare").error().Message(), "javascript exception: Uncaught");
  EXPECT_TRUE(base::Is(p.Evaluate(kBg, "boom").error(), kJavaScriptException));
  // An argument JSON cannot hold fails before anything is sent.
  fake_.Clear();
  EXPECT_FALSE(p.Evaluate(kBg, "x", {base::Json(std::nan(""))}).has_value());
  EXPECT_TRUE(fake_.PageCommands().empty());
}

TEST_F(PageFakeTest, ScreenshotParameters) {
  fake_.On("Page.captureScreenshot", base::Json{{"data", "QUJD"}});
  fake_.On("Page.getLayoutMetrics", viewport(1000.7, 600));
  struct Case {
    std::string format;
    std::optional<int> quality;
    int width, height;
    base::Json want;  // the capture's parameters
  };
  // The expected clip when the request is larger than the viewport or gives no size: the width
  // 1000.7 is cut to 1000, and 1280x720 shrinks to 1000x600.
  const base::Json clip{{"x", 0}, {"y", 0}, {"width", 1000}, {"height", 600}, {"scale", 1}};
  // Quality is sent for "webp" and "JPEG", with 60 as the default. It is left out for "png" even
  // when 80 is given, and for "jpg". The format name is matched without regard to case but sent as
  // written. A size of 0 takes the viewport's, and 300x200 fits inside it and is kept.
  const Case cases[] = {
      {"", std::nullopt, 1280, 720, {{"format", "webp"}, {"captureBeyondViewport", false}, {"quality", 60}, {"clip", clip}}},
      {"png", 80, 0, 0, {{"format", "png"}, {"captureBeyondViewport", false}, {"clip", clip}}},
      {"JPEG", std::nullopt, 300, 200,
       {{"format", "JPEG"}, {"captureBeyondViewport", false}, {"quality", 60},
        {"clip", {{"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}, {"scale", 1}}}}},
      {"jpg", std::nullopt, 1280, 720, {{"format", "jpg"}, {"captureBeyondViewport", false}, {"clip", clip}}},
      {"webp", 90, 1280, 720, {{"format", "webp"}, {"captureBeyondViewport", false}, {"quality", 90}, {"clip", clip}}},
  };
  Page p = page();
  for (const Case& c : cases) {
    fake_.Clear();
    ASSERT_EQ(p.Screenshot(kBg, c.format, c.quality, c.width, c.height).value(), "QUJD");
    auto sent = fake_.PageCommands();
    // The metrics are read first because the clip is computed from them.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "Page.getLayoutMetrics");
    EXPECT_EQ(sent[1].params, c.want) << c.format;
  }
  // Unusable metrics drop the clip; a reply without data fails.
  for (auto metrics : {FakeAnswer{{}, "metrics refused"}, FakeAnswer{viewport(0, 600)},
                       FakeAnswer{{{"layoutViewport", {{"clientWidth", "wide"}}}}}}) {
    // Captured by value because the last handler stays registered after the loop, when the loop
    // variable is gone, and answers the final Screenshot below.
    fake_.On("Page.getLayoutMetrics", [metrics](const base::Json&) { return metrics; });
    fake_.Clear();
    ASSERT_TRUE(p.Screenshot(kBg, "webp", std::nullopt, 1280, 720).has_value());
    // Index 1 is the capture, which is still sent after the metrics are refused, have zero width
    // or carry text as a width.
    EXPECT_FALSE(fake_.PageCommands().at(1).params.contains("clip"));
  }
  // Data that is a number counts as missing, just like absent data.
  fake_.On("Page.captureScreenshot", base::Json{{"data", 5}});
  EXPECT_EQ(p.Screenshot(kBg, "", std::nullopt, 0, 0).error().Message(), "screenshot data missing");
}

TEST_F(PageFakeTest, GoBackReadsTheHistoryAndFailsShortOnRepliesNoBrowserSends) {
  struct Case {
    base::Json history;
    std::string want;  // "" for success
    bool navigates;
  };
  // With currentIndex 1 the target is the entry at index 0, hence the entryId 11 expected below.
  const base::Json two = base::Json::array({{{"id", 11}}, {{"id", 12}}});
  // Being at index 0 is a success that navigates nowhere. An index that is absent, text or
  // fractional (1.5) counts as missing history, and an empty list as missing entries, which is
  // reported before any range error. Index 9 would step back to 8, beyond the two entries.
  const Case cases[] = {
      {{{"currentIndex", 1}, {"entries", two}}, "", true},
      {{{"currentIndex", 0}, {"entries", two}}, "", false},
      {{{"entries", two}}, "navigation history missing", false},
      {{{"currentIndex", "1"}, {"entries", two}}, "navigation history missing", false},
      {{{"currentIndex", 1}}, "navigation entries missing", false},
      {{{"currentIndex", 1}, {"entries", base::Json::array()}}, "navigation entries missing", false},
      {{{"currentIndex", 1}, {"entries", base::Json::array({"x", "y"})}}, "entry id missing", false},
      {{{"currentIndex", 1}, {"entries", base::Json::array({{{"id", "a"}}, 2})}}, "entry id missing", false},
      {{{"currentIndex", 9}, {"entries", two}}, "navigation history position out of range", false},
      {{{"currentIndex", 1.5}, {"entries", two}}, "navigation history missing", false},
  };
  Page p = page();
  for (const Case& c : cases) {
    fake_.On("Page.getNavigationHistory", c.history);
    fake_.Clear();
    auto got = p.GoBack(kBg);
    if (c.want.empty()) {
      // gtest evaluates the streamed message when the expectation fails, so error() is not read on
      // a success.
      EXPECT_TRUE(got.has_value()) << c.history.dump() << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.history.dump();
      EXPECT_EQ(got.error().Message(), c.want);
    }
    auto sent = fake_.PageCommands();
    // The history request is always recorded, so one command means that no navigation followed.
    ASSERT_EQ(sent.size(), c.navigates ? 2u : 1u) << c.history.dump();
    if (c.navigates) EXPECT_EQ(sent[1].params, (base::Json{{"entryId", 11}}));
  }
}

TEST_F(PageFakeTest, PressSendsOnlyTypeAndKey) {
  Page p = page();
  ASSERT_TRUE(p.Press(kBg, "").has_value());
  EXPECT_TRUE(fake_.PageCommands().empty());
  ASSERT_TRUE(p.Press(kBg, "Control+a").has_value());
  // Whole parameter objects are compared, so an additional field in a key event would fail the
  // test.
  std::vector<base::Json> want = {{{"type", "keyDown"}, {"key", "Control"}}, {{"type", "keyDown"}, {"key", "a"}},
                                  {{"type", "keyUp"}, {"key", "a"}}, {{"type", "keyUp"}, {"key", "Control"}}};
  auto sent = fake_.PageCommands();
  ASSERT_EQ(sent.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(sent[i].params, want[i]) << i;
  // The first refused event ends the sequence; the modifier stays down.
  fake_.Clear();
  // Refuses "b" and accepts everything else, so the modifier goes down before the failure.
  fake_.On("Input.dispatchKeyEvent", [](const base::Json& p) {
    return p["key"] == "b" ? FakeAnswer{{}, "no b"} : FakeAnswer{};
  });
  EXPECT_EQ(p.Press(kBg, "Shift+b").error().Message(), "no b");
  // Shift down and the refused "b" down; no key-up follows for either.
  EXPECT_EQ(fake_.PageCommands().size(), 2u);
}

TEST_F(PageFakeTest, MouseEventsAndTheScrollFallbacks) {
  Page p = page();
  auto mouse = p.Mouse(kBg);
  ASSERT_TRUE(mouse.has_value());
  // The pointer belongs to the page, so p has to stay alive for as long as the mouse is used.
  EXPECT_EQ(*p.Mouse(kBg), *mouse);
  ASSERT_TRUE((*mouse)->Click(kBg, 10, 20, "", 0).has_value());
  ASSERT_TRUE((*mouse)->Down(kBg, "", 0).has_value());
  ASSERT_TRUE((*mouse)->Up(kBg, "right", 2).has_value());
  ASSERT_TRUE((*mouse)->Move(kBg, 5, 6).has_value());
  // Click turns an empty button into "left" and a count of 0 into 1, then sends press and release.
  // Down also fills in the button but passes its count of 0 through. Comparing dumped text also
  // fixes the coordinates as integers.
  std::vector<std::string> want = {
      R"({"button":"left","clickCount":1,"type":"mousePressed","x":10,"y":20})",
      R"({"button":"left","clickCount":1,"type":"mouseReleased","x":10,"y":20})",
      R"({"button":"left","clickCount":0,"type":"mousePressed","x":0,"y":0})",
      R"({"button":"right","clickCount":2,"type":"mouseReleased","x":0,"y":0})",
      R"({"type":"mouseMoved","x":5,"y":6})",
  };
  auto sent = fake_.PageCommands();
  ASSERT_EQ(sent.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(sent[i].params.dump(), want[i]) << i;

  // A refused press sends no release.
  fake_.Clear();
  // This refusal outlasts the next Clear. Wheel events use the same method, so it also causes the
  // first scroll fallback further down.
  fake_.Refuse("Input.dispatchMouseEvent", "no mouse");
  EXPECT_EQ((*mouse)->Click(kBg, 1, 1, "left", 1).error().Message(), "no mouse");
  EXPECT_EQ(fake_.PageCommands().size(), 1u);

  // Wheel and gesture refused: the script runs, and its outcome is the result.
  fake_.Clear();
  fake_.Refuse("Input.synthesizeScrollGesture", "no gesture");
  fake_.On("Runtime.evaluate", base::Json{{"result", {{"type", "undefined"}}}});
  ASSERT_TRUE((*mouse)->Scroll(kBg, 3, 4, -5, 300).has_value());
  sent = fake_.PageCommands();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].params.dump(), R"({"deltaX":-5,"deltaY":300,"type":"mouseWheel","x":3,"y":4})");
  // The gesture's distances have the opposite sign to the wheel's deltas: -5 becomes 5 and 300
  // becomes -300. The scrollBy script below takes the deltas unchanged.
  EXPECT_EQ(sent[1].params.dump(), R"({"x":3,"xDistance":5,"y":4,"yDistance":-300})");
  EXPECT_EQ(sent[2].params, (base::Json{{"expression", "window.scrollBy(-5, 300)"}, {"returnByValue", true}}));
  fake_.Refuse("Runtime.evaluate", "no script");
  // With all three ways refused, the caller sees the script's error, not the wheel's or the
  // gesture's.
  EXPECT_EQ((*mouse)->Scroll(kBg, 0, 0, 0, 1).error().Message(), "no script");
}

TEST_F(PageFakeTest, ElementPointsOnAnEmptyViewportAndTheOwnClickFallback) {
  fake_.On("Page.getLayoutMetrics", viewport(0, 0));
  // One quad from (10, 10) to (30, 20), which lies wholly outside the 0x0 viewport.
  fake_.On("DOM.getContentQuads", base::Json{{"quads", base::Json::array({base::Json::array({10, 10, 30, 10, 30, 20, 10, 20})})}});
  Element el(session_.get(), 42, "S");
  ASSERT_TRUE(el.Hover(kBg).has_value());
  ASSERT_TRUE(el.Click(kBg).has_value());
  auto sent = fake_.PageCommands();
  // Three commands for Hover (metrics, quads, move) and four for Click (metrics, quads, press,
  // release).
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[1].params, (base::Json{{"backendNodeId", 42}}));
  // With a viewport size of 0 the hover point comes out as -1, whereas the click point below is 0;
  // the two limit their coordinates differently.
  EXPECT_EQ(sent[2].params, (base::Json{{"type", "mouseMoved"}, {"x", -1}, {"y", -1}}));
  EXPECT_EQ(sent[5].params, (base::Json{{"type", "mousePressed"}, {"x", 0}, {"y", 0}, {"button", "left"}, {"clickCount", 1}}));
  EXPECT_EQ(sent[6].params["type"], "mouseReleased");

  // No quads: the element's own click through its remote object.
  fake_.On("DOM.getContentQuads", base::Json{{"quads", base::Json::array()}});
  fake_.On("DOM.pushNodesByBackendIdsToFrontend", base::Json{{"nodeIds", {7}}});
  fake_.On("DOM.resolveNode", base::Json{{"object", {{"objectId", "obj-1"}}}});
  fake_.Clear();
  ASSERT_TRUE(el.Click(kBg).has_value());
  sent = fake_.PageCommands();
  // Metrics and quads, then three more: the backend id becomes a node id, that becomes a remote
  // object, and the click function is called on the object.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3].params, (base::Json{{"nodeId", 7}}));
  EXPECT_EQ(sent[4].params, (base::Json{{"functionDeclaration", "function() { this.click(); }"}, {"objectId", "obj-1"}}));
  // Hover has no fallback of its own, so the empty quad list that Click worked around is an error
  // here.
  EXPECT_EQ(el.Hover(kBg).error().Message(), "quads missing");

  // An error of the quads command ends the click without the fallback.
  fake_.Refuse("DOM.getContentQuads", "No node with given id found");
  fake_.Clear();
  EXPECT_EQ(el.Click(kBg).error().Message(), "No node with given id found");
  EXPECT_EQ(methods(), (std::vector<std::string>{"Page.getLayoutMetrics", "DOM.getContentQuads"}));
  fake_.On("DOM.getContentQuads", base::Json{{"quads", base::Json::array({base::Json::array({1, 2, 3})})}});
  // A quad needs eight numbers. A list holding a malformed one is an error and does not lead to
  // the fallback that an empty list does.
  EXPECT_EQ(el.Click(kBg).error().Message(), "quad missing");
  fake_.On("Page.getLayoutMetrics", base::Json::object());
  // The quads are still malformed from the step above, yet the layout error is reported, which
  // shows that the metrics are checked first.
  EXPECT_EQ(el.Click(kBg).error().Message(), "layout viewport missing");
}

TEST_F(PageFakeTest, ElementRepliesThatFailShort) {
  Element el(session_.get(), 42, "S");
  struct Case {
    const char* method;
    base::Json reply;
    std::string want;
  };
  const Case cases[] = {
      {"DOM.pushNodesByBackendIdsToFrontend", base::Json::object(), "nodeIds missing"},
      {"DOM.pushNodesByBackendIdsToFrontend", {{"nodeIds", base::Json::array()}}, "nodeIds missing"},
      {"DOM.pushNodesByBackendIdsToFrontend", {{"nodeIds", {"7"}}}, "node id not a number"},
      {"DOM.resolveNode", base::Json::object(), "object missing"},
      {"DOM.resolveNode", {{"object", {{"objectId", ""}}}}, "objectId missing"},
  };
  for (const Case& c : cases) {
    // Both replies are reset to good ones before the case's bad one replaces its own. Otherwise
    // the "7" reply of an earlier case would fail the node id step and hide the resolveNode cases.
    fake_.On("DOM.pushNodesByBackendIdsToFrontend", base::Json{{"nodeIds", {7}}});
    fake_.On("DOM.resolveNode", base::Json{{"object", {{"objectId", "o"}}}});
    fake_.On(c.method, c.reply);
    EXPECT_EQ(el.Fill(kBg, "x", false).error().Message(), c.want) << c.method << " " << c.reply.dump();
  }
  // The last case left an empty objectId behind; without a good reply the function call would not
  // be reached.
  fake_.On("DOM.resolveNode", base::Json{{"object", {{"objectId", "o"}}}});
  // The command itself succeeds. The exceptionDetails alone turn it into a failure, and the
  // description is enough without a "text".
  fake_.On("Runtime.callFunctionOn", base::Json{{"result", {{"type", "object"}}},
                                                {"exceptionDetails", {{"exception", {{"description", "TypeError: x"}}}}}});
  EXPECT_EQ(el.ScrollIntoView(kBg).error().Message(), "javascript exception: TypeError: x");

  struct BoxCase {
    base::Json reply;
    std::string want;
  };
  // The content quad must be exactly usable as eight numbers: four are too few, and a single text
  // entry among eight spoils it.
  const BoxCase boxes[] = {
      {base::Json::object(), "box model missing"},
      {{{"model", {{"content", {1, 2, 3, 4}}}}}, "content quad missing"},
      {{{"model", {{"content", {1, 2, 3, 4, 5, 6, "7", 8}}}}}, "content quad missing"},
  };
  for (const BoxCase& b : boxes) {
    fake_.On("DOM.getBoxModel", b.reply);
    EXPECT_EQ(el.GetBoundingBox(kBg).error().Message(), b.want);
  }
  // Attributes arrive as a flat list of names and values. Here "class" has "a", the pair under the
  // number 5 is passed over, and the trailing "id" has no value, so it reads as absent.
  fake_.On("DOM.getAttributes", base::Json{{"attributes", {"class", "a", 5, "b", "id"}}});
  EXPECT_EQ(el.GetAttribute(kBg, "class").value(), "a");
  EXPECT_EQ(el.GetAttribute(kBg, "id").value(), "");
  fake_.On("DOM.getAttributes", base::Json{{"attributes", "class"}});
  // Attributes that are not a list read as an absent attribute, not as an error.
  EXPECT_EQ(el.GetAttribute(kBg, "class").value(), "");
}

TEST_F(PageFakeTest, SelectorLookupsOnOddReplies) {
  Page p = page();
  struct Case {
    base::Json document, found;
    std::string want;  // error text, or "n=<count>"
  };
  const base::Json root{{"root", {{"nodeId", 1}}}};
  // The first two cases fail on the document, before the query's reply matters. For 5, 6 and 7 the
  // count is 1: node 5 is refused, node 6 has a backend id that is text, and both are dropped. A
  // node id that is itself text fails the whole lookup instead.
  const Case cases[] = {
      {base::Json::object(), {}, "root missing"},
      {{{"root", {{"nodeId", "1"}}}}, {}, "nodeId missing"},
      {root, {{"nodeIds", "none"}}, "n=0"},
      {root, {{"nodeIds", {5, 6, 7}}}, "n=1"},
      {root, {{"nodeIds", {5, "6"}}}, "node id not a number"},
  };
  fake_.On("DOM.describeNode", [](const base::Json& params) {
    if (params["nodeId"] == 5) return FakeAnswer{{}, "gone"};
    if (params["nodeId"] == 6) return FakeAnswer{{{"node", {{"backendNodeId", "x"}}}}};
    return FakeAnswer{{{"node", {{"backendNodeId", 70}}}}};
  });
  for (const Case& c : cases) {
    fake_.On("DOM.getDocument", c.document);
    fake_.On("DOM.querySelectorAll", c.found);
    auto got = p.GetElementsByCSSSelector(kBg, "b");
    if (c.want.starts_with("n=")) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(std::to_string(got->size()), c.want.substr(2));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  fake_.On("DOM.querySelectorAll", base::Json{{"nodeIds", {7}}});
  auto one = p.GetElementByCSSSelector(kBg, "b");
  ASSERT_TRUE(one.has_value());
  // The element carries the backend id 70 from describeNode, not the node id 7 that the query
  // returned.
  EXPECT_EQ(one->BackendNodeID(), 70);
  EXPECT_EQ(one->SessionID(), "S");
  fake_.On("DOM.querySelectorAll", base::Json{{"nodeIds", base::Json::array()}});
  // No match is an error for the single lookup, while the list lookup above succeeded with n=0.
  EXPECT_EQ(p.GetElementByCSSSelector(kBg, "b").error().Message(), "no elements found");
}

// The waits check at every 200 ms tick of the context's clock, the first
// check one tick after the start; a time-out of zero or less means 5 s. The
// clock is a fake one that the test moves: the wait has armed its next tick
// (beside its deadline) when two timers are pending.
TEST_F(PageFakeTest, WaitsCheckAtEveryTickOfTheContextsClock) {
  using namespace std::chrono_literals;
  constexpr auto kCap = 60s;  // real time; bounds a hang only
  auto clock = std::make_shared<base::FakeClock>();
  const base::Context ctx = base::Context::Background(clock);
  fake_.On("DOM.getDocument", base::Json{{"root", {{"nodeId", 1}}}});
  fake_.On("DOM.describeNode", base::Json{{"node", {{"backendNodeId", 7}}}});
  // Atomic because the test thread sets it while queries started by the wait's thread lead to its
  // being read.
  std::atomic<bool> present{false};
  // Captures a local by reference, so no query may reach this handler once the test body has
  // ended.
  fake_.On("DOM.querySelectorAll", [&](const base::Json&) {
    return FakeAnswer{present ? base::Json{{"nodeIds", {5}}} : base::Json{{"nodeIds", base::Json::array()}},
                      std::nullopt};
  });
  auto sent = [&](const std::string& method) {
    int n = 0;
    for (const auto& m : methods()) n += m == method;
    return n;
  };
  auto checks = [&] { return sent("DOM.querySelectorAll"); };
  Page p = page();

  // Present at once: found at the first tick, not before.
  present = true;
  auto found = std::async(std::launch::async, [&] { return p.WaitForSelector(ctx, "body", 60s); });
  // Moving the clock before both timers are armed would start the wait from a later time and shift
  // its ticks.
  ASSERT_TRUE(clock->WaitForTimers(2, kCap));
  // 199 ms is one short of the first tick, so no query may have gone out; the next millisecond
  // completes it.
  clock->Advance(199ms);
  EXPECT_EQ(checks(), 0);
  clock->Advance(1ms);
  ASSERT_EQ(found.wait_for(kCap), std::future_status::ready);
  auto element = found.get();
  ASSERT_TRUE(element.has_value()) << element.error().Message();
  EXPECT_EQ(element->BackendNodeID(), 7);
  EXPECT_EQ(checks(), 1);

  // Never there, time-out zero: one check a tick until 5 s have passed.
  present = false;
  fake_.Clear();
  auto missing = std::async(std::launch::async, [&] { return p.WaitForSelector(ctx, "#none", base::Duration::zero()); });
  // Five seconds hold 25 ticks of 200 ms. The loop covers 24 of them, up to 4.8 s. The last step
  // stands apart because tick and deadline fall together at 5 s, so no count of checks is expected
  // there.
  for (int tick = 1; tick < 25; ++tick) {
    ASSERT_TRUE(clock->WaitForTimers(2, kCap)) << "tick " << tick;
    // The second timer is armed again after a check is done, so at this point the checks of the
    // earlier ticks are complete and the count is exact.
    EXPECT_EQ(checks(), tick - 1);
    clock->Advance(200ms);
  }
  clock->Advance(200ms);
  ASSERT_EQ(missing.wait_for(kCap), std::future_status::ready);
  auto none = missing.get();
  ASSERT_FALSE(none.has_value());
  // On time-out the selector wait reports the lookup's own error, unlike the ready-state wait
  // below, which reports the deadline.
  EXPECT_EQ(none.error().Message(), "no elements found");

  // The ready-state wait paces its checks the same way.
  fake_.Clear();
  // A state that does not end the wait, so it runs to its time-out.
  fake_.On("Runtime.evaluate", base::Json{{"result", {{"type", "string"}, {"value", "loading"}}}});
  auto ready = std::async(std::launch::async, [&] { return p.WaitForReadyState(ctx, 1s); });
  // One second holds five ticks: four are counted here, and the fifth coincides with the deadline.
  for (int tick = 1; tick < 5; ++tick) {
    ASSERT_TRUE(clock->WaitForTimers(2, kCap)) << "tick " << tick;
    EXPECT_EQ(sent("Runtime.evaluate"), tick - 1);
    clock->Advance(200ms);
  }
  clock->Advance(200ms);
  ASSERT_EQ(ready.wait_for(kCap), std::future_status::ready);
  auto readyState = ready.get();
  ASSERT_FALSE(readyState.has_value());
  EXPECT_EQ(readyState.error().Message(), "context deadline exceeded");
}

TEST_F(PageFakeTest, PagesOfTheSession) {
  fake_.On("Target.createTarget", base::Json{{"targetId", "T2"}});
  auto made = session_->NewPage(kBg, "");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->TargetID(), "T2");
  // Creating a page leaves the focus on "T", which is why GetCurrentPage below still returns that
  // target.
  EXPECT_EQ(session_->AgentFocusTarget, "T");
  fake_.On("Target.createTarget", base::Json{{"targetId", ""}});
  // An empty target id is treated like an absent one.
  EXPECT_EQ(session_->NewPage(kBg, "x").error().Message(), "targetId missing");
  auto current = session_->GetCurrentPage();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->TargetID(), "T");
  // Fetching the current page does not resolve its session; the id stays empty until an operation
  // needs it.
  EXPECT_EQ(current->SessionID(), "");
  // The scripted reply for "T2" does not by itself add a page to the session's list.
  EXPECT_EQ(session_->GetPages().size(), 1u);

  // Connect is not called on this session, so it has no current page, and its page list is empty
  // rather than an error.
  BrowserSession unconnected("http://127.0.0.1:1", std::nullopt);
  EXPECT_FALSE(unconnected.GetCurrentPage().has_value());
  EXPECT_TRUE(unconnected.GetPages().empty());
  Page orphan(&unconnected, "T");
  EXPECT_EQ(orphan.Reload(kBg).error().Message(), "session manager not initialized");
  // The same missing session that fails Reload is absorbed here, and the ratio falls back to 1.
  EXPECT_EQ(orphan.DevicePixelRatio(kBg), 1.0);
}

}  // namespace
}  // namespace vorlan::browseruse
