// The settings operations over real config.toml files (read back by
// python3's tomllib), real settings.json and project-state files, a
// recording runner and the account service's team controls served by a
// loopback fake.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/catalogue.h"
#include "context/context.h"
#include "desktop/app/env_test_support.h"
#include "desktop/app/settings_test_support.h"
#include "projectstate/projectstate.h"
#include "testing/http_server.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

// The two checkpoint keys disagree on purpose, so a reader can tell which one wins, and
// [inference] has no base_url, so the page must find that address elsewhere. Keys such as
// micro_model and the telemetry and projects tables are there to be left alone by a save.
constexpr const char* kForeignKeysConfig = R"([auth.openai]
auth_method = "oauth"

[api]
base_url = "https://api.example.invalid"

[inference]
model = "gpt-old"
small_model = "gpt-small"
micro_model = "gpt-micro"

[telemetry]
enabled = true

[config]
logged_in_with_copilot = true
agent_commits = false
checkpointing = true
reasoning_level = "high"
shell = "/bin/bash"

[projects."/work/p"]
name = "P"
project_id = "p1"
)";

// Adds nothing to the rig; the name of its own groups the agent settings tests for gtest's output
// and filters.
class AgentConfigOps : public SettingsRig {};

TEST_F(AgentConfigOps, SavingChangesOnlyTheRecordsKeys) {
  SettingsWriteFile(ConfigPath(), kForeignKeysConfig);
  const base::Json before = TomlAsJSON();
  // TomlAsJSON gives null for a file tomllib cannot read, and the before/after comparisons further
  // down would then prove nothing, so the test stops here.
  ASSERT_TRUE(before.is_object()) << "tomllib could not read the fixture";

  AgentConfig got = app_->Settings().GetAgentConfig();
  EXPECT_EQ(got.AuthMethod, "oauth");
  EXPECT_EQ(got.APIBaseURL, "https://api.example.invalid");
  EXPECT_EQ(got.InferenceBaseURL, "https://api.example.invalid") << "the api address stands in";
  EXPECT_EQ(got.InferenceModel, "gpt-old");
  EXPECT_FALSE(got.Checkpointing) << "agent_commits wins over checkpointing";
  EXPECT_TRUE(got.NativeToolSearch);
  EXPECT_TRUE(got.APISessions);
  EXPECT_EQ(got.BrowserToolBackend, "browser");

  auto rt = AddRuntime("desktop_a");
  // "low" differs from the rig's "medium" and from the file's "high", so finding "low" after the
  // save shows that neither of them was put in its place.
  rt->profile.ReasoningEffort = "low";
  Activate("desktop_a");

  // The record starts as a copy of the values in force, so each field not assigned below counts as
  // unchanged in the save.
  AgentConfig in = got;
  in.InferenceModel = " gpt-new ";
  in.SystemPromptID = " custom ";
  in.ReasoningLevel = "turbo";
  in.Checkpointing = true;
  in.NativeToolSearch = false;
  in.APISessions = false;
  in.Shell = " /bin/zsh ";
  in.BrowserToolBackend = " Browser-Agent ";
  in.BrowserCDPURL = " http://127.0.0.1:9222 ";
  ASSERT_TRUE(app_->Settings().SaveAgentConfig(in));

  const base::Json after = TomlAsJSON();
  // Keys the record does not name are as they were.
  EXPECT_EQ(after["config"]["logged_in_with_copilot"], before["config"]["logged_in_with_copilot"]);
  EXPECT_EQ(after["inference"]["micro_model"], before["inference"]["micro_model"]);
  EXPECT_EQ(after["telemetry"], before["telemetry"]);
  EXPECT_EQ(after["projects"], before["projects"]);
  // The changed keys hold what was sent, trimmed, with both checkpoint keys;
  // the two switches the desktop always turns on are not the user's change
  // and stay out of the file, as do the values shown from defaults.
  EXPECT_EQ(after["inference"]["model"], "gpt-new");
  EXPECT_EQ(after["config"]["system_prompt_id"], "custom");
  EXPECT_EQ(after["config"]["reasoning_level"], "turbo");
  EXPECT_EQ(after["config"]["shell"], "/bin/zsh");
  // Both keys have to change together: agent_commits wins on reading, so with checkpointing = true
  // written alone the old agent_commits = false would still be in force.
  EXPECT_EQ(after["config"]["agent_commits"], true);
  EXPECT_EQ(after["config"]["checkpointing"], true);
  EXPECT_FALSE(after["config"].contains("native_tool_search"));
  EXPECT_FALSE(after["config"].contains("api_sessions"));
  EXPECT_EQ(after["api"], before["api"]);
  // The copied record carried the address borrowed from [api]. Sent back equal to the value in
  // force it is no change, so the borrowed address does not become a key of [inference].
  EXPECT_FALSE(after["inference"].contains("base_url"));
  EXPECT_FALSE(after["auth"]["openai"].contains("oauth_redirect_uri"));
  EXPECT_TRUE(app_->Settings().GetAgentConfig().Checkpointing);

  // The browser keys went to settings.json, normalised.
  EXPECT_EQ(SavedSettings()["browser_tool_backend"], "browseruse");
  EXPECT_EQ(SavedSettings()["browser_cdp_url"], "http://127.0.0.1:9222");
  // The page reads this field back from settings.json, so it shows the normalised name and not the
  // " Browser-Agent " that was sent.
  EXPECT_EQ(app_->Settings().GetAgentConfig().BrowserToolBackend, "browseruse");

  // "turbo" is no effort: saved in the file, the runtime's stays.
  EXPECT_EQ(rt->profile.ReasoningEffort, "low");
  EXPECT_EQ(rt->profile.Model, "gpt-new");
  EXPECT_EQ(rt->profile.SystemPromptID, "custom");
  // Comparing whole vectors checks order and number of calls as well. Tool search is told as true
  // although the record sent false, and there is no SetReasoningEffort because "turbo" was not
  // taken over.
  EXPECT_EQ(RunnerOf("desktop_a")->Calls(),
            (std::vector<std::string>{"SetSystemPromptID:custom", "SetModel:gpt-new", "SetNativeToolSearchEnabled:true",
                                      "SetShell:/bin/zsh"}));

  // The runner hears only of changes: a valid effort last, a blank prompt
  // id not at all, and not the model or shell it already has.
  RunnerOf("desktop_a")->ClearCalls();
  in.ReasoningLevel = "High";
  in.SystemPromptID = " ";
  // The record still holds " gpt-new " and " /bin/zsh " with their spaces. Trimmed, they equal
  // what the first save wrote, so they are no change this time.
  ASSERT_TRUE(app_->Settings().SaveAgentConfig(in));
  EXPECT_EQ(rt->profile.ReasoningEffort, "high");
  EXPECT_EQ(RunnerOf("desktop_a")->Calls(),
            (std::vector<std::string>{"SetNativeToolSearchEnabled:true", "SetReasoningEffort:high"}));
  // The blank id does reach the file, as an empty string: a key that was missing would read as
  // null and fail this comparison.
  EXPECT_EQ(TomlAsJSON()["config"]["system_prompt_id"], "");
  // Taken only after the last save, since saving takes the state's lock itself; a shared lock is
  // enough for reading one field.
  std::shared_lock lock(app_->desktopState.mu);
  EXPECT_NE(app_->desktopState.model, "") << "the app's current fields stay as they were";
}

