#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/subprocess.h"
#include "desktop/records/pages.h"
#include "desktop/app/settings_test_support.h"
#include "lsp/lsp.h"
#include "lsp/mason.h"
#include "testing/command.h"

namespace vorlan::desktop::app {
namespace {

using namespace std::chrono_literals;

// A manager with scripted status rows that records what the page asks.
class LSPPageManager : public lsp::Manager {
 public:
  // Notes whether the context carries a deadline, which is how a test sees that restartLimit was
  // applied. It fails every time, so a save that still succeeds proves that the start's error is
  // dropped.
  base::Result<void> Start(const base::Context& ctx) override {
    Note(ctx.Deadline() ? "Start(deadline)" : "Start");
    return base::Fail("start failed");
  }
  base::Result<void> EnsureStarted(const base::Context&) override { return base::Ok(); }
  void UpdateRepoConfig(lsp::RepoConfigPtr config) override {
    std::lock_guard l(mu_);
    calls_.push_back("UpdateRepoConfig");
    config_ = std::move(config);
  }
  void UpdateRoot(std::string) override {}
  std::string Root() const override { return ""; }
  std::vector<lsp::ClientStatus> Status() const override { return statuses; }
  // The count of 3 belongs to this manager alone, so seeing it on the page shows that the manager
  // answered and not a stand-alone installer.
  lsp::MasonRegistryDescription MasonRegistryInfo() const override { return {"reg", "https://r.invalid", "", true, 3}; }
  base::Result<void> InstallMasonPackage(const base::Context&, const std::string& name) override {
    Note("InstallMasonPackage " + name);
    return base::Ok();
  }
  // Returns a copy made under the lock, so the caller can compare it while the log may still grow.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  lsp::RepoConfigPtr Config() {
    std::lock_guard l(mu_);
    return config_;
  }
  // Not guarded by the mutex: a test fills it before it asks the page for the status.
  std::vector<lsp::ClientStatus> statuses;

 private:
  void Note(std::string s) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(s));
  }
  // Guards calls_ and config_.
  std::mutex mu_;
  std::vector<std::string> calls_;
  lsp::RepoConfigPtr config_;
};

// Gives the page a manager of the test's choosing. Its restart fails with a fixed text, so a test
// can recognise the runner's own error coming back through the page.
class LSPPageRunner : public RecordingRunner {
 public:
  explicit LSPPageRunner(std::shared_ptr<lsp::Manager> m) : mgr_(std::move(m)) {}
  std::shared_ptr<lsp::Manager> LSPManager() override { return mgr_; }
  base::Result<void> RestartLSP(const base::Context& ctx) override {
    sawDeadline = ctx.Deadline().has_value();
    return base::Fail("restart failed");
  }
  std::atomic<bool> sawDeadline{false};

 private:
  std::shared_ptr<lsp::Manager> mgr_;
};

// A stand-alone installer whose package install waits for its context.
class HangingMason : public mason::Mason {
 public:
  // The name is noted before the wait, so the log shows which requests got this far, even those
  // that end in an error. The wait ends only when the context does; called with a limit of zero,
  // it would not return.
  base::Result<std::string> EnsureInstalled(const base::Context& ctx, const std::string& name) override {
    names.push_back(name);
    while (!ctx.IsDone()) std::this_thread::sleep_for(5ms);
    // Read only after the loop, when the context is done and has an error to give.
    return base::Fail(*ctx.Err());
  }
  lsp::MasonRegistryDescription RegistryInfo() const override { return {"solo", "https://solo.invalid", "/p", false, 0}; }
  // One package with every field but the homepage filled and one with little more than a name, to
  // show which keys the JSON leaves out when they are empty.
  std::vector<lsp::MasonPackage> Packages() const override {
    return {{"gopls", "Go", "", {"Go"}, {"LSP"}, true, "0.16.2"}, {"pyright", "", "", {}, {}, false, ""}};
  }
  // Needs no lock, since the page runs the install on the thread that called it.
  std::vector<std::string> names;
};

