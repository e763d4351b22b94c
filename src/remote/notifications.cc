/*
 * Turns runtime notifications into stream events for the run's queue, or into replies for whoever
 * waits on them. handleRuntimeNotification routes by method name: run ends finish the queue,
 * replies go to an installed waiter, and the rest passes through runtimeEventToStreamEvent to the
 * queue. Conversion tries the strictly decoded named records first and then the lenient generic
 * ones, whose fields come from a shared table followed by per-event extras. The handler holds mu
 * only long enough to update running and copy the queue or waiter, and delivers after releasing
 * it.
 */
#include "remote/notifications.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <set>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/record_codec.h"
#include "llog/llog.h"

namespace vorlan::remote {

namespace {

using base::Json;
using agent::StreamEvent;
using agent::TodoItemEvent;

constexpr std::string_view kEventPrefix = "environment.event.";

// Strips the six ASCII blanks at both ends and leaves inner ones alone; an all-blank string
// becomes empty, which is how callers test for blank text.
std::string TrimBlank(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Unsigned values above INT64_MAX are refused because they would wrap to a negative number in
// get<int64_t>: 9223372036854775808 is one too many. A number stored as floating point, such as
// 3.0, is refused too.
bool IsInt64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  return v.is_number_integer();
}

// ---- strict record decoding (routed and named payloads) ----

// The members of one payload object are read into a record as Go reads a
// struct (base::codec::Reader): a member of the wrong type is a decode
// error; null and absent members leave the field.
using recordReader = base::codec::Reader;

// The params as an object for a record: absent params fail, a null is an
// empty object, anything else but an object fails.
base::Result<const Json*> ParamsObject(const runtimeWSNotification& note, std::string_view record) {
  // Static because its address is returned. The other pointer returned leads into note, so the
  // result must not outlive the note.
  static const Json kEmpty = Json::object();
  if (!note.params) return std::unexpected(base::Error("unexpected end of JSON input"));
  if (note.params->is_null()) return &kEmpty;
  if (!note.params->is_object()) {
    return std::unexpected(base::UnmarshalValueError(base::GoJSONKind(*note.params), record));
  }
  return &*note.params;
}

// fill names the members to read; their errors gather in the reader and surface at Done, so fill
// itself has nothing to check. record is the type name used in error messages. A caller whose fill
// writes to captured variables must check the result before using them, since a failed decode may
// have filled some.
template <typename Record, typename Fill>
base::Result<Record> Decode(const runtimeWSNotification& note, std::string_view record, Fill fill) {
  auto obj = ParamsObject(note, record);
  if (!obj) return std::unexpected(obj.error());
  recordReader r(**obj, std::string(record));
  Record out;
  fill(r, out);
  if (auto d = r.Done(); !d) return std::unexpected(d.error());
  return out;
}

// ---- lenient lookup (generic payloads) ----

// One field group: the first key whose value decodes as T counts; a null
// counts and leaves the field. Returns whether a key counted.
bool AsString(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool AsInt(const Json& v, int64_t& out) {
  if (v.is_null()) return true;
  if (!IsInt64(v)) return false;
  out = v.get<int64_t>();
  return true;
}
bool AsBool(const Json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
// A null element becomes an empty string, while an element of another type refuses the whole list.
// The list is built aside, so a refusal leaves out as it was.
bool AsStrings(const Json& v, agent::StringList& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return false;
    }
  }
  out = agent::Share(std::move(list));
  return true;
}

// The member under key, or null. Payloads carry a handful of members: a
// scan compares in place, where find would build a key string per lookup.
const Json* Member(const Json& obj, const char* key) {
  // Both ways find the same member. The pointer leads into obj and is valid only as long as obj is
  // unchanged.
  if (obj.size() <= 8) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (it.key() == key) return &*it;
    }
    return nullptr;
  }
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A key that is absent or holds the wrong type is passed over and the next one tried. For the keys
// text and content, {"text":5,"content":"x"} gives "x". {"text":null,"content":"x"} leaves the
// field alone, because the null counts and ends the search.
template <typename T, typename As>
bool Lookup(const Json& params, std::initializer_list<const char*> keys, T& field, As as) {
  if (params.empty()) return false;
  for (const char* key : keys) {
    const Json* v = Member(params, key);
    if (v == nullptr) continue;
    if (as(*v, field)) return true;
  }
  return false;
}

bool Str(const Json& p, std::initializer_list<const char*> keys, std::string& f) { return Lookup(p, keys, f, AsString); }
bool Int(const Json& p, std::initializer_list<const char*> keys, int64_t& f) { return Lookup(p, keys, f, AsInt); }
bool Bool(const Json& p, std::initializer_list<const char*> keys, bool& f) { return Lookup(p, keys, f, AsBool); }
bool Strs(const Json& p, std::initializer_list<const char*> keys, agent::StringList& f) {
  return Lookup(p, keys, f, AsStrings);
}

// The first key present, decoded as any JSON value.
const Json* Any(const Json& p, std::initializer_list<const char*> keys) {
  // Unlike Lookup, this stops at the first key present even when its value is null, and the caller
  // has to check for that.
  for (const char* key : keys) {
    if (const Json* v = Member(p, key)) return v;
  }
  return nullptr;
}

// The generic events that are let through; Generic leaves other names unconverted, and
// pushStreamEvent then logs and drops them. A branch in ApplyExtras is therefore reached only if
// its name is listed here too. The less<> comparator lets a string_view be looked up without
// building a string.
const std::set<std::string, std::less<>>& AcceptedNames() {
  static const std::set<std::string, std::less<>> names = {
      "tip", "complete", "text_delta", "turn_usage", "windowSave", "tool_result", "plan_updated", "memory_recall",
      "message_start", "turn_complete", "model_fallback", "nudge_inserted", "outage_waiting", "system_message",
      "terminal_label", "reasoning_delta", "reasoning_start", "terminal_append", "todo_item_added",
      "tool_call_delta", "tool_call_start", "outage_recovered", "plan_mode_exited", "subagent_started",
      "terminal_summary", "plan_mode_entered", "subagent_progress", "todo_item_updated", "todo_list_created",
      "checkpoint_created", "compaction_started", "reasoning_complete", "subagent_completed", "terminal_respawned",
      "tool_call_complete", "api_request_started", "rate_limit_resolved", "rate_limit_retrying",
      "compaction_complete", "compaction_progress", "compaction_snapshot", "context_token_totals",
      "tool_execution_start", "session_title_updated", "context_window_updated", "permission_retry_needed",
      "plan_mode_exit_requested", "todo_in_progress_changed", "plan_mode_enter_requested"};
  return names;
}

// The members every generic payload may carry, each group's keys in the
// order they are tried.
struct CommonField {
  std::vector<const char*> keys;
  // The pointer's type chooses the decoder in ApplyCommon, so a new field of one of these types
  // needs only a row in the table.
  std::variant<std::string StreamEvent::*, int64_t StreamEvent::*, bool StreamEvent::*,
               agent::StringList StreamEvent::*>
      field;
};

// Groups are applied from top to bottom and may share a field or a key. toolCallId and requestId
// both write ToolCallID, so {"toolCallId":"a","requestId":"b"} ends with "b". A single "output"
// fills both TerminalOutput and SubagentOutput.
const std::vector<CommonField>& CommonFields() {
  static const std::vector<CommonField> fields = {
      {{"toolCallId", "tool_call_id"}, &StreamEvent::ToolCallID},
      {{"toolName", "tool_name"}, &StreamEvent::ToolName},
      {{"requestId", "request_id"}, &StreamEvent::ToolCallID},
      {{"terminalId", "terminal_id"}, &StreamEvent::TerminalStreamID},
      {{"label"}, &StreamEvent::TerminalLabel},
      {{"chunk", "output"}, &StreamEvent::TerminalOutput},
      {{"title"}, &StreamEvent::SessionTitle},
      {{"processed"}, &StreamEvent::TodoCurrentIndex},
      {{"total"}, &StreamEvent::TodoTotalCount},
      {{"promptTokens", "inputTokens"}, &StreamEvent::TurnInputTokens},
      {{"completionTokens", "outputTokens"}, &StreamEvent::TurnOutputTokens},
      {{"usedTokens"}, &StreamEvent::ContextWindowTokens},
      {{"query"}, &StreamEvent::MemoryRecallQuery},
      {{"resultCount"}, &StreamEvent::MemoryRecallCount},
      {{"source"}, &StreamEvent::MemoryRecallSource},
      {{"model"}, &StreamEvent::MemoryRecallModel},
      {{"fromModel"}, &StreamEvent::FallbackFromModel},
      {{"toModel"}, &StreamEvent::FallbackToModel},
      {{"error"}, &StreamEvent::FallbackError},
      {{"attempt"}, &StreamEvent::RateLimitAttempt},
      {{"maxRetries"}, &StreamEvent::RateLimitMaxRetries},
      {{"delaySeconds", "retryDelaySeconds", "retryDelay"}, &StreamEvent::RateLimitDelay},
      {{"files"}, &StreamEvent::CheckpointFiles},
      {{"turn"}, &StreamEvent::CheckpointTurn},
      {{"linesAdded"}, &StreamEvent::CheckpointLinesAdded},
      {{"linesRemoved"}, &StreamEvent::CheckpointLinesRemoved},
      {{"waitSeconds"}, &StreamEvent::OutageWaitSeconds},
      {{"elapsedSeconds"}, &StreamEvent::OutageElapsed},
      {{"tools"}, &StreamEvent::PermissionTools},
      {{"id", "agentId", "agent_id", "subagentId", "subagent_id"}, &StreamEvent::SubagentID},
      {{"task", "subagentTask", "subagent_task"}, &StreamEvent::SubagentTask},
      {{"status", "subagentStatus", "subagent_status"}, &StreamEvent::SubagentStatus},
      {{"currentTool", "subagentCurrentTool", "subagent_current_tool"}, &StreamEvent::SubagentCurrentTool},
      {{"subagentType", "subagent_type"}, &StreamEvent::SubagentType},
      {{"success", "subagentSuccess", "subagent_success"}, &StreamEvent::SubagentSuccess},
      {{"output", "subagentOutput", "subagent_output"}, &StreamEvent::SubagentOutput},
      {{"filesRead", "subagentFilesRead", "subagent_files_read"}, &StreamEvent::SubagentFilesRead},
      {{"filesEdited", "subagentFilesEdited", "subagent_files_edited"}, &StreamEvent::SubagentFilesEdited},
      {{"toolCalls", "subagentToolCalls", "subagent_tool_calls"}, &StreamEvent::SubagentToolCalls},
      {{"tokens", "subagentTokens", "subagent_tokens"}, &StreamEvent::SubagentTokens},
      {{"timedOut", "subagentTimedOut", "subagent_timed_out"}, &StreamEvent::SubagentTimedOut},
      {{"shortLabel", "subagentShortLabel", "subagent_short_label"}, &StreamEvent::SubagentShortLabel},
  };
  return fields;
}

// Every key of CommonFields: a payload with none of them (a streaming
// delta's {"delta": ...}) skips the lookups.
const std::set<std::string, std::less<>>& CommonKeys() {
  // Derived from the table once, on first use, so a key added there is known here without a second
  // edit.
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& f : CommonFields()) out.insert(f.keys.begin(), f.keys.end());
    return out;
  }();
  return keys;
}

