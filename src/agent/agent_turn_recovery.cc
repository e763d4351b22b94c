// What a turn does once the model call has answered: recovery from a failed
// call (malformed tool-call arguments, a prompt too long or stale server
// state, resilient retries, and the fatal end), and the answered call taken
// in (usage, status, the tool calls) before it goes on to the tools-disabled
// path, the final-answer turn or the tool-call turn.
//
// Runs on the turn loop's task; the resilient wait sleeps on the run
// context's clock and ends early when the context does.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/model/provider_errors.h"
#include "agent/model/rate_limit.h"
#include "agent/resilience.h"
#include "agent/events/stream_emit.h"
#include "agent/window_ops.h"
#include "base/context.h"

namespace vorlan::agent {

// Decides how a turn goes on once the model call has failed or answered. A failed call is matched
// against its causes in a fixed order, and each branch either changes the run state and asks for
// another turn or ends the run with an error. An answered call has its usage published and its
// status checked before its tool calls are collected, and these pick the path that follows. Both
// sides share the failure counters in the run state, so unreadable arguments count towards the
// same stop whether they came as an error or inside a response.
const base::Error kTooManyFailedToolCalls("too many failed tool calls in a row");

namespace {

// Failures 1 to 5 are retried; the sixth ends the run, as the check is failureCount > 5 after the
// increment.
constexpr int64_t kMalformedArgumentRetries = 5;
constexpr const char* kToolsDisabledOutput = "[tool use disabled: answer now]";
constexpr const char* kToolsDisabledMessage = "Tool use is disabled. Answer with text only.";

const base::Error kToolsDisabledTwice("tool calls returned with tools disabled");

// The text goes through fmt::runtime, so its placeholder is not checked at compile time: a second
// {} would build and then throw when the notice is formatted. The same holds for the user notice
// below.
constexpr const char* kFailedCallsModelNotice =
    "The run was stopped because your last {} tool calls failed in a row. Do not repeat them: read the errors "
    "above, tell the user what went wrong and what you need, and change your approach before calling tools again.";
constexpr const char* kFailedCallsUserNotice =
    "Stopped: the last {} tool calls failed in a row (unreadable arguments, unknown tools or tool errors). The "
    "errors are in the tool results above; send a message to continue.";


// Reuses the rate-limit retry event for malformed arguments, so a listener tells the two apart
// only by the error text. No delay is set, as these retries do not wait.
StreamEvent malformedArgumentsRetrying(int64_t attempt) {
  StreamEvent ev = typedEvent(kStreamEventRateLimitRetrying);
  ev.RateLimitAttempt = attempt;
  ev.RateLimitMaxRetries = kMalformedArgumentRetries;
  ev.RateLimitError =
      fmt::format("Model produced malformed tool call arguments (attempt {}/{}), retrying...", attempt,
                  kMalformedArgumentRetries);
  return ev;
}

bool isCancellation(const base::Error& err) { return err.Is(base::kCanceled); }

int64_t countUnreadableCalls(const std::vector<ToolCall>& calls) {
  int64_t n = 0;
  for (const ToolCall& call : calls) n += call.ArgumentsError.empty() ? 0 : 1;
  return n;
}

// resp with the output items' texts replaced by view's, item for item.
responses::Response responseWithOutput(const responses::Response& resp, const ResponseView& view) {
  responses::Response out = resp;
  // Stops at the shorter list, so an output item with no counterpart in the view keeps its own
  // text. The work is on a copy, and the caller's response stays as it was.
  for (size_t i = 0; i < out.output.size() && i < view.output.size(); ++i) out.output[i].raw = view.output[i];
  return out;
}

}  // namespace

// ---- the call failed ----

turnStep TurnLoop::runFailedCallRecovery(const base::Context& ctx, runState& st, const base::Error& err) {
  // The order of the checks matters: malformed arguments first, then context trouble, then
  // resilient retries. The last two can fall through, so a prompt that could not be compacted may
  // still get a resilient retry before the error is fatal.
  const int64_t turnNumber = st.turnIndex + 1;

  if (isBadToolCallError(err)) {
    ++st.failureCount;
    ++st.consecutiveFailedCalls;
    // Checked before the limit on failed calls in a row, so when both are reached at once the run
    // ends with this error and without the notices of stopAfterFailedToolCalls.
    if (st.failureCount > kMalformedArgumentRetries) {
      agent.Events().Publish(typedEvent(kStreamEventRateLimitResolved));
      return turnStep::End(
          "", base::Error::Wrapped(fmt::format("turn {}: model produced malformed tool call arguments {} times "
                                               "consecutively: {}",
                                               turnNumber, st.failureCount, err.Message()),
                                   err));
    }
    if (st.consecutiveFailedCalls >= kMaxConsecutiveFailedToolCalls) {
      takeStreamedText(st);
      agent.Events().Publish(typedEvent(kStreamEventRateLimitResolved));
      return stopAfterFailedToolCalls(st);
    }
    takeStreamedText(st);
    agent.Events().Publish(malformedArgumentsRetrying(st.failureCount));
    return turnStep::NextKeepingFailures();
  }

  // A stale server state is handled like a prompt that is too long, since a compacted window is
  // sent without the previous response id and so no longer depends on that state.
  const bool staleServerState = isStatefulToolReplayMismatchError(err);
  if (staleServerState || isPromptTooLongError(err)) {
    // In training mode the window is never compacted here; the run ends with
    // kTrainingModeCompaction for its caller to recognise.
    if (agent.settings.trainingMode) {
      takeStreamedText(st);
      return turnStep::End("", kTrainingModeCompaction);
    }
    const int64_t providerLimit = extractTokenLimitFromError(err);
    // The limit is only ever lowered. With 200000 set, an error naming 128000 brings it down to
    // 128000, while 0 or 400000 changes nothing. It comes before the compaction, which takes the
    // new value as its target.
    if (providerLimit > 0 && providerLimit < agent.settings.maxContextTokens)
      agent.settings.maxContextTokens = providerLimit;

    takeStreamedText(st);
    agent.Events().Publish(typedEvent(kStreamEventCompactionStarted));
    LocalCompactionResult forced = agent.persistence.CompactWindowLocallyUntilStable(
        ctx, agent.conversation.window(), agent.settings.maxContextTokens, 0,
        agent.persistence.ForcedCompactionCallback(), 0);
    if (!forced.err && forced.compacted) {
      // Must come before the lines below, which replace the window and clear the response id this
      // call is given.
      agent.persistence.EmitCompactionSnapshot(st.turnIndex, agent.conversation.previousResponseID());
      agent.conversation.window() = std::move(forced.window);
      agent.conversation.previousResponseID().clear();
      agent.conversation.serverSyncedWindowSize() = 0;
      agent.turns = 0;
      agent.Events().Publish(typedEvent(kStreamEventCompactionComplete));
      // The old anchor held positions in the window just replaced, so keeping it could make a
      // later rollback act on the wrong items.
      st.anchor = RollbackAnchor{-1, -1};
      return turnStep::NextKeepingFailures();
    }
    // The started compaction is always closed, also when it failed, so no
    // listener is left waiting for it.
    agent.Events().Publish(typedEvent(kStreamEventCompactionComplete));
    // Reached when compaction failed or had nothing to shrink. Without a stateful request there is
    // no server state to drop, and the same request would only fail again, so the error goes on to
    // the checks below.
    if (staleServerState && st.statefulRequest) {
      // The next request sends the whole window.
      agent.conversation.previousResponseID().clear();
      agent.conversation.serverSyncedWindowSize() = 0;
      return turnStep::NextKeepingFailures();
    }
  }

  if (agent.settings.resilientMode && isRecoverableAgentLoopError(err)) {
    // The counter is shared with the malformed-argument branch, so two failures counted there make
    // this attempt 3.
    const int64_t attempt = st.failureCount + 1;
    const int64_t maxAttempts = agent.settings.resilienceConfig.MaxAgentLoopRetries;
    if (maxAttempts < attempt) {
      // Out of attempts: the retry notice is closed and control falls through to the fatal end.
      // With a maximum of 3, attempt 4 lands here.
      agent.Events().Publish(typedEvent(kStreamEventRateLimitResolved));
    } else {
      st.failureCount = attempt;
      takeStreamedText(st);
      // Grows by two seconds each time: attempt 1 waits 2 s, attempt 2 waits 4 s, attempt 3 waits
      // 6 s.
      const int64_t delaySeconds = 2 * (attempt - 1) + 2;
      StreamEvent retrying = typedEvent(kStreamEventRateLimitRetrying);
      retrying.RateLimitAttempt = attempt;
      retrying.RateLimitMaxRetries = maxAttempts;
      retrying.RateLimitDelay = delaySeconds;
      retrying.RateLimitError = fmt::format("Resilient mode: recovering from error (attempt {}/{}): {}", attempt,
                                            maxAttempts, truncateErrorForEvent(err));
      agent.Events().Publish(std::move(retrying));
      if (auto slept = base::SleepFor(ctx, std::chrono::seconds(delaySeconds)); !slept) {
        return turnStep::End("", slept.error());
      }
      return turnStep::NextKeepingFailures();
    }
  }

  // Fatal.
  if (!st.streamedText.empty()) {
    // Text the user has already seen is kept, so the rollback of the user message is tried only
    // when nothing was streamed.
    takeStreamedText(st);
    agent.conversation.publishContextWindowSize();
    agent.conversation.publishContextTokenTotals();
  } else if (!agent.conversation.rollbackUserMessageIfNoProgress(st.anchor.rollbackIndex, st.anchor.afterUserIndex,
                                                                 st.turnIndex, err)) {
    // The context is asked as well as the error, because a cancelled run can surface as some other
    // failure of the call.
    const auto ctxErr = ctx.Err();
    if (isCancellation(err) || (ctxErr && isCancellation(*ctxErr))) {
      agent.conversation.appendInterruptedContinuityBridgeIfMissing();
      agent.conversation.publishContextWindowSize();
      agent.conversation.publishContextTokenTotals();
    }
  }
  agent.persistence.EmitWindowSave(st.turnIndex);
  return turnStep::End("", base::Error::Wrapped(fmt::format("turn {}: {}", turnNumber, err.Message()), err));
}

// ---- the call answered ----

turnStep TurnLoop::runAnsweredTurn(const base::Context& ctx, runState& st, const responses::Response* resp) {
  const int64_t turnNumber = st.turnIndex + 1;
  if (resp == nullptr) return turnStep::End("", base::Error(fmt::format("turn {}: no response received", turnNumber)));

  if (resp->usage && (resp->usage->input_tokens > 0 || resp->usage->output_tokens > 0)) {
    StreamEvent usage = typedEvent(kStreamEventTurnUsage);
    usage.TurnInputTokens = resp->usage->input_tokens;
    usage.TurnOutputTokens = resp->usage->output_tokens;
    agent.Events().Publish(std::move(usage));
  }
  // Sent even when the response carried no usage, and before the status check, so a failed
  // response still has its tokens reported.
  agent.conversation.publishContextTokenTotals();

  if (resp->status == "failed" || resp->status == "cancelled") {
    return turnStep::End("", base::Error(fmt::format("response {}", resp->status)));
  }

  const ResponseView view{resp->id, resp->OutputJSON()};
  // Read and cleared together, so the flag covers only the response right after a retry. A later
  // response with unreadable calls gets a retry of its own.
  const bool retriedAlready = st.malformedArgumentsRetried;
  st.malformedArgumentsRetried = false;
  // The output is read once: a model's argument text can run to megabytes.
  std::vector<ToolCall> calls = collectFunctionCallsKeepingMalformed(view);
  // Declared at function scope because resp may be pointed at it below and is used until the last
  // return.
  std::optional<responses::Response> cut;
  const int64_t unreadable = countUnreadableCalls(calls);
  // Were the limit 10 with 8 failures counted, one unreadable call would give 9 and a retry, while
  // two would give 10 and the response would be taken in instead.
  if (unreadable > 0 && !retriedAlready && st.consecutiveFailedCalls + unreadable < kMaxConsecutiveFailedToolCalls) {
    takeStreamedText(st);
    agent.Events().Publish(malformedArgumentsRetrying(1));
    st.failureCount = 1;
    st.malformedArgumentsRetried = true;
    // The whole response is dropped on this path, its readable calls included: none of them runs,
    // and they are not added to toolCallsSoFar.
    st.consecutiveFailedCalls += unreadable;
    return turnStep::NextKeepingFailures();
  }
  if (unreadable > 0) {
    // Asked once already, or the failures would reach the stop: the
    // response is taken in and each unreadable call answered with its parse
    // error, so the model sees what to correct instead of the same request
    // again and again (and the stop, when it comes, follows its calls).
    cut = responseWithOutput(*resp, withMalformedArgumentsCut(view));
    resp = &*cut;
  }

  if (auto* recorder = agent.trajectoryRecording.Recorder()) {
    std::vector<TrajectoryToolCall> recorded;
    recorded.reserve(calls.size());
    for (const ToolCall& call : calls) recorded.push_back(TrajectoryToolCall{call.CallID, call.Name, call.Args});
    recorder->RecordAgentStep(resp, recorded, agent.choice.Model(), st.reasoning.Content());
  }

  {
    auto bus = agent.Events().Bus();
    backfillToolCallEvents(StreamPublisher{bus.get(), agent.appContext.get(), nullptr}, calls, st.seenToolCalls);
  }

  st.toolCallsSoFar += static_cast<int64_t>(calls.size());

  // Tested before the empty case, but only with calls present: an answer without calls is a final
  // answer even when tools are disabled.
  if (st.forceNoTools && !calls.empty()) return runToolsDisabledTurn(st, *resp, calls);
  if (calls.empty()) return runFinalAnswerTurn(ctx, st, *resp);
  return runToolCallTurn(ctx, st, *resp, calls);
}

turnStep TurnLoop::stopAfterFailedToolCalls(runState& st) {
  // The model's notice goes into the window before the save, so a continued conversation starts
  // with it in place. The returned error wraps kTooManyFailedToolCalls, which lets a caller tell
  // this stop from other failures.
  const int64_t failed = st.consecutiveFailedCalls;
  agent.conversation.window().push_back(hiddenUserMessage(fmt::format(fmt::runtime(kFailedCallsModelNotice), failed)));
  agent.conversation.publishContextWindowSize();
  agent.conversation.publishContextTokenTotals();
  agent.persistence.EmitWindowSave(st.turnIndex);
  // What the run's earlier calls changed is kept, as at a run's end.
  agent.checkpoints.Create(st.turnIndex);
  StreamEvent notice = typedEvent(kStreamEventSystemMessage);
  notice.SystemMessage = fmt::format(fmt::runtime(kFailedCallsUserNotice), failed);
  agent.Events().Publish(std::move(notice));
  return turnStep::End("", base::Error::Wrapped(fmt::format("turn {}: stopped after {} failed tool calls in a row",
                                                            st.turnIndex + 1, failed),
                                                kTooManyFailedToolCalls));
}

turnStep TurnLoop::runToolsDisabledTurn(runState& st, const responses::Response& resp,
                                        const std::vector<ToolCall>& calls) {
  // The response goes in first and an output for its calls follows, since the Responses API
  // rejects a function call left without its output. This happens before the retry check, so the
  // window is complete on both exits.
  addFinalTurnResponse(resp, st.turnIndex);
  for (WindowItem& out : toolOutputsWithMessage(calls, kToolsDisabledOutput))
    agent.conversation.window().push_back(std::move(out));
  agent.conversation.window().push_back(hiddenUserMessage(kToolsDisabledMessage));
  agent.conversation.publishContextWindowSize();
  agent.conversation.publishContextTokenTotals();
  // The first time the counter is 0, 0 + 1 is not above 1, and the model gets one more turn. The
  // second time 1 + 1 is, and the run ends.
  if (st.toolsDisabledRetries + 1 > 1) return turnStep::End("", kToolsDisabledTwice);
  st.toolsDisabledRetries = 1;
  agent.Events().Publish(typedEvent(kStreamEventTurnComplete));
  ++agent.turns;
  return turnStep::Next();
}

}  // namespace vorlan::agent
