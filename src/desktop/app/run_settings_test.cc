// The run-settings setters, orchestration agents, launch settings, the plan
// switches and the theme mode, against real settings.json and config.toml
// files, a recording runner and an orchestration store behind its seam.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/catalogue.h"
#include "desktop/app/saved_session_test_support.h"
#include "desktop/app/settings_test_support.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

using Setter = std::function<base::Result<void>(App&, const std::string* thread_id)>;

struct SetterCase {
  std::string name;
  Setter call;
  // What the runner hears, and the value in the profile, the application's
  // copy (empty: the setter has none) and settings.json.
  std::string runnerCall;
  std::function<std::string(const threadProfile&)> profileValue;
  std::function<std::string(App&)> appValue;
  std::string settingsKey;
  std::string expected;
};

std::vector<SetterCase> SetterCases() {
  return {
      {"SetMode",
       [](App& a, const std::string* t) {
         return t ? a.RunSettings().SetModeForThread(*t, " PLAN ")
                  : a.RunSettings().SetMode(" PLAN ");
       },
       "SetMode:plan", [](const threadProfile& p) { return p.Mode; },
       [](App& a) { return a.desktopState.mode; }, "mode", "plan"},
      {"SetModel",
       [](App& a, const std::string* t) {
         return t ? a.RunSettings().SetModelForThread(*t, " gpt-next ")
                  : a.RunSettings().SetModel(" gpt-next ");
       },
       "SetModel:gpt-next", [](const threadProfile& p) { return p.Model; },
       [](App& a) { return a.desktopState.model; }, "model", "gpt-next"},
      {"SetReasoningEffort",
       [](App& a, const std::string* t) {
         return t ? a.RunSettings().SetReasoningEffortForThread(*t, "High")
                  : a.RunSettings().SetReasoningEffort("High");
       },
       "SetReasoningEffort:high", [](const threadProfile& p) { return p.ReasoningEffort; }, nullptr,
       "reasoning_effort", "high"},
      {"SetSystemPromptID",
       [](App& a, const std::string* t) {
         return t ? a.RunSettings().SetSystemPromptIDForThread(*t, " custom ")
                  : a.RunSettings().SetSystemPromptID(" custom ");
       },
       "SetSystemPromptID:custom", [](const threadProfile& p) { return p.SystemPromptID; },
       [](App& a) { return a.desktopState.systemPromptID; }, "system_prompt_id", "custom"},
  };
}

// How a setter is reached: the plain form or the named one, on the active
// thread or another one, with or without a runtime.
struct Reach {
  std::string name;
  bool named;
  bool targetActive;
  bool withRuntime;
};

class RunSettingsTable : public SettingsRig {};

TEST_F(RunSettingsTable, EachSetterWritesExactlyItsCopies) {
  const std::vector<Reach> reaches = {
      {"plain, active runtime", false, true, true},       {"plain, no runtime", false, true, false},
      {"named, active runtime", true, true, true},        {"named, active without runtime", true, true, false},
      {"named, other thread's runtime", true, false, true}, {"named, other thread without runtime", true, false, false},
  };
  for (const auto& c : SetterCases()) {
    for (const auto& r : reaches) {
      SCOPED_TRACE(c.name + " / " + r.name);
      TearDown();
      fs::remove_all(home_.Dir() + "/data");
      fs::remove(ConfigPath());
      SetUp();
      const std::string active = "desktop_active", other = "desktop_other";
      const std::string target = r.targetActive ? active : other;
      if (r.withRuntime) AddRuntime(target);
      Activate(active);
      const std::string before_settings = SettingsReadFile(SettingsPath());
      const std::string named = "  " + target + " ";
      ASSERT_TRUE(c.call(*app_, r.named ? &named : nullptr));

      if (r.withRuntime) {
        std::shared_lock lock(app_->desktopState.mu);
        EXPECT_EQ(c.profileValue((*app_->desktopState.runtimes)[target]->profile), c.expected);
        EXPECT_EQ(RunnerOf(target)->Calls(), std::vector<std::string>{c.runnerCall});
      }
      const bool app_copies = r.targetActive;
      const base::Json saved = SavedSettings();
      if (app_copies) {
        EXPECT_EQ(saved.value(c.settingsKey, ""), c.expected);
        std::shared_lock lock(app_->desktopState.mu);
        if (c.appValue) {
          EXPECT_EQ(c.appValue(*app_), c.expected);
        }
        EXPECT_EQ(c.profileValue(app_->desktopState.lastProfile), c.expected);
      } else {
        EXPECT_EQ(SettingsReadFile(SettingsPath()), before_settings);
        std::shared_lock lock(app_->desktopState.mu);
        EXPECT_NE(c.profileValue(app_->desktopState.lastProfile), c.expected);
      }
      // Only the plain SetModel writes the configuration.
      const bool config_written = c.name == "SetModel" && !r.named;
      EXPECT_EQ(fs::exists(ConfigPath()), config_written);
      if (config_written) {
        auto toml = TomlAsJSON();
        EXPECT_EQ(toml["inference"]["model"], "gpt-next");
        EXPECT_EQ(toml["inference"]["model_selection_id"], config::CanonicalModelSelectionID("", "gpt-next"));
      }
    }
  }
}

