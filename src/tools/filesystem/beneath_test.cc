#include "pathpolicy/pathpolicy.h"
#include "tools/filesystem/beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/test_support.h"

namespace vorlan::tools::filesystem {
namespace {

using testing::TempTree;

// A workspace w beside a folder out that must never change, with links of
// every kind inside w.
class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.Write("w/sub/f.txt", "inside\n");
    t_.Write("out/f.txt", "outside\n");
    t_.Link("sub", "w/rel-in");             // a folder link that stays inside
    t_.Link(t_ / "w/sub", "w/abs-in");      // the same, absolute
    t_.Link(t_ / "out", "w/abs-out");       // a folder link that leaves
    t_.Link("../out", "w/rel-out");         // the same by climbing
    t_.Link("sub/../../out", "w/climb-out");
    t_.Link("sub/f.txt", "w/file-in");      // a file link inside
    t_.Link(t_ / "out/f.txt", "w/file-out");
    t_.Link("loop-b", "w/loop-a");
    t_.Link("loop-a", "w/loop-b");
    root_ = t_ / "w";
    fs_ = NewBeneathFs(root_);
  }

  std::string Read(const std::string& rel) {
    auto r = base::ReadFile(*disk_, t_ / rel);
    return r ? *r : "<missing>";
  }
  std::vector<std::string> Names(const std::string& rel) {
    std::vector<std::string> out;
    if (auto entries = disk_->ReadDir(t_ / rel)) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }
  static bool Refused(const base::Error& err) {
    auto details = pathpolicy::ExternalPathError::From(err);
    return details && details->Details.size() == 1 && details->Details[0].Reason == "path_traversal";
  }

  TempTree t_;
  std::string root_;
  base::FileSystemPtr fs_;
  base::FileSystemPtr disk_ = base::NewOsFs();
};

TEST_F(Beneath, LinksThatStayInsideAreFollowed) {
  for (const std::string via : {"rel-in", "abs-in"}) {
    ASSERT_TRUE(WriteFileAtomicBeneath(root_, root_ + "/" + via + "/g.txt", via, 0640)) << via;
    EXPECT_EQ(Read("w/sub/g.txt"), via);
    auto st = fs_->Stat(root_ + "/" + via + "/g.txt");
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->Perm(), 0640u);  // exactly, whatever the umask
  }
  // A file link: the file it names is rewritten and the link stays.
  ASSERT_TRUE(WriteFileAtomicBeneath(root_, root_ + "/file-in", "through the link\n", 0600));
  EXPECT_EQ(Read("w/sub/f.txt"), "through the link\n");
  auto link = disk_->Lstat(root_ + "/file-in");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsSymlink());
  EXPECT_EQ(Names("w/sub"), (std::vector<std::string>{"f.txt", "g.txt"}));  // no temporary left

  // A root spelt through a link still takes absolute links that name its
  // real place.
  t_.Link(root_, "wl");
  ASSERT_TRUE(WriteFileAtomicBeneath(t_ / "wl", t_ / "wl/abs-in/z.txt", "z", 0644));
  EXPECT_EQ(Read("w/sub/z.txt"), "z");
  EXPECT_FALSE(WriteFileAtomicBeneath(t_ / "wl", t_ / "wl/abs-out/z.txt", "z", 0644));
  ASSERT_TRUE(disk_->Remove(t_ / "w/sub/z.txt"));

  // ".." inside the walk stays under the root.
  auto r = base::ReadFile(*fs_, root_ + "/rel-in/../sub/f.txt");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(fs_->MkdirAll(root_ + "/rel-in/new/deeper", 0755));
  EXPECT_TRUE(disk_->Stat(t_ / "w/sub/new/deeper"));
}

