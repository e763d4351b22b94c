// Finding, making, reopening, cancelling and closing a thread's runtime
// (see thread_runtimes.h).
#include "desktop/app/thread_runtimes.h"

#include <fmt/ranges.h>

#include <cstdlib>
#include <filesystem>

#include "agent/attached_files.h"
#include "agent/window/window_save_payload.h"
#include "base/gostr.h"
#include "context/context.h"
#include "desktop/app/workspaces.h"
#include "telemetry/sessionpersist/sessionpersist.h"

namespace vorlan::desktop::app {

DesktopLaunchConfig launchConfigFromMetadata(const telemetry::sessionpersist::Metadata* meta) {
  if (!meta) return normalizeLaunchConfig(nullptr);
  // Filled by position, so this order must match the fields of DesktopLaunchConfig: location, base
  // branch, branch, environment.
  DesktopLaunchConfig c{meta->LaunchLocation, meta->LaunchBaseBranch, meta->LaunchBranch,
                        meta->LaunchEnvironment};
  return normalizeLaunchConfig(c);
}

// The saved root wins unless it is blank: " /a " gives "/a", while "  " with the fallback "/b"
// gives "/b". The result is empty when both are blank.
std::string workspaceRootFromMetadata(const telemetry::sessionpersist::Metadata* meta,
                                      const std::string& fallback) {
  if (meta) {
    std::string root = base::TrimSpace(meta->WorkspaceRoot);
    if (!root.empty()) return root;
  }
  return base::TrimSpace(fallback);
}

base::Result<void> ThreadRuntimes::ensureRunner() {
  auto rt = ensureRunnerRuntime();
  if (!rt) return std::unexpected(rt.error());
  return base::Ok();
}

// Under the lock it either finds the active thread's live runtime or copies all that a build
// needs. The build then runs unlocked, because buildThreadRuntime takes the same lock itself.
base::Result<std::shared_ptr<threadRuntime>> ThreadRuntimes::ensureRunnerRuntime() {
  if (auto loaded = host_.state.ensureLoaded(); !loaded) return std::unexpected(loaded.error());

  std::string ws_id, ws_path, thread, reused;
  std::shared_ptr<threadRuntime> existing;
  threadProfile profile;
  DesktopLaunchConfig pending;
  {
    std::unique_lock lock(host_.state.mu);
    if (host_.state.runtimes) {
      auto it = host_.state.runtimes->find(host_.state.activeThreadID);
      // An entry without a runtime or without a runner counts as missing, so a new one is built.
      if (it != host_.state.runtimes->end() && it->second && it->second->runner) {
        reused = host_.state.activeThreadID;
        existing = it->second;
        host_.state.syncActiveRuntimeLocked();
      }
    }
    if (reused.empty()) {
      ws_id = base::TrimSpace(host_.state.activeWorkspaceID);
      for (const auto& w : host_.state.workspaces) {
        if (w.ID == host_.state.activeWorkspaceID) {
          ws_path = base::TrimSpace(w.Path);
          break;
        }
      }
      // May be empty, which makes buildThreadRuntime start a new thread with the last profile and
      // the pending launch settings.
      thread = base::TrimSpace(host_.state.activeThreadID);
      profile = host_.state.lastProfile;
      pending = normalizeLaunchConfig(host_.state.pendingLaunchConfig);
    }
  }
  if (!reused.empty()) {
    host_.outlets.log(
        "info", fmt::format("[desktop-ui] ensureRunner:reusing-existing thread_id={}", reused));
    return existing;
  }
  if (ws_path.empty()) return base::Fail("no active workspace");
  return buildThreadRuntime(ws_id, ws_path, thread, profile, pending, true);
}

// Gets the runtime of a named thread without making it the active one. If none is live, the
// session index and the metadata tell which folder, and so which workspace, it belongs to.
base::Result<std::shared_ptr<threadRuntime>> ThreadRuntimes::ensureThreadRuntime(
    const std::string& thread_id) {
  const std::string thread = base::TrimSpace(thread_id);
  if (thread.empty()) return base::Fail("thread id is required");
  if (auto loaded = host_.state.ensureLoaded(); !loaded) return std::unexpected(loaded.error());
  threadProfile profile;
  {
    std::shared_lock lock(host_.state.mu);
    if (host_.state.runtimes) {
      if (auto it = host_.state.runtimes->find(thread);
          it != host_.state.runtimes->end() && it->second && it->second->runner)
        return it->second;
    }
    profile = host_.state.lastProfile;
  }
  auto list = telemetry::sessionpersist::ListSessions();
  if (!list) return std::unexpected(list.error());
  std::string cwd;
  std::optional<telemetry::sessionpersist::Metadata> meta;
  for (const auto& e : list->Entries) {
    if (e.SessionID != thread) continue;
    cwd = e.CWD;
    if (!e.Path.empty()) {
      if (auto m = telemetry::sessionpersist::LoadMetadata(e.Path)) meta = std::move(*m);
    }
    // The first entry with this id decides, even if its metadata could not be loaded.
    break;
  }
  // Either source is enough: an entry with a CWD but no Path still goes on, using the CWD as the
  // workspace root.
  if (!meta && cwd.empty()) return base::Fail("session not found: {}", thread);
  auto ws = host_.workspaces.ensureWorkspaceForPath(
      workspaceRootFromMetadata(meta ? &*meta : nullptr, cwd));
  if (!ws) return std::unexpected(ws.error());
  host_.outlets.log(
      "info",
      fmt::format("[desktop-ui] ensureThreadRuntime thread_id={} workspace_id={}", thread, ws->ID));
  // The empty launch settings are never read, since pending is used only when the thread id is
  // empty. The last argument keeps the main window's thread and defaults as they are.
  return buildThreadRuntime(ws->ID, base::TrimSpace(ws->Path), thread, profile, {}, false);
}

// Builds in one of three ways: reopen from metadata, create and load an old session, or create a
// new thread. The result is then put in the table, the workspace state saved and the metadata
// written. Must be called without the state's lock, which is taken here.
base::Result<std::shared_ptr<threadRuntime>> ThreadRuntimes::buildThreadRuntime(
    const std::string& ws_id, const std::string& ws_path, const std::string& thread,
    threadProfile profile, const DesktopLaunchConfig& pending, bool activate) {
  std::shared_ptr<threadRuntime> rt;
  std::string folder = ws_path;
  if (!thread.empty()) {
    // A saved thread without a live runtime. Its own orchestration agent
    // (or none) applies, never the one another thread left in host_.state.lastProfile.
    ClearOrchestrationFields(profile);
    auto list = telemetry::sessionpersist::ListSessions();
    if (!list) return std::unexpected(list.error());
    std::optional<telemetry::sessionpersist::Metadata> meta;
    for (const auto& e : list->Entries) {
      if (e.SessionID != thread || e.Path.empty()) continue;
      if (auto m = telemetry::sessionpersist::LoadMetadata(e.Path)) meta = std::move(*m);
      break;
    }
    if (meta) {
      folder = workspaceRootFromMetadata(&*meta, ws_path);
      profile.LaunchConfig = launchConfigFromMetadata(&*meta);
      // A saved mode or effort replaces the profile's only if it parses. With "plan" saved the
      // mode becomes "plan"; with an unknown text the one from the last profile stays.
      if (auto m = parseMode(meta->Mode)) profile.Mode = *m;
      if (auto e = parseReasoningEffort(meta->ReasoningLevel)) profile.ReasoningEffort = *e;
      if (std::string m = base::TrimSpace(meta->Model); !m.empty()) profile.Model = m;
      if (std::string p = base::TrimSpace(meta->SystemPromptID); !p.empty())
        profile.SystemPromptID = p;
      // Assigned even when blank, unlike the model and prompt above, so a thread saved without an
      // agent has none.
      profile.OrchestrationAgentID = base::TrimSpace(meta->OrchestrationAgentID);
      auto built = reopenThreadRuntime(ws_id, folder, thread, *meta, profile);
      if (!built) return std::unexpected(built.error());
      rt = *built;
    } else {
      auto built = createThreadRuntime(ws_id, ws_path, "", profile);
      if (!built) return std::unexpected(built.error());
      rt = *built;
      // Checked ahead of the common check further down because the runner is used at once.
      if (!rt || !rt->runner) {
        closeThreadRuntime(rt);
        return base::Fail("no active thread runtime (resolved={})", thread);
      }
      host_.outlets.log(
          "info",
          fmt::format("[desktop-ui] ensureRunner:loading-old-session thread_id={}", thread));
      if (auto reset = rt->runner->ResetSession(thread, ws_path); !reset) {
        closeThreadRuntime(rt);
        return std::unexpected(reset.error());
      }
      rt->runner->SetThreadID(thread);
      // The table below is keyed by this field, so it must hold the saved id before the runtime is
      // added.
      rt->threadID = thread;
      adoptSavedSession(rt, thread);
      // A conversation that cannot be loaded is not an error; the thread goes on without it.
      if (auto saved = telemetry::sessionpersist::LoadSession(thread)) {
        rt->runner->LoadConversation(&*saved);
        // The saved model only fills a gap: with "a" in the profile and "b" saved, "a" stays. When
        // it is used, both the profile and the runner must be told.
        if (std::string m = base::TrimSpace(saved->Model);
            !m.empty() && base::TrimSpace(profile.Model).empty()) {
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
    // A new thread takes the launch settings chosen for it, not those the last profile carries.
    profile.LaunchConfig = pending;
    auto built = createThreadRuntime(ws_id, ws_path, "", profile);
    if (!built) return std::unexpected(built.error());
    rt = *built;
  }
  if (!rt || !rt->runner) {
    closeThreadRuntime(rt);
    return base::Fail("no active thread runtime (resolved={})", thread);
  }

  // Not yet reachable from the table: set without the lock.
  rt->workspaceID = ws_id;
  // This is ws_path unless the metadata named a root of its own.
  rt->workspaceRoot = folder;
  rt->runner->SetWorkspaceID(ws_id);
  {
    std::unique_lock lock(host_.state.mu);
    // The lock was not held during the build, so the table may have changed since the caller
    // looked.
    if (!activate && host_.state.runtimes) {
      // Another send made this thread's runtime meanwhile: that one goes on.
      if (auto it = host_.state.runtimes->find(rt->threadID);
          it != host_.state.runtimes->end() && it->second && it->second->runner) {
        // Copied before unlocking, as the iterator may be invalid once others can change the
        // table. The runtime just built is closed outside the lock, because closing saves and
        // sends a notice.
        std::shared_ptr<threadRuntime> first = it->second;
        lock.unlock();
        closeThreadRuntime(rt);
        return first;
      }
    }
    // Fills only a blank active id; a thread that is already active stays so.
    if (activate && base::TrimSpace(host_.state.activeThreadID).empty())
      host_.state.activeThreadID = rt->threadID;
    if (!host_.state.runtimes) host_.state.runtimes.emplace();
    (*host_.state.runtimes)[rt->threadID] = rt;
    // The defaults for the next new thread follow the thread in the main
    // window only.
    if (activate) {
      host_.state.lastProfile = rt->profile;
      host_.state.pendingLaunchConfig = normalizeLaunchConfig(rt->profile.LaunchConfig);
    }
    if (auto saved = host_.state.saveWorkspaceStateLocked(); !saved) {
      // The entry is taken out again, so a runtime the caller was refused cannot be found later.
      host_.state.runtimes->erase(rt->threadID);
      lock.unlock();
      closeThreadRuntime(rt);
      return std::unexpected(saved.error());
    }
    host_.state.syncActiveRuntimeLocked();
  }

  // Done after the lock is released. It gives a new thread its metadata record now, not at its
  // first run.
  std::optional<agent::WindowSavePayload> snap = rt->runner->SnapshotConversation();
  persistThreadMetadata(rt, snap ? &*snap : nullptr);
  host_.sessionsChanged();
  return rt;
}

// Saves what can be saved and returns the mark of that window, or nullopt when there is no runner,
// the agent is running or no snapshot came back.
std::optional<windowMark> ThreadRuntimes::persistRuntimeThreadSnapshot(
    const std::shared_ptr<threadRuntime>& rt) {
  if (!rt || !rt->runner) return std::nullopt;
  // A running agent's window belongs to its turn loop and is not safe to
  // copy from here; the run's session engine saves it as the run goes, and
  // the metadata is written without a snapshot meanwhile.
  std::optional<agent::WindowSavePayload> snap;
  if (!rt->runner->IsRunning()) snap = rt->runner->SnapshotConversation();
  if (snap && rt->sessionPersist) {
    // A separate copy is handed over, since snap is still needed for the metadata and the mark.
    rt->sessionPersist->PersistNow(std::make_shared<const agent::WindowSavePayload>(*snap));
    host_.sessionsChanged();
  }
  persistThreadMetadata(rt, snap ? &*snap : nullptr);
  if (!snap) return std::nullopt;
  return markOf(*snap);
}

// Copies the shared pointer out under the lock, which keeps the runtime alive if it is removed
// from the table before the cancel.
void ThreadRuntimes::CancelRun() {
  std::shared_ptr<threadRuntime> rt;
  {
    std::shared_lock lock(host_.state.mu);
    if (host_.state.runtimes) {
      if (auto it = host_.state.runtimes->find(base::TrimSpace(host_.state.activeThreadID));
          it != host_.state.runtimes->end())
        rt = it->second;
    }
  }
  if (!rt || !rt->runner) return;
  // Runs before the cancel, so a run still going is recorded as running and its metadata gets a
  // new end time.
  persistRuntimeThreadSnapshot(rt);
  rt->runner->Cancel();
}

// Does the same for a named thread; a blank or unknown id does nothing.
void ThreadRuntimes::CancelRunForThread(const std::string& thread_id) {
  std::shared_ptr<threadRuntime> rt;
  {
    std::shared_lock lock(host_.state.mu);
    if (host_.state.runtimes) {
      if (auto it = host_.state.runtimes->find(base::TrimSpace(thread_id));
          it != host_.state.runtimes->end())
        rt = it->second;
    }
  }
  if (!rt || !rt->runner) return;
  persistRuntimeThreadSnapshot(rt);
  rt->runner->Cancel();
}

// Takes the runtime out of the table first, so no later lookup finds it, then closes it unlocked.
// An id without a runtime still succeeds and reports so.
base::Result<void> ThreadRuntimes::ShutdownThreadAgent(const std::string& thread_id) {
  const std::string id = base::TrimSpace(thread_id);
  if (id.empty()) {
    base::Error err("thread id is required");
    // The error goes out as an event as well as in the return value.
    host_.outlets.emitCallResult("ShutdownThreadAgent", nullptr, &err);
    return std::unexpected(err);
  }
  std::shared_ptr<threadRuntime> removed;
  {
    std::unique_lock lock(host_.state.mu);
    if (host_.state.runtimes) {
      if (auto it = host_.state.runtimes->find(id); it != host_.state.runtimes->end()) {
        removed = std::move(it->second);
        host_.state.runtimes->erase(it);
      }
    }
    // Comes after the erase, so the sync sees the table without this runtime.
    if (host_.state.activeThreadID == id) host_.state.syncActiveRuntimeLocked();
  }
  if (removed) {
    closeThreadRuntime(removed);
    host_.sessionsChanged();
  }
  host_.outlets.emitCallResult("ShutdownThreadAgent", nullptr, nullptr);
  return base::Ok();
}

// Accepts null and runtimes that lack a runner, session saver or cleanup, so failed builds can be
// passed in. The order matters: the snapshot goes through sessionPersist and so must come before
// its Close, and cleanup runs last, after the runner is cancelled.
void ThreadRuntimes::closeThreadRuntime(const std::shared_ptr<threadRuntime>& rt) {
  if (!rt) return;
  persistRuntimeThreadSnapshot(rt);
  if (rt->runner) rt->runner->Cancel();
  if (rt->sessionPersist) rt->sessionPersist->Close();
  if (rt->cleanup) (void)rt->cleanup();
}

}  // namespace vorlan::desktop::app
