// Unpacking release archives beneath a package folder. libarchive only reads
// the archives; every entry is written here, relative to a descriptor on the
// destination, with parents opened beneath it and no link ever followed.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/gostr.h"
#include "lsp/mason/installers.h"

namespace vorlan::lsp::mason {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::vector<std::string> SplitPath(const std::string& rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (j > i) out.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The destination folder and the files written beneath it.
class Beneath {
 public:
  static base::Result<Beneath> Open(const std::string& dest) {
    Fd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return base::Fail(base::Error::FromErrno(errno, "open", dest));
    return Beneath(std::move(fd));
  }

  // The folder rel (cleaned, relative), created with mode 0755 where missing
  // when create is set. Fails with ELOOP/ENOTDIR when a part is a link.
  base::Result<Fd> Dir(const std::vector<std::string>& parts, bool create) const {
    Fd cur(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!cur.ok()) return base::Fail(base::Error::FromErrno(errno, "dup"));
    for (const auto& part : parts) {
      Fd next = OpenDir(cur.get(), part);
      if (!next.ok() && errno == ENOENT && create) {
        if (::mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
          return base::Fail(base::Error::FromErrno(errno, "mkdir", part));
        }
        next = OpenDir(cur.get(), part);
      }
      if (!next.ok()) return base::Fail(base::Error::FromErrno(errno, "open", part));
      cur = std::move(next);
    }
    return cur;
  }

  int root() const { return root_.get(); }

 private:
  explicit Beneath(Fd root) : root_(std::move(root)) {}

  static Fd OpenDir(int at, const std::string& name) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, at, name.c_str(), &how, sizeof how);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
      fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    }
    return Fd(static_cast<int>(fd));
  }

  Fd root_;
};

bool CrossesLink(int err) { return err == ELOOP || err == ENOTDIR || err == EXDEV; }

// Splits a cleaned relative path into parent parts and the last name.
std::pair<std::vector<std::string>, std::string> ParentAndName(const std::string& rel) {
  auto parts = SplitPath(rel);
  std::string name = parts.back();
  parts.pop_back();
  return {parts, name};
}

// Removes whatever is at name in dir (a file, a link or a folder tree).
void RemoveAt(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return;
  Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.ok()) {
    if (DIR* d = ::fdopendir(::dup(sub.get()))) {
      std::vector<std::string> names;
      while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
      for (const auto& n : names) RemoveAt(sub.get(), n);
    }
  }
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// Opens name in dir for writing (created or truncated), never through a
// link: an existing link there is removed first.
base::Result<Fd> CreateAt(int dir, const std::string& name, mode_t mode) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.ok()) {
      if (::fchmod(fd.get(), mode) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod", name));
      return fd;
    }
    if (errno != ELOOP || attempt > 0) return base::Fail(base::Error::FromErrno(errno, "open", name));
    ::unlinkat(dir, name.c_str(), 0);
  }
  return base::Fail(base::Error::FromErrno(ELOOP, "open", name));
}