// Fills the shared fields from whichever keys are present, one group at a time. It runs before
// ApplyExtras, which may overwrite or build on what is set here.
void ApplyCommon(const Json& p, StreamEvent& e) {
  if (p.empty()) return;
  bool any = false;
  // Stops at the first known key; one is enough to make the table walk worthwhile.
  for (auto it = p.begin(); it != p.end() && !any; ++it) any = CommonKeys().contains(it.key());
  if (!any) return;
  for (const auto& f : CommonFields()) {
    std::visit(
        [&](auto member) {
          auto& out = e.*member;
          for (const char* key : f.keys) {
            const Json* v = Member(p, key);
            if (v == nullptr) continue;
            bool counted = false;
            // if constexpr keeps only the branch that fits the field's type, as the others would
            // not compile for it. The last branch takes whatever is left, so another type in the
            // variant needs a branch of its own.
            if constexpr (std::is_same_v<std::decay_t<decltype(out)>, std::string>) counted = AsString(*v, out);
            else if constexpr (std::is_same_v<std::decay_t<decltype(out)>, int64_t>) counted = AsInt(*v, out);
            else if constexpr (std::is_same_v<std::decay_t<decltype(out)>, bool>) counted = AsBool(*v, out);
            else counted = AsStrings(*v, out);
            // Leaves the lambda, not ApplyCommon: this group is settled and the next one follows.
            if (counted) return;
          }
        },
        f.field);
  }
}

