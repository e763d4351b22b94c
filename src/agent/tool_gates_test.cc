/*
 * Drives the gates through a whole agent, with a Responder playing the user: it receives each
 * question event and replies through the executor's Send methods. The tests then compare what the
 * model would read, which events were published, which tools ran and what the app context
 * recorded. GateRig sets up the common case, an interactive agent in manual mode with a fake tool
 * that logs its calls. Other tests build their own agent on a workspace that has a file outside
 * its root.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agent/tool_exec_testing.h"
#include "context/context.h"

namespace vorlan::agent {
namespace {

using tools::Json;

TEST(GateSwitches, RequireConfirmationNeverOnWithAutoAccept) {
  FakeHome home;
  auto agent = MakeAgent(home.Workspace(), {});
  agent->Executor().SetRequireConfirmation(true);
  EXPECT_TRUE(X::requireConfirm(*agent));
  agent->Executor().SetAutoAccept(true);
  EXPECT_FALSE(X::requireConfirm(*agent));
  // A request made while auto-accept is on is dropped, not remembered, which is why the last step
  // has to ask again after switching auto-accept off.
  agent->Executor().SetRequireConfirmation(true);
  EXPECT_FALSE(X::requireConfirm(*agent));
  agent->Executor().SetAutoAccept(false);
  agent->Executor().SetRequireConfirmation(true);
  EXPECT_TRUE(X::requireConfirm(*agent));
}

TEST(GateSwitches, WhichToolsNeedConfirmation) {
  FakeHome home;
  auto agent = MakeAgent(home.Workspace(), {});
  EXPECT_TRUE(X::needsConfirmation(*agent, "shell"));
  EXPECT_TRUE(X::needsConfirmation(*agent, "apply_patch"));
  EXPECT_FALSE(X::needsConfirmation(*agent, "read_file"));
  EXPECT_TRUE(X::needsConfirmation(*agent, "mcp_github_create_issue"));
  // Auto mode lifts the question for the MCP tool in whatever letter case the mode is written, but
  // not for shell.
  for (const char* mode : {"auto", "AUTO", "aUtO"}) {
    agent->SetInferenceMode(mode);
    EXPECT_FALSE(X::needsConfirmation(*agent, "mcp_github_create_issue")) << mode;
    EXPECT_TRUE(X::needsConfirmation(*agent, "shell")) << mode;
  }
}

TEST(DetectExternalAccess, PathsOutsideTheWorkspaceByTool) {
  Workspace ws;
  auto agent = MakeAgent(ws.root, {});
  // The patched file itself is inside the workspace and its move target is outside, so just the
  // target should be reported.
  const std::string patchMovingOut = "*** Begin Patch\n*** Update File: a.txt\n*** Move to: " + ws.outside +
                                     "/moved.txt\n@@\n-alpha\n+ALPHA\n*** End Patch";
  // resolved is compared whole and in order. An empty reasons list means the reasons are not
  // checked, not that there are none. For example, ../x from the root resolves to x in the base
  // folder with reason path_traversal, while sub stays inside and gives no entry.
  struct Case {
    std::string what;
    ToolCall call;
    std::vector<std::string> resolved;
    std::vector<std::string> reasons;
  } cases[] = {
      {"relative escape", Call("1", "edit", {{"filePath", "../x"}}), {ws.base + "/x"}, {"path_traversal"}},
      {"absolute outside", Call("1", "delete_file", {{"file_path", ws.outside + "/f.txt"}}), {ws.outside + "/f.txt"},
       {"absolute_path"}},
      {"inside", Call("1", "grep", {{"directory", "sub"}}), {}, {}},
      {"symlink inside pointing out", Call("1", "directory_tree", {{"start_dir", "link"}}), {ws.outside}, {}},
      {"read_file range", Call("1", "read_file", {{"query", ws.outside + "/f.txt:10-20"}}), {ws.outside + "/f.txt"},
       {"absolute_path"}},
      {"renamed in capitals", Call("1", "code_edit", {{"file", "a.txt"}, {"status", "RENAMED"}, {"new_code", "../y"}}),
       {ws.base + "/y"}, {}},
      {"rename not asked for", Call("1", "code_edit", {{"file", "a.txt"}, {"status", "edited"}, {"new_code", "../y"}}),
       {}, {}},
      {"both of a move", Call("1", "move_file", {{"from_path", "../p"}, {"to_path", ws.outside + "/q"}}),
       {ws.base + "/p", ws.outside + "/q"}, {}},
      {"patch moving a file out", Call("1", "apply_patch", {{"patchText", patchMovingOut}}), {ws.outside + "/moved.txt"},
       {}},
      {"patch that does not parse", Call("1", "apply_patch", {{"patchText", "garbage"}}), {}, {}},
      {"blank and non-text arguments", Call("1", "find_replace_in_file", {{"path", "  "}}), {}, {}},
      {"other tools name nothing", Call("1", "shell", {{"directory", "/etc"}}), {}, {}},
  };
  for (const Case& c : cases) {
    auto details = X::detect(*agent, c.call);
    std::vector<std::string> resolved, reasons;
    for (const auto& d : details) {
      resolved.push_back(d.Resolved);
      reasons.push_back(d.Reason);
    }
    EXPECT_EQ(resolved, c.resolved) << c.what;
    if (!c.reasons.empty()) EXPECT_EQ(reasons, c.reasons) << c.what;
  }
}

// The members are initialized before the constructor body, which needs ws, tool and app to build
// the agent. The rig keeps tool so that a test can read which calls reached it.
struct GateRig {
  Workspace ws;
  std::shared_ptr<FakeTool> tool = Fake({"shell", "move_file", "grep"});
  context::AppContextPtr app = context::NewContext();
  AgentPtr agent;

  explicit GateRig(bool withApp = true, std::vector<ToolPtr> extra = {}) {
    std::vector<ToolPtr> tools{tool};
    for (auto& t : extra) tools.push_back(t);
    std::vector<Option> options{WithInteractiveMode(true)};
    if (withApp) options.push_back(WithAppContext(app));
    agent = MakeAgent(ws.root, tools, options);
    // Manual mode makes shell ask; a test that wants to get past this question to another gate has
    // to switch it off again.
    agent->Executor().SetRequireConfirmation(true);
  }
};

TEST(ConfirmationGate, AnAnswerGivenInsideTheQuestionIsSeen) {
  GateRig rig;
  // With sync set the reply is sent while the question is still being emitted. It is seen because
  // the gate registers its waiter first; otherwise the call would wait for an answer already gone
  // by.
  Responder r(rig.agent, [](Agent& a, const StreamEvent&) { a.Executor().SendConfirmation(true); }, /*sync=*/true);
  auto out = X::executeToolCalls(*rig.agent, base::Context::Background(), {Call("1", "shell")});
  ASSERT_TRUE(out.items);
  EXPECT_FALSE(out.rejected);
  EXPECT_EQ(rig.tool->Calls(), (std::vector<std::string>{"shell"}));
  auto asked = r.Events(kStreamEventToolConfirmationNeeded);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].ToolCallID, "1");
  EXPECT_EQ(asked[0].ToolName, "shell");
}

