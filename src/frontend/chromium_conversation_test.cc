// The conversation after real runs of the engine against the scripted
// gateway, in Debian's chromium (testdata/scenarios_page_conversation.mjs):
// Retry and Regenerate replace their own turn and the model reads each
// prompt once, a failed run stays in its thread after a restart with its
// prompt, the cards of auto and plan mode show what ran, and attached files
// are chips beside the user's words, never in the thread's title.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/file_io.h"
#include "base/json.h"
#include "desktop/app/saved_session_test_support.h"
#include "frontend/chromium_fixture_test_support.h"

namespace vorlan::frontend::conversationtest {
namespace {

using namespace chromiumtest;
using namespace std::chrono_literals;

// A model call that fails is tried again at once, so a gateway that is gone
// fails its run in a moment.
void FastRetries(desktop::app::App& app) {
  agent::RateLimitConfig backoff;
  backoff.InitialDelay = 0ms;
  backoff.MaxDelay = 0ms;
  app.Runtimes().localAgentOptions.push_back(agent::WithModelCallTimings({.rateLimit = backoff}));
  NoSuggestedTasks(app);
}

// The messages of one request's input, each as "role: text", in order.
std::vector<std::string> Messages(const scripted::LoggedRequest& r) {
  std::vector<std::string> out;
  if (!r.body.is_object() || !r.body.contains("input") || !r.body["input"].is_array()) return out;
  for (const auto& item : r.body["input"]) {
    if (!item.is_object() || !item.contains("role") || !item.contains("content")) continue;
    const auto& c = item["content"];
    std::string text = c.is_string() ? c.get<std::string>() : "";
    if (c.is_array()) {
      for (const auto& part : c) {
        if (part.is_object() && part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
      }
    }
    out.push_back(item.value("role", "") + ": " + text);
  }
  return out;
}

// What each request that took one of the script's turns put before the
// model, in order: a request that names a previous response goes on from
// that response's request and its answer (answers[k] is turn k+1's text,
// empty for a fault), so the whole conversation is counted either way.
std::vector<std::vector<std::string>> Conversations(const scripted::Gateway& g, const std::vector<std::string>& answers) {
  std::vector<std::vector<std::string>> out;
  std::map<std::string, std::vector<std::string>> byResponse;
  for (const auto& r : g.Log()) {
    if (!r.answer.starts_with("turn ")) continue;
    std::vector<std::string> seen;
    if (r.body.is_object() && r.body.contains("previous_response_id") && r.body["previous_response_id"].is_string()) {
      const std::string prev = r.body["previous_response_id"].get<std::string>();
      EXPECT_TRUE(byResponse.count(prev)) << "no request answered " << prev;
      seen = byResponse[prev];
    }
    for (auto& m : Messages(r)) seen.push_back(std::move(m));
    out.push_back(seen);
    const size_t turn = std::stoul(r.answer.substr(5));
    if (turn >= 1 && turn <= answers.size() && !answers[turn - 1].empty()) {
      seen.push_back("assistant: " + answers[turn - 1]);
      byResponse["resp_" + std::to_string(turn)] = seen;
    }
  }
  return out;
}

// The conversation read back, item by item, as it was drawn live; side by
// side, so a difference shows where it is.
void ExpectReadsAsLive(const base::Json& r) {
  const size_t n = std::max(r["live"].size(), r["reopened"].size());
  for (size_t i = 0; i < n; ++i) {
    const base::Json live = i < r["live"].size() ? r["live"][i] : base::Json();
    const base::Json back = i < r["reopened"].size() ? r["reopened"][i] : base::Json();
    EXPECT_EQ(back, live) << "item " << i;
  }
}

class ConversationChromium : public FrontendChromium {};

TEST_F(ConversationChromium, RetryAndRegenerateReplaceTheirOwnTurnAndTheModelReadsEachPromptOnce) {
  StartGateway(R"({"settings": {"retry_initial_delay_ms": 0}, "turns": [
    {"output": [{"type": "message", "text": "The first answer."}]},
    {"fault": "http", "status": 400, "body": {"error": {"message": "scripted refusal", "type": "invalid_request_error"}}},
    {"output": [{"type": "message", "text": "The second answer."}]},
    {"output": [{"type": "message", "text": "The second answer, again."}]}]})");
  prepare_ = FastRetries;
  StartProgram();
  base::Json r = Drive("retry");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  // The refusal said once, in plain words, the engine's text under Details;
  // Retry on that turn only.
  const base::Json& failed = r["failed"];
  EXPECT_EQ(failed["users"], base::Json::parse(R"(["first question", "second question"])")) << r.dump(2);
  EXPECT_EQ(failed["errors"], base::Json::array({"The model service refused the request (status 400)."})) << r.dump(2);
  ASSERT_EQ(failed["details"].size(), 1u) << r.dump(2);
  EXPECT_NE(failed["details"][0].get<std::string>().find("scripted refusal"), std::string::npos) << r.dump(2);
  EXPECT_EQ(failed["retry"], base::Json::array({"Retry"}));
  EXPECT_EQ(failed["regenerate"], base::Json::array());
  // Retry replaced the failed turn; the first answer stays.
  const base::Json& retried = r["retried"];
  EXPECT_EQ(retried["users"], failed["users"]) << r.dump(2);
  EXPECT_EQ(retried["answers"], base::Json::parse(R"(["The first answer.", "The second answer."])")) << r.dump(2);
  EXPECT_EQ(retried["errors"], base::Json::array());
  EXPECT_EQ(retried["regenerate"], base::Json::array({"Regenerate"}));
  // Regenerate replaced the last answer only.
  const base::Json& regenerated = r["regenerated"];
  EXPECT_EQ(regenerated["users"], failed["users"]) << r.dump(2);
  EXPECT_EQ(regenerated["answers"], base::Json::parse(R"(["The first answer.", "The second answer, again."])"))
      << r.dump(2);
  EXPECT_EQ(regenerated["regenerate"], base::Json::array({"Regenerate"}));

