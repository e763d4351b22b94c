/*
 * Passes the user's shell operations to whatever terminal tool the host getter returns, asking for
 * it anew on each call and keeping nothing between calls. Writing, reading and resizing go through
 * the tool's pass-through interface, found by dynamic_cast, while killing and starting are tool
 * commands with JSON arguments. Starting installs the stream callback first and launches the shell
 * second, so output has a route to the bus from the session's beginning.
 */
#include "agent/terminal_panel.h"

#include <utility>

#include "agent/agent_terminal.h"
#include "agent/events/event_bus.h"
#include "agent/events/stream_emit.h"
#include "agent/events/stream_event.h"

namespace vorlan::agent {
namespace {

const base::Error kTerminalNotInitialized("terminal tool not initialized");

}  // namespace

TerminalPanel::TerminalPanel(TerminalPanelHost host) : host_(std::move(host)) {}

base::Result<void> TerminalPanel::WriteToTerminal(const std::string& sessionID, const std::string& bytes) {
  ToolPtr terminalTool = host_.terminal();
  if (!terminalTool) return std::unexpected(kTerminalNotInitialized);
  // The local terminalTool holds the tool while pass, a raw view into the same object, is in use.
  auto* pass = dynamic_cast<tools::TerminalPassThroughTool*>(terminalTool.get());
  if (!pass) return base::Fail("terminal tool has no pass-through");
  return pass->WriteToTerminal(sessionID, bytes);
}

base::Result<tools::TerminalOutput> TerminalPanel::ReadFromTerminal(const std::string& sessionID) {
  ToolPtr terminalTool = host_.terminal();
  if (!terminalTool) return std::unexpected(kTerminalNotInitialized);
  auto* pass = dynamic_cast<tools::TerminalPassThroughTool*>(terminalTool.get());
  if (!pass) return base::Fail("terminal tool has no pass-through");
  return pass->ReadFromTerminal(sessionID);
}

base::Result<void> TerminalPanel::ResizeTerminal(const std::string& sessionID, int cols, int rows) {
  ToolPtr terminalTool = host_.terminal();
  if (!terminalTool) return std::unexpected(kTerminalNotInitialized);
  auto* pass = dynamic_cast<tools::TerminalPassThroughTool*>(terminalTool.get());
  if (!pass) return base::Fail("terminal tool has no pass-through");
  return pass->ResizeTerminal(sessionID, cols, rows);
}

base::Result<void> TerminalPanel::KillTerminal(const std::string& sessionID) {
  ToolPtr terminalTool = host_.terminal();
  if (!terminalTool) return std::unexpected(kTerminalNotInitialized);
  // Only the error of the command is passed on; what it returns on success is dropped.
  auto result = terminalTool->Exec("shell_kill", tools::Json{{"session_id", sessionID}});
  if (!result) return std::unexpected(result.error());
  return base::Ok();
}

tools::StreamCallback TerminalPanel::terminalStreamCallback() const {
  // The terminal tool outlives no agent, but its pumps may still run while
  // the agent is being released: hold it weakly.
  return [weak = host_.owner(), this](const tools::ToolStreamEvent& in) {
    if (!IsTerminalStreamType(in.Type)) return;
    // The lock must succeed before host_ is touched, because the captured this is a raw pointer.
    // It relies on the panel living as long as the object that owner() tracks.
    auto owner = weak.lock();
    if (!owner) return;
    StreamEvent ev = TerminalStreamEvent(in);
    auto bus = host_.bus();
    const context::AppContextPtr app = host_.appContext();
    // The publisher takes raw pointers, so the bus and app locals must stay in scope until this
    // returns.
    emitStreamEvent(StreamPublisher{bus.get(), app.get(), nullptr}, std::move(ev));
  };
}

base::Result<std::string> TerminalPanel::startBackgroundTerminal(const std::string& command) {
  ToolPtr terminalTool = host_.terminal();
  if (!terminalTool) return std::unexpected(kTerminalNotInitialized);
  // A tool without streaming still starts its session; it just gets no callback.
  if (auto* streaming = dynamic_cast<tools::StreamingTool*>(terminalTool.get())) {
    streaming->SetStreamCallback(terminalStreamCallback());
  }
  tools::Json args{{"command", command}, {"run_in_background", true}};
  // The panel's shell belongs to the user, not to the model call that last
  // set the tool's context: it starts on the background context, so a
  // cancelled turn leaves it running.
  auto* family = dynamic_cast<TerminalFamily*>(terminalTool.get());
  auto result = family ? family->terminal()->ExecWithContext(base::Context::Background(), "shell", std::move(args))
                       : terminalTool->Exec("shell", std::move(args));
  if (!result) return std::unexpected(result.error());
  if (!result->is_object()) return base::Fail("unexpected shell result type");
  auto it = result->find("session_id");
  // A start that reports no string session_id still succeeds, with an empty id, so callers must
  // check for that before using it.
  if (it == result->end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

base::Result<std::string> TerminalPanel::StartTerminalCommand(const std::string& command) {
  return startBackgroundTerminal(command);
}

base::Result<std::string> TerminalPanel::StartInteractiveTerminal() {
  // With exec the user's shell replaces the launching process instead of running as its child.
  return startBackgroundTerminal("exec $SHELL -i");
}

}  // namespace vorlan::agent
