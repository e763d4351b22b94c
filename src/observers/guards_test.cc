#include "observers/guards.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/private_dir.h"
#include "testing/temp_dir.h"

namespace vorlan::observers {
namespace {

// The agent a guard watches, as the test sets it; swarm debug lines kept.
class GuardAgent final : public WatchedAgent {
 public:
  std::string WorkingDirectory() const override { return "/w"; }
  std::string ProjectRoot() const override { return "/w"; }
  std::optional<std::vector<TodoEntry>> TodoItems() const override { return todos; }
  bool InPlanMode() const override { return inPlan; }
  std::string PlanContent() const override { return plan; }
  std::string ModelID() const override { return "gpt-5"; }
  std::optional<bool> HasSpawnedWorkers() const override { return workers; }
  std::string NodeName() const override { return nodeName; }
  std::string NodeID() const override { return nodeID; }
  void SwarmDebugf(std::string_view category, int depth, std::string_view message) const override {
    std::lock_guard lock(mu);
    debugLines.push_back(std::string(category) + "|" + std::to_string(depth) + "|" + std::string(message));
  }

  std::optional<std::vector<TodoEntry>> todos;
  bool inPlan = false;
  std::string plan;
  std::optional<bool> workers;
  std::string nodeName;
  std::string nodeID;
  mutable std::mutex mu;
  mutable std::vector<std::string> debugLines;
};

Snapshot snapOf(std::string output, int64_t toolCalls = 0) {
  Snapshot s;
  s.Turn = 4;
  s.ToolCallsSinceUser = toolCalls;
  s.ModelOutputText = std::move(output);
  return s;
}

std::string ask(Observer& o, Trigger t = Trigger::kConversationEnd, const Snapshot& s = snapOf("")) {
  return o.Observe(base::Context::Background(), t, s).InjectPrompt;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TodoCompletionGuard, NudgesForUnfinishedItemsThreeTimesPerRun) {
  auto agent = std::make_shared<GuardAgent>();
  TodoCompletionObserver o(agent);
  EXPECT_EQ(ask(o), "") << "no list";
  agent->todos = std::vector<WatchedAgent::TodoEntry>{{"a", "completed"}, {"b", "completed"}};
  EXPECT_EQ(ask(o), "") << "all completed";

  agent->todos = std::vector<WatchedAgent::TodoEntry>{{"write", "pending"}, {"done", "completed"}, {"test", "in_progress"}};
  agent->nodeID = "node-7";
  const std::string want =
      "You have 2 unfinished todo item(s). You cannot finish until all todo items are completed:\n\n"
      "  \u25cb write (state: pending)\n"
      "  \u25d0 test (state: in_progress)\n"
      "\nPlease complete or address all remaining items before finishing. If an item is no longer needed, mark it "
      "as completed with a note explaining why.";
  EXPECT_EQ(ask(o), want);
  EXPECT_EQ(ask(o), want);
  EXPECT_EQ(ask(o), want);
  EXPECT_EQ(ask(o), "") << "the fourth end of the run";
  o.Reset();
  EXPECT_EQ(ask(o), want) << "the next run";
  EXPECT_EQ(agent->debugLines.front(), "swarm.todo|0|unfinished_todos agent=node-7 count=2 fire=1/3");
  EXPECT_EQ(agent->debugLines.back(), "swarm.todo|0|unfinished_todos agent=node-7 count=2 fire=1/3");

  agent->nodeID.clear();
  TodoCompletionObserver primary(agent);
  ask(primary);
  EXPECT_EQ(agent->debugLines.back(), "swarm.todo|0|unfinished_todos agent=primary count=2 fire=1/3");
}

TEST(PlanContinuationGuard, NudgesAnEmptyOrBlankPlanAndLogsEachStep) {
  vorlan::testing::TempDir parent{"guard"};
  auto file = PrivateLog::Open("vor2-multiplan-debug.log", parent.Str());
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  const std::string logPath = file->Path();
  auto log = std::make_shared<PlanObserverLog>(std::make_shared<const PrivateLog>(std::move(*file)));

  auto agent = std::make_shared<GuardAgent>();
  PlanContinuationObserver o(agent, kGuardMaxFires, log);
  EXPECT_EQ(ask(o), "") << "not in plan mode";
  agent->inPlan = true;
  agent->plan = "# Plan";
  EXPECT_EQ(ask(o), "") << "a plan";
  for (const char* plan : {"", "  \n\t"}) {
    SCOPED_TRACE(::testing::PrintToString(plan));
    agent->plan = plan;
    o.Reset();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(o, Trigger::kConversationEnd, snapOf("thinking")), kPlanContinuationNudge);
    EXPECT_EQ(ask(o), "");
  }
  EXPECT_EQ(kPlanContinuationNudge.size(), 174u);

