// The manager over real servers: clangd and the Python fake of
// manager_fake_server_test.h, started by the manager itself.
#include "lsp/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/gostr.h"
#include "langmap/langmap.h"
#include "lsp/fake_server_test.h"
#include "lsp/manager_fake_server_test.h"
#include "lsp/roots.h"
#include "repoconfig/repoconfig.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::lsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

void PutFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The messages of one method the fake received, in order.
std::vector<base::Json> Received(const fs::path& state, const std::string& method) {
  std::vector<base::Json> out;
  std::ifstream in(state / "log.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto j = base::ParseJSON(line);
    if (j && j->value("method", "") == method) out.push_back(*j);
  }
  return out;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The C files of the fake-only tests are the fake's alone.
const std::string kNoClangd = "[lsp.clangd]\ndisabled = true\n";

using testing::BuiltinServersOff;

using testing::ProcessGone;

bool WaitGone(int pid) { return vorlan::testing::Eventually([&] { return ProcessGone(pid); }); }

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "ws";
    fs::create_directories(root_);
    fs::create_directories(dir_ / "home");
    if (const char* h = ::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    internal::ResetMarkerCacheStores();
    script_ = testing::WriteManagerFakeServer(dir_);
  }
  void TearDown() override {
    manager_.reset();
    ::setenv("HOME", oldHome_.c_str(), 1);
  }

  // A state folder for one fake server, and its vorlan.toml lines.
  fs::path FakeState(const std::string& name) {
    fs::path state = dir_ / ("state-" + name);
    fs::create_directories(state);
    return state;
  }
  std::string FakeEntry(const std::string& name, const std::string& filetypes,
                        const std::vector<std::string>& flags = {}) {
    return testing::FakeServerEntry(name, script_, FakeState(name), filetypes, flags);
  }

  RepoConfigPtr LoadConfig(const std::string& toml) {
    PutFile(root_ / "vorlan.toml", toml);
    auto loaded = repoconfig::LoadNearest(root_.string());
    EXPECT_TRUE(loaded && loaded->has_value());
    if (!loaded || !loaded->has_value()) return nullptr;
    return std::make_shared<repoconfig::Config>(**loaded);
  }

  ServerManager& Make(const std::string& toml) {
    ManagerOptions o;
    o.clock = clock_;
    o.logger = logger_;
    manager_ = ServerManager::Create(root_.string(), toml.empty() ? nullptr : LoadConfig(toml), o);
    // The fakes are repository entries: the user allows them.
    manager_->SetWorkspaceServerQuestion(
        [](const base::Context&, const WorkspaceServer&) { return std::optional<bool>(true); });
    return *manager_;
  }

  // The fake server as the tail of a shell script.
  std::string FakeServerCommand(const std::string& name) {
    return fmt::format("exec '{}' '{}' '{}'", testing::PythonPath(), script_, FakeState(name).string());
  }

  std::map<std::string, ClientInfo> States() const {
    std::map<std::string, ClientInfo> out;
    for (auto& c : manager_->Clients()) out[c.Name] = c;
    return out;
  }

  vorlan::testing::TempDir tmp_{"manager"};
  const fs::path dir_ = tmp_.Path();
  fs::path root_;
  std::string script_;
  std::string oldHome_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<ServerManager> manager_;
};

