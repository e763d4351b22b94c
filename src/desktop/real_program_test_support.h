// Test-only: the real program (`vorlan`) started once for a suite of
// real-window tests, on the test's display under openbox. It runs in a git
// workspace of its own (base/fixture), signed in, past the first start's
// welcome, with the fixture as the one project the user opened, and the
// scripted gateway as its model. Nothing in its environment touches WebKit's
// compositing: the program decides that itself. Its standard error goes to
// base/stderr.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/shell/display_test_support.h"
#include "scripted/gateway.h"
#include "scripted/script.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace vorlan::desktop::realprogram {

namespace fs = std::filesystem;

class RealProgram {
 public:
  testing::TempDir tmp;
  const fs::path base = tmp.Path();
  fs::path work;
  std::unique_ptr<shell::displaytest::DisplayChild> wm;
  testing::HttpServer account, analytics;
  std::unique_ptr<scripted::Gateway> gateway;
  pid_t pid = -1;
  std::string problem;  // why the program is not running, if it is not

  // More of the start: the settings.json text (empty: signed in, past
  // the welcome); environment entries laid over the program's ("NAME=value",
  // or a bare "NAME" to leave an inherited one out).
  struct Extras {
    std::string settings;
    std::vector<std::string> env;
  };

  // prefix names the temporary folder; script is the gateway's; seed, when
  // set, writes more of the workspace (work) before its first commit.
  RealProgram(const std::string& prefix, const std::string& script,
              const std::function<void(const fs::path& work)>& seed = nullptr, const Extras& extras = {})
      : tmp(prefix) {
    work = base / "fixture";
    fs::create_directories(work);
    fs::create_directories(base / "home/.vorlan");
    fs::create_directories(base / "data");
    std::ofstream(work / "notes.txt") << "alpha\n";
    std::ofstream(work / ".gitignore") << ".vorlan/\n";
    if (seed) seed(work);
    const std::string git = "git -C '" + work.string() + "' ";
    testing::Sh(git + "init -q -b main && " + git + "config user.email dev@example.invalid && " + git +
                "config user.name Dev && " + git + "add -A && " + git + "commit -qm init");
    std::ofstream(base / "home/.vorlan/auth.json") << R"({"token": "tok-window", "user_id": "u1", "team_id": "t1"})";
    std::ofstream(base / "data/settings.json")
        << (extras.settings.empty() ? R"({"version": 1, "settings": {"onboarding_completed": true}})" : extras.settings);
    std::ofstream(base / "data/workspaces.json")
        << R"({"version": 1, "active_workspace_id": "ws_realfixture", "workspaces": [{"id": "ws_realfixture", )"
        << R"("name": "fixture", "path": )" << '"' << work.string() << R"(", "created_unix": 1}]})";
    if (!account.Start() || !analytics.Start()) {
      problem = "loopback servers did not start";
      return;
    }
    analytics.Route("POST", "/batch/").Always(testing::Reply::Json(200, {{"status", 1}}));
    std::ofstream(base / "home/.vorlan/config.toml") << "[api]\nbase_url = \"" << account.url() << "\"\n";
    auto parsed = scripted::ParseScript(script);
    if (!parsed) {
      problem = "script does not parse: " + parsed.error().Message();
      return;
    }
    gateway = std::make_unique<scripted::Gateway>(*parsed);
    if (!gateway->Start()) {
      problem = "gateway did not start";
      return;
    }
    wm = shell::displaytest::StartWindowManager();
    if (!wm) {
      problem = "openbox did not start";
      return;
    }
    std::vector<std::string> env;
    auto laidOver = [&](std::string_view entry) {
      const std::string_view name = entry.substr(0, entry.find('='));
      for (const std::string& x : extras.env) {
        if (std::string_view(x).substr(0, x.find('=')) == name) return true;
      }
      return false;
    };
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("VORLAN_") || v.starts_with("SHELL=") ||
          v.starts_with("WEBKIT_DISABLE_COMPOSITING_MODE=") || laidOver(v)) {
        continue;
      }
      env.emplace_back(v);
    }
    for (const std::string& x : extras.env) {
      if (x.find('=') != std::string::npos) env.push_back(x);
    }
    for (std::string entry : {"HOME=" + (base / "home").string(), "VORLAN_DESKTOP_DATA_DIR=" + (base / "data").string(),
                              "VORLAN_DESKTOP_INFERENCE=" + gateway->BaseURL(),
                              "VORLAN_ANALYTICS_ENDPOINT=" + analytics.url(), std::string("SHELL=/bin/true")}) {
      if (!laidOver(entry)) env.push_back(std::move(entry));
    }
    std::string program = VORLAN_PROGRAM;
    std::vector<char*> argv = {program.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, work.c_str());
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, (base / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawn(&pid, VORLAN_PROGRAM, &fa, nullptr, argv.data(), envp.data()) != 0) {
      pid = -1;
      problem = "the program did not start";
    }
    posix_spawn_file_actions_destroy(&fa);
  }

  ~RealProgram() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    wm.reset();
  }

  RealProgram(const RealProgram&) = delete;
  RealProgram& operator=(const RealProgram&) = delete;

  // What the program wrote to its standard error so far.
  std::string Err() const {
    std::ifstream in(base / "stderr", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

}  // namespace vorlan::desktop::realprogram