// A save is expected at the repository root although the active workspace is the folder below it,
// so a page that used the workspace path as it stands would fail these tests.
class LSPPageRig : public SettingsRig {
 protected:
  void SetUp() override {
    SettingsRig::SetUp();
    repo_ = home_.Dir() + "/repo";
    std::filesystem::create_directories(repo_ + "/sub");
    ASSERT_TRUE(testing::RunArgv({"git", "init", "-q", repo_}).ok());
    ASSERT_TRUE(app_->ensureStateLoaded());
    // The state is loaded first and then changed under its exclusive lock, which lasts until the
    // end of SetUp.
    std::unique_lock lock(app_->stateMu);
    WorkspaceEntry w;
    w.ID = "ws_repo";
    w.Path = repo_ + "/sub";
    app_->workspaces.push_back(w);
    app_->activeWorkspaceID = "ws_repo";
  }
  // Makes thread "t1" active with a fresh manager behind its runner and returns that manager for
  // inspection. Until a test calls this, the page finds no runner.
  std::shared_ptr<LSPPageManager> ActivateManager() {
    auto mgr = std::make_shared<LSPPageManager>();
    auto rt = std::make_shared<threadRuntime>();
    rt->threadID = "t1";
    rt->runner = std::make_shared<LSPPageRunner>(mgr);
    // Taken only once the runtime is complete, so the state never shows a half-built one.
    std::unique_lock lock(app_->stateMu);
    (*app_->runtimes)["t1"] = rt;
    app_->activeThreadID = "t1";
    return mgr;
  }
  std::string repo_;
};

TEST_F(LSPPageRig, EntriesAreWrittenToTheTopmostConfigurationAndReadBack) {
  EXPECT_TRUE(app_->LSP().ListLSPServerConfigs()->empty());
  auto mgr = ActivateManager();
  // Each field mixes usable text with blanks: of three arguments only "--stdio" should remain, and
  // the variable whose name is a single space should disappear along with its value.
  DesktopLSPServerConfig c{.Command = " gopls ", .Args = {"", "--stdio", " "}, .Env = {{" GOFLAGS ", " -mod=mod "}, {" ", "x"}},
                           .FileTypes = {" go "}};
  ASSERT_TRUE(app_->LSP().SaveLSPServerConfig(" alpha ", c).has_value());
  // No configuration existed: a new one at the repository root, flagged.
  const std::string file = repo_ + "/.vorlan.toml";
  ASSERT_TRUE(std::filesystem::exists(file));
  auto toml = TomlFileAsJSON(file);
  EXPECT_EQ(toml["is_topmost_config"], true);
  EXPECT_EQ(toml["lsp"]["alpha"]["command"], "gopls");
  EXPECT_EQ(toml["lsp"]["alpha"]["args"], base::Json::array({"--stdio"}));
  EXPECT_EQ(toml["lsp"]["alpha"]["filetypes"], base::Json::array({"go"}));
  EXPECT_EQ(toml["lsp"]["alpha"]["env"], base::Json({{"GOFLAGS", "-mod=mod"}}));
  // The active manager got the configuration and a bounded restart whose
  // failure is not reported.
  EXPECT_EQ(mgr->Calls(), (std::vector<std::string>{"UpdateRepoConfig", "Start(deadline)"}));
  ASSERT_TRUE(mgr->Config());
  EXPECT_EQ(mgr->Config()->Properties->LSP.count("alpha"), 1u);

  // Settings the page does not show survive its saves.
  SettingsWriteFile(file, SettingsReadFile(file) + "\n[lsp.alpha.init_options]\nverbose = true\n");
  // The second save gives no arguments. The entry is replaced and not merged, so "args" must leave
  // the file, while init_options, which the page cannot send, must stay.
  ASSERT_TRUE(app_->LSP().SaveLSPServerConfig("alpha", {.Disabled = true, .Command = "gopls"}).has_value());
  toml = TomlFileAsJSON(file);
  EXPECT_EQ(toml["lsp"]["alpha"]["init_options"]["verbose"], true);
  EXPECT_EQ(toml["lsp"]["alpha"]["disabled"], true);
  EXPECT_FALSE(toml["lsp"]["alpha"].contains("args"));

  // An upper-case name tests the byte order of the list: 'Z' (0x5A) sorts before 'a' (0x61), so
  // "Zed" comes ahead of "alpha".
  ASSERT_TRUE(app_->LSP().SaveLSPServerConfig("Zed", {.Command = "zed-ls"}).has_value());
  auto list = app_->LSP().ListLSPServerConfigs();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "Zed");
  EXPECT_EQ((*list)[1].Name, "alpha");
  EXPECT_TRUE((*list)[1].Config.Disabled);

  // Deleting a name that is not there still rewrites and succeeds.
  const auto before = std::filesystem::last_write_time(file);
  // The pause lets the file's clock move on; without it a rewrite could carry the same time and
  // look like no write at all.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(app_->LSP().DeleteLSPServerConfig("missing").has_value());
  EXPECT_NE(std::filesystem::last_write_time(file), before);
  // The blanks around the name are trimmed before the look-up, so the entry goes and only "alpha"
  // is left.
  ASSERT_TRUE(app_->LSP().DeleteLSPServerConfig(" Zed ").has_value());
  EXPECT_EQ(app_->LSP().ListLSPServerConfigs()->size(), 1u);
}

