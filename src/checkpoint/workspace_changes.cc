// The workspace as git sees it: the baseline a checkpoint is compared with,
// and the paths that changed since.
#include <sys/stat.h>

#include <cerrno>

#include "agentfs/agentfs.h"
#include "checkpoint/manager.h"
#include "checkpoint/worktree_snapshot.h"
#include "llog/llog.h"

namespace vorlan::checkpoint {
namespace {

// Paths per ls-tree run, well below the argument-length limit.
constexpr size_t kTreePathBatch = 512;

bool isBelow(std::string_view path, std::string_view folder) {
  return !folder.empty() && path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

base::Result<Manager::workspaceState> Manager::readWorkspaceState() const {
  workspaceState st;
  if (auto head = git({"rev-parse", "--verify", "-q", "HEAD"})) st.head = base::TrimSpace(*head);
  // Without optional locks status never takes the index lock to refresh
  // the index, so it cannot stand in the way of the user's git or of a
  // checkpoint.
  std::vector<std::string> args{"--no-optional-locks", "status", "--porcelain=v1", "-z", "--untracked-files=all",
                                "--no-renames", "--ignore-submodules=all"};
  if (!prefix.empty()) args.insert(args.end(), {"--", prefix});
  auto out = git(std::move(args));
  if (!out) return base::Fail(base::Error("git status", out.error()));

  std::vector<std::string> files;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    std::string_view rec = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (rec.size() < 4 || rec[2] != ' ') continue;  // "XY path"
    std::string path(rec.substr(3));
    if (path.ends_with("/")) continue;  // a repository nested in the work tree
    if (!engineHome.empty() && (path == engineHome || isBelow(path, engineHome))) continue;
    // A path the user staged is the user's work in progress: a checkpoint
    // commits it only when a tool recorded an edit of it, so the staged
    // version never turns into a revert of the checkpoint.
    if (rec[0] != ' ' && rec[0] != '?') {
      st.skipped.insert(path);
      continue;
    }
    struct stat sb {};
    if (::lstat((gitRoot + "/" + path).c_str(), &sb) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        st.dirty[path] = "";
      } else {
        st.skipped.insert(path);
      }
      continue;
    }
    if (!S_ISREG(sb.st_mode)) {
      st.skipped.insert(path);
      continue;
    }
    files.push_back(std::move(path));
  }
  WorkingTreeSnapshot hashes;
  if (auto r = HashWorkingTreeFiles(gitRoot, files, /*write=*/true, hashes); !r) return base::Fail(r.error());
  for (const auto& f : files) {
    auto it = hashes.find(f);
    if (it == hashes.end() || it->second.empty()) {
      st.skipped.insert(f);
    } else {
      st.dirty[f] = it->second;
    }
  }
  st.valid = true;
  return st;
}

base::Result<std::map<std::string, Manager::treeVersion>> Manager::versionsIn(
    const std::string& commit, const std::vector<std::string>& paths) const {
  std::map<std::string, treeVersion> out;
  if (commit.empty()) return out;
  for (size_t at = 0; at < paths.size(); at += kTreePathBatch) {
    std::vector<std::string> args{"ls-tree", "-z", "--full-tree", commit, "--"};
    const size_t stop = std::min(paths.size(), at + kTreePathBatch);
    args.insert(args.end(), paths.begin() + static_cast<std::ptrdiff_t>(at),
                paths.begin() + static_cast<std::ptrdiff_t>(stop));
    auto listed = git(std::move(args));
    if (!listed) return base::Fail(base::Error("git ls-tree", listed.error()));
    std::string_view rest = *listed;
    while (!rest.empty()) {
      const size_t end = rest.find('\0');
      std::string_view rec = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const size_t tab = rec.find('\t');
      if (tab == std::string_view::npos) continue;
      std::string_view meta = rec.substr(0, tab);  // "<mode> <type> <object>"
      const size_t s1 = meta.find(' '), s2 = meta.rfind(' ');
      if (s1 == std::string_view::npos || s2 == s1 || meta.substr(s1 + 1, s2 - s1 - 1) != "blob") continue;
      const std::string_view mode = meta.substr(0, s1);
      if (mode != "100644" && mode != "100755") continue;
      out[std::string(rec.substr(tab + 1))] = treeVersion{true, std::string(mode), std::string(meta.substr(s2 + 1))};
    }
  }
  return out;
}

base::Result<std::map<std::string, Manager::workspaceChange>> Manager::changedSinceBaseline(
    const workspaceState& now) const {
  std::map<std::string, workspaceChange> out;
  if (!baseline.valid || !now.valid) return out;
  std::set<std::string> paths;
  for (const auto& [p, blob] : baseline.dirty) paths.insert(p);
  for (const auto& [p, blob] : now.dirty) paths.insert(p);
  std::vector<std::string> atBaseHead, atNowHead;
  for (const auto& p : paths) {
    if (baseline.skipped.contains(p) || now.skipped.contains(p)) continue;
    if (!baseline.dirty.contains(p)) atBaseHead.push_back(p);
    if (!now.dirty.contains(p)) atNowHead.push_back(p);
  }
  auto baseTree = versionsIn(baseline.head, atBaseHead);
  if (!baseTree) return base::Fail(baseTree.error());
  auto nowTree = versionsIn(now.head, atNowHead);
  if (!nowTree) return base::Fail(nowTree.error());
  auto version = [](const workspaceState& st, const std::map<std::string, treeVersion>& tree,
                    const std::string& p) -> std::string {
    if (auto it = st.dirty.find(p); it != st.dirty.end()) return it->second;
    auto it = tree.find(p);
    return it == tree.end() ? "" : it->second.blob;
  };
  for (const auto& p : paths) {
    if (baseline.skipped.contains(p) || now.skipped.contains(p)) continue;
    workspaceChange c{version(baseline, *baseTree, p), version(now, *nowTree, p)};
    if (c.before != c.after) out.emplace(p, std::move(c));
  }
  return out;
}

std::map<std::string, std::string> Manager::baselineVersions(const std::vector<std::string>& paths) const {
  std::map<std::string, std::string> out;
  if (!baseline.valid) return out;
  std::vector<std::string> inTree;
  for (const auto& p : paths) {
    if (baseline.skipped.contains(p)) continue;
    if (auto it = baseline.dirty.find(p); it != baseline.dirty.end()) {
      out[p] = it->second;
    } else {
      inTree.push_back(p);
    }
  }
  auto tree = versionsIn(baseline.head, inTree);
  if (!tree) return out;
  for (const auto& p : inTree) {
    // Not listed by status: the file was as HEAD has it, or absent from
    // both, or ignored (then git cannot tell, and the recorder is trusted).
    if (auto it = tree->find(p); it != tree->end()) out[p] = it->second.blob;
  }
  return out;
}

void Manager::takeBaseline() {
  if (engineHome.empty()) {
    if (auto rel = absoluteToGitPath(agentfs::VorlanHome())) engineHome = *rel;
  }
  auto st = readWorkspaceState();
  if (!st) {
    llog::Info("checkpoint: cannot read the workspace, checkpoints hold the recorded changes only:", st.error());
    baseline = {};
    return;
  }
  baseline = std::move(*st);
}

void Manager::BeginRun() {
  std::lock_guard lock(mu);
  if (inWorkTree) takeBaseline();
}

void Adapter::BeginRun() { manager->BeginRun(); }

}  // namespace vorlan::checkpoint