// A saved thread without a runtime (a thread's own window after a restart)
// keeps what its window set: its metadata holds it, so its row, the main
// window opening it and its next run all read the same settings.
TEST_F(RunSettingsTable, ASavedThreadWithoutARuntimeKeepsItsOwnSettings) {
  const std::string id = "desktop_saved0001";
  const std::string dir = SaveSession(id, home_.Dir() + "/ws", "Saved", "hello");
  Activate("desktop_active");
  const std::string before_settings = SettingsReadFile(SettingsPath());
  ASSERT_TRUE(app_->RunSettings().SetModeForThread(id, "auto"));
  ASSERT_TRUE(app_->RunSettings().SetModelForThread(id, "gpt-next"));
  ASSERT_TRUE(app_->RunSettings().SetReasoningEffortForThread(id, "high"));
  auto meta = telemetry::sessionpersist::LoadMetadata(dir);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->Mode, "auto");
  EXPECT_EQ(meta->Model, "gpt-next");
  EXPECT_EQ(meta->ReasoningLevel, "high");
  EXPECT_EQ(meta->Title, "Saved") << "the rest of the record stays";
  // The application's own copies are the active thread's, untouched.
  EXPECT_EQ(SettingsReadFile(SettingsPath()), before_settings);
  auto rows = app_->Threads().ListThreads("__all__", 50, 0);
  ASSERT_TRUE(rows.has_value());
  auto row = std::find_if(rows->begin(), rows->end(), [&](const ThreadEntry& t) { return t.SessionID == id; });
  ASSERT_NE(row, rows->end());
  EXPECT_EQ((std::vector<std::string>{row->Mode, row->Model, row->ReasoningEffort}),
            (std::vector<std::string>{"auto", "gpt-next", "high"}));
}

TEST_F(RunSettingsTable, ValueChecksFailBeforeAnythingChanges) {
  AddRuntime("desktop_a");
  Activate("desktop_a");
  const std::string before = SettingsReadFile(SettingsPath());
  auto m = app_->RunSettings().SetMode("");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "unknown mode: ");
  EXPECT_FALSE(app_->RunSettings().SetReasoningEffort("turbo"));
  EXPECT_FALSE(app_->RunSettings().SetModeForThread("desktop_a", "fast"));
  EXPECT_EQ(SettingsReadFile(SettingsPath()), before);
  EXPECT_TRUE(RunnerOf("desktop_a")->Calls().empty());
  std::shared_lock lock(app_->desktopState.mu);
  EXPECT_EQ((*app_->desktopState.runtimes)["desktop_a"]->profile.Mode, "manual");
}

TEST_F(RunSettingsTable, EmptySystemPromptIdBecomesTheDefault) {
  auto rt = AddRuntime("desktop_b");
  Activate("desktop_a");
  ASSERT_TRUE(app_->RunSettings().SetSystemPromptIDForThread("desktop_b", "  "));
  EXPECT_EQ(rt->profile.SystemPromptID, "vexil");
  EXPECT_EQ(RunnerOf("desktop_b")->Calls(), std::vector<std::string>{"SetSystemPromptID:vexil"});
}

// ---- orchestration agents ----

OrchAgentDefinition TwentyTurnAgent() {
  OrchAgentDefinition d;
  d.id = "a1";
  d.name = " Reviewer ";
  d.runtime.model = "gpt-agent";
  d.runtime.system_prompt = "You review.";
  d.runtime.reasoning_effort = "high";
  d.runtime.max_turns = 20;
  d.runtime.max_context_tokens = 64000;
  return d;
}

