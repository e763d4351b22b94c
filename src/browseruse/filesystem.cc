/*
 * Reads, writes, edits and lists files under one root folder. Names given by callers pass through
 * resolvePath() before any file is opened, and a refused name returns its error without touching
 * the disk. ReadFile() goes through Open() and a ReadStream that owns the descriptor;
 * ReplaceFile() builds on ReadFile() and writes the whole result back.
 */
#include "browseruse/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "base/temp_dir.h"
#include "base/utf8.h"

namespace vorlan::browseruse {

namespace {

// Unset and empty variables both give an empty string, so an empty HOME falls back to the
// temporary directory as well.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

ReadStream::~ReadStream() { Close(); }

ReadStream& ReadStream::operator=(ReadStream&& other) noexcept {
  // Without this check, assigning a stream to itself would close its own file.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void ReadStream::Close() {
  // The descriptor is set to -1 as it is closed, so a second Close() or the destructor cannot
  // close a number the system has since given to another file.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Result<std::size_t> ReadStream::Read(char* buf, std::size_t n) {
  if (fd_ < 0) return base::Fail("read: file already closed");
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    // A signal can interrupt the read before any byte arrives; that is not a failure, so it is
    // tried again.
    if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "read"));
  }
}

base::Result<std::string> ReadStream::ReadAll() {
  if (fd_ < 0) return base::Fail("read: file already closed");
  return base::ReadAll(fd_);
}

base::Result<FileSystem> FileSystem::New(const std::string& root) {
  std::string chosen = root;
  if (chosen.empty()) {
    std::string base = envOr("HOME");
    if (base.empty()) base = base::TempDirectory();
    chosen = base::PathJoin({base, ".browseruse"});
  }
  if (auto r = base::MkdirAll(chosen, 0755); !r) return std::unexpected(r.error());
  return FileSystem(std::move(chosen));
}

base::Result<std::string> FileSystem::resolvePath(std::string_view name) const {
  if (name.empty()) return base::Fail("file_name required");
  if (name.front() == '/') return base::Fail("absolute paths not allowed");
  // Cleaning comes before the check because the dots may hide in the middle: "a/../../b" becomes
  // "../b" and is refused, while "a/../b" becomes "b" and is accepted.
  std::string cleaned = base::PathClean(name);
  if (cleaned.starts_with("..")) return base::Fail("path traversal not allowed");
  return base::PathJoin({root_, cleaned});
}

base::Result<void> FileSystem::WriteFile(std::string_view name, std::string_view content,
                                         bool append, bool trailingNewline,
                                         bool leadingNewline) const {
  auto path = resolvePath(name);
  if (!path) return std::unexpected(path.error());
  std::string data;
  // Room for the content and the two optional newlines.
  data.reserve(content.size() + 2);
  if (leadingNewline) data.push_back('\n');
  data.append(content);
  if (trailingNewline) data.push_back('\n');
  if (!append) return base::WriteFileAtomic(*path, data, 0644);
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", *path));
  auto written = base::WriteAll(fd, data, *path);
  // The file is closed whether or not the write succeeded, so close() must stay first in the
  // condition. Its error is reported only after a good write; otherwise the write's own error is
  // returned.
  if (::close(fd) != 0 && written) return base::Fail(base::Error::FromErrno(errno, "close", *path));
  return written;
}

std::string ReplaceAll(std::string_view s, std::string_view oldText, std::string_view newText) {
  std::string out;
  if (oldText.empty()) {
    // Enough for one insertion per byte plus one in front, which is exact for ASCII: "ab" with "-"
    // becomes "-a-b-", 2 + 1 * 3 = 5 bytes.
    out.reserve(s.size() + newText.size() * (s.size() + 1));
    out.append(newText);
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t size = 1;
      base::DecodeRuneUTF8(s, i, &size);
      // The loop must advance by at least one byte or it would never end.
      if (size == 0) size = 1;
      out.append(s.substr(i, size));
      out.append(newText);
      i += size;
    }
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(oldText, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(newText);
    // The search goes on after the match and never looks at inserted text, so newText may contain
    // oldText. Replacing "aa" with "b" in "aaa" gives "ba".
    start = at + oldText.size();
  }
  out.append(s.substr(start));
  return out;
}

// The file must already exist, as a failed read ends the call. It is held in memory whole and
// written back even when nothing matched.
base::Result<void> FileSystem::ReplaceFile(std::string_view name, std::string_view oldText,
                                           std::string_view newText) const {
  auto path = resolvePath(name);
  if (!path) return std::unexpected(path.error());
  auto content = ReadFile(name);
  if (!content) return std::unexpected(content.error());
  return base::WriteFileAtomic(*path, ReplaceAll(*content, oldText, newText), 0644);
}

base::Result<std::string> FileSystem::ReadFile(std::string_view name) const {
  auto stream = Open(name);
  if (!stream) return std::unexpected(stream.error());
  return stream->ReadAll();
}

base::Result<std::vector<std::string>> FileSystem::ListFiles() const {
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) return base::Fail(base::Error::FromErrno(errno, "open", root_));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    bool isDir = entry->d_type == DT_DIR;
    // Some file systems do not fill in the entry type, so it is looked up. lstat does not follow
    // links, so a link to a folder is listed, just as when the type is known.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      std::string full = base::PathJoin({root_, entryName});
      isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) names.push_back(std::move(entryName));
  }
  int e = errno;
  ::closedir(dir);
  if (e != 0) return base::Fail(base::Error::FromErrno(e, "readdirent", root_));
  // readdir returns entries in no set order.
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<ReadStream> FileSystem::Open(std::string_view name) const {
  auto path = resolvePath(name);
  if (!path) return std::unexpected(path.error());
  // O_CLOEXEC keeps the descriptor from leaking into programs this process starts.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", *path));
  return ReadStream(fd);
}

}  // namespace vorlan::browseruse
