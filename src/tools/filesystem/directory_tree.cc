// directory_tree: an indented outline of a folder, four levels deep, with
// version-control and ignored folders collapsed to a count of their entries
// and ignored files left out.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "ignorer/ignorer.h"
#include "pathpolicy/pathpolicy.h"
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

// One line of the outline: a path relative to the start folder, and how to
// show it.
struct TreeLine {
  std::string rel;
  bool folder = false;
  bool collapsed = false;
};

struct Outline {
  std::vector<TreeLine> lines;  // in depth-first order
  size_t tracked_left_out = 0;
};

// Whether a folder holds a .git folder (the walk never yields one; the
// outline shows it collapsed). at is the folder's path through fs, or
// without fs its name in the open folder dirfd.
bool HoldsGitFolder(base::FileSystem* fs, int dirfd, std::string_view at) {
  if (fs != nullptr) {
    auto info = fs->Lstat(base::PathJoin({std::string(at), ".git"}));
    return info && info->IsDir();
  }
  struct stat st;
  const std::string git = std::string(at) + "/.git";
  return ::fstatat(dirfd, git.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The file tools' one walk, four levels of the start folder: with the
// workspace's rules from its root's point of view inside the workspace;
// through fs with no rules outside it or on a virtual workspace.
Result<Outline> WalkOutline(ignorer::WalkOptions o) {
  o.max_depth = kMaxTreeDepth + 1;
  o.visit_left_out_folders = true;
  auto walked =
      ignorer::Gather<TreeLine>(o, [fs = o.fs](const ignorer::Entry& e, std::vector<TreeLine>& out) {
        const bool folder = e.kind == ignorer::Kind::kFolder;
        const bool vcs = folder && IsVcsFolder(std::string(e.name));
        const bool collapsed = vcs || e.left_out != ignorer::LeftOut::kNo;
        out.push_back({std::string(e.rel), folder, collapsed});
        if (folder && !collapsed && std::count(e.rel.begin(), e.rel.end(), '/') < kMaxTreeDepth &&
            HoldsGitFolder(fs, e.dirfd, fs != nullptr ? e.path : e.name)) {
          out.push_back({std::string(e.rel) + "/.git", true, true});
        }
        return collapsed ? ignorer::Next::kSkip : ignorer::Next::kContinue;
      });
  if (!walked) return base::Fail(walked.error());
  std::vector<TreeLine> lines = std::move(walked->items);
  if (HoldsGitFolder(o.fs, AT_FDCWD, o.root)) lines.push_back({".git", true, true});
  std::sort(lines.begin(), lines.end(), [](const TreeLine& x, const TreeLine& y) {
    return ignorer::DepthFirstLess(x.rel, y.rel);
  });
  return Outline{std::move(lines), walked->stats.tracked_left_out};
}

}  // namespace

Result<Json> Tool::execDirectoryTree(const Json& args) {
  DirectoryTreeArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  auto start = resolve(a.start_dir);
  if (!start) return base::Fail(start.error());
  const bool external = pathpolicy::IsExternalPath(*fs_, root_, *start);
  base::FileSystem& fs = accessFs(*start);
  auto info = fs.Stat(*start);
  if (!info) {
    if (info.error().Is(base::kNotExist)) return base::Fail("directory not found: {}", a.start_dir);
    return base::Fail(
        base::Error::Wrapped("failed to stat directory: " + info.error().Message(), info.error()));
  }
  if (!info->IsDir()) return base::Fail("not a directory: {}", a.start_dir);

  std::string tree;
  auto line = [&](const std::string& path, const std::string& rel, const std::string& name,
                  bool folder, bool collapsed) {
    int depth = static_cast<int>(std::count(rel.begin(), rel.end(), '/'));
    std::string indent(static_cast<size_t>(depth) * 2, ' ');
    if (!folder) {
      tree += indent + name + "\n";
    } else if (!collapsed) {
      tree += indent + name + "/\n";
    } else {
      auto entries = fs.ReadDir(path);
      tree += fmt::format("{}{}/\n{}  {} items...\n", indent, name, indent,
                          entries ? entries->size() : 0);
    }
  };
  tree += a.start_dir + "\n";

  ignorer::WalkOptions o;
  o.root = *start;
  if (agentfs::IsOS(fs_.get()) && !external) {
    auto rootAbs = agentfs::Abs(*fs_, root_);
    o.top = rootAbs ? *rootAbs : root_;
  } else {
    // Outside the workspace, or on a virtual one: no ignore rules.
    o.fs = &fs;
    o.gitignore = false;
    o.vorlanignore = false;
  }
  auto outline = WalkOutline(std::move(o));
  if (!outline) {
    return base::Fail(base::Error::Wrapped("failed to walk directory: " + outline.error().Message(),
                                           outline.error()));
  }
  for (const TreeLine& l : outline->lines) {
    size_t slash = l.rel.rfind('/');
    line(base::PathJoin({*start, l.rel}), l.rel,
         slash == std::string::npos ? l.rel : l.rel.substr(slash + 1), l.folder, l.collapsed);
  }
  Json out{{"path", a.start_dir}, {"tree", tree}};
  if (outline->tracked_left_out > 0) {
    out["note"] = TrackedLeftOutNote(outline->tracked_left_out, "shown", ".vorlanignore");
  }
  return out;
}

}  // namespace vorlan::tools::filesystem
