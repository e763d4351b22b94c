/*
 * Turns Options into the three things a process start needs: a program path, an argument vector
 * and NAME=VALUE strings. buildCommandArgs appends flags in a fixed order and calls the small
 * formatting helpers for the values that need encoding. buildEnvMap layers variables in a map
 * where later writes win, and envMapToSlice flattens the result. No process is started here.
 */
#include "claudeagentsdk/transport/command.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

#include "base/child_env.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/look_path.h"
#include "claudeagentsdk/transport/errors.h"

namespace vorlan::claudeagentsdk::transport {

namespace {

// Elements are joined as they are, with no escaping, so a comma inside one reads as a separator.
// {"a","b"} gives "a,b"; an empty list gives "".
std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += v[i];
  }
  return out;
}

base::Json headersObject(const std::map<std::string, std::string>& m) {
  base::Json o = base::Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

// An empty CLIPath counts as unset. A path that is set is returned without a check that it exists;
// only the PATH search can fail here.
base::Result<std::string> resolveCLIPath(const Options& opts) {
  if (opts.CLIPath && !opts.CLIPath->empty()) return *opts.CLIPath;
  auto found = base::LookPath("claude");
  if (!found) return base::Fail(CLINotFoundError("Claude Code not found", "claude"));
  return *found;
}

std::string formatBudget(double v) {
  // Fixed notation can be long: the largest double has 309 digits, and the smallest need over 320
  // places after the point. 512 bytes hold both.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return fmt::format("{}", v);
  // to_chars writes no terminating zero, so res.ptr marks the end. 0.0000001 gives "0.0000001",
  // not "1e-07".
  return std::string(buf, res.ptr);
}

std::string joinSettingSources(const std::vector<std::string>& sources) { return joinComma(sources); }

// A name without a value becomes a bare flag, while an empty value still adds its own empty
// argument. {"debug": none, "x": "1"} gives --debug --x 1.
std::vector<std::string> buildExtraArgs(const std::map<std::string, std::optional<std::string>>& extra) {
  std::vector<std::string> out;
  for (const auto& [name, value] : extra) {  // std::map: byte order
    out.push_back("--" + name);
    if (value) out.push_back(*value);
  }
  return out;
}

// Every mismatch gives nullopt rather than an error, and buildCommandArgs then leaves out
// --json-schema.
std::optional<std::string> extractJSONSchema(const std::map<std::string, base::Json>& format) {
  auto type = format.find("type");
  if (type == format.end() || !type->second.is_string() || type->second.get<std::string>() != "json_schema") {
    return std::nullopt;
  }
  auto schema = format.find("schema");
  if (schema == format.end()) return std::nullopt;
  auto text = base::MarshalGo(schema->second);
  if (!text) return std::nullopt;
  return *text;
}

// Builds {"mcpServers":{name:{...}}}, with the fields chosen by the variant each config holds.
// Empty args, env and headers are left out instead of being written as empty values.
base::Result<std::string> serializeMCPServers(const std::map<std::string, MCPServerConfig>& servers) {
  base::Json all = base::Json::object();
  for (const auto& [name, cfg] : servers) {
    base::Json o = base::Json::object();
    if (const auto* s = std::get_if<MCPStdioServerConfig>(&cfg)) {
      // Only stdio servers get a default type; the other kinds write Type as it stands.
      o["type"] = s->Type.empty() ? "stdio" : s->Type;
      o["command"] = s->Command;
      if (!s->Args.empty()) o["args"] = s->Args;
      if (!s->Env.empty()) o["env"] = headersObject(s->Env);
    } else if (const auto* s = std::get_if<MCPSSEServerConfig>(&cfg)) {
      o["type"] = s->Type;
      o["url"] = s->URL;
      if (!s->Headers.empty()) o["headers"] = headersObject(s->Headers);
    } else if (const auto* s = std::get_if<MCPHTTPServerConfig>(&cfg)) {
      o["type"] = s->Type;
      o["url"] = s->URL;
      if (!s->Headers.empty()) o["headers"] = headersObject(s->Headers);
    } else if (const auto* s = std::get_if<MCPSDKServerConfig>(&cfg)) {
      o["type"] = s->Type;
      o["name"] = s->Name;
    }
    all[name] = std::move(o);
  }
  base::Json doc = base::Json::object();
  doc["mcpServers"] = std::move(all);
  return base::MarshalGo(doc);
}

base::Result<std::vector<std::string>> buildCommandArgs(const Options& o) {
  std::vector<std::string> a = {"--output-format", "stream-json", "--verbose", "--input-format",
                                "stream-json"};
  auto pair = [&a](std::string flag, std::string value) {
    a.push_back(std::move(flag));
    a.push_back(std::move(value));
  };
  // One source wins: the file, then the preset, then the plain prompt.
  if (o.SystemPromptFile) {
    pair("--system-prompt-file", o.SystemPromptFile->Path);
  } else if (o.SystemPromptPreset) {
    // A preset without Append adds no system prompt flag at all.
    if (o.SystemPromptPreset->Append) pair("--append-system-prompt", *o.SystemPromptPreset->Append);
  } else {
    // With nothing set, the flag is still passed with an empty value, which differs from leaving
    // it out.
    pair("--system-prompt", o.SystemPrompt.value_or(""));
  }
  // ToolsPreset hides Tools. An empty preset and "claude_code" both become "default".
  if (o.ToolsPreset) {
    const std::string& p = o.ToolsPreset->Preset;
    pair("--tools", p.empty() || p == "claude_code" ? "default" : p);
  } else if (o.Tools) {
    // A Tools list that is set but empty passes --tools "", whereas an unset one passes no flag.
    pair("--tools", joinComma(*o.Tools));
  }
  if (!o.AllowedTools.empty()) pair("--allowedTools", joinComma(o.AllowedTools));
  if (!o.DisallowedTools.empty()) pair("--disallowedTools", joinComma(o.DisallowedTools));
  if (o.MaxTurns) pair("--max-turns", std::to_string(*o.MaxTurns));
  if (o.MaxBudgetUSD) pair("--max-budget-usd", formatBudget(*o.MaxBudgetUSD));
  if (o.Model) pair("--model", *o.Model);
  if (o.FallbackModel) pair("--fallback-model", *o.FallbackModel);
  if (!o.Betas.empty()) pair("--betas", joinComma(o.Betas));
  if (o.PermissionPromptToolName) pair("--permission-prompt-tool", *o.PermissionPromptToolName);
  if (o.PermissionMode) pair("--permission-mode", *o.PermissionMode);
  if (o.ContinueConversation) a.push_back("--continue");
  if (o.Resume) pair("--resume", *o.Resume);
  if (o.Settings) pair("--settings", *o.Settings);
  // The flag is repeated for each folder, not joined with commas as the tool lists are.
  for (const auto& d : o.AddDirs) pair("--add-dir", d);
  if (!o.MCPServers.empty()) {
    auto text = serializeMCPServers(o.MCPServers);
    if (!text) return base::Fail(text.error());
    pair("--mcp-config", *text);
  }
  if (o.IncludePartialMessages) a.push_back("--include-partial-messages");
  if (o.ForkSession) a.push_back("--fork-session");
  // Passed unconditionally: an empty list gives an empty value, not a missing flag.
  pair("--setting-sources", joinSettingSources(o.SettingSources));
  for (const auto& p : o.Plugins) {
    if (!p.Path.empty()) pair("--plugin-dir", p.Path);
  }
  for (auto& e : buildExtraArgs(o.ExtraArgs)) a.push_back(std::move(e));
  // Thinking, when its type is one of the three below, decides over MaxThinkingTokens; another
  // type leaves that value in place. With MaxThinkingTokens 8000, "adaptive" keeps 8000 and
  // "disabled" gives 0; with it unset, "adaptive" gives 32000.
  std::optional<int64_t> thinking = o.MaxThinkingTokens;
  if (o.Thinking) {
    const std::string& t = o.Thinking->Type;
    if (t == "enabled") {
      thinking = o.Thinking->BudgetTokens;
    } else if (t == "adaptive") {
      thinking = o.MaxThinkingTokens.value_or(32000);
    } else if (t == "disabled") {
      thinking = 0;
    }
  }
  // Tests whether a value is present, not whether it is nonzero, so "disabled" does pass 0.
  if (thinking) pair("--max-thinking-tokens", std::to_string(*thinking));
  if (o.Effort) pair("--effort", *o.Effort);
  if (auto schema = extractJSONSchema(o.OutputFormat)) pair("--json-schema", *schema);
  return a;
}

// The order of the writes is the precedence. When base_env names a variable twice, the later entry
// wins.
std::map<std::string, std::string> buildEnvMap(const Options& opts,
                                               const std::vector<std::string>& base_env) {
  std::map<std::string, std::string> env;
  for (const auto& entry : base_env) {
    // Splits at the first '=' only, so "A=b=c" gives A the value "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      // An entry without '=' is kept with an empty value and later comes out as "NAME=".
      env[entry] = "";
    } else {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  env["CLAUDE_CODE_ENTRYPOINT"] = kEntrypoint;
  if (opts.EnableFileCheckpointing) env["CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING"] = "true";
  // Keeps PWD in step with the requested working folder instead of the parent's.
  if (opts.Cwd) env["PWD"] = *opts.Cwd;
  // Last, so the caller can replace even the entrypoint and PWD set above.
  for (const auto& [k, v] : opts.Env) env[k] = v;
  return env;
}

std::map<std::string, std::string> buildEnvMap(const Options& opts) {
  return buildEnvMap(opts, base::ChildEnvironment());
}

// The map gives both the sorted order and one entry for each name.
std::vector<std::string> envMapToSlice(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace vorlan::claudeagentsdk::transport
