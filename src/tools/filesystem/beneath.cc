// The walk under the root and the file system and writers built on it.
#include "tools/filesystem/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "agentfs/agentfs.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/filesystem/filesystem.h"

namespace vorlan::tools::filesystem {
namespace {

using base::Error;
using base::Result;

// Links followed in one walk before giving up, as the kernel does.
constexpr int kBeneathMaxLinks = 40;
// Times one element is tried again when the tree changes under the walk.
constexpr int kBeneathMaxRetries = 16;

// Sole owner of one descriptor, with -1 meaning none. Moving empties the source, so a descriptor
// handed from the walk's stack to a spot is closed once, by its last holder.
class BeneathFd {
 public:
  // The empty state is also what lets a vector of these be resized, as the walk does when it goes
  // back to the root.
  BeneathFd() = default;
  explicit BeneathFd(int fd) : fd_(fd) {}
  BeneathFd(BeneathFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  BeneathFd& operator=(BeneathFd&& o) noexcept {
    if (this != &o) {
      // The descriptor held so far is closed before the new one is taken over, or it would leak.
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  BeneathFd(const BeneathFd&) = delete;
  BeneathFd& operator=(const BeneathFd&) = delete;
  ~BeneathFd() { reset(); }

  int get() const { return fd_; }
  // The caller must close what it gets. The writers use it to call close themselves and see its
  // result, which the destructor drops.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Compares whole elements by ending dir in a slash: "/r/a" is within "/r", but "/rx" is not. For
// dir "/" no second slash is added, so absolute paths match. Both paths must be cleaned already,
// as this is a plain text comparison.
bool BeneathWithin(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  std::string d = dir;
  if (d.empty() || d.back() != '/') d.push_back('/');
  return path.starts_with(d);
}

// Empty elements are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing. "." and ".."
// are kept for the walk to handle.
std::deque<std::string> BeneathParts(std::string_view p) {
  std::deque<std::string> parts;
  size_t from = 0;
  while (from <= p.size()) {
    size_t slash = p.find('/', from);
    if (slash == std::string_view::npos) slash = p.size();
    if (slash > from) parts.emplace_back(p.substr(from, slash - from));
    from = slash + 1;
  }
  return parts;
}

Error BeneathEscape(const std::string& path, const std::string& leads_to) {
  pathpolicy::ExternalPathError err;
  err.Details.push_back({path, leads_to, "path_traversal"});
  return err.ToError();
}

Error BeneathErrno(int e, std::string_view op, const std::string& path) {
  return Error::FromErrno(e, op, path);
}

// The folder holding a path's last element, open, and that element's name
// (empty when the path is the folder itself).
struct BeneathSpot {
  BeneathFd dir;
  std::string name;
};

struct BeneathLocateOptions {
  // When set, a link at the end of the path is followed too; otherwise its name is handed back as
  // it stands and the caller acts on the link itself.
  bool follow_final = false;
  std::optional<uint32_t> make_dirs;  // create missing folders on the way
};

// Walks from root one element at a time, holding each folder open on a stack, and stops before the
// last element. That element need not exist: the caller acts on it relative to the returned
// descriptor, so a later change of the folders above cannot redirect the call. root must be
// absolute and cleaned.
Result<BeneathSpot> LocateBeneath(const std::string& root, const std::string& path,
                                  std::string_view op, BeneathLocateOptions opts) {
  // Cleaning resolves ".." in the given path by text, before links are looked at. The ".."
  // elements met later in the walk come from relative link targets.
  const std::string clean = base::PathClean(path);
  if (!base::PathIsAbs(clean) || !BeneathWithin(clean, root)) {
    return base::Fail(BeneathEscape(path, clean));
  }
  // The root itself may be a link, so O_NOFOLLOW is left out here, unlike for the folders below
  // it. O_PATH needs no read permission on the folder.
  int rfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return base::Fail(BeneathErrno(errno, op, path));

  std::vector<BeneathFd> stack;
  stack.emplace_back(rfd);
  // The elements still to walk. Links put their targets in at the front, so the queue can grow as
  // the walk goes on.
  std::deque<std::string> todo =
      BeneathParts(std::string_view(clean).substr(root == "/" ? 0 : root.size()));
  int links = 0;
  int retries = 0;
  std::optional<std::string> real_root;  // realpath(root), once needed

  // A link at name in the folder on top: its target joins the rest of the
  // walk, or the walk fails when the target leaves the root. A link that is
  // gone again by now puts name back to be looked at once more.
  auto splice = [&](const std::string& name) -> Result<void> {
    // The count runs over the whole walk, so links that point at each other end in ELOOP at the
    // 41st instead of looping forever.
    if (++links > kBeneathMaxLinks) return base::Fail(BeneathErrno(ELOOP, op, path));
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(stack.back().get(), name.c_str(), buf, sizeof buf);
    // EINVAL means name is no longer a link, ENOENT that it is gone. Both show that the tree
    // changed since name was looked at.
    if (n < 0 && (errno == EINVAL || errno == ENOENT) && retries < kBeneathMaxRetries) {
      ++retries;
      todo.push_front(name);
      return base::Ok();
    }
    if (n < 0) return base::Fail(BeneathErrno(errno, op, path));
    std::string target(buf, static_cast<size_t>(n));
    std::deque<std::string> parts;
    if (base::PathIsAbs(target)) {
      target = base::PathClean(target);
      // The root may be spelt through a link of its own; an absolute link
      // may name either spelling.
      std::string base_dir = root;
      if (!BeneathWithin(target, root)) {
        // The real path is looked up at most once per walk; an empty string records that the
        // lookup failed. Example: with root "/home/u" being a link to "/data/u", a target
        // "/data/u/x" is outside the first spelling but within the second, and leaves "x" to walk.
        if (!real_root) {
          char* real = ::realpath(root.c_str(), nullptr);
          real_root = real ? std::string(real) : std::string();
          std::free(real);
        }
        if (real_root->empty() || !BeneathWithin(target, *real_root)) {
          return base::Fail(BeneathEscape(path, target));
        }
        base_dir = *real_root;
      }
      // An absolute target starts again at the root, so every folder but the root's is closed. A
      // relative one goes on from the folder that holds the link, which is still on top.
      stack.resize(1);
      parts = BeneathParts(std::string_view(target).substr(base_dir == "/" ? 0 : base_dir.size()));
    } else {
      parts = BeneathParts(target);
    }
    // The target goes before what is left: for "a/b" with "a" linking to "x/y", the queue held "b"
    // and now holds "x", "y", "b".
    todo.insert(todo.begin(), parts.begin(), parts.end());
    return base::Ok();
  };

  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // Only the root is left on the stack, so this ".." would climb out of it. Otherwise popping
      // returns to the folder the walk really came through, also after a link.
      if (stack.size() == 1) return base::Fail(BeneathEscape(path, path));
      stack.pop_back();
      continue;
    }
    const int at = stack.back().get();
    if (todo.empty()) {
      struct stat st;
      // A failed fstatat is not an error here: a missing last element is handed back by name, so
      // that a caller can create it.
      if (opts.follow_final && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        if (auto r = splice(name); !r) return base::Fail(r.error());
        // The target may have further elements, or none when it names a folder already reached,
        // such as the root; the loop then ends with an empty name.
        continue;
      }
      // The descriptor leaves the stack with the spot; the folders above it are closed on return.
      return BeneathSpot{std::move(stack.back()), std::move(name)};
    }
    // O_NOFOLLOW keeps the kernel from passing through a link by itself. Links fail here and are
    // taken apart by splice, which checks where they lead.
    int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      stack.emplace_back(fd);
      continue;
    }
    // Saved at once, because the calls below overwrite errno and the final return reports this
    // first failure.
    const int e = errno;
    if (e == ENOENT && opts.make_dirs && retries < kBeneathMaxRetries) {
      // EEXIST means somebody else made the element first. Either way it goes back on the queue
      // and is opened like any other, so a link put there instead still gets checked.
      if (::mkdirat(at, name.c_str(), *opts.make_dirs) != 0 && errno != EEXIST) {
        return base::Fail(BeneathErrno(errno, "mkdir", path));
      }
      ++retries;
      todo.push_front(std::move(name));
      continue;
    }
    // A link can show up as either error when O_DIRECTORY and O_NOFOLLOW are combined, and a plain
    // file gives ENOTDIR too, so the element's type decides. A plain file falls through to the
    // original error.
    if (e == ELOOP || e == ENOTDIR) {
      struct stat st;
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
          if (auto r = splice(name); !r) return base::Fail(r.error());
          continue;
        }
        if (S_ISDIR(st.st_mode) && retries < kBeneathMaxRetries) {
          // Swapped back while we looked: try the element again.
          ++retries;
          todo.push_front(std::move(name));
          continue;
        }
      }
    }
    return base::Fail(BeneathErrno(e, op, path));
  }
  // The path names a folder reached through the walk itself.
  return BeneathSpot{std::move(stack.back()), ""};
}

// "." for the folder itself.
const char* BeneathName(const BeneathSpot& s) { return s.name.empty() ? "." : s.name.c_str(); }

// Never follows a link at the spot; Stat gets the target because its walk has followed the link
// already. The name reported is the last element of the path asked for, not that of a link's
// target.
Result<base::FileInfo> BeneathStatAt(const BeneathSpot& spot, const std::string& path,
                                     std::string_view op) {
  struct stat st;
  if (::fstatat(spot.dir.get(), BeneathName(spot), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(BeneathErrno(errno, op, path));
  }
  return base::FileInfoFromStat(base::PathBase(path), st);
}

// Removes name in dir and, for a folder, everything below it, never leaving
// dir's tree.
Result<void> BeneathRemoveTree(int dir, const std::string& name, const std::string& path,
                               int depth) {
  // Tried as a file first, which saves a stat and removes a link itself rather than what it points
  // to. Linux answers EISDIR for a folder and POSIX allows EPERM, so only these two go on to the
  // folder case.
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return base::Ok();
  if (errno != EISDIR && errno != EPERM) return base::Fail(BeneathErrno(errno, "unlinkat", path));
  // Each level keeps a folder open and a stack frame in use, so the depth is bounded.
  if (depth > 256) return base::Fail(BeneathErrno(ELOOP, "unlinkat", path));
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(BeneathErrno(errno, "open", path));
  // On success the stream owns fd, and closedir closes it; only the failure branch closes it by
  // hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return base::Fail(BeneathErrno(errno, "open", path));
  }
  // The names are gathered before anything is removed, since removing entries while reading the
  // folder could disturb the listing.
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  Result<void> out = base::Ok();
  for (const auto& n : names) {
    if (auto r = BeneathRemoveTree(::dirfd(d), n, path + "/" + n, depth + 1); !r) {
      out = r;
      break;
    }
  }
  ::closedir(d);
  if (!out) return out;
  // The folder must be empty by now: an entry added since the listing makes this fail with
  // ENOTEMPTY. One that somebody else has removed already counts as done.
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::Fail(BeneathErrno(errno, "unlinkat", path));
  }
  return base::Ok();
}

