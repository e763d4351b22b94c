/*
 * Drives batches of tool calls through an agent's executeToolCalls and checks what comes back: the
 * outputs and their order, the extra message that carries images, and the refusals. A typical test
 * builds a Workspace, gives the agent fake or real tools, and adds a Responder where questions
 * must be answered or events counted. Calls of a batch can overlap, so the fakes guard their
 * records with mutexes and the tests force an order with promises, events or a fake clock. The
 * later tests put a real git repository, a checkpoint store and clangd behind the same entry
 * point, so that the effects of edits and shell commands are seen end to end. One test leaves the
 * agent aside and exercises WaitGroup against a cancellation that is still running.
 */
#include "agent/tool_batch.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agent/tool_exec_testing.h"
#include "base/look_path.h"
#include "checkpoint/checkpoint_testing.h"
#include "checkpoint/manager.h"
#include "context/context.h"
#include "lsp/fake_server_test.h"
#include "lsp/holding_proxy_test.h"
#include "lsp/lsp.h"
#include "lsp/manager.h"
#include "repoconfig/repoconfig.h"
#include "testing/command.h"
#include "testing/eventually.h"
#include "telemetry/tracing/tracing.h"
#include "tools/lsp/lsp.h"

namespace vorlan::agent {
namespace {

using tools::Json;
namespace tracing = telemetry::tracing;

// A tool that also takes an outside allow-list, and notes every list.
class AllowlistTool : public FakeTool, public tools::ExternalAccessTool {
 public:
  explicit AllowlistTool(std::vector<std::string> names) : FakeTool(std::move(names), nullptr) {}
  void SetExternalAllowlist(std::vector<std::string> paths) override {
    // Calls of one batch may run on different threads, so a list is added and read under the lock.
    std::lock_guard lock(mu_);
    lists_.push_back(std::move(paths));
  }
  std::vector<std::vector<std::string>> Lists() const {
    std::lock_guard lock(mu_);
    return lists_;
  }

