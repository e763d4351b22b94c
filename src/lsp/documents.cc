// The working half of Client: documents, the diagnostics cache, workspace
// indexing and the requests.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "base/file_io.h"
#include "base/gostr.h"
#include "langmap/langmap.h"
#include "lsp/client.h"
#include "lsp/roots.h"
#include "lsp/workspace_edit.h"

namespace vorlan::lsp {

namespace {

// Counts the files a walk opened or found open already. It is counted per root, but reaching it
// ends the indexing of the remaining roots too.
constexpr int kIndexLimit = 1000;
// The pause before a pull that was not answered yet is asked again.
constexpr auto kPullRetry = std::chrono::milliseconds(100);

// Keys are lower case because LanguageIDFor lowers the name before it looks here; an entry with a
// capital would never match.
const std::map<std::string, std::string, std::less<>>& LanguageByBaseName() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"go.mod", "gomod"},         {"go.sum", "gosum"},          {"makefile", "makefile"},
      {"gnumakefile", "makefile"}, {"dockerfile", "dockerfile"},
  };
  return table;
}

// Keys are lower case and include the dot, the form LanguageIDFor looks up. The table is built
// once, on first use, from groups listed by language.
const std::map<std::string, std::string, std::less<>>& LanguageByExtension() {
  static const std::map<std::string, std::string, std::less<>> table = [] {
    const std::pair<const char*, std::vector<const char*>> groups[] = {
        {"abap", {".abap"}},
        {"bat", {".bat"}},
        {"bibtex", {".bib", ".bibtex"}},
        {"c", {".c", ".h"}},
        {"clojure", {".clj", ".cljc", ".cljs"}},
        {"coffeescript", {".coffee"}},
        {"cpp", {".c++", ".cc", ".cpp", ".cxx", ".h++", ".hh", ".hpp", ".hxx"}},
        {"csharp", {".cs"}},
        {"css", {".css"}},
        {"d", {".d"}},
        {"dart", {".dart"}},
        {"diff", {".diff", ".patch"}},
        {"dockerfile", {".dockerfile"}},
        {"elixir", {".ex", ".exs"}},
        {"erlang", {".erl", ".hrl"}},
        {"fish", {".fish"}},
        {"fsharp", {".fs", ".fsi", ".fsscript", ".fsx"}},
        {"git-commit", {".gitcommit"}},
        {"go", {".go"}},
        {"groovy", {".groovy"}},
        {"handlebars", {".handlebars", ".hbs"}},
        {"haskell", {".hs"}},
        {"html", {".htm", ".html"}},
        {"ini", {".ini"}},
        {"jade", {".jade", ".pug"}},
        {"java", {".java"}},
        {"javascript", {".cjs", ".js", ".mjs"}},
        {"javascriptreact", {".jsx"}},
        {"json", {".json", ".jsonc"}},
        {"kotlin", {".kt", ".kts"}},
        {"latex", {".latex", ".tex"}},
        {"less", {".less"}},
        {"lua", {".lua"}},
        {"makefile", {".makefile"}},
        {"markdown", {".markdown", ".md"}},
        {"objective-c", {".m"}},
        {"objective-cpp", {".mm"}},
        {"pascal", {".pas", ".pascal"}},
        {"perl", {".pl"}},
        {"perl6", {".pm"}},
        {"php", {".php"}},
        {"powershell", {".ps1", ".psm1"}},
        {"python", {".py", ".pyi"}},
        {"r", {".r"}},
        {"razor", {".cshtml", ".razor"}},
        {"rebase", {".gitrebase"}},
        {"ruby", {".rb"}},
        {"rust", {".rs"}},
        {"sass", {".sass"}},
        {"scala", {".scala"}},
        {"scss", {".scss"}},
        {"shaderlab", {".shader"}},
        {"shellscript", {".bash", ".ksh", ".sh", ".zsh"}},
        {"sql", {".sql"}},
        {"svelte", {".svelte"}},
        {"swift", {".swift"}},
        {"toml", {".toml"}},
        {"typescript", {".ts"}},
        {"typescriptreact", {".tsx"}},
        {"vim", {".vim"}},
        {"vue", {".vue"}},
        {"xml", {".xml"}},
        {"xsl", {".xsl"}},
        {"yaml", {".yaml", ".yml"}},
        {"zig", {".zig", ".zir"}},
    };
    std::map<std::string, std::string, std::less<>> t;
    for (const auto& [id, exts] : groups) {
      // emplace keeps the first entry, so an extension listed under two languages would belong to
      // the earlier group.
      for (const char* e : exts) t.emplace(e, id);
    }
    return t;
  }();
  return table;
}

