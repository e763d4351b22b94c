// WalkFiles: the file tools' one walk with the engine's tables and limits
// judged in the visitor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "ignorer/ignorer.h"
#include "tools/duplicate/dupengine/internal.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

// Newlines are counted block by block and reading ends after the block that brings the count to
// the limit. A result below the limit is therefore the count of what was read, while one at or
// above it says only "at least this many". A last line without a break is not counted.
base::Result<int64_t> LineCountAt(int dirfd, const char* name, int64_t limit) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", name));
  int64_t count = 0;
  char buf[32768];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read has delivered nothing, so it is repeated; otherwise the next line would
    // take it for the end.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    count += std::count(buf, buf + n, '\n');
    if (count >= limit) break;
  }
  ::close(fd);
  return count;
}

struct Limits {
  const IgnoreRules& rules;
  const std::map<std::string, std::string>& extensions;
  int64_t max_size;
  int max_lines;
};

ignorer::Next Visit(const Limits& limits, const ignorer::Entry& e, std::vector<WalkFile>& out) {
  if (e.kind == ignorer::Kind::kFolder) {
    // Skipping a folder drops all that lies below it, so a file's visit has only its own name left
    // to judge.
    return limits.rules.ShouldIgnoreDir(e.name) ? ignorer::Next::kSkip : ignorer::Next::kContinue;
  }
  // Links are never followed, and only a regular file can be read without
  // waiting on another program (a FIFO would block).
  if (e.kind != ignorer::Kind::kFile || limits.rules.ShouldIgnoreFile(e.name)) {
    return ignorer::Next::kContinue;
  }
  const size_t dot = e.name.rfind('.');
  if (dot == std::string_view::npos) return ignorer::Next::kContinue;
  // The text after the last dot decides: "app.min.js" looks up "js" and "Upper.PY" looks up "py".
  auto ext = limits.extensions.find(AsciiLower(e.name.substr(dot + 1)));
  if (ext == limits.extensions.end()) return ignorer::Next::kContinue;
  struct stat st;
  // The name is passed as a C string, so the view must be followed by a NUL. The type is asked
  // again because the entry may have changed since it was listed.
  if (::fstatat(e.dirfd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return ignorer::Next::kContinue;
  }
  if (limits.max_size > 0 && st.st_size > limits.max_size) return ignorer::Next::kContinue;
  if (limits.max_lines > 0) {
    // One more than the maximum is enough to tell "exactly 1000" from "too many". The cast comes
    // before the addition so that the largest int cannot overflow. A file that cannot be opened is
    // left out without failing the walk.
    auto lines = LineCountAt(e.dirfd, e.name.data(), static_cast<int64_t>(limits.max_lines) + 1);
    if (!lines || *lines > limits.max_lines) return ignorer::Next::kContinue;
  }
  out.push_back({std::string(e.rel), ext->second});
  return ignorer::Next::kContinue;
}

}  // namespace

base::Result<int64_t> quickLineCount(const std::string& path, int64_t limit) {
  return LineCountAt(AT_FDCWD, path.c_str(), limit);
}

base::Result<std::vector<WalkFile>> WalkFiles(const std::string& root, const IgnoreRules& rules,
                                              int64_t max_size, int max_lines) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0)
    return base::Fail(base::Error::FromErrno(errno, "lstat", root));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error::FromErrno(ENOTDIR, "walk", root));
  // Built by the first call and shared by later ones; Limits only refers to it.
  static const std::map<std::string, std::string> extensions = SupportedExtensions();
  const Limits limits{rules, extensions, max_size, max_lines};
  ignorer::WalkOptions o;
  o.root = root;
  o.gitignore = rules.UseGitignore();
  o.vorlanignore = rules.UseGitignore();
  o.product_rules = rules.ExtraPatterns();
  auto walked = ignorer::Gather<WalkFile>(
      o, [&](const ignorer::Entry& e, std::vector<WalkFile>& out) { return Visit(limits, e, out); });
  if (!walked) return base::Fail(walked.error());
  std::vector<WalkFile> out = std::move(walked->items);
  // The order of the result comes from this sort, not from the order in which the files were
  // gathered.
  std::sort(out.begin(), out.end(), [](const WalkFile& a, const WalkFile& b) {
    return ignorer::DepthFirstLess(a.RelPath, b.RelPath);
  });
  return out;
}

}  // namespace vorlan::tools::duplicate::dupengine
