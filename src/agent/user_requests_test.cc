// Questions, secret requests and todo events on a real agent and its real
// bus: the question and secret tools called as the engine calls
// them (their own thread, the call's context and id), answers sent from
// other threads, and a ".env" fixture tree per test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_test_home.h"
#include "agent/agent_testing.h"
#include "agent/events/todo_events.h"
#include "context/context.h"
#include "planmode/planmode.h"
#include "tools/questionnaire/questionnaire.h"
#include "tools/requestsecrets/requestsecrets.h"
#include "tools/todo/todo.h"

namespace vorlan::agent {
namespace {

using tools::Json;

// The bus's events of some kinds, waited for up to 2 s.
class RequestEvents {
 public:
  explicit RequestEvents(const std::shared_ptr<EventBus>& bus) {
    static std::atomic<int> counter{0};
    remove_ = bus->Subscribe("request-events-" + std::to_string(++counter), [this](const base::Context&, const Event& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
      cv_.notify_all();
    });
  }
  ~RequestEvents() { remove_(); }

  // The nth stream event of type (from 1).
  std::optional<StreamEvent> WaitStream(const std::string& type, int nth = 1) {
    std::unique_lock lock(mu_);
    std::optional<StreamEvent> found;
    cv_.wait_for(lock, std::chrono::seconds(2), [&] {
      int seen = 0;
      for (const auto& e : events_) {
        if (e.Kind == kEventStream && e.StreamEvent().Type == type && ++seen == nth) {
          found = e.StreamEvent();
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Event> OfKind(const std::string& kind) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }

 private:
  RemoveFunc remove_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;  // guarded by mu_
};

struct RequestAgent {
  explicit RequestAgent(std::vector<Option> options = {}) {
    options.push_back(WithSkipMCP(true));
    options.push_back(WithInteractiveMode(true));
    options.push_back(WithAppContext(context::NewContext()));
    agent = NewWithSeams(DefaultSeams(), home.Workspace(), home.Load(), std::move(options));
    const auto refs = AgentTestPeer(agent).References();
    question = std::dynamic_pointer_cast<tools::questionnaire::Tool>(refs.at("questionnaire"));
    secrets = std::dynamic_pointer_cast<tools::requestsecrets::Tool>(refs.at("requestsecrets"));
    todo = std::dynamic_pointer_cast<tools::todo::Tool>(refs.at("todo"));
    events = std::make_unique<RequestEvents>(agent->Events().Bus());
  }
  ~RequestAgent() {
    events.reset();
    agent->Close();
  }

  // One question call on a thread of its own, as a tool worker runs it.
  std::future<base::Result<Json>> Ask(std::string id, std::string text,
                                      base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, id, text, ctx] {
      question->SetContext(ctx);
      const Json options = Json::array({Json{{"label", "yes"}}, Json{{"label", "no"}}});
      auto r = question->ExecWithMetadata(
          "ask_user_question", Json{{"questions", Json::array({Json{{"text", text}, {"options", options}}})}}, {id});
      question->EndCall();
      return r;
    });
  }
  std::future<base::Result<Json>> RequestSecrets(std::string id, std::vector<std::string> keys,
                                                 base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, id, keys, ctx] {
      secrets->SetContext(ctx);
      auto r = secrets->ExecWithMetadata("request_secrets", Json{{"message", " need keys "}, {"secret_keys", keys}},
                                         {id});
      secrets->EndCall();
      return r;
    });
  }

