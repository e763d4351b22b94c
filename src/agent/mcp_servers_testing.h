// Test access to the MCP servers' start-up state and reconnect hook. Only
// tests include this.
#pragma once

#include <mutex>

#include "agent/mcp_servers.h"

namespace vorlan::agent {

struct MCPServersTestAccess {
  static bool startupStarted(const MCPServers& m) {
    std::lock_guard lock(m.startup_->mu);
    return m.startup_->started;
  }
  static bool startupDone(const MCPServers& m) {
    std::lock_guard lock(m.startup_->mu);
    return m.startup_->done;
  }
  static bool reconnectSet(MCPServers& m) {
    std::lock_guard lock(m.reconnectMu_);
    return static_cast<bool>(m.reconnect_);
  }
  static void triggerReconnect(MCPServers& m) { m.triggerReconnect(); }
};

}  // namespace vorlan::agent
