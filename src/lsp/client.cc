/*
 * Starts a language server, shakes hands with it, answers the requests it sends back and stops it.
 * New launches the process, opens the connection and registers the handlers; Initialize then
 * trades capabilities, and the client counts as running only once that has succeeded. Handlers
 * fill shared tables: registrations under caps_mu_, diagnostics and progress under
 * diagnostics_mu_, whose condition variable wakes waiters. Edits the server asks for pass a path
 * check before they are applied. Close tells the server about open files, asks for shutdown, sends
 * exit and closes the connection, killing a server that leaves shutdown unanswered.
 */
#include "lsp/client.h"

#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <utility>

#include "base/gostr.h"
#include "base/utf8.h"
#include "langmap/langmap.h"
#include "lsp/roots.h"

namespace vorlan::lsp {

namespace {

using namespace std::chrono_literals;

// Bounds only the wait for the shutdown answer, since closing the connection afterwards has its
// own grace.
constexpr auto kShutdownWait = 2s;
// With a look every 500 ms, 30 s allows for about 60 looks.
constexpr auto kReadyLimit = 30s;
constexpr auto kReadyTick = 500ms;
// Of a server's work-done progress, at most this many tokens are followed
// and this much of a title is kept: the server's text is not trusted to be
// small.
constexpr size_t kMaxProgressTokens = 256;
constexpr size_t kMaxProgressTitle = 200;

// The limit counts bytes, not characters; a title of exactly 200 bytes passes unchanged.
std::string ProgressTitle(std::string title) {
  if (title.size() > kMaxProgressTitle)
    title = std::string(base::TruncateUTF8(title, kMaxProgressTitle));
  return title;
}

// Says which bytes PathToURI leaves as they are. The slash is kept so that separators survive,
// while a percent sign is escaped so that one in a file name is not read as the start of an
// escape. The ranges are spelled out, so the locale plays no part.
bool KeepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// If the working directory cannot be read, a relative path is only cleaned and stays relative.
std::string AbsoluteClean(std::string_view path) {
  std::string p(path);
  if (!base::PathIsAbs(p)) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) p = base::PathJoin({cwd.string(), p});
  }
  return base::PathClean(p);
}

// Both arguments must be cleaned already. The slash added to the folder keeps "/work/app2/x" out
// of "/work/app"; the root is the exception, because "//" would be the prefix of no cleaned path.
bool LexicallyInside(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path == folder) return true;
  const std::string prefix = folder == "/" ? "/" : folder + "/";
  return path.rfind(prefix, 0) == 0;
}

// The real location of path: links of its longest existing prefix resolved,
// the rest appended.
std::string RealLocation(const std::string& path) {
  // Say /ws/link points to /data and /ws/link/new does not exist. For /ws/link/new/a.c the first
  // two tries fail and move "a.c" and then "new" into tail; /ws/link resolves, and the result is
  // /data/new/a.c. This gives a file that is yet to be created a real location too.
  std::string head = path, tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      return tail.empty() ? std::string(buf) : base::PathJoin({buf, tail});
    }
    std::string parent = base::PathDir(head);
    // A directory that is its own parent ends the climb; nothing could be resolved, so the path is
    // returned as it came.
    if (parent == head) return path;
    tail = tail.empty() ? base::PathBase(head) : base::PathJoin({base::PathBase(head), tail});
    head = parent;
  }
}

}  // namespace

