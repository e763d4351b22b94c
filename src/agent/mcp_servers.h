// The agent's MCP servers: the MCP tool family, the configuration's server
// table, the background start-up's state, the reload and the status.
//
// MCPServers owns the reference to the MCP family (null until one is built
// or given), the start-up state New's background task reports into, and the
// external coding agent's reconnect hook a reload calls when the MCP tools
// changed. The server table lives in the borrowed configuration; this part
// is the one that replaces it. The Agent holds one and hands it out
// (Agent::MCP()); the family joins the tool lists through the tool sets.
//
// Locks: toolMu_ guards the family's reference and is taken before the tool
// sets' locks, never after; serversMu_ guards the configuration's server
// table between SetServers and Reload (the configuration is borrowed, the
// table replaced whole); reconnectMu_ guards the hook; the start-up state
// has its own. No two are held at once but toolMu_ with the tool sets'.
// A reload may run on the desktop's request task while a turn runs, and
// reloads with none of them held.
//
// Threads: a reload that changed the MCP tools calls the reconnect hook on
// a detached thread of its own, which holds only a copy of the hook. The
// start-up task itself is New's (events/startup_hooks.h).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "mcp/mcp.h"

namespace vorlan::agent {

class ToolSets;
struct MCPServersTestAccess;

class MCPServers {
 public:
  // What the part needs of the rest of the agent.
  struct Host {
    ToolSets& tools;
    // Whether plan mode is on: a family a reload builds then joins only the
    // default list.
    std::function<bool()> inPlanMode;
    // The borrowed configuration (null for none).
    std::function<std::shared_ptr<config::Config>()> config;
    // Builds the family when a reload finds none; null answers mean no MCP.
    std::function<std::shared_ptr<mcp::Tool>()> make;
    // Whether a failed reconnect is logged.
    std::function<bool()> debug;
  };
  using ReconnectFunc = std::function<base::Result<void>(const std::string&)>;

  explicit MCPServers(Host host);
  MCPServers(const MCPServers&) = delete;
  MCPServers& operator=(const MCPServers&) = delete;

  // The family; null when none was built or given.
  std::shared_ptr<mcp::Tool> Tool() const;
  // Sets the reference alone (New's family builder, a child sharing its
  // parent's family); the tool lists are the caller's.
  void SetTool(std::shared_ptr<mcp::Tool> tool);
  // Replaces the family in both tool lists (the old one out, the new one
  // in when missing); a null tool changes nothing.
  void Use(std::shared_ptr<mcp::Tool> tool);

  // Replaces the configuration's server table (empty for nullopt); nothing
  // reconnects until Reload. Nothing without a configuration.
  void SetServers(std::optional<config::MCPServerMap> servers);
  // Builds the family when there is none (and the configuration has its
  // properties), reconnects it to the configured servers and drops the
  // definition cache; loaded "mcp_" names the servers no longer offer are
  // forgotten, and when the names changed the next load_tools turn is told
  // and the external agent reconnected. The family's failure is returned.
  base::Result<void> Reload(const base::Context& ctx);
  // The family's server states; none without a family.
  std::vector<mcp::ServerStatus> Status() const;

  // New's background start-up: marked begun here, and the answer is called
  // once its steps are over.
  std::function<void()> BeginStartup();
  // Waits for that start-up (its servers connected or failed); true at once
  // when none began, false when the limit passed first.
  bool WaitStartup(base::Duration limit) const;

  // Stores (or, given none, clears) the external agent's MCP reconnect.
  void SetReconnect(ReconnectFunc fn);

 private:
  friend struct MCPServersTestAccess;

  struct StartupState {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;  // guarded by mu
    bool done = false;     // guarded by mu
  };

  void triggerReconnect();

  Host host_;
  mutable std::mutex toolMu_;
  std::shared_ptr<mcp::Tool> tool_;  // guarded by toolMu_
  std::mutex serversMu_;
  std::mutex reconnectMu_;
  ReconnectFunc reconnect_;  // guarded by reconnectMu_
  const std::shared_ptr<StartupState> startup_ = std::make_shared<StartupState>();
};

}  // namespace vorlan::agent
