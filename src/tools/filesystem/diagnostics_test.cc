#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "base/json.h"
#include "lsp/lsp.h"
#include "lsp/manager.h"
#include "lsp/manager_fake_server_test.h"
#include "lsp/scripted_manager.h"
#include "repoconfig/repoconfig.h"
#include "testing/eventually.h"
#include "tools/filesystem/diagnostics.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/test_support.h"

namespace vorlan::tools::filesystem {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;

// Zero-based, in the protocol's form; expected one-based numbers are written out by hand beside
// it.
Json Range(int sl, int sc, int el, int ec) {
  return Json{{"start", {{"line", sl}, {"character", sc}}}, {"end", {{"line", el}, {"character", ec}}}};
}

// Compares whole maps, so a key too many fails just as a missing one does.
TEST(FormatDiagnosticsTest, ProtocolRecordsBecomeResultMaps) {
  // The first record has a numeric code and a known tag; the second has a string code, a severity
  // and a tag without a label, and related places, one with a URI that is no file; the third has
  // almost nothing, and its empty source must vanish.
  std::vector<Json> in = {
      Json{{"range", Range(0, 4, 0, 9)}, {"severity", 2}, {"code", 6133}, {"source", "ts"},
           {"message", "unused"}, {"tags", {1}}},
      Json{{"range", Range(2, 0, 3, 1)}, {"code", "E1"}, {"codeDescription", {{"href", "https://x/E1"}}},
           {"message", "m"}, {"severity", 9}, {"tags", {2, 5}},
           {"relatedInformation",
            {{{"message", "declared here"},
              {"location", {{"uri", "file:///w/a%20b.ts"}, {"range", Range(1, 1, 1, 2)}}}},
             {{"message", "other"}, {"location", {{"uri", "untitled:Untitled-1"}, {"range", Range(0, 0, 0, 0)}}}}}}},
      Json{{"range", Range(0, 0, 0, 0)}, {"message", "bare"}, {"source", ""}},
  };
  // Each number is one above its input: Range(0, 4, 0, 9) becomes 1, 5, 1, 10, while the nested
  // range keeps the original counting.
  Json want = Json::array({
      Json{{"message", "unused"},
           {"range", {{"start_line", 1}, {"start_char", 5}, {"end_line", 1}, {"end_char", 10}, {"range", Range(0, 4, 0, 9)}}},
           {"severity", 2}, {"severity_label", "warning"}, {"code", 6133}, {"source", "ts"},
           {"tags", {{{"tag", 1}, {"label", "unnecessary"}}}}},
      Json{{"message", "m"},
           {"range", {{"start_line", 3}, {"start_char", 1}, {"end_line", 4}, {"end_char", 2}, {"range", Range(2, 0, 3, 1)}}},
           {"severity", 9}, {"severity_label", "unknown"}, {"code", "E1"}, {"code_description", "https://x/E1"},
           {"tags", {{{"tag", 2}, {"label", "deprecated"}}, {{"tag", 5}, {"label", "unknown"}}}},
           {"related_information",
            {{{"message", "declared here"},
              {"location",
               {{"uri", "file:///w/a%20b.ts"}, {"path", "/w/a b.ts"},
                {"range", {{"start_line", 2}, {"start_char", 2}, {"end_line", 2}, {"end_char", 3}, {"range", Range(1, 1, 1, 2)}}},
                {"start_line", 2}, {"start_char", 2}, {"end_line", 2}, {"end_char", 3}}}},
             {{"message", "other"},
              {"location",
               {{"uri", "untitled:Untitled-1"}, {"path", ""},
                {"range", {{"start_line", 1}, {"start_char", 1}, {"end_line", 1}, {"end_char", 1}, {"range", Range(0, 0, 0, 0)}}},
                {"start_line", 1}, {"start_char", 1}, {"end_line", 1}, {"end_char", 1}}}}}}},
      Json{{"message", "bare"},
           {"range", {{"start_line", 1}, {"start_char", 1}, {"end_line", 1}, {"end_char", 1}, {"range", Range(0, 0, 0, 0)}}}},
  });
  EXPECT_EQ(formatDiagnostics(in), want) << formatDiagnostics(in).dump(1);
}

TEST(FormatDiagnosticsTest, FileURIPaths) {
  struct Case {
    std::string uri, path;
  };
  // The host is dropped, a bad escape spoils the whole path, and other schemes give an empty one.
  for (const auto& c : std::vector<Case>{{"file:///w/a%20b.ts", "/w/a b.ts"},
                                         {"FILE:///x", "/x"},
                                         {"file://host/srv/x.ts", "/srv/x.ts"},
                                         {"file:///w/bad%zz", ""},
                                         {"untitled:Untitled-1", ""},
                                         {"https://x/y", ""}}) {
    EXPECT_EQ(pathFromFileURI(c.uri), c.path) << c.uri;
  }
}

// A TypeScript package with one type error in src/a.ts (line 3, column 7)
// and another in src/b.ts.
void WriteFixturePackage(const TempTree& tree, const std::string& dir) {
  // The include list takes in both sources, so one compiler run reports both errors and the check
  // has to pick out those of the file being read.
  tree.Write(dir + "/tsconfig.json", R"({"compilerOptions": {"strict": true, "noEmit": true}, "include": ["src"]})");
  tree.Write(dir + "/src/a.ts", "// first\n// second\nconst x: number = \"text\";\nexport { x };\n");
  tree.Write(dir + "/src/b.ts", "export const y: string = 5;\n");
}

// An executable script named tsc in dir.
void WriteCompiler(const TempTree& tree, const std::string& dir, const std::string& body) {
  tree.Write(dir + "/tsc", "#!/bin/sh\n" + body);
  // The script must be executable to be run as a compiler. A failed ASSERT_EQ returns from this
  // helper alone, not from the test that called it.
  ASSERT_EQ(::chmod((tree / (dir + "/tsc")).c_str(), 0755), 0);
}

class TypeScriptCheckTest : public ::testing::Test {
 protected:
  // Sets searchPath, so PATH from the environment plays no part and each test decides which
  // compilers can be found.
  TypeScriptCheckOptions Options(const std::string& search) {
    TypeScriptCheckOptions o;
    o.workspaceRoot = tree_ / "ws";
    o.searchPath = search;
    return o;
  }
  TempTree tree_;
};

// Runs the check against real compiler output, which the scripts in the other tests merely
// imitate.
TEST_F(TypeScriptCheckTest, DebianCompilerOnAFixturePackage) {
  if (::access("/usr/bin/tsc", X_OK) != 0) GTEST_SKIP() << "node-typescript is not installed";
  WriteFixturePackage(tree_, "ws/pkg");
  auto got = typescriptDiagnosticsFallback(tree_ / "ws/pkg/src/a.ts", Options("/usr/bin"));
  // One entry, although the package has two errors: the one in src/b.ts belongs to another file.
  ASSERT_EQ(got.size(), 1u) << Json(got).dump();
  EXPECT_EQ(got[0]["code"], "2322");
  EXPECT_EQ(got[0]["source"], "tsc");
  EXPECT_EQ(got[0]["severity"], 1);
  EXPECT_EQ(got[0]["severity_label"], "error");
  // The compiler gives a single position, so start and end are the same.
  EXPECT_EQ(got[0]["range"], (Json{{"start_line", 3}, {"start_char", 7}, {"end_line", 3}, {"end_char", 7}}));
  EXPECT_THAT(got[0]["message"].get<std::string>(), ::testing::HasSubstr("not assignable"));
}

// Feeds the parser one line of each sort. The file a.ts itself is never written, as the check goes
// by its name.
TEST_F(TypeScriptCheckTest, WhichLinesAndFilesCount) {
  tree_.Write("ws/pkg/tsconfig.json", "{}");
  std::string abs = tree_ / "ws/pkg/src/a.ts";
  // The quoted heredoc word keeps the shell from expanding the text. Of the ten lines four
  // survive: the second repeats the first apart from trailing blanks, (0,x) has no numeric column,
  // and the last three name another file, are a warning, or are no diagnostic.
  WriteCompiler(tree_, "bin",
                "cat <<'OUT'\n"
                "src/a.ts(3,7): error TS2322: Type mismatch.  \n"
                "src/a.ts(3,7): error TS2322: Type mismatch.\n"
                "./src/a.ts(4,1): error TS1005: ';' expected.\n"
                "  " + abs + "(5,2): error TS2304: Cannot find name 'q'.\n"
                "a.ts(0,x): error TS1: base name\n"
                "a.ts(0,0): error TS1: base name\n"
                "src/b.ts(1,1): error TS2322: elsewhere\n"
                "src/a.ts(9,9): warning TS1: not an error\n"
                "garbage\n"
                "OUT\n"
                "exit 2\n");
  auto got = typescriptDiagnosticsFallback(abs, Options(tree_ / "bin"));
  std::vector<std::string> seen;
  for (const auto& d : got) {
    seen.push_back(fmt::format("{}:{} TS{} {}", d["range"]["start_line"].get<int64_t>(),
                               d["range"]["start_char"].get<int64_t>(), d["code"].get<std::string>(),
                               d["message"].get<std::string>()));
  }
  // The order is that of the output. The entry printed at 0,0 under the bare file name comes out
  // as 1:1.
  EXPECT_THAT(seen, ::testing::ElementsAre("3:7 TS2322 Type mismatch.", "4:1 TS1005 ';' expected.",
                                           "5:2 TS2304 Cannot find name 'q'.", "1:1 TS1 base name"));
}

TEST_F(TypeScriptCheckTest, KindsRootsAndOutcomesThatGiveNothing) {
  tree_.Write("ws/pkg/tsconfig.json", "{}");
  // Prints an error for several names whichever file is asked about, so a count of 1 shows that
  // the name filter picked the right line.
  WriteCompiler(tree_, "bin",
                "echo \"$(basename \"$PWD\")\" > /dev/null\n"
                "for f in x.d.ts x.mts a.js a.jsx a.tsx a.TS; do echo \"src/$f(1,1): error TS1: m\"; done\n"
                "exit 1\n");
  // Prints an error but exits with 0; the exit status decides, so nothing may come back.
  WriteCompiler(tree_, "passing", "echo 'src/x.d.ts(1,1): error TS1: m'\nexit 0\n");
  WriteCompiler(tree_, "silent", "exit 1\n");
  struct Case {
    std::string file, search;
    size_t want;
  };
  // "a.TS" qualifies because the extension is lowered, yet its name must still match the output in
  // its own case. "x.mts" gives 0 although the script prints a line for it, since its extension is
  // not on the list.
  std::vector<Case> cases = {
      {"ws/pkg/src/x.d.ts", "bin", 1}, {"ws/pkg/src/a.TS", "bin", 1}, {"ws/pkg/src/a.tsx", "bin", 1},
      {"ws/pkg/src/a.jsx", "bin", 1},  {"ws/pkg/src/x.mts", "bin", 0},  {"ws/pkg/src/x", "bin", 0},
      {"ws/other/a.js", "bin", 0},     // no tsconfig.json above it
      {"ws/pkg/src/x.d.ts", "passing", 0}, {"ws/pkg/src/x.d.ts", "silent", 0},
      {"ws/pkg/src/x.d.ts", "nowhere", 0},  // no compiler at all
  };
  for (const auto& c : cases) {
    auto got = typescriptDiagnosticsFallback(tree_ / c.file, Options(tree_ / c.search));
    EXPECT_EQ(got.size(), c.want) << c.file << " with " << c.search;
  }
  // The folder src/deep does not exist; the walk goes up by name and needs no real folders below
  // the package.
  EXPECT_EQ(nearestPackageRoot(tree_ / "ws/pkg/src/deep/a.ts"), tree_ / "ws/pkg");
  EXPECT_EQ(nearestPackageRoot(tree_ / "ws/other/a.ts"), "");
}

// Three refused compilers come first on the search path: two placed in the workspace and one
// reached through a link.
TEST_F(TypeScriptCheckTest, NeverRunsACompilerFromTheWorkspace) {
  tree_.Write("ws/tsconfig.json", "{}");
  std::string marker = tree_ / "marker";
  // Leaves a marker file when run, so the test can tell a compiler that was not run from one whose
  // output was dropped.
  std::string body = "touch '" + marker + "'\necho 'a.ts(1,1): error TS1: planted'\nexit 1\n";
  WriteCompiler(tree_, "ws/node_modules/.bin", body);
  WriteCompiler(tree_, "ws/tools", body);
  tree_.Mkdir("linked");
  // The link's own path is outside the workspace, so a check that did not resolve it would accept
  // this compiler.
  tree_.Link(tree_ / "ws/tools/tsc", "linked/tsc");  // outside, but really inside
  std::string search = tree_ / "ws/node_modules/.bin";
  search += ":" + (tree_ / "ws/tools") + ":" + (tree_ / "linked");
  EXPECT_EQ(findTypeScriptCompiler(Options(search)), "");
  EXPECT_TRUE(typescriptDiagnosticsFallback(tree_ / "ws/a.ts", Options(search)).empty());
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a workspace compiler ran";

  // The first one outside is taken, by its real location.
  WriteCompiler(tree_, "outside", "exit 1\n");
  // The refused ones are passed over rather than ending the search, so the fourth folder is
  // reached.
  EXPECT_EQ(findTypeScriptCompiler(Options(search + ":" + (tree_ / "outside"))), tree_ / "outside/tsc");
}

TEST_F(TypeScriptCheckTest, AHangingCompilerIsKilledWithItsGroup) {
  tree_.Write("ws/tsconfig.json", "{}");
  std::string pidfile = tree_ / "pid";
  // The script prints an error at once and then hangs on a child of its own. The early line shows
  // that partial output is dropped, and the recorded process id lets the test look for the child
  // afterwards.
  WriteCompiler(tree_, "bin",
                "echo 'a.ts(1,1): error TS1: early'\nsleep 300 &\necho $! > '" + pidfile + "'\nwait\n");
  auto options = Options(tree_ / "bin");
  // Short, so that the limit is what ends this run.
  options.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(typescriptDiagnosticsFallback(tree_ / "ws/a.ts", options).empty());
  // Far below the compiler's 300 s: the cap only tells the kill from a wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  std::ifstream in(pidfile);
  pid_t sleeper = 0;
  // Without a process id the check below would mean nothing, so a failed read stops the test.
  ASSERT_TRUE(in >> sleeper);
  // The orphan is reaped by init, which may take a moment; a zombie is dead.
  auto dead = [](pid_t pid) {
    // Signal 0 delivers nothing and just asks whether the process can be signalled.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself contain a closing one, so the last is
    // sought. In "123 (sleep) Z 1" the state letter is two places after it.
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
  };
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return dead(sleeper); })) << "the compiler's child " << sleeper << " outlived the check";
}

