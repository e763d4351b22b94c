// directory_tree: an indented outline of a folder, four levels deep, with
// version-control and ignored folders collapsed to a count of their entries
// and ignored files left out.
#include <sys/stat.h>

#include <mutex>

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

// One line of the outline: a path relative to the start folder, and how to
// show it.
struct TreeLine {
  std::string rel;
  bool folder = false;
  bool collapsed = false;
};

// The workspace walk: the file tools' one walk and its rules, from the
// workspace root's point of view.
Result<std::vector<TreeLine>> WalkWorkspace(const std::string& start, const std::string& root) {
  ignorer::WalkOptions o;
  o.root = start;
  o.top = root;
  o.max_depth = kMaxTreeDepth + 1;
  o.visit_left_out_folders = true;
  std::mutex mu;
  std::vector<TreeLine> lines;  // guarded by mu
  class Collect final : public ignorer::Visitor {
   public:
    Collect(std::mutex& mu, std::vector<TreeLine>& out) : mu_(mu), out_(out) {}
    ~Collect() override {
      std::lock_guard lock(mu_);
      out_.insert(out_.end(), mine_.begin(), mine_.end());
    }
    ignorer::Next Visit(const ignorer::Entry& e) override {
      const bool folder = e.kind == ignorer::Kind::kFolder;
      const bool vcs = folder && IsVcsFolder(std::string(e.name));
      const bool collapsed = vcs || e.left_out != ignorer::LeftOut::kNo;
      mine_.push_back({std::string(e.rel), folder, collapsed});
      if (folder && !collapsed && std::count(e.rel.begin(), e.rel.end(), '/') < kMaxTreeDepth) {
        // The walk never yields .git; the outline shows it collapsed.
        struct stat st;
        if (::fstatat(e.dirfd, (std::string(e.name) + "/.git").c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
                0 &&
            S_ISDIR(st.st_mode)) {
          mine_.push_back({std::string(e.rel) + "/.git", true, true});
        }
      }
      return collapsed ? ignorer::Next::kSkip : ignorer::Next::kContinue;
    }

   private:
    std::mutex& mu_;
    std::vector<TreeLine>& out_;
    std::vector<TreeLine> mine_;
  };
  auto walked = ignorer::Walk(o, [&] { return std::make_unique<Collect>(mu, lines); });
  if (!walked) return base::Fail(walked.error());
  struct stat st;
  if (::stat((start + "/.git").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    lines.push_back({".git", true, true});
  std::sort(lines.begin(), lines.end(), [](const TreeLine& x, const TreeLine& y) {
    return ignorer::DepthFirstLess(x.rel, y.rel);
  });
  return lines;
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

  if (agentfs::IsOS(fs_.get()) && !external) {
    auto rootAbs = agentfs::Abs(*fs_, root_);
    auto lines = WalkWorkspace(*start, rootAbs ? *rootAbs : root_);
    if (!lines) {
      return base::Fail(base::Error::Wrapped("failed to walk directory: " + lines.error().Message(),
                                             lines.error()));
    }
    for (const TreeLine& l : *lines) {
      size_t slash = l.rel.rfind('/');
      line(base::PathJoin({*start, l.rel}), l.rel,
           slash == std::string::npos ? l.rel : l.rel.substr(slash + 1), l.folder, l.collapsed);
    }
    return Json{{"path", a.start_dir}, {"tree", tree}};
  }

  // Outside the workspace, or on a virtual one: no ignore rules.
  agentfs::WalkDirFunc visit = [&](const std::string& path, const base::DirEntry* e,
                                   const base::Error* err) -> Result<void> {
    if (err != nullptr || e == nullptr) return base::Ok();
    if (path != *start && !path.starts_with(*start == "/" ? "/" : *start + "/")) {
      return base::Ok();
    }
    std::string rel = RelativeTo(*start, path);
    if (rel == ".") return base::Ok();
    int depth = static_cast<int>(std::count(rel.begin(), rel.end(), '/'));
    if (depth > kMaxTreeDepth) return base::Fail(agentfs::kSkipDir);
    const bool vcs = e->IsDir() && IsVcsFolder(e->name);
    line(path, rel, e->name, e->IsDir(), vcs);
    return vcs ? base::Fail(agentfs::kSkipDir) : base::Ok();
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