std::string PathToURI(std::string_view path) {
  const std::string abs = AbsoluteClean(path);
  std::string out = "file://";
  // Bytes of a UTF-8 name are escaped one by one. They must be unsigned here: as negative chars
  // they would not format as two hex digits.
  for (unsigned char c : abs) {
    if (KeepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The path has to lie inside the same folder twice, as written and with links resolved. With
// /ws/out linking to /etc, /ws/out/x looks inside /ws but really is /etc/x, so it is refused. The
// folder is resolved as well, or a workspace that is itself reached through a link would refuse
// all its files.
bool PathInsideFolders(const std::string& path, const std::vector<std::string>& folders) {
  const std::string lexical = AbsoluteClean(path);
  const std::string real = RealLocation(lexical);
  for (const auto& f : folders) {
    // An empty entry would otherwise be resolved against the working directory and let paths there
    // through.
    if (f.empty()) continue;
    const std::string folder = AbsoluteClean(f);
    if (LexicallyInside(lexical, folder) && LexicallyInside(real, RealLocation(folder)))
      return true;
  }
  return false;
}

// Gives one answer per item in the order asked, because the server pairs them by position; an
// unknown section therefore yields null rather than being left out. With options {"a": 1}, the
// sections "a", "b" and none give 1, null and the whole options object. A section is looked up as
// one top-level key, so dots in it are not followed.
base::Json ConfigurationForItems(const base::Json& options, const base::Json& items) {
  base::Json out = base::Json::array();
  const bool have = options.is_object() && !options.empty();
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    std::string section;
    if (item.is_object() && item.contains("section") && item["section"].is_string()) {
      section = base::TrimSpace(item["section"].get<std::string>());
    }
    if (section.empty()) {
      out.push_back(have ? options : base::Json());
      continue;
    }
    auto it = have ? options.find(section) : options.end();
    out.push_back(have && it != options.end() ? *it : base::Json());
  }
  return out;
}

// What is offered here decides what the server may send. applyEdit, configuration,
// workDoneProgress and refreshSupport each invite requests that RegisterHandlers answers, so an
// offer and its handler have to be changed together.
base::Json MakeClientCapabilities() {
  return {
      {"textDocument",
       {
           {"synchronization",
            {{"dynamicRegistration", true},
             {"willSave", true},
             {"willSaveWaitUntil", true},
             {"didSave", true}}},
           {"definition", {{"dynamicRegistration", true}, {"linkSupport", true}}},
           {"rename", {{"dynamicRegistration", true}, {"prepareSupport", true}}},
           {"references", {{"dynamicRegistration", true}}},
           {"documentSymbol",
            {{"dynamicRegistration", true}, {"hierarchicalDocumentSymbolSupport", true}}},
           {"publishDiagnostics", {{"relatedInformation", true}, {"versionSupport", true}}},
           // Pulled diagnostics are the server's answer for the text it has
           // (pyright answers once it has analysed it, where its first
           // publication may be an empty one sent before).
           {"diagnostic", {{"dynamicRegistration", true}, {"relatedDocumentSupport", false}}},
       }},
      {"workspace",
       {
           {"applyEdit", true},
           {"configuration", true},
           {"workspaceFolders", true},
           {"workspaceEdit",
            {{"documentChanges", true},
             {"resourceOperations", base::Json::array({"create", "rename", "delete"})}}},
           {"symbol", {{"dynamicRegistration", true}}},
           {"diagnostics", {{"refreshSupport", true}}},
       }},
      {"window", {{"workDoneProgress", true}}},
  };
}

// The context passed in plays no part: the server outlives the call that started it and runs under
// a context of its own. A blank root_path means the work directory, and a relative one is resolved
// against the process's current directory, not against work_dir.
base::Result<std::unique_ptr<Client>> Client::New(const base::Context& ctx, std::string name,
                                                  std::string work_dir, std::string root_path,
                                                  Config config, Options options) {
  (void)ctx;
  if (work_dir.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) {
      auto e = base::Error::FromErrno(ec.value(), "getwd");
      return base::Fail(
          base::Error::Wrapped("failed to determine working directory: " + e.Message(), e));
    }
    work_dir = cwd.string();
  }
  std::string root = work_dir;
  if (!base::TrimSpace(root_path).empty()) {
    root = base::PathIsAbs(root_path) ? base::PathClean(root_path) : AbsoluteClean(root_path);
  }
  std::unique_ptr<Client> c(new Client());
  c->name_ = std::move(name);
  c->root_uri_ = PathToURI(root);
  c->work_dir_ = work_dir;
  c->workspace_folders_.push_back({c->root_uri_, base::PathBase(root)});
  // The root stays first in the list; the work directory joins it only when the two strings
  // differ.
  if (work_dir != root)
    c->workspace_folders_.push_back({PathToURI(work_dir), base::PathBase(work_dir)});
  c->config_ = std::move(config);
  c->logger_ = options.logger ? options.logger : DefaultLogger();
  c->edit_check_ = std::move(options.edit_check);

  ClientConfig cc;
  cc.Command = c->config_.Command;
  cc.Args = c->config_.Args;
  // A Go server is started in the root, any other in the work directory. The root URI sent in the
  // handshake does not depend on this choice.
  cc.WorkDir = IsGoLSP(c->name_, c->config_.Command) && !root.empty() ? root : work_dir;
  cc.RootURI = c->root_uri_;
  cc.Settings = c->config_.Options;
  cc.InitOptions = c->config_.InitOptions;
  // An empty map still means "present": the inherited environment plus nothing.
  cc.Environment = c->config_.Env;
  cc.TransportType = c->config_.Transport;
  cc.PortPattern = c->config_.PortPattern;
  cc.PortTimeout = ParseDurationOr(c->config_.PortTimeout, base::Duration(0));

  // Derived from the background context, so the end of a caller's context does not take the server
  // down; Close cancels it.
  auto [own_ctx, cancel] = base::WithCancel(base::Context::Background());
  c->ctx_ = own_ctx;
  c->cancel_ = cancel;
  auto started = StartServerProcess(c->ctx_, cc, c->logger_);
  if (!started) {
    cancel();
    return base::Fail(started.error());
  }
  c->pid_ = started->pid;
  c->conn_ = Connection::Open(c->ctx_, std::move(started->stream), c->logger_);
  // Done before the handshake, since a server may send requests as soon as it has answered
  // initialize. The handlers capture the object's address, which stays the same when the returned
  // unique_ptr is moved.
  c->RegisterHandlers();
  return c;
}

// A client whose start failed has no connection and nothing to close. After an explicit Close this
// runs it a second time, where shutdown_ keeps the shutdown request from being repeated.
Client::~Client() {
  if (conn_) (void)Close(base::Context::Background());
}

bool Client::IsGo() const { return IsGoLSP(name_, config_.Command); }

// A check given in the options replaces the folder rule altogether. Without one, the current
// workspace folders and the work directory count, and a folder whose URI does not convert to a
// path is passed over.
bool Client::EditAllowed(const std::string& path) const {
  if (edit_check_) return edit_check_(path);
  std::vector<std::string> folders;
  for (const auto& f : WorkspaceFolders()) {
    if (auto p = FileURIToPath(f.uri)) folders.push_back(*p);
  }
  folders.push_back(work_dir_);
  return PathInsideFolders(path, folders);
}

// The handlers hold a bare pointer to this client, so none may run once it is gone. What the
// server sends is checked for shape before use, and malformed params get an error or are ignored.
void Client::RegisterHandlers() {
  conn_->OnRequest(
      "workspace/applyEdit",
      [this](const base::Context&, const base::Json& params) -> base::Result<base::Json> {
        if (!params.is_object() || !params.contains("edit"))
          return base::Fail("invalid applyEdit params: missing edit");
        auto edit = ParseWorkspaceEdit(params["edit"]);
        if (!edit) return base::Fail(edit.error());
        auto applied =
            ApplyWorkspaceEdit(*edit, [this](const std::string& p) { return EditAllowed(p); });
        // An edit that was understood but could not be applied is a normal answer with a reason;
        // only a malformed request gets an error.
        if (applied) return base::Json{{"applied", true}};
        return base::Json{{"applied", false}, {"failureReason", applied.error().Message()}};
      });
  conn_->OnRequest(
      "workspace/configuration",
      [this](const base::Context&, const base::Json& params) -> base::Result<base::Json> {
        // Missing items count as an empty list and give an empty answer, while items of another
        // type are an error.
        if (!params.is_object() || (params.contains("items") && !params["items"].is_array())) {
          return base::Fail("invalid configuration params");
        }
        return ConfigurationForItems(
            config_.Options, params.contains("items") ? params["items"] : base::Json::array());
      });
  // Registrations are answered and kept by id (the pull diagnostics a
  // server may register after the handshake; pyright registers the method
  // again under new ids and then drops the old ones). A waiter for
  // publications is woken, as the pull may now be there.
  auto note_registrations = [this](bool add, const base::Json& params) {
    // The second key really is spelled this way in the protocol, so correcting it would make every
    // removal go unseen.
    const char* key = add ? "registrations" : "unregisterations";
    if (!params.is_object() || !params.contains(key) || !(params[key].is_array())) return;
    {
      std::lock_guard lock(caps_mu_);
      for (const auto& r : params[key]) {
        if (!r.is_object() || !r.contains("method") || !r["method"].is_string()) continue;
        const std::string method = r["method"].get<std::string>();
        // An entry without an id goes by its method name, both when added and when dropped. Keying
        // by id lets one method be held twice: after adding ids 1 and 2 for it, dropping 1 leaves
        // it registered through 2.
        const std::string id =
            r.contains("id") && r["id"].is_string() ? r["id"].get<std::string>() : method;
        if (add) {
          registrations_[id] = method;
        } else {
          registrations_.erase(id);
        }
      }
    }
    { std::unique_lock lock(diagnostics_mu_); }
    // The table changed under caps_mu_, but a waiter sleeps on diagnostics_mu_. Taking that lock
    // for a moment just before this call lets a waiter that is between its check and its sleep get
    // to sleep first, so the wake-up is not missed.
    diagnostics_cv_.notify_all();
  };
  conn_->OnRequest("client/registerCapability",
                   [note_registrations](const base::Context&, const base::Json& params) {
                     note_registrations(true, params);
                     return base::Result<base::Json>(nullptr);
                   });
  conn_->OnRequest("client/unregisterCapability",
                   [note_registrations](const base::Context&, const base::Json& params) {
                     note_registrations(false, params);
                     return base::Result<base::Json>(nullptr);
                   });
  // Servers built on Node's protocol library treat an error answer to these
  // as an unhandled rejection and exit (pyright does, about a second after
  // the handshake). The client pulls afresh for every request, so a refresh
  // asks nothing more of it.
  conn_->OnRequest("workspace/diagnostic/refresh", [](const base::Context&, const base::Json&) {
    return base::Result<base::Json>(nullptr);
  });
  // Nobody is there to pick one of a message's actions: null is "no action
  // chosen", which every server must accept. The message itself is logged.
  conn_->OnRequest("window/showMessageRequest",
                   [this](const base::Context&, const base::Json& params) {
                     std::string text;
                     if (params.is_object() && params.contains("message") &&
                         params["message"].is_string()) {
                       text = params["message"].get<std::string>();
                       if (text.size() > 500) text.resize(500);
                     }
                     logger_->Log(LogLevel::Info, "server message request answered with no action",
                                  {{"server", name_}, {"message", text}});
                     return base::Result<base::Json>(nullptr);
                   });
  conn_->OnRequest(
      "window/workDoneProgress/create",
      [this](const base::Context&, const base::Json& params) -> base::Result<base::Json> {
        if (!params.is_object() || !params.contains("token"))
          return base::Fail("invalid workDoneProgress/create params: missing token");
        {
          std::unique_lock lock(diagnostics_mu_);
          const base::Json& token = params["token"];
          // At the limit the request is still answered, but the token is not followed. try_emplace
          // leaves a known token alone, so a repeated create does not reset work that has begun.
          // Keys are the token's JSON text, which keeps the number 1 and the string "1" apart.
          if (progress_.size() < kMaxProgressTokens) {
            progress_.try_emplace(
                base::DumpJSON(token),
                WorkDone{false, false,
                         ProgressTitle(token.is_string() ? token.get<std::string>()
                                                         : base::DumpJSON(token))});
          }
        }
        diagnostics_cv_.notify_all();
        return base::Json(nullptr);
      });
  conn_->OnNotification("$/progress", [this](const base::Context&, const base::Json& params) {
    if (!params.is_object() || !params.contains("token") || !params.contains("value")) return;
    NoteProgress(params["token"], params["value"]);
  });
  conn_->OnNotification("textDocument/publishDiagnostics",
                        [this](const base::Context&, const base::Json& params) {
                          auto p = DecodePublishDiagnostics(params);
                          if (!p) {
                            logger_->Log(LogLevel::Debug, "failed to parse publishDiagnostics",
                                         {{"error", p.error().Message()}});
                            return;
                          }
                          // Servers escape URIs in their own ways; the cache is keyed as the
                          // client spells a path's URI.
                          std::string key = p->uri;
                          if (auto path = FileURIToPath(p->uri)) key = PathToURI(*path);
                          // A server that versions its answers clears a closed document's
                          // with an empty unversioned one (clangd): no answer for a text,
                          // least of all for the same document opened again meanwhile.
                          if (p->version) {
                            // Once one versioned publication has been seen, this stays set for the
                            // client's life. From then on an empty unversioned one is dropped,
                            // while an unversioned one with entries is still stored.
                            versioned_publisher_.store(true);
                          } else if (versioned_publisher_.load() && p->diagnostics.empty()) {
                            return;
                          }
                          {
                            // The entry and its number are written under one lock, so a waiter
                            // sees them together. The number grows with each stored publication
                            // and tells a new answer from an old one even when their contents are
                            // equal.
                            std::unique_lock lock(diagnostics_mu_);
                            diagnostics_[key] = CachedDiagnostics{std::move(*p), ++publish_seq_};
                            ever_published_.store(true);
                          }
                          diagnostics_cv_.notify_all();
                        });
}

// Follows a token from begin to end, and ignores values without a string kind. Waiters are woken
// after the lock is released, so they do not wake only to block on it.
void Client::NoteProgress(const base::Json& token, const base::Json& value) {
  if (!value.is_object() || !value.contains("kind") || !value["kind"].is_string()) return;
  const std::string kind = value["kind"].get<std::string>();
  const std::string key = base::DumpJSON(token);
  {
    std::unique_lock lock(diagnostics_mu_);
    if (kind == "begin") {
      // A server may begin without creating the token first.
      if (progress_.count(key) == 0 && progress_.size() >= kMaxProgressTokens) return;
      // Either finds the token made by a create request or adds it now. Beginning again under a
      // known token clears given_up and replaces the title, so the token is treated as new work.
      auto& w = progress_[key];
      w.begun = true;
      w.given_up = false;
      w.title = value.contains("title") && value["title"].is_string()
                    ? value["title"].get<std::string>()
                    : "";
      if (w.title.empty()) w.title = token.is_string() ? token.get<std::string>() : key;
      w.title = ProgressTitle(std::move(w.title));
    } else if (kind == "end") {
      // Erasing frees a place under the token limit; an end for an unknown token changes nothing.
      progress_.erase(key);
    } else {
      return;  // a report changes nothing that is waited for
    }
  }
  diagnostics_cv_.notify_all();
}

// Tokens that were created but have not begun are left out, so a server that only reserves a token
// does not look busy.
std::vector<std::string> Client::WorkInProgress() const {
  std::shared_lock lock(diagnostics_mu_);
  std::vector<std::string> out;
  for (const auto& [key, w] : progress_) {
    if (w.begun) out.push_back(w.title);
  }
  return out;
}

base::Result<void> Client::Initialize(const base::Context& ctx) {
  // The flag is set as the very last step below, so IsRunning stays false during the whole
  // handshake and after a failed one.
  if (initialized_.load()) return base::Fail("client already initialized");
  base::Json folders = base::Json::array();
  for (const auto& f : WorkspaceFolders()) folders.push_back({{"uri", f.uri}, {"name", f.name}});
  if (folders.empty() && !root_uri_.empty()) {
    folders.push_back({{"uri", root_uri_}, {"name", base::PathBase(work_dir_)}});
  }
  std::string root_path = root_uri_.rfind("file://", 0) == 0 ? root_uri_.substr(7) : root_uri_;
  base::Json params = {
      {"processId", static_cast<int64_t>(::getpid())},
      {"clientInfo", {{"name", "vorlan-cli"}, {"version", "0.0.0"}}},
      {"locale", "en-us"},
      {"rootPath", root_path},
      {"rootUri", root_uri_},
      {"capabilities", MakeClientCapabilities()},
      {"workspaceFolders", folders},
      {"initializationOptions", config_.InitOptions.is_null() || config_.InitOptions.empty()
                                    ? base::Json()
                                    : config_.InitOptions},
      {"trace", "off"},
  };
  auto result = conn_->Request(ctx, "initialize", params);
  if (!result)
    return base::Fail(base::Error::Wrapped("initialize request failed: " + result.error().Message(),
                                           result.error()));
  // A result without capabilities is accepted and stored as an empty object; capabilities of any
  // other type fail the handshake.
  if (!result->is_object() ||
      (result->contains("capabilities") && !(*result)["capabilities"].is_object())) {
    return base::Fail("initialize request failed: the result is not an InitializeResult");
  }
  {
    std::lock_guard lock(caps_mu_);
    capabilities_ =
        result->contains("capabilities") ? (*result)["capabilities"] : base::Json::object();
  }
  // The protocol has the client send this only after the initialize answer and before its other
  // messages, so the settings below have to follow it.
  if (auto n = conn_->Notify("initialized", base::Json::object()); !n) {
    return base::Fail(
        base::Error::Wrapped("initialized notification failed: " + n.error().Message(), n.error()));
  }
  if (config_.Options.is_object() && !config_.Options.empty()) {
    (void)conn_->Notify("workspace/didChangeConfiguration",
                        base::Json{{"settings", config_.Options}});
  }
  initialized_.store(true);
  return base::Ok();
}

// Turns false as soon as Close sets shutdown_, before the server has really gone.
bool Client::IsRunning() const {
  return conn_ && !conn_->Closed() && initialized_.load() && !shutdown_.load();
}

// Only watches for the handshake to finish and does not start it, so Initialize must be run
// elsewhere. It sleeps before the first look, so even a ready server costs one tick. The end of
// the caller's context stops the wait with the same timeout error.
base::Result<void> Client::WaitForServerReady(const base::Context& ctx) {
  auto [deadline, cancel] = base::WithTimeout(ctx, kReadyLimit);
  for (;;) {
    if (!base::SleepFor(deadline, kReadyTick)) {
      cancel();
      return base::Fail("timeout waiting for LSP server");
    }
    if (IsRunning()) {
      cancel();
      return base::Ok();
    }
  }
}

base::Result<void> Client::Close(const base::Context& ctx) {
  {
    // Failures to send are ignored, because the connection may be dead already and the rest of the
    // close must still happen. Clearing the list keeps a second Close from announcing the files
    // again.
    std::lock_guard lock(open_files_mu_);
    for (const auto& [uri, info] : open_files_) {
      (void)conn_->Notify("textDocument/didClose", base::Json{{"textDocument", {{"uri", uri}}}});
    }
    open_files_.clear();
  }
  // The exchange lets one caller alone through, so shutdown is requested once even when two closes
  // overlap.
  if (!shutdown_.exchange(true)) {
    // A server that never answers must not hold its caller: the wait is
    // bounded, and the closer kills what does not exit.
    auto [wait, cancel] = base::WithTimeout(ctx, kShutdownWait);
    auto answered = conn_->Request(wait, "shutdown");
    cancel();
    // A server that ignored shutdown will ignore exit too: it is killed now
    // rather than after the closer's grace, so stopping it costs the wait
    // above and no more. The child is ours and not yet reaped, so the pid
    // still names it.
    if (!answered && pid_ > 0 && ::kill(pid_, SIGKILL) == 0) killed_ = true;
  }
  (void)conn_->Notify("exit");
  // Comes after the shutdown exchange and exit, as it ends the context that the process and the
  // connection were started under.
  if (cancel_) cancel_();
  auto closed = conn_->Close();
  // The kill is how this close ended the server, not a failure of it.
  if (!closed && killed_) return base::Ok();
  return closed;
}

// An empty list of file types means the server takes every file.
bool Client::HandlesFile(const std::string& path) const {
  if (config_.FileTypes.empty()) return true;
  for (const auto& ft : config_.FileTypes) {
    if (langmap::MatchFileTypeToPath(ft, path)) return true;
  }
  return false;
}

// Returns a copy made under the lock, so callers can loop over it without holding the lock.
std::vector<WorkspaceFolder> Client::WorkspaceFolders() const {
  std::lock_guard lock(workspace_mu_);
  return workspace_folders_;
}

ClientStatus Client::Status() const {
  ClientStatus s;
  s.Name = name_;
  s.Command = config_.Command;
  s.WorkDir = work_dir_;
  s.RootURI = root_uri_;
  // There are just two outcomes here: a client that is still starting or already closed is
  // reported as an error too.
  s.State = IsRunning() ? StateReady : StateError;
  for (const auto& f : WorkspaceFolders()) {
    if (auto p = FileURIToPath(f.uri)) s.WorkspaceFolders.push_back(*p);
  }
  if (IsGo()) {
    std::string folder;
    if (auto p = FileURIToPath(root_uri_)) folder = *p;
    // Falls back to the work directory when the root URI does not convert to a path.
    if (folder.empty()) folder = work_dir_;
    if (!folder.empty()) {
      s.GoEnv = std::map<std::string, std::string>{{"GOMOD", GoEnvPath(folder, "GOMOD")},
                                                   {"GOWORK", GoEnvPath(folder, "GOWORK")}};
    }
  }
  return s;
}

}  // namespace vorlan::lsp