TEST_F(AgentConfigOps, AMalformedFileFailsAndStaysByteIdentical) {
  // Broken twice, by a table header that is not closed and by a doubled equals sign, so the file
  // exists but cannot be loaded.
  const std::string bad = "[config\nshell = = \"x\"\n";
  SettingsWriteFile(ConfigPath(), bad);
  AddRuntime("desktop_a");
  Activate("desktop_a");
  // SettingsReadFile returns an empty string for a file that does not exist, so the comparison
  // below also notices a settings.json that the failed save created.
  const std::string settings_before = SettingsReadFile(SettingsPath());
  AgentConfig in;
  // A backend other than the default, which would have to show up in settings.json if the save got
  // past config.toml.
  in.BrowserToolBackend = "safari";
  EXPECT_FALSE(app_->Settings().SaveAgentConfig(in));
  EXPECT_EQ(SettingsReadFile(ConfigPath()), bad);
  EXPECT_EQ(SettingsReadFile(SettingsPath()), settings_before);
  EXPECT_TRUE(RunnerOf("desktop_a")->Calls().empty());
  // Reading falls back to the defaults.
  SavedEnv env({"SHELL"});
  ::unsetenv("SHELL");
  // SHELL is unset first because the environment's value would win over the default; the next test
  // sets it and reads /bin/sh with the source "environment".
  AgentConfig got = app_->Settings().GetAgentConfig();
  EXPECT_TRUE(got.Checkpointing);
  EXPECT_EQ(got.Shell, "/bin/bash");
  EXPECT_EQ(got.Sources["shell"], "default");
}

