#include "lsp/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "langmap/langmap.h"
#include "lsp/mason/registry.h"

namespace vorlan::lsp {
namespace {

using ::testing::ElementsAre;

TEST(ServerTableTest, TheBuiltInTableHoldsItsRows) {
  auto table = LoadBuiltinServers();
  ASSERT_FALSE(table.error) << table.error->Message();
  EXPECT_EQ(table.servers.size(), 65u);
  const auto& gopls = table.servers.at("gopls");
  EXPECT_EQ(gopls.Command, "gopls");
  EXPECT_THAT(gopls.RootMarkers, ElementsAre("go.work", "go.mod", ".git"));
  EXPECT_THAT(gopls.FileTypes, ElementsAre("go", "gomod", "gowork", "gotmpl"));

  const auto& ts = table.servers.at("ts_ls");
  EXPECT_THAT(ts.RootMarkers, ElementsAre(".git"));
  EXPECT_THAT(ts.Args, ElementsAre("--stdio"));
  EXPECT_EQ(ts.InitOptions, (base::Json{{"hostInfo", "neovim"}}));
  EXPECT_EQ(ts.Settings, base::Json::object());
  EXPECT_TRUE(ts.Env.empty());

  const base::Json pyright = base::Json::parse(R"({"python": {"analysis": {"autoSearchPaths": true,
      "diagnosticMode": "openFilesOnly", "useLibraryCodeForTypes": true}}})");
  EXPECT_EQ(table.servers.at("pyright").Settings, pyright);
  const base::Json bashls =
      base::Json::parse(R"J({"bashIde": {"globPattern": "**/*@(.sh|.inc|.bash|.command)"}})J");
  EXPECT_EQ(table.servers.at("bashls").Settings, bashls);
  EXPECT_THAT(table.servers.at("clangd").FileTypes,
              ElementsAre("c", "cpp", "objc", "objcpp", "cuda"));
  EXPECT_THAT(table.servers.at("vue_ls").RootMarkers, ElementsAre("package.json"));
  EXPECT_TRUE(table.servers.at("tailwindcss").FileTypes.empty());
  for (const auto& [name, row] : table.servers) {
    EXPECT_FALSE(row.Command.empty()) << name;
    EXPECT_FALSE(row.RootMarkers.empty()) << name;
  }
}

// Every row runs something a user can have: a command the package
// installer provides, or the usual name of a program from a language's own
// toolchain or package manager.
TEST(ServerTableTest, EveryRowsCommandIsOneTheInstallerOrAToolchainProvides) {
  const std::set<std::string> toolchain = {
      "R",            "ansible-language-server", "buf",          "clojure-lsp",        "cmake-language-server",
      "crystalline",  "dart",                    "docker-compose-langserver", "elm-language-server", "erlang_ls",
      "fsautocomplete", "gleam",                 "haskell-language-server-wrapper", "helm_ls", "jsonnet-language-server",
      "lemminx",      "neocmakelsp",             "nil",          "nimlsp",             "ocamllsp",
      "ols",          "perlnavigator",           "pylsp",        "ruby-lsp",           "serve-d",
      "solargraph",   "sourcekit-lsp",           "sql-language-server", "texlab",      "vim-language-server",
      "vscode-eslint-language-server"};
  mason::Registry installer;
  for (const auto& [name, row] : LoadBuiltinServers().servers) {
    if (installer.GetByCommand(row.Command)) continue;
    EXPECT_TRUE(toolchain.count(row.Command)) << name << " runs " << row.Command << ", which nothing provides";
  }
}

// The common languages each reach a server: a file of the language matches
// the file types of the row that serves it.
TEST(ServerTableTest, TheCommonLanguagesHaveAServer) {
  const std::pair<const char*, const char*> cases[] = {
      {"Main.java", "jdtls"},       {"Program.cs", "omnisharp"},     {"app.rb", "ruby_lsp"},
      {"app.rb", "solargraph"},     {"main.swift", "sourcekit"},     {"Main.kt", "kotlin_language_server"},
      {"index.php", "intelephense"}, {"app.ex", "elixirls"},         {"Main.hs", "hls"},
      {"main.zig", "zls"},          {"main.tf", "terraformls"},      {"Dockerfile", "dockerls"},
      {"site.css", "cssls"},        {"main.ml", "ocamllsp"},         {"main.dart", "dartls"},
      {"core.clj", "clojure_lsp"},  {"CMakeLists.txt", "cmake"},     {"flake.nix", "nil_ls"},
      {"paper.tex", "texlab"},      {"app.erl", "erlangls"},         {"Main.elm", "elmls"},
      {"app.gleam", "gleam"},       {"init.vim", "vimls"},           {"pom.xml", "lemminx"},
      {"query.sql", "sqlls"},       {"tool.pl", "perlnavigator"},    {"model.R", "r_language_server"},
      {"api.proto", "buf_ls"},      {"Lib.fs", "fsautocomplete"},    {"app.cr", "crystalline"},
      {"app.nim", "nimls"},         {"app.d", "serve_d"},            {"app.odin", "ols"},
      {"top.sv", "verible"},        {"top.v", "svlangserver"},       {"PAYROLL.cbl", "cobol_ls"},
      {"lib.jsonnet", "jsonnet_ls"}, {"main.rs", "rust_analyzer"},   {"main.lua", "lua_ls"},
  };
  auto table = LoadBuiltinServers();
  for (const auto& [file, server] : cases) {
    SCOPED_TRACE(file);
    auto it = table.servers.find(server);
    ASSERT_NE(it, table.servers.end()) << server;
    bool matches = false;
    for (const auto& ft : it->second.FileTypes) matches |= langmap::MatchFileTypeToPath(ft, std::string("/w/") + file);
    EXPECT_TRUE(matches) << server;
  }
}

TEST(ServerTableTest, EveryLoadIsAFreshMap) {
  auto first = LoadBuiltinServers();
  first.servers.at("gopls").Command = "changed";
  EXPECT_EQ(LoadBuiltinServers().servers.at("gopls").Command, "gopls");
}

TEST(ServerTableTest, RowsAreCompletedAndBadDocumentsGiveAnEmptyTable) {
  auto table = LoadServerTable(R"({"efm": {"command": "efm-langserver", "root_markers": []},
                                   "x": {"command": "x", "env": {"A": "1"}, "settings": {"k": 1}}})");
  ASSERT_FALSE(table.error);
  Config efm = ConfigFromSettings(table.servers.at("efm"));
  EXPECT_TRUE(efm.FileTypes.empty());
  EXPECT_TRUE(efm.RootMarkers.empty());  // present, even empty, is kept
  EXPECT_EQ(efm.Options, base::Json::object());
  Config x = ConfigFromSettings(table.servers.at("x"));
  EXPECT_EQ(x.Env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(x.Options, (base::Json{{"k", 1}}));
  EXPECT_THAT(x.RootMarkers, ElementsAre(".git"));
  EXPECT_FALSE(x.Disabled);
  EXPECT_TRUE(x.Transport.empty() && x.PortPattern.empty() && x.PortTimeout.empty());

  for (const char* bad : {"{", "[1]", R"({"a": 3})"}) {
    auto broken = LoadServerTable(bad);
    ASSERT_TRUE(broken.error) << bad;
    EXPECT_THAT(broken.error->Message(),
                ::testing::StartsWith("failed to parse embedded lsps.json: "));
    EXPECT_TRUE(broken.servers.empty());
  }
}

TEST(StateTest, WordsForTheStates) {
  EXPECT_EQ(StateWord(StateStarting), "starting");
  EXPECT_EQ(StateWord(StateReady), "ready");
  EXPECT_EQ(StateWord(StateError), "error");
  EXPECT_EQ(StateWord(StateDisabled), "disabled");
  EXPECT_EQ(StateWord(7), "unknown");
  EXPECT_EQ(StateWord(-1), "unknown");
}

}  // namespace
}  // namespace vorlan::lsp