TEST_F(RunSettingsTable, OrchPrefixSelectsAnAgentOnlyAfterFourCharacters) {
  agents_["a1"] = TwentyTurnAgent();
  auto rt = AddRuntime("desktop_a");
  Activate("desktop_a");

  ASSERT_TRUE(app_->RunSettings().SetModel(" orch:a1 "));
  EXPECT_EQ(rt->profile.OrchestrationAgentID, "a1");
  EXPECT_EQ(rt->profile.OrchestrationAgentName, "Reviewer");
  EXPECT_EQ(rt->profile.Model, "gpt-agent");
  EXPECT_EQ(rt->profile.MaxTurns, 20);
  EXPECT_EQ(rt->profile.SystemPromptOverride, "You review.");
  EXPECT_EQ(rt->profile.ReasoningEffort, "high");
  EXPECT_TRUE(rt->profile.BeforeToolExec);
  EXPECT_EQ(RunnerOf("desktop_a")->Calls(), std::vector<std::string>{"SetModel:gpt-agent"});
  EXPECT_FALSE(fs::exists(ConfigPath())) << "an agent selection never writes the configuration";
  {
    std::shared_lock lock(app_->desktopState.mu);
    // The default profile keeps the agent's identity and model only.
    EXPECT_EQ(app_->desktopState.lastProfile.OrchestrationAgentID, "a1");
    EXPECT_EQ(app_->desktopState.lastProfile.Model, "gpt-agent");
    EXPECT_EQ(app_->desktopState.lastProfile.MaxTurns, 0);
    EXPECT_EQ(app_->desktopState.lastProfile.SystemPromptOverride, "");
    EXPECT_FALSE(app_->desktopState.lastProfile.BeforeToolExec);
  }
  EXPECT_EQ(SavedSettings()["orchestration_agent_id"], "a1");
  EXPECT_EQ(SavedSettings()["orchestration_agent_name"], "Reviewer");

  // A plain model clears what the agent brought, in the runtime and the
  // default profile.
  ASSERT_TRUE(app_->RunSettings().SetModel("gpt-plain"));
  EXPECT_EQ(rt->profile.Model, "gpt-plain");
  EXPECT_EQ(rt->profile.OrchestrationAgentID, "");
  EXPECT_EQ(rt->profile.MaxTurns, 0);
  EXPECT_EQ(rt->profile.MaxContextTokens, 0);
  EXPECT_EQ(rt->profile.SystemPromptOverride, "");
  EXPECT_FALSE(rt->profile.BeforeToolExec);
  EXPECT_FALSE(SavedSettings().contains("orchestration_agent_id"));

  // "orch:" alone names the empty agent: nothing is resolved.
  RunnerOf("desktop_a")->ClearCalls();
  ASSERT_TRUE(app_->RunSettings().SetModel("orch:"));
  EXPECT_EQ(rt->profile.Model, "gpt-plain");
  EXPECT_EQ(rt->profile.OrchestrationAgentID, "");
  EXPECT_EQ(RunnerOf("desktop_a")->Calls(), std::vector<std::string>{"SetModel:gpt-plain"});

  // "orch" is four characters: a model name.
  ASSERT_TRUE(app_->RunSettings().SetModel("orch"));
  EXPECT_EQ(rt->profile.Model, "orch");
  EXPECT_EQ(TomlAsJSON()["inference"]["model"], "orch");
}

TEST_F(RunSettingsTable, AgentEffortMatchesOnlyExactLowerCase) {
  auto def = TwentyTurnAgent();
  def.runtime.reasoning_effort = "High";
  agents_["a1"] = def;
  auto rt = AddRuntime("desktop_a");
  rt->profile.ReasoningEffort = "low";
  Activate("desktop_a");
  ASSERT_TRUE(app_->RunSettings().SetOrchestrationAgent("a1"));
  EXPECT_EQ(rt->profile.ReasoningEffort, "low");
}

TEST_F(RunSettingsTable, UnknownOrUnsafeAgentIdsAreRefused) {
  auto rt = AddRuntime("desktop_a");
  Activate("desktop_a");
  const std::string before = SettingsReadFile(SettingsPath());
  auto missing = app_->RunSettings().SetModel("orch:nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "orchestration agent \"nobody\" not found: agent \"nobody\" not found: no such agent");
  bool reader_called = false;
  app_->Workflows().agentReader = [&](const std::string&) -> base::Result<OrchAgentDefinition> {
    reader_called = true;
    return base::Fail("read");
  };
  auto escape = app_->RunSettings().SetModelForThread("desktop_a", "orch:../x");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().Message(), "orchestration agent \"../x\" not found: invalid agent id");
  EXPECT_FALSE(reader_called);
  EXPECT_EQ(SettingsReadFile(SettingsPath()), before);
  EXPECT_TRUE(RunnerOf("desktop_a")->Calls().empty());
  EXPECT_EQ(rt->profile.Model, "gpt-start");
}