// Compares without regard to case or outer blanks, so " Timed_Out " counts as failed. An empty or
// unknown status does not.
bool FailedStatus(const std::string& status) {
  std::string s = TrimBlank(status);
  // Taken as unsigned char because tolower is undefined for negative values, which bytes above
  // 0x7F can be in a plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* bad : {"failed", "error", "timed_out", "timeout", "cancelled", "killed"}) {
    if (s == bad) return true;
  }
  return false;
}

// The first key whose value decodes as a todo item (or list).
void TodoItemFrom(const Json& p, std::initializer_list<const char*> keys, StreamEvent& e) {
  for (const char* key : keys) {
    auto it = p.find(key);
    if (it == p.end()) continue;
    if (auto item = decodeRuntimeTodoItemRaw(&*it)) {
      e.TodoItem = agent::Share(std::move(*item));
      return;
    }
  }
}
// Follows the same rule for lists: a null sets an empty list, while a value that is not an array
// leads on to the next key.
void TodoItemsFrom(const Json& p, std::initializer_list<const char*> keys, StreamEvent& e) {
  for (const char* key : keys) {
    auto it = p.find(key);
    if (it == p.end()) continue;
    if (auto items = decodeRuntimeTodoItemsRaw(&*it)) {
      e.TodoItems = agent::Share(std::move(*items));
      return;
    }
  }
}