 private:
  mutable std::mutex mu_;
  // One entry for each SetExternalAllowlist call, in order and with empty lists kept, so a test
  // can see an allow-list being set and then emptied.
  std::vector<std::vector<std::string>> lists_;
};

// A language server manager without servers: it notes each path whose diagnostics are asked for
// and answers with an empty result. With block set it answers only once the caller's context has
// ended, which stands for a server that never replies in time.
class CountingLSP : public lsp::Manager {
 public:
  base::Result<void> Start(const base::Context&) override { return base::Ok(); }
  base::Result<void> EnsureStarted(const base::Context&) override { return base::Ok(); }
  void UpdateRepoConfig(lsp::RepoConfigPtr) override {}
  void UpdateRoot(std::string) override {}
  std::string Root() const override { return ""; }
  base::Result<lsp::FileDiagnostics> Diagnostics(const base::Context& ctx, const std::string& path) override {
    {
      // The lock covers only the note. Holding it across the wait below would keep a second call
      // from recording its path while the first one blocks.
      std::lock_guard lock(mu);
      paths.push_back(path);
    }
    if (block) ctx.Wait();
    return lsp::FileDiagnostics{};
  }
  std::mutex mu;
  std::vector<std::string> paths;
  // Read without the lock, so a test sets it before the batch starts.
  bool block = false;
};

// A refusal stops the batch before anything runs, even the calls that came earlier. The responder
// says no to whatever it is asked, so the first grep's "not executed" answer shows that the
// question refused was the one for shell.
TEST(ExecuteToolCalls, RejectingTheSecondOfThreeRunsNone) {
  Workspace ws;
  auto tool = Fake({"grep", "shell"});
  auto agent = MakeAgent(ws.root, {tool}, {WithInteractiveMode(true)});
  agent->Executor().SetRequireConfirmation(true);
  Responder r(agent, [](Agent& a, const StreamEvent&) { a.Executor().SendConfirmation(false); });
  auto out = X::executeToolCalls(*agent, base::Context::Background(),
                                 {Call("1", "grep"), Call("2", "shell"), Call("3", "grep")});
  ASSERT_TRUE(out.items);
  EXPECT_TRUE(out.rejected);
  // Two outputs for three calls: call 1 is told it was not executed, call 2 that it was rejected,
  // and call 3, after the refusal, gets no output.
  EXPECT_EQ(Outputs(*out.items),
            (std::vector<std::string>{kNotExecutedAfterRejection,
                                      R"({"message":"Tool execution was rejected by user","status":"rejected"})"}));
  EXPECT_EQ((*out.items)[0].CallID(), "call_1");
  EXPECT_EQ((*out.items)[1].CallID(), "call_2");
  EXPECT_TRUE(tool->Calls().empty());
}

// Three kinds of refusal that put no question to the user: the hook's, the call limit's and the
// disabled list's. Each becomes the output of its own call, the batch does not count as rejected,
// and the remaining calls still run.
TEST(ExecuteToolCalls, RefusalsWithoutAQuestionAnswerTheCallAndTheBatchGoesOn) {
  Workspace ws;
  auto tool = Fake({"grep", "lookup", "later_disabled"});
  auto agent = MakeAgent(ws.root, {tool});
  // With a limit of 1 the first lookup runs and the second, in the same batch, is answered with
  // "(1/1)". The count therefore has to include calls of the batch in hand, not only those of
  // finished batches.
  agent->Tools().List().SetToolCallLimits({{"lookup", 1}});
  agent->Executor().SetBeforeToolExec([](const std::string& name, const Json&, const tools::ToolEffects&) {
    return std::pair<bool, std::string>{name != "grep", "grep is off"};
  });
  agent->Tools().AddDisabledTool({"later_disabled"});
  Responder r(agent, nullptr);
  auto out = X::executeToolCalls(*agent, base::Context::Background(),
                                 {Call("1", "grep"), Call("2", "lookup"), Call("3", "lookup"),
                                  Call("4", "later_disabled")});
  ASSERT_TRUE(out.items);
  EXPECT_FALSE(out.rejected);
  EXPECT_EQ(Outputs(*out.items),
            (std::vector<std::string>{R"({"message":"grep is off","status":"blocked"})", R"({"success":true})",
                                      "Tool 'lookup' has reached its call limit (1/1). No more calls allowed.",
                                      "Tool 'later_disabled' is not available in the current mode."}));
  // Of the four calls only the first lookup reached the tool; the other three were answered
  // without it.
  EXPECT_EQ(tool->Calls(), (std::vector<std::string>{"lookup"}));

  // A hook refusing everything starts no worker.
  agent->Executor().SetBeforeToolExec(
      [](const std::string&, const Json&, const tools::ToolEffects&) { return std::pair<bool, std::string>{false, "no"}; });
  // The responder keeps the events of the first batch too, so the check compares the count before
  // and after instead of expecting zero.
  const size_t starts = r.Events(kStreamEventToolExecutionStart).size();
  auto none = X::executeToolCalls(*agent, base::Context::Background(), {Call("5", "grep"), Call("6", "grep")});
  ASSERT_TRUE(none.items);
  EXPECT_FALSE(none.rejected);
  EXPECT_EQ(none.items->size(), 2u);
  EXPECT_EQ(r.Events(kStreamEventToolExecutionStart).size(), starts);
}

// The outputs follow the order of the calls, not the order in which they finish. The first call
// waits for the second, so this test also depends on the two running at the same time: run one
// after the other, the first would wait forever.
TEST(ExecuteToolCalls, AnswersComeBackInCallOrder) {
  Workspace ws;
  std::promise<void> secondDone;
  std::shared_future<void> second = secondDone.get_future().share();
  std::mutex mu;
  std::vector<std::string> finished;
  auto tool = Fake({"first", "second"}, [&](FakeTool&, const std::string& name, Json&) -> base::Result<Json> {
    if (name == "first") second.wait();
    {
      std::lock_guard lock(mu);
      finished.push_back(name);
    }
    // Signalled only after the name is in the list. The other way round, "first" could wake and
    // record itself before "second" did, and the check on the finishing order would be unstable.
    if (name == "second") secondDone.set_value();
    return Json{{"name", name}};
  });
  auto agent = MakeAgent(ws.root, {tool});
  auto out = X::executeToolCalls(*agent, base::Context::Background(), {Call("1", "first"), Call("2", "second", {}, true)});
  ASSERT_TRUE(out.items);
  EXPECT_EQ(Outputs(*out.items), (std::vector<std::string>{R"({"name":"first"})", R"({"name":"second"})"}));
  // The last argument of Call marks the second call as a custom one, and its output item must
  // carry the matching type.
  EXPECT_EQ((*out.items)[1].Type(), "custom_tool_call_output");
  EXPECT_EQ(finished, (std::vector<std::string>{"second", "first"}));
}

// Images are ordered by when their results arrive, unlike the outputs. The screenshot is call 1
// but is held back until the result of read_file, call 2, has been announced, so the file's
// picture has to come first in the message.
TEST(ExecuteToolCalls, ImagesGoToTheModelInArrivalOrder) {
  Workspace ws;
  // The length is passed explicitly because the bytes contain zeros; without it the string would
  // end at the first one.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  ws.Write(ws.root + "/pic.png", png);
  std::promise<void> readDone;
  auto seen = readDone.get_future().share();
  auto shot = Fake({"os_screenshot_desktop"}, [&](FakeTool&, const std::string&, Json&) -> base::Result<Json> {
    seen.wait();
    // The result event only shows that the file has been read. The pause keeps the two arrivals
    // clearly apart before the screenshot returns its own image.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Json{{"data_uri", "data:image/png;base64,U0hPVA=="}};
  });
  auto agent = MakeAgent(ws.root, {ws.Files(), shot});
  std::once_flag once;
  Responder r(agent, nullptr);
  auto remove = agent->Events().Bus()->Subscribe("read-done", [&](const base::Context&, const Event& ev) {
    if (ev.Kind == kEventStream && ev.StreamEvent().Type == kStreamEventToolResult &&
        ev.StreamEvent().ToolName == "read_file") {
      // Setting a promise twice throws, so a repeated event must not reach set_value again.
      std::call_once(once, [&] { readDone.set_value(); });
    }
  });
  auto out = X::executeToolCalls(*agent, base::Context::Background(),
                                 {Call("1", "os_screenshot_desktop"), Call("2", "read_file", {{"query", "pic.png"}})});
  // Unsubscribes while the promise and the flag captured by reference still exist.
  remove();
  ASSERT_TRUE(out.items);
  // Two outputs, one for each call, and then a single user message holding both images.
  ASSERT_EQ(out.items->size(), 3u);
  auto message = (*out.items)[2].Object();
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["role"], "user");
  const Json& content = (*message)["content"];
  // Each image takes two entries, a text and then the picture: entries 0 and 1 belong to the file,
  // entries 2 and 3 to the screenshot.
  ASSERT_EQ(content.size(), 4u);
  EXPECT_EQ(content[0], (Json{{"type", "input_text"}, {"text", "[Image file(s) provided by tools]"}}));
  EXPECT_EQ(content[1]["type"], "input_image");
  EXPECT_TRUE(content[1]["image_url"].get<std::string>().starts_with("data:image/png;base64,"));
  // The file's image is checked by what it is not, since its encoded bytes may differ from those
  // on disk; what matters here is that the screenshot did not come first.
  EXPECT_NE(content[1]["image_url"], "data:image/png;base64,U0hPVA==");
  EXPECT_EQ(content[1]["detail"], "high");
  EXPECT_EQ(content[2]["text"], "[Image file(s) provided by tools]");
  EXPECT_EQ(content[3], (Json{{"type", "input_image"}, {"image_url", "data:image/png;base64,U0hPVA=="}, {"detail", "high"}}));
}

// A capture's image goes to the model once, as an image after the outputs;
// the output's text names the file instead of carrying the image again.
TEST(ExecuteToolCalls, CapturesSendTheirImageOnce) {
  Workspace ws;
  for (const char* name : {"os_screenshot_desktop", "screenshot_browser"}) {
    auto shot = Fake({name}, [&](FakeTool&, const std::string&, Json&) -> base::Result<Json> {
      return Json{{"data_uri", "data:image/jpeg;base64,U0hPVA=="},
                  {"capture_instruction_text", "Screenshot saved at /h/c.jpg"},
                  {"path", "/h/c.jpg"}};
    });
    auto agent = MakeAgent(ws.root, {shot});
    Responder r(agent, nullptr);
    auto out = X::executeToolCalls(*agent, base::Context::Background(), {Call("1", name)});
    ASSERT_TRUE(out.items) << name;
    ASSERT_EQ(out.items->size(), 2u) << name;
    // The data_uri field is gone from the output while the other two fields stay as the tool
    // returned them.
    EXPECT_EQ(Outputs(*out.items).at(0),
              R"({"capture_instruction_text":"Screenshot saved at /h/c.jpg","path":"/h/c.jpg"})")
        << name;
    auto message = (*out.items)[1].Object();
    ASSERT_TRUE(message) << name;
    // The text beside the picture is the tool's own capture_instruction_text. A screenshot result
    // without that field gets the general caption seen in the test above.
    EXPECT_EQ((*message)["content"],
              (Json::array({Json{{"type", "input_text"}, {"text", "Screenshot saved at /h/c.jpg"}},
                            Json{{"type", "input_image"},
                                 {"image_url", "data:image/jpeg;base64,U0hPVA=="},
                                 {"detail", "high"}}})))
        << name;
  }
}

// An MCP tool's image content and a Jupyter cell's images reach the model
// as image inputs after the outputs, as a capture's does; the output keeps
// its text without the base64.
TEST(ExecuteToolCalls, ToolImagesGoToTheModelAsImageInputs) {
  struct Case {
    std::string tool;
    Json result;
    std::string text;     // in the output
    std::string caption;  // beside the image
    // The full data URI expected in the message. The Jupyter result already holds one, while the
    // MCP result has the type and the base64 apart, so "image/png" and "U0hPVA==" must be joined
    // into "data:image/png;base64,U0hPVA==".
    std::string image;
  } cases[] = {
      {"mcp_ev_shot",
       Json::parse(R"({"server":"ev","tool":"shot","is_error":false,"content":[)"
                   R"({"type":"text","text":"the page"},)"
                   R"({"type":"image","mimeType":"image/png","data":"U0hPVA=="}]})"),
       "the page", "[Image from the MCP tool mcp_ev_shot]", "data:image/png;base64,U0hPVA=="},
      {"jupyter_execute",
       Json{{"success", true},
            {"output", "[display_data image/png: attached as image 1 after the tool results]\n"},
            {"execution_count", 3},
            {"has_error", false},
            {"images", Json::array({"data:image/jpeg;base64,U0hPVA=="})}},
       "attached as image 1", "[Image 1 of the Jupyter cell's outputs]", "data:image/jpeg;base64,U0hPVA=="},
  };
  for (const Case& c : cases) {
    Workspace ws;
    auto tool = Fake({c.tool}, [&](FakeTool&, const std::string&, Json&) -> base::Result<Json> { return c.result; });
    auto agent = MakeAgent(ws.root, {tool});
    Responder r(agent, nullptr);
    auto out = X::executeToolCalls(*agent, base::Context::Background(), {Call("1", c.tool)});
    ASSERT_TRUE(out.items) << c.tool;
    ASSERT_EQ(out.items->size(), 2u) << c.tool;
    const std::string output = Outputs(*out.items).at(0);
    // The base64 may travel only in the image entry; left in the output it would reach the model a
    // second time, as text.
    EXPECT_EQ(output.find("U0hPVA=="), std::string::npos) << output;
    EXPECT_NE(output.find(c.text), std::string::npos) << output;
    auto message = (*out.items)[1].Object();
    ASSERT_TRUE(message) << c.tool;
    EXPECT_EQ((*message)["content"],
              (Json::array({Json{{"type", "input_text"}, {"text", c.caption}},
                            Json{{"type", "input_image"}, {"image_url", c.image}, {"detail", "high"}}})))
        << c.tool;
  }
}

// One path outside the workspace, deleted under four settings. The table tells for each whether
// the call runs and whether the user is asked; the grep beside it names no outside path and shows
// that the batch goes on in either case.
TEST(ExecuteToolCalls, OutsidePathsByMode) {
  struct Case {
    std::string what;
    bool interactive, autoAccept, allowedBefore;
    bool runs;
    bool asks;
  } cases[] = {
      {"allowed by the session: no question, still in the allow-list", true, false, true, true, false},
      {"auto-accept: the exact path is recorded", false, true, false, true, false},
      {"non-interactive: an error listing the paths, the batch goes on", false, false, false, false, false},
      {"interactive: asked", true, false, false, true, true},
  };
  for (const Case& c : cases) {
    Workspace ws;
    auto app = context::NewContext();
    if (c.allowedBefore) app->AllowFolder(ws.outside);
    auto tool = std::make_shared<AllowlistTool>(std::vector<std::string>{"delete_file", "grep"});
    auto agent = MakeAgent(ws.root, {tool},
                           {WithInteractiveMode(c.interactive), WithAutoAccept(c.autoAccept), WithAppContext(app)});
    Responder r(agent, [](Agent& a, const StreamEvent&) {
      // Answers yes. Only the interactive case should get here, which the count of confirmation
      // events below verifies.
      a.Executor().SendExternalAccessConfirmation(true, false, {});
    });
    const std::string target = ws.outside + "/f.txt";
    auto out = X::executeToolCalls(*agent, base::Context::Background(),
                                   {Call("1", "delete_file", {{"file_path", target}}), Call("2", "grep")});
    ASSERT_TRUE(out.items) << c.what;
    EXPECT_EQ(r.Events(kStreamEventToolConfirmationNeeded).size(), c.asks ? 1u : 0u) << c.what;
    if (!c.runs) {
      // The error is the output of the refused call alone; grep still runs, and delete_file never
      // reaches the tool.
      EXPECT_EQ(Outputs(*out.items).at(0),
                R"({"error": "external file access blocked in non-interactive mode: )" + target + R"("})")
          << c.what;
      EXPECT_EQ(tool->Calls(), (std::vector<std::string>{"grep"})) << c.what;
      continue;
    }
    // The expected list is the call's own path followed by the folders the session allows. With
    // auto-accept the path has itself been recorded for the session, so the list holds it twice:
    // {target, target}. With the folder allowed beforehand it is the target and then that folder.
    std::vector<std::string> allowlist{target};
    for (const auto& f : app->SessionAllowedFolders()) allowlist.push_back(f);
    // Exactly two lists reach the tool, the allowed paths and then an empty one, so the access
    // granted for one call is not left in force when the batch is over.
    EXPECT_EQ(tool->Lists(), (std::vector<std::vector<std::string>>{allowlist, {}})) << c.what;
    if (c.autoAccept) EXPECT_EQ(app->SessionAllowedFolders(), (std::vector<std::string>{target})) << c.what;
  }
}

// Names that begin with a backslash or a blank are names inside the
// workspace: no tool call that names one asks about outside access.
TEST(ExecuteToolCalls, OddNamesInsideTheWorkspaceAskNothing) {
  Workspace ws;
  auto tool = std::make_shared<AllowlistTool>(std::vector<std::string>{"delete_file", "grep", "read_file"});
  auto agent = MakeAgent(ws.root, {tool}, {WithInteractiveMode(true)});
  Responder r(agent, [](Agent& a, const StreamEvent&) {
    a.Executor().SendExternalAccessConfirmation(true, false, {});
  });
  // The three calls pass their path under different argument names, and the last also has a line
  // range, ":1-2", after the name. The path has to be taken out of each form without treating the
  // backslash or the leading blank as the start of an outside path.
  auto out = X::executeToolCalls(*agent, base::Context::Background(),
                                 {Call("1", "delete_file", {{"file_path", "\\back"}}),
                                  Call("2", "grep", {{"directory", "\\back\\sub"}}),
                                  Call("3", "read_file", {{"query", " lead\\x.txt:1-2"}})});
  ASSERT_TRUE(out.items);
  EXPECT_EQ(r.Events(kStreamEventToolConfirmationNeeded).size(), 0u);
  std::vector<std::string> calls = tool->Calls();
  // Sorted because calls of one batch may reach the tool in any order.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"delete_file", "grep", "read_file"}));
}

// One patch that touches two files must lead to two requests to the language servers, in the order
// of the patch. The patch names the files relative to the workspace, while the servers are given
// absolute paths.
TEST(ExecuteToolCalls, PatchedFilesAreRefreshedInTheLanguageServersByAbsolutePath) {
  Workspace ws;
  auto lspManager = std::make_shared<CountingLSP>();
  auto agent = MakeAgent(ws.root, {ws.Edits("gpt-5.4")}, {WithSharedLSPManager(lspManager)});
  // Diagnostics after a write are switched on here; the fake manager would otherwise have no
  // reason to be asked.
  X::lspOnWrite(*agent, true);
  const std::string patch =
      "*** Begin Patch\n*** Update File: a.txt\n@@\n-alpha\n+ALPHA\n*** Update File: b.txt\n@@\n-beta\n+BETA\n*** End "
      "Patch";
  auto out = X::executeToolCalls(*agent, base::Context::Background(),
                                 {Call("1", "apply_patch", {{"patchText", patch}}, true)});
  ASSERT_TRUE(out.items);
  EXPECT_EQ(ws.Read(ws.root + "/a.txt"), "ALPHA\n");
  EXPECT_EQ(ws.Read(ws.root + "/b.txt"), "BETA\n");
  EXPECT_EQ(lspManager->paths, (std::vector<std::string>{ws.root + "/a.txt", ws.root + "/b.txt"}));
}

// Checks how the paths a call wrote are found, from its arguments for an edit and from the
// result's file list for a patch.
TEST(WritePaths, FromArgumentsAndResults) {
  Workspace ws;
  auto agent = MakeAgent(ws.root, {});
  // The argument and the result both name a.txt, yet the path comes back once, made absolute
  // against the workspace root.
  EXPECT_EQ(X::writePaths(*agent, Call("1", "edit", {{"filePath", "a.txt"}}), Json{{"file", "a.txt"}}),
            (std::vector<std::string>{ws.root + "/a.txt"}));
  // From three entries two paths remain: the number 3 is skipped, the blanks around " missing.txt
  // " are trimmed, and "/abs/x" is kept as it is. The name with no file behind it stays relative.
  EXPECT_EQ(X::writePaths(*agent, Call("1", "apply_patch"),
                          Json{{"files", {Json{{"file", " missing.txt "}}, 3, Json{{"file", "/abs/x"}}}}}),
            (std::vector<std::string>{"missing.txt", "/abs/x"}));
  // A file argument that is not a string and a result that is plain text yield no path and no
  // error.
  EXPECT_TRUE(X::writePaths(*agent, Call("1", "code_edit", {{"file", 5}}), Json("text")).empty());
}

// A language server that does not answer may delay a write only as long as the budget lasts. The
// edit still returns its output afterwards.
TEST(ExecuteToolCalls, LanguageServersShareOneBudgetPerCall) {
  Workspace ws;
  auto lspManager = std::make_shared<CountingLSP>();
  lspManager->block = true;
  auto agent = MakeAgent(ws.root, {ws.Edits()}, {WithSharedLSPManager(lspManager)});
  X::lspOnWrite(*agent, true);
  X::lspBudget(*agent, std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  auto out = X::executeToolCalls(*agent, base::Context::Background(),
                                 {Call("1", "edit", {{"filePath", "a.txt"}, {"oldString", "alpha"}, {"newString", "A"}})});
  ASSERT_TRUE(out.items);
  // The language server blocks until its context ends, so returning shows
  // the budget ended it; the cap only bounds that wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // Shows that the server really was asked; without this the test would also pass if the
  // diagnostics were skipped.
  EXPECT_EQ(lspManager->paths.size(), 1u);
}

// With the real manager and clangd, an edit's result tells the model what
// the server makes of the text just written: the error the edit brought in,
// then, after the fix, no stale error.
TEST(ExecuteToolCalls, AnEditsResultCarriesTheLanguageServersAnswerForTheNewText) {
  Workspace ws;
  ws.Write(ws.root + "/compile_flags.txt", "-std=c11\n");
  ws.Write(ws.root + "/main.c", "int main(void) { return 0; }\n");
  auto manager = lsp::ServerManager::Create(ws.root, nullptr);
  auto agent = MakeAgent(ws.root, {ws.Edits()}, {WithSharedLSPManager(manager), WithLSPDiagnosticsOnFileWrite(true)});
  // A machine under load may need longer than the product's budget.
  X::lspBudget(*agent, std::chrono::seconds(60));
  // An edit never waits for a server to start, only for one that is up.
  ASSERT_TRUE(manager->StartServers(base::Context::Background()));
  ASSERT_TRUE(vorlan::testing::Eventually([&] { return manager->ServerPIDs().count("clangd") == 1; }));
  auto edit = [&](const std::string& id, const std::string& from, const std::string& to) {
    auto out = X::executeToolCalls(
        *agent, base::Context::Background(),
        {Call(id, "edit", {{"filePath", "main.c"}, {"oldString", from}, {"newString", to}})});
    // A gtest ASSERT returns without a value and cannot be used in a lambda that returns a string.
    // A failure is therefore noted here, and the empty string makes the searches for expected text
    // below fail as well.
    EXPECT_TRUE(out.items);
    return out.items ? Outputs(*out.items).at(0) : std::string();
  };
  const std::string broken = edit("1", "return 0;", "return missing_name;");
  EXPECT_NE(broken.find("<diagnostics"), std::string::npos) << broken;
  EXPECT_NE(broken.find("missing_name"), std::string::npos) << broken;
  EXPECT_NE(broken.find("[error]"), std::string::npos) << broken;
  // The second edit looks for the text the first one wrote, so the two must run in this order. Its
  // answer has to be about the new text: the name it removed may not show up again.
  const std::string fixed = edit("2", "return missing_name;", "return 1;");
  EXPECT_NE(fixed.find("diagnostics: none"), std::string::npos) << fixed;
  EXPECT_EQ(fixed.find("missing_name"), std::string::npos) << fixed;
  // The process id is taken while the manager still exists, because there is nothing left to ask
  // after the reset.
  const auto pids = manager->ServerPIDs();
  ASSERT_EQ(pids.count("clangd"), 1u);
  // The agent shares ownership of the manager, so both references have to go before the manager
  // can be destroyed and clangd ended.
  agent.reset();
  manager.reset();
  // Signal 0 delivers nothing and only tests whether the process exists, so a nonzero result means
  // that clangd is gone. It is polled because a process may take a moment to end.
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return ::kill(pids.at("clangd"), 0) != 0; }));
}

