// Undo and redo of one checkpoint, the run gate, and the checks that keep
// both from destroying work the Manager does not know about.
//
// Undo first plans every path (the file's state on disk, its versions in
// HEAD, the checkpoint, the checkpoint's parent, and the pre-image kept for
// a file that was untracked before the checkpoint) and refuses the whole
// undo when one path holds none of them; only then does it write or delete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "checkpoint/git.h"
#include "checkpoint/internal.h"
#include "checkpoint/manager.h"
#include "llog/llog.h"

namespace vorlan::checkpoint {


namespace {

bool isIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool validID(std::string_view id) {
  return id.size() == 12 && std::all_of(id.begin(), id.end(), isIDChar);
}

// ^[0-9]+_[A-Za-z0-9_-]{12}\.patch$
bool validPatchFile(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  if (i == 0 || i >= name.size() || name[i] != '_') return false;
  std::string_view rest = name.substr(i + 1);
  return rest.size() == 12 + 6 && validID(rest.substr(0, 12)) && rest.substr(12) == ".patch";
}

bool validHash(std::string_view h) {
  return (h.size() == 40 || h.size() == 64) &&
         std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

base::Error invalidEntry(std::string_view what) {
  return base::Error(fmt::format("invalid checkpoint entry {}", what));
}

// A file on disk: absent, a regular file with its content and mode, a
// symbolic link with its target as content, or something else (a folder),
// which no undo touches.
struct DiskFile {
  enum Kind { kAbsent, kRegular, kLink, kOther } kind = kAbsent;
  std::string content;
  mode_t mode = 0;
};

base::Result<DiskFile> readDisk(const std::string& path) {
  DiskFile f;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return f;
    return base::Fail(base::Error::FromErrno(errno, "lstat", path));
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "readlink", path));
    target.resize(static_cast<size_t>(n));
    f.kind = DiskFile::kLink;
    f.content = std::move(target);
    return f;
  }
  if (!S_ISREG(st.st_mode)) {
    f.kind = DiskFile::kOther;
    return f;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::stringstream ss;
  ss << in.rdbuf();
  f.kind = DiskFile::kRegular;
  f.content = ss.str();
  f.mode = st.st_mode & 07777;
  return f;
}

base::Result<std::optional<std::string>> readOptional(const std::string& path) {
  auto f = readDisk(path);
  if (!f) return base::Fail(f.error());
  if (f->kind != DiskFile::kRegular) return std::optional<std::string>();
  return std::optional<std::string>(std::move(f->content));
}

// A path for "git apply --exclude": the glob characters matched literally.
std::string escapeGlob(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool isLinkMode(const std::string& gitMode) { return gitMode == "120000"; }

// The process's umask, which a read cannot learn without changing it but
// /proc shows; git's own default when /proc does not.
mode_t currentUmask() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Umask:")) continue;
    try {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
    } catch (const std::exception&) {
      break;
    }
  }
  return 022;
}

// The permission bits git's checkout gives a new file of git mode.
mode_t checkoutMode(const std::string& gitMode, mode_t umask) { return (gitMode == "100755" ? 0777 : 0666) & ~umask; }

// bits with the executable bits git's mode asks for: set where the file
// can be read, as chmod +x would, or cleared.
mode_t withExecBits(mode_t bits, const std::string& gitMode) {
  bits &= 07777;
  return gitMode == "100755" ? bits | ((bits & 0444) >> 2) : bits & ~static_cast<mode_t>(0111);
}

