// The options of one Claude Code session as the transport reads them. An
// optional field can be absent, which differs from present-and-empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"

namespace vorlan::claudeagentsdk::transport {

struct ToolsPreset {
  std::string Type;
  std::string Preset;
};

struct SystemPromptPreset {
  std::string Type;
  std::string Preset;
  // When set, it becomes --append-system-prompt; when absent, the preset leads to no prompt flag.
  std::optional<std::string> Append;
};

struct SystemPromptFile {
  std::string Type;
  std::string Path;
};

struct SDKPluginConfig {
  std::string Type;
  std::string Path;
};

struct ThinkingConfig {
  std::string Type;  // "enabled", "adaptive", "disabled"
  // When absent, "adaptive" uses 32000 and "enabled" writes no token flag. "disabled" ignores it
  // and writes 0.
  std::optional<int64_t> BudgetTokens;
};

struct MCPStdioServerConfig {
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
};

struct MCPSSEServerConfig {
  std::string Type;
  std::string URL;
  std::map<std::string, std::string> Headers;
};

struct MCPHTTPServerConfig {
  std::string Type;
  std::string URL;
  std::map<std::string, std::string> Headers;
};

// A server inside the calling process, reached through the control
// protocol's MCP messages.
struct MCPSDKServerConfig {
  std::string Type;
  // Written into the --mcp-config JSON beside the type, as in {"name":"agent","type":"sdk"}.
  std::string Name;
};

using MCPServerConfig =
    std::variant<MCPStdioServerConfig, MCPSSEServerConfig, MCPHTTPServerConfig, MCPSDKServerConfig>;

struct Options {
  std::optional<std::vector<std::string>> Tools;
  // Wins over Tools when both are set. The namespace qualifier is needed because the member has
  // the same name as its type.
  std::optional<transport::ToolsPreset> ToolsPreset;
  std::vector<std::string> AllowedTools;
  std::optional<std::string> SystemPrompt;
  std::optional<transport::SystemPromptPreset> SystemPromptPreset;
  // Wins over SystemPromptPreset when both are set.
  std::optional<transport::SystemPromptFile> SystemPromptFile;
  // The key is the server's name under "mcpServers"; the map's order makes the JSON come out
  // sorted.
  std::map<std::string, MCPServerConfig> MCPServers;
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
  // Must name an existing directory, or Connect fails before starting anything. It also sets PWD
  // in the child's environment.
  std::optional<std::string> Cwd;
  std::optional<std::string> CLIPath;
  std::optional<std::string> Settings;
  std::vector<std::string> AddDirs;
  // Applied last, so an entry here replaces both inherited variables and those the library sets.
  std::map<std::string, std::string> Env;
  // Keys are given without the leading dashes; an absent value makes a bare flag.
  std::map<std::string, std::optional<std::string>> ExtraArgs;
  std::optional<int64_t> MaxBufferSize;
  bool IncludePartialMessages = false;
  std::vector<std::string> SettingSources;
  std::vector<SDKPluginConfig> Plugins;
  // Ignored once Thinking is set, even if that has no budget.
  std::optional<int64_t> MaxThinkingTokens;
  std::optional<ThinkingConfig> Thinking;
  std::optional<std::string> Effort;
  // With a "type" of "json_schema", the "schema" entry alone is what --json-schema receives.
  std::map<std::string, base::Json> OutputFormat;
  bool EnableFileCheckpointing = false;
};

}  // namespace vorlan::claudeagentsdk::transport