// Keeps no descriptor between calls: each operation walks from the root again and then acts on the
// spot through *at calls. Operations on a link itself (Lstat, Remove, RemoveAll, Rename) leave
// follow_final off; Stat, ReadDir, OpenFile, Chmod and Chtimes turn it on.
class BeneathFs final : public base::FileSystem {
 public:
  explicit BeneathFs(std::string root) : root_(base::PathClean(root)) {}

  std::string Name() const override { return "BeneathFs"; }

  Result<base::FileInfo> Stat(const std::string& path) override {
    auto spot = LocateBeneath(root_, path, "stat", {.follow_final = true});
    if (!spot) return base::Fail(spot.error());
    return BeneathStatAt(*spot, path, "stat");
  }

  Result<base::FileInfo> Lstat(const std::string& path) override {
    auto spot = LocateBeneath(root_, path, "lstat", {});
    if (!spot) return base::Fail(spot.error());
    return BeneathStatAt(*spot, path, "lstat");
  }

  Result<std::vector<base::DirEntry>> ReadDir(const std::string& path) override {
    auto spot = LocateBeneath(root_, path, "open", {.follow_final = true});
    if (!spot) return base::Fail(spot.error());
    int fd = ::openat(spot->dir.get(), BeneathName(*spot), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail(BeneathErrno(errno, "open", path));
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return base::Fail(BeneathErrno(errno, "open", path));
    }
    std::vector<base::DirEntry> out;
    Result<void> failed = base::Ok();
    while (struct dirent* ent = ::readdir(d)) {
      std::string n = ent->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry removed between readdir and this call is left out rather than failing the whole
        // listing.
        if (errno == ENOENT) continue;
        failed = base::Fail(BeneathErrno(errno, "lstat", base::PathJoin({path, n})));
        break;
      }
      out.push_back(base::DirEntry{n, base::FileInfoFromStat(n, st)});
    }
    ::closedir(d);
    if (!failed) return base::Fail(failed.error());
    // readdir gives no fixed order; sorting by name makes the result repeatable.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  }