  FakeHome home;
  AgentPtr agent;
  std::shared_ptr<tools::questionnaire::Tool> question;
  std::shared_ptr<tools::requestsecrets::Tool> secrets;
  std::shared_ptr<tools::todo::Tool> todo;
  std::unique_ptr<RequestEvents> events;
};

std::vector<QuestionnaireResult> answerOf(std::string text) { return {QuestionnaireResult{"q", text, {}, "", false}}; }

std::string selectedOf(std::future<base::Result<Json>>& f) {
  if (f.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return "<still waiting>";
  auto r = f.get();
  if (!r) return "<error " + r.error().Message() + ">";
  if (r->value("status", "") == "rejected") return "<rejected>";
  const Json& answers = (*r)["answers"];
  return answers.empty() ? "<none>" : answers[0]["selected_option"].get<std::string>();
}

TEST(QuestionWaits, AnswersGoToTheirOwnCallAndAnEmptyIDToTheOldest) {
  RequestAgent r;
  auto first = r.Ask("call_1", "first?");
  ASSERT_TRUE(r.events->WaitStream(kStreamEventQuestionnaireNeeded, 1));
  auto second = r.Ask("call_2", "second?");
  auto needed = r.events->WaitStream(kStreamEventQuestionnaireNeeded, 2);
  ASSERT_TRUE(needed);
  EXPECT_EQ(needed->ToolCallID, "call_2");
  ASSERT_TRUE(needed->QuestionnaireQuestions);
  EXPECT_EQ((*needed->QuestionnaireQuestions)[0].Text, "second?");

  std::thread([&] { r.agent->Requests().SendQuestionnaireResponse(answerOf("for two"), "call_2"); }).join();
  EXPECT_EQ(selectedOf(second), "for two");
  std::thread([&] { r.agent->Requests().SendQuestionnaireResponse(answerOf("for one"), "call_1"); }).join();
  EXPECT_EQ(selectedOf(first), "for one");

  // Without an id: the older open question only.
  auto older = r.Ask("call_3", "older?");
  ASSERT_TRUE(r.events->WaitStream(kStreamEventQuestionnaireNeeded, 3));
  auto newer = r.Ask("call_4", "newer?");
  ASSERT_TRUE(r.events->WaitStream(kStreamEventQuestionnaireNeeded, 4));
  r.agent->Requests().SendQuestionnaireResponse(answerOf("anonymous"));
  EXPECT_EQ(selectedOf(older), "anonymous");
  EXPECT_EQ(newer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  r.agent->Requests().SendQuestionnaireResponse(answerOf("anonymous again"));
  EXPECT_EQ(selectedOf(newer), "anonymous again");
}

TEST(QuestionWaits, AnAnswerInsideTheRequestsDeliveryIsNotLost) {
  RequestAgent r;
  auto remove = r.agent->Events().Bus()->Subscribe("answer-at-once", [&](const base::Context&, const Event& ev) {
    if (ev.Kind == kEventStream && ev.StreamEvent().Type == kStreamEventQuestionnaireNeeded) {
      r.agent->Requests().SendQuestionnaireResponse(answerOf("at once"), ev.StreamEvent().ToolCallID);
    }
  });
  auto f = r.Ask("call_1", "now?");
  EXPECT_EQ(selectedOf(f), "at once");
  remove();
}

TEST(RunEndsWaits, QuestionAndSecretWaitsEndWithTheCallsContext) {
  RequestAgent r;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto q = r.Ask("call_q", "?", ctx);
  auto s = r.RequestSecrets("call_s", {"API_KEY"}, ctx);
  ASSERT_TRUE(r.events->WaitStream(kStreamEventQuestionnaireNeeded));
  ASSERT_TRUE(r.events->WaitStream(kStreamEventSecretRequestNeeded));
  cancel();
  EXPECT_EQ(selectedOf(q), "<rejected>");
  ASSERT_EQ(s.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  auto secret = s.get();
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->dump(), R"({"message":"Secret request was cancelled","status":"rejected","success":false})");
  // Late answers reach nobody.
  r.agent->Requests().SendQuestionnaireResponse(answerOf("late"), "call_q");
  r.agent->Requests().SendSecretResponse("call_s", {{"API_KEY", "late"}}, false);
}

// ---- secrets ----

struct SecretTree {
  SecretTree() {
    write(".env", "API_KEY=from-env\nDB_URL=postgres://file\nEMPTY=\n");
    write(".env.local", "API_KEY=from-local\n");
    write("api/.env", "TOKEN=tok-file\n");
  }
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << text;
  }
  FakeHome dir;
  std::string root = dir.Dir() + "/repo";
};

TEST(SecretRequests, FoundKeysAreNamedButAskedForAndApproved) {
  SecretTree tree;
  RequestAgent r({AgentTestPeer::ProjectRoot(tree.root)});
  auto f = r.RequestSecrets("call_s", {" API_KEY ", "TOKEN", "API_KEY", ""});
  auto needed = r.events->WaitStream(kStreamEventSecretRequestNeeded);
  ASSERT_TRUE(needed);
  EXPECT_EQ(needed->ToolCallID, "call_s");
  EXPECT_EQ(needed->SecretMessage, "need keys");
  ASSERT_TRUE(needed->SecretKeys);
  EXPECT_TRUE(needed->SecretKeys->empty());
  auto json = needed->PayloadJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("env_file_keys":[{"key":"API_KEY","file":".env.local"},{"key":"TOKEN","file":"api/.env"}])"),
            std::string::npos)
      << *json;
  EXPECT_EQ(json->find("from-local"), std::string::npos);
  EXPECT_EQ(json->find("tok-file"), std::string::npos);

  // Another call's answer is passed over; this call's approves, the user's
  // value winning.
  r.agent->Requests().SendSecretResponse("call_other", {{"API_KEY", "wrong"}}, false);
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  std::thread([&] { r.agent->Requests().SendSecretResponse("call_s", {{"TOKEN", "typed"}}, false); }).join();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  auto result = f.get();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->dump(), R"({"secrets":{"API_KEY":"from-local","TOKEN":"typed"},"success":true})");
}

TEST(SecretRequests, MissingKeysAreAskedAndACancelGivesNoValues) {
  SecretTree tree;
  RequestAgent r({AgentTestPeer::ProjectRoot(tree.root)});
  auto f = r.RequestSecrets("call_s", {"EMPTY", "API_KEY", "NEW_KEY"});
  auto needed = r.events->WaitStream(kStreamEventSecretRequestNeeded);
  ASSERT_TRUE(needed && needed->SecretKeys && needed->SecretRequest);
  EXPECT_THAT(*needed->SecretKeys, ::testing::ElementsAre("EMPTY", "NEW_KEY"));
  EXPECT_THAT(needed->SecretRequest->SecretKeys, ::testing::ElementsAre("EMPTY", "NEW_KEY"));
  r.agent->Requests().SendSecretResponse("call_s", {{"NEW_KEY", "n"}}, true);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  auto result = f.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["status"], "rejected");
  EXPECT_FALSE(result->contains("secrets"));
}

