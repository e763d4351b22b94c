// Test-only: the chromium front-end tests' fixture, shared by every
// chromium_*_test.cc of this package so that one browser serves them all:
// the real application (NewApp) behind the test host, the scripted gateway
// as its model, a temporary home with a signed-in account and a real git
// workspace, and drive.mjs to run a scenario in the page. Every scenario
// fails on a page dialog, a policy violation, a page error or a layout
// problem in any state it saved.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "browseruse/chromium_fixture.h"
#include "desktop/app/app.h"
#include "frontend/chromium_suite_test_support.h"
#include "frontend/testhost/test_host.h"
#include "scripted/gateway.h"
#include "scripted/script.h"
#include "suggestedtasks/suggestedtasks.h"
#include "testing/command.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace vorlan::frontend::chromiumtest {

namespace fs = std::filesystem;
using testhost::EventLog;
using testhost::HostShell;
using testhost::TestHost;

// The host's shell with a file picker that answers what the test set.
class PickerShell : public HostShell {
 public:
  using HostShell::HostShell;
  base::Result<std::vector<std::string>> OpenFilesDialog(const desktop::shell::FilesDialogOptions& o) override {
    std::lock_guard lock(mu_);
    titles_.push_back(o.title);
    return files_;
  }
  void SetFiles(std::vector<std::string> files) {
    std::lock_guard lock(mu_);
    files_ = std::move(files);
  }
  std::vector<std::string> Titles() const {
    std::lock_guard lock(mu_);
    return titles_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> files_;
  std::vector<std::string> titles_;
};

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Standard output of a shell command line, and its exit status.
inline std::string Sh(const std::string& cmd, int* status = nullptr) {
  auto r = vorlan::testing::Sh(cmd);
  if (status) *status = r.exit_code;
  return std::move(r.out);
}

inline std::string Quote(const std::string& s) { return vorlan::testing::ShellQuote(s); }

// The empty thread's suggested tasks would ask the model once a thread is
// stored; the scripts of the tests that restart answer the threads' own
// turns only.
inline void NoSuggestedTasks(desktop::app::App& app) {
  app.Skills().suggestedTasksGenerator = [](const base::Context*, std::string_view, std::shared_ptr<config::Config>,
                                   const suggestedtasks::GenerateOptions&) {
    suggestedtasks::Generation skipped;
    skipped.Skipped = true;
    return base::Result<suggestedtasks::Generation>(skipped);
  };
}

// One application over a home, data folder and workspace that outlive it
// (a restart is a second Program over the same folders).
using ShellFactory = std::function<std::shared_ptr<HostShell>(std::shared_ptr<EventLog>)>;

struct Program {
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<HostShell> shell;
  std::unique_ptr<desktop::app::App> app;
  std::unique_ptr<TestHost> host;
  fs::path shim;

