// The desktop's stream event: one flat record per step of a run, as the
// window receives it in the payload of "agent:event" and the mobile link
// receives it unchanged. Runners hand it out by value (desktopRunner::
// WaitForEvent); the run event loop stamps and decorates it.
//
// Every key is left out of the JSON when its value is zero (empty text, 0,
// false, null, empty list; "tool_args" also when it is an empty object),
// unlike the engine's own payload, which always writes "terminal_exit_code"
// and "multiplan_success". Nested questionnaire items keep the engine's keys;
// todo items are keyed by their field names ("ID", "Content", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/events/stream_event.h"
#include "base/error.h"
#include "base/json.h"

namespace vorlan::desktop::bridge {

// One field of the secret form: a key the model asked for, what it is for
// (the text after "KEY:" on the key's own line of the request's message;
// empty when the message has no such line) and, for a key a repository
// ".env" file already holds, that file (relative to the repository root).
// Never a value.
struct SecretField {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string EnvFile;      // "env_file", left out when empty
  bool operator==(const SecretField&) const = default;
};

// The secret form's fields: the keys still missing, in request order, then
// the keys the files hold.
std::vector<SecretField> secretFormFields(const std::string& message, const std::vector<std::string>& missing,
                                          const std::vector<agent::EnvFileKey>& found);

// The runner's own event types for the queue of the user's messages (see
// DesktopEvent::QueuedNudges).
inline constexpr const char* kQueuedNudgesChanged = "queued_nudges_changed";
inline constexpr const char* kQueuedNudgesReturned = "queued_nudges_returned";

// One queued message of a running thread, as the window lists it.
struct QueuedNudgeView {
  std::string ID;                   // "id"
  std::string Message;              // "message"
  std::vector<std::string> Images;  // "images", left out when empty
  bool operator==(const QueuedNudgeView&) const = default;
};

// Fields in their JSON order; each comment gives the key.
struct DesktopEvent {
  std::string Type;  // "type"
  std::string WorkspaceID;  // "workspace_id"
  std::string ThreadID;  // "thread_id"
  uint64_t EventSeq = 0;  // "event_seq"
  int64_t EventTS = 0;  // "event_ts"
  std::string TextDelta;  // "text_delta"
  std::string ReasoningDelta;  // "reasoning_delta"
  std::string ReasoningText;  // "reasoning_text"
  std::vector<std::string> ReasoningUpdates;  // "reasoning_updates"
  std::string ReasoningPreview;  // "reasoning_preview"
  std::string ReasoningSource;  // "reasoning_source"
  std::string ToolCallID;  // "tool_call_id"
  std::string ToolCallCallID;  // "tool_call_call_id"
  std::string ToolName;  // "tool_name"
  std::string ArgumentsDelta;  // "arguments_delta"
  base::Json ToolArgs;  // "tool_args": an object, or null
  std::string ToolResult;  // "tool_result"
  std::string ToolProgress;  // "tool_progress": a running call's progress line
  base::Json ToolResultData;  // "tool_result_data": any value, null when none
  std::string FinalText;  // "final_text"
  std::string NudgeMessage;  // "nudge_message"
  std::string NudgeID;  // "nudge_id"
  std::string SystemMessage;  // "system_message"
  // Type "folder_shared": the other threads running in the folder the run
  // started in.
  std::vector<std::string> SharingThreadIDs;  // "sharing_thread_ids"
  // Type "tip": the usage tip to show.
  std::string TipText;  // "tip_text"
  std::string Error;  // "error"
  std::string TerminalStreamID;  // "terminal_stream_id"
  std::string TerminalLabel;  // "terminal_label"
  std::string TerminalOutput;  // "terminal_output"
  int64_t TerminalExitCode = 0;  // "terminal_exit_code"
  std::string PlanContent;  // "plan_content"
  std::string PlanFile;  // "plan_file"
  bool AskForConfirmation = false;  // "ask_for_confirmation"
  std::vector<agent::QuestionnaireItem> QuestionnaireQuestions;  // "questionnaire_questions"
  // Type "secret_request_needed" (with "tool_call_id", which the answer
  // names): the request's message and the form's fields. Values never
  // travel in an event.
  std::string SecretMessage;  // "secret_message"
  std::vector<SecretField> SecretFields;  // "secret_fields"
  std::vector<agent::TodoItemEvent> TodoItems;  // "todo_items"
  std::optional<agent::TodoItemEvent> TodoItem;  // "todo_item"
  std::string TodoActiveTitle;  // "todo_active_title"
  int64_t TodoCurrentIndex = 0;  // "todo_current_index"
  int64_t TodoTotalCount = 0;  // "todo_total_count"
  int64_t CompactionBeforeMessages = 0;  // "compaction_before_messages"
  int64_t CompactionAfterMessages = 0;  // "compaction_after_messages"
  int64_t CompactionBeforeTokens = 0;  // "compaction_before_tokens"
  int64_t CompactionAfterTokens = 0;  // "compaction_after_tokens"
  std::string CompactionProgress;  // "compaction_progress"
  std::string SubagentID;  // "subagent_id"
  std::string SubagentTask;  // "subagent_task"
  std::string SubagentStatus;  // "subagent_status"
  std::string SubagentMessage;  // "subagent_message"
  std::string SubagentToolCallID;  // "subagent_tool_call_id"
  std::string SubagentCurrentTool;  // "subagent_current_tool"
  bool SubagentSuccess = false;  // "subagent_success"
  std::string SubagentOutput;  // "subagent_output"
  std::vector<std::string> SubagentFilesRead;  // "subagent_files_read"
  std::vector<std::string> SubagentFilesEdited;  // "subagent_files_edited"
  int64_t SubagentToolCalls = 0;  // "subagent_tool_calls"
  int64_t SubagentTokens = 0;  // "subagent_tokens"
  bool SubagentTimedOut = false;  // "subagent_timed_out"
  std::string SubagentShortLabel;  // "subagent_short_label"
  std::string SubagentType;  // "subagent_type"
  // The model's context window size. The engine's own field of that name is
  // the estimated size of the next request; the window learns the used count
  // from "context_token_totals" (the input and output sides of the window).
  int64_t ContextWindowTokens = 0;  // "context_window_tokens"
  int64_t TurnInputTokens = 0;  // "turn_input_tokens"
  int64_t TurnOutputTokens = 0;  // "turn_output_tokens"
  // Type "rate_limit_retrying": the model call failed and is tried again.
  // The attempt that failed (from 1), how many the engine makes at most,
  // the wait in whole seconds before the next one, and the failure's text.
  // "rate_limit_resolved" ends the retrying, whichever way it went.
  int64_t RateLimitAttempt = 0;  // "rate_limit_attempt"
  int64_t RateLimitMaxRetries = 0;  // "rate_limit_max_retries"
  int64_t RateLimitDelay = 0;  // "rate_limit_delay"
  std::string RateLimitError;  // "rate_limit_error"
  // Type "outage_waiting": every model has failed; the engine waits this
  // many seconds before trying again, this many seconds into the outage.
  // "outage_recovered" ends it.
  int64_t OutageWaitSeconds = 0;  // "outage_wait_seconds"
  int64_t OutageElapsed = 0;  // "outage_elapsed"
  std::string CheckpointID;  // "checkpoint_id"
  std::vector<std::string> CheckpointFiles;  // "checkpoint_files"
  int64_t CheckpointTurn = 0;  // "checkpoint_turn"
  int64_t CheckpointLinesAdded = 0;  // "checkpoint_lines_added"
  int64_t CheckpointLinesRemoved = 0;  // "checkpoint_lines_removed"
  // Why the checkpoint is not on the branch; its ignored files, kept
  // outside git; the paths it could not keep.
  std::string CheckpointKeptAside;  // "checkpoint_kept_aside"
  std::vector<std::string> CheckpointIgnored;  // "checkpoint_ignored"
  std::vector<std::string> CheckpointNotKept;  // "checkpoint_not_kept"
  std::string SessionTitle;  // "session_title"
  std::string MultiPlanAgentID;  // "multiplan_agent_id"
  std::string MultiPlanModel;  // "multiplan_model"
  std::string MultiPlanLabel;  // "multiplan_label"
  bool MultiPlanSuccess = false;  // "multiplan_success"
  std::string MultiPlanContent;  // "multiplan_content"
  std::vector<std::string> MultiPlanModels;  // "multiplan_models"
  std::string MultiPlanError;  // "multiplan_error"
  std::string ToolBlockID;  // "tool_block_id"
  std::string ToolBlockSummary;  // "tool_block_summary"
  // The thread's queue of messages waiting for the running agent, whole:
  //  - "queued_nudges_changed": after a prompt sent during the run was
  //    queued ("nudge_id" and "nudge_message" name it) or the window
  //    replaced the queue (SetQueuedUserNudges);
  //  - "queued_nudges_returned": at the run's end, the messages it never
  //    took in, taken off the queue, for the window to give back to the
  //    user. A queued message taken in is "nudge_inserted" with its id.
  std::vector<QueuedNudgeView> QueuedNudges;  // "queued_nudges"
};

// The event's JSON object, keys in declaration order, zero values left out.
base::OrderedJson ToJSON(const DesktopEvent& e);
// ToJSON's bytes as Go's json.Marshal writes them (invalid UTF-8 in any text,
// tool results included, becomes U+FFFD). Fails only for a number Go cannot
// encode (NaN, infinities) inside tool_args or tool_result_data.
base::Result<std::string> MarshalStreamEvent(const DesktopEvent& e);

// The window's form of one engine event of a local run: every field the
// window shows, the error as its message text; the permission tool list,
// code-edit counts, compaction summary, snapshots, memory-recall and
// fallback values stay behind. The
// delivery stamps (sequence, time, ids) and the presentation fields are the
// caller's.
DesktopEvent fromAgentStreamEvent(const agent::StreamEvent& ev);

namespace detail {

// The copy shared by fromAgentStreamEvent and the remote runner's
// conversion (desktop/app, which a remote runtime feeds: no model call id,
// no multi-plan values). Inline so that package needs only these headers.
inline void CopyAgentFields(const agent::StreamEvent& a, bool call_id_and_multiplan, DesktopEvent* d) {
  d->Type = a.Type;
  d->TextDelta = a.TextDelta;
  d->ReasoningDelta = a.ReasoningDelta;
  d->ReasoningText = a.ReasoningText;
  d->ToolCallID = a.ToolCallID;
  if (call_id_and_multiplan) d->ToolCallCallID = a.ToolCallCallID;
  d->ToolName = a.ToolName;
  d->ArgumentsDelta = a.ArgumentsDelta;
  if (a.ToolArgs) d->ToolArgs = *a.ToolArgs;
  d->ToolResult = a.ToolResult;
  d->ToolProgress = a.ToolProgress;
  if (a.ToolResultData) d->ToolResultData = *a.ToolResultData;
  d->FinalText = a.FinalText;
  d->NudgeMessage = a.NudgeMessage;
  d->NudgeID = a.NudgeID;
  d->SystemMessage = a.SystemMessage;
  d->TipText = a.TipText;
  if (a.Error) d->Error = a.Error->Message();
  d->TerminalStreamID = a.TerminalStreamID;
  d->TerminalLabel = a.TerminalLabel;
  d->TerminalOutput = a.TerminalOutput;
  d->TerminalExitCode = a.TerminalExitCode;
  d->PlanContent = a.PlanContent;
  d->PlanFile = a.PlanFile;
  d->AskForConfirmation = a.AskForConfirmation;
  if (a.QuestionnaireQuestions) d->QuestionnaireQuestions = *a.QuestionnaireQuestions;
  if (a.SecretRequest) {
    d->SecretMessage = a.SecretRequest->Message;
    d->SecretFields = secretFormFields(a.SecretRequest->Message, a.SecretRequest->SecretKeys,
                                       a.SecretRequest->EnvFileKeys);
  }
  if (a.TodoItems) d->TodoItems = *a.TodoItems;
  if (a.TodoItem) d->TodoItem = *a.TodoItem;
  d->TodoActiveTitle = a.TodoActiveTitle;
  d->TodoCurrentIndex = a.TodoCurrentIndex;
  d->TodoTotalCount = a.TodoTotalCount;
  d->CompactionBeforeMessages = a.CompactionBeforeMessages;
  d->CompactionAfterMessages = a.CompactionAfterMessages;
  d->CompactionBeforeTokens = a.CompactionBeforeTokens;
  d->CompactionAfterTokens = a.CompactionAfterTokens;
  d->CompactionProgress = a.CompactionProgress;
  d->SubagentID = a.SubagentID;
  d->SubagentTask = a.SubagentTask;
  d->SubagentStatus = a.SubagentStatus;
  d->SubagentMessage = a.SubagentMessage;
  d->SubagentToolCallID = a.SubagentToolCallID;
  d->SubagentCurrentTool = a.SubagentCurrentTool;
  d->SubagentSuccess = a.SubagentSuccess;
  d->SubagentOutput = a.SubagentOutput;
  if (a.SubagentFilesRead) d->SubagentFilesRead = *a.SubagentFilesRead;
  if (a.SubagentFilesEdited) d->SubagentFilesEdited = *a.SubagentFilesEdited;
  d->SubagentToolCalls = a.SubagentToolCalls;
  d->SubagentTokens = a.SubagentTokens;
  d->SubagentTimedOut = a.SubagentTimedOut;
  d->SubagentShortLabel = a.SubagentShortLabel;
  d->SubagentType = a.SubagentType;
  d->ContextWindowTokens = a.MaxContextTokens;
  d->TurnInputTokens = a.TurnInputTokens;
  d->TurnOutputTokens = a.TurnOutputTokens;
  d->RateLimitAttempt = a.RateLimitAttempt;
  d->RateLimitMaxRetries = a.RateLimitMaxRetries;
  d->RateLimitDelay = a.RateLimitDelay;
  d->RateLimitError = a.RateLimitError;
  d->OutageWaitSeconds = a.OutageWaitSeconds;
  d->OutageElapsed = a.OutageElapsed;
  d->CheckpointID = a.CheckpointID;
  if (a.CheckpointFiles) d->CheckpointFiles = *a.CheckpointFiles;
  d->CheckpointTurn = a.CheckpointTurn;
  d->CheckpointLinesAdded = a.CheckpointLinesAdded;
  d->CheckpointLinesRemoved = a.CheckpointLinesRemoved;
  d->CheckpointKeptAside = a.CheckpointKeptAside;
  if (a.CheckpointIgnored) d->CheckpointIgnored = *a.CheckpointIgnored;
  if (a.CheckpointNotKept) d->CheckpointNotKept = *a.CheckpointNotKept;
  d->SessionTitle = a.SessionTitle;
  if (call_id_and_multiplan) {
    d->MultiPlanAgentID = a.MultiPlanAgentID;
    d->MultiPlanModel = a.MultiPlanModel;
    d->MultiPlanLabel = a.MultiPlanLabel;
    d->MultiPlanSuccess = a.MultiPlanSuccess;
    d->MultiPlanContent = a.MultiPlanContent;
    if (a.MultiPlanModels) d->MultiPlanModels = *a.MultiPlanModels;
    d->MultiPlanError = a.MultiPlanError;
  }
}

}  // namespace detail

}  // namespace vorlan::desktop::bridge