// A real repository of what was written before Start, a shell tool that
// runs in it, the run's checkpoint store and clangd: a shell call's changes
// reach the server as they do in a run.
struct ShellBesideClangd {
  Workspace ws;
  // The workspace root quoted for a shell command line. It is built from ws and so has to stay
  // declared after it.
  std::string q = vorlan::testing::ShellQuote(ws.root);
  std::shared_ptr<checkpoint::Adapter> adapter;
  std::shared_ptr<lsp::ServerManager> manager;
  AgentPtr agent;

  void Write(const std::string& path, const std::string& text) { ws.Write(ws.root + "/" + path, text); }
  // Commits what is there, has untracked() write what the run finds
  // untracked, and begins the run with clangd up.
  void Start(const std::function<void()>& untracked = {}) {
    // The name and address are given on the command line so that the commit works on a machine
    // where git has no user configured.
    const std::string git = "git -C " + q + " -c user.name=t -c user.email=t@example.invalid ";
    ASSERT_TRUE(vorlan::testing::Sh(git + "init -q && " + git + "add -A && " + git + "commit -qm base").ok());
    // Must come after the commit: files written earlier would be picked up by "add -A" and be
    // tracked.
    if (untracked) untracked();
    adapter = std::make_shared<checkpoint::Adapter>(
        checkpoint::Manager::New(ws.root, "s", ws.base + "/session", "Vorlan Desktop"));
    manager = lsp::ServerManager::Create(ws.root, nullptr);
    auto shell = std::make_shared<FakeTool>(
        std::vector<std::string>{"shell"},
        [this](FakeTool&, const std::string&, tools::Json& args) -> base::Result<tools::Json> {
          auto run = vorlan::testing::Sh("cd " + q + " && " + args.value("command", ""));
          return tools::Json{{"output", run.out}, {"exit_code", run.exit_code}};
        });
    // Declares that the tool runs commands, whose changed files cannot be read from the call's
    // arguments the way an edit's can.
    shell->Declare(tools::ToolEffects::Commands());
    agent = MakeAgent(ws.root, {shell, tools::lsp::New(manager, ws.root)}, {WithSharedLSPManager(manager)});
    agent->Checkpoints().SetStore(adapter);
    // The run begins after the commit and the untracked files, so both count as the starting
    // state, and before the first call, so that the changes of a shell command are measured
    // against it.
    ASSERT_TRUE(adapter->BeginRun());
    ASSERT_TRUE(manager->StartServers(base::Context::Background()));
    ASSERT_TRUE(vorlan::testing::Eventually([&] { return manager->ServerPIDs().count("clangd") == 1; }));
  }
  std::string Run(const std::string& id, const std::string& name, tools::Json args) {
    auto out = X::executeToolCalls(*agent, base::Context::Background(), {Call(id, name, std::move(args))});
    EXPECT_TRUE(out.items);
    return out.items ? Outputs(*out.items).at(0) : std::string();
  }
  ~ShellBesideClangd() {
    // The agent holds the manager too and goes first; dropping the manager then ends its use of
    // the workspace before ws, the first member declared and so the last destroyed, goes away.
    agent.reset();
    manager.reset();
  }
};