// The account address in the file, the inference gateway from the
// environment: the page shows where runs really go, and saving the page
// unchanged (as a page that sends the whole record does) writes nothing.
TEST_F(AgentConfigOps, TheAddressInForceIsShownAndAnUnchangedSaveWritesNothing) {
  SavedEnv env({"VORLAN_DESKTOP_INFERENCE", "SHELL", "VORLAN_AUTH_TOKEN"});
  ::setenv("VORLAN_AUTH_TOKEN", "secret-token-4711", 1);
  const std::string file = "[api]\nbase_url = \"https://account.example.invalid\"\n\n[telemetry]\nenabled = false\n";
  SettingsWriteFile(ConfigPath(), file);
  ::setenv("VORLAN_DESKTOP_INFERENCE", " http://127.0.0.1:9/gateway ", 1);
  ::setenv("SHELL", "/bin/sh", 1);

  AgentConfig got = app_->Settings().GetAgentConfig();
  // The variable was set with a space on either side; the value shown is trimmed.
  EXPECT_EQ(got.InferenceBaseURL, "http://127.0.0.1:9/gateway");
  EXPECT_EQ(got.APIBaseURL, "https://account.example.invalid");
  EXPECT_EQ(got.Shell, "/bin/sh");
  EXPECT_EQ(got.AuthMethod, "vorlan");
  EXPECT_EQ(got.InferenceModel, "gpt-5.4");
  // A sample with each of the three possible sources in it: environment, file and default.
  const std::map<std::string, std::string> some_sources = {
      {"inference_base_url", "environment"}, {"api_base_url", "file"},  {"shell", "environment"},
      {"auth_method", "default"},            {"inference_model", "default"}, {"checkpointing", "default"},
      {"browser_tool_backend", "default"},   {"native_tool_search", "default"},
  };
  for (const auto& [key, source] : some_sources) EXPECT_EQ(got.Sources[key], source) << key;
  // The number is tied to the fields of the record that report a source and has to follow when one
  // is added or removed.
  EXPECT_EQ(got.Sources.size(), 30u) << "every field says where it comes from";
  // The record as the page receives it: the signed-in token is not in it.
  EXPECT_EQ(ToJSON(got).dump().find("secret-token-4711"), std::string::npos);

  AddRuntime("desktop_a");
  Activate("desktop_a");
  // Two ways of changing nothing: the whole record sent back as it was read, then a record with no
  // fields at all.
  ASSERT_TRUE(app_->Settings().SaveAgentConfig(got));
  ASSERT_TRUE(app_->Settings().SaveAgentConfigFields(base::Json::object()));
  EXPECT_EQ(SettingsReadFile(ConfigPath()), file) << "nothing was changed, nothing is written";
  // The runner's profile starts with "gpt-start" while the configuration says "gpt-5.4", yet no
  // SetModel follows: a change is measured against the configuration in force, not against the
  // runner. Tool search is the exception and is told once per save.
  EXPECT_EQ(RunnerOf("desktop_a")->Calls(), (std::vector<std::string>{"SetNativeToolSearchEnabled:true",
                                                                     "SetNativeToolSearchEnabled:true"}));

  // Without the variable the file's account address stands in again: the
  // environment's gateway was never written into the file.
  ::unsetenv("VORLAN_DESKTOP_INFERENCE");
  got = app_->Settings().GetAgentConfig();
  EXPECT_EQ(got.InferenceBaseURL, "https://account.example.invalid");
  // [inference] has no base_url here either; an address that stands in is reported with the source
  // of the address it was taken from.
  EXPECT_EQ(got.Sources["inference_base_url"], "file");
}