// A project file at the repository root that is not flagged topmost is the
// one a save writes: its other settings and entries stay in it (under
// either file name), and it is flagged from then on.
TEST_F(LSPPageRig, ASaveKeepsWhatAnUnflaggedRootFileHeld) {
  // Each pass has just one of the two file names present, with settings and an entry the page did
  // not write.
  for (const std::string name : {".vorlan.toml", "vorlan.toml"}) {
    const std::string file = repo_ + "/" + name;
    SettingsWriteFile(file, "[agent]\nmodel = \"kept-model\"\n\n[lsp.ghost]\ncommand = \"ghost-ls\"\nfiletypes = [\"c\"]\n");
    ASSERT_TRUE(app_->LSP().SaveLSPServerConfig("alpha", {.Command = "alpha-ls"}).has_value()) << name;
    auto toml = TomlFileAsJSON(file);
    EXPECT_EQ(toml["agent"]["model"], "kept-model") << name;
    EXPECT_EQ(toml["lsp"]["ghost"]["command"], "ghost-ls") << name;
    EXPECT_EQ(toml["lsp"]["alpha"]["command"], "alpha-ls") << name;
    EXPECT_EQ(toml["is_topmost_config"], true) << name;
    // In the second pass this checks that the save went to the existing vorlan.toml and did not
    // create the other name beside it.
    EXPECT_EQ(std::filesystem::exists(repo_ + "/.vorlan.toml"), name == ".vorlan.toml") << name;
    // Listed from then on, as the flagged file it now is.
    auto list = app_->LSP().ListLSPServerConfigs();
    ASSERT_TRUE(list.has_value());
    // Both the entry that was there and the new one are listed, which needs the flag: an unflagged
    // file is not listed.
    EXPECT_EQ(list->size(), 2u) << name;
    // Otherwise the file flagged in the first pass would still be the topmost configuration in the
    // second, and the unflagged case would not be reached.
    std::filesystem::remove(file);
  }
  // One that does not parse is reported and left as it is.
  SettingsWriteFile(repo_ + "/vorlan.toml", "[lsp\n");
  // Fails while reading, before any write, which is why the broken text below is found unchanged.
  auto r = app_->LSP().SaveLSPServerConfig("alpha", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("failed to load repo config: ")) << r.error().Message();
  EXPECT_EQ(SettingsReadFile(repo_ + "/vorlan.toml"), "[lsp\n");
}

