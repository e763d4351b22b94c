/*
 * Keeps a set of configured MCP servers connected and offers their tools as one tool set. Reload
 * connects the servers in parallel, one Entry each; an entry holds the session, the tools and the
 * last error, and the definitions are rebuilt from the connected entries. A call by tool name goes
 * through nameIndex_ to its server and session, with a token refresh or a sign-in and reconnect
 * where needed. mu_ guards the shared tables but is not held during network work. generation_ lets
 * a connect that finishes late see that a newer Reload or Close has overtaken it.
 */
#include "mcp/client_tool.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/child_env.h"
#include "base/gostr.h"
#include "base/look_path.h"
#include "mcp/mcplog.h"
#include "mcp/oauth.h"

namespace vorlan::mcp {
namespace {

// The casts matter: isspace is undefined for negative char values, which bytes above 127 can be. A
// string of blanks only gives an empty one.
std::string trimWS(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string lowerTrim(const std::string& s) {
  std::string out = trimWS(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

enum class Kind { kStdio, kHTTP, kUnsupported };

// An empty transport means stdio. "sse" and the streamable names share one kind, because
// connectHTTP tries both protocols itself.
Kind transportKind(const std::string& t) {
  std::string v = lowerTrim(t);
  if (v.empty() || v == "stdio" || v == "command") return Kind::kStdio;
  if (v == "http" || v == "sse" || v == "streamable" || v == "streamable-http") return Kind::kHTTP;
  return Kind::kUnsupported;
}

// Follows symbolic links, so a dangling link counts as missing. isDir is written only on success.
bool exists(const std::string& path, bool* isDir = nullptr) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (isDir) *isDir = S_ISDIR(st.st_mode);
  return true;
}

// An unset or empty HOME falls back to the password database; an empty result means no home is
// known.
std::string userHome() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// An entry without "=" is returned whole, since substr accepts npos as the length.
std::string envName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The challenge of an answer that refused the request (401 or 403).
std::optional<OAuthChallenge> refusalOf(const base::Error& err) {
  // Depends on the HTTP failure still being attached to the error as its detail; the message text
  // alone yields no challenge.
  const auto* failure = err.Detail<client::HTTPFailure>();
  if (failure == nullptr || (failure->status != 401 && failure->status != 403)) return std::nullopt;
  return ParseOAuthChallenge(failure->wwwAuthenticate);
}

}  // namespace

OAuthHooks::~OAuthHooks() = default;

// The name shown in a status, not the one used to connect: " SSE " gives "http", an empty string
// gives "command", and an unknown value comes back trimmed and in lower case.
std::string transportString(const std::string& transport) {
  std::string v = lowerTrim(transport);
  if (v.empty()) return "command";
  if (v == "sse" || v == "streamable" || v == "streamable-http") return "http";
  return v;
}

// An unconfigured server gets a short form without transport, error or settings. In both forms
// tool_names is null rather than an empty list, and a server that never connected shows year 1 as
// its start time.
base::OrderedJson ServerStatus::ToJson() const {
  base::OrderedJson j;
  j["server"] = Name;
  auto toolNames = [&] {
    if (ToolNames.empty()) return base::OrderedJson(nullptr);
    return base::OrderedJson(ToolNames);
  };
  auto started = [&] {
    return StartedAt ? base::FormatRFC3339Nano(*StartedAt, false) : std::string("0001-01-01T00:00:00Z");
  };
  if (!Configured) {
    j["connected"] = Connected;
    if (Reloading) j["reloading"] = true;
    if (Pid != 0) j["pid"] = Pid;
    j["started_at"] = started();
    j["tool_names"] = toolNames();
    return j;
  }
  j["transport"] = Transport;
  j["connected"] = Connected;
  if (Reloading) j["reloading"] = true;
  if (!Error.empty()) j["error"] = Error;
  if (NeedsAuth) j["needs_auth"] = true;
  if (Pid != 0) j["pid"] = Pid;
  j["started_at"] = started();
  j["tool_names"] = toolNames();
  if (!Env.empty()) j["env"] = Env;
  if (!Headers.empty()) j["headers"] = Headers;
  if (!Command.empty()) j["command"] = Command;
  if (!Args.empty()) j["args"] = Args;
  if (!URL.empty()) j["url"] = URL;
  if (!OAuthStatus.empty()) j["oauth_status"] = OAuthStatus;
  if (!RenamedTools.empty()) j["renamed_tools"] = RenamedTools;
  return j;
}

// The order is the search order: system folders first, then those under the home folder, then
// NVM_DIR. The folders need not exist.
std::vector<std::string> extraSearchDirs() {
  std::vector<std::string> dirs = {"/usr/local/bin", "/opt/homebrew/bin", "/opt/homebrew/sbin"};
  std::string home = userHome();
  if (!home.empty()) {
    for (const char* sub : {".local/bin", ".nvm/current/bin", ".volta/bin",
                            ".local/share/fnm/aliases/default/installation/bin", "n/bin", ".bun/bin", ".deno/bin",
                            ".cargo/bin"}) {
      dirs.push_back(home + "/" + sub);
    }
  }
  const char* nvm = std::getenv("NVM_DIR");
  if (nvm && *nvm) dirs.push_back(std::string(nvm) + "/current/bin");
  return dirs;
}

// An absolute path is taken as it is. Otherwise the normal PATH wins over the extra folders, and a
// name found in neither is returned unchanged, which leaves the failure to the start of the child.
std::string resolveCommand(const std::string& command, const std::vector<std::string>& extra) {
  if (!command.empty() && command[0] == '/') return command;
  if (auto hit = base::LookPath(command)) return *hit;
  std::string folders;
  for (const auto& dir : extra) folders += (folders.empty() ? "" : ":") + dir;
  if (auto hit = base::LookPathIn(command, folders)) return *hit;
  return command;
}

// Builds the child's environment in two steps: extra folders are appended to PATH, then the
// configured variables replace entries of the same name. A configured PATH therefore discards the
// extended one.
std::vector<std::string> buildExpandedEnv(const std::map<std::string, std::string>& env,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> out = base::ChildEnvironment();
  std::string path;
  auto pathIt = std::find_if(out.begin(), out.end(), [](const std::string& e) { return e.rfind("PATH=", 0) == 0; });
  if (pathIt != out.end()) path = pathIt->substr(5);
  std::vector<std::string> add;
  for (const auto& d : extra) {
    if (exists(d) && path.find(d) == std::string::npos &&
        std::find(add.begin(), add.end(), d) == add.end()) {
      add.push_back(d);
    }
  }
  if (!add.empty()) {
    std::string joined;
    for (const auto& d : add) joined += (joined.empty() ? "" : ":") + d;
    // Appended, so programs on the inherited PATH keep priority: "/usr/bin" with an existing
    // "/usr/local/bin" becomes "/usr/bin:/usr/local/bin".
    std::string value = path.empty() ? joined : path + ":" + joined;
    if (pathIt != out.end()) {
      *pathIt = "PATH=" + value;
    } else {
      out.push_back("PATH=" + value);
    }
  }
  for (const auto& [k, v] : env) {
    // The old entry is removed first, so each configured name occurs once in the result.
    out.erase(std::remove_if(out.begin(), out.end(), [&](const std::string& e) { return envName(e) == k; }),
              out.end());
    out.push_back(k + "=" + v);
  }
  return out;
}

ClientTool::ClientTool() : ClientTool(Options{}) {}

// Fills in the hooks and search folders here, so the other methods can dereference both without a
// check.
ClientTool::ClientTool(Options options) : opts_(std::move(options)) {
  if (!opts_.oauth) opts_.oauth = NewOAuthHooks();
  if (!opts_.searchDirs) opts_.searchDirs = extraSearchDirs();
}

ClientTool::~ClientTool() { Close(); }

// Call this without mu_. Closing a session joins its handlers, and a handler in refreshServerTools
// may be waiting for mu_; holding it here would deadlock. Entries that failed to connect have no
// session or child.
void ClientTool::closeEntries(std::vector<std::shared_ptr<Entry>> entries) {
  // Closing a session kills its child (SIGKILL to the group, then reaped).
  for (auto& e : entries) {
    if (e->session) e->session->Close();
    if (e->child) e->child->Kill();
  }
}

// Falls back to the background context when none was set or the set one has ended, so an ended
// context does not fail later calls.
base::Context ClientTool::context() const {
  std::shared_lock lock(mu_);
  if (hasCtx_ && !ctx_.IsDone()) return ctx_;
  return base::Context::Background();
}

void ClientTool::SetContext(base::Context ctx) {
  std::unique_lock lock(mu_);
  ctx_ = std::move(ctx);
  hasCtx_ = true;
}

std::vector<tools::ToolDefinition> ClientTool::Definitions() {
  std::shared_lock lock(mu_);
  return definitions_;
}

bool ClientTool::Has(const std::string& name) {
  std::shared_lock lock(mu_);
  return nameIndex_.count(name) > 0;
}

void ClientTool::Close() {
  std::vector<std::shared_ptr<Entry>> old;
  {
    std::unique_lock lock(mu_);
    // Makes any connect still in flight stale, so its result is closed instead of being put back
    // into the emptied tables.
    ++generation_;
    for (auto& [n, e] : servers_) old.push_back(e);
    servers_.clear();
    serversCfg_.clear();
    definitions_.clear();
    nameIndex_.clear();
    renamed_.clear();
  }
  // The tables are emptied under the lock, the sessions closed after it; see closeEntries.
  closeEntries(std::move(old));
}

base::Result<void> ClientTool::RefreshExpiredOAuthTokens(const base::Context& ctx,
                                                         const config::MCPServerMap& servers) {
  return opts_.oauth->RefreshExpired(ctx, servers);
}

// The caller holds mu_ exclusively. The three tables come from one build and are replaced
// together, so a name in definitions_ agrees with nameIndex_. Servers that are not connected or
// have no tools are left out.
void ClientTool::rebuildDefinitionsLocked() {
  std::vector<ServerTools> all;
  for (const auto& [name, e] : servers_) {
    if (!e->connected || e->tools.empty()) continue;
    ServerTools st;
    st.server = name;
    for (const auto& [tn, t] : e->tools) st.tools.push_back(t);
    all.push_back(std::move(st));
  }
  auto built = buildDefinitions(std::move(all));
  definitions_ = std::move(built.definitions);
  nameIndex_ = std::move(built.index);
  renamed_ = std::move(built.renamed);
}

// Drops the existing connections and connects the enabled servers anew, one thread each. It
// returns when all have finished, and a server's failure is found in its entry's lastError, not in
// the result.
base::Result<void> ClientTool::Reload(const base::Context& ctx, const config::MCPServerMap& servers) {
  std::vector<std::shared_ptr<Entry>> old;
  uint64_t gen;
  {
    std::unique_lock lock(mu_);
    reloading_ = true;
    gen = ++generation_;
    for (auto& [n, e] : servers_) old.push_back(e);
    servers_.clear();
    definitions_.clear();
    nameIndex_.clear();
    renamed_.clear();
    serversCfg_ = servers;
  }
  closeEntries(std::move(old));
  std::vector<std::thread> tasks;
  for (const auto& [name, cfg] : servers) {
    if (cfg.Disabled) continue;
    // ctx is captured by reference, which holds because the threads are joined before this
    // returns. name and cfg are copied.
    tasks.emplace_back([this, &ctx, gen, name = name, cfg = cfg] {
      auto entry = connectServer(ctx, name, cfg);
      bool stale = false;
      {
        std::unique_lock lock(mu_);
        if (generation_ == gen) {
          servers_[name] = entry;
          // Rebuilt after each server, so the tools of a quick server can be used while a slow one
          // is still connecting.
          rebuildDefinitionsLocked();
        } else {
          stale = true;
        }
      }
      // An overtaken entry is in no table, so nobody else would close its session or child.
      if (stale) closeEntries({entry});
    });
  }
  for (auto& t : tasks) t.join();
  {
    std::unique_lock lock(mu_);
    // Only the latest Reload clears the flag; an overtaken one leaves it to its successor.
    if (generation_ == gen) reloading_ = false;
  }
  return base::Ok();
}

client::Session::Options ClientTool::sessionOptions(const std::shared_ptr<Entry>& entry) {
  client::Session::Options o;
  // The entry owns the session and the session owns this callback, so a shared pointer here would
  // keep both alive for good.
  std::weak_ptr<Entry> weak = entry;
  // Sessions are closed before the tool set goes away, and closing joins
  // this handler, so it may use this.
  o.tools_changed = [this, weak] { refreshServerTools(weak); };
  return o;
}

// Lists the tools without mu_ and takes it only to swap in the result. On failure the entry keeps
// the tools it had.
base::Result<void> ClientTool::populateToolsFor(Entry& e, const std::shared_ptr<client::Session>& session) {
  auto [ctx, cancel] = base::WithTimeout(context(), opts_.listTimeout);
  auto listed = session->ListTools(ctx);
  cancel();
  if (!listed) return base::Fail(listed.error());
  std::map<std::string, client::ToolInfo> tools;
  for (auto& t : *listed) {
    if (trimWS(t.name).empty()) continue;
    // If a server lists a name twice, the later one wins.
    tools[t.name] = std::move(t);
  }
  std::unique_lock lock(mu_);
  e.tools = std::move(tools);
  return base::Ok();
}

// Runs on a session's handler thread. A notice is ignored while its entry is not in servers_,
// either because it is still connecting or because a reconnect has replaced it.
void ClientTool::refreshServerTools(const std::weak_ptr<Entry>& weak) {
  auto entry = weak.lock();
  if (!entry) return;
  std::shared_ptr<client::Session> session;
  {
    std::shared_lock lock(mu_);
    auto it = servers_.find(entry->name);
    if (it == servers_.end() || it->second != entry || !entry->session) return;
    session = entry->session;
  }
  auto r = populateToolsFor(*entry, session);
  std::unique_lock lock(mu_);
  if (!r) {
    entry->lastError = r.error().Message();
    return;
  }
  // Checked again, because the entry may have been replaced while the listing ran without the
  // lock.
  auto it = servers_.find(entry->name);
  if (it != servers_.end() && it->second == entry) rebuildDefinitionsLocked();
}

// The first sign-in needs a challenge and a way to open the URL. A second is allowed only if the
// token lacks scope, and a third never, which bounds the loop in connectServer.
bool ClientTool::maySignIn(const std::optional<OAuthChallenge>& challenge, int signIns) const {
  if (!opts_.openSignInURL || !challenge) return false;
  if (signIns == 0) return true;
  return signIns == 1 && challenge->Error == "insufficient_scope";
}

base::Result<void> ClientTool::signIn(const base::Context& ctx, const std::string& name,
                                      const config::MCPServerConfig& cfg,
                                      const std::optional<OAuthChallenge>& challenge) {
  mcpLog("server {}: signing in{}", base::GoQuote(name),
         challenge && !challenge->Scope.empty() ? " for scope " + base::GoQuote(challenge->Scope) : "");
  auto r = opts_.oauth->SignIn(ctx, name, cfg, challenge, opts_.openSignInURL);
  if (!r) mcpLog("server {}: sign-in failed: {}", base::GoQuote(name), r.error().Message());
  return r;
}

std::shared_ptr<ClientTool::Entry> ClientTool::connectServer(const base::Context& ctx, const std::string& name,
                                                             const config::MCPServerConfig& cfg, bool maySignInAgain) {
  auto e = connectOnce(ctx, name, cfg);
  // A challenge may come from the connect or from the tool listing after it. In the second case
  // the session is open, so the entry is closed before the next try.
  for (int signIns = 0; maySignInAgain && maySignIn(e->challenge, signIns); ++signIns) {
    auto signedIn = signIn(ctx, name, cfg, e->challenge);
    if (!signedIn) {
      e->lastError = "sign-in failed: " + signedIn.error().Message();
      break;
    }
    closeEntries({e});
    e = connectOnce(ctx, name, cfg);
  }
  return e;
}

// Always returns an entry; a failure is recorded in it, so Status can show why the server is not
// connected.
std::shared_ptr<ClientTool::Entry> ClientTool::connectOnce(const base::Context& ctx, const std::string& name,
                                                           const config::MCPServerConfig& cfg) {
  auto [bounded, cancel] = base::WithTimeout(ctx, opts_.connectTimeout);
  auto e = std::make_shared<Entry>();
  e->name = name;
  e->cfg = cfg;
  std::string normalized = lowerTrim(cfg.Transport);
  if (normalized.empty()) normalized = "stdio";
  mcpLog("connecting server {}: transport={}", base::GoQuote(name), normalized);
  switch (transportKind(cfg.Transport)) {
    case Kind::kUnsupported:
      e->lastError = "unsupported transport: " + cfg.Transport;
      mcpLog("server {}: unsupported transport {}", base::GoQuote(name), base::GoQuote(cfg.Transport));
      break;
    case Kind::kHTTP:
      // The HTTP path also gets the unbounded ctx, because its OAuth probe runs after a failed
      // connect that may have used up the bounded time.
      connectHTTP(ctx, bounded, *e, e);
      break;
    case Kind::kStdio:
      connectStdio(bounded, *e, e);
      break;
  }
  cancel();
  return e;
}

// Tries the streamable transport, then SSE. If both fail, it decides whether the cause is missing
// authentication, which sets needsAuth, or an ordinary connect error.
void ClientTool::connectHTTP(const base::Context& ctx, const base::Context& bounded, Entry& e,
                             const std::shared_ptr<Entry>& self) {
  const std::string& name = e.name;
  if (trimWS(e.cfg.URL).empty()) {
    e.lastError = "missing URL for HTTP transport";
    return;
  }
  auto capture = std::make_shared<HandshakeCapture>();
  auto oauth = opts_.oauth;
  BearerWrapper bearer = [oauth, name, cfg = e.cfg](std::shared_ptr<ht::Transport> next) {
    return oauth->BearerLayer(std::move(next), name, cfg);
  };
  auto client = BuildMCPHTTPClient(name, capture, true, e.cfg, bearer, opts_.httpBase);
  if (!client) {
    e.lastError = "server is disabled";
    return;
  }
  auto so = sessionOptions(self);
  auto session = client::Session::Connect(bounded, client::NewStreamableConnection(e.cfg.URL, client->transport), so);
  if (!session) {
    int code = capture->lastStatusCode();
    // After a refusal SSE is not tried: its result would replace the error that carries the
    // challenge.
    if (code != 401 && code != 403) {
      session = client::Session::Connect(bounded, client::NewSSEConnection(e.cfg.URL, client->transport), so);
    }
  }
  if (!session) {
    const base::Error& err = session.error();
    capture->flush(name, "connect", err);
    e.challenge = refusalOf(err);
    std::string lower = lowerTrim(err.Message());
    // Judged by the message text, so it also catches failures without an HTTP status attached,
    // which refusalOf cannot recognise.
    bool authFailure = lower.find("401") != std::string::npos || lower.find("unauthorized") != std::string::npos ||
                       lower.find("invalid api key") != std::string::npos ||
                       lower.find("invalid_token") != std::string::npos;
    bool stored = oauth->HasStoredAccessToken(name);
    // The stored token was refused, so it is deleted; otherwise the next connect would present it
    // again.
    if (authFailure && stored) {
      mcpLog("server {}: connect failed with auth error and stale tokens — clearing and requiring re-login",
             base::GoQuote(name));
      oauth->DeleteStoredTokens(name);
      e.needsAuth = true;
      e.lastError = "authentication required";
      return;
    }
    // The probe is meant for servers with neither OAuth settings nor a stored token, where the
    // need for a login is not yet known. It has its own limit of 5 seconds.
    if (!e.cfg.OAuth && !stored) {
      mcpLog("server {}: connect failed, checking if OAuth is required", base::GoQuote(name));
      auto [probeCtx, cancelProbe] = base::WithTimeout(ctx, std::chrono::seconds(5));
      bool required = oauth->ServerRequiresOAuth(probeCtx, e.cfg.URL);
      cancelProbe();
      if (required) {
        e.needsAuth = true;
        e.lastError = "authentication required";
        mcpLog("server {}: OAuth required — needs browser login", base::GoQuote(name));
        return;
      }
    }
    e.lastError = formatHTTPConnectError(e.cfg.URL, err);
    mcpLog("server {}: HTTP connect failed: {}", base::GoQuote(name), err.Message());
    return;
  }
  e.session = std::shared_ptr<client::Session>(std::move(*session));
  // Stays true even if the listing below fails; rebuildDefinitionsLocked then skips the entry
  // because it has no tools.
  e.connected = true;
  e.startedAt = std::chrono::system_clock::now();
  mcpLog("server {}: HTTP connected successfully", base::GoQuote(name));
  if (auto r = populateToolsFor(e, e.session); !r) {
    e.lastError = r.error().Message();
    capture->flush(name, "list tools", r.error());
    mcpLog("server {}: list tools failed: {}", base::GoQuote(name), r.error().Message());
    // The assignment is intended: it stores the challenge for connectServer, which may sign in and
    // connect again.
    if ((e.challenge = refusalOf(r.error()))) e.needsAuth = true;
  } else {
    capture->disable();
    mcpLog("server {}: discovered {} tools", base::GoQuote(name), e.tools.size());
  }
}

// Starts the command as a child and speaks to it over the connection. The child is kept apart from
// the session, so that its standard error can explain a failed start.
void ClientTool::connectStdio(const base::Context& bounded, Entry& e, const std::shared_ptr<Entry>& self) {
  const std::string& name = e.name;
  if (trimWS(e.cfg.Command).empty()) {
    e.lastError = "missing command";
    return;
  }
  std::string resolved = resolveCommand(e.cfg.Command, *opts_.searchDirs);
  mcpLog("server {}: resolved command {} -> {}", base::GoQuote(name), base::GoQuote(e.cfg.Command),
         base::GoQuote(resolved));
  client::ChildProcess::Spec spec;
  spec.program = resolved;
  spec.args = e.cfg.Args;
  spec.env = buildExpandedEnv(e.cfg.Env, *opts_.searchDirs);
  std::shared_ptr<client::ChildProcess> child;
  // child is filled through the callback and stays null if that was not reached, hence the null
  // checks below. The reference is to a local, so the callback must not run after this method
  // returns.
  auto conn = client::NewCommandConnection(spec, [&child](std::shared_ptr<client::ChildProcess> c) { child = c; });
  auto session = client::Session::Connect(bounded, std::move(conn), sessionOptions(self));
  if (!session) {
    std::string text = session.error().Message();
    std::string err = child ? child->Stderr() : "";
    if (!trimWS(err).empty()) {
      std::string cut = trimWS(err);
      // The error text gets at most 500 bytes of the output and three dots; the log gets all of
      // it.
      if (cut.size() > 500) cut = cut.substr(0, 500) + "...";
      text = fmt::format("{} (stderr: {})", text, cut);
      mcpLog("server {}: stderr output:\n{}", base::GoQuote(name), err);
    }
    e.lastError = text;
    mcpLog("server {}: stdio connect failed: {}", base::GoQuote(name), text);
    return;
  }
  e.session = std::shared_ptr<client::Session>(std::move(*session));
  e.child = child;
  e.connected = true;
  e.pid = child ? child->pid() : 0;
  e.startedAt = std::chrono::system_clock::now();
  mcpLog("server {}: stdio connected (pid={})", base::GoQuote(name), e.pid);
  if (auto r = populateToolsFor(e, e.session); !r) {
    e.lastError = r.error().Message();
    mcpLog("server {}: list tools failed: {}", base::GoQuote(name), r.error().Message());
  } else {
    mcpLog("server {}: discovered {} tools", base::GoQuote(name), e.tools.size());
  }
}

// Replaces one server's entry, or does nothing if the name is unknown. The old entry stays in the
// table until the new one is ready, so a call in between meets a closed session. maySignInAgain
// false keeps connectServer from signing in.
void ClientTool::reconnectServer(const std::string& name, bool maySignInAgain) {
  std::shared_ptr<Entry> old;
  config::MCPServerConfig cfg;
  uint64_t gen;
  {
    std::unique_lock lock(mu_);
    auto it = servers_.find(name);
    if (it == servers_.end()) return;
    old = it->second;
    cfg = old->cfg;
    gen = generation_;
  }
  closeEntries({old});
  auto fresh = connectServer(context(), name, cfg, maySignInAgain);
  bool stale = false;
  {
    std::unique_lock lock(mu_);
    if (generation_ == gen) {
      servers_[name] = fresh;
      rebuildDefinitionsLocked();
    } else {
      stale = true;
    }
  }
  // A Reload or Close came in between, so the new entry must not enter the tables.
  if (stale) closeEntries({fresh});
}

base::Result<tools::Json> ClientTool::Exec(const std::string& name, tools::Json args) {
  // Without a call id progressSink returns an empty function, so no progress events are sent.
  return execCall(name, std::move(args), "");
}

base::Result<tools::Json> ClientTool::ExecWithMetadata(const std::string& name, tools::Json args,
                                                       tools::ExecMetadata metadata) {
  return execCall(name, std::move(args), metadata.ToolCallID);
}

void ClientTool::SetStreamCallback(tools::StreamCallback callback) {
  std::lock_guard lock(streamMu_);
  stream_ = std::move(callback);
}

// Numbers lose trailing zeros: 2.50 becomes "2.5" and 3.00 becomes "3". Progress 2.5 of 10 with
// the message "copying" gives "copying (2.5/10)"; without a positive total the part after the
// slash is left out.
static std::string formatProgress(const client::Progress& p) {
  auto number = [](double v) {
    std::string s = fmt::format("{:.2f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  };
  std::string count = p.total > 0 ? number(p.progress) + "/" + number(p.total) : number(p.progress);
  return p.message.empty() ? count : fmt::format("{} ({})", p.message, count);
}

// Copies the callback, so a running call keeps its own when SetStreamCallback installs another.
// The returned function is called on the session's reader.
std::function<void(const client::Progress&)> ClientTool::progressSink(const std::string& callID) {
  tools::StreamCallback stream;
  {
    std::lock_guard lock(streamMu_);
    stream = stream_;
  }
  if (!stream || callID.empty()) return {};
  return [stream, callID](const client::Progress& p) {
    tools::ToolStreamEvent ev;
    ev.Type = tools::kStreamEventToolProgress;
    ev.ToolCallID = callID;
    ev.ToolProgress = formatProgress(p);
    stream(ev);
  };
}

// Looks the tool up, refreshes the token if due, then calls. Lookups copy what they need under mu_
// and release it, since a reconnect takes it exclusively.
base::Result<tools::Json> ClientTool::execCall(const std::string& name, tools::Json args, const std::string& callID) {
  MCPTarget target;
  std::shared_ptr<Entry> entry;
  config::MCPServerConfig cfg;
  {
    std::shared_lock lock(mu_);
    auto it = nameIndex_.find(name);
    if (it == nameIndex_.end()) return base::Fail("unknown MCP tool: {}", name);
    target = it->second;
    auto s = servers_.find(target.server);
    if (s != servers_.end()) {
      entry = s->second;
      cfg = entry->cfg;
    }
  }
  if (!entry || !entry->session) return base::Fail("unknown MCP tool: {}", name);
  if (!cfg.Disabled) {
    auto [rctx, cancel] = base::WithTimeout(context(), std::chrono::seconds(15));
    bool refreshed = opts_.oauth->MaybeRefresh(rctx, target.server, cfg);
    cancel();
    if (refreshed) reconnectServer(target.server);
  }
  std::shared_ptr<client::Session> session;
  {
    std::shared_lock lock(mu_);
    // Read again, because the refresh may have replaced the entry and closed the session found
    // above.
    auto s = servers_.find(target.server);
    if (s != servers_.end()) session = s->second->session;
  }
  if (!session) return base::Fail("MCP server {} not connected after token refresh", target.server);
  // The model may have seen renamed arguments; the server gets its own names back. Null arguments
  // become an empty object.
  Json serverArgs = reverseMapArgs(args.is_null() ? Json::object() : args, target.aliases);
  auto call = [&](const std::shared_ptr<client::Session>& on) {
    auto [cctx, cancel] = base::WithTimeout(context(), opts_.callTimeout);
    auto r = on->CallTool(cctx, target.tool, serverArgs, progressSink(callID));
    cancel();
    return r;
  };
  auto result = call(session);
  // A refusal of this call (a step-up to a larger scope, say) gets one
  // sign-in and one more try.
  if (!result) {
    if (auto challenge = refusalOf(result.error()); maySignIn(challenge, 0)) {
      if (auto signedIn = signIn(context(), target.server, cfg, challenge); signedIn) {
        // The sign-in was this call's one: the reconnect makes no other.
        reconnectServer(target.server, false);
        // The lock ends with this block, before the second call, which takes mu_ again through
        // context().
        std::shared_lock lock(mu_);
        auto s = servers_.find(target.server);
        session = s != servers_.end() ? s->second->session : nullptr;
      } else {
        // With no session the retry is skipped, and the caller gets the original refusal.
        session = nullptr;
      }
      if (session) result = call(session);
    }
  }
  if (!result) return base::Fail(result.error());
  return convertCallToolResult(target.server, target.tool, &*result);
}

// Takes configured servers first, including disabled ones and those without an entry yet, then
// entries missing from the configuration. The whole result is built under one lock, so it shows a
// single state.
std::vector<ServerStatus> ClientTool::Status() {
  std::shared_lock lock(mu_);
  std::vector<ServerStatus> out;
  auto fillEntry = [&](ServerStatus& s, const Entry& e) {
    s.Connected = e.connected;
    s.NeedsAuth = e.needsAuth;
    s.Error = e.lastError;
    s.Pid = e.pid;
    s.StartedAt = e.startedAt;
    for (const auto& [n, t] : e.tools) s.ToolNames.push_back(n);
    auto r = renamed_.find(e.name);
    if (r != renamed_.end()) s.RenamedTools = r->second;
  };
  for (const auto& [name, cfg] : serversCfg_) {
    ServerStatus s;
    s.Name = name;
    s.Transport = transportString(cfg.Transport);
    s.Enabled = !cfg.Disabled;
    s.Reloading = reloading_;
    s.Env = cfg.Env;
    s.Headers = cfg.Headers;
    s.Command = cfg.Command;
    s.Args = cfg.Args;
    s.URL = cfg.URL;
    s.OAuthStatus = opts_.oauth->OAuthStatus(name, cfg);
    auto it = servers_.find(name);
    if (it != servers_.end()) fillEntry(s, *it->second);
    out.push_back(std::move(s));
  }
  for (const auto& [name, e] : servers_) {
    if (serversCfg_.count(name)) continue;
    ServerStatus s;
    s.Name = name;
    s.Configured = false;
    s.Reloading = reloading_;
    fillEntry(s, *e);
    s.Error.clear();
    s.RenamedTools.clear();
    out.push_back(std::move(s));
  }
  // The two passes above are each ordered by name, but their concatenation is not.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

std::shared_ptr<Tool> NewTool() { return std::make_shared<ClientTool>(); }

}  // namespace vorlan::mcp
