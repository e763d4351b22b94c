// The real QA parts behind the agent's seams (agent_qa_dispatch.cc).
#pragma once

#include <memory>

#include "agent/subagent_seam.h"
#include "tools/subagent/manager.h"
#include "tools/tool.h"

namespace vorlan::agent {

class EventBus;

// Runs "qa" sub-agents through manager; bus (may be null) gets "qa_started"
// and "qa_completed".
std::shared_ptr<QADispatcher> NewManagerQADispatcher(std::shared_ptr<tools::subagent::SubagentManager> manager,
                                                     std::shared_ptr<EventBus> bus);

// A QA sub-agent's findings tool; its runner reads it as a
// subagentrun::FindingsSource.
std::shared_ptr<tools::Tool> NewQAFindingsTool();

}  // namespace vorlan::agent
