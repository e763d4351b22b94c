// The embedded front end in Debian's chromium, driven by playwright-core
// (testdata/drive.mjs), against the real application and engine: the test
// host serves the files and the real route table; the model is the scripted
// gateway; the workspace is a real git repository in a temporary home.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/window/tool_pairing.h"
#include "base/json.h"
#include "checkpoint/manager.h"
#include "desktop/app/saved_session_test_support.h"
#include "frontend/chromium_fixture_test_support.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::frontend {
namespace {

using namespace chromiumtest;

// Two edits of notes.txt, each after reading it: the first approved in one
// thread, the second denied in another (a denial ends that run).
constexpr const char* kEditScript = R"({
  "settings": {"idle_stream_limit_ms": 20000, "retry_initial_delay_ms": 0},
  "turns": [
    {"output": [
      {"type": "reasoning", "summary": "Find the word first."},
      {"type": "message", "text": ["Streaming ", "a first look."]},
      {"type": "function_call", "call_id": "c_read1", "name": "read_file", "arguments": {"query": "notes.txt"}}]},
    {"output": [
      {"type": "function_call", "call_id": "c_edit1", "name": "edit",
       "arguments": {"filePath": "notes.txt", "oldString": "alpha", "newString": "beta"}}]},
    {"output": [{"type": "message", "text": "notes.txt now says beta."}]},
    {"output": [
      {"type": "function_call", "call_id": "c_read2", "name": "read_file", "arguments": {"query": "notes.txt"}}]},
    {"output": [
      {"type": "function_call", "call_id": "c_edit2", "name": "edit",
       "arguments": {"filePath": "notes.txt", "oldString": "beta", "newString": "gamma"}}]}
  ]})";

// The status bar's context meter, "23,040 / 400,000 tokens (6%)", read back.
struct Meter {
  long long used = 0;
  long long window = 0;
  std::string percent;
};

std::optional<Meter> ReadMeter(std::string text) {
  std::erase(text, ',');
  Meter m;
  char pct[8] = {};
  if (std::sscanf(text.c_str(), "%lld / %lld tokens (%7[<0-9]%%)", &m.used, &m.window, pct) != 3) return std::nullopt;
  m.percent = pct;
  return m;
}

// The meter is the conversation's share of the window of the model the
// run used, never the request's own size taken for the window.
void ExpectMeterOfModel(const std::string& text, const std::string& model) {
  auto m = ReadMeter(text);
  ASSERT_TRUE(m) << text;
  EXPECT_EQ(m->window, static_cast<long long>(tokenizer::GetContextWindowSize(model))) << text << " " << model;
  EXPECT_GT(m->used, 0) << text;
  EXPECT_LT(m->used * 2, m->window) << text;
  const long long share = (m->used * 100 + m->window / 2) / m->window;
  EXPECT_EQ(m->percent, share == 0 ? "<1" : std::to_string(share)) << text;
}

std::string ModelOfRuns(const scripted::Gateway& gateway) {
  for (const auto& r : gateway.Log())
    if (r.answer.starts_with("turn") && r.body.is_object()) return r.body.value("model", "");
  return "";
}