  // What the model read: from the failure on, each request holds each
  // prompt once after the first answer, and no answer that was replaced.
  const auto seen = Conversations(*gateway_, {"The first answer.", "", "The second answer.", "The second answer, again."});
  ASSERT_EQ(seen.size(), 4u);
  const std::vector<std::string> want = {"user: first question", "assistant: The first answer.", "user: second question"};
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], want) << "turn " << i + 1;
  EXPECT_TRUE(gateway_->Problems().empty()) << ::testing::PrintToString(gateway_->Problems());
}

// A thread read back after the page starts again reads as it did live,
// item by item: a run of tools with an approved edit, a declined command,
// the edit's checkpoint undone and applied again, a refused run tried again
// and two runs in plan mode in a row, each stopped while the model is asked
// for its plan.
TEST_F(ConversationChromium, AReopenedThreadReadsItemByItemAsItDidLive) {
  StartGateway(R"({"settings": {"retry_initial_delay_ms": 0, "idle_stream_limit_ms": 60000}, "turns": [
    {"output": [{"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "notes.txt"}}]},
    {"output": [{"type": "function_call", "call_id": "c_edit", "name": "edit",
                 "arguments": {"filePath": "notes.txt", "oldString": "alpha", "newString": "beta"}}]},
    {"output": [{"type": "message", "text": "notes.txt now says beta."}]},
    {"output": [{"type": "function_call", "call_id": "c_rm", "name": "shell", "arguments": {"command": "rm -f README.md"}}]},
    {"fault": "http", "status": 400, "body": {"error": {"message": "scripted refusal", "type": "invalid_request_error"}}},
    {"output": [{"type": "message", "text": "The notes say beta."}]},
    {"output": [{"type": "message", "text": "First read, then change."}]},
    {"fault": "hang"},
    {"output": [{"type": "message", "text": "Read it again first."}]},
    {"fault": "hang"}]})");
  prepare_ = FastRetries;
  StartProgram();
  base::Json r = Drive("reopenAsLive");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  ASSERT_GT(r["live"].size(), 8u) << r.dump(2);
  ExpectReadsAsLive(r);
  EXPECT_TRUE(gateway_->Problems().empty()) << ::testing::PrintToString(gateway_->Problems());
}

// A plan written, accepted and carried out reads back as it did live: plan
// mode on, the plan's calls, plan mode off with the plan, the work after it.
TEST_F(ConversationChromium, AReopenedThreadReadsAnAcceptedPlanAsItDidLive) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string folder = desktop::app::SaveSession("desktop_planreopen01", workspace_.string(), "Notes", "what do the notes say",
                                                       base::TimePoint(now - 1h));
  base::Json plan = {{"type", "function_call"}, {"call_id", "c_plan"}, {"name", "edit_plan"},
                     {"arguments", {{"file", folder + "/notes-plan.md"}, {"status", "added"}, {"old_content", ""},
                                    {"new_content", "# Plan\n\n1. Read notes.txt\n2. Say what it holds\n"}}}};
  base::Json script = {{"settings", {{"idle_stream_limit_ms", 60000}}},
                       {"turns", base::Json::array({
                                     {{"output", base::Json::array({plan})}},
                                     {{"output", base::Json::array({{{"type", "function_call"}, {"call_id", "c_exit"},
                                                                     {"name", "exit_plan_mode"}, {"arguments", base::Json::object()}}})}},
                                     {{"output", base::Json::array({{{"type", "message"}, {"text", "Done as planned."}}})}},
                                 })}};
  StartGateway(script.dump());
  prepare_ = NoSuggestedTasks;
  StartProgram();
  base::Json r = Drive("reopenAcceptedPlan");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  ExpectReadsAsLive(r);
  // Live, plan mode went off with the accepted plan.
  bool off = false;
  for (const auto& item : r["live"]) off = off || item.value("text", "").starts_with("Plan mode off");
  EXPECT_TRUE(off) << r.dump(2);
  EXPECT_TRUE(gateway_->Problems().empty()) << ::testing::PrintToString(gateway_->Problems());
}

