/*
 * Checks branch, token and worktree naming, the git queries behind the base branch list, and the
 * launch options an App returns for a workspace. The naming tests call plain functions, while the
 * git tests run real git commands in temporary repositories. The two fixtures stack:
 * LaunchRepoTest builds a repository with two bare remotes, and LaunchOptionsTest adds a loopback
 * HTTP server, a configuration that points at it, a recording shell and the App. A test first sets
 * the sign-in and the server's routes, then calls GetLaunchOptions and compares the returned
 * value, the requests the server saw or the events the shell recorded.
 */
#include "desktop/records/launch.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>

#include "agent/agent_test_home.h"
#include "base/context.h"
#include "base/subprocess.h"
#include "config/config.h"
#include "desktop/app/app.h"
#include "desktop/app/git_test_support.h"
#include "desktop/shell/recording_shell.h"
#include "testing/http_server.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

// The casts matter because std::islower and std::isdigit are undefined for a negative char. An
// empty string passes, so callers check the length separately.
bool TokenChars(const std::string& s) {
  for (char c : s) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)))) return false;
  }
  return true;
}

TEST(LaunchNamesTest, BranchSlugs) {
  struct Case {
    std::string prompt;
    std::string slug;
  };
  // Sixty letters with no dash show the hard cut: 48 characters remain.
  const std::string sixty(60, 'a');
  // A cut at 48 would leave 30 b's, a dash and 17 c's. The expected slug ends before the dash at
  // index 30, so the half word is dropped. In the last case of the table the dash sits at index
  // 10, and there the plain cut is kept: 10 + 1 + 37 = 48.
  const std::string dash_at_30 = std::string(30, 'b') + "-" + std::string(29, 'c');
  const std::vector<Case> cases = {
      {"Fix the login bug!", "fix-the-login-bug"},
      {"Fix: the_login/bug!!", "fix-the-login-bug"},
      {"", "task"},
      {"?!.,", "task"},
      {"  --a   b\\c--  ", "a-b-c"},
      {"Grüße an ärger", "gre-an-rger"},  // letters outside a-z are dropped without a separator
      {sixty, std::string(48, 'a')},
      {dash_at_30, std::string(30, 'b')},
      {std::string(10, 'x') + "-" + std::string(50, 'y'), std::string(10, 'x') + "-" + std::string(37, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopBranchSlug(c.prompt), c.slug) << c.prompt;

  std::string branch = desktopGenerateBranchName("Fix the login bug!");
  // The last six characters are random, so the test pins the total length, the fixed prefix and
  // the alphabet of the tail instead of a whole name.
  ASSERT_EQ(branch.size(), std::string("vorlan/fix-the-login-bug-").size() + 6);
  EXPECT_EQ(branch.rfind("vorlan/fix-the-login-bug-", 0), 0u);
  EXPECT_TRUE(TokenChars(branch.substr(branch.size() - 6)));
}

TEST(LaunchNamesTest, TokensAndFolderSafeBranches) {
  // A zero or negative count gives an empty token, not an error.
  EXPECT_EQ(desktopRandomToken(0), "");
  EXPECT_EQ(desktopRandomToken(-3), "");
  auto t = desktopRandomToken(40);
  EXPECT_EQ(t.size(), 40u);
  EXPECT_TRUE(TokenChars(t));
  EXPECT_EQ(sanitizeBranchForWorktree(" vorlan/fix:x\\y "), "vorlan-fix-x-y");
  // A blank branch falls back to "task-" and a generated tail: 5 + 10 = 15 characters.
  auto blank = sanitizeBranchForWorktree("  ");
  EXPECT_EQ(blank.rfind("task-", 0), 0u);
  EXPECT_EQ(blank.size(), 15u);
  // The trimmed first argument wins, and the second is used only when the first is blank.
  EXPECT_EQ(desktopRemoteGitRef(" base ", "b"), "base");
  EXPECT_EQ(desktopRemoteGitRef("  ", " b "), "b");
}

TEST(LaunchNamesTest, WorktreeNamesAvoidRegisteredOnes) {
  agent::FakeHome home;
  const std::string repo = home.Workspace();
  // With no repository folder there is nothing to collide with, so the plain name comes back.
  EXPECT_EQ(uniqueDesktopWorktreeName("", "vorlan/fix-x"), "desktop-vorlan-fix-x");
  EXPECT_EQ(uniqueDesktopWorktreeName(repo, "vorlan/fix-x"), "desktop-vorlan-fix-x");
  // A bare folder under .git/worktrees is enough to make a name count as taken, without running
  // git.
  fs::create_directories(repo + "/.git/worktrees/desktop-vorlan-fix-x");
  EXPECT_EQ(uniqueDesktopWorktreeName(repo, "vorlan/fix-x"), "desktop-vorlan-fix-x-2");
  fs::create_directories(repo + "/.git/worktrees/desktop-vorlan-fix-x-2");
  // The temporary stream closes at the end of this statement, so the file exists before the next
  // call. The plain name, -2 and -3 are now taken, which leaves -4.
  std::ofstream(repo + "/.git/worktrees/desktop-vorlan-fix-x-3") << "a file counts too";
  EXPECT_EQ(uniqueDesktopWorktreeName(repo, "vorlan/fix-x"), "desktop-vorlan-fix-x-4");
  auto blank = uniqueDesktopWorktreeName(repo, " ");
  EXPECT_EQ(blank.rfind("desktop-task-", 0), 0u);
  // The blank branch goes through the same "task-" fallback as above, with "desktop-" put in front
  // of it.
  EXPECT_EQ(blank.size(), std::string("desktop-task-").size() + 10);
}

TEST(LaunchGitTest, RemoteBranchOutput) {
  EXPECT_TRUE(gitRemoteBranchesFromOutput("  \n").empty());
  // Both HEAD entries are dropped, "origin/" is cut off while "up/" stays, the second origin/main
  // collapses into the first, and the rest is sorted.
  EXPECT_EQ(gitRemoteBranchesFromOutput("origin/HEAD\norigin/main\n up/feat \norigin/a\n\norigin/main\nup/HEAD"),
            (std::vector<std::string>{"a", "main", "up/feat"}));
  // A blank folder and one that does not exist both give an empty string, so callers see no output
  // instead of an error.
  EXPECT_EQ(runGitOutput("  ", {"status"}), "");
  EXPECT_EQ(runGitOutput("/nonexistent-folder-for-git", {"status"}), "");
}

// A repository on main with a bare "origin" (default branch main, a second
// branch) and a second remote "up" holding "feat".
class LaunchRepoTest : public ::testing::Test {
 protected:
  // The order counts. The commit must exist before the bare clones so that they carry main, and
  // the fetch must come before set-head, which needs the remote-tracking ref of origin's main.
  // Naming the branch in init keeps the test independent of the user's git configuration.
  void SetUp() override {
    root_ = home_.Workspace() + "/repo";
    fs::create_directories(root_);
    TestGit(root_, {"init", "-q", "-b", "main"});
    std::ofstream(root_ + "/a.txt") << "a\n";
    TestGit(root_, {"add", "a.txt"});
    TestGit(root_, {"commit", "-qm", "init"});
    const std::string origin = home_.Workspace() + "/origin.git";
    const std::string up = home_.Workspace() + "/up.git";
    TestGit(home_.Workspace(), {"clone", "-q", "--bare", root_, origin});
    TestGit(home_.Workspace(), {"clone", "-q", "--bare", root_, up});
    // This branch is made inside the bare repository, so root_ learns of it only through the later
    // fetch.
    TestGit(up, {"branch", "feat"});
    TestGit(root_, {"remote", "add", "origin", origin});
    TestGit(root_, {"remote", "add", "up", up});
    TestGit(root_, {"branch", "zeta"});
    TestGit(root_, {"push", "-q", "origin", "zeta"});
    TestGit(root_, {"fetch", "-q", "--all"});
    TestGit(root_, {"remote", "set-head", "origin", "main"});
  }
  agent::FakeHome home_;
  std::string root_;
};

TEST_F(LaunchRepoTest, BaseBranchesInOrderWithoutASecondMain) {
  auto s = gitBaseBranchSuggestions(root_);
  // The remote branches come first, origin's without their prefix, followed by the fixed
  // fallbacks. The fallback "main" is left out because it is already listed.
  EXPECT_EQ(s.branches, (std::vector<std::string>{"main", "up/feat", "up/main", "zeta", "origin/main", "origin/master",
                                                  "master", "develop"}));
  EXPECT_EQ(s.defaultBranch, "main");
  // Outside a repository only the fixed fallbacks remain, and the first of them becomes the
  // default.
  auto none = gitBaseBranchSuggestions(home_.Dir() + "/not-a-repo");
  EXPECT_EQ(none.branches, (std::vector<std::string>{"origin/main", "origin/master", "main", "master", "develop"}));
  EXPECT_EQ(none.defaultBranch, "origin/main");
  auto remotes = desktopGitRemotes(root_);
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_EQ(remotes[0], home_.Workspace() + "/origin.git");
  EXPECT_EQ(remotes[1], home_.Workspace() + "/up.git");
}

// The application with the account service on a loopback server.
class LaunchOptionsTest : public LaunchRepoTest {
 protected:
  // The server starts before the configuration is written because its URL goes into that file, and
  // both precede the App. The lock is held while the workspace entry is filled in and is released
  // when the method returns.
  void SetUp() override {
    LaunchRepoTest::SetUp();
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (home_.Dir() + "/data").c_str(), 1);
    ASSERT_TRUE(server_.Start().has_value());
    home_.ConfigToml("[api]\nbase_url = \"" + server_.url() + "\"\n");
    shell_ = std::make_shared<shell::RecordingShell>();
    app_ = NewApp({});
    app_->AttachWindowRuntime(shell_, nullptr);
    ASSERT_TRUE(app_->desktopState.ensureLoaded().has_value());
    std::unique_lock lock(app_->desktopState.mu);
    app_->desktopState.workspaces.push_back(WorkspaceEntry{});
    app_->desktopState.workspaces.back().ID = "ws_repo";
    // The spaces around the path make each test using this workspace depend on the path being
    // trimmed.
    app_->desktopState.workspaces.back().Path = " " + root_ + " ";
    app_->desktopState.activeWorkspaceID = "ws_repo";
  }
  void TearDown() override {
    // The App is destroyed while the data folder variable is still set.
    app_.reset();
    ::unsetenv("VORLAN_DESKTOP_DATA_DIR");
  }
  // SetUp does not call this, so a test starts signed out unless it asks otherwise.
  void SignIn() { home_.AuthJSON(R"({"token": "tok-1", "team_slug": "acme", "user_id": "u1"})"); }
  void DetectByRemote() {
    server_.Route("GET", "/cli/projects/detect")
        .Always(testing::Reply::Json(200, base::ParseJSON(R"([{"id":"p1","name":"web","teamSlug":"acme"}])").value()));
  }
  // The path is built from the team and project name that DetectByRemote answers with, so the two
  // helpers belong together.
  void Images(const std::string& tags_json) {
    server_.Route("GET", "/team/acme/projects/web/images")
        .Always(testing::Reply::Json(200, base::ParseJSON(tags_json).value()));
  }
  // Keeps just the value and the default mark, so one comparison covers the order and the chosen
  // default.
  std::vector<std::pair<std::string, bool>> Envs(const DesktopLaunchOptions& o) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& e : o.RemoteEnvironmentOptions) out.emplace_back(e.Value, e.Default);
    return out;
  }
  testing::HttpServer server_;
  std::shared_ptr<shell::RecordingShell> shell_;
  std::unique_ptr<App> app_;
};