TEST(ConfirmationGate, AnAnswerForAnotherCallIsIgnored) {
  GateRig rig;
  Responder r(rig.agent, [](Agent& a, const StreamEvent& q) {
    // The foreign answer comes first and is a refusal, so taking it by mistake would reject the
    // call and fail the test.
    a.Executor().SendConfirmation(false, "someone-else");
    a.Executor().SendConfirmation(true, q.ToolCallID);
  });
  auto out = X::executeToolCalls(*rig.agent, base::Context::Background(), {Call("7", "shell")});
  ASSERT_TRUE(out.items);
  EXPECT_FALSE(out.rejected);
  EXPECT_EQ(rig.tool->Calls().size(), 1u);
}

TEST(ConfirmationGate, CancelledTurnWithAQuestionOpenReturnsAndALateAnswerRunsNothing) {
  GateRig rig;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The user cancels the turn instead of answering.
  Responder r(rig.agent, [cancel = cancel](Agent&, const StreamEvent&) { cancel(); });
  auto out = X::executeToolCalls(*rig.agent, ctx, {Call("1", "shell"), Call("2", "grep")});
  // Cancellation gives no items at all, which sets it apart from a refusal, where items hold the
  // refusal text and rejected is true.
  EXPECT_FALSE(out.items.has_value());
  EXPECT_FALSE(out.rejected);
  // The waiter is gone by now, so this approval reaches nobody. Neither shell nor the grep queued
  // behind it may run.
  rig.agent->Executor().SendConfirmation(true);
  EXPECT_TRUE(rig.tool->Calls().empty());
  EXPECT_TRUE(r.Events(kStreamEventToolResult).empty());
}

