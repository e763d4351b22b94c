// The run event loop (event_loop.cc): one relay task per runtime hands
// every event of its runner to the window ("agent:event"), to the mobile
// link and to the attention notices, and ends each run with its snapshot
// and "agent:finished"; a flushed block of tool calls gets its label from
// the runner on a task of its own (tool_blocks.cc).
//
// Threads and locks: the relay and label tasks run on the application's
// task group. A runtime's streamMu hands a run started while the relay
// still finishes the previous one to the same relay task (see
// event_loop.cc), so every run gets one relay and follows the previous
// agent:finished. No lock of this part is held while an event goes out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task_group.h"
#include "desktop/app/app_outlets.h"
#include "desktop/app/desktop_state.h"
#include "desktop/bridge/desktop_event.h"

namespace vorlan::desktop::app {

struct toolCallRecord;
struct toolBlockSummaryStore;

// The payload of "agent:finished".
struct agentFinishedEvent {
  std::string ThreadID;
  std::string WorkspaceID;  // omitted when empty
  std::string Error;        // omitted when empty: the run ended normally
  base::OrderedJson ToJSON() const;
};

struct RunEventLoopHost {
  base::TaskGroup& tasks;
  AppOutlets outlets;
  // Each event as the window got it, for the mobile link and the
  // attention notices; and the end of a run for the notices.
  std::function<void(const std::shared_ptr<threadRuntime>&, const bridge::DesktopEvent&)>
      publishToPhoneLink;
  std::function<void(const bridge::DesktopEvent&)> attentionEvent;
  std::function<void(const std::string& thread_id, const std::string& error)> attentionRunFinished;
  // Saves the runtime's conversation once a run has ended; its mark.
  std::function<std::optional<windowMark>(const std::shared_ptr<threadRuntime>&)> persistSnapshot;
  // One line of the split-pane trace.
  std::function<void(const std::string& line)> splitPaneLog;
};

class RunEventLoop {
 public:
  explicit RunEventLoop(RunEventLoopHost host) : host_(std::move(host)) {}

  // Starts the runtime's relay task unless one runs (then the run is handed
  // to it); nothing for an absent runtime or runner.
  void startEventLoop(const std::shared_ptr<threadRuntime>& rt);
  // One run: every event to the window, then the snapshot and
  // "agent:finished".
  void relayOneRun(const std::shared_ptr<threadRuntime>& rt);
  // One flushed tool block's label; run on a task of its own, never fails
  // (every failure is logged and drops the label).
  void generateToolBlockSummary(const std::shared_ptr<threadRuntime>& rt,
                                const std::string& block_id, std::vector<toolCallRecord> records,
                                const std::shared_ptr<toolBlockSummaryStore>& store);
  // How long a tool-block summary call may take; set before runs start.
  base::Duration toolBlockSummaryLimit = std::chrono::seconds(15);

 private:
  void pane(const std::string& line) const;

  RunEventLoopHost host_;
};

}  // namespace vorlan::desktop::app
