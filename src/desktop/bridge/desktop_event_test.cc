/*
 * Pins the exact JSON the window receives, comparing whole strings so that key order, left-out
 * zero values and escaping all count. Most tests build an agent::StreamEvent, turn it into a
 * DesktopEvent with fromAgentStreamEvent and write that out with MarshalStreamEvent; the bus test
 * puts streamEventFromBus in front of the same path. The rest call secretFormFields directly,
 * serialise a hand-filled DesktopEvent, or compare the local conversion with runnerEventFromAgent.
 * The tests share helpers but no state, so they can run in any order.
 */
#include "desktop/bridge/desktop_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/events/event_bus.h"
#include "base/error.h"
#include "desktop/bridge/runner_event.h"
#include "desktop/bridge/bus_events.h"

namespace vorlan::desktop::bridge {
namespace {

// A failed conversion is recorded with its message and yields an empty string, so the caller's
// comparison fails too while the remaining cases still run.
std::string Wire(const DesktopEvent& e) {
  auto j = MarshalStreamEvent(e);
  EXPECT_TRUE(j.has_value()) << j.error().Message();
  return j ? *j : std::string();
}

std::string WireOfAgent(const agent::StreamEvent& a) { return Wire(fromAgentStreamEvent(a)); }

// Origin and time are fixed because neither shows up in the expected JSON; a case varies in kind
// and payload alone.
agent::Event BusEvent(const char* kind, agent::EventPayload payload) {
  return agent::Event(agent::kOriginAgent, kind, base::TimePoint{}, std::move(payload));
}

TEST(DesktopStreamEventTest, AwkwardValuesHaveTheirWireForm) {
  struct Case {
    const char* name;
    agent::StreamEvent ev;
    const char* want;
  };
  // Each push_back copies e, so a block can change the same event and push it again without
  // touching the earlier case.
  std::vector<Case> cases;
  {
    agent::StreamEvent e;
    e.Type = "terminal_summary";
    e.TerminalStreamID = "t1";
    e.TerminalOutput = "done";
    // Zero is left out like an unset value, so a reader of the JSON can't tell exit code 0 from an
    // event that carried no code; the 2 set below does get its key.
    e.TerminalExitCode = 0;
    cases.push_back({"exit code 0 has no key", e,
                     R"({"type":"terminal_summary","terminal_stream_id":"t1","terminal_output":"done"})"});
    e.TerminalExitCode = 2;
    cases.push_back({"non-zero exit code", e,
                     R"({"type":"terminal_summary","terminal_stream_id":"t1","terminal_output":"done","terminal_exit_code":2})"});
  }
  {
    agent::StreamEvent e;
    e.Type = "multiplan_agent_completed";
    e.MultiPlanAgentID = "mp-1";
    e.MultiPlanModel = "m";
    // False has no key either: the window sees this failure through multiplan_error and the
    // absence of multiplan_success.
    e.MultiPlanSuccess = false;
    e.MultiPlanError = "boom";
    e.MultiPlanModels = agent::Share(std::vector<std::string>{"A", "B"});
    cases.push_back({"failed multi-plan result", e,
                     R"({"type":"multiplan_agent_completed","multiplan_agent_id":"mp-1","multiplan_model":"m","multiplan_models":["A","B"],"multiplan_error":"boom"})"});
  }
  {
    agent::StreamEvent e;
    e.Type = "error";
    // The outer error's text comes first, then ": " and the cause, so the window gets the whole
    // chain as one string.
    e.Error = base::Error("responses", base::Error("status 400: bad request"));
    cases.push_back({"error value as its text", e,
                     R"({"type":"error","error":"responses: status 400: bad request"})"});
  }
  {
    agent::StreamEvent e;
    e.Type = "questionnaire_needed";
    e.ToolCallID = "fc_1";
    // The second question has an empty header and multi_select false, and both keys vanish. Its
    // empty option list is still written, as null, unlike an empty list at the top level of the
    // event, which loses its key.
    e.QuestionnaireQuestions = agent::Share(std::vector<agent::QuestionnaireItem>{
        {"Scope", "Which files?", {{"all", "every file"}, {"src", "only src/"}}, true},
        {"", "Proceed?", {}, false},
    });
    cases.push_back({"questionnaire with and without header", e,
                     R"({"type":"questionnaire_needed","tool_call_id":"fc_1","questionnaire_questions":[)"
                     R"({"header":"Scope","text":"Which files?","options":[{"label":"all","description":"every file"},)"
                     R"({"label":"src","description":"only src/"}],"multi_select":true},)"
                     R"({"text":"Proceed?","options":null}]})"});
  }
  {
    agent::StreamEvent e;
    e.Type = "tool_result";
    e.ToolCallID = "fc_2";
    e.ToolName = "read_file";
    e.ToolResult = std::string("bad \xff\xfe byte <&>");
    // \xc3 opens a two-byte sequence that never ends. It sits inside nested JSON, which shows that
    // the repair reaches values within tool_result_data and not just the plain text fields.
    e.ToolResultData = agent::Share(base::Json{{"content", std::string("x\xc3")}});
    // An empty object counts as no value here: the expected JSON has no tool_args key.
    e.ToolArgs = agent::Share(base::Json::object());
    cases.push_back({"invalid UTF-8 in a tool result, empty arguments", e,
                     R"({"type":"tool_result","tool_call_id":"fc_2","tool_name":"read_file",)"
                     R"("tool_result":"bad \ufffd\ufffd byte \u003c\u0026\u003e","tool_result_data":{"content":"x\ufffd"}})"});
  }
  {
    agent::StreamEvent e;
    e.Type = "secret_request_needed";
    e.ToolCallID = "fc_3";
    e.SecretMessage = "need a token";
    e.SecretKeys = agent::Share(std::vector<std::string>{"TOKEN"});
    // The request's own message wins over SecretMessage above. Its keys and its key-to-file map
    // together make up secret_fields: TOKEN comes from the list, DB_URL from the map with its
    // env_file, and both descriptions are cut from the message's lines.
    e.SecretRequest = agent::Share(agent::SecretRequestEvent{
        "fc_3", "Two keys:\nTOKEN: signs the uploads\nDB_URL: the test database", {"TOKEN"}, {{"DB_URL", ".env.local"}}});
    cases.push_back({"secret request carries the form, no value", e,
                     R"({"type":"secret_request_needed","tool_call_id":"fc_3",)"
                     R"("secret_message":"Two keys:\nTOKEN: signs the uploads\nDB_URL: the test database",)"
                     R"("secret_fields":[{"name":"TOKEN","description":"signs the uploads"},)"
                     R"({"name":"DB_URL","description":"the test database","env_file":".env.local"}]})"});
  }
  {
    agent::StreamEvent e;
    e.Type = "tip";
    e.TipText = "Press Esc to stop a run.";
    cases.push_back({"tip text", e, R"({"type":"tip","tip_text":"Press Esc to stop a run."})"});
  }
  {
    agent::StreamEvent e;
    e.Type = "rate_limit_retrying";
    e.RateLimitAttempt = 2;
    e.RateLimitMaxRetries = 5;
    e.RateLimitDelay = 4;
    e.RateLimitError = "API error (status 500)";
    // The expected text contains a parenthesis followed by a quote, which would end a plain raw
    // string early; the j delimiter prevents that.
    cases.push_back({"a retry: attempt, limit, wait and failure", e,
                     R"({"type":"rate_limit_retrying","rate_limit_attempt":2,"rate_limit_max_retries":5,)"
                     R"j("rate_limit_delay":4,"rate_limit_error":"API error (status 500)"})j"});
    // Resetting the event keeps the rate-limit values out of the next expected JSON.
    e = {};
    e.Type = "outage_waiting";
    e.OutageWaitSeconds = 30;
    e.OutageElapsed = 60;
    cases.push_back({"an outage wait", e, R"({"type":"outage_waiting","outage_wait_seconds":30,"outage_elapsed":60})"});
  }
  {
    agent::StreamEvent e;
    e.Type = "tool_call_start";
    e.ToolCallID = "fc_4";
    e.ToolCallCallID = "call_4";
    e.ToolName = "shell";
    e.ToolArgs = agent::Share(base::Json{{"command", "ls"}});
    // From here down the values are all non-zero, so their absence from the expected JSON can't
    // come from the rule that drops zeros: the conversion itself leaves them behind.
    e.PermissionTools = agent::Share(std::vector<std::string>{"shell"});
    e.CodeEditLinesAdded = 3;
    e.CodeEditFile = "a.go";
    e.TerminalRespawned = true;
    e.MemoryRecallCount = 4;
    e.FallbackToModel = "other";
    e.ContextWindowTokens = 100;
    e.CompactionSummary = "sum";
    cases.push_back({"values the window never sees stay behind", e,
                     R"({"type":"tool_call_start","tool_call_id":"fc_4","tool_call_call_id":"call_4","tool_name":"shell","tool_args":{"command":"ls"}})"});
  }
  {
    // The engine's "context_window_tokens" is the next request's size; the
    // window's is the model's window, and the used count comes as totals.
    agent::StreamEvent e;
    e.Type = "context_window_updated";
    e.ContextWindowTokens = 23390;
    e.MaxContextTokens = 400000;
    cases.push_back({"the window's size, not the request's", e,
                     R"({"type":"context_window_updated","context_window_tokens":400000})"});
    e = {};
    e.Type = "context_token_totals";
    // The two sides add up to the request size used above: 23000 + 390 = 23390.
    e.TurnInputTokens = 23000;
    e.TurnOutputTokens = 390;
    cases.push_back({"the used count as the window's two sides", e,
                     R"({"type":"context_token_totals","turn_input_tokens":23000,"turn_output_tokens":390})"});
  }
  {
    agent::StreamEvent e;
    e.Type = "complete";
    cases.push_back({"a bare type", e, R"({"type":"complete"})"});
  }
  // EXPECT rather than ASSERT, so one run reports every case that differs, labelled by its name.
  for (const auto& c : cases) EXPECT_EQ(WireOfAgent(c.ev), c.want) << c.name;
}

TEST(DesktopStreamEventTest, SecretFieldsTakeEachKeysOwnLineOfTheMessage) {
  struct Case {
    const char* name;
    std::string message;
    std::string key;
    std::string want;
  };
  // A description is the rest of a line that starts with the key, after an optional bullet and
  // backticks, and then a colon, hyphen, em dash or equals sign. The key must match whole, so
  // TOKEN skips the TOKEN_B line and yields "mine". A key named in the middle of a sentence gets
  // an empty description.
  const std::vector<Case> cases = {
      {"colon", "Needed:\nSTRIPE_KEY: charges test payments\n", "STRIPE_KEY", "charges test payments"},
      {"bullet and backticks", "- `API_TOKEN` - calls the API", "API_TOKEN", "calls the API"},
      {"em dash", "* DB_PASS \u2014 the database password", "DB_PASS", "the database password"},
      {"equals", "HOOK = the webhook secret", "HOOK", "the webhook secret"},
      {"a longer key is not this one", "TOKEN_B: other\nTOKEN: mine", "TOKEN", "mine"},
      {"the first line naming it wins", "KEY: first\nKEY: second", "KEY", "first"},
      {"prose only", "Please give me the KEY for the build.", "KEY", ""},
      {"no message", "", "KEY", ""},
  };
  for (const Case& c : cases) {
    auto fields = secretFormFields(c.message, {c.key}, {});
    // A key without a description still gets its field, so the size is 1 in every case; ASSERT
    // stops the test before fields[0] could be read from an empty list.
    ASSERT_EQ(fields.size(), 1u) << c.name;
    EXPECT_EQ(fields[0], (SecretField{c.key, c.want, ""})) << c.name;
  }
}

TEST(DesktopStreamEventTest, StampsAndPresentationFieldsAreWrittenInDeclarationOrder) {
  DesktopEvent e;
  e.Type = "reasoning_complete";
  e.WorkspaceID = "ws";
  e.ThreadID = "th";
  // The largest uint64_t, 2^64 - 1. It must come out digit for digit, which a signed conversion or
  // a trip through double would spoil.
  e.EventSeq = 18446744073709551615ull;
  e.EventTS = 1760000000123;
  e.ReasoningText = "why";
  e.ReasoningUpdates = {"a", "b"};
  e.ReasoningSource = "summary";
  e.ToolBlockID = "blk";
  // The nested item keeps its capitalised keys and writes Order 0: the rule that drops zeros stops
  // at the event's own fields.
  e.TodoItem = agent::TodoItemEvent{"1", "c", "doing c", "pending", 0};
  EXPECT_EQ(Wire(e),
            R"({"type":"reasoning_complete","workspace_id":"ws","thread_id":"th","event_seq":18446744073709551615,)"
            R"("event_ts":1760000000123,"reasoning_text":"why","reasoning_updates":["a","b"],"reasoning_source":"summary",)"
            R"("todo_item":{"ID":"1","Content":"c","ActiveForm":"doing c","State":"pending","Order":0},"tool_block_id":"blk"})");
}

TEST(DesktopStreamEventTest, BusKindsBecomeWindowEvents) {
  // One payload serves two kinds. The started event takes the short label but not the tool or the
  // tokens; the progress event takes tool "grep" and 120 tokens but not the label. "progress text"
  // appears in neither.
  agent::SubagentEventPayload sub{"sa-1", "look", "running", "progress text", "fc_p", "grep", "explore", 120, "Look"};
  // "err text" is filled in although the run succeeded, to show that it reaches no key; the false
  // before it is dropped as a zero value.
  agent::SubagentCompletedPayload done{"sa-1", "look", true, "found", {"a.cc"}, {"b.cc"}, 3, 500, false,
                                       "err text", "fc_p", "explore", "completed"};
  agent::StreamEvent plan;
  plan.Type = "plan_mode_entered";
  // The surrounding spaces must survive, since a stream event passes through the bus conversion
  // unchanged.
  plan.PlanFile = " /tmp/plan.md ";
  struct Case {
    agent::Event ev;
    const char* want;  // nullptr: dropped
  };
  std::vector<Case> cases = {
      {BusEvent(agent::kEventStream, plan), R"({"type":"plan_mode_entered","plan_file":" /tmp/plan.md "})"},
      {BusEvent(agent::kEventTodoListCreated,
                agent::TodoListCreatedPayload{{{"1", "a", "doing a", "pending", 0}, {"2", "b", "doing b", "done", 1}}}),
       R"({"type":"todo_list_created","todo_items":[{"ID":"1","Content":"a","ActiveForm":"doing a","State":"pending","Order":0},)"
       R"({"ID":"2","Content":"b","ActiveForm":"doing b","State":"done","Order":1}]})"},
      {BusEvent(agent::kEventTodoItemAdded, agent::TodoItemPayload{{"3", "c", "doing c", "pending", 2}}),
       R"({"type":"todo_item_updated","todo_item":{"ID":"3","Content":"c","ActiveForm":"doing c","State":"pending","Order":2}})"},
      {BusEvent(agent::kEventTodoItemUpdated, agent::TodoItemPayload{{"3", "c", "doing c", "in_progress", 2}}),
       R"({"type":"todo_item_updated","todo_item":{"ID":"3","Content":"c","ActiveForm":"doing c","State":"in_progress","Order":2}})"},
      {BusEvent(agent::kEventTodoItemDeleted, std::string("3")),
       R"({"type":"todo_item_updated","todo_item":{"ID":"3","Content":"","ActiveForm":"","State":"deleted","Order":0}})"},
      {BusEvent(agent::kEventTodoInProgressChanged,
                agent::TodoInProgressPayload{agent::Share(agent::TodoItem{"2", "b", "doing b", "in_progress", 1}), 1, 4}),
       R"({"type":"todo_in_progress_changed","todo_active_title":"doing b","todo_current_index":1,"todo_total_count":4})"},
      {BusEvent(agent::kEventTodoInProgressChanged, agent::TodoInProgressPayload{nullptr, 2, 4}),
       R"({"type":"todo_in_progress_changed","todo_current_index":2,"todo_total_count":4})"},
      {BusEvent(agent::kEventSubagentStarted, sub),
       R"({"type":"subagent_started","subagent_id":"sa-1","subagent_task":"look","subagent_status":"running",)"
       R"("subagent_tool_call_id":"fc_p","subagent_short_label":"Look","subagent_type":"explore"})"},
      {BusEvent(agent::kEventSubagentProgress, sub),
       R"({"type":"subagent_progress","subagent_id":"sa-1","subagent_task":"look","subagent_status":"running",)"
       R"("subagent_tool_call_id":"fc_p","subagent_current_tool":"grep","subagent_tokens":120,"subagent_type":"explore"})"},
      {BusEvent(agent::kEventSubagentCompleted, done),
       R"({"type":"subagent_completed","subagent_id":"sa-1","subagent_task":"look","subagent_status":"completed",)"
       R"("subagent_tool_call_id":"fc_p","subagent_success":true,"subagent_output":"found","subagent_files_read":["a.cc"],)"
       R"("subagent_files_edited":["b.cc"],"subagent_tool_calls":3,"subagent_tokens":500,"subagent_type":"explore"})"},
      {BusEvent(agent::kEventSessionTitleUpdated, agent::SessionTitleUpdatedPayload{"Fix the build"}),
       R"({"type":"session_title_updated","session_title":"Fix the build"})"},
      {BusEvent(agent::kEventConfirmation, agent::ConfirmationPayload{true, "fc_1"}), nullptr},
      {BusEvent(agent::kEventQuestionnaire, agent::QuestionnairePayload{}), nullptr},
      {BusEvent(agent::kEventCheckpoint, agent::CheckpointPayload{"c1", {}, 1}), nullptr},
      {BusEvent(agent::kEventSubagentQuery, agent::SubagentQueryPayload{"sa-1", "?"}), nullptr},
      {BusEvent(agent::kEventQACompleted, agent::QACompletedPayload{}), nullptr},
  };
  for (const auto& c : cases) {
    auto got = streamEventFromBus(c.ev);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.ev.Kind;
      continue;
    }
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.ev.Kind;
    EXPECT_EQ(WireOfAgent(*got), c.want) << c.ev.Kind;
  }
}

// Converts one event both ways, checks the known differences, then levels them and compares
// everything else at once.
TEST(DesktopStreamEventTest, RemoteConversionDiffersOnlyInCallIdMultiPlanAndIds) {
  agent::StreamEvent e;
  e.Type = "tool_call_complete";
  e.ToolCallID = "fc_9";
  e.ToolCallCallID = "call_9";
  e.ToolName = "edit";
  e.ToolArgs = agent::Share(base::Json{{"path", "a.cc"}});
  e.SubagentFilesRead = agent::Share(std::vector<std::string>{"x"});
  e.CheckpointFiles = agent::Share(std::vector<std::string>{"y"});
  e.TodoItems = agent::Share(std::vector<agent::TodoItemEvent>{{"1", "a", "b", "c", 1}});
  e.TurnInputTokens = 7;
  // Multi-plan values on a tool event still reach the local form, so the copy doesn't depend on
  // the event's type.
  e.MultiPlanAgentID = "mp";
  e.MultiPlanSuccess = true;
  e.MultiPlanModels = agent::Share(std::vector<std::string>{"M"});
  e.Error = base::Error("bad");

  DesktopEvent local = fromAgentStreamEvent(e);
  DesktopEvent remote = app::runnerEventFromAgent("ws-1", "th-1", e);
  EXPECT_EQ(local.ToolCallCallID, "call_9");
  EXPECT_EQ(local.MultiPlanAgentID, "mp");
  // The local conversion is given nothing but the event, so it has no ids to set.
  EXPECT_TRUE(local.WorkspaceID.empty());
  EXPECT_EQ(remote.WorkspaceID, "ws-1");
  EXPECT_EQ(remote.ThreadID, "th-1");
  EXPECT_TRUE(remote.ToolCallCallID.empty());
  EXPECT_TRUE(remote.MultiPlanAgentID.empty());
  EXPECT_FALSE(remote.MultiPlanSuccess);
  EXPECT_TRUE(remote.MultiPlanModels.empty());

  // Everything else is the same.
  local.ToolCallCallID.clear();
  local.MultiPlanAgentID.clear();
  local.MultiPlanSuccess = false;
  local.MultiPlanModels.clear();
  local.WorkspaceID = "ws-1";
  local.ThreadID = "th-1";
  // Comparing the full JSON means that a difference in any other written field fails here without
  // a check of its own.
  EXPECT_EQ(Wire(local), Wire(remote));
  EXPECT_EQ(remote.EventSeq, 0u);
  EXPECT_EQ(remote.EventTS, 0);
}

}  // namespace
}  // namespace vorlan::desktop::bridge