// Every document URI in this half of Client is built from this form, so two spellings of one path
// meet at the same map key. If the working directory cannot be read, the path stays relative.
std::string AbsolutePath(const std::string& path) {
  if (base::PathIsAbs(path)) return base::PathClean(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return base::PathClean(path);
  return base::PathClean(base::PathJoin({cwd.string(), path}));
}

// The document's text as the server is sent it; failures read "error reading
// file: open <path>: …".
base::Result<std::string> ReadDocumentText(const std::string& path) {
  auto text = base::ReadWholeFile(path);
  if (!text) {
    return base::Fail(base::Error::Wrapped("error reading file: " + text.error().Message(), text.error()));
  }
  return text;
}

base::Json TextDocument(const std::string& uri) { return {{"uri", uri}}; }

// Values pass through unchanged, so callers must count lines and characters from zero, as the
// protocol does.
base::Json PositionJson(uint32_t line, uint32_t character) {
  return {{"line", line}, {"character", character}};
}

base::Error Wrapped(std::string_view context, const base::Error& cause) {
  return base::Error::Wrapped(fmt::format("{}: {}", context, cause.Message()), cause);
}

bool SkippedIndexFolder(const std::string& name) {
  return name == ".git" || name == ".idea" || name == ".cache" || name == "vendor" ||
         name == ".vscode" || name == "node_modules";
}

}  // namespace

// The whole name is tried first, then the part from its last dot, then the configured file types,
// where the matching type itself becomes the id. "go.mod" is settled by name before ".mod" is
// considered, "Main.CPP" is found as ".cpp", and a path nothing matches is "plaintext".
std::string LanguageIDFor(const std::string& path, const std::vector<std::string>& file_types) {
  const std::string base = base::ToLowerASCII(base::PathBase(path));
  if (auto it = LanguageByBaseName().find(base); it != LanguageByBaseName().end())
    return it->second;
  if (size_t dot = base.rfind('.'); dot != std::string::npos) {
    if (auto it = LanguageByExtension().find(base.substr(dot)); it != LanguageByExtension().end())
      return it->second;
  }
  for (const auto& ft : file_types) {
    if (langmap::MatchFileTypeToPath(ft, path)) return ft;
  }
  return "plaintext";
}

// Does nothing, and reports success, for a file this client does not handle or has open already.
// No lock is held while the file is read or the message sent.
base::Result<void> Client::OpenFile(const base::Context&, const std::string& path) {
  if (!HandlesFile(path)) return base::Ok();
  const std::string abs = AbsolutePath(path);
  const std::string uri = PathToURI(abs);
  {
    std::lock_guard lock(open_files_mu_);
    if (open_files_.count(uri) != 0) return base::Ok();
  }
  auto text = ReadDocumentText(abs);
  if (!text) return base::Fail(text.error());
  base::Json params = {{"textDocument",
                        {{"uri", uri},
                         {"languageId", LanguageIDFor(abs, config_.FileTypes)},
                         {"version", 1},
                         {"text", *text}}}};
  uint64_t seq;
  {
    // A publication left from an earlier opening is for other text.
    std::unique_lock lock(diagnostics_mu_);
    diagnostics_.erase(uri);
    quiet_documents_.erase(uri);
    // Taken before didOpen goes out, so a publication that answers this opening cannot be mistaken
    // for an older one. FreshLocked compares against this number when a publication has no
    // version.
    seq = publish_seq_;
  }
  if (auto n = conn_->Notify("textDocument/didOpen", params); !n) return base::Fail(n.error());
  std::lock_guard lock(open_files_mu_);
  // Recorded only after the send succeeded: a failed didOpen leaves the document closed, and a
  // later call tries again. The version matches the 1 in the message, and SendChange counts on
  // from it.
  open_files_.emplace(uri, OpenFileInfo{1, uri, std::hash<std::string>{}(*text), seq});
  return base::Ok();
}

// The way in for the requests below: it makes sure the file's workspace folder is announced and
// the document is open, and reopens one that MarkOthersStale has marked.
base::Result<void> Client::OpenFileOnDemand(const base::Context& ctx, const std::string& path) {
  const std::string abs = AbsolutePath(path);
  if (auto r = EnsureWorkspaceFolder(ctx, abs); !r) return r;
  bool reopen = false;
  {
    std::lock_guard lock(open_files_mu_);
    const std::string uri = PathToURI(abs);
    // The erase stands first so that the mark is used up even when the document is no longer open;
    // opening it then reads the current text anyway.
    reopen = stale_documents_.erase(uri) != 0 && open_files_.count(uri) != 0;
    if (!reopen && open_files_.count(uri) != 0) return base::Ok();
  }
  // Built afresh from the files as they are now: the server would go on
  // answering for it against the old text of the files it includes.
  if (reopen) CloseDocuments(abs);
  return OpenFile(ctx, abs);
}

