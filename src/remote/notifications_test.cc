/*
 * Feeds hand-built notifications to the conversion and routing code and checks what comes out. Two
 * tests call runtimeEventToStreamEvent directly, one for payloads that convert and one for unknown
 * names and payloads that fail to decode. The other two drive a responseHandler and read the
 * results from its mailboxes and event queue. Those depend on call order: waiters and queue are
 * installed first, notifications are handed in next, and the test waits only after that, on the
 * same thread.
 */
#include "remote/notifications.h"

#include <gtest/gtest.h>

#include <functional>

namespace vorlan::remote {
namespace {

using agent::StreamEvent;

// Without params, n.params stays as constructed, which the conversion treats differently from an
// empty object: a named notification fails without params, while a generic one converts.
runtimeWSNotification Note(std::string method, std::optional<std::string> params) {
  runtimeWSNotification n;
  n.method = std::move(method);
  if (params) n.params = base::Json::parse(*params);
  return n;
}

// One row of the conversion table. The check runs only once the conversion has succeeded, so it
// can look at the event's fields straight away; name serves only to label failures.
struct ConvertCase {
  const char* name;
  const char* method;
  std::optional<std::string> params;
  std::function<void(const StreamEvent&)> check;
};

TEST(RuntimeEventToStreamEventTest, ConvertsNamedAndGenericNotifications) {
  // In the sub-agent rows an explicit success value decides first. Without one, a true timedOut or
  // a status of "  Killed " means failure, the latter in spite of its spaces and capital, while a
  // status such as "finished" means success.
  const std::vector<ConvertCase> cases = {
      {"text delta alone", "environment.event.text_delta", R"({"delta":"hi"})",
       [](const StreamEvent& e) {
         StreamEvent want;
         want.Type = "text_delta";
         want.TextDelta = "hi";
         // Comparing whole payloads also catches a field that was set by mistake and shows up in
         // the JSON. The two fallbacks differ on purpose: if both serialisations failed, "?" and
         // "!" would still be unequal.
         EXPECT_EQ(e.PayloadJSON().value_or("?"), want.PayloadJSON().value_or("!"));
       }},
      {"generic with no params", "environment.event.text_delta", std::nullopt,
       [](const StreamEvent& e) {
         EXPECT_EQ(e.Type, "text_delta");
         EXPECT_EQ(e.TextDelta, "");
       }},
      {"request id replaces tool call id", "environment.event.tool_call_start",
       R"({"toolCallId":"a","requestId":"b","toolName":7,"tool_name":"bash"})",
       [](const StreamEvent& e) {
         // Both ids are present and requestId is the one kept, so "a" is lost.
         EXPECT_EQ(e.ToolCallID, "b");
         EXPECT_EQ(e.ToolName, "bash");  // the wrong-typed first key does not count
       }},
      {"null counts and leaves the field", "environment.event.tool_call_start",
       R"({"toolName":null,"tool_name":"bash"})", [](const StreamEvent& e) { EXPECT_EQ(e.ToolName, ""); }},
      {"tool result object", "environment.event.tool_result", R"({"output":{"z":1,"a":"<&>"}})",
       [](const StreamEvent& e) {
         ASSERT_TRUE(e.ToolResultData);
         EXPECT_EQ((*e.ToolResultData)["z"], 1);
         EXPECT_EQ(e.ToolResult, R"({"a":"\u003c\u0026\u003e","z":1})");
       }},
      {"tool result string", "environment.event.tool_result", R"({"content":"done","output":{"x":1}})",
       [](const StreamEvent& e) { EXPECT_EQ(e.ToolResult, "done"); }},
      {"integers take no fraction", "environment.event.checkpoint_created",
       R"({"turn":1.5,"linesAdded":3,"files":["a",null],"id":"c1"})",
       [](const StreamEvent& e) {
         // 1.5 is not rounded or cut to 1; it does not count as an integer, so the field keeps its
         // zero.
         EXPECT_EQ(e.CheckpointTurn, 0);
         EXPECT_EQ(e.CheckpointLinesAdded, 3);
         ASSERT_TRUE(e.CheckpointFiles);
         // A null entry becomes an empty string instead of being dropped, so the list keeps its
         // length and positions.
         EXPECT_EQ(*e.CheckpointFiles, (std::vector<std::string>{"a", ""}));
         EXPECT_EQ(e.CheckpointID, "c1");
       }},
      {"killed sub-agent failed", "environment.event.subagent_completed", R"({"status":"  Killed "})",
       [](const StreamEvent& e) { EXPECT_FALSE(e.SubagentSuccess); }},
      {"other status succeeded", "environment.event.subagent_completed", R"({"status":"finished"})",
       [](const StreamEvent& e) { EXPECT_TRUE(e.SubagentSuccess); }},
      {"timed out sub-agent failed", "environment.event.subagent_completed", R"({"timedOut":true})",
       [](const StreamEvent& e) { EXPECT_FALSE(e.SubagentSuccess); }},
      {"explicit success wins", "environment.event.subagent_completed", R"({"success":false,"status":"ok"})",
       [](const StreamEvent& e) { EXPECT_FALSE(e.SubagentSuccess); }},
      {"turn usage total", "environment.event.turn_usage", R"({"inputTokens":5,"totalTokens":9})",
       [](const StreamEvent& e) {
         EXPECT_EQ(e.TurnInputTokens, 5);
         // With no output count given, the total is taken as it stands: 9, not 9 - 5 = 4. The
         // context_token_totals row sends the same payload and gets 0, because its input count is
         // not zero.
         EXPECT_EQ(e.TurnOutputTokens, 9);
       }},
      {"context totals need both zero", "environment.event.context_token_totals",
       R"({"inputTokens":5,"totalTokens":9})", [](const StreamEvent& e) { EXPECT_EQ(e.TurnOutputTokens, 0); }},
      {"plan mode exited reads mode first", "environment.event.plan_mode_exited",
       R"({"mode":"m","content":"c"})", [](const StreamEvent& e) { EXPECT_EQ(e.PlanContent, "m"); }},
      {"plan exit request asks", "environment.event.plan_mode_exit_requested", R"({"planContent":"p"})",
       [](const StreamEvent& e) {
         // The payload holds no such flag; it follows from the method alone.
         EXPECT_TRUE(e.AskForConfirmation);
         EXPECT_EQ(e.PlanContent, "p");
       }},
      {"compaction progress falls back", "environment.event.compaction_progress", R"({"phase":3,"summary":"s"})",
       [](const StreamEvent& e) { EXPECT_EQ(e.CompactionProgress, "s"); }},
      {"secret key alone", "environment.event.secretRequestNeeded",
       R"({"requestId":"r","secretKey":"K","secretKeys":[],"prompt":"p"})",
       [](const StreamEvent& e) {
         EXPECT_EQ(e.Type, "secret_request_needed");
         ASSERT_TRUE(e.SecretKeys && e.SecretRequest);
         // The empty secretKeys list does not hide the single secretKey: [] and "K" give ["K"],
         // both on the event and in its nested request.
         EXPECT_EQ(*e.SecretKeys, std::vector<std::string>{"K"});
         EXPECT_EQ(e.SecretRequest->SecretKeys, std::vector<std::string>{"K"});
         EXPECT_EQ(e.SecretRequest->ToolCallID, "r");
         EXPECT_EQ(e.SecretMessage, "p");
       }},
      {"questionnaire", "environment.event.questionnaireNeeded",
       R"({"requestId":"q","title":"T","questions":[{"id":"1","prompt":"P","multiSelect":true,)"
       R"("options":[{"id":"o","label":"L","description":"D"}]},{"prompt":"P2"}]})",
       [](const StreamEvent& e) {
         EXPECT_EQ(e.Type, "questionnaire_needed");
         EXPECT_EQ(e.ToolCallID, "q");
         ASSERT_TRUE(e.QuestionnaireQuestions);
         // Must be an assertion that stops the check, since elements 0 and 1 are indexed below.
         ASSERT_EQ(e.QuestionnaireQuestions->size(), 2u);
         const auto& q = (*e.QuestionnaireQuestions)[0];
         // Neither question has a header of its own, so the questionnaire's title is put on each
         // of them.
         EXPECT_EQ(q.Header, "T");
         EXPECT_EQ(q.Text, "P");
         EXPECT_TRUE(q.MultiSelect);
         ASSERT_EQ(q.Options.size(), 1u);
         EXPECT_EQ(q.Options[0].Label, "L");
         EXPECT_EQ(q.Options[0].Description, "D");
         EXPECT_EQ((*e.QuestionnaireQuestions)[1].Header, "T");
       }},
      {"tool confirmation", "environment.event.toolConfirmationNeeded",
       R"({"confirmationId":"c","toolName":"bash","summary":"s"})",
       [](const StreamEvent& e) {
         EXPECT_EQ(e.Type, "tool_confirmation_needed");
         EXPECT_EQ(e.ToolCallID, "c");
         EXPECT_EQ(e.ToolName, "bash");
         EXPECT_EQ(e.SystemMessage, "s");
       }},
      {"todo item null is an empty item", "environment.event.todoItemUpdated", R"({"item":null})",
       [](const StreamEvent& e) {
         EXPECT_EQ(e.Type, "todo_item_updated");
         ASSERT_TRUE(e.TodoItem);
         // A null item still yields an item, with empty fields, whereas the number in the next row
         // yields none.
         EXPECT_EQ(e.TodoItem->ID, "");
       }},
      {"todo item number falls through", "environment.event.todoItemUpdated", R"({"item":4})",
       [](const StreamEvent& e) { EXPECT_FALSE(e.TodoItem); }},
      {"named todo tries item first", "environment.event.todoItemAdded",
       R"({"todoItem":{"id":"b"},"item":{"id":"a","active_form":"af","order":2}})",
       [](const StreamEvent& e) {
         ASSERT_TRUE(e.TodoItem);
         EXPECT_EQ(e.TodoItem->ID, "a");
         EXPECT_EQ(e.TodoItem->ActiveForm, "af");
         EXPECT_EQ(e.TodoItem->Order, 2);
       }},
      {"generic todo tries todoItem first", "environment.event.todo_item_added",
       R"({"todoItem":{"id":"b"},"item":{"id":"a"}})",
       [](const StreamEvent& e) {
         ASSERT_TRUE(e.TodoItem);
         EXPECT_EQ(e.TodoItem->ID, "b");
       }},
      {"todo list skips non-items", "environment.event.todo_list_created",
       R"({"items":[{"id":"1"},"x",{"id":"2"}]})",
       [](const StreamEvent& e) {
         ASSERT_TRUE(e.TodoItems);
         ASSERT_EQ(e.TodoItems->size(), 2u);
         // "x" is skipped without leaving a gap, so the third input element ends up at index 1.
         EXPECT_EQ((*e.TodoItems)[1].ID, "2");
       }},
      {"todo in progress", "environment.event.todoInProgressChanged", R"({"id":"t","inProgress":true})",
       [](const StreamEvent& e) {
         EXPECT_EQ(e.Type, "todo_in_progress_changed");
         ASSERT_TRUE(e.TodoItem);
         EXPECT_EQ(e.TodoItem->ID, "t");
         // The inProgress value travels in AskForConfirmation for this event.
         EXPECT_TRUE(e.AskForConfirmation);
       }},
      {"generic todo in progress, blank id", "environment.event.todo_in_progress_changed",
       R"({"id":"  ","todoActiveTitle":"A","total":3})",
       [](const StreamEvent& e) {
         // An id of spaces counts as no id, so no item is made, yet the other fields are still
         // read.
         EXPECT_FALSE(e.TodoItem);
         EXPECT_EQ(e.TodoActiveTitle, "A");
         EXPECT_EQ(e.TodoTotalCount, 3);
       }},
      {"windowSave keeps its capital", "environment.event.windowSave", "{}",
       [](const StreamEvent& e) { EXPECT_EQ(e.Type, "windowSave"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = runtimeEventToStreamEvent(Note(c.method, c.params));
    // A failure here ends the whole test and the later rows do not run; a failed assertion inside
    // a check leaves only that check. The message is evaluated only on failure, when there is an
    // error to read.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(got->converted);
    c.check(got->event);
  }
}

TEST(RuntimeEventToStreamEventTest, UnknownNamesAndUndecodablePayloads) {
  // Matching is exact: the snake_case spelling of toolConfirmationNeeded, a capital in Text_delta
  // and an empty name after the prefix are all unknown. That is a successful result with converted
  // false, not an error.
  for (const char* method : {"environment.event.interrupted", "environment.event.tool_confirmation_needed",
                             "environment.event.Text_delta", "environment.event.", "environment.other", "x"}) {
    auto got = runtimeEventToStreamEvent(Note(method, "{}"));
    ASSERT_TRUE(got.has_value()) << method;
    EXPECT_FALSE(got->converted) << method;
  }
  // Named forms need params that decode into their record; the generic one
  // needs an object only when params are there.
  for (auto [method, params] : std::vector<std::pair<const char*, std::optional<std::string>>>{
           {"environment.event.toolConfirmationNeeded", std::nullopt},
           {"environment.event.toolConfirmationNeeded", R"({"toolName":3})"},
           {"environment.event.questionnaireNeeded", R"({"questions":[{"options":"x"}]})"},
           {"environment.event.todoItemAdded", "[]"},
           {"environment.event.text_delta", "[1]"},
       }) {
    auto got = runtimeEventToStreamEvent(Note(method, params));
    // The named form is strict where the generic one is lenient: a numeric toolName fails here,
    // but in the generic tool_call_start it is passed over for the next key.
    EXPECT_FALSE(got.has_value()) << method << " " << params.value_or("(none)");
  }
}

TEST(ResponseHandlerTest, RoutesRepliesEndsRunsAndPushesEvents) {
  responseHandler h;
  // Before any run: converted events are dropped, nothing fails.
  EXPECT_TRUE(h.handleRuntimeNotification(Note("environment.event.text_delta", R"({"delta":"x"})")).has_value());

  auto queue = std::make_shared<eventQueue>();
  auto plan = mailbox<runtimeWSPlanFileCreated>::Make();
  auto read = mailbox<runtimeWSTerminalRead>::Make();
  {
    // The lock must be released before the next notification, because the handler takes mu itself
    // and std::mutex is not recursive.
    std::lock_guard lock(h.mu);
    h.queue = queue;
    h.running = true;
    h.runtimePlanFileWaiter = plan;
    h.runtimeTerminalReadWaiter["t1"] = read;
  }
  EXPECT_TRUE(h.handleRuntimeNotification(Note("environment.event.planFileCreated", R"({"path":"p","context":"c"})")));
  // A second reply while the slot still holds the first is dropped.
  EXPECT_TRUE(h.handleRuntimeNotification(Note("environment.event.planFileCreated", R"({"path":"q"})")));
  // Waiting only after both replies were sent shows that the first, "p", was kept and "q" did not
  // replace it.
  auto got = plan->wait(base::Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->path, "p");
  EXPECT_EQ(got->context, "c");
  // Terminal reads go by the id as received; others are dropped.
  EXPECT_TRUE(h.handleRuntimeNotification(Note("environment.event.terminalRead", R"({"terminalId":"t2"})")));
  EXPECT_TRUE(h.handleRuntimeNotification(
      Note("environment.event.terminalRead", R"({"terminalId":"t1","output":"o","completed":true,"exitCode":2})")));
  auto out = read->wait(base::Context::Background());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->output, "o");
  EXPECT_EQ(out->exitCode, 2);
  // Routed records with empty params, or members of the wrong type, fail.
  EXPECT_FALSE(h.handleRuntimeNotification(Note("environment.event.compactionForced", std::nullopt)));
  // The string "1" is not turned into a number. No compaction waiter is installed, so these
  // failures come from decoding and not from delivery.
  EXPECT_FALSE(h.handleRuntimeNotification(Note("environment.event.compactionForced", R"({"before":"1"})")));
  EXPECT_FALSE(h.handleRuntimeNotification(Note("environment.event.finished", std::nullopt)));

  EXPECT_TRUE(h.handleRuntimeNotification(Note("environment.event.text_delta", R"({"delta":"a"})")));
  // Accepted without error but queues nothing: the event after "a" below is "complete".
  EXPECT_TRUE(h.handleRuntimeNotification(Note("environment.event.unknown_thing", "{}")));
  // A blank error changes nothing; a real one ends the run with its text.
  EXPECT_TRUE(h.handleRuntimeNotification(Note("environment.event.error", R"({"message":"  "})")));
  {
    std::lock_guard lock(h.mu);
    // Also shows that the undecodable finished notification above did not end the run.
    EXPECT_TRUE(h.running);
  }
  EXPECT_TRUE(h.handleRuntimeNotification(Note("environment.event.error", R"({"message":" boom "})")));
  // Events after the end are still queued, then the end with the error.
  EXPECT_TRUE(h.handleRuntimeNotification(Note("environment.event.complete", "{}")));
  // The delta "x" sent before the queue existed does not turn up here.
  auto first = queue->wait();
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.event.TextDelta, "a");
  auto after = queue->wait();
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.event.Type, "complete");
  // The error was set before "complete" arrived, yet the end is reported only once the queued
  // events are drained.
  auto end = queue->wait();
  EXPECT_FALSE(end.ok);
  ASSERT_TRUE(end.err.has_value());
  // Blankness only decides whether the error counts; the text itself keeps its spaces.
  EXPECT_EQ(end.err->Message(), " boom ");
  std::lock_guard lock(h.mu);
  EXPECT_FALSE(h.running);
}

TEST(ResponseHandlerTest, FinishedEndsTheRunWithItsErrorWhenNotBlank) {
  for (auto [params, want] : std::vector<std::pair<const char*, std::optional<std::string>>>{
           {R"({"error":"x"})", "x"}, {R"({"error":" "})", std::nullopt}, {"{}", std::nullopt}}) {
    responseHandler h;
    auto queue = std::make_shared<eventQueue>();
    // Set without the lock because only this thread uses the handler.
    h.queue = queue;
    h.running = true;
    ASSERT_TRUE(h.handleRuntimeNotification(Note("environment.event.finished", params)));
    auto end = queue->wait();
    EXPECT_FALSE(end.ok);
    // A missing error maps to nullopt, so a clean end and an end with text compare in one line:
    // "x" gives "x", while " " and a missing key both give nullopt.
    EXPECT_EQ(end.err ? std::optional<std::string>(end.err->Message()) : std::nullopt, want) << params;
  }
}

}  // namespace
}  // namespace vorlan::remote
