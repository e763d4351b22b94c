/*
 * Converts the engine's stream events into the window's flat record and writes that record as
 * JSON. fromAgentStreamEvent runs the shared copy in the header, which calls back into
 * secretFormFields here when the event holds a secret request. MarshalStreamEvent then builds an
 * ordered object with ToJSON and turns it into bytes. What is written, and in which order, is
 * decided by the Fields lists, one for each record type; those of the nested engine records stand
 * in the engine's namespace at the end. Nothing is shared between calls.
 */
#include "desktop/bridge/desktop_event.h"

#include <concepts>
#include <type_traits>

#include "base/gostr.h"
#include "base/record_fields.h"

// The nested engine records as the window reads them. Declared in their own
// namespace so that the field-list writer finds them.
namespace vorlan::agent {

base::OrderedJson ToJSON(const QuestionnaireOption& v);
base::OrderedJson ToJSON(const QuestionnaireItem& v);
base::OrderedJson ToJSON(const TodoItemEvent& v);

}  // namespace vorlan::agent

namespace vorlan::desktop::bridge {

using base::fields::Field;

// The constraint accepts the record both const and non-const, and keeps this list from competing
// with the other Fields templates for a different type. Name and description are written even when
// empty; a missing "env_file" tells the window that no file holds the key yet.
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, SecretField>
void Fields(R& v, F& f) {
  f("name", v.Name);
  f("description", v.Description);
  f("env_file", v.EnvFile, Field::kOmitEmpty);
}

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, QueuedNudgeView>
void Fields(R& v, F& f) {
  f("id", v.ID);
  f("message", v.Message);
  f("images", v.Images, Field::kOmitEmpty);
}

base::OrderedJson ToJSON(const SecretField& v) { return base::fields::Write(v); }
base::OrderedJson ToJSON(const QueuedNudgeView& v) { return base::fields::Write(v); }

namespace {

// tool_args is a map (nil or empty is left out); tool_result_data is any
// value (only none is left out).
template <class F>
void JsonMember(F& f, const char* key, const base::Json& v, bool map) {
  // The test is compiled in only for the JSON writer; any other visitor is handed the member
  // whatever its value. An empty object ends here for "tool_args", but goes on to the call below
  // for "tool_result_data", where it counts as a result.
  if constexpr (std::is_same_v<F, base::fields::Writer>) {
    if (v.is_null() || (map && v.is_object() && v.empty())) return;
  }
  f(key, v, Field::kOmitEmpty);
}

}  // namespace

// The calls run in the order the keys appear in the JSON. A field added to DesktopEvent needs a
// line here to reach the window, and one in CopyAgentFields as well if the engine supplies it.
// Readers must take a missing key as the zero value.
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, DesktopEvent>
void Fields(R& v, F& f) {
  constexpr Field o = Field::kOmitEmpty;
  f("type", v.Type, o);
  f("workspace_id", v.WorkspaceID, o);
  f("thread_id", v.ThreadID, o);
  f("event_seq", v.EventSeq, o);
  f("event_ts", v.EventTS, o);
  f("text_delta", v.TextDelta, o);
  f("reasoning_delta", v.ReasoningDelta, o);
  f("reasoning_text", v.ReasoningText, o);
  f("reasoning_updates", v.ReasoningUpdates, o);
  f("reasoning_preview", v.ReasoningPreview, o);
  f("reasoning_source", v.ReasoningSource, o);
  f("tool_call_id", v.ToolCallID, o);
  f("tool_call_call_id", v.ToolCallCallID, o);
  f("tool_name", v.ToolName, o);
  f("arguments_delta", v.ArgumentsDelta, o);
  JsonMember(f, "tool_args", v.ToolArgs, true);
  f("tool_result", v.ToolResult, o);
  f("tool_progress", v.ToolProgress, o);
  JsonMember(f, "tool_result_data", v.ToolResultData, false);
  f("final_text", v.FinalText, o);
  f("nudge_message", v.NudgeMessage, o);
  f("nudge_id", v.NudgeID, o);
  f("system_message", v.SystemMessage, o);
  f("sharing_thread_ids", v.SharingThreadIDs, o);
  f("tip_text", v.TipText, o);
  f("error", v.Error, o);
  f("terminal_stream_id", v.TerminalStreamID, o);
  f("terminal_label", v.TerminalLabel, o);
  f("terminal_output", v.TerminalOutput, o);
  // An exit code of 0 is left out, so success looks the same as no code.
  f("terminal_exit_code", v.TerminalExitCode, o);
  f("plan_content", v.PlanContent, o);
  f("plan_file", v.PlanFile, o);
  f("ask_for_confirmation", v.AskForConfirmation, o);
  f("questionnaire_questions", v.QuestionnaireQuestions, o);
  f("secret_message", v.SecretMessage, o);
  f("secret_fields", v.SecretFields, o);
  f("todo_items", v.TodoItems, o);
  f("todo_item", v.TodoItem, o);
  f("todo_active_title", v.TodoActiveTitle, o);
  f("todo_current_index", v.TodoCurrentIndex, o);
  f("todo_total_count", v.TodoTotalCount, o);
  f("compaction_before_messages", v.CompactionBeforeMessages, o);
  f("compaction_after_messages", v.CompactionAfterMessages, o);
  f("compaction_before_tokens", v.CompactionBeforeTokens, o);
  f("compaction_after_tokens", v.CompactionAfterTokens, o);
  f("compaction_progress", v.CompactionProgress, o);
  f("subagent_id", v.SubagentID, o);
  f("subagent_task", v.SubagentTask, o);
  f("subagent_status", v.SubagentStatus, o);
  f("subagent_message", v.SubagentMessage, o);
  f("subagent_tool_call_id", v.SubagentToolCallID, o);
  f("subagent_current_tool", v.SubagentCurrentTool, o);
  f("subagent_success", v.SubagentSuccess, o);
  f("subagent_output", v.SubagentOutput, o);
  f("subagent_files_read", v.SubagentFilesRead, o);
  f("subagent_files_edited", v.SubagentFilesEdited, o);
  f("subagent_tool_calls", v.SubagentToolCalls, o);
  f("subagent_tokens", v.SubagentTokens, o);
  f("subagent_timed_out", v.SubagentTimedOut, o);
  f("subagent_short_label", v.SubagentShortLabel, o);
  f("subagent_type", v.SubagentType, o);
  f("context_window_tokens", v.ContextWindowTokens, o);
  f("turn_input_tokens", v.TurnInputTokens, o);
  f("turn_output_tokens", v.TurnOutputTokens, o);
  f("rate_limit_attempt", v.RateLimitAttempt, o);
  f("rate_limit_max_retries", v.RateLimitMaxRetries, o);
  f("rate_limit_delay", v.RateLimitDelay, o);
  f("rate_limit_error", v.RateLimitError, o);
  f("outage_wait_seconds", v.OutageWaitSeconds, o);
  f("outage_elapsed", v.OutageElapsed, o);
  f("checkpoint_id", v.CheckpointID, o);
  f("checkpoint_files", v.CheckpointFiles, o);
  f("checkpoint_turn", v.CheckpointTurn, o);
  f("checkpoint_lines_added", v.CheckpointLinesAdded, o);
  f("checkpoint_lines_removed", v.CheckpointLinesRemoved, o);
  f("checkpoint_kept_aside", v.CheckpointKeptAside, o);
  f("checkpoint_ignored", v.CheckpointIgnored, o);
  f("checkpoint_not_kept", v.CheckpointNotKept, o);
  f("session_title", v.SessionTitle, o);
  f("multiplan_agent_id", v.MultiPlanAgentID, o);
  f("multiplan_model", v.MultiPlanModel, o);
  f("multiplan_label", v.MultiPlanLabel, o);
  f("multiplan_success", v.MultiPlanSuccess, o);
  f("multiplan_content", v.MultiPlanContent, o);
  f("multiplan_models", v.MultiPlanModels, o);
  f("multiplan_error", v.MultiPlanError, o);
  f("tool_block_id", v.ToolBlockID, o);
  f("tool_block_summary", v.ToolBlockSummary, o);
  // An emptied queue leaves the key out, so "queued_nudges_changed" without it means that nothing
  // is waiting.
  f("queued_nudges", v.QueuedNudges, o);
}

base::OrderedJson ToJSON(const DesktopEvent& e) { return base::fields::Write(e); }

base::Result<std::string> MarshalStreamEvent(const DesktopEvent& e) { return base::MarshalGo(ToJSON(e)); }

namespace {

// Holds the one-byte marks only; the longer dashes do not fit in a char and are compared as
// strings.
bool isSecretDescriptionMark(char c) { return c == ':' || c == '=' || c == '-'; }

// What the message says of key: the rest of the first line that names it
// first ("KEY: what it is for", also bulleted or in backticks).
std::string secretDescription(std::string_view message, const std::string& key) {
  size_t start = 0;
  while (start <= message.size()) {
    size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    std::string line = base::TrimSpace(message.substr(start, end - start));
    // Moves on before the checks, so that each continue below goes to the next line. After the
    // last line start is past the message's size, which ends the loop.
    start = end + 1;
    for (std::string_view bullet : {"- ", "* ", "\u2022 "}) {
      if (line.starts_with(bullet)) {
        line = base::TrimSpace(std::string_view(line).substr(bullet.size()));
        break;
      }
    }
    // For key API_KEY, "- `API_KEY`: for login" has lost its bullet by now; the opening backtick,
    // the key, the closing backtick and the colon go in turn, leaving "for login".
    std::string_view rest = line;
    const bool ticked = rest.starts_with('`');
    if (ticked) rest.remove_prefix(1);
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    if (ticked) {
      // The closing backtick must follow the key at once, so `API_KEY_2` is not taken for API_KEY.
      if (!rest.starts_with('`')) continue;
      rest.remove_prefix(1);
    }
    std::string mark = base::TrimSpace(rest);
    // rest now points into mark, which has to live until the return. The trimming lets "KEY :
    // text" match too.
    rest = mark;
    // An em or en dash is three bytes in UTF-8.
    if (rest.starts_with("\u2014") || rest.starts_with("\u2013")) {
      rest.remove_prefix(3);
    } else if (!rest.empty() && isSecretDescriptionMark(rest.front())) {
      rest.remove_prefix(1);
    } else {
      continue;  // a longer key that begins with this one, or prose
    }
    // The first line with the key and a mark settles it, even when no text follows: "KEY:" gives
    // an empty description and later lines are not read.
    return base::TrimSpace(rest);
  }
  return {};
}

}  // namespace

std::vector<SecretField> secretFormFields(const std::string& message, const std::vector<std::string>& missing,
                                          const std::vector<agent::EnvFileKey>& found) {
  std::vector<SecretField> out;
  out.reserve(missing.size() + found.size());
  // The lists are not compared, so a key in both gives two fields. With A missing and B found in
  // ".env", the form is A without a file, then B with ".env".
  for (const auto& key : missing) out.push_back({key, secretDescription(message, key), ""});
  for (const auto& f : found) out.push_back({f.Key, secretDescription(message, f.Key), f.File});
  return out;
}

DesktopEvent fromAgentStreamEvent(const agent::StreamEvent& ev) {
  DesktopEvent d;
  // The true also copies the model call id and the multi-plan values. Pointers that are null in ev
  // leave the fields of d at their defaults.
  detail::CopyAgentFields(ev, true, &d);
  return d;
}

}  // namespace vorlan::desktop::bridge

