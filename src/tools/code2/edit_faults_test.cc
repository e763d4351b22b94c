/*
 * Checks what an edit leaves on disk when a step of its write fails, and when two edits of one
 * file run at once. A forwarding file system injects the failure below the tool, so the whole edit
 * path above it runs unchanged. The tests then compare the file's bytes with what they expect.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/vfs_testing.h"
#include "tools/code2/edit_test_support.h"

namespace vorlan::tools::code2 {
namespace {

using base::File;
using base::FileInfo;
using base::FileSystem;
using base::FileSystemPtr;
using base::Result;

// The workspace view with its file writes or renames failing.
class FaultFs : public base::ForwardingFs {
 public:
  enum class Fault { kWrite, kRename };
  FaultFs(FileSystemPtr inner, Fault fault) : ForwardingFs(std::move(inner)), fault_(fault) {}

  std::string Name() const override { return "FaultFs"; }
  Result<std::unique_ptr<File>> OpenFile(const std::string& p, int flags, uint32_t perm) override {
    auto f = ForwardingFs::OpenFile(p, flags, perm);
    // Only handles opened for writing are wrapped, so the edit can still read the file and gets as
    // far as its write.
    if (!f || fault_ != Fault::kWrite || !(flags & base::kOpenWrite)) return f;
    return std::unique_ptr<File>(std::make_unique<FailingWrites>(std::move(*f)));
  }
  Result<void> Rename(const std::string& from, const std::string& to) override {
    if (fault_ == Fault::kRename) {
      return base::Fail(base::Error::FromErrno(EIO, "rename", from + " " + to));
    }
    return ForwardingFs::Rename(from, to);
  }

 private:
  class FailingWrites : public base::ForwardingFile {
   public:
    using ForwardingFile::ForwardingFile;
    // Half of the data really lands before the error, as on a disk that fills up. Writing straight
    // into the target would therefore leave it visibly damaged.
    Result<size_t> Write(std::string_view d) override {
      (void)inner().Write(d.substr(0, d.size() / 2));
      return base::Fail(base::Error::FromErrno(ENOSPC, "write", "file"));
    }
  };

  Fault fault_;
};

// The directory listing matters as much as the content: a temporary file left behind after the
// failure would show up as a second name.
TEST_F(EditDisk, FailedWriteOrRenameKeepsTheOriginal) {
  const std::string original = Numbered(3000);
  for (auto fault : {FaultFs::Fault::kWrite, FaultFs::Fault::kRename}) {
    Write("f.txt", original);
    MarkRead("f.txt");
    auto faulty = std::make_shared<FaultFs>(agentfs::NewOSWithRoot(root_), fault);
    auto tool = New(root_, faulty, tracker_);
    auto r = tool->Exec(
        "edit", Json{{"filePath", "f.txt"}, {"oldString", "line 1500\n"}, {"newString", "x\n"}});
    ASSERT_FALSE(r) << static_cast<int>(fault);
    EXPECT_TRUE(r.error().Message().starts_with("failed to write file: ")) << r.error().Message();
    EXPECT_EQ(Read("f.txt"), original) << static_cast<int>(fault);
    EXPECT_EQ(Names(root_), std::vector<std::string>{"f.txt"}) << static_cast<int>(fault);
  }
}

// The edits touch different lines, so both must survive. If both threads read the old text before
// either wrote, the later write would drop the other's change. The runs are repeated because such
// an overlap depends on timing.
TEST_F(EditDisk, ConcurrentEditsOfOneFileKeepBoth) {
  for (int run = 0; run < 60; ++run) {
    Write("c.txt", "top = 0\nmiddle\nbottom = 0\n");
    MarkRead("c.txt");
    auto edit = [&](const char* from, const char* to) {
      auto r = Edit({{"filePath", "c.txt"}, {"oldString", from}, {"newString", to}});
      // ASSERT_TRUE returns from the lambda alone, so the thread ends normally and can still be
      // joined.
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ((*r)["success"], true) << r->dump();
    };
    std::thread a(edit, "top = 0", "top = 1");
    std::thread b(edit, "bottom = 0", "bottom = 1");
    a.join();
    b.join();
    ASSERT_EQ(Read("c.txt"), "top = 1\nmiddle\nbottom = 1\n") << "run " << run;
  }
}

}  // namespace
}  // namespace vorlan::tools::code2
