/*
 * Checks the text the transport builds for its child: the argument list, the MCP server JSON, the
 * environment, the program path and the failure messages. Argument cases go into one table that
 * pairs Options with the full expected list, and a loop at the end runs them, so order and absent
 * flags are checked as well as values. The other tests call the functions directly and compare
 * whole strings or lists.
 */
#include "claudeagentsdk/transport/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "claudeagentsdk/transport/errors.h"

namespace vorlan::claudeagentsdk::transport {
namespace {

using Args = std::vector<std::string>;

// Puts the five leading arguments before the tail, so a case spells out only what follows them.
Args prefix(Args tail) {
  Args a = {"--output-format", "stream-json", "--verbose", "--input-format", "stream-json"};
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

TEST(BuildCommandArgsTest, Table) {
  struct Case {
    const char* name;
    Options opts;
    Args want;
  };
  std::vector<Case> cases;
  {
    Options o;
    o.SystemPrompt = "be brief";
    o.MaxTurns = 7;
    o.Model = "sonnet";
    o.PermissionMode = "bypassPermissions";
    o.MCPServers["agent"] = MCPSDKServerConfig{"sdk", "agent"};
    o.IncludePartialMessages = true;
    o.SettingSources = {"user", "project", "local"};
    cases.push_back({"worked example", o,
                     prefix({"--system-prompt", "be brief", "--max-turns", "7", "--model", "sonnet",
                             "--permission-mode", "bypassPermissions", "--mcp-config",
                             R"({"mcpServers":{"agent":{"name":"agent","type":"sdk"}}})",
                             "--include-partial-messages", "--setting-sources", "user,project,local"})});
  }
  // Options left at their defaults still yield --system-prompt and --setting-sources, which is why
  // many cases below carry them too.
  cases.push_back({"nothing set", Options{}, prefix({"--system-prompt", "", "--setting-sources", ""})});
  // Two preset names give the same "--tools default", so the name does not reach the argument. The
  // preset also wins over the Tools list set beside it: "Read" does not appear.
  for (const char* preset : {"claude_code", ""}) {
    Options o;
    o.ToolsPreset = ToolsPreset{"preset", preset};
    o.Tools = Args{"Read"};
    cases.push_back({"tools preset", o,
                     prefix({"--system-prompt", "", "--tools", "default", "--setting-sources", ""})});
  }
  {
    Options o;
    // A list that is present but has no entries still writes --tools, whereas the unset Tools of
    // the "nothing set" case writes no flag.
    o.Tools = Args{};
    cases.push_back({"empty tools", o, prefix({"--system-prompt", "", "--tools", "", "--setting-sources", ""})});
  }
  // Budgets are printed as plain decimals with no needless digits: 10 gets no ".0", 0.1 no
  // rounding tail, and 1e21 is written out in full instead of with an exponent.
  for (auto [v, text] : std::vector<std::pair<double, const char*>>{
           {0.5, "0.5"}, {10, "10"}, {2.25, "2.25"}, {1e21, "1000000000000000000000"}, {0.1, "0.1"}}) {
    Options o;
    o.MaxBudgetUSD = v;
    cases.push_back({"budget", o,
                     prefix({"--system-prompt", "", "--max-budget-usd", text, "--setting-sources", ""})});
  }
  {
    Options o;
    o.ExtraArgs["z"] = "1";
    // An absent value makes a bare flag, so "a" gives "--a" alone while "z" gives "--z" and "1".
    // "a" comes first although it was set second, because the map orders its keys.
    o.ExtraArgs["a"] = std::nullopt;
    cases.push_back({"extra args sorted", o,
                     prefix({"--system-prompt", "", "--setting-sources", "", "--a", "--z", "1"})});
  }
  {
    Options o;
    // Adaptive thinking without a budget of its own falls back to 32000.
    o.Thinking = ThinkingConfig{"adaptive", std::nullopt};
    cases.push_back({"adaptive", o,
                     prefix({"--system-prompt", "", "--setting-sources", "", "--max-thinking-tokens", "32000"})});
    // "disabled" gives 0, beating both its own budget of 5 and the MaxThinkingTokens of 9.
    o.Thinking = ThinkingConfig{"disabled", 5};
    o.MaxThinkingTokens = 9;
    cases.push_back({"disabled", o,
                     prefix({"--system-prompt", "", "--setting-sources", "", "--max-thinking-tokens", "0"})});
    // MaxThinkingTokens is still 9 from the case above, yet no flag comes out: a Thinking value
    // that is set replaces that field even when it has no budget.
    o.Thinking = ThinkingConfig{"enabled", std::nullopt};
    cases.push_back({"enabled without budget", o, prefix({"--system-prompt", "", "--setting-sources", ""})});
  }
  {
    Options o;
    o.SystemPromptFile = SystemPromptFile{"file", "/p"};
    o.SystemPromptPreset = SystemPromptPreset{"preset", "claude_code", "more"};
    cases.push_back({"prompt file wins", o,
                     prefix({"--system-prompt-file", "/p", "--setting-sources", ""})});
    // The cases share one Options and each push_back copies it, so this reset leaves the case
    // above intact. With the file gone, the preset decides.
    o.SystemPromptFile.reset();
    cases.push_back({"preset append", o,
                     prefix({"--append-system-prompt", "more", "--setting-sources", ""})});
    // A preset with nothing to append writes no prompt flag at all, unlike an unset prompt.
    o.SystemPromptPreset->Append.reset();
    cases.push_back({"preset without append", o, prefix({"--setting-sources", ""})});
  }
  {
    Options o;
    o.OutputFormat["type"] = "json_schema";
    o.OutputFormat["schema"] = base::Json{{"type", "object"}};
    o.Plugins = {SDKPluginConfig{"local", ""}, SDKPluginConfig{"local", "/plug"}};
    // The flag is repeated for each directory instead of joining them, as the setting sources are
    // joined with commas.
    o.AddDirs = {"/a", "/b"};
    o.Effort = "high";
    cases.push_back({"dirs plugins effort schema", o,
                     prefix({"--system-prompt", "", "--add-dir", "/a", "--add-dir", "/b",
                             "--setting-sources", "", "--plugin-dir", "/plug", "--effort", "high",
                             "--json-schema", R"({"type":"object"})"})});
  }
  for (const auto& c : cases) {
    auto got = buildCommandArgs(c.opts);
    // A failed build must stop here because the next line dereferences the result; a mere mismatch
    // lets the other cases run.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The servers go in as s, e, h and come out as e, h, s, with the keys inside each object sorted
// too. The SSE server's Headers map has no entries, so its object has no "headers" key.
TEST(SerializeMCPServersTest, FourKindsSortedAndStdioTypeDefaulted) {
  std::map<std::string, MCPServerConfig> servers;
  servers["s"] = MCPStdioServerConfig{"", "node", {"x.js"}, {{"K", "V"}}};
  servers["e"] = MCPSSEServerConfig{"sse", "http://h/e", {}};
  servers["h"] = MCPHTTPServerConfig{"", "http://h/h", {{"A", "b"}}};
  auto got = serializeMCPServers(servers);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            R"({"mcpServers":{"e":{"type":"sse","url":"http://h/e"},)"
            R"("h":{"headers":{"A":"b"},"type":"","url":"http://h/h"},)"
            R"("s":{"args":["x.js"],"command":"node","env":{"K":"V"},"type":"stdio"}}})");
}

TEST(BuildEnvMapTest, LibraryVariablesThenEnvLastSortedByName) {
  Options o;
  o.Cwd = "/work/x";
  o.EnableFileCheckpointing = true;
  o.Env["CLAUDE_CODE_ENTRYPOINT"] = "mine";
  o.Env["B"] = "2";
  // Later settings win: B goes from 0 to 1 in the base list and then to 2 from Env. Cwd replaces
  // the inherited PWD, and Env overrides even the entry point name the library sets.
  auto env = envMapToSlice(buildEnvMap(o, {"Z=1", "B=0", "NOEQ", "PWD=/old", "B=1"}));
  EXPECT_EQ(env, (Args{"B=2", "CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING=true", "CLAUDE_CODE_ENTRYPOINT=mine",
                       "NOEQ=", "PWD=/work/x", "Z=1"}));
  auto plain = buildEnvMap(Options{}, {});
  EXPECT_EQ(plain.at("CLAUDE_CODE_ENTRYPOINT"), "sdk-cpp");
}

TEST(ResolveCLIPathTest, ExplicitPathUnchangedEmptyMeansLookUp) {
  Options o;
  o.CLIPath = "relative/claude";
  EXPECT_EQ(resolveCLIPath(o).value(), "relative/claude");
  const char* old = ::getenv("PATH");
  // Copied into a string because the setenv call below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-dir", 1);
  o.CLIPath = "";
  // The result is kept and PATH restored before the first ASSERT, since a failing ASSERT returns
  // at once and would leave the changed PATH to later tests.
  auto got = resolveCLIPath(o);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(got.has_value());
  const Failure* f = AsFailure(got.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Kind, FailureKind::kCLINotFound);
  EXPECT_EQ(got.error().Message(), "Claude Code not found: claude");
}

TEST(FailureTextTest, Kinds) {
  EXPECT_EQ(ProcessError("Claude Code process exited with error", 2, "boom").Message(),
            "Claude Code process exited with error (exit code: 2)\nError output: boom");
  EXPECT_EQ(ProcessError("m", std::nullopt, "").Message(), "m");
  // Of the 300 letters, 100 are kept. The next check shows that the dots follow even a line short
  // enough to be printed whole.
  auto dec = CLIJSONDecodeError(std::string(300, 'q'), base::Error("bad"));
  EXPECT_EQ(dec.Message(), "Failed to decode JSON: " + std::string(100, 'q') + "...");
  EXPECT_EQ(CLIJSONDecodeError("{x", base::Error("bad")).Message(), "Failed to decode JSON: {x...");
  base::Error original("cause");
  EXPECT_TRUE(CLIJSONDecodeError("{", original).Is(original));
  EXPECT_EQ(CLINotFoundError("Claude Code not found", "").Message(), "Claude Code not found");
}

}  // namespace
}  // namespace vorlan::claudeagentsdk::transport
