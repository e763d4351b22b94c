// The thread list, a thread's window of its own, the changes view and the
// command palette in Debian's chromium (testdata/scenarios_threads.mjs),
// against the real application: three saved threads written by the
// session store's own engine, two of one title, in a real git workspace.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "desktop/app/app.h"
#include "desktop/app/saved_session_test_support.h"
#include "frontend/chromium_suite_test_support.h"
#include "frontend/testhost/test_host.h"
#include "testing/http_server.h"

namespace vorlan::frontend::threadstest {
namespace {

namespace fs = std::filesystem;

std::string RunShell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The ids scenarios_threads.mjs knows them by.
constexpr const char* kOlder = "desktop_fixbuild0001";
constexpr const char* kNewer = "desktop_fixbuild0002";
constexpr const char* kDocs = "desktop_writedocs003";

const fs::path kPlaywright = fs::path(VORLAN_SOURCE_ROOT) / ".deps/npm/node_modules/playwright-core";

class ThreadsChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::system("command -v node >/dev/null") == 0 && fs::exists(kPlaywright)) browser_ = testsupport::SuiteChromium();
  }
  static void TearDownTestSuite() { browser_ = nullptr; }

  void SetUp() override {
    if (::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is missing (scripts/setup)";
    if (!fs::exists(kPlaywright)) GTEST_SKIP() << "playwright-core is not installed (scripts/setup-npm)";
    ASSERT_NE(browser_, nullptr);
    VORLAN_REQUIRE_CHROMIUM(*browser_);
    char tmpl[] = "/tmp/vorlan_fe_threads_XXXXXX";
    base_ = ::mkdtemp(tmpl);
    workspace_ = base_ / "work" / "fixture";
    fs::create_directories(workspace_);
    cwd_ = fs::current_path();
    fs::current_path(base_ / "work");
    ASSERT_TRUE(analytics_.Start());
    analytics_.Route("POST", "/batch/").Always(testing::Reply::Json(200, {{"status", 1}}));
    ASSERT_TRUE(account_.Start());
    Set("HOME", (base_ / "home").string());
    Set("VORLAN_DESKTOP_DATA_DIR", (base_ / "data").string());
    Set("SHELL", "/bin/true");
    Set("VORLAN_ANALYTICS_ENDPOINT", analytics_.url());
    // No model is asked for anything here.
    Set("VORLAN_DESKTOP_INFERENCE", "http://127.0.0.1:9");
    Write(base_ / "home/.vorlan/auth.json", R"({"token": "tok-threads", "user_id": "u1", "team_id": "t1"})");
    // Past the first start's welcome.
    Write(base_ / "data/settings.json", R"({"version": 1, "settings": {"onboarding_completed": true}})");
    Write(base_ / "home/.vorlan/config.toml", "[api]\nbase_url = \"" + account_.url() + "\"\n");
    Write(workspace_ / "notes.txt", "alpha\n");
    Write(workspace_ / ".gitignore", ".vorlan/\n");
    Git("init -q -b main");
    Git("config user.email dev@example.invalid");
    Git("config user.name Dev");
    Git("add -A");
    Git("commit -qm init");

    // Three saved threads, an hour apart, two of one title; the newer of
    // those two holds a word, far into its message, that no title has.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Each run ends (90 s after its start) a whole number of hours ago.
    auto at = [&](int hours_ago) { return base::TimePoint(now - std::chrono::hours(hours_ago) - std::chrono::seconds(90)); };
    folders_[kOlder] = desktop::app::SaveSession(kOlder, workspace_.string(), "Fix the build", "the linker fails on main", at(3));
    folders_[kNewer] = desktop::app::SaveSession(
        kNewer, workspace_.string(), "Fix the build",
        "cmake cannot find fmt when the build folder is configured from scratch on a clean machine with nothing "
        "cached from before, and then it says xylophone in the middle of its long complaint about packages",
        at(2));
    folders_[kDocs] = desktop::app::SaveSession(kDocs, workspace_.string(), "Write docs", "explain the parser", at(1));
  }
  void TearDown() override {
    if (host_) host_->Stop();
    if (app_) (void)app_->ServiceShutdown();
    host_.reset();
    app_.reset();
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    if (!cwd_.empty()) fs::current_path(cwd_);
    if (!base_.empty()) fs::remove_all(base_);
  }
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::string Git(const std::string& args) { return RunShell("git -C " + Quoted(workspace_.string()) + " " + args + " 2>&1"); }

  void StartProgram() {
    app_ = desktop::app::NewApp({});
    // As the program: the only project is the folder the scenario opens.
    app_->addWorkingFolderOnFirstLoad = false;
    app_->AttachWindowRuntime(shell_, nullptr);
    app_->localAgentOptions.push_back(agent::WithSkipMCP(true));
    host_ = std::make_unique<testhost::TestHost>(*app_, events_);
    shell_->SetFolderAnswer(workspace_.string());
    ASSERT_TRUE(host_->Start().has_value());
    Write(base_ / "shim.js", host_->ShimScript());
  }

  base::Json Drive(const std::string& scenario) {
    const fs::path script = fs::path(VORLAN_TEST_SOURCE_DIR) / "testdata/drive.mjs";
    int status = -1;
    std::string out = RunShell("timeout 240 node " + Quoted(script.string()) + " " + Quoted(kPlaywright.string()) + " " +
                              Quoted(host_->url()) + " " + Quoted((base_ / "shim.js").string()) + " " + scenario + " " +
                              Quoted(browser_->wsURL()) + " " + Quoted(VORLAN_FRONTEND_SHOTS) + " 2>" +
                              Quoted((base_ / "node.stderr").string()),
                          &status);
    auto j = base::Json::parse(out, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.value("ok", false))
        << "status " << status << "\n" << out << "\n" << ReadAll(base_ / "node.stderr");
    if (!j.is_object()) return base::Json::object();
    EXPECT_EQ(j["dialogs"], base::Json::array()) << j.dump(2);
    EXPECT_EQ(j["violations"], base::Json::array()) << j.dump(2);
    EXPECT_EQ(j["pageErrors"], base::Json::array()) << j.dump(2);
    return j;
  }

  // The bound operations the page called, by name, with their arguments.
  std::vector<std::string> BoundCalls(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& c : host_->Calls()) {
      if (c.path == "/__vorlan/call/" + name) out.push_back(c.body);
    }
    return out;
  }
  std::vector<std::string> RouteBodies(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& c : host_->Calls()) {
      if (c.path == path) out.push_back(base::Json::parse(c.body).dump());
    }
    return out;
  }

  fs::path cwd_, base_, workspace_;
  std::map<std::string, std::string> folders_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  testing::HttpServer analytics_, account_;
  std::shared_ptr<testhost::EventLog> events_ = std::make_shared<testhost::EventLog>();
  std::shared_ptr<testhost::HostShell> shell_ = std::make_shared<testhost::HostShell>(events_);
  std::unique_ptr<desktop::app::App> app_;
  std::unique_ptr<testhost::TestHost> host_;
  static browseruse::testfixture::Chromium* browser_;
};
browseruse::testfixture::Chromium* ThreadsChromium::browser_ = nullptr;