TEST_F(FrontendChromium, MainRoadApprovesAnEditAndADenialLeavesTheFile) {
  StartGateway(kEditScript);
  StartProgram();
  base::Json r = Drive("main");
  ASSERT_TRUE(r.value("ok", false));
  EXPECT_EQ(program_->shell->FolderDialogs(), 1);
  EXPECT_EQ(r["workspaceButton"], "fixture");
  EXPECT_EQ(r["promptAfterSend"], "");
  // The streamed text is on the page while the run waits for the answer.
  EXPECT_EQ(r["beforeFinish"]["assistant"], base::Json::array({"Streaming a first look."})) << r.dump(2);
  EXPECT_EQ(r["beforeFinish"]["finished"], 0);
  EXPECT_EQ(r["beforeFinish"]["user"], base::Json::array({"change alpha to beta in notes.txt"}));
  EXPECT_EQ(r["question"]["tool"], "Edit");
  EXPECT_EQ(r["question"]["focused"], "approve");
  const std::string model = ModelOfRuns(*gateway_);
  ASSERT_FALSE(model.empty());
  ExpectMeterOfModel(r.value("meter", ""), model);
  // Approved: the file, the diff, the checkpoint and its commit.
  const std::string id = r["checkpoint"].value("id", "");
  EXPECT_FALSE(id.empty()) << r.dump(2);
  // Titled by what it changed; the id below the diff.
  EXPECT_EQ(r["checkpoint"]["title"], "Changed notes.txt") << r.dump(2);
  EXPECT_EQ(r["checkpoint"]["text"], "Checkpoint " + id);
  // One name for the effort in force, in the picker and the status bar.
  EXPECT_EQ(r["effort"], base::Json::parse(R"({"picker": "effort: medium", "status": "effort: medium"})")) << r.dump(2);
  EXPECT_EQ(r["checkpoint"]["files"], "notes.txt");
  EXPECT_EQ(r["checkpoint"]["lines"], "+1 −1");
  const std::string diff = r["checkpoint"].value("diff", "");
  EXPECT_NE(diff.find("-alpha"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+beta"), std::string::npos) << diff;
  EXPECT_NE(r.value("run1", "").find("notes.txt now says beta."), std::string::npos) << r.dump(2);
  EXPECT_EQ(r["questionsLeft"], 0);
  EXPECT_EQ(r["focusAfterRun"], "prompt");
  std::string log = Git("log --format=%s");
  EXPECT_NE(log.find("chore: scripted checkpoint"), std::string::npos) << log;
  EXPECT_NE(Git("show --stat HEAD").find("notes.txt"), std::string::npos);
  // Denied in the second thread: the file stays, the run says so.
  EXPECT_EQ(Slurp(workspace_ / "notes.txt"), "beta\n");
  const std::string run2 = r.value("run2", "");
  // The refusal reads as what the user did, not as the engine's record.
  EXPECT_NE(run2.find("You declined: edit notes.txt"), std::string::npos) << run2;
  EXPECT_EQ(run2.find("rejected"), std::string::npos) << run2;
  EXPECT_NE(run2.find("Run finished."), std::string::npos) << run2;
  EXPECT_EQ(r["threads"].size(), 2u) << r.dump(2);
  EXPECT_TRUE(gateway_->Problems().empty());
}

TEST_F(FrontendChromium, FailedSendKeepsThePromptShiftEnterMakesTwoLinesEscapeStops) {
  StartGateway(R"({"turns": [
    {"output": [{"type": "message", "text": "Got two lines."}]},
    {"fault": "hang"}]})");
  StartProgram();
  base::Json r = Drive("keys");
  ASSERT_TRUE(r.value("ok", false));
  // The route's own error text, shown in the box's line and the run; the
  // typed text stays.
  std::string routeError;
  for (const auto& c : program_->host->Calls()) {
    if (c.path == "/api/SendPrompt" && c.status != 200) {
      auto j = base::Json::parse(c.reply, nullptr, false);
      if (j.is_object()) routeError = j.value("error", "");
    }
  }
  std::string shownError = r.value("failedError", "");
  EXPECT_FALSE(shownError.empty()) << r.dump(2);
  EXPECT_EQ(shownError, routeError);
  EXPECT_EQ(r["failedRunError"], base::Json::array({shownError}));
  EXPECT_EQ(r["keptPrompt"], "first line\nsecond line") << r.dump(2);
  EXPECT_EQ(r["sentPrompt"], "");
  EXPECT_TRUE(AnyContains(UserTexts(), "first line\nsecond line")) << ::testing::PrintToString(UserTexts());
  EXPECT_NE(r.value("afterTwoLines", "").find("Got two lines."), std::string::npos);
  // Escape in the held run stopped that thread by name and the run ended as
  // cancelled.
  int cancels = 0;
  for (const auto& c : program_->host->Calls()) {
    cancels += c.path == "/__vorlan/call/CancelRunForThread";
    EXPECT_NE(c.path, "/api/CancelRun");
  }
  EXPECT_EQ(cancels, 1);
  EXPECT_NE(r.value("cancelled", "").find("Run cancelled."), std::string::npos) << r.dump(2);
  EXPECT_EQ(r["stopDisabled"], true);
}

