// The manager itself: configuration, the server set, states, status and
// the idle stop; and the command check the set is admitted by.
#include "lsp/manager.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <cctype>
#include <filesystem>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/gostr.h"
#include "base/look_path.h"
#include "langmap/langmap.h"
#include "lsp/roots.h"
#include "lsp/transport.h"

namespace vorlan::lsp {

using namespace std::chrono_literals;

namespace {

// Decides which language servers a workspace may use and keeps their recorded states until a stop.
// A build runs in three phases: stop the old set and copy the configuration under the lock; merge
// the repository's entries over the built-in rows, scan the tree and check each command without
// the lock; then publish the result under the lock again. The command check answers usable, skip
// or failed, which the build turns into a member of the set, a disabled state or an error state.
// Stopping clears the set, clients and states together, whether a restart, a new root, the idle
// timer or the destructor asks for it.
constexpr base::Duration kDefaultIdleTimeout = 10min;

bool CommandOnPath(const std::string& command) { return base::LookPath(command).has_value(); }

// Settings that are not a JSON object become an empty object here, so the merge later treats them
// as unset instead of passing on a string or an array.
Config ConfigFromRepoEntry(const repoconfig::LSPConfig& e) {
  Config c;
  c.Disabled = e.Disabled;
  c.Command = e.Command;
  c.Args = e.Args;
  c.Env = e.Env;
  c.FileTypes = e.FileTypes;
  c.RootMarkers = e.RootMarkers;
  c.InitOptions = e.InitOptions.is_object() ? e.InitOptions : base::Json::object();
  c.Options = e.Options.is_object() ? e.Options : base::Json::object();
  return c;
}

// Null and {} both count as unset; an array or a string would count as set, but
// ConfigFromRepoEntry has already replaced those.
bool EmptyJson(const base::Json& j) { return j.is_null() || (j.is_object() && j.empty()); }

// The entry with its empty settings filled from base; a command of white
// space only counts as set.
ServerSettings MergeOverBase(const Config& entry, const ServerSettings& base) {
  // Each field is taken whole from one side, never joined: an entry with one argument replaces the
  // base row's entire argument list, and an empty list cannot clear the base's, since empty means
  // inherit.
  ServerSettings out;
  out.Settings = EmptyJson(entry.Options) ? base.Settings : entry.Options;
  out.InitOptions = EmptyJson(entry.InitOptions) ? base.InitOptions : entry.InitOptions;
  out.FileTypes = entry.FileTypes.empty() ? base.FileTypes : entry.FileTypes;
  out.RootMarkers = entry.RootMarkers.empty() ? base.RootMarkers : entry.RootMarkers;
  out.Command = entry.Command.empty() ? base.Command : entry.Command;
  out.Args = entry.Args.empty() ? base.Args : entry.Args;
  out.Env = entry.Env.empty() ? base.Env : entry.Env;
  return out;
}

// Used when no built-in row lends its values, so empty fields stay empty. A row left with a blank
// command is dropped by FilterMatching and ends up recorded as disabled.
ServerSettings SettingsFromEntry(const Config& entry) {
  ServerSettings out;
  out.Command = entry.Command;
  out.Args = entry.Args;
  out.Env = entry.Env;
  out.FileTypes = entry.FileTypes;
  out.RootMarkers = entry.RootMarkers;
  out.Settings = entry.Options;
  out.InitOptions = entry.InitOptions;
  return out;
}

}  // namespace

namespace {
base::Error MasonMissing() { return base::Error("mason is not initialized"); }
}  // namespace

// A stored operation wins over the installer, so this can succeed with no installer at all.
base::Result<void> MasonAccess::EnsureRegistry(const base::Context& ctx) const {
  if (ensureRegistry) return ensureRegistry(ctx);
  if (installer) return installer->EnsureRegistry(ctx);
  return base::Fail(MasonMissing());
}

// Same order of choice as EnsureRegistry. The returned string is what InstalledCommandUsable tries
// as a path.
base::Result<std::string> MasonAccess::EnsureInstalled(const base::Context& ctx, const std::string& name) const {
  if (ensureInstalled) return ensureInstalled(ctx, name);
  if (installer) return installer->EnsureInstalled(ctx, name);
  return base::Fail(MasonMissing());
}

// The environment is read on each call. An unset variable becomes the empty string and means off;
// " TRUE " means on, while "enabled" means off.
bool autoInstallDefaultLSPs() {
  const char* env = ::getenv("VOR2_LSP_AUTO_INSTALL");
  const std::string v = base::ToLowerASCII(base::TrimSpace(env ? env : ""));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

mason::SpecPtr lookupMasonSpec(const mason::Mason* installer, const std::string& serverName,
                               const std::string& command) {
  if (!installer) return nullptr;
  // The command is tried before the server name because an entry may carry a name of its own: one
  // called "cpp" that runs clangd is found through clangd.
  if (auto spec = installer->Registry().GetByCommand(command)) return spec;
  return installer->Registry().Get(serverName);
}

namespace {

// Usable when the returned path exists or the command is now on PATH.
bool InstalledCommandUsable(const std::string& returned, const std::string& command) {
  // A blank path skips the stat and leaves the decision to PATH alone.
  const std::string path = base::TrimSpace(returned);
  struct stat st;
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) return true;
  return CommandOnPath(command);
}

// With a cause the new message wraps it, so the underlying error stays attached; without one the
// message stands alone. The record is for callers that explain why a file has no server.
CommandCheck Failed(std::string message, std::optional<SelectionFailure> record = std::nullopt,
                    const base::Error* cause = nullptr) {
  CommandCheck out;
  out.error = cause ? base::Error::Wrapped(std::move(message), *cause) : base::Error(std::move(message));
  out.failure = std::move(record);
  return out;
}

// A skip carries no error text; the build records such a server as disabled, not as failed.
CommandCheck Skip(std::optional<SelectionFailure> record = std::nullopt) {
  CommandCheck out;
  out.skip = true;
  out.failure = std::move(record);
  return out;
}

}  // namespace

// An empty CommandCheck, returned as {}, means usable. An explicit entry never triggers an install
// or a registry setup here: its failures tell the user what to install, while a built-in row is
// skipped, installed or repaired.
CommandCheck ensureLSPCommand(const base::Context& ctx, const MasonAccess& mason, const std::string& name,
                              const std::string& command, bool explicitEntry) {
  if (base::TrimSpace(command).empty()) return Failed("missing LSP command");
  if (!mason.installer) return Failed("mason is not initialized");
  // Read once, so every branch of this check acts on the same answer even if the environment
  // changes meanwhile.
  const bool autoInstall = autoInstallDefaultLSPs();
  mason::SpecPtr spec = lookupMasonSpec(mason.installer.get(), name, command);
  bool registryPrepared = false;
  // An unknown command may only mean that the registry has not been set up yet, so set it up and
  // look again before deciding that no package provides it.
  if (!spec && !explicitEntry && autoInstall) {
    if (auto r = mason.EnsureRegistry(ctx); !r) {
      return Failed(fmt::format("default LSP {} unavailable: registry setup failed: {}", name, r.error()),
                    SelectionFailure{name, name, command, kReasonRegistrySetupFailed}, &r.error());
    }
    spec = lookupMasonSpec(mason.installer.get(), name, command);
    // Keeps the install branch below from setting the registry up a second time in the same check.
    registryPrepared = true;
  }
  if (spec) {
    const std::string pkg = spec->Name;
    // Captures by reference, so it must not outlive this block, where pkg lives.
    auto record = [&](const char* reason) { return SelectionFailure{name, pkg, command, reason}; };
    // The package is there, so a command missing from PATH calls for a repair rather than a first
    // install. A repair that reports success but leaves the command unusable goes on to the skip
    // below.
    if (mason.installer->IsInstalled(pkg)) {
      if (CommandOnPath(command)) return {};
      if (!explicitEntry && autoInstall) {
        auto r = mason.EnsureInstalled(ctx, pkg);
        if (!r) {
          return Failed(fmt::format("default LSP {} auto-repair failed: {}", pkg, r.error()),
                        record(kReasonAutoInstallFailed), &r.error());
        }
        if (InstalledCommandUsable(*r, command)) return {};
      }
      if (explicitEntry) {
        return Failed(fmt::format("{} not found; reinstall mason package {} from the LSP manager", command, pkg),
                      record(kReasonCommandMissingAfterInstall));
      }
      return Skip(record(kReasonCommandMissingAfterInstall));
    }
    // A copy of the program installed by other means is enough; the package itself is not
    // required.
    if (CommandOnPath(command)) return {};
    if (explicitEntry) {
      return Failed(fmt::format("mason package {} is not installed; install it from the LSP manager", pkg),
                    record(kReasonPackageNotInstalled));
    }
    if (!autoInstall) return Skip(record(kReasonPackageNotInstalled));
    if (!registryPrepared) {
      if (auto r = mason.EnsureRegistry(ctx); !r) {
        return Failed(fmt::format("default LSP {} unavailable: registry setup failed: {}", pkg, r.error()),
                      record(kReasonRegistrySetupFailed), &r.error());
      }
    }
    auto r = mason.EnsureInstalled(ctx, pkg);
    if (!r) {
      return Failed(fmt::format("default LSP {} auto-install failed: {}", pkg, r.error()),
                    record(kReasonAutoInstallFailed), &r.error());
    }
    if (InstalledCommandUsable(*r, command)) return {};
    return Failed(fmt::format("default LSP {} installed but command {} not found", pkg, command),
                  record(kReasonCommandMissingAfterInstall));
  }
  // No package is known for the command, so PATH alone decides.
  if (CommandOnPath(command)) return {};
  if (!explicitEntry) return Skip();
  return Failed(fmt::format("{} not found in PATH or Mason registry", command));
}

// Two passes over the records: a refused workspace program wins wherever it stands in the list,
// then the first record with another known reason decides. For package_not_installed followed by
// workspace_server_not_allowed, the error is about the second.
std::optional<base::Error> describeSelectionFailures(const std::string& path,
                                                     const std::vector<SelectionFailure>& failures) {
  // A program of the workspace left unstarted is what the user can act on,
  // whatever other default server was missing.
  for (const auto& f : failures) {
    if (f.reason == kReasonWorkspaceServerNotAllowed) {
      return base::Error(fmt::format(
          "no usable LSP server for {}: the workspace's own {} was not started ({} is the repository's own "
          "program): allow it for this workspace when asked; after a refusal, restart the language servers to "
          "be asked again",
          path, base::PathBase(f.command), f.command));
    }
  }
  for (const auto& f : failures) {
    if (f.reason == kReasonPackageNotInstalled) {
      return base::Error(fmt::format(
          "no usable LSP server for {}: default server {} is known but mason package {} is not installed", path,
          f.serverName, f.packageName));
    }
    if (f.reason == kReasonRegistrySetupFailed || f.reason == kReasonCommandMissingAfterInstall ||
        f.reason == kReasonAutoInstallFailed) {
      return base::Error(fmt::format("no usable LSP server for {}: default server {} could not be prepared ({})",
                                     path, f.serverName, f.reason));
    }
  }
  return std::nullopt;
}

// Zero switches the idle stop off. So "-5m" and "0s" both give zero, "30m" gives 30 minutes, and
// blank or unreadable text gives the 10 minute default.
base::Duration lspIdleTimeout(const RepoConfigPtr& config, Logger& logger) {
  if (!config || !config->Properties) return kDefaultIdleTimeout;
  const std::string text = base::TrimSpace(config->Properties->Options.LSPIdleTimeout);
  if (text.empty()) return kDefaultIdleTimeout;
  auto d = base::ParseDuration(text);
  if (!d) {
    logger.Log(LogLevel::Warn, "invalid LSP idle timeout; using default",
               {{"value", text}, {"error", d.error().Message()}});
    return kDefaultIdleTimeout;
  }
  return *d > base::Duration::zero() ? *d : base::Duration::zero();
}

std::map<std::string, Config> configsFromRepo(const RepoConfigPtr& config) {
  std::map<std::string, Config> out;
  if (!config || !config->Properties) return out;
  for (const auto& [name, entry] : config->Properties->LSP) out[name] = ConfigFromRepoEntry(entry);
  return out;
}

// Breadth-first walk that collects only tokens some row asks for. It can end early on a spent
// budget, a finished context or a complete result, so a token missing from the answer does not
// prove that the tree holds no such file.
std::set<std::string> scanWorkspaceExtensions(const std::string& root, const ServerTable& table,
                                              const base::Context& ctx) {
  std::set<std::string> found;
  if (base::TrimSpace(root).empty() || table.empty()) return found;
  std::set<std::string> wanted;
  for (const auto& [name, row] : table) {
    for (const auto& ft : row.FileTypes) {
      auto tokens = langmap::FileTypeTokens(ft);
      wanted.insert(tokens.begin(), tokens.end());
    }
  }
  if (wanted.empty()) return found;
  // Folder by folder from the top, so a project's own files are seen before
  // the depths of a large tree; a file whose type comes later still gets its
  // server when a tool asks for it.
  size_t budget = kWorkspaceScanEntries;
  // New folders join at the back and are taken from the front, which gives the level-by-level
  // order; taking from the back would let one deep branch use up the budget.
  std::deque<std::string> folders{root};
  while (!folders.empty() && budget > 0) {
    // A start has a time limit; a huge tree must not outlive it.
    if (ctx.IsDone()) break;
    const std::string dir = std::move(folders.front());
    folders.pop_front();
    DIR* d = ::opendir(dir.c_str());
    // A folder that cannot be opened, the root included, adds nothing and does not fail the scan.
    if (d == nullptr) continue;
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = false;
      if (e->d_type == DT_DIR) {
        isDir = true;
      } else if (e->d_type == DT_UNKNOWN) {
        // Some file systems leave the entry type unknown, so ask for it. lstat does not follow
        // links, and a DT_LNK entry is not a folder either: linked folders are not entered, which
        // keeps link cycles out of the walk.
        struct stat st;
        isDir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::move(name), isDir);
    }
    ::closedir(d);
    // readdir gives no fixed order. Sorting makes the budget cut the same tree at the same place
    // each time.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, isDir] : entries) {
      // Every entry costs one unit, folders and skipped names too. With 3 units left in a folder
      // of 5 entries, the first 3 by name are looked at and the walk ends.
      if (budget == 0) break;
      --budget;
      // Avoids a doubled slash when the root itself is "/".
      const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
      if (isDir) {
        if (name != ".git" && name != "vendor" && name != "node_modules") folders.push_back(path);
        continue;
      }
      // Names without a dot, such as Makefile, are passed over before any token lookup.
      if (name.find('.') == std::string::npos) continue;
      for (const auto& t : langmap::PathTokens(path)) {
        if (wanted.count(t) != 0) found.insert(t);
      }
      // Only wanted tokens are kept, so equal sizes mean every one was seen.
      if (found.size() == wanted.size()) return found;
    }
  }
  return found;
}