TEST_F(ManagerTest, IdleTimeoutTexts) {
  struct Case {
    const char* text;
    base::Duration want;
    bool logged;
  } cases[] = {
      {"2s", 2s, false}, {"1h30m", 90min, false}, {"0", 0s, false}, {"-5m", 0s, false},
      {"", 10min, false}, {"ten minutes", 10min, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto logger = std::make_shared<RecordingLogger>();
    auto cfg = LoadConfig(fmt::format("[options]\nlsp_idle_timeout = \"{}\"\n", c.text));
    EXPECT_EQ(lspIdleTimeout(cfg, *logger), c.want);
    const auto entries = logger->Entries();
    EXPECT_EQ(!entries.empty(), c.logged);
    if (c.logged) {
      EXPECT_EQ(entries[0].message, "invalid LSP idle timeout; using default");
      EXPECT_EQ(entries[0].Field("value"), c.text);
      EXPECT_EQ(entries[0].level, LogLevel::Warn);
    }
  }
  EXPECT_EQ(lspIdleTimeout(nullptr, *logger_), 10min);
}

TEST_F(ManagerTest, FailedInstallerSetupIsLoggedAndTheManagerCarriesOn) {
  struct FailingInstaller final : mason::Mason {
    base::Result<void> Setup() override { return base::Fail("no disk"); }
  };
  ManagerOptions o;
  o.logger = logger_;
  o.installer = std::make_shared<FailingInstaller>();
  auto m = ServerManager::Create(root_.string(), nullptr, o);
  ASSERT_EQ(logger_->Entries().size(), 1u);
  EXPECT_EQ(logger_->Entries()[0].message, "mason: setup failed");
  EXPECT_EQ(logger_->Entries()[0].Field("error"), "no disk");
  EXPECT_TRUE(m->Start(base::Context::Background()));
}

TEST_F(ManagerTest, WorkspaceScanSkipsVendoredFoldersAndStopsWhenEverythingIsSeen) {
  PutFile(root_ / "node_modules" / "x.py", "");
  PutFile(root_ / "vendor" / "y.rs", "");
  PutFile(root_ / ".git" / "z.lua", "");
  PutFile(root_ / "Makefile", "");
  PutFile(root_ / "src" / "a.c", "");
  ServerTable table;
  table["c"] = ServerSettings{"cc", {}, {}, {"c"}, {}, base::Json::object(), base::Json::object()};
  table["py"] = ServerSettings{"py", {}, {}, {"python"}, {}, base::Json::object(), base::Json::object()};
  table["rs"] = ServerSettings{"rs", {}, {}, {"rust"}, {}, base::Json::object(), base::Json::object()};
  auto found = scanWorkspaceExtensions(root_.string(), table);
  EXPECT_TRUE(found.count("c"));
  EXPECT_FALSE(found.count("py") || found.count("python"));
  EXPECT_FALSE(found.count("rs") || found.count("rust"));
  auto matched = FilterMatching(root_.string(), table);
  EXPECT_EQ(matched.size(), 1u);
  EXPECT_TRUE(matched.count("c"));
  // A start whose time is up walks no further.
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(scanWorkspaceExtensions(root_.string(), table, done).empty());
}

TEST_F(ManagerTest, WorkspaceScanReadsTheTopFirstAndAtMostItsBudgetOfEntries) {
  // A folder of untracked data ahead of the project's own file in name
  // order: the file at the top is seen all the same, and what lies past
  // the budget is not read.
  for (size_t i = 0; i < kWorkspaceScanEntries; ++i) PutFile(root_ / "a" / fmt::format("f{}.txt", i), "");
  PutFile(root_ / "main.c", "");
  PutFile(root_ / "z" / "w.rs", "");
  ServerTable table;
  table["c"] = ServerSettings{"cc", {}, {}, {"c"}, {}, base::Json::object(), base::Json::object()};
  table["rs"] = ServerSettings{"rs", {}, {}, {"rust"}, {}, base::Json::object(), base::Json::object()};
  auto found = scanWorkspaceExtensions(root_.string(), table);
  EXPECT_TRUE(found.count("c"));
  EXPECT_FALSE(found.count("rs") || found.count("rust"));
}

TEST_F(ManagerTest, RepositoryEntriesShapeTheSetAndTheRecordedStates) {
  PutFile(root_ / "main.c", "int main(void) { return 0; }\n");
  PutFile(root_ / "other.cpp", "int f() { return 1; }\n");
  // The other built-in servers of C and C++ files are switched off as well,
  // so that what is left for the two files is up to the entries below. The
  // servers of vorlan.toml, a TOML file itself, stay out of the status rows.
  std::string offEntries;
  std::set<std::string> off, toml;
  for (const auto& [name, row] : LoadBuiltinServers().servers) {
    for (const auto& ft : row.FileTypes) {
      if (name != "clangd" && (langmap::MatchFileTypeToPath(ft, (root_ / "main.c").string()) ||
                               langmap::MatchFileTypeToPath(ft, (root_ / "other.cpp").string()))) {
        off.insert(name);
      }
      if (langmap::MatchFileTypeToPath(ft, (root_ / "vorlan.toml").string())) toml.insert(name);
    }
  }
  for (const auto& name : off) offEntries += "[lsp." + name + "]\ndisabled = true\n";
  auto& m = Make("[lsp.clangd]\ndisabled = true\n" + offEntries +
                 "[lsp.go]\ncommand = \"gopls\"\n"
                 "[lsp.mystery]\ncommand = \"python3\"\n"
                 "[lsp.missing]\ncommand = \"no-such-server-xyz\"\nfiletypes = [\"c\"]\n" +
                 FakeEntry("fakec", "\"c\""));
  ASSERT_TRUE(m.Start(base::Context::Background()));
  auto states = States();
  ASSERT_TRUE(states.count("clangd"));
  EXPECT_EQ(states["clangd"].State, StateDisabled);
  ASSERT_TRUE(states.count("mystery"));
  EXPECT_EQ(states["mystery"].State, StateDisabled);
  ASSERT_TRUE(states.count("missing"));
  EXPECT_EQ(states["missing"].State, StateError);
  EXPECT_EQ(states["missing"].Error, "no-such-server-xyz not found in PATH or Mason registry");
  EXPECT_FALSE(states.count("fakec"));  // admitted, not started

  // "go" took the gopls row for everything it left out.
  base::Result<std::vector<Location>> got = m.Definition(base::Context::Background(), (root_ / "main.c").string(), 1, 1);
  ASSERT_TRUE(got) << got.error().Message();
  auto pids = m.ServerPIDs();
  EXPECT_EQ(pids.size(), 1u);
  EXPECT_TRUE(pids.count("fakec"));

  // A disabled name is out of the fallback too: a C++ file finds no server.
  auto cpp = m.Definition(base::Context::Background(), (root_ / "other.cpp").string(), 1, 1);
  ASSERT_FALSE(cpp);
  EXPECT_EQ(cpp.error().Message(), "no LSP server configured for " + (root_ / "other.cpp").string());
  EXPECT_FALSE(m.ServerPIDs().count("clangd"));

  // Status rows carry the recorded states, by name.
  std::vector<std::string> rows;
  for (const auto& s : m.Status()) {
    if (off.count(s.Name) || toml.count(s.Name)) continue;
    rows.push_back(s.Name + ":" + std::string(StateWord(s.State)));
  }
  EXPECT_THAT(rows, ElementsAre("clangd:disabled", "fakec:ready", "missing:error", "mystery:disabled"));
}

TEST_F(ManagerTest, AnEntryNamedLikeACommandInheritsThatRow) {
  PutFile(root_ / "main.go", "package main\n");
  PutFile(root_ / "go.mod", "module example.com/x\n\ngo 1.19\n");
  auto& m = Make("[lsp.go]\ncommand = \"gopls\"\n");
  ASSERT_TRUE(m.Start(base::Context::Background()));
  auto res = m.DocumentSymbols(base::Context::Background(), (root_ / "main.go").string());
  // Both go and gopls are in the set and both serve the file; the one
  // under "go" runs gopls with gopls's file types.
  bool sawGo = false;
  for (const auto& c : m.Clients()) {
    if (c.Name != "go") continue;
    sawGo = true;
    EXPECT_EQ(c.State, StateReady) << c.Error;
    EXPECT_EQ(c.Command, "gopls");
    EXPECT_THAT(c.FileTypes, ::testing::Contains("go"));
  }
  EXPECT_TRUE(sawGo);
  EXPECT_TRUE(m.ServerPIDs().count("go"));
  EXPECT_TRUE(m.ServerPIDs().count("gopls"));
}

TEST_F(ManagerTest, WithoutAutoLSPNothingIsRecordedAndEveryEnsureStartedWalksAgain) {
  PutFile(root_ / "main.c", "int main(void) { return 0; }\n");
  auto& m = Make("[options]\nauto_lsp = false\n");
  ASSERT_TRUE(m.EnsureStarted(base::Context::Background()));
  EXPECT_TRUE(m.Clients().empty());
  auto d = m.Diagnostics(base::Context::Background(), (root_ / "main.c").string());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "no LSP server configured for " + (root_ / "main.c").string());
  // Nothing recorded, so the next EnsureStarted rebuilds (and arms the idle
  // timer anew, which shows it ran).
  const size_t before = clock_->PendingTimers();
  ASSERT_TRUE(m.EnsureStarted(base::Context::Background()));
  EXPECT_EQ(clock_->PendingTimers(), before);
  EXPECT_TRUE(m.Clients().empty());
}

