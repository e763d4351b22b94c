// The language-server tools: their shapes, path resolution, and whole calls
// through the real manager over clangd and the TypeScript compiler.
#include "tools/lsp/lsp.h"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lsp/manager.h"
#include "lsp/roots.h"
#include "testing/temp_dir.h"
#include "tools/filesystem/typescript_check.h"

namespace vorlan::tools::lsp {
namespace {

namespace fs = std::filesystem;
namespace proto = vorlan::lsp;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Creates the parent folders and replaces an existing file. The stream is a temporary that closes
// at the end of its statement, so the text is on disk before a server or compiler is asked about
// it.
void WriteFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// text match in the test, not as an exception.
std::string FileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// PATH and HOME for one test, put back after.
class EnvScope {
 public:
  // Changes the environment of the whole process, which child processes inherit. Create it before
  // the manager that starts servers, and destroy it after that manager is gone.
  EnvScope(const std::string& path, const std::string& home) {
    // Copies the text at once, because the pointer from getenv may stop being valid when setenv
    // replaces the variable.
    if (const char* p = ::getenv("PATH")) path_ = p;
    if (const char* h = ::getenv("HOME")) home_ = h;
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    proto::internal::ResetMarkerCacheStores();
  }
  ~EnvScope() {
    ::setenv("PATH", path_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
  }

 private:
  std::string path_, home_;
};

TEST(LSPToolShapes, PositionsCarryOneBasedKeysAndTheProtocolRange) {
  // The escaped space tells the two outputs apart: "path" is decoded to "a b.c", while "uri" keeps
  // "%20" as sent.
  proto::Location loc{"file:///w/a%20b.c", {{9, 4}, {9, 7}}};
  Json got = formatLocation(loc);
  EXPECT_EQ(got["start_line"], 10);
  EXPECT_EQ(got["start_char"], 5);
  EXPECT_EQ(got["end_line"], 10);
  EXPECT_EQ(got["end_char"], 8);
  EXPECT_EQ(got["range"]["start"]["line"], 9);
  EXPECT_EQ(got["range"]["start"]["character"], 4);
  EXPECT_EQ(got["path"], "/w/a b.c");
  EXPECT_EQ(got["uri"], "file:///w/a%20b.c");
  // A URI with another scheme has no file path, yet the key is still there, holding an empty
  // string.
  EXPECT_EQ(formatLocation(proto::Location{"http://x", {}})["path"], "");
}

TEST(LSPToolShapes, LabelsAndOptionalDiagnosticKeys) {
  EXPECT_EQ(symbolKindLabel(12), "function");
  EXPECT_EQ(symbolKindLabel(22), "enum_member");
  EXPECT_EQ(symbolKindLabel(26), "type_parameter");
  // 27 and 0 lie just outside the table on either side, so they check both bounds of the lookup.
  EXPECT_EQ(symbolKindLabel(27), "kind_27");
  EXPECT_EQ(symbolKindLabel(0), "kind_0");

  const Json range = {{"start", {{"line", 0}, {"character", 1}}}, {"end", {{"line", 0}, {"character", 2}}}};
  // The first entry has just the two basic keys, to show which others stay absent. The second
  // fills each optional key, with severity 5 and tag 9 chosen to fall outside the known labels.
  Json diags = formatDiagnostics({
      Json{{"range", range}, {"message", "plain"}},
      Json{{"range", range},
           {"message", "full"},
           {"severity", 5},
           {"code", 2322},
           {"codeDescription", {{"href", "https://x/2322"}}},
           {"source", "ts"},
           {"tags", {1, 2, 9}},
           {"relatedInformation",
            {{{"message", "here"}, {"location", {{"uri", "file:///w/b.c"}, {"range", range}}}}}}},
  });
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_FALSE(diags[0].contains("severity"));
  EXPECT_FALSE(diags[0].contains("severity_label"));
  EXPECT_FALSE(diags[0].contains("code"));
  EXPECT_FALSE(diags[0].contains("source"));
  EXPECT_FALSE(diags[0].contains("tags"));
  // The 0-based character 1 from the shared range comes out as 2.
  EXPECT_EQ(diags[0]["range"]["start_char"], 2);
  EXPECT_EQ(diags[1]["severity_label"], "unknown");
  EXPECT_EQ(diags[1]["code"], 2322);
  EXPECT_EQ(diags[1]["code_description"], "https://x/2322");
  // The outer braces make an array of three objects, in the order the tags were sent; the unknown
  // tag 9 is kept.
  EXPECT_EQ(diags[1]["tags"], (Json{{{"tag", 1}, {"label", "unnecessary"}},
                                   {{"tag", 2}, {"label", "deprecated"}},
                                   {{"tag", 9}, {"label", "unknown"}}}));
  EXPECT_EQ(diags[1]["related_information"][0]["location"]["path"], "/w/b.c");
}

// One symbol for each way through formatWorkspaceSymbol: a full location, a URI without a range,
// and a plain string that is neither.
TEST(LSPToolShapes, WorkspaceSymbolLocations) {
  const Json range = {{"start", {{"line", 2}, {"character", 3}}}, {"end", {{"line", 2}, {"character", 4}}}};
  proto::WorkspaceSymbol full;
  full.name = "f";
  full.kind = 12;
  full.location = Json{{"uri", "file:///w/a.c"}, {"range", range}};
  proto::WorkspaceSymbol uriOnly;
  uriOnly.name = "g";
  uriOnly.kind = 27;
  uriOnly.containerName = "box";
  uriOnly.location = Json{{"uri", "file:///w/b.c"}};
  proto::WorkspaceSymbol unreadable;
  unreadable.name = "h";
  unreadable.location = Json("nowhere");
  EXPECT_EQ(formatWorkspaceSymbol(full)["location"]["start_line"], 3);
  Json u = formatWorkspaceSymbol(uriOnly);
  EXPECT_EQ(u["kind_label"], "kind_27");
  EXPECT_EQ(u["container_name"], "box");
  // No range was given, so the zero range is shifted to 1 in each of the four keys.
  for (const char* k : {"start_line", "start_char", "end_line", "end_char"}) EXPECT_EQ(u["location"][k], 1) << k;
  EXPECT_FALSE(formatWorkspaceSymbol(unreadable).contains("location"));
}

TEST(LSPToolShapes, StatusRowsCarryGoEnvOnlyWhenThereIsOne) {
  proto::ClientStatus plain;
  plain.Name = "clangd";
  plain.State = proto::StateReady;
  plain.WorkspaceFolders = {"/w"};
  Json row = formatStatusRow(plain);
  EXPECT_EQ(row["state"], "ready");
  EXPECT_EQ(row["workspace_folders"], Json::array({"/w"}));
  EXPECT_FALSE(row.contains("go_env"));
  // A map that is set but empty must give the same row as no map at all.
  plain.GoEnv = std::map<std::string, std::string>{};
  EXPECT_FALSE(formatStatusRow(plain).contains("go_env"));
  plain.GoEnv = std::map<std::string, std::string>{{"GOMOD", "/w/go.mod"}};
  EXPECT_EQ(formatStatusRow(plain)["go_env"]["GOMOD"], "/w/go.mod");
  // 7 is cast in to stand for a state without a word of its own; the row must still be built, with
  // "unknown".
  plain.State = static_cast<proto::State>(7);
  EXPECT_EQ(formatStatusRow(plain)["state"], "unknown");
}

TEST(LSPToolDefinitions, SevenStrictClosedSchemasInOrder) {
  // Listing the definitions and asking Has work without a manager, so a null one is enough here.
  Tool tool(nullptr, "/w");
  std::vector<std::string> names;
  for (const auto& d : tool.Definitions()) {
    names.push_back(d.name);
    EXPECT_TRUE(d.strict.value_or(false)) << d.name;
    EXPECT_EQ(d.parameters["additionalProperties"], false) << d.name;
    std::vector<std::string> props, required;
    for (const auto& [k, v] : d.parameters["properties"].items()) props.push_back(k);
    for (const auto& r : d.parameters["required"]) required.push_back(r);
    // The properties come out of the JSON object in key order, so the required names are sorted
    // before comparing. Equality then means that each property is required and that no required
    // name lacks a property.
    std::sort(required.begin(), required.end());
    EXPECT_EQ(props, required) << d.name;
    EXPECT_TRUE(tool.Has(d.name));
  }
  // ElementsAre checks the order too, so moving a definition fails the test even if the set of
  // tools stays the same.
  EXPECT_THAT(names, ElementsAre("lsp_status", "lsp_definition", "lsp_references", "lsp_document_symbols",
                                 "lsp_diagnostics", "lsp_workspace_symbols", "lsp_rename"));
  EXPECT_FALSE(tool.Has("lsp_hover"));
}

TEST(LSPToolExec, CallFailures) {
  Tool none(nullptr, "/w");
  // The name is checked before the manager: this tool has no manager, yet an unknown name gets the
  // unknown-tool error. The known name on the next line gets as far as the missing manager.
  EXPECT_EQ(none.Exec("lsp_hover", Json::object()).error().Message(), "unknown tool: lsp_hover");
  EXPECT_EQ(none.Exec("lsp_definition", Json::object()).error().Message(), "lsp manager unavailable");
  auto recording = std::make_shared<proto::RecordingManager>("/w", nullptr);
  Tool tool(recording, "/w");
  // The path is given but the position is not, so the error has to mention the missing "line".
  auto missing = tool.Exec("lsp_definition", Json{{"path", "a.c"}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("line"));
  // A manager with no server: its error is the call's.
  auto none2 = tool.Exec("lsp_diagnostics", Json{{"path", "x.py"}});
  ASSERT_FALSE(none2);
  // The path in the message shows that "x.py" was joined to the root although no such file exists.
  EXPECT_EQ(none2.error().Message(), "no LSP server configured for /w/x.py");
}

TEST(LSPToolPaths, ResolvedAgainstTheRootItsAncestorsAndItsTrailingFolders) {
  vorlan::testing::TempDir t{"lsptools"};
  // The root is a folder below repo, so there is an ancestor to search and a trailing folder name,
  // "app", that a given path can repeat.
  const fs::path repo = t.Path() / "repo";
  const fs::path root = repo / "app";
  WriteFile(root / "src" / "x.go", "");
  WriteFile(repo / "only_above.txt", "");
  Tool tool(nullptr, root.string());
  struct Case {
    std::string given, want;
  } cases[] = {
      {"src/x.go", (root / "src" / "x.go").string()},
      {"./src//x.go", (root / "src" / "x.go").string()},
      {"app/src/x.go", (root / "src" / "x.go").string()},
      {"only_above.txt", (repo / "only_above.txt").string()},
      {"nowhere/y.go", (root / "nowhere" / "y.go").string()},
      {"/abs//not/../cleaned", "/abs//not/../cleaned"},
  };
  // The files created above decide the outcome. "only_above.txt" is absent from the root and found
  // in repo. "app/src/x.go" repeats the root's last folder and must lead to the same file as
  // "src/x.go". "nowhere/y.go" exists nowhere and falls back to the plain join with the root. The
  // absolute path comes back unchanged, double slash and ".." included.
  for (const auto& c : cases) EXPECT_EQ(tool.ResolvePath(c.given), c.want) << c.given;
  // With no root there is nothing to join to, so the relative path is returned as given, even
  // though the file exists under the former root.
  tool.SetRoot("");
  EXPECT_EQ(tool.ResolvePath("src/x.go"), "src/x.go");
}

// Runs the tools against a real clangd found on PATH. A test writes its sources first and then
// calls Make, so the files are in place before the manager exists.
class LSPToolClangd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tree_.Path() / "ws";
    // clangd reads this file as the compile flags for sources under its folder, so no build
    // database is needed.
    WriteFile(root_ / "compile_flags.txt", "-std=c11\n");
    // PATH keeps its value so that clangd can be found; HOME moves into the temporary tree, away
    // from the user's own settings and caches.
    env_ = std::make_unique<EnvScope>(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin",
                                      (tree_.Path() / "home").string());
    fs::create_directories(tree_.Path() / "home");
  }
  void TearDown() override {
    // The tool shares ownership of the manager, so it goes first; otherwise resetting manager_
    // would leave the manager alive. The environment is put back last, after both are released.
    tool_.reset();
    manager_.reset();
    env_.reset();
  }
  // The reference stays valid until TearDown or another call to Make, either of which drops the
  // fixture's tool.
  Tool& Make() {
    manager_ = proto::NewManager(root_.string(), nullptr);
    tool_ = New(manager_, root_.string());
    return *tool_;
  }

