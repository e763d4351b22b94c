// The rig of the workflow store and executor tests: a temporary home (the
// agent home inside it), a workflows object whose clock is a FakeClock at
// 2026-03-01T10:00:00Z and whose host records the log lines (a rig derived
// from it fills host_ before this SetUp runs), and readers of what the
// store wrote: PyYAML's view of a file and the audit log's lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent_test_home.h"
#include "base/clock.h"
#include "base/gostr.h"
#include "base/json.h"
#include "testing/command.h"
#include "desktop/orchestration/orchestration.h"

namespace vorlan::desktop::app {

class OrchStoreRig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto start = base::ParseRFC3339("2026-03-01T10:00:00Z");
    ASSERT_TRUE(start.has_value());
    clock_ = std::make_shared<base::FakeClock>(*start);
    host_.log = [logs = logs_](std::string_view level, const std::string& message) {
      std::lock_guard l(logs->mu);
      logs->lines.push_back(std::string(level) + " " + message);
    };
    orch_ = std::make_unique<Orchestration>(host_);
    orch_->clock = clock_;
  }
  void TearDown() override { orch_.reset(); }

  // The host's log lines so far, each "<level> <message>".
  std::vector<std::string> Logs() const {
    std::lock_guard l(logs_->mu);
    return logs_->lines;
  }

  std::string Base() const { return home_.vorlanDir() + "/orchestration"; }
  std::string AgentsDir() const { return Base() + "/agents"; }
  std::string WorkflowsDir() const { return Base() + "/workflows"; }
  std::string RunsDir() const { return Base() + "/runs"; }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // The file as PyYAML's safe_load reads it, keys in file order: the
  // system's python3, which python3-yaml serves (not one earlier on PATH).
  static base::OrderedJson PyYAML(const std::string& path) {
    const std::string out = testing::RunArgv({"/usr/bin/python3", "-c",
                                              "import sys,yaml,json; print(json.dumps(yaml.safe_load(open(sys.argv[1], "
                                              "encoding=\"utf-8\")), ensure_ascii=False))",
                                              path},
                                             {.merge_stderr = true})
                                .out;
    auto parsed = base::ParseOrderedJSON(out);
    EXPECT_TRUE(parsed.has_value()) << "PyYAML: " << out;
    return parsed ? *parsed : base::OrderedJson();
  }

  std::vector<base::OrderedJson> AuditLines() const {
    std::vector<base::OrderedJson> out;
    std::istringstream in(ReadAll(Base() + "/audit/audit.log"));
    for (std::string line; std::getline(in, line);) {
      auto parsed = base::ParseOrderedJSON(line);
      EXPECT_TRUE(parsed.has_value()) << "audit line: " << line;
      if (parsed) out.push_back(*parsed);
    }
    return out;
  }

  agent::FakeHome home_;
  struct LogLines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<LogLines> logs_ = std::make_shared<LogLines>();
  std::shared_ptr<base::FakeClock> clock_;
  OrchestrationHost host_;
  std::unique_ptr<Orchestration> orch_;
};

}  // namespace vorlan::desktop::app