// A shell command that rewrites a header on disk (sed, as a generator or a
// script would) reaches clangd: the next lsp_diagnostics of a file that
// uses the header's type reports the error the rewrite brought in, then
// none once a second command puts it back. The changed paths are those the
// checkpoint store sees changed since the run began, in a real repository.
TEST(ExecuteToolCalls, AShellCommandsChangesReachTheLanguageServers) {
  ShellBesideClangd f;
  f.Write("compile_flags.txt", "-std=c11\n");
  f.Write("shape.h", "#ifndef SHAPE_H\n#define SHAPE_H\ntypedef int size_type;\n#endif\n");
  f.Write("main.c", "#include \"shape.h\"\nint main(void) { size_type n = 1; return n; }\n");
  // An ASSERT that fails inside Start only leaves Start. This wrapper stops the test as well, so
  // that it does not go on with an agent that was never made.
  ASSERT_NO_FATAL_FAILURE(f.Start());
  // Asking once before the rewrite makes clangd read main.c with the old header, so that the next
  // answer depends on its learning of the change.
  const std::string clean = f.Run("1", "lsp_diagnostics", {{"path", "main.c"}});
  EXPECT_EQ(clean.find("error"), std::string::npos) << clean;

  // The typedef now names a struct that is never defined, so "size_type n = 1" in main.c fails as
  // a variable of incomplete type although main.c itself has not changed.
  f.Run("2", "shell", {{"command", "sed -i 's/typedef int size_type;/typedef struct undefined_shape size_type;/' shape.h"}});
  const std::string broken = f.Run("3", "lsp_diagnostics", {{"path", "main.c"}});
  EXPECT_NE(broken.find("incomplete"), std::string::npos) << broken;

  // Puts back the committed text. A comparison with the commit would now list nothing, yet clangd
  // still has to hear about shape.h or it would go on reporting the old error.
  f.Run("4", "shell", {{"command", "git checkout -q -- shape.h"}});
  const std::string fixed = f.Run("5", "lsp_diagnostics", {{"path", "main.c"}});
  EXPECT_EQ(fixed.find("incomplete"), std::string::npos) << fixed;
}

