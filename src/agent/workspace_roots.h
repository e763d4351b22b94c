// The session's working roots: the folder the agent works in (the root)
// and the project it belongs to (the project root, empty: the root), with
// the user's shell. WorkspaceRoots owns the two paths; what follows a change
// of them lives in the agent and is reached through WorkspaceRootsHost:
// re-rooting renews the tool families that work in the folder, the file
// system and the file tool, and moves the language servers when no project
// root holds them elsewhere; a new project root moves only the language
// servers; a new shell goes to the application context and the shell
// families.
//
// Threads: no lock. New sets the root; the setters run between runs, on the
// owner's task, as the turn loop and the tool families read the roots
// without a lock.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace vorlan::agent {

struct WorkspaceRootsHost {
  // The families that work in the folder, the file system and the file tool
  // follow a new root (agent_roots.cc). Between the two steps the language
  // servers may move; the file tool is made after them.
  std::function<void(const std::string& root)> renewFolderTools;
  std::function<void(const std::string& root)> renewFileTool;
  // The language servers' workspace follows root.
  std::function<void(const std::string& root)> moveLanguageServers;
  // The application context and the shell families take the shell.
  std::function<void(const std::string& shell)> setShell;
};

class WorkspaceRoots {
 public:
  explicit WorkspaceRoots(WorkspaceRootsHost host) : host_(std::move(host)) {}
  WorkspaceRoots(const WorkspaceRoots&) = delete;
  WorkspaceRoots& operator=(const WorkspaceRoots&) = delete;

  // New's first root, as given; nothing follows it.
  void Start(std::string root) { root_ = std::move(root); }

  const std::string& Root() const { return root_; }
  // The trimmed project root when not empty, else the root.
  std::string ProjectRoot() const;
  // The project root as last set (untrimmed, maybe empty), for those who
  // tell "no project root" apart from the root.
  const std::string& ProjectRootAsSet() const { return projectRoot_; }

  // Re-rooting: a trimmed, non-empty root other than the current one is
  // taken and what works in the folder follows; anything else is ignored.
  void SetRoot(std::string root);
  // The same rule for the project root; the language servers follow it.
  void SetProjectRoot(std::string root);
  // The trimmed shell, for the application context and the shell families.
  void SetShell(std::string shell);

 private:
  friend struct WorkspaceRootsTestAccess;

  WorkspaceRootsHost host_;
  std::string root_;
  std::string projectRoot_;
};

}  // namespace vorlan::agent
