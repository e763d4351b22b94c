// The message records the remote runner's deferred actions return: plain
// records, no behaviour. A deferred action is a callable that does its work
// only when invoked and then returns one record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agent/events/stream_event.h"
#include "base/error.h"

namespace vorlan::agent {
struct ReviewResult;  // the review feature's record; a remote runner never has one
}

namespace vorlan::remote {

struct AgentEventMsg {
  std::string AgentID;
  agent::StreamEvent Event;
};

struct AgentFinishedMsg {
  std::string AgentID;
  std::optional<base::Error> Error;
  std::chrono::nanoseconds Duration{0};  // since the run's start
  std::string Reason;                    // never set by the remote runner
};

struct AgentStartedMsg {
  std::string AgentID;
  std::chrono::system_clock::time_point StartTime;
};

struct CompactionCompleteMsg {
  std::optional<base::Error> Error;
};

struct PlanFileCreatedMsg {
  std::string PlanFile;
  std::string PlanContext;
  std::optional<base::Error> Error;
};

struct SquashCheckpointsMsg {
  std::string Title;
  std::optional<base::Error> Error;
};

struct RemoteSessionConnectedMsg {
  std::string AgentID;
  std::optional<base::Error> Error;
};

struct ReviewResultMsg {
  std::shared_ptr<const agent::ReviewResult> Result;  // always none here
  std::optional<base::Error> Err;
  std::string SubagentID;
};

using RemoteMsg = std::variant<AgentEventMsg, AgentFinishedMsg, AgentStartedMsg, CompactionCompleteMsg,
                               PlanFileCreatedMsg, SquashCheckpointsMsg, RemoteSessionConnectedMsg, ReviewResultMsg>;

// A deferred action.
using RemoteCmd = std::function<RemoteMsg()>;

// What the swarm getters report for a remote session: nothing.
struct SwarmSnapshot {};

}  // namespace vorlan::remote