// The lexical target of a link at rel (cleaned) inside the root, or nullopt
// when it is absolute or leaves the root.
bool LinkStaysInside(const std::string& rel, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  auto [parents, name] = ParentAndName(rel);
  std::string joined;
  for (const auto& p : parents) joined += p + "/";
  joined += target;
  return CleanBeneath(joined).has_value();
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

base::Error ArchiveError(struct archive* a) {
  const char* msg = archive_error_string(a);
  return base::Error(msg ? msg : "archive read failed");
}

enum class Kind { kTar, kZip };

base::Result<void> ExtractArchive(const std::string& archivePath, const std::string& dest, Kind kind) {
  auto beneath = Beneath::Open(dest);
  if (!beneath) return base::Fail(beneath.error());
  ArchivePtr a(archive_read_new());
  if (kind == Kind::kTar) {
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_none(a.get());
  } else {
    archive_read_support_format_zip(a.get());
  }
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    return base::Fail(ArchiveError(a.get()));
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::Fail(ArchiveError(a.get()));
    const char* rawName = archive_entry_pathname(entry);
    auto rel = CleanBeneath(rawName ? rawName : "");
    if (!rel) continue;  // escapes the destination
    const mode_t type = archive_entry_filetype(entry);
    if (rel->empty()) continue;  // the destination itself
    auto [parents, name] = ParentAndName(*rel);
    if (type == AE_IFDIR) {
      auto parts = SplitPath(*rel);
      auto dir = beneath->Dir(parts, true);
      if (!dir) {
        if (CrossesLink(dir.error().Errno())) continue;
        return base::Fail(dir.error());
      }
      continue;
    }
    if (type != AE_IFREG && !(kind == Kind::kTar && type == AE_IFLNK)) continue;  // hard links, devices, pipes
    auto parent = beneath->Dir(parents, true);
    if (!parent) {
      if (CrossesLink(parent.error().Errno())) continue;
      return base::Fail(parent.error());
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !LinkStaysInside(*rel, target)) continue;
      RemoveAt(parent->get(), name);
      if (::symlinkat(target, parent->get(), name.c_str()) != 0) {
        return base::Fail(base::Error::FromErrno(errno, "symlink", *rel));
      }
      continue;
    }
    const mode_t mode = (archive_entry_perm(entry) & 07777 & ~06000) | 0111;
    // A folder in the file's place goes; a file replaces it.
    struct stat st;
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      RemoveAt(parent->get(), name);
    }
    auto out = CreateAt(parent->get(), name, mode);
    if (!out) return base::Fail(out.error());
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return base::Fail(ArchiveError(a.get()));
      if (n == 0) break;
      const std::string_view chunk(buf.data(), static_cast<size_t>(n));
      if (auto w = base::WriteAll(out->get(), chunk); !w) return w;
    }
  }
  return base::Ok();
}

// Opens dest/rel for writing with mode 0755, creating its parents.
base::Result<Fd> CreateBeneath(const std::string& dest, const std::string& rel) {
  auto clean = CleanBeneath(rel);
  if (!clean || clean->empty()) {
    return base::Fail(base::Error(fmt::format("mason: unsafe path {}", base::GoQuote(rel))));
  }
  auto beneath = Beneath::Open(dest);
  if (!beneath) return base::Fail(beneath.error());
  auto [parents, name] = ParentAndName(*clean);
  auto parent = beneath->Dir(parents, true);
  if (!parent) return base::Fail(parent.error());
  return CreateAt(parent->get(), name, 0755);
}

}  // namespace

std::optional<std::string> CleanBeneath(std::string_view rel) {
  std::vector<std::string> out;
  std::string text(rel);
  for (const auto& part : SplitPath(text)) {
    if (part == ".") continue;
    if (part == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  std::string joined;
  for (const auto& p : out) {
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined;
}

base::Result<void> ExtractTarGz(const std::string& archive, const std::string& dest) {
  return ExtractArchive(archive, dest, Kind::kTar);
}

base::Result<void> ExtractTar(const std::string& archive, const std::string& dest) {
  return ExtractArchive(archive, dest, Kind::kTar);
}

base::Result<void> ExtractZip(const std::string& archive, const std::string& dest) {
  return ExtractArchive(archive, dest, Kind::kZip);
}

base::Result<void> ExtractGz(const std::string& archive, const std::string& dest, const std::string& rel) {
  gzFile in = ::gzopen(archive.c_str(), "rb");
  if (!in) return base::Fail(base::Error::FromErrno(errno ? errno : EIO, "open", archive));
  struct GzCloser {
    gzFile f;
    ~GzCloser() { ::gzclose(f); }
  } closer{in};
  auto out = CreateBeneath(dest, rel);
  if (!out) return base::Fail(out.error());
  std::vector<char> buf(1 << 16);
  for (;;) {
    int n = ::gzread(in, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      int code = 0;
      const char* msg = ::gzerror(in, &code);
      return base::Fail(base::Error(msg ? msg : "gzip read failed"));
    }
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (auto w = base::WriteAll(out->get(), chunk); !w) return w;
  }
  return base::Ok();
}

base::Result<void> CopyFileBeneath(const std::string& source, const std::string& dest, const std::string& rel) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return base::Fail(base::Error::FromErrno(errno, "open", source));
  auto out = CreateBeneath(dest, rel);
  if (!out) return base::Fail(out.error());
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read", source));
    }
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (auto w = base::WriteAll(out->get(), chunk); !w) return w;
  }
  return base::Ok();
}

}  // namespace vorlan::lsp::mason
