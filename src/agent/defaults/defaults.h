// The composition root of the engine: the table of parts this build runs an
// agent with (every tool family, the language-server manager, plan mode, the
// observers, skills, the trajectory recorder, debug capture and the
// sub-agent, QA and browser-delegation parts), and the constructors that use
// it. The agent package itself knows only the table's shape
// (agent/agent_seams.h); tests and hosts that bring their own parts call
// NewWithSeams.
//
// What the table builds is real throughout: the file, code-edit, shell and
// interactive-terminal tools, the cloud tools (tools/vximagebuild,
// tools/vximagevalidate, tools/instantsitedeploy), model access, compaction
// and the resilient run. Left to the hosts (the desktop's local runtime and
// the scripted runner): session persistence and git checkpoints, which they
// wire onto the agent, and the full trajectory recorder (package
// trajectory, above the engine; the table keeps one that writes the first
// snapshot only). And the swarm
// engine, which the program does not attach by design (swarm, attached only
// by its tests), so sub-agents in the swarm modes run with the real manager,
// factory, runners and QA dispatcher and without a topology.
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