  // Declared first and so destroyed last: the folder outlives the members that work inside it.
  vorlan::testing::TempDir tree_{"lsptools"};
  fs::path root_;
  std::unique_ptr<EnvScope> env_;
  std::shared_ptr<proto::Manager> manager_;
  std::shared_ptr<Tool> tool_;
};

TEST_F(LSPToolClangd, DiagnosticsDefinitionRenameAndFreshReferences) {
  WriteFile(root_ / "bad.c", "int main(void) {\n  int x = \"text\" + ;\n  return 0;\n}\n");
  WriteFile(root_ / "clean.c", "int clean(void) { return 0; }\n");
  WriteFile(root_ / "util.h", "#ifndef UTIL_H\n#define UTIL_H\nint helper(int v);\n#endif\n");
  // helper is defined on line 10, column 5.
  WriteFile(root_ / "util.c",
            "#include \"util.h\"\n\n\n\n\n\n\n\n\nint helper(int v) { return v + 1; }\n");
  WriteFile(root_ / "main.c", "#include \"util.h\"\n\nint run(void) { return helper(1) + helper(2); }\n");
  Tool& tool = Make();

  auto bad = tool.Exec("lsp_diagnostics", Json{{"path", "bad.c"}});
  ASSERT_TRUE(bad) << bad.error().Message();
  EXPECT_EQ((*bad)["available"], true);
  EXPECT_EQ((*bad)["path"], (root_ / "bad.c").string());
  ASSERT_FALSE((*bad)["diagnostics"].empty()) << bad->dump();
  // Binds to an element inside bad's JSON, so bad must stay alive and unchanged while first is in
  // use.
  const Json& first = (*bad)["diagnostics"][0];
  EXPECT_EQ(first["severity_label"], "error");
  EXPECT_EQ(first["range"]["start_line"], 2);
  EXPECT_EQ(first["range"]["range"]["start"]["line"], 1);

  // A clean file is the server's answer for its text, not a wait that ran
  // out: nothing is pending.
  auto clean = tool.Exec("lsp_diagnostics", Json{{"path", "clean.c"}});
  ASSERT_TRUE(clean) << clean.error().Message();
  EXPECT_EQ((*clean)["diagnostics"], Json::array());
  EXPECT_EQ((*clean)["available"], true);
  EXPECT_FALSE(clean->contains("pending")) << clean->dump();

  // The call of helper at line 3, column 24 (1-based), asked at once: the
  // definition in util.c and the rename below come from clangd's index,
  // which the manager waits for before either request.
  auto def = tool.Exec("lsp_definition", Json{{"path", "main.c"}, {"line", 3}, {"character", 25}});
  ASSERT_TRUE(def) << def.error().Message();
  bool atDefinition = false;
  // Other locations may be listed as well; the test asks that one of them is the definition in
  // util.c, at the exact position.
  for (const auto& l : (*def)["locations"]) {
    if (l["path"] == (root_ / "util.c").string()) {
      EXPECT_EQ(l["start_line"], 10);
      EXPECT_EQ(l["start_char"], 5);
      EXPECT_EQ(l["range"]["start"]["line"], 9);
      EXPECT_EQ(l["range"]["start"]["character"], 4);
      atDefinition = true;
    }
  }
  EXPECT_TRUE(atDefinition) << def->dump();

  // Starts from the definition in util.c, so the edits in main.c and util.h show that the rename
  // reaches other files. The tool writes them to disk, where FileText reads them back.
  auto renamed = tool.Exec("lsp_rename", Json{{"path", "util.c"}, {"line", 10}, {"character", 5}, {"new_name", "aid"}});
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_THAT(FileText(root_ / "main.c"), HasSubstr("aid(1) + aid(2)"));
  EXPECT_THAT(FileText(root_ / "util.c"), HasSubstr("int aid(int v)"));
  EXPECT_THAT(FileText(root_ / "util.h"), HasSubstr("int aid(int v);"));
  EXPECT_EQ((*renamed)["total_edits"], 4);  // the definition, the declaration and two calls
  // One edit each in util.c and util.h and two in main.c: four edits over three files.
  EXPECT_THAT((*renamed)["files"], ::testing::SizeIs(3));
  // Compiles the renamed sources as a check beyond the text matches. With -fsyntax-only gcc writes
  // no output files, and the quotes keep the folder path a single shell word.
  const std::string gcc = fmt::format("cd '{}' && gcc -fsyntax-only -std=c11 main.c util.c", root_.string());
  EXPECT_EQ(std::system(gcc.c_str()), 0);

  // Asked at once, the server answers from the renamed text: the shorter
  // name moves the second call from column 36 to 33.
  auto refs = tool.Exec("lsp_references",
                        Json{{"path", "main.c"}, {"line", 3}, {"character", 24}, {"include_declaration", true}});
  ASSERT_TRUE(refs) << refs.error().Message();
  // Collects the hits in main.c alone, as line:column in the 1-based keys; those in util.c and
  // util.h are passed over.
  std::vector<std::string> inMain;
  for (const auto& l : (*refs)["locations"]) {
    if (l["path"] == (root_ / "main.c").string()) {
      inMain.push_back(fmt::format("{}:{}", l["start_line"].get<int>(), l["start_char"].get<int>()));
    }
  }
  EXPECT_THAT(inMain, ElementsAre("3:24", "3:33")) << refs->dump();

  auto status = tool.Exec("lsp_status", Json::object());
  ASSERT_TRUE(status);
  bool clangd = false;
  // Looks clangd up by name, because the list may hold rows for other servers too.
  for (const auto& s : (*status)["servers"]) {
    if (s["name"] == "clangd") {
      clangd = true;
      EXPECT_EQ(s["state"], "ready");
      EXPECT_EQ(s["work_dir"], root_.string());
    }
  }
  EXPECT_TRUE(clangd);
}

// A small TypeScript package with known type errors and a fake compiler in its node_modules. It
// lets the tests check both what the fallback reports and which compiler it ran.
class LSPToolTypeScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // The compiler's limit only bounds a hang: a loaded machine can take
    // longer than its 30 s for what takes 2 s alone.
    filesystem::SetTypeScriptCheckLimit(std::chrono::minutes(3));
    pkg_ = tree_.Path() / "pkg";
    WriteFile(pkg_ / "package.json", "{\"name\": \"pkg\"}\n");
    WriteFile(pkg_ / "tsconfig.json", R"({"compilerOptions": {"strict": true, "noEmit": true}, "include": ["src"]})");
    std::string body;
    for (int i = 1; i < 12; ++i) body += "// line " + std::to_string(i) + "\n";
    WriteFile(pkg_ / "src" / "a" / "index.ts", body + "const x: number = \"text\";\nexport {};\n");
    WriteFile(pkg_ / "src" / "b" / "index.ts", "const y: string = 5;\nexport {};\n");
    // This name ends in "index.ts" without being that file, to pin down how the results are
    // matched by name.
    WriteFile(pkg_ / "src" / "myindex.ts", "const z: boolean = 1;\nexport {};\n");
    WriteFile(pkg_ / "src" / "other.ts", "const w: boolean = 1;\nexport {};\n");
    // A compiler the workspace plants: never to be run.
    marker_ = tree_.Path() / "planted-ran";
    // The script leaves a marker file when it runs, so a test can tell afterwards whether it was
    // ever started.
    WriteFile(pkg_ / "node_modules" / ".bin" / "tsc", fmt::format("#!/bin/sh\ntouch '{}'\nexit 2\n", marker_.string()));
    // Without the execute bit the script could not run in any case, and a missing marker would
    // prove nothing.
    fs::permissions(pkg_ / "node_modules" / ".bin" / "tsc", fs::perms::owner_all);
    fs::create_directories(tree_.Path() / "home");
    // Puts the fake compiler's folder first, so a plain PATH search for tsc would meet it before
    // the one in /usr/bin.
    env_ = std::make_unique<EnvScope>((pkg_ / "node_modules" / ".bin").string() + ":/usr/bin:/bin",
                                      (tree_.Path() / "home").string());
    // Built after the environment is set, so the manager and whatever it starts see the changed
    // PATH and HOME.
    manager_ = proto::NewManager(pkg_.string(), nullptr);
    tool_ = New(manager_, pkg_.string());
  }
  void TearDown() override {
    tool_.reset();
    manager_.reset();
    env_.reset();
  }

