#include "multiplan/multiplan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_test_home.h"
#include "agent/testing/scripted_model.h"
#include "base/gostr.h"
#include "agentfs/agentfs.h"
#include "base/vfs.h"
#include "context/context.h"
#include "multiplan/internal.h"

namespace vorlan::multiplan {
namespace {

namespace fs = std::filesystem;

// A child that writes its plan, fails, hangs until its context ends, or
// never writes; the kind is the model id's first letter.
class fakeRunner : public PlanRunner {
 public:
  fakeRunner(char kind, base::FileSystemPtr files, std::string root, std::string planFile)
      : kind_(kind), files_(std::move(files)), root_(std::move(root)), planFile_(std::move(planFile)) {}
  std::pair<std::string, std::optional<base::Error>> RunStreaming(const base::Context& ctx, const std::string& promptID,
                                                                  const std::string& prompt,
                                                                  const std::vector<std::string>& images) override {
    EXPECT_EQ(promptID, "vexil");
    EXPECT_EQ(prompt, "plan the thing");
    EXPECT_EQ(images, std::vector<std::string>{"img"});
    switch (kind_) {
      case 'w':
        if (auto r = agentfs::WriteFileAuto(*files_, root_, planFile_, "# A", 0644, agentfs::Outside::kAllow); !r)
          return {"", r.error()};
        return {"final text is not the plan", std::nullopt};
      case 'f':
        return {"", base::Error("boom")};
      case 'h':
        ctx.Wait();
        return {"", ctx.Err()};
      default:
        return {"", std::nullopt};
    }
  }

 private:
  char kind_;
  base::FileSystemPtr files_;
  std::string root_, planFile_;
};

class fakeCreator : public AgentCreator {
 public:
  fakeCreator(base::FileSystemPtr files, std::string root) : files_(std::move(files)), root_(std::move(root)) {}
  base::Result<PlanRunnerPtr> CreatePlanAgent(const ModelInfo& model, const std::string& planFile,
                                              const std::string& agentID) override {
    std::lock_guard lock(mu);
    asked.push_back(model.ID + " " + model.Label + " [" + model.Provider + "] " + agentID);
    planFiles.push_back(planFile);
    if (model.ID[0] == 'x') return std::unexpected(base::Error("no such model"));
    return PlanRunnerPtr(std::make_shared<fakeRunner>(model.ID[0], files_, root_, planFile));
  }
  std::mutex mu;
  std::vector<std::string> asked;      // guarded by mu
  std::vector<std::string> planFiles;  // guarded by mu

 private:
  base::FileSystemPtr files_;
  std::string root_;
};

// The callback's reports, with whether the manager was complete at each.
struct recorder {
  std::mutex mu;
  std::vector<Event> events;      // guarded by mu
  std::vector<bool> completeAt;   // guarded by mu
  ManagerPtr manager;             // set before Start
  ProgressCallback callback() {
    return [this](const Event& e) {
      bool complete = manager && manager->IsComplete();
      std::lock_guard lock(mu);
      events.push_back(e);
      completeAt.push_back(complete);
    };
  }
  int count(EventType t) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& e : events) n += e.Type == t;
    return n;
  }
};

std::string errOf(const std::optional<base::Error>& e) { return e ? e->Message() : ""; }