// Reads go through the tool's own Exec, so these tests cover the joining of the servers' answer
// and the compiler check as well as each part.
class ReadDiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The compiler's own limit only bounds a hang here: a loaded machine
    // can take longer than 30 s for what takes 2 s alone.
    SetTypeScriptCheckLimit(std::chrono::minutes(3));
    tree_.Mkdir("ws");
    tool_ = New(tree_ / "ws", false, nullptr, nullptr);
    tree_.Write("ws/notes.txt", "hello\n");
  }
  // A failed read is reported and gives a null Json, so the comparison that follows fails too
  // instead of crashing.
  Json Read(const std::string& rel) {
    auto r = tool_->Exec("read_file", Json{{"query", rel}});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Json();
  }
  // Keeps the keys that begin with "diagnostics", so tests compare that whole set without listing
  // the file's content, and an unexpected key is noticed.
  static Json DiagnosticKeys(const Json& result) {
    Json out = Json::object();
    for (const auto& [k, v] : result.items()) {
      if (k.starts_with("diagnostics")) out[k] = v;
    }
    return out;
  }
  TempTree tree_;
  std::shared_ptr<Tool> tool_;
  std::shared_ptr<vorlan::lsp::ScriptedManager> manager_ = std::make_shared<vorlan::lsp::ScriptedManager>();
};