// A workspaceFolders object from the server decides alone, and one without a true "supported"
// means no, even for Go. Only when there is no such object does the answer depend on IsGo.
bool Client::SupportsWorkspaceFolders() const {
  {
    std::lock_guard lock(caps_mu_);
    auto ws = capabilities_.find("workspace");
    if (ws != capabilities_.end() && ws->is_object()) {
      auto wf = ws->find("workspaceFolders");
      if (wf != ws->end() && wf->is_object()) {
        auto supported = wf->find("supported");
        return supported != wf->end() && supported->is_boolean() && supported->get<bool>();
      }
    }
  }
  return IsGo();
}

// Announces the root that holds the file if it is not a known folder yet. The Go lookup is tried
// first for Go, and the configured root markers are the fallback. Finding no root is not an error.
base::Result<void> Client::EnsureWorkspaceFolder(const base::Context&,
                                                 const std::string& abs_path) {
  if (!initialized_.load() || !SupportsWorkspaceFolders()) return base::Ok();
  std::string candidate;
  if (IsGo()) candidate = ResolveGoWorkspaceRoot(abs_path);
  if (candidate.empty()) {
    auto markers = FilterRootMarkers(config_.RootMarkers);
    if (markers.empty()) return base::Ok();
    candidate = FindMarkerRootInParentsCached(base::PathDir(abs_path), markers);
  }
  if (candidate.empty()) return base::Ok();
  candidate = base::PathClean(candidate);
  WorkspaceFolder folder{PathToURI(candidate), base::PathBase(candidate)};
  {
    // The search and the insertion share one lock, so two threads opening files under the same new
    // root announce it once.
    std::lock_guard lock(workspace_mu_);
    for (const auto& f : workspace_folders_) {
      if (f.uri == folder.uri) return base::Ok();
    }
    workspace_folders_.push_back(folder);
  }
  return conn_->Notify(
      "workspace/didChangeWorkspaceFolders",
      base::Json{{"event",
                  {{"added", base::Json::array({{{"uri", folder.uri}, {"name", folder.name}}})},
                   {"removed", base::Json::array()}}}});
}

// Sends the whole text: a content change without a range replaces the document. The new version,
// hash and sequence number are stored before the message goes out, so a wait that starts from now
// on asks for an answer to this text.
base::Result<void> Client::SendChange(const std::string& uri, const std::string& path,
                                      const std::string& text) {
  uint64_t seq;
  {
    std::shared_lock lock(diagnostics_mu_);
    // Read before the change is sent, as in OpenFile, so that the answer to this change gets a
    // higher number.
    seq = publish_seq_;
  }
  int32_t version;
  {
    std::lock_guard lock(open_files_mu_);
    auto it = open_files_.find(uri);
    if (it == open_files_.end()) return base::Fail("file not open: {}", path);
    version = ++it->second.Version;
    it->second.TextHash = std::hash<std::string>{}(text);
    it->second.SentSeq = seq;
  }
  auto sent = conn_->Notify("textDocument/didChange",
                            base::Json{{"textDocument", {{"uri", uri}, {"version", version}}},
                                       {"contentChanges", base::Json::array({{{"text", text}}})}});
  if (sent && MayBeIncluded(path)) MarkOthersStale({uri});
  return sent;
}

// Treats whatever is not a known source extension as a possible header, a name without a dot
// included. "a.cpp" gives false; "a.H", "list.inc" and "vector" give true.
bool Client::MayBeIncluded(const std::string& path) const {
  // Only clangd needs this: it answers for a document from the headers it
  // was built with, where the other servers check dependants themselves.
  const bool clangd = name_ == "clangd" || base::PathBase(base::TrimSpace(config_.Command)) == "clangd";
  if (!clangd) return false;
  static const std::set<std::string> sources = {".c", ".cc", ".cpp", ".cxx", ".c++", ".m", ".mm", ".cu"};
  const std::string base = base::PathBase(path);
  const size_t dot = base.rfind('.');
  return dot == std::string::npos || sources.count(base::ToLowerASCII(base.substr(dot))) == 0;
}

// Only sets marks and sends nothing. The cost of reopening falls on OpenFileOnDemand, and only for
// documents that are asked about again. The documents in current already have their new text.
void Client::MarkOthersStale(const std::set<std::string>& current) {
  std::lock_guard lock(open_files_mu_);
  for (const auto& [uri, info] : open_files_) {
    if (current.count(uri) == 0) stale_documents_.insert(uri);
  }
}

