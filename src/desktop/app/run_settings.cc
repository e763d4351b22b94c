// The run settings of threads (see run_settings.h).
#include "desktop/app/run_settings.h"

#include <fmt/format.h>

#include "base/gostr.h"
#include "config/catalogue.h"
#include "config/config.h"
#include "desktop/records/pages.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {
namespace {

// Carries a change of a thread's run settings to the places that hold them: the application's
// copies and settings file, the runtime's profile, the live runner, or the saved metadata of a
// thread without a runtime. Mode, effort, prompt and plain model changes go through
// UpdateRunSetting, which edits under the state's lock and calls the runner after releasing it.
// Orchestration agents take their own path, since the model must first be resolved from the agent.
// The plan switches go straight to the runner and do nothing without one. Launch settings are
// checked on a profile copy before a runtime gets them.
std::shared_ptr<threadRuntime> RunSettingsRuntime(const DesktopState& st,
                                                  const std::string& thread_id) {
  if (!st.runtimes) return nullptr;
  auto it = st.runtimes->find(thread_id);
  return it == st.runtimes->end() ? nullptr : it->second;
}

// Which thread a setter acts on: the active one (thread_id null) or the
// named one (trimmed). app_copies: the application-level copies change
// and settings.json is saved (only for the active thread).
struct SetterTarget {
  std::string threadID;
  bool appCopies = false;
};

SetterTarget ResolveSetterTarget(const DesktopState& st, const std::string* thread_id) {
  // The active thread's id is used as stored and may be empty; the application copies are still
  // changed and saved then.
  if (!thread_id) return {st.activeThreadID, true};
  SetterTarget t{base::TrimSpace(*thread_id), false};
  // Naming the active thread counts as acting on it: " t1 " while "t1" is active gives appCopies
  // true. An empty name never matches, even when no thread is active.
  t.appCopies = !t.threadID.empty() && t.threadID == base::TrimSpace(st.activeThreadID);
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
        // The caller's edit is written for a profile, so it is replayed on a scratch one filled
        // from the metadata. Only mode, effort and model travel back; an edit to another profile
        // field is dropped with the scratch. A stored mode or effort that does not parse is
        // replaced by the profile's default.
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
base::Result<void> UpdateRunSetting(DesktopState& st, const std::string* thread_id,
                                    const std::function<void()>& app_copies,
                                    const std::function<void(threadProfile&)>& profile,
                                    const std::function<void(desktopRunner&)>& tell) {
  // Both are filled under the lock and used after it. The shared pointer keeps the runner alive
  // even if its runtime leaves the table in between.
  std::shared_ptr<desktopRunner> runner;
  std::string saved_thread;
  {
    // Finding the target, editing its profile and saving share one hold of the lock, so the active
    // thread cannot change between the choice of target and the edit.
    std::unique_lock lock(st.mu);
    const SetterTarget target = ResolveSetterTarget(st, thread_id);
    auto rt = RunSettingsRuntime(st, target.threadID);
    if (target.appCopies) app_copies();
    if (rt) {
      profile(rt->profile);
      runner = rt->runner;
    } else if (!target.threadID.empty()) {
      // No runtime holds this thread's profile, so its metadata is updated instead, once the lock
      // is released, which keeps that file work from blocking other users of the state.
      saved_thread = target.threadID;
    }
    if (target.appCopies) {
      // The save writes the copies just changed, so it has to follow app_copies. On failure the
      // function returns here, before the active runtime is synced or the runner told.
      if (auto saved = st.saveSettingsLocked(); !saved) return saved;
      st.syncActiveRuntimeLocked();
    }
  }
  // For a thread without a runtime the profile callback runs here, outside the lock, on the
  // scratch profile. Callbacks must therefore touch only the profile they are given and their own
  // captured values.
  if (!saved_thread.empty()) {
    if (auto saved = SaveThreadRunSettings(saved_thread, profile); !saved) return saved;
  }
  // The lock is already released, so the runner's setter is free to take it.
  if (runner) tell(*runner);
  return base::Ok();
}

// "orch:<id>" (longer than four characters) selects an orchestration agent.
std::optional<std::string> OrchestrationSelection(const std::string& model) {
  // "orch:abc" yields "abc". A bare "orch:" yields an empty id rather than nullopt, so it still
  // takes the orchestration path, as a choice of no agent.
  if (model.size() > 4 && model.starts_with("orch:")) return model.substr(5);
  return std::nullopt;
}

// The shared lock covers the lookup only, and the returned pointer stays valid after it. Null
// means that there is no thread id, no runtime for it, or no runner in that runtime; the callers
// treat these alike.
std::shared_ptr<desktopRunner> ActiveRunnerFor(const DesktopState& st,
                                               const std::string* thread_id) {
  std::shared_lock lock(st.mu);
  const std::string id =
      thread_id ? base::TrimSpace(*thread_id) : base::TrimSpace(st.activeThreadID);
  if (id.empty()) return nullptr;
  auto rt = RunSettingsRuntime(st, id);
  return rt ? rt->runner : nullptr;
}

}  // namespace

// The configuration with the team's controls, and the team check of a
// model.
base::Result<std::shared_ptr<config::Config>> ThreadRunSettings::checkModelAllowed(
    const std::string& model) {
  // The loaded configuration is handed back so that setModelOn can change and save the same object
  // it checked. An empty model names nothing to refuse and passes.
  auto cfg = host_.configWithTeamControls();
  if (!cfg) return cfg;
  if (!model.empty() && (*cfg)->IsModelDisabled(model)) {
    return base::Fail("model {} is disabled for this team", base::GoQuote(model));
  }
  return cfg;
}

// The bodies shared by each setter and its ForThread twin (thread_id null:
// the active thread).
static base::Result<void> SetModeOn(DesktopState& st, const std::string* thread_id,
                                    const std::string& value) {
  // Parsing comes first, so a bad value fails before anything is loaded or changed. What is stored
  // and sent on is the parsed form, not the caller's text.
  auto parsed = parseMode(value);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto r = st.ensureLoaded(); !r) return r;
  const std::string m = *parsed;
  return UpdateRunSetting(
      st, thread_id,
      [&] {
        st.mode = m;
        st.settings.Mode = m;
        st.lastProfile.Mode = m;
      },
      [&](threadProfile& p) { p.Mode = m; }, [&](desktopRunner& r) { r.SetMode(m); });
}

