// The real per-workspace language-server manager.
//
// Start builds the server set: the built-in table with the repository's
// `lsp` entries merged over it, narrowed to the servers whose file types
// occur in the workspace (Go servers always stay), each admitted by the
// command check. Start launches nothing; StartServers (called when the
// agent is built) starts every server of the set in the background (a Go
// server only when the workspace holds Go files), and
// otherwise a server starts at the first request for one of its files
// (clientsForFile, clientForFile, DiagnosticsWithin). DiagnosticsWithin
// never waits for the set either: before it is built the answer names the
// table's servers for the file as pending and the set is built (and its
// servers started) in the background. A file
// no server of the set covers may start a built-in server directly (the
// fallback, with commands from a node_modules/.bin near the file). Such a
// node_modules program is the repository's own code: it starts only after
// the user allowed it for the workspace, asked once through the workspace
// server question and remembered in the project state; until then (and
// after a refusal, for the manager's life or the next Start) the row falls
// back to the command check as if the folder held nothing, and when that
// finds nothing the file has no server and its error says why. A
// repository entry that sets its server's command, arguments or environment
// names the repository's own program in the same way: that server starts
// only with the same consent (asked at its first request, for the exact
// invocation), and a refused one is recorded in state error. Every
// server the manager has considered has a recorded state (starting, ready,
// error, disabled). A server whose start or handshake fails is
// unavailable until the next Start: no request starts it again, and a file
// only it serves has no server (the status says why). Each server runs
// with a TMPDIR of its own inside the manager's temporary folder, removed
// when it stops. FilesChanged tells the running servers of changes made on
// disk by others (a shell command), once per change of each path. After idleTimeout without a request every server is
// stopped and the manager is as new: the next EnsureStarted builds the set
// again.
//
// A repository entry with `disabled = true` withdraws its name from the
// table, the set and the fallback. A rename's edit must stay inside the
// workspace (the options' workspace check over the current root); one path
// outside fails the rename and nothing is written. After a rename, open
// documents it touched are re-sent and those it renamed away or deleted are
// closed, so the servers never answer from stale text.
//
// Threads: every member is safe from any thread. mu_ (reader-writer) guards
// the fields marked; it is never held while a server starts, a request runs
// or the command check runs, but it is held while stopping closes the
// clients. Clients are shared_ptrs so a request keeps its client alive past
// a concurrent stop. The idle timer runs on the options' clock; when it
// fires, the stop runs on a thread of its own (never on the clock's thread)
// and holds the manager only weakly. Background starts run on threads the
// manager owns (starts_); the destructor cancels and joins them before
// anything else goes. onServerStarted is called
// outside mu_.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "lsp/client.h"
#include "lsp/config.h"
#include "lsp/logger.h"
#include "lsp/lsp.h"
#include "lsp/mason.h"
#include "lsp/runnable.h"

namespace vorlan::lsp {

// The package installer as the command check uses it: the installer, and
// the two stored operations (the installer's EnsureRegistry and
// EnsureInstalled unless set).
struct MasonAccess {
  std::shared_ptr<mason::Mason> installer;
  std::function<base::Result<void>(const base::Context&)> ensureRegistry;
  std::function<base::Result<std::string>(const base::Context&, const std::string&)> ensureInstalled;