TEST_F(ManagerTest, TwoServersForOneFileAreStartedInNameOrderAndTheirDiagnosticsConcatenated) {
  PutFile(root_ / "bad.c", "int main(void) { return undefined_name; }\n");
  PutFile(root_ / "compile_flags.txt", "-std=c11\n");
  PutFile(FakeState("fakec") / "diagnostics.json",
          R"([{"range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 3}},
               "severity": 2, "message": "from the fake"}])");
  auto& m = Make(FakeEntry("fakec", "\"c\""));
  std::vector<std::string> startedOrder;
  m.SetServerStartedCallback([&](const std::string& name, int pid, const std::string&) {
    EXPECT_GT(pid, 0);
    startedOrder.push_back(name);
  });
  ASSERT_TRUE(m.EnsureStarted(base::Context::Background()));
  auto d = m.Diagnostics(base::Context::Background(), (root_ / "bad.c").string());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_THAT(startedOrder, ElementsAre("clangd", "fakec"));
  // Each server publishes in its own time; once both have, one answer
  // holds both lists.
  vorlan::testing::Eventually([&] {
    if (!d || d->diagnostics.size() >= 2) return true;
    std::this_thread::sleep_for(200ms);
    d = m.Diagnostics(base::Context::Background(), (root_ / "bad.c").string());
    return false;
  });
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(d->available);
  ASSERT_GE(d->diagnostics.size(), 2u) << base::Json(d->diagnostics).dump();
  EXPECT_EQ(d->diagnostics.back()["message"], "from the fake");
  EXPECT_THAT(d->diagnostics.front()["message"].get<std::string>(), HasSubstr("undefined_name"));
  for (const auto& s : m.Status()) {
    if (s.Name == "clangd" || s.Name == "fakec") EXPECT_EQ(s.State, StateReady) << s.Name;
  }
}

// The callers that must not wait (a read, an edit's result) never wait for
// a server's start, and wait for a late answer only as long as their budget
// on the clock; the late answer is there for the next ask.
TEST_F(ManagerTest, DiagnosticsWithinABudgetNeverWaitsForAStartAndNoLongerThanTheBudgetForAnAnswer) {
  const fs::path file = root_ / "a.c";
  PutFile(file, "int x;\n");
  PutFile(FakeState("late") / "diagnostics.json",
          R"([{"range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 1}},
               "severity": 1, "message": "late news"}])");
  auto& m = Make(BuiltinServersOff({file}) + FakeEntry("late", "\"c\"", {"--hold"}));
  ASSERT_TRUE(m.EnsureStarted(base::Context::Background()));
  const base::Context onClock = base::Context::Background(clock_);
  auto within = [&](base::Duration budget) {
    return std::async(std::launch::async, [&, budget] { return m.DiagnosticsWithin(onClock, file.string(), budget); });
  };
  auto pendingOn = [](const base::Result<FileDiagnostics>& d) {
    return d && d->available && d->pending && d->diagnostics.empty() && d->pendingServers == std::vector<std::string>{"late"};
  };

  // Not started yet: the answer comes without the clock moving at all.
  auto first = within(300ms);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(pendingOn(first.get()));
  ASSERT_TRUE(vorlan::testing::Eventually([&] { return m.ServerPIDs().count("late") == 1; }));

  // Up, but its answer held back: nothing but the budget ends the wait.
  auto held = within(300ms);
  base::Duration moved{0};
  ASSERT_TRUE(vorlan::testing::Eventually([&] {
    clock_->Advance(50ms);
    moved += 50ms;
    return held.wait_for(10ms) == std::future_status::ready;
  }));
  EXPECT_GE(moved, 300ms);
  EXPECT_TRUE(pendingOn(held.get()));
  auto nothingYet = within(base::Duration::zero());
  ASSERT_EQ(nothingYet.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(pendingOn(nothingYet.get()));

  // The short waits did not mark the server as one that never answers: a
  // wait that is asked to wait gets the late answer.
  auto waiting = std::async(std::launch::async,
                            [&] { return m.Diagnostics(base::Context::Background(), file.string()); });
  PutFile(FakeState("late") / "release", "");
  auto late = waiting.get();
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_FALSE(late->pending);
  ASSERT_EQ(late->diagnostics.size(), 1u);
  EXPECT_EQ(late->diagnostics[0]["message"], "late news");
  auto known = within(base::Duration::zero());
  ASSERT_EQ(known.wait_for(60s), std::future_status::ready);
  auto now = known.get();
  ASSERT_TRUE(now) << now.error().Message();
  EXPECT_FALSE(now->pending);
  ASSERT_EQ(now->diagnostics.size(), 1u);
}

// The start ahead and a request that arrives while it runs: the request
// gets the server that start brings up, not "failed to start".
TEST_F(ManagerTest, StartServersStartsTheSetsServersAheadAndARequestMeanwhileWaitsForThatStart) {
  PutFile(root_ / "a.c", "int x;\n");
  auto& m = Make(BuiltinServersOff({root_ / "a.c"}) + FakeEntry("ahead", "\"c\"", {"--hold-initialize"}));
  ASSERT_TRUE(m.StartServers(base::Context::Background()));
  ASSERT_TRUE(vorlan::testing::Eventually([&] {
    auto s = States();
    return s.count("ahead") == 1 && s.at("ahead").State == StateStarting;
  }));
  auto asked = std::async(std::launch::async,
                          [&] { return m.Definition(base::Context::Background(), (root_ / "a.c").string(), 1, 5); });
  PutFile(FakeState("ahead") / "go", "");
  auto got = asked.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(m.ServerPIDs().count("ahead"), 1u);
  EXPECT_EQ(States().at("ahead").State, StateReady);
}

