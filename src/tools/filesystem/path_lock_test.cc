#include "tools/filesystem/path_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vorlan::tools::filesystem {
namespace {

TEST(PathLock, SerialisesReadModifyWriteOfOnePath) {
  // A plain counter changed only under the lock: a lost update shows in the
  // total (and to TSan as a race).
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Spellings of one path share its lock.
        PathLock lock = LockPath(t % 2 ? "/w/a.txt" : "/w//./a.txt");
        long seen = counter;
        if (i % 100 == 0) std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 8 * 2000);
}

TEST(PathLock, OtherPathsAreNotHeldUp) {
  PathLock a = LockPath("/w/a");
  std::atomic<bool> got_b{false};
  std::thread other([&] {
    PathLock b = LockPath("/w/b");
    got_b = true;
  });
  other.join();  // would hang if /w/b waited for /w/a
  EXPECT_TRUE(got_b);
}

TEST(PathLock, WaitsUntilTheHolderReleases) {
  PathLock held = LockPath("/w/c");
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    PathLock lock = LockPath("/w/c");
    acquired = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired);
  held.Unlock();
  EXPECT_FALSE(held.Holds());
  waiter.join();
  EXPECT_TRUE(acquired);
}

TEST(PathLock, OverlappingSetsInOppositeOrdersDoNotDeadlock) {
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        PathLock lock = t % 2 ? LockPaths({"/w/x", "/w/y", "/w/z"})
                              : LockPaths({"/w/z", "/w/y", "/w/x", "/w/x"});
      }
      ++done;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(done, 6);
}

TEST(PathLock, MovedGuardReleasesOnce) {
  PathLock first = LockPath("/w/m");
  PathLock second = std::move(first);
  EXPECT_FALSE(first.Holds());
  EXPECT_TRUE(second.Holds());
  second = PathLock();  // releases /w/m
  PathLock again = LockPath("/w/m");  // would hang if still held
  EXPECT_TRUE(again.Holds());
}

}  // namespace
}  // namespace vorlan::tools::filesystem
