// Undo and redo of one checkpoint, the run gate, and the checks that keep
// both from destroying work the Manager does not know about (the way they
// go is described above moveCheckpoint).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/kept.h"
#include "base/temp_dir.h"
#include "base/vfs.h"
#include "checkpoint/git.h"
#include "checkpoint/internal.h"
#include "checkpoint/manager.h"
#include "checkpoint/worktree_snapshot.h"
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

// A file on disk: absent, a regular file with its mode (and, when asked
// for, its content), a symbolic link with its target as content, or
// something else (a folder), which no undo touches.
struct DiskFile {
  enum Kind { kAbsent, kRegular, kLink, kOther } kind = kAbsent;
  std::string content;
  mode_t mode = 0;
};

base::Result<DiskFile> readDisk(const std::string& path, bool withContent = true) {
  DiskFile f;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Below something that is no folder (a file, a link that loops): no
    // file there.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return f;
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
  f.kind = DiskFile::kRegular;
  f.mode = st.st_mode & 07777;
  if (!withContent) return f;
  auto text = base::ReadWholeFile(path);
  if (!text) return base::Fail(text.error());
  f.content = std::move(*text);
  return f;
}

base::Result<std::optional<std::string>> readOptional(const std::string& path) {
  auto f = readDisk(path);
  if (!f) return base::Fail(f.error());
  if (f->kind != DiskFile::kRegular) return std::optional<std::string>();
  return std::optional<std::string>(std::move(f->content));
}

bool isLinkMode(const std::string& gitMode) { return gitMode == "120000"; }

