// The turn whose response made no tool call. Before the run may finish, a
// row of gates can send it into another turn: commentary without progress,
// sub-agents still working, observers that object or ask for QA, and, for a
// swarm orchestrator, QA remediation and the final QA check. When none
// applies, a waiting nudge still opens a new turn; otherwise the run
// completes with the response's text.
#include <chrono>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/events/stream_emit.h"
#include "base/gostr.h"
#include "llog/llog.h"

namespace vorlan::agent {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kQADispatchCap = 3;
constexpr base::Duration kObserverDrainLimit = 5s;
constexpr int64_t kCommentaryTurnsBeforeWarning = 2;

constexpr const char* kCommentaryStuckMessage =
    "You are still in commentary mode without progressing. Now either make concrete progress with tool calls or "
    "emit the final answer.";
constexpr const char* kContinueWorkingMessage =
    "Continue working on the task. Do not conclude yet. Continue with tools if needed and only provide a final "
    "answer when complete.";
constexpr const char* kSubagentsRunningMessage =
    "You have active subagents still running. Wait for them to complete or check their status with read_subagent "
    "before concluding.";


// A QA check answered with something the model must act on.
bool isQAAnswer(const std::pair<std::string, bool>& qa) { return !qa.first.empty() && qa.second; }

}  // namespace

void TurnLoop::addFinalTurnResponse(const responses::Response& resp, int64_t turnIndex) {
  agent.persistence.AppendAssistantResponseAndHandleCompaction(resp, turnIndex);
  agent.conversation.markStatefulResponseSynced(resp.id);
  agent.persistence.EmitSyncAPISession(turnIndex);
}

