// Many threads on one engine's tree, nodes, locks and buses at once; run
// under ThreadSanitizer for races and lock-order inversions.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <thread>

#include "swarm/engine.h"
#include "swarm/swarm_testing.h"

namespace vorlan::swarm {
namespace {

namespace orch = swarmtopology;

TEST(SwarmRaceTest, SixteenThreadsMixTreeLockAndEngineOperations) {
  constexpr int kThreads = 16;
  constexpr int kOpsPerThread = 100000 / kThreads;
  constexpr size_t kKeptPerThread = 8;
  auto engine = SwarmEngine::New(orch::Budget{16, 1 << 20, 1 << 20, 1 << 20}, base::RealClock(),
                                 std::make_shared<agent::SwarmDebugOff>());
  engine->Start(base::Context::Background());
  auto primary = std::make_shared<agent::EventBus>();
  engine->RegisterAgent(engine->RootNodeID(), primary);
  const auto& tree = engine->Tree();
  const auto& locks = engine->Locks();
  const std::string root = engine->RootNodeID();
  std::atomic<int64_t> forwarded{0};
  primary->Subscribe("race-listener", [&](const base::Context&, const agent::Event&) { forwarded.fetch_add(1); });

  // One owner per thread under the root, each with a bus of its own.
  std::vector<std::shared_ptr<agent::EventBus>> buses;
  for (int t = 0; t < kThreads; ++t) {
    primary->EmitSubagentStarted(base::Context::Background(), fmt::format("owner-{}", t), "own", "running", "",
                                 "general", "");
    buses.push_back(std::make_shared<agent::EventBus>());
    engine->RegisterAgent(fmt::format("owner-{}", t), buses.back());
  }

  std::atomic<int64_t> ops{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      const std::string owner = fmt::format("owner-{}", t);
      const std::string other = fmt::format("owner-{}", (t + 1) % kThreads);
      std::deque<std::string> kept;
      const base::Context ctx = base::Context::Background();
      for (int i = 0; i < kOpsPerThread; ++i) {
        const std::string id = fmt::format("n-{}-{}", t, i);
        switch (rng() % 9) {
          case 0: {
            auto n = orch::NewNode(std::string(orch::kRoleWorker), "direct", 0);
            n->SetID(id);
            n->SetRunning();
            if (tree->AddNode(owner, n)) kept.push_back(id);
            break;
          }
          case 1:
            if (!kept.empty()) {
              static constexpr std::string_view kStatuses[] = {"running", "completed", "failed", "killed", "pending"};
              (void)tree->UpdateStatus(kept[rng() % kept.size()], kStatuses[rng() % 5], orch::NodeResult{"x"});
            }
            break;
          case 2:
            (void)tree->Snapshot();
            break;
          case 3:
            tree->WalkDFS([&](const orch::NodePtr& n) { return n->ActiveChildCount() > 100; });
            break;
          case 4:
            (void)locks->Acquire(owner, {fmt::format("src/{}/", t % 4), "shared/x.go"},
                                 rng() % 2 ? orch::kLockRead : orch::kLockWrite);
            break;
          case 5:
            locks->Release(owner);
            break;
          case 6: {
            // A sub-agent's whole life on its owner's bus, forwarded to the
            // primary one.
            buses[static_cast<size_t>(t)]->EmitSubagentStarted(ctx, id, "evented", "running", "", "general", "");
            buses[static_cast<size_t>(t)]->EmitSubagentProgress(ctx, id, "evented", "running", "grep", "", "general",
                                                                 static_cast<int64_t>(i));
            agent::SubagentCompletedPayload p;
            p.AgentID = id;
            p.Success = rng() % 2 == 0;
            p.FilesEdited = {fmt::format("src/{}/f.go", t)};
            buses[static_cast<size_t>(t)]->EmitSubagentCompleted(ctx, p);
            kept.push_back(id);
            break;
          }
          case 7:
            (void)engine->AcquireFileLocks(other, {"shared/"});
            engine->ReleaseFileLocks(other);
            (void)engine->NodeRole(owner);
            (void)engine->PeerContextProvider(root)(owner);
            break;
          default:
            (void)engine->AggregateEditedFiles();
            break;
        }
        while (kept.size() > kKeptPerThread) {
          (void)tree->RemoveNode(kept.front());
          kept.pop_front();
        }
        ops.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ops.load(), int64_t{kThreads} * kOpsPerThread);
  EXPECT_GT(tree->Revision(), 0u);
  EXPECT_GT(forwarded.load(), 0);
  primary->Unsubscribe("race-listener");
  engine->Stop();
}

}  // namespace
}  // namespace vorlan::swarm
