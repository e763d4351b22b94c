// What the child is started with: the program, its argument vector and its
// whole environment, built from the options alone.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "claudeagentsdk/transport/options.h"

namespace vorlan::claudeagentsdk::transport {

// The library's value of CLAUDE_CODE_ENTRYPOINT.
inline constexpr const char* kEntrypoint = "sdk-cpp";

// The program to start: CLIPath when set, else "claude" found on PATH.
base::Result<std::string> resolveCLIPath(const Options& opts);
base::Result<std::vector<std::string>> buildCommandArgs(const Options& opts);
// The child's environment: this process's environment without the account
// credentials (base::ChildEnvironment), then the library's variables, then
// Env over everything.
std::map<std::string, std::string> buildEnvMap(const Options& opts,
                                               const std::vector<std::string>& base_env);
std::map<std::string, std::string> buildEnvMap(const Options& opts);
// NAME=VALUE, sorted by name in byte order.
std::vector<std::string> envMapToSlice(const std::map<std::string, std::string>& env);
base::Result<std::string> serializeMCPServers(const std::map<std::string, MCPServerConfig>& servers);
std::string joinSettingSources(const std::vector<std::string>& sources);
std::vector<std::string> buildExtraArgs(const std::map<std::string, std::optional<std::string>>& extra);
// The compact JSON of OutputFormat's schema when its type is "json_schema".
std::optional<std::string> extractJSONSchema(const std::map<std::string, base::Json>& format);
// The shortest decimal that reads back to v, never in exponent form.
std::string formatBudget(double v);

}  // namespace vorlan::claudeagentsdk::transport
