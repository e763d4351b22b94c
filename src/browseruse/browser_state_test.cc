// The extraction, highlight and removal scripts on a real headless Chromium.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "browseruse/browser_session.h"
#include "browseruse/browser_state.h"
#include "browseruse/chromium_fixture.h"
#include "testing/http_server.h"

namespace vorlan::browseruse {
namespace {

using ::vorlan::testing::HttpServer;
using ::vorlan::testing::Reply;

const base::Context kLive = base::Context::Background();

// 199 a's, one é of two bytes, then 49 b's: 249 UTF-16 units in 250 bytes. A cut at 200 units
// keeps the é, while a cut at 200 bytes falls inside it, as it covers bytes 200 and 201.
const std::string kLongText = std::string(199, 'a') + "\xC3\xA9" + std::string(49, 'b');

// 250 and more candidates: hidden ones, a negative tabindex, two elements
// with one selector, a shadow host, a blanked selector and many clickable
// divs. The page's JSON.stringify blanks the selector of #gap, as a hostile
// page may.
std::string manyPage() {
  // Seven nested divs around a button. The page holds this in two sections, so the two paths
  // differ only above the outermost div, and a selector of eight steps comes out the same for
  // both.
  std::string deep = "<div><div><div><div><div><div><div><button>dup</button></div></div></div></div></div></div></div>";
  std::string html = R"HTML(<!doctype html><html><head><title>Many</title><script>
const orig = JSON.stringify;
JSON.stringify = function(v, ...rest) {
  if (v && Array.isArray(v.elements)) v.elements.forEach(e => { if (e.selector.indexOf('#gap') >= 0) e.selector = '  '; });
  return orig.call(this, v, ...rest);
};
</script></head><body>
<button id="first">first</button><button id="gap">gap</button>
<button id="h-none" style="display:none">x</button>
<button id="h-hidden" style="visibility:hidden">x</button>
<button id="h-clear" style="opacity:0">x</button>
<button id="h-tiny" style="width:1px;height:1px;padding:0;border:0;overflow:hidden">x</button>
<span id="neg" tabindex="-1">neg</span>
<button id="long">)HTML" + kLongText + R"HTML(</button>
<section>)HTML" + deep + "</section><section>" + deep + R"HTML(</section>
<div id="host" style="cursor:pointer">host</div>
<script>
const root = document.getElementById('host').attachShadow({mode: 'open'});
root.innerHTML = '<button id="s1">one</button><a id="s2" href="#">two</a><span>plain</span>';
</script>
)HTML";
  // Ten visible candidates come before these: first, gap, neg, long, two dup buttons, host and
  // three in its shadow tree. With these 240 the page has 250, more than the 200 that are kept, so
  // d0 gets number 11 and d189 number 200.
  for (int i = 0; i < 240; ++i) html += "<div id=\"d" + std::to_string(i) + "\" onclick=\"void 0\">d</div>";
  return html + "</body></html>";
}

// One browser and one site serve the whole suite, while each test gets its own session and closes
// the tab it opened. The static pointers own their objects until TearDownTestSuite deletes them.
class ChromiumStateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    browser_ = new testfixture::Chromium();
    site_ = new HttpServer();
    (void)site_->Start();
    // The page itself names no encoding, so the header must: without utf-8 the two bytes of the é
    // in kLongText could be read as two characters and the expected cut would move.
    auto html = [](std::string body) {
      return Reply::Text(200, std::move(body)).WithHeader("Content-Type", "text/html; charset=utf-8");
    };
    site_->Route("GET", "/many").Always(html(manyPage()));
    // JSON.stringify is replaced before the throw, since the throw ends the script. The parser
    // still goes on to the body, so the text and the button exist for the fallback to read.
    site_->Route("GET", "/throws").Always(html(
        "<html><head><title>Throws</title><script>JSON.stringify = () => { throw new Error('no json'); };"
        " throw new Error('load');</script></head><body>hello <button>b</button></body></html>"));
  }
  static void TearDownTestSuite() {
    delete site_;
    delete browser_;
  }
  void SetUp() override {
    VORLAN_REQUIRE_CHROMIUM(*browser_);
    session_ = NewBrowserSession(browser_->wsURL());
    ASSERT_TRUE(session_->Connect(kLive).has_value());
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp. Only focus sets opened_, so an empty one means
    // there is no tab to close and session_ may be unset.
    if (!opened_.empty()) (void)session_->ClosePage(kLive, opened_);
  }
  // A focused tab at path, its document ready.
  Page focus(const std::string& path) {
    auto page = session_->NewPage(kLive, site_->url() + path);
    EXPECT_TRUE(page.has_value());
    // Recorded before the remaining steps, so that TearDown closes the tab even when one of them
    // fails.
    opened_ = page->TargetID();
    EXPECT_TRUE(session_->GetOrCreateSession(kLive, opened_, true).has_value());
    EXPECT_TRUE(testfixture::WaitForDocumentAt(*page, site_->url() + path)) << path;
    EXPECT_TRUE(page->SetViewportSize(kLive, 1000, 700).has_value());
    return *page;
  }

  static testfixture::Chromium* browser_;
  static HttpServer* site_;
  std::unique_ptr<BrowserSession> session_;
  std::string opened_;
};
testfixture::Chromium* ChromiumStateTest::browser_ = nullptr;
HttpServer* ChromiumStateTest::site_ = nullptr;

