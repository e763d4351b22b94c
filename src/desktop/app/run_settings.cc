// The run settings of threads: the setters of the active or a named
// thread, orchestration agents, the plan switches, the launch settings a
// prompt brings and the theme mode.
//
// Every setter follows one order: check the value; under stateMu (write)
// write the application's copies and the runtime profile, save
// settings.json and mirror the active runtime; then, with the lock let go,
// tell the runner. A failed save is returned and no runner is told.
#include <fmt/format.h>

#include "base/gostr.h"
#include "config/catalogue.h"
#include "config/config.h"
#include "desktop/app/app.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {
namespace {

std::shared_ptr<threadRuntime> RunSettingsRuntime(const App& app, const std::string& thread_id) {
  if (!app.runtimes) return nullptr;
  auto it = app.runtimes->find(thread_id);
  return it == app.runtimes->end() ? nullptr : it->second;
}

// Which thread a setter acts on: the active one (thread_id null) or the
// named one (trimmed). app_copies: the application-level copies change
// and settings.json is saved (only for the active thread).
struct SetterTarget {
  std::string threadID;
  bool appCopies = false;
};

SetterTarget ResolveSetterTarget(const App& app, const std::string* thread_id) {
  if (!thread_id) return {app.activeThreadID, true};
  SetterTarget t{base::TrimSpace(*thread_id), false};
  t.appCopies = !t.threadID.empty() && t.threadID == base::TrimSpace(app.activeThreadID);
  return t;
}

// A saved thread without a runtime keeps its run settings in its
// metadata, which its row and its reopening read: a change made for it in a
// window of its own is what the main window shows and runs with too.
base::Result<void> SaveThreadRunSettings(const std::string& thread_id, const std::function<void(threadProfile&)>& profile) {
  const std::string dir = telemetry::sessionpersist::LookupSessionDir(thread_id);
  if (dir.empty()) return base::Ok();  // a thread not saved yet has nothing to keep
  return telemetry::sessionpersist::UpdateMetadata(
      dir, [&](telemetry::sessionpersist::Metadata& m, const telemetry::sessionpersist::Metadata*) {
        threadProfile p;
        if (auto mode = parseMode(m.Mode)) p.Mode = *mode;
        if (auto effort = parseReasoningEffort(m.ReasoningLevel)) p.ReasoningEffort = *effort;
        p.Model = m.Model;
        profile(p);
        m.Mode = p.Mode;
        m.ReasoningLevel = p.ReasoningEffort;
        m.Model = p.Model;
      });
}

// Steps 2 to 5 of the common order. app_copies and profile run under the
// write lock; tell runs after it with the target's runner.
base::Result<void> UpdateRunSetting(App& app, const std::string* thread_id, const std::function<void()>& app_copies,
                                    const std::function<void(threadProfile&)>& profile,
                                    const std::function<void(desktopRunner&)>& tell) {
  std::shared_ptr<desktopRunner> runner;
  std::string saved_thread;
  {
    std::unique_lock lock(app.stateMu);
    const SetterTarget target = ResolveSetterTarget(app, thread_id);
    auto rt = RunSettingsRuntime(app, target.threadID);
    if (target.appCopies) app_copies();
    if (rt) {
      profile(rt->profile);
      runner = rt->runner;
    } else if (!target.threadID.empty()) {
      saved_thread = target.threadID;
    }
    if (target.appCopies) {
      if (auto saved = app.saveSettingsLocked(); !saved) return saved;
      app.syncActiveRuntimeLocked();
    }
  }
  if (!saved_thread.empty()) {
    if (auto saved = SaveThreadRunSettings(saved_thread, profile); !saved) return saved;
  }
  if (runner) tell(*runner);
  return base::Ok();
}

void ClearOrchestrationFields(threadProfile& p) {
  p.OrchestrationAgentID.clear();
  p.OrchestrationAgentName.clear();
  p.MaxTurns = 0;
  p.MaxContextTokens = 0;
  p.SystemPromptOverride.clear();
  p.BeforeToolExec = nullptr;
}

// "orch:<id>" (longer than four characters) selects an orchestration agent.
std::optional<std::string> OrchestrationSelection(const std::string& model) {
  if (model.size() > 4 && model.starts_with("orch:")) return model.substr(5);
  return std::nullopt;
}

std::shared_ptr<desktopRunner> ActiveRunnerFor(const App& app, const std::string* thread_id) {
  std::shared_lock lock(app.stateMu);
  const std::string id = thread_id ? base::TrimSpace(*thread_id) : base::TrimSpace(app.activeThreadID);
  if (id.empty()) return nullptr;
  auto rt = RunSettingsRuntime(app, id);
  return rt ? rt->runner : nullptr;
}

}  // namespace