// The start ahead takes a Go server only where there is Go to serve: Go
// servers stay in every set (for the fallback), but one started in every
// workspace would cost its memory everywhere.
TEST_F(ManagerTest, StartServersStartsAGoServerOnlyInAWorkspaceWithGoFiles) {
  for (const bool goFiles : {true, false}) {
    SCOPED_TRACE(goFiles ? "with Go files" : "without Go files");
    fs::remove_all(root_);
    PutFile(root_ / "a.c", "int x;\n");
    if (goFiles) PutFile(root_ / "main.go", "package main\n");
    // The entry named gopls stands in for the built-in row of that name.
    auto& m = Make(BuiltinServersOff({root_ / "a.c"}) + FakeEntry("cfake", "\"c\"") + FakeEntry("gopls", "\"go\""));
    ASSERT_TRUE(m.StartServers(base::Context::Background()));
    // The C server's answer comes after StartServers queued every start it
    // makes; a Go server it queued shows by then as starting or up.
    ASSERT_TRUE(m.Diagnostics(base::Context::Background(), (root_ / "a.c").string()));
    if (goFiles) {
      EXPECT_TRUE(vorlan::testing::Eventually([&] { return m.ServerPIDs().count("gopls") == 1; }));
    } else {
      const auto s = States();
      EXPECT_EQ(m.ServerPIDs().count("gopls"), 0u);
      EXPECT_EQ(s.count("gopls"), 0u) << "recorded as " << static_cast<int>(s.at("gopls").State);
    }
    manager_.reset();
  }
}

// A definition that lies in the file asked about needs no index: it is
// answered while the server still indexes, on a clock that never moves. One
// that lies elsewhere waits for the index (up to the limit on the clock)
// and is asked again.
TEST_F(ManagerTest, ADefinitionInTheOpenFileDoesNotWaitForTheIndex) {
  PutFile(root_ / "a.c", "int a;\n");
  auto state = FakeState("idx");
  auto& m = Make("[options]\nlsp_idle_timeout = \"0\"\n" + kNoClangd + FakeEntry("idx", "\"c\"", {"--indexing"}));
  ASSERT_TRUE(m.EnsureStarted(base::Context::Background()));
  const base::Context ctx = base::Context::Background(clock_);
  auto answerIn = [&](const fs::path& file) {
    PutFile(state / "answer.textDocument_definition",
            fmt::format(R"({{"uri": "{}", "range": {{"start": {{"line": 0, "character": 4}}, "end": {{"line": 0, "character": 5}}}}}})",
                        PathToURI(file.string())));
  };

  answerIn(root_ / "a.c");
  auto inFile = std::async(std::launch::async, [&] { return m.Definition(ctx, (root_ / "a.c").string(), 1, 5); });
  ASSERT_EQ(inFile.wait_for(60s), std::future_status::ready) << "waited for the index";
  auto got = inFile.get();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(Received(state, "textDocument/definition").size(), 1u);

  answerIn(root_ / "b.c");
  auto elsewhere = std::async(std::launch::async, [&] { return m.Definition(ctx, (root_ / "a.c").string(), 1, 5); });
  ASSERT_TRUE(clock_->WaitForTimerIn(kIndexWaitLimit, 60000ms)) << "did not wait for the index";
  clock_->Advance(kIndexWaitLimit);
  ASSERT_EQ(elsewhere.wait_for(60s), std::future_status::ready);
  got = elsewhere.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Received(state, "textDocument/definition").size(), 3u);
}

// The settings the engine adds to clangd, and when it leaves the opening of
// every file to clangd's own index.
TEST(AgentSettingsTest, ClangdGetsBoundedWorkersAndTrimmedMemoryAndKeepsItsOwnFlags) {
  struct Case {
    const char* what;
    std::string name;
    Config config;
    std::vector<std::string> want;
  };
  auto row = [](std::string command, std::vector<std::string> args) {
    Config c;
    c.Command = std::move(command);
    c.Args = std::move(args);
    return c;
  };
  const std::vector<Case> cases = {
      {"the built-in row", "clangd", row("clangd", {}), {"-j=2", "--malloc-trim", "--pch-storage=disk"}},
      {"its own workers", "clangd", row("clangd", {"-j=8"}), {"-j=8", "--malloc-trim", "--pch-storage=disk"}},
      {"its own workers, spelt long", "clangd", row("clangd", {"--j=6"}), {"--j=6", "--malloc-trim", "--pch-storage=disk"}},
      {"preambles in memory", "clangd", row("clangd", {"--pch-storage=memory", "--log=error"}),
       {"--pch-storage=memory", "--log=error", "-j=2", "--malloc-trim"}},
      {"trim already asked for", "clangd", row("clangd", {"--malloc-trim"}), {"--malloc-trim", "-j=2", "--pch-storage=disk"}},
      {"an entry of its own name running clangd", "cxx", row("/opt/llvm/bin/clangd", {}),
       {"-j=2", "--malloc-trim", "--pch-storage=disk"}},
      {"another server", "pyright", row("pyright-langserver", {"--stdio"}), {"--stdio"}},
      {"a server named clangd-like", "clangd_extra", row("clangd-wrapper", {}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithAgentSettings(c.name, c.config).Args, c.want) << c.what;
    EXPECT_EQ(WithAgentSettings(c.name, c.config).Command, c.config.Command) << c.what;
  }
}

TEST(AgentSettingsTest, OnlyClangdWithACompilationDatabaseIndexesTheProjectItself) {
  const vorlan::testing::TempDir tmp("indexes");
  const fs::path& root = tmp.Path();
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::string name;
    std::vector<std::string> args;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no database", {"compile_flags.txt"}, "clangd", {}, false},
      {"a database at the root", {"compile_commands.json"}, "clangd", {}, true},
      {"a database under build", {"build/compile_commands.json"}, "clangd", {}, true},
      {"a database elsewhere", {"out/compile_commands.json"}, "clangd", {}, false},
      {"its background index off", {"compile_commands.json"}, "clangd", {"--background-index=false"}, false},
      {"another server", {"compile_commands.json"}, "ccls", {}, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& f : c.files) PutFile(root / f, "[]\n");
    Config config;
    config.Command = c.name;
    config.Args = c.args;
    EXPECT_EQ(IndexesProjectItself(c.name, config, root.string()), c.want) << c.what;
  }
  // A folder of the database's name is no database.
  fs::remove_all(root);
  fs::create_directories(root / "compile_commands.json");
  Config clangd;
  clangd.Command = "clangd";
  EXPECT_FALSE(IndexesProjectItself("clangd", clangd, root.string()));
}

