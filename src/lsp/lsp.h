// The per-workspace language-server manager, as the agent, the file tools
// and the desktop see it.
//
// NewManager gives the real manager (manager.h): it decides which servers
// may serve the workspace, starts each at the first request for one of its
// files and stops them all after a spell without use. RecordingManager
// starts no server and notes each call it gets, in order, so the agent's use
// of a manager can be checked; it answers as a manager with no configured
// server does. Lines and characters the operations take are 1-based (a
// value of 0 or less is the first); results carry the protocol's 0-based
// positions.
//
// Where things are: the records and the built-in server table (config.h;
// lsps.json, 363 servers, written by scripts/gen-lsp-table from Neovim's
// nvim-lspconfig configurations), starting a server and its byte stream
// (transport.h, process.h), the JSON-RPC framing (connection.h), one server
// (client.h, documents.cc), the manager (manager.h: the set in manager.cc;
// the servers for a file, their start within 30 s for the handshake and
// 120 s for indexing, and the consent for a workspace's own programs in
// manager_files.cc; the requests and their limits in manager_requests.cc),
// server roots and the marker cache (roots.h), workspace edits
// (workspace_edit.h), whether an interpreter's server has its module
// (runnable.h), the package installer (mason.h over lsp/mason), and the
// scriptable ScriptedManager for tests (scripted_manager.h).
//
// Threads: a Manager is shared by the agent, its tools and the desktop; every
// member is safe to call from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "lsp/config.h"
#include "lsp/mason.h"
#include "lsp/protocol.h"
#include "repoconfig/repoconfig.h"

namespace vorlan::lsp {

using RepoConfigPtr = std::shared_ptr<const repoconfig::Config>;

// What the servers reported for one file: their diagnostics (protocol
// records, 0-based positions) for the file's current text, the document
// version they are for, whether a server handles the file at all, and the
// document's URI. pending: some server has not answered for the current
// text yet (pendingServers names them); the diagnostics are then only those
// of the servers that did, and an empty list is no clean bill of health.
struct FileDiagnostics {
  std::vector<base::Json> diagnostics;
  int64_t version = 0;
  bool available = false;
  std::string uri;
  bool pending = false;
  std::vector<std::string> pendingServers;
};

// What a rename changed: the files its edit touched (taken before it was
// applied) and the number of text edits applied.
struct RenameResult {
  std::vector<std::string> Files;
  int64_t TotalEdits = 0;
};

// Told after each successful server start: name, process id, command.
using ServerStartedCallback = std::function<void(const std::string&, int, const std::string&)>;

// A language server the workspace provides itself: a program in a
// node_modules/.bin folder of a file's folder or of a folder above it.
// Starting it runs the repository's own code, so it starts only once the
// user allowed it for the workspace.
struct WorkspaceServer {
  std::string Workspace;  // the manager's root
  std::string Server;     // the built-in server's name ("ts_ls")
  std::string Command;    // the program's path
  bool operator==(const WorkspaceServer&) const = default;
  auto operator<=>(const WorkspaceServer&) const = default;
};

// Asks the user whether a workspace's own server may run: true allows it,
// false refuses it, none when nobody answered (no one to ask, or ctx ended
// first). Blocks the request that needs the server until then.
using WorkspaceServerQuestion = std::function<std::optional<bool>(const base::Context&, const WorkspaceServer&)>;

// Whether the project state of s.Workspace holds the user's grant for s.
bool WorkspaceServerAllowed(const WorkspaceServer& s);
// Records the user's grant for s in the project state of s.Workspace.
base::Result<void> AllowWorkspaceServer(const WorkspaceServer& s, base::TimePoint now);

class Manager {
 public:
  virtual ~Manager();
  // Stops running clients and recomputes the servers to use.
  virtual base::Result<void> Start(const base::Context& ctx) = 0;
  // Start, only when no server state and no client exist yet.
  virtual base::Result<void> EnsureStarted(const base::Context& ctx) = 0;
  // Swaps the repository configuration (and with it the idle timeout).
  virtual void UpdateRepoConfig(RepoConfigPtr config) = 0;
  // Stops every running server and takes the new root.
  virtual void UpdateRoot(std::string root) = 0;
  virtual std::string Root() const = 0;
  // Opens path in every matching server (or sends its changed text), waits
  // for each server's answer for that text up to the server's limit or
  // until ctx ends, and reports them. The base answers that no
  // server handles the file (NoServerFor).
  virtual base::Result<FileDiagnostics> Diagnostics(const base::Context& ctx, const std::string& path);
  // Diagnostics for callers that must not wait on a server: a server that
  // is not ready yet is started in the background and named as pending at
  // once (as are, before the set is built, the servers that may handle the
  // file, the set being built in the background); a ready one is given
  // budget to answer for the text just sent (a zero budget takes only what
  // it has already said for that text), and named as pending past it. The
  // lsp_diagnostics tool, which is asked to wait, reads the late answers.
  // The base waits as Diagnostics does.
  virtual base::Result<FileDiagnostics> DiagnosticsWithin(const base::Context& ctx, const std::string& path,
                                                          base::Duration budget);
  // Builds the set (EnsureStarted) and starts every server of it (a Go
  // server only in a workspace with Go files), so that the first request
  // for a file finds its server up. The base only builds the set.
  virtual base::Result<void> StartServers(const base::Context& ctx);

