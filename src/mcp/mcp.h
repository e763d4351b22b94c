// The MCP tool family: one model-facing tool per tool of each connected MCP
// server, named with the prefix "mcp_".
//
// NewTool gives the ClientTool of client_tool.h, which connects the servers
// of the table it is reloaded with. ScriptedTool connects nothing: it offers
// the definitions it is given, stores each server table it is reloaded with,
// and can be told to fail or to hold a reload until released, so the
// agent's start-up and reload paths can be exercised without servers.
//
// Where things are: OAuth (oauth.h; discovery in oauth_discovery.cc, the
// tokens in oauth_tokens.cc, the browser sign-in in oauth_flow.cc and
// oauth_callback.cc), model-facing names, schemas and results (names.h),
// the HTTP layers of the streamable and SSE transports (httplayers.h), the
// MCP log (mcplog.h), the protocol client itself (mcp/client), and the
// conformance suite's driver (conformance/, docs/testing.md).
//
// Threads: every member is safe from any thread; a reload may run on the
// agent's start-up task while the turn loop lists definitions.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/mcp.h"
#include "tools/capabilities.h"
#include "tools/tool.h"

namespace vorlan::mcp {

// The status of one configured or connected server. ToJson writes the keys
// in this order, leaving out what is empty: "server", "transport",
// "connected", "reloading", "error", "needs_auth", "pid",
// "started_at", "tool_names", "env", "headers", "command", "args", "url",
// "oauth_status", "renamed_tools". A record of a server that is connected
// but no longer configured has only "server", "connected", "reloading",
// "pid", "started_at" and "tool_names".
struct ServerStatus {
  std::string Name;
  bool Configured = true;
  std::string Transport;  // transportString of the configured transport
  bool Enabled = false;  // not written: the configuration's "disabled" inverted
  bool Connected = false;
  bool Reloading = false;
  std::string Error;
  bool NeedsAuth = false;
  int Pid = 0;
  std::optional<base::TimePoint> StartedAt;  // none: never connected
  std::vector<std::string> ToolNames;        // sorted; empty writes null
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> Headers;
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
  std::string OAuthStatus;
  // The server's tool name -> the model-facing name it got instead of its
  // plain one (too long, or taken by another tool).
  std::map<std::string, std::string> RenamedTools;

  base::OrderedJson ToJson() const;
};

// How a configured transport is shown: trimmed and lower-cased, "" as
// "command", "sse", "streamable" and "streamable-http" as "http".
std::string transportString(const std::string& transport);

class Tool : public tools::ClosableTool {
 public:
  // Refreshes stored OAuth tokens of enabled servers that expired or are
  // about to; the errors joined.
  virtual base::Result<void> RefreshExpiredOAuthTokens(const base::Context& ctx,
                                                       const config::MCPServerMap& servers) = 0;
  // Closes every server, keeps the new table, connects the enabled servers
  // in parallel and waits for them all.
  virtual base::Result<void> Reload(const base::Context& ctx, const config::MCPServerMap& servers) = 0;
  // One record per configured or connected server, sorted by name.
  virtual std::vector<ServerStatus> Status() = 0;
};

class ScriptedTool final : public Tool {
 public:
  // One call as the tool saw it.
  struct Call {
    std::string op;  // "refresh" or "reload"
    std::optional<base::TimePoint> deadline;
    std::vector<std::string> servers;  // the table's names
  };

  std::vector<tools::ToolDefinition> Definitions() override;
  base::Result<tools::Json> Exec(const std::string& name, tools::Json args) override;
  bool Has(const std::string& name) override;
  void Close() override;

  base::Result<void> RefreshExpiredOAuthTokens(const base::Context& ctx,
                                               const config::MCPServerMap& servers) override;
  base::Result<void> Reload(const base::Context& ctx, const config::MCPServerMap& servers) override;
  std::vector<ServerStatus> Status() override;

  // ---- scripting ----
  // The definitions offered once a reload has completed.
  void SetDefinitionsAfterReload(std::vector<tools::ToolDefinition> defs);
  void SetDefinitions(std::vector<tools::ToolDefinition> defs);
  void FailRefresh(std::optional<base::Error> err);
  void FailReload(std::optional<base::Error> err);
  // While held, Reload waits (until released or its context ends).
  void HoldReloads();
  void ReleaseReloads();

  std::vector<Call> Calls() const;
  // Blocks until n calls were seen or the timeout passed; true when seen.
  bool WaitForCalls(size_t n, base::Duration timeout) const;
  // Blocks until a reload is waiting on the hold.
  bool WaitForHeldReload(base::Duration timeout) const;
  int Closes() const;

 private:
  void record(Call call);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<tools::ToolDefinition> defs_;
  std::optional<std::vector<tools::ToolDefinition>> defsAfterReload_;
  config::MCPServerMap servers_;
  std::optional<base::Error> refreshErr_;
  std::optional<base::Error> reloadErr_;
  bool hold_ = false;
  int heldReloads_ = 0;
  std::vector<Call> calls_;
  int closes_ = 0;
};

std::shared_ptr<Tool> NewTool();

}  // namespace vorlan::mcp