TEST_F(ManagerTest, IdleStopEndsTheServersAndTheNextRequestStartsThemAgain) {
  PutFile(root_ / "main.c", "int main(void) { return 0; }\n");
  PutFile(root_ / "compile_flags.txt", "-std=c11\n");
  auto& m = Make("[options]\nlsp_idle_timeout = \"2s\"\n");
  ASSERT_EQ(m.IdleTimeout(), 2s);
  ASSERT_TRUE(m.EnsureStarted(base::Context::Background()));
  ASSERT_TRUE(m.Diagnostics(base::Context::Background(), (root_ / "main.c").string()));
  const int pid = m.ServerPIDs().at("clangd");
  clock_->Advance(1s);
  EXPECT_FALSE(ProcessGone(pid));
  clock_->Advance(2s);
  ASSERT_TRUE(WaitGone(pid));
  EXPECT_TRUE(m.Clients().empty());

  ASSERT_TRUE(m.EnsureStarted(base::Context::Background()));
  ASSERT_TRUE(m.Diagnostics(base::Context::Background(), (root_ / "main.c").string()));
  ASSERT_TRUE(m.ServerPIDs().count("clangd"));
  EXPECT_NE(m.ServerPIDs().at("clangd"), pid);
}

TEST_F(ManagerTest, NoIdleStopWhenTheTimeoutIsOff) {
  for (const char* text : {"0", "-5m"}) {
    SCOPED_TRACE(text);
    auto& m = Make(fmt::format("[options]\nlsp_idle_timeout = \"{}\"\n", text));
    ASSERT_TRUE(m.Start(base::Context::Background()));
    EXPECT_EQ(clock_->PendingTimers(), 0u);
  }
  // Turning it off while armed drops the timer.
  auto& m = Make("[options]\nlsp_idle_timeout = \"2s\"\n");
  ASSERT_TRUE(m.Start(base::Context::Background()));
  EXPECT_EQ(clock_->PendingTimers(), 1u);
  m.UpdateRepoConfig(LoadConfig("[options]\nlsp_idle_timeout = \"0\"\n"));
  EXPECT_EQ(clock_->PendingTimers(), 0u);
}

TEST_F(ManagerTest, UpdateRootIsBoundedByAServerThatNeverShutsDown) {
  PutFile(root_ / "a.c", "int a;\n");
  auto& m = Make(kNoClangd + FakeEntry("stubborn", "\"c\"", {"--never-shutdown"}));
  ASSERT_TRUE(m.EnsureStarted(base::Context::Background()));
  ASSERT_TRUE(m.Definition(base::Context::Background(), (root_ / "a.c").string(), 1, 1));
  const int pid = m.ServerPIDs().at("stubborn");
  const auto begin = std::chrono::steady_clock::now();
  m.UpdateRoot((dir_ / "elsewhere").string());
  // The server would hold the old root for ever: the cap only bounds that.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_TRUE(m.ServerPIDs().empty());
  EXPECT_EQ(m.Root(), (dir_ / "elsewhere").string());
}

TEST_F(ManagerTest, NoViewsIsRetriedAfterIndexing) {
  PutFile(root_ / "a.c", "int a;\n");
  auto state = FakeState("slow");
  const std::string uri = PathToURI((root_ / "a.c").string());
  PutFile(state / "answer.textDocument_definition",
          fmt::format(R"({{"uri": "{}", "range": {{"start": {{"line": 9, "character": 4}}, "end": {{"line": 9, "character": 5}}}}}})", uri));
  auto& m = Make(kNoClangd + FakeEntry("slow", "\"c\"", {"--no-views", "2"}));
  ASSERT_TRUE(m.EnsureStarted(base::Context::Background()));
  // The retries sleep on the request's clock: the test lets two ticks of it
  // pass, however long the machine takes to answer in between.
  auto clock = std::make_shared<base::FakeClock>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return m.Definition(ctx, (root_ / "a.c").string(), 3, 0); });
  struct CancelAtExit {
    base::CancelFunc& cancel;
    ~CancelAtExit() { cancel(); }
  } unblock{cancel};
  for (int tick = 0; tick < 2; ++tick) {
    ASSERT_TRUE(clock->WaitForTimerIn(500ms, 60000ms)) << "retry " << tick << " never slept";
    clock->Advance(500ms);
  }
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready) << "asked again after the answer";
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].range.start.line, 9u);
  // The position went over 0-based: line 3 is 2, character 0 stays 0.
  auto asked = Received(state, "textDocument/definition");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked.back()["params"]["position"], (base::Json{{"line", 2}, {"character", 0}}));
}

TEST_F(ManagerTest, NoViewsFromAServerThatIsNotGoIsReturnedUnchanged) {
  PutFile(root_ / "a.c", "int a;\n");
  auto& m = Make(kNoClangd + FakeEntry("hopeless", "\"c\"", {"--no-views", "100"}));
  ASSERT_TRUE(m.EnsureStarted(base::Context::Background()));
  auto got = m.Definition(base::Context::Background(), (root_ / "a.c").string(), 1, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "definition request failed: no views");
}

TEST_F(ManagerTest, NoViewsFromTheGoServerCarriesTheGoReport) {
  PutFile(root_ / "a.c", "int a;\n");
  PutFile(root_ / "go.mod", "module example.com/w\n\ngo 1.19\n");
  // Named gopls, so it counts as the Go server whatever it runs.
  auto& m = Make(kNoClangd + FakeEntry("gopls", "\"c\"", {"--no-views", "100"}));
  ASSERT_TRUE(m.EnsureStarted(base::Context::Background()));
  auto got = m.Definition(base::Context::Background(), (root_ / "a.c").string(), 1, 1);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(),
              ::testing::StartsWith("definition request failed: no views: gopls reported no views\n\ngo env:\n"));
  EXPECT_THAT(got.error().Message(), HasSubstr((root_ / "go.mod").string()));
}

TEST_F(ManagerTest, GoNoViewsReportCarriesTheGoCommandsOutput) {
  // A broken go.mod: the listing fails even with -e.
  PutFile(dir_ / "gomod" / "go.mod", "modul bad\n");
  PutFile(dir_ / "gomod" / "bad.go", "package m\n");
  const std::string report = goNoViewsDiagnostics(base::Context::Background(), (dir_ / "gomod").string());
  EXPECT_THAT(report, ::testing::StartsWith("gopls reported no views\n\ngo env:\n"));
  EXPECT_THAT(report, HasSubstr("\n\ngo list -e ./... failed:\n"));
  EXPECT_THAT(report, HasSubstr("unknown directive: modul"));
  EXPECT_EQ(goNoViewsDiagnostics(base::Context::Background(), "  "),
            "gopls reported no views (workspace root not set)");
  // Long output is cut at 4000 bytes.
  auto [text, err] = runGoCommand(base::Context::Background(), (dir_ / "gomod").string(), {"help", "environment"});
  EXPECT_FALSE(err);
  ASSERT_EQ(text.size(), 4000 + std::string("\n... (truncated)").size());
  EXPECT_THAT(text, ::testing::EndsWith("\n... (truncated)"));
}