// The process's umask, which a read cannot learn without changing it but
// /proc shows; git's own default when /proc does not.
mode_t currentUmask() {
  const auto status = base::ReadWholeFile("/proc/self/status");
  std::istringstream in(status ? *status : std::string());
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

std::vector<std::string> RefusedPaths(const base::Error& err) {
  const UndoRefusal* refusal = err.Detail<UndoRefusal>();
  return refusal ? refusal->Paths : std::vector<std::string>{};
}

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

// ---- undo and redo ----
//
// Both move every path of a checkpoint from one of its images to the other
// (undo: from the checkpoint's version to the one before it; redo: back),
// and both go the same way. First every path is planned, nothing written:
// a path that holds the image it moves from is moved; one that already
// holds the image it moves to is left; one changed since (by the user,
// committed or not, or by a later run) is written as the three-way merge of
// its content, the image it moves from (the base) and the image it moves
// to, when git merges them cleanly, and otherwise refuses the whole
// operation. Then the journal "checkpoints/undo-journal" names every temporary file
// to come ("prepare"); each new content is written beside its file, synced;
// the journal is rewritten to "commit"; the temporary files are renamed over
// their files and the deleted ones unlinked; the manifest takes the mark;
// the journal goes. A process killed before "commit" leaves every file as
// it was and its temporary files are removed by the next Manager; killed
// after, the next Manager finishes what the journal lists (a file still
// holding the version planned from takes the new one) and sets the mark.

// One path's move as the journal keeps it. Kinds: 'a' absent, 'f' file,
// 'l' link; a blob "-" for absent.
struct JournalMove {
  char action = 'w';  // w: rename tmp in, d: delete, c: chmod only
  char fromKind = 'a', toKind = 'a';
  std::string fromBlob, toBlob;
  mode_t mode = 0;
  std::string tmp;  // relative to the top level; "-" for none
  std::string gitPath;
};

struct UndoJournal {
  long pid = 0;
  std::string start;
  bool undo = true;
  std::string id;
  bool committed = false;
  std::vector<JournalMove> moves;
};

namespace {

constexpr std::string_view kUndoJournalMagic = "vorlan-undo 1";

std::string formatUndoJournal(const UndoJournal& j) {
  std::string out = fmt::format("{}\npid {}\nstart {}\nop {}\nid {}\nphase {}\n\n", kUndoJournalMagic, j.pid,
                                j.start.empty() ? "-" : j.start, j.undo ? "undo" : "redo", j.id,
                                j.committed ? "commit" : "prepare");
  for (const auto& m : j.moves) {
    out += fmt::format("{} {}{} {}{} {:o} {} {}", m.action, m.fromKind, m.fromBlob.empty() ? "-" : m.fromBlob,
                       m.toKind, m.toBlob.empty() ? "-" : m.toBlob, m.mode, m.tmp.empty() ? "-" : m.tmp, m.gitPath);
    out += '\0';
  }
  return out;
}

std::optional<UndoJournal> parseUndoJournal(std::string_view text) {
  const size_t headerEnd = text.find("\n\n");
  if (headerEnd == std::string_view::npos) return std::nullopt;
  UndoJournal j;
  const std::vector<std::string_view> lines = headerLines(text.substr(0, headerEnd));
  if (lines.size() != 6 || lines[0] != kUndoJournalMagic || !lines[1].starts_with("pid ") ||
      !lines[2].starts_with("start ") || !lines[3].starts_with("op ") || !lines[4].starts_with("id ") ||
      !lines[5].starts_with("phase "))
    return std::nullopt;
  const std::string_view pid = lines[1].substr(4);
  if (std::from_chars(pid.data(), pid.data() + pid.size(), j.pid).ptr != pid.data() + pid.size()) return std::nullopt;
  j.start = lines[2].substr(6);
  if (j.start == "-") j.start.clear();
  if (lines[3] != "op undo" && lines[3] != "op redo") return std::nullopt;
  j.undo = lines[3] == "op undo";
  j.id = lines[4].substr(3);
  if (!validID(j.id)) return std::nullopt;
  if (lines[5] != "phase prepare" && lines[5] != "phase commit") return std::nullopt;
  j.committed = lines[5] == "phase commit";
  std::string_view rest = text.substr(headerEnd + 2);
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view rec = rest.substr(0, end);
    rest = rest.substr(end + 1);
    std::string_view f[5];
    for (auto& field : f) {
      const size_t sp = rec.find(' ');
      if (sp == std::string_view::npos) return std::nullopt;
      field = rec.substr(0, sp);
      rec = rec.substr(sp + 1);
    }
    JournalMove m;
    if (f[0].size() != 1 || std::string_view("wdc").find(f[0][0]) == std::string_view::npos) return std::nullopt;
    m.action = f[0][0];
    for (auto [field, kind, blob] : {std::tuple{f[1], &m.fromKind, &m.fromBlob}, std::tuple{f[2], &m.toKind, &m.toBlob}}) {
      if (field.size() < 2 || std::string_view("afl").find(field[0]) == std::string_view::npos) return std::nullopt;
      *kind = field[0];
      if (field.substr(1) != "-") {
        if (!validHash(field.substr(1))) return std::nullopt;
        *blob = field.substr(1);
      }
    }
    unsigned mode = 0;
    if (std::from_chars(f[3].data(), f[3].data() + f[3].size(), mode, 8).ptr != f[3].data() + f[3].size() ||
        mode > 07777)
      return std::nullopt;
    m.mode = static_cast<mode_t>(mode);
    auto clean = [](std::string_view p) {
      auto c = sanitizeGitRelativePath(p);
      return c && *c == p;
    };
    if (f[4] != "-") {
      if (!clean(f[4]) || !base::PathBase(std::string(f[4])).starts_with(".vorlan-")) return std::nullopt;
      m.tmp = f[4];
    }
    if (!clean(rec)) return std::nullopt;
    m.gitPath = rec;
    j.moves.push_back(std::move(m));
  }
  return j;
}

// A new file beside its target holding content with exactly mode (or a
// link to content), synced; none of it is visible under the target's name
// until the rename.
base::Result<void> writeBeside(const std::string& tmp, const std::string& content, mode_t mode, bool link) {
  ::unlink(tmp.c_str());
  if (link) {
    if (::symlink(content.c_str(), tmp.c_str()) != 0) return base::Fail(base::Error::FromErrno(errno, "symlink", tmp));
    return base::Ok();
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", tmp));
  base::Result<void> w = ::fchmod(fd, mode) == 0 ? base::WriteAll(fd, content, tmp)
                                                 : base::Fail(base::Error::FromErrno(errno, "chmod", tmp));
  if (w && ::fsync(fd) != 0) w = base::Fail(base::Error::FromErrno(errno, "fsync", tmp));
  if (::close(fd) != 0 && w) w = base::Fail(base::Error::FromErrno(errno, "close", tmp));
  return w;
}

char kindChar(const DiskFile& d) {
  return d.kind == DiskFile::kAbsent ? 'a' : d.kind == DiskFile::kLink ? 'l' : d.kind == DiskFile::kRegular ? 'f' : 'o';
}

std::string joinPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

std::string Manager::undoJournalPath() const { return CheckpointsDir() + "/undo-journal"; }

Manager::pathImage Manager::imageFromTree(const std::map<std::string, treeVersion>& tree,
                                          const std::string& gitPath) {
  pathImage img;
  auto it = tree.find(gitPath);
  if (it == tree.end() || !it->second.present) {
    img.kind = pathImage::kAbsent;
    return img;
  }
  // A submodule is no file of this repository's: neither written nor read.
  if (!fileVersion::kindOfGitMode(it->second.mode)) return img;
  img.kind = isLinkMode(it->second.mode) ? pathImage::kLink : pathImage::kFile;
  img.blob = it->second.blob;
  img.gitMode = it->second.mode;
  return img;
}

base::Result<Manager::pathImage> Manager::keptImage(const std::string& file) const {
  pathImage img;
  auto kept = readOptional(file);
  if (!kept) return base::Fail(kept.error());
  if (!*kept) return img;
  auto blob = hashContent(**kept);
  if (!blob) return base::Fail(blob.error());
  img.kind = pathImage::kFile;
  img.content = std::move(**kept);
  img.loaded = true;
  img.blob = *blob;
  img.fromTree = false;
  return img;
}

base::Result<Manager::pathImage> Manager::imageBefore(const Checkpoint& cp,
                                                      const std::map<std::string, treeVersion>& parentTree,
                                                      const std::string& gitPath) const {
  pathImage img;
  if (listed(cp.AbsentBefore, gitPath)) {
    img.kind = pathImage::kAbsent;
  } else if (listed(cp.UncommittedBefore, gitPath)) {
    // Git has no copy of it: the pre-image kept with the checkpoint, or
    // nothing (unknown).
    auto kept = keptImage(preimagePath(cp.ID, gitPath));
    if (!kept) return kept;
    img = std::move(*kept);
  } else {
    img = imageFromTree(parentTree, gitPath);
  }
  if (auto it = cp.ModesBefore.find(gitPath); it != cp.ModesBefore.end()) img.perm = it->second & 07777;
  return img;
}

base::Result<Manager::pathImage> Manager::imageAfter(const Checkpoint& cp,
                                                     const std::map<std::string, treeVersion>& commitTree,
                                                     const std::string& gitPath) const {
  pathImage img;
  auto bits = cp.ModesAfter.find(gitPath);
  if (!cp.KeptOutside.contains(gitPath)) {
    img = imageFromTree(commitTree, gitPath);
  } else if (listed(cp.AbsentAfter, gitPath)) {
    img.kind = pathImage::kAbsent;
  } else {
    // Kept beside the commit: the new content kept for it, or nothing.
    auto kept = keptImage(afterImagePath(cp.ID, gitPath));
    if (!kept) return kept;
    img = std::move(*kept);
    if (img.kind == pathImage::kFile) img.gitMode = bits != cp.ModesAfter.end() && (bits->second & S_IXUSR) ? "100755" : "100644";
  }
  if (bits != cp.ModesAfter.end()) img.perm = bits->second & 07777;
  return img;
}

base::Result<UndoResult> Manager::RevertToCheckpoint(const std::string& id) {
  gateHold hold(runGate());
  if (!hold.held()) return base::Fail(kUndoWhileRunning);
  std::lock_guard lock(mu);
  return moveCheckpoint(id, /*undo=*/true);
}

base::Result<UndoResult> Manager::ReapplyCheckpoint(const std::string& id) {
  gateHold hold(runGate());
  if (!hold.held()) return base::Fail(kRedoWhileRunning);
  std::lock_guard lock(mu);
  return moveCheckpoint(id, /*undo=*/false);
}

base::Result<UndoResult> Manager::moveCheckpoint(const std::string& id, bool undo) {
  const char* verb = undo ? "undo" : "redo";
  // What an earlier undo or redo of a process that died left is finished
  // or rolled back first: its files are this one's starting point.
  recoverInterruptedUndo();
  auto at = findCheckpoint(id);
  if (!at) return base::Fail("checkpoint not found: {}", id);
  const Checkpoint cp = history[*at];
  if (auto r = validateEntry(cp); !r) return base::Fail(r.error());

  auto parents = git({"rev-list", "--parents", "-n", "1", cp.CommitHash});
  if (!parents) return base::Fail(parents.error());
  const std::vector<std::string_view> words = base::Fields(*parents);
  const std::string parent = words.size() > 1 ? std::string(words[1]) : "";

  struct Planned {
    std::string gitPath;
    char action = 'w';
    // The content to write: loaded (a merge, a kept pre-image), else the
    // blob toBlob, read when it is written.
    std::string content;
    bool loaded = false;
    mode_t mode = 0;
    bool link = false;
    char fromKind = 'a', toKind = 'a';
    std::string fromBlob, toBlob;
  };
  std::vector<Planned> plan;
  UndoResult result;
  std::vector<std::string> refused;
  // Every path's versions and its disk state, each read in one batch.
  std::vector<std::string> paths;
  {
    std::set<std::string> seen;
    for (const auto& p : cp.Files) {
      if (seen.insert(p).second) paths.push_back(p);
    }
  }
  auto parentTree = versionsIn(parent, paths);
  if (!parentTree) return base::Fail(parentTree.error());
  auto commitTree = versionsIn(cp.CommitHash, paths);
  if (!commitTree) return base::Fail(commitTree.error());
  std::map<std::string, DiskFile> disks;
  std::vector<std::string> regular;
  for (const auto& gitPath : paths) {
    auto disk = readDisk(gitRoot + "/" + gitPath, /*withContent=*/false);
    if (!disk) return base::Fail(disk.error());
    if (disk->kind == DiskFile::kRegular) regular.push_back(gitPath);
    disks.emplace(gitPath, std::move(*disk));
  }
  // Raw, and as git would store it (a file git converts on the way in:
  // text or eol attributes, clean filters).
  WorkingTreeSnapshot rawBlobs, filteredBlobs;
  if (auto r = HashWorkingTreeFiles(gitRoot, regular, false, rawBlobs, nullptr, /*noFilters=*/true); !r)
    return base::Fail(r.error());
  if (auto r = HashWorkingTreeFiles(gitRoot, regular, false, filteredBlobs); !r) return base::Fail(r.error());

  const mode_t umask = currentUmask();
  const std::set<std::string> ownFiles(paths.begin(), paths.end());
  for (const auto& gitPath : paths) {
    const std::string path = gitRoot + "/" + gitPath;
    auto before = imageBefore(cp, *parentTree, gitPath);
    if (!before) return base::Fail(before.error());
    auto after = imageAfter(cp, *commitTree, gitPath);
    if (!after) return base::Fail(after.error());
    pathImage& from = undo ? *after : *before;
    pathImage& to = undo ? *before : *after;
    const DiskFile* disk = &disks.at(gitPath);
    std::string diskBlob, filtered;
    if (disk->kind == DiskFile::kRegular) {
      diskBlob = rawBlobs[gitPath];
      filtered = filteredBlobs[gitPath];
    } else if (disk->kind == DiskFile::kLink) {
      auto h = hashContent(disk->content);
      if (!h) return base::Fail(h.error());
      diskBlob = *h;
    }
    auto holds = [&](const pathImage& img) {
      switch (img.kind) {
        case pathImage::kUnknown:
          return false;
        case pathImage::kAbsent:
          // A folder where the checkpoint has files below it is absent
          // once they go, which this operation does first.
          return disk->kind == DiskFile::kAbsent ||
                 (disk->kind == DiskFile::kOther && folderOfOwnFiles(path, gitPath, ownFiles));
        case pathImage::kLink:
          return disk->kind == DiskFile::kLink && diskBlob == img.blob;
        case pathImage::kFile:
          if (disk->kind != DiskFile::kRegular) return false;
          return diskBlob == img.blob || filtered == img.blob;
      }
      return false;
    };
    if (to.kind == pathImage::kUnknown) {
      if (!undo) return base::Fail("cannot redo: the new content of {} was not kept", gitPath);
      // Git has no earlier version of it and none was kept: whatever went
      // back would be wrong, so it stays as it is, and is named.
      result.Unrestored.push_back(gitPath);
      continue;
    }
    // The permission bits: those the checkpoint kept; else the file's own
    // with the executable bits git's mode gives; else those git's checkout
    // would give.
    auto bitsFor = [&](const pathImage& img) -> mode_t {
      // Of a version from a commit, only bits that agree with its git mode,
      // and only while the file has no bits but the ones it moves from (a
      // chmod git does not record is given back too; one the user made
      // since stays).
      const bool untouched =
          disk->kind != DiskFile::kRegular || (from.perm && (disk->mode & 07777) == (*from.perm & 07777));
      if (img.perm && (!img.fromTree || (untouched && ((*img.perm & S_IXUSR) != 0) == (img.gitMode == "100755"))))
        return static_cast<mode_t>(*img.perm);
      if (disk->kind == DiskFile::kRegular) return withExecBits(disk->mode, img.gitMode);
      return checkoutMode(img.gitMode, umask);
    };
    Planned p{gitPath};
    p.fromKind = disk->kind == DiskFile::kOther ? 'a' : kindChar(*disk);
    p.fromBlob = diskBlob;
    p.toKind = to.kind == pathImage::kAbsent ? 'a' : to.kind == pathImage::kLink ? 'l' : 'f';
    p.toBlob = to.blob;
    const bool fromHeld = holds(from);
    if (!fromHeld && holds(to)) continue;  // undone or redone already, or made so again
    if (fromHeld) {
      if (to.kind == pathImage::kAbsent) {
        p.action = 'd';
      } else {
        p.link = to.kind == pathImage::kLink;
        p.mode = p.link ? 0 : bitsFor(to);
        // Same content (a change of mode alone): the bits change in place.
        if (!p.link && disk->kind == DiskFile::kRegular && diskBlob == to.blob) {
          if ((disk->mode & 07777) == p.mode) continue;
          p.action = 'c';
        } else if (to.loaded) {
          p.content = std::move(to.content);
          p.loaded = true;
        }
      }
      plan.push_back(std::move(p));
      continue;
    }
    // Changed since: a clean merge of text keeps both changes.
    if (disk->kind == DiskFile::kRegular && from.kind == pathImage::kFile && to.kind == pathImage::kFile) {
      auto current = readDisk(path);
      auto merged = current && loadContent(from) && loadContent(to)
                        ? mergeFile(current->content, from.content, to.content)
                        : base::Result<std::string>(base::Fail("unreadable"));
      if (merged) {
        p.content = std::move(*merged);
        p.loaded = true;
        // The user's bits stay; the executable bit follows this change.
        p.mode = from.gitMode == to.gitMode ? (disk->mode & 07777) : withExecBits(disk->mode, to.gitMode);
        result.Merged.push_back(gitPath);
        plan.push_back(std::move(p));
        continue;
      }
      llog::Info("checkpoint:", verb, ":", gitPath, "changed since and does not merge:", merged.error());
    }
    refused.push_back(gitPath);
  }
  if (!refused.empty()) {
    return base::Fail(base::Error::WithDetail(
        fmt::format("cannot {}: {} changed since the {}, and the change does not merge with the {}", verb,
                    joinPaths(refused), undo ? "checkpoint" : "undo", verb),
        UndoRefusal{refused}));
  }
  if (options.onChecked) options.onChecked();

  // The journal first, naming every temporary file before it exists.
  UndoJournal journal;
  journal.pid = ::getpid();
  journal.start = base::ProcessStartTime(::getpid());
  journal.undo = undo;
  journal.id = cp.ID;
  static std::atomic<uint64_t> tmpCounter{0};
  for (const Planned& p : plan) {
    JournalMove m{p.action, p.fromKind, p.toKind, p.fromBlob, p.toBlob, p.mode, "", p.gitPath};
    if (p.action == 'w') {
      // Beside the file, or in the deepest folder above it that is one now
      // (its own folder may be made, or be a file this operation deletes).
      std::string dir = base::PathDir(p.gitPath);
      for (struct stat st {}; dir != "." && !(::lstat((gitRoot + "/" + dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode));)
        dir = base::PathDir(dir);
      m.tmp = fmt::format("{}{}.vorlan-{}-{}-{}", dir == "." ? "" : dir, dir == "." ? "" : "/", verb, ::getpid(),
                          tmpCounter++);
    }
    journal.moves.push_back(std::move(m));
  }
  const std::string journalPath = undoJournalPath();
  if (auto r = base::MkdirAll(CheckpointsDir(), 0755); !r)
    return base::Fail(base::Error::Wrapped(fmt::format("{}: create {}: {}", verb, CheckpointsDir(), r.error()), r.error()));
  markLiveJournal(journalPath, true);
  struct Unregister {
    std::string path;
    ~Unregister() { markLiveJournal(path, false); }
  } unregister{journalPath};
  auto rollBack = [&](base::Error err) -> base::Result<UndoResult> {
    for (const auto& m : journal.moves) {
      if (!m.tmp.empty()) ::unlink((gitRoot + "/" + m.tmp).c_str());
    }
    ::unlink(journalPath.c_str());
    return base::Fail(std::move(err));
  };
  // Replaced whole and synced: the journal decides what the next start does.
  if (auto r = base::WriteFileAtomic(journalPath, formatUndoJournal(journal), 0600); !r)
    return rollBack(base::Error::Wrapped(fmt::format("{}: write the journal: {}", verb, r.error()), r.error()));
  step("prepared");
  bool first = true;
  for (size_t i = 0; i < plan.size(); ++i) {
    const Planned& p = plan[i];
    if (p.action != 'w') continue;
    std::string content = p.content;
    if (!p.loaded) {
      auto blob = blobContent(p.toBlob);
      if (!blob) return rollBack(base::Error::Wrapped(fmt::format("write file {}: {}", p.gitPath, blob.error()), blob.error()));
      content = std::move(*blob);
    }
    if (auto r = writeBeside(gitRoot + "/" + journal.moves[i].tmp, content, p.mode, p.link); !r)
      return rollBack(base::Error::Wrapped(fmt::format("write file {}: {}", p.gitPath, r.error()), r.error()));
    if (std::exchange(first, false)) step("staging");
  }
  step("staged");
  journal.committed = true;
  if (auto r = base::WriteFileAtomic(journalPath, formatUndoJournal(journal), 0600); !r)
    return rollBack(base::Error::Wrapped(fmt::format("{}: write the journal: {}", verb, r.error()), r.error()));
  step("committed");

  // From here on the operation goes to its end: a failure now is finished
  // by the next start from the journal.
  if (auto failed = applyMoves(journal, /*recovering=*/false); !failed.empty())
    return base::Fail("{}: cannot write {}; the next start finishes it", verb, joinPaths(failed));
  step("applied");
  history[*at].Reverted = undo;
  if (auto saved = saveToDisk(); !saved) llog::Info("checkpoint: save manifest:", saved.error());
  step("marked");
  ::unlink(journalPath.c_str());
  // What undo or redo wrote is no change of the next run, nor of one going.
  if (inWorkTree) takeBaseline(&baseline);
  claimForOpenRuns(cp.Files);
  return result;
}

base::Result<std::string> Manager::diskBlobOf(bool link, const std::string& target, const std::string& path) const {
  if (link) return hashContent(target);
  auto out = git({"hash-object", "--no-filters", "--", path});
  if (!out) return base::Fail(out.error());
  return base::TrimSpace(*out);
}

bool Manager::loadContent(pathImage& img) const {
  if (img.loaded || (img.kind != pathImage::kFile && img.kind != pathImage::kLink)) return true;
  auto content = blobContent(img.blob);
  if (!content) return false;
  img.content = std::move(*content);
  img.loaded = true;
  return true;
}

base::Result<std::string> Manager::mergeFile(const std::string& current, const std::string& base,
                                             const std::string& other) const {
  std::string dir = base::TempDirectory() + "/vorlan-merge-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return base::Fail(base::Error::FromErrno(errno, "mkdtemp", dir));
  struct Remove {
    std::string dir;
    ~Remove() {
      for (const char* n : {"/current", "/base", "/other"}) ::unlink((dir + n).c_str());
      ::rmdir(dir.c_str());
    }
  } remove{dir};
  for (auto [name, content] : {std::pair{"/current", &current}, std::pair{"/base", &base}, std::pair{"/other", &other}}) {
    if (auto r = writeFile(dir + name, *content, 0600); !r) return base::Fail(r.error());
  }
  // Exit status 0 only for a clean merge; conflicts and binary files fail.
  return git({"merge-file", "-p", "-q", dir + "/current", dir + "/base", dir + "/other"});
}

// Deletions first (a folder the checkpoint filled is empty before a file
// takes its place again, a file gone before a folder of its name is made),
// then modes, then the renames. Recovering, a path moves only while it
// still holds the version it was planned from. The paths left.
std::vector<std::string> Manager::applyMoves(const UndoJournal& journal, bool recovering) {
  const char* verb = journal.undo ? "undo" : "redo";
  auto atFrom = [&](const JournalMove& m, const std::string& file) {
    if (!recovering) return true;
    auto d = readDisk(file, /*withContent=*/false);
    if (!d) return false;
    if (d->kind == DiskFile::kOther) return m.fromKind == 'a' && ::rmdir(file.c_str()) == 0;
    const char kind = kindChar(*d);
    if (kind != m.fromKind) return false;
    if (kind == 'a') return true;
    auto h = diskBlobOf(d->kind == DiskFile::kLink, d->content, file);
    return h && *h == m.fromBlob;
  };
  std::vector<std::string> left;
  bool first = true;
  auto moved = [&] {
    if (!recovering && std::exchange(first, false)) step("applying");
  };
  for (char pass : {'d', 'c', 'w'}) {
    for (const auto& m : journal.moves) {
      if (m.action != pass) continue;
      const std::string file = gitRoot + "/" + m.gitPath;
      if (m.action == 'd') {
        if (atFrom(m, file)) {
          ::unlink(file.c_str());  // a failed deletion leaves the file; nothing is lost
          removeEmptyFolders(gitRoot, base::PathDir(file));
        }
      } else if (m.action == 'c') {
        if (::chmod(file.c_str(), m.mode) != 0 && !recovering)
          llog::Info("checkpoint:", verb, ": cannot give", m.gitPath, "its mode:", base::Error::FromErrno(errno, "chmod", file));
      } else {
        const std::string tmp = gitRoot + "/" + m.tmp;
        // A temporary file gone was renamed in already.
        if (struct stat st {}; ::lstat(tmp.c_str(), &st) != 0) continue;
        // The folder its files left, or one to make.
        if (struct stat st {}; ::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::rmdir(file.c_str());
        auto made = base::MkdirAll(base::PathDir(file), 0755);
        const bool still = made && atFrom(m, file);
        if (!still || ::rename(tmp.c_str(), file.c_str()) != 0) {
          if (!made) {
            llog::Info("checkpoint:", verb, ": cannot write", m.gitPath, made.error());
          } else if (still) {
            llog::Info("checkpoint:", verb, ": cannot write", m.gitPath, base::Error::FromErrno(errno, "rename", file));
          }
          left.push_back(m.gitPath);
          if (recovering) ::unlink(tmp.c_str());
          continue;
        }
      }
      moved();
    }
  }
  return left;
}

void Manager::recoverInterruptedUndo() {
  if (sessionDir.empty() || !inWorkTree) return;
  const std::string path = undoJournalPath();
  auto text = base::ReadRegularFileOrErrno(path, /*follow_final_link=*/false);
  if (!text) return;
  auto journal = parseUndoJournal(*text);
  if (!journal) {
    llog::Info("checkpoint: removed a damaged undo journal", path);
    ::unlink(path.c_str());
    return;
  }
  if (journalOwnerAlive(path, journal->pid, journal->start)) return;  // its owner is still at work
  const char* verb = journal->undo ? "undo" : "redo";
  if (!journal->committed) {
    for (const auto& m : journal->moves) {
      if (!m.tmp.empty()) ::unlink((gitRoot + "/" + m.tmp).c_str());
    }
    ::unlink(path.c_str());
    llog::Info("checkpoint: rolled back an interrupted", verb, "of", journal->id);
    return;
  }
  const std::vector<std::string> skipped = applyMoves(*journal, /*recovering=*/true);
  if (!skipped.empty())
    llog::Info("checkpoint: an interrupted", verb, "of", journal->id, "left as they were (changed since):", joinPaths(skipped));
  if (auto at = findCheckpoint(journal->id)) {
    claimForOpenRuns(history[*at].Files);
    history[*at].Reverted = journal->undo;
    if (auto saved = saveToDisk(); !saved) llog::Info("checkpoint: save manifest:", saved.error());
  }
  ::unlink(path.c_str());
  llog::Info("checkpoint: finished an interrupted", verb, "of", journal->id);
}

}  // namespace vorlan::checkpoint
