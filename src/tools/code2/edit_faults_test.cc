#include <gtest/gtest.h>

#include <thread>

#include "tools/code2/edit_test_support.h"

namespace vorlan::tools::code2 {
namespace {

using base::File;
using base::FileInfo;
using base::FileSystem;
using base::FileSystemPtr;
using base::Result;

// The workspace view with its file writes or renames failing.
class FaultFs : public FileSystem {
 public:
  enum class Fault { kWrite, kRename };
  FaultFs(FileSystemPtr inner, Fault fault) : in_(std::move(inner)), fault_(fault) {}

  std::string Name() const override { return "FaultFs"; }
  Result<FileInfo> Stat(const std::string& p) override { return in_->Stat(p); }
  Result<FileInfo> Lstat(const std::string& p) override { return in_->Lstat(p); }
  Result<std::vector<base::DirEntry>> ReadDir(const std::string& p) override {
    return in_->ReadDir(p);
  }
  Result<std::unique_ptr<File>> OpenFile(const std::string& p, int flags, uint32_t perm) override {
    auto f = in_->OpenFile(p, flags, perm);
    if (!f || fault_ != Fault::kWrite || !(flags & base::kOpenWrite)) return f;
    return std::unique_ptr<File>(std::make_unique<FailingWrites>(std::move(*f)));
  }
  Result<void> Mkdir(const std::string& p, uint32_t m) override { return in_->Mkdir(p, m); }
  Result<void> MkdirAll(const std::string& p, uint32_t m) override { return in_->MkdirAll(p, m); }
  Result<void> Remove(const std::string& p) override { return in_->Remove(p); }
  Result<void> RemoveAll(const std::string& p) override { return in_->RemoveAll(p); }
  Result<void> Rename(const std::string& from, const std::string& to) override {
    if (fault_ == Fault::kRename) {
      return base::Fail(base::Error::FromErrno(EIO, "rename", from + " " + to));
    }
    return in_->Rename(from, to);
  }
  Result<void> Chmod(const std::string& p, uint32_t m) override { return in_->Chmod(p, m); }
  Result<void> Chtimes(const std::string& p, base::TimePoint a, base::TimePoint m) override {
    return in_->Chtimes(p, a, m);
  }

 private:
  class FailingWrites : public File {
   public:
    explicit FailingWrites(std::unique_ptr<File> f) : f_(std::move(f)) {}
    Result<size_t> Read(char* b, size_t n) override { return f_->Read(b, n); }
    Result<size_t> ReadAt(char* b, size_t n, int64_t o) override { return f_->ReadAt(b, n, o); }
    Result<size_t> Write(std::string_view d) override {
      (void)f_->Write(d.substr(0, d.size() / 2));
      return base::Fail(base::Error::FromErrno(ENOSPC, "write", "file"));
    }
    Result<int64_t> Seek(int64_t o, int w) override { return f_->Seek(o, w); }
    Result<FileInfo> Stat() override { return f_->Stat(); }
    Result<void> Sync() override { return f_->Sync(); }
    Result<void> Close() override { return f_->Close(); }

   private:
    std::unique_ptr<File> f_;
  };

  FileSystemPtr in_;
  Fault fault_;
};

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

TEST_F(EditDisk, ConcurrentEditsOfOneFileKeepBoth) {
  for (int run = 0; run < 60; ++run) {
    Write("c.txt", "top = 0\nmiddle\nbottom = 0\n");
    MarkRead("c.txt");
    auto edit = [&](const char* from, const char* to) {
      auto r = Edit({{"filePath", "c.txt"}, {"oldString", from}, {"newString", to}});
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
