// Prompt sending (see prompt_sending.h) and the folders a prompt's attached
// files open to the agent.
#include <fmt/ranges.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>

#include "agent/attached_files.h"
#include "agent/window/window_save_payload.h"
#include "base/gostr.h"
#include "context/context.h"
#include "desktop/app/prompt_sending.h"
#include "desktop/app/thread_runtimes.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {
namespace {

constexpr const char* kThreadSwitchInProgress =
    "thread switch in progress; wait for the thread to finish activating";

}  // namespace

// The folders an attached path opens to the agent: the path itself, made
// absolute against the workspace and cleaned; never the root or the home
// folder, whose opening would reach every credential of the user.
std::optional<std::string> AttachedPathToAllow(const std::string& path, const std::string& workspace) {
  std::string abs = base::PathClean(base::PathIsAbs(path) ? path : base::PathJoin({workspace, path}));
  if (!base::PathIsAbs(abs) || abs == "/") return std::nullopt;
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(abs, ec);
  if (ec) real = abs;
  if (real == "/") return std::nullopt;
  const char* home_env = std::getenv("HOME");
  std::string home = home_env ? base::TrimSpace(home_env) : std::string();
  if (!home.empty()) {
    home = base::PathClean(home);
    std::error_code hec;
    std::filesystem::path real_home = std::filesystem::weakly_canonical(home, hec);
    if (abs == home || real == home || (!hec && real == real_home)) return std::nullopt;
  }
  return abs;
}

