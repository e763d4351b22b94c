/*
 * Checks the runner's choice of endpoint, its probe, its one-time browser start and its reuse of a
 * session. The Chromium suite runs against a real browser, once with a recorder in place of the
 * agent and once with the real agent talking to a fake model server. The other tests need no real
 * browser: they use refused ports, a small HTTP server, or a PATH reduced to a script that logs
 * its starts. Those on the default endpoint count on nothing listening on port 9222. PATH is
 * changed for the whole process, so these tests must not run side by side in one process.
 */
#include "subagentrun/browser_runner.h"

#include "browseruse/managed_chrome.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "browseruse/chromium_fixture.h"
#include "testing/http_server.h"
#include "testing/ignore_fixture.h"
#include "testing/jupyter_server.h"
#include "testing/responses_fake.h"
#include "testing/script.h"
#include "testing/temp_dir.h"

namespace vorlan::subagentrun {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Real sessions, counted; an agent that answers from the settings it got.
class RecordingBrowserUse final : public BrowserUse {
 public:
  struct Session final : BrowserSessionHandle {
    std::shared_ptr<BrowserSessionHandle> real;
    // A bare pointer: the recorder must outlive each session on which Stop is called.
    RecordingBrowserUse* owner;
    base::Result<void> Connect(const base::Context& ctx) override { return real->Connect(ctx); }
    base::Result<void> Stop() override {
      // Counted before the real stop, so a stop that fails counts too.
      ++owner->stops;
      return real->Stop();
    }
  };
  struct Agent final : BrowserTaskAgent {
    BrowserAgentSettings settings;
    // Touches neither browser nor model; the echoed task shows which prompt reached the agent.
    base::Result<std::string> Run(const base::Context&) override { return "did: " + settings.task; }
  };
  std::shared_ptr<BrowserSessionHandle> NewBrowserSession(const std::string& endpoint) override {
    // Noted when the session is made, before Connect, so the list also shows endpoints whose
    // connect failed.
    endpoints.push_back(endpoint);
    auto s = std::make_shared<Session>();
    s->real = DefaultBrowserUse()->NewBrowserSession(endpoint);
    s->owner = this;
    return s;
  }
  base::Result<std::shared_ptr<BrowserTaskAgent>> NewAgent(const BrowserAgentSettings& s) override {
    // The copy shares ownership of the session handle. Old sessions therefore stay alive and their
    // addresses are not reused, which keeps pointer comparisons between runs meaningful.
    settings.push_back(s);
    auto a = std::make_shared<Agent>();
    a->settings = s;
    return a;
  }
  std::vector<std::string> endpoints;
  std::vector<BrowserAgentSettings> settings;
  int stops = 0;
};

// One browser serves the suite: each runner makes sessions of its own on it.
class BrowserRunnerOnChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { browser_ = new browseruse::testfixture::Chromium(); }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }
  void SetUp() override { VORLAN_REQUIRE_CHROMIUM(*browser_); }
  static browseruse::testfixture::Chromium* browser_;
};
browseruse::testfixture::Chromium* BrowserRunnerOnChromium::browser_ = nullptr;

// Three runs with a Close after the second must make two sessions: one shared by the first two
// runs, one for the third.
TEST_F(BrowserRunnerOnChromium, RunsShareOneSessionAndCloseReconnects) {
  auto use = std::make_shared<RecordingBrowserUse>();
  // The slash at the end sends the endpoint through the runner's trimming before the session is
  // made.
  const std::string endpoint = browser_->httpURL() + "/";
  BrowserAgentRunner runner({.cdpURL = endpoint, .browserUse = use});
  const auto ctx = base::Context::Background();

  // The prompt ID and the image are given to show that they change nothing: the output depends on
  // the prompt alone.
  auto first = runner.Run(ctx, "browserSubagent", "open the page", {"data:image/png;base64,AA"});
  ASSERT_FALSE(first.Err) << first.Err->Message();
  EXPECT_EQ(first.Output, "did: open the page");
  auto second = runner.Run(ctx, "", "read the title", {});
  ASSERT_FALSE(second.Err);
  EXPECT_EQ(use->endpoints.size(), 1u);
  ASSERT_EQ(use->settings.size(), 2u);
  const BrowserAgentSettings s = use->settings[0];  // a copy: the list grows below
  EXPECT_EQ(s.model, kDefaultBrowserModel);
  EXPECT_EQ(s.maxSteps, 50);
  EXPECT_EQ(s.maxActionsPerStep, 1);
  EXPECT_EQ(s.screenshotMode, "auto");
  EXPECT_EQ(s.session, use->settings[1].session);
  // One after two runs, since each successful run sets the count instead of adding to it.
  EXPECT_EQ(runner.GetToolCallsCount(), 1);
  EXPECT_EQ(runner.GetTokensUsed(), 0);
  EXPECT_TRUE(runner.GetFilesRead().empty());
  EXPECT_TRUE(runner.GetFilesEdited().empty());

  ASSERT_TRUE(runner.Close());
  EXPECT_EQ(use->stops, 1);
  EXPECT_TRUE(runner.Close());  // nothing left to stop
  EXPECT_EQ(use->stops, 1);
  auto third = runner.Run(ctx, "", "again", {});
  ASSERT_FALSE(third.Err);
  // Close emptied the runner's session, so this run had to make another.
  EXPECT_EQ(use->endpoints.size(), 2u);
  EXPECT_NE(use->settings[2].session, s.session);
  runner.Close();
}