// A page that sends only what the user changed; and the acceptance case: a
// table the record does not know and a stored telemetry choice survive the
// save, read back by python3's tomllib.
// The file a person keeps: a save of the page and a model picked in the
// prompt box each change the bytes of their keys and no other.
constexpr std::string_view kHandKeptConfig = R"(# mine; please keep this comment
[inference]
model = "gpt-old"   # the old one
routing = "nearest"

[telemetry]
enabled = false

[config]
reasoning_level = "low"

[lab]
flags = ["a", "b"]
limits = { cpu = 2, ratio = 0.5 }
since = 2024-02-29T12:00:00Z
)";

TEST_F(AgentConfigOps, SavingTheChangedFieldsKeepsTheRestOfTheFile) {
  SettingsWriteFile(ConfigPath(), std::string(kHandKeptConfig));
  auto rt = AddRuntime("desktop_a");
  Activate("desktop_a");

  ASSERT_TRUE(app_->Settings().SaveAgentConfigFields(
      base::Json::parse(R"({"inference_model": " gpt-new ", "trajectory_mode": true, "lsp_diagnostics_on_write": false})")));
  std::string want(kHandKeptConfig);
  // The 9 is the length of "gpt-old" with its quotes. Only the value is replaced, so the spaces
  // and the comment behind it on the same line must come through the save.
  want.replace(want.find("\"gpt-old\""), 9, "\"gpt-new\"");
  // The 24 covers the whole reasoning_level line with its newline. The new keys are expected right
  // after the last key of [config], before the blank line, with lsp_diagnostics_on_write first
  // although the request names it second.
  want.replace(want.find("reasoning_level = \"low\"\n"), 24,
               "reasoning_level = \"low\"\nlsp_diagnostics_on_write = false\ntrajectory_mode = true\n");
  EXPECT_EQ(SettingsReadFile(ConfigPath()), want);
  EXPECT_EQ(rt->profile.Model, "gpt-new");
  const AgentConfig read = app_->Settings().GetAgentConfig();
  EXPECT_TRUE(read.TrajectoryMode);
  EXPECT_FALSE(read.LSPDiagnosticsOnWrite);
  EXPECT_TRUE(read.LSPDiagnosticsOnRead) << "on unless switched off";
  EXPECT_EQ(read.Sources.at("trajectory_mode"), "file");
  EXPECT_EQ(read.Sources.at("lsp_diagnostics_on_read"), "default");
  // The file says "low" and the runtime "medium"; a save that does not touch the effort does not
  // bring the two into line.
  EXPECT_EQ(rt->profile.ReasoningEffort, "medium") << "the effort was not sent";
  // The trajectory and diagnostics switches changed in the file, but no call to the runner comes
  // from them.
  EXPECT_EQ(RunnerOf("desktop_a")->Calls(),
            (std::vector<std::string>{"SetModel:gpt-new", "SetNativeToolSearchEnabled:true"}));
  EXPECT_EQ(app_->Settings().GetAgentConfig().Sources["inference_model"], "file");

  // A field of the wrong type fails the save before anything is written.
  const std::string saved = SettingsReadFile(ConfigPath());
  RunnerOf("desktop_a")->ClearCalls();
  // The good model beside the bad max_turns shows that the record is refused as a whole: "x" must
  // not reach the file or the runner.
  EXPECT_FALSE(app_->Settings().SaveAgentConfigFields(
      base::Json::parse(R"({"inference_model": "x", "max_turns": "many"})")));
  // An array is valid JSON but not a record of fields, and is refused in the same way.
  EXPECT_FALSE(app_->Settings().SaveAgentConfigFields(base::Json::parse(R"(["inference_model"])")));
  EXPECT_EQ(SettingsReadFile(ConfigPath()), saved);
  EXPECT_TRUE(RunnerOf("desktop_a")->Calls().empty());

  // A model picked in the prompt box: its two keys, nothing else.
  ASSERT_TRUE(app_->RunSettings().SetModel("gpt-5.5"));
  want.replace(want.find("\"gpt-new\""), 9, "\"gpt-5.5\"");
  // The 20 is the length of the routing line with its newline, the last key of [inference], after
  // which the new key is expected. The id is computed with the catalogue's own function, so the
  // test does not fix its spelling.
  want.replace(want.find("routing = \"nearest\"\n"), 20,
               "routing = \"nearest\"\nmodel_selection_id = \"" + config::CanonicalModelSelectionID("", "gpt-5.5") + "\"\n");
  EXPECT_EQ(SettingsReadFile(ConfigPath()), want);
}