// An untracked header a shell command writes beside the open source that
// includes it reaches clangd: the missing header's error goes once the
// header is there, and a later rewrite of it (still untracked) brings the
// error it causes. The tree also holds many untracked files in a folder of
// their own that the servers' reading does not list.
TEST(ExecuteToolCalls, AnUntrackedHeaderAShellWritesBesideAnOpenSourceReachesClangd) {
  ShellBesideClangd f;
  f.Write("compile_flags.txt", "-std=c11\n");
  f.Write("main.c", "#include \"gen.h\"\nint main(void) { gen_type n = 1; return n; }\n");
  ASSERT_NO_FATAL_FAILURE(f.Start([&] {
    // Written after the commit, so 3000 files, data/f0000.txt to data/f2999.txt, are untracked
    // when the run begins.
    for (int i = 0; i < 3000; ++i) f.Write(fmt::format("data/f{:04}.txt", i), "x\n");
  }));
  const std::string missing = f.Run("1", "lsp_diagnostics", {{"path", "main.c"}});
  EXPECT_NE(missing.find("gen.h"), std::string::npos) << missing;

  f.Run("2", "shell", {{"command", "printf 'typedef int gen_type;\\n' > gen.h"}});
  const std::string found = f.Run("3", "lsp_diagnostics", {{"path", "main.c"}});
  EXPECT_EQ(found.find("error"), std::string::npos) << found;

  // gen.h is untracked both before and after this command, so its git status does not change; only
  // its contents can show that it was written again.
  f.Run("4", "shell", {{"command", "printf 'typedef struct undefined_gen gen_type;\\n' > gen.h"}});
  const std::string broken = f.Run("5", "lsp_diagnostics", {{"path", "main.c"}});
  EXPECT_NE(broken.find("incomplete"), std::string::npos) << broken;
}

