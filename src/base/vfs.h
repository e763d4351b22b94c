// A file-system seam: the real disk, a chroot view and an in-memory tree
// behind one interface, so code that touches files can be tested in memory
// or handed a file system that fails on purpose.
//
// NewOsFs is the whole real disk. NewMemMapFs is an in-memory tree rooted at
// "/" (paths are cleaned; relative paths are taken from "/"); it keeps modes,
// directories and modification times to the nanosecond. NewBasePathFs is a
// chroot view over another file system: every path, absolute or relative,
// resolves under its root, and ".." never climbs above it.
//
// Errors read as the operating system's do ("open /x: no such file or
// directory") and match the sentinels kNotExist, kExist and kPermission with
// Is(), on every implementation. A chroot view reports paths as its caller
// gave them, never the underlying path.
//
// Threads: every FileSystem here is safe for concurrent use by any number of
// threads. A File is owned by one thread at a time; it closes when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct stat;

namespace vorlan::base {

using TimePoint = std::chrono::system_clock::time_point;

// Mode bits as Go's fs.FileMode spells them: permission bits in the low nine,
// the kind in the high bits.
enum : uint32_t {
  kModePerm = 0777,
  kModeDir = 1u << 31,
  kModeSymlink = 1u << 27,
  kModeDevice = 1u << 26,
  kModeNamedPipe = 1u << 25,
  kModeSocket = 1u << 24,
  kModeCharDevice = 1u << 21,
  kModeType = kModeDir | kModeSymlink | kModeDevice | kModeNamedPipe | kModeSocket | kModeCharDevice,
};

struct FileInfo {
  std::string name;  // base name of the path
  int64_t size = 0;
  uint32_t mode = 0;
  TimePoint mod_time;

  bool IsDir() const { return (mode & kModeDir) != 0; }
  bool IsSymlink() const { return (mode & kModeSymlink) != 0; }
  bool IsRegular() const { return (mode & kModeType) == 0; }
  uint32_t Perm() const { return mode & kModePerm; }
};

struct DirEntry {
  std::string name;
  FileInfo info;
  bool IsDir() const { return info.IsDir(); }
};

enum OpenFlag : int {
  kOpenRead = 1,
  kOpenWrite = 2,
  kOpenReadWrite = 3,
  kOpenCreate = 4,
  kOpenTruncate = 8,
  kOpenAppend = 16,
  kOpenExclusive = 32,
};

// An open file. Closes on destruction; Close reports the error a destructor
// would have to drop.
class File {
 public:
  virtual ~File();

  // Bytes read into buf; 0 at end of file.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Reads at off without moving the offset; short only at end of file.
  virtual Result<size_t> ReadAt(char* buf, size_t n, int64_t off) = 0;
  virtual Result<size_t> Write(std::string_view data) = 0;
  // whence is SEEK_SET, SEEK_CUR or SEEK_END; returns the new offset.
  virtual Result<int64_t> Seek(int64_t off, int whence) = 0;
  virtual Result<FileInfo> Stat() = 0;
  virtual Result<void> Sync() = 0;
  virtual Result<void> Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem();

  // "OsFs", "MemMapFs" or "BasePathFs".
  virtual std::string Name() const = 0;

  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Does not follow a final symlink. MemMapFs has no symlinks: same as Stat.
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  // Sorted by name; "." and ".." are never listed.
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  // flags is a mix of OpenFlag; perm applies when the file is created.
  virtual Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags,
                                                 uint32_t perm) = 0;
  virtual Result<void> Mkdir(const std::string& path, uint32_t perm) = 0;
  // Succeeds when path already is a directory.
  virtual Result<void> MkdirAll(const std::string& path, uint32_t perm) = 0;
  // A file or an empty directory.
  virtual Result<void> Remove(const std::string& path) = 0;
  // Everything at and below path; a missing path is not an error.
  virtual Result<void> RemoveAll(const std::string& path) = 0;
  // Replaces an existing file at to.
  virtual Result<void> Rename(const std::string& from, const std::string& to) = 0;
  virtual Result<void> Chmod(const std::string& path, uint32_t perm) = 0;
  virtual Result<void> Chtimes(const std::string& path, TimePoint atime, TimePoint mtime) = 0;

  // The real path on disk for OS-backed systems (nullopt for memory): lets
  // callers spawn processes there.
  virtual std::optional<std::string> RealPath(const std::string& path) { return std::nullopt; }
};

using FileSystemPtr = std::shared_ptr<FileSystem>;

FileSystemPtr NewOsFs();
FileSystemPtr NewMemMapFs();

// For code that opens files itself (with *at calls): an open descriptor as
// a File that owns it, and a stat record in FileInfo's terms.
std::unique_ptr<File> FileFromFd(int fd, std::string path);
FileInfo FileInfoFromStat(const std::string& name, const struct stat& st);
struct timespec TimespecFromTimePoint(TimePoint t);

// The whole content of a regular file read from the disk, or the errno that
// stopped it (EINVAL when the path is not a regular file). The open never
// blocks on a pipe; with follow_final_link false a link as the last element
// fails (ELOOP).
std::expected<std::string, int> ReadRegularFileOrErrno(const std::string& path, bool follow_final_link = true);

struct BasePathOptions {
  // An absolute path that already lies under root (compared by whole path
  // components, so /w-evil is not under /w) is taken as it is instead of
  // being mapped under root a second time. Other paths still map under root.
  bool keep_rooted_absolute = false;
};
// A chroot view of base under root (root is cleaned; a relative root is
// taken as base takes relative paths).
FileSystemPtr NewBasePathFs(FileSystemPtr base, std::string root, BasePathOptions options = {});
// The file system a BasePathFs views; null for any other file system.
FileSystemPtr UnderlyingOf(const FileSystem& fs);
// The cleaned root of a BasePathFs; nullopt for any other file system.
std::optional<std::string> BasePathOf(const FileSystem& fs);

// Open for reading + read to the end.
Result<std::string> ReadFile(FileSystem& fs, const std::string& path);
// Create or truncate, write, close; perm applies when the file is created.
Result<void> WriteFile(FileSystem& fs, const std::string& path, std::string_view data,
                       uint32_t perm);

}  // namespace vorlan::base
