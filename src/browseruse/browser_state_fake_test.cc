// The page state's numbering, text, fallbacks and screenshot steps against a
// scripted endpoint whose extraction result the test writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "browseruse/browser_session.h"
#include "browseruse/browser_state.h"
#include "browseruse/fake_browser.h"

namespace vorlan::browseruse {
namespace {

using testfixture::FakeAnswer;
using testfixture::FakeBrowser;

const base::Context kStateCtx = base::Context::Background();

// Builds one record in the shape the extraction script returns. The rect is the same for all,
// since these tests do not compare positions.
base::Json element(const std::string& selector, const std::string& tag, const std::string& text, int depth,
                   base::Json attrs = base::Json::object()) {
  return {{"selector", selector}, {"tag", tag}, {"text", text}, {"depth", depth}, {"attrs", attrs},
          {"rect", {{"x", 1}, {"y", 2}, {"width", 30}, {"height", 10}}}};
}

// Connects a session to the fake endpoint and answers each evaluation by recognising its script. A
// test sets the next extraction with payload or setExtract, calls GetBrowserStateSummary, and may
// then ask count how often a script ran.
class BrowserStateFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    session_ = NewBrowserSession(fake_.url());
    ASSERT_TRUE(session_->Connect(kStateCtx).has_value());
    // The extraction answers with payload_; the fallback's three reads with
    // their own texts; the other scripts with true.
    fake_.On("Runtime.evaluate", [this](const base::Json& p) {
      const std::string e = p["expression"];
      {
        // The handler runs on the fake's thread while the test changes extract_ and reads the
        // counts, so both are touched under the lock; the answer is copied before it is released.
        std::lock_guard lock(mu_);
        ++evaluations_[scriptName(e)];
        if (scriptName(e) == "extract") return extract_;
      }
      if (e == "window.location.href") return FakeAnswer{{{"result", {{"value", "http://fallback/"}}}}};
      // The spaces around the title let a test see that fallback reads are trimmed.
      if (e == "document.title") return FakeAnswer{{{"result", {{"value", " Fallback "}}}}};
      if (e.starts_with("(document.body")) return FakeAnswer{{{"result", {{"value", "body text"}}}}};
      return FakeAnswer{{{"result", {{"value", true}}}}};
    });
    // The tests compare this data with Screenshot as it stands, so it has to come through
    // unchanged.
    fake_.On("Page.captureScreenshot", base::Json{{"data", "SU1H"}});
  }
  // Tells the scripts apart by fragments of their source. Both overlay scripts contain the
  // overlay's id, but only the drawing one creates elements; any other expression is its own name.
  // Changing these fragments in the scripts breaks the counts here.
  static std::string scriptName(const std::string& e) {
    if (e.find("__browseruse_highlight_overlay") != std::string::npos) {
      return e.find("createElement") != std::string::npos ? "highlight" : "remove";
    }
    if (e.find("nth-of-type") != std::string::npos) return "extract";
    return e;
  }
  // Wraps the elements as the script does: the value is a string holding JSON, not an object. The
  // default text has an inner line break and a trailing space, to show that page text is trimmed
  // only at its ends.
  void payload(const base::Json& elements, std::string text = "Hello\n  world ") {
    base::Json p{{"url", "http://site/five"}, {"title", "Five"}, {"text", text}, {"elements", elements}};
    setExtract(FakeAnswer{{{"result", {{"type", "string"}, {"value", p.dump()}}}}});
  }
  void setExtract(FakeAnswer a) {
    std::lock_guard lock(mu_);
    extract_ = std::move(a);
  }

  FakeBrowser fake_;
  std::unique_ptr<BrowserSession> session_;
  std::mutex mu_;
  FakeAnswer extract_;
  std::map<std::string, int> evaluations_;  // under mu_: written on the fake's io thread
  // A script that never ran counts as 0, because operator[] creates the missing entry.
  int count(const std::string& name) {
    std::lock_guard lock(mu_);
    return evaluations_[name];
  }
};

TEST(SanitizeTextTest, SpacesAndCutsAtACharacterBoundary) {
  const std::string a199(199, 'a');
  struct Case {
    std::string in, want;
  };
  // The long rows place characters of two, three and four bytes across the 200-byte limit. After
  // 198 letters a three-byte character fills bytes 198 to 200, so the cut backs up to 198; after
  // 196 letters a four-byte one ends at byte 199 and is kept whole.
  const Case cases[] = {
      {"  a\tb\nc  ", "a b c"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(250, 'x'), std::string(200, 'x') + "..."},
      {a199 + "\xC3\xA9" + std::string(49, 'b'), a199 + "..."},
      {std::string(198, 'a') + "\xE2\x82\xAC" + "zz", std::string(198, 'a') + "..."},
      {std::string(197, 'a') + "\xF0\x9F\x98\x80" + "zz", std::string(197, 'a') + "..."},
      {std::string(196, 'a') + "\xF0\x9F\x98\x80" + "zz", std::string(196, 'a') + "\xF0\x9F\x98\x80" + "..."},
  };
  for (const Case& c : cases) {
    std::string got = sanitizeText(c.in);
    EXPECT_EQ(got, c.want) << c.in.size();
    // Comparing with the wanted text shows the cut's place; this shows that no partial character
    // remains, whatever the row.
    EXPECT_TRUE(base::ValidUTF8(got));
  }
}

