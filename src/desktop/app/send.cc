// Thread runtimes and prompt sending: SendPrompt and the operations that
// find, create, reopen, cancel and close a thread's runtime.
//
// Locks: stateMu is never held while a runtime is built, a runner is
// started, nudged, cancelled or closed, or a log line or event goes out
// (the logger and the emitters take stateMu themselves). sendPromptMu is
// taken before stateMu and held by a draft send for its whole run, so two
// quick draft sends never make two threads for one prompt.
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/ranges.h>

#include "agent/attached_files.h"
#include "agent/window/window_save_payload.h"
#include "base/gostr.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {
namespace {

// SendPrompt gives this answer at two points: on entry, and again once the runtime is ready,
// because a switch can begin in between.
constexpr const char* kThreadSwitchInProgress =
    "thread switch in progress; wait for the thread to finish activating";


// The six fields an orchestration agent brings to a profile.
void ClearOrchestration(threadProfile& p) {
  p.OrchestrationAgentID.clear();
  p.OrchestrationAgentName.clear();
  p.MaxTurns = 0;
  p.MaxContextTokens = 0;
  p.SystemPromptOverride.clear();
  p.BeforeToolExec = nullptr;
}

}  // namespace

// The folders an attached path opens to the agent: the path itself, made
// absolute against the workspace and cleaned; never the root or the home
// folder, whose opening would reach every credential of the user.
std::optional<std::string> AttachedPathToAllow(const std::string& path, const std::string& workspace) {
  // With workspace "/w/shop", "src/a.txt" becomes "/w/shop/src/a.txt" and "../x" becomes "/w/x".
  // If the workspace is itself relative or empty, the result may still be relative and is refused
  // below.
  std::string abs = base::PathClean(base::PathIsAbs(path) ? path : base::PathJoin({workspace, path}));
  if (!base::PathIsAbs(abs) || abs == "/") return std::nullopt;
  std::error_code ec;
  // Resolves links in the part of the path that exists, so a link leading to the root or the home
  // folder is caught too. A missing tail is no error; on a real error the cleaned path stands in.
  std::filesystem::path real = std::filesystem::weakly_canonical(abs, ec);
  if (ec) real = abs;
  if (real == "/") return std::nullopt;
  const char* home_env = std::getenv("HOME");
  std::string home = home_env ? base::TrimSpace(home_env) : std::string();
  if (!home.empty()) {
    home = base::PathClean(home);
    std::error_code hec;
    std::filesystem::path real_home = std::filesystem::weakly_canonical(home, hec);
    // Compares the path as written, its resolved form, and both sides resolved. If HOME is
    // "/home/u", a link to "/data/u", then attaching "/data/u" matches only in the last
    // comparison. Folders below home are let through.
    if (abs == home || real == home || (!hec && real == real_home)) return std::nullopt;
  }
  // The path goes back as written, cleaned but with its links unresolved; the resolved form serves
  // the comparisons alone.
  return abs;
}

DesktopLaunchConfig launchConfigFromMetadata(const telemetry::sessionpersist::Metadata* meta) {
  if (!meta) return normalizeLaunchConfig(nullptr);
  // Filled by position: location, base branch, branch, environment. Reordering the struct's
  // members would silently mix these texts up.
  DesktopLaunchConfig c{meta->LaunchLocation, meta->LaunchBaseBranch, meta->LaunchBranch, meta->LaunchEnvironment};
  return normalizeLaunchConfig(c);
}

// A blank saved root counts as missing. The result is blank when the fallback is blank too, so
// callers have to allow for that.
std::string workspaceRootFromMetadata(const telemetry::sessionpersist::Metadata* meta, const std::string& fallback) {
  if (meta) {
    std::string root = base::TrimSpace(meta->WorkspaceRoot);
    if (!root.empty()) return root;
  }
  return base::TrimSpace(fallback);
}

