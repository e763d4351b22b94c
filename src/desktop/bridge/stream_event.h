// The desktop's stream event: one flat record per step of a run, as the
// window receives it in the payload of "agent:event" and the mobile link
// receives it unchanged. Runners hand it out by value (desktopRunner::
// WaitForEvent); the run event loop stamps and decorates it.
//
// Every key is left out of the JSON when its value is zero (empty text, 0,
// false, null, empty list). The JSON form and the conversions from the
// engine's agent::StreamEvent come with the agent runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/stream_event.h"
#include "base/json.h"

namespace vorlan::desktop::bridge {

// Fields in their JSON order; each comment gives the key.
struct StreamEvent {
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
  base::Json ToolResultData;  // "tool_result_data": any value, null when none
  std::string FinalText;  // "final_text"
  std::string NudgeMessage;  // "nudge_message"
  std::string NudgeID;  // "nudge_id"
  std::string SystemMessage;  // "system_message"
  std::string Error;  // "error"
  std::string TerminalStreamID;  // "terminal_stream_id"
  std::string TerminalLabel;  // "terminal_label"
  std::string TerminalOutput;  // "terminal_output"
  int64_t TerminalExitCode = 0;  // "terminal_exit_code"
  std::string PlanContent;  // "plan_content"
  std::string PlanFile;  // "plan_file"
  bool AskForConfirmation = false;  // "ask_for_confirmation"
  std::vector<agent::QuestionnaireItem> QuestionnaireQuestions;  // "questionnaire_questions"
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
  int64_t ContextWindowTokens = 0;  // "context_window_tokens"
  int64_t TurnInputTokens = 0;  // "turn_input_tokens"
  int64_t TurnOutputTokens = 0;  // "turn_output_tokens"
  std::string CheckpointID;  // "checkpoint_id"
  std::vector<std::string> CheckpointFiles;  // "checkpoint_files"
  int64_t CheckpointTurn = 0;  // "checkpoint_turn"
  int64_t CheckpointLinesAdded = 0;  // "checkpoint_lines_added"
  int64_t CheckpointLinesRemoved = 0;  // "checkpoint_lines_removed"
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
};

}  // namespace vorlan::desktop::bridge
