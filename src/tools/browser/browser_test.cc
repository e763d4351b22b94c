// The DevTools tool set against a real headless Chromium and a loopback
// fixture site.
#include "tools/browser/browser.h"
#include "tools/browser/screenshot_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "browseruse/cdp.h"
#include "base/process_holders_testing.h"
#include "browseruse/chromium_fixture.h"
#include "browseruse/managed_chrome.h"
#include "pathpolicy/pathpolicy.h"
#include "testing/http_server.h"
#include "testing/ignore_fixture.h"
#include "testing/temp_dir.h"

namespace vorlan::tools::browser {
namespace {

using namespace std::chrono_literals;
using vorlan::testing::HttpServer;
using vorlan::testing::Reply;

// The hint of a missing element on a page without frames or shadow roots.
constexpr const char* kNowhere =
    "; if it is inside a frame or a shadow root, selectors cannot reach it, but no open shadow root or frame of the "
    "page holds one either";

const char* kFormPage = R"(<!doctype html><html><body>
<form id="f" method="POST" action="/submit">
  <input id="name" name="name" type="text">
  <select id="sel" name="sel"><option value="a">A</option><option value="b">B</option></select>
  <input id="chk" name="chk" type="checkbox">
  <input id="file" name="file" type="file">
  <input id="hiddenfile" name="hiddenfile" type="file" style="display:none">
  <button id="go" type="submit">Go</button>
</form>
<div id="hidden" style="display:none">secret text</div>
<p id="para">Hello fixture</p>
<script>document.cookie = "plain=visible; path=/";</script>
</body></html>)";


const char* kDialogPage = R"HTML(<!doctype html><html><body>
<button id="alert" onclick="alert('Saved \u0022draft\u0022')">alert</button>
<button id="confirm" onclick="document.querySelector('#out').textContent = String(confirm('Delete it?'))">confirm</button>
<button id="prompt" onclick="document.querySelector('#out').textContent = String(prompt('Your name?', 'x'))">prompt</button>
<p id="out"></p>
<a id="jump" href="#out">jump</a>
<script>addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });</script>
</body></html>)HTML";

const char* kPartsPage = R"HTML(<!doctype html><html><body>
<p id="here">here</p>
<div id="host"></div>
<iframe id="inner" src="/inner"></iframe>
<script>document.querySelector('#host').attachShadow({mode: 'open'}).innerHTML = '<span class="deep">in shadow</span>';</script>
</body></html>)HTML";

const char* kFilesPage = R"HTML(<!doctype html><html><body>
<a id="attach" href="/report.csv">report</a>
<a id="named" href="/notes.txt" download="notes.txt">notes</a>
</body></html>)HTML";

std::string tallPage() {
  return "<!doctype html><html><body style=\"margin:0\"><div style=\"height:20000px;width:1280px;"
         "background:linear-gradient(#fff,#ddd)\">top</div></body></html>";
}

struct Site {
  HttpServer server;
  Site() {
    EXPECT_TRUE(server.Start());
    server.Route("GET", "/form").Always(Reply::Text(200, kFormPage)
                                            .WithHeader("Content-Type", "text/html; charset=utf-8")
                                            .WithHeader("Set-Cookie", "session=token123; Path=/; HttpOnly"));
    server.Route("GET", "/tall").Always(Reply::Text(200, tallPage()).WithHeader("Content-Type", "text/html"));
    server.Route("POST", "/submit").Always(Reply::Text(200, "<html><body>done</body></html>")
                                               .WithHeader("Content-Type", "text/html"));
    auto html = [](const char* body) {
      return Reply::Text(200, body).WithHeader("Content-Type", "text/html; charset=utf-8");
    };
    server.Route("GET", "/dialogs").Always(html(kDialogPage));
    server.Route("GET", "/parts").Always(html(kPartsPage));
    server.Route("GET", "/inner").Always(html("<!doctype html><b id=\"framed\">in frame</b>"));
    server.Route("GET", "/files").Always(html(kFilesPage));
    // The same server under another name is another origin.
    server.Route("GET", "/far").Always(html(
        "<!doctype html><p>near</p><script>document.write('<iframe id=\"far\" src=\"' + "
        "location.href.replace('127.0.0.1', 'localhost').replace('/far', '/inner') + '\"></iframe>');</script>"));
    server.Route("GET", "/report.csv")
        .Always(Reply::Text(200, "a,b\n1,2\n").WithHeader("Content-Disposition", "attachment; filename=\"report.csv\""));
    server.Route("GET", "/notes.txt").Always(Reply::Text(200, "hello notes"));
    server.Route("GET", "/endless-seen").Always(Reply::Status(204));
    server.Route("GET", "/missing/json/version").Always(Reply::Text(404, "no"));
    server.Route("GET", "/nows/json/version").Always(Reply::Json(200, {{"Browser", "x"}}));
  }
};

class BrowserToolChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The browser saves downloads under its home's Downloads: a folder of
    // the test's own, not the home of whoever runs it.
    home_ = new vorlan::testing::TempDir("browser-home");
    vorlan::testing::ScopedEnv env({"HOME=" + home_->Str()});
    chromium_ = new browseruse::testfixture::Chromium();
  }
  static void TearDownTestSuite() {
    delete chromium_;
    chromium_ = nullptr;
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override {
    VORLAN_REQUIRE_CHROMIUM(*chromium_);
    tool_ = New(chromium_->httpURL() + "/", workspace_.string());
  }
  void TearDown() override { tool_.reset(); }
  base::Result<Json> exec(const std::string& name, Json args = Json::object()) {
    return tool_->Exec(name, std::move(args));
  }

  static browseruse::testfixture::Chromium* chromium_;
  static vorlan::testing::TempDir* home_;
  vorlan::testing::TempDir workspaceDir_{"browser-ws"};
  const std::filesystem::path workspace_ = workspaceDir_.Path();
  std::shared_ptr<Tool> tool_;
  Site site_;
};

browseruse::testfixture::Chromium* BrowserToolChromium::chromium_ = nullptr;
vorlan::testing::TempDir* BrowserToolChromium::home_ = nullptr;