TEST_F(LaunchOptionsTest, SignedOutGivesTheBranchFieldsOnly) {
  // An empty id stands for the active workspace, ws_repo, whose repository has main as its default
  // branch.
  auto got = app_->Runtimes().GetLaunchOptions("");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->DefaultBaseBranch, "main");
  EXPECT_FALSE((*got)->RemoteAvailable);
  EXPECT_TRUE((*got)->RemoteEnvironmentOptions.empty());
  // Without a sign-in the service is not contacted at all.
  EXPECT_TRUE(server_.Requests().empty());
  auto events = shell_->Events();
  ASSERT_FALSE(events.empty());
  // The result is also sent to the shell as an event, with the method's name as its call id.
  EXPECT_EQ(events.back().payload["call_id"], "GetLaunchOptions");
  EXPECT_EQ(events.back().payload["result"]["default_base_branch"], "main");
  EXPECT_FALSE(events.back().payload.contains("error"));

  auto unknown = app_->Runtimes().GetLaunchOptions("ws_nope");
  ASSERT_TRUE(unknown.has_value() && unknown->has_value());
  EXPECT_TRUE((*unknown)->BaseBranchOptions.empty());
  // Fields without a value are left out of the JSON, and only the availability flag is written
  // even when false.
  EXPECT_EQ(ToJSON(**unknown).dump(), R"({"remote_available":false})");
}