TEST_F(BrowserStateFakeTest, GoldenTextWithTwoTabsAndTheNumbering) {
  // A second tab, attached as the browser would announce it.
  session_->Sessions()->handleTargetAttached(CDPEvent{
      "Target.attachedToTarget",
      {{"sessionId", "S2"}, {"targetInfo", {{"targetId", "T2"}, {"type", "page"}, {"url", "x"}, {"title", " Second\t"}}}},
      ""});
  // Before the first picture there is neither text nor numbering, even though two tabs are already
  // attached.
  EXPECT_EQ(session_->BrowserStateText(), "");
  EXPECT_FALSE(session_->SelectorForIndex(1).has_value());
  // Each record covers one rule: a blank selector is skipped but uses up number 2, a padded
  // selector is trimmed, an empty text gives way to aria-label, and two records with the same
  // selector are both kept and both new.
  payload(base::Json::array({
      element("button#go", "button", "Go", 0),
      element("  ", "div", "skipped", 1),
      element(" body > a:nth-of-type(1) ", "a", "Home\tpage", 1),
      element("input#q", "input", "", 2, {{"aria-label", "Search"}, {"type", "text"}}),
      element("div:nth-of-type(2)", "div", "line one\nline two", 6),
      element("div:nth-of-type(2)", "div", "", 3),
  }));
  auto first = session_->GetBrowserStateSummary(kStateCtx, false);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Screenshot, "");
  ASSERT_EQ(first->Elements.size(), 5u);
  EXPECT_EQ(first->Elements[1].Selector, "body > a:nth-of-type(1)");
  // Depth 6 gives six tabs, and the last element, with neither text nor aria-label, still gets its
  // line. The second tab's title loses its padding.
  EXPECT_EQ(session_->BrowserStateText(),
            "Current URL: http://site/five\n"
            "Open Tabs:\n"
            "- [T] fake\n"
            "- [T2] Second\n"
            "Interactive Elements:\n"
            "*[1]<button>Go</button>\n"
            "\t*[3]<a>Home page</a>\n"
            "\t\t*[4]<input>Search</input>\n"
            "\t\t\t\t\t\t*[5]<div>line one line two</div>\n"
            "\t\t\t*[6]<div></div>\n"
            "Page Text:\n"
            "Hello\n  world\n");
  // Number 3 is the padded link, 2 is the gap left by the blank selector, and 7 lies past the six
  // records.
  EXPECT_EQ(session_->SelectorForIndex(3).value_or("?"), "body > a:nth-of-type(1)");
  EXPECT_FALSE(session_->SelectorForIndex(2).has_value());
  EXPECT_FALSE(session_->SelectorForIndex(7).has_value());

  // Against the previous extraction only: unchanged ones are old, a selector
  // seen two pictures ago is new again.
  payload(base::Json::array({element("input#q", "input", "q", 0), element("p#new", "p", "n", 0)}), "");
  ASSERT_TRUE(session_->GetBrowserStateSummary(kStateCtx, false).has_value());
  // The button was in the first picture but not in the second, so it is starred again; the
  // paragraph was in the second and is not.
  payload(base::Json::array({element("button#go", "button", "Go", 0), element("p#new", "p", "n", 0)}), "");
  ASSERT_TRUE(session_->GetBrowserStateSummary(kStateCtx, false).has_value());
  std::string text = session_->BrowserStateText();
  EXPECT_NE(text.find("*[1]<button>Go</button>\n[2]<p>n</p>\n"), std::string::npos) << text;
  // With an empty page text the heading is left out as well.
  EXPECT_EQ(text.find("Page Text:"), std::string::npos);
}