std::vector<std::string> Strings(const base::Json& list, const char* key = nullptr) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(key ? v.value(key, "") : v.get<std::string>());
  return out;
}

TEST_F(ThreadsChromium, TheListSearchRenameDeleteARunsDotANoticeAndTheThreadsOwnWindow) {
  StartProgram();
  base::Json r = Drive("threads");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);

  // Newest first; the two of one title read apart by when they ran.
  EXPECT_EQ(Strings(r["rows"], "id"), (std::vector<std::string>{kDocs, kNewer, kOlder})) << r.dump(2);
  EXPECT_EQ(Strings(r["rows"], "title"), (std::vector<std::string>{"Write docs", "Fix the build", "Fix the build"}));
  EXPECT_EQ(Strings(r["rows"], "meta"),
            (std::vector<std::string>{"1 h ago · fixture", "2 h ago · fixture", "3 h ago · fixture"}))
      << r.dump(2);

  // A word only in a message: the thread, with the text around the match.
  ASSERT_EQ(r["messageHit"].size(), 1u) << r.dump(2);
  EXPECT_EQ(r["messageHit"][0]["id"], kNewer);
  const std::string snippet = r["messageHit"][0].value("snippet", "");
  EXPECT_TRUE(snippet.starts_with("…")) << snippet;
  EXPECT_NE(snippet.find("it says xylophone in the middle"), std::string::npos) << snippet;
  EXPECT_EQ(r["messageHit"][0]["marks"], base::Json::array({"xylophone"}));
  EXPECT_EQ(Strings(r["titleHits"], "id"), (std::vector<std::string>{kNewer, kOlder})) << r.dump(2);
  EXPECT_EQ(r["titleHits"][0]["marks"], base::Json::array({"Fix the"}));
  EXPECT_EQ(r["noMatch"], "No thread matches “nothing-has-this”.");
  EXPECT_EQ(BoundCalls("SearchThreads").back(), R"(["nothing-has-this","__all__"])");

  // The notice's thread is open and current.
  EXPECT_EQ(r["afterNotice"], base::Json::parse(R"({"title": "Write docs", "user": ["explain the parser"], "current": "true"})"))
      << r.dump(2);

  // Rename: the application's refusal of a blank title, shown; Escape
  // keeps the old one and gives the row back its focus; the trimmed new
  // title is stored.
  EXPECT_EQ(r["emptyRename"], "title cannot be empty");
  EXPECT_EQ(r["afterEscape"], base::Json::parse(std::string(R"({"title": "Write docs", "focused": ")") + kDocs + "\"}"));
  EXPECT_EQ(r["renamed"], base::Json::parse(R"({"row": "Write the docs", "head": "Write the docs"})")) << r.dump(2);
  auto listed = app_->ListThreads("__all__", 50, 0);
  ASSERT_TRUE(listed.has_value());
  std::map<std::string, std::string> titles;
  for (const auto& t : *listed) titles[t.SessionID] = t.Title;
  EXPECT_EQ(titles[kDocs], "Write the docs");

  // Delete: the question names the thread and starts on Cancel; the
  // cancelled one stays; only the confirmed one is deleted, on disk too.
  EXPECT_EQ(r["deleteQuestion"], "Delete “Fix the build” in fixture? Its conversation is removed from this computer.");
  EXPECT_EQ(r["deleteFocus"], "cancel-delete");
  EXPECT_EQ(r["afterCancel"], base::Json::array({kDocs, kNewer, kOlder}));
  EXPECT_EQ(r["deleteError"], base::Json::array());
  EXPECT_EQ(r["afterDelete"], base::Json::array({kDocs, kOlder}));
  EXPECT_EQ(BoundCalls("DeleteThread"), (std::vector<std::string>{std::string("[\"") + kNewer + "\"]"}));
  EXPECT_FALSE(fs::exists(folders_[kNewer])) << folders_[kNewer];
  EXPECT_TRUE(fs::exists(folders_[kOlder]));
  EXPECT_EQ(titles.count(kNewer), 0u);

  EXPECT_EQ(r["staleNotice"], base::Json::array({std::string("session not found: ") + kNewer})) << r.dump(2);
  EXPECT_NE(r["runningRow"].value("cls", "").find("running"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r["runningRow"]["desc"], "running");

  // Detaching needs the window shell, which the test host has not.
  EXPECT_EQ(r["detachError"], "desktop runtime unavailable");
  EXPECT_EQ(BoundCalls("DetachThread"), (std::vector<std::string>{std::string("[\"") + kOlder + "\",0,0,\"system\"]"}));
  // While out, the main window shows no second conversation or prompt box.
  EXPECT_EQ(r["detached"]["prompt"], 0);
  EXPECT_EQ(r["detached"]["run"], 0);
  EXPECT_TRUE(r["detached"].value("meta", "").ends_with(" · in its own window")) << r.dump(2);
  EXPECT_EQ(r["reattached"], base::Json::parse(R"({"user": ["the linker fails on main"], "here": 0})")) << r.dump(2);

  // The thread's own page: its conversation and prompt box only, in the
  // theme it was opened with; going back asks the application.
  EXPECT_EQ(r["ownWindow"], base::Json::parse(R"({"title": "Fix the build", "user": ["the linker fails on main"], "sidebar": 0,
                                                  "statusBar": 0, "prompt": 1, "focused": "prompt", "dark": true})"))
      << r.dump(2);
  EXPECT_EQ(r["ownError"], base::Json::array());
  EXPECT_EQ(r["ownViolations"], base::Json::array());
  EXPECT_EQ(BoundCalls("ReattachThread"), (std::vector<std::string>{std::string("[\"") + kOlder + "\"]"}));
  EXPECT_EQ(BoundCalls("CancelRunForThread"), (std::vector<std::string>{std::string("[\"") + kOlder + "\"]"}));
  EXPECT_EQ(RouteBodies("/api/CancelRun"), std::vector<std::string>{});
  // It read the thread without opening it: the last thread opened is
  // the one the main window opened.
  EXPECT_EQ(app_->State().ActiveThreadID, kOlder);
}