TEST_F(BrowserToolChromium, FormFieldsCookiesConsoleAndSubmit) {
  const std::string url = site_.server.url() + "/form";
  auto nav = exec("go_to_url", {{"url", url}});
  ASSERT_TRUE(nav) << nav.error().Message();
  EXPECT_EQ(*nav, (Json{{"navigated", true}, {"url", url}}));

  ASSERT_TRUE(exec("fill_form_field", {{"selector", "#name"}, {"value", "Ada \"Q\""}}));
  EXPECT_EQ(exec("evaluate_javascript", {{"expression", "document.querySelector('#name').value"}})->at("result"),
            "Ada \"Q\"");
  EXPECT_EQ(*exec("set_checked", {{"selector", "#chk"}, {"checked", true}}), (Json{{"set", true}}));
  EXPECT_EQ(exec("evaluate_javascript", {{"expression", "document.querySelector('#chk').checked"}})->at("result"), true);
  EXPECT_EQ(*exec("select_dropdown_option", {{"selector", "#sel"}, {"value", "b"}}), (Json{{"selected", true}}));
  // A value no option has fails with the options there are and leaves the
  // selection alone (the form below still sends sel=b).
  auto noOption = exec("select_dropdown_option", {{"selector", "#sel"}, {"value", "nope"}});
  ASSERT_FALSE(noOption);
  EXPECT_EQ(noOption.error().Message(), R"(no option of #sel has the value "nope"; its options: "a" (A), "b" (B))");
  EXPECT_EQ(exec("evaluate_javascript", {{"expression", "document.querySelector('#sel').value"}})->at("result"), "b");
  auto nosel = exec("select_dropdown_option", {{"selector", "#nothing"}, {"value", "b"}});
  ASSERT_FALSE(nosel);
  EXPECT_EQ(nosel.error().Message(), "no element matches #nothing" + std::string(kNowhere));
  EXPECT_EQ(*exec("get_element_text", {{"selector", "#para"}}), (Json{{"text", "Hello fixture"}}));
  EXPECT_TRUE(exec("assert_text", {{"text", "Hello"}}));
  auto hidden = exec("assert_text", {{"text", "secret text"}});
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().Message(), "text not found: secret text");
  EXPECT_EQ(*exec("scroll_down", {{"pixels", -5}}), (Json{{"scrolled", true}, {"pixels", 100}}));
  EXPECT_EQ(*exec("hover_element", {{"selector", "#go"}}), (Json{{"hovered", true}}));
  EXPECT_TRUE(exec("set_local_storage", {{"key", "k\n\"x\\"}, {"value", "v"}}));
  EXPECT_EQ(exec("evaluate_javascript", {{"expression", "localStorage.getItem('k\\n\"x\\\\')"}})->at("result"), "v");
  EXPECT_EQ(exec("evaluate_javascript", {{"expression", "undefined"}})->at("result"), nullptr);
  auto thrown = exec("evaluate_javascript", {{"expression", "throw new Error('boom')"}});
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Message().rfind("exception \"Uncaught\" (0:0): Error: boom", 0), 0u)
      << thrown.error().Message();

  // Console lines: strings as JSON literals, other values as remote objects.
  EXPECT_EQ(*exec("get_console_logs"), (Json{{"logs", nullptr}}));
  ASSERT_TRUE(exec("evaluate_javascript", {{"expression", "console.log(\"hi\", 42)"}}));
  // The line comes as an event the tool files on its own thread, which the
  // test cannot see: the tool is asked again until it has it.
  Json logs;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       logs.is_null() && std::chrono::steady_clock::now() < until;) {
    logs = exec("get_console_logs")->at("logs");
    if (logs.is_null()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(logs, Json::array({R"("hi" {"type":"number","value":42,"description":"42"})"}));

  // The httpOnly cookie is listed with its value withheld.
  auto cookies = exec("get_cookies");
  ASSERT_TRUE(cookies);
  std::map<std::string, Json> byName;
  for (const Json& c : cookies->at("cookies")) byName[c["name"]] = c;
  ASSERT_EQ(byName.size(), 2u) << cookies->dump();
  EXPECT_EQ(byName["session"]["value"], "[redacted]");
  EXPECT_EQ(byName["session"]["httpOnly"], true);
  EXPECT_EQ(byName["plain"]["value"], "visible");
  EXPECT_EQ(byName["plain"]["httpOnly"], false);

  // A file input takes workspace files only.
  const auto outside = std::filesystem::temp_directory_path() / ("vorlan-outside-" + std::to_string(::getpid()));
  std::ofstream(outside) << "x";
  auto refused = exec("fill_form_field", {{"selector", "#file"}, {"value", outside.string()}});
  std::filesystem::remove(outside);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pathpolicy::ExternalPathError::From(refused.error()).has_value()) << refused.error().Message();
  std::ofstream(workspace_ / "upload.txt") << "payload";
  ASSERT_TRUE(exec("fill_form_field", {{"selector", "#file"}, {"value", "upload.txt"}}));
  EXPECT_EQ(exec("evaluate_javascript", {{"expression", "document.querySelector('#file').files[0].name"}})->at("result"),
            "upload.txt");
  // A hidden file input (behind a styled button) takes the file at once.
  ASSERT_TRUE(exec("fill_form_field", {{"selector", "#hiddenfile"}, {"value", "upload.txt"}}));
  EXPECT_EQ(
      exec("evaluate_javascript", {{"expression", "document.querySelector('#hiddenfile').files[0].name"}})->at("result"),
      "upload.txt");

  // Enter in the text field submits the form to the server.
  // A key outside the table is typed as text, case kept; Esc is a key press.
  ASSERT_TRUE(exec("evaluate_javascript", {{"expression", "document.querySelector('#name').focus(); true"}}));
  EXPECT_EQ(*exec("key_press", {{"key", "Shift+Tab"}}), (Json{{"dispatched", true}}));
  EXPECT_TRUE(exec("key_press", {{"key", "Esc"}}));
  EXPECT_EQ(exec("evaluate_javascript", {{"expression", "document.querySelector('#name').value"}})->at("result"),
            "Ada \"Q\"Shift+Tab");
  const size_t before = site_.server.Requests().size();
  EXPECT_EQ(*exec("key_press", {{"key", " Enter "}}), (Json{{"dispatched", true}}));
  // Each request the browser makes from here on is looked at as it comes.
  bool posted = false;
  for (size_t n = before + 1; !posted && site_.server.WaitForRequests(n, 60s); ++n) {
    const auto r = site_.server.Requests().at(n - 1);
    if (r.method == "POST" && r.path == "/submit") {
      posted = true;
      EXPECT_NE(r.body.find("name=Ada+%22Q%22Shift%2BTab&"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("sel=b"), std::string::npos) << r.body;
    }
  }
  EXPECT_TRUE(posted);
  auto blank = exec("key_press", {{"key", "   "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "key cannot be empty");
}

// Each capture comes as an image for the model (a JPEG data URI within the
// budget) and as the file it was saved to, which holds that very image.
TEST_F(BrowserToolChromium, ScreenshotsAreSavedImagesWithinTheBudgetAndKeepTheViewport) {
  // The captures land under the agent home: the test's own folder here.
  vorlan::testing::ScopedEnv env({"HOME=" + workspace_.string()});
  ASSERT_TRUE(exec("go_to_url", {{"url", site_.server.url() + "/tall"}}));
  std::set<std::string> paths;
  for (const Json& args : {Json{{"selector", ""}, {"full_page", true}}, Json{{"selector", ""}, {"full_page", false}},
                           Json{{"selector", "div"}, {"full_page", true}}}) {
    auto shot = exec("screenshot_browser", args);
    ASSERT_TRUE(shot) << args.dump() << ": " << shot.error().Message();
    EXPECT_EQ(shot->at("format"), "jpeg");
    EXPECT_FALSE(shot->contains("screenshot_base64"));
    const std::string uri = shot->at("data_uri");
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_EQ(uri.rfind(prefix, 0), 0u) << uri.substr(0, 40);
    const std::string b64 = uri.substr(prefix.size());
    EXPECT_LE(b64.size(), kScreenshotBudget);
    EXPECT_EQ(b64.rfind("/9j/", 0), 0u);  // a JPEG's first bytes
    const std::string path = shot->at("path");
    EXPECT_EQ(path.rfind(workspace_.string() + "/.vorlan/captures/browser_", 0), 0u) << path;
    paths.insert(path);
    std::ifstream in(path, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, *base::DecodeBase64(b64)) << path;
    EXPECT_NE(shot->at("capture_instruction_text").get<std::string>().find(path), std::string::npos);
  }
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_EQ(exec("evaluate_javascript", {{"expression", "window.innerWidth"}})->at("result"), 1280.0);
}

TEST_F(BrowserToolChromium, ADeadTabIsReplacedAndWaitsEndAtTheirDeadlines) {
  ASSERT_TRUE(exec("go_to_url", {{"url", site_.server.url() + "/form"}}));
  auto first = exec("new_browser_tab");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("tab_id").get<std::string>().rfind("tab_", 0), 0u);

  // Another client closes every page; the next call works on a new tab.
  {
    browseruse::CDPClient other(chromium_->wsURL(), {});
    ASSERT_TRUE(other.Start(base::Context::Background()));
    auto targets = other.Send(base::Context::Background(), "Target.getTargets", Json::object(), "");
    ASSERT_TRUE(targets);
    for (const Json& t : targets->at("targetInfos")) {
      if (t.value("type", "") == "page") {
        (void)other.Send(base::Context::Background(), "Target.closeTarget", Json{{"targetId", t["targetId"]}}, "");
      }
    }
  }
  auto after = exec("evaluate_javascript", {{"expression", "1 + 1"}});
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->at("result"), 2.0);

  ASSERT_TRUE(exec("go_to_url", {{"url", site_.server.url() + "/form"}}));
  // Past a wait's own limit the answer is that nothing matches, and which
  // wait it was; a match that stays hidden is told apart from none.
  struct WaitCase {
    const char* tool;
    Json args;
    std::string want;
  };
  const std::vector<WaitCase> waits = {
      {"wait_for_selector", {{"selector", "#hidden"}, {"timeout", 300}},
       "no visible element matches #hidden: the first match stayed hidden (waited 300ms for it to become visible)"},
      {"wait_for_selector", {{"selector", "#absent"}, {"timeout", 300}},
       "no element matches #absent (waited 300ms for one to appear and be visible)" + std::string(kNowhere)},
      {"click_element", {{"selector", "#absent"}},
       "no element matches #absent (waited 10s for one to appear and be visible)" + std::string(kNowhere)},
      {"fill_form_field", {{"selector", "#absent"}, {"value", "x"}},
       "no element matches #absent (waited 10s for one to appear)" + std::string(kNowhere)},
  };
  for (const WaitCase& w : waits) {
    const auto start = std::chrono::steady_clock::now();
    auto r = exec(w.tool, w.args);
    ASSERT_FALSE(r) << w.tool << " " << w.args.dump();
    EXPECT_EQ(r.error().Message(), w.want);
    EXPECT_GE(std::chrono::steady_clock::now() - start, w.tool == std::string("wait_for_selector") ? 300ms : 10s);
  }
  // The deadline runs from here, so the wait is measured from here too.
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 400ms);
  tool_->SetContext(ctx);
  auto missing = exec("click_element", {{"selector", "#absent"}});
  cancel();
  tool_->EndCall();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  // The call's context ended it, not the action's own 30 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
}