TEST(ConfirmationGate, ARefusalIsOneResultAndTheModelReadsItsJSON) {
  GateRig rig;
  Responder r(rig.agent, [](Agent& a, const StreamEvent&) { a.Executor().SendConfirmation(false); });
  auto out = X::executeToolCalls(*rig.agent, base::Context::Background(), {Call("1", "shell")});
  // The first responder stays in scope and would refuse again, so confirmation is switched off to
  // let the later calls reach the external-access gate and the hook.
  rig.agent->Executor().SetRequireConfirmation(false);
  ASSERT_TRUE(out.items);
  EXPECT_TRUE(out.rejected);
  // The keys come out in sorted order, message before status, although the gate builds the record
  // with status first.
  const std::string refusal = R"({"message":"Tool execution was rejected by user","status":"rejected"})";
  EXPECT_EQ(Outputs(*out.items), (std::vector<std::string>{refusal}));
  auto results = r.Events(kStreamEventToolResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ToolResult, refusal);
  // Listeners also get the record as data, so they need not parse the text.
  ASSERT_TRUE(results[0].ToolResultData);
  EXPECT_EQ(*results[0].ToolResultData,
            (Json{{"status", "rejected"}, {"message", "Tool execution was rejected by user"}}));

  // A refused move reads as the refusal, not as "File moved successfully.".
  Responder no(rig.agent, [](Agent& a, const StreamEvent&) {
    // The empty list does not matter here: a refusal reports the paths that were asked.
    a.Executor().SendExternalAccessConfirmation(false, false, {});
  });
  auto moved = X::executeToolCalls(*rig.agent, base::Context::Background(),
                                   {Call("3", "move_file", {{"from_path", "a.txt"}, {"to_path", rig.ws.outside + "/a.txt"}})});
  ASSERT_TRUE(moved.items);
  // Just the target is listed, since a.txt lies inside the workspace.
  EXPECT_EQ(Outputs(*moved.items).at(0), R"({"external_paths":[")" + rig.ws.outside +
                                             R"(/a.txt"],"message":"External file access was rejected by user","status":"rejected"})");

  // The hook's refusal of a grep is a JSON record too, not "No matches found".
  rig.agent->Executor().SetBeforeToolExec(
      [](const std::string&, const Json&, const tools::ToolEffects&) { return std::pair{false, "not here"}; });
  auto blocked = X::executeToolCalls(*rig.agent, base::Context::Background(), {Call("2", "grep")});
  ASSERT_TRUE(blocked.items);
  // A hook's refusal has status blocked, where a user's has rejected.
  EXPECT_EQ(Outputs(*blocked.items), (std::vector<std::string>{R"({"message":"not here","status":"blocked"})"}));
  // Covers all three calls: shell, the move and the grep were each stopped before the tool.
  EXPECT_TRUE(rig.tool->Calls().empty());
}

