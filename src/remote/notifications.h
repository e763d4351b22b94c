// The receiving end of the runtime's notifications: the few that answer a
// waiting operation (terminal start and read, plan file, forced compaction,
// diff) go to its one-slot mailbox, the error and finished notifications end
// the run, and every other one becomes the agent::StreamEvent a local run
// would publish, pushed onto the run's event queue.
//
// Payloads are read leniently in the generic form: each field is taken from
// the first of its alternative keys whose value has the field's JSON type
// (a null counts and leaves the field as it is). The routed and named
// payloads decode into their records as JSON decoding does: a value of the
// wrong type, or params that are absent or not an object, fail the decode.
//
// Threads: handleRuntimeNotification runs on the connection's read task, one
// notification at a time. responseHandler::mu guards its fields and is
// taken only to read or change them, never while a record is handed over
// or an event pushed. The conversion functions keep no state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include "agent/events/stream_event.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/event_queue.h"
#include "remote/rpc.h"

namespace vorlan::remote {

struct runtimeWSTerminalStarted {
  std::string terminalId;
  std::string label;
  std::string error;
};

struct runtimeWSTerminalRead {
  std::string terminalId;
  std::string output;
  bool completed = false;
  int64_t exitCode = 0;
  std::string error;
};

struct runtimeWSPlanFileCreated {
  std::string path;
  std::string context;
  std::string error;
};

struct runtimeWSCompactionForced {
  int64_t before = 0;
  int64_t after = 0;
  int64_t beforeTokens = 0;
  int64_t afterTokens = 0;
  std::string error;
};

struct runtimeWSDiffResult {
  std::string diff;
  std::string error;
};

template <typename T>
using slot = std::shared_ptr<mailbox<T>>;

// The run state the runner shares with the notification router, and the
// reply waiters. Every field under mu.
struct responseHandler {
  std::mutex mu;
  std::shared_ptr<eventQueue> queue;  // none before the first start
  bool running = false;
  slot<runtimeWSTerminalStarted> runtimeTerminalStartWait;
  std::map<std::string, slot<runtimeWSTerminalRead>> runtimeTerminalReadWaiter;
  slot<runtimeWSPlanFileCreated> runtimePlanFileWaiter;
  slot<runtimeWSCompactionForced> runtimeCompactionWaiter;
  slot<runtimeWSDiffResult> runtimeDiffWaiter;

  // An error means the payload could not be decoded; nothing was pushed or
  // handed over.
  base::Result<void> handleRuntimeNotification(const runtimeWSNotification& note);
  // Streaming deltas read straight from their frames (delta_frame.h), in
  // arrival order: what handleRuntimeNotification does with each of their
  // notifications, in one push.
  void pushDeltas(std::span<const deltaEvent> deltas);

 private:
  // A notification converted to a stream event onto the run's queue.
  base::Result<void> pushStreamEvent(const runtimeWSNotification& note);
};

struct convertedEvent {
  agent::StreamEvent event;
  bool converted = false;  // false: a method this mapping does not know
};

base::Result<convertedEvent> runtimeEventToStreamEvent(const runtimeWSNotification& note);

// raw is the value under a key, null pointer when the key is absent.
std::optional<agent::TodoItemEvent> decodeRuntimeTodoItemRaw(const base::Json* raw);
std::optional<std::vector<agent::TodoItemEvent>> decodeRuntimeTodoItemsRaw(const base::Json* raw);

}  // namespace vorlan::remote