TEST_F(BrowserToolChromium, ConcurrentCallsDuringResetsOnlyFail) {
  ASSERT_TRUE(exec("go_to_url", {{"url", site_.server.url() + "/form"}}));
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      for (int n = 0; n < 15; ++n) {
        auto r = i % 2 == 0 ? exec("get_page_text") : exec("evaluate_javascript", {{"expression", "1"}});
        (r ? ok : failed)++;
      }
    });
  }
  std::thread resetter([&] {
    while (!stop.load()) {
      tool_->resetBrowserConnection();
      std::this_thread::sleep_for(20ms);
    }
  });
  for (auto& t : callers) t.join();
  stop = true;
  resetter.join();
  EXPECT_EQ(ok + failed, 60);
  EXPECT_TRUE(exec("get_page_text"));  // still usable afterwards
}


// Waits until the server has been asked for path (by the browser, on its own
// time); false when it is not asked within a minute.
bool askedFor(const HttpServer& server, const std::string& path) {
  for (size_t n = 1; server.WaitForRequests(n, 60s); ++n) {
    if (server.Requests().at(n - 1).path == path) return true;
  }
  return false;
}

// A dialog is answered the moment it opens and reported by the call that
// opened it; the page stays the page it was, and a tool can answer instead.
TEST_F(BrowserToolChromium, DialogsAreAnsweredAtOnceAndReported) {
  const std::string url = site_.server.url() + "/dialogs";
  ASSERT_TRUE(exec("go_to_url", {{"url", url}}));
  auto alert = exec("click_element", {{"selector", "#alert"}});
  ASSERT_TRUE(alert) << alert.error().Message();
  EXPECT_EQ(*alert, (Json{{"clicked", true},
                          {"dialogs", Json::array({Json{{"type", "alert"},
                                                        {"message", "Saved \"draft\""},
                                                        {"action", "accepted"},
                                                        {"effect", "closed with OK"}}})}}));
  struct Case {
    const char* button;
    const char* type;
    const char* message;
    const char* effect;
    const char* out;  // what the page made of the answer
  };
  for (const Case& c : {Case{"#confirm", "confirm", "Delete it?", "confirm() returned false (Cancel)", "false"},
                        Case{"#prompt", "prompt", "Your name?", "prompt() returned null (Cancel)", "null"}}) {
    auto r = exec("click_element", {{"selector", c.button}});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->at("dialogs").size(), 1u) << r->dump();
    const Json& d = r->at("dialogs")[0];
    EXPECT_EQ(d["type"], c.type);
    EXPECT_EQ(d["message"], c.message);
    EXPECT_EQ(d["action"], "dismissed");
    EXPECT_EQ(d["effect"], c.effect);
    EXPECT_NE(d["otherwise"].get<std::string>().find(std::string("window.") + c.type + " = () =>"), std::string::npos);
    EXPECT_EQ(*exec("get_element_text", {{"selector", "#out"}}), (Json{{"text", c.out}}));
  }
  EXPECT_EQ(exec("evaluate_javascript", {{"expression", "location.href"}})->at("result"), url);
  // A link within the page is a navigation that commits nothing.
  EXPECT_EQ(*exec("click_element", {{"selector", "#jump"}}), (Json{{"clicked", true}}));
  EXPECT_EQ(exec("evaluate_javascript", {{"expression", "location.hash"}})->at("result"), "#out");
  // Answered by a tool: the page's own confirm() is replaced first.
  ASSERT_TRUE(exec("evaluate_javascript", {{"expression", "window.confirm = () => true; true"}}));
  EXPECT_EQ(*exec("click_element", {{"selector", "#confirm"}}), (Json{{"clicked", true}}));
  EXPECT_EQ(*exec("get_element_text", {{"selector", "#out"}}), (Json{{"text", "true"}}));
  // A script's own dialog, and leaving a page that asks first.
  auto scripted = exec("evaluate_javascript", {{"expression", "alert('from a script'); 5"}});
  ASSERT_TRUE(scripted) << scripted.error().Message();
  EXPECT_EQ(scripted->at("result"), 5.0);
  EXPECT_EQ(scripted->at("dialogs")[0]["message"], "from a script");
  auto left = exec("go_to_url", {{"url", site_.server.url() + "/form"}});
  ASSERT_TRUE(left) << left.error().Message();
  ASSERT_EQ(left->at("dialogs").size(), 1u) << left->dump();
  EXPECT_EQ(left->at("dialogs")[0]["type"], "beforeunload");
  EXPECT_EQ(left->at("dialogs")[0]["action"], "accepted");
  EXPECT_EQ(*exec("get_element_text", {{"selector", "#para"}}), (Json{{"text", "Hello fixture"}}));
}