TEST_F(RunSettingsTable, AgentForAThreadWithoutRuntimeResolvesIntoACopy) {
  agents_["a1"] = TwentyTurnAgent();
  Activate("desktop_a");
  ASSERT_TRUE(app_->RunSettings().SetOrchestrationAgentForThread(" desktop_a ", " a1 "));
  std::shared_lock lock(app_->desktopState.mu);
  EXPECT_EQ(app_->desktopState.settings.OrchestrationAgentID, "a1");
  EXPECT_EQ(app_->desktopState.settings.OrchestrationAgentName, "Reviewer");
  EXPECT_EQ(app_->desktopState.model, "gpt-agent");
  EXPECT_EQ(app_->desktopState.lastProfile.MaxTurns, 0);
}

// ---- launch settings ----

TEST_F(RunSettingsTable, LaunchSettingsReachTheRuntimeAndItsRunnerInOrder) {
  agents_["a1"] = TwentyTurnAgent();
  auto rt = AddRuntime("desktop_a");
  Activate("desktop_a");
  DesktopPromptLaunchSettings ls;
  ls.Mode = "Auto";
  ls.Model = " gpt-launch ";
  ls.ReasoningEffort = "low";
  ls.OrchestrationAgentID = " a1 ";
  ls.MultiPlanEnabled = true;
  ASSERT_TRUE(app_->Sending().applyPromptLaunchSettingsToRuntime(rt, &ls));
  EXPECT_EQ(rt->profile.Mode, "auto");
  EXPECT_EQ(rt->profile.Model, "gpt-agent");
  EXPECT_EQ(rt->profile.SystemPromptID, "vexil");
  EXPECT_EQ(rt->profile.ReasoningEffort, "high");
  EXPECT_EQ(rt->profile.MaxTurns, 20);
  EXPECT_EQ(RunnerOf("desktop_a")->Calls(),
            (std::vector<std::string>{"SetMode:auto", "SetModel:gpt-agent", "SetReasoningEffort:high",
                                      "SetSystemPromptID:vexil", "SetExperienceMode:developer",
                                      "SetMultiPlanEnabled:true", "SetAutoAcceptPlans:false"}));
  std::shared_lock lock(app_->desktopState.mu);
  EXPECT_EQ(app_->desktopState.lastProfile.Model, "gpt-agent") << "the active thread's profile becomes the default";
}

TEST_F(RunSettingsTable, LaunchSettingsWithAnUnknownAgentKeepTheAgentFields) {
  threadProfile p;
  p.OrchestrationAgentID = "old";
  p.OrchestrationAgentName = "Old";
  p.MaxTurns = 7;
  {
    std::unique_lock lock(app_->desktopState.mu);
    app_->desktopState.settings.ExperienceMode = "workflow";
  }
  DesktopPromptLaunchSettings ls;
  ls.Mode = "plan";
  ls.Model = "gpt-x";
  ls.OrchestrationAgentID = "nobody";
  {
    std::unique_lock lock(app_->desktopState.mu);
    ASSERT_TRUE(app_->Sending().applyPromptLaunchSettingsToProfile(p, &ls));
  }
  EXPECT_EQ(p.Mode, "plan");
  EXPECT_EQ(p.Model, "gpt-x");
  EXPECT_EQ(p.ExperienceMode, "workflow");
  EXPECT_EQ(p.OrchestrationAgentID, "old");
  EXPECT_EQ(p.MaxTurns, 7);

  // Without an agent the agent fields go; a bad mode fails before anything.
  ls.OrchestrationAgentID.clear();
  {
    std::unique_lock lock(app_->desktopState.mu);
    ASSERT_TRUE(app_->Sending().applyPromptLaunchSettingsToProfile(p, &ls));
  }
  EXPECT_EQ(p.OrchestrationAgentID, "");
  EXPECT_EQ(p.MaxTurns, 0);
  ls.Mode = "";
  ls.Model = "changed";
  std::unique_lock lock(app_->desktopState.mu);
  EXPECT_FALSE(app_->Sending().applyPromptLaunchSettingsToProfile(p, &ls));
  EXPECT_EQ(p.Model, "gpt-x");
}