// Adds what is particular to one event name. Some branches read fields ApplyCommon has already
// set, so it must run second. An accepted name without a branch, such as message_start, keeps just
// the common fields.
void ApplyExtras(const std::string& name, const Json& p, StreamEvent& e) {
  auto is = [&](std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
  };
  if (name == "text_delta") {
    Str(p, {"delta"}, e.TextDelta);
  } else if (name == "reasoning_delta") {
    Str(p, {"delta"}, e.ReasoningDelta);
  } else if (name == "tool_call_delta") {
    Str(p, {"delta"}, e.ArgumentsDelta);
  } else if (name == "reasoning_complete") {
    Str(p, {"text", "content"}, e.ReasoningText);
  } else if (name == "tool_result") {
    // content is preferred, and a null content hides output: {"content":null,"output":"x"} sets no
    // tool result.
    if (const Json* v = Any(p, {"content", "output"}); v && !v->is_null()) {
      // Keeps the value in its own form beside the text. A string is its own text, while {"a":1}
      // becomes its JSON text; if that fails, the data stays and ToolResult is left empty.
      e.ToolResultData = agent::Share(*v);
      if (v->is_string()) {
        e.ToolResult = v->get<std::string>();
      } else if (auto text = base::MarshalGo(*v)) {
        e.ToolResult = *text;
      }
    }
  } else if (name == "tool_call_complete") {
    // Input of another type than object is ignored without an error.
    if (const Json* v = Any(p, {"input"}); v && v->is_object()) e.ToolArgs = agent::Share(*v);
    Int(p, {"linesAdded"}, e.CodeEditLinesAdded);
    Int(p, {"linesDeleted", "linesRemoved"}, e.CodeEditLinesDeleted);
    Str(p, {"operation"}, e.CodeEditOperation);
    Str(p, {"file", "path"}, e.CodeEditFile);
  } else if (name == "plan_updated") {
    Str(p, {"content", "planContent"}, e.PlanContent);
  } else if (is({"plan_mode_enter_requested", "plan_mode_exit_requested"})) {
    e.AskForConfirmation = true;
    Str(p, {"content", "planContent"}, e.PlanContent);
  } else if (name == "plan_mode_entered") {
    Str(p, {"mode", "content"}, e.PlanContent);
    Str(p, {"path", "planFile"}, e.PlanFile);
  } else if (name == "plan_mode_exited") {
    Str(p, {"mode", "content"}, e.PlanContent);
  } else if (name == "system_message") {
    Str(p, {"message", "summary", "reason", "provider", "endpoint", "mode"}, e.SystemMessage);
  } else if (is({"memory_recall", "model_fallback", "outage_waiting", "outage_recovered", "permission_retry_needed"})) {
    Str(p, {"message", "summary"}, e.SystemMessage);
  } else if (name == "api_request_started") {
    Str(p, {"provider", "endpoint"}, e.SystemMessage);
  } else if (name == "rate_limit_retrying") {
    Str(p, {"message", "reason"}, e.SystemMessage);
    Str(p, {"error"}, e.RateLimitError);
  } else if (is({"subagent_started", "subagent_progress", "subagent_completed"})) {
    Str(p, {"message", "summary", "subagentMessage", "subagent_message"}, e.SubagentMessage);
    // The parent keys come first, so an event with both parentToolCallId and toolCallId is tied to
    // the parent here, while ToolCallID already holds the other one from the common table.
    Str(p,
        {"parentToolCallId", "parent_tool_call_id", "subagentToolCallId", "subagent_tool_call_id", "toolCallId",
         "tool_call_id"},
        e.SubagentToolCallID);
    Str(p, {"error"}, e.SystemMessage);
    if (name == "subagent_completed") {
      bool ignored = false;
      // Asks only whether the payload gave a success value; ApplyCommon has already stored it, so
      // the copy is discarded. Without one, success is worked out: status "done" and no timeout
      // gives true, status "killed" gives false. A null counts as given and leaves the field
      // alone.
      if (!Bool(p, {"success", "subagentSuccess", "subagent_success"}, ignored)) {
        e.SubagentSuccess = !e.SubagentTimedOut && !FailedStatus(e.SubagentStatus);
      }
    }
  } else if (name == "terminal_summary") {
    // Overrides the common table, where chunk is tried before output.
    Str(p, {"output"}, e.TerminalOutput);
    Int(p, {"exitCode"}, e.TerminalExitCode);
  } else if (name == "checkpoint_created") {
    Str(p, {"checkpointId", "id"}, e.CheckpointID);
  } else if (name == "compaction_complete") {
    Int(p, {"beforeMessages"}, e.CompactionBeforeMessages);
    Int(p, {"afterMessages"}, e.CompactionAfterMessages);
    Int(p, {"beforeTokens"}, e.CompactionBeforeTokens);
    Int(p, {"afterTokens"}, e.CompactionAfterTokens);
    Str(p, {"summary"}, e.CompactionSummary);
  } else if (name == "compaction_progress") {
    // The message is used only when no phase counted. A null phase does count, and so leaves the
    // progress text empty.
    if (!Str(p, {"phase"}, e.CompactionProgress)) Str(p, {"message", "summary"}, e.CompactionProgress);
  } else if (name == "turn_usage") {
    int64_t total = 0;
    Int(p, {"totalTokens"}, total);
    // The total stands in only when the common keys gave no output count.
    if (e.TurnOutputTokens == 0) e.TurnOutputTokens = total;
  } else if (name == "context_token_totals") {
    int64_t total = 0;
    Int(p, {"totalTokens"}, total);
    // Stricter than turn_usage: the total is used only when neither side is known.
    // {"totalTokens":900} gives 900 output tokens, but with inputTokens present the total is
    // dropped.
    if (total > 0 && e.TurnInputTokens == 0 && e.TurnOutputTokens == 0) e.TurnOutputTokens = total;
  } else if (is({"todo_item_added", "todo_item_updated"})) {
    TodoItemFrom(p, {"todoItem", "todo_item", "item"}, e);
  } else if (name == "todo_list_created") {
    TodoItemsFrom(p, {"todoItems", "todo_items", "items"}, e);
  } else if (name == "todo_in_progress_changed") {
    Str(p, {"todoActiveTitle", "todo_active_title"}, e.TodoActiveTitle);
    // The common table has already stored processed and total; the explicit index and count keys
    // take precedence over them here.
    Int(p, {"todoCurrentIndex", "todo_current_index", "processed"}, e.TodoCurrentIndex);
    Int(p, {"todoTotalCount", "todo_total_count", "total"}, e.TodoTotalCount);
    std::string id;
    // The item carries the id alone. A blank id sets no item, and the id is stored as sent,
    // untrimmed.
    if (Str(p, {"id", "todoId", "todo_id"}, id) && !TrimBlank(id).empty()) {
      TodoItemEvent item;
      item.ID = id;
      e.TodoItem = agent::Share(std::move(item));
    }
  }
}