TEST_F(LaunchOptionsTest, ADetectedProjectListsItsImagesSortedWithTheUbuntuDefault) {
  SignIn();
  DetectByRemote();
  // The padded " zed " must come back trimmed, the blank tag must vanish, and "alpha" must sort
  // ahead of "zed" although it is sent later.
  Images(R"([{"id":"2","tag":" zed "},{"id":"1","tag":"alpha"},{"id":"3","tag":"  "}])");
  auto got = app_->Runtimes().GetLaunchOptions("ws_repo");
  ASSERT_TRUE(got && got->has_value());
  const auto& o = **got;
  EXPECT_TRUE(o.RemoteAvailable);
  EXPECT_EQ(o.DetectedProjectID, "p1");
  EXPECT_EQ(o.DetectedProjectName, "web");
  EXPECT_EQ(o.DetectedProjectTeamSlug, "acme");
  EXPECT_EQ(Envs(o), (std::vector<std::pair<std::string, bool>>{{"@quon/ubuntu", true},
                                                                {"@quon/ubuntu-browser", false},
                                                                {"@quon/ubuntu-desktop", false},
                                                                {"@quon/ubuntu-vscode", false},
                                                                {"alpha", false},
                                                                {"zed", false}}));
  // Index 4 is the first entry after the four built-in images, so it is the project's own "alpha".
  EXPECT_EQ(o.RemoteEnvironmentOptions[4].Category, "custom");
  EXPECT_EQ(o.RemoteEnvironmentOptions[0].Label, "Ubuntu");
  // The detection asked with both remotes.
  auto reqs = server_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs[0].target.find("remote="), std::string::npos);
}

