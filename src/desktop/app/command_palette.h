// The window's command palette (command_palette.cc): the entries for the
// current state (the fixed ones, one per model option and one per recent
// thread) and the running of a chosen one, which either names the window's
// own action or is done here through the parts of a thread's run.
//
// Locks: none of its own; the desktop state's lock is held for the
// look-ups only, never while a part or a runner is called.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/app/desktop_state.h"
#include "desktop/records/desktop_ops.h"

namespace vorlan::desktop::app {

class ModelOptions;
class ThreadList;
class ThreadRunSettings;
class ThreadRuntimes;
class TerminalPage;

struct CommandPaletteHost {
  DesktopState& state;
  ModelOptions& models;
  ThreadList& threads;
  ThreadRunSettings& runSettings;
  ThreadRuntimes& runtimes;
  TerminalPage& terminal;
  // The run settings the window shows (WindowBootstrap::State).
  std::function<AppState()> appState;
};

class CommandPalette {
 public:
  explicit CommandPalette(CommandPaletteHost host) : host_(std::move(host)) {}

  base::Result<std::vector<DesktopCommandSpec>> ListDesktopCommands();
  base::Result<DesktopCommandResult> ExecuteDesktopCommand(const std::string& command_id,
                                                           const std::string& argument);

 private:
  // Whether the active thread's runner has a run going.
  bool activeThreadRunning();

  const CommandPaletteHost host_;
};

}  // namespace vorlan::desktop::app
