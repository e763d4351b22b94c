// The workflow routes of the real application served on loopback behind
// the window's guard (POST, the per-launch token) and driven with curl.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "agent/agent_test_home.h"
#include "desktop/app/app.h"
#include "desktop/app/bindings.h"
#include "frontend/testhost/test_host.h"
#include "testing/command.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

// Drives the workflow operations from outside: a fixture builds the application over a temporary
// home, serves it through a test host, and sends each request with curl. Replies come back as a
// status and a raw body, which the tests compare with what the same application's workflows object
// holds. Executed workflows run in the background, so tests wait for the run group to go idle
// before they count runs or end. The last test leaves HTTP aside and calls the same operations
// through the window's binding table.
struct OrchCurlReply {
  int status = 0;
  std::string body;
};

class OrchAPIRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is missing";
    // Copied into a string before the override, since setenv may invalidate the pointer that
    // getenv gave; TearDown puts this value back.
    if (const char* v = std::getenv("VORLAN_DESKTOP_DATA_DIR")) saved_data_ = v;
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (home_.Dir() + "/data").c_str(), 1);
    events_ = std::make_shared<frontend::testhost::EventLog>();
    app_ = NewApp({});
    app_->AttachWindowRuntime(std::make_shared<frontend::testhost::HostShell>(events_), nullptr);
    host_ = std::make_unique<frontend::testhost::TestHost>(*app_, events_);
    ASSERT_TRUE(host_->Start().has_value());
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp skipped or failed, so the host may be null here. It was
    // built on a reference to the application and has to go before it.
    if (host_) host_->Stop();
    host_.reset();
    app_.reset();
    if (saved_data_) ::setenv("VORLAN_DESKTOP_DATA_DIR", saved_data_->c_str(), 1);
    else ::unsetenv("VORLAN_DESKTOP_DATA_DIR");
  }

  // A POST with the launch token; body nullopt sends none. Extra headers
  // are "Name: value".
  OrchCurlReply Post(const std::string& path, std::optional<std::string> body,
                     const std::vector<std::string>& headers = {}) {
    // The body goes through a file, so its JSON needs no shell quoting. Paths and header values do
    // stand inside single quotes on the command line and must hold none themselves.
    const fs::path body_file = home_.Dir() + "/body.json";
    // The reply body goes to a file and -w prints the status code, so the command's standard
    // output is the number alone.
    std::string cmd = "curl -s -X POST -o '" + home_.Dir() + "/reply' -w '%{http_code}' -H 'X-Vorlan-Token: " +
                      app_->apiToken + "'";
    for (const auto& h : headers) cmd += " -H '" + h + "'";
    // An empty string is still a body: it is sent with the JSON content type, while nullopt leaves
    // out both the data and that header.
    if (body) {
      // The temporary stream is closed at the end of this statement, so the text is on disk before
      // curl opens the file.
      std::ofstream(body_file, std::ios::binary) << *body;
      cmd += " -H 'Content-Type: application/json' --data-binary @'" + body_file.string() + "'";
    }
    cmd += " '" + host_->url() + path + "'";
    const std::string status = testing::Sh(cmd).out;
    std::ifstream in(home_.Dir() + "/reply", std::ios::binary);
    std::string reply((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With no HTTP response curl prints 000, which becomes status 0 and so matches no expected
    // status.
    return {std::atoi(status.c_str()), reply};
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // parse the caller goes on with a null JSON value.
  base::OrderedJson PostJSON(const std::string& path, const std::string& body, int want_status = 200) {
    auto r = Post(path, body);
    EXPECT_EQ(r.status, want_status) << path << " " << r.body;
    auto j = base::ParseOrderedJSON(r.body);
    EXPECT_TRUE(j.has_value()) << path << ": " << r.body;
    return j ? *j : base::OrderedJson();
  }
  std::string SaveWorkflow(const std::string& name, bool enabled, const std::string& hook_path,
                           const std::string& secret) {
    OrchWorkflowDefinition w;
    w.name = name;
    w.status = "active";
    w.triggers.push_back({"webhook", {{"webhookPath", hook_path}, {"webhookSecret", secret}}});
    auto saved = app_->Workflows().SaveWorkflow(w);
    EXPECT_TRUE(saved.has_value());
    // A disabled workflow takes two saves: the first creates the record, the second sends the
    // returned record, id included, with enabled turned off.
    if (saved && !enabled) {
      saved->enabled = false;
      saved = app_->Workflows().SaveWorkflow(*saved);
    }
    return saved ? saved->id : "";
  }

  // Declared first and so destroyed last, after the members that work inside this directory.
  agent::FakeHome home_;
  std::optional<std::string> saved_data_;
  std::shared_ptr<frontend::testhost::EventLog> events_;
  std::unique_ptr<App> app_;
  std::unique_ptr<frontend::testhost::TestHost> host_;
};

TEST_F(OrchAPIRig, RecordRoutesReachTheStore) {
  OrchAgentDefinition a;
  a.id = "42";
  a.name = "Numbered";
  ASSERT_TRUE(app_->Workflows().SaveAgent(a).has_value());
  // A number is printed as text.
  auto got = PostJSON("/api/OrchGetAgent", R"({"id":42})");
  EXPECT_EQ(got["id"], "42");
  EXPECT_EQ(got["name"], "Numbered");

  // The fields at the top level, no "agent" key.
  auto saved = PostJSON("/api/OrchSaveAgent", R"({"name":"Top Level","description":"flat","status":"active"})");
  ASSERT_TRUE(saved["id"].is_string());
  auto stored = app_->Workflows().GetAgent(saved["id"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, "Top Level");
  EXPECT_EQ(stored->description, "flat");
  EXPECT_EQ(stored->status, "active");
  auto wrapped = PostJSON("/api/OrchSaveAgent", R"({"agent":{"name":"Wrapped"}})");
  EXPECT_EQ(wrapped["name"], "Wrapped");

  // Three agents by now: "Numbered", "Top Level" and "Wrapped".
  auto list = PostJSON("/api/OrchListAgents", "{}");
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(Post("/api/OrchDeleteAgent", R"({"id":"42"})").body, "{\"ok\":true}\n");
  auto gone = Post("/api/OrchGetAgent", R"({"id":"42"})");
  EXPECT_EQ(gone.status, 500);
  // The error text is itself inside a JSON string, so its quotes arrive with a backslash before
  // them, and the search text has to contain those backslashes.
  EXPECT_NE(gone.body.find("agent \\\"42\\\" not found"), std::string::npos) << gone.body;

  // A request without a body is answered with the missing id's error, not with a parse error.
  auto none = Post("/api/OrchDeleteWorkflow", std::nullopt);
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, "{\"error\":\"workflow id is required\"}\n");
}

TEST_F(OrchAPIRig, AuditLimitsAndTheDashboard) {
  // 120 entries are more than the default limit of 100, so a defaulted limit and one of 1000 give
  // different counts.
  for (int i = 0; i < 120; ++i) {
    OrchAuditEntry e;
    e.event = fmt::format("run.e{}", i);
    ASSERT_TRUE(app_->Workflows().AppendAuditEntry(e).has_value());
  }
  struct Case {
    const char* body;
    size_t want;
  } cases[] = {
      {R"({"limit":"5"})", 5}, {R"({"limit":5.9})", 5}, {R"({"limit":"five"})", 100}, {"{}", 100},
      {R"({"limit":0})", 100}, {R"({"limit":1000})", 120}, {R"({"eventFilter":"run.e11","limit":50})", 11},
  };
  // A numeric text counts as its number and 5.9 is cut to 5, while "five", a missing limit and 0
  // fall back to 100. The filter "run.e11" matches by prefix: run.e11 itself and run.e110 to
  // run.e119, 11 in all.
  for (const auto& c : cases) {
    auto list = PostJSON("/api/OrchQueryAuditLog", c.body);
    EXPECT_EQ(list.size(), c.want) << c.body;
  }
  // The newest entry comes first, so a limit of 1 gives the last one appended.
  EXPECT_EQ(PostJSON("/api/OrchQueryAuditLog", R"({"limit":"1"})")[0]["event"], "run.e119");

  auto stats = PostJSON("/api/OrchGetDashboardStats", "");
  std::vector<std::string> keys;
  for (auto it = stats.begin(); it != stats.end(); ++it) keys.push_back(it.key());
  // The reply is parsed with its key order kept, so this checks the order of the fields as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"activeAgents", "activeWorkflows", "runningRuns", "totalRuns24h",
                                            "successRate24h", "totalCost24h", "topAgents", "recentRuns",
                                            "recentAuditEvents"}));
  // With no runs made, the field is null and not an empty array.
  EXPECT_TRUE(stats["topAgents"].is_null());
  EXPECT_EQ(stats["recentAuditEvents"].size(), 20u);
  EXPECT_EQ(stats["recentAuditEvents"][0]["event"], "run.e119");
}