TEST_F(LaunchOptionsTest, TheRepositoryDefaultAndAFailedListing) {
  SignIn();
  DetectByRemote();
  Images(R"([{"id":"1","tag":"alpha"}])");
  home_.Write(root_ + "/.vorlan/defaults.json", R"({"defaultEnvironment": "alpha"})");
  auto got = app_->Runtimes().GetLaunchOptions("ws_repo");
  ASSERT_TRUE(got && got->has_value());
  // The repository's defaults file moves the default mark from the Ubuntu entry at the front to
  // "alpha" at the back.
  EXPECT_EQ(Envs(**got).back(), (std::pair<std::string, bool>{"alpha", true}));
  EXPECT_FALSE(Envs(**got).front().second);

  testing::HttpServer failing;
  ASSERT_TRUE(failing.Start().has_value());
  // The same App is used again, so this also shows that the rewritten configuration file is read
  // at the next call.
  home_.ConfigToml("[api]\nbase_url = \"" + failing.url() + "\"\n");
  failing.Route("GET", "/cli/projects/detect")
      .Always(testing::Reply::Json(200, base::ParseJSON(R"([{"id":"p1","name":"web","teamSlug":"acme"}])").value()));
  failing.Route("GET", "/team/acme/projects/web/images").Always(testing::Reply::Text(500, "down"));
  auto bad = app_->Runtimes().GetLaunchOptions("ws_repo");
  ASSERT_TRUE(bad && bad->has_value());
  // A failed listing does not fail the call. The reply's text ends up in the error field, and the
  // four built-in images are still offered. None of them is marked, since the defaults file still
  // names "alpha", which could not be listed.
  EXPECT_FALSE((*bad)->RemoteEnvironmentError.empty());
  EXPECT_NE((*bad)->RemoteEnvironmentError.find("down"), std::string::npos);
  EXPECT_EQ((*bad)->RemoteEnvironmentOptions.size(), 4u);
  for (const auto& e : (*bad)->RemoteEnvironmentOptions) EXPECT_FALSE(e.Default);
}

TEST_F(LaunchOptionsTest, DetectionFallsBackToTheFolderPath) {
  SignIn();
  // The replies are used up in order: the first detection request finds no project, the second
  // finds p9.
  server_.Route("GET", "/cli/projects/detect")
      .Push(testing::Reply::Json(200, base::ParseJSON("[]").value()))
      .Push(testing::Reply::Json(200, base::ParseJSON(R"([{"id":"p9","name":"api","teamSlug":"other"}])").value()));
  auto cfg = home_.Load();
  auto info = detectDesktopProject(root_, cfg.get(), nullptr, "tok");
  EXPECT_TRUE(info.ProjectID.empty());  // no team: the service is not asked
  EXPECT_TRUE(server_.Requests().empty());

  DesktopAuthStatus status;
  status.TeamSlug = "acme";
  info = detectDesktopProject(root_, cfg.get(), &status, "tok");
  EXPECT_EQ(info.ProjectID, "p9");
  EXPECT_EQ(info.ProjectName, "api");
  EXPECT_EQ(info.TeamSlug, "acme");  // the sign-in's team came first
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Two requests in total means one per attempt, not one per remote, and the second attempt still
  // carries a remote parameter.
  EXPECT_NE(reqs[1].target.find("remote="), std::string::npos);
}

}  // namespace
}  // namespace vorlan::desktop::app
