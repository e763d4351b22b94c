// The embedded front end in Debian's chromium, driven by playwright-core
// (testdata/drive.mjs), against the real application and engine: the test
// host serves the files and the real route table; the model is the scripted
// gateway; the workspace is a real git repository in a temporary home.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "agent/agent.h"
#include "base/json.h"
#include "browseruse/chromium_fixture.h"
#include "desktop/app/app.h"
#include "frontend/testhost/test_host.h"
#include "scripted/gateway.h"
#include "scripted/script.h"
#include "testing/eventually.h"
#include "testing/http_server.h"

namespace vorlan::frontend {
namespace {

namespace fs = std::filesystem;
using testhost::EventLog;
using testhost::HostShell;
using testhost::TestHost;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Standard output of a shell command line, and its exit status.
std::string Sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// One application over a home, data folder and workspace that outlive it
// (a restart is a second Program over the same folders).
struct Program {
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<HostShell> shell = std::make_shared<HostShell>(events);
  std::unique_ptr<desktop::app::App> app;
  std::unique_ptr<TestHost> host;
  fs::path shim;

  explicit Program(const fs::path& base) {
    app = desktop::app::NewApp({});
    app->AttachWindowRuntime(shell, nullptr);
    app->localAgentOptions.push_back(agent::WithSkipMCP(true));
    host = std::make_unique<TestHost>(*app, events);
    shim = base / "shim.js";
  }
  ~Program() {
    host->Stop();
    (void)app->ServiceShutdown();
    host.reset();
    app.reset();
  }
};

fs::path PlaywrightDir() { return fs::path(VORLAN_SOURCE_ROOT) / ".deps/npm/node_modules/playwright-core"; }

// What set-up installs for these tests; without it they skip.
bool HaveNode() { return ::system("command -v node >/dev/null") == 0; }

// One browser serves the suite; each scenario connects to it and works in a
// browser context of its own.
class FrontendChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (HaveNode() && fs::exists(PlaywrightDir())) browser_ = new browseruse::testfixture::Chromium();
  }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }
  void SetUp() override {
    if (!HaveNode()) GTEST_SKIP() << "node is missing (scripts/setup)";
    playwright_ = PlaywrightDir();
    if (!fs::exists(playwright_)) GTEST_SKIP() << "playwright-core is not installed (scripts/setup-npm)";
    ASSERT_NE(browser_, nullptr);
    VORLAN_REQUIRE_CHROMIUM(*browser_);
    char tmpl[] = "/tmp/vorlan_frontend_XXXXXX";
    base_ = ::mkdtemp(tmpl);
    home_ = base_ / "home";
    workspace_ = base_ / "work" / "fixture";
    fs::create_directories(workspace_);
    // The application adds the folder it starts in as a workspace.
    cwd_ = fs::current_path();
    fs::current_path(base_ / "work");
    ASSERT_TRUE(analytics_.Start());
    analytics_.Route("POST", "/batch/").Always(testing::Reply::Json(200, {{"status", 1}}));
    ASSERT_TRUE(account_.Start());
    Save("HOME", home_.string());
    Save("VORLAN_DESKTOP_DATA_DIR", (base_ / "data").string());
    Save("SHELL", "/bin/true");
    Save("VORLAN_ANALYTICS_ENDPOINT", analytics_.url());
    Spit(home_ / ".vorlan/auth.json", R"({"token": "tok-frontend", "user_id": "u1", "team_id": "t1"})");

    Spit(workspace_ / "notes.txt", "alpha\n");
    Spit(workspace_ / "evil.txt", "<img src=x onerror=alert(1)><script>alert(2)</script>\n");
    Spit(workspace_ / ".gitignore", ".vorlan/\n");
    Git("init -q -b main");
    Git("config user.email dev@example.invalid");
    Git("config user.name Dev");
    Git("add -A");
    Git("commit -qm init");
  }
  void TearDown() override {
    program_.reset();
    gateway_.reset();
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    if (!cwd_.empty()) fs::current_path(cwd_);
    if (!base_.empty()) fs::remove_all(base_);
  }
  void Save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::string Git(const std::string& args) { return Sh("git -C " + Quote(workspace_.string()) + " " + args + " 2>&1"); }

  void StartGateway(const std::string& script) {
    auto parsed = scripted::ParseScript(script);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    gateway_ = std::make_unique<scripted::Gateway>(*parsed);
    ASSERT_TRUE(gateway_->Start().has_value());
    Save("VORLAN_DESKTOP_INFERENCE", gateway_->BaseURL());
    Spit(home_ / ".vorlan/config.toml", "[api]\nbase_url = \"" + account_.url() + "\"\n");
  }
  void StartProgram() {
    program_.reset();
    program_ = std::make_unique<Program>(base_);
    program_->shell->SetFolderAnswer(workspace_.string());
    ASSERT_TRUE(program_->host->Start().has_value());
    Spit(program_->shim, program_->host->ShimScript());
  }
  // The scenario's report from the page.
  base::Json Drive(const std::string& scenario) {
    const fs::path script = fs::path(VORLAN_TEST_SOURCE_DIR) / "testdata/drive.mjs";
    int status = -1;
    std::string out = Sh("timeout 240 node " + Quote(script.string()) + " " + Quote(playwright_.string()) + " " +
                              Quote(program_->host->url()) + " " + Quote(program_->shim.string()) + " " + scenario +
                              " " + Quote(browser_->wsURL()) + " " + Quote(VORLAN_FRONTEND_SHOTS) + " 2>" +
                              Quote((base_ / "node.stderr").string()),
                          &status);
    auto j = base::Json::parse(out, nullptr, false);
    if (!j.is_object() || !j.value("ok", false)) {
      std::string seen;
      for (const auto& line : program_->events->All()) {
        auto e = base::Json::parse(line, nullptr, false);
        if (!e.is_object()) continue;
        seen += e.value("name", "") + " " + (e["payload"].is_object() ? e["payload"].value("type", "") : "") + "\n";
      }
      ADD_FAILURE() << "window events:\n" << seen;
    }
    EXPECT_TRUE(j.is_object() && j.value("ok", false))
        << "status " << status << "\n" << out << "\n" << Slurp(base_ / "node.stderr") << "\nchromium printed:\n"
        << browser_->Output();
    if (!j.is_object()) return base::Json::object();
    EXPECT_EQ(j["dialogs"], base::Json::array()) << j.dump(2);
    EXPECT_EQ(j["violations"], base::Json::array()) << j.dump(2);
    EXPECT_EQ(j["pageErrors"], base::Json::array()) << j.dump(2);
    return j;
  }
  // The addresses the page asked the application to open, once count such
  // calls have come in: a click's call is not awaited by the page, so it may
  // still be on its way when the scenario's report is back.
  std::vector<std::string> OpenedURLs(size_t count) {
    std::vector<std::string> urls;
    vorlan::testing::Eventually([&] {
      urls.clear();
      for (const auto& c : program_->host->Calls()) {
        if (c.path == "/api/OpenExternalURL") urls.push_back(base::Json::parse(c.body).value("url", ""));
      }
      return urls.size() >= count;
    });
    return urls;
  }
  // The text of every user message the gateway was sent.
  std::vector<std::string> UserTexts() {
    std::vector<std::string> texts;
    for (const auto& r : gateway_->Log()) {
      if (!r.body.is_object() || !r.body.contains("input") || !r.body["input"].is_array()) continue;
      for (const auto& item : r.body["input"]) {
        if (item.value("role", "") != "user" || !item.contains("content")) continue;
        const auto& c = item["content"];
        if (c.is_string()) texts.push_back(c.get<std::string>());
        if (c.is_array()) {
          for (const auto& part : c) {
            if (part.is_object() && part.contains("text") && part["text"].is_string()) texts.push_back(part["text"]);
          }
        }
      }
    }
    return texts;
  }
  bool AnyContains(const std::vector<std::string>& texts, const std::string& want) {
    for (const auto& t : texts) {
      if (t.find(want) != std::string::npos) return true;
    }
    return false;
  }

  fs::path cwd_, base_, home_, workspace_, playwright_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  testing::HttpServer analytics_, account_;
  std::unique_ptr<scripted::Gateway> gateway_;
  std::unique_ptr<Program> program_;
  static browseruse::testfixture::Chromium* browser_;
};
browseruse::testfixture::Chromium* FrontendChromium::browser_ = nullptr;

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
  EXPECT_EQ(r["question"]["tool"], "edit notes.txt");
  EXPECT_EQ(r["question"]["focused"], "approve");
  // Approved: the file, the diff, the checkpoint and its commit.
  const std::string id = r["checkpoint"].value("id", "");
  EXPECT_FALSE(id.empty()) << r.dump(2);
  EXPECT_EQ(r["checkpoint"]["text"], "Checkpoint " + id);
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
  EXPECT_NE(run2.find("Tool execution was rejected by user"), std::string::npos) << run2;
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
  // Escape in the held run called CancelRun and the run ended as cancelled.
  int cancels = 0;
  for (const auto& c : program_->host->Calls()) cancels += c.path == "/api/CancelRun";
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
  const bool denied = users[0] == "change beta to gamma in notes.txt";
  EXPECT_TRUE(denied || users[0] == "change alpha to beta in notes.txt") << r.dump(2);
  std::vector<std::string> tools;
  for (const auto& t : r["tools"]) tools.push_back(t.value("name", ""));
  EXPECT_EQ(tools, (std::vector<std::string>{"read_file", "edit"})) << r.dump(2);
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

