/*
 * Carries out file operations on disk after mapping each given path into one base folder. The
 * path-taking methods go through FullPath, which relies on RelUnder to tell whether one path lies
 * inside another, and then act through the single Disk() instance. WriteLines hands its mapped
 * path to writeWithLineEndings, which picks one line ending for the whole file from the lines
 * themselves. Failures come back as Result values, and the object's folders are not changed after
 * construction.
 */
#include "fileops/fileutil/fileutil.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/file_io.h"
#include "base/gostr.h"
#include "llog/llog.h"

namespace vorlan::fileops::fileutil {
namespace {

// The function-local static is built once, on first use, even when several threads arrive
// together; every later call shares it.
base::FileSystem& Disk() {
  static const base::FileSystemPtr disk = base::NewOsFs();
  return *disk;
}

// Lexical relative path of path under dir (both cleaned); nullopt when path
// is not below or at dir.
std::optional<std::string> RelUnder(const std::string& dir, const std::string& path) {
  std::string d = base::PathClean(dir), p = base::PathClean(path);
  if (d == p) return std::string(".");
  // Root needs its own case: the test below looks for a slash right after dir, but for "/" and
  // "/etc" the character at index 1 is "e".
  if (d == "/") return p.starts_with('/') ? std::optional(p.substr(1)) : std::nullopt;
  // The slash check stops a shared name prefix from matching: "/w-evil/x" starts with "/w", yet
  // the next character is "-". For "/src/base" and "/src/base/k/l" the result is "k/l".
  if (p.size() > d.size() && p.starts_with(d) && p[d.size()] == '/') return p.substr(d.size() + 1);
  return std::nullopt;
}

}  // namespace

bool isUnderBaseDir(const std::string& path, const std::string& dir) {
  return RelUnder(dir, path).has_value();
}

std::string StandardFileUtil::FullPath(const std::string& path) const {
  if (!path.starts_with('/')) return base::PathJoin({baseDir_, path});
  // Tested before the source folders, so a path already in the base stays there even if a source
  // folder also contains it. It is returned as given, not cleaned.
  if (isUnderBaseDir(path, baseDir_)) return path;
  for (const auto& src : sourceBaseDirs_) {
    if (src.empty()) continue;
    // The first source folder that contains the path wins, so the order of the list matters when
    // folders nest.
    if (auto rel = RelUnder(src, path)) return base::PathJoin({baseDir_, *rel});
  }
  size_t b = path.find_first_not_of('/');
  // Leading slashes are dropped, so "///a" under base "/w" gives "/w/a". A path made only of
  // slashes maps to the base itself; the npos check is needed because substr(npos) would throw.
  return base::PathJoin({baseDir_, b == std::string::npos ? "" : path.substr(b)});
}

base::Result<void> StandardFileUtil::MoveFile(const std::string& from,
                                              const std::string& to) const {
  std::string src = FullPath(from), dst = FullPath(to);
  if (Disk().Stat(dst)) {
    return base::Fail(base::Error::Wrapped(fmt::format("move {}: {}", dst, base::kExist.Message()),
                                           base::kExist));
  }
  // Runs after the existence check, so a refused move leaves no new folders behind.
  if (auto r = Disk().MkdirAll(base::PathDir(dst), 0755); !r) return r;
  return Disk().Rename(src, dst);
}

base::Result<std::vector<base::DirEntry>> StandardFileUtil::ReadDir(const std::string& path) const {
  return Disk().ReadDir(FullPath(path));
}

base::Result<std::string> StandardFileUtil::ReadFile(const std::string& path) const {
  return base::ReadFile(Disk(), FullPath(path));
}

// Joining the result with "\n" gives back the exact bytes read. An empty file therefore yields one
// empty line, not an empty list.
base::Result<std::vector<std::string>> StandardFileUtil::ReadLines(const std::string& path) const {
  auto data = ReadFile(path);
  if (!data) return base::Fail(data.error());
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = data->find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(data->substr(start));
      break;
    }
    lines.push_back(data->substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

base::Result<void> StandardFileUtil::RemoveFile(const std::string& path) const {
  return Disk().Remove(FullPath(path));
}

// Unlike MoveFile, this neither looks for an existing destination nor creates its folders.
base::Result<void> StandardFileUtil::Rename(const std::string& from, const std::string& to) const {
  return Disk().Rename(FullPath(from), FullPath(to));
}

base::Result<base::FileInfo> StandardFileUtil::Stat(const std::string& path) const {
  return Disk().Stat(FullPath(path));
}

base::Result<void> StandardFileUtil::WriteFile(const std::string& path,
                                               std::string_view data) const {
  std::string full = FullPath(path);
  if (auto r = Disk().MkdirAll(base::PathDir(full), 0755); !r) return r;
  return base::WriteFile(Disk(), full, data, 0644);
}

base::Result<void> StandardFileUtil::WriteLines(const std::string& path,
                                                const std::vector<std::string>& lines) const {
  // The mapping happens here because writeWithLineEndings uses its path as it stands.
  return writeWithLineEndings(FullPath(path), lines);
}

base::Result<void> writeWithLineEndings(const std::string& fullPath,
                                        const std::vector<std::string>& lines) {
  std::string dir = base::PathDir(fullPath);
  if (auto r = Disk().MkdirAll(dir, 0755); !r) {
    return base::Fail(base::Error::Wrapped(
        fmt::format("failed to create directory for {}: {}", fullPath, r.error().Message()),
        r.error()));
  }
  size_t crlf = 0, lf = 0;
  for (const auto& line : lines) {
    // CR LF is tested first because such a line also contains "\n" and would otherwise count as
    // LF. Each line counts at most once, and one with no ending counts for neither side.
    if (line.find("\r\n") != std::string::npos || line.ends_with('\r')) {
      ++crlf;
    } else if (line.find('\n') != std::string::npos) {
      ++lf;
    }
  }
  // A tie, including no endings at all, gives LF. The lines "a\r", "b", "c\r" count 2 to 0, so all
  // the breaks become CR LF.
  std::string_view ending = crlf > lf ? "\r\n" : "\n";
  // The old content is gone from here on; a write that fails later leaves only the lines written
  // so far.
  int fd = ::open(fullPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    base::Error cause = base::Error::FromErrno(errno, "open", fullPath);
    return base::Fail(
        base::Error::Wrapped("failed to create or truncate file: " + cause.Message(), cause));
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string out = lines[i];
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
    // A file ends with a line break only if the last element is empty: {"x", ""} writes "x\n",
    // while {"x"} writes "x".
    if (i + 1 < lines.size()) out.append(ending);
    if (auto w = base::WriteAll(fd, out, fullPath); !w) {
      ::close(fd);
      return base::Fail(base::Error::Wrapped("failed to write to file: " + w.error().Message(), w.error()));
    }
  }
  if (::close(fd) != 0) llog::CaptureError(base::Error::FromErrno(errno, "close", fullPath));
  return base::Ok();
}

}  // namespace vorlan::fileops::fileutil