TEST(MultiPlanManagerTest, ThreeChildrenEndCompleteFailedAndTimedOut) {
  auto files = base::NewMemMapFs();
  auto creator = std::make_shared<fakeCreator>(files, "/ws");
  recorder rec;
  rec.manager = New(creator, {{"w-model", "Writer", "p1"}, {"f-model", "Failer", "p2"}, {"h-model", "Hanger", "p3"}},
                    rec.callback(), files, nullptr, "/ws",
                    // Long enough that the two quick children answer first
                    // on a loaded machine; only the hanging one reaches it.
                    std::chrono::seconds(2));
  const auto agents = rec.manager->Agents();
  ASSERT_EQ(agents.size(), 3u);
  for (const auto& a : agents) {
    EXPECT_EQ(a->Status, kStatusPending);
    EXPECT_TRUE(std::regex_match(a->ID, std::regex("multiplan-[a-z]-model-[0-9a-f]{5}"))) << a->ID;
  }
  EXPECT_FALSE(rec.manager->IsComplete());
  ASSERT_TRUE(rec.manager->Start(base::Context::Background(), "plan the thing", {"img"}).has_value());
  rec.manager->Wait();
  EXPECT_TRUE(rec.manager->IsComplete());
  EXPECT_TRUE(rec.manager->AllDone().IsDone());

  auto results = rec.manager->Results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(agents[0]->Status, kStatusComplete);
  EXPECT_EQ(agents[1]->Status, kStatusFailed);
  EXPECT_EQ(agents[2]->Status, kStatusTimeout);
  EXPECT_EQ(results[0].Content, "# A");
  EXPECT_EQ(errOf(results[0].Error), "");
  EXPECT_EQ(errOf(results[1].Error), "run: boom");
  EXPECT_EQ(errOf(results[2].Error), "context deadline exceeded");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i].Model, agents[i]->Model);
    EXPECT_EQ(results[i].Label, agents[i]->Label);
    EXPECT_EQ(results[i].PlanFile.rfind("/ws/.vorlan/multiplan-", 0), 0u) << results[i].PlanFile;
  }
  {
    std::lock_guard lock(creator->mu);
    // The creator gets no provider, and the agent's own id.
    ASSERT_EQ(creator->asked.size(), 3u);
    std::sort(creator->asked.begin(), creator->asked.end());
    EXPECT_EQ(creator->asked[0], "f-model Failer [] " + agents[1]->ID);
  }

  // The all-complete report comes once, last, after the done signal.
  while (rec.count(EventType::EventAllComplete) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.events.size(), 7u);
  EXPECT_EQ(rec.events.back().Type, EventType::EventAllComplete);
  EXPECT_EQ(rec.events.back().Status, kStatusComplete);
  EXPECT_EQ(rec.events.back().AgentID, "");
  EXPECT_TRUE(rec.completeAt.back());
  int started = 0, finished = 0;
  for (size_t i = 0; i + 1 < rec.events.size(); ++i) {
    const Event& e = rec.events[i];
    if (e.Type == EventType::EventAgentStarted) {
      ++started;
      EXPECT_EQ(e.Status, kStatusRunning);
    } else {
      ASSERT_EQ(e.Type, EventType::EventAgentFinished);
      ++finished;
      if (e.Model == "w-model") EXPECT_EQ(e.PlanContent, "# A");
      if (e.Model == "w-model") EXPECT_FALSE(e.Error);
      if (e.Model == "f-model") EXPECT_EQ(e.Status, kStatusFailed);
      if (e.Model == "h-model") EXPECT_EQ(errOf(e.Error), "context deadline exceeded");
    }
  }
  EXPECT_EQ(started, 3);
  EXPECT_EQ(finished, 3);
}