// A message queued into a run joins it: read back, it stands inside that
// run, before the run's end and its checkpoint, as it did live.
TEST_F(ConversationChromium, AReopenedThreadReadsAQueuedMessageInsideItsRun) {
  StartGateway(R"({"settings": {"idle_stream_limit_ms": 60000}, "turns": [
    {"output": [{"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "notes.txt"}}]},
    {"output": [{"type": "function_call", "call_id": "c_edit", "name": "edit",
                 "arguments": {"filePath": "notes.txt", "oldString": "alpha", "newString": "beta"}}]},
    {"output": [{"type": "message", "text": "One line."}]}]})");
  prepare_ = NoSuggestedTasks;
  StartProgram();
  base::Json r = Drive("reopenQueued");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  ExpectReadsAsLive(r);
  // Live, the run ended once, after the queued message and its answer.
  std::vector<std::string> kinds;
  for (const auto& item : r["live"]) kinds.push_back(item.value("kind", ""));
  ASSERT_GE(kinds.size(), 3u) << r.dump(2);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "finished run-end"), 1) << r.dump(2);
  EXPECT_EQ(kinds.back(), "finished run-end") << r.dump(2);
  bool queued_seen = false;
  for (const auto& item : r["live"]) queued_seen = queued_seen || item.value("text", "") == "and count their lines";
  EXPECT_TRUE(queued_seen) << r.dump(2);
  // The edit was made and its run's checkpoint is on the page.
  EXPECT_EQ(base::ReadWholeFile((workspace_ / "notes.txt").string()).value_or(""), "beta\n");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "checkpoint"), 1) << r.dump(2);
  EXPECT_TRUE(gateway_->Problems().empty()) << ::testing::PrintToString(gateway_->Problems());
}