// The configuration with the team's controls, and the team check of a
// model; a file that exists but does not load is the error.
static base::Result<std::shared_ptr<config::Config>> CheckModelAllowed(App& app, const std::string& model) {
  auto cfg = loadFreshConfig();
  if (!cfg) return cfg;
  app.Models().ApplyTeamControls(cfg->get());
  if (!model.empty() && (*cfg)->IsModelDisabled(model)) {
    return base::Fail("model {} is disabled for this team", base::GoQuote(model));
  }
  return cfg;
}

// The bodies shared by each setter and its ForThread twin (thread_id null:
// the active thread).
static base::Result<void> SetModeOn(App& app, const std::string* thread_id, const std::string& value) {
  auto parsed = parseMode(value);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto r = app.ensureStateLoaded(); !r) return r;
  const std::string m = *parsed;
  return UpdateRunSetting(
      app, thread_id,
      [&] {
        app.mode = m;
        app.settings.Mode = m;
        app.lastProfile.Mode = m;
      },
      [&](threadProfile& p) { p.Mode = m; }, [&](desktopRunner& r) { r.SetMode(m); });
}

static base::Result<void> SetReasoningEffortOn(App& app, const std::string* thread_id, const std::string& value) {
  auto parsed = parseReasoningEffort(value);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto r = app.ensureStateLoaded(); !r) return r;
  const std::string e = *parsed;
  return UpdateRunSetting(
      app, thread_id,
      [&] {
        app.settings.ReasoningEffort = e;
        app.lastProfile.ReasoningEffort = e;
      },
      [&](threadProfile& p) { p.ReasoningEffort = e; }, [&](desktopRunner& r) { r.SetReasoningEffort(e); });
}

static base::Result<void> SetSystemPromptIDOn(App& app, const std::string* thread_id, const std::string& value) {
  std::string id = base::TrimSpace(value);
  if (id.empty()) id = "vexil";
  if (auto r = app.ensureStateLoaded(); !r) return r;
  return UpdateRunSetting(
      app, thread_id,
      [&] {
        app.systemPromptID = id;
        app.settings.SystemPromptID = id;
        app.lastProfile.SystemPromptID = id;
      },
      [&](threadProfile& p) { p.SystemPromptID = id; }, [&](desktopRunner& r) { r.SetSystemPromptID(id); });
}

