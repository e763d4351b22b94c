// The terminal panel (terminal_page.cc): each thread runtime's panel shell,
// whose stream id is recorded on the runtime under the desktop state's
// lock; input, output and size of any shell the runners know; and the
// active thread's compaction on request.
//
// Locks: none of its own. The desktop state's lock is held for the
// runtime look-ups and the recorded id only, never while a runner is
// called or a call result goes out.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/app/app_outlets.h"
#include "desktop/app/desktop_state.h"
#include "desktop/records/pages.h"

namespace vorlan::desktop::app {

struct TerminalPageHost {
  DesktopState& state;
  AppOutlets outlets;
  // Makes sure the active thread has a runtime with a runner.
  std::function<base::Result<void>()> ensureRunner;
};

class TerminalPage {
 public:
  explicit TerminalPage(TerminalPageHost host) : host_(std::move(host)) {}

  // The runtime whose panel shell has this (trimmed) stream id, or null.
  std::shared_ptr<threadRuntime> runtimeForTerminalStream(const std::string& stream_id);
  base::Result<void> WriteToTerminal(const std::string& stream_id, std::string_view data);
  base::Result<TerminalSnapshot> ReadFromTerminal(const std::string& stream_id);
  base::Result<void> ResizeTerminal(const std::string& stream_id, int cols, int rows);
  // The id is not recorded: later calls for it go to the current runner.
  base::Result<std::string> StartInteractiveTerminal();
  // The panel's shell of a thread, started on first use and never closed
  // here; both emit their call result.
  base::Result<TerminalToggleResult> ToggleInteractiveTerminal();
  base::Result<TerminalToggleResult> ToggleInteractiveTerminalForThread(
      const std::string& thread_id);
  base::Result<CompactionResult> ForceCompaction();

 private:
  // The runner of the stream's runtime, else the active thread's.
  base::Result<std::shared_ptr<desktopRunner>> terminalRunnerFor(const std::string& stream_id);
  // The active thread's runner, made when missing.
  base::Result<std::shared_ptr<desktopRunner>> currentRunnerAfterEnsure();
  base::Result<TerminalToggleResult> toggleInteractiveTerminalForThread(
      const std::string& thread_id);

  const TerminalPageHost host_;
};

}  // namespace vorlan::desktop::app