  Result<std::unique_ptr<base::File>> OpenFile(const std::string& path, int flags,
                                               uint32_t perm) override {
    auto spot = LocateBeneath(root_, path, "open", {.follow_final = true});
    if (!spot) return base::Fail(spot.error());
    // The walk has followed the links already, so one found here was put there afterwards and
    // makes the open fail.
    int oflags = O_CLOEXEC | O_NOFOLLOW;
    // kOpenReadWrite serves as the mask of the access bits; anything that is neither write nor
    // read-write opens read-only.
    switch (flags & base::kOpenReadWrite) {
      case base::kOpenWrite: oflags |= O_WRONLY; break;
      case base::kOpenReadWrite: oflags |= O_RDWR; break;
      default: oflags |= O_RDONLY; break;
    }
    if (flags & base::kOpenCreate) oflags |= O_CREAT;
    if (flags & base::kOpenTruncate) oflags |= O_TRUNC;
    if (flags & base::kOpenAppend) oflags |= O_APPEND;
    if (flags & base::kOpenExclusive) oflags |= O_EXCL;
    // A named pipe put in the file's place must not hold the open forever.
    const bool read_only = (oflags & O_ACCMODE) == O_RDONLY;
    if (read_only) oflags |= O_NONBLOCK;
    int fd = ::openat(spot->dir.get(), BeneathName(*spot), oflags, perm);
    if (fd < 0) return base::Fail(BeneathErrno(errno, "open", path));
    if (read_only) {
      // O_NONBLOCK was wanted for the open alone; it is cleared so that later reads behave as
      // usual.
      int fl = ::fcntl(fd, F_GETFL);
      if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return base::FileFromFd(fd, path);
  }

  // A link at the end is not followed, so a path that is already a link fails with EEXIST, as does
  // the root itself.
  Result<void> Mkdir(const std::string& path, uint32_t perm) override {
    auto spot = LocateBeneath(root_, path, "mkdir", {});
    if (!spot) return base::Fail(spot.error());
    if (::mkdirat(spot->dir.get(), BeneathName(*spot), perm) != 0) {
      return base::Fail(BeneathErrno(errno, "mkdir", path));
    }
    return base::Ok();
  }

  Result<void> MkdirAll(const std::string& path, uint32_t perm) override {
    for (int attempt = 0;; ++attempt) {
      auto spot = LocateBeneath(root_, path, "mkdir", {.follow_final = true, .make_dirs = perm});
      if (!spot) return base::Fail(spot.error());
      // An empty name means that the path led to a folder the walk has already opened, so there is
      // nothing to make.
      if (spot->name.empty()) return base::Ok();
      // make_dirs covers only the folders on the way; the last element is made here. When it is
      // there already, a folder counts as success and a plain file gives ENOTDIR.
      if (::mkdirat(spot->dir.get(), spot->name.c_str(), perm) == 0) return base::Ok();
      const int e = errno;
      struct stat st;
      if (e == EEXIST && ::fstatat(spot->dir.get(), spot->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) return base::Ok();
        // A link appeared after the walk looked: walk again to follow it
        // (or refuse it).
        if (S_ISLNK(st.st_mode) && attempt < kBeneathMaxRetries) continue;
        return base::Fail(BeneathErrno(ENOTDIR, "mkdir", path));
      }
      return base::Fail(BeneathErrno(e, "mkdir", path));
    }
  }

  Result<void> Remove(const std::string& path) override {
    auto spot = LocateBeneath(root_, path, "remove", {});
    if (!spot) return base::Fail(spot.error());
    // Without follow_final the name is empty only for the root, which must not be removed.
    if (spot->name.empty()) return base::Fail(BeneathErrno(EBUSY, "remove", path));
    if (::unlinkat(spot->dir.get(), spot->name.c_str(), 0) == 0) return base::Ok();
    const int e = errno;
    if (e == EISDIR || e == EPERM) {
      if (::unlinkat(spot->dir.get(), spot->name.c_str(), AT_REMOVEDIR) == 0) return base::Ok();
      // ENOTDIR says the element is no folder, so the rmdir attempt tells nothing and the unlink
      // error below is the one to report.
      if (errno != ENOTDIR) return base::Fail(BeneathErrno(errno, "remove", path));
    }
    return base::Fail(BeneathErrno(e, "remove", path));
  }

  Result<void> RemoveAll(const std::string& path) override {
    auto spot = LocateBeneath(root_, path, "remove", {});
    if (!spot) {
      // A path whose folders are missing has nothing to remove, which counts as success, just as a
      // missing last element does in BeneathRemoveTree.
      if (spot.error().Is(base::kNotExist)) return base::Ok();
      return base::Fail(spot.error());
    }
    if (spot->name.empty()) return base::Fail(BeneathErrno(EBUSY, "remove", path));
    return BeneathRemoveTree(spot->dir.get(), spot->name, path, 0);
  }

  Result<void> Rename(const std::string& from, const std::string& to) override {
    return RenameBetween(root_, from, root_, to);
  }

  Result<void> Chmod(const std::string& path, uint32_t perm) override {
    auto spot = LocateBeneath(root_, path, "chmod", {.follow_final = true});
    if (!spot) return base::Fail(spot.error());
    // Through a descriptor of the element itself, so a link put there
    // meanwhile is not followed.
    BeneathFd fd(::openat(spot->dir.get(), BeneathName(*spot), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return base::Fail(BeneathErrno(errno, "chmod", path));
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return base::Fail(BeneathErrno(ELOOP, "chmod", path));
    }
    // fchmod refuses an O_PATH descriptor, so the mode is changed through its /proc entry, which
    // leads to the very element that was checked above. This needs /proc to be mounted.
    const std::string proc = fmt::format("/proc/self/fd/{}", fd.get());
    if (::chmod(proc.c_str(), perm & 07777) != 0) return base::Fail(BeneathErrno(errno, "chmod", path));
    return base::Ok();
  }

  Result<void> Chtimes(const std::string& path, base::TimePoint atime, base::TimePoint mtime) override {
    auto spot = LocateBeneath(root_, path, "chtimes", {.follow_final = true});
    if (!spot) return base::Fail(spot.error());
    struct timespec times[2] = {base::TimespecFromTimePoint(atime), base::TimespecFromTimePoint(mtime)};
    // Should a link take the element's place after the walk, its own times change and not those of
    // its target.
    if (::utimensat(spot->dir.get(), BeneathName(*spot), times, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(BeneathErrno(errno, "chtimes", path));
    }
    return base::Ok();
  }

  std::optional<std::string> RealPath(const std::string& path) override { return path; }

 private:
  const std::string root_;
};

// The mask keeps 48 random bits, which fill the 12 hex digits. The generator is per thread, so no
// lock is needed.
std::string BeneathTempName(const std::string& name) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{}.tmp-{:012x}", name, rng() & 0xffffffffffffULL);
}

}  // namespace

// root_abs must be absolute: the walk takes only absolute paths within it, so a relative root
// would refuse every path.
base::FileSystemPtr NewBeneathFs(std::string root_abs) {
  return std::make_shared<BeneathFs>(std::move(root_abs));
}

// Has three outcomes: an error, an empty optional when the folder takes no new file, or a staged
// value holding the finished temporary file. The target stays untouched until Commit. A link at
// the end is followed, so the temporary file lies beside the link's target and the link survives
// the replacement.
Result<std::optional<StagedFile>> StagedFile::Create(const std::string& root_abs,
                                                    const std::string& path, std::string_view data,
                                                    uint32_t mode, bool keep_mode) {
  auto spot = LocateBeneath(base::PathClean(root_abs), path, "open", {.follow_final = true});
  if (!spot) return base::Fail(spot.error());
  if (spot->name.empty()) return base::Fail(BeneathErrno(EISDIR, "open", path));
  const int dir = spot->dir.get();
  const char* name = spot->name.c_str();

  mode &= base::kModePerm;
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Fail(BeneathErrno(EISDIR, "open", path));
    // The existing file's permissions win over the mode passed in, which then serves new files
    // only.
    if (keep_mode) mode = st.st_mode & base::kModePerm;
  } else if (errno != ENOENT) {
    return base::Fail(BeneathErrno(errno, "stat", path));
  }