TEST(MultiPlanManagerTest, CancelEndsTheHangingChildAndTheReportsStillComplete) {
  auto files = base::NewMemMapFs();
  auto creator = std::make_shared<fakeCreator>(files, "/ws");
  recorder rec;
  rec.manager = New(creator, {{"w-model", "Writer", ""}, {"h-model", "Hanger", ""}}, rec.callback(), files, nullptr,
                    "/ws");
  ASSERT_TRUE(rec.manager->Start(base::Context::Background(), "plan the thing", {"img"}).has_value());
  // Once the hanging child runs, cancel.
  auto agents = rec.manager->Agents();
  while (true) {
    bool running = false;
    {
      std::lock_guard lock(rec.mu);
      for (const auto& e : rec.events) running = running || (e.Type == EventType::EventAgentStarted && e.Model == "h-model");
    }
    if (running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  rec.manager->Cancel();
  EXPECT_TRUE(rec.manager->AllDone().WaitFor(std::chrono::seconds(10)));
  auto results = rec.manager->Results();
  EXPECT_EQ(agents[1]->Status, kStatusFailed);
  EXPECT_EQ(errOf(results[1].Error), "context canceled");
  while (rec.count(EventType::EventAllComplete) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(rec.count(EventType::EventAgentFinished), 2);
}

TEST(MultiPlanManagerTest, EdgesOfTheRun) {
  // No models: done at once, with the all-complete report.
  {
    recorder rec;
    rec.manager = New(nullptr, {}, rec.callback(), base::NewMemMapFs(), nullptr, "/ws");
    ASSERT_TRUE(rec.manager->Start(base::Context::Background(), "p", {}).has_value());
    EXPECT_TRUE(rec.manager->AllDone().WaitFor(std::chrono::seconds(10)));
    while (rec.count(EventType::EventAllComplete) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(rec.manager->Results().empty());
  }
  // A child that never writes ends complete with an empty plan; a creator
  // that fails and a cancelled parent context both end the agent failed.
  struct Case {
    const char* name;
    std::string model;
    bool cancelFirst;
    const char* status;
    std::string err;
    int started;
  };
  const Case cases[] = {
      {"never writes", "n-model", false, kStatusComplete, "", 1},
      {"creator fails", "x-model", false, kStatusFailed, "create agent: no such model", 1},
      {"cancelled before it starts", "w-model", true, kStatusFailed, "context canceled", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = base::NewMemMapFs();
    recorder rec;
    rec.manager = New(std::make_shared<fakeCreator>(files, "/ws"), {{c.model, "L", ""}}, rec.callback(), files,
                      nullptr, "/ws");
    if (c.cancelFirst) rec.manager->Cancel();
    ASSERT_TRUE(rec.manager->Start(base::Context::Background(), "plan the thing", {"img"}).has_value());
    rec.manager->Wait();
    auto results = rec.manager->Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(rec.manager->Agents()[0]->Status, c.status);
    EXPECT_EQ(errOf(results[0].Error), c.err);
    EXPECT_EQ(results[0].Content, "");
    while (rec.count(EventType::EventAllComplete) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(rec.count(EventType::EventAgentStarted), c.started);
    EXPECT_EQ(rec.count(EventType::EventAgentFinished), 1);
  }
}

base::TimePoint localNoon(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::time_point_cast<base::TimePoint::duration>(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

TEST(MultiPlanManagerTest, PlanFilesGoToTheSessionTheHomeOrTheVirtualRoot) {
  agent::FakeHome home;
  const std::string vorlan = home.Dir() + "/.vorlan/";
  auto session = context::NewContext();
  session->WithSessionID("s").WithStartTime(localNoon(2026, 3, 4));
  struct Case {
    const char* name;
    base::FileSystemPtr files;
    context::AppContextPtr app;
    std::string root;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"disk with a session", agentfs::NewOSWithRoot(home.Workspace()), session, home.Workspace(),
       vorlan + "sessions/2026/03/04/s/multiplan-gpt-5-4-1m-"},
      {"disk without a session", agentfs::NewOSWithRoot(home.Workspace()), nullptr, home.Workspace(),
       vorlan + "multiplan-gpt-5-4-1m-"},
      {"in memory", base::NewMemMapFs(), session, "/mem", "/mem/.vorlan/multiplan-gpt-5-4-1m-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto creator = std::make_shared<fakeCreator>(c.files, c.root);
    auto m = New(creator, {{"gpt-5.4-1m", "GPT-5.4 1M", "openai"}}, nullptr, c.files, c.app, c.root);
    ASSERT_TRUE(m->Start(base::Context::Background(), "plan the thing", {"img"}).has_value());
    m->Wait();
    auto results = m->Results();
    ASSERT_EQ(results.size(), 1u);
    const std::string& path = results[0].PlanFile;
    ASSERT_EQ(path.rfind(c.wantPrefix, 0), 0u) << path;
    EXPECT_TRUE(std::regex_match(path.substr(c.wantPrefix.size()), std::regex("[0-9a-f]{5}\\.md"))) << path;
    // The agent id and the file name draw their suffixes apart.
    EXPECT_EQ(m->Agents()[0]->ID.rfind("multiplan-gpt-5-4-1m-", 0), 0u);
    auto text = agentfs::ReadFileAuto(*c.files, c.root, path, agentfs::Outside::kAllow);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "");
  }
}

TEST(MultiPlanManagerTest, AnUnwritablePlanFolderFailsBeforeAnyStart) {
  agent::FakeHome home;
  // A file where the sessions folder should be: no folder can be made below
  // it, whoever runs the test.
  const std::string sessions = home.Dir() + "/.vorlan/sessions";
  { std::ofstream(sessions) << "not a folder"; }
  auto files = agentfs::NewOSWithRoot(home.Workspace());
  auto session = context::NewContext();
  session->WithSessionID("s").WithStartTime(localNoon(2026, 3, 4));
  recorder rec;
  rec.manager = New(std::make_shared<fakeCreator>(files, home.Workspace()), {{"w-model", "W", ""}}, rec.callback(),
                    files, session, home.Workspace());
  ASSERT_TRUE(rec.manager->Start(base::Context::Background(), "plan the thing", {"img"}).has_value());
  rec.manager->Wait();
  auto results = rec.manager->Results();
  EXPECT_EQ(rec.manager->Agents()[0]->Status, kStatusFailed);
  EXPECT_EQ(errOf(results[0].Error).rfind("create plan file: mkdir plan dir: ", 0), 0u) << errOf(results[0].Error);
  EXPECT_EQ(results[0].PlanFile, "");
  while (rec.count(EventType::EventAllComplete) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(rec.count(EventType::EventAgentStarted), 0);
  EXPECT_EQ(rec.count(EventType::EventAgentFinished), 1);
}

TEST(MultiPlanDebugLogTest, APrivateFileOrNothing) {
  const fs::path dir = fs::temp_directory_path() / ("multiplan-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "debug.log").string();
  {
    debugLogFile log(path);
    ASSERT_TRUE(log.Open());
    log.Write("first");
    log.Write("second line");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_TRUE(std::regex_match(l1, std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] first)"))) << l1;
  EXPECT_TRUE(std::regex_match(l2, std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] second line)"))) << l2;

  // A planted link, a file others may read, a folder: nothing is written.
  const std::string target = (dir / "target").string();
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, dir / "link.log");
  const std::string open = (dir / "open.log").string();
  { std::ofstream(open) << ""; }
  fs::permissions(open, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_directory(dir / "dir.log");
  for (const std::string& p : {(dir / "link.log").string(), open, (dir / "dir.log").string()}) {
    SCOPED_TRACE(p);
    debugLogFile log(p);
    EXPECT_FALSE(log.Open());
    log.Write("secret plan");
  }
  std::ifstream t(target);
  std::string kept((std::istreambuf_iterator<char>(t)), {});
  EXPECT_EQ(kept, "keep");
  EXPECT_EQ(fs::file_size(open), 0u);
  fs::remove_all(dir);
}

TEST(MultiPlanModelsTest, SelectionProvidersAndNames) {
  struct Select {
    std::string current;
    std::vector<std::string> want;
  };
  const Select selects[] = {
      {"claude-opus-4-7", {"gpt-5.4-1m", "gemini-3.1-pro"}},
      {"Claude-Opus-4-7", {"gpt-5.4-1m", "gemini-3.1-pro"}},
      {"gpt-5.4", {"claude-opus-4-7", "gemini-3.1-pro"}},
      {"kimi-k2", {"claude-opus-4-7", "gpt-5.4-1m"}},
      {"@@@", {"claude-opus-4-7", "gpt-5.4-1m"}},
  };
  for (const auto& s : selects) {
    std::vector<std::string> got;
    for (const auto& m : SelectModels(s.current)) got.push_back(m.ID);
    EXPECT_EQ(got, s.want) << s.current;
  }
  const std::pair<std::string, std::string> providers[] = {
      {"claude-3", "anthropic"}, {"Claude-3", ""},         {"gpt-4o", "openai"},   {"codex-mini", "openai"},
      {"vexil-1", "openai"},     {"gemini-2", "google"},   {"kimi-k2", "moonshot"}, {"copilot-gpt-4", "github-copilot"},
      {"copilot", ""},           {"llama", ""},
  };
  for (const auto& [id, want] : providers) EXPECT_EQ(InferProvider(id), want) << id;

  const std::pair<std::string, std::string> names[] = {
      {"GPT-5.4 1M", "gpt-5-4-1m"},
      {"abcdefghijklmnopqrstuvwxyzabcd", "abcdefghijklmnopqrst"},
      {"--a__b--", "a-b"},
      {"abcdefghijklmnopqrs-tu", "abcdefghijklmnopqrs-"},
      {"@@@", ""},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(sanitizeModelName(in), want) << in;
  EXPECT_TRUE(std::regex_match(generateAgentID("@@@"), std::regex("multiplan--[0-9a-f]{5}")));
  EXPECT_NE(generateAgentID("m"), generateAgentID("m"));
  EXPECT_EQ(firstChars("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(firstChars("hi", 5), "hi");
}

}  // namespace
}  // namespace vorlan::multiplan


namespace vorlan::multiplan {
namespace {

// A real child of a real parent: its scripted model writes the plan through
// the planning tool and leaves plan mode, and the manager reads it back.
TEST(MultiPlanChildTest, TheDefaultCreatorsChildPlansIntoItsFile) {
  struct Case {
    const char* name;
    bool parentAsks;
    bool shell;
  };
  const Case cases[] = {{"parent runs unasked", false, true}, {"parent asks first", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::FakeHome home;
    home.AuthJSON(R"({"token": "tok-parent"})");
    auto app = context::NewContext();
    app->WithSessionID("parent-session").WithStartTime(localNoon(2026, 3, 4));
    auto parent = agent::New(home.Workspace(), home.Load(), {agent::WithBaseURL(" http://127.0.0.1:9/v1 "), agent::WithSkipMCP(true), agent::WithAppContext(app)});
    parent->Executor().SetRequireConfirmation(c.parentAsks);

    agent::testing::ScriptedModel model;
    std::mutex mu;
    std::vector<std::string> forwarded;  // guarded by mu
    std::string childMode, childEffort, childSession;
    bool childInPlan = false;
    auto creator = std::make_shared<DefaultAgentCreator>();
    creator->Parent = parent;
    creator->OnAgentEvent = [&](const std::string& id, const agent::StreamEvent& ev) {
      std::lock_guard lock(mu);
      forwarded.push_back(id + " " + ev.Type + " " + ev.ToolName);
    };
    creator->Prepare = [&](agent::Agent& child) {
      // No title task, no observers and no retry: the scripted model sees the plan's calls only.
      child.Titles().SetTask([](const base::Context&, const std::string&) {});
      child.Watchers().SetRegistry(nullptr);
      child.Models().Settings().rateLimit.MaxRetries = 0;
      childMode = child.Settings().inferenceMode;
      childEffort = child.Choice().EffectiveReasoningEffort();
      childInPlan = child.Plan().Active();
      childSession = child.AppContext() ? child.AppContext()->SubagentID() : "";
      const std::string plan = child.Plan().CurrentPlanFile();
      model
          .Then(agent::testing::ScriptedReply("resp_1").FunctionCall(
              "c_edit", "edit_plan",
              R"({"file": ")" + plan + R"(", "status": "added", "old_content": "", "new_content": "# Child plan\n"})"))
          .Then(agent::testing::ScriptedReply("resp_2").FunctionCall("c_exit", "exit_plan_mode", "{}"));
      model.InstallOn(child);
    };
    auto m = New(creator, {{"gpt-5.4-1m", "GPT-5.4 1M", "openai"}}, nullptr, parent->Filesystem(), app,
                 home.Workspace());
    ASSERT_TRUE(m->Start(base::Context::Background(), "plan the thing", {}).has_value());
    ASSERT_TRUE(m->AllDone().WaitFor(std::chrono::seconds(60)));
    auto results = m->Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(errOf(results[0].Error), "");
    EXPECT_EQ(base::TrimSpace(results[0].Content), "# Child plan");
    EXPECT_EQ(results[0].PlanFile.rfind(home.Dir() + "/.vorlan/sessions/2026/03/04/parent-session/multiplan-", 0),
              0u)
        << results[0].PlanFile;
    EXPECT_EQ(childMode, "plan");
    EXPECT_EQ(childEffort, "high");
    EXPECT_TRUE(childInPlan);
    // The child works in a sub-thread of the parent's session.
    EXPECT_EQ(childSession.rfind("parent-session_subthread_multiplan_multiplan_gpt_5_4_1m_", 0), 0u) << childSession;

    ASSERT_FALSE(model.Calls().empty());
    auto tools = model.Calls()[0].ToolNames();
    EXPECT_EQ(std::find(tools.begin(), tools.end(), "shell") != tools.end(), c.shell);
    EXPECT_NE(std::find(tools.begin(), tools.end(), "edit_plan"), tools.end());
    {
      std::lock_guard lock(mu);
      const std::string id = m->Agents()[0]->ID;
      EXPECT_NE(std::find(forwarded.begin(), forwarded.end(), id + " tool_call_start edit_plan"), forwarded.end());
    }
    m.reset();
    parent->Close();
  }
}

}  // namespace
}  // namespace vorlan::multiplan