bool listed(const std::vector<std::string>& list, const std::string& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

// Writes content with exactly mode, creating the folder; a link of git
// mode 120000 is made pointing at content instead. Either replaces what
// the path held in one rename.
base::Result<void> restoreFile(const std::string& gitPath, const std::string& path,
                               const std::string& content, mode_t mode, bool link = false) {
  if (auto r = base::MkdirAll(base::PathDir(path), 0755); !r)
    return base::Fail(base::Error::Wrapped(fmt::format("create dir for {}: {}", gitPath, r.error()), r.error()));
  base::Result<void> w = base::Ok();
  if (link) {
    const std::string tmp = fmt::format("{}.vorlan-link-{}", path, ::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(content.c_str(), tmp.c_str()) != 0) {
      w = base::Fail(base::Error::FromErrno(errno, "symlink", path));
    } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
      w = base::Fail(base::Error::FromErrno(errno, "rename", path));
      ::unlink(tmp.c_str());
    }
  } else {
    // A link in the way is replaced, not written through.
    if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
    w = base::WriteFileAtomic(path, content, mode);
    if (w && ::chmod(path.c_str(), mode) != 0) w = base::Fail(base::Error::FromErrno(errno, "chmod", path));
  }
  if (!w)
    return base::Fail(base::Error::Wrapped(fmt::format("write file {}: {}", gitPath, w.error()), w.error()));
  return base::Ok();
}

// The folder at path (gitPath from the top) holds nothing but files and
// links of own, and folders of them.
bool folderOfOwnFiles(const std::string& path, const std::string& gitPath, const std::set<std::string>& own) {
  namespace fs = std::filesystem;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, ec), end; it != end; it.increment(ec)) {
    if (ec) return false;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_directory(status)) continue;
    if (!own.contains(gitPath + "/" + it->path().lexically_relative(path).string())) return false;
  }
  return !ec;
}

// Removes folder and its parents below top while they are empty, as git
// does when a checkout deletes the last file of a folder.
void removeEmptyFolders(const std::string& top, std::string folder) {
  while (folder.size() > top.size() && folder.starts_with(top) && folder[top.size()] == '/') {
    if (::rmdir(folder.c_str()) != 0) return;
    folder = base::PathDir(folder);
  }
}

}  // namespace

void Manager::SetRunGate(std::shared_ptr<RunGate> g) {
  std::lock_guard lock(gateMu);
  gate = std::move(g);
}

std::shared_ptr<RunGate> Manager::runGate() const {
  std::lock_guard lock(gateMu);
  return gate;
}

std::vector<Checkpoint> Manager::ListCheckpoints() const {
  std::lock_guard lock(mu);
  return history;
}

std::optional<size_t> Manager::findCheckpoint(const std::string& id) const {
  for (size_t i = 0; i < history.size(); ++i) {
    if (history[i].ID == id) return i;
  }
  return std::nullopt;
}

base::Result<void> Manager::validateEntry(const Checkpoint& cp) const {
  if (!validID(cp.ID)) return base::Fail(invalidEntry(cp.ID));
  if (!validPatchFile(cp.PatchFile)) return base::Fail(invalidEntry(cp.PatchFile));
  if (!validHash(cp.CommitHash)) return base::Fail(invalidEntry(cp.CommitHash));
  const std::string top = canonicalizeMaybeMissing(gitRoot);
  auto checkPath = [&](const std::string& p) -> base::Result<void> {
    auto clean = sanitizeGitRelativePath(p);
    if (!clean || *clean != p) return base::Fail(invalidEntry(p));
    // The folder the file lives in, links resolved, must be inside the work
    // tree: a folder replaced by a link must not lead a write elsewhere.
    const std::string parent = canonicalizeMaybeMissing(base::PathDir(gitRoot + "/" + p));
    if (parent != top && !(parent.starts_with(top) && (top == "/" || parent[top.size()] == '/')))
      return base::Fail(invalidEntry(p));
    return base::Ok();
  };
  for (const auto& p : cp.Files) {
    if (auto r = checkPath(p); !r) return r;
  }
  for (const auto* list : {&cp.UncommittedBefore, &cp.AbsentBefore, &cp.AbsentAfter}) {
    for (const auto& p : *list) {
      if (auto r = checkPath(p); !r) return r;
    }
  }
  for (const auto& [p, why] : cp.KeptOutside) {
    if (auto r = checkPath(p); !r) return r;
  }
  if (auto r = git({"cat-file", "-e", cp.CommitHash + "^{commit}"}); !r)
    return base::Fail(invalidEntry(cp.CommitHash));
  return base::Ok();
}