  // Tells the running servers of files changed on disk by other means than
  // the manager (a shell command, another program): each path's current
  // state is sent to every server once per change (see Client's
  // NotifyFilesChanged), so the next diagnostics are for the files as they
  // are. The base has no server to tell.
  virtual void FilesChanged(const base::Context& ctx, const std::vector<std::string>& paths);
  // Whether a server runs now (the base: no).
  virtual bool HasRunningServers() const;
  // The paths of the documents the running servers have open (the base:
  // none).
  virtual std::vector<std::string> OpenDocuments() const;
  // The workspace's files of path's kind that its server does not know,
  // so a references or rename answer leaves them out: for clangd over a
  // compilation database, the sources the database does not list (paths
  // relative to the workspace, sorted, at most kUnseenFilesLimit). The
  // base knows of none.
  virtual std::vector<std::string> FilesNotSeen(const std::string& path);

  // The members below answer, in the base, as a manager with no server:
  // nothing recorded, and the requests fail as Diagnostics does.
  virtual base::Result<void> Restart(const base::Context& ctx);
  // The recorded server states, ascending by name.
  virtual std::vector<ClientInfo> Clients() const;
  // One row per recorded server (the recorded state wins), by name.
  virtual std::vector<ClientStatus> Status() const;
  virtual void SetServerStartedCallback(ServerStartedCallback callback);
  // Sets who is asked before a workspace's own server starts. Without one
  // (and in the base) such a server runs only when the project state
  // already holds the user's grant.
  virtual void SetWorkspaceServerQuestion(WorkspaceServerQuestion question);
  virtual base::Result<std::vector<Location>> Definition(const base::Context& ctx, const std::string& path,
                                                         int line, int character);
  virtual base::Result<std::vector<Location>> References(const base::Context& ctx, const std::string& path,
                                                         int line, int character, bool include_declaration);
  virtual base::Result<DocumentSymbolsResult> DocumentSymbols(const base::Context& ctx, const std::string& path);
  virtual base::Result<WorkspaceSymbolsResult> WorkspaceSymbols(const base::Context& ctx, const std::string& query);
  // Asks for the rename and writes its edit to disk; a target outside the
  // workspace fails the whole rename before anything is written.
  virtual base::Result<RenameResult> Rename(const base::Context& ctx, const std::string& path, int line,
                                            int character, const std::string& new_name);

  // The package installer through the manager (mason.h). Without an
  // installer the description is empty, the list is empty and every action
  // fails with "mason is not initialized".
  virtual MasonRegistryDescription MasonRegistryInfo() const;
  virtual std::vector<MasonPackage> MasonPackages() const;
  virtual base::Result<void> InstallMasonRegistry(const base::Context& ctx);
  virtual base::Result<void> UpdateMasonRegistry(const base::Context& ctx);
  virtual base::Result<void> UpdateMasonPackages(const base::Context& ctx);
  virtual base::Result<void> InstallMasonPackage(const base::Context& ctx, const std::string& name);
  virtual base::Result<void> UninstallMasonPackage(const std::string& name);
};

class RecordingManager final : public Manager {
 public:
  RecordingManager(std::string root, RepoConfigPtr config);

  base::Result<void> Start(const base::Context& ctx) override;
  base::Result<void> EnsureStarted(const base::Context& ctx) override;
  void UpdateRepoConfig(RepoConfigPtr config) override;
  void UpdateRoot(std::string root) override;
  std::string Root() const override;
  base::Result<FileDiagnostics> Diagnostics(const base::Context& ctx, const std::string& path) override;

  RepoConfigPtr RepoConfig() const;
  // "Start", "EnsureStarted", "UpdateRepoConfig", "UpdateRoot <root>",
  // "Diagnostics <path>".
  std::vector<std::string> Calls() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string root_;
  RepoConfigPtr config_;
  std::vector<std::string> calls_;
};

inline constexpr size_t kUnseenFilesLimit = 50;

// The cause of every "no LSP server configured for <path>": no server of
// the set, nor of the built-in table, handles the file's kind.
extern const base::Error kNoServerForFile;
base::Error NoServerError(const std::string& path);
// A file whose only servers could not be started in this session: no
// server for it (kNoServerForFile), not a problem of the file; the cause
// is the server's row in the status.
base::Error UnavailableError(const std::string& path, const std::string& server);
// The failure of Diagnostics for a file no configured server handles.
base::Result<FileDiagnostics> NoServerFor(const std::string& path);

// The real manager (manager.h, default options) for root and the resolved
// repository configuration (absent when none resolved).
std::shared_ptr<Manager> NewManager(std::string root, RepoConfigPtr config);

}  // namespace vorlan::lsp