// Converts the leniently read events. A method outside the prefix or the accepted names is
// reported as not converted, which is no error; only params that are neither an object nor null
// fail.
base::Result<convertedEvent> Generic(const runtimeWSNotification& note) {
  // The length test excludes methods shorter than the prefix. One equal to the prefix passes with
  // an empty name, which AcceptedNames then refuses.
  if (note.method.size() <= kEventPrefix.size() - 1 || !note.method.starts_with(kEventPrefix)) {
    return convertedEvent{};
  }
  static const Json kEmpty = Json::object();
  const Json* params = &kEmpty;
  if (note.params) {
    // Checked before the name, so an array as params is an error even for an event that would not
    // be converted.
    if (!note.params->is_object() && !note.params->is_null()) {
      return std::unexpected(base::UnmarshalValueError(base::GoJSONKind(*note.params), "map[string]json.RawMessage"));
    }
    if (note.params->is_object()) params = &*note.params;
  }
  const std::string_view name = std::string_view(note.method).substr(kEventPrefix.size());
  if (!AcceptedNames().contains(name)) return convertedEvent{};
  convertedEvent out;
  out.converted = true;
  // The type is the method without its prefix: environment.event.text_delta becomes text_delta.
  out.event.Type = std::string(name);
  ApplyCommon(*params, out.event);
  ApplyExtras(out.event.Type, *params, out.event);
  return out;
}