// Only the active thread's form writes the configuration's model.
static base::Result<void> SetModelOn(App& app, const std::string* thread_id, const std::string& value) {
  const std::string m = base::TrimSpace(value);
  if (auto agent = OrchestrationSelection(m)) {
    return thread_id ? app.SetOrchestrationAgentForThread(*thread_id, *agent) : app.SetOrchestrationAgent(*agent);
  }
  {
    // The configuration is loaded, changed and written under the file's lock.
    std::unique_lock<std::mutex> config_file_lock(desktopConfigFileMu(), std::defer_lock);
    if (!thread_id) config_file_lock.lock();
    auto cfg = CheckModelAllowed(app, m);
    if (!cfg) return std::unexpected(cfg.error());
    if (auto r = app.ensureStateLoaded(); !r) return r;
    if (!thread_id) {
      auto& inference = (*cfg)->Properties->Inference;
      inference.Model = m;
      inference.ModelSelectionID = config::CanonicalModelSelectionID("", m);
      if (auto saved = (*cfg)->Save(); !saved) return saved;
    }
  }
  return UpdateRunSetting(
      app, thread_id,
      [&] {
        app.model = m;
        app.settings.Model = m;
        app.settings.OrchestrationAgentID.clear();
        app.settings.OrchestrationAgentName.clear();
        app.lastProfile.Model = m;
        ClearOrchestrationFields(app.lastProfile);
      },
      [&](threadProfile& p) {
        p.Model = m;
        ClearOrchestrationFields(p);
      },
      [&](desktopRunner& r) { r.SetModel(m); });
}

base::Result<void> App::SetMode(const std::string& value) { return SetModeOn(*this, nullptr, value); }
base::Result<void> App::SetModeForThread(const std::string& thread_id, const std::string& value) {
  return SetModeOn(*this, &thread_id, value);
}
base::Result<void> App::SetReasoningEffort(const std::string& value) {
  return SetReasoningEffortOn(*this, nullptr, value);
}
base::Result<void> App::SetReasoningEffortForThread(const std::string& thread_id, const std::string& value) {
  return SetReasoningEffortOn(*this, &thread_id, value);
}
base::Result<void> App::SetSystemPromptID(const std::string& value) {
  return SetSystemPromptIDOn(*this, nullptr, value);
}
base::Result<void> App::SetSystemPromptIDForThread(const std::string& thread_id, const std::string& value) {
  return SetSystemPromptIDOn(*this, &thread_id, value);
}
base::Result<void> App::SetModel(const std::string& value) { return SetModelOn(*this, nullptr, value); }
base::Result<void> App::SetModelForThread(const std::string& thread_id, const std::string& value) {
  return SetModelOn(*this, &thread_id, value);
}

base::Result<void> App::SetOrchestrationAgent(const std::string& agent_id) {
  const std::string id = base::TrimSpace(agent_id);
  if (auto r = ensureStateLoaded(); !r) return r;
  threadProfile copy;
  {
    std::shared_lock lock(stateMu);
    copy = lastProfile;
  }
  auto resolved = resolveOrchestrationAgent(copy, id);
  if (!resolved) return std::unexpected(resolved.error());
  // No agent: no name either, so the window never shows a stale one.
  const std::string name = id.empty() ? std::string() : copy.OrchestrationAgentName;
  std::shared_ptr<desktopRunner> runner;
  {
    std::unique_lock lock(stateMu);
    model = *resolved;
    settings.Model = *resolved;
    settings.OrchestrationAgentID = id;
    settings.OrchestrationAgentName = name;
    lastProfile.Model = *resolved;
    lastProfile.OrchestrationAgentID = id;
    lastProfile.OrchestrationAgentName = name;
    if (auto rt = RunSettingsRuntime(*this, activeThreadID)) {
      (void)resolveOrchestrationAgent(rt->profile, id);
      runner = rt->runner;
    }
    if (auto saved = saveSettingsLocked(); !saved) return saved;
    syncActiveRuntimeLocked();
  }
  if (runner) runner->SetModel(*resolved);
  return base::Ok();
}