// A store that reads the run's workspace at its first call that may change
// files, in a real repository: a call that only reads leaves it unread (so
// the user's edit meanwhile is not the run's), a shell call has it read
// before the command runs, and a call whose record cannot be kept (the
// session folder gone) does not run at all.
TEST(ExecuteToolCalls, TheWorkspaceIsReadBeforeTheFirstCallThatMayChangeIt) {
  Workspace ws;
  const std::string q = vorlan::testing::ShellQuote(ws.root);
  const std::string git = "git -C " + q + " -c user.name=t -c user.email=t@example.invalid ";
  ws.Write(ws.root + "/a.txt", "a\n");
  ASSERT_TRUE(vorlan::testing::Sh(git + "init -q && " + git + "add -A && " + git + "commit -qm base").ok());
  checkpoint::ManagerOptions options;
  // Moves the reading of the workspace from the start of the run to just before its first call
  // that may change files.
  options.baselineBeforeFirstChange = true;
  const std::string session = ws.base + "/session";
  auto adapter = std::make_shared<checkpoint::Adapter>(
      checkpoint::Manager::New(ws.root, "s", session, "Vorlan Desktop", std::move(options)));
  auto reader = Fake({"grep"});
  // Declared without effects, in contrast to the shell below. This declaration is what lets a grep
  // call pass without the workspace being read.
  reader->Declare(tools::ToolEffects::None());
  auto shell = std::make_shared<FakeTool>(
      std::vector<std::string>{"shell"}, [&](FakeTool&, const std::string&, tools::Json& args) -> base::Result<tools::Json> {
        auto run = vorlan::testing::Sh("cd " + q + " && " + args.value("command", ""));
        return tools::Json{{"output", run.out}, {"exit_code", run.exit_code}};
      });
  shell->Declare(tools::ToolEffects::Commands());
  auto agent = MakeAgent(ws.root, {reader, shell});
  agent->Checkpoints().SetStore(adapter);
  auto call = [&](const std::string& id, const std::string& name, tools::Json args) {
    auto out = X::executeToolCalls(*agent, base::Context::Background(), {Call(id, name, std::move(args))});
    EXPECT_TRUE(out.items);
    return out.items ? Outputs(*out.items).at(0) : std::string();
  };

  ASSERT_TRUE(adapter->BeginRun());
  call("1", "grep", {});
  // Written after the run began but before a call that could change files. It therefore belongs to
  // the starting state and must not appear among the run's changes.
  ws.Write(ws.root + "/user.txt", "the user's\n");
  // Past the tick of the coming reading: its stat data alone tells it apart.
  checkpoint::testing::SettlePast(ws.root + "/user.txt");
  EXPECT_TRUE(adapter->ChangedSinceBaseline().empty()) << "no call of the run could change a file";
  call("2", "shell", {{"command", "echo run > run.txt"}});
  // The expected path is built on the root as the manager reports it, so the check does not depend
  // on ws.root being spelled the same way.
  EXPECT_EQ(adapter->ChangedSinceBaseline(), std::vector<std::string>{adapter->manager->GitRootDir() + "/run.txt"});
  auto made = adapter->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(made) << made.error().Message();
  // The checkpoint names files relative to the repository and holds only run.txt; the user's file,
  // written during the same run, is left out.
  EXPECT_EQ(made->Files, std::vector<std::string>{"run.txt"});

  // A new run needs its own reading of the workspace, which is again put off until the shell call
  // below. By then the session folder can no longer be written.
  ASSERT_TRUE(adapter->BeginRun());
  std::filesystem::rename(session, ws.base + "/session-moved");
  // A plain file at the old path prevents the folder from simply being created again.
  ws.Write(session, "a file where the session folder was\n");
  const std::string refused = call("3", "shell", {{"command", "echo again > again.txt"}});
  EXPECT_NE(refused.find("cannot write the session folder"), std::string::npos) << refused;
  EXPECT_FALSE(std::filesystem::exists(ws.root + "/again.txt"));
  // The single entry is the shell call of the first run.
  EXPECT_EQ(shell->Calls(), std::vector<std::string>{"shell"}) << "the refused call never ran";
}