TEST_F(FrontendChromium, MarkupFromTheModelAndFromToolsStaysText) {
  StartGateway(R"({"turns": [
    {"output": [{"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "evil.txt"}}]},
    {"output": [{"type": "message",
                 "text": "It holds <img src=x onerror=alert(1)> and <script>alert(3)</script>; see https://example.invalid/doc."}]}
  ]})");
  StartProgram();
  base::Json r = Drive("untrusted");
  ASSERT_TRUE(r.value("ok", false));
  const std::string text = r.value("runText", "");
  EXPECT_NE(text.find("It holds <img src=x onerror=alert(1)> and <script>alert(3)</script>"), std::string::npos) << text;
  EXPECT_NE(text.find("<img src=x onerror=alert(1)><script>alert(2)</script>"), std::string::npos) << text;
  EXPECT_EQ(r["images"], 0);
  EXPECT_EQ(r["scripts"], 0);
  // The address is a link the application opens, not one the page follows.
  EXPECT_EQ(r["links"], base::Json::parse(R"([{"text": "https://example.invalid/doc", "href": null}])")) << r.dump(2);
}

TEST_F(FrontendChromium, AfterARestartTheThreadReopensAndThePaneSavesTheInferenceAddress) {
  StartGateway(kEditScript);
  StartProgram();
  base::Json first = Drive("main");
  ASSERT_TRUE(first.value("ok", false));
  StartProgram();  // the first one is shut down, then a new one starts over the same folders
  base::Json r = Drive("reopen");
  ASSERT_TRUE(r.value("ok", false));
  // The first thread in the list is the newest (the denied one); either way
  // the stored run comes back with its prompt, answer and tool block.
  const auto users = r["user"];
  ASSERT_EQ(users.size(), 1u) << r.dump(2);
  // Each stored thread's meter still reads against its model's window.
  ASSERT_FALSE(r["meters"].empty()) << r.dump(2);
  for (const auto& m : r["meters"]) ExpectMeterOfModel(m.get<std::string>(), ModelOfRuns(*gateway_));
  // The thread that ran to its end reads as it did when its run ended.
  EXPECT_NE(std::find(r["meters"].begin(), r["meters"].end(), first["meter"]), r["meters"].end())
      << first["meter"] << " " << r["meters"];
  const bool denied = users[0] == "change beta to gamma in notes.txt";
  EXPECT_TRUE(denied || users[0] == "change alpha to beta in notes.txt") << r.dump(2);
  std::vector<std::string> tools;
  for (const auto& t : r["tools"]) tools.push_back(t.value("name", ""));
  EXPECT_EQ(tools, (std::vector<std::string>{"Read file", "Edit"})) << r.dump(2);
  const std::string answers = r["assistant"].dump();
  if (!denied) EXPECT_NE(answers.find("notes.txt now says beta."), std::string::npos) << r.dump(2);
  // The thread whose run edited the file shows its checkpoint after the
  // restart: the file, the line counts, the diff and Undo.
  if (!denied || r["checkpoints"].size() > 0) {
    ASSERT_EQ(r["checkpoints"].size(), 1u) << r.dump(2);
    EXPECT_EQ(r["checkpoints"][0]["files"], "notes.txt") << r.dump(2);
    EXPECT_EQ(r["checkpoints"][0]["lines"], "+1 \u22121") << r.dump(2);
    EXPECT_TRUE(r["checkpoints"][0].value("undo", false));
    EXPECT_NE(r["checkpoints"][0].value("diff", "").find("beta"), std::string::npos) << r.dump(2);
    EXPECT_NE(r.value("diffAgain", "").find("+beta"), std::string::npos) << r.dump(2);
    EXPECT_NE(r.value("diffAfterOverlap", "").find("+beta"), std::string::npos) << r.dump(2);
  }
  // Each row says when and in which workspace.
  ASSERT_FALSE(r["threadMeta"].empty()) << r.dump(2);
  for (const auto& m : r["threadMeta"]) EXPECT_TRUE(m.get<std::string>().ends_with(" · fixture")) << r.dump(2);
  // The fixture and the folder the program started in, which holds the
  // fixture and so lists its threads too; each folds alone.
  const auto& folded = r["projectsFolded"];
  ASSERT_EQ(folded.size(), 2u) << r.dump(2);
  EXPECT_EQ(folded[0], base::Json::parse(R"({"name": "fixture", "expanded": "false", "rows": []})")) << r.dump(2);
  EXPECT_EQ(folded[1]["name"], "work");
  EXPECT_EQ(folded[1]["expanded"], "true");
  EXPECT_EQ(folded[1]["rows"].size(), 2u) << r.dump(2);
  ASSERT_EQ(r["projectsOpen"].size(), 2u) << r.dump(2);
  EXPECT_EQ(r["projectsOpen"][0]["rows"], folded[1]["rows"]) << r.dump(2);
  EXPECT_EQ(r["configState"], "Saved.");
  const std::string toml = Slurp(home_ / ".vorlan/config.toml");
  EXPECT_NE(toml.find("http://127.0.0.1:9/saved-by-the-pane"), std::string::npos) << toml;
  // Each field says where its value comes from; the account address, which
  // the user left alone, is still the file's, written once.
  EXPECT_EQ(r["sourcesBefore"]["api-base-url-source"], "from config.toml") << r.dump(2);
  EXPECT_EQ(r["sourcesAfter"]["api-base-url-source"], "from config.toml") << r.dump(2);
  EXPECT_NE(r["sourcesBefore"]["inference-base-url-source"], "") << r.dump(2);
  ASSERT_NE(toml.find(account_.url()), std::string::npos) << toml;
  EXPECT_EQ(toml.find(account_.url()), toml.rfind(account_.url())) << toml;
}

// An undone checkpoint stays undone across a restart: its card says so and
// offers Redo, which applies the change again, and the thread is idle
// afterwards (no checkpoint event starts a run in the window).
TEST_F(FrontendChromium, AnUndoneCheckpointIsUndoneAfterARestartAndRedoAppliesItAgain) {
  StartGateway(kEditScript);
  prepare_ = NoSuggestedTasks;
  StartProgram();
  base::Json first = Drive("undo");
  ASSERT_TRUE(first.value("ok", false));
  EXPECT_EQ(first["afterUndo"]["button"], "Redo") << first.dump(2);
  EXPECT_EQ(first["afterUndo"]["state"], "Undone.") << first.dump(2);
  EXPECT_EQ(Slurp(workspace_ / "notes.txt"), "alpha\n");

  StartProgram();  // the first one is shut down, then a new one starts over the same folders
  base::Json r = Drive("redo");
  ASSERT_TRUE(r.value("ok", false));
  EXPECT_EQ(r["reopened"], base::Json::parse(R"({"button": "Redo", "buttonClass": "redo", "disabled": false,
                                                "state": "Undone."})"))
      << r.dump(2);
  EXPECT_EQ(r["afterRedo"]["button"], "Undo") << r.dump(2);
  EXPECT_EQ(r["afterRedo"]["state"], "Applied again.") << r.dump(2);
  EXPECT_EQ(Slurp(workspace_ / "notes.txt"), "beta\n");
  EXPECT_EQ(Git("status --porcelain"), "");
  EXPECT_EQ(r["idle"]["stopDisabled"], true) << r.dump(2);
  EXPECT_NE(r["idle"]["status"], "Running…") << r.dump(2);
  EXPECT_EQ(r["idle"]["runState"], "Idle") << r.dump(2);
  EXPECT_EQ(r["idle"]["dots"], 0) << r.dump(2);
  EXPECT_TRUE(gateway_->Problems().empty()) << ::testing::PrintToString(gateway_->Problems());
}

// A command rewrote a large file git never had, and nothing kept a copy of
// it before the run: the undo gives back the rest and says, on the card,
// which file it left as the run made it.
TEST_F(FrontendChromium, AnUndoNamesTheFileItHadToLeaveAsTheRunMadeIt) {
  const std::string log = "alpha\n" + std::string(100 << 10, 'x') + "\n";
  Spit(workspace_ / "build.log", log);
  Save("SHELL", "/bin/sh");  // the shell tool runs its commands with it
  StartGateway(R"({"turns": [
    {"output": [{"type": "function_call", "call_id": "c_sed", "name": "shell",
                 "arguments": {"command": "sed -i s/alpha/beta/ build.log && echo made > made.txt"}}]},
    {"output": [{"type": "message", "text": "build.log now says beta."}]}]})");
  prepare_ = NoSuggestedTasks;
  StartProgram();
  base::Json r = Drive("undoLeaves");
  ASSERT_TRUE(r.value("ok", false));
  EXPECT_EQ(r["afterUndo"]["button"], "Redo") << r.dump(2);
  EXPECT_EQ(r["afterUndo"]["state"],
            "Undone, except build.log: left as the run made it, since no copy of its earlier content was kept.")
      << r.dump(2);
  EXPECT_EQ(Slurp(workspace_ / "build.log").substr(0, 5), "beta\n");
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "made.txt"));
  EXPECT_TRUE(gateway_->Problems().empty()) << ::testing::PrintToString(gateway_->Problems());
}