// An undo that merged a later change and a run that failed right after it
// read back in the order they happened, the card saying what it merged.
TEST_F(ConversationChromium, AReopenedThreadReadsAnUndoThenAFailureInTheirOrder) {
  StartGateway(R"({"settings": {"retry_initial_delay_ms": 0, "idle_stream_limit_ms": 60000}, "turns": [
    {"output": [{"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "notes.txt"}}]},
    {"output": [{"type": "function_call", "call_id": "c_edit", "name": "edit",
                 "arguments": {"filePath": "notes.txt", "oldString": "alpha", "newString": "beta"}}]},
    {"output": [{"type": "message", "text": "notes.txt now says beta."}]},
    {"fault": "http", "status": 400, "body": {"error": {"message": "scripted refusal", "type": "invalid_request_error"}}}]})");
  // Long enough that a line added at its end merges with the undo.
  const std::string notes = "alpha\none\ntwo\nthree\nfour\nfive\nsix\nseven\n";
  Spit(workspace_ / "notes.txt", notes);
  Git("add -A");
  Git("commit -qm notes");
  prepare_ = FastRetries;
  StartProgram();
  base::Json r = Drive("reopenUndoThenFailure");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  ExpectReadsAsLive(r);
  // The undo kept the later line and took the run's change out.
  EXPECT_EQ(base::ReadWholeFile((workspace_ / "notes.txt").string()).value_or(""), notes + "gamma\n");
  EXPECT_TRUE(gateway_->Problems().empty()) << ::testing::PrintToString(gateway_->Problems());
}

TEST_F(ConversationChromium, AFailedRunStaysInItsThreadAfterARestartAndRetryReplacesIt) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "Two notes."}]}]})");
  prepare_ = FastRetries;
  StartProgram();
  base::Json first = Drive("failedFirst");
  ASSERT_TRUE(first.value("ok", false)) << first.dump(2);
  // The gateway goes away: the next run's model calls find nobody there.
  gateway_.reset();
  base::Json live = Drive("failedSecond");
  ASSERT_TRUE(live.value("ok", false)) << live.dump(2);
  const base::Json& shown = live["live"];
  EXPECT_EQ(shown["users"], base::Json::parse(R"(["list the notes", "and summarise them"])")) << live.dump(2);
  EXPECT_EQ(shown["errors"], base::Json::array({"The model service could not be reached (connection refused)."}))
      << live.dump(2);

  // A new start, with the gateway back.
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "They say alpha."}]}]})");
  StartProgram();
  base::Json r = Drive("failedReopen");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  // The thread reads as it did when the run failed: both prompts, the one
  // answer, the failure said once with the engine's words under Details,
  // and Retry on it.
  const base::Json& reopened = r["reopened"];
  EXPECT_EQ(reopened["users"], shown["users"]) << r.dump(2);
  EXPECT_EQ(reopened["answers"], base::Json::array({"Two notes."})) << r.dump(2);
  EXPECT_EQ(reopened["errors"], shown["errors"]) << r.dump(2);
  ASSERT_EQ(reopened["details"].size(), 1u) << r.dump(2);
  EXPECT_NE(reopened["details"][0].get<std::string>().find("connection refused"), std::string::npos) << r.dump(2);
  EXPECT_EQ(reopened["retry"], base::Json::array({"Retry"})) << r.dump(2);
  EXPECT_EQ(r["detailOpen"], true);
  EXPECT_EQ(r["narrowOverflow"], base::Json::array()) << r.dump(2);
  // Retry sent the failed prompt once, after the answer the thread kept.
  const base::Json& retried = r["retried"];
  EXPECT_EQ(retried["users"], shown["users"]) << r.dump(2);
  EXPECT_EQ(retried["answers"], base::Json::parse(R"(["Two notes.", "They say alpha."])")) << r.dump(2);
  EXPECT_EQ(retried["errors"], base::Json::array()) << r.dump(2);
  const auto seen = Conversations(*gateway_, {"They say alpha."});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"user: list the notes", "assistant: Two notes.", "user: and summarise them"}));
  EXPECT_TRUE(gateway_->Problems().empty()) << ::testing::PrintToString(gateway_->Problems());
}

