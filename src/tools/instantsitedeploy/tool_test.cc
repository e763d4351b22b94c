/*
 * Runs the deploy tool through Exec against a local HTTP server with scripted replies, using a
 * temporary home, repository and TMPDIR. The fixture writes a small site under dist and records
 * the stream events, so a test can compare three things: the returned JSON or error text, the
 * event order and what is left in TMPDIR. A successful run goes through start, archive upload,
 * completion and, where needed, polling of the deployment list, then naming and promotion. Replies
 * must be queued before the Exec call that consumes them. Tests that involve waiting give the tool
 * a context first, with either a fake clock or a cancel function.
 */
#include "tools/instantsitedeploy/instantsitedeploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "testing/testing.h"
#include "tools/vximagebuild/test_env.h"

namespace vorlan::tools::instantsitedeploy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::vorlan::testing::HttpServer;
using ::vorlan::testing::Reply;
using vximagebuild::testenv::Home;
using vximagebuild::testenv::ScopedEnv;

constexpr const char* kStart = "/team/acme/instant-sites/project/web/deploy";
constexpr const char* kComplete = "/team/acme/instant-sites/project/web/deploy/D1/complete";
constexpr const char* kList = "/team/acme/instant-sites/project/web/deployments";

class SiteDeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start().has_value());
    repo = home.Repo("repo", {{"origin", "https://h/r.git"}});
    // The directory has to exist before TMPDIR points at it, since leftovers() iterates over it
    // and would throw if it were missing.
    fs::create_directories(home.Base() + "/tmp");
    tmp.emplace("TMPDIR", home.Base() + "/tmp");
    // Ties the repository path to project "web", the name that appears in the request paths and in
    // the stream id checked below.
    home.WriteConfig("[projects.\"" + repo + "\"]\nname = \"web\"\nproject_id = \"p1\"\n");
    write("dist/index.html", "<h1>hi</h1>");
    write("dist/assets/app.js", std::string(10000, 'j'));
    app = context::NewContext();
    context::CurrentUser user;
    user.TeamSlug = "acme";
    app->WithAPIEndpoint(server.url()).WithAuthToken("tok").WithCurrentUser(user);
    app->WithCWD(repo).WithProjectRoot(repo);
    tool = New(app);
    // Flattens each event into one string. substr(9) drops the prefix "terminal_", so a
    // "terminal_append" event with output "x" becomes "append:x". The summary also gets its exit
    // code, giving "summary:0" or "summary:1". The lock pairs with the one in eventList().
    tool->SetStreamCallback([this](const ToolStreamEvent& e) {
      std::lock_guard lock(mu);
      std::string text = e.Type.substr(9) + ":" + e.TerminalLabel + e.TerminalOutput;
      if (e.Type == kStreamEventTerminalSummary) text += std::to_string(e.TerminalExitCode);
      events.push_back(text);
      EXPECT_EQ(e.TerminalStreamID, "instant-site-deploy:web");
    });
  }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(repo + "/" + rel).parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the next step reads it. Binary mode keeps the bytes exactly as given.
    std::ofstream(repo + "/" + rel, std::ios::binary) << text;
  }
  // Queues one reply for each of the three upload steps. The first status belongs to the start
  // reply and the second to the completion reply. The upload URL points back at this same server,
  // so the PUT is recorded too.
  void scriptUpload(const std::string& status, const std::string& completeStatus) {
    server.Route("POST", kStart)
        .Push(Reply::Json(200, {{"deploymentId", "D1"},
                                {"url", "https://d1.example"},
                                {"status", status},
                                {"uploadUrl", server.url() + "/upload"}}));
    server.Route("PUT", "/upload").Push(Reply::Status(200));
    server.Route("POST", kComplete)
        .Push(Reply::Json(200, {{"deploymentId", "D1"}, {"url", "https://d1.example"}, {"status", completeStatus}}));
  }
  // D0 comes first and is already live, so a tool that took the first entry or any live entry,
  // instead of matching D1, would report the wrong URL and stop polling too early.
  static nlohmann::json listing(const std::string& status) {
    return nlohmann::json::array(
        {{{"deploymentId", "D0"}, {"status", "live"}, {"url", "https://old"}},
         {{"deploymentId", "D1"}, {"status", status}, {"url", "https://d1.live"}}});
  }
  // Arguments left out are sent as JSON null with their keys present, so each call built here also
  // checks that null counts as not given. A test that needs a key to be absent must build its own
  // object.
  static Json args(Json source, Json custom = nullptr, Json production = nullptr, Json promote = nullptr,
                   Json wait = nullptr) {
    return Json{{"source_dir", source}, {"custom_name", custom}, {"production_name", production},
                {"promote", promote},   {"wait_for_live", wait}};
  }
  // Lists whatever remains in the private TMPDIR. An empty result after a call shows that the
  // temporary archive was removed, on failure as well as success.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home.Base() + "/tmp")) out.push_back(e.path().string());
    return out;
  }
  std::vector<std::string> eventList() {
    std::lock_guard lock(mu);
    return events;
  }

  Home home;
  // Declared after home, so it is destroyed first, while the directory it names still belongs to a
  // live Home.
  std::optional<ScopedEnv> tmp;
  HttpServer server;
  std::string repo;
  context::AppContextPtr app;
  std::shared_ptr<Tool> tool;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(SiteDeployTest, UploadsWaitsNamesAndPromotes) {
  // A private file inside the source folder, which accounts for the "Skipped 1 private file(s)"
  // event expected below.
  write("dist/.env.production", "SECRET=1");
  scriptUpload("uploading", "uploading");
  server.Route("GET", kList).Push(Reply::Json(200, listing("building")));
  // The padded, capitalised status must still count as live, yet the result below returns it
  // untouched as " Live ".
  server.Route("GET", kList).Push(Reply::Json(200, listing(" Live ")));
  server.Route("PATCH", "/team/acme/instant-sites/project/web/config")
      .Push(Reply::Json(200, {{"productionSubdomain", "prod"}, {"productionUrl", "https://prod.example"}}));
  // This reply and the promotion reply are bare JSON strings holding a URL, not objects.
  server.Route("POST", "/deployments/D1/update-subdomain").Push(Reply::Json(200, "https://nice.example"));
  server.Route("POST", "/deployments/promote/D1").Push(Reply::Json(200, "https://promoted.example"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(std::make_shared<base::FakeClock>()));
  // A plain variable rather than a structured binding, so the thread below can hold its own
  // reference to the clock.
  auto clock = std::static_pointer_cast<base::FakeClock>(ctx.GetClock());
  // The second listing waits for a tick of the context's clock.
  std::atomic<bool> done{false};
  // Advances time only after the first listing has been served, when one reply is still queued,
  // and only once the tool has a timer waiting. Advancing earlier could move the clock before the
  // timer is set and leave the wait hanging. The done flag ends the loop if the call returns
  // without using both listings.
  std::thread ticks([&, clock] {
    while (!done && server.Route("GET", kList).Pending() > 0) {
      if (server.Route("GET", kList).Pending() == 1 && clock->WaitForTimers(1, 50ms)) clock->Advance(2s);
      std::this_thread::sleep_for(5ms);
    }
  });
  tool->SetContext(ctx);
  auto got = tool->Exec("deploy_instant_site", args(" dist ", " nice ", "prod", true));
  done = true;
  // Joined before any ASSERT, because an early return would destroy a joinable thread and
  // terminate the whole test program.
  ticks.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Whole-object equality also rules out extra keys. The preview URL comes from the listing, not
  // the start reply, and the production URL from the promotion replaces the one the PATCH
  // returned.
  EXPECT_EQ(*got, (Json{{"success", true},
                        {"deployment_id", "D1"},
                        {"preview_url", "https://d1.live"},
                        {"status", " Live "},
                        {"source_dir", repo + "/dist"},
                        {"production_subdomain", "prod"},
                        {"production_url", "https://promoted.example"},
                        {"custom_url", "https://nice.example"}}));
  // Stays 0 if no PUT was recorded, which the assertion below catches. Otherwise it supplies the
  // byte count for the "Uploaded" event, as the archive size is not fixed here.
  std::uintmax_t size = 0;
  for (const auto& r : server.Requests()) {
    if (r.method == "PUT") size = std::stoull(r.Header("Content-Length"));
  }
  ASSERT_GT(size, 0u);
  EXPECT_EQ(server.Route("GET", kList).Pending(), 0u);
  // At least, not exactly, 2s: the ticking thread may advance again if another timer appears
  // before the last listing is consumed.
  EXPECT_GE(clock->Now(), base::TimePoint{} + 2s) << "the second listing came after a tick";
  EXPECT_THAT(eventList(),
              ElementsAre("label:Deploying " + repo + "/dist to Dovozod Aviru (team=acme, project=web)\n",
                          "append:Archiving static site directory...\n",
                          "append:Skipped 1 private file(s) (.git, .env*)\n", "append:Uploading archive...\n",
                          "append:Uploaded " + std::to_string(size) + " bytes.\n",
                          "append:Waiting for deployment D1 to become live...\n",
                          "append:Updating production name to prod...\n",
                          "append:Assigning custom preview name nice...\n",
                          "append:Promoting deployment to production...\n",
                          "append:Preview live at https://d1.live\n", "summary:0"));
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(SiteDeployTest, AFailedDeploymentFailsTheCall) {
  // Both the completion reply and the listing report failure, so this test does not settle which
  // of them the tool acts on.
  scriptUpload("error", "error");
  server.Route("GET", kList).Push(Reply::Json(200, listing("failed")));
  auto got = tool->Exec("deploy_instant_site", args("dist"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "deployment D1 failed during preview publishing");
  EXPECT_EQ(eventList().back(), "summary:1");
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(SiteDeployTest, NotWaitingSkipsNamingButSetsProduction) {
  scriptUpload("uploading", "uploading");
  server.Route("PATCH", "/team/acme/instant-sites/project/web/config")
      .Push(Reply::Json(200, {{"productionSubdomain", "prod"}}));
  // Both nice and promote are requested, but with wait_for_live false neither may show up in the
  // result. No listing, subdomain or promotion reply is queued.
  auto got = tool->Exec("deploy_instant_site", args("dist", "nice", "prod", true, false));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Success is false because the deployment is not live yet, although the call returns a value and
  // the stream ends with exit code 0. There is no production_url, since the PATCH reply carried
  // none.
  EXPECT_EQ(*got, (Json{{"success", false},
                        {"deployment_id", "D1"},
                        {"preview_url", "https://d1.example"},
                        {"status", "uploading"},
                        {"source_dir", repo + "/dist"},
                        {"production_subdomain", "prod"}}));
  auto list = eventList();
  EXPECT_EQ(list[list.size() - 2],
            "append:Deployment D1 queued (status: uploading). Preview URL: https://d1.example\n");
  EXPECT_EQ(list.back(), "summary:0");
}

TEST_F(SiteDeployTest, UploadFailureGetsTheDashboardHint) {
  // The upper-case wording checks that the hint is matched without regard to case. The 500 reply
  // further down also mentions instant sites but must come back without the hint.
  server.Route("POST", kStart).Push(Reply::Text(403, "Instant Sites are NOT ENABLED for this project"));
  auto got = tool->Exec("deploy_instant_site", args("dist"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "API error (status 403): Instant Sites are NOT ENABLED for this project \u2014 enable Dovozod Aviru in "
            "the dashboard under Project Settings \u2192 Deployments");
  server.Route("POST", kStart).Push(Reply::Text(500, "instant sites down"));
  EXPECT_EQ(tool->Exec("deploy_instant_site", args("dist")).error().Message(),
            "API error (status 500): instant sites down");
  EXPECT_EQ(eventList().back(), "summary:1");
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(SiteDeployTest, EarlyFailuresSendNothing) {
  struct Case {
    Json args;
    std::string err;
  };
  // Covers argument, name and folder checks. The 65-character name is one over the limit, and the
  // 64-character one after the loop is the longest accepted.
  const Case cases[] = {
      {Json{{"custom_name", "x"}}, "invalid arguments: missing required args: source_dir"},
      {args("dist", "Upper"), "custom_name must only contain lowercase letters, numbers, and dashes"},
      {args("dist", "-lead"), "custom_name must only contain lowercase letters, numbers, and dashes"},
      {args("dist", "a--b"), "custom_name must only contain lowercase letters, numbers, and dashes"},
      {args("dist", nullptr, "a_b"), "production_name must only contain lowercase letters, numbers, and dashes"},
      {args("dist", std::string(65, 'a')), "custom_name must be 64 characters or less"},
      {args("dist/index.html"), "deploy source must be a directory"},
      {args("missing"), "stat deploy folder: stat " + repo + "/missing: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = tool->Exec("deploy_instant_site", c.args);
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().Message(), c.err);
  }
  // Checked before the accepted call below, which does send requests. The empty event list shows
  // that even the label is held back until validation has passed.
  EXPECT_THAT(server.Requests(), IsEmpty());
  EXPECT_THAT(eventList(), IsEmpty());
  EXPECT_EQ(tool->Exec("other", Json::object()).error().Message(), "unknown tool");
  // 64 characters pass the rule (and go on to the upload).
  scriptUpload("live", "live");
  server.Route("POST", "/deployments/D1/update-subdomain").Push(Reply::Json(200, "https://n"));
  EXPECT_TRUE(tool->Exec("deploy_instant_site", args("dist", std::string(64, 'a'))).has_value());
}

TEST_F(SiteDeployTest, AnOutsideFolderNeedsTheGatesApproval) {
  // Next to the repository, not inside it, so it lies outside the project root.
  const std::string outside = home.Base() + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/index.html") << "x";
  auto refused = tool->Exec("deploy_instant_site", args(outside));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("external path"));
  auto etc = tool->Exec("deploy_instant_site", args("/etc"));
  ASSERT_FALSE(etc.has_value());
  EXPECT_THAT(server.Requests(), IsEmpty());
  EXPECT_THAT(eventList(), IsEmpty());

  tool->SetExternalAllowlist({outside});
  scriptUpload("live", "live");
  auto approved = tool->Exec("deploy_instant_site", args(outside));
  // Cleared before the assertion, so the approval is withdrawn even when the test stops there.
  tool->SetExternalAllowlist({});
  ASSERT_TRUE(approved.has_value()) << approved.error().Message();
  EXPECT_EQ((*approved)["source_dir"], outside);
}

TEST_F(SiteDeployTest, CancellationEndsTheWait) {
  scriptUpload("building", "building");
  // D1 never appears in the listing, so the tool keeps polling until it is cancelled.
  server.Route("GET", kList).Always(Reply::Json(200, nlohmann::json::array()));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The fourth request is the first listing, after start, PUT and completion. The extra 100ms
  // gives the tool time to enter its pause between polls, so the cancel most likely lands there.
  // The init-capture copies cancel, because C++17 does not let a lambda capture a structured
  // binding directly.
  std::thread stopper([&, cancel = cancel] {
    server.WaitForRequests(4, 5s);
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  tool->SetContext(ctx);
  auto got = tool->Exec("deploy_instant_site", args("dist"));
  stopper.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "context canceled");
  EXPECT_EQ(eventList().back(), "summary:1");
  EXPECT_THAT(leftovers(), IsEmpty());
}

}  // namespace
}  // namespace vorlan::tools::instantsitedeploy
