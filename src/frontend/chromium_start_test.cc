// The first start, the account and the update-check window in Debian's
// chromium (testdata/scenarios_start.mjs) against the real application:
// the welcome with a typed key and a chosen project, a browser sign-in
// cancelled, failed, completed and signed out again against a sign-in page
// the scenario plays, and the update window's check and install against a
// loopback account service.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "frontend/chromium_fixture_test_support.h"
#include "http/transport/transport.h"

namespace vorlan::frontend {
namespace {

using namespace chromiumtest;
using testing::Reply;

constexpr const char* kNoRunScript = R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})";

// Whether any log line of the application holds text.
bool LoggedAnywhere(const HostShell& shell, const std::string& text) {
  for (const auto& line : shell.Logs()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The routes the page called, and its bound calls as "call <name>".
std::vector<std::string> CallPaths(const TestHost& host) {
  const std::string bound = "/__vorlan/call/";
  std::vector<std::string> out;
  for (const auto& c : host.Calls()) {
    out.push_back(c.path.starts_with(bound) ? "call " + c.path.substr(bound.size()) : c.path);
  }
  return out;
}

bool Has(const std::vector<std::string>& list, const std::string& want) {
  return std::find(list.begin(), list.end(), want) != list.end();
}

TEST_F(FrontendChromium, AFirstStartWelcomesTakesAMaskedKeyAndOnlyTheChosenProject) {
  fs::remove(base_ / "data/settings.json");
  fs::remove(home_ / ".vorlan/auth.json");
  StartGateway(kNoRunScript);
  // As the desktop program does: the folder it starts in is no project.
  prepare_ = [](desktop::app::App& a) { a.desktopState.addWorkingFolderOnFirstLoad = false; };
  StartProgram();
  base::Json r = Drive("welcome");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["mainBefore"], 0) << r.dump(2);
  EXPECT_EQ(r["projectBefore"], "No project open yet");
  EXPECT_EQ(r["status"], "Ready");
  EXPECT_EQ(r["account"], "Not signed in");
  // The address in force, and where it comes from.
  EXPECT_EQ(r["address"], gateway_->BaseURL());
  EXPECT_EQ(r["addressSource"], "from the environment");
  EXPECT_EQ(r["keyType"], "password");
  EXPECT_EQ(r["keySource"], "not set");
  // The key is saved where sign-in keeps its token, the field is emptied,
  // and neither the page nor a log line holds it.
  EXPECT_EQ(r["keyAfter"], "");
  EXPECT_EQ(r["keySourceAfter"], "set");
  EXPECT_EQ(r["secretShown"], false);
  EXPECT_EQ(r["secretShownAfter"], false);
  auto saved = base::Json::parse(Slurp(home_ / ".vorlan/auth.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << Slurp(home_ / ".vorlan/auth.json");
  EXPECT_EQ(saved.value("token", ""), "sk-vorlan-typed-SECRET-4711");
  EXPECT_EQ(fs::status(home_ / ".vorlan/auth.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(LoggedAnywhere(*program_->shell, "SECRET")) << ::testing::PrintToString(program_->shell->Logs());
  // Only the folder the user chose is a project; the welcome is over for
  // good, also after the page starts again.
  EXPECT_EQ(program_->shell->FolderDialogs(), 1);
  EXPECT_EQ(r["projects"], base::Json::array({"fixture"})) << r.dump(2);
  EXPECT_EQ(r["welcomeAfter"], 0);
  EXPECT_EQ(r["welcomeOnReload"], 0);
  EXPECT_FALSE(program_->app->Onboarding().NeedsOnboarding());
  auto settings = base::Json::parse(Slurp(base_ / "data/settings.json"), nullptr, false);
  EXPECT_EQ(settings["settings"].value("onboarding_completed", false), true) << settings.dump(2);
  EXPECT_TRUE(Has(CallPaths(*program_->host), "/api/CompleteOnboarding"));
  EXPECT_TRUE(Has(CallPaths(*program_->host), "call NeedsOnboarding"));
}

TEST_F(FrontendChromium, SignInShowsItsAddressCancelsFailsSucceedsAndSignsOut) {
  fs::remove(home_ / ".vorlan/auth.json");
  StartGateway(kNoRunScript);
  // A browser that shows nothing: the address is only noted. The fourth
  // cannot be opened at all. Set before the program serves anything: the
  // routes' threads read it.
  auto opened = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  prepare_ = [opened, mu](desktop::app::App& app) {
    app.openBrowser = [opened, mu](const std::string& url) -> base::Result<void> {
      std::lock_guard lock(*mu);
      opened->push_back(url);
      if (opened->size() == 4) return base::Fail("exec: \"xdg-open\": executable file not found in $PATH");
      return base::Ok();
    };
  };
  StartProgram();
  base::Json r = Drive("signIn");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["before"], "Not signed in");
  // Waiting: the address the browser was given, to copy, and Cancel.
  EXPECT_EQ(r["waiting"], "Waiting for you to sign in in your browser…");
  {
    std::lock_guard lock(*mu);
    ASSERT_EQ(opened->size(), 4u);
    EXPECT_EQ(r["firstURL"], (*opened)[0]);
    EXPECT_TRUE((*opened)[0].starts_with(account_.url() + "/cli/login?redirect_uri=")) << (*opened)[0];
  }
  EXPECT_EQ(r["copied"], true);
  // Cancelled: back to Sign in with no error, and its callback address
  // answers no more.
  EXPECT_EQ(r["afterCancel"], base::Json::parse(R"({"state": "Not signed in", "errors": 0})")) << r.dump(2);
  EXPECT_EQ(r["cancelledRefused"], true);
  // A callback without the user's id: the sign-in page says so and so
  // does the window.
  EXPECT_EQ(r["missingUserStatus"], 200);
  EXPECT_EQ(r["missingUserError"], "Login callback missing required token or user id.");
  // Signed in: the user and the team; no token in the page or the log.
  EXPECT_EQ(r["goodStatus"], 200);
  EXPECT_EQ(r["team"], "Team: Team Nine");
  EXPECT_EQ(r["tokenShown"], false);
  EXPECT_FALSE(LoggedAnywhere(*program_->shell, "SECRET")) << ::testing::PrintToString(program_->shell->Logs());
  // Signed out: the credentials went (the pane's key below made a new file).
  EXPECT_EQ(r["afterSignOut"], base::Json::parse(R"({"errors": 0, "signIn": 1})")) << r.dump(2);
  EXPECT_TRUE(Has(CallPaths(*program_->host), "call Logout"));
  EXPECT_TRUE(Has(CallPaths(*program_->host), "call CancelLogin"));
  // A browser that cannot be opened: the launcher's error, and Sign in
  // again. (That sign-in started at all shows the credentials were gone: with
  // a token left it would have answered signed in.)
  EXPECT_EQ(r["noBrowserError"], "Failed to open browser: exec: \"xdg-open\": executable file not found in $PATH");
  EXPECT_EQ(r["noBrowserButton"], 1);
  // The settings pane's key: masked, emptied once saved, kept owner-only.
  EXPECT_EQ(r["settingsKeyType"], "password");
  EXPECT_EQ(r["settingsKeyAfter"], "");
  EXPECT_EQ(r["settingsKeyShown"], false);
  auto saved = base::Json::parse(Slurp(home_ / ".vorlan/auth.json"), nullptr, false);
  EXPECT_EQ(saved.is_object() ? saved.value("token", "") : "", "sk-settings-SECRET-0815");
}

TEST_F(FrontendChromium, TheUpdateWindowChecksAgainAfterAFailureAndStagesTheOfferedUpdate) {
  StartGateway(kNoRunScript);
  // The account service: the first check fails, the second offers 0.0.16;
  // the first download is missing, the second is the archive.
  const fs::path zipsrc = base_ / "zipsrc";
  Spit(zipsrc / "pkg/vorlan", "#!/bin/sh\necho new\n");
  int zipped = -1;
  Sh("cd " + Quote(zipsrc.string()) + " && zip -qr " + Quote((base_ / "update.zip").string()) + " .", &zipped);
  ASSERT_EQ(zipped, 0) << "zip is missing";
  const std::string archive = Slurp(base_ / "update.zip");
  // Downloads come over https only, from a host the system's roots (and
  // here the test's own) vouch for.
  testing::HttpServer downloads(testing::HttpServer::Options{.tls = true});
  ASSERT_TRUE(downloads.Start().has_value());
  http::transport::SetExtraRootCAs(downloads.ca_pem());
  account_.Route("GET", "/desktop/latest").Push(Reply::Text(503, "maintenance"));
  account_.Route("GET", "/desktop/latest")
      .Push(Reply::Json(200, {{"latest", "0.0.16"}, {"should_update", true}, {"download_url", downloads.url() + "/d/vorlan.zip"}}));
  downloads.Route("GET", "/d/vorlan.zip").Push(Reply::Text(404, "gone"));
  // The second download is held until the scenario has seen the window
  // install: a quick one would otherwise end before the first render of it.
  testing::Gate gate;
  downloads.Route("GET", "/d/vorlan.zip")
      .Push(Reply().WithBody(archive).WithHeader("Content-Type", "application/zip").After(gate));
  account_.Route("GET", "/open-gate").Handle([gate](const testing::Request&) mutable {
    gate.Open();
    return Reply::Text(200, "open");
  });
  Save("VORLAN_TEST_UPDATE_GATE", account_.url() + "/open-gate");
  const fs::path exe = base_ / "install/vorlan";
  Spit(exe, "#!/bin/sh\necho old\n");
  prepare_ = [exe](desktop::app::App& app) {
    app.Updates().executablePath = [exe]() -> base::Result<std::string> { return exe.string(); };
  };
  StartProgram();
  base::Json r = Drive("updateCheck");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  // The window shows the update check only.
  EXPECT_EQ(r["mainParts"], 0) << r.dump(2);
  EXPECT_EQ(r["failed"], "Could not check for updates: update check failed: update check failed with status 503");
  EXPECT_EQ(r["available"], "Vorlan 0.0.16 is available. You have 0.0.15.");
  EXPECT_EQ(r["installError"], "The update failed: download failed with status 404");
  EXPECT_EQ(r["installed"], "Vorlan 0.0.16 is downloaded.");
  EXPECT_EQ(r["installedMessage"], "Update staged. Please restart the application to apply it.");
  // The application's progress reached the page, in order, ending staged.
  ASSERT_FALSE(r["phases"].empty()) << r.dump(2);
  EXPECT_EQ(r["phases"].front(), "downloading") << r.dump(2);
  EXPECT_EQ(r["phases"].back(), "complete") << r.dump(2);
  EXPECT_EQ(r["barShown"], true);
  EXPECT_EQ(r["progressWhileHeld"], "Starting the download…");
  EXPECT_EQ(r["gateOpened"], 200);
  // The update window never fetches the terminal emulator.
  EXPECT_EQ(r["emulatorFetched"], false) << r.dump(2);
  // Checked twice, downloaded twice; the running executable is untouched
  // until a restart.
  int checks = 0, fetched = 0;
  for (const auto& q : account_.Requests()) checks += q.path == "/desktop/latest";
  for (const auto& q : downloads.Requests()) fetched += q.path == "/d/vorlan.zip";
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(fetched, 2);
  EXPECT_EQ(Slurp(exe), "#!/bin/sh\necho old\n");
}

}  // namespace
}  // namespace vorlan::frontend