// Works like SetModeOn, but the effort has two application copies, in the settings and the last
// profile, where the mode has a third directly in the state.
static base::Result<void> SetReasoningEffortOn(DesktopState& st, const std::string* thread_id,
                                               const std::string& value) {
  auto parsed = parseReasoningEffort(value);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto r = st.ensureLoaded(); !r) return r;
  const std::string e = *parsed;
  return UpdateRunSetting(
      st, thread_id,
      [&] {
        st.settings.ReasoningEffort = e;
        st.lastProfile.ReasoningEffort = e;
      },
      [&](threadProfile& p) { p.ReasoningEffort = e; },
      [&](desktopRunner& r) { r.SetReasoningEffort(e); });
}

static base::Result<void> SetSystemPromptIDOn(DesktopState& st, const std::string* thread_id,
                                              const std::string& value) {
  std::string id = base::TrimSpace(value);
  // A blank id selects the default prompt, so the state, the profile and the runner never receive
  // an empty one from here. Other ids are passed on without a check.
  if (id.empty()) id = "vexil";
  if (auto r = st.ensureLoaded(); !r) return r;
  return UpdateRunSetting(
      st, thread_id,
      [&] {
        st.systemPromptID = id;
        st.settings.SystemPromptID = id;
        st.lastProfile.SystemPromptID = id;
      },
      [&](threadProfile& p) { p.SystemPromptID = id; },
      [&](desktopRunner& r) { r.SetSystemPromptID(id); });
}