// Sends the text on disk even when it equals what the server has, and without a didSave;
// SyncDocument does both differently. The document must be open, or SendChange fails.
base::Result<void> Client::NotifyChange(const base::Context&, const std::string& path) {
  const std::string abs = AbsolutePath(path);
  auto text = ReadDocumentText(abs);
  if (!text) return base::Fail(text.error());
  return SendChange(PathToURI(abs), path, *text);
}

base::Result<void> Client::SyncDocument(const base::Context& ctx, const std::string& path) {
  const std::string abs = AbsolutePath(path);
  const std::string uri = PathToURI(abs);
  auto text = ReadDocumentText(abs);
  if (!text) return base::Fail(text.error());
  {
    std::lock_guard lock(open_files_mu_);
    auto it = open_files_.find(uri);
    if (it == open_files_.end()) return base::Fail("file not open: {}", path);
    // The server has this text already. Sending it again would raise the version, and
    // AwaitDiagnostics would then wait for an answer to a change that is none.
    if (it->second.TextHash == std::hash<std::string>{}(*text)) return base::Ok();
  }
  if (auto r = SendChange(uri, path, *text); !r) return r;
  return NotifyDidSave(ctx, abs);
}

// Support may be registered while the server runs or be stated in its capabilities, where true or
// an options object counts and null or false does not. The answer can therefore change during a
// wait, and AwaitDiagnostics asks again.
bool Client::SupportsPullDiagnostics() const {
  std::lock_guard lock(caps_mu_);
  for (const auto& [id, method] : registrations_) {
    if (method == "textDocument/diagnostic") return true;
  }
  auto it = capabilities_.find("diagnosticProvider");
  return it != capabilities_.end() && !it->is_null() && !(it->is_boolean() && !it->get<bool>());
}

// Makes one attempt and sorts its outcome: a full report, a server that does not know the method,
// or no answer yet. Retrying is left to AwaitDiagnostics, and out is written only for kAnswer.
Client::PullOutcome Client::PullDiagnostics(const base::Context& ctx, const std::string& uri,
                                            int32_t version, PublishDiagnosticsParams* out) {
  auto got = conn_->Request(ctx, "textDocument/diagnostic",
                            base::Json{{"textDocument", TextDocument(uri)}});
  if (!got) {
    // The connection passes on only the message of a response error, not its code, so an
    // unsupported method has to be recognised by its wording.
    const std::string text = base::ToLowerASCII(got.error().Message());
    if (text.find("method not found") != std::string::npos ||
        text.find("unhandled method") != std::string::npos ||
        text.find("not supported") != std::string::npos) {
      return PullOutcome::kUnsupported;
    }
    // Cancelled by the server (its content changed, or it is not ready):
    // no answer yet.
    return PullOutcome::kNotYet;
  }
  // Without a previous result id the server owes the full report; anything
  // else ("unchanged" before it knows the document) is not one.
  if (!got->is_object()) return PullOutcome::kNotYet;
  auto items = got->find("items");
  if (got->value("kind", "") != "full" || items == got->end() || !items->is_array())
    return PullOutcome::kNotYet;
  out->uri = uri;
  out->version = version;
  out->diagnostics.clear();
  for (const auto& d : *items) {
    if (d.is_object()) out->diagnostics.push_back(d);
  }
  return PullOutcome::kAnswer;
}

// The caller must hold diagnostics_mu_. A publication with a version is fresh from the sent
// version on: for version 3 sent, 3 or 4 will do and 2 will not. Without a version the order
// decides: with SentSeq 7, an entry numbered 8 is fresh and one numbered 7 is not.
bool Client::FreshLocked(const std::string& uri, const OpenFileInfo& sent) const {
  auto it = diagnostics_.find(uri);
  if (it == diagnostics_.end()) return false;
  const auto& c = it->second;
  return c.params.version ? *c.params.version >= sent.Version : c.seq > sent.SentSeq;
}