TEST_F(ChromiumStateTest, ManyCandidates) {
  Page page = focus("/many");
  auto state = session_->GetBrowserStateSummary(kLive, false);
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_EQ(state->URL, site_->url() + "/many");
  EXPECT_EQ(state->Title, "Many");
  const auto& els = state->Elements;
  ASSERT_EQ(els.size(), 199u);  // 200 kept, one of them blanked
  EXPECT_EQ(els.back().Index, 200);
  EXPECT_EQ(els[0].Selector, "button#first");
  EXPECT_EQ(els[1].Index, 3);  // the gap
  // Number 2 belongs to #gap, whose selector the page blanked. The entry is dropped but its number
  // is not passed on to the next element, so the lookup must fail rather than reach a neighbour.
  EXPECT_FALSE(session_->SelectorForIndex(2).has_value());
  EXPECT_EQ(session_->SelectorForIndex(1).value_or(""), "button#first");

  int dups = 0;
  size_t host = els.size();
  for (size_t i = 0; i < els.size(); ++i) {
    EXPECT_EQ(els[i].Selector.find("#h-"), std::string::npos) << els[i].Selector;
    EXPECT_TRUE(els[i].IsNew);
    if (els[i].Tag == "button" && els[i].Text == "dup") {
      ++dups;
      EXPECT_EQ(els[i].Selector, "div:nth-of-type(1) > div:nth-of-type(1) > div:nth-of-type(1) > div:nth-of-type(1) > "
                                 "div:nth-of-type(1) > div:nth-of-type(1) > div:nth-of-type(1) > button:nth-of-type(1)");
      EXPECT_EQ(els[i].Depth, 6);
    }
    if (els[i].Selector == "div#host") host = i;
  }
  EXPECT_EQ(dups, 2);
  ASSERT_LT(host + 3, els.size());
  EXPECT_EQ(els[host + 1].Selector, "button#s1");
  EXPECT_EQ(els[host + 2].Selector, "a#s2");
  EXPECT_EQ(els[host + 3].Selector, "span:nth-of-type(1)");  // inherits the pointer cursor
  EXPECT_EQ(els[host + 4].Selector, "div#d0");
  bool negative = false;
  for (const auto& e : els) negative |= e.Selector == "span#neg";
  EXPECT_TRUE(negative);
  for (const auto& e : els) {
    if (e.Selector == "button#long") {
      EXPECT_EQ(e.Text, std::string(199, 'a') + "\xC3\xA9");  // 200 UTF-16 units
      EXPECT_EQ(e.Bounding.Height > 1, true);
    }
  }

  std::string text = session_->BrowserStateText();
  EXPECT_TRUE(base::ValidUTF8(text));
  // Numbers are positions among the visible candidates, the blank one
  // included; depth counts html and body.
  EXPECT_NE(text.find("\t\t*[3]<span>neg</span>\n\t\t*[4]<button>aaa"), std::string::npos) << text.substr(0, 600);
  // The prompt text is cut tighter than Text: the é is gone whole and three dots follow the 199
  // a's, which keeps the output valid UTF-8.
  EXPECT_NE(text.find("<button>" + std::string(199, 'a') + "...</button>\n"), std::string::npos);
  EXPECT_NE(text.find("Interactive Elements:\n\t\t*[1]<button>first</button>\n\t\t*[3]"), std::string::npos);
  // Elements of the shadow tree have no tabs, because depth starts again at its root, while the
  // host, a child of body, has two.
  EXPECT_NE(text.find("\t\t*[7]<div></div>\n*[8]<button>one</button>\n*[9]<a>two</a>\n"), std::string::npos);

  // Unchanged: nothing new the second time.
  ASSERT_TRUE(session_->GetBrowserStateSummary(kLive, false).has_value());
  text = session_->BrowserStateText();
  // The star marks an element as new since the previous summary; the numbers themselves stay the
  // same.
  EXPECT_EQ(text.find("*["), std::string::npos);
  EXPECT_NE(text.find("\n\t\t[1]<button>first</button>\n"), std::string::npos);
}