// The load limit runs on the call's clock: a document that never ends is
// answered as still loading and can be read; one that never starts leaves
// the tab where it was.
TEST_F(BrowserToolChromium, ALoadThatNeverEndsIsAnsweredAtTheLoadLimit) {
  ASSERT_TRUE(exec("go_to_url", {{"url", site_.server.url() + "/form"}}));
  vorlan::testing::SseStream endless;
  endless.Chunk("<!doctype html><html><body><p id=\"early\">first part</p><img src=\"/endless-seen\">").HangAfter(1);
  site_.server.Route("GET", "/endless").Push(Reply::Stream(endless).WithHeader("Content-Type", "text/html"));
  site_.server.Route("GET", "/silent").Push(Reply::Hang());
  struct Case {
    std::string path;
    std::string seen;  // asked for once the page is under way
  };
  std::vector<base::Result<Json>> results;
  for (const Case& c : {Case{"/endless", "/endless-seen"}, Case{"/silent", "/silent"}}) {
    auto clock = std::make_shared<base::FakeClock>();
    std::optional<base::Result<Json>> result;
    std::thread caller([&] {
      tool_->SetContext(base::Context::Background(clock));
      result = exec("go_to_url", {{"url", site_.server.url() + c.path}});
      tool_->EndCall();
    });
    EXPECT_TRUE(askedFor(site_.server, c.seen)) << c.path;
    EXPECT_TRUE(clock->WaitForTimerIn(20s, 60s)) << c.path;
    clock->Advance(20s);
    caller.join();
    results.push_back(std::move(*result));
  }
  ASSERT_TRUE(results[0]) << results[0].error().Message();
  // The document itself is what it waits for; the image's own answer may
  // still be on its way.
  Json pending = results[0]->value("pending_requests", Json());
  ASSERT_TRUE(pending.is_array() && !pending.empty()) << results[0]->dump();
  EXPECT_EQ(pending[0], site_.server.url() + "/endless (Document)");
  if (pending.size() > 1) EXPECT_EQ(pending, (Json{pending[0], site_.server.url() + "/endless-seen (Image)"}));
  (*results[0])["pending_requests"] = Json::array({pending[0]});
  EXPECT_EQ(*results[0], (Json{{"navigated", true},
                               {"url", site_.server.url() + "/endless"},
                               {"loaded", false},
                               {"note", "the page is still loading after 20s; what it has shown so far can be read and "
                                        "used like a loaded page (get_page_text, get_element_text, click_element, "
                                        "...)"},
                               {"pending_requests", {site_.server.url() + "/endless (Document)"}}}));
  // The silent one was asked for from the endless page, which it leaves alone.
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().Message(), "page load error: no answer from " + site_.server.url() +
                                              "/silent within 20s; loading was stopped and the tab still shows " +
                                              site_.server.url() + "/endless");
  EXPECT_EQ(*exec("get_element_text", {{"selector", "#early"}}), (Json{{"text", "first part"}}));
  EXPECT_EQ(exec("evaluate_javascript", {{"expression", "location.pathname"}})->at("result"), "/endless");
  endless.Release();
}

