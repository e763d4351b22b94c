/*
 * The tests run the client from Connect to Close against a scripted program, and check
 * prepareTransport alone. Each script is a file with one JSON step on a line. Its path goes to the
 * child through the environment, with a second path where the child leaves the record that is read
 * back for its arguments. The steps play in order, so the client calls in a test must follow the
 * order of its script.
 */
#include "claudeagentsdk/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "claudeagentsdk/transport/command.h"
#include "testing/temp_dir.h"

namespace vorlan::claudeagentsdk {
namespace {

using base::Json;
namespace fs = std::filesystem;

// Answers with the request's own id and method name, so a script that finds id 3 and "tools/list"
// in the reply knows the message reached this object and came back.
class EchoServer : public SDKMCPServer {
 public:
  base::Result<Json> HandleMCPMessage(const base::Context&, const Json& message) override {
    return Json{{"jsonrpc", "2.0"}, {"id", message.value("id", Json())}, {"result", {{"echo", message["method"]}}}};
  }
};

// GoogleTest builds a new fixture for each test, so script and record are not shared between
// tests.
class ClientFakeClaudeTest : public ::testing::Test {
 protected:
  // Calling it again within one test overwrites the earlier script. The stream closes on return,
  // so the file is complete before a client can start the child.
  ClientOptions withScript(const std::vector<std::string>& steps) {
    std::ofstream out(dir_ + "/script");
    for (const auto& s : steps) out << s << "\n";
    ClientOptions o;
    o.CLIPath = VORLAN_FAKE_CLAUDE;
    o.Env["FAKE_CLAUDE_SCRIPT"] = dir_ + "/script";
    o.Env["FAKE_CLAUDE_RECORD"] = dir_ + "/record";
    return o;
  }

  Json recorded() {
    std::ifstream in(dir_ + "/record");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Json::parse(text);
  }

  // Must stay ahead of dir_: members are initialised in declaration order, and dir_ takes its path
  // from this one.
  vorlan::testing::TempDir tmp_{"fake-claude"};
  const std::string dir_ = tmp_.Str();
};

// The request id is built from the clock and a counter and cannot be written into a script
// beforehand, so this step captures it under a name that a later step inserts.
constexpr const char* kInit =
    R"({"expect":{"type":"control_request","request":{"subtype":"initialize"}},"capture":"init"})";
// Carries the captured id back. With another id the runtime would ignore the answer, and Connect
// would wait out its time limit.
constexpr const char* kInitAnswer =
    R"({"send":"{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"{{init}}\",\"response\":{}}}"})";

TEST_F(ClientFakeClaudeTest, QueryReceiveReconnectAndInProcessServer) {
  // The answer to the MCP message is written on a thread of the runtime and the reconnect request
  // on the test's thread, so either can reach the child first. The expect_set step accepts both
  // orders.
  ClientOptions o = withScript({
      kInit,
      kInitAnswer,
      R"({"expect":{"type":"user","session_id":"default","message":{"role":"user","content":"hello"}}})",
      R"({"send":{"type":"control_request","request_id":"m1","request":{"subtype":"mcp_message","server_name":"agent","message":{"jsonrpc":"2.0","id":3,"method":"tools/list"}}}})",
      R"({"expect_set":[{"match":{"type":"control_response","response":{"request_id":"m1","subtype":"success","response":{"mcp_response":{"id":3,"result":{"echo":"tools/list"}}}}}},)"
      R"({"match":{"type":"control_request","request":{"subtype":"mcp_reconnect","serverName":"agent"}},"capture":"rc"}]})",
      R"({"send":"{\"type\":\"control_response\",\"response\":{\"subtype\":\"error\",\"request_id\":\"{{rc}}\",\"error\":\"no such server\"}}"})",
      R"({"send":{"type":"assistant","message":{"model":"m","content":[{"type":"text","text":"hi"}]}}})",
      R"({"send":{"type":"result","subtype":"success","duration_ms":1,"duration_api_ms":1,"is_error":false,"num_turns":1,"session_id":"s"}})",
  });
  o.MCPServers["agent"] = SDKMCPServerConfig{"", "", std::make_shared<EchoServer>()};
  o.IncludePartialMessages = true;
  auto client = NewClient(o);
  EXPECT_EQ(client->Query(base::Context::Background(), "x").error().Message(), "Not connected. Call Connect() first.");
  auto connected = client->Connect(base::Context::Background());
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  // A repeated Connect succeeds without a second handshake; the script has just one initialize
  // step.
  EXPECT_TRUE(client->Connect(base::Context::Background()).has_value());
  ASSERT_TRUE(client->Query(base::Context::Background(), "hello").has_value());
  auto reconnect = client->ReconnectMCPServer(base::Context::Background(), "agent");
  ASSERT_FALSE(reconnect.has_value());
  // The text is the answer's subtype and its error joined by a colon. The answer arrives although
  // nothing has called Receive yet, because control responses bypass the message queue.
  EXPECT_EQ(reconnect.error().Message(), "error: no such server");
  auto asst = client->Receive(base::Context::Background());
  ASSERT_TRUE(asst.has_value()) << asst.error().Message();
  auto a = std::dynamic_pointer_cast<const AssistantMessage>(*asst);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<const TextBlock>(a->Content.at(0))->Text, "hi");
  auto result = client->Receive(base::Context::Background());
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ((*result)->MessageType(), "result");
  auto end = client->Receive(base::Context::Background());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(kEndOfStream));
  EXPECT_TRUE(client->Close().has_value());
  EXPECT_EQ(client->Receive(base::Context::Background()).error().Message(), "Not connected. Call Connect() first.");

  auto argv = recorded()["argv"].get<std::vector<std::string>>();
  auto at = std::find(argv.begin(), argv.end(), "--mcp-config");
  ASSERT_NE(at, argv.end());
  // The empty Type and Name were filled in with "sdk" and the map key.
  EXPECT_EQ(*(at + 1), R"({"mcpServers":{"agent":{"name":"agent","type":"sdk"}}})");
}