TEST(SecretRequests, TheLookupFolderAndTheKeys) {
  EXPECT_THAT(normalizeSecretKeys({" A ", "", "B", "A", "\t"}), ::testing::ElementsAre("A", "B"));
  // Without a project root: the repository around the working folder.
  FakeHome home;
  std::filesystem::create_directories(home.Workspace() + "/.git");
  home.Write(home.Workspace() + "/.env", "K=v\n");
  auto agent = NewWithSeams(DefaultSeams(), home.Workspace() + "/", home.Load(), {WithSkipMCP(true)});
  auto secrets = std::dynamic_pointer_cast<tools::requestsecrets::Tool>(
      AgentTestPeer(agent).References().at("requestsecrets"));
  ASSERT_NE(secrets, nullptr);
  RequestEvents events(agent->Events().Bus());
  auto f = std::async(std::launch::async, [&] {
    return secrets->ExecWithMetadata("request_secrets", Json{{"message", "m"}, {"secret_keys", {"K"}}}, {"c"});
  });
  auto needed = events.WaitStream(kStreamEventSecretRequestNeeded);
  ASSERT_TRUE(needed && needed->SecretRequest);
  ASSERT_EQ(needed->SecretRequest->EnvFileKeys.size(), 1u);
  EXPECT_EQ(needed->SecretRequest->EnvFileKeys[0].File, ".env");
  agent->Requests().SendSecretResponse("c", {}, false);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(f.get()->dump(), R"({"secrets":{"K":"v"},"success":true})");
  agent->Close();
}

// ---- todo events ----

TEST(TodoEvents, FiveKindsWithTheirPayloads) {
  RequestAgent r;
  ASSERT_NE(r.todo, nullptr);
  auto emitter = r.todo->GetEventEmitter();
  ASSERT_NE(emitter, nullptr);
  const tools::todo::TodoItem a{"1", "Write", "Writing", "pending", 0};
  const tools::todo::TodoItem b{"2", "Test", "Testing", "in_progress", 1};
  emitter->EmitListCreated({{a, b}});
  emitter->EmitItemUpdated(b);
  emitter->EmitItemAdded(a);
  emitter->EmitItemDeleted("2");
  emitter->EmitInProgressChanged(&b, 1, 2);
  emitter->EmitInProgressChanged(nullptr, 0, 2);

  auto created = r.events->OfKind(kEventTodoListCreated);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].Origin, kOriginAgent);
  ASSERT_EQ(created[0].TodoListCreated().Items.size(), 2u);
  EXPECT_EQ(created[0].TodoListCreated().Items[1].ActiveForm, "Testing");
  EXPECT_EQ(created[0].TodoListCreated().Items[1].Order, 1);
  auto updated = r.events->OfKind(kEventTodoItemUpdated);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].TodoItemUpdated().Item.State, "in_progress");
  auto added = r.events->OfKind(kEventTodoItemAdded);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].TodoItemAdded().Item.Content, "Write");
  auto deleted = r.events->OfKind(kEventTodoItemDeleted);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].TodoItemDeleted(), "2");
  auto progress = r.events->OfKind(kEventTodoInProgressChanged);
  ASSERT_EQ(progress.size(), 2u);
  ASSERT_NE(progress[0].TodoInProgressChanged().Item, nullptr);
  EXPECT_EQ(progress[0].TodoInProgressChanged().Item->ID, "2");
  EXPECT_EQ(progress[0].TodoInProgressChanged().CurrentIndex, 1);
  EXPECT_EQ(progress[1].TodoInProgressChanged().Item, nullptr) << "a missing item stays missing";
  EXPECT_EQ(progress[1].TodoInProgressChanged().CurrentIndex, 0);
  EXPECT_EQ(progress[1].TodoInProgressChanged().TotalCount, 2);
}

}  // namespace
}  // namespace vorlan::agent
