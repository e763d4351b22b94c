/*
 * Checks how an agent's tools follow three kinds of change: a reload or swap of the MCP tool, the
 * start and restart of the language servers, and a move to another root. The MCP tests drive
 * MCPServers over a bare ToolSets and a scripted tool, without an agent. Most of the later tests
 * build a whole agent over a fake home, change a root or shell through it, and then inspect the
 * tools and the language-server manager it holds. Tools are compared by pointer throughout, so a
 * rebuilt tool counts as a different one. The manager fakes are reached from a background start
 * and guard what they record with a mutex or atomics.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "agent/defaults/defaults.h"
#include "agent/agent.h"
#include "agent/agent_file_families.h"
#include "agent/agent_test_home.h"
#include "agent/agent_testing.h"
#include "agent/language_servers.h"
#include "agent/mcp_servers.h"
#include "agent/tool_sets_testing.h"
#include "agent/tool_controls_testing.h"
#include "testing/eventually.h"
#include "tools/image/image.h"
#include "tools/interactive_terminal/interactive_terminal.h"
#include "tools/pdfcreate/pdfcreate.h"
#include "tools/notebook/notebook.h"
#include "tools/testing/families.h"

namespace vorlan::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fakes = tools::testing;

// Only the name differs between the definitions made here; the parameters are a bare object
// schema, so a definition is complete without saying anything about arguments.
tools::ToolDefinition def(const std::string& name) {
  tools::ToolDefinition d;
  d.name = name;
  d.parameters = base::Json{{"type", "object"}};
  return d;
}

// Compares pointers, not names: a rebuilt tool of the same kind is not found by its predecessor's
// pointer.
bool contains(const std::vector<ToolPtr>& list, const ToolPtr& t) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

// MCP servers over tool sets of their own and a configuration without
// servers; the MCP tool is built on the first reload from a scripted one.
struct McpFixture {
  std::shared_ptr<mcp::ScriptedTool> mcp = std::make_shared<mcp::ScriptedTool>();
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  bool planMode = false;
  ToolSets tools;
  // The callbacks capture the fixture and read its fields when called, so a test may change
  // planMode or cfg after construction. Declared last because it refers to the tool sets above and
  // must be destroyed before them.
  MCPServers servers{MCPServers::Host{
      tools, [this] { return planMode; }, [this] { return cfg; }, [this] { return mcp; }, [] { return false; }}};
};

TEST(MCPReload, NudgesWhenTheToolNamesDiffer) {
  struct Case {
    const char* what;
    std::vector<std::string> defined;
    // No value and an empty set are different states: the first row begins and ends with no value,
    // the second with an empty set.
    std::optional<std::set<std::string>> loaded;
    bool nudge;
    std::optional<std::set<std::string>> loadedAfter;
  };
  // In the last row mcp_new is defined while mcp_old and read_file are loaded. The MCP names
  // differ, so a nudge is due; mcp_old is pruned, read_file stays, and mcp_new is not added to the
  // loaded set by the reload itself.
  const Case cases[] = {
      {"one defined, none loaded", {"mcp_x"}, std::nullopt, true, std::nullopt},
      {"none defined, none loaded", {}, std::set<std::string>{}, false, std::set<std::string>{}},
      {"same names loaded", {"mcp_x"}, std::set<std::string>{"mcp_x", "read_file"}, false,
       std::set<std::string>{"mcp_x", "read_file"}},
      // The vanished server's name is pruned; other loaded names stay.
      {"a loaded name vanished", {"mcp_new"}, std::set<std::string>{"mcp_old", "read_file"}, true,
       std::set<std::string>{"read_file"}},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each row, so a nudge left pending by one row cannot satisfy the next.
    McpFixture f;
    std::vector<tools::ToolDefinition> defs;
    for (const auto& n : c.defined) defs.push_back(def(n));
    f.mcp->SetDefinitionsAfterReload(defs);
    // Must come before the reload, which compares the loaded names with the new definitions and
    // prunes them.
    ToolSetsTestAccess::setLoaded(f.tools, c.loaded);
    ASSERT_TRUE(f.servers.Reload(base::Context::Background())) << c.what;
    EXPECT_EQ(ToolSetsTestAccess::pendingMCPNudge(f.tools).load(), c.nudge) << c.what;
    EXPECT_EQ(ToolSetsTestAccess::loaded(f.tools), c.loadedAfter) << c.what;
    EXPECT_EQ(f.servers.Tool(), f.mcp) << c.what;
  }
}

// The second reload has to reach the tool again without listing it again: two recorded calls, but
// one entry in the full list and one in the active list.
TEST(MCPReload, BuildsTheToolOnceAndListsIt) {
  McpFixture f;
  f.mcp->SetDefinitionsAfterReload({def("mcp_x")});
  ASSERT_TRUE(f.servers.Reload(base::Context::Background()));
  ASSERT_TRUE(f.servers.Reload(base::Context::Background()));
  const ToolPtr tool = f.mcp;
  auto all = f.tools.DefaultTools();
  auto active = f.tools.List().Tools();
  EXPECT_EQ(std::count(all.begin(), all.end(), tool), 1);
  EXPECT_EQ(std::count(active.begin(), active.end(), tool), 1);
  EXPECT_THAT(namesOf(f.tools.List().definitions()), ::testing::Contains("mcp_x"));
  EXPECT_EQ(f.mcp->Calls().size(), 2u);
}

TEST(MCPReload, InPlanModeOnlyTheFullListGetsTheTool) {
  McpFixture f;
  // Set before the first reload, because that reload is what puts the tool into the lists.
  f.planMode = true;
  ASSERT_TRUE(f.servers.Reload(base::Context::Background()));
  EXPECT_TRUE(contains(f.tools.DefaultTools(), f.mcp));
  EXPECT_FALSE(contains(f.tools.List().Tools(), f.mcp));
}

TEST(MCPReload, AnErrorComesBackUnchangedAndTheListsKeepTheTool) {
  McpFixture f;
  const base::Error boom("connect everything: boom");
  // A new definition is scripted as well, yet the failed reload leaves no nudge pending. The tool
  // is listed all the same, so a failure does not take it away from the agent.
  f.mcp->FailReload(boom);
  f.mcp->SetDefinitionsAfterReload({def("mcp_x")});
  auto got = f.servers.Reload(base::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(), std::string("connect everything: boom"));
  EXPECT_FALSE(ToolSetsTestAccess::pendingMCPNudge(f.tools));
  EXPECT_TRUE(contains(f.tools.List().Tools(), f.mcp));
}

// A null configuration counts as success, not as an error: the reload returns before the tool is
// built, so Tool() stays null and the scripted tool records no call.
TEST(MCPReload, WithoutConfigurationNothingHappens) {
  McpFixture f;
  f.cfg = nullptr;
  ASSERT_TRUE(f.servers.Reload(base::Context::Background()));
  EXPECT_EQ(f.servers.Tool(), nullptr);
  EXPECT_THAT(f.mcp->Calls(), IsEmpty());
}

TEST(MCPReload, ReconnectHookRunsOnAChangedNameSet) {
  McpFixture f;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> servers;
  // The hook may run on another thread than the test, hence the lock around the vector and the
  // notification after the push.
  f.servers.SetReconnect([&](const std::string& server) -> base::Result<void> {
    std::lock_guard lock(mu);
    servers.push_back(server);
    cv.notify_all();
    return base::Ok();
  });
  f.mcp->SetDefinitionsAfterReload({def("mcp_x")});
  ASSERT_TRUE(f.servers.Reload(base::Context::Background()));
  std::unique_lock lock(mu);
  // The predicate looks at the vector itself, so a hook that ran before this wait began is still
  // noticed. Ten seconds only bounds a failing run.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !servers.empty(); }));
  EXPECT_THAT(servers, ElementsAre("agent"));
}

TEST(MCPServers, SetReplacesTheTableAndTheReloadUsesIt) {
  McpFixture f;
  config::MCPServerMap servers;
  // Inserted as b, then a, but expected as a, b in the recorded call, which pins the order in
  // which the reload passes the names on.
  servers["b"] = config::MCPServerConfig{};
  servers["a"] = config::MCPServerConfig{};
  f.servers.SetServers(servers);
  ASSERT_TRUE(f.servers.Reload(base::Context::Background()));
  ASSERT_EQ(f.mcp->Calls().size(), 1u);
  EXPECT_THAT(f.mcp->Calls()[0].servers, ElementsAre("a", "b"));
  EXPECT_THAT(f.servers.Status(), ::testing::SizeIs(2));

  // Setting no table stores an empty one: the optional in the configuration still has a value
  // afterwards, with zero servers in it.
  f.servers.SetServers(std::nullopt);
  const auto& props = f.cfg->Properties;
  ASSERT_TRUE(props->MCP.Servers.has_value());
  EXPECT_THAT(*props->MCP.Servers, IsEmpty());

  // Without properties a record is made first.
  f.cfg->Properties = nullptr;
  f.servers.SetServers(servers);
  ASSERT_NE(f.cfg->Properties, nullptr);
  EXPECT_EQ(f.cfg->Properties->MCP.Servers->size(), 2u);
}

TEST(MCPServers, UseMCPToolReplacesTheOldOneInBothLists) {
  McpFixture f;
  // Before the first reload there is no MCP tool to ask, and the status is an empty list rather
  // than a failure.
  EXPECT_THAT(f.servers.Status(), IsEmpty());
  ASSERT_TRUE(f.servers.Reload(base::Context::Background()));
  auto next = std::make_shared<mcp::ScriptedTool>();
  // Passing the same tool twice must not list it twice, and the null that follows is ignored, so
  // this tool is still the current one after all three calls.
  f.servers.Use(next);
  f.servers.Use(next);
  f.servers.Use(nullptr);
  for (const auto& list : {f.tools.DefaultTools(), f.tools.List().Tools()}) {
    EXPECT_FALSE(contains(list, f.mcp));
    EXPECT_EQ(std::count(list.begin(), list.end(), ToolPtr(next)), 1);
    // The replacement goes to the end of each list instead of taking the old tool's position.
    EXPECT_EQ(list.back(), ToolPtr(next));
  }
  EXPECT_EQ(f.servers.Tool(), next);
}

// A reload that swaps the MCP tool's definitions while four readers list the
// definitions; run under the thread sanitizer.
TEST(MCPReload, ReloadBesideDefinitionReaders) {
  McpFixture f;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Readers 0
    // and 2 list all definitions; readers 1 and 3 ask for one by name and read the status.
    readers.emplace_back([&, i] {
      while (!stop) {
        if (i % 2 == 0) {
          (void)f.tools.List().definitions();
        } else {
          (void)f.tools.List().ToolDefinitions({"mcp_a"});
          (void)f.servers.Status();
        }
      }
    });
  }
  // Even rounds define mcp_b and odd rounds mcp_a. The last round is 49, so mcp_a is the name the
  // final check must find.
  for (int round = 0; round < 50; ++round) {
    f.mcp->SetDefinitionsAfterReload({def(round % 2 ? "mcp_a" : "mcp_b")});
    ASSERT_TRUE(f.servers.Reload(base::Context::Background()));
  }
  // Has to precede the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_THAT(namesOf(f.tools.List().definitions()), ::testing::Contains("mcp_a"));
}

// ---- language servers ----

class StartRecorder final : public lsp::Manager {
 public:
  // Fails on purpose, with a text that the restart test can recognise when it comes back through
  // LanguageServers.
  base::Result<void> Start(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++starts_;
    return base::Fail("restart failed");
  }
  // Counted so that a test can show that the start ahead did not take this route.
  base::Result<void> EnsureStarted(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++ensures_;
    return base::Ok();
  }
  // The start ahead: the set's servers, not only the set.
  base::Result<void> StartServers(const base::Context& ctx) override {
    std::lock_guard lock(mu_);
    // Keeps the deadline instead of the context; an entry without a value stands for a start that
    // had no time limit.
    startDeadlines_.push_back(ctx.Deadline());
    cv_.notify_all();
    return base::Ok();
  }
  void UpdateRepoConfig(lsp::RepoConfigPtr) override {}
  // Roots are kept in order of arrival, repeats included, so a needless move shows up as an extra
  // entry.
  void UpdateRoot(std::string root) override {
    std::lock_guard lock(mu_);
    roots_.push_back(std::move(root));
  }
  std::string Root() const override { return ""; }

  // Returns true once at least n starts were recorded, including those made before the call, and
  // false after ten seconds.
  bool WaitStartServers(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return startDeadlines_.size() >= n; });
  }
  std::vector<std::optional<base::TimePoint>> startDeadlines() {
    // Returns a copy made under the lock, so the caller can inspect it while further starts are
    // recorded.
    std::lock_guard lock(mu_);
    return startDeadlines_;
  }
  int ensures() {
    std::lock_guard lock(mu_);
    return ensures_;
  }
  std::vector<std::string> roots() {
    std::lock_guard lock(mu_);
    return roots_;
  }
  int starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  // Guards the deadlines, the roots and both counters.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<base::TimePoint>> startDeadlines_;
  std::vector<std::string> roots_;
  int starts_ = 0;
  int ensures_ = 0;
};

TEST(LanguageServers, TheStartAheadStartsTheServersOnceInTheBackgroundWithAFortyFiveSecondLimit) {
  auto manager = std::make_shared<StartRecorder>();
  LanguageServers servers([] { return base::Context::Background(); });
  servers.SetManager(manager);
  // Taken before the start, so the measured limit can only come out a little above 45 seconds: a
  // deadline set 0.2 seconds later gives 45.2, inside the accepted range of 44 to 46.
  const auto before = base::RealClock()->Now();
  servers.Start();
  // The repeated call must not cause a second start.
  servers.Start();
  ASSERT_TRUE(manager->WaitStartServers(1));
  // Leaves time for a wrong second start to arrive; without the pause the count could be read too
  // early to notice it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto deadlines = manager->startDeadlines();
  ASSERT_EQ(deadlines.size(), 1u);
  EXPECT_EQ(manager->ensures(), 0) << "the start ahead built the set without starting its servers";
  ASSERT_TRUE(deadlines[0].has_value());
  const auto limit = *deadlines[0] - before;
  EXPECT_GE(limit, std::chrono::seconds(44));
  EXPECT_LE(limit, std::chrono::seconds(46));

  // A restart hands back the manager's error.
  auto restarted = servers.Restart(base::Context::Background());
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().what(), std::string("restart failed"));
  // One call in total, and it belongs to the restart, so the start ahead did not go through Start
  // either.
  EXPECT_EQ(manager->starts(), 1);
}

// Builds its set until the agent closes: a start that outlasts the run.
class SlowStart final : public lsp::Manager {
 public:
  base::Result<void> Start(const base::Context&) override { return base::Ok(); }
  base::Result<void> EnsureStarted(const base::Context& ctx) override {
    // Set before blocking, so the test can tell that the start is under way.
    entered_.store(true);
    // Blocks until the context ends, so the flag below is set only after something has cancelled
    // the start.
    ctx.Wait();
    returned_.store(true);
    return base::Ok();
  }
  void UpdateRepoConfig(lsp::RepoConfigPtr) override {}
  void UpdateRoot(std::string) override {}
  std::string Root() const override { return ""; }
  bool entered() const { return entered_.load(); }
  bool returned() const { return returned_.load(); }

 private:
  // Written by the background start and read by the test's thread, hence atomic.
  std::atomic<bool> entered_{false};
  std::atomic<bool> returned_{false};
};

// The background start never outlives the agent: closing ends its wait and
// joins it, so nothing of it runs on while the program tears down.
TEST(LanguageServers, CloseEndsAndJoinsTheBackgroundStart) {
  FakeHome home;
  auto manager = std::make_shared<SlowStart>();
  auto agent = New(home.Workspace(), home.Load(), {WithSkipMCP(true), WithSharedLSPManager(manager)});
  agent->LSP().Start();
  // Closing earlier could finish before the start had entered the manager, and the test would then
  // show nothing about joining it.
  ASSERT_TRUE(testing::Eventually([&] { return manager->entered(); }));
  agent->Close();
  // Read right after Close without polling: the flag is reliably set here only if Close waited for
  // the start to return.
  EXPECT_TRUE(manager->returned());
}

TEST(LanguageServers, WithoutAManager) {
  FakeHome home;
  auto agent = New(home.Workspace(), home.Load(), {WithSkipMCP(true)});
  // Removes whatever manager the agent was built with, so that the calls below meet a null one.
  agent->LSP().SetManager(nullptr);
  agent->LSP().Start();
  // With no manager to forward to, Restart answers with an error of its own, while the Start above
  // simply does nothing.
  auto restarted = agent->LSP().Restart(base::Context::Background());
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().what(), std::string("lsp manager unavailable"));
  agent->Roots().SetProjectRoot("/elsewhere");  // no manager to move: no fault
  EXPECT_EQ(Controls::projectRoot(*agent), "/elsewhere");
}

TEST(ProjectRoot, TrimmedAndMovesTheManagerOnChangeOnly) {
  FakeHome home;
  auto manager = std::make_shared<StartRecorder>();
  auto agent = New(home.Workspace(), home.Load(), {WithSkipMCP(true), WithSharedLSPManager(manager)});
  // Of the four calls, the blank one is ignored, \" /p/one \" is trimmed and moves the manager,
  // its plain repeat changes nothing, and /p/two moves it again. That leaves two recorded moves.
  agent->Roots().SetProjectRoot("  ");
  agent->Roots().SetProjectRoot(" /p/one ");
  agent->Roots().SetProjectRoot("/p/one");
  agent->Roots().SetProjectRoot("/p/two");
  EXPECT_EQ(Controls::projectRoot(*agent), "/p/two");
  EXPECT_THAT(manager->roots(), ElementsAre("/p/one", "/p/two"));
}

TEST(Shell, ReachesTheAppContextAndTheTerminals) {
  FakeHome home;
  auto app = context::NewContext();
  auto agent = New(home.Workspace(), home.Load(),
                   {WithSkipMCP(true), WithAppContext(app), WithEnableTmuxInteractiveTerminal(true)});
  // One call, trimmed once, has to reach both the app context and the terminal tool.
  agent->Roots().SetShell("  /bin/zsh ");
  EXPECT_EQ(app->Shell(), "/bin/zsh");
  // The cast gives null if the agent holds another kind of terminal tool, which is why the option
  // above asks for the tmux one.
  auto* tmux = dynamic_cast<tools::interactive_terminal::Tool*>(Controls::interactiveTerminalTool(*agent).get());
  ASSERT_NE(tmux, nullptr);
  EXPECT_EQ(tmux->PreferredShell(), "/bin/zsh");
}

// ---- re-rooting ----

struct RootFixture {
  FakeHome home;
  std::shared_ptr<StartRecorder> manager = std::make_shared<StartRecorder>();
  AgentPtr agent;
  std::string newRoot;

  RootFixture() {
    newRoot = home.Dir() + "/other";
    // The folder has to exist on disk, since a test writes a file there and reads it through the
    // moved file tool.
    std::filesystem::create_directories(newRoot);
    agent = New(home.Workspace(), home.Load(),
                {WithSkipMCP(true), WithSharedLSPManager(manager), WithEnableTmuxInteractiveTerminal(true)});
    // Replaces the agent's own duplicate tool with a fake whose session root can be read back
    // after a move.
    Controls::duplicateTool(*agent) = std::make_shared<fakes::DuplicateFamily>("duplicate", fakes::kDuplicateToolNames);
  }
  Agent& a() { return *agent; }
  // Finds the file tool by its type, so the same search works on either list and before or after a
  // move. Returns null when the list has none.
  ToolPtr fileToolIn(const std::vector<ToolPtr>& list) {
    for (const auto& t : list) {
      if (dynamic_cast<FileToolsFamily*>(t.get())) return t;
    }
    return nullptr;
  }
  ToolPtr familyTool(const std::string& name) {
    for (const auto& t : a().Tools().DefaultTools()) {
      if (t->Has(name)) return t;
    }
    return nullptr;
  }
  // Null has two causes here: no tool answers to the name, or the first one that does is not a
  // fake family.
  fakes::Family* family(const std::string& name) {
    for (const auto& t : a().Tools().DefaultTools()) {
      if (t->Has(name)) return dynamic_cast<fakes::Family*>(t.get());
    }
    return nullptr;
  }
};

TEST(SetRoot, TheSameRootChangesNothing) {
  RootFixture f;
  const auto fs = Controls::fs(f.a());
  const auto file = f.fileToolIn(f.a().Tools().DefaultTools());
  // Surrounding blanks and the tab are trimmed before the comparison, so this is the current root
  // again; the next call trims to nothing and is ignored.
  f.a().Roots().SetRoot("  " + f.home.Workspace() + "\t");
  f.a().Roots().SetRoot("   ");
  EXPECT_EQ(f.a().Roots().Root(), f.home.Workspace());
  // The same pointer shows that the file system was not replaced by an equal new one.
  EXPECT_EQ(Controls::fs(f.a()), fs);
  EXPECT_EQ(f.fileToolIn(f.a().Tools().DefaultTools()), file);
  EXPECT_THAT(f.manager->roots(), IsEmpty());
}

TEST(SetRoot, MovesTheAgentAndItsWorkspaceTools) {
  RootFixture f;
  const auto tracker = Controls::fileState(f.a());
  // Recorded under the old root before the move, so that a tracker replaced or emptied by the move
  // would be noticed below.
  tracker->Record(f.home.Workspace() + "/seen.txt", base::RealClock()->Now());
  // Holding the old tool also keeps its address from being reused, which makes the later
  // inequality meaningful.
  const auto oldFile = f.fileToolIn(f.a().Tools().DefaultTools());
  const auto oldFs = Controls::fs(f.a());
  ASSERT_NE(oldFile, nullptr);

  f.a().Roots().SetRoot(" " + f.newRoot + " ");
  EXPECT_EQ(f.a().Roots().Root(), f.newRoot);
  const auto fs = Controls::fs(f.a());
  EXPECT_NE(fs, oldFs);

  const auto all = f.a().Tools().DefaultTools();
  const auto active = f.a().Tools().List().Tools();
  const auto newFile = f.fileToolIn(all);
  ASSERT_NE(newFile, nullptr);
  EXPECT_NE(newFile, oldFile);
  // Both lists must hold the same new object; two separate rebuilds would let them drift apart.
  EXPECT_EQ(f.fileToolIn(active), newFile);
  EXPECT_FALSE(contains(all, oldFile));
  EXPECT_FALSE(contains(active, oldFile));

  // The tracker is kept with what it recorded.
  EXPECT_EQ(Controls::fileState(f.a()), tracker);
  EXPECT_TRUE(tracker->Get(f.home.Workspace() + "/seen.txt").second);

  // The new file tool works in the new folder.
  std::ofstream(f.newRoot + "/here.txt") << "moved\n";
  // The path is relative, so it is found only if the tool resolves it against the new root.
  auto read = newFile->Exec("read_file", base::Json{{"query", "here.txt"}});
  ASSERT_TRUE(read);
  EXPECT_NE(read->dump().find("moved"), std::string::npos) << read->dump();

  // The raw pointer stays usable after the temporary is gone because the lists still own the tool.
  auto* image = dynamic_cast<tools::image::Tool*>(f.familyTool("create_image").get());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->root(), f.newRoot);
  // The rebuilt tools share the agent's new file system, by pointer, instead of each making one.
  EXPECT_EQ(image->fs(), fs);
  tools::notebook::Tool* notebooks = nullptr;
  for (const auto& t : all) {
    if (t->Has("notebook_read")) notebooks = dynamic_cast<tools::notebook::Tool*>(t.get());
  }
  ASSERT_NE(notebooks, nullptr);
  EXPECT_EQ(notebooks->Root(), f.newRoot);
  EXPECT_EQ(notebooks->Filesystem(), fs);
  std::shared_ptr<tools::pdfcreate::Tool> pdf;
  for (const auto& t : f.a().Tools().DefaultTools())
    if (t->Has("pdf_create")) pdf = std::dynamic_pointer_cast<tools::pdfcreate::Tool>(t);
  ASSERT_NE(pdf, nullptr);
  EXPECT_EQ(pdf->root(), f.newRoot);
  EXPECT_EQ(pdf->fs(), fs);
  auto* tmux = dynamic_cast<tools::interactive_terminal::Tool*>(Controls::interactiveTerminalTool(f.a()).get());
  ASSERT_NE(tmux, nullptr);
  EXPECT_EQ(tmux->Root(), f.newRoot);
  auto* dup = dynamic_cast<fakes::Family*>(Controls::duplicateTool(f.a()).get());
  EXPECT_EQ(dup->sessionRoot(), f.newRoot);
  // One move for one change of root, although several tools were renewed.
  EXPECT_THAT(f.manager->roots(), ElementsAre(f.newRoot));
}

TEST(SetRoot, TheManagerStaysWithAProjectRoot) {
  RootFixture f;
  f.a().Roots().SetProjectRoot("/the/project");
  f.a().Roots().SetRoot(f.newRoot);
  // An explicit project root outranks the agent's root for the manager: the later SetRoot adds no
  // second move.
  EXPECT_THAT(f.manager->roots(), ElementsAre("/the/project"));
}

TEST(SetRoot, InPlanModeOnlyTheFullListIsRebuilt) {
  RootFixture f;
  // Sets only the flag, so any difference between the two lists afterwards comes from SetRoot.
  Controls::inPlanMode(f.a()) = true;
  const auto oldActive = f.fileToolIn(f.a().Tools().List().Tools());
  f.a().Roots().SetRoot(f.newRoot);
  // The active list keeps the file tool of the old root while the full list already has the new
  // one.
  EXPECT_EQ(f.fileToolIn(f.a().Tools().List().Tools()), oldActive);
  EXPECT_NE(f.fileToolIn(f.a().Tools().DefaultTools()), oldActive);
}

}  // namespace
}  // namespace vorlan::agent