// A message streamed a few characters at a time and then finished reads,
// construct by construct, as markdown-it renders the whole text: lists right
// under a line of text or a heading, continuation paragraphs, indented and
// fenced code with blank lines, quotes and tables (testdata/markdown_cases.json).
TEST_F(ConversationChromium, AStreamedMessageReadsAsMarkdownItRendersItsWholeText) {
  const auto cases = base::Json::parse(
      base::ReadWholeFile((fs::path(VORLAN_TEST_SOURCE_DIR) / "testdata/markdown_cases.json").string()).value_or("[]"));
  ASSERT_GE(cases.size(), 15u);
  std::string text;
  for (const auto& c : cases) text += (text.empty() ? "" : "\n\n* * *\n\n") + c["text"].get<std::string>();
  base::Json deltas = base::Json::array();
  for (size_t i = 0; i < text.size(); i += 3) deltas.push_back(text.substr(i, 3));
  base::Json message = {{"type", "message"}, {"text", deltas}};
  base::Json turn = {{"output", base::Json::array({message})}};
  base::Json script = {{"turns", base::Json::array({turn})}};
  StartGateway(script.dump());
  prepare_ = NoSuggestedTasks;
  StartProgram();
  base::Json r = Drive("markdownDiff");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["parts"], base::Json::array({cases.size(), cases.size()})) << r.dump(2);
  for (const auto& c : r["markdown"]) EXPECT_TRUE(c.value("same", false)) << c.dump(2);
  // The message was drawn in many blocks, not as one.
  EXPECT_GT(r.value("blocks", 0), static_cast<int>(cases.size()));
}

// A command the user declines is told as declined: asked, the command is
// on the page once (in the question); denied, the folded block says it was
// declined, never that it ran, and the file is still there. Cards and
// questions are titled in words, not by the tools' names.
TEST_F(ConversationChromium, ADeclinedCommandReadsAsDeclinedAndCardsAreTitledInWords) {
  StartGateway(R"({"turns": [
    {"output": [{"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "README.md"}}]},
    {"output": [{"type": "function_call", "call_id": "c_rm", "name": "shell", "arguments": {"command": "rm -f README.md"}}]},
    {"output": [{"type": "message", "text": "Left README.md in place."}]}]})");
  Spit(workspace_ / "README.md", "# fixture\n");
  Git("add -A");
  Git("commit -qm readme");
  prepare_ = NoSuggestedTasks;
  StartProgram();
  base::Json r = Drive("declinedCommand");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["asked"], base::Json({{"commandsShown", 1}, {"tool", "Command"}, {"card", "Command"}})) << r.dump(2);
  ASSERT_EQ(r["folded"].size(), 1u) << r.dump(2);
  EXPECT_EQ(r["folded"][0], "Read README.md \u00b7 declined to run rm -f README.md") << r.dump(2);
  EXPECT_EQ(r["cards"], base::Json::parse(R"([{"title": "Read file", "result": "# fixture\n"},
    {"title": "Command", "result": "You declined: rm -f README.md"}])"))
      << r.dump(2);
  EXPECT_TRUE(std::filesystem::exists(workspace_ / "README.md"));
}

// A read whose language server could not start: no problem of the file is
// drawn, the server's failure is a note in words beside the file; a read
// with real problems lists them with their severity.
TEST_F(ConversationChromium, ALanguageServersFailureIsNotDrawnAsTheFilesProblem) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  StartProgram();
  base::Json r = Drive("readWithFailedServer");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  ASSERT_EQ(r["reads"].size(), 2u) << r.dump(2);
  const base::Json& failed = r["reads"][0];
  EXPECT_EQ(failed["title"], "Read file");
  EXPECT_EQ(failed["problems"], base::Json::array()) << r.dump(2);
  EXPECT_EQ(failed["check"],
            "The language server could not check the file: start pyright-langserver: executable file not found in $PATH.")
      << r.dump(2);
  const base::Json& checked = r["reads"][1];
  EXPECT_EQ(checked["problems"], base::Json::parse(R"([{"text": "error: line 2:12: \"c\" is not defined", "error": true},
    {"text": "warning: line 1:9: unused b", "error": false}])"))
      << r.dump(2);
  EXPECT_EQ(checked["check"], "");
  // The note is not drawn in the colour of a problem.
  EXPECT_NE(failed["checkColor"], checked["errorColor"]) << r.dump(2);
  // An edit's result says what changed; the server's failure is the same
  // note, naming the file, and no raw block of the engine's.
  EXPECT_EQ(r["edit"], base::Json({{"title", "Edit"},
                                   {"result", "Edited calc.py"},
                                   {"problems", 0},
                                   {"check", "/w/calc.py: The language server could not check the file: start pyright-langserver: "
                                             "executable file not found in $PATH."}}))
      << r.dump(2);
}