  // "mason is not initialized" without an installer or operation.
  base::Result<void> EnsureRegistry(const base::Context& ctx) const;
  base::Result<std::string> EnsureInstalled(const base::Context& ctx, const std::string& name) const;
};

// Why a built-in server was not usable for a file (the fallback collects
// them; describeSelectionFailures turns them into the file's error).
struct SelectionFailure {
  std::string serverName;
  std::string packageName;
  std::string command;
  std::string reason;
};

// The outcome of the command check: usable (no skip, no error), skip, or
// failed (error set).
struct CommandCheck {
  bool skip = false;
  std::optional<SelectionFailure> failure;
  std::optional<base::Error> error;
};

// The reason codes of SelectionFailure.
inline constexpr const char* kReasonPackageNotInstalled = "package_not_installed";
inline constexpr const char* kReasonRegistrySetupFailed = "registry_setup_failed";
inline constexpr const char* kReasonAutoInstallFailed = "auto_install_failed";
inline constexpr const char* kReasonCommandMissingAfterInstall = "command_missing_after_install";
// The row's node_modules program was not allowed for the workspace (the
// record's command is that program).
inline constexpr const char* kReasonWorkspaceServerNotAllowed = "workspace_server_not_allowed";

// VOR2_LSP_AUTO_INSTALL, trimmed and lower-cased, is 1, on, yes or true.
bool autoInstallDefaultLSPs();
// The package whose bin map has command, else the one named like the
// server; null without an installer.
mason::SpecPtr lookupMasonSpec(const mason::Mason* installer, const std::string& serverName,
                               const std::string& command);

// The command check. Usable when command (a path, or a name found on PATH,
// which begins with the installer's bin folder) is an executable file.
// Otherwise the registry decides: a known package is reported (skip, or for
// an explicit entry an error) or, with automatic installs on and a built-in
// server, installed or repaired on the caller's context; a command no
// package provides fails an explicit entry with "<command> not found in PATH
// or Mason registry" and skips a built-in server silently.
CommandCheck ensureLSPCommand(const base::Context& ctx, const MasonAccess& mason, const std::string& name,
                              const std::string& command, bool explicitEntry);
// The error for a file no built-in server can serve, from the first record
// whose reason decides; none when no record does.
std::optional<base::Error> describeSelectionFailures(const std::string& path,
                                                     const std::vector<SelectionFailure>& failures);

// `lsp_idle_timeout` of the configuration's options: a Go duration, 0 when
// it is not positive, 10 minutes when absent or unreadable (logged).
base::Duration lspIdleTimeout(const RepoConfigPtr& config, Logger& logger);
// The repository's `lsp` entries as server configs.
std::map<std::string, Config> configsFromRepo(const RepoConfigPtr& config);
// The language tokens of the table's file types that occur in the tree,
// read folder by folder from the top: at most kWorkspaceScanEntries
// entries, so a start costs no walk of a huge tree (a type met later gets
// its server when a file of it is asked about). The walk also ends early
// when ctx is done; what was seen by then counts.
inline constexpr size_t kWorkspaceScanEntries = 10000;
std::set<std::string> scanWorkspaceExtensions(const std::string& root, const ServerTable& table,
                                              const base::Context& ctx = base::Context::Background());
// The rows whose command is set and which are Go servers or whose file
// types occur in the workspace.
ServerTable FilterMatching(const std::string& root, const ServerTable& table,
                           const base::Context& ctx = base::Context::Background());
// The same over the language tokens a scan found.
ServerTable FilterMatching(const ServerTable& table, const std::set<std::string>& tokens);
// How a repository entry's server is run, as the user is asked about it
// and the grant is remembered: the environment's K=V, the command and its
// arguments, each single-quoted when it holds anything but plain characters.
std::string RepoEntryInvocation(const Config& config);
// root/node_modules/.bin/<command> in the file's folder or the nearest
// folder above holding one; empty when none.
std::string resolveNodeModuleCommand(const std::string& path, const std::string& command);

struct ManagerOptions {
  std::shared_ptr<base::Clock> clock = base::RealClock();
  std::shared_ptr<Logger> logger = DefaultLogger();
  // Null: mason::New() over the agent home, set up by the manager.
  std::shared_ptr<mason::Mason> installer;
  // The stored installer operations of the automatic installs; unset: the
  // installer's EnsureRegistry and EnsureInstalled.
  std::function<base::Result<void>(const base::Context&)> ensureRegistry;
  std::function<base::Result<std::string>(const base::Context&, const std::string&)> ensureInstalled;
  // Whether a rename may write path, given the manager's current root.
  // Null: the path lies inside root, lexically and at its real location.
  std::function<bool(const std::string& root, const std::string& path)> workspaceCheck;
};

class ServerManager final : public Manager, public std::enable_shared_from_this<ServerManager> {
 public:
  static std::shared_ptr<ServerManager> Create(std::string root, RepoConfigPtr config,
                                               ManagerOptions options = {});
  ~ServerManager() override;