TEST(ExternalAccessGate, RecordsOnlyTheAskedPaths) {
  // The answer and the expected record are functions because their paths depend on the workspace,
  // which is created anew for each case. readSucceeds tells whether the outside file's text should
  // reach the output. The last case confirms but names the folder instead of the asked file, so
  // nothing is recorded and the read fails.
  struct Case {
    std::string what;
    bool allowForSession;
    std::function<std::vector<std::string>(const Workspace&)> answer;
    std::function<std::vector<std::string>(const Workspace&)> recorded;
    bool readSucceeds;
  } cases[] = {
      {"an answer naming / opens nothing more", false,
       [](const Workspace& ws) { return std::vector<std::string>{"/", ws.outside + "/f.txt"}; },
       [](const Workspace& ws) { return std::vector<std::string>{ws.outside + "/f.txt"}; }, true},
      {"allow for session records the folder", true,
       [](const Workspace& ws) { return std::vector<std::string>{ws.outside + "/f.txt"}; },
       [](const Workspace& ws) { return std::vector<std::string>{ws.outside}; }, true},
      {"an empty list approves this call only", true, [](const Workspace&) { return std::vector<std::string>{}; },
       [](const Workspace&) { return std::vector<std::string>{}; }, true},
      {"an answer naming only other paths approves nothing", false,
       [](const Workspace& ws) { return std::vector<std::string>{ws.outside}; },
       [](const Workspace&) { return std::vector<std::string>{}; }, false},
  };
  for (const Case& c : cases) {
    // A fresh workspace and context keep a grant from one case out of the next.
    Workspace ws;
    auto app = context::NewContext();
    auto agent = MakeAgent(ws.root, {ws.Files()}, {WithInteractiveMode(true), WithAppContext(app)});
    const auto answer = c.answer(ws);
    Responder r(agent, [&](Agent& a, const StreamEvent& q) {
      // The question names the exact file, so that is the string an answer has to match.
      EXPECT_EQ(*q.ToolArgs, (Json{{"external_access", true}, {"external_paths", {ws.outside + "/f.txt"}}}));
      a.Executor().SendExternalAccessConfirmation(true, c.allowForSession, answer);
    });
    auto out = X::executeToolCalls(*agent, base::Context::Background(),
                                   {Call("1", "read_file", {{"query", ws.outside + "/f.txt"}})});
    ASSERT_TRUE(out.items) << c.what;
    // An approval without the session flag is recorded here too, as the file itself; with the flag
    // it is the file's folder. An empty answer records nothing, even with the flag set.
    EXPECT_EQ(app->SessionAllowedFolders(), c.recorded(ws)) << c.what;
    const std::string output = Outputs(*out.items).at(0);
    // The word "far" in the output is the sign that the outside file was read.
    EXPECT_EQ(output.find("far") != std::string::npos, c.readSucceeds) << c.what << ": " << output;
  }
}

TEST(ExternalAccessGate, WithoutAnAppContextAnApprovalRecordsNothingButTheCallRuns) {
  Workspace ws;
  auto agent = MakeAgent(ws.root, {ws.Files()}, {WithInteractiveMode(true)});
  Responder r(agent, [&](Agent& a, const StreamEvent&) {
    // With an empty list the gate returns the asked paths before it looks for an app context, so
    // the read goes ahead.
    a.Executor().SendExternalAccessConfirmation(true, true, {});
  });
  auto out = X::executeToolCalls(*agent, base::Context::Background(),
                                 {Call("1", "read_file", {{"query", ws.outside + "/f.txt"}})});
  ASSERT_TRUE(out.items);
  EXPECT_NE(Outputs(*out.items).at(0).find("far"), std::string::npos);
}

TEST(ExternalAccessGate, RefusalEndsTheBatchWithTheAskedPaths) {
  Workspace ws;
  auto agent = MakeAgent(ws.root, {ws.Files()}, {WithInteractiveMode(true), WithAppContext(context::NewContext())});
  Responder r(agent, [&](Agent& a, const StreamEvent&) {
    a.Executor().SendExternalAccessConfirmation(false, false, {});
  });
  // The query has a line range, but the refusal names the bare path, because the range is cut off
  // before the path is resolved.
  auto out = X::executeToolCalls(*agent, base::Context::Background(),
                                 {Call("1", "read_file", {{"query", ws.outside + "/f.txt:1-2"}})});
  ASSERT_TRUE(out.items);
  EXPECT_TRUE(out.rejected);
  EXPECT_EQ(Outputs(*out.items).at(0), R"({"external_paths":[")" + ws.outside +
                                           R"(/f.txt"],"message":"External file access was rejected by user","status":"rejected"})");
}