TEST_F(OrchAPIRig, ExecuteAndWebhookStartRunsOfTheirKind) {
  const std::string deploy = SaveWorkflow("Deploy", true, "deploy", "s3cr3t");
  const std::string off = SaveWorkflow("Off", false, "off", "s3cr3t");
  const std::string secret = "X-Vorlan-Webhook-Secret: s3cr3t";

  auto manual = PostJSON("/api/OrchExecuteWorkflow", R"({"workflowId":")" + deploy + R"("})");
  EXPECT_EQ(manual["workflowId"], deploy);
  EXPECT_EQ(manual["status"], "running");
  EXPECT_EQ(manual["triggerContext"]["eventType"], "manual");

  auto hook = Post("/api/OrchWebhook/deploy", std::nullopt, {secret});
  ASSERT_EQ(hook.status, 200) << hook.body;
  auto run = base::ParseOrderedJSON(hook.body);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ((*run)["workflowId"], deploy);
  EXPECT_EQ((*run)["triggerContext"]["eventType"], "webhook");
  auto stored = app_->Workflows().GetRun((*run)["id"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->trigger_context.event_type, "webhook");

  // The right secret is sent each time, so the path alone decides: other letter case, a trailing
  // slash, a disabled workflow, no name and an unknown name all get the same plain 404.
  for (const char* path : {"/api/OrchWebhook/Deploy", "/api/OrchWebhook/deploy/", "/api/OrchWebhook/off",
                           "/api/OrchWebhook/", "/api/OrchWebhook/nothing"}) {
    auto r = Post(path, "{}", {secret});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  // A missing secret gets the same status as an unknown path.
  auto no_secret = Post("/api/OrchWebhook/deploy", std::nullopt);
  EXPECT_EQ(no_secret.status, 404);
  // Runs go on after their request is answered. The two counted below are the manual and the
  // webhook one; the refused requests added none.
  ASSERT_TRUE(app_->Workflows().runs.WaitIdle(std::chrono::seconds(60)));
  EXPECT_EQ(app_->Workflows().ListRuns(deploy)->size(), 2u);
  EXPECT_TRUE(app_->Workflows().ListRuns(off)->empty());
}

TEST_F(OrchAPIRig, TheOperationsAreBoundForTheWindowToo) {
  auto table = serviceBindings(*app_);
  for (const char* name : {"OrchListAgents", "OrchGetAgent", "OrchSaveAgent", "OrchDeleteAgent", "OrchListWorkflows",
                           "OrchGetWorkflow", "OrchSaveWorkflow", "OrchDeleteWorkflow", "OrchListRuns", "OrchGetRun",
                           "OrchCreateRun", "OrchUpdateRun", "OrchExecuteWorkflow", "OrchQueryAuditLog",
                           "OrchGetDashboardStats", "OrchAppendAuditEntry", "OrchEnsureDirectories"}) {
    EXPECT_TRUE(table.contains(name)) << name;
  }
  // The rows run in order over one store: the workflow "w1" saved by the second is fetched by the
  // third, and the appended "bound.event" is what the later audit query finds.
  struct Case {
    const char* name;
    base::Json args;
    const char* want;  // a prefix of the result as JSON, or "error: <text>"
  } cases[] = {
      {"OrchEnsureDirectories", base::Json::array(), "null"},
      {"OrchSaveWorkflow", base::Json::array({{{"id", "w1"}, {"name", "Bound"}, {"enabled", true}}}), R"({"schemaVersion":1,"id":"w1")"},
      {"OrchGetWorkflow", base::Json::array({"w1"}), R"({"schemaVersion":1,"id":"w1")"},
      {"OrchGetWorkflow", base::Json::array({7}), "error: OrchGetWorkflow: argument 1 must be a text"},
      {"OrchDeleteWorkflow", base::Json::array(), "error: workflow id is required"},
      {"OrchAppendAuditEntry", base::Json::array({{{"event", "bound.event"}}}), "null"},
      {"OrchQueryAuditLog", base::Json::array({"bound.", 1}), R"([{"timestamp":)"},
      {"OrchQueryAuditLog", base::Json::array({"", "x"}), "error: OrchQueryAuditLog: argument 2 must be a whole number"},
      {"OrchGetDashboardStats", base::Json::array(), R"({"activeAgents":0,"activeWorkflows":0,)"},
      {"OrchListRuns", base::Json::array(), "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = callBound(table, c.name, c.args);
    std::string text = got ? got->dump() : "error: " + got.error().Message();
    // Only the start is compared, since what follows can vary, such as the timestamp of an audit
    // entry.
    EXPECT_TRUE(text.starts_with(c.want)) << text;
  }
  auto ran = callBound(table, "OrchExecuteWorkflow", base::Json::array({"w1"}));
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  EXPECT_EQ((*ran)["triggerContext"]["eventType"], "manual");
  // Lets the run finish before TearDown destroys the application.
  ASSERT_TRUE(app_->Workflows().runs.WaitIdle(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace vorlan::desktop::app