  std::istringstream lines(readAll(logPath));
  const std::regex stamp(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] \[plan-observer\] (.*)$)");
  std::vector<std::string> messages;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamp)) << line;
    messages.push_back(m[1]);
  }
  ASSERT_GE(messages.size(), 6u);
  EXPECT_EQ(messages[0], "fired: inPlanMode=false planContentLen=0 turn=4 model=gpt-5");
  EXPECT_EQ(messages[1], "skipped: not in plan mode");
  EXPECT_EQ(messages[2], "fired: inPlanMode=true planContentLen=6 turn=4 model=gpt-5");
  EXPECT_EQ(messages[3], "skipped: plan already has content (6 bytes)");
  EXPECT_EQ(messages[5], "INJECTING nudge fire=1/3 modelOutput=thinking");
  EXPECT_EQ(messages[11], "skipped: max fires reached (3/3)");
  struct stat st {};
  ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PrivateTempLog, RefusesAPlantedOrOpenFolder) {
  vorlan::testing::TempDir parent{"guard"};
  vorlan::testing::TempDir elsewhere{"guard"};
  const std::string mine = parent.Str() + "/vorlan-" + std::to_string(::geteuid());

  // A link planted where the private folder goes.
  ASSERT_EQ(::symlink(elsewhere.Str().c_str(), mine.c_str()), 0);
  EXPECT_FALSE(PrivateLog::Open("vor2-multiplan-debug.log", parent.Str()).has_value());
  EXPECT_FALSE(std::filesystem::exists(elsewhere.Str() + "/vor2-multiplan-debug.log"));
  ASSERT_EQ(::unlink(mine.c_str()), 0);

  // A folder others may write into.
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(mine.c_str(), 0777), 0);
  EXPECT_FALSE(PrivateLog::Open("vor2-multiplan-debug.log", parent.Str()).has_value());
  ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);

  // The log file itself planted as a link.
  ASSERT_EQ(::symlink((elsewhere.Str() + "/target").c_str(), (mine + "/vor2-multiplan-debug.log").c_str()), 0);
  EXPECT_FALSE(PrivateLog::Open("vor2-multiplan-debug.log", parent.Str()).has_value());
  EXPECT_FALSE(std::filesystem::exists(elsewhere.Str() + "/target"));

  // A plain file in its place.
  ASSERT_EQ(::unlink((mine + "/vor2-multiplan-debug.log").c_str()), 0);
  ASSERT_EQ(::rmdir(mine.c_str()), 0);
  std::ofstream(mine) << "x";
  EXPECT_FALSE(base::UserPrivateFolder(parent.Str()).has_value());
}

TEST(PrematureStopGuard, MatchesThePhrasesInAnyCase) {
  auto agent = std::make_shared<GuardAgent>();
  struct Case {
    std::string output;
    bool nudged;
  };
  const Case cases[] = {
      {"Done. NeXt, I'Ll update the docs.", true},
      {"  there's still one test failing  ", true},
      {"Next, I\u2019ll update the docs.", false},
      {"All finished.", false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    PrematureStopObserver o(agent);
    EXPECT_EQ(ask(o, Trigger::kConversationEnd, snapOf(c.output)), c.nudged ? kPrematureStopNudge : "") << c.output;
  }
  PrematureStopObserver o(agent);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ask(o, Trigger::kConversationEnd, snapOf("then I will")).empty());
  EXPECT_EQ(ask(o, Trigger::kConversationEnd, snapOf("then I will")), "");
  EXPECT_EQ(PrematureStopPhrases().size(), 28u);
  EXPECT_EQ(kPrematureStopNudge.size(), 225u);
}

TEST(SubplannerGuard, StopsTheEndNotificationOnceWorkersRun) {
  auto agent = std::make_shared<GuardAgent>();
  agent->workers = true;
  Registry registry;
  RegisterRoleObservers(registry, "task_owner", agent);
  RegisterRoleObservers(registry, "worker", agent);
  auto later = std::make_shared<PrematureStopObserver>(agent);
  registry.Register(later);
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"subplanner-completion-guard", "premature-stop"}));

  // conversation_end stops at the guard: the later observer is not asked.
  const Action end = registry.Notify(base::Context::Background(), Trigger::kConversationEnd, snapOf("next i'll go"));
  EXPECT_TRUE(end.SuppressFollowing);
  EXPECT_EQ(end.InjectPrompt, "");
  SubplannerCompletionGuard guard(agent);
  const Action turn = guard.Observe(base::Context::Background(), Trigger::kTurnEnd, snapOf(""));
  EXPECT_FALSE(turn.SuppressFollowing);
  EXPECT_FALSE(turn.Acting());

  agent->workers = false;
  EXPECT_EQ(ask(guard, Trigger::kTurnEnd, snapOf("", 3)), "") << "tools ran since the user";
  EXPECT_EQ(ask(guard, Trigger::kTurnEnd, snapOf("", 0)), kSubplannerCompletionNudge);
  EXPECT_EQ(ask(guard), kSubplannerCompletionNudge);
  EXPECT_EQ(ask(guard), "");
  guard.Reset();
  EXPECT_EQ(ask(guard), kSubplannerCompletionNudge);
  EXPECT_EQ(kSubplannerCompletionNudge.size(), 319u);

  agent->workers.reset();
  SubplannerCompletionGuard noManager(agent);
  EXPECT_EQ(ask(noManager), "");
}

}  // namespace
}  // namespace vorlan::observers
