// Test access to the turn loop's steps (turn_loop.h): a run's preparation,
// one tool-call turn, the prompt budget's cut of a batch of results, the
// pending implementation context plan mode leaves for the next run and the
// question a tool call asks the window, with the loop's own counters. The
// window and its chain fields are in
// session_controls_testing.h. A test calls these on
// its own thread with no run going, as the loop would between its steps.
// Only tests include this.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/run_state.h"

namespace vorlan::agent {

template <typename Tag>
struct AgentAccess;

struct TurnLoopTag {};

// Opens the class and its loop: it drives the loop's private steps one at a
// time.
template <>
struct AgentAccess<TurnLoopTag> {
  // The turn limit RunStreaming's preparation sets for a run of "hello".
  static int64_t turnLimitAfterPreparation(Agent& a) {
    runState st;
    auto end = a.Loop().prepareRun(base::Context::Background(), st, "", "hello", {});
    EXPECT_FALSE(end.has_value());
    return st.turnLimit;
  }
  // One tool-call turn of the loop over the calls of resp.
  static turnStep toolCallTurn(Agent& a, const base::Context& ctx, runState& st, const responses::Response& resp,
                               const std::vector<ToolCall>& calls) {
    return a.Loop().runToolCallTurn(ctx, st, resp, calls);
  }

  // The implementation context a plan's acceptance leaves for the next run.
  static bool pendingImplementation(Agent& a) { return a.pendingImplementationContext; }
  static void setPendingImplementation(Agent& a, std::string promptID) {
    a.pendingImplementationPromptID = std::move(promptID);
    a.pendingImplementationContext = true;
  }
  static std::optional<base::Error> applyPendingImplementation(Agent& a) {
    return a.Loop().applyPendingImplementationContext();
  }

  // The loop's counters and the run's context.
  static int64_t& commentaryNoToolTurns(Agent& a) { return a.Loop().commentaryNoToolTurns; }
  static base::Context& runCtx(Agent& a) { return a.runCtx; }
  // The window's question a tool call asks before a workspace's own language
  // server runs.
  static std::optional<bool> awaitWorkspaceServer(Agent& a, const base::Context& ctx,
                                                  const lsp::WorkspaceServer& server) {
    return a.Executor().AskWorkspaceServer(ctx, server);
  }
  // The batch of tool results cut to the prompt budget.
  static Window enforcePromptLengthBudget(Agent& a, Window items) {
    return a.Loop().enforcePromptLengthBudget(std::move(items));
  }
  static bool& serverSideCompaction(Agent& a) { return a.settings.enableServerSideCompaction; }
};

using TL = AgentAccess<TurnLoopTag>;

}  // namespace vorlan::agent
