// The browser actions on a real headless Chromium, over a fixture site
// served from loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <memory>
#include <thread>
#include <optional>

#include "base/clock.h"
#include "base/json.h"
#include "browseruse/actions.h"
#include "browseruse/browser_session.h"
#include "browseruse/chromium_fixture.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/ignore_fixture.h"
#include "testing/temp_dir.h"

namespace vorlan::browseruse {
namespace {

using ::vorlan::testing::HttpServer;
using ::vorlan::testing::Reply;

// Serves wherever a test needs no deadline or clock of its own. The slow-load test runs on a fake
// clock and the self-closing-tab test under a timeout, so each builds its own context.
const base::Context kSiteCtx = base::Context::Background();

// The text is chosen for the checks made on it: spaces around Beta test trimming, while the
// backtick and ${alert(1)} would take effect if a pattern or scope were pasted raw into a template
// literal. The click listener runs in the capture phase, so a position is recorded before the
// button's own handler runs. alert is replaced by a marker, so on this page it opens no dialog.
std::string fixturePage() {
  std::string items;
  // Sixty is more than the 50 elements find_elements lists by default, so the cut and its closing
  // hint can be tested.
  for (int i = 1; i <= 60; ++i) items += "<span class=\"item\">Item " + std::to_string(i) + "</span> ";
  return R"HTML(<!doctype html><html><head><title>fixture</title>
<script>
window.__clicks = [];
window.alert = function () { window.__alerted = true; };
document.addEventListener('click', function (e) { window.__clicks.push(e.clientX + ',' + e.clientY); }, true);
</script></head><body style="margin:0">
<form id="f" action="/submitted" method="get">
  <input name="q" value="old">
  <button type="submit" name="go">Go</button>
</form>
<select name="colour"><option value="r">Red</option><option value="g">Green</option></select>
<div role="listbox" aria-label="fruits">
  <div role="option" onclick="window.__picked = 'Alpha'">Alpha</div>
  <div role="option" onclick="window.__picked = 'Beta'">  Beta  </div>
</div>
<input type="file" name="upload">
<button name="counter" onclick="window.__count = (window.__count || 0) + 1">Count</button>
<p id="scope" data-x="${alert(1)}">needle one, Needle two, a`b here</p>
<p id="only">just one</p>
<div>)HTML" + items + R"HTML(</div>
</body></html>)HTML";
}

// The browser, the site and the home folder are shared by the suite; each test gets its own
// session, tab and scratch folder. Tests act through run() and read the page back through eval().
// Element indexes come from the snapshot in state_, so after a navigation or a tab switch call
// refresh() before indexOf().
class ChromiumActionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The browser saves downloads under its home's Downloads: a folder of
    // the test's own, not the home of whoever runs it.
    home_ = new vorlan::testing::TempDir("actions-home");
    {
      ::vorlan::testing::ScopedEnv env({"HOME=" + home_->Str()});
      // Must start inside the block, while HOME points at home_: the download test expects its
      // file under that folder.
      browser_ = new testfixture::Chromium();
    }
    site_ = new HttpServer();
    (void)site_->Start();
    auto html = [](std::string body) {
      return Reply::Text(200, std::move(body)).WithHeader("Content-Type", "text/html; charset=utf-8");
    };
    site_->Route("GET", "/fixture").Always(html(fixturePage()));
    site_->Route("GET", "/submitted").Always(html("<html><head><title>submitted</title></head><body>thanks</body></html>"));
    // The answer is stored as text, so a dismissed confirm ("false") can be told from a handler
    // that never finished ("undefined").
    site_->Route("GET", "/dialog")
        .Always(html("<!doctype html><html><body><button name=\"ask\" "
                     "onclick=\"window.__answer = String(confirm('Go on?'))\">Ask</button></body></html>"));
    // Requested by the image that follows the first paragraph of the endless page: once this
    // request arrives, the browser has parsed that paragraph.
    site_->Route("GET", "/endless-seen").Always(Reply::Status(204));
    // The download attribute makes a click save the file instead of navigating to it, so the page
    // stays where it is.
    site_->Route("GET", "/files").Always(html("<!doctype html><a id=\"named\" href=\"/notes.txt\" download>notes</a>"));
    // The body is 11 bytes long, the size the download message must give.
    site_->Route("GET", "/notes.txt").Always(Reply::Text(200, "hello notes"));
    site_->Route("GET", "/tab2").Always(html("<html><head><title>second</title></head><body>two</body></html>"));
    site_->Route("GET", "/opens").Always(html(
        "<!doctype html><title>opens</title><button name=\"pop\" onclick=\"window.open('/popup2', 'p2')\">pop</button>"
        "<a name=\"blank\" href=\"/tab2\" target=\"_blank\">tab</a>"));
    // Browsers let a script close a window that a script opened, which is what allows this page to
    // close itself.
    site_->Route("GET", "/popup2").Always(html(
        "<!doctype html><title>popup two</title><button name=\"bye\" onclick=\"window.close()\">bye</button>"));
  }
  // The home folder goes after the browser, which saves its downloads there.
  static void TearDownTestSuite() {
    delete site_;
    delete browser_;
    delete home_;
  }
  void SetUp() override {
    VORLAN_REQUIRE_CHROMIUM(*browser_);
    session_ = NewBrowserSession(browser_->wsURL());
    auto fs = FileSystem::New(dir_);
    ASSERT_TRUE(fs.has_value());
    session_->SetFileSystem(std::move(*fs));
    ASSERT_TRUE(session_->Connect(kSiteCtx).has_value());
    // Opened at the page: a navigation needs the tab's session first, whose
    // attach waits a loaded machine can outlast; the document wait below
    // tries the attach again until it holds.
    auto page = session_->NewPage(kSiteCtx, site_->url() + "/fixture");
    ASSERT_TRUE(page.has_value());
    // Noted before the next check: when a later step of SetUp fails, gtest still runs TearDown,
    // which then closes this tab.
    opened_.push_back(page->TargetID());
    ASSERT_TRUE(testfixture::WaitForDocumentAt(*page, site_->url() + "/fixture"));
    // The focus is set by hand because no action opened this tab. It comes before the snapshot so
    // that the elements numbered are those of the fixture page.
    session_->AgentFocusTarget = page->TargetID();
    auto state = session_->GetBrowserStateSummary(kSiteCtx, false);
    ASSERT_TRUE(state.has_value()) << state.error().Message();
    state_ = *state;
  }
  // Also runs after a SetUp that stopped early, hence the check for a session. Close errors are
  // dropped because a test, or the page itself, may have closed some of these tabs already.
  void TearDown() override {
    if (session_) {
      for (const auto& id : opened_) (void)session_->ClosePage(kSiteCtx, id);
    }
  }

  // The index of the element whose attribute key is value.
  int indexOf(const std::string& key, const std::string& value) {
    // Looks in the last snapshot, not in the live page, and returns the first match. With no match
    // the test is marked failed but goes on with -1.
    for (const auto& e : state_.Elements) {
      auto it = e.Attrs.find(key);
      if (it != e.Attrs.end() && it->second == value) return e.Index;
    }
    ADD_FAILURE() << "no element with " << key << "=" << value;
    return -1;
  }
  // There is no model client, so extract can be tested here only for the page text it returns
  // without one. Pass ctx when the action could hang.
  ActionOutcome run(const std::string& name, const base::Json& params, const base::Context& ctx = kSiteCtx) {
    return ExecuteAction(ctx, name, params, session_.get(), session_->GetFileSystem(), nullptr, "m");
  }
  // A failed ASSERT returns from this helper only: the caller goes on with the old snapshot.
  void refresh() {
    auto state = session_->GetBrowserStateSummary(kSiteCtx, false);
    ASSERT_TRUE(state.has_value()) << state.error().Message();
    state_ = *state;
  }
  // The new tab's id from "...a new tab opened: <id> at <url> (title ...)".
  std::string newTabIn(const ActionOutcome& out, const std::string& url, const std::string& title) {
    const std::string& text = out.Result.Content;
    const std::string lead = "Meanwhile a new tab opened: ";
    const size_t at = text.find(lead);
    if (out.Err || at == std::string::npos) {
      ADD_FAILURE() << (out.Err ? out.Err->Message() : text);
      return std::string();
    }
    // The id runs up to the next space: in "...opened: AB12 at http..." it is "AB12".
    const size_t idEnd = text.find(' ', at + lead.size());
    const std::string id = text.substr(at + lead.size(), idEnd - at - lead.size());
    // Noted before the text is compared, so the tab is closed in TearDown even when the message is
    // wrong.
    opened_.push_back(id);
    // Compares from the lead to the end, so the news must be the last thing in the answer; the
    // action's own message before it is not checked here.
    EXPECT_EQ(text.substr(at), lead + id + " at " + site_->url() + url + " (title \"" + title +
                                   "\"); the switch action with tab_id " + id + " moves there.")
        << text;
    return id;
  }
  // Until the browser no longer lists the tab.
  bool gone(const std::string& id) {
    // Asks the browser directly instead of running an action, so the news of the close is still
    // there for the next action to tell. A failed call counts as not gone yet and is tried again.
    return vorlan::testing::Eventually(
        [&] {
          auto listed = session_->Client()->Send(kSiteCtx, "Target.getTargets", std::nullopt, "");
          return listed && listed->dump().find(id) == std::string::npos;
        },
        vorlan::testing::kHangLimit, std::chrono::milliseconds(50));
  }
  bool listedInState(const std::string& id) const {
    for (const auto& t : state_.Tabs) {
      if (t.targetId == id) return true;
    }
    return false;
  }
  // The result includes any news of dialogs, downloads and tabs, added after the script's value.
  // An exact comparison therefore also proves that nothing more was told, which is how the "told
  // once" checks work.
  std::string eval(const std::string& code) {
    auto out = run("evaluate", {{"code", code}});
    EXPECT_FALSE(out.Err) << code << ": " << out.Err->Message();
    return out.Result.Content;
  }

  // Pointers, so that the browser and the site start in SetUpTestSuite and not during static
  // initialization.
  static testfixture::Chromium* browser_;
  static HttpServer* site_;
  static vorlan::testing::TempDir* home_;
  std::unique_ptr<BrowserSession> session_;
  // The tabs TearDown closes; a test that opens another one adds its id.
  std::vector<std::string> opened_;
  vorlan::testing::TempDir tmp_{"chromium-actions"};
  // The root of the session's scratch files, and the folder uploads may come from. It is
  // initialized from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.Str();
  BrowserStateSummary state_;
};

testfixture::Chromium* ChromiumActionsTest::browser_ = nullptr;
HttpServer* ChromiumActionsTest::site_ = nullptr;
vorlan::testing::TempDir* ChromiumActionsTest::home_ = nullptr;

TEST_F(ChromiumActionsTest, ClickByIndexAndByCoordinates) {
  const int counter = indexOf("name", "counter");
  auto byIndex = run("click", {{"index", counter}});
  ASSERT_FALSE(byIndex.Err) << byIndex.Err->Message();
  EXPECT_EQ(byIndex.Result.Content, fmt::format("Clicked element {}", counter));
  // A fractional index is truncated: if the counter is element 7, 7.7 still clicks 7. The count of
  // 2 below shows that both clicks reached the button.
  auto byFloat = run("click", {{"index", counter + 0.7}});
  ASSERT_FALSE(byFloat.Err);
  EXPECT_EQ(eval("window.__count"), "2");
  // Coordinates win over an index given with them: the last recorded click is at 10,20 and the
  // count stays at 2. The text "20" is accepted as a number.
  auto byPoint = run("click", {{"coordinate_x", 10}, {"coordinate_y", "20"}, {"index", counter}});
  ASSERT_FALSE(byPoint.Err) << byPoint.Err->Message();
  EXPECT_EQ(byPoint.Result.Content, "Clicked on coordinate 10,20");
  EXPECT_EQ(eval("window.__clicks[window.__clicks.length - 1]"), "10,20");
  EXPECT_EQ(eval("window.__count"), "2");
  // The number 3.5 would be truncated to 3, but as text only a whole decimal integer converts, so
  // "3.5" counts as no index at all.
  EXPECT_EQ(run("click", {{"index", "3.5"}}).Err->Message(), "index required");
}

// A dialog would hold the page (and the action) until answered: it is
// answered as it opens, and the action that made it says so.
TEST_F(ChromiumActionsTest, DialogsAreAnsweredAndTold) {
  ASSERT_FALSE(run("navigate", {{"url", site_->url() + "/dialog"}}).Err);
  // The indexes in state_ still belong to the fixture page; the button of the new page needs a new
  // snapshot.
  auto state = session_->GetBrowserStateSummary(kSiteCtx, false);
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  state_ = *state;
  const int ask = indexOf("name", "ask");
  auto clicked = run("click", {{"index", ask}});
  ASSERT_FALSE(clicked.Err) << clicked.Err->Message();
  EXPECT_EQ(clicked.Result.Content,
            fmt::format("Clicked element {}\nMeanwhile the page opened a confirm dialog \"Go on?\", which was "
                        "dismissed (confirm() returned false (Cancel)); to confirm instead, run evaluate with "
                        "window.confirm = () => true and repeat the action.",
                        ask));
  EXPECT_EQ(eval("window.__answer"), "false");
  // This page does not replace alert, so a real dialog opens. The 3 shows that the script went on
  // after it.
  EXPECT_EQ(eval("alert('hi'); 3"),
            "3\nMeanwhile the page opened an alert dialog \"hi\", which was accepted (closed with OK).");
  EXPECT_EQ(eval("4"), "4");  // told once
}

// The document wait runs on the action's clock: a document that never ends
// is answered as still loading, and what it has shown can be read.
TEST_F(ChromiumActionsTest, APageStillLoadingIsReadable) {
  ::vorlan::testing::SseStream endless;
  endless.Chunk("<!doctype html><html><body><p id=\"early\">first part</p><img src=\"/endless-seen\">").HangAfter(1);
  site_->Route("GET", "/endless").Push(Reply::Stream(endless).WithHeader("Content-Type", "text/html"));
  // Time on this clock moves only when the test advances it, so the navigation wait cannot run out
  // before the page has shown its first part.
  auto clock = std::make_shared<base::FakeClock>();
  std::optional<ActionOutcome> went;
  // navigate blocks until the clock is advanced, so it needs a thread of its own while the test
  // drives the clock.
  std::thread caller([&] {
    went = ExecuteAction(base::Context::Background(clock), "navigate", {{"url", site_->url() + "/endless"}},
                         session_.get(), session_->GetFileSystem(), nullptr, "m");
  });
  bool seen = false;
  // The site's request list is shared by the suite, so it is walked from the start, one request at
  // a time, until the image's request turns up.
  for (size_t n = 1; !seen && site_->WaitForRequests(n, std::chrono::seconds(60)); ++n) {
    seen = site_->Requests().at(n - 1).path == "/endless-seen";
  }
  EXPECT_TRUE(seen);
  // The timer must exist before the clock moves: advanced too early, the clock would leave a timer
  // set afterwards still waiting, and join() would hang. These checks are EXPECT, not ASSERT,
  // since returning with the thread unjoined would terminate the program.
  EXPECT_TRUE(clock->WaitForTimerIn(kNavigationWait, std::chrono::seconds(60)));
  clock->Advance(kNavigationWait);
  caller.join();
  ASSERT_TRUE(went.has_value());
  ASSERT_FALSE(went->Err) << went->Err->Message();
  EXPECT_EQ(went->Result.Content, "Navigated to " + site_->url() +
                                      "/endless; the page is still loading after 10s: what it has shown so far can be "
                                      "read and used");
  EXPECT_EQ(eval("document.querySelector('#early').textContent"), "first part");
  // Released only after the read above, so the text was read while the document was still loading.
  endless.Release();
}

// A download ends after the action that started it: the first action after
// that says where the file is.
TEST_F(ChromiumActionsTest, ADownloadIsToldWithItsFile) {
  ASSERT_FALSE(run("navigate", {{"url", site_->url() + "/files"}}).Err);
  const std::string told = "1\nMeanwhile a download of " + site_->url() + "/notes.txt completed: " + home_->Str() +
                           "/Downloads/notes.txt (11 bytes).";
  // Told with the action during which it ended: the click's own when the
  // browser is quick, else a later one.
  std::string got = eval("document.querySelector('#named').click(); 1");
  // Both scripts end in 1, so the same expected text fits whether the news comes with the click or
  // with a later eval. Any other answer is dropped and asked again, for up to 60 seconds.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       got != told && std::chrono::steady_clock::now() < until;) {
    got = eval("1");
  }
  EXPECT_EQ(got, told);
  EXPECT_EQ(eval("1"), "1");  // told once
  // The home folder is shared by the suite, so the file is removed to leave the name free for
  // another run of this download.
  std::filesystem::remove(home_->Str() + "/Downloads/notes.txt");
}

TEST_F(ChromiumActionsTest, InputWithAndWithoutClear) {
  const int q = indexOf("name", "q");
  // The field starts with "old"; without a clear parameter the new text replaces it.
  ASSERT_EQ(run("input", {{"index", q}, {"text", "new"}}).Result.Content, fmt::format("Input text into element {}", q));
  EXPECT_EQ(eval("document.querySelector('input[name=q]').value"), "new");
  // The text "false" counts as the boolean: nothing is cleared, and "+more" goes after "new".
  ASSERT_FALSE(run("input", {{"index", q}, {"text", "+more"}, {"clear", "false"}}).Err);
  EXPECT_EQ(eval("document.querySelector('input[name=q]').value"), "new+more");
}

TEST_F(ChromiumActionsTest, DropdownsOnASelectAndAnOptionList) {
  const int colour = indexOf("name", "colour");
  const int fruits = indexOf("aria-label", "fruits");
  EXPECT_EQ(run("dropdown_options", {{"index", colour}}).Result.Content, R"(["Red","Green"])");
  EXPECT_EQ(run("dropdown_options", {{"index", fruits}}).Result.Content, R"(["Alpha","Beta"])");
  EXPECT_EQ(run("select_dropdown", {{"index", colour}, {"text", "Green"}}).Result.Content, "selected");
  EXPECT_EQ(eval("document.querySelector('select').value"), "g");
  // An option can be named by its value as well as by its label: "r" selects Red, just as "Green"
  // selected the option with value g.
  EXPECT_EQ(run("select_dropdown", {{"index", colour}, {"text", "r"}}).Result.Content, "selected");
  EXPECT_EQ(eval("document.querySelector('select').value"), "r");
  EXPECT_EQ(run("select_dropdown", {{"index", fruits}, {"text", "Beta"}}).Result.Content, "selected");
  EXPECT_EQ(eval("window.__picked"), "Beta");
  // Text that matches no option is an ordinary answer in Content, not an error of the call.
  EXPECT_EQ(run("select_dropdown", {{"index", fruits}, {"text", "Purple"}}).Result.Content, "option not found");
}

TEST_F(ChromiumActionsTest, FindElements) {
  auto items = run("find_elements", {{"selector", ".item"}});
  ASSERT_FALSE(items.Err) << items.Err->Message();
  const std::string& text = items.Result.Content;
  EXPECT_TRUE(text.starts_with("Found 60 elements matching \".item\":\n[0] <span> \"Item 1\" (0 children)\n")) << text;
  EXPECT_TRUE(text.ends_with("[49] <span> \"Item 50\" (0 children)\n\nShowing 50 of 60 total elements. "
                             "Increase max_results to see more."))
      << text;
  // An attribute the element lacks is left out of the braces, not shown as empty.
  auto one = run("find_elements", {{"selector", "#only"}, {"attributes", {"id", "missing"}}});
  EXPECT_EQ(one.Result.Content, "Found 1 element matching \"#only\":\n[0] <p> \"just one\" {id=\"only\"} (0 children)");
  // A bad selector is the result's error, not the call's, so Err stays unset and Content empty.
  // The expected text starts with a space, as "ERROR: find_elements: " does once "ERROR:" is taken
  // off.
  auto bad = run("find_elements", {{"selector", "[["}});
  ASSERT_FALSE(bad.Err);
  EXPECT_EQ(bad.Result.Content, "");
  EXPECT_TRUE(bad.Result.Error.starts_with(" find_elements: Invalid CSS selector: ")) << bad.Result.Error;
  EXPECT_EQ(run("find_elements", {{"selector", ".none"}}).Result.Content, "No elements found matching \".none\".");
}

TEST_F(ChromiumActionsTest, SearchPage) {
  auto matches = [&](const base::Json& params) {
    auto out = run("search_page", params);
    EXPECT_FALSE(out.Err) << out.Err->Message();
    // An answer that does not parse becomes an empty value, so the size checks below fail instead
    // of the parse ending the test.
    return base::ParseJSON(out.Result.Content).value_or(base::Json());
  };
  // Without case_sensitive the search ignores case, so the lower-case pattern finds both "needle
  // one" and "Needle two".
  auto regex = matches({{"pattern", "needle \\w+"}, {"regex", true}, {"css_scope", "#scope"}, {"context_chars", 2}});
  ASSERT_EQ(regex.size(), 2u);
  EXPECT_EQ(regex[0]["match"], "needle one");
  EXPECT_EQ(regex[0]["index"], 0);
  // Two characters of context on each side: the match begins the paragraph, so nothing comes
  // before it, and the comma and space follow it.
  EXPECT_EQ(regex[0]["context"], "needle one, ");
  EXPECT_EQ(regex[1]["match"], "Needle two");
  EXPECT_EQ(matches({{"pattern", "NEEDLE"}, {"css_scope", "#scope"}}).size(), 2u);
  EXPECT_EQ(matches({{"pattern", "Needle"}, {"case_sensitive", "true"}, {"css_scope", "#scope"}}).size(), 1u);
  // A backtick would end a JavaScript template literal; finding it shows that the pattern reaches
  // the script intact.
  EXPECT_EQ(matches({{"pattern", "a`b"}}).size(), 1u);
  EXPECT_EQ(matches({{"pattern", "Item"}, {"max_results", 3}}).size(), 3u);
  // The scope is a selector as written, never script.
  auto scoped = matches({{"pattern", "needle"}, {"case_sensitive", true}, {"css_scope", "[data-x=\"${alert(1)}\"]"}});
  EXPECT_EQ(scoped.size(), 1u);
  // The page's own alert would have set this marker, so "undefined" means the ${...} in the scope
  // was not evaluated.
  EXPECT_EQ(eval("String(window.__alerted)"), "undefined");
  // A scope that matches no element gives an empty list, not an error.
  EXPECT_EQ(run("search_page", {{"pattern", "x"}, {"css_scope", "#nothing"}}).Result.Content, "[]");
}

TEST_F(ChromiumActionsTest, UploadFileFromTheScratchFolderOnly) {
  const int upload = indexOf("type", "file");
  { std::ofstream(dir_ + "/report.txt") << "data"; }
  auto out = run("upload_file", {{"index", upload}, {"path", dir_ + "/report.txt"}});
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Result.Content, "Uploaded file report.txt");
  EXPECT_EQ(eval("document.querySelector('input[type=file]').files[0].name"), "report.txt");
  auto refused = run("upload_file", {{"index", upload}, {"path", "/etc/passwd"}});
  ASSERT_TRUE(refused.Err);
  // The exact message shows that the path was refused for where it lies, not because the file
  // could not be read.
  EXPECT_EQ(refused.Err->Message(), "upload path outside the allowed folders: /etc/passwd");
}

TEST_F(ChromiumActionsTest, SwitchAndCloseTabs) {
  const std::string first = session_->AgentFocusTarget;
  auto opened = run("navigate", {{"url", site_->url() + "/tab2"}, {"new_tab", true}});
  ASSERT_FALSE(opened.Err) << opened.Err->Message();
  EXPECT_EQ(opened.Result.Content, "Opened new tab");
  const std::string second = session_->AgentFocusTarget;
  ASSERT_NE(second, first);
  // The test closes this tab itself, but a failed check before that would otherwise leave it open
  // in the shared browser.
  opened_.push_back(second);
  auto switched = run("switch", {{"tab_id", first}});
  ASSERT_FALSE(switched.Err) << switched.Err->Message();
  EXPECT_EQ(switched.Result.Content, "Switched to tab " + first);
  EXPECT_EQ(session_->AgentFocusTarget, first);
  auto closed = run("close", {{"tab_id", second}});
  ASSERT_FALSE(closed.Err) << closed.Err->Message();
  EXPECT_EQ(closed.Result.Content, "Closed tab " + second);
  EXPECT_EQ(session_->AgentFocusTarget, first);
  // A switch to an unknown tab fails and leaves the current tab as it was.
  EXPECT_FALSE(run("switch", {{"tab_id", "no-such-target"}}).Err == std::nullopt);
  EXPECT_EQ(session_->AgentFocusTarget, first);
  // navigate in the same tab answers nothing.
  auto same = run("navigate", {{"url", site_->url() + "/tab2"}, {"new_tab", "true"}});
  ASSERT_FALSE(same.Err);
  // For new_tab the text "true" does not count as the boolean, unlike case_sensitive in
  // search_page: the page loads in the current tab.
  EXPECT_EQ(same.Result.Content, "");
  EXPECT_EQ(eval("document.title"), "second");
  EXPECT_EQ(run("go_back", {}).Result.Content, "Navigated back");
}

// A window the page opens is told with the action that opened it, with its
// address, title and the tab id the switch action takes; one the page closes
// is told too, and the tab that opened it is current again.
TEST_F(ChromiumActionsTest, TabsThePageOpensAndClosesAreTold) {
  const std::string first = session_->AgentFocusTarget;
  ASSERT_FALSE(run("navigate", {{"url", site_->url() + "/opens"}}).Err);
  refresh();
  const int pop = indexOf("name", "pop");
  const std::string popup = newTabIn(run("click", {{"index", pop}}), "/popup2", "popup two");
  ASSERT_FALSE(popup.empty());
  EXPECT_EQ(session_->AgentFocusTarget, first);  // the model moves, not the action
  ASSERT_FALSE(run("switch", {{"tab_id", popup}}).Err);
  refresh();
  // The popup closes itself: told with the click, or, when the browser
  // closes it after the click's answer, with the next action, which then
  // does not run in the opener instead.
  auto bye = run("click", {{"index", indexOf("name", "bye")}});
  const std::string closed =
      "tab " + popup + " was closed; it was the current tab: tab " + first + ", which opened it, is the current tab again";
  // The popup may go while the click is still running, which can make the answer an error, or
  // after it; the news is looked for in whichever text came back.
  std::string told = bye.Err ? bye.Err->Message() : bye.Result.Content;
  if (told.find("was closed") == std::string::npos) {
    ASSERT_FALSE(bye.Err) << told;
    // Waits until the browser has dropped the tab, so that the next action is sure to find it
    // gone.
    ASSERT_TRUE(gone(popup));
    auto next = run("evaluate", {{"code", "document.title"}});
    ASSERT_TRUE(next.Err) << next.Result.Content;
    EXPECT_EQ(next.Err->Message(), "evaluate did not run: its tab had been closed (meanwhile " + closed + ")");
    told = next.Err->Message();
  }
  EXPECT_NE(told.find(closed), std::string::npos) << told;
  EXPECT_EQ(session_->AgentFocusTarget, first);
  EXPECT_EQ(eval("document.title"), "opens");  // told once
  refresh();
  EXPECT_FALSE(listedInState(popup));
  // The other way to open a tab: a link with target="_blank" instead of window.open. Its index
  // comes from the refresh after the opener became current again.
  newTabIn(run("click", {{"index", indexOf("name", "blank")}}), "/tab2", "second");
  EXPECT_EQ(eval("2"), "2");  // told once
}

// The current tab closes itself while an action waits on it, and between two
// actions: each close is told with the action it falls in or the next one,
// the tab that opened it is current again, and an action meant for the page
// that went does not run in that one; one that needs no page does.
TEST_F(ChromiumActionsTest, ACurrentTabThatClosesItselfIsToldAndNotActedIn) {
  const std::string first = session_->AgentFocusTarget;
  ASSERT_FALSE(run("navigate", {{"url", site_->url() + "/opens"}}).Err);
  // Opened from the opener, then current, its elements numbered.
  auto openPopup = [&] {
    refresh();
    const std::string id = newTabIn(run("click", {{"index", indexOf("name", "pop")}}), "/popup2", "popup two");
    if (id.empty()) return id;
    EXPECT_FALSE(run("switch", {{"tab_id", id}}).Err);
    refresh();
    return id;
  };
  auto closedLine = [&](const std::string& id) {
    return "tab " + id + " was closed; it was the current tab: tab " + first + ", which opened it, is the current tab again";
  };
  // Behind the actions' back: the page closes itself after this script.
  auto closeLater = [&](const std::string& id) {
    // Evaluates on the page itself, not through run(), so no action sees the close before the one
    // under test. The timeout lets the script answer 'closing' before its page goes.
    Page page(session_.get(), id);
    auto asked = page.Evaluate(kSiteCtx, "setTimeout(() => window.close(), 0), 'closing'");
    ASSERT_TRUE(asked.has_value()) << asked.error().Message();
    ASSERT_TRUE(gone(id));
  };
  // The limit only bounds a hang: the browser never answers a command in a
  // page that went.
  auto [bounded, cancel] = base::WithTimeout(kSiteCtx, vorlan::testing::kHangLimit);

  const std::string waitedOn = openPopup();
  ASSERT_FALSE(waitedOn.empty());
  // The promise never resolves, so evaluate is still waiting when the window closes and can end
  // only through the close or the time limit.
  auto cut = run("evaluate", {{"code", "new Promise(() => setTimeout(() => window.close(), 0))"}}, bounded);
  ASSERT_TRUE(cut.Err) << cut.Result.Content;
  EXPECT_EQ(cut.Err->Message(),
            "evaluate was cut short: its tab was closed while it ran (meanwhile " + closedLine(waitedOn) + ")");
  EXPECT_EQ(session_->AgentFocusTarget, first);

  const std::string between = openPopup();
  ASSERT_FALSE(between.empty());
  closeLater(between);
  // The index belongs to the closed popup; applied to the opener, it could hit an unrelated
  // element. The title check below confirms that the opener is still on its page.
  auto skipped = run("click", {{"index", indexOf("name", "bye")}}, bounded);
  ASSERT_TRUE(skipped.Err) << skipped.Result.Content;
  EXPECT_EQ(skipped.Err->Message(), "click did not run: its tab had been closed (meanwhile " + closedLine(between) + ")");
  EXPECT_EQ(session_->AgentFocusTarget, first);
  EXPECT_EQ(eval("document.title"), "opens");

  const std::string pageless = openPopup();
  ASSERT_FALSE(pageless.empty());
  closeLater(pageless);
  // wait needs no page, so it runs although the tab is gone, and the news is added to its normal
  // answer.
  auto waited = run("wait", {{"seconds", 0}}, bounded);
  ASSERT_FALSE(waited.Err) << waited.Err->Message();
  EXPECT_EQ(waited.Result.Content, "Waited for 0.0 seconds\nMeanwhile " + closedLine(pageless) + ".");
  EXPECT_EQ(session_->AgentFocusTarget, first);
  refresh();
  for (const auto& id : {waitedOn, between, pageless}) EXPECT_FALSE(listedInState(id)) << id;
  cancel();
}

TEST_F(ChromiumActionsTest, EnterSubmitsTheForm) {
  const int q = indexOf("name", "q");
  ASSERT_FALSE(run("input", {{"index", q}, {"text", "hello"}}).Err);
  // Pressed as a key, not typed as text. It goes to the field that the input action left focused,
  // and Enter there submits the form.
  auto sent = run("send_keys", {{"keys", "Enter"}});
  ASSERT_FALSE(sent.Err) << sent.Err->Message();
  EXPECT_EQ(sent.Result.Content, "Sent keys Enter");
  auto page = session_->GetCurrentPage();
  ASSERT_TRUE(page.has_value());
  // The key press can be answered before the new page has loaded, so the title is waited for
  // before it is read.
  EXPECT_TRUE(testfixture::WaitForPage(*page, "document.title === 'submitted'")) << eval("location.href");
  EXPECT_EQ(eval("document.title"), "submitted");
  // The "&" follows because the form's submit button has a name and so adds its own "go" field
  // after q.
  EXPECT_TRUE(eval("location.search").starts_with("?q=hello&")) << eval("location.search");
}

TEST_F(ChromiumActionsTest, ScreenshotDecodesWithinTheBudget) {
  auto shot = run("screenshot", {});
  ASSERT_FALSE(shot.Err) << shot.Err->Message();
  EXPECT_EQ(shot.Result.Content, "Captured screenshot");
  ASSERT_FALSE(shot.Result.Screenshot.empty());
  { std::ofstream(dir_ + "/shot.b64") << shot.Result.Screenshot; }
  // Decoding with separate tools proves that the text is valid base64 of a valid WebP. The PPM
  // output starts with "P6", the width and the height as plain text, which the stream reads below.
  // base64 and dwebp must be on the PATH.
  const std::string cmd = "base64 -d '" + dir_ + "/shot.b64' > '" + dir_ + "/shot.webp' && dwebp -quiet '" + dir_ +
                          "/shot.webp' -ppm -o '" + dir_ + "/shot.ppm'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream ppm(dir_ + "/shot.ppm", std::ios::binary);
  std::string magic;
  int width = 0, height = 0;
  ppm >> magic >> width >> height;
  EXPECT_EQ(magic, "P6");
  EXPECT_GT(width, 0);
  EXPECT_LE(width, 1280);
  EXPECT_GT(height, 0);
  EXPECT_LE(height, 720);

  // With a file name the image goes to the scratch folder and the Screenshot field stays empty.
  auto saved = run("screenshot", {{"file_name", "shot.txt"}});
  ASSERT_FALSE(saved.Err) << saved.Err->Message();
  EXPECT_EQ(saved.Result.Content, "Saved screenshot to shot.txt");
  EXPECT_EQ(saved.Result.Screenshot, "");
  std::ifstream in(dir_ + "/shot.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_GT(ss.str().size(), 100u);
  // The saved text is one unbroken line.
  EXPECT_EQ(ss.str().find('\n'), std::string::npos);
}

TEST_F(ChromiumActionsTest, ScrollFindTextAndExtract) {
  EXPECT_EQ(run("scroll", {{"pages", 0.5}}).Result.Content, "Scrolled page");
  EXPECT_EQ(run("scroll", {{"down", false}}).Result.Content, "Scrolled page");
  const int counter = indexOf("name", "counter");
  EXPECT_EQ(run("scroll", {{"index", counter}}).Result.Content, fmt::format("Scrolled to element {}", counter));
  EXPECT_EQ(run("find_text", {{"text", "Item 60"}}).Result.Content, "Searched for text 'Item 60'");
  // With no model client, extract answers with the page's text itself, down to the last item.
  auto full = run("extract", {{"query", "items"}});
  ASSERT_FALSE(full.Err);
  EXPECT_NE(full.Result.Content.find("Item 60"), std::string::npos);
  // The offset counts from zero: starting at 1 drops just the first character, so the rest must
  // equal substr(1) of the full text.
  auto rest = run("extract", {{"query", "items"}, {"start_from_char", 1}});
  ASSERT_FALSE(rest.Err);
  EXPECT_EQ(rest.Result.Content, full.Result.Content.substr(1));
}

}  // namespace
}  // namespace vorlan::browseruse