// No browserUse is given, so the constructor puts in the default one and the real agent runs; only
// the model is faked.
TEST_F(BrowserRunnerOnChromium, TheBrowserUseAgentRunsOverTheConnectedSession) {
  ::vorlan::testing::ResponsesFake fake([](const std::string& v) { ADD_FAILURE() << v; });
  ASSERT_TRUE(fake.Start());
  // A reply whose only action is "done" ends the run at its first step, hence the single request
  // expected below.
  const std::string answer = R"({"memory": "m", "action": [{"done": {"text": "finished"}}]})";
  fake.PushReply(::vorlan::testing::Reply::Json(
      200, nlohmann::json::parse(::vorlan::testing::ResponseObject(
                                     "resp_1", "completed",
                                     ::vorlan::testing::Json::array({::vorlan::testing::MessageItem("msg_1", answer)}),
                                     ::vorlan::testing::UsageObject(1, 0, 1, 0))
                                     .dump())));
  auto client = std::make_shared<ModelClientOptions>();
  client->apiKey = "sk-test";
  client->baseURL = fake.base_url();
  // An extra header, looked for in the request below to show that the configured headers reach the
  // model client.
  client->headers = {{"X-Probe", "1"}};
  BrowserAgentRunner runner({.cdpURL = browser_->httpURL(), .client = client});
  auto out = runner.Run(base::Context::Background(), "", "task", {});
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Output, "finished");
  EXPECT_EQ(runner.GetToolCallsCount(), 1);
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].Header("x-probe"), "1");
  auto bodies = fake.Bodies();
  // No model was configured, so the runner's default must be the one sent.
  EXPECT_EQ(bodies[0]["model"], kDefaultBrowserModel);
  EXPECT_THAT(bodies[0]["input"][1]["content"].get<std::string>(), HasSubstr("USER REQUEST: task\n"));
  // The 50 comes from the runner's maxSteps and shows that the limit reached the agent.
  EXPECT_THAT(bodies[0]["input"][1]["content"].get<std::string>(), HasSubstr("Step 1 of 50\n"));
  EXPECT_TRUE(runner.Close());
}

// Covers both ways a try can fail: no connection at all, and an answer with a status outside 2xx.
TEST(BrowserRunner, AProbeGivesUpAfterItsTriesWithTheLastError) {
  auto use = std::make_shared<RecordingBrowserUse>();
  BrowserAgentRunner runner({.cdpURL = fmt::format("http://127.0.0.1:{}", vorlan::testing::FreeLoopbackPort()), .browserUse = use});
  // Three tries with two pauses of 5 ms keep the test short; the defaults would pause for 2.7 s.
  runner.probeTries = 3;
  runner.probePause = std::chrono::milliseconds(5);
  auto out = runner.Run(base::Context::Background(), "", "task", {});
  ASSERT_TRUE(out.Err);
  EXPECT_THAT(out.Err->Message(), HasSubstr("connection refused"));
  // The probe comes before NewBrowserSession, so a dead endpoint never gets a session.
  EXPECT_TRUE(use->endpoints.empty());

  testing::HttpServer server;
  ASSERT_TRUE(server.Start());
  server.Route("GET", "/json/version").Always(testing::Reply::Status(503));
  // The slashes must not show in the probed address: the message expected below has a single one
  // before "json".
  BrowserAgentRunner statusRunner({.cdpURL = server.url() + "//", .browserUse = use});
  statusRunner.probeTries = 3;
  statusRunner.probePause = std::chrono::milliseconds(5);
  auto bad = statusRunner.Run(base::Context::Background(), "", "task", {});
  ASSERT_TRUE(bad.Err);
  // Compared whole, since Run passes a probe error on without a prefix.
  EXPECT_EQ(bad.Err->Message(), fmt::format("unexpected status 503 from {}/json/version", server.url()));
  // One request per try: a bad status is tried again just like a refused connection.
  EXPECT_EQ(server.Requests().size(), 3u);
}