TEST_F(ManagerTest, DocumentSymbolsFallBackToTheWorkspaceSearch) {
  PutFile(root_ / "main.c", "int main(void) { return 0; }\n");
  auto state = FakeState("plain");
  const std::string here = PathToURI((root_ / "main.c").string());
  const std::string there = PathToURI((root_ / "other.c").string());
  PutFile(state / "answer.workspace_symbol",
          fmt::format(R"([{{"name": "main", "kind": 12, "location": {{"uri": "{}", "range": {{"start": {{"line": 0, "character": 4}}, "end": {{"line": 0, "character": 8}}}}}}}},
                          {{"name": "main2", "kind": 12, "location": {{"uri": "{}", "range": {{"start": {{"line": 0, "character": 0}}, "end": {{"line": 0, "character": 1}}}}}}}}])",
                      here, there));
  auto& m = Make(kNoClangd + FakeEntry("plain", "\"c\"", {"--no-document-symbol"}));
  ASSERT_TRUE(m.EnsureStarted(base::Context::Background()));
  auto got = m.DocumentSymbols(base::Context::Background(), (root_ / "main.c").string());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Symbols.empty());
  ASSERT_EQ(got->Infos.size(), 1u);
  EXPECT_EQ(got->Infos[0].name, "main");
  auto asked = Received(state, "workspace/symbol");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["params"]["query"], "main");
}

TEST_F(ManagerTest, AFileNoServerCanOpenIsNotReportedClean) {
  auto& m = Make(kNoClangd + FakeEntry("fakec", "\"c\""));
  PutFile(root_ / "exists.c", "int x;\n");
  ASSERT_TRUE(m.EnsureStarted(base::Context::Background()));
  const std::string missing = (root_ / "gone.c").string();
  auto d = m.Diagnostics(base::Context::Background(), missing);
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().Message(), HasSubstr("gone.c"));
}

TEST_F(ManagerTest, ARenameReachingOutsideTheWorkspaceChangesNothing) {
  PutFile(root_ / "a.c", "int old_name;\n");
  PutFile(dir_ / "outside.c", "int old_name;\n");
  auto state = FakeState("renamer");
  const std::string inside = PathToURI((root_ / "a.c").string());
  const std::string outside = PathToURI((dir_ / "outside.c").string());
  const std::string edit = R"({"range": {"start": {"line": 0, "character": 4}, "end": {"line": 0, "character": 12}}, "newText": "new_name"})";
  PutFile(state / "answer.textDocument_rename",
          fmt::format(R"({{"changes": {{"{}": [{}], "{}": [{}]}}}})", inside, edit, outside, edit));
  auto& m = Make(kNoClangd + FakeEntry("renamer", "\"c\""));
  ASSERT_TRUE(m.EnsureStarted(base::Context::Background()));
  auto got = m.Rename(base::Context::Background(), (root_ / "a.c").string(), 1, 5, "new_name");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "path outside workspace: " + (dir_ / "outside.c").string());
  EXPECT_EQ(ReadText(root_ / "a.c"), "int old_name;\n");
  EXPECT_EQ(ReadText(dir_ / "outside.c"), "int old_name;\n");

  // Inside alone, it applies, counts and opens the document anew.
  PutFile(state / "answer.textDocument_rename", fmt::format(R"({{"changes": {{"{}": [{}]}}}})", inside, edit));
  got = m.Rename(base::Context::Background(), (root_ / "a.c").string(), 1, 5, "new_name");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->TotalEdits, 1);
  EXPECT_THAT(got->Files, ElementsAre((root_ / "a.c").string()));
  EXPECT_EQ(ReadText(root_ / "a.c"), "int new_name;\n");
  // The server reads in its own time.
  EXPECT_TRUE(vorlan::testing::Eventually([&] {
    for (const auto& c : Received(state, "textDocument/didOpen")) {
      if (c["params"]["textDocument"]["text"] == "int new_name;\n") return true;
    }
    return false;
  }));
}

// The cross-file requests wait for the server's indexing: a rename is
// refused while it runs (nothing is written), a read goes on with what the
// server has once the wait runs out, and after the indexing the rename
// applies.
TEST_F(ManagerTest, ARenameWaitsForTheServersIndexingAndIsRefusedWhileItRuns) {
  PutFile(root_ / "a.c", "int old_name;\n");
  auto state = FakeState("indexer");
  const std::string inside = PathToURI((root_ / "a.c").string());
  const std::string edit = R"({"range": {"start": {"line": 0, "character": 4}, "end": {"line": 0, "character": 12}}, "newText": "new_name"})";
  PutFile(state / "answer.textDocument_rename", fmt::format(R"({{"changes": {{"{}": [{}]}}}})", inside, edit));
  // No idle stop: the fake clock is moved on quickly below.
  auto& m = Make("[options]\nlsp_idle_timeout = \"0\"\n" + kNoClangd + FakeEntry("indexer", "\"c\"", {"--indexing"}));
  ASSERT_TRUE(m.EnsureStarted(base::Context::Background()));
  // The waits run out on the manager's fake clock, moved on until the call
  // returns.
  const base::Context ctx = base::Context::Background(clock_);
  auto whileAdvancing = [&](auto call) {
    std::atomic<bool> done{false};
    decltype(call()) out = base::Fail("not run");
    std::thread t([&] {
      out = call();
      done = true;
    });
    EXPECT_TRUE(vorlan::testing::Eventually([&] {
      clock_->Advance(std::chrono::seconds(1));
      return done.load();
    }));
    t.join();
    return out;
  };
  auto refused = whileAdvancing([&] { return m.Rename(ctx, (root_ / "a.c").string(), 1, 5, "new_name"); });
  ASSERT_FALSE(refused);
  // The file the rename opened may not be analysed yet either, when the
  // server is slow to answer for it: the refusal then says so too.
  EXPECT_THAT(refused.error().Message(),
              ::testing::MatchesRegex("rename not applied: indexer has not finished indexing the workspace "
                                      "\\(indexing(, 1 open document not analysed yet)?\\); try again once it has"));
  EXPECT_EQ(ReadText(root_ / "a.c"), "int old_name;\n");
  EXPECT_TRUE(Received(state, "textDocument/rename").empty());

  auto refs = whileAdvancing([&] { return m.References(ctx, (root_ / "a.c").string(), 1, 5, true); });
  ASSERT_TRUE(refs) << refs.error().Message();
  EXPECT_EQ(Received(state, "textDocument/references").size(), 1u);

  PutFile(root_ / "end-indexing.c", "int end;\n");
  auto opened = m.Diagnostics(base::Context::Background(), (root_ / "end-indexing.c").string());
  ASSERT_TRUE(opened) << opened.error().Message();
  auto renamed = m.Rename(base::Context::Background(), (root_ / "a.c").string(), 1, 5, "new_name");
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(ReadText(root_ / "a.c"), "int new_name;\n");
}