base::Result<void> App::SetOrchestrationAgentForThread(const std::string& thread_id, const std::string& agent_id) {
  const std::string thread = base::TrimSpace(thread_id);
  const std::string id = base::TrimSpace(agent_id);
  if (auto r = ensureStateLoaded(); !r) return r;
  std::shared_ptr<desktopRunner> runner;
  std::string resolved_model;
  {
    std::unique_lock lock(stateMu);
    auto rt = RunSettingsRuntime(*this, thread);
    threadProfile copy;
    if (!rt) copy = lastProfile;
    threadProfile& target = rt ? rt->profile : copy;
    auto resolved = resolveOrchestrationAgent(target, id);
    if (!resolved) return std::unexpected(resolved.error());
    resolved_model = *resolved;
    if (rt) runner = rt->runner;
    if (!thread.empty() && thread == base::TrimSpace(activeThreadID)) {
      const std::string name = id.empty() ? std::string() : target.OrchestrationAgentName;
      model = resolved_model;
      settings.Model = resolved_model;
      settings.OrchestrationAgentID = id;
      settings.OrchestrationAgentName = name;
      lastProfile.Model = resolved_model;
      lastProfile.OrchestrationAgentID = id;
      lastProfile.OrchestrationAgentName = name;
      if (auto saved = saveSettingsLocked(); !saved) return saved;
      syncActiveRuntimeLocked();
    }
  }
  if (runner) runner->SetModel(resolved_model);
  return base::Ok();
}

base::Result<void> App::SetMultiPlan(bool on) {
  if (auto r = ActiveRunnerFor(*this, nullptr)) r->SetMultiPlanEnabled(on);
  return base::Ok();
}

base::Result<void> App::SetMultiPlanForThread(const std::string& thread_id, bool on) {
  if (auto r = ActiveRunnerFor(*this, &thread_id)) r->SetMultiPlanEnabled(on);
  return base::Ok();
}

base::Result<void> App::ToggleMultiPlan() {
  if (auto r = ActiveRunnerFor(*this, nullptr)) r->SetMultiPlanEnabled(!r->GetMultiPlanEnabled());
  return base::Ok();
}

bool App::GetMultiPlanEnabled() {
  auto r = ActiveRunnerFor(*this, nullptr);
  return r && r->GetMultiPlanEnabled();
}

bool App::GetMultiPlanEnabledForThread(const std::string& thread_id) {
  auto r = ActiveRunnerFor(*this, &thread_id);
  return r && r->GetMultiPlanEnabled();
}

base::Result<void> App::SetAutoAcceptPlans(bool on) {
  if (auto r = ActiveRunnerFor(*this, nullptr)) r->SetAutoAcceptPlans(on);
  return base::Ok();
}

base::Result<void> App::SetAutoAcceptPlansForThread(const std::string& thread_id, bool on) {
  if (auto r = ActiveRunnerFor(*this, &thread_id)) r->SetAutoAcceptPlans(on);
  return base::Ok();
}

bool App::GetAutoAcceptPlans() {
  auto r = ActiveRunnerFor(*this, nullptr);
  return r && r->GetAutoAcceptPlans();
}

bool App::GetAutoAcceptPlansForThread(const std::string& thread_id) {
  auto r = ActiveRunnerFor(*this, &thread_id);
  return r && r->GetAutoAcceptPlans();
}

bool App::isMultiPlanActiveForCurrentThread() { return GetMultiPlanEnabled(); }

bool App::isAutoApprovePlanActiveForCurrentThread() { return GetAutoAcceptPlans(); }