TEST_F(LSPPageRig, InputChecksAndTheWorkspaceRequirement) {
  // No manager and no file are needed for this: the name is checked first.
  EXPECT_EQ(app_->LSP().SaveLSPServerConfig(" ", {}).error().Message(), "LSP server name is required");
  EXPECT_EQ(app_->LSP().DeleteLSPServerConfig("").error().Message(), "LSP server name is required");
  // The same broken table as in the unflagged test, but in a file that also sets the flag. Saving
  // and listing must both report it; a list must not come back empty as if there were no entries.
  SettingsWriteFile(repo_ + "/.vorlan.toml", "is_topmost_config = true\n[lsp\n");
  auto r = app_->LSP().SaveLSPServerConfig("a", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("failed to load repo config: ")) << r.error().Message();
  EXPECT_TRUE(app_->LSP().ListLSPServerConfigs().error().Message().starts_with("failed to load repo config: "));
  {
    // The inner scope releases the lock before the page is called again, since the page's look-ups
    // take the same lock for reading and would block on this thread's own hold.
    std::unique_lock lock(app_->stateMu);
    app_->activeWorkspaceID.clear();
  }
  EXPECT_EQ(app_->LSP().SaveLSPServerConfig("a", {}).error().Message(), "no active workspace");
  EXPECT_EQ(app_->LSP().DeleteLSPServerConfig("a").error().Message(), "no active workspace");
  // The broken file is still there, yet listing succeeds: without a workspace no configuration is
  // loaded. Saving and deleting treat the same situation as an error.
  EXPECT_TRUE(app_->LSP().ListLSPServerConfigs()->empty());
}

TEST_F(LSPPageRig, StatusRowsNameTheirStates) {
  EXPECT_TRUE(app_->LSP().GetLSPStatus().empty());
  auto mgr = ActivateManager();
  // The last value lies outside the known states and must come out as "unknown". Only the row for
  // 1 is marked as belonging to the workspace, so the two checks on ForProject can tell a copied
  // flag from a constant.
  for (int s : {0, 1, 2, 3, 7}) {
    mgr->statuses.push_back({.Name = "s" + std::to_string(s), .State = static_cast<lsp::State>(s), .Command = "c",
                             .WorkDir = "/w", .RootURI = "file:///w", .FileTypes = {"c"}, .ForWorkspace = s == 1});
  }
  auto rows = app_->LSP().GetLSPStatus();
  std::vector<std::string> states;
  for (const auto& r : rows) states.push_back(r.State);
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "ready", "error", "disabled", "unknown"}));
  EXPECT_EQ(rows[0].RootURI, "file:///w");
  // What each serves, and whether the project has files of it.
  EXPECT_EQ(rows[1].Languages, std::vector<std::string>{"c"});
  EXPECT_TRUE(rows[1].ForProject);
  EXPECT_FALSE(rows[0].ForProject);
  EXPECT_EQ(app_->LSP().GetLSPRegistryInfo().Packages, 3);
  // The manager sees the trimmed name, and the call log shows that the install went to it and not
  // to a stand-alone installer.
  ASSERT_TRUE(app_->LSP().InstallLSPPackage(" gopls ").has_value());
  EXPECT_EQ(mgr->Calls().back(), "InstallMasonPackage gopls");
  // A manager without installer.
  EXPECT_EQ(app_->LSP().UpdateLSPRegistry().error().Message(), "mason is not initialized");
  auto restarted = app_->LSP().RestartLSPServers();
  // The error reaches the caller unchanged, in contrast to the restart after a save, whose failure
  // is dropped.
  EXPECT_EQ(restarted.error().Message(), "restart failed");
}