TEST(ScriptedCalls, PassTheGatesAndGetRefusalsAsErrors) {
  GateRig rig;
  Responder r(rig.agent, [](Agent& a, const StreamEvent&) { a.Executor().SendConfirmation(false); });
  // The command is harmless here: the tool is a fake, and the refusal keeps even that from being
  // called.
  auto result = X::scripted(*rig.agent, base::Context::Background(), "shell", Json{{"command", "rm -rf /"}});
  ASSERT_FALSE(result);
  // A script gets the refusal as an error whose message is the same JSON the model would read.
  EXPECT_EQ(result.error().Message(), R"({"message":"Tool execution was rejected by user","status":"rejected"})");
  EXPECT_EQ(r.Events(kStreamEventToolConfirmationNeeded).size(), 1u);
  EXPECT_TRUE(rig.tool->Calls().empty());

  // Questions from concurrent scripts are asked one at a time.
  GateRig two;
  // open counts the questions being handled at this moment and most keeps the highest count seen.
  // The 20 ms pause gives a second question time to overlap if the gate let it through.
  std::atomic<int> open{0}, most{0};
  Responder answers(two.agent, [&](Agent& a, const StreamEvent&) {
    int now = ++open;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Must come before the answer. The answer frees the gate, so the next question could arrive
    // while this one was still counted, and most would reach 2.
    --open;
    // No id is needed, as the gate leaves one question open at a time.
    a.Executor().SendConfirmation(true);
  });
  std::vector<std::thread> scripts;
  for (int i = 0; i < 4; ++i) {
    scripts.emplace_back([&] { EXPECT_TRUE(X::scripted(*two.agent, base::Context::Background(), "shell", Json::object())); });
  }
  // All scripts must finish before the call log and the high mark are read.
  for (auto& t : scripts) t.join();
  EXPECT_EQ(two.tool->Calls().size(), 4u);
  EXPECT_EQ(most.load(), 1);
}

TEST(PermissionRetry, AsksAndTakesTheAnswer) {
  GateRig rig;
  Responder r(rig.agent, [](Agent& a, const StreamEvent&) { a.Executor().SendPermissionRetryConfirmation(true); });
  EXPECT_TRUE(X::permissionRetry(*rig.agent, "os_screenshot_desktop"));
  auto asked = r.Events(kStreamEventPermissionRetryNeeded);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].ToolName, "os_screenshot_desktop");
  // The tool asked about one kind of screenshot, yet the question offers both.
  EXPECT_EQ(*asked[0].PermissionTools, (std::vector<std::string>{"os_screenshot_desktop", "os_screenshot_app"}));
}

// The answer is a confirmation naming the question's id; one for anything
// else is not taken, and without a user to ask nothing is asked.
TEST(WorkspaceServerQuestion, AsksTheWindowAndTakesOnlyItsOwnAnswer) {
  const lsp::WorkspaceServer server{"/w", "ts_ls", "/w/node_modules/.bin/typescript-language-server"};
  // Both answers are tried, each after an opposite one for another call. Taking the wrong one
  // would flip the result in either round.
  for (bool allow : {true, false}) {
    GateRig rig;
    Responder r(rig.agent, [allow](Agent& a, const StreamEvent& q) {
      a.Executor().SendConfirmation(!allow, "call_1");
      a.Executor().SendConfirmation(allow, q.ToolCallID);
    });
    EXPECT_EQ(XAgent::workspaceServer(*rig.agent, base::Context::Background(), server), allow);
    auto asked = r.Events(kStreamEventWorkspaceServerConfirmationNeeded);
    ASSERT_EQ(asked.size(), 1u);
    // Just the prefix is checked, because the counter is shared across the process and its value
    // depends on the questions asked before.
    EXPECT_TRUE(asked[0].ToolCallID.starts_with("workspace_server_")) << asked[0].ToolCallID;
    EXPECT_EQ(asked[0].ToolName, "ts_ls");
    EXPECT_EQ(*asked[0].ToolArgs, (Json{{"server", "ts_ls"}, {"command", server.Command}, {"workspace", "/w"}}));
  }
  {
    GateRig rig;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Responder r(rig.agent, [cancel = cancel](Agent&, const StreamEvent&) { cancel(); });
    // Cancelling must give nullopt and not false, so that a cut-off question is not taken for a
    // refusal.
    EXPECT_EQ(XAgent::workspaceServer(*rig.agent, ctx, server), std::nullopt) << "a question cut short is no answer";
  }
  {
    Workspace ws;
    // Built without interactive mode. The responder stands ready to approve, so nullopt and the
    // empty event list together show that the question was not asked.
    AgentPtr quiet = MakeAgent(ws.root, {}, {});
    Responder r(quiet, [](Agent& a, const StreamEvent& q) { a.Executor().SendConfirmation(true, q.ToolCallID); });
    EXPECT_EQ(XAgent::workspaceServer(*quiet, base::Context::Background(), server), std::nullopt);
    EXPECT_TRUE(r.Events(kStreamEventWorkspaceServerConfirmationNeeded).empty()) << "not interactive: nobody to ask";
  }
}

}  // namespace
}  // namespace vorlan::agent
