/*
 * Supplies the answers of a manager that has no server: lists come back empty, setters do nothing,
 * and requests for a file fail with an error that names it. A few base members forward to virtual
 * ones, so a subclass that overrides only those is still reached through the rest.
 * RecordingManager relies on this: it overrides the core calls, notes each under one mutex, and
 * inherits everything else.
 */
#include "lsp/lsp.h"

#include <fmt/format.h>

namespace vorlan::lsp {

Manager::~Manager() = default;

// Fails instead of returning an empty list, which a caller could take for a file without problems.
base::Result<FileDiagnostics> Manager::Diagnostics(const base::Context&, const std::string& path) {
  return NoServerFor(path);
}

// Start is virtual, so a Restart on a RecordingManager is noted as "Start".
base::Result<void> Manager::Restart(const base::Context& ctx) { return Start(ctx); }

// The budget is dropped here, so the call takes as long as the subclass's Diagnostics does.
base::Result<FileDiagnostics> Manager::DiagnosticsWithin(const base::Context& ctx, const std::string& path,
                                                         base::Duration) {
  return Diagnostics(ctx, path);
}

base::Result<void> Manager::StartServers(const base::Context& ctx) { return EnsureStarted(ctx); }

std::vector<ClientInfo> Manager::Clients() const { return {}; }

std::vector<ClientStatus> Manager::Status() const { return {}; }

void Manager::SetServerStartedCallback(ServerStartedCallback) {}
void Manager::SetWorkspaceServerQuestion(WorkspaceServerQuestion) {}

namespace {
// The one place for the text that all the installer actions below fail with.
base::Error MasonNotInitialized() { return base::Error("mason is not initialized"); }
}  // namespace

MasonRegistryDescription Manager::MasonRegistryInfo() const { return {}; }
std::vector<MasonPackage> Manager::MasonPackages() const { return {}; }
base::Result<void> Manager::InstallMasonRegistry(const base::Context&) { return base::Fail(MasonNotInitialized()); }
base::Result<void> Manager::UpdateMasonRegistry(const base::Context&) { return base::Fail(MasonNotInitialized()); }
base::Result<void> Manager::UpdateMasonPackages(const base::Context&) { return base::Fail(MasonNotInitialized()); }
base::Result<void> Manager::InstallMasonPackage(const base::Context&, const std::string&) {
  return base::Fail(MasonNotInitialized());
}
base::Result<void> Manager::UninstallMasonPackage(const std::string&) { return base::Fail(MasonNotInitialized()); }

// NoServerFor returns a Result of another type, so its error is taken out and wrapped anew.
// Reading error() without a check is fine because NoServerFor never succeeds. The other requests
// that take a path do the same.
base::Result<std::vector<Location>> Manager::Definition(const base::Context&, const std::string& path, int,
                                                        int) {
  return base::Fail(NoServerFor(path).error());
}

base::Result<std::vector<Location>> Manager::References(const base::Context&, const std::string& path, int,
                                                        int, bool) {
  return base::Fail(NoServerFor(path).error());
}

base::Result<DocumentSymbolsResult> Manager::DocumentSymbols(const base::Context&, const std::string& path) {
  return base::Fail(NoServerFor(path).error());
}

// There is no path to name here, so this is a plain error without kNoServerForFile as its cause.
base::Result<WorkspaceSymbolsResult> Manager::WorkspaceSymbols(const base::Context&, const std::string&) {
  return base::Fail(base::Error("no active LSP servers"));
}

base::Result<RenameResult> Manager::Rename(const base::Context&, const std::string& path, int, int,
                                           const std::string&) {
  return base::Fail(NoServerFor(path).error());
}

void Manager::FilesChanged(const base::Context&, const std::vector<std::string>&) {}

bool Manager::HasRunningServers() const { return false; }

std::vector<std::string> Manager::OpenDocuments() const { return {}; }

std::vector<std::string> Manager::FilesNotSeen(const std::string&) { return {}; }

const base::Error kNoServerForFile("no LSP server configured");

base::Error NoServerError(const std::string& path) {
  return base::Error::Wrapped(fmt::format("no LSP server configured for {}", path), kNoServerForFile);
}

// Shares its cause with NoServerError, so code that looks at the cause treats both alike, while
// the message differs: for a.ts and ts_ls it begins "no usable LSP server for a.ts: ts_ls could
// not be started".
base::Error UnavailableError(const std::string& path, const std::string& server) {
  return base::Error::Wrapped(
      fmt::format("no usable LSP server for {}: {} could not be started (its status says why)", path, server),
      kNoServerForFile);
}

base::Result<FileDiagnostics> NoServerFor(const std::string& path) { return base::Fail(NoServerError(path)); }

RecordingManager::RecordingManager(std::string root, RepoConfigPtr config)
    : root_(std::move(root)), config_(std::move(config)) {}

base::Result<void> RecordingManager::Start(const base::Context&) {
  std::lock_guard lock(mu_);
  calls_.emplace_back("Start");
  return base::Ok();
}

base::Result<void> RecordingManager::EnsureStarted(const base::Context&) {
  std::lock_guard lock(mu_);
  calls_.emplace_back("EnsureStarted");
  return base::Ok();
}

// The swap and its note share one lock, so a thread that sees the note in Calls gets this
// configuration or a later one from RepoConfig.
void RecordingManager::UpdateRepoConfig(RepoConfigPtr config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
  calls_.emplace_back("UpdateRepoConfig");
}

void RecordingManager::UpdateRoot(std::string root) {
  std::lock_guard lock(mu_);
  // Noted before the next line moves root away; after the move its text could no longer be relied
  // on.
  calls_.push_back("UpdateRoot " + root);
  root_ = std::move(root);
}

std::string RecordingManager::Root() const {
  std::lock_guard lock(mu_);
  return root_;
}

// The call is noted even though the answer is always a failure.
base::Result<FileDiagnostics> RecordingManager::Diagnostics(const base::Context&, const std::string& path) {
  std::lock_guard lock(mu_);
  calls_.push_back("Diagnostics " + path);
  return NoServerFor(path);
}

// Hands out a shared pointer, so the caller's configuration stays alive after UpdateRepoConfig
// replaces it.
RepoConfigPtr RecordingManager::RepoConfig() const {
  std::lock_guard lock(mu_);
  return config_;
}

// Returns a copy made under the lock; calls noted later don't appear in it.
std::vector<std::string> RecordingManager::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}


}  // namespace vorlan::lsp
