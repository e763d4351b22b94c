/*
 * Checks the path from a conversation to a named commit: which text is taken from the window, what
 * the request carries, how the answer is read, and what the checkpoints do in a git repository.
 * The text tests call the free functions on windows built by hand. The request tests queue a reply
 * on a fake server before each call that reaches it, through either a whole agent or a lone
 * SessionCheckpoints whose state the test owns. The repository tests that look at naming wait for
 * the amend before they read its results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <future>
#include <atomic>

#include "agent/defaults/defaults.h"
#include "agent/agent.h"
#include "agent/checkpoints.h"
#include "agent/agent_test_home.h"
#include "agent/window/checkpoint_naming.h"
#include "agent/compaction/compaction_entry.h"
#include "agent/model/model_testing.h"
#include "base/utf8.h"
#include "checkpoint/checkpoint_testing.h"
#include "checkpoint/manager.h"
#include "config/catalogue.h"
#include "prompts/commit_naming.h"
#include "testing/responses_fake.h"

namespace vorlan::agent {

namespace {

using checkpoint::testing::TempRepo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

// Git reads no user or system configuration in these tests; HOME is left to
// the agent tests' own fake homes.
const bool kGitEnv = (checkpoint::testing::GitTestEnvironment(/*setHome=*/false), true);

WindowItem User(const std::string& text) { return buildUserMessageItem(text, {}, {}); }
WindowItem Assistant(const std::string& text) {
  return WindowItem::Verbatim(Json{{"type", "message"},
                                   {"id", "msg"},
                                   {"role", "assistant"},
                                   {"status", "completed"},
                                   {"content", {{{"type", "output_text"}, {"text", text}}}}}
                                  .dump());
}
WindowItem Reasoning(const std::string& text) {
  return WindowItem::Verbatim(Json{{"type", "reasoning"},
                                   {"id", "rs"},
                                   {"summary", {{{"type", "summary_text"}, {"text", text}}}}}
                                  .dump());
}
WindowItem Call() {
  return WindowItem::Verbatim(
      R"({"type":"function_call","id":"fc","call_id":"c1","name":"read_file","arguments":"{}"})");
}

// ---- the latest exchange and the summary ----

TEST(CommitNamingText, LastUserAndModelThinking) {
  // The text is 1999 + 2 + 10 = 2011 bytes, 11 over the limit of 2000, so the first eleven a's go
  // and 1988 a's, é and the ten b's stay.
  const std::string longAnswer =
      std::string(1999, 'a') + "é" + std::string(10, 'b');  // é straddles the cut
  struct Case {
    const char* name;
    Window window;
    std::string user, thinking;
  } cases[] = {
      {"empty window", {}, "", ""},
      {"no user message", {Assistant("hi")}, "", ""},
      {"no answer after the request", {User("old"), Assistant("a"), User("fix it")}, "", ""},
      {"blank user messages are passed over",
       {User("fix it"), Assistant("done"), User("  ")},
       "fix it",
       "Assistant's responses:\ndone"},
      {"thinking over three items, then answers",
       {User(" first "), Assistant("ignored, before the request"), User("  the request \n"),
        Reasoning("one"), Call(), Reasoning(" two "), Assistant("working"), Reasoning("three"),
        Assistant("finished")},
       "the request",
       "Model's thinking:\none\n\ntwo\n\nthree\n\nAssistant's responses:\nworking\n\nfinished"},
      {"thinking only up to the last answer",
       {User("q"), Reasoning("before"), Assistant("answer"), Reasoning("after the answer")},
       "q",
       "Model's thinking:\nbefore\n\nAssistant's responses:\nanswer"},
      {"answers keep their last 2000 bytes at a character boundary",
       {User("q"), Assistant(longAnswer)},
       "q",
       "Assistant's responses:\n" + std::string(1999, 'a').substr(1999 - 1988) + "é" +
           std::string(10, 'b')},
  };
  for (const auto& c : cases) {
    auto [user, thinking] = lastUserAndModelThinking(c.window);
    EXPECT_EQ(user, c.user) << c.name;
    EXPECT_EQ(thinking, c.thinking) << c.name;
    EXPECT_TRUE(base::ValidUTF8(thinking)) << c.name;
  }
  // The 2000-byte tail begins inside "é", so the character is dropped whole.
  auto [u, t] = lastUserAndModelThinking(
      {User("q"), Assistant(std::string(10, 'x') + "é" + std::string(1999, 'c'))});
  EXPECT_EQ(t, "Assistant's responses:\n" + std::string(1999, 'c'));
}

