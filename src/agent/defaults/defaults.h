// The composition root of the engine: the table of parts this build runs an
// agent with (every tool family, the language-server manager, plan mode, the
// observers, skills, the trajectory recorder, debug capture and the
// sub-agent, QA and browser-delegation parts), and the constructors that use
// it. The agent package itself knows only the table's shape
// (agent/agent_seams.h); tests and hosts that bring their own parts call
// NewWithSeams.
//
// Threads: the table is built once, on first use, and is read-only after;
// New may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_seams.h"

namespace vorlan::agent {

// The table this build uses.
const Seams& DefaultSeams();
ToolFactories DefaultToolFactories();

// NewWithSeams over DefaultSeams().
AgentPtr New(std::string root, std::shared_ptr<config::Config> cfg, std::vector<Option> options = {});
// newChildAgentWithSeams over DefaultSeams().
AgentPtr newChildAgent(std::string root, std::shared_ptr<config::Config> cfg, const context::AppContextPtr& parent,
                       std::string_view subthreadName, std::vector<Option> options = {});

}  // namespace vorlan::agent