TEST_F(ClientFakeClaudeTest, ConnectFailuresMapToTheLibraryKinds) {
  ClientOptions missing;
  missing.CLIPath = "no-such-claude-program";
  auto a = NewClient(missing)->Connect(base::Context::Background());
  ASSERT_FALSE(a.has_value());
  // A missing program matches both kinds, so a caller that checks only for the wider connection
  // error still catches it.
  EXPECT_TRUE(IsKind(a.error(), ErrorKind::kCLINotFoundError));
  EXPECT_TRUE(IsKind(a.error(), ErrorKind::kCLIConnectionError));

  // The child exits without answering initialize. Connect must then report the process failure and
  // its stderr rather than a timeout.
  ClientOptions failing = withScript({kInit, R"({"stderr":"auth failed"})", R"({"exit":1})"});
  auto b = NewClient(failing)->Connect(base::Context::Background());
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(IsKind(b.error(), ErrorKind::kProcessError)) << b.error().Message();
  EXPECT_EQ(AsSDKFailure(b.error())->Stderr, "auth failed");

  ClientOptions conflict = withScript({});
  conflict.CanUseTool = [](const base::Context&, const std::string&, const Json&,
                           const hooks::ToolPermissionContext&) -> base::Result<hooks::PermissionResult> {
    return hooks::PermissionResult(hooks::PermissionResultDeny{"no", true});
  };
  // A callback claims the permission tool name for itself (prepareTransport sets it to "stdio"),
  // so a name chosen by the caller conflicts with it.
  conflict.PermissionPromptToolName = "mine";
  auto c = NewClient(conflict)->Connect(base::Context::Background());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "can_use_tool callback cannot be used with permission_prompt_tool_name");
  EXPECT_TRUE(NewClient(ClientOptions{})->Close().has_value());
}

TEST(PrepareTransportTest, PermissionToolSdkServersAndEmptyLists) {
  ClientOptions o;
  o.CanUseTool = [](const base::Context&, const std::string&, const Json&,
                    const hooks::ToolPermissionContext&) -> base::Result<hooks::PermissionResult> {
    return hooks::PermissionResult(hooks::PermissionResultAllow{});
  };
  // A list that is present but empty must end up absent, so that no --tools flag is built.
  o.Tools = std::vector<std::string>{};
  o.MCPServers["agent"] = SDKMCPServerConfig{"", "", std::make_shared<EchoServer>()};
  o.MCPServers["named"] = std::make_shared<SDKMCPServerConfig>(SDKMCPServerConfig{"custom", "other", nullptr});
  o.MCPServers["gone"] = std::shared_ptr<SDKMCPServerConfig>();
  o.MCPServers["stdio"] = MCPStdioServerConfig{"", "node", {}, {}};
  auto p = prepareTransport(o);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->options.PermissionPromptToolName, "stdio");
  EXPECT_FALSE(p->options.Tools.has_value());
  // Only "agent" gets a handler: "named" has a null Instance, "gone" is a null reference, and
  // "stdio" is a command configuration with no in-process instance.
  EXPECT_EQ(p->handlers.size(), 1u);
  EXPECT_TRUE(p->handlers.contains("agent"));
  // Of the four entries only "gone" is dropped; "named" keeps its configuration even without an
  // instance.
  ASSERT_EQ(p->options.MCPServers.size(), 3u);
  auto agent = std::get<MCPSDKServerConfig>(p->options.MCPServers.at("agent"));
  EXPECT_EQ(agent.Type, "sdk");
  EXPECT_EQ(agent.Name, "agent");
  auto named = std::get<MCPSDKServerConfig>(p->options.MCPServers.at("named"));
  EXPECT_EQ(named.Type, "custom");
  EXPECT_EQ(named.Name, "other");
  auto args = transport::buildCommandArgs(p->options).value();
  EXPECT_THAT(args, ::testing::Not(::testing::Contains("--tools")));
  EXPECT_THAT(args, ::testing::Contains("--permission-prompt-tool"));
}

}  // namespace
}  // namespace vorlan::claudeagentsdk