  // prepare, when set, sees the application before anything of it runs;
  // make_shell, when set, makes the window shell the host stands in with.
  explicit Program(const fs::path& base, const std::function<void(desktop::app::App&)>& prepare = nullptr,
                   const ShellFactory& make_shell = nullptr)
      : shell(make_shell ? make_shell(events) : std::make_shared<HostShell>(events)) {
    app = desktop::app::NewApp({});
    // The next case sets the environment up again: nothing of this program
    // may still run then.
    app->Lifecycle().shutdownCloseLimit = vorlan::testing::kHangLimit;
    if (prepare) prepare(*app);
    app->AttachWindowRuntime(shell, nullptr);
    app->Runtimes().localAgentOptions.push_back(agent::WithSkipMCP(true));
    host = std::make_unique<TestHost>(*app, events);
    shim = base / "shim.js";
  }
  ~Program() {
    host->Stop();
    (void)app->Lifecycle().ServiceShutdown();
    host.reset();
    app.reset();
  }
};

inline fs::path PlaywrightDir() { return fs::path(VORLAN_SOURCE_ROOT) / ".deps/npm/node_modules/playwright-core"; }

// What set-up installs for these tests; without it they skip.
inline bool HaveNode() { return ::system("command -v node >/dev/null") == 0; }

// One browser serves the program; each scenario connects to it and works in
// a browser context of its own.
class FrontendChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (HaveNode() && fs::exists(PlaywrightDir())) browser_ = testsupport::SuiteChromium();
  }
  static void TearDownTestSuite() { browser_ = nullptr; }
  void SetUp() override {
    if (!HaveNode()) GTEST_SKIP() << "node is missing (scripts/setup)";
    playwright_ = PlaywrightDir();
    if (!fs::exists(playwright_)) GTEST_SKIP() << "playwright-core is not installed (scripts/setup-npm)";
    ASSERT_NE(browser_, nullptr);
    VORLAN_REQUIRE_CHROMIUM(*browser_);
    home_ = base_ / "home";
    workspace_ = base_ / "work" / "fixture";
    fs::create_directories(workspace_);
    // The application adds the folder it starts in as a workspace.
    cwd_ = fs::current_path();
    fs::current_path(base_ / "work");
    ASSERT_TRUE(analytics_.Start());
    analytics_.Route("POST", "/batch/").Always(testing::Reply::Json(200, {{"status", 1}}));
    ASSERT_TRUE(account_.Start());
    Save("HOME", home_.string());
    Save("VORLAN_DESKTOP_DATA_DIR", (base_ / "data").string());
    Save("SHELL", "/bin/true");
    Save("VORLAN_ANALYTICS_ENDPOINT", analytics_.url());
    Spit(home_ / ".vorlan/auth.json", R"({"token": "tok-frontend", "user_id": "u1", "team_id": "t1"})");
    // Past the first start's welcome; the tests of the welcome remove it.
    Spit(base_ / "data/settings.json", R"({"version": 1, "settings": {"onboarding_completed": true}})");

    Spit(workspace_ / "notes.txt", "alpha\n");
    Spit(workspace_ / "evil.txt", "<img src=x onerror=alert(1)><script>alert(2)</script>\n");
    Spit(workspace_ / ".gitignore", ".vorlan/\n");
    Git("init -q -b main");
    Git("config user.email dev@example.invalid");
    Git("config user.name Dev");
    Git("add -A");
    Git("commit -qm init");
  }
  void TearDown() override {
    program_.reset();
    gateway_.reset();
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    if (!cwd_.empty()) fs::current_path(cwd_);
  }
  void Save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::string Git(const std::string& args) { return Sh("git -C " + Quote(workspace_.string()) + " " + args + " 2>&1"); }

  void StartGateway(const std::string& script) {
    auto parsed = scripted::ParseScript(script);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    gateway_ = std::make_unique<scripted::Gateway>(*parsed);
    ASSERT_TRUE(gateway_->Start().has_value());
    Save("VORLAN_DESKTOP_INFERENCE", gateway_->BaseURL());
    Spit(home_ / ".vorlan/config.toml", "[api]\nbase_url = \"" + account_.url() + "\"\n");
  }
  void StartProgram() {
    program_.reset();
    program_ = std::make_unique<Program>(base_, prepare_, make_shell_);
    program_->shell->SetFolderAnswer(workspace_.string());
    ASSERT_TRUE(program_->host->Start().has_value());
    Spit(program_->shim, program_->host->ShimScript());
  }
  // The scenario's report from the page.
  base::Json Drive(const std::string& scenario) {
    const fs::path script = fs::path(VORLAN_TEST_SOURCE_DIR) / "testdata/drive.mjs";
    int status = -1;
    std::string out = Sh("timeout 240 node " + Quote(script.string()) + " " + Quote(playwright_.string()) + " " +
                              Quote(program_->host->url()) + " " + Quote(program_->shim.string()) + " " + scenario +
                              " " + Quote(browser_->wsURL()) + " " + Quote(VORLAN_FRONTEND_SHOTS) + " 2>" +
                              Quote((base_ / "node.stderr").string()),
                          &status);
    auto j = base::Json::parse(out, nullptr, false);
    if (!j.is_object() || !j.value("ok", false)) {
      std::string seen;
      for (const auto& line : program_->events->All()) {
        auto e = base::Json::parse(line, nullptr, false);
        if (!e.is_object()) continue;
        seen += e.value("name", "") + " " + (e["payload"].is_object() ? e["payload"].value("type", "") : "") + "\n";
      }
      // And each call the host served, so a step whose call never came
      // tells itself apart from one whose answer the page did not draw.
      std::string served;
      for (const auto& c : program_->host->Calls()) {
        served += c.path + " " + std::to_string(c.status) + " " + c.body.substr(0, 120) + "\n";
      }
      ADD_FAILURE() << "window events:\n" << seen << "calls the host served:\n" << served;
    }
    EXPECT_TRUE(j.is_object() && j.value("ok", false))
        << "status " << status << "\n" << out << "\n" << Slurp(base_ / "node.stderr") << "\nchromium printed:\n"
        << browser_->Output();
    if (!j.is_object()) return base::Json::object();
    EXPECT_EQ(j["dialogs"], base::Json::array()) << j.dump(2);
    EXPECT_EQ(j["violations"], base::Json::array()) << j.dump(2);
    EXPECT_EQ(j["pageErrors"], base::Json::array()) << j.dump(2);
    // Every state the scenario saved looks right at each size: no control
    // over another or over a title, nothing cut off or spilling out of its
    // box (testdata/layout_check.js).
    if (j.contains("layout") && j["layout"].is_object()) {
      for (const auto& [state, problems] : j["layout"].items()) {
        EXPECT_TRUE(problems.is_array() && problems.empty())
            << scenario << " " << state << ": " << problems.size() << " layout problems\n" << problems.dump(1);
      }
    }
    return j;
  }
  // The text of every user message the gateway was sent.
  // The answers to runs the page sent, in order, as "Name [args]" (a bound
  // call) or "/api/Name {body}" (a route).
  std::vector<std::string> Answers() {
    std::vector<std::string> out;
    for (const auto& c : program_->host->Calls()) {
      if (c.path.starts_with("/__vorlan/call/Send")) out.push_back(c.path.substr(15) + " " + base::Json::parse(c.body).dump());
      if (c.path.starts_with("/api/Send") && c.path != "/api/SendPrompt") {
        out.push_back(c.path + " " + base::Json::parse(c.body).dump());
      }
    }
    return out;
  }
  std::vector<std::string> UserTexts() {
    std::vector<std::string> texts;
    for (const auto& r : gateway_->Log()) {
      if (!r.body.is_object() || !r.body.contains("input") || !r.body["input"].is_array()) continue;
      for (const auto& item : r.body["input"]) {
        if (item.value("role", "") != "user" || !item.contains("content")) continue;
        const auto& c = item["content"];
        if (c.is_string()) texts.push_back(c.get<std::string>());
        if (c.is_array()) {
          for (const auto& part : c) {
            if (part.is_object() && part.contains("text") && part["text"].is_string()) texts.push_back(part["text"]);
          }
        }
      }
    }
    return texts;
  }
  // The addresses the page asked to open, once at least count of them came
  // (the page does not wait for a link's call).
  std::vector<std::string> OpenedURLs(size_t count) {
    std::vector<std::string> urls;
    vorlan::testing::Eventually([&] {
      urls.clear();
      for (const auto& c : program_->host->Calls()) {
        if (c.path == "/api/OpenExternalURL") urls.push_back(base::Json::parse(c.body).value("url", ""));
      }
      return urls.size() >= count;
    });
    return urls;
  }
  // The bodies of the host's calls to one route (or, as "/__vorlan/call/<name>",
  // the arguments of one bound operation), in order.
  std::vector<base::Json> Bodies(const std::string& path) {
    std::vector<base::Json> out;
    for (const auto& c : program_->host->Calls()) {
      if (c.path == path) out.push_back(base::Json::parse(c.body, nullptr, false));
    }
    return out;
  }
  bool AnyContains(const std::vector<std::string>& texts, const std::string& want) {
    for (const auto& t : texts) {
      if (t.find(want) != std::string::npos) return true;
    }
    return false;
  }

  vorlan::testing::TempDir tmp_{"frontend"};
  const fs::path base_ = tmp_.Path();
  fs::path cwd_, home_, workspace_, playwright_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  testing::HttpServer analytics_, account_;
  std::unique_ptr<scripted::Gateway> gateway_;
  std::unique_ptr<Program> program_;
  std::function<void(desktop::app::App&)> prepare_;  // for each program StartProgram makes
  ShellFactory make_shell_;                          // likewise, for its window shell
  static inline browseruse::testfixture::Chromium* browser_ = nullptr;
};

}  // namespace vorlan::frontend::chromiumtest
