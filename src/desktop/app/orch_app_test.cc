// The workflows inside the whole application object: the local API's
// routes over the real store, and the start-up and shut-down hooks that
// start and end the cron scheduler. The workflows' own cases are in
// desktop/orchestration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_test_home.h"
#include "base/clock.h"
#include "base/json.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "desktop/shell/recording_shell.h"
#include "testing/ignore_fixture.h"

namespace vorlan::desktop::app {
namespace {

using std::chrono::minutes;

base::TimePoint OrchCronAt(const char* stamp) {
  auto t = base::ParseRFC3339(stamp);
  EXPECT_TRUE(t.has_value()) << stamp;
  return t ? *t : base::TimePoint{};
}

// A temporary home and an application object whose workflows' clock is a
// FakeClock at 2026-03-01T10:00:00Z.
class OrchStoreRig : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<base::FakeClock>(OrchCronAt("2026-03-01T10:00:00Z"));
    app_ = NewApp({});
    app_->Workflows().clock = clock_;
  }
  void TearDown() override { app_.reset(); }

  agent::FakeHome home_;
  std::shared_ptr<base::FakeClock> clock_;
  std::unique_ptr<App> app_;
};

// The scheduler inside the application, over one workflow whose cron
// trigger matches every minute.
class OrchCronRig : public OrchStoreRig {
 protected:
  std::string SaveEveryMinute() {
    OrchWorkflowDefinition w;
    w.name = "every";
    w.status = "active";
    w.triggers.push_back({"cron", {{"schedule", "* * * * *"}}});
    auto saved = app_->Workflows().SaveWorkflow(w);
    EXPECT_TRUE(saved.has_value());
    return saved ? saved->id : "";
  }
  size_t Runs(const std::string& id) {
    auto runs = app_->Workflows().ListRuns(id);
    return runs ? runs->size() : 0;
  }
};

// The local API's routes over the real store: camelCase records in and out,
// lists as arrays, the store's texts as the error body.
TEST_F(OrchStoreRig, TheLocalAPIRoutesReachTheStore) {
  RouteTable table;
  registerAppRoutes(*app_, table);
  auto send = [&](const std::string& path, const std::string& body) {
    ApiRequest req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    ApiResponse resp;
    table.Serve(req, resp);
    return resp;
  };
  auto saved = send("/api/OrchSaveAgent", R"({"agent": {"name": "Code Reviewer", "tools": {"mode": "allowlist"}}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto agent = base::Json::parse(saved.body);
  EXPECT_EQ(agent["slug"], "code-reviewer");
  EXPECT_EQ(agent["schemaVersion"], 1);
  EXPECT_EQ(agent["tools"]["mode"], "allowlist");
  EXPECT_FALSE(agent.contains("teamId"));
  auto list = send("/api/OrchListAgents", "{}");
  EXPECT_EQ(base::Json::parse(list.body).size(), 1u);
  auto got = send("/api/OrchGetAgent", R"({"id": ")" + agent["id"].get<std::string>() + R"("})");
  EXPECT_EQ(base::Json::parse(got.body), agent);
  auto bad = send("/api/OrchGetAgent", R"({"id": "../x"})");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, R"({"error":"invalid agent id \"../x\""})" "\n");
  auto del = send("/api/OrchDeleteAgent", R"({"id": ")" + agent["id"].get<std::string>() + R"("})");
  EXPECT_EQ(del.body, R"({"ok":true})" "\n");
  EXPECT_EQ(send("/api/OrchListAgents", "{}").body, "[]\n");

  auto wf = send("/api/OrchSaveWorkflow", R"({"workflow": {"name": "Empty"}})");
  ASSERT_EQ(wf.status, 200) << wf.body;
  const std::string wf_id = base::Json::parse(wf.body)["id"];
  auto run = send("/api/OrchExecuteWorkflow", R"({"workflowId": ")" + wf_id + R"("})");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(base::Json::parse(run.body)["status"], "running");
  EXPECT_EQ(base::Json::parse(run.body)["triggerContext"]["eventType"], "manual");
  ASSERT_TRUE(app_->Workflows().runs.WaitIdle(std::chrono::seconds(20)));
  auto runs = base::Json::parse(send("/api/OrchListRuns", R"({"workflowId": ")" + wf_id + R"("})").body);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "completed");
}

// The start-up hook starts the task (one check at once); the shut-down
// hook ends it.
TEST_F(OrchCronRig, StartupStartsTheSchedulerAndShutdownEndsIt) {
  const char* path = std::getenv("PATH");
  // The start-up hook prepends to PATH: it is put back afterwards.
  testing::ScopedEnv env({"VORLAN_DESKTOP_DATA_DIR=" + home_.Dir() + "/data", "SHELL=/bin/true",
                          std::string("PATH=") + (path ? path : "")});
  clock_->Set(OrchCronAt("2026-03-01T10:00:10Z"));
  const std::string every = SaveEveryMinute();
  app_->AttachWindowRuntime(std::make_shared<shell::RecordingShell>(), nullptr);
  ASSERT_TRUE(app_->Lifecycle().ServiceStartup(base::Context::Background()).has_value());
  // The scheduler arms its minute timer once its first check has handed
  // the run to the run group.
  ASSERT_TRUE(clock_->WaitForTimers(1, std::chrono::milliseconds(60000)));
  ASSERT_TRUE(app_->Workflows().runs.WaitIdle(std::chrono::seconds(60)));
  EXPECT_EQ(Runs(every), 1u);
  ASSERT_TRUE(app_->Lifecycle().ServiceShutdown().has_value());
  EXPECT_FALSE(app_->Workflows().CronTaskHeld());
  clock_->Advance(minutes(3));
  ASSERT_TRUE(app_->Workflows().runs.WaitIdle(std::chrono::seconds(60)));
  EXPECT_EQ(Runs(every), 1u);
}

}  // namespace
}  // namespace vorlan::desktop::app