// Separates the two outcomes of a bad extraction: an unusable result still gives a new picture
// through the fallback, while a refused evaluation returns its error and leaves the stored picture
// alone.
TEST_F(BrowserStateFakeTest, UnusableResultsFallBackAndFailedEvaluationsKeepTheState) {
  payload(base::Json::array({element("a#x", "a", "x", 0)}));
  ASSERT_TRUE(session_->GetBrowserStateSummary(kStateCtx, false).has_value());
  const std::string before = session_->BrowserStateText();

  // In order: blank text, text that is not JSON, JSON that is not an object, a URL of the wrong
  // type, an element with a wrong depth, no value at all, and a script that threw.
  const FakeAnswer unusable[] = {
      FakeAnswer{{{"result", {{"type", "string"}, {"value", "   "}}}}},
      FakeAnswer{{{"result", {{"type", "string"}, {"value", "not json"}}}}},
      FakeAnswer{{{"result", {{"type", "string"}, {"value", "[1,2]"}}}}},
      FakeAnswer{{{"result", {{"type", "string"}, {"value", R"({"url":5})"}}}}},
      FakeAnswer{{{"result", {{"type", "string"}, {"value", R"({"url":"u","elements":[{"depth":"deep"}]})"}}}}},
      FakeAnswer{{{"result", {{"type", "undefined"}}}}},
      FakeAnswer{{{"result", {{"type", "object"}}}, {"exceptionDetails", {{"text", "Uncaught"}}}}},
  };
  for (const FakeAnswer& a : unusable) {
    setExtract(a);
    auto got = session_->GetBrowserStateSummary(kStateCtx, false);
    ASSERT_TRUE(got.has_value()) << a.result.dump();
    EXPECT_EQ(got->URL, "http://fallback/");
    EXPECT_EQ(got->Title, "Fallback");
    EXPECT_EQ(got->PageText, "body text");
    EXPECT_TRUE(got->Elements.empty());
    // The first picture had given number 1 to a link; a fallback picture has no elements, so the
    // old number must no longer resolve.
    EXPECT_FALSE(session_->SelectorForIndex(1).has_value());
  }
  // The fallback's own reads failing leave empty fields.
  fake_.Refuse("Runtime.evaluate", "Execution context was destroyed.");
  // The refusal hits the extraction itself and is not a script exception, so the call ends before
  // any fallback read.
  auto failed = session_->GetBrowserStateSummary(kStateCtx, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "Execution context was destroyed.");

  session_->AgentFocusTarget.clear();
  EXPECT_EQ(session_->GetBrowserStateSummary(kStateCtx, false).error().Message(), "no current page");
  // Neither failed call replaced the stored state, so the text is still that of the last unusable
  // result and not of the first picture.
  EXPECT_NE(before, session_->BrowserStateText());  // the last fallback picture stays
  EXPECT_NE(session_->BrowserStateText().find("Current URL: http://fallback/\n"), std::string::npos);
}

TEST_F(BrowserStateFakeTest, ScreenshotDrawsOnlyWithElementsAndAlwaysRemovesTheOverlay) {
  // With nothing to outline, the capture still happens, but neither overlay script is sent.
  payload(base::Json::array());
  auto none = session_->GetBrowserStateSummary(kStateCtx, true);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Screenshot, "SU1H");
  EXPECT_EQ(count("highlight"), 0);
  EXPECT_EQ(count("remove"), 0);

  payload(base::Json::array({element("a#x", "a", "x", 0)}));
  // Empties the recorded commands, so the order checked below begins with this picture's
  // extraction.
  fake_.Clear();
  ASSERT_TRUE(session_->GetBrowserStateSummary(kStateCtx, true).has_value());
  EXPECT_EQ(count("highlight"), 1);
  EXPECT_EQ(count("remove"), 1);
  std::vector<std::string> order;
  for (const auto& c : fake_.PageCommands()) {
    // Evaluations all share one method name, so they are listed by script to make their place
    // around the capture visible.
    order.push_back(c.method == "Runtime.evaluate" ? scriptName(c.params["expression"]) : c.method);
    if (order.back() == "highlight") {
      // The list goes in as the function's one argument.
      EXPECT_NE(c.params["expression"].get<std::string>().find(R"([{"attrs":{},"depth":0,"index":1,"is_new":true)"),
                std::string::npos);
    }
  }
  // The overlay has to be drawn before the capture to appear in it, and removed after it so that
  // it does not stay on the page.
  EXPECT_EQ(order, (std::vector<std::string>{"extract", "highlight", "Page.getLayoutMetrics", "Page.captureScreenshot",
                                             "remove"}));

  // A failed capture: overlay removed, error returned, the last picture kept
  // while the numbering already holds the new extraction.
  const std::string kept = session_->BrowserStateText();
  fake_.Refuse("Page.captureScreenshot", "capture failed");
  payload(base::Json::array({element("b#y", "b", "y", 0)}));
  auto failed = session_->GetBrowserStateSummary(kStateCtx, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "capture failed");
  // Counts run over the whole test: one removal from the successful picture and one from this
  // failed capture.
  EXPECT_EQ(count("remove"), 2);
  EXPECT_EQ(session_->BrowserStateText(), kept);
  // Number 1 now means the new element although the kept text still shows the old one, because the
  // numbering is replaced before the capture.
  EXPECT_EQ(session_->SelectorForIndex(1).value_or("?"), "b#y");
}

}  // namespace
}  // namespace vorlan::browseruse
