// The tests' attachment of a swarm engine to an agent: nothing in the
// program attaches one. Only tests include this.
#pragma once

#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/subagent/subagent_factory.h"
#include "swarm/engine.h"

namespace vorlan::agent {

struct SwarmAttachTag {};

template <>
struct AgentAccess<SwarmAttachTag> {
  static void setEngine(Agent& a, std::shared_ptr<SwarmEngine> engine) { a.swarmEngine = std::move(engine); }
  static std::string swarmRole(const Agent& a) { return a.swarmRole(); }
  static int64_t pendingRemediation(const Agent& a) { return a.pendingQARemediation(); }
  static bool blockingRemediation(const Agent& a) { return a.hasBlockingQARemediation(); }
};

}  // namespace vorlan::agent

namespace vorlan::swarm::testing {

using SwarmAgentAccess = agent::AgentAccess<agent::SwarmAttachTag>;

// Starts the engine, sets it on the agent and on its sub-agent factory
// (when it has one), and registers the agent's bus as the primary bus. With
// a QA service, the service is held by the engine and shown as its node,
// whose state follows the service's register. Call before the agent runs.
inline void AttachForTesting(agent::Agent& a, const std::shared_ptr<SwarmEngine>& engine, const base::Context& ctx,
                             std::shared_ptr<QAService> qa = nullptr) {
  engine->Start(ctx);
  SwarmAgentAccess::setEngine(a, engine);
  if (auto factory = a.GetSubagentFactory()) factory->SetSwarmEngine(engine);
  engine->RegisterAgent(engine->RootNodeID(), a.EventBus());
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