ServerTable FilterMatching(const std::string& root, const ServerTable& table, const base::Context& ctx) {
  return FilterMatching(table, scanWorkspaceExtensions(root, table, ctx));
}

// Rows with a blank command are dropped even for Go servers, which otherwise pass without any
// matching token.
ServerTable FilterMatching(const ServerTable& table, const std::set<std::string>& tokens) {
  ServerTable out;
  for (const auto& [name, row] : table) {
    if (base::TrimSpace(row.Command).empty()) continue;
    if (IsGoLSP(name, row.Command) || langmap::MatchesAnyFileTypes(row.FileTypes, tokens)) out[name] = row;
  }
  return out;
}

// ---- the manager ----

std::shared_ptr<Manager> NewManager(std::string root, RepoConfigPtr config) {
  return ServerManager::Create(std::move(root), std::move(config));
}

// The constructor is private, so make_shared cannot reach it. The object must be owned by a
// shared_ptr from the start, because the idle timer gets its weak reference through
// weak_from_this.
std::shared_ptr<ServerManager> ServerManager::Create(std::string root, RepoConfigPtr config,
                                                     ManagerOptions options) {
  return std::shared_ptr<ServerManager>(new ServerManager(std::move(root), std::move(config), std::move(options)));
}

// A failed installer setup is only logged: servers already on PATH can still be used. The options'
// logger is dereferenced here and must not be null. No idle timer runs yet; the first one is armed
// by a build or by noted activity.
ServerManager::ServerManager(std::string root, RepoConfigPtr config, ManagerOptions options)
    : options_(std::move(options)), root_(std::move(root)), repoConfig_(std::move(config)) {
  mason_.installer = options_.installer ? options_.installer : mason::New();
  mason_.ensureRegistry = options_.ensureRegistry;
  mason_.ensureInstalled = options_.ensureInstalled;
  if (auto r = mason_.installer->Setup(); !r) {
    options_.logger->Log(LogLevel::Warn, "mason: setup failed", {{"error", r.error().Message()}});
  }
  idleTimeout_ = lspIdleTimeout(repoConfig_, *options_.logger);
  // The parent context of the background starts; the destructor cancels it before joining their
  // threads.
  std::tie(startsCtx_, cancelStarts_) = base::WithCancel(base::Context::Background());
}

