// Test access to the record's fields no part owns (the tool references and
// the settings) and to the conversation's state (the window and its chain,
// the prompt), shared by the tests of the turn loop, the system prompt,
// budget, title and session controls; and small helpers that set a run up.
// Only tests include this.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/model_choice_testing.h"
#include "agent/conversation_testing.h"
#include "agent/plan_mode_testing.h"
#include "agent/agent_test_home.h"
#include "base/gostr.h"

namespace vorlan::agent {

template <typename Tag>
struct AgentAccess;

struct SessionControlsTag {};

// Opens the class: the tool references and the settings the turn loop
// reads, which no part owns, and the conversation's window and its chain
// (previous response id, synced size, stateful switches) and prompt.
template <>
struct AgentAccess<SessionControlsTag> {
#define VORLAN_FIELD(name) \
  static auto& name(Agent& a) { return a.name; }
  VORLAN_FIELD(turns)
  VORLAN_FIELD(cfg)
  VORLAN_FIELD(appContext)
  VORLAN_FIELD(toolDefinitionTokens)
  VORLAN_FIELD(tokenizer)
  VORLAN_FIELD(terminalTool)
  VORLAN_FIELD(memoryTool)
  VORLAN_FIELD(httpClient)
  VORLAN_FIELD(repoConfig)
  VORLAN_FIELD(authError)
  VORLAN_FIELD(originalPrompt)
  VORLAN_FIELD(lastCompactionFailTurn)
  VORLAN_FIELD(code2Tool)
  VORLAN_FIELD(multistepTool)
  VORLAN_FIELD(duplicateTool)
  VORLAN_FIELD(interactiveTerminalTool)
  VORLAN_FIELD(requestSecretsTool)
  VORLAN_FIELD(fs)
  VORLAN_FIELD(fileState)
  VORLAN_FIELD(providerContext)
#undef VORLAN_FIELD
  // The conversation's own state (conversation.h).
#define VORLAN_CONVERSATION(name) \
  static auto& name(Agent& a) { return a.History().name(); }
  VORLAN_CONVERSATION(window)
  VORLAN_CONVERSATION(currentInstructions)
  VORLAN_CONVERSATION(statefulResponsesEnabled)
  VORLAN_CONVERSATION(disablePreviousResponseID)
  VORLAN_CONVERSATION(previousResponseID)
  VORLAN_CONVERSATION(serverSyncedWindowSize)
  VORLAN_CONVERSATION(previousResponseIDBeforeSnapshot)
  VORLAN_CONVERSATION(currentSystemPromptID)
  VORLAN_CONVERSATION(preservedMessageCount)
#undef VORLAN_CONVERSATION
#define VORLAN_SETTING(name) \
  static auto& name(Agent& a) { return a.settings.name; }
  VORLAN_SETTING(baseURL)
  VORLAN_SETTING(inferenceMode)
  VORLAN_SETTING(interactiveMode)
  VORLAN_SETTING(disableIntermediateUpdates)
  VORLAN_SETTING(trainingMode)
  VORLAN_SETTING(visualizerEnabled)
  VORLAN_SETTING(artifactEnabled)
  VORLAN_SETTING(resilientMode)
  VORLAN_SETTING(resilienceConfig)
  VORLAN_SETTING(submitter)
  VORLAN_SETTING(maxContextTokens)
  VORLAN_SETTING(maxTurns)
  VORLAN_SETTING(upstreamBaseURL)
  VORLAN_SETTING(requestTrackingTags)
#undef VORLAN_SETTING
  static auto& model(Agent& a) { return ModelChoiceTestAccess::model(a.Choice()); }
  static auto& experienceMode(Agent& a) { return ModelChoiceTestAccess::experienceMode(a.Choice()); }
  static auto& modelSelectionID(Agent& a) { return ModelChoiceTestAccess::selectionID(a.Choice()); }
  static auto& lastContextTokens(Agent& a) { return ConversationTestAccess::contextTokens(a.History()); }
  static auto& rateLimitConfig(Agent& a) { return a.models.Settings().rateLimit; }


  // Server-side conversation state on the maker's gateway (on), or none: every
  // request then carries the whole window.
  static void stateful(Agent& a, bool on) {
    ModelChoiceTestAccess::selectionID(a.Choice()) = on ? "vorlan:gpt-5" : "";
    a.History().statefulResponsesEnabled() = on;
    a.History().disablePreviousResponseID() = !on;
  }
  // Signed in as far as the turn loop asks, no title task, and the whole
  // window in every request: a scripted model sees only the loop's calls.
  static void readyWholeWindow(Agent& a) {
    a.authError.reset();
    a.Titles().SetTask([](const base::Context&, const std::string&) {});
    stateful(a, false);
  }
};

using SC = AgentAccess<SessionControlsTag>;

}  // namespace vorlan::agent
