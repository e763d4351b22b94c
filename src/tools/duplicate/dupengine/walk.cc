#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/duplicate/dupengine/internal.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Walker {
  const IgnoreRules& rules;
  int64_t max_size;
  int max_lines;
  std::map<std::string, std::string> extensions;
  std::vector<WalkFile> out;

  // Walks the folder at abs (rel below the root; "" for the root). Entries
  // that cannot be read are passed over.
  void Dir(const std::string& abs, const std::string& rel) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(abs.c_str()));
    if (!dir) return;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    dir.reset();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string child_abs = abs + "/" + name;
      const std::string child_rel = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (::lstat(child_abs.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (rules.ShouldIgnoreDir(name) || rules.ShouldIgnore(child_rel)) continue;
        Dir(child_abs, child_rel);
        continue;
      }
      File(child_abs, child_rel, name, st);
    }
  }

  void File(const std::string& abs, const std::string& rel, const std::string& name,
            const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return;
    if (rules.ShouldIgnore(rel)) return;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return;
    auto ext = extensions.find(AsciiLower(std::string_view(name).substr(dot + 1)));
    if (ext == extensions.end()) return;
    if (max_size > 0 && st.st_size > max_size) return;
    if (max_lines > 0) {
      auto lines = quickLineCount(abs, static_cast<int64_t>(max_lines) + 1);
      if (!lines || *lines > max_lines) return;
    }
    out.push_back({rel, ext->second});
  }
};

}  // namespace

base::Result<int64_t> quickLineCount(const std::string& path, int64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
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

base::Result<std::vector<WalkFile>> WalkFiles(const std::string& root, const IgnoreRules& rules,
                                              int64_t max_size, int max_lines) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0)
    return base::Fail(base::Error::FromErrno(errno, "lstat", root));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error::FromErrno(ENOTDIR, "walk", root));
  Walker w{rules, max_size, max_lines, SupportedExtensions(), {}};
  w.Dir(root, "");
  return std::move(w.out);
}

}  // namespace vorlan::tools::duplicate::dupengine
