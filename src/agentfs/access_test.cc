/*
 * Tests path routing on a real temporary folder, because symlinks and the disk's own rules decide
 * most of the outcomes. The Disk fixture lays out a workspace root, neighbours beside it and links
 * that lead in and out, and binds fs_ to the root. Tests act through fs_ and then look through the
 * unbound os_, which shows where the bytes really landed. Memory file systems serve for the cases
 * where the root check must not apply.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "agentfs/agentfs.h"
#include "agentfs/os_path.h"
#include "testing/temp_dir.h"

namespace vorlan::agentfs {
namespace {

// A temp folder holding the workspace root "w" and its neighbours.
class Disk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = top_ + "/w";
    ASSERT_TRUE(os_->MkdirAll(root_ + "/sub", 0755));
    // Shares the root's name as a prefix, to catch a comparison that ignores component borders.
    ASSERT_TRUE(os_->MkdirAll(top_ + "/w-evil", 0755));
    ASSERT_TRUE(os_->MkdirAll(top_ + "/outside", 0755));
    ASSERT_TRUE(base::WriteFile(*os_, root_ + "/x", "inside", 0644));
    ASSERT_TRUE(base::WriteFile(*os_, top_ + "/outside/secret", "secret", 0644));
    // Four kinds of link: one leading out, a relative one staying inside, one whose target does
    // not exist yet, and one outside that leads to the root itself.
    Link(top_ + "/outside", root_ + "/out");
    Link("sub", root_ + "/in");
    Link(top_ + "/outside/not-yet", root_ + "/dangling");
    Link(root_, top_ + "/rootlink");
    fs_ = NewOSWithRoot(root_);
  }

  // A failed ASSERT in a helper ends the helper alone, so SetUp would go on; the message names the
  // link that failed.
  static void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }

  FileSystemPtr os_ = base::NewOsFs();
  vorlan::testing::TempDir tmp_{"agentfs"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string top_ = tmp_.Str();
  std::string root_;
  FileSystemPtr fs_;
};

TEST(IsOSTest, DiskAndChrootsOfTheDiskOnly) {
  auto mem = base::NewMemMapFs();
  auto os = base::NewOsFs();
  struct Case {
    const char* what;
    FileSystemPtr fs;
    bool want;
  } cases[] = {
      {"null", nullptr, false},
      {"memory", mem, false},
      {"chroot of memory", base::NewBasePathFs(mem, "/a"), false},
      {"disk bound to a root", NewOSWithRoot("/tmp"), true},
      {"chroot of the disk", base::NewBasePathFs(os, "/tmp"), true},
      {"chroot of a chroot of the disk", base::NewBasePathFs(base::NewBasePathFs(os, "/"), "/t"),
       true},
      {"bare disk", os, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOS(c.fs.get()), c.want) << c.what;
}

TEST(AbsTest, VirtualIsLexicalFromSlash) {
  auto mem = base::NewMemMapFs();
  // The last pair shows that ".." cannot climb above the top of a virtual tree.
  for (auto [in, want] : {std::pair{"a/../b", "/b"}, {"/x/./y/", "/x/y"}, {"", "/"}, {"..", "/"}}) {
    EXPECT_EQ(Abs(*mem, in).value_or("<error>"), want) << in;
  }
}

TEST_F(Disk, AbsOnDiskTakesRelativePathsUnderTheRoot) {
  EXPECT_EQ(Abs(*fs_, "a/../b").value_or(""), root_ + "/b");
  EXPECT_EQ(Abs(*fs_, root_ + "/sub/").value_or(""), root_ + "/sub");
  // Without a bound root the working directory is the base, not the workspace.
  EXPECT_EQ(Abs(*os_, "rel").value_or(""), internal::Getwd().value() + "/rel");
}

TEST_F(Disk, IsPathInRootComparesWholeComponentsAfterSymlinks) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {root_, true},
      {root_ + "/", true},
      {root_ + "/x", true},
      {root_ + "/not/yet/made", true},
      {"x", true},
      {"sub/../x", true},
      {root_ + "/in/file", true},  // link to a folder inside
      {top_ + "/rootlink/x", true},
      {top_ + "/wx", false},
      {top_ + "/w-evil", false},
      {top_ + "/w-evil/x", false},
      {root_ + "/../w-evil/x", false},
      {"../w-evil/x", false},
      {"../outside/secret", false},
      {root_ + "/out", false},  // link inside pointing out
      {root_ + "/out/secret", false},
      {"out/new-file", false},
      {root_ + "/dangling", false},  // would create its target outside
      {"/etc/hosts", false},
  };
  // Relative paths are taken against the root, so "../w-evil/x" is refused just like its absolute
  // form, and a path not yet made is judged by the part that exists.
  for (const auto& c : cases) EXPECT_EQ(IsPathInRoot(*fs_, root_, c.path), c.want) << c.path;

  // The root itself may be reached through a link.
  EXPECT_TRUE(IsPathInRoot(*fs_, top_ + "/rootlink", root_ + "/x"));
  // Resolving the linked root must not widen it to the folder that holds the link.
  EXPECT_FALSE(IsPathInRoot(*fs_, top_ + "/rootlink", top_ + "/outside"));

  auto mem = base::NewMemMapFs();
  // Off the disk the answer is true even for a path that is not under the given root.
  EXPECT_TRUE(IsPathInRoot(*mem, "/w", "/anything/else"));
}

TEST_F(Disk, ReadFileAutoRefusesOutsideUnlessAllowed) {
  EXPECT_EQ(ReadFileAuto(*fs_, root_, root_ + "/x").value_or(""), "inside");
  EXPECT_EQ(ReadFileAuto(*fs_, root_, "x").value_or(""), "inside");
  EXPECT_EQ(ReadFileAuto(*fs_, root_, "in/../x").value_or(""), "inside");

  std::string outside = top_ + "/outside/secret";
  // One file reached three ways: by absolute path, by "..", and through a link that lies inside
  // the root.
  for (const std::string& path : {outside, std::string("../outside/secret"),
                                  std::string("out/secret")}) {
    auto refused = ReadFileAuto(*fs_, root_, path);
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(refused.error().Is(kOutsideRoot));
    EXPECT_EQ(refused.error().Message(),
              "path " + path + " is outside the workspace root " + root_);
    EXPECT_EQ(ReadFileAuto(*fs_, root_, path, Outside::kAllow).value_or(""), "secret") << path;
  }

  // Skipped where this file cannot be read. When allowed, the text must be the disk's own, not
  // that of a file mapped under the root.
  if (auto hosts = base::ReadFile(*os_, "/etc/hosts")) {
    EXPECT_FALSE(ReadFileAuto(*fs_, root_, "/etc/hosts"));
    EXPECT_EQ(ReadFileAuto(*fs_, root_, "/etc/hosts", Outside::kAllow).value_or("<error>"), *hosts);
  }

  auto missing = ReadFileAuto(*fs_, root_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::kNotExist));
  // The message keeps the path as the caller gave it, not the mapped disk path.
  EXPECT_EQ(missing.error().Message(), "open nope: no such file or directory");
}

TEST_F(Disk, WriteAndMkdirAutoRefuseOutsideUnlessAllowed) {
  ASSERT_TRUE(WriteFileAuto(*fs_, root_, "new.txt", "n", 0644));
  EXPECT_EQ(base::ReadFile(*os_, root_ + "/new.txt").value_or(""), "n");
  ASSERT_TRUE(MkdirAllAuto(*fs_, root_, root_ + "/made/deep", 0755));
  EXPECT_TRUE(os_->Stat(root_ + "/made/deep")->IsDir());

  std::string escaped = top_ + "/outside/not-yet";
  // Opening this link for writing would create its missing target outside the root, so the refusal
  // has to come before the open.
  auto via_link = WriteFileAuto(*fs_, root_, "dangling", "evil", 0644);
  ASSERT_FALSE(via_link);
  EXPECT_TRUE(via_link.error().Is(kOutsideRoot));
  // Shows that the refused write left nothing behind, not merely that it returned an error.
  EXPECT_TRUE(os_->Lstat(escaped).error().Is(base::kNotExist));

  auto out_dir = MkdirAllAuto(*fs_, root_, "out/newdir", 0755);
  ASSERT_FALSE(out_dir);
  EXPECT_TRUE(out_dir.error().Is(kOutsideRoot));
  EXPECT_TRUE(os_->Stat(top_ + "/outside/newdir").error().Is(base::kNotExist));

  ASSERT_TRUE(WriteFileAuto(*fs_, root_, "../outside/w.txt", "ok", 0644, Outside::kAllow));
  EXPECT_EQ(base::ReadFile(*os_, top_ + "/outside/w.txt").value_or(""), "ok");
  ASSERT_TRUE(MkdirAllAuto(*fs_, root_, top_ + "/outside/a/b", 0755, Outside::kAllow));
  EXPECT_TRUE(os_->Stat(top_ + "/outside/a/b")->IsDir());
}

// A text written piece by piece takes the same route as a whole one: the
// link out of the root is refused, the allowed outside path goes to the
// disk, and the producer's error is the write's.
TEST_F(Disk, PiecewiseWriteRoutesAsTheWholeOne) {
  // Passes on the first failed write, as a producer must for the caller to learn of it.
  const PieceProducer three = [](const PieceWriter& write) -> base::Result<void> {
    for (std::string_view piece : {"one ", "two ", "three"}) {
      if (auto w = write(piece); !w) return w;
    }
    return base::Ok();
  };
  ASSERT_TRUE(WriteFileAutoFrom(*fs_, root_, "pieces.txt", 0600, Outside::kRefuse, three));
  EXPECT_EQ(base::ReadFile(*os_, root_ + "/pieces.txt").value_or(""), "one two three");
  EXPECT_TRUE(WriteFileAutoFrom(*fs_, root_, "dangling", 0644, Outside::kRefuse, three).error().Is(kOutsideRoot));
  ASSERT_TRUE(WriteFileAutoFrom(*fs_, root_, "../outside/p.txt", 0644, Outside::kAllow, three));
  EXPECT_EQ(base::ReadFile(*os_, top_ + "/outside/p.txt").value_or(""), "one two three");

  // Fails after one piece went through, so the error has to come from the producer, not from
  // opening or writing.
  auto failed = WriteFileAutoFrom(*fs_, root_, "pieces.txt", 0600, Outside::kRefuse,
                                  [](const PieceWriter& write) -> base::Result<void> {
                                    if (auto w = write("half"); !w) return w;
                                    return base::Fail("no more");
                                  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no more");
}

// /etc/hosts lies outside /w and may exist on the real disk, yet it is written to and read from
// the memory tree, with no refusal.
TEST(AutoTest, VirtualSystemsAlwaysGoThroughTheirOwnTree) {
  auto mem = base::NewMemMapFs();
  ASSERT_TRUE(MkdirAllAuto(*mem, "/w", "/etc", 0755));
  ASSERT_TRUE(WriteFileAuto(*mem, "/w", "/etc/hosts", "mem hosts", 0644));
  EXPECT_EQ(ReadFileAuto(*mem, "/w", "/etc/hosts").value_or(""), "mem hosts");
  ASSERT_TRUE(MkdirAllAuto(*mem, "/w", "/elsewhere/d", 0755));
  EXPECT_TRUE(mem->Stat("/elsewhere/d")->IsDir());
  EXPECT_TRUE(ReadFileAuto(*mem, "/w", "/nope").error().Is(base::kNotExist));
}

TEST_F(Disk, BoundDiskMapsForeignAbsolutePathsUnderTheRoot) {
  // Writing does not make missing parents: /etc maps to a folder under the root that does not
  // exist until the next step.
  ASSERT_TRUE(base::WriteFile(*fs_, "/etc/hosts", "mapped", 0644).error().Is(base::kNotExist));
  ASSERT_TRUE(fs_->MkdirAll("/etc", 0755));
  ASSERT_TRUE(base::WriteFile(*fs_, "/etc/hosts", "mapped", 0644));
  EXPECT_EQ(base::ReadFile(*os_, root_ + "/etc/hosts").value_or(""), "mapped");
  // Climbing stops at the root, so ../../x maps to x directly under it.
  EXPECT_EQ(fs_->RealPath("../../x").value_or(""), root_ + "/x");
  EXPECT_EQ(fs_->RealPath(root_ + "/x").value_or(""), root_ + "/x");

  auto blank = NewOSWithRoot("  ");
  EXPECT_EQ(base::BasePathOf(*blank).value_or(""), ".");
}

TEST(JoinCleanIsAbsTest, Lexical) {
  // The joined a/b/../c/ is cleaned: b and ".." cancel out and the empty part adds nothing.
  EXPECT_EQ(Join({"a", "b/../c", ""}), "a/c");
  EXPECT_EQ(Join({"/", "x"}), "/x");
  EXPECT_EQ(Clean("a//b/./../c/"), "a/c");
  EXPECT_EQ(Clean(""), ".");
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

}  // namespace
}  // namespace vorlan::agentfs