// Converts the strictly decoded records. handled tells whether the method belongs here, whatever
// the outcome: a failed decode also leaves it true, so the caller returns the error and does not
// try Generic.
base::Result<convertedEvent> Named(const runtimeWSNotification& note, bool& handled) {
  handled = true;
  const std::string& m = note.method;
  convertedEvent out;
  out.converted = true;
  StreamEvent& e = out.event;
  if (m == "environment.event.toolConfirmationNeeded") {
    auto r = Decode<StreamEvent>(note, "runtimeWSToolConfirmationNeeded", [](recordReader& rd, StreamEvent& ev) {
      rd.Str("confirmationId", &ev.ToolCallID);
      rd.Str("toolName", &ev.ToolName);
      rd.Str("summary", &ev.SystemMessage);
    });
    if (!r) return std::unexpected(r.error());
    e = std::move(*r);
    // Set after the move, which replaces the whole event and would wipe an earlier Type.
    e.Type = "tool_confirmation_needed";
    return out;
  }
  if (m == "environment.event.questionnaireNeeded") {
    std::string title;
    std::vector<agent::QuestionnaireItem> items;
    auto r = Decode<StreamEvent>(note, "runtimeWSQuestionnaire", [&](recordReader& rd, StreamEvent& ev) {
      rd.Str("requestId", &ev.ToolCallID);
      rd.Str("title", &title);
      rd.Each("questions", "array", "runtimeWSQuestionnaireQ", "runtimeWSQuestionnaireQ", [&](recordReader& q) {
        agent::QuestionnaireItem item;
        // The question's id and required flag, like the option's id below, have no place in the
        // event. They are read all the same, so that a wrong type in them fails the decode.
        std::string id;
        bool required = false;
        q.Str("id", &id);
        q.Str("prompt", &item.Text);
        q.Bool("required", &required);
        q.Bool("multiSelect", &item.MultiSelect);
        q.Each("options", "array", "runtimeWSQuestionnaireOption", "runtimeWSQuestionnaireOption",
               [&](recordReader& o) {
                 agent::QuestionnaireOption option;
                 std::string optionID;
                 o.Str("id", &optionID);
                 o.Str("label", &option.Label);
                 o.Str("description", &option.Description);
                 item.Options.push_back(std::move(option));
               });
        // A question whose own members failed to decode is not added.
        if (auto d = q.Done(); !d) return;
        items.push_back(std::move(item));
      });
    });
    if (!r) return std::unexpected(r.error());
    e = std::move(*r);
    e.Type = "questionnaire_needed";
    // The questionnaire has one title, repeated as the header of each question.
    for (auto& item : items) item.Header = title;
    e.QuestionnaireQuestions = agent::Share(std::move(items));
    return out;
  }
  if (m == "environment.event.secretRequestNeeded") {
    std::string key, prompt;
    std::vector<std::string> keys;
    auto r = Decode<StreamEvent>(note, "runtimeWSSecretRequest", [&](recordReader& rd, StreamEvent& ev) {
      rd.Str("requestId", &ev.ToolCallID);
      rd.Str("secretKey", &key);
      rd.StrList("secretKeys", &keys);
      rd.Str("prompt", &prompt);
    });
    if (!r) return std::unexpected(r.error());
    e = std::move(*r);
    e.Type = "secret_request_needed";
    e.SecretMessage = prompt;
    // The single key serves only when the list is empty. Blanks decide whether it counts, but it
    // is stored untrimmed.
    if (keys.empty() && !TrimBlank(key).empty()) keys = {key};
    // keys is needed once more for the request below, so it is moved from only there.
    e.SecretKeys = agent::Share(keys);
    agent::SecretRequestEvent request;
    request.ToolCallID = e.ToolCallID;
    request.Message = prompt;
    request.SecretKeys = std::move(keys);
    e.SecretRequest = agent::Share(std::move(request));
    return out;
  }
  const bool added = m == "environment.event.todoItemAdded";
  if (added || m == "environment.event.todoItemUpdated" || m == "environment.event.todoListCreated") {
    // Only the params as a whole are checked strictly. The item itself is read leniently, so a
    // payload without a usable one still converts, with no item set.
    auto obj = ParamsObject(note, "map[string]json.RawMessage");
    if (!obj) return std::unexpected(obj.error());
    if (m == "environment.event.todoListCreated") {
      e.Type = "todo_list_created";
      TodoItemsFrom(**obj, {"items", "todoItems", "todo_items"}, e);
    } else {
      e.Type = added ? "todo_item_added" : "todo_item_updated";
      TodoItemFrom(**obj, {"item", "todoItem", "todo_item"}, e);
    }
    return out;
  }
  if (m == "environment.event.todoInProgressChanged") {
    TodoItemEvent item;
    bool inProgress = false;
    // The decoded event is left unused: the members go into the captured variables, and r serves
    // only for its error.
    auto r = Decode<StreamEvent>(note, "runtimeWSTodoProgress", [&](recordReader& rd, StreamEvent&) {
      rd.Str("id", &item.ID);
      rd.Bool("inProgress", &inProgress);
    });
    if (!r) return std::unexpected(r.error());
    e.Type = "todo_in_progress_changed";
    e.TodoItem = agent::Share(std::move(item));
    // For this event the flag carries whether the item is in progress.
    e.AskForConfirmation = inProgress;
    return out;
  }
  handled = false;
  return convertedEvent{};
}