TEST(CommitNamingText, ConversationSummaryBlocksAndItsTail) {
  // The call and the blank user message write no block, and the blank one uses up no number, so
  // "again" is turn 2 although it is the third user item.
  Window short_ = {User("make it"),   Reasoning("think"), Call(),
                   Assistant("made"), User(" "),          User("again")};
  EXPECT_EQ(
      fullConversationSummary(short_),
      "\n--- User (turn 1) ---\nmake it\n\n--- Thinking ---\nthink\n\n--- Assistant ---\nmade\n"
      "\n--- User (turn 2) ---\nagain\n");

  // Blocks of 3000 bytes: the third takes the text past 8000, the fourth is
  // never added, and the first bytes give way.
  const std::string chunk = std::string(2998, 'x') + "ü";  // 3000 bytes
  // With their headings the blocks are 3024, 3020 and 3024 bytes long. Two make 6044, still under
  // 8000, and three make 9068, so the loop stops there and the tail drops the first 1068 bytes.
  Window long_ = {User(chunk), Assistant(chunk), User(chunk), Assistant("never reached")};
  std::string full = "\n--- User (turn 1) ---\n" + chunk + "\n\n--- Assistant ---\n" + chunk +
                     "\n\n--- User (turn 2) ---\n" + chunk + "\n";
  std::string got = fullConversationSummary(long_);
  EXPECT_LE(got.size(), kConversationSummaryMaxBytes);
  // A UTF-8 character has at most four bytes, so a cut that falls inside one loses at most three
  // more.
  EXPECT_GE(got.size(), kConversationSummaryMaxBytes - 3);
  EXPECT_TRUE(base::ValidUTF8(got));
  EXPECT_EQ(full.substr(full.size() - got.size()), got);
  EXPECT_THAT(got, ::testing::Not(HasSubstr("never reached")));
}

// ---- reading the answer ----

responses::Response AnswerWith(const std::vector<std::string>& texts) {
  Json content = Json::array();
  for (const auto& t : texts) content.push_back({{"type", "output_text"}, {"text", t}});
  // The refusal part goes into every answer built here, so each expected text also shows that
  // refusals stay out of what is read.
  content.push_back({{"type", "refusal"}, {"refusal", "ignored"}});
  Json body = {{"id", "resp_1"},
               {"object", "response"},
               {"status", "completed"},
               {"output",
                {{{"type", "message"}, {"id", "m"}, {"role", "assistant"}, {"content", content}}}}};
  auto r = responses::ParseResponse(body.dump());
  EXPECT_TRUE(r) << r.error().Message();
  return *r;
}

