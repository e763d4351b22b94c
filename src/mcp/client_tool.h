// ClientTool: the MCP tool set that connects the configured servers over
// stdio, streamable HTTP or legacy SSE, lists their tools, offers them as
// "mcp_" function tools and forwards the model's calls.
//
// Reload closes the running servers and connects the enabled ones of the new
// table in parallel, one thread each, installing each server as it finishes;
// failures stay with their server and show in Status. A server's
// tools/list_changed notification lists its tools again. OAuth comes in
// through OAuthHooks: the bearer layer of stored tokens, stale-token
// deletion and the OAuth probe after a failed connect, the refresh (and
// reconnect) before a call, and ConnectWithBrowserAuth (oauth_connect.cc).
//
// Limits: 30 s for each connect and each listing, 60 s for a call. An HTTP
// server is tried as streamable HTTP, then as legacy SSE unless it refused
// with 401 or 403. A model's call (execCall) refreshes the server's token
// when it is due, maps the arguments back to the server's names and sends
// tools/call through the server's client::Session (mcp/client/session.cc);
// its progress notifications become "tool_progress" stream events, and a
// refusal with a sign-in hook set (openSignInURL, which the scripted
// runner's --mcp-sign-in sets) signs in once from its challenge and tries
// again.
//
// Threads: one reader-writer lock (mu_) over the table, the entries, the
// definitions and the index. Connects, listings and calls run outside it,
// so calls to different servers (and several to one) run at the same time.
// Sessions are closed after the lock is released: closing joins the
// session's notification handlers, which take the lock themselves.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "config/mcp.h"
#include "http/transport/transport.h"
#include "mcp/client/client.h"
#include "mcp/httplayers.h"
#include "mcp/mcp.h"
#include "mcp/names.h"
#include "mcp/oauth.h"

