/*
 * Checks the settings codec by decoding literal TOML and by comparing encoded text byte for byte.
 * Decoding is covered for a full file, for errors of syntax and type, for extreme nesting and for
 * scope tables. The encoding test then feeds its own output back through the decoder, so it
 * depends on both halves agreeing. No file is read: the paths passed in serve only as error
 * prefixes and as the recorded source folder.
 */
#include <gtest/gtest.h>

#include "repoconfig/repoconfig.h"
#include "repoconfig/test_fixture.h"

namespace vorlan::repoconfig {
namespace {

// Gives each known key a value different from its default, so a field the decoder forgot would
// show up. The future table is unknown to the decoder and proves that such keys do not fail the
// load.
TEST(Decode, ReadsEveryField) {
  auto p = DecodeFile(R"(is_topmost_config = true
future = { a = 1 }
[agent]
model = "m"
extra_context = "ctx.md"
extraContext = "legacy.md"
[[hooks.on_save]]
matcher = "*.go"
command = "gofmt -w $FILE"
directories = ["cmd", "pkg"]
extensions = [".go"]
async = true
[project]
team = "t"
name = "n"
id = "i"
[options]
auto_lsp = false
lsp_idle_timeout = "10m"
[lsp.gopls]
disabled = true
command = "gopls"
args = ["serve"]
env = { GOFLAGS = "-mod=mod" }
filetypes = ["go"]
root_markers = ["go.mod"]
init_options = { usePlaceholders = true, nested = { list = [1, 2.5, "x"] }, when = 1979-05-27 }
options = {}
)",
                      "/p/.vorlan.toml", "/p");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_TRUE(p->IsTopmostConfig);
  EXPECT_EQ(p->Agent.Model, "m");
  EXPECT_EQ(p->Agent.ExtraContext, "ctx.md");
  EXPECT_EQ(p->Agent.ExtraContextLegacy, "legacy.md");
  // Both sources come from the third argument, not from the path of the file.
  EXPECT_EQ(p->Agent.ExtraContextSource, "/p");
  EXPECT_EQ(p->Agent.ExtraContextLegacySource, "/p");
  ASSERT_EQ(p->Hooks.OnSave.size(), 1u);
  const SaveHook& h = p->Hooks.OnSave[0];
  EXPECT_EQ(h.Matcher, "*.go");
  EXPECT_EQ(h.Command, "gofmt -w $FILE");
  EXPECT_EQ(h.Directories, (std::vector<std::string>{"cmd", "pkg"}));
  EXPECT_EQ(h.Extensions, (std::vector<std::string>{".go"}));
  EXPECT_TRUE(h.Async);
  EXPECT_EQ(p->Project.Team, "t");
  EXPECT_EQ(p->Project.Name, "n");
  EXPECT_EQ(p->Project.ID, "i");
  // Compared as an optional, since a plain false check would not tell an explicit false from an
  // unset option.
  EXPECT_EQ(p->Options.AutoLSP, std::optional<bool>(false));
  EXPECT_EQ(p->Options.LSPIdleTimeout, "10m");
  ASSERT_EQ(p->LSP.count("gopls"), 1u);
  const LSPConfig& g = p->LSP.at("gopls");
  EXPECT_TRUE(g.Disabled);
  EXPECT_EQ(g.Command, "gopls");
  EXPECT_EQ(g.Args, (std::vector<std::string>{"serve"}));
  EXPECT_EQ(g.Env, (std::map<std::string, std::string>{{"GOFLAGS", "-mod=mod"}}));
  EXPECT_EQ(g.FileTypes, (std::vector<std::string>{"go"}));
  EXPECT_EQ(g.RootMarkers, (std::vector<std::string>{"go.mod"}));
  // The bare date in the file arrives as text, while 1 and 2.5 stay numbers.
  EXPECT_EQ(g.InitOptions, base::Json::parse(R"({"usePlaceholders": true,
      "nested": {"list": [1, 2.5, "x"]}, "when": "1979-05-27"})"));
  // An empty table must give an empty object, not an unset value, or the encoder would drop the
  // key.
  EXPECT_EQ(g.Options, base::Json::object());
  EXPECT_TRUE(p->Scoped.empty());
}

// Each text breaks one rule, and the expected fragment is the line or key that the message must
// name. Most cases pin the dotted path, which catches a Scope pushed too early or left out.
TEST(Decode, RejectsSyntaxErrorsAndWrongTypes) {
  struct Case {
    const char* text;
    const char* want;  // part of the error text
  };
  const Case cases[] = {
      {"[agent", "line 1"},
      {"is_topmost_config = \"yes\"", "is_topmost_config"},
      {"agent = 1", "\"agent\""},
      {"[agent]\nextra_context = true", "agent.extra_context"},
      {"[hooks]\non_save = \"x\"", "hooks.on_save"},
      {"[hooks]\non_save = [1]", "hooks.on_save"},
      {"[[hooks.on_save]]\ndirectories = [\"a\", 2]", "directories"},
      {"[[hooks.on_save]]\nasync = 1", "async"},
      {"[project]\nid = 7", "project.id"},
      {"[options]\nauto_lsp = \"true\"", "options.auto_lsp"},
      {"[options]\nlsp_idle_timeout = 30", "lsp_idle_timeout"},
      {"lsp = []", "\"lsp\""},
      {"[lsp]\ngopls = \"x\"", "lsp.gopls"},
      {"[lsp.gopls]\nenv = { A = 1 }", "env.A"},
      {"[lsp.gopls]\ninit_options = [1]", "init_options"},
      {"[lsp.gopls]\nargs = \"serve\"", "args"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = DecodeFile(c.text, "/f.toml");
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().Message().find(c.want), std::string::npos) << p.error().Message();
    // The source name leads the message for parse errors and type errors alike.
    EXPECT_TRUE(p.error().Message().starts_with("/f.toml")) << p.error().Message();
  }
}

// Hostile settings files (a cloned repository brings its own): keys and
// headers of a few hundred thousand segments, which toml++ would nest and
// free by recursion, and characters that reached unreachable code in it.
TEST(Decode, RefusesHostileTextWithAnError) {
  std::string segments;
  std::string inline_tables;
  // Builds "a.a.a" with 300,000 segments, far past the limit of 512, and the same number of inline
  // tables that are never closed. The nesting check has to answer before the parser would notice
  // the missing braces.
  for (int i = 0; i < 300'000; ++i) {
    segments += i == 0 ? "a" : ".a";
    inline_tables += "{b = ";
  }
  const struct {
    std::string text, want;
  } cases[] = {
      {segments + " = 1\n", "tables nest deeper than 512 levels"},
      {"[" + segments + "]\n", "tables nest deeper than 512 levels"},
      {"[[" + segments + "]]\n", "tables nest deeper than 512 levels"},
      {"[agent]\nx = {" + segments + " = 1}\n", "tables nest deeper than 512 levels"},
      {"x = " + std::string(1'000'000, '[') + "\n", "tables nest deeper than 512 levels"},
      {"x = " + inline_tables + "\n", "tables nest deeper than 512 levels"},
      {"is_topmost_config = 1\u00e9\n", "line 1"},
      {"[;;;;agent]\n", "line 1"},
  };
  // A failure prints the expected fragment instead of the input, which can be a megabyte long.
  for (const auto& c : cases) {
    auto p = DecodeFile(c.text, "/f.toml");
    ASSERT_FALSE(p.has_value()) << c.want;
    EXPECT_NE(p.error().Message().find(c.want), std::string::npos) << p.error().Message();
  }
}

// The first table tests the key cleaning alone; the file below it tests which tables end up in
// Scoped.
TEST(Decode, ScopeKeys) {
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/src", "/src"},       {" /src/api/ ", "/src/api"}, {"/a/../b", "/b"},
      {"/./x//y", "/x/y"},    {"/", std::nullopt},         {"/.", std::nullopt},
      {"  / ", std::nullopt}, {"src", std::nullopt},       {"", std::nullopt},
      {"/..", "/.."},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeScopeKey(c.name), c.want) << c.name;

