// Forwarding bases for the file systems and files tests make fail on purpose.
//
// ForwardingFs hands every call to the file system it wraps (a memory tree
// unless told otherwise), and ForwardingFile every call to the file it
// wraps; a test derives from them and overrides only the calls it makes
// fail, so a new operation on the seam reaches every test file system at
// once instead of being forwarded by hand in each.
//
// Threads: as safe as the wrapped file system; the overrides are the test's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/vfs.h"

namespace vorlan::base {

class ForwardingFs : public FileSystem {
 public:
  explicit ForwardingFs(FileSystemPtr inner = NewMemMapFs()) : inner_(std::move(inner)) {}

  std::string Name() const override { return inner_->Name(); }
  Result<FileInfo> Stat(const std::string& p) override { return inner_->Stat(p); }
  Result<FileInfo> Lstat(const std::string& p) override { return inner_->Lstat(p); }
  Result<std::vector<DirEntry>> ReadDir(const std::string& p) override { return inner_->ReadDir(p); }
  Result<std::unique_ptr<File>> OpenFile(const std::string& p, int flags, uint32_t perm) override {
    return inner_->OpenFile(p, flags, perm);
  }
  Result<void> Mkdir(const std::string& p, uint32_t perm) override { return inner_->Mkdir(p, perm); }
  Result<void> MkdirAll(const std::string& p, uint32_t perm) override { return inner_->MkdirAll(p, perm); }
  Result<void> Remove(const std::string& p) override { return inner_->Remove(p); }
  Result<void> RemoveAll(const std::string& p) override { return inner_->RemoveAll(p); }
  Result<void> Rename(const std::string& from, const std::string& to) override {
    return inner_->Rename(from, to);
  }
  Result<void> Chmod(const std::string& p, uint32_t perm) override { return inner_->Chmod(p, perm); }
  Result<void> Chtimes(const std::string& p, TimePoint atime, TimePoint mtime) override {
    return inner_->Chtimes(p, atime, mtime);
  }
  std::optional<std::string> RealPath(const std::string& p) override { return inner_->RealPath(p); }

  const FileSystemPtr& inner() const { return inner_; }

 private:
  FileSystemPtr inner_;
};

class ForwardingFile : public File {
 public:
  explicit ForwardingFile(std::unique_ptr<File> inner) : inner_(std::move(inner)) {}

  Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override { return inner_->ReadAt(buf, n, off); }
  Result<size_t> Write(std::string_view data) override { return inner_->Write(data); }
  Result<int64_t> Seek(int64_t off, int whence) override { return inner_->Seek(off, whence); }
  Result<FileInfo> Stat() override { return inner_->Stat(); }
  Result<void> Sync() override { return inner_->Sync(); }
  Result<void> Close() override { return inner_->Close(); }

 protected:
  File& inner() { return *inner_; }

 private:
  std::unique_ptr<File> inner_;
};

}  // namespace vorlan::base