// A command the program was killed in the middle of, as the session store
// kept it (the prompt and the call, no output): reopened, its card says it
// was interrupted, and the thread's next request pairs the call with an
// output saying so (the gateway refuses a request with a call left
// unanswered). What the command had deleted, which its run never
// checkpointed, is checkpointed from the run's journal as the thread is
// first shown: the card is there, offering Undo, before the thread runs.
TEST_F(FrontendChromium, ACommandCutOffByAKillReadsAsInterruptedAndTheModelIsToldSo) {
  Spit(workspace_ / "build/out.txt", "built\n");
  Git("add -A");
  Git("commit -qm build");
  const std::string sessionDir = desktop::app::SaveWindow(
      "desktop_killedrun001", workspace_.string(), "Clean up the build",
      {agent::WindowItem::Built(base::OrderedJson{{"role", "user"}, {"content", "clean up the build folder"}}),
       agent::WindowItem::Built(base::OrderedJson{{"type", "function_call"},
                                                  {"call_id", "c_clean"},
                                                  {"name", "shell"},
                                                  {"arguments", R"({"command": "rm -rf build && sleep 600"})"}})});
  {
    // The killed run: begun, its command's deletion done, no checkpoint.
    auto m = checkpoint::Manager::New(workspace_.string(), "desktop_killedrun001", sessionDir, "Vorlan Desktop");
    m->BeginRun();
    std::filesystem::remove_all(workspace_ / "build");
  }
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "The cleanup was cut off; I will check the folder."}]}]})");
  prepare_ = [](desktop::app::App& app) {
    app.desktopState.addWorkingFolderOnFirstLoad = false;
    NoSuggestedTasks(app);
  };
  StartProgram();
  base::Json r = Drive("interrupted");
  ASSERT_TRUE(r.value("ok", false));
  EXPECT_EQ(r["card"]["name"], "Command") << r.dump(2);
  EXPECT_EQ(r["card"]["command"], "$ rm -rf build && sleep 600") << r.dump(2);
  EXPECT_EQ(r["card"]["result"], std::string(agent::kInterruptedToolCallOutput)) << r.dump(2);
  EXPECT_EQ(r["card"]["running"], 0) << r.dump(2);
  EXPECT_EQ(r["card"]["pending"], false) << r.dump(2);
  EXPECT_EQ(r["idleBefore"]["runState"], "Idle") << r.dump(2);
  EXPECT_EQ(r["checkpointsOnOpen"], base::Json::parse(R"([{"files": "build/out.txt", "button": "Undo"}])"))
      << r.dump(2);
  EXPECT_NE(r.value("runAfter", "").find("The cleanup was cut off"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r["runningAfter"], 0) << r.dump(2);

  EXPECT_TRUE(gateway_->Problems().empty()) << ::testing::PrintToString(gateway_->Problems());
  std::optional<base::Json> turn;
  for (const auto& req : gateway_->Log()) {
    if (req.answer == "turn 1") turn = req.body;
  }
  ASSERT_TRUE(turn) << "the thread's next request reached the model";
  std::vector<std::string> items;
  for (const auto& item : (*turn)["input"]) {
    if (item.value("call_id", "") != "c_clean") continue;
    const std::string type = item.value("type", "");
    items.push_back(type == "function_call_output" ? type + ": " + item.value("output", "") : type);
  }
  EXPECT_EQ(items, (std::vector<std::string>{"function_call",
                                             "function_call_output: " + std::string(agent::kInterruptedToolCallOutput)}))
      << turn->dump(2);
}