// Only the active thread's form writes the configuration's model.
base::Result<void> ThreadRunSettings::setModelOn(const std::string* thread_id, const std::string& value) {
  const std::string m = base::TrimSpace(value);
  // Orchestration choices leave before the team check and the configuration write below, because
  // the real model is known only after the agent is resolved.
  if (auto agent = OrchestrationSelection(m)) {
    return thread_id ? SetOrchestrationAgentForThread(*thread_id, *agent)
                     : SetOrchestrationAgent(*agent);
  }
  {
    // The configuration is loaded, changed and written under the file's lock.
    std::unique_lock<std::mutex> config_file_lock(desktopConfigFileMu(), std::defer_lock);
    // Only the active form writes the configuration file, so only it takes the file's lock. The
    // lock ends with this block and is not held while UpdateRunSetting runs.
    if (!thread_id) config_file_lock.lock();
    // The named form needs this call too, for its team check, though it leaves the configuration
    // unchanged.
    auto cfg = checkModelAllowed(m);
    if (!cfg) return std::unexpected(cfg.error());
    if (auto r = host_.state.ensureLoaded(); !r) return r;
    if (!thread_id) {
      auto& inference = (*cfg)->Properties->Inference;
      inference.Model = m;
      inference.ModelSelectionID = config::CanonicalModelSelectionID("", m);
      // Saving the configuration comes before the state is touched: if it fails, the window keeps
      // showing and running the old model.
      if (auto saved = (*cfg)->Save(); !saved) return saved;
    }
  }
  // A plainly chosen model replaces an orchestration agent, so the agent's fields are cleared
  // wherever the model is set. Otherwise the settings would name an agent beside a model it did
  // not give.
  return UpdateRunSetting(
      host_.state, thread_id,
      [&] {
        host_.state.model = m;
        host_.state.settings.Model = m;
        host_.state.settings.OrchestrationAgentID.clear();
        host_.state.settings.OrchestrationAgentName.clear();
        host_.state.lastProfile.Model = m;
        ClearOrchestrationFields(host_.state.lastProfile);
      },
      [&](threadProfile& p) {
        p.Model = m;
        ClearOrchestrationFields(p);
      },
      [&](desktopRunner& r) { r.SetModel(m); });
}

base::Result<void> ThreadRunSettings::SetMode(const std::string& value) {
  return SetModeOn(host_.state, nullptr, value);
}
base::Result<void> ThreadRunSettings::SetModeForThread(const std::string& thread_id,
                                                 const std::string& value) {
  return SetModeOn(host_.state, &thread_id, value);
}
base::Result<void> ThreadRunSettings::SetReasoningEffort(const std::string& value) {
  return SetReasoningEffortOn(host_.state, nullptr, value);
}
base::Result<void> ThreadRunSettings::SetReasoningEffortForThread(const std::string& thread_id,
                                                            const std::string& value) {
  return SetReasoningEffortOn(host_.state, &thread_id, value);
}
base::Result<void> ThreadRunSettings::SetSystemPromptID(const std::string& value) {
  return SetSystemPromptIDOn(host_.state, nullptr, value);
}
base::Result<void> ThreadRunSettings::SetSystemPromptIDForThread(const std::string& thread_id,
                                                           const std::string& value) {
  return SetSystemPromptIDOn(host_.state, &thread_id, value);
}
base::Result<void> ThreadRunSettings::SetModel(const std::string& value) {
  return setModelOn(nullptr, value);
}
base::Result<void> ThreadRunSettings::SetModelForThread(const std::string& thread_id,
                                                  const std::string& value) {
  return setModelOn(&thread_id, value);
}

// Resolves the agent on a copy of the last profile first, so a failure leaves the state as it was.
// The model, id and name are then written to the application copies under the write lock, and the
// runner hears of the model last.
base::Result<void> ThreadRunSettings::SetOrchestrationAgent(const std::string& agent_id) {
  const std::string id = base::TrimSpace(agent_id);
  if (auto r = host_.state.ensureLoaded(); !r) return r;
  threadProfile copy;
  {
    std::shared_lock lock(host_.state.mu);
    copy = host_.state.lastProfile;
  }
  auto resolved = host_.resolveOrchestrationAgent(copy, id);
  if (!resolved) return std::unexpected(resolved.error());
  // No agent: no name either, so the window never shows a stale one.
  const std::string name = id.empty() ? std::string() : copy.OrchestrationAgentName;
  std::shared_ptr<desktopRunner> runner;
  {
    std::unique_lock lock(host_.state.mu);
    host_.state.model = *resolved;
    host_.state.settings.Model = *resolved;
    host_.state.settings.OrchestrationAgentID = id;
    host_.state.settings.OrchestrationAgentName = name;
    host_.state.lastProfile.Model = *resolved;
    host_.state.lastProfile.OrchestrationAgentID = id;
    host_.state.lastProfile.OrchestrationAgentName = name;
    // The resolver also fills in the profile it is given, as the name read from the copy shows, so
    // it runs again on the runtime's own profile.
    if (auto rt = RunSettingsRuntime(host_.state, host_.state.activeThreadID)) {
      (void)host_.resolveOrchestrationAgent(rt->profile, id);
      runner = rt->runner;
    }
    if (auto saved = host_.state.saveSettingsLocked(); !saved) return saved;
    host_.state.syncActiveRuntimeLocked();
  }
  if (runner) runner->SetModel(*resolved);
  return base::Ok();
}