namespace vorlan::mcp {

// Sign-in and stored-token services of the OAuth support. This base says
// "no tokens, no OAuth"; NewOAuthHooks (oauth.h) gives the real ones, which
// a tool set uses unless its options name others.
class OAuthHooks {
 public:
  virtual ~OAuthHooks();
  // The server's stored tokens hold a non-empty access token.
  virtual bool HasStoredAccessToken(const std::string&) { return false; }
  virtual void DeleteStoredTokens(const std::string&) {}
  // The server shows that it wants OAuth.
  virtual bool ServerRequiresOAuth(const base::Context&, const std::string&) { return false; }
  // Refreshes stored tokens that are expired or near expiry; true when new
  // tokens were stored (the server is then reconnected).
  virtual bool MaybeRefresh(const base::Context&, const std::string&, const config::MCPServerConfig&) {
    return false;
  }
  virtual std::string OAuthStatus(const std::string&, const config::MCPServerConfig&) { return ""; }
  // The bearer layer over next for the server's stored tokens; next itself
  // when there are none.
  virtual std::shared_ptr<ht::Transport> BearerLayer(std::shared_ptr<ht::Transport> next, const std::string&,
                                                     const config::MCPServerConfig&) {
    return next;
  }
  virtual base::Result<void> RefreshExpired(const base::Context&, const config::MCPServerMap&) { return base::Ok(); }
  // The browser sign-in (StartOAuthFlow) from the server's challenge, the
  // authorization address handed to open; done once the tokens are stored.
  virtual base::Result<void> SignIn(const base::Context&, const std::string&, const config::MCPServerConfig&,
                                    const std::optional<OAuthChallenge>&,
                                    const std::function<base::Result<void>(const std::string&)>&) {
    return base::Fail("OAuth sign-in is not available");
  }
};

// The folders tried after PATH for a stdio command: /usr/local/bin and the
// Homebrew folders, the user's tool folders under HOME, $NVM_DIR/current/bin.
std::vector<std::string> extraSearchDirs();
// A command as it is started: an absolute one unchanged, else a hit on PATH,
// else the first executable file in the extra folders, else unchanged.
std::string resolveCommand(const std::string& command, const std::vector<std::string>& extra);
// The child's environment: base::ChildEnvironment (no account credentials),
// PATH extended by the extra folders that exist and are not in it yet, then
// the configured variables (replacing inherited ones of the same name).
std::vector<std::string> buildExpandedEnv(const std::map<std::string, std::string>& env,
                                          const std::vector<std::string>& extra);

// A call's notifications/progress reach the window as "tool_progress"
// stream events naming the call (ExecWithMetadata's id).
class ClientTool final : public Tool,
                         public tools::ContextAwareTool,
                         public tools::StreamingTool,
                         public tools::ToolWithMetadata {
 public:
  struct Options {
    base::Duration connectTimeout = std::chrono::seconds(30);
    base::Duration listTimeout = std::chrono::seconds(30);
    base::Duration callTimeout = std::chrono::seconds(60);
    std::shared_ptr<OAuthHooks> oauth;  // null: NewOAuthHooks()
    // The folders tried after PATH; nullopt: extraSearchDirs().
    std::optional<std::vector<std::string>> searchDirs;
    // The transport under the HTTP layers; null: the process's default.
    std::shared_ptr<ht::Transport> httpBase;
    // Set: a server that refuses a request with 401 or 403 is signed in at
    // once (the hooks' SignIn, this opening the authorization address) and
    // the request made again; a 403 "insufficient_scope" after that gets one
    // more sign-in with the larger scope, and then the failure stands.
    // Unset: the server is marked as needing a sign-in, as the desktop
    // shows it.
    std::function<base::Result<void>(const std::string& url)> openSignInURL;
  };

  ClientTool();
  explicit ClientTool(Options options);
  ~ClientTool() override;

  std::vector<tools::ToolDefinition> Definitions() override;
  base::Result<tools::Json> Exec(const std::string& name, tools::Json args) override;
  base::Result<tools::Json> ExecWithMetadata(const std::string& name, tools::Json args,
                                             tools::ExecMetadata metadata) override;
  bool Has(const std::string& name) override;
  void Close() override;
  void SetContext(base::Context ctx) override;
  void SetStreamCallback(tools::StreamCallback callback) override;

  base::Result<void> RefreshExpiredOAuthTokens(const base::Context& ctx,
                                               const config::MCPServerMap& servers) override;
  base::Result<void> Reload(const base::Context& ctx, const config::MCPServerMap& servers) override;
  std::vector<ServerStatus> Status() override;

  // Signs the server in through the browser (StartOAuthFlow; onURL gets the
  // authorization URL, opening it is the caller's business), then connects
  // it over streamable HTTP with the new tokens: up to 4 attempts within
  // 5 minutes, retried after 2, 4 and 6 s while the server still answers as
  // unauthorised. The new entry replaces the server's old one and the
  // definitions are rebuilt at once.
  base::Result<void> ConnectWithBrowserAuth(const base::Context& ctx, const std::string& name,
                                            const config::MCPServerConfig& cfg,
                                            const std::function<void(const std::string&)>& onURL);

 private:
  struct Entry {
    std::string name;
    config::MCPServerConfig cfg;
    std::shared_ptr<client::Session> session;
    std::shared_ptr<client::ChildProcess> child;
    bool connected = false;
    bool needsAuth = false;
    // What the server's 401 or 403 (to the connect or the first listing)
    // asked for; none when it refused nothing.
    std::optional<OAuthChallenge> challenge;
    std::string lastError;
    std::map<std::string, client::ToolInfo> tools;
    int pid = 0;
    std::optional<base::TimePoint> startedAt;
  };

  // maySignInAgain: a refusal may lead to sign-ins (with openSignInURL).
  std::shared_ptr<Entry> connectServer(const base::Context& ctx, const std::string& name,
                                       const config::MCPServerConfig& cfg, bool maySignInAgain = true);
  std::shared_ptr<Entry> connectOnce(const base::Context& ctx, const std::string& name,
                                     const config::MCPServerConfig& cfg);
  // Whether a refusal may lead to one more sign-in after signIns of them.
  bool maySignIn(const std::optional<OAuthChallenge>& challenge, int signIns) const;
  base::Result<tools::Json> execCall(const std::string& name, tools::Json args, const std::string& callID);
  std::function<void(const client::Progress&)> progressSink(const std::string& callID);
  base::Result<void> signIn(const base::Context& ctx, const std::string& name, const config::MCPServerConfig& cfg,
                            const std::optional<OAuthChallenge>& challenge);
  void connectHTTP(const base::Context& ctx, const base::Context& bounded, Entry& e,
                   const std::shared_ptr<Entry>& self);
  void connectStdio(const base::Context& bounded, Entry& e, const std::shared_ptr<Entry>& self);
  client::Session::Options sessionOptions(const std::shared_ptr<Entry>& entry);
  base::Result<void> populateToolsFor(Entry& e, const std::shared_ptr<client::Session>& session);
  void refreshServerTools(const std::weak_ptr<Entry>& entry);
  void reconnectServer(const std::string& name, bool maySignInAgain = true);
  void rebuildDefinitionsLocked();
  base::Context context() const;
  static void closeEntries(std::vector<std::shared_ptr<Entry>> entries);

  base::Result<std::shared_ptr<Entry>> connectAfterOAuth(const base::Context& ctx, const std::string& name,
                                                         const config::MCPServerConfig& cfg,
                                                         const std::string& endpoint);

  Options opts_;
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  base::Context ctx_;
  bool hasCtx_ = false;
  bool reloading_ = false;
  uint64_t generation_ = 0;
  config::MCPServerMap serversCfg_;
  std::map<std::string, std::shared_ptr<Entry>> servers_;
  std::map<std::string, MCPTarget> nameIndex_;
  std::vector<tools::ToolDefinition> definitions_;
  std::map<std::string, std::map<std::string, std::string>> renamed_;

  std::mutex streamMu_;
  tools::StreamCallback stream_;  // guarded by streamMu_; depends only on the agent
};

}  // namespace vorlan::mcp