  std::string tmp;
  BeneathFd file;
  for (int attempt = 0;; ++attempt) {
    tmp = BeneathTempName(spot->name);
    // O_EXCL makes sure the file is new and no one else's. It starts as 0600, so others cannot
    // read the contents before fchmod sets the final mode.
    file = BeneathFd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() >= 0) break;
    const int e = errno;
    // Taken names are retried with a fresh random part, up to nine tries in all.
    if (e == EEXIST && attempt < 8) continue;
    if (e == EACCES || e == EPERM || e == EROFS) return std::optional<StagedFile>();
    return base::Fail(BeneathErrno(e, "open", base::PathJoin({base::PathDir(path), tmp})));
  }
  // From here the temporary file is the staged value's to remove.
  StagedFile staged(spot->dir.release(), tmp, spot->name, path);
  const std::string tmp_path = base::PathJoin({base::PathDir(path), tmp});
  if (auto r = base::WriteAll(file.get(), data, tmp_path); !r) return base::Fail(r.error());
  // Set explicitly, since the file was made with 0600 and a mode given to openat would be narrowed
  // by the umask.
  if (::fchmod(file.get(), mode) != 0) return base::Fail(BeneathErrno(errno, "chmod", tmp_path));
  // The data must be on disk before Commit renames the file, or a crash could leave the target's
  // name on incomplete contents.
  if (::fsync(file.get()) != 0) return base::Fail(BeneathErrno(errno, "sync", tmp_path));
  // close can report a late write error, so its result counts. After EINTR Linux has closed the
  // descriptor already, and trying again could hit a reused one.
  if (::close(file.release()) != 0 && errno != EINTR) {
    return base::Fail(BeneathErrno(errno, "close", tmp_path));
  }
  return std::optional<StagedFile>(std::move(staged));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(std::exchange(other.dir_, -1)),
      tmp_(std::move(other.tmp_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      committed_(other.committed_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // A file staged here and not committed is removed before the other one is taken over.
    drop();
    dir_ = std::exchange(other.dir_, -1);
    tmp_ = std::move(other.tmp_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    committed_ = other.committed_;
  }
  return *this;
}

StagedFile::~StagedFile() { drop(); }

void StagedFile::drop() {
  if (dir_ < 0) return;
  // After a commit the temporary name is gone, so there is nothing to unlink. Setting dir_ to -1
  // below makes a second drop do nothing.
  if (!committed_) (void)::unlinkat(dir_, tmp_.c_str(), 0);
  ::close(dir_);
  dir_ = -1;
}

Result<void> StagedFile::Commit() {
  // Both names are in the same open folder, so the rename never crosses file systems and replaces
  // the target in one step. On failure committed_ stays false and drop removes the temporary file.
  if (::renameat(dir_, tmp_.c_str(), dir_, name_.c_str()) != 0) {
    return base::Fail(
        BeneathErrno(errno, "rename", base::PathJoin({base::PathDir(path_), tmp_}) + " " + path_));
  }
  committed_ = true;
  // The rename is durable once the folder is flushed; a folder that cannot
  // be opened for that still holds the new file.
  BeneathFd folder(::openat(dir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // dir_ is an O_PATH descriptor, which fsync refuses, hence the second open of ".". A failed
  // flush is ignored because the rename has already taken effect.
  if (folder.get() >= 0) (void)::fsync(folder.get());
  return base::Ok();
}

Result<void> WriteFileAtomicBeneath(const std::string& root_abs, const std::string& path,
                                    std::string_view data, uint32_t perm) {
  auto staged = StagedFile::Create(root_abs, path, data, perm, /*keep_mode=*/true);
  if (!staged) return base::Fail(staged.error());
  // The outer Result holds the error; the optional inside is empty only when no temporary file
  // could be made.
  if (*staged) return (*staged)->Commit();

  // The folder takes no new file: write the target in place, still through
  // the folder's descriptor.
  auto spot = LocateBeneath(base::PathClean(root_abs), path, "open", {.follow_final = true});
  if (!spot) return base::Fail(spot.error());
  BeneathFd in_place(::openat(spot->dir.get(), BeneathName(*spot),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm & base::kModePerm));
  if (in_place.get() < 0) return base::Fail(BeneathErrno(errno, "open", path));
  // perm matters only if the open made the file; an existing one keeps its mode, as it does on the
  // staged way.
  if (auto r = base::WriteAll(in_place.get(), data, path); !r) return r;
  if (::close(in_place.release()) != 0 && errno != EINTR) {
    return base::Fail(BeneathErrno(errno, "close", path));
  }
  return base::Ok();
}

Result<void> RenameBetween(const std::string& from_root, const std::string& from,
                           const std::string& to_root, const std::string& to) {
  // Neither end follows a final link, so a link is moved or replaced itself. Each path is checked
  // against its own root, and both folders stay open until the rename is done.
  auto src = LocateBeneath(base::PathClean(from_root), from, "rename", {});
  if (!src) return base::Fail(src.error());
  auto dst = LocateBeneath(base::PathClean(to_root), to, "rename", {});
  if (!dst) return base::Fail(dst.error());
  if (src->name.empty() || dst->name.empty()) {
    return base::Fail(BeneathErrno(EBUSY, "rename", from + " " + to));
  }
  if (::renameat(src->dir.get(), src->name.c_str(), dst->dir.get(), dst->name.c_str()) != 0) {
    return base::Fail(BeneathErrno(errno, "rename", from + " " + to));
  }
  return base::Ok();
}

// Picks a root for a path that has none given: the folder that really holds it. If "/a/l" links to
// "/b/f", following gives root "/b" and path "/b/f"; not following resolves only the folder and
// keeps "l" as the last element.
std::optional<ResolvedOutside> ResolveOutside(const std::string& path, bool follow_final) {
  const std::string clean = base::PathClean(path);
  if (follow_final) {
    auto real = agentfs::RealLocation(clean);
    if (!real) return std::nullopt;
    return ResolvedOutside{base::PathDir(*real), *real};
  }
  auto dir = agentfs::RealLocation(base::PathDir(clean));
  if (!dir) return std::nullopt;
  return ResolvedOutside{*dir, base::PathJoin({*dir, base::PathBase(clean)})};
}

Result<void> WriteFileAtomicResolved(const std::string& path, std::string_view data, uint32_t perm) {
  auto real = ResolveOutside(path, /*follow_final=*/true);
  if (!real) return base::Fail(BeneathErrno(ELOOP, "open", path));
  // The resolved folder becomes the root of a new walk, so a link put at the end meanwhile is
  // refused if it leads out of that folder.
  return WriteFileAtomicBeneath(real->root, real->path, data, perm);
}

}  // namespace vorlan::tools::filesystem