// PATH holding only a recording "chromium" for the test's length.
class WrapperPath {
 public:
  explicit WrapperPath(bool withWrapper) {
    log_ = dir_ + "/starts.log";
    if (withWrapper) {
      // Each start appends one line, the process ID and then the arguments, as in "4711 --a --b",
      // and the script exits with status 0. It works without the usual PATH because /bin/sh is an
      // absolute path and echo is built into the shell.
      std::ofstream(dir_ + "/chromium") << "#!/bin/sh\necho \"$$ $*\" >> " << log_ << "\n";
      fs::permissions(dir_ + "/chromium", fs::perms::owner_all);
    }
    const char* old = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer from getenv. A PATH that was not set
    // comes back as an empty one.
    oldPath_ = old ? old : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~WrapperPath() { ::setenv("PATH", oldPath_.c_str(), 1); }
  // The lines the wrapper wrote, read again until there are want of them
  // or cap has passed. The wrapper is a process of the runner's that no
  // event of the test's follows.
  std::vector<std::string> Starts(size_t want, std::chrono::milliseconds cap = std::chrono::seconds(60)) const {
    std::vector<std::string> lines;
    const auto until = std::chrono::steady_clock::now() + cap;
    for (;;) {
      // The file is read from its start each round, so lines from the round before must go or they
      // would count twice.
      lines.clear();
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      // Checked after the read, so a cap of 0 still reads the log once. A log that does not exist
      // yet gives no lines.
      if (lines.size() >= want || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }
  const std::string& Dir() const { return dir_; }

 private:
  // The order matters: dir_ is initialized from tmp_, and the constructor body needs both.
  vorlan::testing::TempDir tmp_{"runner-path"};
  const std::string dir_ = tmp_.Str();
  std::string log_, oldPath_;
};

// The script exits at once, so the start fails; what is tested is how often it is tried, with
// which arguments, and that the process is cleaned up.
TEST(BrowserRunner, TheDefaultEndpointStartsTheManagedBrowserOncePerRunner) {
  WrapperPath path(true);
  const std::string home = path.Dir() + "/home";
  auto use = std::make_shared<RecordingBrowserUse>();
  BrowserAgentRunner runner({.browserUse = use, .agentHome = home});
  // Refused at once: nobody listens on the default DevTools port, and the
  // wrapper exits before it listens anywhere.
  runner.probeTries = 1;
  runner.probePause = std::chrono::milliseconds(0);
  runner.probeTimeout = std::chrono::seconds(30);  // only bounds a hang: a refused probe fails at once
  auto first = runner.Run(base::Context::Background(), "", "one", {});
  ASSERT_TRUE(first.Err);
  EXPECT_THAT(first.Err->Message(), StartsWith("failed to start Chrome with remote debugging: " + path.Dir() +
                                               "/chromium exited at start (exit status 0)"));
  (void)runner.Run(base::Context::Background(), "", "two", {});
  auto starts = path.Starts(1);
  // Two runs but one line: the second run found the runner's once_flag used up and only probed.
  ASSERT_EQ(starts.size(), 1u);
  // Looked up with the same profile directory as the runner's, so the arguments built from it are
  // the ones the script should have logged.
  auto chrome = browseruse::ManagedChrome::Find(home + "/chrome");
  ASSERT_TRUE(chrome) << chrome.error().Message();
  std::vector<std::string> want = browseruse::ManagedChromeArgs(*chrome);
  std::string joined;
  // Joined by single spaces because that is how "$*" writes the arguments in the log.
  for (const auto& a : want) joined += (joined.empty() ? "" : " ") + a;
  const std::string pid = starts[0].substr(0, starts[0].find(' '));
  // For "4711 --a --b" the pid is "4711", four characters, so the arguments begin at index 5.
  EXPECT_EQ(starts[0].substr(pid.size() + 1), joined);
  EXPECT_THAT(want, ::testing::Contains("--user-data-dir=" + home + "/chrome"));
  EXPECT_THAT(want, ::testing::Contains("--remote-debugging-port=0"));
  // Reaped: no zombie stays behind.
  bool gone = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !gone && std::chrono::steady_clock::now() < until;) {
    // Signal 0 sends nothing and only asks whether the process exists. A zombie still does, so
    // ESRCH comes only after its parent has reaped it.
    gone = ::kill(std::stoi(pid), 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);

  // A second runner starts it again; another endpoint never does.
  BrowserAgentRunner loopback({.cdpURL = kLoopbackCDPEndpoint, .browserUse = use, .agentHome = home});
  loopback.probeTries = 1;
  (void)loopback.Run(base::Context::Background(), "", "three", {});
  EXPECT_EQ(path.Starts(2).size(), 2u);
  // Any port but the default goes straight to the probe, so the log must stay at two lines.
  BrowserAgentRunner other({.cdpURL = fmt::format("http://127.0.0.1:{}", vorlan::testing::FreeLoopbackPort()), .browserUse = use});
  other.probeTries = 1;
  (void)other.Run(base::Context::Background(), "", "four", {});
  // A start that should not happen has no event to wait for: the log is
  // watched for a while for a third line.
  EXPECT_EQ(path.Starts(3, std::chrono::seconds(2)).size(), 2u);
}

// A managed browser already running on the runner's profile (one the
// DevTools browser tools started, say) is found by the port file in that
// profile and used: nothing is started, and the session goes to its port.
TEST(BrowserRunner, AManagedBrowserAlreadyRunningOnTheProfileIsUsed) {
  // The script is there only as a witness: a start would leave a line in its log.
  WrapperPath path(true);
  testing::HttpServer browser;
  ASSERT_TRUE(browser.Start());
  // Enough for the probe, which looks only at the status. The run's result is ignored because this
  // server offers no real DevTools connection.
  browser.Route("GET", "/json/version").Always(testing::Reply::Json(200, {{"Browser", "x"}}));
  const std::string home = path.Dir() + "/home";
  fs::create_directories(home + "/chrome");
  // The first line holds the port the runner should pick up, the second the browser's DevTools
  // path.
  std::ofstream(home + "/chrome/DevToolsActivePort") << browser.port() << "\n/devtools/browser/x\n";
  auto use = std::make_shared<RecordingBrowserUse>();
  BrowserAgentRunner runner({.browserUse = use, .agentHome = home});
  runner.probeTries = 1;
  runner.probeTimeout = std::chrono::seconds(30);  // only bounds a hang: a refused probe fails at once
  (void)runner.Run(base::Context::Background(), "", "one", {});
  EXPECT_EQ(use->endpoints, std::vector<std::string>{browser.url()});
  // With a cap of 0 the log is read once, without waiting; the run is already over.
  EXPECT_TRUE(path.Starts(1, std::chrono::milliseconds(0)).empty());
}

// The first run uses up the once_flag with a failed start. The second has no managed endpoint, so
// it probes the default port and reports the plain probe error.
TEST(BrowserRunner, AFailedStartIsReportedOnlyByTheRunThatTriedIt) {
  // The directory holds no program, and PATH names nothing else, so the search for Chrome must
  // fail.
  WrapperPath path(false);
  BrowserAgentRunner runner({.cdpURL = kDefaultCDPEndpoint});
  runner.probeTries = 1;
  runner.probePause = std::chrono::milliseconds(0);
  runner.probeTimeout = std::chrono::seconds(30);  // only bounds a hang: a refused probe fails at once
  auto first = runner.Run(base::Context::Background(), "", "one", {});
  ASSERT_TRUE(first.Err);
  EXPECT_THAT(first.Err->Message(), StartsWith("failed to start Chrome with remote debugging: no Chrome found on PATH"));
  auto second = runner.Run(base::Context::Background(), "", "two", {});
  ASSERT_TRUE(second.Err);
  EXPECT_THAT(second.Err->Message(), ::testing::Not(HasSubstr("failed to start Chrome")));
}

// Either display variable with a value is enough for a visible browser; an empty one counts as no
// display.
TEST(BrowserRunner, HeadlessOnlyWithoutADisplay) {
  WrapperPath path(true);
  struct Case {
    std::string display, wayland;
    bool headless;
  } cases[] = {{"", "", true}, {"", "wayland-0", false}, {":1", "", false}};
  for (const Case& c : cases) {
    // Set before both Find and ManagedChromeArgs, so the case's values hold whichever of them
    // reads the environment.
    testing::ScopedEnv env({"DISPLAY=" + c.display, "WAYLAND_DISPLAY=" + c.wayland});
    auto chrome = browseruse::ManagedChrome::Find("/p");
    ASSERT_TRUE(chrome) << chrome.error().Message();
    EXPECT_EQ(chrome->program, path.Dir() + "/chromium");
    const auto args = browseruse::ManagedChromeArgs(*chrome);
    EXPECT_EQ(std::find(args.begin(), args.end(), "--headless=new") != args.end(), c.headless)
        << c.display << "/" << c.wayland;
    // Depends on the user alone: the flag is expected when the tests run as root and in no other
    // case, whatever the display.
    EXPECT_EQ(std::find(args.begin(), args.end(), "--no-sandbox") != args.end(), ::geteuid() == 0);
  }
}

}  // namespace
}  // namespace vorlan::subagentrun