class DesktopSettingsOps : public SettingsRig {};

TEST_F(DesktopSettingsOps, SavingKeepsThemeOnboardingAndBoundsAndTellsEveryRunner) {
  SettingsWriteFile(SettingsPath(), R"({"version": 1, "settings": {"mode": "manual", "theme_mode": "light",
    "onboarding_completed": true, "quick_prompt_shortcut": "Ctrl+Space",
    "main_window_state": {"normal_bounds": {"x": 5, "y": 6, "width": 800, "height": 600}, "maximised": true}}})");
  // The application made in SetUp was there before this file, so a new one is needed to load it.
  // This has to come before AddRuntime, because Restart drops the application and the list of
  // runners.
  Restart();
  std::vector<std::string> traced;
  std::mutex traced_mu;
  // The hook appends under the mutex, and the counts below take the same mutex, so the hook may
  // run on whichever thread does the step.
  app_->Lifecycle().lifecycleTrace = [&](std::string_view step) {
    std::lock_guard l(traced_mu);
    traced.emplace_back(step);
  };
  auto active = AddRuntime("desktop_a");
  // A second runtime that is not active separates what each runtime is told from what only the
  // active one takes.
  auto other = AddRuntime("desktop_b");
  Activate("desktop_a");
  auto stored = app_->Settings().GetDesktopSettings();
  ASSERT_TRUE(stored);

  DesktopSettings in = *stored;
  in.Mode = "Plan ";
  in.Model = " gpt-set ";
  in.ReasoningEffort = "HIGH";
  in.ExperienceMode = "workflow";
  // The theme, the onboarding flag and the window state are sent with values other than the stored
  // ones; the save must keep the stored ones.
  in.ThemeMode = "dark";
  in.OnboardingCompleted = false;
  in.MainWindowState = {};
  ASSERT_TRUE(app_->Settings().SaveDesktopSettings(in));

  const base::Json saved = SavedSettings();
  EXPECT_EQ(saved["mode"], "plan");
  EXPECT_EQ(saved["model"], "gpt-set");
  EXPECT_EQ(saved["theme_mode"], "light");
  EXPECT_EQ(saved["onboarding_completed"], true);
  // The stored 800 by 600 comes out raised to 1024 by 720, while x stays 5: the size is adjusted
  // and the position is not.
  EXPECT_EQ(saved["main_window_state"]["normal_bounds"]["width"], 1024);
  EXPECT_EQ(saved["main_window_state"]["normal_bounds"]["height"], 720);
  EXPECT_EQ(saved["main_window_state"]["normal_bounds"]["x"], 5);
  EXPECT_EQ(active->profile.Mode, "plan");
  EXPECT_EQ(other->profile.ExperienceMode, "workflow");
  EXPECT_EQ(other->profile.Mode, "manual") << "only the active runtime takes the run settings";
  EXPECT_EQ(RunnerOf("desktop_b")->Calls(), std::vector<std::string>{"SetExperienceMode:workflow"});
  // The experience mode comes twice: once in the round over all runners, and again at the end of
  // the run settings applied to the active one. Unlike the agent settings' save, this one also
  // sends a value the runtime already has, here the prompt id "vexil".
  EXPECT_EQ(RunnerOf("desktop_a")->Calls(),
            (std::vector<std::string>{"SetExperienceMode:workflow", "SetMode:plan", "SetSystemPromptID:vexil",
                                      "SetModel:gpt-set", "SetReasoningEffort:high", "SetExperienceMode:workflow"}));
  {
    std::lock_guard l(traced_mu);
    EXPECT_EQ(std::count(traced.begin(), traced.end(), "reloadQuickPromptHotkey"), 0) << "the shortcut is unchanged";
  }

  in.Mode = "chat";
  in.QuickPromptShortcut = "Ctrl+Shift+K";
  ASSERT_TRUE(app_->Settings().SaveDesktopSettings(in));
  // "chat" is not kept as a mode; it is stored as "manual", not as the "plan" of the save before.
  EXPECT_EQ(SavedSettings()["mode"], "manual");
  std::lock_guard l(traced_mu);
  // One reload over both saves, caused by the second, which alone changed the shortcut.
  EXPECT_EQ(std::count(traced.begin(), traced.end(), "reloadQuickPromptHotkey"), 1);
}