base::Result<Manager::treeVersion> Manager::versionIn(const std::string& commit,
                                                      const std::string& gitPath) const {
  auto out = git({"ls-tree", "-z", "--full-tree", commit, "--", gitPath});
  if (!out) return base::Fail(out.error());
  treeVersion v;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view rec = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t tab = rec.find('\t');
    if (tab == std::string_view::npos || rec.substr(tab + 1) != gitPath) continue;
    // "<mode> <type> <object>"
    std::string_view meta = rec.substr(0, tab);
    size_t s1 = meta.find(' '), s2 = meta.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) continue;
    if (meta.substr(s1 + 1, s2 - s1 - 1) != "blob") continue;  // a folder is no file version
    v.present = true;
    v.mode = meta.substr(0, s1);
    v.blob = meta.substr(s2 + 1);
  }
  return v;
}

base::Result<std::string> Manager::blobContent(const std::string& blob) const {
  return git({"cat-file", "blob", blob});
}

base::Result<std::string> Manager::hashContent(const std::string& content) const {
  auto out = git({"hash-object", "--stdin"}, {}, content);
  if (!out) return base::Fail(out.error());
  return base::TrimSpace(*out);
}

std::string Manager::preimagePath(const std::string& id, const std::string& gitPath) const {
  return CheckpointsDir() + "/preimages/" + id + "/" + gitPath;
}

std::string Manager::afterImagePath(const std::string& id, const std::string& gitPath) const {
  return CheckpointsDir() + "/afterimages/" + id + "/" + gitPath;
}

base::Result<void> Manager::storeAfterImages(const std::string& id,
                                             const std::map<std::string, std::optional<std::string>>& after) const {
  for (const auto& [path, content] : after) {
    if (!content) continue;
    const std::string target = afterImagePath(id, path);
    auto r = base::MkdirAll(base::PathDir(target), 0700);
    if (r) r = writeFile(target, *content, 0600);
    if (!r) return base::Fail(base::Error::Wrapped(fmt::format("{}: {}", path, r.error()), r.error()));
  }
  return base::Ok();
}

void Manager::storePreimages(const std::string& id, const std::vector<staged>& committed,
                             const std::vector<std::string>& untracked) const {
  for (const auto& path : untracked) {
    auto it = std::find_if(committed.begin(), committed.end(),
                           [&](const staged& c) { return c.gitPath == path && c.before; });
    if (it == committed.end()) continue;
    const std::string target = preimagePath(id, path);
    auto r = base::MkdirAll(base::PathDir(target), 0700);
    if (r) r = writeFile(target, *it->before, 0600);
    if (!r) llog::Info("checkpoint: keep the earlier content of", path, ":", r.error());
  }
}

