/*
 * Pins the exact bytes of the event JSON. A table pairs a function that fills an event with the
 * text it must encode to, and one test runs each row while another checks that the table has a row
 * for each listed type value and that the list has no duplicates. Further tests cover values that
 * must vanish, a number that cannot be encoded, and copies that share their payloads. The last
 * test does the same byte comparison for the window snapshot record, which has its own encoder.
 */
#include "agent/events/stream_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vorlan::agent {
namespace {


// One case of the table. The event's Type is not filled by the row itself but derived from its
// name by RowType(), so a misspelt name shows up as a wrong "type" in the output.
struct GoldenRow {
  std::string name;  // the type value, or a label for extra rows
  // Receives an event with Type already set and the other fields at their defaults.
  std::function<void(StreamEvent&)> fill;
  // Compared as a whole string, so key order, escaping and number format all count, not just the
  // values.
  std::string want;
};

// Builds the table anew on each call. A type value added to AllStreamEventTypes() needs a row
// here, or the coverage test fails. Several rows set fields that are missing from the expected
// text on purpose: they prove that those fields stay out of the JSON.
std::vector<GoldenRow> GoldenRows() {
  // Rows that need a list capture this helper by value with [=], so their functions stay usable
  // after this function has returned and its locals are gone.
  auto strings = [](std::vector<std::string> v) { return Share(std::move(v)); };
  // Three rows capture this one handle by value. Their expected text has no snapshot key at all,
  // because Payload() does not write these records.
  auto snapshot = Share(WindowSavePayload{});
  std::vector<GoldenRow> rows = {
      {"zero", [](StreamEvent&) {}, R"({"type":"","terminal_exit_code":0,"multiplan_success":false})"},
      {"message_start", [](StreamEvent&) {},
       R"({"type":"message_start","terminal_exit_code":0,"multiplan_success":false})"},
      {"text_delta", [](StreamEvent& e) { e.TextDelta = "a<b>&c"; },
       R"({"type":"text_delta","text_delta":"a\u003cb\u003e\u0026c","terminal_exit_code":0,"multiplan_success":false})"},
      {"text_delta (empty delta)", [](StreamEvent& e) { e.TextDelta = ""; },
       R"({"type":"text_delta","terminal_exit_code":0,"multiplan_success":false})"},
      {"reasoning_start", [](StreamEvent&) {},
       R"({"type":"reasoning_start","terminal_exit_code":0,"multiplan_success":false})"},
      {"reasoning_delta", [](StreamEvent& e) { e.ReasoningDelta = "think"; },
       R"({"type":"reasoning_delta","reasoning_delta":"think","terminal_exit_code":0,"multiplan_success":false})"},
      {"reasoning_complete", [](StreamEvent& e) { e.ReasoningText = "thought\nmore"; },
       R"({"type":"reasoning_complete","reasoning_text":"thought\nmore","terminal_exit_code":0,"multiplan_success":false})"},
      {"tool_call_start",
       [](StreamEvent& e) {
         e.ToolCallID = "fc_1";
         // Set but expected to be absent: only the item id "fc_1" is written, under
         // "tool_call_id".
         e.ToolCallCallID = "call_1";
         e.ToolName = "read_file";
       },
       R"({"type":"tool_call_start","tool_call_id":"fc_1","tool_name":"read_file","terminal_exit_code":0,"multiplan_success":false})"},
      {"tool_call_delta",
       [](StreamEvent& e) {
         e.ToolCallID = "fc_1";
         // A fragment cut off in the middle of a key. It is carried as plain text and never
         // parsed, so its quote is merely escaped and {"pa becomes {\"pa inside the string.
         e.ArgumentsDelta = R"({"pa)";
       },
       R"({"type":"tool_call_delta","tool_call_id":"fc_1","arguments_delta":"{\"pa","terminal_exit_code":0,"multiplan_success":false})"},
      {"tool_call_complete",
       [](StreamEvent& e) {
         e.ToolCallID = "ts_1";
         e.ToolName = "tool_search";
       },
       R"({"type":"tool_call_complete","tool_call_id":"ts_1","tool_name":"tool_search","terminal_exit_code":0,"multiplan_success":false})"},
      {"tool_execution_start",
       [](StreamEvent& e) {
         e.ToolCallID = "fc_2";
         e.ToolName = "run_terminal_cmd";
         e.ToolArgs = Share(base::Json{{"command", "ls <dir>"}, {"timeout", 30.0}, {"b", true}});
       },
       R"({"type":"tool_execution_start","tool_call_id":"fc_2","tool_name":"run_terminal_cmd","tool_args":{"b":true,"command":"ls \u003cdir\u003e","timeout":30},"terminal_exit_code":0,"multiplan_success":false})"},
      {"tool_result",
       [](StreamEvent& e) {
         e.ToolCallID = "fc_3";
         e.ToolName = "edit";
         e.ToolResult = "edited";
         // A fraction keeps its digits, so 1.5 stays 1.5, and the keys again come out sorted: n,
         // path, success.
         e.ToolResultData = Share(base::Json{{"success", true}, {"path", "a.go"}, {"n", 1.5}});
         // The four code edit fields are for readers of the struct, and none of them may appear in
         // the expected text.
         e.CodeEditLinesAdded = 3;
         e.CodeEditLinesDeleted = 1;
         e.CodeEditOperation = "replace";
         e.CodeEditFile = "a.go";
       },
       R"({"type":"tool_result","tool_call_id":"fc_3","tool_name":"edit","tool_result":"edited","tool_result_data":{"n":1.5,"path":"a.go","success":true},"terminal_exit_code":0,"multiplan_success":false})"},
      {"tool_result (empty map data, empty args)",
       [](StreamEvent& e) {
         // The same empty object goes into both fields, with different results: the arguments are
         // left out, the result data is written as {}.
         e.ToolArgs = Share(base::Json::object());
         e.ToolResultData = Share(base::Json::object());
       },
       R"({"type":"tool_result","tool_result_data":{},"terminal_exit_code":0,"multiplan_success":false})"},
      {"tool_result (text data)", [](StreamEvent& e) { e.ToolResultData = Share(base::Json("plain")); },
       R"({"type":"tool_result","tool_result_data":"plain","terminal_exit_code":0,"multiplan_success":false})"},
      {"tool_progress",
       [](StreamEvent& e) {
         e.ToolCallID = "fc_3";
         e.ToolProgress = "indexing 2 of 5";
       },
       R"({"type":"tool_progress","tool_call_id":"fc_3","tool_progress":"indexing 2 of 5","terminal_exit_code":0,"multiplan_success":false})"},
      {"tool_confirmation_needed",
       [](StreamEvent& e) {
         e.ToolCallID = "fc_4";
         e.ToolName = "delete_file";
         e.ToolArgs = Share(base::Json{{"path", "/tmp/x"}});
       },
       R"({"type":"tool_confirmation_needed","tool_call_id":"fc_4","tool_name":"delete_file","tool_args":{"path":"/tmp/x"},"terminal_exit_code":0,"multiplan_success":false})"},
      {"permission_retry_needed",
       [=](StreamEvent& e) {
         e.ToolName = "screenshot";
         // The list lands after "terminal_exit_code" although the field stands near the tool
         // fields in the struct; the order of the calls in Payload() decides, not the order of
         // declaration.
         e.PermissionTools = strings({"screenshot", "computer"});
       },
       R"({"type":"permission_retry_needed","tool_name":"screenshot","terminal_exit_code":0,"permission_tools":["screenshot","computer"],"multiplan_success":false})"},
      {"workspace_server_confirmation_needed",
       [](StreamEvent& e) {
         e.ToolCallID = "workspace_server_1";
         e.ToolName = "ts_ls";
         e.ToolArgs = Share(base::Json{{"server", "ts_ls"}});
       },
       R"({"type":"workspace_server_confirmation_needed","tool_call_id":"workspace_server_1","tool_name":"ts_ls","tool_args":{"server":"ts_ls"},"terminal_exit_code":0,"multiplan_success":false})"},
      {"questionnaire_needed",
       [](StreamEvent& e) {
         // The first item has no header, so that key is missing, while the empty description of
         // option B is still written as "". The second has no options and gives "options":null,
         // and its false MultiSelect leaves no key.
         e.QuestionnaireQuestions = Share(std::vector<QuestionnaireItem>{
             {"", "Pick one", {{"A", "first"}, {"B", ""}}, true},
             {"Scope", "Anything else?", {}, false},
         });
       },
       R"({"type":"questionnaire_needed","terminal_exit_code":0,"questionnaire_questions":[{"text":"Pick one","options":[{"label":"A","description":"first"},{"label":"B","description":""}],"multi_select":true},{"header":"Scope","text":"Anything else?","options":null}],"multiplan_success":false})"},
      {"secret_request_needed",
       [=](StreamEvent& e) {
         // The id, message and keys are stored twice, once in the event and once in the request
         // record, and both sets are expected in the output: the record under "secret_request",
         // the others at the top level.
         e.ToolCallID = "call_s";
         e.SecretMessage = "need keys";
         e.SecretKeys = strings({"API_KEY"});
         // The initializer stops after three members, so EnvFileKeys stays empty and
         // "env_file_keys" must not appear.
         e.SecretRequest = Share(SecretRequestEvent{"call_s", "need keys", {"API_KEY"}});
       },
       R"({"type":"secret_request_needed","tool_call_id":"call_s","terminal_exit_code":0,"secret_request":{"tool_call_id":"call_s","message":"need keys","secret_keys":["API_KEY"]},"message":"need keys","secret_keys":["API_KEY"],"multiplan_success":false})"},
      {"secret_request_needed (empty request record)",
       [](StreamEvent& e) { e.SecretRequest = Share(SecretRequestEvent{}); },
       R"({"type":"secret_request_needed","terminal_exit_code":0,"secret_request":{"tool_call_id":"","message":"","secret_keys":null},"multiplan_success":false})"},
      {"terminal_label",
       [](StreamEvent& e) {
         e.TerminalStreamID = "t1";
         e.TerminalLabel = "build";
       },
       R"({"type":"terminal_label","terminal_stream_id":"t1","terminal_label":"build","terminal_exit_code":0,"multiplan_success":false})"},
      {"terminal_append",
       [](StreamEvent& e) {
         e.TerminalStreamID = "t1";
         e.TerminalOutput = "line\r\n\x1b[0m";
       },
       R"({"type":"terminal_append","terminal_stream_id":"t1","terminal_output":"line\r\n\u001b[0m","terminal_exit_code":0,"multiplan_success":false})"},
      {"terminal_summary",
       [](StreamEvent& e) {
         e.TerminalStreamID = "t1";
         e.TerminalLabel = "build";
         e.TerminalOutput = "failed";
         // The key is there in each row with 0; this row shows a real code taking the same place,
         // after the terminal output.
         e.TerminalExitCode = 2;
       },
       R"({"type":"terminal_summary","terminal_stream_id":"t1","terminal_label":"build","terminal_output":"failed","terminal_exit_code":2,"multiplan_success":false})"},
      {"terminal_respawned",
       [](StreamEvent& e) {
         e.TerminalStreamID = "t1";
         // A negative code is written as it is; only its being zero would matter elsewhere, and
         // this key is exempt from that.
         e.TerminalExitCode = -1;
         // Not expected in the JSON, where the type value alone tells that the terminal was
         // respawned.
         e.TerminalRespawned = true;
       },
       R"({"type":"terminal_respawned","terminal_stream_id":"t1","terminal_exit_code":-1,"multiplan_success":false})"},
      {"plan_mode_enter_requested", [](StreamEvent& e) { e.AskForConfirmation = true; },
       R"({"type":"plan_mode_enter_requested","terminal_exit_code":0,"ask_for_confirmation":true,"multiplan_success":false})"},
      {"plan_mode_entered", [](StreamEvent& e) { e.PlanFile = "/p/plan.md"; },
       R"({"type":"plan_mode_entered","terminal_exit_code":0,"plan_file":"/p/plan.md","multiplan_success":false})"},
      {"plan_mode_exit_requested", [](StreamEvent& e) { e.PlanContent = "# Plan"; },
       R"({"type":"plan_mode_exit_requested","terminal_exit_code":0,"plan_content":"# Plan","multiplan_success":false})"},
      {"plan_mode_exited", [](StreamEvent& e) { e.PlanContent = "# Plan"; },
       R"({"type":"plan_mode_exited","terminal_exit_code":0,"plan_content":"# Plan","multiplan_success":false})"},
      {"plan_updated", [](StreamEvent& e) { e.PlanContent = "# Plan v2"; },
       R"({"type":"plan_updated","terminal_exit_code":0,"plan_content":"# Plan v2","multiplan_success":false})"},
      {"api_request_started", [](StreamEvent&) {},
       R"({"type":"api_request_started","terminal_exit_code":0,"multiplan_success":false})"},
      {"rate_limit_retrying",
       [](StreamEvent& e) {
         e.RateLimitAttempt = 2;
         e.RateLimitMaxRetries = 5;
         // A plain integer on the wire, counted in whole seconds, so 30 is written as 30 with no
         // unit.
         e.RateLimitDelay = 30;
         e.RateLimitError = "429 Too Many Requests";
       },
       R"({"type":"rate_limit_retrying","terminal_exit_code":0,"rate_limit_attempt":2,"rate_limit_max_retries":5,"rate_limit_delay":30,"rate_limit_error":"429 Too Many Requests","multiplan_success":false})"},
      {"rate_limit_resolved", [](StreamEvent&) {},
       R"({"type":"rate_limit_resolved","terminal_exit_code":0,"multiplan_success":false})"},
      {"model_fallback",
       [](StreamEvent& e) {
         e.FallbackFromModel = "m1";
         e.FallbackToModel = "m2";
         e.FallbackError = "boom";
       },
       R"({"type":"model_fallback","terminal_exit_code":0,"fallback_from_model":"m1","fallback_to_model":"m2","fallback_error":"boom","multiplan_success":false})"},
      {"outage_waiting",
       [](StreamEvent& e) {
         e.OutageWaitSeconds = 60;
         // Both outage values are non-zero here; had either been 0, its key would be missing from
         // the text.
         e.OutageElapsed = 15;
       },
       R"({"type":"outage_waiting","terminal_exit_code":0,"outage_wait_seconds":60,"outage_elapsed":15,"multiplan_success":false})"},
      {"outage_recovered", [](StreamEvent&) {},
       R"({"type":"outage_recovered","terminal_exit_code":0,"multiplan_success":false})"},
      {"turn_usage",
       [](StreamEvent& e) {
         e.TurnInputTokens = 1200;
         e.TurnOutputTokens = 34;
       },
       R"({"type":"turn_usage","terminal_exit_code":0,"turn_input_tokens":1200,"turn_output_tokens":34,"multiplan_success":false})"},
      {"turn_complete", [](StreamEvent&) {},
       R"({"type":"turn_complete","terminal_exit_code":0,"multiplan_success":false})"},
      {"nudge_inserted",
       [](StreamEvent& e) {
         e.NudgeID = "n1";
         e.NudgeMessage = "hurry";
       },
       R"({"type":"nudge_inserted","nudge_id":"n1","nudge_message":"hurry","terminal_exit_code":0,"multiplan_success":false})"},
      {"system_message", [](StreamEvent& e) { e.SystemMessage = "Switched model"; },
       R"({"type":"system_message","system_message":"Switched model","terminal_exit_code":0,"multiplan_success":false})"},
      {"tip", [](StreamEvent& e) { e.TipText = "Try plan mode"; },
       R"({"type":"tip","tip_text":"Try plan mode","terminal_exit_code":0,"multiplan_success":false})"},
      {"memory_recall",
       [](StreamEvent& e) {
         e.MemoryRecallSource = "proactive";
         e.MemoryRecallQuery = "q";
         e.MemoryRecallCount = 3;
         e.MemoryRecallModel = "m";
       },
       R"({"type":"memory_recall","terminal_exit_code":0,"memory_recall_source":"proactive","memory_recall_query":"q","memory_recall_count":3,"memory_recall_model":"m","multiplan_success":false})"},
      {"compaction_started", [](StreamEvent&) {},
       R"({"type":"compaction_started","terminal_exit_code":0,"multiplan_success":false})"},
      {"compaction_progress", [](StreamEvent& e) { e.CompactionProgress = "Summarizing"; },
       R"({"type":"compaction_progress","terminal_exit_code":0,"compaction_progress":"Summarizing","multiplan_success":false})"},
      {"compaction_complete",
       [](StreamEvent& e) {
         e.CompactionBeforeMessages = 40;
         e.CompactionAfterMessages = 5;
         e.CompactionBeforeTokens = 90000;
         e.CompactionAfterTokens = 8000;
         // Filled to show that the summary text does not travel in this payload; only the four
         // counts do.
         e.CompactionSummary = "summary";
       },
       R"({"type":"compaction_complete","terminal_exit_code":0,"compaction_before_messages":40,"compaction_after_messages":5,"compaction_before_tokens":90000,"compaction_after_tokens":8000,"multiplan_success":false})"},
      {"compaction_snapshot", [=](StreamEvent& e) { e.CompactionSnapshot = snapshot; },
       R"({"type":"compaction_snapshot","terminal_exit_code":0,"multiplan_success":false})"},
      {"context_window_updated",
       [](StreamEvent& e) {
         e.ContextWindowTokens = 5000;
         // Also left out of the JSON, so the expected text shows 5000 tokens in use and no limit.
         e.MaxContextTokens = 200000;
       },
       R"({"type":"context_window_updated","terminal_exit_code":0,"context_window_tokens":5000,"multiplan_success":false})"},
      {"context_token_totals",
       [](StreamEvent& e) {
         // Uses the same two fields as "turn_usage", so the keys are identical and a reader must
         // look at "type" to know which counts these are.
         e.TurnInputTokens = 4000;
         e.TurnOutputTokens = 1000;
       },
       R"({"type":"context_token_totals","terminal_exit_code":0,"turn_input_tokens":4000,"turn_output_tokens":1000,"multiplan_success":false})"},
      {"windowSave", [=](StreamEvent& e) { e.WindowSave = snapshot; },
       R"({"type":"windowSave","terminal_exit_code":0,"multiplan_success":false})"},
      {"sync_api_session", [=](StreamEvent& e) { e.SyncAPISession = snapshot; },
       R"({"type":"sync_api_session","terminal_exit_code":0,"multiplan_success":false})"},
      {"checkpoint_created",
       [=](StreamEvent& e) {
         e.CheckpointID = "cp1";
         e.CheckpointFiles = strings({"a.go", "b.go"});
         // The turn and the two line counts are integers that would vanish at zero: a checkpoint
         // that removed nothing would have no "checkpoint_lines_removed" key.
         e.CheckpointTurn = 3;
         e.CheckpointLinesAdded = 10;
         e.CheckpointLinesRemoved = 2;
       },
       R"({"type":"checkpoint_created","terminal_exit_code":0,"checkpoint_id":"cp1","checkpoint_files":["a.go","b.go"],"checkpoint_turn":3,"checkpoint_lines_added":10,"checkpoint_lines_removed":2,"multiplan_success":false})"},
      {"error",
       [](StreamEvent& e) {
         // The wrapped cause is part of the message: the outer text, a colon and a space, then the
         // inner text, giving "read stream: unexpected eof".
         e.Error = base::Error("read stream", base::Error("unexpected eof"));
       },
       R"({"type":"error","error":"read stream: unexpected eof","terminal_exit_code":0,"multiplan_success":false})"},
      {"complete",
       [](StreamEvent& e) {
         e.FinalText = "Done.";
         // Here the field carries the id of a response, not of a tool call. It is set after
         // FinalText yet written before it, since the order of assignment has no influence on the
         // output.
         e.ToolCallID = "resp_1";
       },
       R"({"type":"complete","tool_call_id":"resp_1","final_text":"Done.","terminal_exit_code":0,"multiplan_success":false})"},
      {"session_title_updated", [](StreamEvent& e) { e.SessionTitle = "Title"; },
       R"({"type":"session_title_updated","terminal_exit_code":0,"multiplan_success":false})"},
      {"todo_list_created",
       [](StreamEvent& e) {
         // The first item has Order 0 and must still show it, which would fail if items were
         // written with the rule for top-level integers.
         e.TodoItems = Share(std::vector<TodoItemEvent>{
             {"t1", "Write", "Writing", "pending", 0},
             {"t2", "Test", "Testing", "completed", 1},
         });
       },
       R"({"type":"todo_list_created","terminal_exit_code":0,"todo_items":[{"ID":"t1","Content":"Write","ActiveForm":"Writing","State":"pending","Order":0},{"ID":"t2","Content":"Test","ActiveForm":"Testing","State":"completed","Order":1}],"multiplan_success":false})"},
      {"todo_item_updated",
       [](StreamEvent& e) { e.TodoItem = Share(TodoItemEvent{"t1", "Write", "Writing", "deleted", 2}); },
       R"({"type":"todo_item_updated","terminal_exit_code":0,"todo_item":{"ID":"t1","Content":"Write","ActiveForm":"Writing","State":"deleted","Order":2},"multiplan_success":false})"},
      {"todo_in_progress_changed",
       [](StreamEvent& e) {
         e.TodoActiveTitle = "Writing";
         // With an index of 0 this key would be gone, and only the title and the total of 3 would
         // remain.
         e.TodoCurrentIndex = 1;
         e.TodoTotalCount = 3;
       },
       R"({"type":"todo_in_progress_changed","terminal_exit_code":0,"todo_active_title":"Writing","todo_current_index":1,"todo_total_count":3,"multiplan_success":false})"},
      {"subagent_started",
       [](StreamEvent& e) {
         e.SubagentID = "sa1";
         e.SubagentTask = "explore";
         e.SubagentStatus = "running";
         e.SubagentToolCallID = "fc_9";
         e.SubagentType = "explore";
         // The short label is one more field that stays out of the JSON.
         e.SubagentShortLabel = "Explore";
       },
       R"({"type":"subagent_started","terminal_exit_code":0,"subagent_id":"sa1","subagent_task":"explore","subagent_status":"running","subagent_tool_call_id":"fc_9","subagent_type":"explore","multiplan_success":false})"},
      {"subagent_progress",
       [](StreamEvent& e) {
         e.SubagentID = "sa1";
         e.SubagentTask = "explore";
         e.SubagentStatus = "running";
         e.SubagentMessage = "remote note";
         e.SubagentCurrentTool = "grep";
         e.SubagentToolCallID = "fc_9";
         e.SubagentType = "explore";
         // Tokens are reported without a tool call count, so "subagent_tokens" appears and
         // "subagent_tool_calls" does not.
         e.SubagentTokens = 1234;
       },
       R"({"type":"subagent_progress","terminal_exit_code":0,"subagent_id":"sa1","subagent_task":"explore","subagent_status":"running","subagent_message":"remote note","subagent_tool_call_id":"fc_9","subagent_current_tool":"grep","subagent_type":"explore","subagent_tokens":1234,"multiplan_success":false})"},
      {"subagent_completed",
       [=](StreamEvent& e) {
         // The assignments follow no particular order, while the expected keys keep the one fixed
         // by Payload(). Success and timed out are both true here because Payload() writes each
         // flag by itself and does not check them against each other.
         e.SubagentID = "sa1";
         e.SubagentTask = "explore";
         e.SubagentSuccess = true;
         e.SubagentOutput = "found it";
         e.SubagentFilesRead = strings({"a.go"});
         e.SubagentFilesEdited = strings({"b.go"});
         e.SubagentToolCalls = 4;
         e.SubagentTokens = 500;
         e.SubagentTimedOut = true;
         e.SubagentToolCallID = "fc_9";
         e.SubagentType = "explore";
         e.SubagentStatus = "completed";
       },
       R"({"type":"subagent_completed","terminal_exit_code":0,"subagent_id":"sa1","subagent_task":"explore","subagent_status":"completed","subagent_tool_call_id":"fc_9","subagent_type":"explore","subagent_success":true,"subagent_output":"found it","subagent_files_read":["a.go"],"subagent_files_edited":["b.go"],"subagent_tool_calls":4,"subagent_tokens":500,"subagent_timed_out":true,"multiplan_success":false})"},
      {"multiplan_started", [=](StreamEvent& e) { e.MultiPlanModels = strings({"m1", "m2"}); },
       R"({"type":"multiplan_started","terminal_exit_code":0,"multiplan_success":false,"multiplan_models":["m1","m2"]})"},
      {"multiplan_agent_started",
       [](StreamEvent& e) {
         e.MultiPlanAgentID = "p1";
         e.MultiPlanModel = "m1";
         e.MultiPlanLabel = "Plan A";
       },
       R"({"type":"multiplan_agent_started","terminal_exit_code":0,"multiplan_agent_id":"p1","multiplan_model":"m1","multiplan_label":"Plan A","multiplan_success":false})"},
      {"multiplan_agent_completed",
       [](StreamEvent& e) {
         e.MultiPlanAgentID = "p1";
         e.MultiPlanModel = "m1";
         e.MultiPlanLabel = "Plan A";
         // Success together with an error text is accepted as well: the encoder passes on what the
         // fields hold and draws no conclusion from one about the other.
         e.MultiPlanSuccess = true;
         e.MultiPlanContent = "1. do";
         e.MultiPlanError = "partial";
       },
       R"({"type":"multiplan_agent_completed","terminal_exit_code":0,"multiplan_agent_id":"p1","multiplan_model":"m1","multiplan_label":"Plan A","multiplan_success":true,"multiplan_content":"1. do","multiplan_error":"partial"})"},
      {"multiplan_integrating", [](StreamEvent&) {},
       R"({"type":"multiplan_integrating","terminal_exit_code":0,"multiplan_success":false})"},
      {"multiplan_all_completed", [](StreamEvent& e) { e.MultiPlanError = "no plan"; },
       R"({"type":"multiplan_all_completed","terminal_exit_code":0,"multiplan_success":false,"multiplan_error":"no plan"})"},
  };
  return rows;
}

// The type value of a row: its name up to " (".
std::string RowType(const GoldenRow& row) {
  // The label "zero" is no type value. This row stands for an event that was never given a type,
  // whose "type" key is still written, as "".
  if (row.name == "zero") return "";
  // For "text_delta (empty delta)" the match is at index 10, which leaves "text_delta". Without a
  // match find() returns npos, and substr() then keeps the whole name. The space belongs to the
  // pattern so that none is left at the end.
  return row.name.substr(0, row.name.find(" ("));
}

// Runs the table with a fresh event for each row, so that no field carries over from the row
// before.
TEST(StreamEventTest, PayloadJSONMatchesGoldenRows) {
  for (const auto& row : GoldenRows()) {
    StreamEvent ev;
    // Set before fill runs, so a row could still override it.
    ev.Type = RowType(row);
    row.fill(ev);
    auto got = ev.PayloadJSON();
    // Stops the test at the first row that fails to encode, since there is no text to read from
    // the result. The comparison below only records a mismatch and lets the remaining rows run.
    ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error().Message();
    EXPECT_EQ(*got, row.want) << row.name;
  }
}

// Guards the table against falling behind the list of type values. It cannot notice a constant
// that was left out of that list too.
TEST(StreamEventTest, GoldenRowsCoverEveryTypeValue) {
  std::set<std::string> covered;
  // The set folds extra rows together: the three "tool_result" rows count once. It also holds the
  // empty type of the "zero" row, which does no harm because the check goes from the list to the
  // set.
  for (const auto& row : GoldenRows()) covered.insert(RowType(row));
  for (const auto& type : AllStreamEventTypes()) EXPECT_TRUE(covered.count(type)) << type;
  // A set drops repeated values, so the sizes agree only if no type value is listed twice. Taking
  // begin and end from two calls works because both return a reference to the same vector.
  EXPECT_EQ(std::set<std::string>(AllStreamEventTypes().begin(), AllStreamEventTypes().end()).size(),
            AllStreamEventTypes().size());
}

// Each field here is set, but to something that counts as empty, so the output must equal that of
// an event with nothing but its type.
TEST(StreamEventTest, ErrorWithEmptyTextAndEmptyListsAreLeftOut) {
  StreamEvent ev;
  ev.Type = kStreamEventError;
  // The optional has a value, yet its message is "", and that is what decides.
  ev.Error = base::Error("");
  // This handle and the next two are not null but point to empty lists, which takes the second
  // half of the checks in Payload().
  ev.PermissionTools = Share(std::vector<std::string>{});
  ev.QuestionnaireQuestions = Share(std::vector<QuestionnaireItem>{});
  ev.TodoItems = Share(std::vector<TodoItemEvent>{});
  // A default base::Json is a JSON null, so these two handles exist but hold no value. Null is
  // dropped for the result data as well, although {} would be kept.
  ev.ToolArgs = Share(base::Json());
  ev.ToolResultData = Share(base::Json());
  EXPECT_EQ(ev.PayloadJSON().value(),
            R"({"type":"error","terminal_exit_code":0,"multiplan_success":false})");
}

// JSON has no notation for NaN, and the failure must surface even when the number sits inside a
// nested value.
TEST(StreamEventTest, NestedValueGoCannotEncodeFails) {
  StreamEvent ev;
  ev.Type = kStreamEventToolResult;
  // Payload() itself copies the NaN without complaint; the error arises only when the object is
  // encoded.
  ev.ToolResultData = Share(base::Json{{"x", std::nan("")}});
  EXPECT_FALSE(ev.PayloadJSON().has_value());
}

// Keeps copying an event cheap: the copy must point to the same records, not to equal ones.
TEST(StreamEventTest, CopyingAnEventSharesItsPayloads) {
  StreamEvent ev;
  ev.ToolArgs = Share(base::Json{{"a", 1}});
  ev.WindowSave = Share(WindowSavePayload{});
  ev.TodoItems = Share(std::vector<TodoItemEvent>{{}});
  StreamEvent copy = ev;
  // Compares addresses rather than contents, so a deep copy with the same values would fail.
  EXPECT_EQ(copy.ToolArgs.get(), ev.ToolArgs.get());
  EXPECT_EQ(copy.WindowSave.get(), ev.WindowSave.get());
  EXPECT_EQ(copy.TodoItems.get(), ev.TodoItems.get());
}

// Checks the snapshot record twice, first with few fields set and then with many. Its keys mix two
// spellings, such as "inPlanMode" and "turns_since_compaction", and must be kept exactly so.
TEST(WindowSavePayloadTest, MarshalJSONKeepsKeyOrderOmissionsAndItemBytes) {
  WindowSavePayload p;
  p.Turn = 3;
  p.TurnsSinceCompaction = 2;
  p.Model = "gpt-5";
  p.SystemPromptID = "vexil";
  // The unset texts, the response ids and the tool names leave no key, but a false "inPlanMode" is
  // written and an empty window is [] rather than null.
  EXPECT_EQ(p.MarshalJSON(),
            R"({"turn":3,"turns_since_compaction":2,"model":"gpt-5","inPlanMode":false,"systemPromptID":"vexil","window":[]})");

  // Continues with the same record, so the turn, the model and the prompt id set above are
  // expected again in the second text.
  p.ModelSelectionID = "vorlan:gpt-5";
  p.InPlanMode = true;
  p.SessionTitle = "Fix <bug>";
  p.PlanContent = "plan";
  p.CurrentPlanFile = "/p.md";
  p.PreviousResponseID = "resp_1";
  p.ServerSyncedWindowSize = 4;
  p.PreviousResponseIDBeforeSnapshot = "resp_0";
  p.LoadedToolNames = {"mcp_a", "web"};
  // The first item must come out byte for byte as given: 1e5 stays 1e5, where parsing and writing
  // the number again could change its form. The second is built by a function, which shows that
  // both kinds can stand in one window in the order given.
  p.Window = {WindowItem::Verbatim(R"({"type":"message","n":1e5})"),
              buildFunctionCallOutputItem("call_1", "ok")};
  EXPECT_EQ(
      p.MarshalJSON(),
      R"({"turn":3,"turns_since_compaction":2,"model":"gpt-5","model_selection_id":"vorlan:gpt-5","inPlanMode":true,"systemPromptID":"vexil","sessionTitle":"Fix \u003cbug\u003e","planContent":"plan","currentPlanFile":"/p.md","previous_response_id":"resp_1","server_synced_window_size":4,"previous_response_id_before_snapshot":"resp_0","loaded_tool_names":["mcp_a","web"],"window":[{"type":"message","n":1e5},{"type":"function_call_output","call_id":"call_1","output":"ok"}]})");
}

}  // namespace
}  // namespace vorlan::agent
