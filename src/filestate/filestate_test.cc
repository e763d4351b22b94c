/*
 * Pins down the tracker's contract: overwriting, removal, exact-text keys, null handling, time
 * precision and concurrent use. Most tests work on a local Tracker, while the null and threading
 * tests go through the free functions as well.
 */
#include "filestate/filestate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorlan::filestate {
namespace {

using std::chrono::seconds;

// Seconds since the clock's epoch, so At(0) would equal the zero time that a missing entry
// answers; the tests use values from 1 up.
TimePoint At(int s) { return TimePoint(seconds(s)); }

TEST(TrackerTest, UnrecordedPathAnswersZeroTimeAndFalse) {
  Tracker t;
  auto [time, found] = t.Get("/w/a.txt");
  EXPECT_FALSE(found);
  EXPECT_EQ(time, TimePoint{});
}

TEST(TrackerTest, SecondRecordOverwritesFirst) {
  Tracker t;
  t.Record("/w/a", At(1));
  t.Record("/w/a", At(2));
  EXPECT_EQ(t.Get("/w/a"), std::make_pair(At(2), true));
}

TEST(TrackerTest, RemoveForgetsAndIgnoresUnknownPaths) {
  Tracker t;
  t.Record("/w/a", At(1));
  t.Remove("/w/never");  // no entry: nothing changes
  EXPECT_TRUE(t.Get("/w/a").second);
  t.Remove("/w/a");
  EXPECT_FALSE(t.Get("/w/a").second);
  // Removing the same path twice must be harmless too.
  t.Remove("/w/a");
  EXPECT_FALSE(t.Get("/w/a").second);
}

TEST(TrackerTest, PathFormsAreDistinctKeys) {
  Tracker t;
  t.Record("/w/dir/a", At(5));
  // Several of these name the same file on disk, yet each must miss because keys are compared as
  // text.
  for (const char* other : {"/w/dir/a/", "/w/./dir/a", "/w/dir/../dir/a", "/W/dir/a", "w/dir/a"}) {
    EXPECT_FALSE(t.Get(other).second) << other;
  }
}

TEST(TrackerTest, NullTrackerIsANoOp) {
  Record(nullptr, "/w/a", At(1));
  Remove(nullptr, "/w/a");
  EXPECT_EQ(Get(nullptr, "/w/a"), std::make_pair(TimePoint{}, false));

  auto t = NewTracker();
  Record(t.get(), "/w/a", At(3));
  EXPECT_EQ(Get(t.get(), "/w/a"), std::make_pair(At(3), true));
  Remove(t.get(), "/w/a");
  EXPECT_FALSE(Get(t.get(), "/w/a").second);
}

TEST(TrackerTest, NanosecondTimesRoundTrip) {
  Tracker t;
  // The odd nanosecond digits would be lost if times were stored at a coarser resolution.
  TimePoint ns(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  t.Record("p", ns);
  EXPECT_EQ(t.Get("p").first, ns);
}

// Writers and readers on one tracker: nothing is lost, and TSan sees the
// lock discipline.
TEST(TrackerTest, ConcurrentRecordAndGetLoseNothing) {
  auto t = NewTracker();
  constexpr int kThreads = 8, kPaths = 500;
  // Atomic because all the worker threads add to it; it is checked once they have joined.
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPaths; ++i) {
        std::string p = "/w/" + std::to_string(w) + "/" + std::to_string(i);
        Record(t.get(), p, At(i + 1));
        // No other thread writes this path, so the value just recorded must come back at once.
        if (Get(t.get(), p) != std::make_pair(At(i + 1), true)) misses++;
        // Reads a neighbour's entry while that thread may be writing. Whether it exists yet
        // depends on timing, so the answer is ignored.
        Get(t.get(), "/w/" + std::to_string((w + 1) % kThreads) + "/0");
        // The "-gone" key is never recorded, so this takes the exclusive lock among the other
        // calls without deleting anything the final check expects.
        if (i % 7 == 0) Remove(t.get(), p + "-gone");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(misses.load(), 0);
  // After the joins, all 8 × 500 = 4000 entries must be present with their own times.
  for (int w = 0; w < kThreads; ++w) {
    for (int i = 0; i < kPaths; ++i) {
      auto [time, found] = t->Get("/w/" + std::to_string(w) + "/" + std::to_string(i));
      ASSERT_TRUE(found);
      ASSERT_EQ(time, At(i + 1));
    }
  }
}

}  // namespace
}  // namespace vorlan::filestate