// Real clangd behind a proxy that holds its diagnostics back, as a server
// busy with a long parse answers late: the edit waits for the answer only
// as long as its budget on the run's clock, then says the answer is
// pending; once clangd's answer goes through, lsp_diagnostics carries it.
TEST(ExecuteToolCalls, AnEditPastItsBudgetIsPendingAndLspDiagnosticsCarriesTheLateAnswer) {
  Workspace ws;
  ws.Write(ws.root + "/compile_flags.txt", "-std=c11\n");
  ws.Write(ws.root + "/main.c", "int main(void) { return 0; }\n");
  const std::filesystem::path state = ws.base + "/proxy";
  std::filesystem::create_directories(state);
  const std::string proxy = lsp::testing::WriteHoldingProxy(ws.base);
  auto clangd = base::LookPath("clangd");
  ASSERT_TRUE(clangd) << "clangd is one of the machine's packages";
  // Configures clangd as the Python interpreter running the proxy, with two arguments for the
  // script: the folder for its state and the path of the real clangd.
  ws.Write(ws.root + "/vorlan.toml", fmt::format("[lsp.clangd]\ncommand = \"{}\"\nargs = [\"{}\", \"{}\", \"{}\"]\n",
                                                 lsp::testing::PythonPath(), proxy, state.string(), *clangd));
  auto loaded = repoconfig::LoadNearest(ws.root);
  ASSERT_TRUE(loaded && loaded->has_value());
  auto manager = lsp::ServerManager::Create(ws.root, std::make_shared<repoconfig::Config>(**loaded));
  // The proxy is the repository's own command: the user allows it.
  manager->SetWorkspaceServerQuestion(
      [](const base::Context&, const lsp::WorkspaceServer&) { return std::optional<bool>(true); });
  auto agent = MakeAgent(ws.root, {ws.Edits(), tools::lsp::New(manager, ws.root)},
                         {WithSharedLSPManager(manager), WithLSPDiagnosticsOnFileWrite(true)});
  ASSERT_TRUE(manager->StartServers(base::Context::Background()));
  ASSERT_TRUE(vorlan::testing::Eventually([&] { return manager->ServerPIDs().count("clangd") == 1; }));

  // Time on this clock moves only through Advance, so the edit's budget cannot run out early on a
  // slow machine.
  auto clock = std::make_shared<base::FakeClock>();
  const base::Context onClock = base::Context::Background(clock);
  // Runs on a thread of its own because the edit blocks until this thread moves the clock.
  auto edit = std::async(std::launch::async, [&] {
    return X::executeToolCalls(
        *agent, onClock,
        {Call("1", "edit", {{"filePath", "main.c"}, {"oldString", "return 0;"}, {"newString", "return missing_name;"}})});
  });
  // clangd has answered for the new text; the proxy holds that answer.
  auto heldError = [&] {
    // A file that does not exist yet reads as empty, so polling may begin before the proxy has
    // written anything.
    std::ifstream in(state / "held.jsonl");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return all.find("missing_name") != std::string::npos;
  };
  ASSERT_TRUE(vorlan::testing::Eventually(heldError));
  // Only the budget on the run's clock ends the edit's wait.
  ASSERT_TRUE(clock->WaitForTimerIn(kLSPWriteDiagnosticsBudget, std::chrono::milliseconds(60000)))
      << "the edit's wait is not on the run's clock";
  clock->Advance(kLSPWriteDiagnosticsBudget);
  ASSERT_EQ(edit.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto edited = edit.get();
  ASSERT_TRUE(edited.items);
  const std::string result = Outputs(*edited.items).at(0);
  EXPECT_NE(result.find("pending: not answered for this text yet by clangd"), std::string::npos) << result;
  // The answer held by the proxy must not leak into the result: the edit reports it as pending and
  // shows no error.
  EXPECT_EQ(result.find("[error]"), std::string::npos) << result;

  // An empty file of this name in the state folder tells the proxy to let the held answers
  // through.
  std::ofstream(state / "release").close();
  // This call uses a context without the fake clock, so its wait for the late answer runs in real
  // time.
  auto asked = X::executeToolCalls(*agent, base::Context::Background(),
                                   {Call("2", "lsp_diagnostics", {{"path", "main.c"}})});
  ASSERT_TRUE(asked.items);
  const std::string late = Outputs(*asked.items).at(0);
  EXPECT_NE(late.find("missing_name"), std::string::npos) << late;
  EXPECT_NE(late.find("error"), std::string::npos) << late;
  agent.reset();
  manager.reset();
}

// A cancellation runs the context's callbacks in order on the cancelling
// thread; a wait may return (its work finished in an earlier callback) and
// its group be gone while the group's own waker is still to run. Under
// AddressSanitizer a waker that kept the group shows as a use after free.
TEST(WaitGroupTest, AGroupMayGoWhileACancellationIsStillWakingIt) {
  // The outcome depends on how the two threads interleave, so the sequence is repeated many times.
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto group = std::make_unique<WaitGroup>();
    group->Add();
    std::promise<void> gone;
    std::shared_future<void> goneSeen = gone.get_future().share();
    // Registered before Wait adds its own waker, so it runs first. It takes the count to zero and
    // then holds the cancelling thread until the group is destroyed, which leaves the group's
    // waker to run after that.
    auto finishFirst = ctx.AfterDone([&group, goneSeen] {
      group->Done();
      goneSeen.wait();
    });
    // Needs its own thread: the callbacks run inside cancel, and the first one blocks until this
    // thread has destroyed the group.
    std::thread canceller([cancel = cancel] { cancel(); });
    // The context reads as done before its callbacks run, so the wait may
    // also return before the first callback took the group down to zero;
    // the group goes only after that.
    if (!group->Wait(ctx)) group->Wait();
    // The order matters: the group goes first and the callback is released second, so the
    // remaining waker always meets a group that no longer exists.
    group.reset();
    gone.set_value();
    canceller.join();
  }
}