// Goes through the switch in order: no manager, a manager switched off, then one switched on,
// where an image still gets no keys.
TEST_F(ReadDiagnosticsTest, SwitchAndImageReads) {
  EXPECT_EQ(DiagnosticKeys(Read("notes.txt")), Json::object());
  tool_->SetLSPDiagnostics(manager_, false);
  EXPECT_EQ(DiagnosticKeys(Read("notes.txt")), Json::object());
  tool_->SetLSPDiagnostics(manager_, true);
  tree_.Write("ws/p.png", "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(DiagnosticKeys(Read("p.png")), Json::object());
  // Checked before the next text read, since the manager records the paths it is asked about: none
  // of the reads so far may have reached it.
  EXPECT_TRUE(manager_->DiagnosticsPaths().empty());
  EXPECT_EQ(DiagnosticKeys(Read("notes.txt")), (Json{{"diagnostics", Json::array()}, {"diagnostics_available", true}}));
  EXPECT_EQ(manager_->DiagnosticsPaths(), std::vector<std::string>{tree_ / "ws/notes.txt"});
  // The read passes a plain background context and a zero wait, so no deadline is to be seen.
  EXPECT_FALSE(manager_->SawDeadline());
}

// Reads a .txt file throughout. The compiler check does not take that extension, so what comes
// back is the manager's answer alone.
TEST_F(ReadDiagnosticsTest, ManagerAnswers) {
  tool_->SetLSPDiagnostics(manager_, true);
  Json diag{{"range", Range(0, 4, 0, 9)}, {"severity", 1}, {"message", "bad"}};
  struct Case {
    const char* name;
    base::Result<vorlan::lsp::FileDiagnostics> answer;
    Json want;
  };
  // The fields are the records, the version and whether diagnostics are available. The record
  // already in hand must be shown even though a server is still to answer.
  vorlan::lsp::FileDiagnostics pending{{diag}, 4, true};
  pending.pending = true;
  pending.pendingServers = {"clangd"};
  std::vector<Case> cases;
  // Version 0 counts as no version, so its key is left out.
  cases.push_back({"version 0", vorlan::lsp::FileDiagnostics{{diag}, 0, true},
                   Json{{"diagnostics", formatDiagnostics({diag})}, {"diagnostics_available", true}}});
  cases.push_back({"version 7", vorlan::lsp::FileDiagnostics{{diag}, 7, true},
                   Json{{"diagnostics", formatDiagnostics({diag})}, {"diagnostics_available", true},
                        {"diagnostics_version", 7}}});
  // The record and version 7 are given on purpose: once the answer is marked unavailable, neither
  // may show.
  cases.push_back({"unavailable", vorlan::lsp::FileDiagnostics{{diag}, 7, false},
                   Json{{"diagnostics", Json::array()}, {"diagnostics_available", false}}});
  cases.push_back({"pending", pending,
                   Json{{"diagnostics", formatDiagnostics({diag})}, {"diagnostics_available", true},
                        {"diagnostics_version", 4}, {"diagnostics_pending", true},
                        {"diagnostics_pending_servers", {"clangd"}}}});
  // An ordinary error carries its message but not the diagnostics_no_server key, which is kept for
  // files that no server handles.
  cases.push_back({"start fails", base::Fail(base::Error("spawn clangd: not found")),
                   Json{{"diagnostics", Json::array()}, {"diagnostics_available", false},
                        {"diagnostics_error", "spawn clangd: not found"}}});
  for (auto& c : cases) {
    manager_->AnswerDiagnostics(c.answer);
    EXPECT_EQ(DiagnosticKeys(Read("notes.txt")), c.want) << c.name;
  }
}

// The real manager behind the read, on a clock that never moves: the read
// answers at once while the set is built and its server starts, and while
// the server holds its answer back; a later read carries the answer once
// the server gave it.
TEST_F(ReadDiagnosticsTest, AReadNeverWaitsForALanguageServer) {
  const char* oldHome = ::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  tree_.Mkdir("home");
  ::setenv("HOME", (tree_ / "home").c_str(), 1);
  struct RestoreHome {
    std::string home;
    ~RestoreHome() { ::setenv("HOME", home.c_str(), 1); }
  } restore{savedHome};

  // A .c file is outside the compiler check's extensions, so the entry expected at the end can
  // come from the server alone.
  tree_.Write("ws/a.c", "int x;\n");
  tree_.Mkdir("fake/state");
  const std::string script = vorlan::lsp::testing::WriteManagerFakeServer(tree_ / "fake");
  tree_.Write("fake/state/diagnostics.json",
              R"([{"range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 1}},
                   "severity": 1, "message": "late news"}])");
  // The built-in servers are switched off, which leaves "late" as the one server a read can name
  // as pending. With "--hold" it keeps its answer back until the release file appears.
  tree_.Write("ws/vorlan.toml", vorlan::lsp::testing::BuiltinServersOff({tree_ / "ws/a.c"}) +
                                    vorlan::lsp::testing::FakeServerEntry("late", script, tree_ / "fake/state",
                                                                          "\"c\"", {"--hold"}));
  auto loaded = vorlan::repoconfig::LoadNearest(tree_ / "ws");
  ASSERT_TRUE(loaded && loaded->has_value());
  vorlan::lsp::ManagerOptions options;
  // Nothing moves this clock, so a wait measured on it would not run out by itself.
  options.clock = std::make_shared<base::FakeClock>();
  auto manager = vorlan::lsp::ServerManager::Create(
      tree_ / "ws", std::make_shared<vorlan::repoconfig::Config>(**loaded), options);
  // Answers yes for each server the workspace brings; the test has nobody to ask.
  manager->SetWorkspaceServerQuestion(
      [](const base::Context&, const vorlan::lsp::WorkspaceServer&) { return std::optional<bool>(true); });
  tool_->SetLSPDiagnostics(manager, true);
  auto read = [&]() -> std::optional<Json> {
    auto got = std::async(std::launch::async, [&] { return DiagnosticKeys(Read("a.c")); });
    if (got.wait_for(60s) != std::future_status::ready) return std::nullopt;
    return got.get();
  };
  // Pending counts as available: the list is empty because the answer is outstanding, and the
  // server's name says whose.
  const Json pending{{"diagnostics", Json::array()}, {"diagnostics_available", true},
                     {"diagnostics_pending", true}, {"diagnostics_pending_servers", {"late"}}};

  // Nothing built or started yet.
  EXPECT_EQ(read(), pending);
  // Waits until the server has a process, so the next read meets a running server and not one
  // still being started.
  ASSERT_TRUE(vorlan::testing::Eventually([&] { return manager->ServerPIDs().count("late") == 1; }));
  // Up, with its answer held back.
  EXPECT_EQ(read(), pending);

  // Written after both pending reads, as it lets the server give its answer.
  tree_.Write("fake/state/release", "");
  Json last;
  EXPECT_TRUE(vorlan::testing::Eventually([&] {
    last = read().value_or(Json());
    // The pending key is absent once the servers have answered, hence the default of false. The
    // size is checked too, so an empty answer does not end the wait.
    return last.value("diagnostics_pending", false) == false && last["diagnostics"].size() == 1;
  })) << last.dump();
  EXPECT_EQ(last["diagnostics"][0]["message"], "late news");
  // Drops the tool's share of the manager. The local pointer is then the last one this test holds,
  // and it goes before HOME is put back and before the fixture's tree goes.
  tool_->SetLSPDiagnostics(nullptr, false);
}