// The answers' routes and their bodies, in order (the application has no
// run here, so each answer goes nowhere further).
TEST_F(FrontendChromium, EachQuestionIsAnsweredThroughItsRouteAndGoesAway) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  StartProgram();
  base::Json r = Drive("questions");
  ASSERT_TRUE(r.value("ok", false));
  const base::Json& seen = r["seen"];
  EXPECT_EQ(seen["toolText"], "shell make test");
  EXPECT_EQ(seen["focusInCard"], true);
  EXPECT_EQ(seen["focusAfterAnswer"], "prompt") << seen.dump(2);
  EXPECT_EQ(seen["paths"], base::Json::array({"/etc/hosts", "/opt/x"}));
  EXPECT_EQ(seen["plan"], "1. Do <b>it</b>");
  EXPECT_EQ(seen["left"], base::Json::array());
  EXPECT_EQ(seen["focusAfterRun"], "prompt");
  std::vector<std::string> answers;
  for (const auto& c : program_->host->Calls()) {
    if (c.path.starts_with("/api/Send")) answers.push_back(c.path + " " + base::Json::parse(c.body).dump());
  }
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"(/api/SendToolConfirmation {"confirmed":false,"toolCallID":"call_a"})",
                         R"(/api/SendExternalAccessConfirmation {"allowForSession":true,"confirmed":true,"paths":["/etc/hosts","/opt/x"],"toolCallID":"call_b"})",
                         R"(/api/SendPlanModeConfirmation {"confirmed":true})",
                         R"(/api/SendPlanAcceptance {"accepted":true,"clearWindow":false,"feedback":"also run the tests"})",
                         R"(/api/SendQuestionnaireResponse {"results":[{"custom_input":"","question_text":"Which language?","selected_option":"Go"}]})",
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
  std::vector<std::string> answers;
  for (const auto& c : program_->host->Calls()) {
    if (c.path.starts_with("/api/Send")) answers.push_back(c.path + " " + base::Json::parse(c.body).dump());
  }
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"(/api/SendToolConfirmation {"confirmed":false,"toolCallID":"workspace_server_1"})",
                         R"(/api/SendToolConfirmation {"confirmed":false,"toolCallID":"workspace_server_2"})",
                         R"(/api/SendToolConfirmation {"confirmed":false,"toolCallID":"workspace_server_3"})",
                         R"(/api/SendToolConfirmation {"confirmed":true,"toolCallID":"workspace_server_4"})",
                     }));
}