  base::Result<void> Start(const base::Context& ctx) override;
  base::Result<void> EnsureStarted(const base::Context& ctx) override;
  base::Result<void> Restart(const base::Context& ctx) override;
  void UpdateRepoConfig(RepoConfigPtr config) override;
  void UpdateRoot(std::string root) override;
  std::string Root() const override;
  std::vector<ClientInfo> Clients() const override;
  std::vector<ClientStatus> Status() const override;
  void SetServerStartedCallback(ServerStartedCallback callback) override;
  void SetWorkspaceServerQuestion(WorkspaceServerQuestion question) override;

  MasonRegistryDescription MasonRegistryInfo() const override;
  std::vector<MasonPackage> MasonPackages() const override;
  base::Result<void> InstallMasonRegistry(const base::Context& ctx) override;
  base::Result<void> UpdateMasonRegistry(const base::Context& ctx) override;
  base::Result<void> UpdateMasonPackages(const base::Context& ctx) override;
  base::Result<void> InstallMasonPackage(const base::Context& ctx, const std::string& name) override;
  base::Result<void> UninstallMasonPackage(const std::string& name) override;

  base::Result<FileDiagnostics> Diagnostics(const base::Context& ctx, const std::string& path) override;
  base::Result<FileDiagnostics> DiagnosticsWithin(const base::Context& ctx, const std::string& path,
                                                  base::Duration budget) override;
  base::Result<void> StartServers(const base::Context& ctx) override;
  void FilesChanged(const base::Context& ctx, const std::vector<std::string>& paths) override;
  bool HasRunningServers() const override;
  std::vector<std::string> OpenDocuments() const override;
  std::vector<std::string> FilesNotSeen(const std::string& path) override;
  base::Result<std::vector<Location>> Definition(const base::Context& ctx, const std::string& path, int line,
                                                 int character) override;
  base::Result<std::vector<Location>> References(const base::Context& ctx, const std::string& path, int line,
                                                 int character, bool include_declaration) override;
  base::Result<DocumentSymbolsResult> DocumentSymbols(const base::Context& ctx, const std::string& path) override;
  base::Result<WorkspaceSymbolsResult> WorkspaceSymbols(const base::Context& ctx, const std::string& query) override;
  base::Result<RenameResult> Rename(const base::Context& ctx, const std::string& path, int line, int character,
                                    const std::string& new_name) override;

  base::Duration IdleTimeout() const;
  // The process ids of the running servers, by name (tests).
  std::map<std::string, int> ServerPIDs() const;

 private:
  ServerManager(std::string root, RepoConfigPtr config, ManagerOptions options);

  using ClientPtr = std::shared_ptr<Client>;
  struct Matched {
    std::string name;
    Config config;
  };

  void stopLocked(const base::Context& ctx);
  void resetIdleTimerLocked();
  void handleIdleTimeout();
  void noteActivity();
  void setError(const std::string& name, const base::Error& err, const Config& config);
  void recordLocked(const std::string& name, State state, const Config& config, std::string error = "");