// With JSON.stringify broken, extraction cannot deliver elements. The summary must still succeed,
// with an empty list and the page's plain text in the prompt.
TEST_F(ChromiumStateTest, ThrowingPageUsesTheFallback) {
  Page page = focus("/throws");
  auto state = session_->GetBrowserStateSummary(kLive, false);
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_TRUE(state->Elements.empty());
  const std::string text = session_->BrowserStateText();
  EXPECT_TRUE(text.starts_with("Current URL: " + site_->url() + "/throws\n")) << text;
  EXPECT_NE(text.find("- [" + opened_ + "] "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Interactive Elements:\nPage Text:\nhello b\n")) << text;
}

TEST_F(ChromiumStateTest, ScreenshotWithTheOverlayLeavesNoOverlay) {
  Page page = focus("/many");
  auto state = session_->GetBrowserStateSummary(kLive, true);
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_GT(state->Screenshot.size(), 100u);
  // Evaluate gives a null result as an empty string, so this says the overlay is absent. The last
  // check of the test compares with null inside the page instead, and so cannot mistake another
  // empty result for a missing overlay.
  EXPECT_EQ(page.Evaluate(kLive, "document.getElementById('__browseruse_highlight_overlay')").value(), "");

  // The highlight script itself: one box per element of at least 2 x 2
  // pixels, each labelled with its number; the removal takes it away.
  auto drawn = page.Evaluate(kLive, std::string(kHighlightScript), {IndexedElementsJSON(state->Elements)});
  ASSERT_EQ(drawn.value_or("?"), "true");
  // The counts agree only because no listed element is under 2 x 2 pixels; a smaller one would get
  // no box.
  EXPECT_EQ(page.Evaluate(kLive, "document.getElementById('__browseruse_highlight_overlay').children.length").value(),
            std::to_string(state->Elements.size()));
  EXPECT_EQ(page.Evaluate(kLive, "document.getElementById('__browseruse_highlight_overlay').firstChild.textContent")
                .value(),
            "1");
  EXPECT_EQ(page.Evaluate(kLive, "getComputedStyle(document.getElementById('__browseruse_highlight_overlay')"
                                 ".firstChild).borderTopColor").value(),
            "rgb(255, 107, 107)");
  EXPECT_EQ(page.Evaluate(kLive, std::string(kRemoveHighlightScript)).value(), "true");
  EXPECT_EQ(page.Evaluate(kLive, "document.getElementById('__browseruse_highlight_overlay') === null").value(), "true");
}

}  // namespace
}  // namespace vorlan::browseruse