TEST_F(FrontendChromium, EventsApplyInSequenceOrderAndALabelFindsItsBlock) {
  StartGateway(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  StartProgram();
  base::Json r = Drive("sequence");
  ASSERT_TRUE(r.value("ok", false));
  EXPECT_EQ(r["assistant"], base::Json::array({"one two three", "Done."})) << r.dump(2);
  EXPECT_EQ(r["blocks"], base::Json::parse(R"([{"label": "Read and searched the notes", "tools": ["read_file", "grep"]}])"))
      << r.dump(2);
  // The run's error event and the finished run's error, neither dropped.
  EXPECT_EQ(r["errors"], base::Json::array({"turn 2: model service unavailable",
                                            "Run ended: turn 2: model service unavailable"}));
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
        {"type": "message", "text": "## Plan\n\nI will run the tests, then **fix** it:\n\n```python\ndef add(a, b):\n    return a + b\n```\n"},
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
  EXPECT_EQ(r["markdown"]["copy"], 1);
  EXPECT_EQ(r["markdown"]["raw"], false);
  EXPECT_EQ(r["reasoningOpen"], false);
  EXPECT_EQ(r["shell"]["command"], "$ printf '\\033[32mok\\033[0m 3 passed\\n'; exit 3") << r.dump(2);
  EXPECT_NE(r["shell"].value("output", "").find("ok 3 passed"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r["shell"]["exit"], "exit 3") << r.dump(2);
  EXPECT_EQ(r["shell"]["wrapper"], false);
  // The patch tool's input does not reach the window yet (a custom tool
  // call's input is not carried on its events): its card shows the result,
  // the checkpoint below it the diff.
  EXPECT_NE(r["patch"].value("text", "").find("M add.py"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r["patch"]["rawPatch"], false);
  ASSERT_EQ(r["subagent"].size(), 1u) << r.dump(2);
  EXPECT_EQ(r["subagent"][0]["task"], "check the docs");
  EXPECT_EQ(r["subagent"][0]["state"], "done") << r.dump(2);
  EXPECT_EQ(r["subagentCall"], base::Json::parse(R"({"cards": 1, "records": []})")) << r.dump(2);
  EXPECT_NE(r["checkpoint"].value("files", "").find("add.py"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r["checkpoint"]["diffFiles"], base::Json::array({"add.py"})) << r.dump(2);
  EXPECT_EQ(r["links"], base::Json::parse(R"([{"text": "https://example.invalid/fix", "href": null, "data": "https://example.invalid/fix"}])"))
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
  std::set<std::string> opened;  // the clicks' calls run side by side
  vorlan::testing::Eventually([&] {
    const std::vector<std::string> urls = OpenedURLs(0);
    opened = std::set<std::string>(urls.begin(), urls.end());
    return opened.size() >= 3;
  });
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
  EXPECT_EQ(r["shots"].size(), 11u) << r.dump(2);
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
  for (const char* want : {"open-folder", "new-thread", "SUMMARY", "toggle-sidebar", "toggle-panel", "run", "prompt", "send"}) {
    EXPECT_TRUE(tabbed.count(want)) << want << " " << r["tabbed"].dump();
  }
  EXPECT_EQ(r["sidebarBack"], true);
}

}  // namespace
}  // namespace vorlan::frontend