  std::vector<Matched> matchSet(const std::string& path) const;
  // The command check, held to what the command runs: a server run by an
  // interpreter whose module or script is not there is skipped (a built-in
  // row) or fails (a repository entry), as a missing command is.
  CommandCheck checkCommand(const base::Context& ctx, const std::string& name, const Config& config,
                            bool isExplicit) const;
  // Whether the server's start failed in this session (until a restart).
  bool startFailed(const std::string& name) const;
  base::Result<void> start(const base::Context& ctx);
  // ctx bounds the consent question only, as for clientForFile.
  base::Result<std::vector<ClientPtr>> clientsForFile(const base::Context& ctx, const std::string& path);
  // ctx bounds the workspace server question only; starts run on their own.
  base::Result<ClientPtr> clientForFile(const base::Context& ctx, const std::string& path);
  base::Result<void> startClientForFile(const base::Context& ctx, const std::string& path);
  void startClient(const base::Context& ctx, const std::string& name, const Config& config);
  void dynamicConfigsForFile(const base::Context& ctx, const std::string& path, std::vector<Matched>& out,
                             std::vector<SelectionFailure>& failures);
  // Whether the workspace's own server may start: granted in the project
  // state, or allowed now by the user when asked.
  bool workspaceServerAllowed(const base::Context& ctx, const WorkspaceServer& server);
  // Starts the server of the set unless it runs the repository's own
  // command without the user's consent; then records why (state error) and
  // returns false.
  // startCtx bounds the start itself (Background for a request's start).
  bool startAdmitted(const base::Context& ctx, const std::string& name, const Config& config,
                     const base::Context& startCtx = base::Context::Background());
  // startAdmitted on a thread of the manager's own, unless the server runs
  // or is starting already.
  void startInBackground(const std::string& name, const Config& config);
  // StartServers on a thread of the manager's own, unless one is queued.
  void startSetInBackground();
  // The servers of the table (the repository's entries merged in) whose
  // file types the path has and whose program is on PATH, before the set is
  // built: what a request made meanwhile names as pending.
  std::vector<std::string> candidatesFor(const std::string& path) const;
  std::vector<ClientPtr> runningClients() const;
  bool workspaceAllows(const std::string& path) const;
  void refreshAfterEdit(const WorkspaceEdit& edit, const std::vector<std::string>& files);
  base::Result<DocumentSymbolsResult> fallbackDocumentSymbolsFromWorkspace(const base::Context& ctx,
                                                                           const std::string& path);

  const ManagerOptions options_;
  MasonAccess mason_;
  // Cleared by Start; its own lock.
  mutable RunnableCheck runnable_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::string root_;
  RepoConfigPtr repoConfig_;
  std::map<std::string, ClientPtr> clients_;
  std::map<std::string, ClientInfo> states_;
  // Woken whenever a recorded state changes (a start ends in ready or
  // error, a stop clears them); waited on with mu_.
  std::condition_variable_any startsCv_;
  std::map<std::string, Config> serverConfigs_;
  // The servers of the set that StartServers starts: all but the Go
  // servers of a workspace without Go files.
  std::set<std::string> startAhead_;
  // The set has been built (Start ran) and no stop has cleared it since.
  bool setBuilt_ = false;
  // The servers of the set whose command, arguments or environment the
  // repository's entry sets, each as the user is asked about it.
  std::map<std::string, WorkspaceServer> repoServers_;
  base::Duration idleTimeout_{0};
  std::optional<base::TimePoint> lastActivity_;
  std::shared_ptr<base::TimerHandle> idleTimer_;
  ServerStartedCallback onServerStarted_;
  WorkspaceServerQuestion askWorkspaceServer_;
  // The servers whose start or handshake failed: unavailable until the
  // next Start, never started again by a request, never pending.
  std::set<std::string> failedStarts_;
  // Bumped by every stop, so a start that a stop overtook closes its client
  // instead of keeping a server for an old root or set.
  uint64_t generation_ = 0;

  // Never held while the user is asked. Guards the fields below.
  std::mutex consentMu_;
  std::set<WorkspaceServer> allowedServers_;  // allowed now, kept if the grant could not be saved
  std::set<WorkspaceServer> refusedServers_;  // refused; Start asks again
  std::set<WorkspaceServer> askingServers_;   // a question is open

