// The workspace list: listing, adding (directly or through the folder
// dialog), activating, clearing, removing, the workspace of a folder, the
// scratch workspace of a conversation without a project, and the folder
// skill operations work in. Each change is saved to workspaces.json under
// the same write hold of desktopState.mu; runtimes are closed after it is released.
#include <unistd.h>

#include <filesystem>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "desktop/app/app.h"

namespace vorlan::desktop::app {

base::Result<std::vector<WorkspaceEntry>> App::ListWorkspaces() {
  if (auto r = desktopState.ensureLoaded(); !r) return std::unexpected(r.error());
  std::shared_lock lock(desktopState.mu);
  return desktopState.workspaces;
}

base::Result<WorkspaceEntry> App::AddWorkspace(const std::string& path) {
  if (auto r = desktopState.ensureLoaded(); !r) return std::unexpected(r.error());
  auto folder = normalizeWorkspacePath(path);
  if (!folder) return std::unexpected(folder.error());
  const int64_t now = nowUnix();
  std::unique_lock lock(desktopState.mu);
  for (auto& w : desktopState.workspaces) {
    if (!samePath(w.Path, *folder)) continue;
    w.LastUsedUnix = now;
    desktopState.activeWorkspaceID = w.ID;
    WorkspaceEntry copy = w;
    if (auto s = desktopState.saveWorkspaceStateLocked(); !s) return std::unexpected(s.error());
    return copy;
  }
  auto id = newWorkspaceID();
  if (!id) return std::unexpected(id.error());
  WorkspaceEntry entry{*id, workspaceName(*folder), *folder, now, now, false, false};
  desktopState.workspaces.push_back(entry);
  sortWorkspaces(desktopState.workspaces);
  desktopState.activeWorkspaceID = entry.ID;
  if (auto s = desktopState.saveWorkspaceStateLocked(); !s) return std::unexpected(s.error());
  return entry;
}

base::Result<void> App::SetActiveWorkspace(const std::string& workspace_id) {
  if (auto r = desktopState.ensureLoaded(); !r) return r;
  const std::string id = base::TrimSpace(workspace_id);
  std::unique_lock lock(desktopState.mu);
  if (id.empty()) return base::Fail("workspace id is required");
  for (auto& w : desktopState.workspaces) {
    if (w.ID != id) continue;
    w.LastUsedUnix = nowUnix();
    desktopState.activeWorkspaceID = w.ID;
    desktopState.activeThreadID.clear();
    const std::string folder = base::TrimSpace(w.Path);
    if (folder.empty()) break;
    desktopState.root = folder;
    desktopState.syncActiveRuntimeLocked();
    return desktopState.saveWorkspaceStateLocked();
  }
  return base::Fail("workspace not found: {}", id);
}

base::Result<void> App::SetWorkspace(const std::string& path) {
  auto w = AddWorkspace(path);
  if (!w) return std::unexpected(w.error());
  return SetActiveWorkspace(w->ID);
}

base::Result<void> App::ClearActiveWorkspace() {
  if (auto r = desktopState.ensureLoaded(); !r) return r;
  std::unique_lock lock(desktopState.mu);
  desktopState.activeWorkspaceID.clear();
  desktopState.activeThreadID.clear();
  desktopState.root.clear();
  desktopState.syncActiveRuntimeLocked();
  return desktopState.saveWorkspaceStateLocked();
}

base::Result<void> App::RemoveWorkspace(const std::string& workspace_id) {
  if (auto r = desktopState.ensureLoaded(); !r) return r;
  const std::string id = base::TrimSpace(workspace_id);
  if (id.empty()) return base::Fail("workspace id is required");
  std::vector<std::shared_ptr<threadRuntime>> removed;
  base::Result<void> saved = base::Ok();
  {
    std::unique_lock lock(desktopState.mu);
    std::vector<std::string> owned;
    if (desktopState.runtimes) {
      for (const auto& [tid, rt] : *desktopState.runtimes) {
        if (!rt || base::TrimSpace(rt->workspaceID) != id) continue;
        // IsRunning takes the runner's own lock only; it never calls back.
        if (rt->runner && rt->runner->IsRunning()) {
          return base::Fail("cannot remove workspace while agent is running in this workspace");
        }
        owned.push_back(tid);
      }
    }
    auto it = std::find_if(desktopState.workspaces.begin(), desktopState.workspaces.end(), [&](const WorkspaceEntry& w) { return w.ID == id; });
    if (it == desktopState.workspaces.end()) return base::Fail("workspace not found: {}", id);
    desktopState.workspaces.erase(it);
    if (desktopState.activeWorkspaceID == id) {
      desktopState.activeThreadID.clear();
      desktopState.activeWorkspaceID = desktopState.workspaces.empty() ? "" : desktopState.workspaces.front().ID;
    }
    for (const auto& tid : owned) {
      auto rt = desktopState.runtimes->find(tid);
      removed.push_back(rt->second);
      desktopState.runtimes->erase(rt);
    }
    if (!desktopState.runtimes || !desktopState.runtimes->contains(desktopState.activeThreadID)) desktopState.activeThreadID.clear();
    desktopState.syncActiveRuntimeLocked();
    saved = desktopState.saveWorkspaceStateLocked();
  }
  // Runtimes out of the table are closed also when the save failed: no one
  // else can reach them any more.
  for (const auto& rt : removed) closeThreadRuntime(rt);
  notifyOnTheGoSessionsChangedIfNeeded();
  return saved;
}

base::Result<std::string> App::PickWorkspaceFolder() {
  if (auto r = desktopState.ensureLoaded(); !r) return std::unexpected(r.error());
  std::string start;
  {
    std::shared_lock lock(desktopState.mu);
    for (const auto& w : desktopState.workspaces) {
      if (w.ID == desktopState.activeWorkspaceID && !base::TrimSpace(w.Path).empty()) start = w.Path;
    }
    if (start.empty()) start = desktopState.root;
  }
  auto chosen = openDirectoryDialog("Select Workspace Folder", start);
  if (!chosen) return std::unexpected(chosen.error());
  if (base::TrimSpace(*chosen).empty()) return start;
  auto w = AddWorkspace(*chosen);
  if (!w) return std::unexpected(w.error());
  if (auto a = SetActiveWorkspace(w->ID); !a) return std::unexpected(a.error());
  return w->Path;
}

bool App::IsGitRepo(const std::string& path) {
  const std::string folder = base::TrimSpace(path);
  if (folder.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(folder) / ".git", ec);
}

base::Result<WorkspaceEntry> App::ensureWorkspaceForPath(const std::string& path) {
  auto folder = normalizeWorkspacePath(path);
  if (!folder) return std::unexpected(folder.error());
  {
    std::unique_lock lock(desktopState.mu);
    for (const auto& w : desktopState.workspaces) {
      if (samePath(w.Path, *folder)) return w;
    }
  }
  return AddWorkspace(*folder);
}

base::Result<WorkspaceEntry> App::ensureStatelessWorkspaceLocked() {
  auto id = newWorkspaceID();
  if (!id) return std::unexpected(id.error());
  const std::string folder = base::PathJoin({agentfs::VorlanHome(), "stateless", *id});
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) {
    std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
    ec.clear();
  }
  if (ec) {
    base::Error cause = base::Error::FromErrno(ec.value(), "mkdir", folder);
    return base::Fail(base::Error::Wrapped("create stateless workspace dir: " + cause.Message(), cause));
  }
  const int64_t now = nowUnix();
  WorkspaceEntry entry{*id, "Conversation", folder, now, now, true, false};
  desktopState.workspaces.push_back(entry);
  desktopState.activeWorkspaceID = entry.ID;
  desktopState.root = folder;
  return entry;
}

std::string App::skillsCWD() {
  std::string folder;
  {
    std::shared_lock lock(desktopState.mu);
    for (const auto& w : desktopState.workspaces) {
      if (w.ID == desktopState.activeWorkspaceID) folder = base::TrimSpace(w.Path);
    }
    if (folder.empty()) folder = base::TrimSpace(desktopState.root);
  }
  if (folder.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) folder = base::TrimSpace(cwd.string());
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(folder, ec);
  if (ec || folder.empty()) return folder;
  return base::TrimSpace(abs.lexically_normal().string());
}

}  // namespace vorlan::desktop::app
