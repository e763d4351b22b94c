// The desktop the mobile link drives (the switch and the sign-in from the
// configuration, the runtimes' sessions, and the phone's requests carried
// out through the desktop's own operations), handed to the application's
// phone-link part (on_the_go_link.h) in its host.
//
// The link calls in on its listener task, one request at a time, and on the
// runtimes' event-loop tasks; desktopState.mu (read side) is taken and released in
// each call, never while the link's lock is held.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/gostr.h"
#include "config/config.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "desktop/app/on_the_go_link.h"
#include "desktop/bridge/desktop_event.h"
#include "desktop/phonelink/on_the_go.h"

namespace vorlan::desktop::app {
namespace {

class appPhoneLinkDesktop final : public phonelink::Desktop {
 public:
  explicit appPhoneLinkDesktop(App& app) : app_(app) {}

  bool Enabled() override {
    auto cfg = app_.Settings().freshAgentConfig();
    return cfg && cfg->Properties && cfg->OnTheGoEnabled();
  }

  std::optional<Credentials> Connection() override {
    auto cfg = app_.Settings().freshAgentConfig();
    if (!cfg || !cfg->Properties || !cfg->OnTheGoEnabled()) return std::nullopt;
    ResolvedAuth auth = app_.Auth().Resolve(cfg, true);
    return Credentials{auth.token, auth.status.Authenticated, app_.desktopAPIBaseURL(cfg.get())};
  }

  std::vector<Session> Sessions() override {
    std::vector<Session> out;
    std::shared_lock lock(app_.desktopState.mu);
    if (!app_.desktopState.runtimes) return out;
    for (const auto& [id, rt] : *app_.desktopState.runtimes) {
      std::string sid = onTheGoPersistedSessionID(rt);
      if (sid.empty()) continue;
      out.push_back({base::TrimSpace(rt->threadID), std::move(sid)});
    }
    return out;
  }

  void Emit(const std::string& name, const base::OrderedJson& payload) override { app_.Window().EmitEvent(name, payload); }

  void Go(std::function<void()> fn) override { app_.tasks.Go(std::move(fn)); }

  base::Result<void> Send(const std::string& session_id, const std::string& message) override {
    auto rt = runtimeForSession(session_id);
    std::shared_ptr<desktopRunner> runner;
    bridge::Mode mode;
    if (rt) {
      std::shared_lock lock(app_.desktopState.mu);
      runner = rt->runner;
      mode = rt->profile.Mode;
    }
    if (!runner) return base::Fail("session is not available");
    if (runner->IsRunning()) {
      runner->QueueNudge(message, {});
      return base::Ok();
    }
    if (auto started = runner->Start(message, {}, mode); !started) return started;
    app_.Runtimes().startEventLoopForRuntime(rt);
    return base::Ok();
  }

  void Confirm(const std::string& thread_id, bool accepted, const std::string& tool_call_id) override {
    app_.Answers().SendToolConfirmationForThread(thread_id, accepted, tool_call_id);
  }

  base::Result<void> SetMode(const std::string& thread_id, const std::string& mode) override {
    return app_.RunSettings().SetModeForThread(thread_id, mode);
  }

  base::Result<void> SetModel(const std::string& thread_id, const std::string& model) override {
    return app_.RunSettings().SetModelForThread(thread_id, model);
  }

  base::Result<phonelink::onTheGoLaunchOptionsResult> LaunchOptions() override {
    if (auto loaded = app_.desktopState.ensureLoaded(); !loaded) return std::unexpected(loaded.error());
    phonelink::onTheGoLaunchOptionsResult out;
    std::shared_lock lock(app_.desktopState.mu);
    for (const auto& w : app_.desktopState.workspaces) {
      const std::string id = base::TrimSpace(w.ID);
      const std::string path = base::TrimSpace(w.Path);
      if (id.empty() || path.empty()) continue;
      out.Workspaces.push_back({id, base::TrimSpace(w.Name), path});
    }
    out.ActiveWorkspaceID = base::TrimSpace(app_.desktopState.activeWorkspaceID);
    out.Mode = base::TrimSpace(app_.desktopState.settings.Mode);
    return out;
  }

