// Mode "vfs": the folder tree copied into memory.
//
// Lexical depth-first walk without following links; folders 0755, files
// with their own nine permission bits. A link is read through when its
// target lies inside the folder and left out (logged) when it lies outside,
// so a link to ~/.aws/credentials never lands in the copy. Sockets, pipes
// and devices are left out too: reading them could block or has no content.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "llog/llog.h"
#include "workspace/workspace.h"

namespace vorlan::workspace {
namespace {

base::Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
  if (d == nullptr) return base::Fail(base::Error::FromErrno(errno, "open", dir));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::Error::FromErrno(err, "readdirent", dir));
  std::sort(names.begin(), names.end());
  return names;
}

bool insideRoot(const std::string& root, const std::string& path) {
  return path == root || (path.starts_with(root) && (root == "/" || path[root.size()] == '/'));
}

struct TreeCopier {
  std::string root;      // as given, absolute
  std::string realRoot;  // links resolved
  const std::vector<std::string>& excludes;
  base::FileSystem& mem;

  base::Result<void> copyFile(const std::string& abs, const std::string& rel, uint32_t perm) {
    auto content = base::ReadRegularFileOrErrno(abs);
    if (!content) {
      return base::Fail(base::Error::FromErrno(content.error(), "read", abs));
    }
    const std::string target = "/" + rel;
    if (auto w = base::WriteFile(mem, target, *content, perm); !w) return w;
    return mem.Chmod(target, perm);
  }

  base::Result<void> walk(const std::string& dir, const std::string& relDir) {
    auto names = sortedNames(dir);
    if (!names) return base::Fail(names.error());
    for (const std::string& name : *names) {
      const std::string abs = dir + "/" + name;
      const std::string rel = relDir.empty() ? name : relDir + "/" + name;
      if (isExcluded(rel, excludes)) continue;
      struct stat st {};
      if (::lstat(abs.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "lstat", abs));
      if (S_ISDIR(st.st_mode)) {
        if (auto r = mem.MkdirAll("/" + rel, 0755); !r) return r;
        if (auto r = mem.Chmod("/" + rel, 0755); !r) return r;
        if (auto r = walk(abs, rel); !r) return r;
      } else if (S_ISREG(st.st_mode)) {
        if (auto r = copyFile(abs, rel, st.st_mode & 0777); !r) return r;
      } else if (S_ISLNK(st.st_mode)) {
        // Where the link leads, following a dangling one to where it points.
        auto target = agentfs::RealLocation(abs);
        if (!target || !insideRoot(realRoot, *target)) {
          llog::Info(fmt::format("vfs copy: skipping {}: link points outside the workspace", rel));
          continue;
        }
        if (auto r = copyFile(abs, rel, st.st_mode & 0777); !r) return r;
      } else {
        llog::Info(fmt::format("vfs copy: skipping {}: not a regular file", rel));
      }
    }
    return base::Ok();
  }
};

}  // namespace

std::vector<std::string> normalizeExcludes(const std::vector<std::string>& excludes) {
  std::vector<std::string> out;
  auto add = [&](std::string_view e) {
    std::string t = base::TrimSpace(e);
    if (t.empty()) return;
    std::string clean = base::PathClean(t);
    if (clean == ".") return;
    out.push_back(clean);
  };
  add(".git");
  for (const auto& e : excludes) add(e);
  return out;
}

bool isExcluded(std::string_view rel, const std::vector<std::string>& excludes) {
  for (const auto& e : excludes) {
    if (rel == e || (rel.size() > e.size() && rel.starts_with(e) && rel[e.size()] == '/')) return true;
  }
  return false;
}

base::Result<void> copyTree(const std::string& root, const std::vector<std::string>& excludes,
                            base::FileSystem& mem) {
  auto real = agentfs::RealLocation(base::PathClean(root));
  TreeCopier copier{root, real.value_or(base::PathClean(root)), excludes, mem};
  return copier.walk(root == "/" ? "" : root, "");
}

}  // namespace vorlan::workspace