// First the built-in installer answers, then a scripted one put in through masonFactory. Both
// parts run without an active thread, as a manager would be preferred otherwise.
TEST_F(LSPPageRig, WithoutAThreadTheStandAloneInstallerServes) {
  EXPECT_EQ(app_->LSP().RestartLSPServers().error().Message(), "no active agent runtime");
  // The built-in stand-alone installer has the built-in table and no clone.
  EXPECT_EQ(app_->LSP().UpdateLSPRegistry().error().Message(), "mason: registry is not installed");
  EXPECT_EQ(app_->LSP().UninstallLSPPackage("x").error().Message(), "mason: package \"x\" not in registry");
  EXPECT_EQ(app_->LSP().ListLSPPackages().size(), 35u);
  EXPECT_FALSE(app_->LSP().GetLSPRegistryInfo().Installed);

  auto solo = std::make_shared<HangingMason>();
  // Hands out the same instance on each call, though the page asks for an installer anew every
  // time, so the names it notes add up across calls.
  app_->LSP().masonFactory = [&] { return solo; };
  EXPECT_EQ(app_->LSP().GetLSPRegistryInfo().Name, "solo");
  auto pkgs = app_->LSP().ListLSPPackages();
  ASSERT_EQ(pkgs.size(), 2u);
  EXPECT_EQ(pkgs[0].Languages, (std::vector<std::string>{"Go"}));
  EXPECT_TRUE(pkgs[0].Installed);
  // The installed version reaches the page; a package without one has no key.
  EXPECT_EQ(ToJSON(pkgs[0]).dump(),
            R"({"name":"gopls","description":"Go","languages":["Go"],"categories":["LSP"],"installed":true,"version":"0.16.2"})");
  EXPECT_EQ(ToJSON(pkgs[1]).dump(), R"({"name":"pyright","installed":false})");
  EXPECT_EQ(app_->LSP().InstallLSPPackage("  ").error().Message(), "package name is required");
  EXPECT_EQ(app_->LSP().UninstallLSPPackage("").error().Message(), "package name is required");
  // Blank names were turned away before the installer was asked to install anything.
  EXPECT_TRUE(solo->names.empty());
  // Short enough for a quick test, yet the installer still has to be stopped by it: the install
  // has no other way to end.
  app_->LSP().packageInstallLimit = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = app_->LSP().InstallLSPPackage("gopls");
  ASSERT_FALSE(r.has_value());
  // The mason waits for its context, so returning at all shows a limit ended
  // it; the cap, far below the default 10 min, tells the shortened one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // Exactly one request came through, so the page did not retry after the limit ran out.
  EXPECT_EQ(solo->names, (std::vector<std::string>{"gopls"}));
}

// Covers a language name with blanks and a capital, a server name as it is, one in upper case, and
// an unknown name, which gives nothing instead of an empty record.
TEST_F(LSPPageRig, DefaultSettingsByName) {
  auto go = app_->LSP().GetDefaultLSPServerConfig(" Golang ");
  ASSERT_TRUE(go);
  EXPECT_EQ(go->Command, "gopls");
  EXPECT_EQ(go->Args, (std::vector<std::string>{"-mode=stdio"}));
  EXPECT_EQ(go->RootMarkers, (std::vector<std::string>{"go.mod", "go.work", "go.sum"}));
  EXPECT_EQ(app_->LSP().GetDefaultLSPServerConfig("pyright")->FileTypes, (std::vector<std::string>{"py"}));
  EXPECT_EQ(app_->LSP().GetDefaultLSPServerConfig("TSSERVER")->Command, "typescript-language-server");
  EXPECT_FALSE(app_->LSP().GetDefaultLSPServerConfig("x"));
  // The environment is empty in the defaults and its key is absent from the JSON, while "disabled"
  // is written even when false.
  EXPECT_EQ(ToJSON(*go).dump(),
            R"({"disabled":false,"command":"gopls","args":["-mode=stdio"],"file_types":["go","gomod","gowork"],"root_markers":["go.mod","go.work","go.sum"]})");
}

}  // namespace
}  // namespace vorlan::desktop::app
