// Choosing and starting the servers for a file.
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/gostr.h"
#include "langmap/langmap.h"
#include "lsp/manager.h"
#include "lsp/roots.h"
#include "projectstate/projectstate.h"

namespace vorlan::lsp {

using namespace std::chrono_literals;

namespace {

// Turns a file path into running language servers: configurations are matched to the path, missing
// servers are started, and their clients are handed out. The starts made here go through
// startAdmitted, which settles consent for a repository's command before startClient launches,
// handshakes and indexes. mu_ guards the clients, states, failures and generation, consentMu_ the
// consent answers and startsMu_ the background threads. Slow work (launching, asking, indexing)
// runs with none of these locks held, so results are checked again under the lock before they
// count.
constexpr auto kHandshakeLimit = 30s;
constexpr auto kStartIndexLimit = 120s;

bool ConfigMatches(const Config& c, const std::string& path) {
  return langmap::MatchesAnyFileTypes(c.FileTypes, langmap::PathTokens(path));
}

}  // namespace

// Climbs from the file's folder towards the root and returns the nearest match: for
// /w/app/src/a.ts it tries /w/app/src/node_modules/.bin, then /w/app/node_modules/.bin, and so on.
// An empty result means no such program, or a blank command.
std::string resolveNodeModuleCommand(const std::string& path, const std::string& command) {
  const std::string cmd = base::TrimSpace(command);
  if (cmd.empty()) return "";
  std::string dir = base::PathClean(base::PathDir(path));
  for (;;) {
    const std::string candidate = base::PathJoin({dir, "node_modules", ".bin", cmd});
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
    const std::string parent = base::PathDir(dir);
    // The parent of the topmost folder is that folder itself, which is what ends the loop.
    if (parent == dir) return "";
    dir = parent;
  }
}

// Returns copies taken under the lock, so callers can start servers, which needs mu_ exclusively,
// while they walk the result.
std::vector<ServerManager::Matched> ServerManager::matchSet(const std::string& path) const {
  std::vector<Matched> out;
  std::shared_lock lock(mu_);
  for (const auto& [name, config] : serverConfigs_) {
    if (ConfigMatches(config, path)) out.push_back({name, config});
  }
  return out;
}

std::vector<ServerManager::ClientPtr> ServerManager::runningClients() const {
  std::shared_lock lock(mu_);
  std::vector<ClientPtr> out;
  for (const auto& [name, client] : clients_) out.push_back(client);
  return out;
}

// Renders an entry as one line: environment, command, then arguments. Env A=1, command srv and the
// arguments "" and "it's" give: A=1 srv '' 'it'\''s'.
std::string RepoEntryInvocation(const Config& config) {
  auto quoted = [](const std::string& s) {
    // An empty word does not count as plain, so it shows up as '' instead of vanishing from the
    // line.
    const bool plain = !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                          "0123456789_-+=./:,@%") == std::string::npos;
    if (plain) return s;
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::vector<std::string> words;
  for (const auto& [k, v] : config.Env) words.push_back(quoted(k + "=" + v));
  words.push_back(quoted(config.Command));
  for (const auto& a : config.Args) words.push_back(quoted(a));
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// False means only that consent was withheld. True says a start was attempted, not that it worked,
// so callers must look in clients_ or failedStarts_ afterwards. The question runs under ctx and
// the start under startCtx.
bool ServerManager::startAdmitted(const base::Context& ctx, const std::string& name, const Config& config,
                                  const base::Context& startCtx) {
  std::optional<WorkspaceServer> asked;
  {
    std::shared_lock lock(mu_);
    if (auto it = repoServers_.find(name); it != repoServers_.end()) asked = it->second;
  }
  // mu_ is released by now because workspaceServerAllowed takes it itself and may wait long for an
  // answer.
  if (asked && !workspaceServerAllowed(ctx, *asked)) {
    setError(name,
             base::Error(fmt::format("the repository's command for {} was not started ({}): allow it for this "
                                     "workspace when asked; after a refusal, restart the language servers to be "
                                     "asked again",
                                     name, asked->Command)),
             config);
    return false;
  }
  startClient(startCtx, name, config);
  return true;
}

// The checks under mu_ only save a needless thread; startClient repeats those for a running or
// starting server. failedStarts_ has to be checked here, since startClient does not look at it.
void ServerManager::startInBackground(const std::string& name, const Config& config) {
  {
    std::shared_lock lock(mu_);
    if (clients_.count(name) != 0 || failedStarts_.count(name) != 0) return;
    if (auto it = states_.find(name); it != states_.end() && it->second.State == StateStarting) return;
  }
  std::lock_guard lock(startsMu_);
  // Checked in the same hold of startsMu_ that adds the thread, so a cancelled manager gains no
  // further starts.
  if (startsCtx_.IsDone()) return;
  // The destructor joins every start before the manager goes.
  starts_.emplace_back([this, name, config] { (void)startAdmitted(startsCtx_, name, config, startsCtx_); });
}

// Calls made while a set start is pending or running collapse into that one. Once it has finished,
// the next call queues a new one.
void ServerManager::startSetInBackground() {
  std::lock_guard lock(startsMu_);
  if (startsCtx_.IsDone() || setStartQueued_) return;
  setStartQueued_ = true;
  starts_.emplace_back([this] {
    (void)StartServers(startsCtx_);
    // Locked only after StartServers returns; holding startsMu_ throughout would block other
    // background starts for as long as the servers take.
    std::lock_guard done(startsMu_);
    setStartQueued_ = false;
  });
}

// Works on its own copy and adds only flags the user has not set: Args of "-j=8" keep that value
// and gain just the other two. The match is by name or by the command's base name, so
// /usr/bin/clangd under another name counts too.
Config WithAgentSettings(const std::string& name, Config config) {
  const bool clangd = name == "clangd" || base::PathBase(base::TrimSpace(config.Command)) == "clangd";
  if (!clangd) return config;
  auto has = [&](std::string_view flag) {
    for (const std::string& a : config.Args) {
      // The "=" keeps a longer flag that merely shares the prefix from counting as this one.
      if (a == flag || a.rfind(std::string(flag) + "=", 0) == 0) return true;
    }
    return false;
  };
  if (!has("-j") && !has("--j")) config.Args.push_back("-j=2");
  if (!has("--malloc-trim")) config.Args.push_back("--malloc-trim");
  if (!has("--pch-storage")) config.Args.push_back("--pch-storage=disk");
  return config;
}

// When this is true, startClient skips IndexWorkspace. A clangd whose root holds only
// compile_flags.txt gives false and is indexed by the client.
bool IndexesProjectItself(const std::string& name, const Config& config, const std::string& root) {
  if (name != "clangd" && base::PathBase(base::TrimSpace(config.Command)) != "clangd") return false;
  for (const std::string& a : config.Args) {
    if (a == "--background-index=false" || a == "--background-index=0") return false;
  }
  // The background index lists its files from the compilation database;
  // with compile_flags.txt alone it knows only the documents opened.
  struct stat st;
  for (const char* db : {"compile_commands.json", "build/compile_commands.json"}) {
    if (::stat(base::PathJoin({root, db}).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

// Gives every running client whose configuration matches, starting the missing ones first. One
// server's failure does not fail the call while another is available. With none, a refusal is
// reported ahead of an unavailable server, and that ahead of "no server".
base::Result<std::vector<ServerManager::ClientPtr>> ServerManager::clientsForFile(const base::Context& ctx,
                                                                                 const std::string& path) {
  const auto matched = matchSet(path);
  if (matched.empty()) return base::Fail(NoServerError(path));
  std::optional<base::Error> refused;
  std::optional<base::Error> unavailable;
  for (const auto& m : matched) {
    bool running;
    {
      std::shared_lock lock(mu_);
      running = clients_.count(m.name) != 0;
    }
    if (running) continue;
    if (startFailed(m.name)) {
      unavailable = UnavailableError(path, m.name);
      continue;
    }
    if (!startAdmitted(ctx, m.name, m.config)) {
      std::shared_lock lock(mu_);
      if (auto it = states_.find(m.name); it != states_.end()) refused = base::Error(it->second.Error);
    }
  }
  std::vector<ClientPtr> out;
  {
    std::shared_lock lock(mu_);
    // Looks the clients up afresh, because an admitted start may still have failed and a server
    // seen running above may have been stopped since.
    for (const auto& m : matched) {
      if (auto it = clients_.find(m.name); it != clients_.end()) out.push_back(it->second);
    }
  }
  if (out.empty()) {
    // A start that failed just now is unavailable like an earlier one.
    for (const auto& m : matched) {
      if (!unavailable && startFailed(m.name)) unavailable = UnavailableError(path, m.name);
    }
    return base::Fail(refused ? *refused : unavailable ? *unavailable : NoServerError(path));
  }
  return out;
}

// Returns one client that accepts the file. The search runs again after a start, as a server that
// came up may still not handle this path.
base::Result<ServerManager::ClientPtr> ServerManager::clientForFile(const base::Context& ctx,
                                                                   const std::string& path) {
  auto find = [&]() -> ClientPtr {
    std::shared_lock lock(mu_);
    for (const auto& [name, client] : clients_) {
      if (client->HandlesFile(path)) return client;
    }
    return nullptr;
  };
  if (auto c = find()) return c;
  if (auto r = startClientForFile(ctx, path); !r) return base::Fail(r.error());
  if (auto c = find()) return c;
  return base::Fail(NoServerError(path));
}

// Built-in servers are considered only when no configured one matches. Success means that at least
// one of the chosen servers has a client, even if others were refused or failed.
base::Result<void> ServerManager::startClientForFile(const base::Context& ctx, const std::string& path) {
  if (langmap::PathTokens(path).empty()) return base::Fail(NoServerError(path));
  std::vector<Matched> servers = matchSet(path);
  if (servers.empty()) {
    std::vector<SelectionFailure> failures;
    dynamicConfigsForFile(ctx, path, servers, failures);
    if (servers.empty()) {
      if (auto e = describeSelectionFailures(path, failures)) return base::Fail(*e);
      return base::Fail(NoServerError(path));
    }
  }
  std::optional<base::Error> refused;
  for (const auto& s : servers) {
    // startClient does not consult failedStarts_, so this check is what keeps a request from
    // retrying a failed server.
    if (startFailed(s.name)) continue;
    if (startAdmitted(ctx, s.name, s.config)) continue;
    std::shared_lock lock(mu_);
    if (auto it = states_.find(s.name); it != states_.end()) refused = base::Error(it->second.Error);
  }
  std::shared_lock lock(mu_);
  for (const auto& s : servers) {
    if (clients_.count(s.name) != 0) return base::Ok();
  }
  if (refused) return base::Fail(*refused);
  for (const auto& s : servers) {
    if (failedStarts_.count(s.name) != 0) return base::Fail(UnavailableError(path, s.name));
  }
  // Reached when a start left neither a client nor a recorded failure, as when everything was
  // stopped while it was under way.
  return base::Fail("failed to start LSP server for {}", path);
}

// Claims the name as starting under mu_, does the slow work unlocked, then publishes the client
// under mu_ again. The outcome is left in clients_, states_ and failedStarts_ rather than
// returned.
void ServerManager::startClient(const base::Context& ctx, const std::string& name, const Config& config) {
  std::string workspace;
  uint64_t generation;
  {
    std::unique_lock lock(mu_);
    if (clients_.count(name) != 0) return;
    auto starting = [&] {
      auto it = states_.find(name);
      return it != states_.end() && it->second.State == StateStarting;
    };
    if (starting()) {
      // Another thread is starting it (the start ahead, another request):
      // the caller gets that start's outcome, not a server that is missing.
      // That start is bounded by its handshake and index limits.
      startsCv_.wait(lock, [&] { return !starting(); });
      return;
    }
    // Recorded in the same hold as the checks above, so two threads cannot both launch this
    // server.
    recordLocked(name, StateStarting, config);
    workspace = root_;
    // Remembered to detect a stop in between: a start begun in generation 7 that ends in
    // generation 8 is discarded.
    generation = generation_;
  }
  const std::string root = ResolveRootForConfig(workspace, name, config);
  Client::Options copts;
  copts.logger = options_.logger;
  // A server that cannot start or answer the handshake is unavailable for
  // the session: recorded once with its cause, never started again by a
  // request (a restart tries it again).
  auto failed = [&](const base::Error& err) {
    std::unique_lock lock(mu_);
    // A failure from an earlier generation must not mark the name as failed in the present one.
    if (generation != generation_) return;
    recordLocked(name, StateError, config, err.Message());
    failedStarts_.insert(name);
    options_.logger->Log(LogLevel::Warn, "lsp: server unavailable for this session",
                         LogFields{{"server", name}, {"error", err.Message()}});
  };
  // The server's own TMPDIR, removed once its client is gone (the process
  // has ended by then: the client's destructor closes it).
  const std::string scratch = newServerScratch(name);
  auto dropScratch = [](const std::string& dir) {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  };
  Config run = WithAgentSettings(name, config);
  // A TMPDIR from the configuration wins over the scratch folder. These changes stay in run; the
  // states record the configuration as given.
  if (!scratch.empty() && run.Env.count("TMPDIR") == 0) run.Env["TMPDIR"] = scratch;
  auto created = Client::New(ctx, name, workspace, root, std::move(run), copts);
  if (!created) {
    // No client exists yet whose deleter would remove the folder.
    dropScratch(scratch);
    failed(created.error());
    return;
  }
  // The deleter runs when the last holder lets go, which can be a request still using the client
  // after the manager has dropped it.
  ClientPtr client(created->release(), [scratch, dropScratch](Client* c) {
    delete c;
    dropScratch(scratch);
  });
  {
    // Both steps share one deadline: if Initialize takes 25 of the 30 seconds, 5 remain for
    // readiness.
    auto [hs, cancel] = base::WithTimeout(ctx, kHandshakeLimit);
    auto init = client->Initialize(hs);
    if (init) init = client->WaitForServerReady(hs);
    cancel();
    // The close uses ctx because hs has just been cancelled.
    if (!init) {
      (void)client->Close(ctx);
      failed(init.error());
      return;
    }
  }
  // A failed or timed-out indexing is only logged and the server still becomes ready. Its state
  // stays "starting" meanwhile, so threads waiting for this start also wait for the indexing.
  if (!IndexesProjectItself(name, config, root)) {
    auto [ix, cancel] = base::WithTimeout(ctx, kStartIndexLimit);
    if (auto r = client->IndexWorkspace(ix); !r) {
      options_.logger->Log(LogLevel::Debug, "failed to index workspace",
                           LogFields{{"server", name}, {"error", r.error().Message()}});
    }
    cancel();
  }
  ServerStartedCallback callback;
  {
    std::unique_lock lock(mu_);
    if (generation != generation_) {
      // Everything was stopped while this server started (a new root, a new
      // set, the idle stop): it belongs to nothing now.
      lock.unlock();
      (void)client->Close(ctx);
      return;
    }
    // Stored in the same hold as the ready state, so a waiter that sees the start end also finds
    // the client.
    clients_[name] = client;
    recordLocked(name, StateReady, config);
    callback = onServerStarted_;
  }
  // Called without mu_, so a callback that asks the manager something does not deadlock.
  if (callback) callback(name, client->PID(), config.Command);
}

// Adds to out each enabled built-in row that matches the path and can run. A program in
// node_modules is preferred if allowed; otherwise the row's own command is checked.
void ServerManager::dynamicConfigsForFile(const base::Context& ctx, const std::string& path,
                                          std::vector<Matched>& out, std::vector<SelectionFailure>& failures) {
  std::set<std::string> disabled;
  std::string workspace;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, entry] : configsFromRepo(repoConfig_)) {
      if (entry.Disabled) disabled.insert(name);
    }
    workspace = root_;
  }
  for (const auto& [name, row] : LoadBuiltinServers().servers) {
    if (disabled.count(name) != 0) continue;
    Config c = ConfigFromSettings(row);
    if (!ConfigMatches(c, path)) continue;
    const std::string local = resolveNodeModuleCommand(path, c.Command);
    const bool haveLocal = !base::TrimSpace(local).empty();
    if (haveLocal && workspaceServerAllowed(ctx, WorkspaceServer{workspace, name, local})) {
      c.Command = local;
      out.push_back({name, std::move(c)});
      continue;
    }
    // Not allowed (yet): the row is served as if the folder held no program.
    CommandCheck check = checkCommand(base::Context::Background(), name, c, false);
    if (!check.skip && !check.error) {
      out.push_back({name, std::move(c)});
    } else if (haveLocal) {
      // The refused local program is reported rather than the missing general command, since
      // allowing it would be enough to serve the file.
      failures.push_back(SelectionFailure{name, "", local, kReasonWorkspaceServerNotAllowed});
    } else if (check.failure) {
      failures.push_back(*check.failure);
    }
  }
}

// Consults this session's answers, then the stored grants, and only then asks. A refusal is kept
// in memory alone, while a grant is also saved. No answer is remembered as neither, so a later
// request asks again.
bool ServerManager::workspaceServerAllowed(const base::Context& ctx, const WorkspaceServer& server) {
  {
    std::lock_guard lock(consentMu_);
    if (allowedServers_.count(server) != 0) return true;
    if (refusedServers_.count(server) != 0) return false;
    // A second request while the question is open does not wait for it.
    if (askingServers_.count(server) != 0) return false;
  }
  // Reads the project state, so it runs outside consentMu_.
  if (WorkspaceServerAllowed(server)) return true;
  WorkspaceServerQuestion ask;
  {
    std::shared_lock lock(mu_);
    ask = askWorkspaceServer_;
  }
  if (!ask) return false;
  {
    std::lock_guard lock(consentMu_);
    // Two threads can both pass the first check; the one whose insert succeeds asks, and the other
    // is turned away.
    if (!askingServers_.insert(server).second) return false;
  }
  const std::optional<bool> answer = ask(ctx, server);
  std::lock_guard lock(consentMu_);
  askingServers_.erase(server);
  if (!answer) return false;
  if (!*answer) {
    refusedServers_.insert(server);
    return false;
  }
  allowedServers_.insert(server);
  // If saving fails the grant still holds for this session through allowedServers_.
  if (auto r = AllowWorkspaceServer(server, options_.clock->Now()); !r) {
    options_.logger->Log(LogLevel::Warn, "lsp: could not remember an allowed workspace server",
                         LogFields{{"server", server.Server}, {"command", server.Command}, {"error", r.error().Message()}});
  }
  return true;
}

// Server and command must both match, so a grant for one program path does not cover the same
// server at another. A state that cannot be loaded counts as no grant.
bool WorkspaceServerAllowed(const WorkspaceServer& s) {
  if (base::TrimSpace(s.Workspace).empty()) return false;
  auto state = projectstate::Load(s.Workspace);
  if (!state) return false;
  for (const auto& grant : state->LSPAllowedServers) {
    if (grant.Server == s.Server && grant.Command == s.Command) return true;
  }
  return false;
}

base::Result<void> AllowWorkspaceServer(const WorkspaceServer& s, base::TimePoint now) {
  if (base::TrimSpace(s.Workspace).empty()) return base::Fail("no workspace to remember {} for", s.Command);
  auto state = projectstate::Load(s.Workspace);
  // Returning here keeps a state that could not be read from being overwritten by one holding only
  // this grant.
  if (!state) return base::Fail(base::Error("remember allowed workspace server", state.error()));
  for (const auto& grant : state->LSPAllowedServers) {
    // A repeated grant writes nothing and keeps its first time.
    if (grant.Server == s.Server && grant.Command == s.Command) return base::Ok();
  }
  state->LSPAllowedServers.push_back({s.Server, s.Command, now});
  return projectstate::Save(s.Workspace, *state);
}

}  // namespace vorlan::lsp
