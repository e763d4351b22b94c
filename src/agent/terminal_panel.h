// The window's terminal panel: the user's own shells in the agent's shell
// family, outside any turn. TerminalPanel writes to, reads from, resizes
// and kills the family's sessions, and starts background sessions (a
// command, or an interactive shell) whose output streams onto the agent's
// bus as terminal events.
//
// What it needs of the agent comes at construction (TerminalPanelHost): the
// shell family (null when the agent has none), the bus and the application
// context the events are published under, and a weak holder of the agent:
// a session's output pumps may still run while the agent is being
// released, and publish nothing once it is gone.
//
// Threads: no state and no lock of its own; every member is safe from any
// thread, as the shell family is.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "context/context.h"
#include "tools/capabilities.h"
#include "tools/tool.h"

namespace vorlan::agent {

class EventBus;

struct TerminalPanelHost {
  // The agent's shell family; null: none.
  std::function<ToolPtr()> terminal;
  std::function<std::shared_ptr<EventBus>()> bus;
  std::function<context::AppContextPtr()> appContext;
  // Locks while the agent lives.
  std::function<std::weak_ptr<const void>()> owner;
};

class TerminalPanel {
 public:
  explicit TerminalPanel(TerminalPanelHost host);
  TerminalPanel(const TerminalPanel&) = delete;
  TerminalPanel& operator=(const TerminalPanel&) = delete;

  // Every one fails with "terminal tool not initialized" when the agent has
  // no shell.
  base::Result<void> WriteToTerminal(const std::string& sessionID, const std::string& bytes);
  base::Result<tools::TerminalOutput> ReadFromTerminal(const std::string& sessionID);
  base::Result<void> ResizeTerminal(const std::string& sessionID, int cols, int rows);
  base::Result<void> KillTerminal(const std::string& sessionID);
  // A background session running command; its output streams onto the bus.
  base::Result<std::string> StartTerminalCommand(const std::string& command);
  base::Result<std::string> StartInteractiveTerminal();

  // The terminal events of the family's stream, onto the bus while the
  // agent lives; other events are dropped.
  tools::StreamCallback terminalStreamCallback() const;

 private:
  base::Result<std::string> startBackgroundTerminal(const std::string& command);

  const TerminalPanelHost host_;
};

}  // namespace vorlan::agent