// Tries three sources in turn: tsserver when the client is of that kind, then the pull request,
// then publications. An empty optional means no answer was had, which differs from an answer with
// an empty list.
std::optional<PublishDiagnosticsParams> Client::AwaitDiagnostics(const base::Context& ctx,
                                                                 const std::string& path,
                                                                 bool short_wait) {
  if (!HandlesFile(path)) return std::nullopt;
  const std::string uri = PathToURI(AbsolutePath(path));
  OpenFileInfo sent;
  {
    std::lock_guard lock(open_files_mu_);
    auto it = open_files_.find(uri);
    if (it == open_files_.end()) return std::nullopt;
    // A copy, so the wait is for the text as last sent at this moment; a change sent by another
    // thread meanwhile does not raise the bar.
    sent = it->second;
  }
  // The waiter is woken by a publication, a registration, ctx ending and
  // the connection closing.
  auto wake = [this] {
    { std::unique_lock l(diagnostics_mu_); }
    // diagnostics_mu_ was taken and released just before this. A waiter is therefore either asleep
    // already or has yet to test its condition, and the wake-up cannot be lost in between.
    diagnostics_cv_.notify_all();
  };
  auto on_done = ctx.AfterDone(wake);
  auto on_close = ctx_.AfterDone(wake);
  if (AnswersThroughTsserver() && !ctx.IsDone()) {
    // No pull, and no publication for a document that stays clean (nor,
    // until it is checked again, for a dependant of a changed one): its
    // tsserver answers for the texts it has. Publications are the answer
    // only when it cannot be asked, or to a caller that cannot wait (what
    // was published for the text already).
    if (auto got = TsserverDiagnostics(ctx, AbsolutePath(path), uri, sent.Version)) return got;
    // Without this check an ended context would go on to the loop and send a pull that has no time
    // left.
    if (ctx.IsDone()) return std::nullopt;
  }
  // Set once the server has refused the pull in this wait: its
  // publications answer instead.
  bool pull_refused = false;
  for (;;) {
    if (!pull_refused && SupportsPullDiagnostics()) {
      PublishDiagnosticsParams pulled;
      switch (PullDiagnostics(ctx, uri, sent.Version, &pulled)) {
        case PullOutcome::kAnswer:
          return pulled;
        case PullOutcome::kUnsupported:
          pull_refused = true;
          // Leaves only the switch, so this round goes on to wait for a publication; the continue
          // in the next case starts a new round of the loop.
          break;
        case PullOutcome::kNotYet:
          // On a closed connection requests fail at once, which looks like "not yet" and would be
          // retried every 100 ms until the caller's limit. Closed ends that.
          if (conn_->Closed() || !base::SleepFor(ctx, kPullRetry)) return std::nullopt;
          continue;
      }
    }
    std::unique_lock lock(diagnostics_mu_);
    if (FreshLocked(uri, sent)) return diagnostics_.at(uri).params;
    // A server that has stayed silent through a full wait and has never published is not waited
    // for again; the first publication lifts this.
    if (silent_.load() && !ever_published_.load()) return std::nullopt;
    // Support for pulls is part of the condition because a registration may arrive during the
    // wait. SupportsPullDiagnostics takes caps_mu_ while diagnostics_mu_ is held here, so code
    // that holds caps_mu_ must not take diagnostics_mu_.
    diagnostics_cv_.wait(lock, [&] {
      return FreshLocked(uri, sent) || ctx.IsDone() || ctx_.IsDone() ||
             (!pull_refused && SupportsPullDiagnostics());
    });
    // Freshness is looked at before the reason for waking, so a publication that arrives together
    // with the limit is still returned.
    if (FreshLocked(uri, sent)) return diagnostics_.at(uri).params;
    if (!pull_refused && SupportsPullDiagnostics() && !ctx.IsDone() && !ctx_.IsDone()) continue;
    // A limit that passed, not a caller that gave up, shows a silent server.
    if (auto err = ctx.Err(); !short_wait && !ever_published_.load() && err && err->Is(base::kDeadlineExceeded))
      silent_.store(true);
    return std::nullopt;
  }
}

// Waits until no reported work is running and, for a server that publishes, each document open at
// the start has a fresh publication. When the wait ends early, the returned state names what was
// still missing.
IndexState Client::AwaitIndexed(const base::Context& ctx) {
  std::map<std::string, OpenFileInfo> open;
  {
    std::lock_guard lock(open_files_mu_);
    open = open_files_;
  }
  // Publications show a document analysed only for a server that publishes
  // and is not asked by pull. One that has published nothing yet may be
  // about to (clangd, just started, publishes each document once it is
  // built and indexed); one that stayed silent through a whole wait is not
  // waited for again until it publishes.
  const bool by_publication =
      !(silent_.load() && !ever_published_.load()) && !SupportsPullDiagnostics();
  // Reads progress_, diagnostics_ and quiet_documents_, so it may run only with diagnostics_mu_
  // held, as it does inside the wait below.
  auto state = [&] {
    IndexState s;
    for (const auto& [key, w] : progress_) {
      // Work that has begun counts until it leaves progress_. Work only announced counts until one
      // wait has given it up.
      if (w.begun || !w.given_up) s.working.push_back(w.title);
    }
    if (by_publication) {
      for (const auto& [uri, sent] : open) {
        if (FreshLocked(uri, sent)) continue;
        // The mark holds for one version: a document given up at version 1 is waited for again
        // once version 2 is sent.
        if (auto q = quiet_documents_.find(uri);
            q != quiet_documents_.end() && q->second == sent.Version)
          continue;
        s.unanswered.push_back(uri);
      }
    }
    s.settled = s.working.empty() && s.unanswered.empty();
    return s;
  };
  auto wake = [this] {
    { std::unique_lock l(diagnostics_mu_); }
    diagnostics_cv_.notify_all();
  };
  auto on_done = ctx.AfterDone(wake);
  auto on_close = ctx_.AfterDone(wake);
  std::unique_lock lock(diagnostics_mu_);
  IndexState s;
  diagnostics_cv_.wait(lock, [&] {
    // Assigned in the condition itself, so after the wait s holds the state that ended it and need
    // not be worked out again.
    s = state();
    return s.settled || ctx.IsDone() || ctx_.IsDone() || conn_->Closed();
  });
  if (s.settled) return s;
  // Only a passed limit teaches something about the server. A caller that cancelled may have
  // waited a moment, so nothing is given up for it.
  if (auto err = ctx.Err(); err && err->Is(base::kDeadlineExceeded)) {
    // What did not move through a whole wait is not waited for again; work
    // that has begun is.
    for (auto& [key, w] : progress_) {
      if (!w.begun) w.given_up = true;
    }
    for (const auto& uri : s.unanswered) quiet_documents_[uri] = open.at(uri).Version;
    if (!s.unanswered.empty() && !ever_published_.load()) silent_.store(true);
  }
  return s;
}