// A window the page opens (window.open from a click, a target=_blank link)
// is told in the answer of the click that opened it, with its address and
// title, and the tools act on it from then on; when the page closes it, that
// is told too and they act on its opener again.
TEST_F(BrowserToolChromium, WindowsThePageOpensAreToldAndReached) {
  auto html = [](const std::string& body) {
    return Reply::Text(200, body).WithHeader("Content-Type", "text/html; charset=utf-8");
  };
  site_.server.Route("GET", "/opener").Always(html(
      "<!doctype html><title>Opener</title><body><p id=\"where\">the opener</p>"
      "<button id=\"pop\" onclick=\"window.w = window.open('/popup', 'pop', 'width=400,height=300')\">pop</button>"
      "<button id=\"shut\" onclick=\"window.w.close()\">shut</button>"
      "<a id=\"blank\" href=\"/tabpage\" target=\"_blank\">tab</a></body>"));
  site_.server.Route("GET", "/popup").Always(html(
      "<!doctype html><title>Popup</title><body><p id=\"where\">the popup</p>"
      "<button id=\"bye\" onclick=\"window.close()\">bye</button></body>"));
  site_.server.Route("GET", "/tabpage").Always(html(
      "<!doctype html><title>Tab page</title><body><p id=\"where\">the new tab</p></body>"));
  const std::string base = site_.server.url();
  auto opened = exec("new_browser_tab");
  ASSERT_TRUE(opened) << opened.error().Message();
  const std::string first = opened->at("tab_id");
  ASSERT_TRUE(exec("go_to_url", {{"url", base + "/opener"}}));
  auto where = [&] {
    auto r = exec("get_element_text", {{"selector", "#where"}});
    return r ? r->value("text", "") : r.error().Message();
  };
  // The answer's entry for a new tab, without its id (checked apart).
  auto newTab = [&](const base::Result<Json>& r, std::string* id) -> Json {
    if (!r) return r.error().Message();
    if (!r->contains("new_tabs") || r->at("new_tabs").size() != 1) return *r;
    Json t = r->at("new_tabs")[0];
    *id = t.value("tab_id", "");
    t.erase("tab_id");
    return t;
  };

  std::string popup;
  auto click = exec("click_element", {{"selector", "#pop"}});
  EXPECT_EQ(newTab(click, &popup), (Json{{"url", base + "/popup"},
                                         {"title", "Popup"},
                                         {"opened_by", first},
                                         {"note", "the browser tools act on this tab now; when the page closes it "
                                                  "they act on " + first + " again"}}));
  EXPECT_TRUE(popup.starts_with("tab_")) << popup;
  EXPECT_EQ(where(), "the popup");
  // The popup closes itself.
  auto bye = exec("click_element", {{"selector", "#bye"}});
  ASSERT_TRUE(bye) << bye.error().Message();
  Json closed = bye->value("closed_tabs", Json());
  if (closed.is_null()) {
    // Told by the next call when the browser said it after the click's answer.
    auto next = exec("get_element_text", {{"selector", "#where"}});
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(next->value("text", ""), "the opener");
    closed = next->value("closed_tabs", Json());
  }
  EXPECT_EQ(closed, (Json::array({Json{{"tab_id", popup},
                                       {"url", base + "/popup"},
                                       {"note", "closed by the page; the browser tools act on " + first + " (" + base +
                                                    "/opener) again"}}})));
  EXPECT_EQ(where(), "the opener");

  // A target=_blank link; then the opener closes the popup it opened.
  std::string tab;
  EXPECT_EQ(newTab(exec("click_element", {{"selector", "#blank"}}), &tab),
            (Json{{"url", base + "/tabpage"},
                  {"title", "Tab page"},
                  {"opened_by", first},
                  {"note", "the browser tools act on this tab now; when the page closes it they act on " + first +
                               " again"}}));
  EXPECT_EQ(where(), "the new tab");
  // A script's window.open without a click is refused by the browser, and
  // the answer says so.
  auto refused = exec("evaluate_javascript", {{"expression", "window.open('/popup') ? 'opened' : 'refused'"}});
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(*refused, (Json{{"result", "refused"},
                            {"new_tabs", {{{"url", base + "/popup"},
                                           {"note", "the page asked for a new window at this address, but the browser "
                                                    "opened none (a popup blocker refuses one a script opens without "
                                                    "a click: click_element on what opens it)"}}}}}));
  EXPECT_EQ(where(), "the new tab");
}