// The user at the workspace server question: answers in turn from a list
// (nobody answers once it runs out) and notes every question.
class QuestionedUser {
 public:
  explicit QuestionedUser(std::vector<std::optional<bool>> answers) : answers_(std::move(answers)) {}
  WorkspaceServerQuestion Question() {
    return [this](const base::Context&, const WorkspaceServer& s) -> std::optional<bool> {
      std::lock_guard lock(mu_);
      asked_.push_back(s);
      if (asked_.size() > answers_.size()) return std::nullopt;
      return answers_[asked_.size() - 1];
    };
  }
  std::vector<WorkspaceServer> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::vector<std::optional<bool>> answers_;
  std::vector<WorkspaceServer> asked_;
};

// A node_modules/.bin/typescript-language-server in ws/pkg that appends a
// line to marker whenever it runs, then runs then; the path of a TypeScript
// file two folders below it.
fs::path PutWorkspaceServer(const fs::path& ws, const fs::path& marker, const std::string& then) {
  const fs::path bin = ws / "pkg" / "node_modules" / ".bin" / "typescript-language-server";
  PutFile(bin, fmt::format("#!/bin/sh\necho run >> '{}'\n{}\n", marker.string(), then));
  fs::permissions(bin, fs::perms::owner_all);
  PutFile(ws / "pkg" / "package.json", "{}\n");
  const fs::path file = ws / "pkg" / "src" / "app" / "x.ts";
  PutFile(file, "export const x: number = 1;\n");
  return file;
}

size_t Runs(const fs::path& marker) {
  std::ifstream in(marker);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

const char* const kNotAllowed = "the workspace's own typescript-language-server was not started";

TEST_F(ManagerTest, AWorkspacesOwnServerRunsOnlyOnceTheUserAllowedIt) {
  struct Case {
    const char* name;
    bool ask;                                // the manager has a question to ask
    std::vector<std::optional<bool>> answers;
    bool restartBetween;                     // Start between the two requests
    bool repositoryGrant;                    // the repository's own state file claims a grant
    size_t wantAsked, wantRuns;
  } cases[] = {
      {"nobody to ask", false, {}, false, false, 0, 0},
      {"a refusal is not asked again", true, {false}, false, false, 1, 0},
      {"an unanswered question is asked again", true, {std::nullopt, std::nullopt}, false, false, 2, 0},
      {"a restart asks again after a refusal", true, {false, true}, true, false, 2, 1},
      {"allowed, it runs and serves the file", true, {true}, false, false, 1, 1},
      {"a repository cannot grant itself", false, {}, false, true, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ws = dir_ / fmt::format("case-{}", n);
    const fs::path marker = dir_ / fmt::format("marker-{}", n++);
    const fs::path file = PutWorkspaceServer(ws, marker, FakeServerCommand(fmt::format("fake-{}", n)));
    if (c.repositoryGrant) {
      PutFile(ws / ".vorlan" / "state.json",
              fmt::format(R"({{"lsp_allowed_servers": [{{"server": "ts_ls", "command": "{}"}}]}})",
                          (ws / "pkg" / "node_modules" / ".bin" / "typescript-language-server").string()));
    }
    QuestionedUser user(c.answers);
    ManagerOptions o;
    o.clock = clock_;
    o.logger = logger_;
    auto m = ServerManager::Create(ws.string(), nullptr, o);
    if (c.ask) m->SetWorkspaceServerQuestion(user.Question());
    ASSERT_TRUE(m->EnsureStarted(base::Context::Background()));
    for (int request = 0; request < 2; ++request) {
      if (request == 1 && c.restartBetween) ASSERT_TRUE(m->Start(base::Context::Background()));
      const size_t before = Runs(marker);
      auto got = m->DocumentSymbols(base::Context::Background(), file.string());
      if (Runs(marker) == before && !m->ServerPIDs().count("ts_ls")) {
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().Message(), HasSubstr(kNotAllowed));
      } else {
        EXPECT_TRUE(got) << got.error().Message();
      }
    }
    EXPECT_EQ(user.Asked().size(), c.wantAsked);
    EXPECT_EQ(Runs(marker), c.wantRuns);
    if (!user.Asked().empty()) {
      EXPECT_EQ(user.Asked()[0], (WorkspaceServer{ws.string(), "ts_ls",
                                                  (ws / "pkg" / "node_modules" / ".bin" /
                                                   "typescript-language-server").string()}));
    }
  }
}

TEST_F(ManagerTest, AnAllowedWorkspaceServerIsRememberedForThatWorkspaceOnly) {
  const fs::path marker = dir_ / "marker";
  const fs::path first = PutWorkspaceServer(dir_ / "first", marker, FakeServerCommand("first"));
  const fs::path second = PutWorkspaceServer(dir_ / "second", marker, FakeServerCommand("second"));
  ManagerOptions o;
  o.clock = clock_;
  o.logger = logger_;
  QuestionedUser yes({true});
  {
    auto m = ServerManager::Create((dir_ / "first").string(), nullptr, o);
    m->SetWorkspaceServerQuestion(yes.Question());
    (void)m->DocumentSymbols(base::Context::Background(), first.string());
  }
  EXPECT_EQ(Runs(marker), 1u);
  // A later session of the same workspace is not asked.
  QuestionedUser later({});
  {
    auto m = ServerManager::Create((dir_ / "first").string(), nullptr, o);
    m->SetWorkspaceServerQuestion(later.Question());
    (void)m->DocumentSymbols(base::Context::Background(), first.string());
  }
  EXPECT_EQ(Runs(marker), 2u);
  EXPECT_TRUE(later.Asked().empty());
  // Another workspace is asked again; nobody answers, so nothing runs.
  QuestionedUser other({});
  {
    auto m = ServerManager::Create((dir_ / "second").string(), nullptr, o);
    m->SetWorkspaceServerQuestion(other.Question());
    auto got = m->DocumentSymbols(base::Context::Background(), second.string());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(kNotAllowed));
  }
  EXPECT_EQ(Runs(marker), 2u);
  ASSERT_EQ(other.Asked().size(), 1u);
  EXPECT_EQ(other.Asked()[0].Workspace, (dir_ / "second").string());
}