// Fills the app's replaceable function members with the real implementations. The rest of the code
// calls the members, so another function can be put in place of any of them. The lambdas keep a
// plain pointer to the app, which must therefore stay at its address as long as they can be
// called.
void installInterimThreadSeams(App& app) {
  App* a = &app;
  app.createThreadRuntime = [a](const std::string& ws, const std::string& folder, const std::string& prompt,
                                const threadProfile& profile) {
    return a->createThreadRuntimeImpl(ws, folder, prompt, profile);
  };
  app.reopenThreadRuntime = [a](const std::string& ws, const std::string& folder, const std::string& thread,
                                const telemetry::sessionpersist::Metadata& meta, const threadProfile& profile) {
    return a->reopenThreadRuntimeImpl(ws, folder, thread, meta, profile);
  };
  // Before "::" the name app means the namespace, not the parameter, so this calls the free
  // function and not the member being assigned.
  app.desktopGenerateBranchName = [](const std::string& prompt) { return app::desktopGenerateBranchName(prompt); };
  app.startEventLoopForRuntime = [a](const std::shared_ptr<threadRuntime>& rt) { a->startEventLoop(rt); };
  app.persistThreadMetadata = [a](const std::shared_ptr<threadRuntime>& rt, const agent::WindowSavePayload* snap) {
    a->persistThreadMetadataImpl(rt, snap);
  };
  app.openThreadInner = [a](const std::string& id) { return a->openThreadInnerImpl(id); };
  app.applyPromptLaunchSettingsToProfile = [a](threadProfile& p, const DesktopPromptLaunchSettings* ls) {
    return a->applyPromptLaunchSettingsToProfileImpl(p, ls, true);
  };
  app.applyPromptLaunchSettingsToRuntime = [a](const std::shared_ptr<threadRuntime>& rt,
                                               const DesktopPromptLaunchSettings* ls) {
    return a->applyPromptLaunchSettingsToRuntimeImpl(rt, ls);
  };
  app.splitPaneLog = [](const std::string& line) { splitPaneLogLine(line); };
}