// ---- plan switches ----

TEST_F(RunSettingsTable, PlanSwitchesGoToTheRunnerAndNeverFail) {
  EXPECT_TRUE(app_->RunSettings().ToggleMultiPlan()) << "no runtime: nothing to do";
  EXPECT_FALSE(app_->RunSettings().GetMultiPlanEnabled());
  AddRuntime("desktop_a");
  Activate("desktop_a");
  ASSERT_TRUE(app_->RunSettings().ToggleMultiPlan());
  EXPECT_TRUE(app_->RunSettings().GetMultiPlanEnabled());
  EXPECT_TRUE(app_->RunSettings().isMultiPlanActiveForCurrentThread());
  ASSERT_TRUE(app_->RunSettings().ToggleMultiPlan());
  EXPECT_FALSE(app_->RunSettings().GetMultiPlanEnabled());
  ASSERT_TRUE(app_->RunSettings().SetAutoAcceptPlansForThread(" desktop_a ", true));
  EXPECT_TRUE(app_->RunSettings().GetAutoAcceptPlans());
  EXPECT_TRUE(app_->RunSettings().isAutoApprovePlanActiveForCurrentThread());
  EXPECT_TRUE(app_->RunSettings().SetMultiPlanForThread("desktop_none", true));
  EXPECT_EQ(RunnerOf("desktop_a")->Calls(),
            (std::vector<std::string>{"SetMultiPlanEnabled:true", "SetMultiPlanEnabled:false",
                                      "SetAutoAcceptPlans:true"}));
}

TEST_F(RunSettingsTable, SettersFromManyTasksLeaveOneWholeState) {
  AddRuntime("desktop_a");
  Activate("desktop_a");
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i) {
        switch (t) {
          case 0:
            EXPECT_TRUE(app_->RunSettings().SetMode(i % 2 ? "plan" : "auto"));
            break;
          case 1:
            EXPECT_TRUE(app_->RunSettings().SetReasoningEffortForThread("desktop_a",
                                                                        i % 2 ? "low" : "high"));
            break;
          case 2:
            EXPECT_FALSE(app_->Models().GetAvailableModels().empty());
            break;
          default:
            (void)app_->Boot().State();
            (void)app_->RunSettings().ToggleMultiPlan();
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  const base::Json saved = SavedSettings();
  EXPECT_EQ(saved["mode"], "plan");
  EXPECT_EQ(saved["reasoning_effort"], "low");
  EXPECT_EQ(RunnerOf("desktop_a")->Calls().size(), 60u);
}

// ---- theme ----

std::vector<shell::RecordingShell::Event> ThemeEvents(const shell::RecordingShell& sh) {
  std::vector<shell::RecordingShell::Event> out;
  for (const auto& e : sh.Events()) {
    if (e.name == "theme:changed") out.push_back(e);
  }
  return out;
}

TEST_F(RunSettingsTable, ThemeModeIsSavedAndAnnounced) {
  shell_->SetDark(true);
  ASSERT_TRUE(app_->Theme().SetThemeMode("light"));
  ASSERT_EQ(ThemeEvents(*shell_).size(), 1u);
  EXPECT_EQ(ThemeEvents(*shell_)[0].payload.dump(), R"({"mode":"light"})");
  EXPECT_EQ(SavedSettings()["theme_mode"], "light");
  app_->Theme().NotifySystemThemeChanged();
  EXPECT_EQ(ThemeEvents(*shell_).size(), 1u) << "the stored mode is not system";

  ASSERT_TRUE(app_->Theme().SetThemeMode(" System "));
  ASSERT_EQ(ThemeEvents(*shell_).size(), 2u);
  EXPECT_EQ(ThemeEvents(*shell_)[1].payload.dump(), R"({"mode":"system","resolved":"dark"})");
  shell_->SetDark(false);
  app_->Theme().NotifySystemThemeChanged();
  ASSERT_EQ(ThemeEvents(*shell_).size(), 3u);
  EXPECT_EQ(ThemeEvents(*shell_)[2].payload.dump(), R"({"mode":"system","resolved":"light"})");

  EXPECT_FALSE(app_->Theme().SetThemeMode("sepia"));
  EXPECT_EQ(SavedSettings()["theme_mode"], "system");
  bool logged = false;
  for (const auto& l : shell_->Logs()) {
    logged = logged || l.message == "[desktop-ui] set-theme-mode: mode=light applied=next-launch";
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vorlan::desktop::app