TEST(CommitNamingAnswer, StructuredOutputIsReadAndNormalised) {
  EXPECT_EQ(*extractCommitMessageFromStructuredOutput(nullptr), "");
  auto empty = AnswerWith({" ", ""});
  EXPECT_EQ(*extractCommitMessageFromStructuredOutput(&empty), "");
  // Neither part is valid JSON by itself; the object can be parsed only once the two texts are put
  // together.
  auto split = AnswerWith({"{\"title\": \" feat: x \",", " \"body\": \"why\"}"});
  EXPECT_EQ(*extractCommitMessageFromStructuredOutput(&split), "feat: x\n\nwhy");

  // These reach the error by three routes: text that does not parse, JSON that is not an object,
  // and a field of the wrong type. All three get the same prefix and keep their cause.
  for (const char* bad : {"not json", "[1]", "{\"title\": 5, \"body\": \"\"}"}) {
    auto answer = AnswerWith({bad});
    auto got = extractCommitMessageFromStructuredOutput(&answer);
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().Message(), StartsWith("parse commit naming structured output: "))
        << bad;
    EXPECT_NE(got.error().Cause(), nullptr);
  }

  // In turn: a title of 250 bytes is cut to 200; 199 + 2 bytes would split é, so 199 remain; a
  // blank title discards the body; a blank body leaves no separator; and a body of 2100 bytes is
  // cut to 2000.
  struct Case {
    std::string title, body, want;
  } cases[] = {
      {std::string(250, 't'), "b", std::string(200, 't') + "\n\nb"},
      {std::string(199, 't') + "é", "", std::string(199, 't')},
      {"  ", "a body", ""},
      {" fix: y ", "  ", "fix: y"},
      {"t", std::string(2100, 'b'), "t\n\n" + std::string(2000, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeCommitMessage(c.title, c.body), c.want) << c.title;
}

// ---- the side call against the gateway ----

// The gateway's answer to the next request: one message of text.
void PushCommitNameAnswer(testing::ResponsesFake& fake, const std::string& text) {
  fake.PushReply(testing::Reply::Json(
      200,
      {{"id", "resp_n"},
       {"object", "response"},
       {"status", "completed"},
       {"model", "title"},
       {"output",
        {{{"type", "message"},
          {"id", "msg_n"},
          {"role", "assistant"},
          {"status", "completed"},
          {"content",
           {{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}}}}}}}));
}

struct Gateway {
  // Whatever the fake reports through this callback fails the running test, even when the test
  // itself does not look at the request.
  Gateway() : fake([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }) {
    // The order matters: the server is started before base_url() is handed to the agent, and the
    // login is written before home.Load() reads the home.
    EXPECT_TRUE(fake.Start().has_value());
    home.AuthJSON(R"({"token": "tok-ck"})");
    agent = New(home.Workspace(), home.Load(), {WithBaseURL(fake.base_url()), WithSkipMCP(true)});
  }
  // The agent is closed in the destructor's body, while the fake server and the home, which are
  // members, still exist.
  ~Gateway() {
    if (agent) agent->Close();
  }
  void Answer(const std::string& text) { PushCommitNameAnswer(fake, text); }

  FakeHome home;
  testing::ResponsesFake fake;
  AgentPtr agent;
};

// A SessionCheckpoints of the test's own over model access signed in to a
// loopback gateway: the conversation, its models and the events published
// are the test's.
struct CheckpointsRig {
  void Answer(const std::string& text) { PushCommitNameAnswer(gw.fake, text); }

  GatewayAccess gw;
  Window window;
  std::string model;
  std::string titleModel;
  std::optional<base::Error> authError;
  std::vector<StreamEvent> events;
  // The host keeps references to the members above, so this one is declared last: they are built
  // before it and destroyed after it. The references also let a test change window or titleModel
  // after construction and have the next call see it. The publisher captures this, so the rig has
  // to stay where it was built; SessionCheckpoints cannot be copied, which rules out copying the
  // rig.
  SessionCheckpoints part{CheckpointsHost{window, model, titleModel, gw.access, authError,
                                          [this](StreamEvent ev) { events.push_back(std::move(ev)); },
                                          std::make_shared<runGuardState>()}};
};

TEST(CommitNamingRequest, OneStrictSchemaRequestToTheTitleModel) {
  CheckpointsRig r;
  r.Answer(R"({"title": "feat(ui): add the button", "body": "Users asked for it."})");
  auto got = r.part.GenerateCommitName(base::Context::Background(), "  the instructions \n", "User's request:\nadd");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "feat(ui): add the button\n\nUsers asked for it.");

  auto requests = r.gw.fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/responses");
  EXPECT_THAT(requests[0].Header("Vorlan-Tags"), HasSubstr("feature:checkpoint"));
  Json body = r.gw.fake.Bodies()[0];
  EXPECT_EQ(body["model"], "title");
  // The instructions arrive trimmed, while the input further down is compared in full because it
  // is passed on unchanged.
  EXPECT_EQ(body["instructions"], "the instructions");
  EXPECT_EQ(body["store"], false);
  EXPECT_FALSE(body.contains("tools") && !body["tools"].empty());
  EXPECT_NE(body.value("stream", false), true);
  ASSERT_EQ(body["input"].size(), 1u);
  EXPECT_EQ(body["input"][0]["role"], "user");
  EXPECT_EQ(body["input"][0]["content"], "User's request:\nadd");
  Json format = body["text"]["format"];
  EXPECT_EQ(format["type"], "json_schema");
  EXPECT_EQ(format["name"], "commit_name");
  EXPECT_EQ(format["strict"], true);
  // Dumping and parsing again turns the ordered schema into a plain Json, whose comparison does
  // not depend on the order of the keys.
  EXPECT_EQ(format["schema"], Json::parse(commitNameSchema().dump()));
  EXPECT_EQ(format["schema"]["required"], Json({"title", "body"}));
  EXPECT_EQ(format["schema"]["additionalProperties"], false);
  EXPECT_EQ(format["schema"]["properties"]["title"]["description"],
            "Commit title in Conventional Commit format, max 200 characters.");
}

