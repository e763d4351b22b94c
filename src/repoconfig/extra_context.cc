// Reading the extra-context file a configuration names, bounded to the
// repository that named it.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "repoconfig/repoconfig.h"

namespace vorlan::repoconfig {
namespace {

using base::PathDir;
using base::PathJoin;

// Compares whole path segments: with the bound "/ws", "/ws/docs" is inside but "/ws2" is not. The
// root is handled apart because it already ends in the slash that the general test looks for.
bool Within(const std::string& bound, const std::string& path) {
  if (bound == "/") return base::PathIsAbs(path);
  return path == bound ||
         (path.size() > bound.size() && path.starts_with(bound) && path[bound.size()] == '/');
}

// The nearest folder at or above dir whose .git entry (not followed when a
// link) is a directory or a regular file.
template <typename IsGitEntry>
std::optional<std::string> WorkTreeOf(std::string dir, IsGitEntry is_git) {
  for (;;) {
    if (is_git(PathJoin({dir, ".git"}))) return dir;
    std::string parent = PathDir(dir);
    // The parent of "/" is "/" itself, which ends the climb with no work tree found.
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

// A missing file gives empty content with the path and no error; other failures are passed on in
// Err.
ExtraContextFile ReadResult(Result<std::string> text, const std::string& path) {
  if (text) return {std::move(*text), path, std::nullopt};
  if (text.error().Is(base::kNotExist)) return {"", path, std::nullopt};
  return {"", path, text.error()};
}

// Resolves links in both the source folder and the file before comparing them, so a link inside
// the repository that points out of it is refused. A refusal looks the same as a missing file: the
// path is set and there is no error.
ExtraContextFile ReadOnDisk(FileSystem& fs, const std::string& source, const std::string& path) {
  const ExtraContextFile refused{"", path, std::nullopt};
  char buf[PATH_MAX];
  auto src_disk = fs.RealPath(source);
  if (!src_disk || ::realpath(src_disk->c_str(), buf) == nullptr) return refused;
  std::string src_real = buf;
  std::string bound =
      WorkTreeOf(src_real, [](const std::string& p) {
        struct stat st;
        return ::lstat(p.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
      }).value_or(src_real);

  auto file_disk = fs.RealPath(path);
  if (!file_disk) return refused;
  if (::realpath(file_disk->c_str(), buf) == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return refused;  // missing
    return {"", path, Error::FromErrno(errno, "open", path)};
  }
  std::string file_real = buf;
  if (!Within(bound, file_real)) return refused;
  // Read what was checked, not the path again: a link swapped in between
  // cannot redirect the read.
  auto disk = base::NewOsFs();
  return ReadResult(base::ReadFile(*disk, file_real), path);
}

// The same check for file systems other than the disk, on the absolute paths that agentfs::Abs
// gives.
ExtraContextFile ReadVirtual(FileSystem& fs, const std::string& source, const std::string& path) {
  auto src = agentfs::Abs(fs, source);
  auto file = agentfs::Abs(fs, path);
  if (!src || !file) return {"", path, std::nullopt};
  std::string bound = WorkTreeOf(*src, [&fs](const std::string& p) {
                        auto st = fs.Lstat(p);
                        return st && (st->IsDir() || st->IsRegular());
                      }).value_or(*src);
  if (!Within(bound, *file)) return {"", path, std::nullopt};
  return ReadResult(base::ReadFile(fs, path), path);
}

}  // namespace

// Picks the path to read and the folder that bounds it. The legacy key counts only when the newer
// one is blank after trimming, and the source must switch together with the path, or the file
// would be checked against the wrong folder.
ExtraContextFile ExtraContextWithFS(FileSystem& fs, const Config* cfg) {
  if (cfg == nullptr || !cfg->Properties) return {};
  const AgentConfig& agent = cfg->Properties->Agent;
  std::string path = base::TrimSpace(agent.ExtraContext);
  std::string source = agent.ExtraContextSource;
  if (path.empty()) {
    path = base::TrimSpace(agent.ExtraContextLegacy);
    source = agent.ExtraContextLegacySource;
  }
  if (path.empty()) return {};
  // A relative path is joined to Root, not to the source folder; source only sets the bound.
  if (!path.starts_with('/')) path = PathJoin({cfg->Root, path});
  if (source.empty()) source = cfg->Root;
  if (agentfs::IsOS(&fs)) return ReadOnDisk(fs, source, path);
  return ReadVirtual(fs, source, path);
}

ExtraContextFile ExtraContext(const Config* cfg) {
  // Created on the first call and shared by later ones.
  static const base::FileSystemPtr disk = agentfs::NewOSWithRoot("/");
  return ExtraContextWithFS(*disk, cfg);
}

}  // namespace vorlan::repoconfig
