/*
 * Runs one patch against a real repository on disk again and again, each time with a different
 * write, rename or removal failing, and checks that the workspace ends up as it was committed.
 * NthFaultFs wraps the disk filesystem and counts the operations of the chosen kind, while the
 * fixture supplies committed files whose reads are already recorded. The same patch then runs
 * without a fault, which shows that the earlier refusals came from the faults and not from the
 * patch.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/vfs_testing.h"
#include "tools/code2/patch_test_support.h"

namespace vorlan::tools::code2 {
namespace {

using base::File;
using base::FileInfo;
using base::FileSystem;
using base::FileSystemPtr;
using base::Result;

// The workspace view with its Nth file write, rename or removal failing.
class NthFaultFs : public base::ForwardingFs {
 public:
  enum class Fault { kWrite, kRename, kRemove };
  NthFaultFs(FileSystemPtr inner, Fault fault, int nth) : ForwardingFs(std::move(inner)), fault_(fault), nth_(nth) {}

  std::string Name() const override { return "NthFaultFs"; }
  Result<std::unique_ptr<File>> OpenFile(const std::string& p, int flags, uint32_t perm) override {
    auto f = ForwardingFs::OpenFile(p, flags, perm);
    if (!f || fault_ != Fault::kWrite || !(flags & base::kOpenWrite)) return f;
    // The wrapped file keeps a plain pointer to this filesystem, so the filesystem must outlive
    // every file it opened for writing.
    return std::unique_ptr<File>(std::make_unique<CountedWrites>(std::move(*f), this));
  }
  Result<void> Remove(const std::string& p) override {
    if (fault_ == Fault::kRemove && hit()) return base::Fail(base::Error::FromErrno(EBUSY, "remove", p));
    return ForwardingFs::Remove(p);
  }
  Result<void> Rename(const std::string& from, const std::string& to) override {
    if (fault_ == Fault::kRename && hit()) {
      return base::Fail(base::Error::FromErrno(EIO, "rename", from + " " + to));
    }
    return ForwardingFs::Rename(from, to);
  }

 private:
  // Counts from one and is true for a single call: with nth_ at 2 the second call fails and the
  // third passes again, so undo work after the fault can succeed. Callers test the fault kind
  // first, so other operations do not advance the count.
  bool hit() { return ++count_ == nth_; }

  class CountedWrites : public base::ForwardingFile {
   public:
    CountedWrites(std::unique_ptr<File> f, NthFaultFs* fs) : ForwardingFile(std::move(f)), fs_(fs) {}
    Result<size_t> Write(std::string_view d) override {
      if (fs_->hit()) {
        (void)inner().Write(d.substr(0, d.size() / 2));
        return base::Fail(base::Error::FromErrno(ENOSPC, "write", "file"));
      }
      return inner().Write(d);
    }

   private:
    NthFaultFs* fs_;
  };

  Fault fault_;
  int nth_;
  std::atomic<int> count_{0};
};

class ApplyPatchFaults : public PatchRepo {
 protected:
  void SetUp() override {
    PatchRepo::SetUp();
    if (HasFatalFailure()) return;
    Write("b.txt", "bye\n");
    Write("c.txt", "c1\nc2\n");
    Write("d.sh", "d1\nd2\n");
    ASSERT_EQ(::chmod((root_ + "/d.sh").c_str(), 0755), 0);
    CommitAll();
    ReadAll();
  }
};

constexpr const char* kPatch =
    "*** Begin Patch\n"
    "*** Update File: c.txt\n@@\n-c1\n+C1\n"
    "*** Update File: d.sh\n@@\n d1\n-d2\n+D2\n"
    "*** Add File: e/f/new.txt\n+new\n"
    "*** Delete File: b.txt\n"
    "*** End Patch";

TEST_F(ApplyPatchFaults, AFailedCommitStepLeavesEveryFileAsItWas) {
  struct Case {
    NthFaultFs::Fault fault;
    int nth;
    std::string error_prefix;
  };
  // The patch leaves three files with new contents and deletes one, hence faults up to 3 for
  // writes and renames but only 1 for removals. A fault that is never reached would let the call
  // succeed and stop the test.
  const std::vector<Case> cases = {
      {NthFaultFs::Fault::kWrite, 1, "failed to write file: "},
      {NthFaultFs::Fault::kWrite, 2, "failed to write file: "},
      {NthFaultFs::Fault::kWrite, 3, "failed to write file: "},
      {NthFaultFs::Fault::kRename, 1, "failed to write file: "},
      {NthFaultFs::Fault::kRename, 2, "failed to write file: "},
      {NthFaultFs::Fault::kRename, 3, "failed to write file: "},
      {NthFaultFs::Fault::kRemove, 1, "failed to delete file: "},
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(static_cast<int>(c.fault)) + "/" + std::to_string(c.nth);
    ReadAll();  // a restored file has a new time
    auto faulty = std::make_shared<NthFaultFs>(agentfs::NewOSWithRoot(root_), c.fault, c.nth);
    auto tool = New(root_, faulty, tracker_);
    auto r = tool->Exec("apply_patch", Json{{"patchText", kPatch}});
    ASSERT_FALSE(r) << label << ": " << r->dump();
    EXPECT_TRUE(r.error().Message().starts_with(c.error_prefix)) << label << ": " << r.error().Message();

    EXPECT_EQ(Porcelain(), "") << label;
    EXPECT_EQ(Read("c.txt"), "c1\nc2\n") << label;
    EXPECT_EQ(Read("d.sh"), "d1\nd2\n") << label;
    EXPECT_EQ(Sh("stat -c %a d.sh"), "755\n") << label;
    // Git does not report empty directories, so only this listing would show an "e" left over from
    // the undone add.
    EXPECT_EQ(Names(root_), (std::vector<std::string>{".git", ".vorlan.toml", "b.txt", "c.txt", "d.sh"})) << label;
    EXPECT_EQ(HookLog(), std::vector<std::string>{}) << label;
  }

  // With nothing failing the same patch goes through.
  ReadAll();
  auto r = Patch(kPatch);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["success"], true) << r->dump();
  EXPECT_EQ(Porcelain(), " D b.txt\n M c.txt\n M d.sh\n?? e/f/new.txt\n");
  EXPECT_EQ(Sh("stat -c %a d.sh"), "755\n");
}

}  // namespace
}  // namespace vorlan::tools::code2
