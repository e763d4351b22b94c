/*
 * Exercises WriteFileAtomic on the real disk, on a disk view with one step made to fail, and in
 * memory. AtomicWrite builds a temporary tree with a workspace "w" and a sibling "outside"; the
 * tests write through fs_, bound to the workspace, and check results through os_, the bare disk,
 * so a mapping mistake in the bound view cannot hide. FaultFs wraps fs_ to reach the
 * interface-based replacement and break it at a chosen step.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/vfs_testing.h"
#include "agentfs/agentfs.h"
#include "testing/temp_dir.h"

namespace vorlan::agentfs {
namespace {

using base::File;
using base::FileInfo;

// A file system over another that fails one step of a replacement on
// purpose. It is not the disk as far as routing goes, so writes take the
// path through the FileSystem interface.
class FaultFs : public base::ForwardingFs {
 public:
  enum class Fault { kNone, kWrite, kSync, kRename, kRefuseCreate };

  FaultFs(FileSystemPtr inner, Fault fault) : ForwardingFs(std::move(inner)), fault_(fault) {}

  std::string Name() const override { return "FaultFs"; }
  // Only exclusive opens are refused, which is how the temporary file is created; the in-place
  // fallback opens the target without that flag and gets through. EACCES matters because
  // FolderRefusedTemp accepts it as a permission error, while an error such as EIO would be
  // returned with no fallback.
  Result<std::unique_ptr<File>> OpenFile(const std::string& p, int flags, uint32_t perm) override {
    if (fault_ == Fault::kRefuseCreate && (flags & base::kOpenExclusive)) {
      return base::Fail(Error::FromErrno(EACCES, "open", p));
    }
    auto f = ForwardingFs::OpenFile(p, flags, perm);
    if (!f) return f;
    return std::unique_ptr<File>(std::make_unique<FaultFile>(std::move(*f), fault_));
  }
  Result<void> Rename(const std::string& from, const std::string& to) override {
    if (fault_ == Fault::kRename) return base::Fail(Error::FromErrno(EIO, "rename", from));
    return ForwardingFs::Rename(from, to);
  }

 private:
  class FaultFile : public base::ForwardingFile {
   public:
    FaultFile(std::unique_ptr<File> f, Fault fault) : ForwardingFile(std::move(f)), fault_(fault) {}
    Result<size_t> Write(std::string_view d) override {
      // A partly filled temporary file is the harder case for cleanup: with 200000 bytes, 100000
      // reach the file before the error.
      if (fault_ == Fault::kWrite) {
        // Half the bytes land before the disk fills up.
        (void)inner().Write(d.substr(0, d.size() / 2));
        return base::Fail(Error::FromErrno(ENOSPC, "write", "f"));
      }
      return inner().Write(d);
    }
    Result<void> Sync() override {
      if (fault_ == Fault::kSync) return base::Fail(Error::FromErrno(EIO, "sync", "f"));
      return inner().Sync();
    }

   private:
    Fault fault_;
  };

  Fault fault_;
};

// The outside folder sits beside the root, not below it, so a path there is a real one that the
// root check has to refuse.
class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = top_ + "/w";
    ASSERT_TRUE(os_->MkdirAll(root_, 0755));
    ASSERT_TRUE(os_->MkdirAll(top_ + "/outside", 0755));
    fs_ = NewOSWithRoot(root_);
  }

  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    auto entries = os_->ReadDir(dir);
    EXPECT_TRUE(entries) << dir;
    if (entries) {
      for (const auto& e : *entries) names.push_back(e.name);
    }
    return names;
  }
  uint32_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  FileSystemPtr os_ = base::NewOsFs();
  // Declared before top_, whose initializer reads it; members are initialized in declaration
  // order.
  vorlan::testing::TempDir tmp_{"atomic"};
  const std::string top_ = tmp_.Str();
  std::string root_;
  FileSystemPtr fs_;
};

TEST_F(AtomicWrite, ReplacesContentKeepingModeAndLeavesNoTemp) {
  const std::string file = root_ + "/run.sh";
  ASSERT_TRUE(base::WriteFile(*os_, file, "old", 0644));
  // An explicit chmod is not subject to the umask, so the file surely has 0755. The write then
  // passes 0644, and finding 0755 afterwards shows that the existing bits win over the argument.
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0);

  ASSERT_TRUE(WriteFileAtomic(*fs_, root_, file, "new content", 0644));
  EXPECT_EQ(*base::ReadFile(*os_, file), "new content");
  EXPECT_EQ(Mode(file), 0755u);
  EXPECT_EQ(Names(root_), std::vector<std::string>{"run.sh"});
}

TEST_F(AtomicWrite, NewFileGetsPermExactlyWhateverTheUmask) {
  // With this mask a plain create would turn 0644 into 0600. The mask belongs to the whole
  // process, so it is put back before the first assertion, which could leave the test early.
  mode_t old = ::umask(077);
  auto r = WriteFileAtomic(*fs_, root_, "fresh.txt", "x", 0644);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Mode(root_ + "/fresh.txt"), 0644u);
}

TEST_F(AtomicWrite, SymlinkStaysALinkToTheRewrittenFile) {
  const std::string target = root_ + "/real.txt";
  const std::string link = root_ + "/link.txt";
  ASSERT_TRUE(base::WriteFile(*os_, target, "old", 0600));
  // The link text is relative, so it is resolved from the link's own folder. A rename over the
  // link itself would leave a regular file there and "old" in real.txt.
  ASSERT_EQ(::symlink("real.txt", link.c_str()), 0);

  ASSERT_TRUE(WriteFileAtomic(*fs_, root_, link, "new", 0644));
  auto st = os_->Lstat(link);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsSymlink());
  EXPECT_EQ(*base::ReadFile(*os_, target), "new");
  EXPECT_EQ(Mode(target), 0600u);
}

// Covers errors before, at and after the point where the temporary file is complete. None of them
// may trigger the in-place fallback, which would overwrite the original; that is reserved for a
// refused create.
TEST_F(AtomicWrite, FailedStepLeavesOriginalBytesAndNoTemp) {
  const std::string file = root_ + "/keep.txt";
  const std::string original(100000, 'o');
  for (auto fault : {FaultFs::Fault::kWrite, FaultFs::Fault::kSync, FaultFs::Fault::kRename}) {
    ASSERT_TRUE(base::WriteFile(*os_, file, original, 0644));
    FaultFs faulty(fs_, fault);
    // Half of the new text is exactly as long as the original, so comparing sizes would miss a
    // write that hit the target; the letters differ and the content check sees it.
    auto r = WriteFileAtomic(faulty, root_, file, std::string(200000, 'n'), 0644);
    EXPECT_FALSE(r) << static_cast<int>(fault);
    EXPECT_EQ(*base::ReadFile(*os_, file), original) << static_cast<int>(fault);
    EXPECT_EQ(Names(root_), std::vector<std::string>{"keep.txt"}) << static_cast<int>(fault);
  }
}

// The fallback gives up the all-or-nothing guarantee but still has to deliver the new bytes.
TEST_F(AtomicWrite, FolderRefusingTheTempFallsBackToInPlace) {
  const std::string file = root_ + "/f.txt";
  ASSERT_TRUE(base::WriteFile(*os_, file, "old", 0644));
  FaultFs refusing(fs_, FaultFs::Fault::kRefuseCreate);
  ASSERT_TRUE(WriteFileAtomic(refusing, root_, file, "new", 0644));
  EXPECT_EQ(*base::ReadFile(*os_, file), "new");
}

// A missing folder counts as refusing the temporary file, so the in-place write is tried too, and
// its error is the one the caller sees. The root check passes first, since it resolves the
// existing root and appends the missing rest.
TEST_F(AtomicWrite, MissingFolderFailsAsTheTargetWould) {
  auto r = WriteFileAtomic(*fs_, root_, root_ + "/no/such/f.txt", "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kNotExist)) << r.error().Message();
  EXPECT_NE(r.error().Message().find("f.txt"), std::string::npos) << r.error().Message();
}

TEST_F(AtomicWrite, OutsideTheRootOnlyWhenAllowed) {
  const std::string out = top_ + "/outside/o.txt";
  auto refused = WriteFileAtomic(*fs_, root_, out, "x", 0644);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kOutsideRoot));
  // The refusal comes before any file is opened, so nothing may appear at the path.
  EXPECT_FALSE(os_->Stat(out));

  ASSERT_TRUE(WriteFileAtomic(*fs_, root_, out, "x", 0644, Outside::kAllow));
  EXPECT_EQ(*base::ReadFile(*os_, out), "x");
  // Not mapped under the root as the root-bound view would map it.
  EXPECT_FALSE(os_->Stat(root_ + out));
}

// A virtual system skips the root check and goes straight to the interface-based steps. The
// existing file keeps 0700 against the 0640 or 0644 passed in, the new one takes its argument, and
// a count of two proves that no temporary name stayed behind.
TEST(AtomicWriteMemory, ReplacesThroughRenameKeepingMode) {
  auto mem = base::NewMemMapFs();
  ASSERT_TRUE(mem->MkdirAll("/w", 0755));
  ASSERT_TRUE(base::WriteFile(*mem, "/w/a", "old", 0700));
  ASSERT_TRUE(WriteFileAtomic(*mem, "/w", "/w/a", "new", 0644));
  EXPECT_EQ(*base::ReadFile(*mem, "/w/a"), "new");
  EXPECT_EQ(mem->Stat("/w/a")->Perm(), 0700u);
  ASSERT_TRUE(WriteFileAtomic(*mem, "/w", "/w/b", "b", 0640));
  EXPECT_EQ(mem->Stat("/w/b")->Perm(), 0640u);
  auto names = mem->ReadDir("/w");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u);
}

}  // namespace
}  // namespace vorlan::agentfs