// A sub-resource that never ends (an image here) holds the load event, not
// the answer: the page is answered a second after its DOMContentLoaded (on
// the call's clock), naming what it still waits for; the same page without
// the image is answered at its load event, the clock never moved.
TEST_F(BrowserToolChromium, AHangingSubresourceCostsOnlyASecondAfterTheDocument) {
  const std::string page = "<!doctype html><title>Pics</title><body><p id=\"txt\">words</p>";
  site_.server.Route("GET", "/pics").Always(
      Reply::Text(200, page + "<img src=\"/never.png\"></body>").WithHeader("Content-Type", "text/html"));
  site_.server.Route("GET", "/nopics").Always(Reply::Text(200, page + "</body>").WithHeader("Content-Type", "text/html"));
  site_.server.Route("GET", "/never.png").Always(Reply::Hang());
  auto clock = std::make_shared<base::FakeClock>();
  std::optional<base::Result<Json>> plain;
  std::optional<base::Result<Json>> pics;
  std::thread caller([&] {
    tool_->SetContext(base::Context::Background(clock));
    plain = exec("go_to_url", {{"url", site_.server.url() + "/nopics"}});
    pics = exec("go_to_url", {{"url", site_.server.url() + "/pics"}});
    tool_->EndCall();
  });
  EXPECT_TRUE(askedFor(site_.server, "/never.png"));
  // The document is in: one second more for its load event.
  const bool settling = clock->WaitForTimerIn(1s, 60s);
  EXPECT_TRUE(settling) << "no one-second wait after the document";
  clock->Advance(settling ? 1s : 30s);
  caller.join();
  ASSERT_TRUE(*plain) << plain->error().Message();
  EXPECT_EQ(**plain, (Json{{"navigated", true}, {"url", site_.server.url() + "/nopics"}}));
  ASSERT_TRUE(*pics) << pics->error().Message();
  EXPECT_EQ(**pics, (Json{{"navigated", true},
                          {"url", site_.server.url() + "/pics"},
                          {"loaded", false},
                          {"note", "the document is ready (its DOMContentLoaded came) but its load event had not "
                                   "come 1s later, as the page still waits for the requests under pending_requests; "
                                   "it can be read and used as it stands"},
                          {"pending_requests", {site_.server.url() + "/never.png (Image)"}}}));
  EXPECT_EQ(*exec("get_element_text", {{"selector", "#txt"}}), (Json{{"text", "words"}}));
}

// A promise the expression returns is awaited: its value is the answer, its
// rejection the error; one that never settles is answered at the call's
// limit, on the call's clock.
TEST_F(BrowserToolChromium, EvaluationAwaitsAReturnedPromise) {
  ASSERT_TRUE(exec("go_to_url", {{"url", site_.server.url() + "/form"}}));
  struct Case {
    const char* expression;
    std::optional<Json> value;  // else the error begins with error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"(async () => { await new Promise(r => setTimeout(r, 20)); return {n: 42, s: 'x'}; })()",
       Json{{"n", 42}, {"s", "x"}}, ""},
      {"fetch('/form').then(r => r.status)", Json(200), ""},
      {"Promise.resolve()", Json(), ""},
      {"1 + 1", Json(2), ""},
      {"Promise.reject(new Error('boom'))", std::nullopt, "the promise was rejected: Error: boom"},
      {"(async () => { throw new TypeError('bad input'); })()", std::nullopt,
       "the promise was rejected: TypeError: bad input"},
      {"Promise.reject('nope')", std::nullopt, "the promise was rejected: \"nope\""},
      {"fetch('http://127.0.0.1:1/').then(r => r.status)", std::nullopt,
       "the promise was rejected: TypeError: Failed to fetch"},
      {"throw new Error('at once')", std::nullopt, "exception \"Uncaught\""},
  };
  for (const Case& c : cases) {
    auto r = exec("evaluate_javascript", {{"expression", c.expression}});
    if (c.value) {
      ASSERT_TRUE(r) << c.expression << ": " << r.error().Message();
      EXPECT_EQ(*r, (Json{{"result", *c.value}})) << c.expression;
    } else {
      ASSERT_FALSE(r) << c.expression << ": " << r->dump();
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.expression << ": " << r.error().Message();
    }
  }
  auto clock = std::make_shared<base::FakeClock>();
  std::optional<base::Result<Json>> pending;
  std::thread caller([&] {
    tool_->SetContext(base::Context::Background(clock));
    pending = exec("evaluate_javascript", {{"expression", "new Promise(() => {})"}});
    tool_->EndCall();
  });
  EXPECT_TRUE(clock->WaitForTimerIn(30s, 60s));
  clock->Advance(30s);
  caller.join();
  ASSERT_FALSE(*pending);
  EXPECT_EQ(pending->error().Message(),
            "no answer within 30s: the script is still running or the promise it returned has not settled");
  EXPECT_EQ(*exec("evaluate_javascript", {{"expression", "location.pathname"}}), (Json{{"result", "/form"}}));
}

// Every tool that takes a selector says the same when nothing matches, and
// where a match hides when one is in a shadow root or a frame.
TEST_F(BrowserToolChromium, AMissingElementIsOneErrorWithWhereItMayBe) {
  ASSERT_TRUE(exec("go_to_url", {{"url", site_.server.url() + "/parts"}}));
  EXPECT_EQ(*exec("get_element_text", {{"selector", "#here"}}), (Json{{"text", "here"}}));
  const std::string inShadow =
      ": one is inside the shadow root of div#host, which selectors do not reach; evaluate_javascript can reach it "
      "through that element's shadowRoot";
  const std::string inFrame =
      ": one is inside the frame iframe#inner (src \"/inner\"), which these tools do not reach; go_to_url to the "
      "frame's address to work on it";
  struct Case {
    const char* tool;
    Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"get_element_text", {{"selector", "#absent"}}, "no element matches #absent" + std::string(kNowhere)},
      {"set_checked", {{"selector", "#absent"}, {"checked", true}}, "no element matches #absent" + std::string(kNowhere)},
      {"select_dropdown_option", {{"selector", "#absent"}, {"value", "a"}},
       "no element matches #absent" + std::string(kNowhere)},
      {"scroll_element_into_view", {{"selector", "#absent"}}, "no element matches #absent" + std::string(kNowhere)},
      {"hover_element", {{"selector", "#absent"}}, "no element matches #absent" + std::string(kNowhere)},
      {"get_element_text", {{"selector", ".deep"}}, "no element matches .deep" + inShadow},
      {"hover_element", {{"selector", "#framed"}}, "no element matches #framed" + inFrame},
      {"wait_for_selector", {{"selector", ".deep"}, {"timeout", 300}},
       "no element matches .deep (waited 300ms for one to appear and be visible)" + inShadow},
      {"click_element", {{"selector", "#host >>> .deep"}},
       "invalid selector \"#host >>> .deep\": the \">>>\" (shadow-piercing) form is not CSS and is not supported; "
       "selectors match in the page's own document only, not inside shadow roots or frames"},
      {"get_element_text", {{"selector", "p["}},
       "invalid selector \"p[\": Failed to execute 'querySelector' on 'Document': 'p[' is not a valid selector."},
  };
  for (const Case& c : cases) {
    auto r = exec(c.tool, c.args);
    ASSERT_FALSE(r) << c.tool << " " << c.args.dump() << ": " << r->dump();
    EXPECT_EQ(r.error().Message(), c.want) << c.tool;
  }
  // A frame of another origin cannot be searched: it may hold the element.
  ASSERT_TRUE(exec("go_to_url", {{"url", site_.server.url() + "/far"}}));
  auto far = exec("get_element_text", {{"selector", "#framed"}});
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().Message(),
            "no element matches #framed; it may be inside the page's frame from another origin, which cannot be "
            "searched, or inside a closed shadow root");
}

