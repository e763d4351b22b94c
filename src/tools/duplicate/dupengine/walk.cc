// WalkFiles: the file tools' one walk with the engine's tables and limits
// judged in the visitor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ignorer/ignorer.h"
#include "tools/duplicate/dupengine/internal.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

base::Result<int64_t> LineCountAt(int dirfd, const char* name, int64_t limit) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", name));
  int64_t count = 0;
  char buf[32768];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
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

class Collect final : public ignorer::Visitor {
 public:
  Collect(const Limits& limits, std::mutex& mu, std::vector<WalkFile>& out)
      : limits_(limits), mu_(mu), out_(out) {}
  ~Collect() override {
    std::lock_guard lock(mu_);
    out_.insert(out_.end(), std::make_move_iterator(mine_.begin()),
                std::make_move_iterator(mine_.end()));
  }

  ignorer::Next Visit(const ignorer::Entry& e) override {
    if (e.kind == ignorer::Kind::kFolder) {
      return limits_.rules.ShouldIgnoreDir(e.name) ? ignorer::Next::kSkip
                                                   : ignorer::Next::kContinue;
    }
    // Links are never followed, and only a regular file can be read
    // without waiting on another program (a FIFO would block).
    if (e.kind != ignorer::Kind::kFile || limits_.rules.ShouldIgnoreFile(e.name)) {
      return ignorer::Next::kContinue;
    }
    const size_t dot = e.name.rfind('.');
    if (dot == std::string_view::npos) return ignorer::Next::kContinue;
    auto ext = limits_.extensions.find(AsciiLower(e.name.substr(dot + 1)));
    if (ext == limits_.extensions.end()) return ignorer::Next::kContinue;
    struct stat st;
    if (::fstatat(e.dirfd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return ignorer::Next::kContinue;
    }
    if (limits_.max_size > 0 && st.st_size > limits_.max_size) return ignorer::Next::kContinue;
    if (limits_.max_lines > 0) {
      auto lines =
          LineCountAt(e.dirfd, e.name.data(), static_cast<int64_t>(limits_.max_lines) + 1);
      if (!lines || *lines > limits_.max_lines) return ignorer::Next::kContinue;
    }
    mine_.push_back({std::string(e.rel), ext->second});
    return ignorer::Next::kContinue;
  }

 private:
  const Limits& limits_;
  std::mutex& mu_;
  std::vector<WalkFile>& out_;
  std::vector<WalkFile> mine_;
};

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
  static const std::map<std::string, std::string> extensions = SupportedExtensions();
  const Limits limits{rules, extensions, max_size, max_lines};
  ignorer::WalkOptions o;
  o.root = root;
  o.gitignore = rules.UseGitignore();
  o.vorlanignore = rules.UseGitignore();
  o.product_rules = rules.ExtraPatterns();
  std::mutex mu;
  std::vector<WalkFile> out;  // guarded by mu until the walk returns
  auto walked = ignorer::Walk(o, [&] { return std::make_unique<Collect>(limits, mu, out); });
  if (!walked) return base::Fail(walked.error());
  std::sort(out.begin(), out.end(), [](const WalkFile& a, const WalkFile& b) {
    return ignorer::DepthFirstLess(a.RelPath, b.RelPath);
  });
  return out;
}

}  // namespace vorlan::tools::duplicate::dupengine
