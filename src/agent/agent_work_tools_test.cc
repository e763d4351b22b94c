// The plan-mode, question, todo and secret tools in one run of a real
// agent: the scripted model calls them as a model would, the engine's hooks
// wait on the real bus, and a listener answers as the window does. The
// plan file lands in the real plan folder under the test's HOME.
#include "agent/testing/scripted_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/agent_test_home.h"
#include "agent/model_choice_testing.h"
#include "agent/agent_testing.h"
#include "agent/session_controls_testing.h"
#include "context/context.h"
#include "tools/planning/planning.h"
#include "tools/todo/todo.h"

namespace vorlan::agent {

namespace {

namespace st = vorlan::agent::testing;

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The output the model was given for a call, from the requests it saw.
std::string outputOf(st::ScriptedModel& model, const std::string& callID) {
  for (const auto& call : model.Calls()) {
    for (const auto& item : call.Input()) {
      if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == callID) {
        const auto& out = item["output"];
        return out.is_string() ? out.get<std::string>() : out.dump();
      }
    }
  }
  return "<no output>";
}

TEST(WorkToolsRun, PlanQuestionTodoAndSecretsThroughTheBus) {
  FakeHome home;
  auto app = context::NewContext();
  auto agent = NewWithSeams(DefaultSeams(), home.Workspace(), home.Load(),
                            {WithSkipMCP(true), WithAppContext(app), WithInteractiveMode(true)});
  SC::readyWholeWindow(*agent);
  const auto refs = AgentTestPeer(agent).References();
  auto planning = std::dynamic_pointer_cast<tools::planning::Tool>(refs.at("planning"));
  auto todo = std::dynamic_pointer_cast<tools::todo::Tool>(refs.at("todo"));
  ASSERT_NE(planning, nullptr);
  ASSERT_NE(todo, nullptr);
  // The conversation's plan file, as a restored conversation names it.
  const std::string plan = std::getenv("HOME") + std::string("/.vorlan/plan-flag-00000.md");
  planning->SetCurrentPlanFile(plan);

  constexpr const char* kSecretValue = "tok-VALUE-0123456789";
  std::mutex mu;
  std::vector<std::string> kinds;
  std::vector<std::thread> answerers;  // guarded by mu; joined before the agent closes
  // Answers go out with no lock held: they are published on the bus, which
  // calls this listener again on the same thread.
  auto remove = agent->Events().Bus()->Subscribe("work-tools", [&](const base::Context&, const Event& ev) {
    if (ev.Kind != kEventStream) {
      std::lock_guard lock(mu);
      kinds.push_back(ev.Kind);
      return;
    }
    const StreamEvent& se = ev.StreamEvent();
    if (se.Type == kStreamEventQuestionnaireNeeded) {
      agent->Requests().SendQuestionnaireResponse({QuestionnaireResult{"Which flag?", "--fast", {}, "", false}},
                                                  se.ToolCallID);
    } else if (se.Type == kStreamEventSecretRequestNeeded) {
      agent->Requests().SendSecretResponse(se.ToolCallID, {{"API_TOKEN", kSecretValue}, {"UNASKED", "x"}}, false);
    } else if (se.Type == kStreamEventPlanModeExitRequested) {
      std::lock_guard lock(mu);
      answerers.emplace_back([&] {
        while (!agent->Plan().IsAwaitingPlanAccept()) std::this_thread::yield();
        agent->Plan().SendPlanAcceptance(true, "", false);
      });
    }
  });

  const std::string items =
      R"({"items": [{"id": "1", "content": "Add the flag", "active_form": "Adding the flag", "state": "pending", "order": 2},
                    {"id": "2", "content": "Test it", "active_form": "Testing it", "state": "pending", "order": 1}]})";
  st::ScriptedModel model;
  model.Then(st::ScriptedReply("resp_1").FunctionCall("c_enter", "enter_plan_mode", R"({"ask_for_confirmation": false})"))
      .Then(st::ScriptedReply("resp_2").FunctionCall(
          "c_edit", "edit_plan",
          R"({"file": ")" + plan + R"(", "status": "added", "old_content": "", "new_content": "# Plan\n\n\n\n- add --fast\n"})"))
      .Then(st::ScriptedReply("resp_3").FunctionCall(
          "c_ask", "ask_user_question",
          R"({"questions": [{"header": "Flag", "text": "Which flag?", "multi_select": false,
                             "options": [{"label": "--fast", "description": "short"}, {"label": "--quick", "description": "long"}]}]})"))
      .Then(st::ScriptedReply("resp_4").FunctionCall("c_exit", "exit_plan_mode", "{}"))
      .Then(st::ScriptedReply("resp_5").FunctionCall("c_todo", "create_todo_list", items))
      .Then(st::ScriptedReply("resp_6").FunctionCall("c_done", "update_todo_list_task", R"({"id": "2", "state": "completed"})"))
      .Then(st::ScriptedReply("resp_7").FunctionCall(
          "c_secret", "request_secrets", R"({"message": "the API needs a token", "secret_keys": ["API_TOKEN", " "]})"))
      .Then(st::ScriptedReply("resp_8").FunctionCall("c_last", "update_todo_list_task", R"({"id": "1", "state": "completed"})"))
      .Then(st::ScriptedReply("resp_9").Text("Done."));
  model.InstallOn(*agent);

  ::testing::internal::CaptureStderr();
  auto [text, err] = agent->RunStreaming(base::Context::Background(), "vexil", "add a --fast flag", {});
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::vector<std::thread> started;
  {
    std::lock_guard lock(mu);
    started.swap(answerers);
  }
  for (auto& t : started) t.join();
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(text, "Done.");

  // The plan as written, its blank lines collapsed, and plan mode left.
  EXPECT_EQ(fileText(plan), "# Plan\n\n- add --fast\n");
  EXPECT_EQ(agent->Plan().Content(), "# Plan\n\n- add --fast\n");
  EXPECT_FALSE(agent->Plan().Active());
  EXPECT_FALSE(planning->InPlanMode());
  EXPECT_THAT(outputOf(model, "c_enter"), ::testing::HasSubstr(plan));
  EXPECT_THAT(outputOf(model, "c_ask"), ::testing::HasSubstr("--fast"));
  EXPECT_THAT(outputOf(model, "c_exit"), ::testing::HasSubstr("Plan approved"));

  // The todo list, sorted, its events on the bus, and the next item named.
  ASSERT_EQ(todo->GetTotalCount(), 2);
  EXPECT_EQ(todo->GetList()->Items[0].ID, "2");
  EXPECT_THAT(outputOf(model, "c_done"), ::testing::HasSubstr("Add the flag"));
  EXPECT_THAT(outputOf(model, "c_last"), ::testing::HasSubstr("All tasks are now complete."));
  EXPECT_THAT(kinds, ::testing::IsSupersetOf({std::string(kEventTodoListCreated), std::string(kEventTodoItemUpdated)}));

  // Only the key asked for came back, and no value reached the log.
  const std::string secret = outputOf(model, "c_secret");
  EXPECT_THAT(secret, ::testing::HasSubstr(kSecretValue));
  EXPECT_THAT(secret, ::testing::Not(::testing::HasSubstr("UNASKED")));
  EXPECT_THAT(log, ::testing::HasSubstr("API_TOKEN"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(kSecretValue)));
  remove();
  agent->Close();
}

}  // namespace
}  // namespace vorlan::agent