// A click that downloads says so, with the file the browser saved.
TEST_F(BrowserToolChromium, AClickThatDownloadsNamesTheFile) {
  ASSERT_TRUE(exec("go_to_url", {{"url", site_.server.url() + "/files"}}));
  struct Case {
    const char* link;
    const char* path;
    std::string content;
  };
  for (const Case& c : {Case{"#attach", "/report.csv", "a,b\n1,2\n"}, Case{"#named", "/notes.txt", "hello notes"}}) {
    auto r = exec("click_element", {{"selector", c.link}});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->contains("downloads")) << c.link << ": " << r->dump();
    ASSERT_EQ(r->at("downloads").size(), 1u) << r->dump();
    const Json& d = r->at("downloads")[0];
    EXPECT_EQ(d["url"], site_.server.url() + c.path);
    EXPECT_EQ(d["state"], "completed");
    const std::string file = d["file"];
    EXPECT_EQ(file, home_->Str() + "/Downloads" + c.path);
    EXPECT_EQ(d["size"], static_cast<int64_t>(c.content.size()));
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), c.content);
    std::filesystem::remove(file);
  }
  // Told once: the next call has nothing more to say about them.
  EXPECT_EQ(*exec("get_element_text", {{"selector", "#named"}}), (Json{{"text", "notes"}}));
}

// A page that hangs its tab: the next call says the page is gone instead of
// answering from the blank tab that replaces it.
TEST_F(BrowserToolChromium, AHungPageIsNotSilentlyReplaced) {
  const std::string url = site_.server.url() + "/form";
  const std::string gone = "the tab that showed " + url +
                           " stopped answering (it did not answer a script within 1.5s) and was closed; the browser "
                           "is on a new blank tab now";
  auto hang = [&] {
    ASSERT_TRUE(exec("go_to_url", {{"url", url}}));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
    tool_->SetContext(ctx);
    EXPECT_FALSE(exec("evaluate_javascript", {{"expression", "for (;;) {}"}}));
    cancel();
    tool_->EndCall();
  };
  // A tool that reads or acts fails; go_to_url loads its page and says what
  // happened to the old one.
  hang();
  auto r = exec("get_page_text");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), gone + ": load the page again with go_to_url before acting on it");
  EXPECT_TRUE(exec("get_page_text"));  // said once
  hang();
  auto back = exec("go_to_url", {{"url", url}});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->value("replaced_tab", ""), gone);
  EXPECT_EQ(*exec("get_element_text", {{"selector", "#para"}}), (Json{{"text", "Hello fixture"}}));
}