// A run that changes add.py with a command and a patch (after reading it,
// as an edit needs).
constexpr const char* kFixScript = R"({"settings": {"idle_stream_limit_ms": 20000, "retry_initial_delay_ms": 0},
  "turns": [
    {"output": [{"type": "function_call", "call_id": "c_sh", "name": "shell", "arguments": {"command": "printf 'ran\\n'"}}]},
    {"output": [{"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "add.py"}}]},
    {"output": [{"type": "custom_tool_call", "call_id": "c_patch", "name": "apply_patch",
                 "input": "*** Begin Patch\n*** Update File: add.py\n@@ def add(a, b):\n-    return a - b\n+    return a + b\n*** End Patch\n"}]},
    {"output": [{"type": "message", "text": "Fixed add.py."}]},
    {"output": [{"type": "message", "text": "Fixed add.py."}]},
    {"output": [{"type": "message", "text": "Fixed add.py."}]},
    {"output": [{"type": "message", "text": "Fixed add.py."}]}]})";

class CardsChromium : public FrontendChromium {
 protected:
  void SetUp() override {
    FrontendChromium::SetUp();
    if (IsSkipped()) return;
    Spit(workspace_ / "add.py", "def add(a, b):\n    return a - b\n");
    Git("add -A");
    Git("commit -qm add");
    Save("SHELL", "/bin/sh");  // the shell tool runs its commands with it
  }
};

TEST_F(CardsChromium, InAutoModeTheCardsShowTheCommandItsFolderAndTheDiff) {
  StartGateway(kFixScript);
  StartProgram();
  base::Json r = Drive("autoCards");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["questions"], 0);
  EXPECT_EQ(r["shell"]["command"], "$ printf 'ran\\n'") << r.dump(2);
  EXPECT_EQ(r["shell"]["folder"], "in " + workspace_.string()) << r.dump(2);
  EXPECT_NE(r["shell"].value("output", "").find("ran"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r["patch"]["files"], base::Json::array({"add.py"})) << r.dump(2);
  EXPECT_EQ(r["patch"]["added"], base::Json::array({"+    return a + b\n"})) << r.dump(2);
  EXPECT_EQ(r["patch"]["removed"], base::Json::array({"-    return a - b\n"})) << r.dump(2);
  EXPECT_EQ(r["patch"]["diffs"], 1);
  EXPECT_EQ(Slurp(workspace_ / "add.py"), "def add(a, b):\n    return a + b\n");
  // The side panel names the checkpoint as its card does: by what it changed.
  EXPECT_EQ(r["card"]["title"], "Changed add.py") << r.dump(2);
  EXPECT_EQ(r["card"]["lines"], "+1 \u22121");
  EXPECT_TRUE(r["card"].value("id", "").starts_with("Checkpoint ")) << r.dump(2);
  EXPECT_EQ(r["panel"], base::Json::array({r["card"]})) << r.dump(2);
  EXPECT_TRUE(gateway_->Problems().empty()) << ::testing::PrintToString(gateway_->Problems());
}

// The command deletes the ignored .env beside its edit: the card names the
// ignored file as kept outside git, and its Undo brings the file back.
TEST_F(CardsChromium, ACardSaysAnIgnoredFileChangedAndItsUndoBringsItBack) {
  Spit(workspace_ / ".gitignore", ".env\n");
  Git("add .gitignore");
  Git("commit -qm ignore");
  Spit(workspace_ / ".env", "API_KEY=kept-outside-git\n");
  StartGateway(R"({"settings": {"idle_stream_limit_ms": 20000, "retry_initial_delay_ms": 0},
    "turns": [
      {"output": [{"type": "function_call", "call_id": "c_sh", "name": "shell",
                   "arguments": {"command": "rm .env && printf '# tidy\\n' >> add.py"}}]},
      {"output": [{"type": "message", "text": "Tidied."}]},
      {"output": [{"type": "message", "text": "Tidied."}]}]})");
  StartProgram();
  base::Json r = Drive("ignoredCard");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["notes"], base::Json::parse(R"([{"cls": "cp-ignored", "text": "Ignored file changed, kept outside git: .env"}])"))
      << r.dump(2);
  EXPECT_EQ(r["title"], "Changed add.py, .env") << r.dump(2);
  EXPECT_EQ(Slurp(workspace_ / ".env"), "API_KEY=kept-outside-git\n") << "Undo brought the ignored file back";
  EXPECT_EQ(Git("log --all --format=%H -S kept-outside-git"), "") << "the key is in no commit";
}

