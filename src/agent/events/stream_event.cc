/*
 * Turns a StreamEvent into its JSON form. Payload() passes the fields one after another to a local
 * writer that drops empty values, and the sequence of those calls is the key order of the result.
 * Nested records are built by small functions that return ordered objects of their own, with their
 * own rules about what may be missing. PayloadJSON() then encodes the finished object. Nothing
 * here changes the event, and the one piece of static data is the list of type values.
 */
#include "agent/events/stream_event.h"

namespace vorlan::agent {

namespace {

using base::OrderedJson;

// Writes the fields in their fixed order, leaving out the empty ones as Go's
// omitempty does: "", 0, false, a null handle, an empty list or map.
class PayloadWriter {
 public:
  // Absence is the only sign of an empty string, so a reader of the JSON cannot tell a field set
  // to "" from one never set.
  void Str(const char* key, const std::string& v) {
    if (!v.empty()) obj_[key] = v;
  }
  void Int(const char* key, int64_t v) {
    if (v != 0) obj_[key] = v;
  }
  void Bool(const char* key, bool v) {
    if (v) obj_[key] = true;
  }
  // The handle is tested before it is dereferenced, so a null handle and a handle on an empty list
  // both leave the key out. The list is copied into the object and the shared one stays untouched.
  void Strings(const char* key, const StringList& v) {
    if (v && !v->empty()) obj_[key] = *v;
  }
  // Does the same as Set(); the two names mark intent at the call. Always() is for keys that
  // appear even when zero, Set() for values whose emptiness the caller has already tested.
  void Always(const char* key, OrderedJson v) { obj_[key] = std::move(v); }
  void Set(const char* key, OrderedJson v) { obj_[key] = std::move(v); }

  // Moves the object out, so the writer must not be used afterwards.
  OrderedJson Take() { return std::move(obj_); }