MasonRegistryDescription ServerManager::MasonRegistryInfo() const {
  return MasonRegistryInfoFromMason(mason_.installer.get());
}

std::vector<MasonPackage> ServerManager::MasonPackages() const {
  return MasonPackagesFromMason(mason_.installer.get());
}

// Goes to the installer itself, not through the ensureRegistry override that the command check
// uses. The same holds for InstallMasonPackage.
base::Result<void> ServerManager::InstallMasonRegistry(const base::Context& ctx) {
  if (!mason_.installer) return base::Fail(MasonMissing());
  return mason_.installer->EnsureRegistry(ctx);
}

base::Result<void> ServerManager::UpdateMasonRegistry(const base::Context& ctx) {
  if (!mason_.installer) return base::Fail(MasonMissing());
  return mason_.installer->UpdateRegistry(ctx);
}

base::Result<void> ServerManager::UpdateMasonPackages(const base::Context& ctx) {
  if (!mason_.installer) return base::Fail(MasonMissing());
  return mason_.installer->UpdateInstalled(ctx);
}

base::Result<void> ServerManager::InstallMasonPackage(const base::Context& ctx, const std::string& name) {
  if (!mason_.installer) return base::Fail(MasonMissing());
  auto r = mason_.installer->EnsureInstalled(ctx, name);
  // The string an install returns on success is dropped; callers learn only whether it worked.
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<void> ServerManager::UninstallMasonPackage(const std::string& name) {
  if (!mason_.installer) return base::Fail(MasonMissing());
  return mason_.installer->Uninstall(name);
}

// The order matters: cancel the starts so they can end early, join them while all members still
// exist, then close the clients, and remove the temporary folders last, when no server should be
// using them.
ServerManager::~ServerManager() {
  cancelStarts_();
  std::vector<std::thread> starts;
  {
    // The threads are moved out under the lock and joined outside it; joining with startsMu_ held
    // would deadlock with a start that needs that lock.
    std::lock_guard lock(startsMu_);
    starts.swap(starts_);
  }
  for (std::thread& t : starts) t.join();
  {
    std::unique_lock lock(mu_);
    stopLocked(base::Context::Background());
  }
  std::lock_guard lock(scratchMu_);
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  if (!scratchRoot_.empty()) std::filesystem::remove_all(scratchRoot_, ec);
}

// Returns the new folder's path, or an empty string when a folder cannot be made. The shared
// parent is made on first use and then reused, and scratchMu_ keeps two first calls from making
// two parents.
std::string ServerManager::newServerScratch(const std::string& name) {
  std::lock_guard lock(scratchMu_);
  std::error_code ec;
  if (scratchRoot_.empty()) {
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl holds
    // the real path afterwards.
    std::string tmpl = (base / "vorlan-lsp-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return "";
    scratchRoot_ = tmpl;
  }
  std::string safe;
  // Characters outside letters, digits, '-' and '_' become '_', so a name with a slash cannot add
  // a path level: "a/b" gives "a_b-" plus a random ending. The ending also keeps "a/b" and "a_b"
  // apart. The cast is needed because isalnum is undefined for negative values.
  for (char c : name) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
  std::string tmpl = scratchRoot_ + "/" + safe + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// The caller holds mu_ exclusively. Replaces the whole record but carries ForWorkspace over from
// the old one; a name without a record gets true.
void ServerManager::recordLocked(const std::string& name, State state, const Config& config, std::string error) {
  // A server started for a file serves the workspace's files.
  const auto was = states_.find(name);
  const bool forWorkspace = was == states_.end() || was->second.ForWorkspace;
  states_[name] =
      ClientInfo{name, state, config.Command, config.FileTypes, config.RootMarkers, std::move(error), forWorkspace};
  startsCv_.notify_all();
}

// The caller holds mu_ exclusively. Everything that belongs to the current set goes; the root,
// configuration, idle timeout and callbacks stay, so a later build can start from them.
void ServerManager::stopLocked(const base::Context& ctx) {
  if (idleTimer_) idleTimer_->Stop();
  idleTimer_.reset();
  // An idle stop already on its way finds no activity time and returns without doing anything.
  lastActivity_.reset();
  ++generation_;
  for (auto& [name, client] : clients_) (void)client->Close(ctx);
  clients_.clear();
  serverConfigs_.clear();
  startAhead_.clear();
  repoServers_.clear();
  states_.clear();
  failedStarts_.clear();
  setBuilt_ = false;
  startsCv_.notify_all();
}

// The user's form of a start: it forgets cached module checks and refusals before building.
// EnsureStarted calls start directly, so a set rebuilt after an idle stop keeps earlier refusals.
// Allowed servers are left alone in both cases.
base::Result<void> ServerManager::Start(const base::Context& ctx) {
  // Modules installed since are seen by the next set.
  runnable_.Clear();
  {
    // A restart by the user is when a refused workspace server is asked again.
    std::lock_guard lock(consentMu_);
    refusedServers_.clear();
  }
  return start(ctx);
}

namespace {

// The built-in table with the repository's entries merged over it: an
// entry with `disabled = true` withdraws its name (kept in disabled), an
// entry named like a built-in row or like its command inherits that row.
struct MergedTable {
  ServerTable table;
  std::map<std::string, Config> disabled;
  std::set<std::string> explicitNames;
  // The entries that set their own command, arguments or environment.
  std::set<std::string> ownCommand;
  // When false, only the servers named by the repository's entries can join the set.
  bool autoLSP = true;
};

// Entries are merged one by one in name order. Inheriting through a command leaves the lending row
// in place: an entry "cpp" with command "clangd" joins the table beside a built-in row named
// clangd.
MergedTable mergeRepoEntries(const RepoConfigPtr& config) {
  MergedTable out;
  out.table = LoadBuiltinServers().servers;
  // A copy taken before the loop changes the table, so an entry can inherit a built-in row that an
  // earlier entry has withdrawn or overwritten.
  const ServerTable builtin = out.table;
  for (const auto& [name, entry] : configsFromRepo(config)) {
    if (entry.Disabled) {
      out.disabled[name] = entry;
      out.table.erase(name);
      continue;
    }
    const ServerSettings* base = nullptr;
    if (auto it = builtin.find(name); it != builtin.end()) {
      base = &it->second;
    } else if (!base::TrimSpace(entry.Command).empty()) {
      // The command must equal a row's name exactly; "/usr/bin/clangd" does not find a row named
      // "clangd".
      if (auto by = builtin.find(entry.Command); by != builtin.end()) base = &by->second;
    }
    out.table[name] = base ? MergeOverBase(entry, *base) : SettingsFromEntry(entry);
    out.explicitNames.insert(name);
    // Looks at the entry, not the merged row, so arguments inherited from the built-in row do not
    // make the server the repository's own program.
    if (!base::TrimSpace(entry.Command).empty() || !entry.Args.empty() || !entry.Env.empty()) {
      out.ownCommand.insert(name);
    }
  }
  if (config && config->Properties && config->Properties->Options.AutoLSP) {
    out.autoLSP = *config->Properties->Options.AutoLSP;
  }
  return out;
}

}  // namespace

// The configuration is copied under the lock and the PATH lookups run without it. The rows are
// judged much as a build would judge them, but nothing is installed and no state is recorded.
std::vector<std::string> ServerManager::candidatesFor(const std::string& path) const {
  RepoConfigPtr config;
  {
    std::shared_lock lock(mu_);
    config = repoConfig_;
  }
  const MergedTable merged = mergeRepoEntries(config);
  const auto tokens = langmap::PathTokens(path);
  std::vector<std::string> out;
  for (const auto& [name, row] : merged.table) {
    if (base::TrimSpace(row.Command).empty()) continue;
    if (!merged.autoLSP && merged.explicitNames.count(name) == 0) continue;
    // The command check proper (and any install) is the build's; a row
    // whose program is nowhere is no server to wait for.
    if (!langmap::MatchesAnyFileTypes(row.FileTypes, tokens) || !CommandOnPath(row.Command)) continue;
    const Config c = ConfigFromSettings(row);
    // Being on PATH is not enough for a server that needs a module or script as well; a non-empty
    // answer names what is missing.
    if (!runnable_.Missing(c, base::LookPath(c.Command).value_or("")).empty()) continue;
    out.push_back(name);
  }
  return out;
}

// The slow middle part, with its tree scan and possible installs, runs without mu_, so readers are
// not blocked. They see no set until the last block publishes it. The result is Ok even when
// servers fail their check; those failures are found in the states.
base::Result<void> ServerManager::start(const base::Context& ctx) {
  RepoConfigPtr config;
  std::string root;
  {
    std::unique_lock lock(mu_);
    stopLocked(ctx);
    // Must come after stopLocked, which clears both the activity time and the timer.
    lastActivity_ = options_.clock->Now();
    resetIdleTimerLocked();
    config = repoConfig_;
    root = root_;
  }

  MergedTable merged = mergeRepoEntries(config);
  ServerTable& table = merged.table;
  const std::set<std::string>& explicitNames = merged.explicitNames;
  std::map<std::string, ClientInfo> recorded;
  std::map<std::string, WorkspaceServer> repoServers;
  std::set<std::string> tokens;
  // Reads tokens by reference to work out ForWorkspace, so it must not be called before the scan
  // has filled them.
  auto record = [&](const std::string& name, State state, const std::string& command,
                    const std::vector<std::string>& fileTypes, const std::vector<std::string>& markers,
                    std::string error = "") {
    recorded[name] = ClientInfo{name,    state, command, fileTypes, markers, std::move(error),
                                langmap::MatchesAnyFileTypes(fileTypes, tokens)};
  };
  // What the repository says to run is its own program, as a node_modules
  // one is: the server starts only with the user's consent.
  for (const auto& name : merged.ownCommand) {
    // The merged row is used, not the bare entry, so the user is asked about the full command line
    // including inherited arguments.
    repoServers[name] = WorkspaceServer{root, name, RepoEntryInvocation(ConfigFromSettings(table[name]))};
  }

  tokens = scanWorkspaceExtensions(root, table, ctx);
  const ServerTable matched = FilterMatching(table, tokens);
  // The merged table no longer holds the withdrawn names, so their file types have to come from a
  // fresh copy of the built-in rows.
  const ServerTable builtin = merged.disabled.empty() ? ServerTable{} : LoadBuiltinServers().servers;
  for (const auto& [name, entry] : merged.disabled) {
    // A switched-off built-in row keeps the file types it serves.
    const auto row = builtin.find(name);
    record(name, StateDisabled, entry.Command, entry.FileTypes, entry.RootMarkers);
    if (entry.FileTypes.empty() && row != builtin.end())
      recorded[name].ForWorkspace = langmap::MatchesAnyFileTypes(row->second.FileTypes, tokens);
  }
  // A configured server that does not match the workspace, or has no command, is still listed as
  // disabled instead of vanishing from the status.
  for (const auto& name : explicitNames) {
    if (matched.count(name) != 0) continue;
    const auto& row = table[name];
    record(name, StateDisabled, row.Command, row.FileTypes, row.RootMarkers);
  }

  std::map<std::string, Config> set;
  std::set<std::string> ahead;
  for (const auto& [name, row] : matched) {
    const bool isExplicit = explicitNames.count(name) != 0;
    // With automatic servers off, built-in rows are left out without any recorded state.
    if (!merged.autoLSP && !isExplicit) continue;
    Config c = ConfigFromSettings(row);
    // May install a package and take long, which is one reason mu_ is not held here.
    CommandCheck check = checkCommand(ctx, name, c, isExplicit);
    if (check.error) {
      record(name, StateError, c.Command, c.FileTypes, c.RootMarkers, check.error->Message());
    } else if (check.skip) {
      record(name, StateDisabled, c.Command, c.FileTypes, c.RootMarkers);
    } else {
      // Go servers stay in every set; they start ahead only in a workspace
      // that holds Go files.
      if (!IsGoLSP(name, c.Command) || langmap::MatchesAnyFileTypes(c.FileTypes, tokens)) ahead.insert(name);
      set[name] = std::move(c);
    }
  }

  std::unique_lock lock(mu_);
  serverConfigs_ = std::move(set);
  startAhead_ = std::move(ahead);
  repoServers_ = std::move(repoServers);
  // Merged name by name rather than replacing the map, so a state recorded during the build stays
  // unless this build has one for the same name.
  for (auto& [name, info] : recorded) states_[name] = std::move(info);
  setBuilt_ = true;
  return base::Ok();
}

CommandCheck ServerManager::checkCommand(const base::Context& ctx, const std::string& name, const Config& config,
                                         bool isExplicit) const {
  CommandCheck check = ensureLSPCommand(ctx, mason_, name, config.Command, isExplicit);
  if (check.skip || check.error) return check;
  // Reached only once the command itself has been found. The same split follows as for a missing
  // command: a built-in row is skipped with only a debug line, an explicit entry fails with the
  // reason.
  const std::string missing = runnable_.Missing(config, base::LookPath(config.Command).value_or(""));
  if (missing.empty()) return check;
  options_.logger->Log(LogLevel::Debug, "lsp: server not usable", {{"server", name}, {"reason", missing}});
  if (!isExplicit) return Skip();
  return Failed(fmt::format("{} cannot start: {}", name, missing));
}

bool ServerManager::startFailed(const std::string& name) const {
  std::shared_lock lock(mu_);
  return failedStarts_.count(name) != 0;
}

base::Result<void> ServerManager::EnsureStarted(const base::Context& ctx) {
  auto built = [&] {
    std::shared_lock lock(mu_);
    return !states_.empty() || !clients_.empty();
  };
  // The usual case needs just a shared lock; ensureMu_ is taken only when a build seems necessary.
  if (built()) return base::Ok();
  // One build at a time: a request arriving while the background start
  // builds the set waits for that set instead of stopping it for its own.
  std::lock_guard ensure(ensureMu_);
  // Look again after the wait: the caller that held ensureMu_ may have filled the states in the
  // meantime.
  if (built()) return base::Ok();
  return start(ctx);
}

base::Result<void> ServerManager::Restart(const base::Context& ctx) { return Start(ctx); }

// Takes effect on the idle timeout at once, but running servers keep their old settings until the
// next build reads the new configuration.
void ServerManager::UpdateRepoConfig(RepoConfigPtr config) {
  std::unique_lock lock(mu_);
  repoConfig_ = std::move(config);
  idleTimeout_ = lspIdleTimeout(repoConfig_, *options_.logger);
  if (idleTimeout_ > base::Duration::zero()) {
    // Without an activity time the manager is stopped, and there is nothing to time out.
    if (lastActivity_) resetIdleTimerLocked();
  } else {
    if (idleTimer_) idleTimer_->Stop();
    idleTimer_.reset();
  }
}

// The stop and the new root share one lock, so no reader sees the old set under the new root.
// Nothing is rebuilt here.
void ServerManager::UpdateRoot(std::string root) {
  std::unique_lock lock(mu_);
  stopLocked(base::Context::Background());
  root_ = std::move(root);
}

std::string ServerManager::Root() const {
  std::shared_lock lock(mu_);
  return root_;
}

void ServerManager::SetServerStartedCallback(ServerStartedCallback callback) {
  std::unique_lock lock(mu_);
  onServerStarted_ = std::move(callback);
}

void ServerManager::SetWorkspaceServerQuestion(WorkspaceServerQuestion question) {
  std::unique_lock lock(mu_);
  askWorkspaceServer_ = std::move(question);
}

std::vector<ClientInfo> ServerManager::Clients() const {
  std::shared_lock lock(mu_);
  std::vector<ClientInfo> out;
  for (const auto& [name, info] : states_) out.push_back(info);
  return out;
}

// Both maps are copied under one lock, so they belong together, and the clients are asked without
// it. The copied pointers keep each client alive even if a stop clears the manager's map
// meanwhile.
std::vector<ClientStatus> ServerManager::Status() const {
  std::map<std::string, ClientInfo> states;
  std::map<std::string, ClientPtr> clients;
  {
    std::shared_lock lock(mu_);
    states = states_;
    clients = clients_;
  }
  std::vector<ClientStatus> out;
  if (states.empty()) {
    for (const auto& [name, client] : clients) {
      ClientStatus s = client->Status();
      s.Name = name;
      out.push_back(std::move(s));
    }
    return out;
  }
  for (const auto& [name, info] : states) {
    ClientStatus s;
    // The client's own figures come first and the recorded fields are then written over them, so
    // the manager's view of state and error wins. A server without a client keeps the defaults for
    // the rest.
    if (auto it = clients.find(name); it != clients.end()) s = it->second->Status();
    s.Name = name;
    s.State = info.State;
    s.Command = info.Command;
    s.Error = info.Error;
    s.FileTypes = info.FileTypes;
    s.ForWorkspace = info.ForWorkspace;
    out.push_back(std::move(s));
  }
  return out;
}

// Takes mu_ itself, so it must not be called with that lock held; recordLocked is for that case.
void ServerManager::setError(const std::string& name, const base::Error& err, const Config& config) {
  std::unique_lock lock(mu_);
  recordLocked(name, StateError, config, err.Message());
}

base::Duration ServerManager::IdleTimeout() const {
  std::shared_lock lock(mu_);
  return idleTimeout_;
}

std::map<std::string, int> ServerManager::ServerPIDs() const {
  std::shared_lock lock(mu_);
  std::map<std::string, int> out;
  for (const auto& [name, client] : clients_) out[name] = client->PID();
  return out;
}

// ---- idle stop ----

void ServerManager::noteActivity() {
  std::unique_lock lock(mu_);
  // With the idle stop switched off, activity is not even recorded.
  if (idleTimeout_ <= base::Duration::zero()) return;
  lastActivity_ = options_.clock->Now();
  resetIdleTimerLocked();
}

// The caller holds mu_ exclusively. The old timer is stopped before its handle is replaced, so
// each call starts a full new timeout.
void ServerManager::resetIdleTimerLocked() {
  if (idleTimeout_ <= base::Duration::zero()) return;
  if (idleTimer_) idleTimer_->Stop();
  // The manager owns the timer, so a strong reference in its callback would form a cycle and keep
  // the manager alive until the timer fired.
  std::weak_ptr<ServerManager> weak = weak_from_this();
  // The stop closes servers and may take seconds: it runs on a thread of
  // its own, never on the clock's.
  idleTimer_ = options_.clock->AfterFunc(idleTimeout_, [weak] {
    std::thread([weak] {
      // The pointer is locked only once the new thread runs, so a manager already gone is left
      // alone. If this is the last reference, the destructor runs here, which is sound because
      // this thread is not among those it joins.
      if (auto self = weak.lock()) self->handleIdleTimeout();
    }).detach();
  });
}

void ServerManager::handleIdleTimeout() {
  std::unique_lock lock(mu_);
  if (idleTimeout_ <= base::Duration::zero() || !lastActivity_) return;
  // Activity can slip in between the timer firing and this lock. With a 10 minute timeout and a
  // request 2 seconds ago, the servers stay and the timer starts over with the full 10 minutes.
  if (options_.clock->Now() - *lastActivity_ < idleTimeout_) {
    resetIdleTimerLocked();
    return;
  }
  stopLocked(base::Context::Background());
}

}  // namespace vorlan::lsp
