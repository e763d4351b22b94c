// directory_tree: an indented outline of a folder, four levels deep, with
// version-control and ignored folders collapsed to a count of their entries.
#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "ignorer/ignorer.h"
#include "tools/args.h"
#include "tools/filesystem/filesystem.h"

namespace vorlan::tools::filesystem {
namespace {

struct DirectoryTreeArgs {
  std::string start_dir;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("start_dir", &DirectoryTreeArgs::start_dir));
};

constexpr int kMaxTreeDepth = 3;  // slashes in the relative path

bool IsVcsFolder(const std::string& name) {
  return name == ".git" || name == ".hg" || name == ".svn";
}

std::string RelativeTo(const std::string& start, const std::string& path) {
  if (path == start) return ".";
  if (start == "/") return path.substr(1);
  return path.substr(start.size() + 1);
}

// The disk walk used outside the workspace: a folder that cannot be listed
// keeps its own line and loses its contents; the walk goes on.
Result<void> WalkDisk(base::FileSystem& disk, const std::string& path, const base::DirEntry& e,
                      const agentfs::WalkDirFunc& visit) {
  auto r = visit(path, &e, nullptr);
  if (!r) return r.error().Is(agentfs::kSkipDir) ? base::Ok() : r;
  if (!e.IsDir()) return base::Ok();
  auto children = disk.ReadDir(path);
  if (!children) return base::Ok();
  for (const auto& c : *children) {
    if (auto w = WalkDisk(disk, base::PathJoin({path, c.name}), c, visit); !w) return w;
  }
  return base::Ok();
}

}  // namespace

Result<Json> Tool::execDirectoryTree(const Json& args) {
  DirectoryTreeArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  auto start = resolve(a.start_dir);
  if (!start) return base::Fail(start.error());
  const bool external = IsExternalPath(*fs_, root_, *start);
  base::FileSystem& fs = accessFs(*start);
  auto info = fs.Stat(*start);
  if (!info) {
    if (info.error().Is(base::kNotExist)) return base::Fail("directory not found: {}", a.start_dir);
    return base::Fail(
        base::Error::Wrapped("failed to stat directory: " + info.error().Message(), info.error()));
  }
  if (!info->IsDir()) return base::Fail("not a directory: {}", a.start_dir);

  std::shared_ptr<ignorer::Ignorer> ignore;
  if (agentfs::IsOS(fs_.get()) && !external) {
    auto rootAbs = agentfs::Abs(*fs_, root_);
    ignorer::Options opts;
    opts.IncludeGitignore = true;
    opts.IncludeVorlanignore = true;
    if (rootAbs) {
      if (auto made = ignorer::New(*rootAbs, std::move(opts))) ignore = *made;
    }
  }

  std::string tree;
  auto collapse = [&](const std::string& path, const std::string& indent, const std::string& name) {
    auto entries = fs.ReadDir(path);
    tree += fmt::format("{}{}/\n{}  {} items...\n", indent, name, indent,
                        entries ? entries->size() : 0);
  };
  agentfs::WalkDirFunc visit = [&](const std::string& path, const base::DirEntry* e,
                                   const base::Error* err) -> Result<void> {
    if (err != nullptr || e == nullptr) return base::Ok();
    if (path != *start && !path.starts_with(*start == "/" ? "/" : *start + "/")) {
      return base::Ok();
    }
    std::string rel = RelativeTo(*start, path);
    if (rel == ".") {
      tree += a.start_dir + "\n";
      return base::Ok();
    }
    int depth = static_cast<int>(std::count(rel.begin(), rel.end(), '/'));
    if (depth > kMaxTreeDepth) return base::Fail(agentfs::kSkipDir);
    std::string indent(static_cast<size_t>(depth) * 2, ' ');
    if (e->IsDir()) {
      if (IsVcsFolder(e->name) || (ignore && ignore->ShouldIgnore(path, true))) {
        collapse(path, indent, e->name);
        return base::Fail(agentfs::kSkipDir);
      }
      tree += indent + e->name + "/\n";
      return base::Ok();
    }
    tree += indent + e->name + "\n";
    return base::Ok();
  };
  Result<void> walked;
  if (external) {
    walked = WalkDisk(fs, *start, base::DirEntry{info->name, *info}, visit);
  } else {
    walked = agentfs::WalkDir(fs, *start, visit);
  }
  if (!walked) {
    return base::Fail(base::Error::Wrapped("failed to walk directory: " + walked.error().Message(),
                                           walked.error()));
  }
  return Json{{"path", a.start_dir}, {"tree", tree}};
}

}  // namespace vorlan::tools::filesystem
