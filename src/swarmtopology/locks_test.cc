/*
 * Checks the two path functions by tables, then the registry built on them. In the registry tests
 * node B usually holds the locks and node A asks, so a conflict names B as the holder. Expected
 * paths are written in normalised form because the registry stores and reports them that way. The
 * edit log test drives a fake clock, which makes its time stamps exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gostr.h"
#include "swarmtopology/locks.h"

namespace vorlan::swarmtopology {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Repeated slashes collapse to one, and climbing above the root stays at the root, while a
// relative path keeps its leading "..". "./" shows that the directory mark is not put back once
// the cleaned path is empty.
TEST(LockPathTest, Normalisation) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" SRC/Main.go ", "src/main.go"},
      {"a/./b/../c.go", "a/c.go"},
      {"dir//", "dir/"},
      {"dir/sub/", "dir/sub/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/../..", "/"},
      {"../x", "../x"},
      {"", ""},
      {".", ""},
      {"./", ""},
      {"  \t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeLockPath(c.in), c.want) << c.in;
}

// Only a trailing slash makes a path cover others: "src/" reaches "src/x.go", but "src" matches
// nothing except itself. "src/" against "src" is false, so a directory and a file of the same name
// stay apart.
TEST(LockPathTest, Overlap) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"src/", "src/x.go", true},   {"src/", "src/util/", true}, {"src/", "src/", true},
      {"src", "src", true},         {"src", "src/x.go", false},  {"src/", "srcs/x.go", false},
      {"src/", "src", false},       {"/", "/etc/passwd", true},  {"", "", true},
      {"", "src/", false},          {"a.go", "b.go", false},
  };
  for (const Case& c : cases) {
    // The table lists a pair in one order only, so the swapped call is what tests symmetry.
    EXPECT_EQ(PathsOverlap(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(PathsOverlap(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

TEST(FileLockRegistryTest, ConflictsAgainstHeldLocks) {
  struct Case {
    const char* name;
    std::string heldPath;
    std::string_view heldMode;
    std::vector<std::string> request;
    std::string_view mode;
    std::optional<FileConflict> want;
  } cases[] = {
      {"blanks and case", "src/main.go", kLockWrite, {" SRC/Main.go "}, kLockWrite,
       FileConflict{"src/main.go", "B", "src/main.go", "write"}},
      {"a held directory covers a file below", "src/", kLockWrite, {"src/util/x.go"}, kLockWrite,
       FileConflict{"src/util/x.go", "B", "src/", "write"}},
      {"a sibling with the same prefix", "src/", kLockWrite, {"srcx/y.go"}, kLockWrite, std::nullopt},
      {"the file named like the directory", "src/", kLockWrite, {"src"}, kLockWrite, std::nullopt},
      {"read beside read", "lib/a.go", kLockRead, {"lib/a.go"}, kLockRead, std::nullopt},
      {"write over read", "lib/a.go", kLockRead, {"lib/a.go"}, kLockWrite,
       FileConflict{"lib/a.go", "B", "lib/a.go", "read"}},
      {"read over write", "lib/a.go", kLockWrite, {"lib/a.go"}, kLockRead,
       FileConflict{"lib/a.go", "B", "lib/a.go", "write"}},
      {"the root covers every absolute path", "/", kLockWrite, {"/etc/hosts"}, kLockWrite,
       FileConflict{"/etc/hosts", "B", "/", "write"}},
  };
  for (const Case& c : cases) {
    // A new registry for each row keeps the locks of one case from deciding the next.
    FileLockRegistry reg;
    ASSERT_EQ(reg.Acquire("B", {c.heldPath}, c.heldMode), std::nullopt) << c.name;
    // The check runs before the acquire so that the count below also proves it recorded nothing: a
    // granted request of one path must leave A with 1 lock, and a recording check would leave 2.
    EXPECT_EQ(reg.CheckConflict("A", c.request, c.mode), c.want) << c.name;
    EXPECT_EQ(reg.Acquire("A", c.request, c.mode), c.want) << c.name;
    EXPECT_EQ(reg.LocksHeldBy("A").size(), c.want ? 0u : c.request.size()) << c.name;
  }
}

// Paths are quoted with inner quotes escaped, while the mode and the node id appear bare.
TEST(FileLockRegistryTest, ConflictTextQuotesThePaths) {
  FileConflict c{"src/a \"b\".go", "node-1", "src/", "write"};
  EXPECT_EQ(c.Error(), R"(path "src/a \"b\".go" conflicts with write lock on "src/" held by node node-1)");
  EXPECT_EQ(base::DumpJSON(c.ToJson()),
            R"({"requested_path":"src/a \"b\".go","held_by":"node-1","held_path":"src/","held_mode":"write"})");
}

TEST(FileLockRegistryTest, AcquireIsAllOrNothingAndReleaseDropsEveryCopy) {
  FileLockRegistry reg;
  ASSERT_EQ(reg.Acquire("B", {"lib/b.go"}, kLockWrite), std::nullopt);
  // The free path comes first on purpose. A registry that recorded locks while still testing would
  // leave "lib/free.go" with A, and the emptiness check below would catch it.
  auto conflict = reg.Acquire("A", {"lib/free.go", "lib/b.go"}, kLockWrite);
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(conflict->RequestedPath, "lib/b.go");
  EXPECT_THAT(reg.LocksHeldBy("A"), IsEmpty());

  // A node's own locks never conflict; a path held twice is held twice.
  ASSERT_EQ(reg.Acquire("B", {"lib/b.go", "LIB/"}, kLockWrite), std::nullopt);
  EXPECT_THAT(reg.LocksHeldBy("B"),
              ElementsAre(FileLock{"B", "lib/b.go", "write"}, FileLock{"B", "lib/b.go", "write"},
                          FileLock{"B", "lib/", "write"}));
  // An empty request is granted but adds nothing, so the total stays at B's 3 locks.
  EXPECT_EQ(reg.Acquire("A", {}, kLockWrite), std::nullopt);
  EXPECT_EQ(reg.AllLocks().size(), 3u);
  reg.Release("B");
  EXPECT_THAT(reg.LocksHeldBy("B"), IsEmpty());
  EXPECT_THAT(reg.AllLocks(), IsEmpty());
  // The path refused to A earlier is granted once B has let go of both copies and of the directory
  // above it.
  EXPECT_EQ(reg.Acquire("A", {"lib/b.go"}, kLockWrite), std::nullopt);
}

TEST(FileLockRegistryTest, EditLog) {
  auto clock = std::make_shared<base::FakeClock>(*base::ParseRFC3339("2026-01-01T00:00:00Z"));
  FileLockRegistry reg(clock);
  // Both paths normalise to "", so nothing is logged.
  reg.RecordEdits("A", {"", "."});
  EXPECT_THAT(reg.EditsByNode("A"), IsEmpty());

  const base::TimePoint t0 = clock->Now();
  reg.RecordEdits("B", {"src/at-t0.go"});
  // The step of one second separates the edit at t0 from the later ones, so the strict comparison
  // can be seen.
  clock->Advance(std::chrono::seconds(1));
  const base::TimePoint t1 = clock->Now();
  reg.RecordEdits("B", {"Src/Later.go", "docs/readme.md"});
  reg.RecordEdits("A", {"src/mine.go"});

  // The edit stamped exactly t0 is left out, and so is A's own.
  EXPECT_THAT(reg.EditsSince("A", t0, {}), ElementsAre(FileEdit{"B", "src/later.go", t1},
                                                       FileEdit{"B", "docs/readme.md", t1}));
  EXPECT_THAT(reg.EditsSince("A", t0, {"src/"}), ElementsAre(FileEdit{"B", "src/later.go", t1}));
  // Both filter paths normalise to nothing, which means no filter: 2 edits come back, not 0.
  EXPECT_THAT(reg.EditsSince("A", t0, {"", "."}).size(), 2u);
  // One nanosecond earlier is enough to let the edit at t0 in; the path filter still drops
  // "docs/readme.md".
  EXPECT_THAT(reg.EditsSince("A", t0 - std::chrono::nanoseconds(1), {"src/"}),
              ElementsAre(FileEdit{"B", "src/at-t0.go", t0}, FileEdit{"B", "src/later.go", t1}));
  // B's three edits are also later than this time but are skipped as its own.
  EXPECT_THAT(reg.EditsSince("B", t0 - std::chrono::seconds(1), {}), ElementsAre(FileEdit{"A", "src/mine.go", t1}));
  EXPECT_THAT(reg.EditsByNode("B").size(), 3u);
  reg.Release("B");
  EXPECT_THAT(reg.EditsByNode("B").size(), 3u);  // releasing keeps the log
  EXPECT_EQ(base::DumpJSON(FileEdit{"B", "x", t1}.ToJson()),
            R"({"node_id":"B","path":"x","time":"2026-01-01T00:00:01Z"})");
}

}  // namespace
}  // namespace vorlan::swarmtopology