TEST_F(ThreadsChromium, ThePaletteFiltersRunsCommandsOpensAThreadAndSaysWhenACommandFails) {
  StartProgram();
  base::Json r = Drive("palette");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  const base::Json& o = r["opened"];
  EXPECT_EQ(o["focused"], "palette-input");
  // The application's entries in its order: the fixed ones, the models,
  // the recent threads of the project, each group under its heading.
  const std::vector<std::string> ids = Strings(o["ids"]);
  ASSERT_GT(ids.size(), 31u) << o.dump(2);
  const std::vector<std::string> fixed(ids.begin(), ids.begin() + 28);
  EXPECT_EQ(fixed.front(), "nav-home");
  EXPECT_EQ(fixed.back(), "composer-upload-image");
  for (size_t i = 28; i + 3 < ids.size(); ++i) EXPECT_TRUE(ids[i].starts_with("model-")) << ids[i];
  EXPECT_EQ(std::vector<std::string>(ids.end() - 3, ids.end()),
            (std::vector<std::string>{std::string("thread-") + kDocs, std::string("thread-") + kNewer,
                                      std::string("thread-") + kOlder}));
  EXPECT_EQ(o["recent"], base::Json::parse(R"(["Write docs", "Fix the build", "Fix the build"])"));
  std::vector<std::string> headings = Strings(o["headings"]);
  EXPECT_EQ(headings, (std::vector<std::string>{"Navigation", "Mode", "Reasoning", "Tools", "Appearance", "Composer", "Model",
                                                "Recent Threads"}))
      << o.dump(2);
  std::set<std::string> active;
  for (const auto& a : o["active"]) active.insert(a.get<std::string>());
  EXPECT_TRUE(active.count("mode-manual") && active.count("reasoning-medium")) << o.dump(2);

  // Letters of "Reasoning: High" in order; Enter runs it in the
  // application, and the status bar shows the effort now in force.
  EXPECT_EQ(r["filtered"][0], "reasoning-high") << r.dump(2);
  EXPECT_EQ(r["activeDescendant"], "cmd-reasoning-high");
  EXPECT_EQ(r["afterEffort"], base::Json::parse(R"({"status": "Reasoning set to high", "focused": "prompt"})")) << r.dump(2);
  EXPECT_EQ(r["openedThread"]["title"], "Write docs");
  EXPECT_EQ(r["openedThread"]["user"], base::Json::array({"explain the parser"}));
  EXPECT_EQ(r["openedThread"]["status"], std::string("Opened thread ") + kDocs);
  EXPECT_EQ(r["noMatch"], "No command matches “nothing is called this”.");
  // A command that fails keeps the palette open with the application's
  // words.
  EXPECT_EQ(r["failed"], base::Json::parse(R"({"error": "no active workspace", "stillOpen": 1, "focused": "palette-input"})"))
      << r.dump(2);
  EXPECT_EQ(RouteBodies("/api/ExecuteDesktopCommand"),
            (std::vector<std::string>{R"({"args":"","id":"reasoning-high"})",
                                      std::string(R"({"args":")") + kDocs + R"(","id":"thread-)" + kDocs + "\"}",
                                      R"({"args":"","id":"theme-dark"})", R"({"args":"","id":"tools-compact"})"}));
  EXPECT_EQ(RouteBodies("/api/SetThemeMode"), (std::vector<std::string>{R"({"mode":"dark"})"}));
}

