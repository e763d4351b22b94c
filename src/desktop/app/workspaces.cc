// The workspace list (see workspaces.h).
#include "desktop/app/workspaces.h"

#include <unistd.h>

#include <filesystem>

#include "agentfs/agentfs.h"
#include "base/gostr.h"

namespace vorlan::desktop::app {

// Returns a copy of the list, which stays valid after the lock is released.
base::Result<std::vector<WorkspaceEntry>> WorkspaceList::ListWorkspaces() {
  if (auto r = host_.state.ensureLoaded(); !r) return std::unexpected(r.error());
  std::shared_lock lock(host_.state.mu);
  return host_.state.workspaces;
}

// Adds the folder, or refreshes the entry that already has it, so adding a folder twice gives one
// entry. Either way the entry becomes the active ID, but the active thread, the root and the
// active runtime stay as they were; SetWorkspace and PickWorkspaceFolder call SetActiveWorkspace
// afterwards for those.
base::Result<WorkspaceEntry> WorkspaceList::AddWorkspace(const std::string& path) {
  if (auto r = host_.state.ensureLoaded(); !r) return std::unexpected(r.error());
  auto folder = normalizeWorkspacePath(path);
  if (!folder) return std::unexpected(folder.error());
  const int64_t now = host_.now();
  std::unique_lock lock(host_.state.mu);
  for (auto& w : host_.state.workspaces) {
    if (!samePath(w.Path, *folder)) continue;
    w.LastUsedUnix = now;
    host_.state.activeWorkspaceID = w.ID;
    WorkspaceEntry copy = w;
    // A failed save is reported, but the change in memory stays.
    if (auto s = host_.state.saveWorkspaceStateLocked(); !s) return std::unexpected(s.error());
    return copy;
  }
  // The ID is made before the list is touched, so a failure here changes nothing.
  auto id = newWorkspaceID();
  if (!id) return std::unexpected(id.error());
  WorkspaceEntry entry{*id, workspaceName(*folder), *folder, now, now, false, false};
  host_.state.workspaces.push_back(entry);
  // Sorting may move the entry, so the rest works on the local copy and not on a reference into
  // the list.
  sortWorkspaces(host_.state.workspaces);
  host_.state.activeWorkspaceID = entry.ID;
  if (auto s = host_.state.saveWorkspaceStateLocked(); !s) return std::unexpected(s.error());
  return entry;
}

base::Result<void> WorkspaceList::SetActiveWorkspace(const std::string& workspace_id) {
  if (auto r = host_.state.ensureLoaded(); !r) return r;
  const std::string id = base::TrimSpace(workspace_id);
  std::unique_lock lock(host_.state.mu);
  if (id.empty()) return base::Fail("workspace id is required");
  for (auto& w : host_.state.workspaces) {
    if (w.ID != id) continue;
    w.LastUsedUnix = host_.now();
    host_.state.activeWorkspaceID = w.ID;
    // Cleared even when this workspace was already the active one.
    host_.state.activeThreadID.clear();
    const std::string folder = base::TrimSpace(w.Path);
    if (folder.empty()) break;
    host_.state.root = folder;
    host_.state.syncActiveRuntimeLocked();
    return host_.state.saveWorkspaceStateLocked();
  }
  return base::Fail("workspace not found: {}", id);
}

// Two separate steps, each with its own lock and save. If the workspace is removed between them,
// the second answers "workspace not found".
base::Result<void> WorkspaceList::SetWorkspace(const std::string& path) {
  auto w = AddWorkspace(path);
  if (!w) return std::unexpected(w.error());
  return SetActiveWorkspace(w->ID);
}

base::Result<void> WorkspaceList::ClearActiveWorkspace() {
  if (auto r = host_.state.ensureLoaded(); !r) return r;
  std::unique_lock lock(host_.state.mu);
  host_.state.activeWorkspaceID.clear();
  host_.state.activeThreadID.clear();
  host_.state.root.clear();
  host_.state.syncActiveRuntimeLocked();
  return host_.state.saveWorkspaceStateLocked();
}

// Works in two passes under one write hold: first it collects the workspace's runtimes and refuses
// if one is running, then it changes the lists. A refusal or an unknown ID therefore leaves
// everything as it was.
base::Result<void> WorkspaceList::RemoveWorkspace(const std::string& workspace_id) {
  if (auto r = host_.state.ensureLoaded(); !r) return r;
  const std::string id = base::TrimSpace(workspace_id);
  if (id.empty()) return base::Fail("workspace id is required");
  std::vector<std::shared_ptr<threadRuntime>> removed;
  base::Result<void> saved = base::Ok();
  {
    std::unique_lock lock(host_.state.mu);
    std::vector<std::string> owned;
    if (host_.state.runtimes) {
      for (const auto& [tid, rt] : *host_.state.runtimes) {
        if (!rt || base::TrimSpace(rt->workspaceID) != id) continue;
        // IsRunning takes the runner's own lock only; it never calls back.
        if (rt->runner && rt->runner->IsRunning()) {
          return base::Fail("cannot remove workspace while agent is running in this workspace");
        }
        owned.push_back(tid);
      }
    }
    auto it = std::find_if(host_.state.workspaces.begin(), host_.state.workspaces.end(),
                           [&](const WorkspaceEntry& w) { return w.ID == id; });
    if (it == host_.state.workspaces.end()) return base::Fail("workspace not found: {}", id);
    host_.state.workspaces.erase(it);
    if (host_.state.activeWorkspaceID == id) {
      host_.state.activeThreadID.clear();
      // The first remaining entry takes over: with A, B, C and B active, removing B makes A
      // active.
      host_.state.activeWorkspaceID =
          host_.state.workspaces.empty() ? "" : host_.state.workspaces.front().ID;
    }
    // owned has entries only if the table exists, and the lock has been held since they were
    // collected, so find succeeds. removed keeps each runtime alive past the erase until it is
    // closed below, without the lock.
    for (const auto& tid : owned) {
      auto rt = host_.state.runtimes->find(tid);
      removed.push_back(rt->second);
      host_.state.runtimes->erase(rt);
    }
    // Also covers an active thread whose runtime has just left the table, or that had none.
    if (!host_.state.runtimes || !host_.state.runtimes->contains(host_.state.activeThreadID))
      host_.state.activeThreadID.clear();
    host_.state.syncActiveRuntimeLocked();
    saved = host_.state.saveWorkspaceStateLocked();
  }
  // Runtimes out of the table are closed also when the save failed: no one
  // else can reach them any more.
  for (const auto& rt : removed) host_.closeRuntime(rt);
  // Told after a failed save as well, since the entry and its runtimes are already gone from
  // memory.
  host_.sessionsChanged();
  return saved;
}

// Lets the user choose a folder, starting from the active workspace's or else the root, then adds
// and activates it. Cancelling is no error: it returns the start folder, possibly empty, and
// changes nothing. Otherwise the result is the path stored in the entry, which can differ in form
// from what the dialog gave.
base::Result<std::string> WorkspaceList::PickWorkspaceFolder() {
  if (auto r = host_.state.ensureLoaded(); !r) return std::unexpected(r.error());
  std::string start;
  {
    std::shared_lock lock(host_.state.mu);
    for (const auto& w : host_.state.workspaces) {
      if (w.ID == host_.state.activeWorkspaceID && !base::TrimSpace(w.Path).empty()) start = w.Path;
    }
    if (start.empty()) start = host_.state.root;
  }
  auto chosen = host_.pickFolder("Select Workspace Folder", start);
  if (!chosen) return std::unexpected(chosen.error());
  if (base::TrimSpace(*chosen).empty()) return start;
  auto w = AddWorkspace(*chosen);
  if (!w) return std::unexpected(w.error());
  if (auto a = SetActiveWorkspace(w->ID); !a) return std::unexpected(a.error());
  return w->Path;
}

bool WorkspaceList::IsGitRepo(const std::string& path) {
  const std::string folder = base::TrimSpace(path);
  if (folder.empty()) return false;
  std::error_code ec;
  // Accepts a .git file as well as a folder, as linked worktrees have one. Parents are not
  // searched, so a subfolder of a repository gives false, and so does a file system error.
  return std::filesystem::exists(std::filesystem::path(folder) / ".git", ec);
}

// A known folder is returned as it is, without a new last-use time or a change of the active
// workspace.
base::Result<WorkspaceEntry> WorkspaceList::ensureWorkspaceForPath(const std::string& path) {
  auto folder = normalizeWorkspacePath(path);
  if (!folder) return std::unexpected(folder.error());
  {
    std::unique_lock lock(host_.state.mu);
    for (const auto& w : host_.state.workspaces) {
      if (samePath(w.Path, *folder)) return w;
    }
  }
  // The lock is released first because AddWorkspace takes it too. If another thread adds the
  // folder in between, AddWorkspace finds that entry, so no duplicate arises.
  return AddWorkspace(*folder);
}

// The folder is created before the list changes, so a failure adds no entry. The new entry goes at
// the end, unsorted, and becomes active together with its root; saving is left to the caller.
base::Result<WorkspaceEntry> WorkspaceList::ensureStatelessWorkspaceLocked() {
  auto id = newWorkspaceID();
  if (!id) return std::unexpected(id.error());
  const std::string folder = base::PathJoin({agentfs::VorlanHome(), "stateless", *id});
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) {
    // create_directories is subject to the umask, so the mode is set explicitly. Failing to set it
    // is tolerated: ec is cleared and the folder is used anyway.
    std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
    ec.clear();
  }
  if (ec) {
    base::Error cause = base::Error::FromErrno(ec.value(), "mkdir", folder);
    return base::Fail(base::Error::Wrapped("create stateless workspace dir: " + cause.Message(), cause));
  }
  const int64_t now = host_.now();
  WorkspaceEntry entry{*id, "Conversation", folder, now, now, true, false};
  host_.state.workspaces.push_back(entry);
  host_.state.activeWorkspaceID = entry.ID;
  host_.state.root = folder;
  return entry;
}

// Tries the active workspace's folder, then the root, then the process's current folder.
std::string WorkspaceList::skillsCWD() {
  std::string folder;
  {
    std::shared_lock lock(host_.state.mu);
    for (const auto& w : host_.state.workspaces) {
      if (w.ID == host_.state.activeWorkspaceID) folder = base::TrimSpace(w.Path);
    }
    if (folder.empty()) folder = base::TrimSpace(host_.state.root);
  }
  if (folder.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) folder = base::TrimSpace(cwd.string());
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(folder, ec);
  // With no folder found the result is empty rather than a path made from nothing. Otherwise
  // "/a/b/../c" becomes "/a/c" by text alone; symbolic links are not resolved.
  if (ec || folder.empty()) return folder;
  return base::TrimSpace(abs.lexically_normal().string());
}

}  // namespace vorlan::desktop::app
