// Stream events: the typed record of one step of a run (a piece of text or
// reasoning, a tool call streamed, started or finished, a question for the
// user, a plan-mode change, compaction, token counts, rate-limit and outage
// waits, a checkpoint, a window snapshot, the end of the run).
//
// A StreamEvent is a plain value: Type says which step it is and only the
// fields that type uses are set; every other field stays zero. Lists, maps and
// referenced records are held as std::shared_ptr<const ...>: they are
// immutable once published and shared with the publisher, so copying an event
// copies strings and handles, never a payload. Share() makes such a handle.
//
// Payload() is the JSON form (keys in a fixed order, empty values left out
// except "type", "terminal_exit_code" and "multiplan_success"); PayloadJSON()
// is its bytes as Go's encoder writes them.
//
// Threads: none. An event may be read from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/window/window_save_payload.h"
#include "base/error.h"
#include "base/json.h"

namespace vorlan::agent {

using StreamEventType = std::string;

// Type values.
inline constexpr const char* kStreamEventMessageStart = "message_start";
inline constexpr const char* kStreamEventTextDelta = "text_delta";
inline constexpr const char* kStreamEventReasoningStart = "reasoning_start";
inline constexpr const char* kStreamEventReasoningDelta = "reasoning_delta";
inline constexpr const char* kStreamEventReasoningComplete = "reasoning_complete";
inline constexpr const char* kStreamEventToolCallStart = "tool_call_start";
inline constexpr const char* kStreamEventToolCallDelta = "tool_call_delta";
inline constexpr const char* kStreamEventToolCallComplete = "tool_call_complete";
inline constexpr const char* kStreamEventToolExecutionStart = "tool_execution_start";
inline constexpr const char* kStreamEventToolResult = "tool_result";
// A running call's progress line: tool_call_id and tool_progress.
inline constexpr const char* kStreamEventToolProgress = "tool_progress";
inline constexpr const char* kStreamEventToolConfirmationNeeded = "tool_confirmation_needed";
inline constexpr const char* kStreamEventPermissionRetryNeeded = "permission_retry_needed";
// May a language server the workspace provides itself run? tool_call_id is
// the question's id (a confirmation naming it answers), tool_name the
// server, tool_args {"server", "command", "workspace"}.
inline constexpr const char* kStreamEventWorkspaceServerConfirmationNeeded = "workspace_server_confirmation_needed";
inline constexpr const char* kStreamEventQuestionnaireNeeded = "questionnaire_needed";
inline constexpr const char* kStreamEventSecretRequestNeeded = "secret_request_needed";
inline constexpr const char* kStreamEventTerminalLabel = "terminal_label";
inline constexpr const char* kStreamEventTerminalAppend = "terminal_append";
inline constexpr const char* kStreamEventTerminalSummary = "terminal_summary";
inline constexpr const char* kStreamEventTerminalRespawned = "terminal_respawned";
inline constexpr const char* kStreamEventPlanModeEnterRequested = "plan_mode_enter_requested";
inline constexpr const char* kStreamEventPlanModeEntered = "plan_mode_entered";
inline constexpr const char* kStreamEventPlanModeExitRequested = "plan_mode_exit_requested";
inline constexpr const char* kStreamEventPlanModeExited = "plan_mode_exited";
inline constexpr const char* kStreamEventPlanUpdated = "plan_updated";
inline constexpr const char* kStreamEventAPIRequestStarted = "api_request_started";
inline constexpr const char* kStreamEventRateLimitRetrying = "rate_limit_retrying";
inline constexpr const char* kStreamEventRateLimitResolved = "rate_limit_resolved";
inline constexpr const char* kStreamEventModelFallback = "model_fallback";
inline constexpr const char* kStreamEventOutageWaiting = "outage_waiting";
inline constexpr const char* kStreamEventOutageRecovered = "outage_recovered";
inline constexpr const char* kStreamEventTurnUsage = "turn_usage";
inline constexpr const char* kStreamEventTurnComplete = "turn_complete";
inline constexpr const char* kStreamEventNudgeInserted = "nudge_inserted";
inline constexpr const char* kStreamEventSystemMessage = "system_message";
inline constexpr const char* kStreamEventTip = "tip";
inline constexpr const char* kStreamEventMemoryRecall = "memory_recall";
inline constexpr const char* kStreamEventCompactionStarted = "compaction_started";
inline constexpr const char* kStreamEventCompactionProgress = "compaction_progress";
inline constexpr const char* kStreamEventCompactionComplete = "compaction_complete";
inline constexpr const char* kStreamEventCompactionSnapshot = "compaction_snapshot";
inline constexpr const char* kStreamEventContextWindowUpdated = "context_window_updated";
inline constexpr const char* kStreamEventContextTokenTotals = "context_token_totals";
inline constexpr const char* kStreamEventWindowSave = "windowSave";
inline constexpr const char* kStreamEventSyncAPISession = "sync_api_session";
inline constexpr const char* kStreamEventCheckpointCreated = "checkpoint_created";
inline constexpr const char* kStreamEventError = "error";
inline constexpr const char* kStreamEventComplete = "complete";
inline constexpr const char* kStreamEventSessionTitleUpdated = "session_title_updated";
inline constexpr const char* kStreamEventTodoListCreated = "todo_list_created";
inline constexpr const char* kStreamEventTodoItemUpdated = "todo_item_updated";
inline constexpr const char* kStreamEventTodoInProgressChanged = "todo_in_progress_changed";
inline constexpr const char* kStreamEventSubagentStarted = "subagent_started";
inline constexpr const char* kStreamEventSubagentProgress = "subagent_progress";
inline constexpr const char* kStreamEventSubagentCompleted = "subagent_completed";
inline constexpr const char* kStreamEventMultiPlanStarted = "multiplan_started";
inline constexpr const char* kStreamEventMultiPlanAgentStarted = "multiplan_agent_started";
inline constexpr const char* kStreamEventMultiPlanAgentCompleted = "multiplan_agent_completed";
inline constexpr const char* kStreamEventMultiPlanIntegrating = "multiplan_integrating";
inline constexpr const char* kStreamEventMultiPlanAllCompleted = "multiplan_all_completed";

// Every type value above, in that order.
const std::vector<std::string>& AllStreamEventTypes();

template <class T>
using Shared = std::shared_ptr<const T>;

// An immutable shared handle on v.
template <class T>
Shared<T> Share(T v) {
  return std::make_shared<const T>(std::move(v));
}

using StringList = Shared<std::vector<std::string>>;

struct QuestionnaireOption {
  std::string Label;        // "label"
  std::string Description;  // "description"
};

struct QuestionnaireItem {
  std::string Header;                        // "header", left out when empty
  std::string Text;                          // "text"
  std::vector<QuestionnaireOption> Options;  // "options"
  bool MultiSelect = false;                  // "multi_select", left out when false
};

// A requested key found in a repository ".env" file (the file relative to
// the lookup folder); the value itself never travels in an event.
struct EnvFileKey {
  std::string Key;   // "key"
  std::string File;  // "file"
};

struct SecretRequestEvent {
  std::string ToolCallID;               // "tool_call_id"
  std::string Message;                  // "message"
  std::vector<std::string> SecretKeys;  // "secret_keys"
  std::vector<EnvFileKey> EnvFileKeys;  // "env_file_keys", left out when empty
};

// In JSON the field names themselves are the keys.
struct TodoItemEvent {
  std::string ID;
  std::string Content;
  std::string ActiveForm;
  std::string State;
  int64_t Order = 0;
};

// The JSON form of a stream event: an object whose keys come in the fixed
// order, each empty value left out but "type", "terminal_exit_code" and
// "multiplan_success".
using StreamEventPayload = base::OrderedJson;

struct StreamEvent {
  StreamEventType Type;
  std::string TextDelta;
  std::string ReasoningDelta;
  std::string ReasoningText;
  // The call's item id (the call id when the item has none); in "complete",
  // the id of the run's last response.
  std::string ToolCallID;
  std::string ToolCallCallID;
  std::string ToolName;
  std::string ArgumentsDelta;
  Shared<base::Json> ToolArgs;  // an object
  StringList PermissionTools;
  std::string ToolResult;
  std::string ToolProgress;
  Shared<base::Json> ToolResultData;  // any value, usually an object
  int64_t CodeEditLinesAdded = 0;
  int64_t CodeEditLinesDeleted = 0;
  std::string CodeEditOperation;
  std::string CodeEditFile;
  std::string FinalText;
  std::string NudgeID;
  std::string NudgeMessage;
  std::string SystemMessage;
  std::string TipText;
  std::optional<base::Error> Error;
  std::string TerminalStreamID;
  std::string TerminalLabel;
  std::string TerminalOutput;
  int64_t TerminalExitCode = 0;
  bool TerminalRespawned = false;
  std::string PlanContent;
  std::string PlanFile;
  bool AskForConfirmation = false;
  Shared<std::vector<QuestionnaireItem>> QuestionnaireQuestions;
  std::string SecretMessage;
  StringList SecretKeys;
  Shared<SecretRequestEvent> SecretRequest;
  Shared<std::vector<TodoItemEvent>> TodoItems;
  Shared<TodoItemEvent> TodoItem;
  std::string TodoActiveTitle;
  int64_t TodoCurrentIndex = 0;
  int64_t TodoTotalCount = 0;
  std::string CompactionProgress;
  int64_t CompactionBeforeMessages = 0;
  int64_t CompactionAfterMessages = 0;
  int64_t CompactionBeforeTokens = 0;
  int64_t CompactionAfterTokens = 0;
  std::string CompactionSummary;
  int64_t ContextWindowTokens = 0;
  int64_t MaxContextTokens = 0;
  int64_t TurnInputTokens = 0;
  int64_t TurnOutputTokens = 0;
  std::string SubagentID;
  std::string SubagentTask;
  std::string SubagentStatus;
  std::string SubagentMessage;
  std::string SubagentToolCallID;
  std::string SubagentCurrentTool;
  std::string SubagentType;
  bool SubagentSuccess = false;
  std::string SubagentOutput;
  StringList SubagentFilesRead;
  StringList SubagentFilesEdited;
  int64_t SubagentToolCalls = 0;
  int64_t SubagentTokens = 0;
  bool SubagentTimedOut = false;
  std::string SubagentShortLabel;
  Shared<WindowSavePayload> WindowSave;
  Shared<WindowSavePayload> SyncAPISession;
  Shared<WindowSavePayload> CompactionSnapshot;
  int64_t RateLimitAttempt = 0;
  int64_t RateLimitMaxRetries = 0;
  int64_t RateLimitDelay = 0;  // whole seconds
  std::string RateLimitError;
  std::string CheckpointID;
  StringList CheckpointFiles;
  int64_t CheckpointTurn = 0;
  int64_t CheckpointLinesAdded = 0;
  int64_t CheckpointLinesRemoved = 0;
  std::string CheckpointKeptAside;
  StringList CheckpointIgnored;
  StringList CheckpointNotKept;
  std::string MemoryRecallSource;  // "prompt" or "proactive"
  std::string MemoryRecallQuery;
  int64_t MemoryRecallCount = 0;
  std::string MemoryRecallModel;
  std::string FallbackFromModel;
  std::string FallbackToModel;
  std::string FallbackError;
  int64_t OutageWaitSeconds = 0;
  int64_t OutageElapsed = 0;
  std::string SessionTitle;
  std::string MultiPlanAgentID;
  std::string MultiPlanModel;
  std::string MultiPlanLabel;
  bool MultiPlanSuccess = false;
  std::string MultiPlanContent;
  StringList MultiPlanModels;
  std::string MultiPlanError;

  StreamEventPayload Payload() const;
  // Payload() as Go's encoder writes it; fails only for a nested value Go
  // cannot encode (NaN, infinities).
  base::Result<std::string> PayloadJSON() const;
};

// The JSON forms of the nested records.
base::OrderedJson QuestionnaireItemJSON(const QuestionnaireItem& item);
base::OrderedJson SecretRequestEventJSON(const SecretRequestEvent& request);
base::OrderedJson TodoItemEventJSON(const TodoItemEvent& item);

}  // namespace vorlan::agent