TEST(BrowserToolEndpoint, DiscoveryFailuresAfterTheirAttempts) {
  Site site;
  struct Case {
    std::string endpoint;
    std::string want;
  };
  const std::vector<Case> cases = {
      {site.server.url() + "/missing/", "unexpected status 404 from " + site.server.url() + "/missing/json/version"},
      {site.server.url() + "/nows", "webSocketDebuggerUrl not found in json/version"},
  };
  for (const Case& c : cases) {
    auto tool = New(c.endpoint, "");
    const size_t before = site.server.Requests().size();
    const auto start = std::chrono::steady_clock::now();
    auto r = tool->Exec("get_page_text", Json::object());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // Ten attempts, 300 ms apart.
    EXPECT_EQ(site.server.Requests().size() - before, 10u);
    EXPECT_GE(took, 2900ms);
  }
  // Decoding comes before the browser: nothing is contacted.
  auto tool = New(site.server.url() + "/missing", "");
  const size_t before = site.server.Requests().size();
  EXPECT_FALSE(tool->Exec("wait_for_selector", {{"selector", "a"}}));
  EXPECT_FALSE(tool->Exec("go_to_url", Json::object()));
  EXPECT_EQ(site.server.Requests().size(), before);
  auto unknown = tool->Exec("no_such_tool", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown tool");
  EXPECT_EQ(New("  ", "")->endpoint(), "http://localhost:9222");
}

// A browser that exits before it listens fails the call with its own last
// words and how it ended, not a refused connection; the launch asks for a
// free port, and for headless mode without a display and no sandbox as root.
TEST(BrowserToolManaged, ABrowserThatExitsAtStartIsReportedWithItsOwnOutput) {
  struct Case {
    std::optional<std::string> display;
    bool headless;
  } cases[] = {{std::nullopt, true}, {":99", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display.value_or("no display"));
    const vorlan::testing::TempDir tmp("fake-chrome");
    const std::string& dir = tmp.Str();
    const std::string program = dir + "/google-chrome";
    std::ofstream(program) << "#!/bin/sh\necho \"args: $*\" >&2\necho 'cannot start: no such thing' >&2\nexit 21\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // An empty display variable is no display.
    vorlan::testing::ScopedEnv env({"PATH=" + dir + ":" + std::getenv("PATH"), "HOME=" + dir,
                                    "DISPLAY=" + c.display.value_or(""), "WAYLAND_DISPLAY="});
    auto tool = New("", "");
    auto r = tool->Exec("get_page_text", Json::object());
    ASSERT_FALSE(r);
    const std::string& m = r.error().Message();
    EXPECT_TRUE(m.starts_with("failed to start Chrome with remote debugging: " + program +
                              " exited at start (exit status 21): args: --remote-debugging-port=0 "))
        << m;
    EXPECT_TRUE(m.ends_with("\ncannot start: no such thing")) << m;
    EXPECT_EQ(m.find("--user-data-dir=" + dir + "/.vorlan/chrome") != std::string::npos, true) << m;
    EXPECT_EQ(m.find("--headless") != std::string::npos, c.headless) << m;
    EXPECT_EQ(m.find("--no-sandbox") != std::string::npos, ::geteuid() == 0) << m;
  }
}

// The port file is read only once its first line is whole.
TEST(BrowserToolManaged, DevToolsActivePortNamesItsPort) {
  struct Case {
    std::string text;
    int port;
  } cases[] = {
      {"41234\n/devtools/browser/ab-cd\n", 41234}, {"41234\n", 41234}, {"4123", 0}, {"", 0},
      {"port\n/devtools\n", 0}, {"0\n/x\n", 0}, {"70000\n/x\n", 0}, {"-5\n/x\n", 0}, {"80 \n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(browseruse::DevToolsActivePortIn(c.text), c.port) << c.text;
}

constexpr const char* kChromeOwnerHomeVar = "VORLAN_CHROME_OWNER_HOME";
constexpr const char* kChromeOwnerMarkerVar = "VORLAN_CHROME_OWNER_MARKER";

// The owner of ManagedBrowserEndsWithItsOwner: the tool set brings up its
// managed browser, and the role reports the port it listens on.
TEST(BrowserManagedOwnerRole, DISABLED_Run) {
  const char* home = std::getenv(kChromeOwnerHomeVar);
  if (home == nullptr) ::_exit(2);
  ::setenv("HOME", home, 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  static auto tool = New("", "");
  if (!tool->Warmup()) ::_exit(3);
  std::ifstream in(std::string(home) + "/.vorlan/chrome/DevToolsActivePort");
  std::string port;
  std::getline(in, port);
  base::testing::ReportOwnerReady(port);
  ::pause();
}

// The engine killed with SIGKILL: the managed browser, which listens on a
// port of its own, and every helper it started end with it.
TEST(BrowserToolManaged, ManagedBrowserEndsWithItsOwner) {
  if (!browseruse::testfixture::ChromiumInstalled()) GTEST_SKIP() << "chromium is not installed";
  const vorlan::testing::TempDir tmp("chrome-owner");
  const std::string& home = tmp.Str();
  const std::string marker = std::to_string(::getpid()) + "-chrome";
  const vorlan::testing::TempDir scratch("chrome-owner-tmp");
  auto owner = base::testing::StartOwner("BrowserManagedOwnerRole.DISABLED_Run",
                                         {{kChromeOwnerHomeVar, home}, {kChromeOwnerMarkerVar, marker},
                                          {"XDG_RUNTIME_DIR", home}, {"TMPDIR", scratch.Str()}});
  ASSERT_GT(owner.pid, 0);
  const int port = std::atoi(owner.line.c_str());
  EXPECT_GT(port, 0) << "the role did not start the browser: " << owner.line;
  EXPECT_NE(port, 9222);
  // The browser and its helpers (zygotes, renderers) carry the marker.
  auto browsers = [](const std::vector<pid_t>& h) {
    size_t n = 0;
    for (pid_t pid : h) n += base::testing::ProcCmdline(pid).find("chrom") != std::string::npos ? 1 : 0;
    return n;
  };
  const auto held = base::testing::ProcessesHolding(kChromeOwnerMarkerVar, marker);
  EXPECT_GE(browsers(held), 2u) << held.size() << " processes hold the marker";
  owner.Kill();
  const auto left = base::testing::AwaitNoHolders(kChromeOwnerMarkerVar, marker);
  EXPECT_TRUE(left.empty()) << left.size() << " left";
  // A browser ended by a signal leaves its scratch folder; none of it is in
  // the engine's TMPDIR.
  std::vector<std::string> inTmp;
  for (const auto& e : std::filesystem::directory_iterator(scratch.Path())) inTmp.push_back(e.path().filename());
  EXPECT_EQ(inTmp, std::vector<std::string>{});
}

TEST(BrowserToolDefinitions, TwentyStrictTools) {
  auto tool = New("", "");
  auto defs = tool->Definitions();
  ASSERT_EQ(defs.size(), 20u);
  EXPECT_EQ(defs.front().name, "new_browser_tab");
  EXPECT_EQ(defs.back().name, "scroll_element_into_view");
  for (const auto& d : defs) {
    EXPECT_TRUE(tool->Has(d.name));
    EXPECT_EQ(d.strict, true);
    EXPECT_EQ(d.parameters["additionalProperties"], false);
    EXPECT_EQ(d.parameters["required"].size(), d.parameters["properties"].size()) << d.name;
  }
  EXPECT_FALSE(tool->Has("Go_to_url"));
}

TEST(BrowserConsoleLines, EventsBecomeLines) {
  struct Case {
    const char* method;
    const char* params;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Runtime.consoleAPICalled", R"({"type":"log","args":[{"type":"string","value":"a\"b"},{"type":"undefined"}]})",
       R"("a\"b" {"type":"undefined"})"},
      {"Runtime.consoleAPICalled",
       R"J({"args":[{"type":"object","subtype":"array","className":"Array","description":"Array(1)","objectId":"1.2"}]})J",
       R"J({"type":"object","subtype":"array","className":"Array","description":"Array(1)","objectId":"1.2"})J"},
      {"Runtime.consoleAPICalled", R"({"args":[]})", std::nullopt},
      {"Runtime.exceptionThrown", R"({"exceptionDetails":{"text":"Uncaught","exception":{"type":"string","value":"x"}}})",
       R"(EXCEPTION: "x")"},
      {"Runtime.exceptionThrown", R"({"exceptionDetails":{"text":"Uncaught SyntaxError"}})",
       "EXCEPTION: Uncaught SyntaxError"},
      {"Runtime.exceptionThrown", R"({})", std::nullopt},
      {"Page.loadEventFired", R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConsoleLine(c.method, *base::ParseJSON(c.params)), c.want) << c.params;
  }
  Session s;
  for (int i = 0; i < 205; ++i) s.addConsoleLog(std::to_string(i));
  auto logs = s.logs();
  ASSERT_EQ(logs.size(), 200u);
  EXPECT_EQ(logs.front(), "5");
  EXPECT_EQ(logs.back(), "204");
  EXPECT_EQ(JSStringLiteral("a\"b\\c\nd\re\tf\x01"), "\"a\\\"b\\\\c\\nd\\re\\tf\x01\"");
}

}  // namespace
}  // namespace vorlan::tools::browser