// Unlike the active form, this one resolves directly on the runtime's profile while holding the
// write lock, so the resolver must not take the state's lock itself.
base::Result<void> ThreadRunSettings::SetOrchestrationAgentForThread(const std::string& thread_id,
                                                               const std::string& agent_id) {
  const std::string thread = base::TrimSpace(thread_id);
  const std::string id = base::TrimSpace(agent_id);
  if (auto r = host_.state.ensureLoaded(); !r) return r;
  std::shared_ptr<desktopRunner> runner;
  std::string resolved_model;
  {
    std::unique_lock lock(host_.state.mu);
    auto rt = RunSettingsRuntime(host_.state, thread);
    threadProfile copy;
    // Without a runtime the resolver still needs a profile to work on. The copy supplies the model
    // and name for the application copies below and is then dropped.
    if (!rt) copy = host_.state.lastProfile;
    threadProfile& target = rt ? rt->profile : copy;
    auto resolved = host_.resolveOrchestrationAgent(target, id);
    if (!resolved) return std::unexpected(resolved.error());
    resolved_model = *resolved;
    if (rt) runner = rt->runner;
    // Another thread's agent stays out of the application copies and settings.json; only the
    // active thread is mirrored there.
    if (!thread.empty() && thread == base::TrimSpace(host_.state.activeThreadID)) {
      const std::string name = id.empty() ? std::string() : target.OrchestrationAgentName;
      host_.state.model = resolved_model;
      host_.state.settings.Model = resolved_model;
      host_.state.settings.OrchestrationAgentID = id;
      host_.state.settings.OrchestrationAgentName = name;
      host_.state.lastProfile.Model = resolved_model;
      host_.state.lastProfile.OrchestrationAgentID = id;
      host_.state.lastProfile.OrchestrationAgentName = name;
      if (auto saved = host_.state.saveSettingsLocked(); !saved) return saved;
      host_.state.syncActiveRuntimeLocked();
    }
  }
  if (runner) runner->SetModel(resolved_model);
  return base::Ok();
}

// The switch lives in the runner, not in the settings or profile, so without a runner the call
// succeeds and changes nothing. The auto-accept setters below work the same way.
base::Result<void> ThreadRunSettings::SetMultiPlan(bool on) {
  if (auto r = ActiveRunnerFor(host_.state, nullptr)) r->SetMultiPlanEnabled(on);
  return base::Ok();
}

base::Result<void> ThreadRunSettings::SetMultiPlanForThread(const std::string& thread_id, bool on) {
  if (auto r = ActiveRunnerFor(host_.state, &thread_id)) r->SetMultiPlanEnabled(on);
  return base::Ok();
}

base::Result<void> ThreadRunSettings::ToggleMultiPlan() {
  // The runner is looked up once, so the value read and the value written belong to the same
  // thread even if the active one changes meanwhile.
  if (auto r = ActiveRunnerFor(host_.state, nullptr))
    r->SetMultiPlanEnabled(!r->GetMultiPlanEnabled());
  return base::Ok();
}

bool ThreadRunSettings::GetMultiPlanEnabled() {
  auto r = ActiveRunnerFor(host_.state, nullptr);
  // No runner reads as off, so callers cannot tell a missing runtime from a disabled switch.
  return r && r->GetMultiPlanEnabled();
}

bool ThreadRunSettings::GetMultiPlanEnabledForThread(const std::string& thread_id) {
  auto r = ActiveRunnerFor(host_.state, &thread_id);
  return r && r->GetMultiPlanEnabled();
}

base::Result<void> ThreadRunSettings::SetAutoAcceptPlans(bool on) {
  if (auto r = ActiveRunnerFor(host_.state, nullptr)) r->SetAutoAcceptPlans(on);
  return base::Ok();
}

base::Result<void> ThreadRunSettings::SetAutoAcceptPlansForThread(const std::string& thread_id, bool on) {
  if (auto r = ActiveRunnerFor(host_.state, &thread_id)) r->SetAutoAcceptPlans(on);
  return base::Ok();
}

