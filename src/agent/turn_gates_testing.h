// Test door to the final-answer turn: its entry, the conversation it
// answers into (the window, the previous response id and the stateful
// switches) and what its gates consult beyond the swarm node and the
// sub-agents (the observers, the inference mode, the commentary count).
// Only tests include this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "agent/agent.h"
#include "agent/model_choice_testing.h"

namespace vorlan::agent {

struct FinalAnswerGatesTestAccess {
  static turnStep run(Agent& a, const base::Context& ctx, runState& st, const responses::Response& resp) {
    return a.Loop().runFinalAnswerTurn(ctx, st, resp);
  }
  static Window& window(Agent& a) { return a.History().window(); }
  static std::string& previousResponseID(Agent& a) { return a.History().previousResponseID(); }
  static void stateful(Agent& a, bool on) {
    ModelChoiceTestAccess::selectionID(a.Choice()) = on ? "vorlan:gpt-5" : "";
    a.History().statefulResponsesEnabled() = on;
    a.History().disablePreviousResponseID() = !on;
  }
  static int64_t& commentaryTurns(Agent& a) { return a.Loop().commentaryNoToolTurns; }
  static void observers(Agent& a, std::shared_ptr<observers::Registry> r) {
    a.Watchers().SetRegistry(std::move(r));
  }
  static void inferenceMode(Agent& a, std::string mode) { a.settings.inferenceMode = std::move(mode); }
};

}  // namespace vorlan::agent