// The real server behind the workspace's own program: refused, nothing of
// it runs and the file has no server; allowed after a restart, it serves
// the file from that program.
TEST_F(ManagerTest, TheWorkspacesOwnTypeScriptServerStartsOnlyOnceAllowed) {
  const fs::path bin = fs::path(VORLAN_NPM_BIN) / "typescript-language-server";
  ASSERT_TRUE(fs::exists(bin)) << bin;
  const fs::path marker = dir_ / "marker";
  const fs::path file = PutWorkspaceServer(root_, marker, fmt::format("exec '{}' \"$@\"", bin.string()));
  const std::string local = (root_ / "pkg" / "node_modules" / ".bin" / "typescript-language-server").string();
  QuestionedUser user({false, true});
  auto& m = Make("");
  m.SetWorkspaceServerQuestion(user.Question());
  ASSERT_TRUE(m.EnsureStarted(base::Context::Background()));

  auto refused = m.DocumentSymbols(base::Context::Background(), file.string());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr(kNotAllowed));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(m.ServerPIDs().count("ts_ls"));

  ASSERT_TRUE(m.Start(base::Context::Background()));
  auto got = m.DocumentSymbols(base::Context::Background(), file.string());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Runs(marker), 1u);
  ASSERT_TRUE(m.ServerPIDs().count("ts_ls"));
  for (const auto& c : m.Clients()) {
    if (c.Name == "ts_ls") EXPECT_EQ(c.Command, local);
  }
  EXPECT_EQ(user.Asked().size(), 2u);
  EXPECT_TRUE(WorkspaceServerAllowed(WorkspaceServer{root_.string(), "ts_ls", local}));
}

// A repository entry that names its own command runs the repository's
// program: it starts only once the user allowed that very invocation, by
// either way a request reaches a server; a changed invocation asks again.
TEST_F(ManagerTest, ARepositoryEntrysOwnCommandRunsOnlyOnceTheUserAllowedIt) {
  struct Case {
    const char* name;
    std::vector<std::optional<bool>> answers;
    bool symbols;  // DocumentSymbols rather than Diagnostics
    size_t wantRuns;
  } cases[] = {
      {"refused, through diagnostics", {false}, false, 0},
      {"refused, through symbols", {false}, true, 0},
      {"nobody answers", {std::nullopt}, false, 0},
      {"allowed", {true}, false, 1},
  };
  PutFile(root_ / "main.c", "int main(void) { return 0; }\n");
  PutFile(FakeState("fakec") / "diagnostics.json", "[]");
  auto entry = [&](const fs::path& marker, const char* word) {
    return kNoClangd + fmt::format("[lsp.fakec]\ncommand = \"/bin/sh\"\nargs = [\"-c\", \"echo {} >> '{}'; {}\"]\n"
                                   "filetypes = [\"c\"]\n",
                                   word, marker.string(), FakeServerCommand("fakec"));
  };
  ManagerOptions o;
  o.clock = clock_;
  o.logger = logger_;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path marker = dir_ / fmt::format("repo-marker-{}", n++);
    QuestionedUser user(c.answers);
    auto m = ServerManager::Create(root_.string(), LoadConfig(entry(marker, "run")), o);
    m->SetWorkspaceServerQuestion(user.Question());
    ASSERT_TRUE(m->EnsureStarted(base::Context::Background()));
    const std::string file = (root_ / "main.c").string();
    std::optional<base::Error> err;
    for (int request = 0; request < 2; ++request) {
      if (c.symbols) {
        auto got = m->DocumentSymbols(base::Context::Background(), file);
        if (!got) err = got.error();
      } else {
        auto got = m->Diagnostics(base::Context::Background(), file);
        if (!got) err = got.error();
      }
    }
    EXPECT_EQ(Runs(marker), c.wantRuns);
    if (c.wantRuns == 0) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err->Message(), HasSubstr("the repository's command for fakec was not started"));
      State state = StateReady;
      for (const auto& info : m->Clients()) {
        if (info.Name == "fakec") state = info.State;
      }
      EXPECT_EQ(state, StateError);
    }
    ASSERT_FALSE(user.Asked().empty());
    EXPECT_EQ(user.Asked()[0].Server, "fakec");
    EXPECT_THAT(user.Asked()[0].Command, HasSubstr(marker.string()));
    // A refusal is not asked again within the manager's life; an unanswered
    // question is.
    EXPECT_EQ(user.Asked().size(), c.answers[0].has_value() ? 1u : 2u);
  }
  // The grant is for the invocation: the allowed entry in a later session
  // runs unasked; a changed one is asked about again.
  const fs::path marker = dir_ / "repo-marker-3";
  const std::string file = (root_ / "main.c").string();
  for (const char* word : {"run", "changed"}) {
    SCOPED_TRACE(word);
    QuestionedUser nobody({});
    auto m = ServerManager::Create(root_.string(), LoadConfig(entry(marker, word)), o);
    m->SetWorkspaceServerQuestion(nobody.Question());
    ASSERT_TRUE(m->EnsureStarted(base::Context::Background()));
    auto got = m->Diagnostics(base::Context::Background(), file);
    const bool same = std::string(word) == "run";
    EXPECT_EQ(bool(got), same);
    EXPECT_EQ(nobody.Asked().size(), same ? 0u : 1u);
    EXPECT_EQ(Runs(marker), 2u);  // the allowed invocation, twice
  }
}

}  // namespace
}  // namespace vorlan::lsp