TEST_F(DesktopSettingsOps, StateReadsTheRuntimeElseTheCurrentFieldsElseTheDefaultProfile) {
  // The state is loaded before its fields are set by hand, so that a first load later on does not
  // replace them.
  ASSERT_TRUE(app_->desktopState.ensureLoaded());
  {
    std::unique_lock lock(app_->desktopState.mu);
    app_->desktopState.activeThreadID = "desktop_a";
    app_->desktopState.model = " ";
    app_->desktopState.lastProfile.Model = "gpt-last";
    app_->desktopState.settings.Model = "gpt-settings";
  }
  // The active thread has no runtime yet and the current model is only a blank, which counts as
  // unset, so the last profile answers before "gpt-settings" is reached.
  EXPECT_EQ(app_->Boot().State().Model, "gpt-last");
  // No Activate is needed: the active thread's id is already set above, and adding a runtime under
  // that id is enough for State to read it.
  auto rt = AddRuntime("desktop_a");
  rt->profile.Model = " gpt-runtime ";
  rt->profile.Mode = "auto";
  AppState st = app_->Boot().State();
  EXPECT_EQ(st.Model, "gpt-runtime");
  EXPECT_EQ(st.Mode, "auto");
  EXPECT_EQ(st.ActiveThreadID, "desktop_a");
  int results = 0;
  for (const auto& e : shell_->Events()) {
    // The comparison adds 1 for a match and 0 otherwise; value() supplies an empty string for an
    // event without a call_id.
    results += e.name == "shell:call-result" && e.payload.value("call_id", "") == "State";
  }
  EXPECT_EQ(results, 2) << "every call announces its result";
}

TEST_F(DesktopSettingsOps, ToolInventoryOfTheActiveRunner) {
  // Without an active runner the answer is an empty list, not an error.
  auto none = app_->Settings().GetSessionToolInventory();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  AddRuntime("desktop_a");
  RunnerOf("desktop_a")->tools = {{" read_file ", false, false}, {"web", true, false}};
  Activate("desktop_a");
  auto got = app_->Settings().GetSessionToolInventory();
  ASSERT_TRUE(got);
  // The name is trimmed, and of the runner's two flags only the first appears in the entry.
  EXPECT_EQ(*got, (std::vector<DesktopToolInventoryEntry>{{"read_file", false}, {"web", true}}));
  // A false flag is left out of the JSON altogether, so only the name remains.
  EXPECT_EQ(ToJSON((*got)[0]).dump(), R"({"name":"read_file"})");
}