TEST_F(Beneath, NothingOutsideIsReachedThroughALink) {
  const std::vector<std::string> ways = {"abs-out/f.txt", "rel-out/f.txt", "climb-out/f.txt", "file-out"};
  for (const auto& rel : ways) {
    const std::string path = root_ + "/" + rel;
    auto w = WriteFileAtomicBeneath(root_, path, "x", 0644);
    ASSERT_FALSE(w) << rel;
    EXPECT_TRUE(Refused(w.error())) << rel << ": " << w.error().Message();
    EXPECT_EQ(w.error().Message(), "external path not allowed: " + path + " (path_traversal)");

    auto st = fs_->Stat(path);
    ASSERT_FALSE(st) << rel;
    EXPECT_TRUE(Refused(st.error())) << rel;
    auto open = fs_->OpenFile(path, base::kOpenRead, 0);
    ASSERT_FALSE(open) << rel;
    EXPECT_TRUE(Refused(open.error())) << rel;
    auto chmod = fs_->Chmod(path, 0777);
    ASSERT_FALSE(chmod) << rel;
    EXPECT_TRUE(Refused(chmod.error())) << rel;
    if (rel == "file-out") continue;  // the link itself is a workspace entry
    auto remove = fs_->Remove(path);
    ASSERT_FALSE(remove) << rel;
    EXPECT_TRUE(Refused(remove.error())) << rel;
    auto rename = fs_->Rename(root_ + "/sub/f.txt", path);
    ASSERT_FALSE(rename) << rel;
    EXPECT_TRUE(Refused(rename.error())) << rel;
  }
  {
    auto r = fs_->MkdirAll(root_ + "/abs-out/made", 0755);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Refused(r.error())) << r.error().Message();
  }
  {
    auto r = fs_->Mkdir(root_ + "/rel-out/made", 0755);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Refused(r.error())) << r.error().Message();
  }
  {
    auto r = fs_->ReadDir(root_ + "/abs-out");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Refused(r.error())) << r.error().Message();
  }
  {
    auto r = fs_->RemoveAll(root_ + "/climb-out/f.txt");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Refused(r.error())) << r.error().Message();
  }
  // A path that is not under the root at all.
  {
    auto r = fs_->Stat(t_ / "out/f.txt");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Refused(r.error())) << r.error().Message();
  }

  EXPECT_EQ(Names("out"), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(Read("out/f.txt"), "outside\n");
  struct stat st;
  ASSERT_EQ(::stat((t_ / "out/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The links themselves are still workspace entries: one can be removed
  // or replaced.
  ASSERT_TRUE(fs_->Remove(root_ + "/abs-out"));
  ASSERT_TRUE(fs_->Rename(root_ + "/sub/f.txt", root_ + "/file-out"));
  EXPECT_EQ(Read("w/file-out"), "inside\n");
  EXPECT_EQ(Read("out/f.txt"), "outside\n");
}

TEST_F(Beneath, OrdinaryOperationsBehaveAsTheDiskDoes) {
  auto loop = fs_->Stat(root_ + "/loop-a/x");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Errno(), ELOOP);
  auto missing = fs_->Stat(root_ + "/nope/x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::kNotExist));
  auto not_dir = fs_->Stat(root_ + "/sub/f.txt/x");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().Message(), "stat " + root_ + "/sub/f.txt/x: not a directory");

  // An existing file keeps its mode when replaced.
  ASSERT_EQ(::chmod((root_ + "/sub/f.txt").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileAtomicBeneath(root_, root_ + "/sub/f.txt", "#!/bin/sh\n", 0644));
  auto st = fs_->Stat(root_ + "/sub/f.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Perm(), 0755u);
  EXPECT_EQ(WriteFileAtomicBeneath(root_, root_ + "/sub", "x", 0644).error().Errno(), EISDIR);

  ASSERT_TRUE(fs_->Rename(root_ + "/sub/f.txt", root_ + "/moved.txt"));
  EXPECT_EQ(Read("w/moved.txt"), "#!/bin/sh\n");
  auto entries = fs_->ReadDir(root_ + "/sub");
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  ASSERT_TRUE(fs_->RemoveAll(root_ + "/sub"));
  EXPECT_FALSE(disk_->Stat(t_ / "w/sub"));
  EXPECT_TRUE(fs_->RemoveAll(root_ + "/sub"));  // already gone
}

TEST_F(Beneath, AnAllowedOutsidePathIsWrittenThroughItsRealFolder) {
  // Reached through a link, the real file is replaced and the link stays.
  t_.Link(t_ / "out", "elsewhere");
  ASSERT_TRUE(WriteFileAtomicResolved(t_ / "elsewhere/f.txt", "approved\n", 0644));
  EXPECT_EQ(Read("out/f.txt"), "approved\n");
  EXPECT_EQ(Names("out"), std::vector<std::string>{"f.txt"});
  ASSERT_TRUE(WriteFileAtomicResolved(t_ / "out/new.txt", "n\n", 0600));
  EXPECT_EQ(Read("out/new.txt"), "n\n");
}

}  // namespace
}  // namespace vorlan::tools::filesystem