// Finds or builds the thread's runtime, then either queues the prompt on a running turn or starts
// a new run. A blank thread id is a draft and gets a new thread; the active thread's id uses that
// thread; another id is sent to without changing the active thread. Failures before a runtime is
// found carry an empty thread id, later ones the resolved id.
App::SendPromptResult App::SendPrompt(const std::string& prompt, const std::vector<std::string>& images,
                                      const std::vector<std::string>& file_paths, const std::string& thread_id,
                                      const std::string& workspace_id,
                                      const DesktopPromptLaunchSettings* launch_settings) {
  auto trace_pane = [this](const std::string& line) {
    if (splitPaneLog) splitPaneLog(line);
  };
  auto fail = [](std::string id, base::Error err) { return SendPromptResult{std::move(id), std::unexpected(err)}; };
  const std::string target = base::TrimSpace(thread_id);
  const std::string target_ws = base::TrimSpace(workspace_id);
  const size_t prompt_len = base::TrimSpace(prompt).size();
  std::string active, app_mode;
  {
    std::shared_lock lock(stateMu);
    active = base::TrimSpace(activeThreadID);
    app_mode = mode;
  }
  logWithLevel("info", fmt::format("[desktop-ui] send-prompt:start target_thread_id={} target_workspace_id={} "
                                   "prompt_len={} images={} files={} active_thread_id={} mode={} override_mode={}",
                                   target, target_ws, prompt_len, images.size(), file_paths.size(), active, app_mode,
                                   launch_settings ? base::TrimSpace(launch_settings->Mode) : std::string()));
  trace_pane(fmt::format("SendPrompt called: target_thread_id={} active_thread_id={} prompt_len={}",
                         base::GoQuote(target), base::GoQuote(active), prompt_len));

  // A blank prompt without images is a quiet success with no thread id. Attached files alone do
  // not count as a prompt.
  if (prompt_len == 0 && images.empty()) return {};
  {
    // Holds only for this moment, since the lock is let go at once; the check is repeated after
    // the runtime has been found.
    std::shared_lock lock(stateMu);
    if (threadSwitching) return fail("", base::Error(kThreadSwitchInProgress));
  }

  const bool draft = target.empty();
  // A draft send holds sendPromptMu until it returns, on every way out.
  struct SendLock {
    std::function<void(const std::string&)> trace;
    std::unique_lock<std::mutex> lock;
    ~SendLock() {
      // A named send never takes the mutex, so there is nothing to release or trace.
      if (!lock.owns_lock()) return;
      trace("SendPrompt: releasing sendPromptMu");
      lock.unlock();
    }
  } send_lock{trace_pane, std::unique_lock<std::mutex>(sendPromptMu, std::defer_lock)};
  if (draft) {
    trace_pane("SendPrompt: acquiring sendPromptMu for draft send");
    // This can wait for a whole earlier draft send, which may have changed the active thread; the
    // trace below reads it afresh.
    send_lock.lock.lock();
    std::string now_active;
    {
      std::shared_lock lock(stateMu);
      now_active = activeThreadID;
    }
    trace_pane(fmt::format("SendPrompt: sendPromptMu acquired, active_thread_id={}", base::GoQuote(now_active)));
  }

  // A named send to a thread the application does not have open (a
  // thread's own window) goes to that thread as it is: opening it would
  // take the main window's thread from under it.
  const bool elsewhere = !draft && target != active;
  if (!elsewhere) {
    // For a draft this clears the active thread, so that a new one is built below. For the thread
    // that is already active it changes nothing.
    if (auto r = resolvePromptTarget(target, target_ws); !r) return fail("", r.error());
  }

  if (draft) {
    // Only a draft changes the defaults for new threads. A named thread gets the settings through
    // its own runtime further down. A bad setting ends the send here, before a runtime is built.
    std::unique_lock lock(stateMu);
    if (auto r = applyPromptLaunchSettingsToProfile(lastProfile, launch_settings); !r) return fail("", r.error());
  }

  std::string after_resolve;
  {
    std::unique_lock lock(stateMu);
    after_resolve = activeThreadID;
    // No active thread means the build below makes a new one, which may need a branch name. The
    // generator runs under stateMu, so it must not take that lock itself.
    if (!elsewhere && base::TrimSpace(activeThreadID).empty()) {
      pendingLaunchConfig = normalizeLaunchConfig(pendingLaunchConfig);
      if (needsGeneratedBranch(pendingLaunchConfig)) {
        pendingLaunchConfig.Branch = desktopGenerateBranchName(base::TrimSpace(prompt));
        lastProfile.LaunchConfig = pendingLaunchConfig;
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
    std::shared_lock lock(stateMu);
    if (runtimes) {
      if (auto it = runtimes->find(target); it != runtimes->end() && it->second && it->second->runner) {
        named = it->second;
      }
    }
  }
  // In order: the live runtime found above, a runtime for a thread that is not the active one, or
  // the active thread's runtime, which for a draft is a new one.
  auto ensured = named      ? base::Result<std::shared_ptr<threadRuntime>>(named)
                 : elsewhere ? ensureThreadRuntime(target)
                             : ensureRunnerRuntime();
  if (!ensured) return fail("", ensured.error());

  // stateMu was let go in between, so another send may have made another
  // thread active: a draft goes on with the thread ensureRunner made for it,
  // a named send with its own thread, never with whichever is active now.
  bool switching;
  std::string resolved;
  std::shared_ptr<threadRuntime> rt;
  {
    std::shared_lock lock(stateMu);
    switching = threadSwitching;
    resolved = draft ? base::TrimSpace((*ensured)->threadID) : target;
    // Looked up again instead of trusting the pointer from above: the thread may have been shut
    // down since, and then rt stays null and the send fails below.
    if (runtimes) {
      if (auto it = runtimes->find(resolved); it != runtimes->end()) rt = it->second;
    }
  }
  trace_pane(fmt::format("SendPrompt: after ensureRunner resolved_thread_id={} isDraft={} has_runtime={}",
                         base::GoQuote(resolved), draft, rt != nullptr));
  // A send to a thread elsewhere does not depend on the active thread, so a switch under way does
  // not stop it.
  if (switching && !elsewhere) return fail("", base::Error(kThreadSwitchInProgress));
  if (!rt || !rt->runner) return fail(resolved, base::Error(fmt::format("no active thread runtime (resolved={})", resolved)));

  // Taken before this prompt changes the conversation, so the mark describes the window the new
  // run starts from. It is empty if a run is already under way or there is no snapshot.
  const std::optional<windowMark> before = persistRuntimeThreadSnapshot(rt);

  std::string workspace_path, rt_thread;
  {
    std::shared_lock lock(stateMu);
    workspace_path = rt->workspacePath;
    rt_thread = rt->threadID;
  }
  std::string final_prompt = prompt;
  std::vector<std::string> kept;
  for (const auto& p : file_paths) {
    std::string t = base::TrimSpace(p);
    if (!t.empty()) kept.push_back(std::move(t));
  }
  // Opened before the prompt is queued or started, so the agent can reach the files from its first
  // step. A path that is refused gets no access but stays in the list given to WithAttachedFiles.
  for (const auto& p : kept) {
    if (!rt->appContext) break;
    if (auto allow = AttachedPathToAllow(p, workspace_path)) rt->appContext->AllowFolder(*allow);
  }
  final_prompt = agent::WithAttachedFiles(final_prompt, kept);

  std::shared_ptr<desktopRunner> runner = rt->runner;
  // The prompt joins the run under way. Its launch settings are not applied in this case, and the
  // send returns without starting another run or event loop.
  if (runner->IsRunning()) {
    logWithLevel("info", fmt::format("[desktop-ui] send-prompt:queue-nudge thread_id={} prompt_len={}", rt_thread,
                                     base::TrimSpace(final_prompt).size()));
    runner->QueueNudge(final_prompt, images);
    return {resolved};
  }

  // The prompt's settings reach the runner only when no run is under way: a
  // running turn reads the model, mode and effort without a lock, and a
  // queued message joins the run with the settings it started with.
  if (auto r = applyPromptLaunchSettingsToRuntime(rt, launch_settings); !r) return fail(resolved, r.error());
  // Read after the settings have gone to the runtime, so a mode changed by them is the one Start
  // receives.
  bridge::Mode run_mode;
  {
    std::shared_lock lock(stateMu);
    run_mode = rt->profile.Mode;
  }
  logWithLevel("info", fmt::format("[desktop-ui] send-prompt:start-run thread_id={} mode={} in_plan_mode_selected={}",
                                   rt_thread, run_mode, run_mode == "plan"));
  {
    // Recorded before Start, so that a reader of the run's first output already finds it. The
    // reset comes first so that an earlier run's record cannot survive when there is no mark.
    std::lock_guard lock(rt->streamMu);
    rt->sentPrompt.reset();
    if (before) rt->sentPrompt = threadRuntime::sentPromptRun{final_prompt, *before};
  }
  if (auto r = runner->Start(final_prompt, images, run_mode); !r) {
    // No run began, so the record made just above is taken back before the error is returned.
    std::lock_guard lock(rt->streamMu);
    rt->sentPrompt.reset();
    return fail(resolved, r.error());
  }
  logWithLevel("info", fmt::format("[desktop-ui] send-prompt:runner-started thread_id={}", rt_thread));
  // If the run is still going, this writes the metadata alone; the conversation was saved before
  // the start.
  persistRuntimeThreadSnapshot(rt);
  if (startEventLoopForRuntime) startEventLoopForRuntime(rt);
  tellOfThreadsSharingTheFolder(rt, resolved, workspace_path);
  trace_pane(fmt::format("SendPrompt: returning resolved_thread_id={} isDraft={}", base::GoQuote(resolved), draft));
  return {resolved};
}

// Reports which other threads are running in the same folder. The runners are collected under the
// lock and asked after it is released; the shared pointers keep them alive if a thread is closed
// meanwhile.
void App::tellOfThreadsSharingTheFolder(const std::shared_ptr<threadRuntime>& rt, const std::string& thread_id,
                                        const std::string& folder) {
  std::vector<std::pair<std::string, std::shared_ptr<desktopRunner>>> others;
  std::string workspace_id;
  {
    std::shared_lock lock(stateMu);
    workspace_id = rt->workspaceID;
    if (runtimes) {
      for (const auto& [id, other] : *runtimes) {
        // Leaves out the sending thread itself, entries without a runner and threads in other
        // folders.
        if (!other || other == rt || !other->runner || !samePath(other->workspacePath, folder)) continue;
        others.emplace_back(id, other->runner);
      }
    }
  }
  bridge::DesktopEvent ev;
  for (const auto& [id, runner] : others) {
    if (runner->IsRunning()) ev.SharingThreadIDs.push_back(id);
  }
  // If A sends while B runs and C is idle in the same folder, the event lists B alone. With B idle
  // too there is no event.
  if (ev.SharingThreadIDs.empty()) return;
  logWithLevel("info", fmt::format("[desktop-ui] send-prompt:folder-shared thread_id={} with={}", thread_id,
                                   fmt::join(ev.SharingThreadIDs, ",")));
  ev.Type = "folder_shared";
  ev.ThreadID = thread_id;
  ev.WorkspaceID = workspace_id;
  emitEvent("agent:event", bridge::ToJSON(ev));
}

// With "a" active, target "b" opens "b", a blank target clears the active thread, and target "a"
// changes nothing.
base::Result<void> App::resolvePromptTarget(const std::string& thread_id, const std::string&) {
  std::string active;
  {
    std::unique_lock lock(stateMu);
    active = base::TrimSpace(activeThreadID);
  }
  const std::string target = base::TrimSpace(thread_id);
  if (!target.empty() && target != active) {
    logWithLevel("info", fmt::format("[desktop-ui] resolvePromptTarget: switching from activeThreadID={} to target={}",
                                     active, target));
    return openThreadInner(target);
  }
  if (target.empty() && !active.empty()) {
    logWithLevel("info",
                 fmt::format("[desktop-ui] resolvePromptTarget: clearing stale activeThreadID={} for new-thread send",
                             active));
    // Taken anew instead of being held from the first read, because the log call in between takes
    // stateMu itself.
    std::unique_lock lock(stateMu);
    activeThreadID.clear();
    syncActiveRuntimeLocked();
    (void)saveWorkspaceStateLocked();
  }
  return base::Ok();
}

base::Result<void> App::ensureRunner() {
  auto rt = ensureRunnerRuntime();
  if (!rt) return std::unexpected(rt.error());
  return base::Ok();
}

// Returns the active thread's live runtime or builds one and makes it part of the main window's
// state. With no active thread this creates a new thread, which is how a draft gets its own.
base::Result<std::shared_ptr<threadRuntime>> App::ensureRunnerRuntime() {
  if (auto loaded = ensureStateLoaded(); !loaded) return std::unexpected(loaded.error());

  std::string ws_id, ws_path, thread, reused;
  std::shared_ptr<threadRuntime> existing;
  threadProfile profile;
  DesktopLaunchConfig pending;
  {
    // Exclusive, since syncActiveRuntimeLocked changes shared state on the reuse path.
    std::unique_lock lock(stateMu);
    if (runtimes) {
      auto it = runtimes->find(activeThreadID);
      if (it != runtimes->end() && it->second && it->second->runner) {
        reused = activeThreadID;
        existing = it->second;
        syncActiveRuntimeLocked();
      }
    }
    // An empty text here means that no live runtime was found. The values needed for building are
    // copied now, because the build runs without the lock.
    if (reused.empty()) {
      ws_id = base::TrimSpace(activeWorkspaceID);
      for (const auto& w : workspaces) {
        if (w.ID == activeWorkspaceID) {
          ws_path = base::TrimSpace(w.Path);
          break;
        }
      }
      thread = base::TrimSpace(activeThreadID);
      profile = lastProfile;
      pending = normalizeLaunchConfig(pendingLaunchConfig);
    }
  }
  if (!reused.empty()) {
    logWithLevel("info", fmt::format("[desktop-ui] ensureRunner:reusing-existing thread_id={}", reused));
    return existing;
  }
  if (ws_path.empty()) return base::Fail("no active workspace");
  return buildThreadRuntime(ws_id, ws_path, thread, profile, pending, true);
}

// Finds or builds the runtime of a saved thread without making it active. The thread has to be
// live already or be listed among the saved sessions.
base::Result<std::shared_ptr<threadRuntime>> App::ensureThreadRuntime(const std::string& thread_id) {
  const std::string thread = base::TrimSpace(thread_id);
  if (thread.empty()) return base::Fail("thread id is required");
  if (auto loaded = ensureStateLoaded(); !loaded) return std::unexpected(loaded.error());
  threadProfile profile;
  {
    std::shared_lock lock(stateMu);
    if (runtimes) {
      // The lock is not kept while the sessions are read from disk, so two sends may both get past
      // this point. buildThreadRuntime checks again before it enters its result in the table.
      if (auto it = runtimes->find(thread); it != runtimes->end() && it->second && it->second->runner) return it->second;
    }
    profile = lastProfile;
  }
  auto list = telemetry::sessionpersist::ListSessions();
  if (!list) return std::unexpected(list.error());
  std::string cwd;
  std::optional<telemetry::sessionpersist::Metadata> meta;
  for (const auto& e : list->Entries) {
    if (e.SessionID != thread) continue;
    cwd = e.CWD;
    if (!e.Path.empty()) {
      // Unreadable metadata is not fatal here: the entry's own folder is enough to find the
      // workspace. The call fails only when both are missing.
      if (auto m = telemetry::sessionpersist::LoadMetadata(e.Path)) meta = std::move(*m);
    }
    break;
  }
  if (!meta && cwd.empty()) return base::Fail("session not found: {}", thread);
  auto ws = ensureWorkspaceForPath(workspaceRootFromMetadata(meta ? &*meta : nullptr, cwd));
  if (!ws) return std::unexpected(ws.error());
  logWithLevel("info", fmt::format("[desktop-ui] ensureThreadRuntime thread_id={} workspace_id={}", thread, ws->ID));
  // The empty launch configuration is not used: buildThreadRuntime reads it only for a blank
  // thread id, and here the id is set.
  return buildThreadRuntime(ws->ID, base::TrimSpace(ws->Path), thread, profile, {}, false);
}

// Makes a runtime in one of three ways: reopened from saved metadata, created fresh and pointed at
// a saved session without metadata, or created for a new thread. It then enters the runtime in the
// table and saves the state. The profile comes by value, so changes to it leave lastProfile alone
// until the end.
base::Result<std::shared_ptr<threadRuntime>> App::buildThreadRuntime(const std::string& ws_id,
                                                                     const std::string& ws_path,
                                                                     const std::string& thread, threadProfile profile,
                                                                     const DesktopLaunchConfig& pending,
                                                                     bool activate) {
  std::shared_ptr<threadRuntime> rt;
  std::string folder = ws_path;
  if (!thread.empty()) {
    // A saved thread without a live runtime. Its own orchestration agent
    // (or none) applies, never the one another thread left in lastProfile.
    ClearOrchestration(profile);
    auto list = telemetry::sessionpersist::ListSessions();
    if (!list) return std::unexpected(list.error());
    std::optional<telemetry::sessionpersist::Metadata> meta;
    for (const auto& e : list->Entries) {
      if (e.SessionID != thread || e.Path.empty()) continue;
      // A failed load leaves meta empty, which leads to the branch that creates a runtime and
      // resets it to the session.
      if (auto m = telemetry::sessionpersist::LoadMetadata(e.Path)) meta = std::move(*m);
      break;
    }
    if (meta) {
      folder = workspaceRootFromMetadata(&*meta, ws_path);
      profile.LaunchConfig = launchConfigFromMetadata(&*meta);
      // Saved values win over the profile's, but one that is blank or cannot be parsed leaves the
      // profile's value in place.
      if (auto m = parseMode(meta->Mode)) profile.Mode = *m;
      if (auto e = parseReasoningEffort(meta->ReasoningLevel)) profile.ReasoningEffort = *e;
      if (std::string m = base::TrimSpace(meta->Model); !m.empty()) profile.Model = m;
      if (std::string p = base::TrimSpace(meta->SystemPromptID); !p.empty()) profile.SystemPromptID = p;
      // Only the id is put back; the name, limits, prompt override and hook stay cleared when the
      // profile is handed to reopenThreadRuntime.
      profile.OrchestrationAgentID = base::TrimSpace(meta->OrchestrationAgentID);
      auto built = reopenThreadRuntime(ws_id, folder, thread, *meta, profile);
      if (!built) return std::unexpected(built.error());
      rt = *built;
    } else {
      auto built = createThreadRuntime(ws_id, ws_path, "", profile);
      if (!built) return std::unexpected(built.error());
      rt = *built;
      if (!rt || !rt->runner) {
        closeThreadRuntime(rt);
        return base::Fail("no active thread runtime (resolved={})", thread);
      }
      logWithLevel("info", fmt::format("[desktop-ui] ensureRunner:loading-old-session thread_id={}", thread));
      // The runtime was created under an id of its own, so its session is reset to the saved one
      // before the runner and the runtime take over the thread's id. On failure the new runtime is
      // closed, as nothing else refers to it yet.
      if (auto reset = rt->runner->ResetSession(thread, ws_path); !reset) {
        closeThreadRuntime(rt);
        return std::unexpected(reset.error());
      }
      rt->runner->SetThreadID(thread);
      rt->threadID = thread;
      adoptSavedSession(rt, thread);
      if (auto saved = telemetry::sessionpersist::LoadSession(thread)) {
        // The pointer is valid only until this block ends, because the loaded session is a local.
        rt->runner->LoadConversation(&*saved);
        // Here the profile wins, unlike in the metadata branch: with "m1" in the profile and "m2"
        // saved, "m1" stays, and "m2" is used only if the profile names no model.
        if (std::string m = base::TrimSpace(saved->Model); !m.empty() && base::TrimSpace(profile.Model).empty()) {
          rt->profile.Model = m;
          rt->runner->SetModel(m);
        }
        if (std::string p = base::TrimSpace(saved->SystemPromptID);
            !p.empty() && base::TrimSpace(profile.SystemPromptID).empty()) {
          rt->profile.SystemPromptID = p;
          rt->runner->SetSystemPromptID(p);
        }
      }
    }
  } else {
    profile.LaunchConfig = pending;
    auto built = createThreadRuntime(ws_id, ws_path, "", profile);
    if (!built) return std::unexpected(built.error());
    rt = *built;
  }
  // Catches a reopened or new runtime that came back null or without a runner. closeThreadRuntime
  // accepts null, so both cases share this exit.
  if (!rt || !rt->runner) {
    closeThreadRuntime(rt);
    return base::Fail("no active thread runtime (resolved={})", thread);
  }

  // Not yet reachable from the table: set without the lock.
  rt->workspaceID = ws_id;
  // For a reopened thread this is the root from its metadata, which can differ from the
  // workspace's path; otherwise it is that path.
  rt->workspaceRoot = folder;
  rt->runner->SetWorkspaceID(ws_id);
  {
    std::unique_lock lock(stateMu);
    if (!activate && runtimes) {
      // Another send made this thread's runtime meanwhile: that one goes on.
      if (auto it = runtimes->find(rt->threadID); it != runtimes->end() && it->second && it->second->runner) {
        // Copied before the unlock, after which the iterator may no longer be valid. The surplus
        // runtime is closed without the lock, since closing saves state and cancels a runner.
        std::shared_ptr<threadRuntime> first = it->second;
        lock.unlock();
        closeThreadRuntime(rt);
        return first;
      }
    }
    // Set only if no thread is active, so a thread that became active during the build keeps its
    // place.
    if (activate && base::TrimSpace(activeThreadID).empty()) activeThreadID = rt->threadID;
    if (!runtimes) runtimes.emplace();
    (*runtimes)[rt->threadID] = rt;
    // The defaults for the next new thread follow the thread in the main
    // window only.
    if (activate) {
      lastProfile = rt->profile;
      pendingLaunchConfig = normalizeLaunchConfig(rt->profile.LaunchConfig);
    }
    if (auto saved = saveWorkspaceStateLocked(); !saved) {
      // A runtime whose entry could not be saved must not stay reachable: it leaves the table
      // under the lock, then is closed outside it.
      runtimes->erase(rt->threadID);
      lock.unlock();
      closeThreadRuntime(rt);
      return std::unexpected(saved.error());
    }
    syncActiveRuntimeLocked();
  }

  std::optional<agent::WindowSavePayload> snap = rt->runner->SnapshotConversation();
  persistThreadMetadata(rt, snap ? &*snap : nullptr);
  notifyOnTheGoSessionsChangedIfNeeded();
  return rt;
}

// Saves what can be saved now and returns the mark of the saved window. There is no mark for a
// missing runtime or runner, during a run, or without a conversation; callers must not take that
// as a failed save.
std::optional<windowMark> App::persistRuntimeThreadSnapshot(const std::shared_ptr<threadRuntime>& rt) {
  if (!rt || !rt->runner) return std::nullopt;
  // A running agent's window belongs to its turn loop and is not safe to
  // copy from here; the run's session engine saves it as the run goes, and
  // the metadata is written without a snapshot meanwhile.
  std::optional<agent::WindowSavePayload> snap;
  if (!rt->runner->IsRunning()) snap = rt->runner->SnapshotConversation();
  if (snap && rt->sessionPersist) {
    // The engine gets a copy, because the snapshot is still needed for the metadata and the mark.
    rt->sessionPersist->PersistNow(std::make_shared<const agent::WindowSavePayload>(*snap));
    notifyOnTheGoSessionsChangedIfNeeded();
  }
  persistThreadMetadata(rt, snap ? &*snap : nullptr);
  if (!snap) return std::nullopt;
  return markOf(*snap);
}

// Stops the active thread's run and does nothing if the thread has no live runtime. The copied
// pointer keeps the runtime alive once the lock is released.
void App::CancelRun() {
  std::shared_ptr<threadRuntime> rt;
  {
    std::shared_lock lock(stateMu);
    if (runtimes) {
      if (auto it = runtimes->find(base::TrimSpace(activeThreadID)); it != runtimes->end()) rt = it->second;
    }
  }
  if (!rt || !rt->runner) return;
  // Saved before the cancel. While the run is still going this writes metadata only, and the
  // conversation is left to the run's own session engine.
  persistRuntimeThreadSnapshot(rt);
  rt->runner->Cancel();
}

// Works as CancelRun does, but for the given thread, whichever one is active. An unknown or blank
// id changes nothing.
void App::CancelRunForThread(const std::string& thread_id) {
  std::shared_ptr<threadRuntime> rt;
  {
    std::shared_lock lock(stateMu);
    if (runtimes) {
      if (auto it = runtimes->find(base::TrimSpace(thread_id)); it != runtimes->end()) rt = it->second;
    }
  }
  if (!rt || !rt->runner) return;
  persistRuntimeThreadSnapshot(rt);
  rt->runner->Cancel();
}

// Closes a thread's runtime but leaves its saved session in place. A thread without a live runtime
// counts as success, so a repeated call does no harm; a blank id is an error. Each way out reports
// its result through emitCallResult.
base::Result<void> App::ShutdownThreadAgent(const std::string& thread_id) {
  const std::string id = base::TrimSpace(thread_id);
  if (id.empty()) {
    base::Error err("thread id is required");
    emitCallResult("ShutdownThreadAgent", nullptr, &err);
    return std::unexpected(err);
  }
  std::shared_ptr<threadRuntime> removed;
  {
    std::unique_lock lock(stateMu);
    if (runtimes) {
      if (auto it = runtimes->find(id); it != runtimes->end()) {
        // Taken out of the table under the lock, before the closing begins, so that a new send
        // cannot pick up a runtime that is going away.
        removed = std::move(it->second);
        runtimes->erase(it);
      }
    }
    // The active id itself stays as it is; only the state derived from its runtime is brought up
    // to date.
    if (activeThreadID == id) syncActiveRuntimeLocked();
  }
  if (removed) {
    closeThreadRuntime(removed);
    notifyOnTheGoSessionsChangedIfNeeded();
  }
  emitCallResult("ShutdownThreadAgent", nullptr, nullptr);
  return base::Ok();
}

// The order matters: the snapshot needs the session engine open, the runner is cancelled before
// that engine closes, and the runtime's own cleanup comes last. Runner, engine and cleanup may
// each be missing, which lets half-built runtimes be closed here too. Call it without stateMu, as
// the first step takes that lock's users along.
void App::closeThreadRuntime(const std::shared_ptr<threadRuntime>& rt) {
  if (!rt) return;
  persistRuntimeThreadSnapshot(rt);
  if (rt->runner) rt->runner->Cancel();
  if (rt->sessionPersist) rt->sessionPersist->Close();
  if (rt->cleanup) (void)rt->cleanup();
}

}  // namespace vorlan::desktop::app