// The no-server case has its own key next to the error, so a caller can tell it from a server that
// broke.
TEST_F(ReadDiagnosticsTest, TheStandInHasNoServerForAnyFile) {
  tool_->SetLSPDiagnostics(vorlan::lsp::NewManager(tree_ / "ws", nullptr), true);
  EXPECT_EQ(DiagnosticKeys(Read("notes.txt")),
            (Json{{"diagnostics", Json::array()}, {"diagnostics_available", false},
                  {"diagnostics_error", "no LSP server configured for " + (tree_ / "ws/notes.txt")},
                  {"diagnostics_no_server", true}}));
}

// The compiler is looked up through PATH here, because the read sets no search path of its own.
TEST_F(ReadDiagnosticsTest, CompilerEntriesStandInForSilentServers) {
  if (::access("/usr/bin/tsc", X_OK) != 0) GTEST_SKIP() << "node-typescript is not installed";
  // The package sits at the workspace root, so tsconfig.json is found one folder above src.
  WriteFixturePackage(tree_, "ws");
  tool_->SetLSPDiagnostics(manager_, true);
  // TS2322 once: the error in a.ts, without the one in b.ts.
  auto one = [](const Json& keys) {
    return keys["diagnostics"].size() == 1 && keys["diagnostics"][0]["code"] == "2322";
  };

  // The servers answer with nothing: the compiler's entries, the version kept.
  manager_->AnswerDiagnostics(vorlan::lsp::FileDiagnostics{{}, 3, true});
  Json keys = DiagnosticKeys(Read("src/a.ts"));
  EXPECT_TRUE(one(keys)) << keys.dump();
  EXPECT_EQ(keys["diagnostics_source"], "typescript_check");
  EXPECT_EQ(keys["diagnostics_available"], true);
  // The version came with the servers' empty answer and stays when the compiler's entries fill the
  // list.
  EXPECT_EQ(keys["diagnostics_version"], 3);

  // The servers fail: the compiler's entries replace the error.
  manager_->AnswerDiagnostics(base::Fail(base::Error("no servers")));
  keys = DiagnosticKeys(Read("src/a.ts"));
  EXPECT_TRUE(one(keys)) << keys.dump();
  EXPECT_EQ(keys["diagnostics_available"], true);
  // The error was set before the compiler ran and must be taken out again once its entries stand
  // in.
  EXPECT_FALSE(keys.contains("diagnostics_error"));
  EXPECT_EQ(keys["diagnostics_source"], "typescript_check");

  // The servers say they cannot tell: no compiler run.
  manager_->AnswerDiagnostics(vorlan::lsp::FileDiagnostics{{}, 0, false});
  // The same file gave a compiler entry twice above, so the empty list here shows that an
  // unavailable answer ends the matter.
  EXPECT_EQ(DiagnosticKeys(Read("src/a.ts")),
            (Json{{"diagnostics", Json::array()}, {"diagnostics_available", false}}));
}

}  // namespace
}  // namespace vorlan::tools::filesystem
