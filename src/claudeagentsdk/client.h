// The coding-agent client: starts the Claude Code command-line agent through
// the subprocess transport, speaks the control protocol through a runtime,
// sends user messages and decodes what the agent writes. The message and
// content-block model is messages.h (decoders in decode.cc), the failure
// kinds errors.h.
//
// Connect and Close hold the client's lock exclusively (Connect for the
// whole handshake); Send, Receive and ReconnectMCPServer take it only to
// fetch the runtime and may run on different tasks at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "claudeagentsdk/control/runtime.h"
#include "claudeagentsdk/errors.h"
#include "claudeagentsdk/hooks/hooks.h"
#include "claudeagentsdk/messages.h"
#include "claudeagentsdk/transport/options.h"

namespace vorlan::claudeagentsdk {

using transport::MCPHTTPServerConfig;
using transport::MCPSDKServerConfig;
using transport::MCPSSEServerConfig;
using transport::MCPStdioServerConfig;
using transport::SDKPluginConfig;
using transport::SystemPromptFile;
using transport::SystemPromptPreset;
using transport::ThinkingConfig;
using transport::ToolsPreset;

// A server that lives in this process.
class SDKMCPServer {
 public:
  virtual ~SDKMCPServer() = default;
  virtual base::Result<base::Json> HandleMCPMessage(const base::Context& ctx, const base::Json& message) = 0;
};

struct SDKMCPServerConfig {
  std::string Type;
  std::string Name;
  std::shared_ptr<SDKMCPServer> Instance;  // never serialised
};

// Held by value or by reference; a null reference drops the entry.
using ClientMCPServerConfig =
    std::variant<MCPStdioServerConfig, MCPSSEServerConfig, MCPHTTPServerConfig, MCPSDKServerConfig,
                 SDKMCPServerConfig, std::shared_ptr<SDKMCPServerConfig>>;

// The agent options; each field becomes the transport field of the same
// name (empty lists and tables become absent).
struct ClaudeAgentOptions {
  std::optional<std::vector<std::string>> Tools;
  std::optional<transport::ToolsPreset> ToolsPreset;
  std::vector<std::string> AllowedTools;
  std::optional<std::string> SystemPrompt;
  std::optional<transport::SystemPromptPreset> SystemPromptPreset;
  std::optional<transport::SystemPromptFile> SystemPromptFile;
  std::map<std::string, ClientMCPServerConfig> MCPServers;
  std::optional<std::string> PermissionMode;
  bool ContinueConversation = false;
  std::optional<std::string> Resume;
  bool ForkSession = false;
  std::optional<int64_t> MaxTurns;
  std::optional<double> MaxBudgetUSD;
  std::vector<std::string> DisallowedTools;
  std::optional<std::string> Model;
  std::optional<std::string> FallbackModel;
  std::vector<std::string> Betas;
  std::optional<std::string> PermissionPromptToolName;
  std::optional<std::string> Cwd;
  std::optional<std::string> CLIPath;
  std::optional<std::string> Settings;
  std::vector<std::string> AddDirs;
  std::map<std::string, std::string> Env;
  std::map<std::string, std::optional<std::string>> ExtraArgs;
  std::optional<int64_t> MaxBufferSize;
  bool IncludePartialMessages = false;
  std::vector<std::string> SettingSources;
  std::vector<SDKPluginConfig> Plugins;
  std::optional<int64_t> MaxThinkingTokens;
  std::optional<ThinkingConfig> Thinking;
  std::optional<std::string> Effort;
  std::map<std::string, base::Json> OutputFormat;
  bool EnableFileCheckpointing = false;
};

struct ClientOptions : ClaudeAgentOptions {
  hooks::PermissionHandler CanUseTool;
  std::map<hooks::Event, std::vector<hooks::HookMatcher>> Hooks;
  base::Duration InitializeTimeout{0};
};

transport::Options toInternalTransportOptions(const ClaudeAgentOptions& opts);

struct PreparedTransport {
  std::map<std::string, control::MCPHandler> handlers;
  transport::Options options;
};
base::Result<PreparedTransport> prepareTransport(const ClientOptions& opts);

// The end of the stream, as Receive reports it.
extern const base::Error kEndOfStream;

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<void> Connect(const base::Context& ctx);
  base::Result<void> Query(const base::Context& ctx, const std::string& prompt);
  base::Result<void> Send(const base::Context& ctx, const std::string& session_id, const UserContent& content,
                          const std::optional<std::string>& parent_tool_use_id = std::nullopt,
                          const std::optional<base::Json>& tool_use_result = std::nullopt);
  // The next message; fails with kEndOfStream after the last one.
  base::Result<MessagePtr> Receive(const base::Context& ctx);
  base::Result<void> ReconnectMCPServer(const base::Context& ctx, const std::string& server_name);
  base::Result<void> Close();

 private:
  base::Result<std::shared_ptr<control::Runtime>> getRuntime() const;
  base::Result<std::optional<base::Json>> sendControl(const base::Context& ctx, const base::Json& request);

  const ClientOptions options_;
  mutable std::shared_mutex mu_;  // guards runtime_
  std::shared_ptr<control::Runtime> runtime_;
};

std::unique_ptr<Client> NewClient(ClientOptions options);

}  // namespace vorlan::claudeagentsdk