namespace vorlan::agent {

template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, QuestionnaireOption>
void Fields(R& v, F& f) {
  f("label", v.Label);
  f("description", v.Description);
}

// "text" is written even when empty, while "header" and "multi_select" drop out at zero, so a
// missing "multi_select" means false.
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, QuestionnaireItem>
void Fields(R& v, F& f) {
  f("header", v.Header, base::fields::Field::kOmitEmpty);
  f("text", v.Text);
  f("options", v.Options, base::fields::Field::kNullEmpty);
  f("multi_select", v.MultiSelect, base::fields::Field::kOmitEmpty);
}

// No key has an omit flag, so all five are written even when zero. A deleted item thus arrives
// with its ID, the state "deleted" and defaults for the rest.
template <class R, class F>
  requires std::same_as<std::remove_const_t<R>, TodoItemEvent>
void Fields(R& v, F& f) {
  f("ID", v.ID);
  f("Content", v.Content);
  f("ActiveForm", v.ActiveForm);
  f("State", v.State);
  f("Order", v.Order);
}

// Write is passed only the record and finds its list through the record's type, so these Fields
// must stay in this namespace.
base::OrderedJson ToJSON(const QuestionnaireOption& v) { return base::fields::Write(v); }
base::OrderedJson ToJSON(const QuestionnaireItem& v) { return base::fields::Write(v); }
base::OrderedJson ToJSON(const TodoItemEvent& v) { return base::fields::Write(v); }

}  // namespace vorlan::agent