turnStep TurnLoop::runFinalAnswerTurn(const base::Context& ctx, runState& st, const responses::Response& resp) {
  const int64_t turn = st.turnIndex;
  // Taking the response in rewrites the previous response id (to a blank id,
  // or cleared without stateful requests); a blank response id falls back
  // to the id the turn continued from.
  const std::string continuedFromID = base::TrimSpace(agent.conversation.previousResponseID());
  auto bus = agent.Events().Bus();
  auto publish = [&](StreamEvent ev) {
    emitStreamEvent(StreamPublisher{bus.get(), agent.appContext.get(), nullptr}, std::move(ev));
  };
  auto routeAtTurnEnd = [&] {
    auto routed = agent.choice.MaybeRunAutoModelRouter(ctx, "turn-end", st.toolCallsSoFar, 0);
    if (!routed && agent.settings.debugMode) {
      llog::Print(fmt::format("[automodel] turn-end routing failed: {}", routed.error().Message()));
    }
  };
  // The response goes in, the model's message after it, another turn.
  auto answerWith = [&](WindowItem message) {
    addFinalTurnResponse(resp, turn);
    agent.conversation.window().push_back(std::move(message));
    return turnStep::Next();
  };

  // Commentary: the model talked about the work instead of doing or ending it.
  const AssistantPhase phase = latestAssistantPhase(ResponseView{resp.id, resp.OutputJSON()});
  if (phase.found && phase.phase == "commentary") {
    ++commentaryNoToolTurns;
    addFinalTurnResponse(resp, turn);
    if (commentaryNoToolTurns > kCommentaryTurnsBeforeWarning) {
      agent.conversation.window().push_back(hiddenUserMessage(kCommentaryStuckMessage));
      routeAtTurnEnd();
      agent.conversation.publishContextWindowSize();
    } else {
      routeAtTurnEnd();
      agent.conversation.window().push_back(hiddenUserMessage(kContinueWorkingMessage));
      agent.conversation.publishContextWindowSize();
      agent.conversation.publishContextTokenTotals();
    }
    publish(typedEvent(kStreamEventTurnComplete));
    ++agent.turns;
    agent.persistence.EmitWindowSave(turn);
    return turnStep::Next();
  }
  commentaryNoToolTurns = 0;

  // Sub-agents still working: the run waits for them.
  if (auto subagentManager = agent.subagentControl.View()) {
    for (const SubagentInstance& sub : subagentManager->GetAllSubagents()) {
      if (sub.Status != "running" && sub.Status != "pending") continue;
      addFinalTurnResponse(resp, turn);
      agent.conversation.window().push_back(hiddenUserMessage(kSubagentsRunningMessage));
      agent.conversation.publishContextWindowSize();
      return turnStep::Next();
    }
  }

  const std::string agentName = agent.swarmNode.Name();

  // Observers: work still pending from earlier turns, then the verdict on the
  // conversation's end, then QA for a task owner that changed files.
  if (agent.runObservers.Registry()) {
    if (auto drained = agent.runObservers.Registry()->DrainAllPending(kObserverDrainLimit)) {
      if (drained->Kill) {
        return turnStep::End("", base::Error(fmt::format("observer killed agent (drained): {}", drained->KillReason)));
      }
      if (drained->ReadyForQA) {
        agent.swarmNode.Debugf(SwarmNode::kQACategory, 1, "qa_trigger agent={} source=drained_pending_observer",
                               agentName);
        auto qa = agent.swarmNode.DispatchQA(ctx, drained->QASummary, st.qaDispatchCount, kQADispatchCap);
        if (isQAAnswer(qa)) return answerWith(plainUserMessage(qa.first));
      }
      if (!drained->InjectPrompt.empty()) return answerWith(hiddenUserMessage(drained->InjectPrompt));
    }

    std::optional<observers::Action> verdict;
    if (agent.runObservers.Watches(observers::Trigger::kConversationEnd)) {
      observers::Snapshot snap = agent.runObservers.Snapshot(turn, st.toolCallsSoFar, "", resp.OutputText());
      verdict = agent.runObservers.Registry()->Notify(ctx, observers::Trigger::kConversationEnd, snap);
    }
    if (verdict) {
      if (verdict->Kill) {
        return turnStep::End("", base::Error(fmt::format("observer killed agent: {}", verdict->KillReason)));
      }
      if (!verdict->InjectPrompt.empty()) return answerWith(hiddenUserMessage(verdict->InjectPrompt));
      if (verdict->ReadyForQA) {
        agent.swarmNode.Debugf(SwarmNode::kQACategory, 1, "qa_trigger agent={} source=conversation_end_observer",
                               agentName);
        auto qa = agent.swarmNode.DispatchQA(ctx, verdict->QASummary, st.qaDispatchCount, kQADispatchCap);
        if (isQAAnswer(qa)) return answerWith(plainUserMessage(qa.first));
      }
    }

    if (st.qaDispatchCount == 0) {
      const bool hasDispatcher = agent.swarmNode.Dispatcher() != nullptr;
      const bool substantive = agent.swarmNode.HasSubstantiveWork();
      if (hasDispatcher && substantive && agent.swarmNode.Role() == "task_owner") {
        agent.swarmNode.Debugf(SwarmNode::kQACategory, 1,
                               "qa_trigger agent={} source=deterministic_fallback has_substantive_work=true",
                               agentName);
        auto qa = agent.swarmNode.DispatchQA(ctx, agent.swarmNode.AutoQASummary(), st.qaDispatchCount, kQADispatchCap);
        if (isQAAnswer(qa)) return answerWith(plainUserMessage(qa.first));
      } else {
        agent.swarmNode.Debugf(
            SwarmNode::kQACategory, 1,
            "qa_skip_fallback agent={} has_dispatcher={} has_substantive_work={} prior_dispatches={}", agentName,
            hasDispatcher, substantive, st.qaDispatchCount);
      }
    }
  }

  // A swarm orchestrator finishes only after remediation and a final check.
  if (agent.settings.inferenceMode == "swarm" && agent.swarmNode.Role() == "orchestrator") {
    if (const int64_t pending = agent.swarmNode.PendingQARemediation(); pending > 0) {
      addFinalTurnResponse(resp, turn);
      agent.conversation.window().push_back(hiddenUserMessage(fmt::format(
          "Do not finish yet. QA remediation work is still in progress ({} pending item(s)). Wait for remediation "
          "workers to complete before final QA and completion.",
          pending)));
      agent.conversation.publishContextWindowSize();
      return turnStep::Next();
    }
    if (agent.swarmNode.Dispatcher() && st.qaDispatchCount == 0 && agent.swarmNode.HasSubstantiveWork()) {
      agent.swarmNode.Debugf(SwarmNode::kQACategory, 1,
                             "qa_trigger agent={} source=final_orchestrator_gate has_substantive_work=true", agentName);
      const int64_t before = st.qaDispatchCount;
      auto qa = agent.swarmNode.DispatchQA(ctx, agent.swarmNode.AutoQASummary(), st.qaDispatchCount, kQADispatchCap);
      if (isQAAnswer(qa)) {
        addFinalTurnResponse(resp, turn);
        agent.conversation.window().push_back(hiddenUserMessage(qa.first));
        agent.conversation.publishContextWindowSize();
        return turnStep::Next();
      }
      // A check ran and found nothing blocking: one more turn on the same
      // input, after which the count stops a second check. A skipped check
      // (nothing dispatched) would repeat this very request every turn, so
      // the run completes here instead.
      if (st.qaDispatchCount != before) return turnStep::Next();
    } else if (!agent.swarmNode.HasBlockingQARemediation() && st.qaDispatchCount > 0) {
      agent.swarmNode.Debugf(SwarmNode::kQACategory, 1,
                             "orchestrator_converged agent={} blocking_findings=false prior_dispatches={}", agentName,
                             st.qaDispatchCount);
    }
  }

  // Completion, unless a nudge arrived meanwhile.
  const std::string finalText = resp.OutputText();
  addFinalTurnResponse(resp, turn);
  ++agent.turns;
  agent.conversation.publishContextWindowSize();
  agent.conversation.publishContextTokenTotals();

  if (auto nudge = agent.nudges.FlushQueuedUserNudge()) {
    agent.conversation.window().push_back(buildUserMessageItem(
        nudge->Message, nudge->Images,
        {{std::string(kMetadataMode), agent.settings.inferenceMode}, {std::string(kMetadataQueued), "true"}}));
    agent.conversation.publishContextWindowSize();
    publish(typedEvent(kStreamEventTurnComplete));
    agent.persistence.EmitWindowSave(turn);
    StreamEvent inserted = typedEvent(kStreamEventNudgeInserted);
    inserted.NudgeID = nudge->ID;
    inserted.NudgeMessage = nudge->Message;
    publish(std::move(inserted));
    st.forceNoTools = false;
    return turnStep::Next();
  }
  if (auto internal = agent.nudges.FlushInternalNudges(); internal && !internal->Text.empty()) {
    agent.conversation.window().push_back(hiddenUserMessage(internal->Text, internal->Images));
    agent.conversation.publishContextWindowSize();
    publish(typedEvent(kStreamEventTurnComplete));
    agent.persistence.EmitWindowSave(turn);
    StreamEvent inserted = typedEvent(kStreamEventNudgeInserted);
    inserted.NudgeMessage = internal->Text;
    publish(std::move(inserted));
    st.forceNoTools = false;
    return turnStep::Next();
  }

  agent.persistence.EmitWindowSave(turn);
  agent.checkpoints.Create(turn);
  std::string responseID = base::TrimSpace(resp.id);
  if (responseID.empty()) responseID = base::TrimSpace(agent.conversation.previousResponseID());
  if (responseID.empty()) responseID = continuedFromID;
  StreamEvent complete = typedEvent(kStreamEventComplete);
  complete.FinalText = finalText;
  complete.ToolCallID = responseID;
  publish(std::move(complete));
  return turnStep::End(finalText, std::nullopt);
}

}  // namespace vorlan::agent
