#include "skills/fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/gostr.h"

namespace vorlan::skills::internal {

EntryKind Kind(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return EntryKind::kMissing;
  if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

base::Result<std::vector<std::string>> ListNames(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return base::Fail(base::Error::FromErrno(errno, "open", dir));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return base::Fail(base::Error::FromErrno(errno, "readdirent", dir));
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> Resolve(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

std::optional<std::string> WorkingFolder() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string Absolute(const std::string& path) {
  if (base::PathIsAbs(path)) return base::PathClean(path);
  auto cwd = WorkingFolder();
  if (!cwd) return base::PathClean(path);
  return base::PathJoin({*cwd, path});
}

std::optional<std::string> Relative(const std::string& base, const std::string& target) {
  std::string b = base::PathClean(base), t = base::PathClean(target);
  if (base::PathIsAbs(b) != base::PathIsAbs(t)) return std::nullopt;
  if (b == t) return ".";
  auto parts = [](const std::string& p) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= p.size()) {
      size_t slash = p.find('/', start);
      if (slash == std::string::npos) slash = p.size();
      if (slash > start) out.push_back(p.substr(start, slash - start));
      start = slash + 1;
    }
    return out;
  };
  std::vector<std::string> bp = b == "." ? std::vector<std::string>{} : parts(b);
  std::vector<std::string> tp = t == "." ? std::vector<std::string>{} : parts(t);
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  // Going up out of a relative base through ".." cannot be written.
  for (size_t i = common; i < bp.size(); ++i) {
    if (bp[i] == "..") return std::nullopt;
  }
  std::string out;
  for (size_t i = common; i < bp.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < tp.size(); ++i) {
    if (!out.empty()) out += '/';
    out += tp[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace vorlan::skills::internal