// The answers and their arguments, in order, each naming the thread that
// asked (the application has no run here, so each answer goes nowhere
// further).
TEST_F(FrontendChromium, EachQuestionIsAnsweredForItsThreadAndGoesAway) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  StartProgram();
  base::Json r = Drive("questions");
  ASSERT_TRUE(r.value("ok", false));
  const base::Json& seen = r["seen"];
  EXPECT_EQ(seen["toolText"], "Command");
  EXPECT_EQ(seen["focusInCard"], true);
  EXPECT_EQ(seen["focusAfterAnswer"], "prompt") << seen.dump(2);
  EXPECT_EQ(seen["paths"], base::Json::array({"/etc/hosts", "/opt/x"}));
  // The plan is Markdown: a list whose item keeps its markup as text.
  EXPECT_EQ(seen["plan"], "Do <b>it</b>");
  EXPECT_EQ(seen["left"], base::Json::array());
  EXPECT_EQ(seen["focusAfterRun"], "prompt");
  EXPECT_EQ(Answers(), (std::vector<std::string>{
                           R"(SendToolConfirmationForThread ["t_q",false,"call_a"])",
                           R"(SendExternalAccessConfirmationForThread ["t_q",true,true,["/etc/hosts","/opt/x"],"call_b"])",
                           R"(SendPlanModeConfirmationForThread ["t_q",true])",
                           R"(SendPlanAcceptanceForThread ["t_q",true,"also run the tests",false])",
                           R"(SendQuestionnaireResponseForThread ["t_q",[{"custom_input":"","question_text":"Which language?","selected_option":"Go"}]])",
                       }));
}

TEST_F(FrontendChromium, AWorkspaceServerStartsOnlyOnAClickAndItsCommandStaysText) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  StartProgram();
  base::Json r = Drive("workspaceServer");
  ASSERT_TRUE(r.value("ok", false));
  const base::Json& card = r["seen"]["card"];
  const std::string command =
      "/w/fixture/node_modules/.bin/typescript-language-server --stdio <img src=x onerror=alert(1)><script>alert(2)</script>";
  EXPECT_EQ(card["command"], command) << card.dump(2);
  EXPECT_EQ(card["workspace"], "Workspace: /w/fixture <b>x</b>");
  EXPECT_NE(card.value("text", "").find("typescript-language-server"), std::string::npos) << card.dump(2);
  EXPECT_EQ(card["markup"], 0);
  EXPECT_EQ(card["buttons"], base::Json::array({"Allow for this workspace", "Deny"}));
  EXPECT_EQ(r["seen"]["focused"], "deny");
  EXPECT_EQ(r["seen"]["focusAfterAnswer"], "prompt");
  EXPECT_EQ(Answers(), (std::vector<std::string>{
                           R"(SendToolConfirmationForThread ["t_w",false,"workspace_server_1"])",
                           R"(SendToolConfirmationForThread ["t_w",false,"workspace_server_2"])",
                           R"(SendToolConfirmationForThread ["t_w",false,"workspace_server_3"])",
                           R"(SendToolConfirmationForThread ["t_w",true,"workspace_server_4"])",
                       }));
}

TEST_F(FrontendChromium, EventsApplyInSequenceOrderAndALabelFindsItsBlock) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  StartProgram();
  base::Json r = Drive("sequence");
  ASSERT_TRUE(r.value("ok", false));
  EXPECT_EQ(r["assistant"], base::Json::array({"one two three", "Done."})) << r.dump(2);
  EXPECT_EQ(r["blocks"], base::Json::parse(R"([{"label": "Read and searched the notes", "tools": ["Read file", "Search in files"]}])"))
      << r.dump(2);
  // The run's error event and the finished run's error are one failure,
  // said once in plain words; the engine's own text is under Details.
  EXPECT_EQ(r["errors"], base::Json::array({"The model service could not be reached (connection refused)."})) << r.dump(2);
  EXPECT_EQ(r["errorDetails"], base::Json::array({"turn 2: model call failed after 5 attempts: Post \"http://127.0.0.1:9/responses\": "
                                                  "dial tcp 127.0.0.1:9: connect: connection refused"}))
      << r.dump(2);
}