  // Held by EnsureStarted while it builds the set; never while mu_ is.
  std::mutex ensureMu_;

  // The stat data of each path FilesChanged last told the servers of (all
  // zero for a missing file), so a path is told of once per change.
  struct FileStamp {
    uint64_t ino = 0, size = 0;
    int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    bool operator==(const FileStamp&) const = default;
  };
  std::mutex notifiedMu_;
  std::map<std::string, FileStamp> notified_;  // guarded by notifiedMu_

  // The manager's temporary folder (made at the first start, removed with
  // the manager), holding one folder per running server, its TMPDIR,
  // removed when the server has stopped: what a server leaves there (a
  // precompiled preamble it was still writing) goes with it.
  std::string newServerScratch(const std::string& name);
  std::mutex scratchMu_;
  std::string scratchRoot_;  // guarded by scratchMu_

  // The starts run in the background (StartServers, DiagnosticsWithin),
  // under a context the destructor cancels before it joins them.
  base::Context startsCtx_;
  base::CancelFunc cancelStarts_;
  std::mutex startsMu_;
  std::vector<std::thread> starts_;  // guarded by startsMu_
  bool setStartQueued_ = false;      // guarded by startsMu_
};

// The settings the engine gives a server beside its table row: for clangd,
// two workers for its index and parses, precompiled preambles on disk and
// memory handed back after each parse, since an agent's machine also runs
// the builds the agent starts (flags every clangd since 12 knows; an
// unknown one would stop it). A row or repository entry that sets one of
// these keeps its own.
Config WithAgentSettings(const std::string& name, Config config);
// Whether the server builds a project index of its own for root (clangd's
// background index over a compile_commands.json), so opening every file of
// the workspace at its start would only cost the parses and their memory.
bool IndexesProjectItself(const std::string& name, const Config& config, const std::string& root);

// How long Diagnostics waits for a server's answer for the text just sent,
// counted from the request and cut short by the caller's context: 10 s, and
// 30 s for the servers that analyse a whole project before their first
// answer (pyright took 5 to 7.5 s on an idle machine). A server that has
// not answered by then is named in the result's pendingServers.
inline constexpr base::Duration kDiagnosticsLimit = std::chrono::seconds(10);
inline constexpr base::Duration kSlowServerDiagnosticsLimit = std::chrono::seconds(30);
base::Duration DiagnosticsLimitFor(const std::string& name, const std::string& command);

// How long the cross-file requests (definition, references, workspace
// symbols, rename) wait for a server's indexing (Client::AwaitIndexed),
// counted from the request and cut short by the caller's context. Past it
// the reads go on with what the server has; a rename is refused.
inline constexpr base::Duration kIndexWaitLimit = std::chrono::seconds(15);
// The wait, under ctx and until deadline.
IndexState awaitIndexed(const base::Context& ctx, Client& client, base::TimePoint deadline);

// The sources under root (C, C++, Objective-C and CUDA files, outside
// .git, node_modules and build folders) that the compilation database at
// database does not list, relative to root and sorted; none when the
// database cannot be read. The walk stops after 100,000 entries.
std::vector<std::string> SourcesMissingFromDatabase(const std::string& root, const std::string& database);

// Helpers of the requests, exposed for tests.
bool isMethodNotSupportedError(const base::Error& err);
bool isNoViewsError(const base::Error& err);
// `go` with args in folder, output and error together, trimmed, cut to 4000
// bytes plus "\n... (truncated)"; the error when the command failed.
std::pair<std::string, std::optional<base::Error>> runGoCommand(const base::Context& ctx,
                                                                const std::string& folder,
                                                                const std::vector<std::string>& args);
std::string goNoViewsDiagnostics(const base::Context& ctx, const std::string& folder);
// Protocol positions of 1-based model ones: 0 or less is 0.
uint32_t ZeroBased(int value);

}  // namespace vorlan::lsp