TEST(CommitNamingRequest, TitleModelIsSentUnmapped) {
  CheckpointsRig r;
  r.titleModel = "vexil-strider";
  r.Answer(R"({"title": "chore: x", "body": ""})");
  ASSERT_TRUE(r.part.GenerateCommitName(base::Context::Background(), "i", "in"));
  EXPECT_EQ(r.gw.fake.Bodies()[0]["model"], "vexil-strider");
}

TEST(CommitNamingRequest, FailuresReachTheCallerButNotTheNamer) {
  Gateway g;
  g.Answer("this is not JSON");
  auto parsed = g.agent->Checkpoints().GenerateCommitName(base::Context::Background(), "i", "in");
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().Message(), StartsWith("parse commit naming structured output: "));

  // This failure comes from the request itself and not from reading the answer, so it leaves
  // GenerateCommitName by its other error return.
  g.fake.PushError(500, {{"error", {{"message", "boom"}, {"type", "server_error"}}}});
  EXPECT_FALSE(g.agent->Checkpoints().GenerateCommitName(base::Context::Background(), "i", "in"));

  auto namer = BuildCommitNamer(g.agent);
  g.Answer("still not JSON");
  EXPECT_EQ(namer("the request", ""), "");
  // Two separate guards are checked against this count: the namer stops when both of its texts are
  // blank, and GenerateCommitName stops on a blank input of its own.
  const size_t sent = g.fake.Requests().size();
  EXPECT_EQ(namer("  ", " \n"), "");
  auto blank = g.agent->Checkpoints().GenerateCommitName(base::Context::Background(), "i", "  ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, "");
  EXPECT_EQ(g.fake.Requests().size(), sent) << "blank inputs send nothing";
}

TEST(CommitNamingRequest, NamerSendsTheRenderedPromptAndTheExchange) {
  Gateway g;
  auto namer = BuildCommitNamer(g.agent);
  g.Answer(R"({"title": "fix: y", "body": "b"})");
  EXPECT_EQ(namer("repair y", "Model's thinking:\nhmm"), "fix: y\n\nb");
  g.Answer(R"({"title": "fix: z", "body": ""})");
  // With no user request the input has no "User's request:" heading and consists of the thinking
  // alone, as the second body shows.
  EXPECT_EQ(namer("", "Model's thinking:\nonly"), "fix: z");
  auto bodies = g.fake.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["instructions"],
            base::TrimSpace(*prompts::createCommitNameFromConversation::Render()));
  EXPECT_EQ(bodies[0]["input"][0]["content"],
            "User's request:\nrepair y\n\nModel's thinking:\nhmm");
  EXPECT_EQ(bodies[1]["input"][0]["content"], "Model's thinking:\nonly");

  CheckpointsRig r;
  r.window = {User("the ask"), Reasoning("plan"), Assistant("done")};
  r.Answer(R"({"title": "feat: w", "body": "why"})");
  // Unlike the namer, which is handed its two texts, this call takes the exchange from the rig's
  // window and adds the headings itself.
  EXPECT_EQ(r.part.GenerateCommitMessage(), "feat: w\n\nwhy");
  EXPECT_EQ(r.gw.fake.Bodies()[0]["input"][0]["content"],
            "User's request:\nthe ask\n\nModel's thinking:\nplan\n\nAssistant's responses:\ndone");
}

// ---- checkpoints ----

