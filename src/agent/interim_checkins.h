// The interim check-ins of a swarm agent: while it waits for a tool batch
// that started several background sub-agents, completions (after a 2 s
// debounce) and nudges may open a hidden check-in turn, at most three per
// wait, in which the model can start more sub-agents or message running
// ones, and nothing else. Out of swarm mode the wait opens none.
//
// Ownership: each Agent holds one, reached by the tool executor's host as
// the wait of such a batch (ToolExecutorHost::interimCheckIns). The part
// keeps no state between waits; a check-in is the agent's own turn (its
// window, nudges, tool sets, model access, persistence, the sub-agent
// manager and the swarm node's debug log), so the part holds the Agent and
// is its friend.
//
// Threads: the wait and its check-ins run on the task that owns the turn
// loop and block it; the events come through one queue (interimwait). The
// sub-agents a check-in starts run on tasks that queue owns, each holding
// the agent, and are joined before Wait returns; they touch only the
// executor, the todo list and the bus. The part takes no lock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/tool_batch.h"
#include "agent/window/window_items.h"
#include "base/context.h"
#include "base/error.h"
#include "responses/responses.h"

namespace vorlan::interimwait {
class Events;
}

namespace vorlan::agent {

class Agent;

class InterimCheckins {
 public:
  explicit InterimCheckins(Agent& agent) : agent_(agent) {}
  InterimCheckins(const InterimCheckins&) = delete;
  InterimCheckins& operator=(const InterimCheckins&) = delete;

  // The wait of a batch of several background sub-agents when no interim
  // wait func is set: until wg's workers are done or ctx ends, with the
  // check-ins along the way; every check-in call ends with its output in
  // the window.
  void Wait(const base::Context& ctx, WaitGroup& wg, const std::vector<ToolCall>& batch);

 private:
  // One check-in: the sub-agents it started and whether it ran.
  std::pair<int64_t, bool> runTurn(const base::Context& ctx, WaitGroup& wg, interimwait::Events& events,
                                   const std::vector<std::string>& summaries);
  base::Result<responses::Response> inference(const base::Context& ctx);
  // A start_subagent call of a check-in, with its events on the bus.
  std::string execSubagent(const base::Context& ctx, const ToolCall& call);

  Agent& agent_;
};

}  // namespace vorlan::agent
