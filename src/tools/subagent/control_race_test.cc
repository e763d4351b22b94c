// Control operations racing running sub-agents on the real clock; meant to
// be run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tools/subagent/fake_runner.h"
#include "tools/subagent/manager.h"
#include "tools/subagent/subagent_tool.h"

namespace vorlan::tools::subagent {
namespace {

using testing::Attempt;
using testing::FakeRunner;
using testing::NudgingFakeRunner;

// Starts thirty sub-agents from three threads while five more release runners, query, read, kill,
// clean up and switch the tool's mode, then checks that the records ended with matching statuses
// and results. The manager's factory puts each fake runner on a shared list, from which the
// releaser unblocks waiting attempts. Shutdown is ordered: the starters join first, then the other
// control threads, and the releaser last, since foreground starts and follow-up queries may be
// blocked on a runner.
TEST(SubagentControlRaceTest, ControlRacesCompletingSubagents) {
  constexpr int kSubagents = 30;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeRunner>> made;  // guarded by mu
  auto mgr = SubagentManager::NewManager(
      "/r", [&](const base::Context&, const std::string& task, const std::string&, bool,
                const std::vector<ImageContent>&) -> base::Result<RunnerPtr> {
        // Every third one finishes at once; the others wait to be released
        // or cancelled, every attempt.
        const bool quick = task.ends_with("0") || task.ends_with("3") || task.ends_with("6");
        // One entry serves any number of attempts, because FakeRunner repeats its last entry once
        // the script runs out; a follow-up thus blocks or returns just as the first run did.
        std::vector<Attempt> script = {Attempt{"out", "", false, !quick}};
        std::shared_ptr<FakeRunner> runner = task.ends_with("1") || task.ends_with("5")
                                                 ? std::make_shared<NudgingFakeRunner>(script)
                                                 : std::make_shared<FakeRunner>(script);
        std::lock_guard lock(mu);
        made.push_back(runner);
        return RunnerPtr(runner);
      });
  std::atomic<int> events{0};
  mgr->SetEventCallback([&](const SubagentEvent&) { events++; });
  auto tool = New(mgr, "swarm");

  std::atomic<bool> stop{false};
  std::atomic<bool> stop_releasing{false};  // last: a re-engaging query waits for its follow-up
  // The releaser has to stay at index 0, because the shutdown below joins index 1 onwards before
  // it stops and joins threads[0].
  std::vector<std::thread> threads;
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& rec : mgr->GetAllSubagents()) out.push_back(rec.AgentID);
    return out;
  };
  // Releases the waiting runners now and then.
  threads.emplace_back([&] {
    std::mt19937 rng(1);
    while (!stop_releasing) {
      std::vector<std::shared_ptr<FakeRunner>> runners;
      {
        std::lock_guard lock(mu);
        // Copying the shared pointers keeps mu free during the Release calls; a runner made
        // meanwhile is picked up on the next round.
        runners = made;
      }
      for (auto& r : runners) {
        // A release sets a flag that one blocking attempt consumes, so a release that comes before
        // the run still counts, and a re-engaged runner needs another.
        if (rng() % 4 == 0) r->Release();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  // Queries (forwards and re-engagements), reads of every form.
  for (int q = 0; q < 2; ++q) {
    threads.emplace_back([&, q] {
      std::mt19937 rng(static_cast<unsigned>(10 + q));
      while (!stop) {
        for (const std::string& id : ids()) {
          (void)tool->Exec("query_subagent", {{"agent_id", id}, {"message", "status?"}});
          for (int mode : {0, 2, 3, 4}) (void)mgr->ReadSubagent(id, mode, static_cast<int64_t>(rng() % 5));
          (void)tool->Exec("read_subagent", {{"agent_id", id}});
          if (stop) break;
        }
        (void)mgr->WorkerSummary();
        (void)mgr->AggregateEditedFiles();
        (void)mgr->ActiveSubagents();
        (void)mgr->FindLatestReusableSubagent("general");
        (void)mgr->CompletedSubplannerScopes();
        (void)mgr->DrainCompletedNudges();
      }
    });
  }
  // Kills, a kill-all now and then, and cleanup of nothing old.
  threads.emplace_back([&] {
    std::mt19937 rng(7);
    int round = 0;
    while (!stop) {
      // The ids are a snapshot, so a sub-agent may have ended before its kill arrives; the refusal
      // is expected and the result is dropped.
      for (const std::string& id : ids()) {
        if (rng() % 5 == 0) (void)tool->Exec("kill_subagent", {{"agent_id", id}});
      }
      if (++round % 50 == 0) mgr->KillAllSubagents();
      mgr->CleanupCompletedSubagents(std::chrono::hours(1));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Mode changes between starts.
  threads.emplace_back([&] {
    const char* modes[] = {"swarm", "swarm-subplanner", "plan", "swarm"};
    int i = 0;
    while (!stop) {
      tool->SetMode(modes[i++ % 4]);
      (void)tool->Definitions();
      tool->SetContext(base::Context::Background());
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  // Starts, foreground and background, while all that goes on.
  const char* types[] = {"general", "explore", "web", "general", "subplanner"};
  std::vector<std::thread> starters;
  std::atomic<int> started{0};
  for (int s = 0; s < 3; ++s) {
    starters.emplace_back([&, s] {
      // The three starters take disjoint strides of ten tasks each: 0, 3 to 27, then 1, 4 to 28,
      // then 2, 5 to 29.
      for (int i = s; i < kSubagents; i += 3) {
        auto got = tool->Exec("start_subagent", {{"task", "task " + std::to_string(i)},
                                                 {"subagent_type", types[i % 5]},
                                                 {"run_in_background", i % 2 == 0}});
        // A type the mode of the moment refuses is retried as explore.
        if (!got) got = tool->Exec("start_subagent", {{"task", "task " + std::to_string(i)}, {"subagent_type", "explore"}});
        if (got) started++;
      }
    });
  }
  for (auto& t : starters) t.join();
  stop = true;
  for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
  stop_releasing = true;
  threads[0].join();
  EXPECT_EQ(started.load(), kSubagents);

  // End whatever still runs, then let the run tasks finish.
  mgr->KillAllSubagents();
  // A terminal status is not enough here: the result must be present too, as the checks below
  // dereference it.
  auto settled = [&] {
    for (const auto& rec : mgr->GetAllSubagents()) {
      if (!IsTerminalStatus(rec.Status) || !rec.CompletionResult) return false;
    }
    return true;
  };
  // Bounds the wait at 20000 sleeps of 1 ms, so a stuck run shows up as a failed expectation below
  // and not as an endless loop.
  for (int i = 0; i < 20000 && !settled(); ++i) {
    std::vector<std::shared_ptr<FakeRunner>> runners;
    {
      std::lock_guard lock(mu);
      runners = made;
    }
    for (auto& r : runners) r->Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto all = mgr->GetAllSubagents();
  EXPECT_EQ(all.size(), static_cast<size_t>(kSubagents)) << "nothing is old enough to be cleaned up";
  for (const auto& rec : all) {
    EXPECT_TRUE(IsTerminalStatus(rec.Status)) << rec.AgentID << " " << rec.Status;
    ASSERT_TRUE(rec.CompletionResult) << rec.AgentID;
    EXPECT_EQ(rec.Status == "completed", rec.CompletionResult->Success) << rec.AgentID;
  }
  EXPECT_EQ(mgr->ActiveSubagentCount(), 0);
  // The event callback refers to events, which is declared after mgr and would be destroyed before
  // it, so the handles are dropped while the counter still exists.
  tool.reset();
  mgr.reset();
  EXPECT_GT(events.load(), 0);
}

}  // namespace
}  // namespace vorlan::tools::subagent