  auto p = DecodeFile(R"(
["/good".agent]
model = "g"
["/broken"]
agent = 3
["/notatable"]
["/."]
is_topmost_config = true
["/empty"]
)",
                      "/f.toml");
  // The type error inside "/broken" must not fail the file, only drop that scope.
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  std::vector<std::string> keys;
  for (const auto& [k, v] : p->Scoped) keys.push_back(k);
  // The keys come out in map order, not file order. "/notatable" is an empty table despite its
  // name, so it is kept like "/empty", while "/." cleans to nothing and is left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"/empty", "/good", "/notatable"}));
  EXPECT_EQ(p->Scoped.at("/good")->Agent.Model, "g");
  // The flag set under "/." must not leak into the base properties when that table is skipped.
  EXPECT_FALSE(p->IsTopmostConfig);
  auto scalar = DecodeFile("\"/x\" = 1\n", "/f.toml");
  ASSERT_TRUE(scalar.has_value());
  EXPECT_TRUE(scalar->Scoped.empty());
}

// Pins the exact layout: sections in record order, empty fields left out, and servers and scopes
// sorted by name although they are inserted the other way round.
TEST(Encode, RecordOrderAndRoundTrip) {
  Properties p;
  p.IsTopmostConfig = true;
  p.Agent.Model = "m \"q\"";
  p.Agent.ExtraContextLegacy = "legacy.md";
  // The second hook sets only its command, which shows that its empty matcher and lists and its
  // false flag write no lines.
  p.Hooks.OnSave = {{"*.go", "gofmt", {"a"}, {".go"}, true}, {"", "lint", {}, {}, false}};
  p.Project = {"team", "", "id1"};
  p.Options.AutoLSP = false;
  LSPConfig g;
  g.Command = "gopls";
  g.Env = {{"K", "v"}};
  // The null under d has no TOML form and is missing from the output. The plain value a has to
  // come before the header of b, or TOML would read it as part of b.
  g.InitOptions = base::Json::parse(R"({"b": {"c": [1, {"d": null, "e": "f"}]}, "a": 1.5})");
  p.LSP["gopls"] = g;
  // A server with nothing set must still write its header.
  p.LSP["bare"] = LSPConfig{};
  auto scope = std::make_shared<Properties>();
  scope->Agent.Model = "scoped";
  p.Scoped["/src/api"] = scope;
  p.Scoped["/empty"] = std::make_shared<Properties>();

  std::string text = EncodeProperties(p);
  EXPECT_EQ(text, R"(is_topmost_config = true

[agent]
model = "m \"q\""
extraContext = "legacy.md"

[[hooks.on_save]]
matcher = "*.go"
command = "gofmt"
directories = ["a"]
extensions = [".go"]
async = true

[[hooks.on_save]]
command = "lint"

[project]
team = "team"
id = "id1"

[options]
auto_lsp = false

[lsp.bare]

[lsp.gopls]
command = "gopls"

[lsp.gopls.env]
K = "v"

[lsp.gopls.init_options]
a = 1.5

[lsp.gopls.init_options.b]
c = [1, { e = "f" }]

["/empty"]

["/src/api".agent]
model = "scoped"
)");
  auto back = DecodeFile(text, "/f.toml");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Texts are compared rather than records, because the dropped null means the record itself does
  // not come back unchanged.
  EXPECT_EQ(EncodeProperties(*back), text);

  EXPECT_EQ(EncodeProperties(Properties{}), "");
}

}  // namespace
}  // namespace vorlan::repoconfig