// The engine's waits and the queue as the window events carry them: the
// retry and outage lines until they end, a tip as text, queued messages
// listed, the one taken in shown as the user's, the rest back in the prompt
// box before what was typed; a failed run offers Retry.
TEST_F(FrontendChromium, RetriesOutagesTipsAndTheQueueOfMessages) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  StartProgram();
  base::Json r = Drive("waits");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["retrying"], "The model request failed: retrying 2 of 5 in 4 s\u2026");
  EXPECT_EQ(r["outage"], "No model is answering: trying again in 30 s (failing for 90 s)\u2026");
  EXPECT_EQ(r["tip"], "Press &lt;b&gt;Ctrl+B&lt;/b&gt; to hide the sidebar");
  EXPECT_EQ(r["queued"], base::Json::parse(R"(["also run the tests", "and <i>lint</i>"])"));
  EXPECT_EQ(r["promptAfterReturn"], "and <i>lint</i>\n\ntyped meanwhile");
  EXPECT_EQ(r["queuedAfter"], 0);
  EXPECT_EQ(r["waitsAfter"], 0);
  EXPECT_EQ(r["users"], base::Json::parse(R"(["also run the tests"])"));
  EXPECT_EQ(r["retryButton"], base::Json::parse(R"(["Retry"])"));
}