// A context that is already cancelled gives no items at all and starts no tool. One cancelled
// midway still gives the outputs of the calls that had finished.
TEST(ExecuteToolCalls, CancellationBeforeAndDuringExecution) {
  Workspace ws;
  auto tool = Fake({"fast", "slow"}, [](FakeTool& self, const std::string& name, Json&) -> base::Result<Json> {
    if (name == "slow") self.CallContext().Wait();
    return Json{{"name", name}};
  });
  auto agent = MakeAgent(ws.root, {tool});
  auto [done, cancelDone] = base::WithCancel(base::Context::Background());
  cancelDone();
  auto before = X::executeToolCalls(*agent, done, {Call("1", "fast")});
  EXPECT_FALSE(before.items.has_value());
  EXPECT_TRUE(tool->Calls().empty());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Responder r(agent, nullptr);
  // Cancels once the fast call's result has been announced. The pause and the separate thread let
  // the event's delivery finish and the result be taken in before the context ends.
  auto remove = agent->Events().Bus()->Subscribe("cancel-after-fast", [c = cancel](const base::Context&, const Event& ev) {
    if (ev.Kind == kEventStream && ev.StreamEvent().Type == kStreamEventToolResult && ev.StreamEvent().ToolName == "fast") {
      std::thread([c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c();
      }).detach();
    }
  });
  auto during = X::executeToolCalls(*agent, ctx, {Call("1", "fast"), Call("2", "slow")});
  remove();
  ASSERT_TRUE(during.items);
  // The slow tool does return a value once its context ends, but it came after the cancellation,
  // so its output is left out.
  EXPECT_EQ(Outputs(*during.items), (std::vector<std::string>{R"({"name":"fast"})"}));
}

// A single tool object serves fifty overlapping calls, and CallContext must give each of them its
// own context. Span ids serve as the mark: a shared context would show as a changed or repeated
// id.
TEST(ExecuteToolCalls, FiftyCallsOnOneToolEachSeeTheirOwnContext) {
  Workspace ws;
  class Drop : public tracing::SpanExporter {
   public:
    // Discards what it is given; only the ids that the spans carry while the calls run are of
    // interest.
    base::Result<void> Export(const base::Context&, const tracing::Resource&, const std::vector<tracing::SpanData>&) override {
      return base::Ok();
    }
    base::Result<void> Shutdown(const base::Context&) override { return base::Ok(); }
  };
  auto provider = tracing::TracerProvider::Create(std::make_unique<Drop>(), tracing::Resource{});
  auto [turnCtx, turnSpan] = provider->GetTracer("test")->Start(base::Context::Background(), "turn");
  auto tool = Fake({"probe"}, [](FakeTool& self, const std::string&, Json& args) -> base::Result<Json> {
    const std::string before = tracing::SpanFromContext(self.CallContext())->Context().span_id.Hex();
    // Keeps the call open long enough for others to start on the same tool, which would replace
    // the context if it were held once for the whole tool.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string after = tracing::SpanFromContext(self.CallContext())->Context().span_id.Hex();
    if (before != after) return base::Fail("context changed under the call");
    return Json{{"span", before}, {"n", args["n"]}};
  });
  auto agent = MakeAgent(ws.root, {tool});
  std::vector<ToolCall> calls;
  for (int i = 0; i < 50; ++i) calls.push_back(Call(std::to_string(i), "probe", {{"n", i}}));
  auto out = X::executeToolCalls(*agent, turnCtx, calls);
  ASSERT_TRUE(out.items);
  ASSERT_EQ(out.items->size(), 50u);
  std::set<std::string> spans;
  for (int i = 0; i < 50; ++i) {
    auto result = base::ParseJSON(Outputs(*out.items)[i]);
    ASSERT_TRUE(result && result->contains("span")) << Outputs(*out.items)[i];
    // The number passed in comes back at the same index, so output i belongs to call i even with
    // fifty calls in flight.
    EXPECT_EQ((*result)["n"], i);
    spans.insert((*result)["span"].get<std::string>());
  }
  // Fifty different ids, none of them the turn's, mean that each call ran under its own span and
  // not directly under the one it was started from.
  EXPECT_EQ(spans.size(), 50u);
  EXPECT_FALSE(spans.contains(turnSpan->Context().span_id.Hex()));
  turnSpan->End();
  (void)provider->Shutdown(base::Context::Background());
}

// Two edits of one file in the same batch must build on each other. If both read "one\ntwo\n"
// before either wrote, the later write would undo the earlier one and leave, for example,
// "one\nTWO\n".
TEST(ExecuteToolCalls, TwoEditsOfOneFileInABatchBothLand) {
  Workspace ws;
  ws.Write(ws.root + "/c.txt", "one\ntwo\n");
  auto agent = MakeAgent(ws.root, {ws.Edits()});
  auto out = X::executeToolCalls(
      *agent, base::Context::Background(),
      {Call("1", "edit", {{"filePath", "c.txt"}, {"oldString", "one"}, {"newString", "ONE"}}),
       Call("2", "edit", {{"filePath", "c.txt"}, {"oldString", "two"}, {"newString", "TWO"}})});
  ASSERT_TRUE(out.items);
  EXPECT_EQ(ws.Read(ws.root + "/c.txt"), "ONE\nTWO\n") << Outputs(*out.items)[0] << Outputs(*out.items)[1];
}

}  // namespace
}  // namespace vorlan::agent