TEST(AgentCheckpoint, CommitsTheEditedFilesAndAnnouncesTheResult) {
  CheckpointsRig r;
  TempRepo repo;
  repo.Write("f.txt", "one\n");
  repo.Commit("base");
  auto manager =
      checkpoint::Manager::New(repo.Dir(), "s", repo.Base() + "/session", "Vorlan Desktop");
  auto adapter = std::make_shared<checkpoint::Adapter>(manager);
  r.model = "gpt-5";
  r.window = {User("change f"), Reasoning("edit f"), Assistant("changed")};

  // Without a store, or with nothing changed, nothing happens.
  r.part.Create(1);
  r.part.SetStore(adapter);
  r.part.Create(1);
  // The function captures this vector by reference, so assigning to it later changes what the next
  // Create sees without installing a new function.
  std::vector<std::string> edited;
  r.part.SetEditedFilesFunc([&] { return edited; });
  r.part.Create(1);
  // The three calls stop for different reasons: there was no store, then a store without an
  // edited-files function, then a function that returned an empty list.
  EXPECT_TRUE(r.events.empty());
  EXPECT_TRUE(manager->History().empty());

  std::string seenUser, seenThinking;
  manager->SetCommitNameFunc([&](const std::string& u, const std::string& t) {
    seenUser = u;
    seenThinking = t;
    return std::string();
  });
  edited = {"f.txt", "g.txt"};
  adapter->RecordFileChange("f.txt", "one\ntwo\nthree\n", false);
  adapter->RecordFileChange("g.txt", "new\n", true);
  r.part.Create(4);
  // The commit name function may run on the amend task and writes seenUser and seenThinking, so
  // the test waits here before it reads them or the commit log.
  manager->WaitForAmend();

  auto events = r.events;
  ASSERT_EQ(events.size(), 1u);
  auto history = manager->History();
  ASSERT_EQ(history.size(), 1u);
  const StreamEvent& ev = events[0];
  EXPECT_EQ(ev.CheckpointID, history[0].ID);
  ASSERT_TRUE(ev.CheckpointFiles);
  EXPECT_THAT(*ev.CheckpointFiles, ElementsAre("f.txt", "g.txt"));
  EXPECT_EQ(ev.CheckpointTurn, 4);
  // f.txt grows from one line to three and g.txt is new with one line, so 2 + 1 lines are added
  // and none removed.
  EXPECT_EQ(ev.CheckpointLinesAdded, 3);
  EXPECT_EQ(ev.CheckpointLinesRemoved, 0);
  EXPECT_TRUE(ev.TextDelta.empty() && ev.ToolName.empty() && ev.FinalText.empty());
  EXPECT_EQ(seenUser, "change f");
  EXPECT_EQ(seenThinking, "Model's thinking:\nedit f\n\nAssistant's responses:\nchanged");
  // The namer returned "", yet the trailer is there. It names the provider's id for the model, not
  // the alias "gpt-5" the rig was given.
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%b"}), "Co-Authored-By: Vorlan Desktop (" +
                                                        config::ProviderModelIDForAlias("gpt-5") +
                                                        ") <agent@vorlan.invalid>\n\n");

  // A failed checkpoint (nothing recorded) is silent.
  r.part.Create(5);
  EXPECT_EQ(r.events.size(), 1u);
}

TEST(AgentCheckpoint, GatewayTitleRewordsTheCommitAndKeepsTheAuthor) {
  Gateway g;
  TempRepo repo;
  repo.Write("f.txt", "one\n");
  repo.Commit("base");
  auto manager =
      checkpoint::Manager::New(repo.Dir(), "s", repo.Base() + "/session", "Vorlan Desktop");
  checkpoint::Adapter adapter(manager);
  adapter.SetCommitNameFunc(BuildCommitNamer(g.agent));
  // The reply is queued before the checkpoint is made, because the naming request can go out from
  // the amend task as soon as the commit exists.
  g.Answer(R"({"title": "feat: grow f", "body": "Adds a second line."})");
  adapter.RecordFileChange("f.txt", "one\ntwo\n", false);
  auto made =
      adapter.CreateCheckpoint({"f.txt"}, 1, "m", "grow f", "Model's thinking:\nadd a line");
  ASSERT_TRUE(made) << made.error().Message();
  const std::string author = repo.Git({"log", "-1", "--format=%an <%ae> %ad", "--date=raw"});
  manager->WaitForAmend();
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%B"}),
            "feat: grow f\n\nAdds a second line.\n\nCo-Authored-By: Vorlan Desktop (m) "
            "<agent@vorlan.invalid>\n\n");
  // Amending replaces the commit, so its hash changes, but the author's name, address and date
  // have to survive. The next check shows that the history follows the new hash.
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%an <%ae> %ad", "--date=raw"}), author);
  EXPECT_EQ(manager->History()[0].CommitHash, repo.Head());
  EXPECT_EQ(g.fake.Bodies()[0]["input"][0]["content"],
            "User's request:\ngrow f\n\nModel's thinking:\nadd a line");
}