bool Client::AnswersThroughTsserver() const {
  return name_ == "ts_ls" || base::PathBase(base::TrimSpace(config_.Command)) == "typescript-language-server";
}

// Asks for syntax and then semantic diagnostics and joins them in one list. If either request
// fails or its reply has no list, the whole result is empty, so half an answer is not shown as a
// complete one.
std::optional<PublishDiagnosticsParams> Client::TsserverDiagnostics(const base::Context& ctx, const std::string& path,
                                                                    const std::string& uri, int32_t version) {
  PublishDiagnosticsParams out;
  out.uri = uri;
  out.version = version;
  static const std::map<std::string, int> severity = {{"error", 1}, {"warning", 2}, {"message", 3}, {"suggestion", 4}};
  auto position = [](const base::Json& p) {
    const int line = p.is_object() ? p.value("line", 1) : 1;
    const int offset = p.is_object() ? p.value("offset", 1) : 1;
    return base::Json{{"line", std::max(0, line - 1)}, {"character", std::max(0, offset - 1)}};
  };
  for (const char* kind : {"syntacticDiagnosticsSync", "semanticDiagnosticsSync"}) {
    auto got = conn_->Request(ctx, "workspace/executeCommand",
                              base::Json{{"command", "typescript.tsserverRequest"},
                                         {"arguments", base::Json::array({kind, {{"file", path}}})}});
    if (!got) return std::nullopt;
    const base::Json* body = &*got;
    // The list may come inside a response object or stand as the result itself; both are accepted.
    if (got->is_object() && got->contains("body")) body = &(*got)["body"];
    if (!body->is_array()) return std::nullopt;
    for (const auto& d : *body) {
      if (!d.is_object()) continue;
      base::Json diag = {{"range", {{"start", position(d.value("start", base::Json()))},
                                    {"end", position(d.value("end", base::Json()))}}},
                         {"message", d.value("text", "")},
                         {"source", "typescript"}};
      // A missing category counts as an error, severity 1. An unknown one leaves the severity out
      // instead of guessing it.
      if (auto it = severity.find(d.value("category", "error")); it != severity.end()) diag["severity"] = it->second;
      if (d.contains("code")) diag["code"] = d["code"];
      out.diagnostics.push_back(std::move(diag));
    }
  }
  return out;
}

// Sorts changed files by how the server learns of them. An open file that still exists is synced
// as a document and gets no watched-file event; an open file that is gone is closed and reported
// as deleted; one that is not open is only reported.
void Client::NotifyFilesChanged(const base::Context& ctx, const std::vector<std::pair<std::string, bool>>& files) {
  base::Json events = base::Json::array();
  bool unopened = false;
  bool included = false;
  std::set<std::string> synced;
  for (const auto& [path, exists] : files) {
    const std::string abs = AbsolutePath(path);
    // Worked out before the branches, so a header that was deleted or is not open still marks the
    // documents that may include it.
    included = included || (HandlesFile(abs) && MayBeIncluded(abs));
    if (IsOpen(abs)) {
      if (exists) {
        (void)SyncDocument(ctx, abs);
        // Remembered for MarkOthersStale: these documents were just brought up to date and need no
        // reopening.
        synced.insert(PathToURI(abs));
        continue;
      }
      CloseDocuments(abs);
    }
    // 2 changed, 3 deleted; a file new to the server reads as changed.
    events.push_back({{"uri", PathToURI(abs)}, {"type", exists ? 2 : 3}});
  }
  if (!events.empty()) (void)conn_->Notify("workspace/didChangeWatchedFiles", base::Json{{"changes", events}});
  // clangd takes no notice of watched files: its documents that may
  // include a changed header are opened afresh when next asked about.
  if (included) MarkOthersStale(synced);
}

