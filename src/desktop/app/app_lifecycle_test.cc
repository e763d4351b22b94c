/*
 * Runs the desktop application's start-up, shut-down and the pieces around them against throwaway
 * folders, checking results through return values, files, recorded shell events and logs. The
 * login-shell and browser tests start real processes and read back what these wrote or left
 * running. The application tests build an App, usually attach a recording shell, drive the
 * lifecycle hooks, the bridge or the bound-call table, then look at the state. Many tests change
 * the process environment, and the fixture changes the working folder too; both belong to the
 * whole process, so these tests cannot run side by side on threads of one process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/kept.h"
#include "base/process_holders_testing.h"
#include "config/config.h"
#include "desktop/app/app.h"
#include "desktop/app/env_test_support.h"
#include "desktop/app/bindings.h"
#include "desktop/app/envelope.h"
#include "desktop/runtime/fake_runner_test_support.h"
#include "desktop/runtime/lifecycle.h"
#include "desktop/shell/recording_shell.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a missing file shows up in the caller's
// comparison and not as an error here.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first, since opening an output stream does not make them. The stream
// is a temporary that closes at the end of its statement, so the text is written out before the
// mode changes and before a script is run.
void Put(const fs::path& p, std::string_view text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  // Adding keeps the read bits the file was created with; the default option would replace the
  // whole mode.
  if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
}

// A data folder, HOME and working folder of its own; SHELL is /bin/true so
// the start-up hook's capture changes nothing.
class LifecycleFixture : public ::testing::Test {
 protected:
  // The folders come first because current_path fails on one that does not exist. The working
  // folder matters to the tests: a fresh application takes its first workspace from it.
  void SetUp() override {
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "work");
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (base_ / "data").c_str(), 1);
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("SHELL", "/bin/true", 1);
    old_cwd_ = fs::current_path();
    fs::current_path(base_ / "work");
  }
  // Runs before the fixture's members are destroyed, so the process no longer stands inside the
  // temporary folder when tmp_ goes.
  void TearDown() override {
    fs::current_path(old_cwd_);
  }
  // Built with the fixture, before SetUp overwrites these variables. A test that changes others
  // holds a SavedEnv of its own.
  SavedEnv env_{"VORLAN_DESKTOP_DATA_DIR", "HOME", "SHELL", "PATH"};
  testing::TempDir tmp_{"desktop-life"};
  // Initialised from tmp_, so it has to stay declared after it.
  const fs::path base_ = tmp_.Path();
  fs::path old_cwd_;
};

// A blank desktop name and a missing one differ. With appName "Brisk", a desktopName of two spaces
// is rebuilt from the app name as "Brisk Desktop", while no desktopName at all leaves the default
// "Vorlan Desktop". Keys match whatever their case, and unreadable text, a non-object or a wrongly
// typed name gives both defaults.
TEST(VariantRecord, DefaultsAndRepairs) {
  struct Case {
    const char* doc;
    appVariantMetadata want;
  } cases[] = {
      {"", {"Vorlan", "Vorlan Desktop"}},
      {"not json", {"Vorlan", "Vorlan Desktop"}},
      {R"(["appName"])", {"Vorlan", "Vorlan Desktop"}},
      {R"({"appName": 7})", {"Vorlan", "Vorlan Desktop"}},
      {R"({"appName": "Vorlan", "desktopName": ""})", {"Vorlan", "Vorlan Desktop"}},
      {R"({"appName": "Brisk", "desktopName": "  "})", {"Brisk", "Brisk Desktop"}},
      {R"({"appname": "Brisk", "DesktopName": "Brisk Studio"})", {"Brisk", "Brisk Studio"}},
      {R"({"appName": " "})", {"Vorlan", "Vorlan Desktop"}},
      // Decoded over the defaults: a missing desktop name keeps the default.
      {R"({"appName": "Brisk"})", {"Brisk", "Vorlan Desktop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(loadAppVariantMetadata(c.doc), c.want);
  }
}

// The message is matched with surrounding white space ignored and also inside a longer line, as
// the second case shows. "runtime:readyish" must still be logged, so a plain prefix match would
// hide too much.
TEST(LogFilter, OnlyTheRuntimeReadyNoise) {
  EXPECT_TRUE(shouldSuppressShellMessage("  Unknown message from front end: runtime:ready \n"));
  EXPECT_TRUE(shouldSuppressShellMessage(
      "x: process message error: runtime:ready -> Unknown message from front end: runtime:ready (3)"));
  EXPECT_FALSE(shouldSuppressShellMessage("Unknown message from front end: runtime:readyish"));
  EXPECT_FALSE(shouldSuppressShellMessage("window created"));
}

// A null or empty SHELL falls back to /bin/zsh. The shell keeps the path it was given; only the
// flags depend on its name.
TEST(LoginShell, CommandByShell) {
  EXPECT_EQ(loginShellCommand(nullptr), (std::vector<std::string>{"/bin/zsh", "-ilc", "env -0"}));
  EXPECT_EQ(loginShellCommand(""), (std::vector<std::string>{"/bin/zsh", "-ilc", "env -0"}));
  EXPECT_EQ(loginShellCommand("/usr/bin/fish"),
            (std::vector<std::string>{"/usr/bin/fish", "--interactive", "--login", "-c", "env -0"}));
  // A bare name without a slash is recognised as fish too.
  EXPECT_EQ(loginShellCommand("fish")[1], "--interactive");
  EXPECT_EQ(loginShellCommand("/bin/bash"), (std::vector<std::string>{"/bin/bash", "-ilc", "env -0"}));
  // "selfish" ends in "fish" but is another program: the whole last path component has to match,
  // not the end of the text.
  EXPECT_EQ(loginShellCommand("/opt/selfish")[1], "-ilc");
}

// Real bash, zsh and fish, each reading its own login files from a HOME of
// the test's: the login PATH wins, JAVA_HOME already set stays, an unset
// GOPATH is filled, anything else is left alone.
TEST_F(LifecycleFixture, LoginShellsFillTheEnvironmentByTheRules) {
  // These are not among the variables the fixture saves. ZDOTDIR is unset below because zsh reads
  // its login files from there, when it is set, instead of from HOME.
  SavedEnv more{"JAVA_HOME", "GOPATH", "VORLAN_LOGIN_OTHER", "ZDOTDIR"};
  const fs::path home = base_ / "home";
  // Only this file exports VORLAN_LOGIN_OTHER, so the bash pass is the one that shows a variable
  // outside the rules being dropped.
  Put(home / ".bash_profile",
      "export PATH=/login/bash:$PATH JAVA_HOME=/login/java GOPATH=/login/go VORLAN_LOGIN_OTHER=x\n");
  Put(home / ".zprofile", "export PATH=/login/zsh:$PATH JAVA_HOME=/login/java GOPATH=/login/go\n");
  Put(home / ".config/fish/config.fish", "set -gx PATH /login/fish $PATH\nset -gx GOPATH /login/go\n");
  ::unsetenv("ZDOTDIR");
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh", "/usr/bin/fish"}) {
    SCOPED_TRACE(shell);
    // The skip returns from the test body, so a missing shell ends the loop for the shells after
    // it as well.
    if (::access(shell, X_OK) != 0) GTEST_SKIP() << shell << " missing";
    // Copied because the environment's own text may change with the next setenv. It is put back at
    // the end of each pass; otherwise zsh would start with bash's /login/ entry already in PATH
    // and the prefix check could pass without zsh's own file being read.
    const std::string path_before = std::getenv("PATH");
    ::setenv("JAVA_HOME", "/mine/java", 1);
    ::unsetenv("GOPATH");
    ::unsetenv("VORLAN_LOGIN_OTHER");
    auto out = captureLoginShellOutput(loginShellCommand(shell), std::chrono::seconds(20));
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    applyLoginShellEnvironment(*out);
    EXPECT_TRUE(std::string(std::getenv("PATH")).starts_with("/login/")) << std::getenv("PATH");
    EXPECT_STREQ(std::getenv("JAVA_HOME"), "/mine/java");
    EXPECT_STREQ(std::getenv("GOPATH"), "/login/go");
    EXPECT_EQ(std::getenv("VORLAN_LOGIN_OTHER"), nullptr);
    ::setenv("PATH", path_before.c_str(), 1);
  }
}

// An entry without "=" is passed over, and a value runs from the first "=" on, so CARGO_HOME
// becomes "/c=d". A variable set to empty text counts as unset and is filled, while the non-empty
// RBENV_ROOT stays.
TEST(LoginShell, EntriesWithoutEqualsAndEmptyValuesFollowTheRules) {
  SavedEnv saved{"PATH", "CARGO_HOME", "RBENV_ROOT"};
  ::setenv("CARGO_HOME", "", 1);
  ::setenv("RBENV_ROOT", "/mine", 1);
  std::string env0 = std::string("garbage\0PATH=/a:/b\0CARGO_HOME=/c=d\0RBENV_ROOT=/theirs\0", 51);
  applyLoginShellEnvironment(env0);
  EXPECT_STREQ(std::getenv("PATH"), "/a:/b");
  EXPECT_STREQ(std::getenv("CARGO_HOME"), "/c=d");
  EXPECT_STREQ(std::getenv("RBENV_ROOT"), "/mine");
}

// A login shell that hangs: the capture gives up after its 5 s, the
// environment is unchanged and the shell's whole process group is gone.
TEST_F(LifecycleFixture, HangingLoginShellChangesNothingAndLeavesNoProcess) {
  const fs::path script = base_ / "hanging-shell";
  const fs::path pid_file = base_ / "pgid";
  // The script writes its own process id, which the test later uses as a group id; that works only
  // if the capture starts the shell as leader of a new group. One sleep runs in the background and
  // one in the foreground, so ending the shell alone would leave processes behind.
  Put(script, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nsleep 60 &\nsleep 60\n", true);
  ::setenv("SHELL", script.c_str(), 1);
  const std::string path_before = std::getenv("PATH");
  auto start = std::chrono::steady_clock::now();
  resolveUserShellEnvironment();
  auto took = std::chrono::steady_clock::now() - start;
  // 100 ms below the 5 s limit, as slack for timer rounding.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  // Far below the shell's own 60 s: the cap only tells a kill from a wait.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(std::getenv("PATH"), path_before);
  // If the script never ran, the text is empty and stoi throws, so the test cannot pass on a shell
  // that failed to start.
  pid_t pgid = std::stoi(Slurp(pid_file));
  // Signal 0 to a negative id sends nothing and only asks whether the group has a member left;
  // ESRCH means none. It is polled because killed processes can stay visible until they are
  // reaped.
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }));
}

// The parent test passes the script's path and the marker to the owner process through these two
// variables.
constexpr const char* kLoginOwnerShellVar = "VORLAN_LOGIN_OWNER_SHELL";
constexpr const char* kLoginMarkerVar = "VORLAN_LOGIN_SHELL_TEST_MARKER";

// The owner of LoginShellOwnerKilled: captures a login shell that never
// ends, on a thread of its own as the desktop does at its start.
TEST(LoginShellOwnerRole, DISABLED_Run) {
  // The DISABLED_ prefix keeps the role out of ordinary runs. If disabled tests are switched on
  // without the variable, it skips instead of blocking forever in pause.
  const char* shell = std::getenv(kLoginOwnerShellVar);
  if (shell == nullptr) GTEST_SKIP() << "a role of LoginShellOwnerKilled";
  // The one-hour limit keeps the capture's own timeout out of the way, so the clean-up seen by the
  // parent comes from the owner's death. The thread is detached because this process is meant to
  // be killed, not to join it.
  std::thread([shell] { (void)captureLoginShellOutput({shell}, std::chrono::hours(1)); }).detach();
  base::testing::ReportOwnerReady();
  ::pause();
}

// The desktop killed with SIGKILL while its login shell hangs: the shell
// goes with it, and what the shell left (in its group, in a new session,
// through a double fork) is ended by the next start.
TEST_F(LifecycleFixture, LoginShellOwnerKilledLeavesNothingPastTheNextStart) {
  const fs::path script = base_ / "daemonizing-shell";
  // The same 650 goes to ExpectRunProcessOwnerKilled below; change both together.
  Put(script, "#!/bin/sh\n" + base::testing::DaemonizingScript(650) + "\n", true);
  const fs::path runtime = base_ / "runtime";
  fs::create_directories(runtime);
  // Without an option this replaces the mode, leaving access to the owner alone, as a runtime
  // directory requires.
  fs::permissions(runtime, fs::perms::owner_all);
  // The process id keeps the marker apart from that of another test process running at the same
  // time.
  const std::string marker = std::to_string(::getpid()) + "-login";
  auto owner = base::testing::StartOwner(
      "LoginShellOwnerRole.DISABLED_Run",
      {{kLoginOwnerShellVar, script.string()}, {kLoginMarkerVar, marker}, {"XDG_RUNTIME_DIR", runtime.string()}});
  base::testing::ExpectRunProcessOwnerKilled(owner, kLoginMarkerVar, marker, 650, runtime.string());
}

TEST_F(LifecycleFixture, BrowserOpenerIsTheFirstOnPathWithTheAddressAlone) {
  const fs::path bin = base_ / "bin";
  const fs::path seen = base_ / "seen";
  // The script writes a temporary file and renames it, so the wait below never sees half a record.
  // It calls /bin/mv by full path because PATH will hold only the test's folder. printf repeats
  // its format for each argument, so every argument ends in "|" and a split address would show as
  // extra bars.
  Put(bin / "x-www-browser", "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" + seen.string() + ".tmp'\n/bin/mv '" +
                                 seen.string() + ".tmp' '" + seen.string() + "'\n",
      true);
  // A second candidate that records nothing: were it chosen over x-www-browser, the file would
  // never appear.
  Put(bin / "www-browser", "#!/bin/sh\nexit 0\n", true);
  // Only the test's folder: the system's own xdg-open would come first.
  ::setenv("PATH", bin.c_str(), 1);
  ASSERT_TRUE(openURLInBrowser("https://example.invalid/a b;c").has_value());
  // The browser runs on its own after the call returns. A wait that runs out needs no check here,
  // since the next comparison then reads empty text and fails.
  vorlan::testing::Eventually([&] { return fs::exists(seen); });
  EXPECT_EQ(Slurp(seen), (bin / "x-www-browser").string() + "|https://example.invalid/a b;c|");
  ::setenv("PATH", (base_ / "nothing").c_str(), 1);
  EXPECT_FALSE(openURLInBrowser("https://example.invalid").has_value());
}

// A runner whose Cancel blocks until released, as a run that will not stop.
class StuckRunner : public RecordingRunner {
 public:
  // A shared future lets several runners wait on one promise and be released together.
  explicit StuckRunner(std::shared_future<void> release) : release_(std::move(release)) {}
  void Cancel() override { release_.wait(); }

 private:
  std::shared_future<void> release_;
};

// The trace is set before the window is attached, so the attachment's four steps head the list.
// The test then plants a detached window, a runtime and a current runner, to give shut-down
// something to clear. Several shut-down steps are conditional: the cron stop needs a held task and
// the analytics close needs a consumer, both of which start-up provides.
TEST_F(LifecycleFixture, StartupThenShutdownRunTheirStepsOnceInOrder) {
  auto app = NewApp({});
  auto sh = std::make_shared<shell::RecordingShell>();
  std::mutex mu;
  std::vector<std::string> steps;
  app->Lifecycle().lifecycleTrace = [&](std::string_view s) {
    std::lock_guard l(mu);
    steps.emplace_back(s);
  };
  app->AttachWindowRuntime(sh, nullptr);
  ASSERT_TRUE(app->Lifecycle().ServiceStartup(base::Context::Background()).has_value());
  EXPECT_TRUE(app->desktopState.loaded);
  ASSERT_TRUE(app->Workflows().CronTaskHeld());
  // The voice input's four window-event listeners, registered with the
  // window, are the only ones.
  auto listeners = [&] { return app->FrontendEventListeners().ListenerCount(); };
  EXPECT_EQ(listeners(), 4u);
  app->Detached().manager->windows["t"] = detachedWindowEntry{nullptr, "t", "t"};
  // It has no sessionPersist, so closing it skips the conversation snapshot and goes straight to
  // Cancel and the cleanup.
  auto plain = std::make_shared<threadRuntime>();
  plain->runner = std::make_shared<RecordingRunner>();
  int cleaned = 0;
  // The count is raised on the runtime's closing thread without a lock. Reading it after
  // ServiceShutdown is sound when that thread finished in time, since shut-down then waited for it
  // under the group's mutex. The failure returned here must not reach shut-down's result.
  plain->cleanup = [&]() -> base::Result<void> {
    ++cleaned;
    return base::Fail("ignored");
  };
  (*app->desktopState.runtimes)["desktop_a"] = plain;
  app->desktopState.runner = plain->runner;
  ASSERT_TRUE(app->Lifecycle().ServiceShutdown().has_value());
  EXPECT_TRUE(app->Window().IsQuitting());
  EXPECT_EQ(listeners(), 0u);
  EXPECT_TRUE(app->Detached().manager->windows.empty());
  EXPECT_TRUE(app->desktopState.runtimes->empty());
  EXPECT_FALSE(app->desktopState.runner);
  EXPECT_EQ(cleaned, 1);
  EXPECT_FALSE(app->Workflows().CronTaskHeld());
  // The whole list is compared, so an added, repeated or moved step fails the test. Parts other
  // than AppLifecycle report here as well: flushMainWindowState, for one, is not traced by
  // ServiceShutdown itself.
  const std::vector<std::string> want = {
      "startMainWindowStateTracking", "reloadQuickPromptHotkey", "registerRealtimeTranscriptionHooks",
      "registerFileDropHooks", "resolveUserShellEnvironment", "ensureStateLoaded", "OrchEnsureDirectories",
      "orchFailInterruptedRuns", "startOrchCronScheduler", "NewDesktopTelemetryConsumer",
      "runStartupUpdateCheck", "startPeriodicUpdateCheck",
      // shut-down
      "MarkQuitting", "stopOnTheGoListener", "stopOrchCronScheduler", "flushMainWindowState",
      "stopMainWindowStateTracking", "stopPeriodicUpdateCheck", "stopAllEnvironmentBuildLogs",
      "StopRealtimeTranscription", "closeSafariAutomationForShutdown", "voiceRealtimeHooks",
      "forgetDetachedWindows", "closeThreadRuntimesForShutdown", "closeTelemetryConsumer"};
  std::lock_guard l(mu);
  EXPECT_EQ(steps, want);
  // Shut-down warned about nothing.
  for (const auto& line : sh->Logs()) EXPECT_EQ(line.message.find("timed out"), std::string::npos);
}

// Shut-down is run without start-up, so no cron task or analytics consumer exists and the wait
// measured is the one for the runtimes.
TEST_F(LifecycleFixture, ShutdownGivesUpOnStuckRuntimesAfterThreeSecondsWithOneWarning) {
  auto app = NewApp({});
  auto sh = std::make_shared<shell::RecordingShell>();
  app->AttachWindowRuntime(sh, nullptr);
  std::promise<void> release;
  // Each runner copies this future, so a closing thread that outlives the shut-down wait still has
  // a valid one to wait on.
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 4; ++i) {
    auto rt = std::make_shared<threadRuntime>();
    rt->runner = std::make_shared<StuckRunner>(released);
    (*app->desktopState.runtimes)["desktop_" + std::to_string(i)] = rt;
  }
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(app->Lifecycle().ServiceShutdown().has_value());
  auto took = std::chrono::steady_clock::now() - start;
  // Lets the detached closing threads finish; they own their runtime and the shared count, so they
  // need nothing from the application.
  release.set_value();
  // The runners were still stuck when shutdown returned (they are released
  // only now); the cap only bounds a limit far longer than three seconds.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(30));
  int warnings = 0;
  // The 4 in the text is the length of the whole list handed to the close step, not a count of
  // those still open: one stuck runtime among four would give the same line.
  for (const auto& line : sh->Logs()) {
    if (line.level == shell::LogLevel::kWarning &&
        line.message == "[desktop-ui] shutdown: timed out closing 4 runtime(s)") {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
}

// Sends the request the window would send, with the application's own token. The status is checked
// with EXPECT because gtest's ASSERT needs a function returning void. The body must be valid JSON,
// as the parse result is dereferenced unchecked.
base::Json BootstrapJSON(App& app) {
  auto mw = APIBridgeMiddleware(app, nullptr);
  ApiRequest r{"POST", "/api/Bootstrap", {{"X-Vorlan-Token", app.apiToken}}, "", shell::Sender::kMainWindow};
  ApiResponse resp;
  mw(r, resp);
  EXPECT_EQ(resp.status, 200) << resp.body;
  return *base::ParseJSON(resp.body);
}

// Three models compete here: the start-up option "  m1 " is trimmed to "m1" and wins over
// "saved-model" in the answer, but must not be written back to the settings file.
TEST_F(LifecycleFixture, BootstrapCarriesTheEffectiveModelAndEmitsItsCallResult) {
  Put(base_ / "data/settings.json", R"({"settings": {"model": "saved-model"}})");
  auto app = NewApp({WithStartupModel("  m1 ")});
  auto sh = std::make_shared<shell::RecordingShell>();
  app->AttachWindowRuntime(sh, nullptr);
  base::Json boot = BootstrapJSON(*app);
  EXPECT_EQ(boot["settings"]["model"], "m1");
  EXPECT_EQ(boot["threads"], base::Json::array());
  ASSERT_TRUE(boot.contains("model_options"));
  EXPECT_EQ(boot["model_options"].size(), desktopModelOptions(nullptr).size()) << "the whole catalogue";
  ASSERT_EQ(boot["workspaces"].size(), 1u);
  EXPECT_EQ(boot["active_workspace_id"], boot["workspaces"][0]["id"]);
  EXPECT_EQ(boot["state"]["working_dir"], (base_ / "work").string());
  EXPECT_EQ(boot["state"]["model"], "m1");
  EXPECT_EQ(boot["pending_launch_config"]["location"], "local");
  // Without this flag the loop would pass when no matching event was emitted at all.
  bool saw = false;
  for (const auto& e : sh->Events()) {
    if (e.name == "shell:call-result" && e.payload["call_id"] == "Bootstrap") {
      saw = true;
      EXPECT_FALSE(e.payload.contains("error"));
      EXPECT_EQ(e.payload["result"]["settings"]["model"], "m1");
      // The record keeps its field order on the way to the window.
      EXPECT_EQ(e.payload["result"].begin().key(), "state");
    }
  }
  EXPECT_TRUE(saw);
  // The saved settings keep their own model.
  EXPECT_NE(Slurp(base_ / "data/settings.json").find("saved-model"), std::string::npos);
}

// A saved model of only spaces counts as none.
TEST_F(LifecycleFixture, BootstrapWithoutFlagOrSavedModelTakesTheConfiguredAgentModel) {
  Put(base_ / "data/settings.json", R"({"settings": {"model": "   "}})");
  // The expected model is read through the same configuration loading, so the test does not depend
  // on which default the configuration holds.
  auto cfg = config::NewConfig();
  (void)cfg->Load();
  auto app = NewApp({});
  base::Json boot = BootstrapJSON(*app);
  EXPECT_EQ(boot["settings"]["model"], base::TrimSpace(cfg->AgentModel()));
  // Keeps the comparison above from passing on two empty texts.
  EXPECT_FALSE(base::TrimSpace(cfg->AgentModel()).empty());
}

TEST_F(LifecycleFixture, FailedBootstrapIsA500AndACallResultWithNullResult) {
  // A folder in the file's place makes the read fail as an error, which a missing file would not
  // do: other tests here start without one.
  fs::create_directories(base_ / "data/settings.json");
  auto app = NewApp({});
  auto sh = std::make_shared<shell::RecordingShell>();
  app->AttachWindowRuntime(sh, nullptr);
  auto mw = APIBridgeMiddleware(*app, nullptr);
  ApiRequest r{"POST", "/api/Bootstrap", {{"X-Vorlan-Token", app->apiToken}}, "", shell::Sender::kMainWindow};
  ApiResponse resp;
  mw(r, resp);
  EXPECT_EQ(resp.status, 500);
  EXPECT_NE(resp.body.find("\"error\":\"read "), std::string::npos) << resp.body;
  auto events = sh->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload["call_id"], "Bootstrap");
  EXPECT_TRUE(events.back().payload["result"].is_null());
  EXPECT_TRUE(events.back().payload.contains("error"));
}

// Reads the state twice. With no runtime for the active thread, blank fields fall back: model " "
// gives "last-model", an empty root gives the workspace's "/w/one". Once "desktop_t" has a
// runtime, its profile supplies the values instead.
TEST(AppStateRecord, EachFieldFromItsSource) {
  auto app = NewApp({});
  std::unique_lock lock(app->desktopState.mu);
  app->desktopState.workspaces = {{"ws_1", "one", "/w/one", 1, 1, false, false}};
  app->desktopState.activeWorkspaceID = "ws_1";
  app->desktopState.activeThreadID = "desktop_t";
  app->desktopState.mode = "auto";
  app->desktopState.model = " ";
  app->desktopState.systemPromptID = "";
  app->desktopState.root = "";
  app->desktopState.lastProfile.Model = "last-model";
  app->desktopState.lastProfile.SystemPromptID = "last-prompt";
  app->desktopState.settings.ReasoningEffort = "high";
  app->desktopState.settings.ExperienceMode = "";
  app->desktopState.lastProfile.ExperienceMode = "workflow";
  app->desktopState.settings.OrchestrationAgentID = " agent ";
  lock.unlock();
  AppState none = app->Boot().State();
  EXPECT_EQ(none.Mode, "auto");
  EXPECT_EQ(none.Model, "last-model");
  EXPECT_EQ(none.SystemPromptID, "last-prompt");
  EXPECT_EQ(none.ReasoningEffort, "high");
  EXPECT_EQ(none.ExperienceMode, "workflow");
  EXPECT_EQ(none.WorkingDir, "/w/one");
  EXPECT_EQ(none.ActiveWorkspaceDir, "/w/one");
  EXPECT_EQ(none.OrchestrationAgentID, "agent");
  EXPECT_EQ(none.LaunchConfig.Location, "local");
  auto rt = std::make_shared<threadRuntime>();
  rt->workspacePath = " /w/tree ";
  rt->profile.Mode = "plan";
  rt->profile.Model = " rt-model ";
  rt->profile.ReasoningEffort = "low";
  rt->profile.LaunchConfig.Location = "worktree";
  rt->profile.LaunchConfig.Branch = "b";
  lock.lock();
  (*app->desktopState.runtimes)["desktop_t"] = rt;
  lock.unlock();
  AppState with = app->Boot().State();
  EXPECT_EQ(with.Mode, "plan");
  EXPECT_EQ(with.Model, "rt-model");
  // The runtime's prompt is empty and stays so: with a runtime present there is no fallback to
  // "last-prompt". The agent id is likewise empty although the settings hold one.
  EXPECT_EQ(with.SystemPromptID, "");
  EXPECT_EQ(with.ReasoningEffort, "low");
  EXPECT_EQ(with.WorkingDir, "/w/tree");
  EXPECT_EQ(with.OrchestrationAgentID, "");
  EXPECT_EQ(with.LaunchConfig.Location, "worktree");
  // The active workspace's folder does not follow the runtime, whose own tree "/w/tree" only
  // changes WorkingDir.
  EXPECT_EQ(with.ActiveWorkspaceDir, "/w/one");
}

// Argument numbers in the errors count from 1, and the first bad argument decides the text:
// ListThreads with 2.5 reports argument 2 although the third is absent.
TEST_F(LifecycleFixture, BoundServiceCallsByNameWithPositionalArguments) {
  auto app = NewApp({});
  auto table = serviceBindings(*app);
  struct Case {
    const char* name;
    base::Json args;
    const char* want;  // the result as JSON, or "error: <text>"
  } cases[] = {
      {"GetAppVersion", base::Json::array(), R"("0.0.15")"},
      {"GetMicrophonePermissionStatus", base::Json::array(), R"("unavailable")"},
      {"CheckAccessibilityPermission", base::Json::array(), "true"},
      {"RequestNotificationPermission", base::Json::array(), "false"},
      {"IsQuitting", base::Json::array(), "false"},
      {"LogFromFrontend", base::Json{"warn", "hello"}, "null"},
      {"LogFromFrontend", base::Json{"warn", 7}, "error: LogFromFrontend: argument 2 must be a text"},
      {"ListThreads", base::Json{"ws_1", 30, 0}, "[]"},
      {"ListThreads", base::Json{"ws_1", 2.5}, "error: ListThreads: argument 2 must be a whole number"},
      {"SetAppActive", base::Json{false}, "null"},
      {"SetAppActive", base::Json{"no"}, "error: SetAppActive: argument 1 must be a boolean"},
      {"StartupWindowThemes", base::Json::array(), R"([0,""])"},
      {"Nope", base::Json::array(), "error: unknown bound operation: Nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = callBound(table, c.name, c.args);
    std::string text = got ? got->dump() : "error: " + got.error().Message();
    EXPECT_EQ(text, c.want);
  }
  // Left by the accepted SetAppActive(false); the later call with "no" was refused and changed
  // nothing.
  EXPECT_FALSE(app->Attention().AppActive());
  auto models = callBound(table, "GetAvailableModels", base::Json::array());
  ASSERT_TRUE(models.has_value());
  // Ordered JSON compared as text makes the order of each model's fields part of the check.
  base::OrderedJson want = base::OrderedJson::array();
  for (const auto& m : desktopModelOptions(nullptr)) want.push_back(ToJSON(m));
  EXPECT_EQ(models->dump(), want.dump());
  auto state = callBound(table, "State", base::Json::array());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->begin().key(), "working_dir");
}

// The quit asked for before a shell exists is not replayed when one is attached, so only the
// second call is counted.
TEST(Quitting, QuitApplicationMarksQuittingAndEndsTheShellOnce) {
  auto app = NewApp({});
  app->Lifecycle().quitApplication();  // no shell yet: only the flag
  EXPECT_TRUE(app->Window().IsQuitting());
  auto sh = std::make_shared<shell::RecordingShell>();
  app->AttachWindowRuntime(sh, nullptr);
  app->Lifecycle().quitApplication();
  EXPECT_EQ(sh->Quits(), 1);
}

}  // namespace
}  // namespace vorlan::desktop::app