base::Result<std::vector<std::string>> Manager::RevertToCheckpoint(const std::string& id) {
  gateHold hold(runGate());
  if (!hold.held()) return base::Fail(kUndoWhileRunning);
  std::lock_guard lock(mu);
  auto at = findCheckpoint(id);
  if (!at) return base::Fail("checkpoint not found: {}", id);
  const Checkpoint cp = history[*at];
  if (auto r = validateEntry(cp); !r) return base::Fail(r.error());

  auto parents = git({"rev-list", "--parents", "-n", "1", cp.CommitHash});
  if (!parents) return base::Fail(parents.error());
  const std::vector<std::string_view> words = base::Fields(*parents);
  const std::string parent = words.size() > 1 ? std::string(words[1]) : "";

  struct Planned {
    std::string gitPath, path;
    enum { kKeep, kWrite, kDelete } action = kKeep;
    std::string content;
    mode_t mode = 0644;
    bool link = false;
  };
  std::vector<Planned> plan;
  std::vector<std::string> leftAsTheyAre;
  std::set<std::string> seen;
  const std::set<std::string> seenFiles(cp.Files.begin(), cp.Files.end());
  const mode_t umask = currentUmask();
  for (const auto& gitPath : cp.Files) {
    if (!seen.insert(gitPath).second) continue;
    Planned p{gitPath, gitRoot + "/" + gitPath};
    auto disk = readDisk(p.path);
    if (!disk) return base::Fail(disk.error());
    auto inParent = parent.empty() ? base::Result<treeVersion>(treeVersion{}) : versionIn(parent, gitPath);
    if (!inParent) return base::Fail(inParent.error());
    auto inCheckpoint = versionIn(cp.CommitHash, gitPath);
    if (!inCheckpoint) return base::Fail(inCheckpoint.error());
    auto inHead = versionIn("HEAD", gitPath);
    if (!inHead) return base::Fail(inHead.error());
    const bool absentBefore = listed(cp.AbsentBefore, gitPath);
    // A change kept beside the commit: the checkpoint's version is the
    // new content kept for it, or the file's absence.
    const bool outside = cp.KeptOutside.contains(gitPath);
    const bool absentAfter = outside && listed(cp.AbsentAfter, gitPath);
    std::optional<std::string> afterImage;
    if (outside && !absentAfter) {
      auto kept = readOptional(afterImagePath(cp.ID, gitPath));
      if (!kept) return base::Fail(kept.error());
      afterImage = std::move(*kept);
    }
    std::optional<std::string> preimage;
    if (listed(cp.UncommittedBefore, gitPath) && !absentBefore) {
      auto pre = readOptional(preimagePath(cp.ID, gitPath));
      if (!pre) return base::Fail(pre.error());
      if (!*pre) {
        // Git has no earlier version of it and none was kept: whatever
        // went back would be wrong, so it stays as it is, and is named.
        leftAsTheyAre.push_back(gitPath);
        continue;
      }
      preimage = std::move(*pre);
    }

    // The file must hold a version this checkpoint knows of.
    bool known = false;
    std::string diskBlob;
    if (disk->kind == DiskFile::kAbsent) {
      known = !inHead->present || !inCheckpoint->present || !inParent->present || absentAfter;
    } else if (disk->kind == DiskFile::kOther) {
      // A folder where the checkpoint left files below it: known when each
      // file in it is one of the checkpoint's, which undo handles first.
      known = folderOfOwnFiles(p.path, gitPath, seenFiles);
    } else if (disk->kind == DiskFile::kRegular || disk->kind == DiskFile::kLink) {
      const bool link = disk->kind == DiskFile::kLink;
      auto h = hashContent(disk->content);
      if (!h) return base::Fail(h.error());
      diskBlob = *h;
      auto matches = [&](const std::string& blob) {
        for (const treeVersion* v : {&*inHead, &*inCheckpoint, &*inParent}) {
          if (v->present && v->blob == blob && isLinkMode(v->mode) == link) return true;
        }
        return false;
      };
      known = matches(diskBlob) || (!link && preimage && *preimage == disk->content) ||
              (!link && afterImage && *afterImage == disk->content);
      if (!known && !link) {
        // A file git converts on the way in (text or eol attributes, clean
        // filters) is compared as git would store it too.
        auto filtered = git({"hash-object", "--", gitPath});
        known = filtered && matches(base::TrimSpace(*filtered));
      }
    }
    if (!known) return base::Fail("cannot undo: {} has uncommitted changes", gitPath);

    // The permission bits: those the reading saw before the checkpoint;
    // else the file's own with the executable bits git's mode gives; else
    // those git's checkout would give.
    auto before = cp.ModesBefore.find(gitPath);
    if (absentBefore) {
      p.action = Planned::kDelete;  // the user had deleted it
    } else if (preimage) {
      p.action = Planned::kWrite;
      p.content = *preimage;
      p.mode = before != cp.ModesBefore.end()    ? static_cast<mode_t>(before->second & 07777)
               : disk->kind == DiskFile::kRegular ? (disk->mode & 07777)
                                                  : checkoutMode("100644", umask);
    } else if (inParent->present) {
      if (!fileVersion::kindOfGitMode(inParent->mode)) return base::Fail(invalidEntry(gitPath));
      auto content = blobContent(inParent->blob);
      if (!content) return base::Fail(content.error());
      p.action = Planned::kWrite;
      p.content = std::move(*content);
      p.link = isLinkMode(inParent->mode);
      // The bits the reading saw, when they agree with git's mode: a
      // chmod git does not record is given back too.
      const bool beforeFits = before != cp.ModesBefore.end() &&
                              ((before->second & S_IXUSR) != 0) == (inParent->mode == "100755");
      p.mode = beforeFits                         ? static_cast<mode_t>(before->second & 07777)
               : disk->kind == DiskFile::kRegular ? withExecBits(disk->mode, inParent->mode)
                                                  : checkoutMode(inParent->mode, umask);
    } else {
      p.action = Planned::kDelete;  // the checkpoint created it
    }
    if (p.action == Planned::kWrite && !p.link && disk->kind == DiskFile::kRegular && disk->content == p.content &&
        (disk->mode & 07777) == p.mode)
      p.action = Planned::kKeep;
    if (p.action == Planned::kWrite && p.link && disk->kind == DiskFile::kLink && disk->content == p.content)
      p.action = Planned::kKeep;
    if (p.action == Planned::kDelete && (disk->kind == DiskFile::kAbsent || disk->kind == DiskFile::kOther))
      p.action = Planned::kKeep;
    plan.push_back(std::move(p));
  }
  if (options.onChecked) options.onChecked();

  // Deletions first, so a folder the checkpoint filled is empty before a
  // file takes its place again (and a file is gone before a folder of
  // that name is made).
  for (const Planned& p : plan) {
    if (p.action != Planned::kDelete) continue;
    ::unlink(p.path.c_str());  // a failed deletion leaves the file; nothing is lost
    removeEmptyFolders(gitRoot, base::PathDir(p.path));
  }
  for (const Planned& p : plan) {
    if (p.action != Planned::kWrite) continue;
    if (struct stat st {}; ::lstat(p.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::rmdir(p.path.c_str());
    if (auto r = restoreFile(p.gitPath, p.path, p.content, p.mode, p.link); !r) return base::Fail(r.error());
  }
  history[*at].Reverted = true;
  if (auto saved = saveToDisk(); !saved) llog::Info("checkpoint: save manifest:", saved.error());
  // What undo or redo wrote is no change of the next run, nor of one going.
  if (inWorkTree) takeBaseline(&baseline);
  claimForOpenRuns(history[*at].Files);
  return leftAsTheyAre;
}

base::Result<void> Manager::ReapplyCheckpoint(const std::string& id) {
  gateHold hold(runGate());
  if (!hold.held()) return base::Fail(kRedoWhileRunning);
  std::lock_guard lock(mu);
  auto at = findCheckpoint(id);
  if (!at) return base::Fail("checkpoint not found: {}", id);
  const Checkpoint cp = history[*at];
  if (auto r = validateEntry(cp); !r) return r;
  const std::string patch = CheckpointsDir() + "/" + cp.PatchFile;
  if (struct stat st {}; ::stat(patch.c_str(), &st) != 0) {
    base::Error cause = base::Error::FromErrno(errno, "stat", patch);
    return base::Fail(base::Error::Wrapped(fmt::format("patch file not found: {}", cause), cause));
  }

  // Files whose version before the checkpoint its parent lacks stay out
  // of the patch: the checkpoint's version is written (or the file
  // deleted) only over what undo put back.
  struct Rewrite {
    std::string gitPath, content;
    mode_t mode;
    bool link;
    bool remove;
  };
  std::vector<Rewrite> rewrites;
  std::vector<std::string> excludes;
  std::set<std::string> files(cp.Files.begin(), cp.Files.end());
  const mode_t umask = currentUmask();
  for (const auto& gitPath : cp.UncommittedBefore) {
    if (!files.contains(gitPath)) continue;
    excludes.push_back("--exclude=" + escapeGlob(gitPath));
    auto version = versionIn(cp.CommitHash, gitPath);
    if (!version) return base::Fail(version.error());
    auto disk = readDisk(gitRoot + "/" + gitPath);
    if (!disk) return base::Fail(disk.error());
    auto pre = readOptional(preimagePath(cp.ID, gitPath));
    if (!pre) return base::Fail(pre.error());
    std::optional<std::string> content;
    const bool outside = cp.KeptOutside.contains(gitPath);
    if (outside) {
      // Kept beside the commit: its new content, or its absence.
      version->present = !listed(cp.AbsentAfter, gitPath);
      version->mode = "100644";
      if (version->present) {
        auto kept = readOptional(afterImagePath(cp.ID, gitPath));
        if (!kept) return base::Fail(kept.error());
        if (!*kept) return base::Fail("cannot redo: the new content of {} was not kept", gitPath);
        content = std::move(**kept);
        if (auto bits = cp.ModesAfter.find(gitPath); bits != cp.ModesAfter.end() && (bits->second & S_IXUSR))
          version->mode = "100755";
      }
    } else if (version->present) {
      auto blob = blobContent(version->blob);
      if (!blob) return base::Fail(blob.error());
      content = std::move(*blob);
    }
    const bool link = version->present && isLinkMode(version->mode);
    const bool asCheckpoint =
        content ? disk->kind == (link ? DiskFile::kLink : DiskFile::kRegular) && disk->content == *content &&
                      (link || ((disk->mode & S_IXUSR) != 0) == (version->mode == "100755"))
                : disk->kind == DiskFile::kAbsent;
    if (asCheckpoint) continue;  // undo left it so, or it is so again
    const bool asUndoLeftIt = listed(cp.AbsentBefore, gitPath)
                                  ? disk->kind == DiskFile::kAbsent
                                  : *pre && disk->kind == DiskFile::kRegular && **pre == disk->content;
    if (!asUndoLeftIt) return base::Fail("cannot redo: {} changed since the undo", gitPath);
    auto after = cp.ModesAfter.find(gitPath);
    const mode_t mode = after != cp.ModesAfter.end() ? static_cast<mode_t>(after->second & 07777)
                                                      : checkoutMode(version->mode, umask);
    rewrites.push_back({gitPath, content.value_or(""), mode, link, !content});
  }
  // A checkpoint kept aside because nothing of it changed the branch has
  // an empty patch, which git apply refuses.
  struct stat patchStat {};
  const bool applyPatch =
      excludes.size() < files.size() && ::stat(patch.c_str(), &patchStat) == 0 && patchStat.st_size > 0;
  auto apply = [&](bool check) -> base::Result<void> {
    std::vector<std::string> args{"apply"};
    if (check) args.push_back("--check");
    args.insert(args.end(), excludes.begin(), excludes.end());
    args.push_back(patch);
    auto out = RunGit(gitRoot, GitCommand{gitArgs(std::move(args)), std::nullopt, {}});
    if (!out) return base::Fail(base::Error::Wrapped(fmt::format("git apply failed: {}", out.error()), out.error()));
    return base::Ok();
  };
  if (applyPatch) {
    if (auto r = apply(true); !r) return r;
  }
  if (options.onChecked) options.onChecked();
  for (const auto& w : rewrites) {
    if (w.remove) {
      ::unlink((gitRoot + "/" + w.gitPath).c_str());  // a failed deletion leaves the file; nothing is lost
      continue;
    }
    if (auto r = restoreFile(w.gitPath, gitRoot + "/" + w.gitPath, w.content, w.mode, w.link); !r) return r;
  }
  if (applyPatch) {
    if (auto r = apply(false); !r) return r;
  }
  // git apply writes a file anew with the umask's bits; the checkpoint
  // knows the ones the file had.
  {
    for (const auto& [gitPath, bits] : cp.ModesAfter) {
      if (!files.contains(gitPath)) continue;
      const std::string path = gitRoot + "/" + gitPath;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) == (bits & 07777) ||
          ((st.st_mode & S_IXUSR) != 0) != ((bits & S_IXUSR) != 0))
        continue;
      if (::chmod(path.c_str(), bits & 07777) != 0)
        llog::Info("checkpoint: redo: cannot give", gitPath, "its mode again:", base::Error::FromErrno(errno, "chmod", path));
    }
  }
  history[*at].Reverted = false;
  if (auto saved = saveToDisk(); !saved) llog::Info("checkpoint: save manifest:", saved.error());
  // What undo or redo wrote is no change of the next run, nor of one going.
  if (inWorkTree) takeBaseline(&baseline);
  claimForOpenRuns(history[*at].Files);
  return base::Ok();
}

}  // namespace vorlan::checkpoint