PromptSending::SendPromptResult PromptSending::SendPrompt(
    const std::string& prompt, const std::vector<std::string>& images,
    const std::vector<std::string>& file_paths, const std::string& thread_id,
    const std::string& workspace_id, const DesktopPromptLaunchSettings* launch_settings) {
  auto trace_pane = [this](const std::string& line) {
    if (host_.splitPaneLog) host_.splitPaneLog(line);
  };
  auto fail = [](std::string id, base::Error err) { return SendPromptResult{std::move(id), std::unexpected(err)}; };
  const std::string target = base::TrimSpace(thread_id);
  const std::string target_ws = base::TrimSpace(workspace_id);
  const size_t prompt_len = base::TrimSpace(prompt).size();
  std::string active, app_mode;
  {
    std::shared_lock lock(host_.state.mu);
    active = base::TrimSpace(host_.state.activeThreadID);
    app_mode = host_.state.mode;
  }
  host_.outlets.log(
      "info",
      fmt::format("[desktop-ui] send-prompt:start target_thread_id={} target_workspace_id={} "
                  "prompt_len={} images={} files={} active_thread_id={} mode={} override_mode={}",
                  target, target_ws, prompt_len, images.size(), file_paths.size(), active, app_mode,
                  launch_settings ? base::TrimSpace(launch_settings->Mode) : std::string()));
  trace_pane(fmt::format("SendPrompt called: target_thread_id={} active_thread_id={} prompt_len={}",
                         base::GoQuote(target), base::GoQuote(active), prompt_len));

  if (prompt_len == 0 && images.empty()) return {};
  {
    std::shared_lock lock(host_.state.mu);
    if (host_.state.threadSwitching) return fail("", base::Error(kThreadSwitchInProgress));
  }

  const bool draft = target.empty();
  // A draft send holds sendMu_ until it returns, on every way out.
  struct SendLock {
    std::function<void(const std::string&)> trace;
    std::unique_lock<std::mutex> lock;
    ~SendLock() {
      if (!lock.owns_lock()) return;
      trace("SendPrompt: releasing sendPromptMu");
      lock.unlock();
    }
  } send_lock{trace_pane, std::unique_lock<std::mutex>(sendMu_, std::defer_lock)};
  if (draft) {
    trace_pane("SendPrompt: acquiring sendPromptMu for draft send");
    send_lock.lock.lock();
    std::string now_active;
    {
      std::shared_lock lock(host_.state.mu);
      now_active = host_.state.activeThreadID;
    }
    trace_pane(fmt::format("SendPrompt: sendPromptMu acquired, active_thread_id={}", base::GoQuote(now_active)));
  }

  // A named send to a thread the application does not have open (a
  // thread's own window) goes to that thread as it is: opening it would
  // take the main window's thread from under it.
  const bool elsewhere = !draft && target != active;
  if (!elsewhere) {
    if (auto r = resolvePromptTarget(target, target_ws); !r) return fail("", r.error());
  }

  if (draft) {
    std::unique_lock lock(host_.state.mu);
    if (auto r = applyPromptLaunchSettingsToProfile(host_.state.lastProfile, launch_settings); !r)
      return fail("", r.error());
  }

  std::string after_resolve;
  {
    std::unique_lock lock(host_.state.mu);
    after_resolve = host_.state.activeThreadID;
    if (!elsewhere && base::TrimSpace(host_.state.activeThreadID).empty()) {
      host_.state.pendingLaunchConfig = normalizeLaunchConfig(host_.state.pendingLaunchConfig);
      if (needsGeneratedBranch(host_.state.pendingLaunchConfig)) {
        host_.state.pendingLaunchConfig.Branch =
            host_.runtimes.desktopGenerateBranchName(base::TrimSpace(prompt));
        host_.state.lastProfile.LaunchConfig = host_.state.pendingLaunchConfig;
      }
    }
  }
  trace_pane(fmt::format("SendPrompt: after resolvePromptTarget active_thread_id={} isDraft={}",
                         base::GoQuote(after_resolve), draft));

  // A named send whose thread already has a live runtime goes to it. Asking
  // ensureRunner would work on whichever thread is active now, and a
  // concurrent send's switch can leave none active for a moment, so it would
  // build a stray runtime for a new thread.
  std::shared_ptr<threadRuntime> named;
  if (!draft) {
    std::shared_lock lock(host_.state.mu);
    if (host_.state.runtimes) {
      if (auto it = host_.state.runtimes->find(target);
          it != host_.state.runtimes->end() && it->second && it->second->runner) {
        named = it->second;
      }
    }
  }
  auto ensured = named       ? base::Result<std::shared_ptr<threadRuntime>>(named)
                 : elsewhere ? host_.runtimes.ensureThreadRuntime(target)
                             : host_.runtimes.ensureRunnerRuntime();
  if (!ensured) return fail("", ensured.error());

  // host_.state.mu was let go in between, so another send may have made another
  // thread active: a draft goes on with the thread ensureRunner made for it,
  // a named send with its own thread, never with whichever is active now.
  bool switching;
  std::string resolved;
  std::shared_ptr<threadRuntime> rt;
  {
    std::shared_lock lock(host_.state.mu);
    switching = host_.state.threadSwitching;
    resolved = draft ? base::TrimSpace((*ensured)->threadID) : target;
    if (host_.state.runtimes) {
      if (auto it = host_.state.runtimes->find(resolved); it != host_.state.runtimes->end())
        rt = it->second;
    }
  }
  trace_pane(fmt::format("SendPrompt: after ensureRunner resolved_thread_id={} isDraft={} has_runtime={}",
                         base::GoQuote(resolved), draft, rt != nullptr));
  if (switching && !elsewhere) return fail("", base::Error(kThreadSwitchInProgress));
  if (!rt || !rt->runner) return fail(resolved, base::Error(fmt::format("no active thread runtime (resolved={})", resolved)));

  const std::optional<windowMark> before = host_.runtimes.persistRuntimeThreadSnapshot(rt);

  std::string workspace_path, rt_thread;
  {
    std::shared_lock lock(host_.state.mu);
    workspace_path = rt->workspacePath;
    rt_thread = rt->threadID;
  }
  std::string final_prompt = prompt;
  std::vector<std::string> kept;
  for (const auto& p : file_paths) {
    std::string t = base::TrimSpace(p);
    if (!t.empty()) kept.push_back(std::move(t));
  }
  for (const auto& p : kept) {
    if (!rt->appContext) break;
    if (auto allow = AttachedPathToAllow(p, workspace_path)) rt->appContext->AllowFolder(*allow);
  }
  final_prompt = agent::WithAttachedFiles(final_prompt, kept);

  std::shared_ptr<desktopRunner> runner = rt->runner;
  if (runner->IsRunning()) {
    host_.outlets.log("info",
                      fmt::format("[desktop-ui] send-prompt:queue-nudge thread_id={} prompt_len={}",
                                  rt_thread, base::TrimSpace(final_prompt).size()));
    runner->QueueNudge(final_prompt, images);
    return {resolved};
  }

  // The prompt's settings reach the runner only when no run is under way: a
  // running turn reads the model, mode and effort without a lock, and a
  // queued message joins the run with the settings it started with.
  if (auto r = applyPromptLaunchSettingsToRuntime(rt, launch_settings); !r) return fail(resolved, r.error());
  bridge::Mode run_mode;
  {
    std::shared_lock lock(host_.state.mu);
    run_mode = rt->profile.Mode;
  }
  host_.outlets.log(
      "info",
      fmt::format(
          "[desktop-ui] send-prompt:start-run thread_id={} mode={} in_plan_mode_selected={}",
          rt_thread, run_mode, run_mode == "plan"));
  {
    std::lock_guard lock(rt->streamMu);
    rt->sentPrompt.reset();
    if (before) rt->sentPrompt = threadRuntime::sentPromptRun{final_prompt, *before};
  }
  if (auto r = runner->Start(final_prompt, images, run_mode); !r) {
    std::lock_guard lock(rt->streamMu);
    rt->sentPrompt.reset();
    return fail(resolved, r.error());
  }
  host_.outlets.log("info",
                    fmt::format("[desktop-ui] send-prompt:runner-started thread_id={}", rt_thread));
  host_.runtimes.persistRuntimeThreadSnapshot(rt);
  if (host_.runtimes.startEventLoopForRuntime) host_.runtimes.startEventLoopForRuntime(rt);
  tellOfThreadsSharingTheFolder(rt, resolved, workspace_path);
  trace_pane(fmt::format("SendPrompt: returning resolved_thread_id={} isDraft={}", base::GoQuote(resolved), draft));
  return {resolved};
}

