// The rig of the settings and run-settings tests: a temporary home with its
// own config.toml and desktop data folder, no saved sign-in unless a test
// sets one, a recording shell, a runner that records every settings call,
// and an orchestration store behind the OrchGetAgent seam.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/app/app.h"
#include "desktop/runtime/fake_runner_test_support.h"
#include "desktop/shell/recording_shell.h"
#include "telemetry/sessionpersist/test_support.h"
#include "testing/command.h"

namespace vorlan::desktop::app {

// Records each settings call as "Name:value", in order.
class SettingsCallRunner : public RecordingRunner {
 public:
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard l(mu_);
    calls_.clear();
  }
  void SetMode(const bridge::Mode& v) override { Add("SetMode:" + v); }
  void SetModel(const std::string& v) override { Add("SetModel:" + v); }
  void SetReasoningEffort(const std::string& v) override { Add("SetReasoningEffort:" + v); }
  void SetSystemPromptID(const std::string& v) override { Add("SetSystemPromptID:" + v); }
  void SetExperienceMode(const std::string& v) override { Add("SetExperienceMode:" + v); }
  void SetShell(const std::string& v) override { Add("SetShell:" + v); }
  void SetNativeToolSearchEnabled(bool on) override { Add(std::string("SetNativeToolSearchEnabled:") + (on ? "true" : "false")); }
  void SetMultiPlanEnabled(bool on) override {
    std::lock_guard l(mu_);
    multi_ = on;
    calls_.push_back(std::string("SetMultiPlanEnabled:") + (on ? "true" : "false"));
  }
  bool GetMultiPlanEnabled() override {
    std::lock_guard l(mu_);
    return multi_;
  }
  void SetAutoAcceptPlans(bool on) override {
    std::lock_guard l(mu_);
    auto_ = on;
    calls_.push_back(std::string("SetAutoAcceptPlans:") + (on ? "true" : "false"));
  }
  bool GetAutoAcceptPlans() override {
    std::lock_guard l(mu_);
    return auto_;
  }
  std::vector<agent::ToolInventoryEntry> ToolInventory() override {
    std::lock_guard l(mu_);
    return tools;
  }
  std::vector<agent::ToolInventoryEntry> tools;

 private:
  void Add(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  bool multi_ = false;
  bool auto_ = false;
};

inline std::string SettingsReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The call results emitted for op, in order.
inline std::vector<nlohmann::json> CallResultsFor(shell::RecordingShell& sh, const std::string& op) {
  std::vector<nlohmann::json> out;
  for (const auto& e : sh.Events()) {
    if (e.payload.value("call_id", "") == op) out.push_back(e.payload);
  }
  return out;
}

inline void SettingsWriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A TOML file as python3's tomllib reads it, as JSON (null when unreadable;
// dates and times as Python prints them).
// Debian's interpreter by its path: a python3 found first on PATH may be a
// version manager's shim that costs most of a second per start.
inline base::Json TomlFileAsJSON(const std::string& path) {
  const std::string cmd =
      "/usr/bin/python3 -c 'import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\")),default=str))' '" +
      path + "'";
  auto j = base::ParseJSON(testing::Sh(cmd).out);
  return j ? *j : base::Json();
}

class SettingsRig : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"VORLAN_CONFIG_FILE", "VORLAN_DESKTOP_DATA_DIR", "VORLAN_AUTH_TOKEN",
                             "VORLAN_AUTH_REFRESH_TOKEN", "VORLAN_AUTH_USER_ID", "VORLAN_AUTH_TEAM_ID",
                             "VORLAN_AUTH_TEAM_NAME", "VORLAN_AUTH_TEAM_SLUG", "VORLAN_AUTH_EXPIRY"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("VORLAN_CONFIG_FILE", ConfigPath().c_str(), 1);
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (home_.Dir() + "/data").c_str(), 1);
    shell_ = std::make_shared<shell::RecordingShell>();
    Restart();
  }
  // A new application over the same files (it loads them afresh).
  void Restart() {
    app_.reset();
    runners_.clear();
    app_ = NewApp({});
    app_->AttachWindowRuntime(shell_, nullptr);
    app_->Workflows().agentReader = [this](const std::string& id) -> base::Result<OrchAgentDefinition> {
      auto it = agents_.find(id);
      if (it == agents_.end()) return base::Fail("no such agent");
      return it->second;
    };
  }
  void TearDown() override {
    app_.reset();
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  std::string ConfigPath() const { return home_.Dir() + "/config.toml"; }
  std::string SettingsPath() const { return home_.Dir() + "/data/settings.json"; }
  // The saved desktop settings record ("settings" of settings.json).
  base::Json SavedSettings() const {
    auto j = base::ParseJSON(SettingsReadFile(SettingsPath()));
    if (!j || !j->contains("settings")) return base::Json::object();
    return (*j)["settings"];
  }
  // config.toml as python3's tomllib reads it, as JSON.
  base::Json TomlAsJSON() const { return TomlFileAsJSON(ConfigPath()); }

  // A runtime for thread id with a recording runner (none when bare).
  std::shared_ptr<threadRuntime> AddRuntime(const std::string& id, bool with_runner = true) {
    auto rt = std::make_shared<threadRuntime>();
    rt->threadID = id;
    rt->workspacePath = home_.Dir() + "/ws";
    rt->profile.Mode = "manual";
    rt->profile.Model = "gpt-start";
    rt->profile.ReasoningEffort = "medium";
    rt->profile.SystemPromptID = "vexil";
    rt->profile.ExperienceMode = "developer";
    std::shared_ptr<SettingsCallRunner> runner;
    if (with_runner) {
      runner = std::make_shared<SettingsCallRunner>();
      rt->runner = runner;
    }
    std::unique_lock lock(app_->stateMu);
    (*app_->runtimes)[id] = rt;
    runners_[id] = runner;
    return rt;
  }
  std::shared_ptr<SettingsCallRunner> RunnerOf(const std::string& id) { return runners_[id]; }
  void Activate(const std::string& id) {
    ASSERT_TRUE(app_->ensureStateLoaded());
    std::unique_lock lock(app_->stateMu);
    app_->activeThreadID = id;
    app_->syncActiveRuntimeLocked();
  }

  telemetry::sessionpersist::testing::TempHome home_;
  std::shared_ptr<shell::RecordingShell> shell_;
  std::unique_ptr<App> app_;
  std::map<std::string, OrchAgentDefinition> agents_;
  std::map<std::string, std::shared_ptr<SettingsCallRunner>> runners_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vorlan::desktop::app