// A real run in swarm mode: Markdown with highlighted code, a shell call
// with coloured output and a failing exit, a patch, a sub-agent and the
// checkpoint, each drawn by its own card after the user's prompt.
TEST_F(FrontendChromium, ARunDrawsEachCardForWhatItIs) {
  Spit(workspace_ / "add.py", "def add(a, b):\n    return a - b\n");
  Git("add -A");
  Git("commit -qm add");
  Save("SHELL", "/bin/sh");  // the shell tool runs its commands with it
  StartGateway(R"({"settings": {"idle_stream_limit_ms": 20000, "retry_initial_delay_ms": 0},
    "turns": [
      {"output": [
        {"type": "reasoning", "summary": "Run the tests first."},
        {"type": "message", "text": ["## Plan\n\nSee [the guide][g]. I will run the tests, then **fix** it:\n\n```python\ndef add(a, b):\n",
          "    return a + b\n```\n\n| name | count |\n|:--|--:|\n| a | 12 |\n\n    indented one\n\n",
          "    indented two\n\n[g]: https://example.invalid/guide\n"]},
        {"type": "function_call", "call_id": "c_sh", "name": "shell",
         "arguments": {"command": "printf '\\033[32mok\\033[0m 3 passed\\n'; exit 3"}}]},
      {"output": [{"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "add.py"}}]},
      {"output": [{"type": "custom_tool_call", "call_id": "c_patch", "name": "apply_patch",
                   "input": "*** Begin Patch\n*** Update File: add.py\n@@ def add(a, b):\n-    return a - b\n+    return a + b\n*** End Patch\n"}]},
      {"output": [{"type": "function_call", "call_id": "c_sub", "name": "start_subagent",
                   "arguments": {"task": "check the docs", "subagent_type": "general"}}]},
      {"output": [{"type": "message", "text": "Fixed `add`; see https://example.invalid/fix."}]}
    ],
    "subagents": {"general": [{"output": [{"type": "message", "text": "the docs are fine"}]}]}})");
  StartProgram();
  base::Json r = Drive("cards");
  ASSERT_TRUE(r.value("ok", false));
  // The user's prompt first, then what the run made, in order.
  ASSERT_FALSE(r["order"].empty()) << r.dump(2);
  EXPECT_EQ(r["order"][0], "turn-user") << r.dump(2);
  EXPECT_EQ(r["markdown"]["h2"], base::Json::array({"Plan"})) << r.dump(2);
  EXPECT_EQ(r["markdown"]["strong"], base::Json::array({"fix"}));
  EXPECT_EQ(r["markdown"]["keywords"], base::Json::array({"def", "return"}));
  // Streamed in pieces, the message reads as the whole text rendered once:
  // the link whose definition came last, the indented code with its blank
  // line in one box, the table's right-aligned column, headings in scale.
  EXPECT_EQ(r["markdown"]["copy"], 2);
  EXPECT_EQ(r["markdown"]["codes"], base::Json::array({"def add(a, b):\n    return a + b\n", "indented one\n\nindented two\n"})) << r.dump(2);
  EXPECT_EQ(r["markdown"]["align"], base::Json::array({"left", "right"})) << r.dump(2);
  EXPECT_GE(r["markdown"].value("headingScale", 0.0), 1.3) << r.dump(2);
  EXPECT_EQ(r["markdown"]["raw"], false);
  EXPECT_EQ(r["reasoningOpen"], false);
  EXPECT_EQ(r["shell"]["command"], "$ printf '\\033[32mok\\033[0m 3 passed\\n'; exit 3") << r.dump(2);
  EXPECT_NE(r["shell"].value("output", "").find("ok 3 passed"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r["shell"]["exit"], "exit 3") << r.dump(2);
  EXPECT_EQ(r["shell"]["wrapper"], false);
  // Without a question (swarm mode) the patch's text reaches its card as the
  // call runs: the card shows the change as a diff, and the result.
  EXPECT_EQ(r["patch"]["files"], base::Json::array({"add.py"})) << r.dump(2);
  EXPECT_EQ(r["patch"]["added"], base::Json::array({"+    return a + b\n"})) << r.dump(2);
  EXPECT_EQ(r["patch"]["removed"], base::Json::array({"-    return a - b\n"})) << r.dump(2);
  EXPECT_NE(r["patch"].value("text", "").find("M add.py"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r["patch"]["rawPatch"], false);
  ASSERT_EQ(r["subagent"].size(), 1u) << r.dump(2);
  EXPECT_EQ(r["subagent"][0]["task"], "check the docs");
  EXPECT_EQ(r["subagent"][0]["state"], "done") << r.dump(2);
  EXPECT_EQ(r["subagentCall"], base::Json::parse(R"({"cards": 1, "records": []})")) << r.dump(2);
  EXPECT_NE(r["checkpoint"].value("files", "").find("add.py"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r["checkpoint"]["diffFiles"], base::Json::array({"add.py"})) << r.dump(2);
  EXPECT_EQ(r["links"], base::Json::parse(R"([{"text": "the guide", "href": null, "data": "https://example.invalid/guide"},
                                              {"text": "https://example.invalid/fix", "href": null, "data": "https://example.invalid/fix"}])"))
      << r.dump(2);
  // The faces the first screen uses come with the page (preloaded), each
  // fetched once.
  EXPECT_EQ(r["fontFetches"], base::Json::parse(R"(["/fonts/inter-400.otf", "/fonts/inter-600.otf", "/fonts/jetbrains-mono-400.ttf"])"))
      << r.dump(2);
  EXPECT_NE(r["darkBackground"], r["lightBackground"]);
  EXPECT_EQ(r["undone"], "Undone.") << r.dump(2);
  EXPECT_EQ(Slurp(workspace_ / "add.py"), "def add(a, b):\n    return a - b\n");
  EXPECT_TRUE(gateway_->Problems().empty());
}

// Hostile text from the model and from tools: scripts, event handlers,
// javascript: and data: links, remote images, a megabyte line and an open
// fence. All of it is text or sanitised HTML; no script runs; only the web
// address is a link, and it opens through the application.
TEST_F(FrontendChromium, HostileTextRendersAsTextAndRunsNoScript) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  StartProgram();
  base::Json r = Drive("hostile");
  ASSERT_TRUE(r.value("ok", false));
  EXPECT_EQ(r["pwned"], nullptr) << r.dump(2);
  EXPECT_EQ(r["elements"], base::Json::array()) << r.dump(2);
  // Web addresses in the text are links without an address of their own;
  // javascript: and data: ones are not links at all.
  EXPECT_EQ(r["links"], base::Json::parse(R"([{"text": "https://example.invalid", "href": null, "data": "https://example.invalid"},
                                              {"text": "ok", "href": null, "data": "https://example.invalid/ok"},
                                              {"text": "remote", "href": null, "data": "https://example.invalid/pixel.png"}])"))
      << r.dump(2);
  EXPECT_EQ(r["bigShown"], true);
  EXPECT_EQ(r["texts"], base::Json::parse("[true, true, true, true, true]")) << r.dump(2);
  const std::vector<std::string> urls = OpenedURLs(3);
  const std::set<std::string> opened(urls.begin(), urls.end());  // the clicks' calls run side by side
  EXPECT_EQ(opened, (std::set<std::string>{"https://example.invalid", "https://example.invalid/ok",
                                           "https://example.invalid/pixel.png"}));
}

// The cards for notebooks, PDFs, diagnostics, MCP and web search over the
// results real calls gave the window, and the todo, compaction, sub-agent
// and multi-plan cards: each shows what its record holds, hostile text in
// them stays text, and only web addresses become links, opened through
// the application.
TEST_F(FrontendChromium, EachToolFamilyHasACardForWhatItsResultHolds) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  StartProgram();
  base::Json r = Drive("toolcards");
  ASSERT_TRUE(r.value("ok", false));
  // No summary came: the finished block folds to a line built from its calls.
  EXPECT_EQ(r["folded"], base::Json::parse(R"({"line": "Read nb.ipynb · ran notebook code · read report.pdf · checked bad.c · used github_list_issues · looked up vorlan <b>",
                                               "hidden": true, "expanded": "false"})"))
      << r.dump(2);
  EXPECT_EQ(r["notebook"]["cells"], base::Json::parse(R"(["markdown", "[1]", "[2]", "[3]", "[4]", "raw", "[5]"])")) << r.dump(2);
  EXPECT_EQ(r["notebook"]["heading"], "Fixture");
  EXPECT_EQ(r["notebook"]["outputs"], base::Json::parse(R"(["stream", "result", "display", "stream", "error"])")) << r.dump(2);
  EXPECT_EQ(r["notebook"]["rich"], base::Json::array({"image/png output (its data is not in the tool's result)"}));
  EXPECT_EQ(r["notebook"]["folded"], true);
  EXPECT_EQ(r["notebook"]["error"], "ZeroDivisionError: ");
  EXPECT_EQ(r["execute"], base::Json::parse(R"([["stream", "hi <b>"], ["stream", "warn"], ["result", "42"],
                                                ["display", "<IPython.core.display.HTML object>"]])"))
      << r.dump(2);
  EXPECT_EQ(r["executeError"], base::Json::parse(R"({"name": "ZeroDivisionError: ", "coloured": true, "escapes": false,
                                                     "meta": "execution 2 · failed"})"))
      << r.dump(2);
  // A figure's image is shown; what was not attached says why.
  EXPECT_EQ(r["executeImage"], base::Json::parse(R"json({"images": [["data:image/jpeg;base64,", 128, "image/png output"]],
      "rich": ["image/png output (not attached: the image's base64 does not decode)",
               "image/svg+xml output (its data is not in the tool's result)"]})json"))
      << r.dump(2);
  EXPECT_EQ(r["pdf"]["head"], "report.pdf · 2 pages");
  EXPECT_EQ(r["pdf"]["pages"], base::Json::array({"Page 1", "Page 2"}));
  EXPECT_EQ(r["lsp"]["head"], "/tmp/fecards-fx/ws/bad.c · 1 error");
  EXPECT_EQ(r["lsp"]["rows"], base::Json::parse(R"([["diag error", "1:21 error Use of undeclared identifier 'x' clang undeclared_var_use"]])"))
      << r.dump(2);
  EXPECT_EQ(r["mcp"]["subject"], "list_issues · github");
  EXPECT_EQ(r["mcp"]["text"], "Two open issues: <script>window.__pwned = 1</script>");
  // The PNG is shown; the SVG (which could carry script) is not an image.
  EXPECT_EQ(r["mcp"]["images"], base::Json::array({"data:image/png;base64,"})) << r.dump(2);
  EXPECT_EQ(r["mcp"]["loaded"], base::Json::array({16}));
  EXPECT_EQ(r["mcpProgress"], base::Json::parse(R"({"pending": "Working: Searched 2/5 <b>repositories</b>", "bold": 0})"))
      << r.dump(2);
  EXPECT_EQ(r["web"]["titles"], base::Json::parse(R"(["Vorlan <img src=x onerror=\"window.__pwned=2\">", "Evil"])")) << r.dump(2);
  EXPECT_EQ(r["web"]["links"], base::Json::parse(R"([[null, "https://example.invalid/a"]])"));
  EXPECT_EQ(r["web"]["snippets"], base::Json::array({"The first excerpt.", "Not a link."}));
  // a click and Enter
  EXPECT_EQ(OpenedURLs(2), (std::vector<std::string>{"https://example.invalid/a", "https://example.invalid/a"}));
  EXPECT_EQ(r["others"]["todo"], base::Json::parse(R"([["todo completed", "✓ Read the notebook"],
                                                       ["todo in_progress", "▸ Fixing the cell"],
                                                       ["todo pending", "○ Run the tests"]])"))
      << r.dump(2);
  EXPECT_EQ(r["others"]["compaction"], "Conversation compacted: 40 → 6 items (90000 → 12000 tokens).");
  EXPECT_EQ(r["pwned"], nullptr);
  EXPECT_EQ(r["elements"], base::Json::array()) << r.dump(2);
  EXPECT_EQ(r["shots"].size(), 13u) << r.dump(2);
}

TEST_F(FrontendChromium, TheViewFollowsTheNewestCardUntilTheUserScrollsUp) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  StartProgram();
  base::Json r = Drive("follow");
  ASSERT_TRUE(r.value("ok", false));
  EXPECT_EQ(r["overflowing"], true) << r.dump(2);
  EXPECT_EQ(r["followed"], true);
  EXPECT_EQ(r["jumpBefore"], 0);
  EXPECT_EQ(r["stayedUp"], true);
  EXPECT_EQ(r["backAtBottom"], true);
  EXPECT_EQ(r["followsAgain"], true);
}

TEST_F(FrontendChromium, EveryControlIsReachedByKeyboardWithAVisibleFocus) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  StartProgram();
  base::Json r = Drive("keyboard");
  ASSERT_TRUE(r.value("ok", false));
  EXPECT_EQ(r["landmarks"], base::Json::parse(R"({"nav": true, "main": true, "log": "log", "live": "polite",
                                                  "status": "status", "footer": true})"))
      << r.dump(2);
  EXPECT_EQ(r["ringless"], base::Json::array()) << r.dump(2);
  std::set<std::string> tabbed;
  for (const auto& id : r["tabbed"]) tabbed.insert(id.get<std::string>());
  for (const char* want : {"open-folder", "new-thread", "toggle-sidebar", "toggle-panel", "run", "prompt", "send"}) {
    EXPECT_TRUE(tabbed.count(want)) << want << " " << r["tabbed"].dump();
  }
  EXPECT_EQ(r["sidebarBack"], true);
}

}  // namespace
}  // namespace vorlan::frontend