base::Result<void> Client::NotifyDidSave(const base::Context&, const std::string& path) {
  return conn_->Notify("textDocument/didSave",
                       base::Json{{"textDocument", TextDocument(PathToURI(AbsolutePath(path)))}});
}

bool Client::IsOpen(const std::string& path) const {
  const std::string uri = PathToURI(AbsolutePath(path));
  std::lock_guard lock(open_files_mu_);
  return open_files_.count(uri) != 0;
}

std::vector<std::string> Client::OpenDocuments() const {
  std::vector<std::string> out;
  std::lock_guard lock(open_files_mu_);
  for (const auto& [uri, info] : open_files_) {
    if (auto p = FileURIToPath(uri)) out.push_back(std::move(*p));
  }
  return out;
}

// Closes the document at path and, when path is a folder, those beneath it. The client's own
// records go first, under two locks taken one after the other, and the messages follow with
// neither held.
void Client::CloseDocuments(const std::string& path) {
  const std::string uri = PathToURI(AbsolutePath(path));
  const std::string below = uri + "/";
  std::vector<std::string> closing;
  {
    std::lock_guard lock(open_files_mu_);
    for (auto it = open_files_.begin(); it != open_files_.end();) {
      if (it->first == uri || it->first.rfind(below, 0) == 0) {
        closing.push_back(it->first);
        stale_documents_.erase(it->first);
        it = open_files_.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    std::unique_lock lock(diagnostics_mu_);
    for (const auto& u : closing) {
      diagnostics_.erase(u);
      quiet_documents_.erase(u);
    }
  }
  for (const auto& u : closing) {
    (void)conn_->Notify("textDocument/didClose", base::Json{{"textDocument", TextDocument(u)}});
  }
}

// Returns what is cached without waiting or checking that it fits the current text. The bool tells
// a document published as clean (true, with an empty list) from one with no entry (false).
base::Result<std::pair<PublishDiagnosticsParams, bool>> Client::Diagnostics(
    const std::string& path) const {
  if (!HandlesFile(path)) return std::make_pair(PublishDiagnosticsParams{}, false);
  const std::string uri = PathToURI(AbsolutePath(path));
  std::shared_lock lock(diagnostics_mu_);
  auto it = diagnostics_.find(uri);
  if (it == diagnostics_.end()) return std::make_pair(PublishDiagnosticsParams{}, false);
  return std::make_pair(it->second.params, true);
}

// Opens the handled files under the workspace folders, or failing those under root_uri_, or
// failing that under work_dir_. A folder or file that cannot be read is noted and the walk goes
// on, so an error returned here does not mean that nothing was opened.
base::Result<void> Client::IndexWorkspace(const base::Context& ctx) {
  if (!initialized_.load()) return base::Ok();
  std::vector<std::string> roots;
  for (const auto& f : WorkspaceFolders()) {
    if (auto p = FileURIToPath(f.uri)) roots.push_back(*p);
  }
  if (roots.empty()) {
    if (auto p = FileURIToPath(root_uri_)) roots.push_back(*p);
  }
  if (roots.empty() && !work_dir_.empty()) roots.push_back(work_dir_);
  std::vector<base::Error> errors;
  bool limit = false;
  for (const auto& raw_root : roots) {
    if (limit || ctx.IsDone()) break;
    const std::string root = base::PathClean(raw_root);
    int opened = 0;
    // Depth first, names in lexical order.
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
      // Tested on entry, so it holds for a root as well as for folders at any depth.
      if (SkippedIndexFolder(base::PathBase(dir))) return;
      std::error_code ec;
      std::vector<std::pair<std::string, bool>> entries;
      std::filesystem::directory_iterator it(dir, ec), end;
      if (ec) {
        errors.push_back(base::Error(fmt::format("walk {}: {}", dir, ec.message())));
        return;
      }
      for (; it != end; it.increment(ec)) {
        if (ec) {
          errors.push_back(base::Error(fmt::format("walk {}: {}", dir, ec.message())));
          break;
        }
        std::error_code sec;
        entries.emplace_back(
            it->path().filename().string(),
            it->symlink_status(sec).type() == std::filesystem::file_type::directory);
      }
      // Directory order is unspecified; sorting makes the files opened before the limit the same
      // ones on each run over the same tree.
      std::sort(entries.begin(), entries.end());
      for (const auto& [name, is_dir] : entries) {
        if (limit || ctx.IsDone()) return;
        // For the root "/" the plain join would give "//name".
        const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
        if (is_dir) {
          walk(path);
          continue;
        }
        if (!HandlesFile(path)) continue;
        if (auto r = OpenFile(ctx, path); !r) {
          errors.push_back(r.error());
          continue;
        }
        if (++opened >= kIndexLimit) limit = true;
      }
    };
    walk(root);
  }
  if (errors.empty()) return base::Ok();
  if (errors.size() == 1) return base::Fail(errors[0]);
  return base::Fail(base::Error::Join(errors));
}

// The document is opened first, since the server answers for the documents it has been given. A
// failure to open is returned as it is; a failed request gets the prefix "definition request
// failed".
base::Result<std::vector<Location>> Client::RequestDefinition(const base::Context& ctx,
                                                              const std::string& path,
                                                              uint32_t line, uint32_t character) {
  if (auto r = OpenFileOnDemand(ctx, path); !r) return base::Fail(r.error());
  auto raw =
      conn_->Request(ctx, "textDocument/definition",
                     base::Json{{"textDocument", TextDocument(PathToURI(AbsolutePath(path)))},
                                {"position", PositionJson(line, character)}});
  if (!raw) return base::Fail(Wrapped("definition request failed", raw.error()));
  return NormalizeDefinitionResult(*raw);
}

base::Result<std::vector<Location>> Client::RequestReferences(const base::Context& ctx,
                                                              const std::string& path,
                                                              uint32_t line, uint32_t character,
                                                              bool include_declaration) {
  if (auto r = OpenFileOnDemand(ctx, path); !r) return base::Fail(r.error());
  auto raw =
      conn_->Request(ctx, "textDocument/references",
                     base::Json{{"textDocument", TextDocument(PathToURI(AbsolutePath(path)))},
                                {"position", PositionJson(line, character)},
                                {"context", {{"includeDeclaration", include_declaration}}}});
  if (!raw) return base::Fail(Wrapped("references request failed", raw.error()));
  std::vector<Location> out;
  // A null result is a valid answer meaning no references, so it gives an empty list and not an
  // error.
  if (raw->is_null()) return out;
  if (!raw->is_array())
    return base::Fail(Wrapped("references request failed", base::Error("result is not a list")));
  for (const auto& e : *raw) {
    auto l = DecodeLocation(e);
    // One entry that cannot be decoded fails the whole request, so the caller does not take a
    // shortened list for the full one.
    if (!l) return base::Fail(Wrapped("references request failed", l.error()));
    out.push_back(std::move(*l));
  }
  return out;
}

base::Result<DocumentSymbolsResult> Client::RequestDocumentSymbols(const base::Context& ctx,
                                                                   const std::string& path) {
  if (auto r = OpenFileOnDemand(ctx, path); !r) return base::Fail(r.error());
  auto raw =
      conn_->Request(ctx, "textDocument/documentSymbol",
                     base::Json{{"textDocument", TextDocument(PathToURI(AbsolutePath(path)))}});
  if (!raw) return base::Fail(Wrapped("document symbols request failed", raw.error()));
  return NormalizeDocumentSymbolResult(*raw);
}

// Names no document, so nothing is opened first; the answer rests on what the server knows
// already.
base::Result<WorkspaceSymbolsResult> Client::RequestWorkspaceSymbols(const base::Context& ctx,
                                                                     const std::string& query) {
  auto raw = conn_->Request(ctx, "workspace/symbol", base::Json{{"query", query}});
  if (!raw) return base::Fail(Wrapped("workspace symbols request failed", raw.error()));
  return NormalizeWorkspaceSymbolResult(*raw);
}

// Returns the edit and applies nothing: the files stay as they are until the caller acts on it. A
// null result becomes an empty edit, while one that cannot be parsed is an error.
base::Result<WorkspaceEdit> Client::RequestRename(const base::Context& ctx, const std::string& path,
                                                  uint32_t line, uint32_t character,
                                                  const std::string& new_name) {
  if (auto r = OpenFileOnDemand(ctx, path); !r) return base::Fail(r.error());
  auto raw =
      conn_->Request(ctx, "textDocument/rename",
                     base::Json{{"textDocument", TextDocument(PathToURI(AbsolutePath(path)))},
                                {"position", PositionJson(line, character)},
                                {"newName", new_name}});
  if (!raw) return base::Fail(Wrapped("rename request failed", raw.error()));
  if (raw->is_null()) return WorkspaceEdit{};
  auto edit = ParseWorkspaceEdit(*raw);
  if (!edit) return base::Fail(Wrapped("rename request failed", edit.error()));
  return edit;
}

}  // namespace vorlan::lsp