bool ThreadRunSettings::GetAutoAcceptPlans() {
  auto r = ActiveRunnerFor(host_.state, nullptr);
  return r && r->GetAutoAcceptPlans();
}

bool ThreadRunSettings::GetAutoAcceptPlansForThread(const std::string& thread_id) {
  auto r = ActiveRunnerFor(host_.state, &thread_id);
  return r && r->GetAutoAcceptPlans();
}

bool ThreadRunSettings::isMultiPlanActiveForCurrentThread() { return GetMultiPlanEnabled(); }

bool ThreadRunSettings::isAutoApprovePlanActiveForCurrentThread() { return GetAutoAcceptPlans(); }

// Checks mode, effort, model and experience before writing a field, so an error leaves the profile
// untouched. Pass locked as true exactly when the caller already holds the state's lock.
base::Result<void> ThreadRunSettings::applyPromptLaunchSettingsToProfileImpl(
    threadProfile& profile, const DesktopPromptLaunchSettings* ls, bool locked) {
  if (!ls) return base::Ok();
  auto m = parseMode(ls->Mode);
  if (!m) return std::unexpected(m.error());
  auto effort = parseReasoningEffort(ls->ReasoningEffort);
  if (!effort) return std::unexpected(effort.error());
  const std::string model_value = base::TrimSpace(ls->Model);
  if (auto cfg = checkModelAllowed(model_value); !cfg) return std::unexpected(cfg.error());
  std::string prompt_id = base::TrimSpace(ls->SystemPromptID);
  if (prompt_id.empty()) prompt_id = "vexil";
  std::string experience = base::TrimSpace(ls->ExperienceMode);
  if (experience.empty()) {
    // The state's lock is not recursive: taking it again in a thread that holds it could deadlock.
    // A launch without an experience mode uses the one in the settings, which is parsed like a
    // given one.
    if (locked) {
      experience = base::TrimSpace(host_.state.settings.ExperienceMode);
    } else {
      std::shared_lock lock(host_.state.mu);
      experience = base::TrimSpace(host_.state.settings.ExperienceMode);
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
    if (auto resolved = host_.resolveOrchestrationAgent(profile, agent);
        resolved && !resolved->empty()) {
      // The agent's model wins over the one the launch named; an empty result keeps the launch's
      // model.
      profile.Model = *resolved;
    }
  } else {
    // A launch without an agent must not inherit what an earlier agent left in the profile: its
    // prompt override, its turn and context values, or its hook before tool execution.
    profile.OrchestrationAgentID.clear();
    profile.OrchestrationAgentName.clear();
    profile.SystemPromptOverride.clear();
    profile.MaxTurns = 0;
    profile.MaxContextTokens = 0;
    profile.BeforeToolExec = nullptr;
  }
  return base::Ok();
}

base::Result<void> ThreadRunSettings::applyPromptLaunchSettingsToRuntimeImpl(
    const std::shared_ptr<threadRuntime>& rt, const DesktopPromptLaunchSettings* ls) {
  if (!rt || !ls) return base::Ok();
  threadProfile copy;
  {
    // The lock is dropped before the settings are applied, because that step takes it itself when
    // called with locked false. Working on a copy also keeps a failed launch from half changing
    // the runtime.
    std::shared_lock lock(host_.state.mu);
    copy = rt->profile;
  }
  if (auto r = applyPromptLaunchSettingsToProfileImpl(copy, ls, false); !r) return r;
  std::shared_ptr<desktopRunner> runner;
  {
    std::unique_lock lock(host_.state.mu);
    rt->profile = copy;
    // The last profile follows only the active thread. The settings and settings.json are not
    // changed here.
    if (rt->threadID == base::TrimSpace(host_.state.activeThreadID)) host_.state.lastProfile = copy;
    runner = rt->runner;
  }
  if (runner) {
    runner->SetMode(copy.Mode);
    runner->SetModel(copy.Model);
    runner->SetReasoningEffort(copy.ReasoningEffort);
    runner->SetSystemPromptID(copy.SystemPromptID);
    runner->SetExperienceMode(copy.ExperienceMode);
    // These two come from the launch settings directly, since the profile is not given them above.
    runner->SetMultiPlanEnabled(ls->MultiPlanEnabled);
    runner->SetAutoAcceptPlans(ls->AutoApprovePlan);
  }
  return base::Ok();
}

}  // namespace vorlan::desktop::app
