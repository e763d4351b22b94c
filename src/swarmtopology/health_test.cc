/*
 * Tests the zombie rules on a fake clock, so that running times are exact to the nanosecond and no
 * test waits for real minutes. MonitorFixture ties a tree, a lock registry and a monitor together;
 * tests add nodes, advance the clock, call Check and compare node states, locks and recorded
 * callbacks. One test drives Run on a thread of its own and has to synchronise with it before
 * moving the clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/gostr.h"
#include "swarmtopology/health.h"

namespace vorlan::swarmtopology {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Killed {
  std::string id;
  NodeRole role;
  base::Duration d;
  // Lets ElementsAre compare whole records, the exact running time included.
  bool operator==(const Killed&) const = default;
};

// A tree and registry on a fake clock, a monitor with a 10 minute timeout,
// and the callback's calls.
struct MonitorFixture {
  static constexpr base::Duration kTimeout = std::chrono::minutes(10);
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(*base::ParseRFC3339("2026-01-01T00:00:00Z"));
  std::shared_ptr<Tree> tree = std::make_shared<Tree>(clock);
  std::shared_ptr<FileLockRegistry> locks = std::make_shared<FileLockRegistry>(clock);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Killed> killed;  // guarded by mu
  // Declared last because its initialiser uses the tree and the registry, and its callback uses
  // the mutex, the condition variable and the list. The callback holds a pointer to the fixture,
  // so the fixture must outlive any check.
  std::shared_ptr<HealthMonitor> monitor = NewHealthMonitor(
      tree, locks, {WithZombieTimeout(kTimeout), WithOnZombieKilled([this](const std::string& id, const NodeRole& role,
                                                                          base::Duration d) {
                      {
                        std::lock_guard lock(mu);
                        killed.push_back({id, role, d});
                      }
                      // Notified after the inner block has released the mutex, so a woken waiter
                      // can take it at once.
                      cv.notify_all();
                    })});

  NodePtr Add(const std::string& parent, const std::string& id, std::string_view role) {
    auto n = NewNode(std::string(role), id, 0, clock);
    n->SetID(id);
    // The node starts running at the clock's present time, so its age in a test is whatever the
    // clock is advanced after Add.
    n->SetRunning();
    // An empty parent makes the node the root, so a test has to add the root before anything else.
    if (parent.empty()) {
      tree->SetRoot(n);
    } else {
      EXPECT_TRUE(tree->AddNode(parent, n).has_value());
    }
    return n;
  }
  std::vector<Killed> Calls() {
    std::lock_guard lock(mu);
    return killed;
  }
};

TEST(HealthMonitorTest, DefaultsAndOptions) {
  auto tree = std::make_shared<Tree>();
  auto locks = std::make_shared<FileLockRegistry>();
  auto m = NewHealthMonitor(tree, locks);
  EXPECT_EQ(m->ZombieTimeout(), std::chrono::minutes(30));
  EXPECT_EQ(m->CheckInterval(), std::chrono::seconds(30));
  EXPECT_EQ(NewHealthMonitor(tree, locks, {WithZombieTimeout(std::chrono::hours(4))})->ZombieTimeout(),
            std::chrono::hours(4));
}

TEST(HealthMonitorTest, AWorkerPastTheTimeoutIsKilledWithItsSubtreesLocks) {
  MonitorFixture f;
  f.Add("", "root", kRoleOrchestrator);
  f.Add("root", "owner", kRoleTaskOwner);
  auto worker = f.Add("owner", "worker", kRoleWorker);
  f.clock->Advance(std::chrono::minutes(1));
  auto helper = f.Add("worker", "helper", kRoleWorker);  // younger: survives
  ASSERT_EQ(f.locks->Acquire("worker", {"src/a.go"}, kLockWrite), std::nullopt);
  ASSERT_EQ(f.locks->Acquire("helper", {"src/b.go"}, kLockWrite), std::nullopt);
  ASSERT_EQ(f.locks->Acquire("owner", {"docs/"}, kLockWrite), std::nullopt);

  // 1 + 9 minutes make the worker exactly 10 minutes old, and a node must be past the timeout to
  // be killed. The helper is at 9.
  f.clock->Advance(MonitorFixture::kTimeout - std::chrono::minutes(1));  // worker exactly at the timeout
  f.monitor->Check();
  EXPECT_EQ(worker->Status(), kStatusRunning);
  EXPECT_THAT(f.Calls(), IsEmpty());

  f.clock->Advance(std::chrono::nanoseconds(1));
  f.monitor->Check();
  EXPECT_EQ(worker->Status(), kStatusKilled);
  EXPECT_EQ(helper->Status(), kStatusRunning);
  EXPECT_THAT(f.locks->LocksHeldBy("worker"), IsEmpty());
  // The helper is still running, yet its lock is gone, because the release covers the whole
  // subtree of the killed worker.
  EXPECT_THAT(f.locks->LocksHeldBy("helper"), IsEmpty());
  // The owner is as old as the worker but is spared in this pass: the worker still counted as its
  // active child when the owner was judged.
  EXPECT_EQ(f.locks->LocksHeldBy("owner").size(), 1u);
  EXPECT_THAT(f.Calls(), ElementsAre(Killed{"worker", "worker", MonitorFixture::kTimeout + std::chrono::nanoseconds(1)}));
}

TEST(HealthMonitorTest, ATaskOwnerWaitsForItsChildrenAndTheOrchestratorIsNeverKilled) {
  MonitorFixture f;
  auto root = f.Add("", "root", kRoleOrchestrator);
  auto owner = f.Add("root", "owner", kRoleTaskOwner);
  f.clock->Advance(MonitorFixture::kTimeout * 3);
  // Added after the 30 minutes have passed, so the child has age zero and only its being active
  // protects the owner.
  auto child = f.Add("owner", "child", kRoleWorker);
  f.monitor->Check();
  EXPECT_EQ(owner->Status(), kStatusRunning);
  child->SetCompleted(std::nullopt);
  f.monitor->Check();
  EXPECT_EQ(owner->Status(), kStatusKilled);
  EXPECT_EQ(root->Status(), kStatusRunning);
  EXPECT_THAT(f.Calls(), ElementsAre(Killed{"owner", "task_owner", MonitorFixture::kTimeout * 3}));
  // A node that never started is never a zombie.
  auto pending = NewNode("worker", "p", 0, f.clock);
  ASSERT_TRUE(f.tree->AddNode("root", pending).has_value());
  // Twice the timeout goes by, but the node was never set running and so is not picked up.
  f.clock->Advance(MonitorFixture::kTimeout * 2);
  f.monitor->Check();
  EXPECT_EQ(pending->Status(), kStatusPending);
}

TEST(HealthMonitorTest, RunChecksOneIntervalAfterItsStartUntilTheContextEnds) {
  MonitorFixture f;
  f.Add("", "root", kRoleOrchestrator);
  auto worker = f.Add("root", "worker", kRoleWorker);
  f.clock->Advance(MonitorFixture::kTimeout + std::chrono::seconds(1));
  // The context carries the fake clock, which is where Run takes its ticker's time from.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(f.clock));
  std::thread runner([&, ctx = ctx] { f.monitor->Run(ctx); });
  // Waits until Run has armed its timer. Advancing earlier would move the clock before the
  // interval had begun, and the 30 seconds below would not reach the first tick.
  ASSERT_TRUE(f.clock->WaitForTimers(1, std::chrono::seconds(10)));
  EXPECT_EQ(worker->Status(), kStatusRunning);  // no check at the start
  f.clock->Advance(std::chrono::seconds(29));
  EXPECT_EQ(worker->Status(), kStatusRunning);
  // 29 + 1 seconds complete the default interval of 30, and the first check falls due.
  f.clock->Advance(std::chrono::seconds(1));
  {
    std::unique_lock lock(f.mu);
    // The wait is in real time, as the check may run on another thread. Check sets the status
    // before it calls back, so the status read below is settled.
    ASSERT_TRUE(f.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !f.killed.empty(); }));
  }
  EXPECT_EQ(worker->Status(), kStatusKilled);
  cancel();
  runner.join();
  // Run has stopped its ticker on the way out, so no timer is left on the clock.
  EXPECT_EQ(f.clock->PendingTimers(), 0u);
}

}  // namespace
}  // namespace vorlan::swarmtopology
