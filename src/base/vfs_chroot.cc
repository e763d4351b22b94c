// The chroot view. Every path is cleaned as if absolute before it is joined
// to the root, which is what keeps ".." from climbing out. Errors from the
// base system name the underlying path; they are rebuilt with the caller's
// path so the root never leaks into messages shown to a user or a model.
#include <cerrno>

#include "base/gostr.h"
#include "base/vfs.h"

namespace vorlan::base {
namespace {

// The errno is the part carried over; the operation and path are the ones the caller used. An
// error without an errno (Errno() is 0) has nothing to be rebuilt from and is returned as it came.
Error RelabelError(const Error& err, std::string_view op, const std::string& path) {
  if (int e = err.Errno()) return Error::FromErrno(e, op, path);
  return err;
}

template <typename T>
Result<T> Relabel(Result<T> r, std::string_view op, const std::string& path) {
  if (r) return r;
  return Fail(RelabelError(r.error(), op, path));
}

// Wraps a file the base system opened, so that errors from later calls carry the caller's path as
// well. Results pass through untouched.
class BasePathFile final : public File {
 public:
  BasePathFile(std::unique_ptr<File> inner, std::string path)
      : inner_(std::move(inner)), path_(std::move(path)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    return Relabel(inner_->Read(buf, n), "read", path_);
  }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    return Relabel(inner_->ReadAt(buf, n, off), "read", path_);
  }
  Result<size_t> Write(std::string_view data) override {
    return Relabel(inner_->Write(data), "write", path_);
  }
  Result<int64_t> Seek(int64_t off, int whence) override {
    return Relabel(inner_->Seek(off, whence), "seek", path_);
  }
  Result<FileInfo> Stat() override { return Relabel(inner_->Stat(), "stat", path_); }
  Result<void> Sync() override { return Relabel(inner_->Sync(), "sync", path_); }
  Result<void> Close() override { return Relabel(inner_->Close(), "close", path_); }

 private:
  // Sole owner: destroying the wrapper destroys the inner file, which closes it.
  std::unique_ptr<File> inner_;
  const std::string path_;
};

class BasePathFs final : public FileSystem {
 public:
  // The root is cleaned once here; Map relies on that when it compares it as a plain prefix.
  BasePathFs(FileSystemPtr base, std::string root, BasePathOptions options)
      : base_(std::move(base)), root_(PathClean(root)), options_(options) {}

  std::string Name() const override { return "BasePathFs"; }

  const FileSystemPtr& base() const { return base_; }
  const std::string& root() const { return root_; }

  // With root "/w", "a/b" becomes "/w/a/b" and "/../etc" becomes "/w/etc". Every call that takes a
  // path must go through here before it reaches base_.
  std::string Map(const std::string& path) const {
    if (options_.keep_rooted_absolute && PathIsAbs(path) && PathIsAbs(root_)) {
      std::string clean = PathClean(path);
      // The path is compared after cleaning, so "/w/../etc" counts as "/etc" and is mapped to
      // "/w/etc". The slash test keeps whole components: "/w-evil" has '-' at index 2 and falls
      // through. Root "/" needs its own case, because in "/a" the character at index 1 is 'a', not
      // a slash.
      if (clean == root_ || root_ == "/" ||
          (clean.size() > root_.size() && clean.compare(0, root_.size(), root_) == 0 &&
           clean[root_.size()] == '/')) {
        return clean;
      }
    }
    // The leading slash makes the path absolute before cleaning, so any ".." left at the front is
    // dropped rather than joined to the root.
    return PathJoin({root_, PathClean("/" + path)});
  }

  Result<FileInfo> Stat(const std::string& path) override {
    return Relabel(base_->Stat(Map(path)), "stat", path);
  }
  Result<FileInfo> Lstat(const std::string& path) override {
    return Relabel(base_->Lstat(Map(path)), "lstat", path);
  }
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    return Relabel(base_->ReadDir(Map(path)), "open", path);
  }
  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags,
                                         uint32_t perm) override {
    auto f = base_->OpenFile(Map(path), flags, perm);
    // Relabel cannot serve here, since a successful result must also be wrapped in a BasePathFile.
    if (!f) return Fail(RelabelError(f.error(), "open", path));
    return std::unique_ptr<File>(std::make_unique<BasePathFile>(std::move(*f), path));
  }
  Result<void> Mkdir(const std::string& path, uint32_t perm) override {
    return Relabel(base_->Mkdir(Map(path), perm), "mkdir", path);
  }
  Result<void> MkdirAll(const std::string& path, uint32_t perm) override {
    return Relabel(base_->MkdirAll(Map(path), perm), "mkdir", path);
  }
  Result<void> Remove(const std::string& path) override {
    return Relabel(base_->Remove(Map(path)), "remove", path);
  }
  Result<void> RemoveAll(const std::string& path) override {
    return Relabel(base_->RemoveAll(Map(path)), "unlinkat", path);
  }
  Result<void> Rename(const std::string& from, const std::string& to) override {
    // Both ends are mapped under the same root, and the error label joins the two caller paths
    // with a space.
    return Relabel(base_->Rename(Map(from), Map(to)), "rename", from + " " + to);
  }
  Result<void> Chmod(const std::string& path, uint32_t perm) override {
    return Relabel(base_->Chmod(Map(path), perm), "chmod", path);
  }
  Result<void> Chtimes(const std::string& path, TimePoint atime, TimePoint mtime) override {
    return Relabel(base_->Chtimes(Map(path), atime, mtime), "chtimes", path);
  }
  std::optional<std::string> RealPath(const std::string& path) override {
    // Views can be stacked: each one adds its root and the system at the bottom answers, with
    // nullopt for memory.
    return base_->RealPath(Map(path));
  }

 private:
  // These three are set once and not changed, so the view needs no lock of its own.
  const FileSystemPtr base_;
  const std::string root_;
  const BasePathOptions options_;
};

}  // namespace

FileSystemPtr NewBasePathFs(FileSystemPtr base, std::string root, BasePathOptions options) {
  return std::make_shared<BasePathFs>(std::move(base), std::move(root), options);
}

FileSystemPtr UnderlyingOf(const FileSystem& fs) {
  // The pointer form of dynamic_cast yields null for another type instead of throwing. Only one
  // layer is peeled off: for a view over a view this is the inner view.
  if (auto* b = dynamic_cast<const BasePathFs*>(&fs)) return b->base();
  return nullptr;
}

std::optional<std::string> BasePathOf(const FileSystem& fs) {
  // This is the root in the base system's terms, which need not be a path on disk.
  if (auto* b = dynamic_cast<const BasePathFs*>(&fs)) return b->root();
  return std::nullopt;
}

}  // namespace vorlan::base