TEST_F(DesktopSettingsOps, LinkProjectJoinsRelativePathsAndSavesTheStateOnce) {
  const std::string ws = home_.Dir() + "/ws";
  // Only ws is created. lib/core never exists on disk, so linking a folder does not depend on its
  // being there.
  fs::create_directories(ws);
  ASSERT_TRUE(app_->desktopState.ensureLoaded());
  {
    std::unique_lock lock(app_->desktopState.mu);
    // All three are cleared so that no folder is left to resolve a relative path against.
    app_->desktopState.workspaces.clear();
    app_->desktopState.activeWorkspaceID.clear();
    app_->desktopState.root.clear();
  }
  // There is no workspace at this point either, so the message also shows that the path is checked
  // first.
  auto blank = app_->Settings().LinkProject("  ", false);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "project path is required");
  auto no_base = app_->Settings().LinkProject("x", false);
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().Message(), "no active workspace");
  auto rt = AddRuntime("desktop_a");
  rt->appContext = context::NewContext();
  {
    std::unique_lock lock(app_->desktopState.mu);
    app_->desktopState.workspaces.push_back({"ws_1", "ws", ws});
    app_->desktopState.activeWorkspaceID = "ws_1";
  }
  Activate("desktop_a");
  const std::string state_file = projectstate::StatePath(ws);

  auto rel = app_->Settings().LinkProject(" ../lib/./core/ ", false);
  ASSERT_TRUE(rel);
  // The path is trimmed, joined to the workspace as ws/../lib/./core/ and then reduced: the dots
  // go, ".." removes ws and the last slash is dropped.
  EXPECT_EQ(*rel, home_.Dir() + "/lib/core");
  // A link that is not permanent lives only in the runtime's context; no project state is written
  // for it.
  EXPECT_FALSE(fs::exists(state_file));
  EXPECT_EQ(rt->appContext->LinkedProjects(), std::vector<std::string>{home_.Dir() + "/lib/core"});

  // The folder is already linked in the context by the call before; asking for a permanent link
  // must still write it to the project state.
  auto abs = app_->Settings().LinkProject(home_.Dir() + "/lib/core", true);
  ASSERT_TRUE(abs);
  ASSERT_TRUE(fs::exists(state_file));
  auto state = projectstate::Load(ws);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->LinkedProjects, std::vector<std::string>{home_.Dir() + "/lib/core"});
  struct stat first{};
  ASSERT_EQ(::stat(state_file.c_str(), &first), 0);
  ASSERT_TRUE(app_->Settings().LinkProject(home_.Dir() + "/lib/core", true));
  struct stat second{};
  ASSERT_EQ(::stat(state_file.c_str(), &second), 0);
  // The inode would change if the file were replaced by a new one, the modification time if it
  // were rewritten in place, so both are compared.
  EXPECT_EQ(first.st_ino, second.st_ino) << "an existing link saves nothing";
  EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);
}

// ---- team controls ----

class TeamControls : public SettingsRig {
 protected:
  void SetUp() override {
    // The rig's SetUp comes first because it clears the sign-in variables, and would remove the
    // ones set below. Its TearDown restores the same names, so this class needs none of its own.
    SettingsRig::SetUp();
    ASSERT_TRUE(server_.Start());
    SettingsWriteFile(ConfigPath(), "[api]\nbase_url = \"" + server_.url() + "\"\n\n[inference]\nmodel = \"gpt-old\"\n");
    ::setenv("VORLAN_AUTH_TOKEN", "tok-1", 1);
    ::setenv("VORLAN_AUTH_TEAM_ID", "team-1", 1);
    ::setenv("VORLAN_AUTH_USER_ID", "user-me", 1);
  }
  // Queues one good answer. Its user policies are one for somebody else and two for the signed-in
  // user, the first of these with spaces around the id and the model name.
  void Controls() {
    nlohmann::json body = {
        {"models", {{{"model", "gpt-5.5"}, {"enabled", false}}, {{"model", "gpt-5.4"}, {"enabled", true}}}},
        {"apps", {{{"app", "desktop"}, {"enabled", false}}}},
        {"userPolicies",
         {{{"userId", "user-other"}, {"modelPolicies", {{{"model", "gpt-5.4-1m"}, {"enabled", false}}}}},
          {{"userId", " user-me "}, {"modelPolicies", {{{"model", " claude-opus-4-7 "}, {"enabled", false}}}}},
          {{"userId", "user-me"}, {"modelPolicies", {{{"model", "gpt-5.4"}, {"enabled", false}}}}}}},
    };
    server_.Route("GET", "/teams/team-1/controls").Push(::vorlan::testing::Reply::Json(200, body));
  }
  void Failure() {
    server_.Route("GET", "/teams/team-1/controls").Push(::vorlan::testing::Reply::Text(503, "down"));
  }
  std::vector<std::string> DisabledValues(const std::vector<DesktopModelOption>& opts) {
    std::vector<std::string> out;
    for (const auto& o : opts) {
      if (o.Disabled) out.push_back(o.Value);
    }
    return out;
  }
  ::vorlan::testing::HttpServer server_;
};