  vorlan::testing::TempDir tree_{"lsptools"};
  fs::path pkg_, marker_;
  std::unique_ptr<EnvScope> env_;
  std::shared_ptr<proto::Manager> manager_;
  std::shared_ptr<Tool> tool_;
};

TEST_F(LSPToolTypeScript, TheCompilerStandsInWhenNoServerServesTheFile) {
  // The test needs a real compiler at this path; without one it stops here with a clear cause
  // instead of failing later on the results.
  ASSERT_EQ(::access("/usr/bin/tsc", X_OK), 0);
  auto got = tool_->Exec("lsp_diagnostics", Json{{"path", "src/a/index.ts"}});
  ASSERT_TRUE(got) << got.error().Message();
  // This key marks an answer that came from the compiler and not from a language server.
  EXPECT_EQ((*got)["diagnostics_source"], "typescript_check");
  EXPECT_EQ((*got)["available"], true);
  EXPECT_EQ((*got)["path"], (pkg_ / "src" / "a" / "index.ts").string());
  const Json& list = (*got)["diagnostics"];
  // Every file whose name ends in index.ts: a/index.ts, b/index.ts and
  // myindex.ts; other.ts is left out.
  ASSERT_EQ(list.size(), 3u) << got->dump();
  bool seen2322 = false;
  for (const auto& d : list) {
    EXPECT_EQ(d["severity"], 1);
    EXPECT_EQ(d["source"], "tsc");
    // Picks out the error of a/index.ts by its line. "const " is six characters long, so x starts
    // at character 6, and the expected range ends one character later.
    if (d["range"]["start"]["line"] == 11) {
      EXPECT_EQ(d["code"], "TS2322");
      // Comparing the whole object shows that fallback ranges have the protocol's plain form,
      // without the 1-based keys that formatRange adds.
      EXPECT_EQ(d["range"], (Json{{"start", {{"line", 11}, {"character", 6}}}, {"end", {{"line", 11}, {"character", 7}}}}));
      seen2322 = true;
    }
  }
  EXPECT_TRUE(seen2322);
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(LSPToolTypeScript, NoFallbackOutsideAPackageOrForOtherKinds) {
  // The text holds a type error, so an empty result cannot come from a compiler run that found
  // nothing wrong.
  WriteFile(tree_.Path() / "loose" / "x.ts", "const q: number = \"a\";\n");
  EXPECT_TRUE(typescriptDiagnosticsFallback((tree_.Path() / "loose" / "x.ts").string(), pkg_.string()).empty());
  WriteFile(pkg_ / "src" / "x.py", "x = 1\n");
  EXPECT_TRUE(typescriptDiagnosticsFallback((pkg_ / "src" / "x.py").string(), pkg_.string()).empty());
  // Neither call may have started the package's own tsc on the way to its empty answer.
  EXPECT_FALSE(fs::exists(marker_));
}

}  // namespace
}  // namespace vorlan::tools::lsp
