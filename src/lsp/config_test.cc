/*
 * Checks the server table at two levels: the loading rules on small literal documents, and the
 * content of the built-in table. The content tests compare the loaded rows with lists written out
 * here, hold all rows to common rules, and try them against two neighbours: the installer's
 * registry, which must offer a package that gives the row's command, and the file-type matcher,
 * which must lead a file to its server. Each test loads its own table, so none depends on another
 * having run. A change to the table's servers usually needs the matching list here changed with
 * it.
 */
#include "lsp/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string_view>

#include "langmap/langmap.h"
#include "lsp/manager.h"
#include "lsp/mason/mason.h"
#include "lsp/mason/registry.h"

namespace vorlan::lsp {
namespace {

using ::testing::ElementsAre;

// Every server of the table, in byte order.
// clang-format off
const char* const kServerNames[] = {
    "ada_ls", "agda_ls", "aiken", "air", "alloy_ls", "anakin_language_server", "ansiblels",
    "antlersls", "arduino_language_server", "asm_lsp", "ast_grep", "astro", "atlas", "atopile",
    "autohotkey_lsp", "autotools_ls", "awk_ls", "azure_pipelines_ls", "bacon_ls", "ballerina",
    "basedpyright", "bashls", "basics_ls", "bazelrc_lsp", "beancount", "bitbake_language_server",
    "blueprint_ls", "bqls", "bright_script", "brioche", "buck2", "buddy_ls", "buf_ls", "bzl",
    "c3_lsp", "cairo_ls", "ccls", "cds_lsp", "cir_lsp_server", "circom-lsp", "clangd", "clarinet",
    "clojure_lsp", "cmake", "cobol_ls", "codebook", "coffeesense", "contextive", "copilot",
    "coq_lsp", "crystalline", "cspell_ls", "css_variables", "cssls", "cssmodules_ls",
    "cucumber_language_server", "cue", "custom_elements_ls", "cypher_ls", "daedalus_ls", "dafny",
    "dagger", "dartls", "dcmls", "debputy", "denols", "dhall_lsp_server", "diagnosticls",
    "digestif", "djls", "djlsp", "docker_compose_language_service", "docker_language_server",
    "dockerls", "dolmenls", "dotls", "dprint", "ds_pinyin_lsp", "dts_lsp", "earthlyls", "ecsact",
    "efm", "elixirls", "elmls", "elp", "ember", "emmet_language_server", "emmet_ls", "emmylua_ls",
    "erg_language_server", "erlangls", "esbonio", "eslint", "expert", "facility_language_server",
    "fennel_language_server", "fennel_ls", "fish_lsp", "flux_lsp", "foam_ls", "fortls",
    "fsautocomplete", "fsharp_language_server", "fstar", "futhark_lsp", "gdshader_lsp",
    "gh_actions_ls", "ghcide", "ghdl_ls", "ginko_ls", "gitlab_ci_ls", "gitlab_duo", "glasgow",
    "gleam", "glsl_analyzer", "glslls", "gn_language_server", "gnls", "golangci_lint_ls", "gopls",
    "gradle_ls", "grammarly", "graphql", "groovyls", "guile_ls", "harper_ls", "hdl_checker",
    "helm_ls", "herb_ls", "hhvm", "hie", "hlasm", "hls", "home_assistant", "hoon_ls", "html",
    "htmx", "hydra_lsp", "hylo_ls", "hyprls", "idris2_lsp", "intelephense", "janet_lsp",
    "java_language_server", "jedi_language_server", "jinja_lsp", "jqls", "jsonls", "jsonnet_ls",
    "julials", "just", "kcl", "koka", "kotlin_language_server", "kotlin_lsp", "kulala_ls",
    "laravel_ls", "lean3ls", "lelwel_ls", "lemminx", "lexical", "lsp_ai", "ltex", "ltex_plus",
    "lua_ls", "luau_lsp", "lwc_ls", "m68k", "markdown_oxide", "marko-js", "marksman", "matlab_ls",
    "mdx_analyzer", "mesonlsp", "metals", "millet", "mint", "mlir_lsp_server",
    "mlir_pdll_lsp_server", "mm0_ls", "mojo", "motoko_lsp", "move_analyzer",
    "msbuild_project_tools_server", "muon", "mutt_ls", "neocmake", "nextflow_ls", "nextls",
    "nginx_language_server", "nickel_ls", "nil_ls", "nim_langserver", "nimls", "nixd", "nomad_lsp",
    "ntt", "nushell", "nxls", "ocamllsp", "ols", "omnisharp", "opencl_ls", "openscad_ls",
    "openscad_lsp", "oxlint", "pact_ls", "pasls", "pbls", "perlls", "perlnavigator", "perlpls",
    "pest_ls", "phan", "phpactor", "phptools", "pico8_ls", "please", "pli", "pony_language_server",
    "poryscript_pls", "postgres_lsp", "prismals", "prolog_ls", "prosemd_lsp", "protols", "psalm",
    "pug", "puppet", "purescriptls", "pylsp", "pylyzer", "pyre", "pyrefly", "pyright", "qmlls",
    "quick_lint_js", "r_language_server", "racket_langserver", "reason_ls", "regal", "regols",
    "remark_ls", "rescriptls", "rls", "rnix", "robotcode", "robotframework_ls", "roc_ls", "rome",
    "roslyn_ls", "rpmspec", "rubocop", "ruby_lsp", "ruff", "ruff_lsp", "rumdl",
    "rune_languageserver", "rust_analyzer", "salt_ls", "scheme_langserver", "scry", "selene3p_ls",
    "serve_d", "shopify_theme_ls", "sixtyfps", "slangd", "slint_lsp", "smarty_ls", "snakeskin_ls",
    "snyk_ls", "solang", "solargraph", "solc", "solidity", "solidity_ls",
    "solidity_ls_nomicfoundation", "somesass_ls", "sorbet", "sourcekit", "spectral",
    "spyglassmc_language_server", "sqlls", "sqls", "sqruff", "standardrb", "starlark_rust",
    "starpls", "statix", "steep", "stimulus_ls", "stylelint_lsp", "stylua", "stylua3p_ls",
    "superhtml", "svelte", "svlangserver", "svls", "swift_mesonls", "syntax_tree", "systemd_lsp",
    "tabby_ml", "tailwindcss", "taplo", "tblgen_lsp_server", "tclsp", "teal_ls", "templ",
    "termux_language_server", "terraform_lsp", "terraformls", "texlab", "textlsp", "tflint",
    "theme_check", "thriftls", "tilt_ls", "tinymist", "tofu_ls", "tombi", "ts_ls", "ts_query_ls",
    "tsp_server", "ttags", "turbo_ls", "turtle_ls", "tvm_ffi_navigator", "twiggy_language_server",
    "ty", "typeprof", "typos_lsp", "typst_lsp", "uiua", "ungrammar_languageserver", "unison",
    "unocss", "uvls", "v_analyzer", "vacuum", "vala_ls", "vale_ls", "vectorcode_server", "verible",
    "veridian", "veryl_ls", "vespa_ls", "vhdl_ls", "vimls", "vls", "vsrocq", "vtsls", "vue_ls",
    "wasm_language_tools", "wc_language_server", "wgsl_analyzer", "yamlls", "yang_lsp", "yls",
    "ziggy", "ziggy_schema", "zk", "zls", "zuban",
};

// The servers that serve no file until a user names their file types.
const std::set<std::string> kWithoutFileTypes = {
    "basics_ls", "contextive", "copilot", "cspell_ls", "custom_elements_ls", "diagnosticls", "efm",
    "lsp_ai", "tabby_ml", "termux_language_server", "typos_lsp", "vectorcode_server"};
// clang-format on

TEST(ServerTableTest, TheBuiltInTableHoldsItsRows) {
  auto table = LoadBuiltinServers();
  // The message is built only when the assertion fails, which is when error holds a value, so the
  // dereference does not meet an empty optional. A failure ends the test, as the look-ups below
  // need a filled table.
  ASSERT_FALSE(table.error) << table.error->Message();
  std::vector<std::string> names;
  // The map hands its keys out in byte order, which is why kServerNames must be in that order too.
  // An underscore sorts before the lower-case letters, so "ts_query_ls" comes before "tsp_server".
  for (const auto& [name, row] : table.servers) names.push_back(name);
  // Compares position by position and also the lengths, so a missing, extra or misplaced name
  // fails. A new server therefore goes into kServerNames at its sorted place, not at the end.
  EXPECT_THAT(names, ::testing::ElementsAreArray(kServerNames));
  // The count stands apart from the list: a server dropped from both the table and kServerNames
  // would pass the comparison above but fail here.
  EXPECT_EQ(names.size(), 363u);

  const auto& ts = table.servers.at("ts_ls");
  EXPECT_TRUE(ts.Env.empty());
  for (const auto& [name, row] : table.servers) {
    // The loader reports no error for a row whose command is absent or not a text; it leaves
    // Command empty. This line is what catches such a row in the built-in table.
    EXPECT_FALSE(row.Command.empty()) << name;
    // The loader fills in [".git"] only when the key is absent, so a built-in row with an empty
    // list, or with a value that is not a list, would show up here.
    EXPECT_FALSE(row.RootMarkers.empty()) << name;
    EXPECT_TRUE(row.Settings.is_object() && row.InitOptions.is_object()) << name;
    // Comparing the two truths checks both directions. A row outside kWithoutFileTypes that has no
    // file types fails, and so does a row named in the set that has been given some. The set must
    // change along with such a row.
    EXPECT_EQ(row.FileTypes.empty(), kWithoutFileTypes.count(name) == 1) << name;
  }
}

// The rows the common languages and the installer's packages depend on.
// Settings and initialisation options are checked where their content is
// fixed; "S" and "I" say which of the two a row sets at all.
TEST(ServerTableTest, TheDetailedRowsAreAsGiven) {
  using Texts = std::vector<std::string>;
  // Used whole for ts_ls and as the first part of the eslint list below. The lists are compared as
  // vectors, so the order of the texts counts as well as their presence.
  const Texts ts = {"javascript", "javascriptreact", "javascript.jsx",
                    "typescript", "typescriptreact", "typescript.tsx"};
  // A copy, so that the four additions leave ts as ts_ls needs it. The result is ten file types:
  // the six above, then the four added here.
  Texts eslint = ts;
  eslint.insert(eslint.end(), {"vue", "svelte", "astro", "htmlangular"});
  const Texts pyrightMarkers = {"pyrightconfig.json", "pyproject.toml", "setup.py", "setup.cfg",
                                "requirements.txt",   "Pipfile",        ".git"};
  const Texts git = {".git"};
  struct Row {
    const char* name;
    Texts command;  // program and arguments
    Texts fileTypes;
    Texts rootMarkers;
    const char* sets;  // "", "S", "I" or "SI"
  };
  // One entry for each row that is pinned down in full. The file types of tailwindcss are left
  // empty here because the list is long; they are checked by size and by sample after the loop.
  const Row rows[] = {
      {"gopls", {"gopls"}, {"go", "gomod", "gowork", "gotmpl"}, {"go.work", "go.mod", ".git"}, ""},
      {"ts_ls", {"typescript-language-server", "--stdio"}, ts, git, "I"},
      {"pyright", {"pyright-langserver", "--stdio"}, {"python"}, pyrightMarkers, "S"},
      {"basedpyright", {"basedpyright-langserver", "--stdio"}, {"python"}, pyrightMarkers, "S"},
      {"pylsp",
       {"pylsp"},
       {"python"},
       {"pyproject.toml", "setup.py", "setup.cfg", "requirements.txt", "Pipfile", ".git"},
       ""},
      {"ruff",
       {"ruff", "server"},
       {"python"},
       {"pyproject.toml", "ruff.toml", ".ruff.toml", ".git"},
       ""},
      {"rust_analyzer", {"rust-analyzer"}, {"rust"}, git, "S"},
      {"clangd",
       {"clangd"},
       {"c", "cpp", "objc", "objcpp", "cuda"},
       {".clangd", ".clang-tidy", ".clang-format", "compile_commands.json", "compile_flags.txt",
        "configure.ac", ".git"},
       ""},
      {"lua_ls",
       {"lua-language-server"},
       {"lua"},
       {".emmyrc.json", ".luarc.json", ".luarc.jsonc", ".luacheckrc", ".stylua.toml", "stylua.toml",
        "selene.toml", "selene.yml", ".git"},
       "S"},
      {"bashls", {"bash-language-server", "start"}, {"bash", "sh"}, git, "S"},
      {"jsonls", {"vscode-json-language-server", "--stdio"}, {"json", "jsonc"}, git, "I"},
      {"yamlls",
       {"yaml-language-server", "--stdio"},
       {"yaml", "yaml.docker-compose", "yaml.gitlab", "yaml.helm-values"},
       git,
       "S"},
      {"html",
       {"vscode-html-language-server", "--stdio"},
       {"html", "templ"},
       {"package.json", ".git"},
       "I"},
      {"cssls",
       {"vscode-css-language-server", "--stdio"},
       {"css", "scss", "less"},
       {"package.json", ".git"},
       "SI"},
      {"eslint", {"vscode-eslint-language-server", "--stdio"}, eslint, git, "S"},
      {"tailwindcss", {"tailwindcss-language-server", "--stdio"}, {}, git, "S"},
      {"svelte", {"svelteserver", "--stdio"}, {"svelte"}, git, ""},
      {"vue_ls", {"vue-language-server", "--stdio"}, {"vue"}, {"package.json"}, ""},
      {"astro",
       {"astro-ls", "--stdio"},
       {"astro"},
       {"package.json", "tsconfig.json", "jsconfig.json", ".git"},
       ""},
      {"marksman",
       {"marksman", "server"},
       {"markdown", "markdown.mdx"},
       {".marksman.toml", ".git"},
       ""},
      {"taplo", {"taplo", "lsp", "stdio"}, {"toml"}, {".taplo.toml", "taplo.toml", ".git"}, ""},
      {"zls", {"zls"}, {"zig", "zir"}, {"zls.json", "build.zig", ".git"}, ""},
      {"dockerls", {"docker-langserver", "--stdio"}, {"dockerfile"}, {"Dockerfile"}, ""},
      {"terraformls",
       {"terraform-ls", "serve"},
       {"terraform", "terraform-vars"},
       {".terraform", ".git"},
       ""},
      {"intelephense", {"intelephense", "--stdio"}, {"php"}, {".git", "composer.json"}, ""},
      {"elixirls", {"elixir-ls"}, {"elixir", "eelixir", "heex", "surface"}, git, ""},
      {"kotlin_language_server",
       {"kotlin-language-server"},
       {"kotlin"},
       {"settings.gradle", "settings.gradle.kts", "build.xml", "pom.xml", "build.gradle",
        "build.gradle.kts"},
       ""},
      {"metals", {"metals"}, {"scala"}, {"build.sbt", "build.sc", "build.gradle", "pom.xml"}, "I"},
      {"fortls",
       {"fortls", "--notify_init", "--hover_signature", "--hover_language=fortran",
        "--use_signature_help"},
       {"fortran"},
       {".fortls", ".git"},
       ""},
      {"graphql",
       {"graphql-lsp", "server", "-m", "stream"},
       {"graphql", "typescriptreact", "javascriptreact"},
       {".graphqlrc*", ".graphql.config.*", "graphql.config.*"},
       ""},
      {"prismals",
       {"prisma-language-server", "--stdio"},
       {"prisma"},
       {".git", "package.json"},
       "S"},
  };
  auto table = LoadBuiltinServers();
  for (const auto& want : rows) {
    SCOPED_TRACE(want.name);
    const auto it = table.servers.find(want.name);
    // Ends the whole test and not just this entry, because the next line reads through the
    // iterator, which must not be the end one.
    ASSERT_NE(it, table.servers.end());
    const ServerSettings& got = it->second;
    // Puts the program and its arguments back into one list, the shape the expected rows are
    // written in: Command "ruff" with Args {"server"} becomes {"ruff", "server"}.
    Texts command = {got.Command};
    command.insert(command.end(), got.Args.begin(), got.Args.end());
    EXPECT_EQ(command, want.command);
    // The empty list given for tailwindcss stands for "checked below", not for "serves no files",
    // so the comparison would fail for it.
    if (std::string_view(want.name) != "tailwindcss") EXPECT_EQ(got.FileTypes, want.fileTypes);
    EXPECT_EQ(got.RootMarkers, want.rootMarkers);
    const std::string_view sets = want.sets;
    // Both sides say "this object is empty", so a letter left out is checked as strictly as one
    // that is there. For "I", the search for 'S' finds nothing and Settings must be empty, while
    // 'I' is found and InitOptions must not be. For "" both must be empty.
    EXPECT_EQ(got.Settings.empty(), sets.find('S') == std::string_view::npos);
    EXPECT_EQ(got.InitOptions.empty(), sets.find('I') == std::string_view::npos);
  }
  // Markup, style and script languages, and a few template languages of
  // other ecosystems.
  const auto& tailwind = table.servers.at("tailwindcss").FileTypes;
  EXPECT_EQ(tailwind.size(), 50u);
  EXPECT_THAT(tailwind,
              ::testing::IsSupersetOf({"html", "css", "scss", "javascriptreact", "typescriptreact",
                                       "vue", "svelte", "astro", "php", "heex", "templ"}));
  // A set drops repeats, so equal sizes mean that no file type is listed twice. Together with the
  // size above, this makes the count one of distinct types.
  EXPECT_EQ(std::set<std::string>(tailwind.begin(), tailwind.end()).size(), tailwind.size());

  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces. The comparison takes in the whole object, so a further key in the row would fail it as
  // well.
  EXPECT_EQ(table.servers.at("ts_ls").InitOptions, (base::Json{{"hostInfo", "neovim"}}));
  const base::Json pyright = base::Json::parse(R"({"python": {"analysis": {"autoSearchPaths": true,
      "diagnosticMode": "openFilesOnly", "useLibraryCodeForTypes": true}}})");
  EXPECT_EQ(table.servers.at("pyright").Settings, pyright);
  // The raw text needs the J in its delimiter: the glob pattern ends in a closing bracket followed
  // by a quote, which would end a raw string that has no delimiter of its own.
  const base::Json bashls =
      base::Json::parse(R"J({"bashIde": {"globPattern": "**/*@(.sh|.inc|.bash|.command)"}})J");
  EXPECT_EQ(table.servers.at("bashls").Settings, bashls);
}

// Every row runs a program a user can have: the installer's, or one found
// on PATH by its plain name. None runs the project's own code: no launcher
// that fetches a package to run it, no program file named relative to the
// working folder (the project's root), no Python module looked for there.
TEST(ServerTableTest, EveryRowRunsAPlainProgramAndNoneOfTheProjectsCode) {
  const std::set<std::string> launchers = {"npx", "bunx", "pnpx", "uvx", "pipx"};
  const std::vector<std::string> programFiles = {".dll", ".jar", ".exe", ".js", ".cjs", ".mjs",
                                                 ".py",  ".rb",  ".pl",  ".lua", ".sh"};
  mason::Registry installer;
  // The loop binds to a member of the returned table, which keeps the whole temporary alive until
  // the loop ends.
  for (const auto& [name, row] : LoadBuiltinServers().servers) {
    SCOPED_TRACE(name);
    // A command the installer knows is let off the three checks on its form. The checks after this
    // block, on launchers and arguments, hold for it like for the rest.
    if (!installer.GetByCommand(row.Command)) {
      // A name with a slash is taken as a path and not looked up on PATH, so a relative one would
      // point into the working folder.
      EXPECT_EQ(row.Command.find('/'), std::string::npos);
      EXPECT_FALSE(row.Command.starts_with("-"));
      // White space would mean a whole command line in one text, such as "ruff server", where the
      // program belongs in Command and the rest in Args. The parameter is unsigned char because
      // isspace is undefined for negative values other than EOF, which a plain char can hold.
      EXPECT_TRUE(std::none_of(row.Command.begin(), row.Command.end(),
                               [](unsigned char c) { return std::isspace(c); }));
    }
    EXPECT_EQ(launchers.count(row.Command), 0u);
    for (const auto& arg : row.Args) {
      // A program of its own carried in the arguments is no plain command.
      EXPECT_EQ(arg.find('\n'), std::string::npos) << arg;
      // Comes after the newline check, so that check covers options too. Options and absolute
      // paths do not count as files of the working folder: in the arguments "-jar", "server.jar"
      // the first is passed over and the second fails, while "/opt/server.jar" would pass.
      if (arg.starts_with("-") || arg.starts_with("/")) continue;
      for (const auto& ending : programFiles) EXPECT_FALSE(arg.ends_with(ending)) << arg;
    }
    // R runs the working folder's .Rprofile, .Renviron and .RData unless
    // told not to.
    if (row.Command == "R" || row.Command == "Rscript") {
      // One flag for each of the three files: --no-restore for .RData, --no-init-file for
      // .Rprofile and --no-environ for .Renviron. Leaving out one of them would let that file of
      // the project take effect.
      for (const char* flag : {"--no-restore", "--no-init-file", "--no-environ"}) {
        EXPECT_THAT(row.Args, ::testing::Contains(flag));
      }
    }
    // With -m, Python puts the working folder first on its module path, so a module of the same
    // name in the project would run in place of the installed one. The -P flag keeps that folder
    // off the path. The prefix test takes in names such as "python3".
    if (row.Command.starts_with("python") && std::count(row.Args.begin(), row.Args.end(), "-m")) {
      EXPECT_THAT(row.Args, ::testing::Contains("-P"));
    }
  }
}

// The package the manager's command check names for a row is the one that
// provides the row's command, for every row whose command the installer
// knows; no other row gets one (a package found by the server's name alone
// would install without giving the command).
TEST(ServerTableTest, TheManagerSuggestsThePackageThatInstallsTheCommand) {
  // From server name to package name; the two often differ, as for "cssls" and
  // "vscode-css-languageserver". The whole map is compared at the end, so a server that gains or
  // loses a package needs its line added or removed here.
  const std::map<std::string, std::string> want = {
      {"astro", "astro-language-server"},
      {"basedpyright", "basedpyright"},
      {"bashls", "bash-language-server"},
      {"clangd", "clangd"},
      {"cobol_ls", "cobol-language-support"},
      {"cssls", "vscode-css-languageserver"},
      {"dockerls", "dockerfile-language-server"},
      {"elixirls", "elixir-ls"},
      {"eslint", "eslint-lsp"},
      {"fortls", "fortls"},
      {"gopls", "gopls"},
      {"graphql", "graphql-language-service-cli"},
      {"html", "vscode-html-languageserver"},
      {"intelephense", "intelephense"},
      {"jsonls", "vscode-json-languageserver"},
      {"kotlin_language_server", "kotlin-language-server"},
      {"lua_ls", "lua-language-server"},
      {"marksman", "marksman"},
      {"metals", "metals"},
      {"omnisharp", "omnisharp"},
      {"prismals", "prisma-language-server"},
      {"pyright", "pyright"},
      {"ruff", "ruff"},
      {"rust_analyzer", "rust-analyzer"},
      {"svelte", "svelte-language-server"},
      {"svlangserver", "svlangserver"},
      {"tailwindcss", "tailwindcss-language-server"},
      {"taplo", "taplo"},
      {"terraformls", "terraform-ls"},
      {"ts_ls", "typescript-language-server"},
      {"verible", "verible"},
      {"vue_ls", "vue-language-server"},
      {"yamlls", "yaml-language-server"},
      {"zls", "zls"},
  };
  // Look-ups read only the registry; nothing is created under the root.
  mason::Options options;
  options.InstallRoot = "/nonexistent/vorlan-server-table/lsp";
  const auto installer = mason::New(options);
  std::map<std::string, std::string> suggested;
  for (const auto& [name, row] : LoadBuiltinServers().servers) {
    const auto spec = lookupMasonSpec(installer.get(), name, row.Command);
    // A row without a package leaves no key in suggested, so the map holds just the rows for which
    // a package was found.
    if (!spec) continue;
    suggested[name] = spec->Name;
    // The package must list the very command the row runs. For cssls that is
    // "vscode-css-language-server", spelled differently from the package that brings it. The check
    // does not end the test, so one run reports each row that fails.
    EXPECT_EQ(spec->Bin.count(row.Command), 1u)
        << name << " runs " << row.Command << "; " << spec->Name << " does not install it";
  }
  // Equality of the maps fails in three cases: a package that is no longer found, a different one
  // found, and one found for a row that has no line in want.
  EXPECT_EQ(suggested, want);
}

// The common languages each reach a server: a file of the language matches
// the file types of the row that serves it.
TEST(ServerTableTest, TheCommonLanguagesHaveAServer) {
  // A pair says that this server takes the file, not that it is the sole one to do so: "app.rb" is
  // listed twice, and both ruby_lsp and solargraph must match it.
  const std::pair<const char*, const char*> cases[] = {
      {"Main.java", "java_language_server"},
      {"Program.cs", "omnisharp"},
      {"app.rb", "ruby_lsp"},
      {"app.rb", "solargraph"},
      {"main.swift", "sourcekit"},
      {"Main.kt", "kotlin_language_server"},
      {"index.php", "intelephense"},
      {"app.ex", "elixirls"},
      {"Main.hs", "hls"},
      {"main.zig", "zls"},
      {"main.tf", "terraformls"},
      {"Dockerfile", "dockerls"},
      {"site.css", "cssls"},
      {"main.ml", "ocamllsp"},
      {"main.dart", "dartls"},
      {"core.clj", "clojure_lsp"},
      {"CMakeLists.txt", "cmake"},
      {"flake.nix", "nil_ls"},
      {"paper.tex", "texlab"},
      {"app.erl", "erlangls"},
      {"Main.elm", "elmls"},
      {"app.gleam", "gleam"},
      {"init.vim", "vimls"},
      {"pom.xml", "lemminx"},
      {"query.sql", "sqlls"},
      {"tool.pl", "perlnavigator"},
      {"model.R", "r_language_server"},
      {"api.proto", "buf_ls"},
      {"Lib.fs", "fsautocomplete"},
      {"app.cr", "crystalline"},
      {"app.nim", "nimls"},
      {"app.d", "serve_d"},
      {"app.odin", "ols"},
      {"top.sv", "verible"},
      {"top.v", "svlangserver"},
      {"PAYROLL.cbl", "cobol_ls"},
      {"lib.jsonnet", "jsonnet_ls"},
      {"main.rs", "rust_analyzer"},
      {"main.lua", "lua_ls"},
  };
  auto table = LoadBuiltinServers();
  for (const auto& [file, server] : cases) {
    SCOPED_TRACE(file);
    auto it = table.servers.find(server);
    // The file is named by the trace above, so the server is added to the message here; with
    // "app.rb" listed twice, the file alone would not tell which pair failed.
    ASSERT_NE(it, table.servers.end()) << server;
    bool matches = false;
    // One matching file type is enough, and a row with no file types leaves matches false. The
    // matcher gets a path such as "/w/Main.java" in place of the bare name.
    for (const auto& ft : it->second.FileTypes)
      matches |= langmap::MatchFileTypeToPath(ft, std::string("/w/") + file);
    EXPECT_TRUE(matches) << server;
  }
}

// Alters one loaded table and loads again. If the loads shared a map, the second would show
// "changed" in place of "gopls".
TEST(ServerTableTest, EveryLoadIsAFreshMap) {
  auto first = LoadBuiltinServers();
  first.servers.at("gopls").Command = "changed";
  EXPECT_EQ(LoadBuiltinServers().servers.at("gopls").Command, "gopls");
}

// Uses small documents because they can hold what the built-in table must not, such as an empty
// marker list or a row that is a number. The good rows are read through ConfigFromSettings, so the
// defaults are checked after both steps.
TEST(ServerTableTest, RowsAreCompletedAndBadDocumentsGiveAnEmptyTable) {
  // The efm row gives an empty marker list and leaves out args, filetypes, env and settings; the x
  // row gives env and settings but no markers. Between them they cover the present and the absent
  // case of those members.
  auto table = LoadServerTable(R"({"efm": {"command": "efm-langserver", "root_markers": []},
                                   "x": {"command": "x", "env": {"A": "1"}, "settings": {"k": 1}}})");
  ASSERT_FALSE(table.error);
  Config efm = ConfigFromSettings(table.servers.at("efm"));
  EXPECT_TRUE(efm.FileTypes.empty());
  EXPECT_TRUE(efm.RootMarkers.empty());  // present, even empty, is kept
  // Absent settings come out as an empty object and not as a null value, so Options can be used as
  // an object without a check.
  EXPECT_EQ(efm.Options, base::Json::object());
  Config x = ConfigFromSettings(table.servers.at("x"));
  EXPECT_EQ(x.Env, (std::map<std::string, std::string>{{"A", "1"}}));
  // The row's "settings" arrive under the name Options, with the number still a number.
  EXPECT_EQ(x.Options, (base::Json{{"k", 1}}));
  // The counterpart of efm: x has no "root_markers" key at all, so it gets the default.
  EXPECT_THAT(x.RootMarkers, ElementsAre(".git"));
  // A row carries none of these four fields, so the conversion must leave them as a new Config has
  // them: not disabled, and the texts empty.
  EXPECT_FALSE(x.Disabled);
  EXPECT_TRUE(x.Transport.empty() && x.PortPattern.empty() && x.PortTimeout.empty());

  // Each text reaches a different error exit of the loader: "{" does not parse, "[1]" parses but
  // is not an object, and the last is an object whose row "a" is the number 3.
  for (const char* bad : {"{", "[1]", R"({"a": 3})"}) {
    auto broken = LoadServerTable(bad);
    // Must stop the test on failure, since the next line reads through the optional.
    ASSERT_TRUE(broken.error) << bad;
    // Only the shared beginning is compared, because the rest depends on the case; for the last
    // text it is "server a is not an object".
    EXPECT_THAT(broken.error->Message(),
                ::testing::StartsWith("failed to parse embedded lsps.json: "));
    EXPECT_TRUE(broken.servers.empty());
  }
}

// Ties each state to its exact word, so that a word changed or two of them swapped in the switch
// shows up here.
TEST(StateTest, WordsForTheStates) {
  EXPECT_EQ(StateWord(StateStarting), "starting");
  EXPECT_EQ(StateWord(StateReady), "ready");
  EXPECT_EQ(StateWord(StateError), "error");
  EXPECT_EQ(StateWord(StateDisabled), "disabled");
  // StateWord takes a plain int, so a number that is no State can reach it. The states run from 0
  // to 3; 7 lies above them and -1 below, and both fall to the default case.
  EXPECT_EQ(StateWord(7), "unknown");
  EXPECT_EQ(StateWord(-1), "unknown");
}

}  // namespace
}  // namespace vorlan::lsp