 private:
  OrderedJson obj_ = OrderedJson::object();
};

// Used where the key must stay even without entries: an empty SecretKeys gives "secret_keys":null,
// not [] and not a missing key.
OrderedJson StringsOrNull(const std::vector<std::string>& v) {
  // A nil Go slice is written as null.
  if (v.empty()) return nullptr;
  return v;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. A new type constant has to be added here by hand; nothing ties this list to the
// constants in the header.
const std::vector<std::string>& AllStreamEventTypes() {
  static const std::vector<std::string> kTypes = {
      kStreamEventMessageStart,
      kStreamEventTextDelta,
      kStreamEventReasoningStart,
      kStreamEventReasoningDelta,
      kStreamEventReasoningComplete,
      kStreamEventToolCallStart,
      kStreamEventToolCallDelta,
      kStreamEventToolCallComplete,
      kStreamEventToolExecutionStart,
      kStreamEventToolResult,
      kStreamEventToolProgress,
      kStreamEventToolConfirmationNeeded,
      kStreamEventPermissionRetryNeeded,
      kStreamEventWorkspaceServerConfirmationNeeded,
      kStreamEventQuestionnaireNeeded,
      kStreamEventSecretRequestNeeded,
      kStreamEventTerminalLabel,
      kStreamEventTerminalAppend,
      kStreamEventTerminalSummary,
      kStreamEventTerminalRespawned,
      kStreamEventPlanModeEnterRequested,
      kStreamEventPlanModeEntered,
      kStreamEventPlanModeExitRequested,
      kStreamEventPlanModeExited,
      kStreamEventPlanUpdated,
      kStreamEventAPIRequestStarted,
      kStreamEventRateLimitRetrying,
      kStreamEventRateLimitResolved,
      kStreamEventModelFallback,
      kStreamEventOutageWaiting,
      kStreamEventOutageRecovered,
      kStreamEventTurnUsage,
      kStreamEventTurnComplete,
      kStreamEventNudgeInserted,
      kStreamEventSystemMessage,
      kStreamEventTip,
      kStreamEventMemoryRecall,
      kStreamEventCompactionStarted,
      kStreamEventCompactionProgress,
      kStreamEventCompactionComplete,
      kStreamEventCompactionSnapshot,
      kStreamEventContextWindowUpdated,
      kStreamEventContextTokenTotals,
      kStreamEventWindowSave,
      kStreamEventSyncAPISession,
      kStreamEventCheckpointCreated,
      kStreamEventError,
      kStreamEventComplete,
      kStreamEventSessionTitleUpdated,
      kStreamEventTodoListCreated,
      kStreamEventTodoItemUpdated,
      kStreamEventTodoInProgressChanged,
      kStreamEventSubagentStarted,
      kStreamEventSubagentProgress,
      kStreamEventSubagentCompleted,
      kStreamEventMultiPlanStarted,
      kStreamEventMultiPlanAgentStarted,
      kStreamEventMultiPlanAgentCompleted,
      kStreamEventMultiPlanIntegrating,
      kStreamEventMultiPlanAllCompleted,
  };
  return kTypes;
}

// "text" and "options" are present in every item, while "header" and "multi_select" appear only
// when set.
OrderedJson QuestionnaireItemJSON(const QuestionnaireItem& item) {
  OrderedJson o = OrderedJson::object();
  if (!item.Header.empty()) o["header"] = item.Header;
  o["text"] = item.Text;
  // No options is written as null rather than [], the same convention as StringsOrNull().
  if (item.Options.empty()) {
    o["options"] = nullptr;
  } else {
    OrderedJson opts = OrderedJson::array();
    for (const auto& opt : item.Options) {
      OrderedJson x = OrderedJson::object();
      x["label"] = opt.Label;
      x["description"] = opt.Description;
      opts.push_back(std::move(x));
    }
    o["options"] = std::move(opts);
  }
  if (item.MultiSelect) o["multi_select"] = true;
  return o;
}

// The two lists differ when empty: "secret_keys" stays as null, "env_file_keys" disappears.
OrderedJson SecretRequestEventJSON(const SecretRequestEvent& request) {
  OrderedJson o = OrderedJson::object();
  o["tool_call_id"] = request.ToolCallID;
  o["message"] = request.Message;
  o["secret_keys"] = StringsOrNull(request.SecretKeys);
  if (!request.EnvFileKeys.empty()) {
    OrderedJson found = OrderedJson::array();
    for (const auto& k : request.EnvFileKeys) {
      OrderedJson x = OrderedJson::object();
      x["key"] = k.Key;
      x["file"] = k.File;
      found.push_back(std::move(x));
    }
    o["env_file_keys"] = std::move(found);
  }
  return o;
}

// All five keys are written whatever their value, so an item with Order 0 still shows "Order":0,
// unlike the zero integers at the top level of a payload.
OrderedJson TodoItemEventJSON(const TodoItemEvent& item) {
  OrderedJson o = OrderedJson::object();
  o["ID"] = item.ID;
  o["Content"] = item.Content;
  o["ActiveForm"] = item.ActiveForm;
  o["State"] = item.State;
  o["Order"] = item.Order;
  return o;
}

// Moving a line here changes the encoded bytes, even though the fields are the same. Some fields
// are deliberately not part of the JSON and reach only readers of the struct, among them
// ToolCallCallID, the CodeEdit fields, MaxContextTokens, SessionTitle and the three window
// snapshots.
StreamEventPayload StreamEvent::Payload() const {
  PayloadWriter w;
  w.Always("type", Type);
  w.Str("text_delta", TextDelta);
  w.Str("reasoning_delta", ReasoningDelta);
  w.Str("reasoning_text", ReasoningText);
  w.Str("tool_call_id", ToolCallID);
  w.Str("tool_name", ToolName);
  w.Str("arguments_delta", ArgumentsDelta);
  // A map is left out when it has no entries, whatever else it holds.
  if (ToolArgs && !ToolArgs->is_null() && !(ToolArgs->is_object() && ToolArgs->empty())) {
    // Converts a copy into the ordered type; the shared arguments are const and may be in use by
    // other copies of the event.
    w.Set("tool_args", OrderedJson(*ToolArgs));
  }
  w.Str("tool_result", ToolResult);
  w.Str("tool_progress", ToolProgress);
  // Any value: left out only when there is none.
  if (ToolResultData && !ToolResultData->is_null()) {
    // An empty object is kept here as {}, whereas the same value in ToolArgs is dropped.
    w.Set("tool_result_data", OrderedJson(*ToolResultData));
  }
  w.Str("final_text", FinalText);
  w.Str("nudge_id", NudgeID);
  w.Str("nudge_message", NudgeMessage);
  w.Str("system_message", SystemMessage);
  w.Str("tip_text", TipText);
  // The message goes through Str(), so an error whose text is empty leaves no trace in the JSON.
  if (Error) w.Str("error", Error->Message());
  w.Str("terminal_stream_id", TerminalStreamID);
  w.Str("terminal_label", TerminalLabel);
  w.Str("terminal_output", TerminalOutput);
  // Written for every event type, so the key being present says nothing about whether a terminal
  // was involved.
  w.Always("terminal_exit_code", TerminalExitCode);
  w.Str("plan_content", PlanContent);
  w.Str("plan_file", PlanFile);
  w.Bool("ask_for_confirmation", AskForConfirmation);
  if (QuestionnaireQuestions && !QuestionnaireQuestions->empty()) {
    OrderedJson qs = OrderedJson::array();
    for (const auto& q : *QuestionnaireQuestions) qs.push_back(QuestionnaireItemJSON(q));
    w.Set("questionnaire_questions", std::move(qs));
  }
  // Only the handle decides: a record with all its fields empty is still written.
  if (SecretRequest) w.Set("secret_request", SecretRequestEventJSON(*SecretRequest));
  // The key is plain "message", without the prefix the field name has.
  w.Str("message", SecretMessage);
  w.Strings("secret_keys", SecretKeys);
  if (TodoItems && !TodoItems->empty()) {
    OrderedJson items = OrderedJson::array();
    for (const auto& it : *TodoItems) items.push_back(TodoItemEventJSON(it));
    w.Set("todo_items", std::move(items));
  }
  if (TodoItem) w.Set("todo_item", TodoItemEventJSON(*TodoItem));
  w.Str("todo_active_title", TodoActiveTitle);
  // Index 0 is dropped like any other zero, so a missing key has to be read as 0.
  w.Int("todo_current_index", TodoCurrentIndex);
  w.Int("todo_total_count", TodoTotalCount);
  w.Int("compaction_before_messages", CompactionBeforeMessages);
  w.Int("compaction_after_messages", CompactionAfterMessages);
  w.Int("compaction_before_tokens", CompactionBeforeTokens);
  w.Int("compaction_after_tokens", CompactionAfterTokens);
  w.Int("context_window_tokens", ContextWindowTokens);
  w.Str("subagent_id", SubagentID);
  w.Str("subagent_task", SubagentTask);
  w.Str("subagent_status", SubagentStatus);
  w.Str("subagent_message", SubagentMessage);
  w.Str("subagent_tool_call_id", SubagentToolCallID);
  w.Str("subagent_current_tool", SubagentCurrentTool);
  w.Str("subagent_type", SubagentType);
  w.Bool("subagent_success", SubagentSuccess);
  w.Str("subagent_output", SubagentOutput);
  w.Strings("subagent_files_read", SubagentFilesRead);
  w.Strings("subagent_files_edited", SubagentFilesEdited);
  w.Int("subagent_tool_calls", SubagentToolCalls);
  w.Int("subagent_tokens", SubagentTokens);
  w.Bool("subagent_timed_out", SubagentTimedOut);
  w.Int("rate_limit_attempt", RateLimitAttempt);
  w.Int("rate_limit_max_retries", RateLimitMaxRetries);
  w.Int("rate_limit_delay", RateLimitDelay);
  w.Str("rate_limit_error", RateLimitError);
  w.Str("checkpoint_id", CheckpointID);
  w.Strings("checkpoint_files", CheckpointFiles);
  w.Int("checkpoint_turn", CheckpointTurn);
  w.Int("checkpoint_lines_added", CheckpointLinesAdded);
  w.Int("checkpoint_lines_removed", CheckpointLinesRemoved);
  w.Str("checkpoint_kept_aside", CheckpointKeptAside);
  w.Strings("checkpoint_ignored", CheckpointIgnored);
  w.Strings("checkpoint_not_kept", CheckpointNotKept);
  w.Str("fallback_from_model", FallbackFromModel);
  w.Str("fallback_to_model", FallbackToModel);
  w.Str("fallback_error", FallbackError);
  w.Int("outage_wait_seconds", OutageWaitSeconds);
  w.Int("outage_elapsed", OutageElapsed);
  w.Str("compaction_progress", CompactionProgress);
  w.Str("memory_recall_source", MemoryRecallSource);
  w.Str("memory_recall_query", MemoryRecallQuery);
  w.Int("memory_recall_count", MemoryRecallCount);
  w.Str("memory_recall_model", MemoryRecallModel);
  w.Strings("permission_tools", PermissionTools);
  w.Int("turn_input_tokens", TurnInputTokens);
  w.Int("turn_output_tokens", TurnOutputTokens);
  w.Str("multiplan_agent_id", MultiPlanAgentID);
  w.Str("multiplan_model", MultiPlanModel);
  w.Str("multiplan_label", MultiPlanLabel);
  // Unlike "subagent_success", which vanishes when false, this key is written either way.
  w.Always("multiplan_success", MultiPlanSuccess);
  w.Str("multiplan_content", MultiPlanContent);
  w.Strings("multiplan_models", MultiPlanModels);
  w.Str("multiplan_error", MultiPlanError);
  return w.Take();
}

// An encoding failure comes back as the error of the Result, and no partial text is returned.
base::Result<std::string> StreamEvent::PayloadJSON() const { return base::MarshalGo(Payload()); }

}  // namespace vorlan::agent