// Hands rec to the slot, if one is installed; never blocks.
template <typename T>
void HandOver(const slot<T>& box, T rec) {
  if (box) box->offer(std::move(rec));
}

}  // namespace

// None means that there is no value or that it is not an object; a null is an empty item. Members
// of the wrong type are skipped, so {"id":7,"content":"x"} gives an item with content "x" and an
// empty ID.
std::optional<TodoItemEvent> decodeRuntimeTodoItemRaw(const Json* raw) {
  if (raw == nullptr) return std::nullopt;
  if (raw->is_null()) return TodoItemEvent{};
  if (!raw->is_object()) return std::nullopt;
  TodoItemEvent item;
  Str(*raw, {"id"}, item.ID);
  Str(*raw, {"content"}, item.Content);
  Str(*raw, {"activeForm", "active_form"}, item.ActiveForm);
  Str(*raw, {"state"}, item.State);
  Int(*raw, {"order"}, item.Order);
  return item;
}

// Elements that are not items are dropped, while null elements become empty items:
// [null,5,{"id":"a"}] gives two. A null in place of the list is an empty list, not none.
std::optional<std::vector<TodoItemEvent>> decodeRuntimeTodoItemsRaw(const Json* raw) {
  if (raw == nullptr) return std::nullopt;
  std::vector<TodoItemEvent> out;
  if (raw->is_null()) return out;
  if (!raw->is_array()) return std::nullopt;
  for (const auto& e : *raw) {
    if (auto item = decodeRuntimeTodoItemRaw(&e)) out.push_back(std::move(*item));
  }
  return out;
}

base::Result<convertedEvent> runtimeEventToStreamEvent(const runtimeWSNotification& note) {
  // The named records all have lower camel case names; the generic ones,
  // among them the streaming deltas that make up most of a run, snake case.
  if (note.method.find('_') == std::string::npos) {
    bool handled = false;
    auto named = Named(note, handled);
    // Covers errors as well as events. A name without an underscore that Named does not know, such
    // as windowSave, goes on to Generic.
    if (handled) return named;
  }
  return Generic(note);
}