TEST_F(CardsChromium, InPlanModeACardWaitsForItsAnswerAndTheDiffIsDrawnOnceInTheQuestion) {
  StartGateway(kFixScript);
  StartProgram();
  base::Json r = Drive("planCards");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  const std::string folder = "in " + workspace_.string();
  // The command asked about: the question shows it and its folder, once on
  // the page; the card waits and nothing says it runs.
  EXPECT_EQ(r["shellAsked"], base::Json({{"family", "shell"},
                                          {"waiting", "Waiting for your answer\u2026"},
                                          {"running", false},
                                          {"command", ""},
                                          {"folder", ""},
                                          {"commandsShown", 1},
                                          {"cardDiffs", 0},
                                          {"questionCommand", "$ printf 'ran\\n'"},
                                          {"questionFolder", folder},
                                          {"questionDiffs", 0},
                                          {"pageDiffs", 0}}))
      << r.dump(2);
  // The patch asked about: its diff once, in the question.
  const base::Json& patch = r["patchAsked"];
  EXPECT_EQ(patch["family"], "edit") << r.dump(2);
  EXPECT_EQ(patch["waiting"], "Waiting for your answer\u2026");
  EXPECT_EQ(patch["running"], false);
  EXPECT_EQ(patch["cardDiffs"], 0) << r.dump(2);
  EXPECT_EQ(patch["questionDiffs"], 1) << r.dump(2);
  EXPECT_EQ(patch["pageDiffs"], 1) << r.dump(2);
  // Answered: the cards show what ran, the diff once.
  EXPECT_EQ(r["after"], base::Json({{"shell", "$ printf 'ran\\n'"},
                                     {"folder", folder},
                                     {"patchFiles", base::Json::array({"add.py"})},
                                     {"pageDiffs", 1},
                                     {"questions", 0}}))
      << r.dump(2);
  EXPECT_TRUE(gateway_->Problems().empty()) << ::testing::PrintToString(gateway_->Problems());
}

TEST_F(ConversationChromium, AttachedFilesAreChipsBesideTheWordsAndNeverInTheTitle) {
  make_shell_ = [](std::shared_ptr<EventLog> events) { return std::make_shared<PickerShell>(std::move(events)); };
  prepare_ = NoSuggestedTasks;
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "It says alpha."}]}]})");
  StartProgram();
  const std::string notes = (workspace_ / "notes.txt").string();
  static_cast<PickerShell&>(*program_->shell).SetFiles({notes});
  base::Json r = Drive("attach");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  const base::Json bubble = base::Json({{"text", "summarise this"},
                                        {"chips", base::Json::array({{{"name", "notes.txt"}, {"title", notes}}})}});
  EXPECT_EQ(r["bubble"], bubble) << r.dump(2);
  ASSERT_EQ(r["titles"].size(), 1u) << r.dump(2);
  EXPECT_EQ(r["titles"][0].get<std::string>().find("Attached files"), std::string::npos) << r.dump(2);
  // The model reads which file it is; the title is asked for from the
  // words alone.
  const auto seen = Conversations(*gateway_, {"It says alpha."});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::vector<std::string>{"user: summarise this\n\nAttached files:\n- " + notes});
  int asked = 0;
  for (const auto& req : gateway_->Log()) {
    if (req.answer.starts_with("turn ")) continue;
    const std::string body = req.body.dump();
    if (body.find("summarise this") == std::string::npos) continue;
    ++asked;
    EXPECT_EQ(body.find("Attached files"), std::string::npos) << body;
  }
  EXPECT_GE(asked, 1);

  StartProgram();  // the first one is shut down, then a new one starts over the same folders
  base::Json again = Drive("attachReopen");
  ASSERT_TRUE(again.value("ok", false)) << again.dump(2);
  EXPECT_EQ(again["bubble"], bubble) << again.dump(2);
  EXPECT_EQ(again["titles"], r["titles"]) << again.dump(2);
}

}  // namespace
}  // namespace vorlan::frontend::conversationtest
