// The state one RunStreaming call keeps while it runs, shared by the parts of
// the turn loop: preparation and the request cycle (agent_run.cc), recovery
// after a failed or unusable call (agent_turn_recovery.cc), the final-answer
// turn and its gates (agent_turn_gates.cc) and the tool-call turn
// (agent_tool_turn.cc). It lives on the run's stack and only the loop's task
// touches it; the stream callback writes the streamed text and the seen-call
// tables while the loop waits for the model call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/events/reasoning.h"
#include "agent/events/stream_emit.h"
#include "agent/events/stream_event.h"
#include "agent/toolset/tool_definition.h"
#include "agent/window/window_items.h"
#include "base/channel.h"
#include "base/error.h"
#include "observers/observers.h"

namespace vorlan::agent {

// What a prompt above 80% of the context window wraps ("prompt too long").
extern const base::Error kPromptTooLong;

// The error text of a training rollout that reached the compaction point,
// and the one error that ends such a run, wherever the turn loop meets it.
inline constexpr const char* kTrainingModeCompactionText =
    "training mode: context window reached compaction threshold, ending rollout";
extern const base::Error kTrainingModeCompaction;

// After this many tool calls in a row that failed (unreadable arguments, an
// unknown or unavailable tool, a limit or block the model is told of, a
// tool's own error), the run stops and says why, to the user and to the
// model; a call that succeeds starts the count again. Calls the engine asks
// for again without telling the model (unreadable arguments) count too.
inline constexpr int64_t kMaxConsecutiveFailedToolCalls = 10;
// What the run's error wraps when it stopped so.
extern const base::Error kTooManyFailedToolCalls;

// Where the run's own user message sits, so a request that fails before
// anything follows it can take it back. (-1, 1): a new conversation, never
// taken back; (-1, -1): a compaction ran in this run.
struct RollbackAnchor {
  int64_t rollbackIndex = -1;
  int64_t afterUserIndex = -1;
};

struct runState {
  int64_t turnIndex = 0;
  int64_t turnLimit = 1200;
  int64_t failureCount = 0;
  int64_t toolsDisabledRetries = 0;
  int64_t toolCallsSoFar = 0;
  bool forceNoTools = false;
  int64_t qaDispatchCount = 0;
  RollbackAnchor anchor;
  std::string streamedText;
  // The reasoning of the current model call, for the trajectory.
  turnReasoningCapture reasoning;
  // This turn's tool definitions (debug dumps of the tool-call turn).
  std::vector<ToolDefinition> toolDefs;
  // The first request's count of its tool definitions, made beside the
  // run's set-up into the tokenizer's cache; the first turn waits for it.
  std::jthread toolCountAhead;
  // Whether this turn's request continued a stored response.
  bool statefulRequest = false;
  // The last answered turn had unreadable tool-call arguments and was asked
  // again; the next such answer is taken in with the calls answered by
  // their parse errors instead.
  bool malformedArgumentsRetried = false;
  // Tool calls that failed since the last one that succeeded.
  int64_t consecutiveFailedCalls = 0;
  // The tool calls of the current model call whose "tool_call_start" and
  // "tool_call_complete" the stream has published (stream_emit.h).
  SeenToolCalls seenToolCalls;
  // One slot, filled by the inactivity monitor; null without observers.
  std::shared_ptr<base::Channel<observers::Action>> observerActions;
};

// What a part of a turn decided: go on with the next turn (keeping the
// failure count or not), or end the run with its text and error.
struct turnStep {
  enum class Kind { NextTurn, NextTurnKeepFailures, EndRun };
  Kind kind = Kind::NextTurn;
  std::string text;
  std::optional<base::Error> err;

  static turnStep Next() { return {}; }
  static turnStep NextKeepingFailures() { return {Kind::NextTurnKeepFailures, "", std::nullopt}; }
  static turnStep End(std::string text, std::optional<base::Error> err) {
    return {Kind::EndRun, std::move(text), std::move(err)};
  }
};

// The messages the loop adds: hidden ones are for the model only (the window
// view leaves them out); plain ones are user messages without metadata.
WindowItem hiddenUserMessage(std::string_view text, const std::vector<std::string>& images = {});
WindowItem plainUserMessage(std::string_view text);
// An event with only its type set.
StreamEvent typedEvent(const char* type);

}  // namespace vorlan::agent
