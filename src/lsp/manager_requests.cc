// The requests over the servers: diagnostics, navigation, symbols, rename.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "base/file_io.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "lsp/manager.h"
#include "lsp/roots.h"
#include "lsp/workspace_edit.h"

namespace vorlan::lsp {

using namespace std::chrono_literals;

namespace {

// The limits add up: a request that meets "no views" may spend 120 s on indexing, then 6 s on
// retries, then 20 s on the report, besides the time of the requests themselves. The caller's
// context is the parent of each of these limits.
constexpr auto kNoViewsIndexLimit = 120s;
constexpr auto kNoViewsRetryWindow = 6s;
constexpr auto kNoViewsRetryTick = 500ms;
constexpr auto kNoViewsReportLimit = 20s;
constexpr size_t kGoOutputLimit = 4000;

// Cleaning gives two spellings of one path the same text, which matters where the result is a key,
// as in FilesChanged. If the current directory can't be read, the path comes back as it was given,
// still relative.
std::string AbsolutePathOf(const std::string& path) {
  if (base::PathIsAbs(path)) return base::PathClean(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return path;
  return base::PathClean(base::PathJoin({cwd.string(), path}));
}

std::string LowerText(const base::Error& err) { return base::ToLowerASCII(err.Message()); }

// The request once; on "no views", the workspace indexed and the request
// retried every 500 ms for up to 6 s after the indexing.
template <typename Fn>
auto retryNoViews(const base::Context& ctx, Client& client, Fn request) -> decltype(request()) {
  // Success and any other kind of error leave at once, so the costly indexing is paid for only on
  // "no views". The outcome of the indexing is ignored: the next request shows whether it helped.
  auto out = request();
  if (out || !isNoViewsError(out.error())) return out;
  {
    auto [ix, cancel] = base::WithTimeout(ctx, kNoViewsIndexLimit);
    (void)client.IndexWorkspace(ix);
    cancel();
  }
  // The window is on the context's clock, the one the ticks sleep on.
  const auto& clock = ctx.GetClock();
  // Taken after the indexing, so that a slow indexing does not use up the retry window.
  const auto deadline = clock->Now() + kNoViewsRetryWindow;
  while (!ctx.IsDone() && clock->Now() < deadline) {
    // The sleep comes before the request, so the first retry runs 500 ms after the indexing. A
    // sleep cut short ends the loop, and the last "no views" error is what the caller gets.
    if (!base::SleepFor(ctx, kNoViewsRetryTick)) break;
    out = request();
    if (out || !isNoViewsError(out.error())) return out;
  }
  return out;
}

// Adds the go tool's view of the folder to a "no views" error from a Go server. Any other error, a
// null client or another kind of server gets its error back unchanged, so callers can pass every
// failed request through here.
base::Error wrapNoViewsError(const base::Context& ctx, const Client* client, const base::Error& err) {
  if (!isNoViewsError(err) || client == nullptr || !IsGoLSP(client->Name(), client->Command())) return err;
  std::string folder = base::TrimSpace(client->WorkDir());
  // The root the server was given wins over its working directory, which stays as the fallback
  // when the URI gives no path.
  if (auto p = FileURIToPath(client->RootURI()); p && !p->empty()) folder = *p;
  auto [rctx, cancel] = base::WithTimeout(ctx, kNoViewsReportLimit);
  const std::string report = goNoViewsDiagnostics(rctx, folder);
  cancel();
  if (report.empty()) return err;
  return base::Error::Wrapped(fmt::format("{}: {}", err.Message(), report), err);
}

// What a server was still doing when a wait for its indexing ran out.
std::string IndexingText(const Client& client, const IndexState& s) {
  // With working = {"Loading", ""} and two unanswered documents, the text in brackets is "Loading,
  // work in progress, 2 open documents not analysed yet".
  std::vector<std::string> parts;
  for (const auto& w : s.working) parts.push_back(w.empty() ? "work in progress" : w);
  if (!s.unanswered.empty()) {
    parts.push_back(fmt::format("{} open document{} not analysed yet", s.unanswered.size(),
                                s.unanswered.size() == 1 ? "" : "s"));
  }
  std::string what;
  for (const auto& p : parts) what += (what.empty() ? "" : ", ") + p;
  return fmt::format("{} has not finished indexing the workspace ({})", client.Name(), what);
}

}  // namespace

// The deadline is a point in time, not a length, so a caller can give several servers the same
// one. The state comes back even when the wait ran out; a caller that needs a full index must look
// at settled.
IndexState awaitIndexed(const base::Context& ctx, Client& client, base::TimePoint deadline) {
  auto [wctx, cancel] = base::WithDeadline(ctx, deadline);
  IndexState s = client.AwaitIndexed(wctx);
  cancel();
  return s;
}

// Callers count lines and characters from 1, the protocol from 0: 42 becomes 41 and 1 becomes 0.
// Zero and negative values also become 0, since subtracting first and then casting would wrap to a
// huge position.
uint32_t ZeroBased(int value) { return value <= 0 ? 0u : static_cast<uint32_t>(value - 1); }

// Decided by the message text, in lower case, because servers word this differently.
// DocumentSymbols relies on it to choose its fallback.
bool isMethodNotSupportedError(const base::Error& err) {
  const std::string t = LowerText(err);
  return t.find("method not found") != std::string::npos || t.find("method not supported") != std::string::npos ||
         t.find("server does not support") != std::string::npos;
}

bool isNoViewsError(const base::Error& err) {
  const std::string t = LowerText(err);
  return t.find("no views") != std::string::npos || t.find("no view") != std::string::npos;
}

// Text and error are independent: a command that ran and exited with a failure gives both, so its
// output can still be shown. Only a command that could not be run gives an empty text by
// necessity.
std::pair<std::string, std::optional<base::Error>> runGoCommand(const base::Context& ctx,
                                                                const std::string& folder,
                                                                const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.program = "go";
  spec.args = args;
  spec.dir = folder;
  spec.max_capture = 1 << 20;
  auto run = base::RunProcess(ctx, spec);
  if (!run) return {"", run.error()};
  std::string text = base::TrimSpace(run->out + run->err);
  // The limit is in bytes and the mark comes on top: 5000 bytes of output become the first 4000
  // plus the "(truncated)" line. It applies to standard output and standard error together, output
  // first.
  if (text.size() > kGoOutputLimit) text = text.substr(0, kGoOutputLimit) + "\n... (truncated)";
  std::optional<base::Error> err;
  if (!run->Succeeded()) err = base::Error(run->StatusText());
  return {text, err};
}

// Builds the report from the Go settings and, only if it fails, from the package listing. Both
// commands run on the same context, so they share the caller's time limit.
std::string goNoViewsDiagnostics(const base::Context& ctx, const std::string& folder) {
  if (base::TrimSpace(folder).empty()) return "gopls reported no views (workspace root not set)";
  std::vector<std::string> parts = {"gopls reported no views"};
  auto [env, envErr] = runGoCommand(ctx, folder, {"env", "GOMOD", "GOWORK", "GO111MODULE", "GOPATH", "GOROOT"});
  if (!env.empty()) parts.push_back("go env:\n" + env);
  auto [list, listErr] = runGoCommand(ctx, folder, {"list", "-e", "./..."});
  // A command that failed without printing anything, for example because the program could not be
  // started, is described by its error message instead.
  if (listErr) parts.push_back("go list -e ./... failed:\n" + (list.empty() ? listErr->Message() : list));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return base::TrimSpace(out);
}

namespace {

// Opens the file in each client, sends its text, takes each answer through
// wait and makes the result: the servers that did not answer are pending,
// and a file no server could open fails (that is no clean bill of health).
base::Result<FileDiagnostics> gatherDiagnostics(
    const base::Context& ctx, const std::vector<std::shared_ptr<Client>>& clients, const std::string& path,
    FileDiagnostics out, std::vector<base::Error> failures,
    const std::function<std::optional<PublishDiagnosticsParams>(Client&)>& wait) {
  // Set by an answer with no diagnostics too: an empty list from a server is an answer, whereas no
  // answer at all makes the server pending.
  bool answered = false;
  for (const auto& c : clients) {
    // A server that has exited says nothing of the file.
    if (!c->IsRunning()) {
      failures.push_back(UnavailableError(path, c->Name()));
      continue;
    }
    if (auto r = c->OpenFileOnDemand(ctx, path); !r) {
      failures.push_back(r.error());
      continue;
    }
    (void)c->SyncDocument(ctx, path);
    auto got = wait(*c);
    if (!got) {
      out.pendingServers.push_back(c->Name());
      continue;
    }
    answered = true;
    // The result carries the highest version among the servers; an answer without a version counts
    // as 0 and so cannot lower it.
    out.version = std::max<int64_t>(out.version, got->version.value_or(0));
    out.diagnostics.insert(out.diagnostics.end(), got->diagnostics.begin(), got->diagnostics.end());
    if (!got->uri.empty()) out.uri = got->uri;
  }
  // Failures are reported only when nobody answered and nobody is pending. The pending list may
  // already hold names on entry, from DiagnosticsWithin, so an empty client list alone is not a
  // failure. Once one server has answered or is pending, the failures of the others are dropped.
  if (!answered && out.pendingServers.empty()) {
    if (failures.empty()) return base::Fail("no LSP server answered for {}", path);
    if (failures.size() == 1) return base::Fail(failures[0]);
    return base::Fail(base::Error::Join(failures));
  }
  out.available = true;
  out.pending = !out.pendingServers.empty();
  return out;
}

}  // namespace

base::Duration DiagnosticsLimitFor(const std::string& name, const std::string& command) {
  // By row name, and by program for an entry of the repository's own name.
  static const std::set<std::string> slow = {
      "basedpyright",  "basedpyright-langserver", "elixirls", "hls", "java_language_server", "jdtls",
      "kotlin_language_server", "kotlin-language-server", "metals", "omnisharp", "pyright",
      "pyright-langserver", "roslyn_ls", "rust_analyzer", "rust-analyzer", "sourcekit", "sourcekit-lsp"};
  // The match is exact and case-sensitive. An entry named "my-java" with the command "
  // /opt/bin/jdtls " is slow: the command is trimmed and cut to "jdtls", which is in the set.
  const bool isSlow = slow.count(name) != 0 || slow.count(base::PathBase(base::TrimSpace(command))) != 0;
  return isSlow ? kSlowServerDiagnosticsLimit : kDiagnosticsLimit;
}

base::Result<FileDiagnostics> ServerManager::Diagnostics(const base::Context& ctx, const std::string& path) {
  auto clients = clientsForFile(ctx, path);
  if (!clients) return base::Fail(clients.error());
  noteActivity();
  FileDiagnostics out;
  out.uri = PathToURI(path);
  // Every server's limit counts from here, so the servers of one file are
  // waited for side by side in time, not one limit after another.
  const base::TimePoint start = ctx.GetClock()->Now();
  return gatherDiagnostics(ctx, *clients, path, std::move(out), {}, [&](Client& c) {
    // The servers are still asked one after another. If the first used up its limit, a second with
    // the same limit is awaited against a deadline already reached, so it gets no further time of
    // its own.
    auto [wctx, cancel] = base::WithDeadline(ctx, start + DiagnosticsLimitFor(c.Name(), c.Command()));
    auto got = c.AwaitDiagnostics(wctx, path);
    cancel();
    return got;
  });
}

// Unlike Diagnostics, this does not wait for a server to start: servers not yet up are started in
// the background and named as pending. The budget bounds only the wait for diagnostics; opening
// and syncing the file run on the caller's context.
base::Result<FileDiagnostics> ServerManager::DiagnosticsWithin(const base::Context& ctx, const std::string& path,
                                                               base::Duration budget) {
  bool built;
  {
    std::shared_lock lock(mu_);
    built = setBuilt_;
  }
  if (!built) {
    // The set is still being built (the start ahead, a scan of a big tree,
    // an install): the servers that may handle the file owe the answer.
    std::vector<std::string> candidates = candidatesFor(path);
    if (candidates.empty()) return base::Fail(NoServerError(path));
    startSetInBackground();
    FileDiagnostics out;
    out.uri = PathToURI(path);
    // Available and pending together, with no diagnostics, mean that the answer is still owed, not
    // that the file has no problems.
    out.available = true;
    out.pending = true;
    out.pendingServers = std::move(candidates);
    return out;
  }
  const auto matched = matchSet(path);
  if (matched.empty()) return base::Fail(NoServerError(path));
  noteActivity();
  FileDiagnostics out;
  out.uri = PathToURI(path);
  std::vector<ClientPtr> ready;
  std::vector<base::Error> failures;
  for (const auto& m : matched) {
    ClientPtr client;
    std::optional<ClientInfo> recorded;
    {
      // The client and its recorded state are read under one lock, so they describe the same
      // moment. The lock is released before anything is started.
      std::shared_lock lock(mu_);
      if (auto it = clients_.find(m.name); it != clients_.end()) client = it->second;
      if (auto it = states_.find(m.name); it != states_.end()) recorded = it->second;
    }
    if (client) {
      ready.push_back(std::move(client));
      continue;
    }
    // A server whose start failed is not started again from here (a request
    // that waits, or a restart, tries it again): its failure is what this
    // answer can say of it.
    if (recorded && recorded->State == StateError) {
      // A start known to have failed gives the general "unavailable" error for this file; any
      // other recorded error state passes on its own text.
      failures.push_back(startFailed(m.name) ? UnavailableError(path, m.name) : base::Error(recorded->Error));
      continue;
    }
    startInBackground(m.name, m.config);
    out.pendingServers.push_back(m.name);
  }
  // One deadline for all the ready servers: a budget of 2 s over three servers is 2 s of waiting
  // in total, not 6.
  const base::TimePoint deadline = ctx.GetClock()->Now() + budget;
  return gatherDiagnostics(ctx, ready, path, std::move(out), std::move(failures), [&](Client& c) {
    if (budget > base::Duration::zero()) {
      auto [wctx, cancel] = base::WithDeadline(ctx, deadline);
      auto got = c.AwaitDiagnostics(wctx, path, /*short_wait=*/true);
      cancel();
      return got;
    }
    // Only what the server has already said for this text.
    auto [now, cancel] = base::WithCancel(ctx);
    cancel();
    return c.AwaitDiagnostics(now, path, /*short_wait=*/true);
  });
}

base::Result<void> ServerManager::StartServers(const base::Context& ctx) {
  if (auto r = EnsureStarted(ctx); !r) return r;
  // The configurations are copied under the lock and the starts made after it is released. A name
  // without a configuration is skipped, and the map drops duplicates. The method returns once the
  // starts are asked for.
  std::map<std::string, Config> ahead;
  {
    std::shared_lock lock(mu_);
    for (const auto& name : startAhead_) {
      if (auto it = serverConfigs_.find(name); it != serverConfigs_.end()) ahead.insert(*it);
    }
  }
  for (const auto& [name, config] : ahead) startInBackground(name, config);
  return base::Ok();
}

// Compares the source files under root with those listed in a clangd compilation database. A
// database that can't be read, can't be parsed or is not an array gives an empty list, so empty
// does not prove that every source is listed.
std::vector<std::string> SourcesMissingFromDatabase(const std::string& root, const std::string& database) {
  auto text = base::ReadWholeFile(database);
  if (!text) return {};
  auto db = base::ParseJSON(*text);
  if (!db || !db->is_array()) return {};
  std::set<std::string> listed;
  for (const auto& e : *db) {
    if (!e.is_object() || !e.contains("file") || !e["file"].is_string()) continue;
    std::string file = e["file"].get<std::string>();
    if (!base::PathIsAbs(file)) {
      // A relative file is resolved against the entry's directory: "../src/a.cc" with "/w/build"
      // becomes "/w/src/a.cc". Without a directory, the folder of the database stands in.
      const std::string dir = e.contains("directory") && e["directory"].is_string() ? e["directory"].get<std::string>()
                                                                                   : base::PathDir(database);
      file = base::PathJoin({dir, file});
    }
    listed.insert(base::PathClean(file));
    std::error_code ec;
    // Each file is stored both as written and with symbolic links resolved, so a tree reached
    // through a link still matches. The weak form also accepts a path that does not exist.
    auto canonical = std::filesystem::weakly_canonical(file, ec);
    if (!ec) listed.insert(canonical.string());
  }
  // Headers are left out on purpose of the check, as a database normally lists only the files that
  // are compiled. Extensions are compared in lower case, so "A.CPP" counts.
  static const std::set<std::string> sources = {".c", ".cc", ".cpp", ".cxx", ".c++", ".m", ".mm", ".cu"};
  std::vector<std::string> out;
  std::error_code ec;
  size_t seen = 0;
  auto it = std::filesystem::recursive_directory_iterator(root, std::filesystem::directory_options::none, ec);
  // The increment that takes an error code does not throw; an error ends the walk, and what was
  // found until then is returned.
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Every entry counts towards the cap, directories and other files included, which bounds the
    // time spent in a huge tree.
    if (++seen > 100000) break;
    const std::string name = it->path().filename().string();
    std::error_code sec;
    if (it->is_directory(sec)) {
      // The "build" test is on the prefix, so "build-debug" is skipped as well. The recursion has
      // to be turned off before the next increment, which would otherwise enter the directory.
      if (name == ".git" || name == "node_modules" || name.rfind("build", 0) == 0 || name == ".cache")
        it.disable_recursion_pending();
      continue;
    }
    if (sources.count(base::ToLowerASCII(it->path().extension().string())) == 0) continue;
    const std::string abs = base::PathClean(it->path().string());
    if (listed.count(abs) != 0) continue;
    auto canonical = std::filesystem::weakly_canonical(abs, sec);
    if (!sec && listed.count(canonical.string()) != 0) continue;
    out.push_back(std::filesystem::relative(abs, root, sec).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Asks only for the first running clangd that handles the file; without one there is nothing to
// tell.
std::vector<std::string> ServerManager::FilesNotSeen(const std::string& path) {
  std::string root;
  for (const auto& c : runningClients()) {
    const bool clangd = c->Name() == "clangd" || base::PathBase(c->Command()) == "clangd";
    if (!clangd || !c->HandlesFile(path)) continue;
    if (auto p = FileURIToPath(c->RootURI())) root = *p;
    break;
  }
  if (root.empty()) return {};
  const std::string workspace = Root();
  // The first database that exists decides, the one at the server's root before the one in build;
  // the two are not merged. The returned paths are relative to the workspace root, or to the
  // server's root when no workspace is set.
  for (const char* db : {"compile_commands.json", "build/compile_commands.json"}) {
    const std::string at = base::PathJoin({root, db});
    struct stat st;
    if (::stat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto missing = SourcesMissingFromDatabase(workspace.empty() ? root : workspace, at);
    if (missing.size() > kUnseenFilesLimit) missing.resize(kUnseenFilesLimit);
    return missing;
  }
  return {};
}

bool ServerManager::HasRunningServers() const {
  std::shared_lock lock(mu_);
  return !clients_.empty();
}

std::vector<std::string> ServerManager::OpenDocuments() const {
  std::vector<std::string> out;
  for (const auto& c : runningClients()) {
    for (std::string& p : c->OpenDocuments()) out.push_back(std::move(p));
  }
  // Two servers may hold the same document. The sort is needed for the removal of duplicates,
  // since std::unique drops only neighbouring equals.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void ServerManager::FilesChanged(const base::Context& ctx, const std::vector<std::string>& paths) {
  const auto clients = runningClients();
  // Leaving before any stamp is recorded means that a change seen while no server runs is not
  // marked as told.
  if (clients.empty()) return;
  std::vector<std::pair<std::string, bool>> changed;
  {
    std::lock_guard lock(notifiedMu_);
    // A path told of before may have changed back (a checkout, a revert)
    // and so be listed no more.
    std::set<std::string> all;
    for (const auto& p : paths) all.insert(AbsolutePathOf(p));
    for (const auto& [p, stamp] : notified_) all.insert(p);
    for (const auto& abs : all) {
      struct stat st;
      const bool exists = ::stat(abs.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      FileStamp stamp;
      if (exists) {
        // Size and modification time alone can miss a change. The inode shows a file replaced by a
        // rename, and the change time shows one whose modification time was set back.
        stamp = FileStamp{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec,
                          st.st_mtim.tv_nsec,  st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
      }
      // A path seen for the first time is reported even if no regular file is there. After that it
      // is reported only when its stamp differs, and the new stamp replaces the old one.
      auto [it, added] = notified_.try_emplace(abs, stamp);
      if (!added && it->second == stamp) continue;
      it->second = stamp;
      changed.emplace_back(abs, exists);
    }
  }
  if (changed.empty()) return;
  noteActivity();
  // Sent after notifiedMu_ is released, so a slow server does not hold up other callers at the
  // lock.
  for (const auto& c : clients) c->NotifyFilesChanged(ctx, changed);
}

base::Result<std::vector<Location>> ServerManager::Definition(const base::Context& ctx, const std::string& path,
                                                              int line, int character) {
  auto client = clientForFile(ctx, path);
  if (!client) return base::Fail(client.error());
  noteActivity();
  Client& c = **client;
  auto ask = [&] { return c.RequestDefinition(ctx, path, ZeroBased(line), ZeroBased(character)); };
  // A definition in the file itself needs no index; one that lies elsewhere
  // may be in a file only the index knows (a declaration in a header stands
  // in for it until then), so only then is the index waited for.
  auto first = retryNoViews(ctx, c, ask);
  if (first && !first->empty()) {
    const std::string uri = PathToURI(path);
    const bool inFile = std::all_of(first->begin(), first->end(), [&](const Location& l) {
      auto p = FileURIToPath(l.uri);
      // The server's URI is decoded and built again before the comparison, because it may escape
      // characters differently from PathToURI.
      return (p ? PathToURI(*p) : l.uri) == uri;
    });
    if (inFile) return first;
  }
  (void)awaitIndexed(ctx, c, ctx.GetClock()->Now() + kIndexWaitLimit);
  // Reached when the first answer was an error, was empty or pointed outside the file. This answer
  // is final, even if the wait for the index ran out.
  auto out = retryNoViews(ctx, c, ask);
  if (!out) return base::Fail(wrapNoViewsError(ctx, &c, out.error()));
  return out;
}

base::Result<std::vector<Location>> ServerManager::References(const base::Context& ctx, const std::string& path,
                                                              int line, int character, bool include_declaration) {
  auto client = clientForFile(ctx, path);
  if (!client) return base::Fail(client.error());
  noteActivity();
  Client& c = **client;
  (void)awaitIndexed(ctx, c, ctx.GetClock()->Now() + kIndexWaitLimit);
  // References can lie anywhere in the workspace, so the index is waited for before the only
  // request. The outcome of that wait is ignored: past the limit, the list may be incomplete.
  auto out = retryNoViews(ctx, c, [&] {
    return c.RequestReferences(ctx, path, ZeroBased(line), ZeroBased(character), include_declaration);
  });
  if (!out) return base::Fail(wrapNoViewsError(ctx, &c, out.error()));
  return out;
}

base::Result<DocumentSymbolsResult> ServerManager::DocumentSymbols(const base::Context& ctx, const std::string& path) {
  auto client = clientForFile(ctx, path);
  if (!client) return base::Fail(client.error());
  noteActivity();
  Client& c = **client;
  auto out = retryNoViews(ctx, c, [&] { return c.RequestDocumentSymbols(ctx, path); });
  if (out) return out;
  if (isMethodNotSupportedError(out.error())) {
    // If the fallback fails too, its error is dropped and the server's original one is returned.
    if (auto fallback = fallbackDocumentSymbolsFromWorkspace(ctx, path)) return fallback;
  }
  return base::Fail(wrapNoViewsError(ctx, &c, out.error()));
}

base::Result<DocumentSymbolsResult> ServerManager::fallbackDocumentSymbolsFromWorkspace(const base::Context& ctx,
                                                                                      const std::string& path) {
  const std::string baseName = base::PathBase(path);
  std::string query = baseName;
  if (size_t dot = baseName.rfind('.'); dot != std::string::npos) query = baseName.substr(0, dot);
  if (base::TrimSpace(query).empty()) query = baseName;
  auto found = WorkspaceSymbols(ctx, query);
  if (!found) return base::Fail(found.error());
  const std::string uri = PathToURI(path);
  DocumentSymbolsResult out;
  // Keeps only the symbols located in this file, comparing URIs in rebuilt form. The result holds
  // just what the search for the file's name turned up, and it may be empty without being an
  // error.
  for (auto& info : found->Infos) {
    std::string key = info.location.uri;
    if (auto p = FileURIToPath(key)) key = PathToURI(*p);
    if (key == uri) out.Infos.push_back(std::move(info));
  }
  return out;
}

base::Result<WorkspaceSymbolsResult> ServerManager::WorkspaceSymbols(const base::Context& ctx,
                                                                     const std::string& query) {
  auto clients = runningClients();
  if (clients.empty()) return base::Fail("no active LSP servers");
  noteActivity();
  WorkspaceSymbolsResult out;
  std::vector<base::Error> errors;
  // One limit for every server, so their indexing is waited for side by side.
  const base::TimePoint indexDeadline = ctx.GetClock()->Now() + kIndexWaitLimit;
  for (const auto& c : clients) {
    (void)awaitIndexed(ctx, *c, indexDeadline);
    auto got = retryNoViews(ctx, *c, [&] { return c->RequestWorkspaceSymbols(ctx, query); });
    if (!got) {
      errors.push_back(wrapNoViewsError(ctx, c.get(), got.error()));
      continue;
    }
    out.Symbols.insert(out.Symbols.end(), got->Symbols.begin(), got->Symbols.end());
    out.Infos.insert(out.Infos.end(), got->Infos.begin(), got->Infos.end());
  }
  // Any symbol found hides the errors of other servers. If one server fails and another answers
  // with nothing, the call fails, so that an empty result means every server answered.
  if (!out.Symbols.empty() || !out.Infos.empty() || errors.empty()) return out;
  if (errors.size() == 1) return base::Fail(errors[0]);
  return base::Fail(base::Error::Join(errors));
}

bool ServerManager::workspaceAllows(const std::string& path) const {
  const std::string root = Root();
  // A check given in the options replaces the default rule entirely. Without one, a blank root
  // allows no path at all.
  if (options_.workspaceCheck) return options_.workspaceCheck(root, path);
  return !base::TrimSpace(root).empty() && PathInsideFolders(path, {root});
}

base::Result<RenameResult> ServerManager::Rename(const base::Context& ctx, const std::string& path, int line,
                                                 int character, const std::string& new_name) {
  auto client = clientForFile(ctx, path);
  if (!client) return base::Fail(client.error());
  noteActivity();
  Client& c = **client;
  // An edit computed from half an index changes some files and not others,
  // which leaves the code broken: no rename before the server is done.
  if (auto indexed = awaitIndexed(ctx, c, ctx.GetClock()->Now() + kIndexWaitLimit);
      !indexed.settled && c.IsRunning()) {
    // A cancelled or expired caller gets its own error rather than the advice to try again. A
    // server that has exited skips this block, and the rename request below reports its failure.
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail("rename not applied: {}; try again once it has", IndexingText(c, indexed));
  }
  auto edit = retryNoViews(ctx, c, [&] {
    return c.RequestRename(ctx, path, ZeroBased(line), ZeroBased(character), new_name);
  });
  if (!edit) return base::Fail(wrapNoViewsError(ctx, &c, edit.error()));
  RenameResult out;
  out.Files = WorkspaceEditFiles(*edit);
  // The callback puts the paths of the edit to workspaceAllows, since the edit comes from the
  // server and may name files outside the workspace.
  if (auto applied = ApplyWorkspaceEdit(*edit, [this](const std::string& p) { return workspaceAllows(p); });
      !applied) {
    return base::Fail(applied.error());
  }
  // Counted as applied: documentChanges alone when the edit has them.
  out.TotalEdits = static_cast<int64_t>(WorkspaceEditCount(*edit));
  refreshAfterEdit(*edit, out.Files);
  return out;
}

void ServerManager::refreshAfterEdit(const WorkspaceEdit& edit, const std::vector<std::string>& files) {
  std::vector<std::string> gone;
  if (edit.documentChanges) {
    for (const auto& change : *edit.documentChanges) {
      std::string uri;
      // A change holds one alternative, so at most one of these tests applies. Other kinds of
      // change leave uri empty and are skipped; their files are reached through the files
      // argument.
      if (const auto* r = std::get_if<RenameFile>(&change)) uri = r->oldUri;
      if (const auto* d = std::get_if<DeleteFile>(&change)) uri = d->uri;
      if (uri.empty()) continue;
      if (auto p = FileURIToPath(uri)) gone.push_back(*p);
    }
  }
  // Not the caller's context: a cancellation there must not leave documents closed and never
  // opened again.
  const base::Context bg = base::Context::Background();
  for (const auto& c : runningClients()) {
    for (const auto& g : gone) c->CloseDocuments(g);
    std::vector<std::string> open;
    for (const auto& f : files) {
      struct stat st;
      if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Collected before anything is closed, because the closing would change the answer. A
      // document this server did not have open is not opened for it.
      if (c->IsOpen(f)) open.push_back(f);
    }
    // Each document is opened anew with its new text. A plain change is
    // not enough: a server may go on answering for one document against
    // another's old text for a while (a source against its header's old
    // declarations), where a fresh open is built from the current texts.
    for (const auto& f : open) c->CloseDocuments(f);
    for (const auto& f : open) (void)c->OpenFile(bg, f);
  }
}

}  // namespace vorlan::lsp