void PromptSending::tellOfThreadsSharingTheFolder(const std::shared_ptr<threadRuntime>& rt,
                                                  const std::string& thread_id,
                                                  const std::string& folder) {
  std::vector<std::pair<std::string, std::shared_ptr<desktopRunner>>> others;
  std::string workspace_id;
  {
    std::shared_lock lock(host_.state.mu);
    workspace_id = rt->workspaceID;
    if (host_.state.runtimes) {
      for (const auto& [id, other] : *host_.state.runtimes) {
        if (!other || other == rt || !other->runner || !samePath(other->workspacePath, folder)) continue;
        others.emplace_back(id, other->runner);
      }
    }
  }
  bridge::DesktopEvent ev;
  for (const auto& [id, runner] : others) {
    if (runner->IsRunning()) ev.SharingThreadIDs.push_back(id);
  }
  if (ev.SharingThreadIDs.empty()) return;
  host_.outlets.log(
      "info", fmt::format("[desktop-ui] send-prompt:folder-shared thread_id={} with={}", thread_id,
                          fmt::join(ev.SharingThreadIDs, ",")));
  ev.Type = "folder_shared";
  ev.ThreadID = thread_id;
  ev.WorkspaceID = workspace_id;
  host_.outlets.emitEvent("agent:event", bridge::ToJSON(ev));
}

base::Result<void> PromptSending::resolvePromptTarget(const std::string& thread_id,
                                                      const std::string&) {
  std::string active;
  {
    std::unique_lock lock(host_.state.mu);
    active = base::TrimSpace(host_.state.activeThreadID);
  }
  const std::string target = base::TrimSpace(thread_id);
  if (!target.empty() && target != active) {
    host_.outlets.log(
        "info",
        fmt::format(
            "[desktop-ui] resolvePromptTarget: switching from activeThreadID={} to target={}",
            active, target));
    return openThreadInner(target);
  }
  if (target.empty() && !active.empty()) {
    host_.outlets.log("info", fmt::format("[desktop-ui] resolvePromptTarget: clearing stale "
                                          "activeThreadID={} for new-thread send",
                                          active));
    std::unique_lock lock(host_.state.mu);
    host_.state.activeThreadID.clear();
    host_.state.syncActiveRuntimeLocked();
    (void)host_.state.saveWorkspaceStateLocked();
  }
  return base::Ok();
}

}  // namespace vorlan::desktop::app
