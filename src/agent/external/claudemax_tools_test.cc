// The agent tool server as the external agent meets it: MCP messages sent
// by fake-claude during a real turn, and the server's answers read back
// from what fake-claude received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/external/claudemax_testing.h"
#include "testing/eventually.h"

namespace vorlan::agent {
namespace {

using base::Json;
using ::testing::HasSubstr;

// A null id or null params leaves the member out instead of sending null, which is how the tests
// form notifications.
Json mcpRequest(const Json& id, const std::string& method, const Json& params = nullptr) {
  Json m = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!id.is_null()) m["id"] = id;
  if (!params.is_null()) m["params"] = params;
  return m;
}

// Sends each message as control request "m<i>" and waits for its answer,
// then ends the turn with a plain reply.
void claudeMaxMCPExchange(claudeagentsdk::testing::FakeClaudeScript& f, const std::vector<Json>& messages) {
  f.Handshake().ExpectPrompt();
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string id = "m" + std::to_string(i);
    // One message is outstanding at a time, so calls reach the server in the order of the vector
    // and their numbered ids are predictable.
    f.MCP(id, messages[i]).ExpectAnswer(id);
  }
  f.Assistant("done").Result();
}

// A missing tool gives null, so a test can assert absence with is_null and presence with
// is_object.
Json mcpToolNamed(const Json& list, const std::string& name) {
  for (const Json& t : list) {
    if (t.value("name", "") == name) return t;
  }
  return nullptr;
}

