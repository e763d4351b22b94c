// The tests' attachment of a swarm engine to an agent: nothing in the
// program attaches one. Only tests include this.
#pragma once

#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/subagent/subagent_factory.h"
#include "agent/swarm_node_testing.h"
#include "swarm/engine.h"

namespace vorlan::swarm::testing {

// Starts the engine, sets it on the agent and on its sub-agent factory
// (when it has one), and registers the agent's bus as the primary bus. With
// a QA service, the service is held by the engine and shown as its node,
// whose state follows the service's register. Call before the agent runs.
inline void AttachForTesting(agent::Agent& a, const std::shared_ptr<SwarmEngine>& engine, const base::Context& ctx,
                             std::shared_ptr<QAService> qa = nullptr) {
  engine->Start(ctx);
  agent::SwarmNodeTestAccess::setEngine(a.Node(), engine);
  if (auto factory = a.Subagents().Factory()) factory->SetSwarmEngine(engine);
  engine->RegisterAgent(engine->RootNodeID(), a.Events().Bus());
  if (qa) {
    engine->SetQAService(qa);
    engine->EnsureQAServiceNode();
    std::weak_ptr<SwarmEngine> weak = engine;
    qa->SetStateChangeCallback([weak](int64_t pending, bool busy) {
      if (auto e = weak.lock()) e->UpdateQAServiceNodeState(pending, busy);
    });
  }
}

}  // namespace vorlan::swarm::testing