TEST_F(ThreadsChromium, TheChangesViewListsEachFileWithItsDiff) {
  Write(workspace_ / "notes.txt", "omega <b>x</b>\n");
  Write(workspace_ / "added.txt", "one\ntwo\nthree\n");
  StartProgram();
  base::Json r = Drive("taskDiff");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["files"], base::Json::parse(R"([
      {"change": "M", "path": "notes.txt", "counts": "+1 −1", "lines": ["del -alpha", "add +omega <b>x</b>"]},
      {"change": "A", "path": "added.txt", "counts": "+3 −0", "lines": ["add +one", "add +two", "add +three"]}])"))
      << r.dump(2);
  EXPECT_EQ(r["totals"], "2 files · +4 −1");
  EXPECT_EQ(r["markup"], 0);
  EXPECT_EQ(r["focusAfter"], "prompt");
  EXPECT_EQ(BoundCalls("GetTaskDiffForThread"), (std::vector<std::string>{R"([""])"}));
}

TEST_F(ThreadsChromium, TheChangesViewOfAFolderThatIsNoRepositorySaysSo) {
  fs::remove_all(workspace_ / ".git");
  StartProgram();
  base::Json r = Drive("taskDiffError");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_TRUE(r.value("error", "").starts_with("The changes could not be read: git diff --no-color --no-ext-diff HEAD: exit status "))
      << r.dump(2);
}

TEST_F(ThreadsChromium, ThreadsAreSwitchedByKeyboardAlone) {
  StartProgram();
  base::Json r = Drive("threadKeys");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  ASSERT_FALSE(r["tabPath"].empty());
  EXPECT_EQ(r["tabPath"].back(), kDocs) << r.dump(2);
  EXPECT_EQ(r["afterDown"], kNewer);
  EXPECT_EQ(r["first"]["title"], "Fix the build");
  EXPECT_EQ(r["first"]["current"], kNewer);
  EXPECT_EQ(r["first"]["user"].size(), 1u);
  EXPECT_EQ(r["afterUp"], kDocs);
  EXPECT_EQ(r["second"], base::Json::parse(std::string(R"({"title": "Write docs", "current": ")") + kDocs +
                                           R"(", "focused": "prompt"})"))
      << r.dump(2);
}

}  // namespace
}  // namespace vorlan::frontend::threadstest