  base::Result<phonelink::onTheGoCreateTaskResult> CreateTask(const std::string& prompt,
                                                              const phonelink::onTheGoCreateTaskParams& p) override {
    std::string workspace = resolveWorkspaceID(p.requestedWorkspaceID());
    const DesktopLaunchConfig launch = p.normalizedLaunchConfig();
    const DesktopPromptLaunchSettings settings = promptLaunchSettings(p);
    if (auto made = app_.Threads().NewThread(workspace, &launch); !made)
      return std::unexpected(made.error());
    PromptSending::SendPromptResult sent =
        app_.Sending().SendPrompt(prompt, {}, {}, "", workspace, &settings);
    if (!sent.result) return std::unexpected(sent.result.error());

    // The window shows the prompt as the thread's first message; the phone
    // sent it and does not get it back.
    bridge::DesktopEvent ev;
    ev.Type = "nudge_inserted";
    ev.WorkspaceID = workspace;
    ev.ThreadID = sent.threadID;
    ev.EventTS = std::chrono::duration_cast<std::chrono::milliseconds>(
                     app_.OnTheGo().PhoneLink().Clock()->Now().time_since_epoch())
                     .count();
    ev.NudgeMessage = prompt;
    ev.NudgeID = "mobile-initial-" + sent.threadID;
    app_.Window().EmitEvent(events::kAgentEvent, bridge::ToJSON(ev));

    if (workspace.empty()) {
      std::shared_lock lock(app_.desktopState.mu);
      workspace = base::TrimSpace(app_.desktopState.activeWorkspaceID);
    }
    if (!p.Focus.has_value() || *p.Focus) app_.Attention().FocusMainWindowThread(sent.threadID);
    return phonelink::onTheGoCreateTaskResult{sent.threadID, workspace, "started"};
  }

 private:
  std::shared_ptr<threadRuntime> runtimeForSession(const std::string& session_id) {
    const std::string want = base::TrimSpace(session_id);
    if (want.empty()) return nullptr;
    std::shared_lock lock(app_.desktopState.mu);
    if (!app_.desktopState.runtimes) return nullptr;
    for (const auto& [id, rt] : *app_.desktopState.runtimes) {
      if (onTheGoPersistedSessionID(rt) == want) return rt;
    }
    return nullptr;
  }

  std::string resolveWorkspaceID(const std::string& wanted) {
    if (!app_.desktopState.ensureLoaded()) return "";
    std::shared_lock lock(app_.desktopState.mu);
    for (const std::string& candidate : {base::TrimSpace(wanted), base::TrimSpace(app_.desktopState.activeWorkspaceID)}) {
      if (candidate.empty()) continue;
      if (std::any_of(app_.desktopState.workspaces.begin(), app_.desktopState.workspaces.end(),
                      [&](const WorkspaceEntry& w) { return w.ID == candidate; })) {
        return candidate;
      }
    }
    return "";
  }

  DesktopPromptLaunchSettings promptLaunchSettings(const phonelink::onTheGoCreateTaskParams& p) {
    using phonelink::firstNonEmpty;
    DesktopPromptLaunchSettings ls;
    std::shared_lock lock(app_.desktopState.mu);
    const DesktopSettings& s = app_.desktopState.settings;
    const threadProfile& last = app_.desktopState.lastProfile;
    ls.Mode = firstNonEmpty({p.Mode, s.Mode, last.Mode});
    if (ls.Mode.empty()) ls.Mode = "manual";
    ls.Model = firstNonEmpty({p.Model, s.Model, last.Model});
    ls.ReasoningEffort = firstNonEmpty({p.ReasoningEffort, s.ReasoningEffort, last.ReasoningEffort});
    ls.SystemPromptID = firstNonEmpty({p.SystemPromptID, s.SystemPromptID, last.SystemPromptID});
    if (ls.SystemPromptID.empty()) ls.SystemPromptID = "vexil";
    ls.ExperienceMode = firstNonEmpty({p.ExperienceMode, s.ExperienceMode, last.ExperienceMode});
    if (ls.ExperienceMode.empty()) ls.ExperienceMode = "developer";
    ls.OrchestrationAgentID =
        firstNonEmpty({p.OrchestrationAgentID, s.OrchestrationAgentID, last.OrchestrationAgentID});
    ls.OrchestrationAgentName =
        firstNonEmpty({p.OrchestrationAgentName, s.OrchestrationAgentName, last.OrchestrationAgentName});
    ls.MultiPlanEnabled = p.MultiPlanEnabled.value_or(false);
    ls.AutoApprovePlan = p.AutoApprovePlan.value_or(false);
    return ls;
  }

  App& app_;
};

}  // namespace

OnTheGoLinkHost AppWiring::onTheGoHost(App& app) {
  return OnTheGoLinkHost{
      .desktop = std::make_unique<appPhoneLinkDesktop>(app),
      .trace = [&app](std::string_view step) { app.lifecycle_.Trace(step); },
  };
}

}  // namespace vorlan::desktop::app