base::Result<void> App::applyPromptLaunchSettingsToProfileImpl(threadProfile& profile,
                                                               const DesktopPromptLaunchSettings* ls, bool locked) {
  if (!ls) return base::Ok();
  auto m = parseMode(ls->Mode);
  if (!m) return std::unexpected(m.error());
  auto effort = parseReasoningEffort(ls->ReasoningEffort);
  if (!effort) return std::unexpected(effort.error());
  const std::string model_value = base::TrimSpace(ls->Model);
  if (auto cfg = CheckModelAllowed(*this, model_value); !cfg) return std::unexpected(cfg.error());
  std::string prompt_id = base::TrimSpace(ls->SystemPromptID);
  if (prompt_id.empty()) prompt_id = "vexil";
  std::string experience = base::TrimSpace(ls->ExperienceMode);
  if (experience.empty()) {
    if (locked) {
      experience = base::TrimSpace(settings.ExperienceMode);
    } else {
      std::shared_lock lock(stateMu);
      experience = base::TrimSpace(settings.ExperienceMode);
    }
  }
  auto exp = parseExperienceMode(experience);
  if (!exp) return std::unexpected(exp.error());
  profile.Mode = *m;
  profile.Model = model_value;
  profile.ReasoningEffort = *effort;
  profile.SystemPromptID = prompt_id;
  profile.ExperienceMode = *exp;
  const std::string agent = base::TrimSpace(ls->OrchestrationAgentID);
  if (!agent.empty()) {
    // A launch naming an agent that cannot be read keeps the values above
    // and the agent fields the profile held.
    if (auto resolved = resolveOrchestrationAgent(profile, agent); resolved && !resolved->empty()) {
      profile.Model = *resolved;
    }
  } else {
    profile.OrchestrationAgentID.clear();
    profile.OrchestrationAgentName.clear();
    profile.SystemPromptOverride.clear();
    profile.MaxTurns = 0;
    profile.MaxContextTokens = 0;
    profile.BeforeToolExec = nullptr;
  }
  return base::Ok();
}

base::Result<void> App::applyPromptLaunchSettingsToRuntimeImpl(const std::shared_ptr<threadRuntime>& rt,
                                                               const DesktopPromptLaunchSettings* ls) {
  if (!rt || !ls) return base::Ok();
  threadProfile copy;
  {
    std::shared_lock lock(stateMu);
    copy = rt->profile;
  }
  if (auto r = applyPromptLaunchSettingsToProfileImpl(copy, ls, false); !r) return r;
  std::shared_ptr<desktopRunner> runner;
  {
    std::unique_lock lock(stateMu);
    rt->profile = copy;
    if (rt->threadID == base::TrimSpace(activeThreadID)) lastProfile = copy;
    runner = rt->runner;
  }
  if (runner) {
    runner->SetMode(copy.Mode);
    runner->SetModel(copy.Model);
    runner->SetReasoningEffort(copy.ReasoningEffort);
    runner->SetSystemPromptID(copy.SystemPromptID);
    runner->SetExperienceMode(copy.ExperienceMode);
    runner->SetMultiPlanEnabled(ls->MultiPlanEnabled);
    runner->SetAutoAcceptPlans(ls->AutoApprovePlan);
  }
  return base::Ok();
}

namespace {

// "dark" when the shell reports the system in dark mode, else "light".
std::string ResolvedSystemTheme(App& app) {
  std::shared_ptr<shell::Shell> sh;
  {
    std::shared_lock lock(app.stateMu);
    sh = app.shellApp;
  }
  return sh && sh->IsDarkMode() ? "dark" : "light";
}

void EmitThemeChanged(App& app, const std::string& mode) {
  base::OrderedJson payload = base::OrderedJson::object();
  payload["mode"] = mode;
  if (mode == "system") payload["resolved"] = ResolvedSystemTheme(app);
  app.emitEvent("theme:changed", payload);
}

}  // namespace

base::Result<void> App::SetThemeMode(const std::string& value) {
  if (auto r = ensureStateLoaded(); !r) return r;
  auto parsed = parseThemeMode(value);
  if (!parsed) return std::unexpected(parsed.error());
  {
    std::unique_lock lock(stateMu);
    settings.ThemeMode = *parsed;
    if (auto saved = saveSettingsLocked(); !saved) return saved;
  }
  logWithLevel("info", fmt::format("[desktop-ui] set-theme-mode: mode={} applied=next-launch", *parsed));
  EmitThemeChanged(*this, *parsed);
  return base::Ok();
}

void App::NotifySystemThemeChanged() {
  trace("NotifySystemThemeChanged");
  if (!ensureStateLoaded()) return;
  if (currentThemeMode() != "system") return;
  EmitThemeChanged(*this, "system");
}

}  // namespace vorlan::desktop::app
