/*
 * Checks how the MCP server list is read, normalised and saved, mostly by passing files through
 * Config and comparing what lands on disk or in memory. The tables pair an input text with its
 * expected outcome, and each case runs with its own Config. Loading the user's file and loading
 * from a given path are tested apart because they accept different forms. Further tests cover file
 * modes, an empty HOME and the state left behind by a failed load.
 */
#include "config/mcp.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/test_fixture.h"
#include "testing/command.h"

namespace vorlan::config {
namespace {

using testfixture::ModeOf;
using testfixture::PutFile;
using testfixture::ReadDisk;
using testfixture::TempHome;

// Loads mcp.json through Config::Load and writes it back.
std::string LoadAndSave(const TempHome& home, std::string_view mcp_json) {
  // Overwrites the file that the save below writes again, so the text returned at the end shows
  // what loading and saving changed.
  PutFile(home.MCPFile(), mcp_json);
  auto cfg = NewConfig();
  auto r = cfg->Load();
  // The error text is read only on failure, since a successful result holds none.
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  EXPECT_TRUE(cfg->SaveMCPServers());
  return ReadDisk(home.MCPFile());
}

TEST(MCPServers, FormsLoadAndSaveNormalized) {
  struct Case {
    const char* name;
    const char* file;
    const char* want;  // compact, in the order jq reads the saved file
  };
  // Each row isolates one rule, and several differ from a neighbour in a single detail, such as
  // the address standing before or after the bridge. In the header row only "B" survives: the
  // others lack a name, a value or a recognised flag, and "later" replaces "c:d".
  const Case cases[] = {
      {"written form, empty", R"({"mcpServers": {}})", R"({"mcpServers":{}})"},
      {"bare object, empty", "{}", R"({"mcpServers":{}})"},
      {"null servers: a server of that name", R"({"mcpServers": null})",
       R"({"mcpServers":{"mcpServers":{}}})"},
      {"address string", R"({"mcpServers": {"s": " HTTPS://X "}})",
       R"({"mcpServers":{"s":{"transport":"http","url":" HTTPS://X "}}})"},
      {"address string, bare", R"({"s": "http://127.0.0.1:9/mcp"})",
       R"({"mcpServers":{"s":{"transport":"http","url":"http://127.0.0.1:9/mcp"}}})"},
      {"bridge command",
       R"({"mcpServers": {"r": {"command": " NPX ", "disabled": true,
           "args": ["-y", "mcp-remote", " https://r.example/mcp ", "--header", "Authorization: Bearer t"],
           "env": {"K": "v"}, "headers": {"Old": "x"}, "oauth": {"client_id": "c", "scopes": ["a"]}}}})",
       R"({"mcpServers":{"r":{"transport":"http","disabled":true,"url":"https://r.example/mcp",)"
       R"("headers":{"Authorization":"Bearer t"},"oauth":{"client_id":"c","scopes":["a"]}}}})"},
      {"bridge under a scope, bunx, transport command",
       R"({"r": {"transport": "Command", "command": "bunx", "args": ["@x/mcp-remote", "http://h"]}})",
       R"({"mcpServers":{"r":{"transport":"http","url":"http://h"}}})"},
      {"plain command keeps everything",
       R"({"r": {"command": "node", "args": ["-y", "mcp-remote", "https://r.example/mcp"], "env": {"K": "v"}}})",
       R"({"mcpServers":{"r":{"transport":"stdio","command":"node",)"
       R"("args":["-y","mcp-remote","https://r.example/mcp"],"env":{"K":"v"}}}})"},
      {"address before the bridge",
       R"({"r": {"command": "npx", "args": ["https://r.example", "mcp-remote"]}})",
       R"({"mcpServers":{"r":{"transport":"stdio","command":"npx","args":["https://r.example","mcp-remote"]}}})"},
      {"versioned bridge is no bridge",
       R"({"r": {"command": "npx", "args": ["mcp-remote@1.2", "https://r.example"]}})",
       R"({"mcpServers":{"r":{"transport":"stdio","command":"npx","args":["mcp-remote@1.2","https://r.example"]}}})"},
      {"bridge without an address",
       R"({"r": {"command": "pnpx", "args": ["mcp-remote", "--header", "A: b"]}})",
       R"({"mcpServers":{"r":{"transport":"stdio","command":"pnpx","args":["mcp-remote","--header","A: b"]}}})"},
      {"header arguments",
       R"({"r": {"command": "npx", "args": ["mcp-remote", "https://h", "--header", ":starts", "--header",
           "Blank:  ", "--HEADER", "C: d", " -H ", " B : c:d ", "-H", "B: later", "-H"]}})",
       R"({"mcpServers":{"r":{"transport":"http","url":"https://h","headers":{"B":"later"}}}})"},
      {"sse with an address", R"({"r": {"transport": "SSE", "url": "https://h"}})",
       R"({"mcpServers":{"r":{"transport":"http","url":"https://h"}}})"},
      {"streamable without an address",
       R"({"r": {"transport": "streamable-http", "command": "x"}})",
       R"({"mcpServers":{"r":{"transport":"stdio","command":"x"}}})"},
      {"unknown transports stay as written",
       R"({"a": {"transport": "WebSocket", "url": "https://h"}, "b": {"transport": " Stdio ", "command": "x"}})",
       R"({"mcpServers":{"a":{"transport":"WebSocket","url":"https://h"},)"
       R"("b":{"transport":" Stdio ","command":"x"}}})"},
      {"nothing to infer from", R"({"r": {"transport": "http", "disabled": false}})",
       R"({"mcpServers":{"r":{"transport":"http"}}})"},
      {"names in byte order", R"({"b": {"command": "x"}, "B": {"command": "y"}, "a": null})",
       R"({"mcpServers":{"B":{"transport":"stdio","command":"y"},"a":{},)"
       R"("b":{"transport":"stdio","command":"x"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row keeps one case's saved file from reaching the next.
    TempHome home;
    const std::string saved = LoadAndSave(home, c.file);
    EXPECT_NE(saved.back(), '\n');
    // jq -c removes the layout but keeps the order of keys, so the comparison covers order as well
    // as content. It ends its output with a line feed, hence the one added to the expected text.
    auto jq = vorlan::testing::RunArgv({"jq", "-c", ".", home.MCPFile()});
    EXPECT_TRUE(jq.ok()) << saved;
    EXPECT_EQ(jq.out, std::string(c.want) + "\n") << saved;
    // The list can hold client secrets and authorization headers, so only the owner may read the
    // file.
    EXPECT_EQ(ModeOf(home.MCPFile()), 0600);
  }
}

// Compares exact bytes, which the jq comparison cannot do: two-space indentation, an empty object
// on one line, and one array item per line.
TEST(MCPServers, SavedLayout) {
  TempHome home;
  EXPECT_EQ(LoadAndSave(home, "{}"), "{\n  \"mcpServers\": {}\n}");
  // The input puts "url" before "args" and the output reverses them, because the writer's order
  // counts and not the file's.
  EXPECT_EQ(LoadAndSave(home, R"({"s": {"url": "https://h", "args": ["a"]}})"),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"s\": {\n"
            "      \"transport\": \"http\",\n"
            "      \"args\": [\n"
            "        \"a\"\n"
            "      ],\n"
            "      \"url\": \"https://h\"\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(MCPServers, SaveWithoutServersAndModes) {
  TempHome home;
  Config none;
  // Without properties there is no list at all, yet saving still writes a complete file with an
  // empty "mcpServers" object.
  none.Properties.reset();
  ASSERT_TRUE(none.SaveMCPServers());
  EXPECT_EQ(ReadDisk(home.MCPFile()), "{\n  \"mcpServers\": {}\n}");
  EXPECT_EQ(ModeOf(home.VorlanDir()), 0755);
  EXPECT_EQ(ModeOf(home.MCPFile()), 0600);

  ::chmod(home.MCPFile().c_str(), 0644);
  // The file was loosened to 0644 just above, so the mode checked after saving shows that an
  // existing file is tightened too, not only a new one.
  Config c;
  c.Properties->MCP.Servers = MCPServerMap{{"s", MCPServerConfig{.Command = "x"}}};
  ASSERT_TRUE(c.SaveMCPServers());
  EXPECT_EQ(ModeOf(home.MCPFile()), 0600);
  // No "transport" appears although the command would imply "stdio": saving writes the fields as
  // held in memory, and inference belongs to reading.
  EXPECT_EQ(testfixture::Jq(home.MCPFile()),
            base::Json::parse(R"({"mcpServers": {"s": {"command": "x"}}})"));
}

TEST(MCPServers, MissingFileKeepsTheMapAndBadFilesFailLoad) {
  TempHome home;
  auto cfg = NewConfig();
  ASSERT_TRUE(cfg->Load());
  // A missing file is no error, and the list stays unset rather than becoming an empty map.
  EXPECT_FALSE(cfg->Properties->MCP.Servers.has_value());

  PutFile(home.MCPFile(), R"({"mcpServers": {"a": {"command": "x"}}})");
  ASSERT_TRUE(cfg->Load());
  // A copy, not a reference, because it is compared with the same member after further loads.
  const MCPServerMap before = *cfg->Properties->MCP.Servers;
  ASSERT_EQ(before.size(), 1u);

  const char* bad[] = {
      R"({"mcpServers": {"a": "not an address"}})",
      R"({"a": "ftp://x"})",
      R"({"mcpServers": {"a": {"args": "x"}}})",
      R"({"mcpServers": {"a": {"disabled": "yes"}}})",
      R"({"mcpServers": {"a": {"env": {"K": 1}}}})",
      R"({"mcpServers": 5})",
      "[1]",
      "{broken",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    PutFile(home.ConfigFile(), "[config]\ntheme = \"applied\"\n");
    PutFile(home.MCPFile(), text);
    PutFile(home.AuthFile(), R"({"token": "t"})");
    // Shows how far a failing load gets: the theme from the config file is in place, while the
    // token from the auth file is still empty.
    auto fresh = NewConfig();
    EXPECT_FALSE(fresh->Load());
    EXPECT_EQ(fresh->Properties->Config.Theme, "applied");
    EXPECT_EQ(fresh->Properties->Auth.Token, "");
    EXPECT_FALSE(fresh->Properties->MCP.Servers.has_value());

    // The older object already holds a list, and a failed load must leave it whole rather than
    // cleared or half replaced.
    EXPECT_FALSE(cfg->Load());
    EXPECT_EQ(*cfg->Properties->MCP.Servers, before);
  }
}

TEST(MCPServers, UnknownHomeSkipsTheFile) {
  TempHome home;
  ::setenv("VORLAN_CONFIG_FILE", (home / "c/config.toml").c_str(), 1);
  ::setenv("HOME", "", 1);
  // An empty HOME counts like an unset one and yields no path, which the load and save below must
  // accept.
  EXPECT_EQ(mcpJSONPath(), "");
  auto cfg = NewConfig();
  ASSERT_TRUE(cfg->Load());
  EXPECT_FALSE(cfg->Properties->MCP.Servers.has_value());
  cfg->Properties->MCP.Servers = MCPServerMap{{"s", {}}};
  // Saving reports success even with a server in memory, although there is no path to write to.
  ASSERT_TRUE(cfg->SaveMCPServers());
}

TEST(MCPServers, LoadFromPath) {
  TempHome home;
  Config c;
  // A path named by the caller must exist, unlike the user's own file, whose absence Load accepts.
  EXPECT_FALSE(c.LoadMCPFromPath(home / "missing.json"));

  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> names;
  };
  // A bare address string is refused here, although the user's own file accepts it. Null entries
  // are accepted in both.
  const Case cases[] = {
      {R"({"mcpServers": {"a": {"url": "https://h", "transport": "sse"}}})", true, {"a"}},
      {R"({"a": {"command": "x"}, "b": null})", true, {"a", "b"}},
      {R"({"a": "https://h"})", false, {}},
      // The written form fails on the string; read as a bare object, its one
      // entry is an object whose keys mean nothing.
      {R"({"mcpServers": {"a": "https://h"}})", true, {"mcpServers"}},
      {"[]", false, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    const std::string path = home / "other.json";
    PutFile(path, tc.text);
    Config cfg;
    auto r = cfg.LoadMCPFromPath(path);
    // Must stop the test on a mismatch, since the code below dereferences the list whenever
    // success was expected.
    ASSERT_EQ(r.has_value(), tc.ok);
    if (!tc.ok) {
      EXPECT_FALSE(cfg.Properties->MCP.Servers.has_value());
      continue;
    }
    std::vector<std::string> names;
    for (const auto& [name, s] : *cfg.Properties->MCP.Servers) names.push_back(name);
    EXPECT_EQ(names, tc.names);
  }
  Config cfg;
  // Entries loaded by path are normalised as well: "SSE" with an address becomes "http", while the
  // blanks around the URL stay.
  PutFile(home / "o.json", R"({"a": {"url": " https://h ", "transport": "SSE"}})");
  ASSERT_TRUE(cfg.LoadMCPFromPath(home / "o.json"));
  EXPECT_EQ(cfg.Properties->MCP.Servers->at("a"),
            (MCPServerConfig{.Transport = "http", .URL = " https://h "}));
}

TEST(MCPServers, NormalizeAndURLTest) {
  EXPECT_TRUE(isURLish("  HTTP://x"));
  // Only the prefix is tested, so an address with no host passes.
  EXPECT_TRUE(isURLish("https://"));
  EXPECT_FALSE(isURLish("ws://x"));
  EXPECT_FALSE(isURLish("x https://"));

  // Two addresses follow the marker, and the first is taken.
  MCPServerConfig s{.Command = "npx", .Args = {"mcp-remote", "https://a", "https://b"}};
  EXPECT_EQ(NormalizeMCPServerConfig(s).URL, "https://a");
  // A command of blanks counts as no command, so nothing is inferred and the transport stays
  // empty.
  EXPECT_EQ(NormalizeMCPServerConfig(MCPServerConfig{.Transport = "", .Command = "  "}).Transport,
            "");
}

}  // namespace
}  // namespace vorlan::config