TEST_F(TeamControls, TeamPoliciesAndOnlyTheSignedInUsersFirstPolicyCount) {
  Controls();
  auto opts = app_->Models().GetAvailableModels();
  std::vector<std::string> expected;
  // Walking the catalogue puts the expected names in the order the options come in. gpt-5.5 is off
  // for the team and claude-opus-4-7 by the user's first policy; gpt-5.4-1m (another user's) and
  // gpt-5.4 (the second policy) stay available, and the entry for the desktop app disables no
  // model.
  for (const auto& m : config::AvailableModels(nullptr)) {
    if (m.Value == "gpt-5.5" || m.Value == "claude-opus-4-7") expected.push_back(m.Value);
  }
  EXPECT_EQ(DisabledValues(opts), expected);
  ASSERT_EQ(opts.size(), config::AvailableModels(nullptr).size());
  for (const auto& o : opts) {
    if (!o.Disabled) continue;
    EXPECT_EQ(o.DisabledReason, "Disabled by your team Admin");
    // For a disabled model the provider's name gives way to the reason.
    EXPECT_EQ(o.Provider, "Disabled by your team Admin");
  }
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");

  ::setenv("VORLAN_AUTH_TEAM_NAME", "Acme", 1);
  Controls();
  for (const auto& o : app_->Models().GetAvailableModels()) {
    if (o.Disabled) {
      EXPECT_EQ(o.Provider, "Disabled by Acme team Admin");
    }
  }
}

TEST_F(TeamControls, ADisabledModelIsRefusedAndTheConfigurationStaysAsItWas) {
  Controls();
  const std::string before = SettingsReadFile(ConfigPath());
  auto r = app_->RunSettings().SetModel("gpt-5.5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "model \"gpt-5.5\" is disabled for this team");
  EXPECT_EQ(SettingsReadFile(ConfigPath()), before);
}

TEST_F(TeamControls, AFailedRequestAllowsEverythingOnlyUntilOneSucceeded) {
  // A fresh application that never fetched the controls: a failure allows
  // the model.
  Failure();
  for (const auto& o : app_->Models().GetAvailableModels()) EXPECT_FALSE(o.Disabled) << o.Value;
  // Setting a model asks for the controls itself, so it gets a failure of its own.
  Failure();
  ASSERT_TRUE(app_->RunSettings().SetModel("gpt-5.5"));
  EXPECT_EQ(TomlAsJSON()["inference"]["model"], "gpt-5.5");

  // After one good fetch, a failed one still refuses it.
  Controls();
  // Shows that the good answer was really taken in; the refusal below then rests on it and not on
  // the failed request.
  EXPECT_FALSE(DisabledValues(app_->Models().GetAvailableModels()).empty());
  Failure();
  // The model is already the one in config.toml from the save above, and is refused all the same.
  auto r = app_->RunSettings().SetModel("gpt-5.5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "model \"gpt-5.5\" is disabled for this team");
  Failure();
  DesktopPromptLaunchSettings ls;
  ls.Mode = "auto";
  ls.Model = "gpt-5.5";
  threadProfile p;
  // The lock is held across the call, so the function must not take it itself.
  std::unique_lock lock(app_->desktopState.mu);
  EXPECT_FALSE(app_->Sending().applyPromptLaunchSettingsToProfile(p, &ls));
}

// The team and user ids stay set; the missing token alone is enough to keep the request from being
// sent.
TEST_F(TeamControls, SignedOutAsksNothing) {
  ::unsetenv("VORLAN_AUTH_TOKEN");
  for (const auto& o : app_->Models().GetAvailableModels()) EXPECT_FALSE(o.Disabled);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST(BrowserToolBackendNames, NormaliseToTheThreeBackends) {
  // Case, spaces and both separators are evened out; an unknown name such as "chromium" falls back
  // to "browser", as an empty one does.
  const std::pair<const char*, const char*> cases[] = {
      {" Browser-Agent ", "browseruse"}, {"browser_use", "browseruse"}, {"SAFARI", "safari"},
      {"chromium", "browser"},           {"", "browser"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeBrowserToolBackend(in), want) << in;
}

}  // namespace
}  // namespace vorlan::desktop::app