TEST(AgentCheckpoint, UndoRedoAndSquashShareTheRunGuardWithRuns) {
  Gateway g;
  TempRepo repo;
  repo.Write("f.txt", "one\n");
  repo.Commit("base");
  std::promise<void> checked, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holdUndo{false};
  checkpoint::ManagerOptions options;
  options.onChecked = [&] {
    // exchange(false) lets the hook hold one undo and lets every other check pass. That matters
    // because a promise can be fulfilled only once: a second set_value() would throw.
    if (!holdUndo.exchange(false)) return;
    checked.set_value();
    released.wait();
  };
  auto manager = checkpoint::Manager::New(repo.Dir(), "s", repo.Base() + "/session", "", options);
  auto adapter = std::make_shared<checkpoint::Adapter>(manager);
  g.agent->Checkpoints().SetStore(adapter);  // installs the agent's run guard as the gate
  std::vector<std::string> ids;
  for (const char* content : {"two\n", "three\n"}) {
    repo.Write("f.txt", content);
    adapter->RecordFileChange("f.txt", content, false);
    auto made = adapter->CreateCheckpoint({"f.txt"}, 1, "m", "", "");
    ASSERT_TRUE(made) << made.error().Message();
    ids.push_back(made->ID);
  }

  {
    // The guard lasts to the end of this block. While it is held, undo, redo and squash are
    // refused at once instead of waiting, and the file keeps its content.
    runGuard run = g.agent->Persistence().EnterRun();
    auto undo = manager->RevertToCheckpoint(ids[1]);
    auto redo = manager->ReapplyCheckpoint(ids[1]);
    auto squash = g.agent->Checkpoints().Squash();
    ASSERT_FALSE(undo);
    ASSERT_FALSE(redo);
    ASSERT_FALSE(squash);
    EXPECT_EQ(undo.error().Message(), "cannot undo a checkpoint while the agent is running");
    EXPECT_EQ(redo.error().Message(), "cannot redo a checkpoint while the agent is running");
    EXPECT_EQ(squash.error().Message(), "cannot squash checkpoints while the agent is running");
    EXPECT_EQ(repo.Read("f.txt"), "three\n");
  }

  // A run that starts during an undo waits for it to finish.
  holdUndo = true;
  base::Result<checkpoint::UndoResult> undone;
  std::thread desktop([&] { undone = manager->RevertToCheckpoint(ids[1]); });
  // The undo thread has now reached the hook and is parked there, so the runner started next is
  // sure to meet an undo in progress.
  checked.get_future().wait();
  std::atomic<bool> entered{false};
  std::thread runner([&] {
    runGuard run = g.agent->Persistence().EnterRun();
    entered = true;
  });
  // The pause gives the runner time to try to enter; without it, entered could be false merely
  // because the thread had not started yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(entered);
  // The release has to come before the joins: the undo waits for it and the runner waits for the
  // undo, so joining first would hang.
  release.set_value();
  desktop.join();
  runner.join();
  EXPECT_TRUE(entered);
  ASSERT_TRUE(undone) << undone.error().Message();
  EXPECT_EQ(repo.Read("f.txt"), "two\n");

  auto squashed = g.agent->Checkpoints().Squash();
  ASSERT_TRUE(squashed) << squashed.error().Message();
  EXPECT_EQ(*squashed, "");  // one active checkpoint is nothing to fold
}

TEST(AgentCheckpoint, SummaryAndExchangeReadTheConversation) {
  CheckpointsRig r;
  r.window = {User("a"), Assistant("b")};
  // Both readers hand the host's window to the free functions tested above, so one short exchange
  // shows that the rig's window reaches them.
  EXPECT_EQ(r.part.FullConversationSummary(), "\n--- User (turn 1) ---\na\n\n--- Assistant ---\nb\n");
  EXPECT_EQ(r.part.LastUserAndModelThinking(),
            (std::pair<std::string, std::string>{"a", "Assistant's responses:\nb"}));
}

}  // namespace
}  // namespace vorlan::agent