// Returns an error when the payload does not decode, before the run's state or a waiter is
// touched. A reply without an installed waiter is dropped and still counts as handled.
base::Result<void> responseHandler::handleRuntimeNotification(const runtimeWSNotification& note) {
  const std::string& m = note.method;
  // Replies and run ends have lower camel case names; a snake case name is
  // a stream event (most often a streaming delta).
  if (m.find('_') != std::string::npos) return pushStreamEvent(note);
  if (m == "environment.event.error" || m == "environment.event.finished") {
    const bool isError = m == "environment.event.error";
    // The two ends of a run keep their text under different members: error in message, finished in
    // error.
    auto text = Decode<std::string>(note, isError ? "runtimeWSError" : "runtimeWSFinished",
                                    [&](recordReader& rd, std::string& out) { rd.Str(isError ? "message" : "error", &out); });
    if (!text) return std::unexpected(text.error());
    // An error with blank text does not end the run: running and the queue stay as they are.
    if (isError && TrimBlank(*text).empty()) return {};
    std::shared_ptr<eventQueue> q;
    {
      std::lock_guard lock(mu);
      running = false;
      // The copied pointer keeps the queue alive after mu is released, even if the handler's own
      // pointer is replaced meanwhile.
      q = queue;
    }
    if (!q) return {};
    // Must come before finish, since a consumer woken by finish reads the error at once. A
    // finished notification with a non-blank error ends the run as failed as well.
    if (isError || !TrimBlank(*text).empty()) q->setError(base::Error(*text));
    q->finish();
    return {};
  }
  if (m == "environment.event.terminalStarted") {
    auto rec = Decode<runtimeWSTerminalStarted>(note, "runtimeWSTerminalStarted", [](recordReader& rd, auto& r) {
      rd.Str("terminalId", &r.terminalId);
      rd.Str("label", &r.label);
      rd.Str("error", &r.error);
    });
    if (!rec) return std::unexpected(rec.error());
    // The replies below follow one pattern: decode, copy the waiter under mu, release mu, then
    // offer the record. A failed decode returns first, so the waiter gets nothing from it.
    slot<runtimeWSTerminalStarted> box;
    {
      std::lock_guard lock(mu);
      box = runtimeTerminalStartWait;
    }
    HandOver(box, std::move(*rec));
    return {};
  }
  if (m == "environment.event.terminalRead") {
    auto rec = Decode<runtimeWSTerminalRead>(note, "runtimeWSTerminalRead", [](recordReader& rd, auto& r) {
      rd.Str("terminalId", &r.terminalId);
      rd.Str("output", &r.output);
      rd.Bool("completed", &r.completed);
      rd.Int("exitCode", &r.exitCode);
      rd.Str("error", &r.error);
    });
    if (!rec) return std::unexpected(rec.error());
    slot<runtimeWSTerminalRead> box;
    {
      std::lock_guard lock(mu);
      // Reads wait per terminal, so the reply is matched by terminalId. For an id nobody waits on,
      // box stays empty and HandOver does nothing.
      if (auto it = runtimeTerminalReadWaiter.find(rec->terminalId); it != runtimeTerminalReadWaiter.end()) {
        box = it->second;
      }
    }
    HandOver(box, std::move(*rec));
    return {};
  }
  if (m == "environment.event.planFileCreated") {
    auto rec = Decode<runtimeWSPlanFileCreated>(note, "runtimeWSPlanFileCreated", [](recordReader& rd, auto& r) {
      rd.Str("path", &r.path);
      rd.Str("context", &r.context);
      rd.Str("error", &r.error);
    });
    if (!rec) return std::unexpected(rec.error());
    slot<runtimeWSPlanFileCreated> box;
    {
      std::lock_guard lock(mu);
      box = runtimePlanFileWaiter;
    }
    HandOver(box, std::move(*rec));
    return {};
  }
  if (m == "environment.event.compactionForced") {
    auto rec = Decode<runtimeWSCompactionForced>(note, "runtimeWSCompactionForced", [](recordReader& rd, auto& r) {
      rd.Int("before", &r.before);
      rd.Int("after", &r.after);
      rd.Int("beforeTokens", &r.beforeTokens);
      rd.Int("afterTokens", &r.afterTokens);
      rd.Str("error", &r.error);
    });
    if (!rec) return std::unexpected(rec.error());
    slot<runtimeWSCompactionForced> box;
    {
      std::lock_guard lock(mu);
      box = runtimeCompactionWaiter;
    }
    HandOver(box, std::move(*rec));
    return {};
  }
  if (m == "environment.event.diffResult") {
    auto rec = Decode<runtimeWSDiffResult>(note, "runtimeWSDiffResult", [](recordReader& rd, auto& r) {
      rd.Str("diff", &r.diff);
      rd.Str("error", &r.error);
    });
    if (!rec) return std::unexpected(rec.error());
    slot<runtimeWSDiffResult> box;
    {
      std::lock_guard lock(mu);
      box = runtimeDiffWaiter;
    }
    HandOver(box, std::move(*rec));
    return {};
  }
  // What remains are names without an underscore that are neither run ends nor replies,
  // toolConfirmationNeeded for instance.
  return pushStreamEvent(note);
}

// Takes deltas that are already decoded, so they skip conversion and reach the queue as one batch
// in their order. With no queue installed they are dropped.
void responseHandler::pushDeltas(std::span<const deltaEvent> deltas) {
  if (deltas.empty()) return;
  std::shared_ptr<eventQueue> q;
  {
    std::lock_guard lock(mu);
    q = queue;
  }
  if (q) q->pushDeltas(deltas);
}

// Converts the notification and queues the event. A conversion error goes back to the caller, an
// unconverted method is only logged, and an event arriving while no queue is installed is dropped
// without an error.
base::Result<void> responseHandler::pushStreamEvent(const runtimeWSNotification& note) {
  auto converted = runtimeEventToStreamEvent(note);
  if (!converted) return std::unexpected(converted.error());
  if (!converted->converted) {
    llog::Infof("unhandled runtime notification method={}", note.method);
    return {};
  }
  std::shared_ptr<eventQueue> q;
  {
    std::lock_guard lock(mu);
    q = queue;
  }
  // Pushed after mu is released, so the handler's lock is not held while waiting for the queue's
  // own.
  if (q) q->push(std::move(converted->event));
  return {};
}

}  // namespace vorlan::remote