TEST(ClaudeMaxTools, HandshakeListingAndCallsOverTheControlProtocol) {
  ClaudeMaxRig rig(FakeTransformGateway::Fault::kNone, {WithNativeToolSearch(false)});
  rig.WriteFile("notes.txt", "alpha\nbeta\n");
  // Answers are looked up by position, not by JSON-RPC id: the call with id 7 is the fourth
  // message, hence "m3". The ids are a number, a string and absent in turn, to show that each
  // comes back as it was sent.
  claudeMaxMCPExchange(rig.fake, {
                            mcpRequest(1, "initialize", {{"protocolVersion", "2024-11-05"}}),
                            mcpRequest(nullptr, "notifications/initialized"),
                            mcpRequest("list", "tools/list"),
                            mcpRequest(7, "tools/call", {{"name", "read_file"}, {"arguments", {{"query", "notes.txt"}}}}),
                            mcpRequest(8, "tools/call", {{"name", "grep"}, {"arguments", {{"query", "beta"}}}}),
                            mcpRequest(9, "tools/call", {{"name", "read_file"}, {"arguments", {{"query", "missing.txt"}}}}),
                            mcpRequest(10, "tools/call", {{"name", ""}}),
                            mcpRequest(11, "tools/call", {{"name", "no_such_tool"}}),
                            mcpRequest(12, "resources/list"),
                            mcpRequest(nullptr, ""),
                        });
  rig.Arm();
  auto [text, err] = rig.Run("look around");
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(text, "done");

  // Comparing the whole object also catches members that should not be there.
  EXPECT_EQ(rig.fake.MCPAnswer("m0"),
            (Json{{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"result",
                   {{"protocolVersion", "2024-11-05"},
                    {"capabilities", {{"tools", {{"listChanged", true}}}}},
                    {"serverInfo", {{"name", "agent"}, {"version", "1.0.0"}}}}}}));
  // The notification's answer has to come back without an "id" member, not with a null one.
  EXPECT_EQ(rig.fake.MCPAnswer("m1"), (Json{{"jsonrpc", "2.0"}, {"result", Json::object()}}));

  const Json list = rig.fake.MCPAnswer("m2");
  EXPECT_EQ(list["id"], "list");
  const Json& tools = list["result"]["tools"];
  // read_file is in the read-only set and so carries the annotation; edit, checked next, is not
  // and must lack the member entirely.
  const Json read = mcpToolNamed(tools, "read_file");
  ASSERT_TRUE(read.is_object());
  EXPECT_EQ(read["annotations"], (Json{{"readOnly", true}}));
  EXPECT_EQ(read["inputSchema"]["type"], "object");
  EXPECT_TRUE(read["description"].is_string());
  const Json edit = mcpToolNamed(tools, "edit");
  ASSERT_TRUE(edit.is_object());
  EXPECT_FALSE(edit.contains("annotations"));
  // The tool folder names all begin with "show_", so the prefix check covers the whole set. Tools
  // without parameters must still offer an object as schema.
  for (const Json& t : tools) {
    EXPECT_FALSE(t.value("name", "").starts_with("show_")) << t["name"];
    EXPECT_TRUE(t["inputSchema"].is_object()) << t["name"];
  }

  const Json readAnswer = rig.fake.MCPAnswer("m3");
  EXPECT_EQ(readAnswer["id"], 7);
  EXPECT_FALSE(readAnswer["result"].contains("isError"));
  EXPECT_THAT(readAnswer["result"]["content"][0]["text"].get<std::string>(), HasSubstr("alpha"));
  EXPECT_EQ(readAnswer["result"]["content"][0]["type"], "text");
  EXPECT_FALSE(rig.fake.MCPAnswer("m4")["result"].contains("isError"));
  // A file that can't be read is a failed tool, not a failed request: the answer has a result with
  // isError set.
  const Json missing = rig.fake.MCPAnswer("m5");
  EXPECT_EQ(missing["result"]["isError"], true);

  // An empty name is an invalid parameter, -32602, while the unknown name below it is -32601, the
  // code also used for an unknown method.
  EXPECT_EQ(rig.fake.MCPAnswer("m6"),
            (Json{{"jsonrpc", "2.0"}, {"id", 10}, {"error", {{"code", -32602}, {"message", "missing tool name"}}}}));
  EXPECT_EQ(rig.fake.MCPAnswer("m7")["error"],
            (Json{{"code", -32601}, {"message", "tool 'no_such_tool' is not available via MCP"}}));
  EXPECT_EQ(rig.fake.MCPAnswer("m8")["error"],
            (Json{{"code", -32601}, {"message", "method 'resources/list' not found"}}));
  // Without an id and with an empty method the message falls through to the last error of
  // HandleMCPMessage, whose id is present and null.
  const Json blank = rig.fake.MCPAnswer("m9");
  EXPECT_TRUE(blank.contains("id") && blank["id"].is_null()) << "no id: null";
  EXPECT_EQ(blank["error"]["message"], "method '' not found");

  // The calls on the bus, numbered per turn.
  std::vector<std::string> starts, results;
  for (const StreamEvent& e : rig.events->Events("tool_execution_start")) starts.push_back(e.ToolCallID);
  for (const StreamEvent& e : rig.events->Events("tool_result")) results.push_back(e.ToolCallID);
  // Five calls were sent but three are numbered: the empty name and no_such_tool were refused
  // before executeTool. The counter runs across tools, so grep has 2 and the second read_file 3.
  EXPECT_THAT(starts, ::testing::ElementsAre("claudemax-mcp-read_file-1", "claudemax-mcp-grep-2",
                                             "claudemax-mcp-read_file-3"));
  // Equal lists mean that each start has its result, in the same order, including the third call,
  // which failed.
  EXPECT_EQ(results, starts);
  const StreamEvent first = rig.events->Events("tool_result").at(0);
  EXPECT_EQ(first.ToolName, "read_file");
  // The bus and the external agent must see the same text for a call.
  EXPECT_EQ(first.ToolResult, readAnswer["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(rig.events->Events("tool_execution_start").at(0).ToolArgs);
  EXPECT_EQ(*rig.events->Events("tool_execution_start").at(0).ToolArgs, (Json{{"query", "notes.txt"}}));

  // The external agent's steps stay out of the window.
  EXPECT_EQ(ClaudeMaxPeer::window(*rig.agent).size(), 2u);
}

TEST(ClaudeMaxTools, ToolsTheModeHidesAreRefused) {
  ClaudeMaxRig rig(FakeTransformGateway::Fault::kNone, {WithNativeToolSearch(true)});
  rig.WriteFile("old.txt", "old\n");
  // The switch takes delete_file out of the agent's tool list, which is what the server's refusal
  // rests on.
  rig.agent->Plan().SwitchTools(true);
  // Three names that must not be callable: delete_file is hidden by the mode, load_tools is the
  // name of the tool search, and show_lsp_tools is a tool folder.
  claudeMaxMCPExchange(rig.fake, {
                            mcpRequest(1, "tools/list"),
                            mcpRequest(2, "tools/call", {{"name", "delete_file"}, {"arguments", {{"file_path", "old.txt"}}}}),
                            mcpRequest(3, "tools/call", {{"name", "load_tools"}, {"arguments", {{"query", "x"}}}}),
                            mcpRequest(4, "tools/call", {{"name", "show_lsp_tools"}}),
                        });
  rig.Arm();
  auto [text, err] = rig.Run("plan it");
  ASSERT_FALSE(err) << err->Message();
  const Json listed = rig.fake.MCPAnswer("m0");
  const Json& tools = listed["result"]["tools"];
  EXPECT_TRUE(mcpToolNamed(tools, "delete_file").is_null());
  EXPECT_TRUE(mcpToolNamed(tools, "load_tools").is_null());
  // That read_file is still there shows the list was filtered and not simply empty.
  EXPECT_TRUE(mcpToolNamed(tools, "read_file").is_object());
  EXPECT_EQ(rig.fake.MCPAnswer("m1")["error"],
            (Json{{"code", -32601}, {"message", "tool 'delete_file' is not available via MCP"}}));
  EXPECT_EQ(rig.fake.MCPAnswer("m2")["error"]["code"], -32601);
  EXPECT_EQ(rig.fake.MCPAnswer("m3")["error"]["code"], -32601);
  // The untouched file and the absence of start events show together that the refused calls never
  // got as far as executeTool.
  EXPECT_EQ(rig.ReadFile("old.txt"), "old\n");
  EXPECT_TRUE(rig.events->Events("tool_execution_start").empty());
}

TEST(ClaudeMaxTools, WithConfirmationsCallsAndTheAgentsOwnToolsWaitForTheUser) {
  // Each answer gets its own rig, so the second pass starts from an unedited file.
  for (bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approved" : "rejected");
    ClaudeMaxRig rig;
    rig.agent->Executor().SetRequireConfirmation(true);
    rig.WriteFile("app.py", "x = 1\n");
    // Two ways of asking meet in one turn. The edit arrives as an MCP call and asks through the
    // gates of executeTool; Bash is a tool of the external agent and asks through can_use_tool,
    // which permissionHandler answers. The read comes first and must run without a question.
    rig.fake.Handshake()
        .ExpectPrompt()
        .MCP("mr", mcpRequest(0, "tools/call", {{"name", "read_file"}, {"arguments", {{"query", "app.py"}}}}))
        .ExpectAnswer("mr")
        .MCP("m0", mcpRequest(1, "tools/call",
                       {{"name", "edit"},
                        {"arguments", {{"filePath", "app.py"}, {"oldString", "x = 1"}, {"newString", "x = 2"}}}}))
        .ExpectAnswer("m0")
        .Send({{"type", "control_request"},
               {"request_id", "p0"},
               {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", {{"command", "ls"}}}}}})
        .Expect({{"type", "control_response"}, {"response", {{"request_id", "p0"}}}})
        .Assistant("done")
        .Result();
    std::vector<std::string> asked;
    std::mutex askedMu;
    rig.Arm([&, approve](Agent& a, const StreamEvent& q) {
      // The answer comes 150 ms after the question, so the turn really has to wait for it.
      // SendConfirmation names the call's id, which ties the answer to its question.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      {
        std::lock_guard lock(askedMu);
        asked.push_back(q.ToolName);
      }
      a.Executor().SendConfirmation(approve, q.ToolCallID);
    });
    auto [text, err] = rig.Run("edit it");
    ASSERT_FALSE(err) << err->Message();
    // read_file is absent from the list, so it ran without asking, and each of the other two asked
    // exactly once.
    EXPECT_THAT(asked, ::testing::ElementsAre("edit", "Bash"));
    EXPECT_EQ(rig.fake.Flag("--permission-mode"), "") << "the agent's own tools ask";
    EXPECT_EQ(rig.fake.Flag("--permission-prompt-tool"), "stdio");

    const Json editAnswer = rig.fake.MCPAnswer("m0");
    // The permission reply is no MCP answer, so it is picked from the raw lines by its request id.
    // If no line matches, permission stays null and the expectations below fail.
    Json permission;
    for (const Json& l : rig.fake.StdinLines()) {
      if (l.is_object() && l.value("type", "") == "control_response" && l["response"].value("request_id", "") == "p0") {
        permission = l["response"]["response"];
      }
    }
    if (approve) {
      EXPECT_EQ(rig.ReadFile("app.py"), "x = 2\n");
      EXPECT_FALSE(editAnswer["result"].contains("isError"));
      EXPECT_EQ(permission["behavior"], "allow");
    } else {
      EXPECT_EQ(rig.ReadFile("app.py"), "x = 1\n");
      EXPECT_EQ(editAnswer["result"]["isError"], true);
      EXPECT_THAT(editAnswer["result"]["content"][0]["text"].get<std::string>(), HasSubstr("rejected"));
      // The full comparison also shows that a plain rejection sends no interrupt: the external
      // agent may go on, and the turn still ends with "done".
      EXPECT_EQ(permission, (Json{{"behavior", "deny"}, {"message", "denied by the user"}}));
    }
  }
}

TEST(ClaudeMaxTools, ReconnectReachesTheExternalAgentOnlyDuringTheTurn) {
  ClaudeMaxRig rig;
  // The script stops at the reconnect request until the trigger thread causes it, then sends the
  // captured value back as request_id, so that the reply matches the request.
  rig.fake.Handshake()
      .ExpectPrompt()
      .Assistant("working")
      .Step(R"({"expect":{"type":"control_request","request":{"subtype":"mcp_reconnect","serverName":"agent"}},"capture":"rc"})")
      .Step(R"({"send":"{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"{{rc}}\",\"response\":{}}}"})")
      .Assistant("reconnected", "msg_2")
      .Result();
  rig.Arm();
  // The trigger fires once the external agent is connected and working.
  std::thread trigger([&rig] {
    // The reconnect function is set only once the query registers it, so the thread polls for it.
    // It needs a thread of its own because rig.Run blocks this one until the turn ends.
    vorlan::testing::Eventually([&] { return ClaudeMaxPeer::reconnectSet(*rig.agent); });
    ClaudeMaxPeer::triggerReconnect(*rig.agent);
  });
  auto [text, err] = rig.Run("hi");
  // The join comes before the assertion that can leave the test: destroying a thread that is still
  // joinable would terminate the process.
  trigger.join();
  ASSERT_FALSE(err) << err->Message();
  // The script sends this text only after the reconnect was answered, so it proves that the
  // request arrived.
  EXPECT_EQ(text, "reconnected");
  // run clears the function when the query returns, so nothing can call into a client that is
  // gone.
  EXPECT_FALSE(ClaudeMaxPeer::reconnectSet(*rig.agent));
}

}  // namespace
}  // namespace vorlan::agent
