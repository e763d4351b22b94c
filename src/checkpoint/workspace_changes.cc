// The workspace as git sees it: the baseline a checkpoint is compared with,
// and the paths that changed since.
//
// The baseline costs what "git status" costs: it keeps the stat data of each
// path status lists (as git's index keeps it for tracked files) and hashes
// nothing, except a file changed so recently that a later change could
// leave its stat data as it is (git's "racily clean" entries). A checkpoint
// reads the workspace again and hashes only the paths whose stat data
// changed; only the blobs it commits are written to the object store.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "agentfs/agentfs.h"
#include "base/file_io.h"
#include "checkpoint/git.h"
#include "checkpoint/internal.h"
#include "checkpoint/manager.h"
#include "checkpoint/worktree_snapshot.h"
#include "llog/llog.h"

namespace vorlan::checkpoint {
namespace {

// The name the file tools give the new content of "name" while they write
// it beside the file (tools/filesystem/beneath.cc): ".name.tmp-" and twelve
// hex digits.
bool isToolWriteBeside(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kDigits = 12;
  if (name.size() < 1 + 1 + kMark.size() + kDigits || name.front() != '.') return false;
  const std::string_view tail = name.substr(name.size() - kDigits);
  if (name.substr(name.size() - kDigits - kMark.size(), kMark.size()) != kMark) return false;
  for (char c : tail) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Paths per ls-tree run, well below the argument-length limit.
constexpr size_t kTreePathBatch = 512;

// Folders the language servers the engine starts write their indexes into,
// inside the project they serve. What appears there is the helper's cache,
// never the run's work, so no checkpoint takes it (a file the repository
// already tracks there is still compared like any other).
constexpr std::string_view kHelperCacheFolders[] = {
    ".cache/clangd",  // clangd's background index
    ".clangd/index",  // the same, from clangd releases before 11
    ".ccls-cache",    // ccls
    ".metals",        // metals: its database and logs
    ".bloop",         // the build server metals exports the build to
    ".elixir_ls",     // elixir-ls: its build and dialyzer caches
    ".lexical",       // lexical (Elixir)
    ".elixir-tools",  // next-ls (Elixir)
};

// Git keeps no copy of an untracked file, nor of a change not committed,
// so a reading keeps the bytes of small ones (the notes and scratch files a
// run may rewrite) for undo to put back, within a budget that keeps a large tree's reading as cheap as
// its listing: bigger files, and files past the budget, have no pre-image.
constexpr uint64_t kKeptContentLimit = 64 << 10;
constexpr uint64_t kKeptContentBudget = 4 << 20;
constexpr size_t kKeptContentFiles = 512;

// An ignored folder of at most this many files (a local settings folder)
// is read file by file, and so is an ignored file whose folder holds at
// most this many ignored files; more make a dependency or build output
// folder, known by name. The walk of ignored folders reads at most the
// budget's entries in all.
constexpr size_t kSmallIgnoredFolder = 16;
constexpr size_t kIgnoredWalkBudget = 2048;

// A prior reading this large is stated again while git lists the tree.
constexpr size_t kEarlyStatPaths = 4096;

// Untracked files a baseline states (the first ones git lists): enough to
// fill the budget of kept contents in a tree of small files, few enough
// that a run's start costs what the listing costs.
constexpr size_t kBaselineUntrackedStats = 4 * kKeptContentFiles;

// The file's content, when it still has the size its stat data gave.
bool readSmallFile(const std::string& path, uint64_t size, std::string& out) {
  auto text = base::ReadWholeFile(path);
  if (!text || text->size() != size) return false;
  out = std::move(*text);
  return true;
}

// The files below an ignored folder (paths from the top), when it holds
// at most kSmallIgnoredFolder of them and no repository of its own; each
// entry read counts against budget.
bool smallIgnoredFolder(const std::string& top, const std::string& folder, size_t& budget,
                        std::vector<std::string>& files) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(top + "/" + folder, fs::directory_options::none, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec || budget == 0) return false;
    --budget;
    const std::string name = it->path().filename().string();
    if (name == ".git") return false;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_directory(status)) continue;
    if (files.size() >= kSmallIgnoredFolder) return false;
    files.push_back(folder + "/" + it->path().lexically_relative(top + "/" + folder).string());
  }
  return !ec;
}

bool isBelow(std::string_view path, std::string_view folder) {
  return !folder.empty() && path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// path lies in a helper cache folder at any depth: language servers keep
// their index beside the compilation database, which need not be the top.
bool inHelperCache(std::string_view path) {
  for (std::string_view folder : kHelperCacheFolders) {
    for (size_t at = 0; at + folder.size() < path.size();) {
      if (path.compare(at, folder.size(), folder) == 0 && path[at + folder.size()] == '/') return true;
      const size_t slash = path.find('/', at);
      if (slash == std::string_view::npos) break;
      at = slash + 1;
    }
  }
  return false;
}

// What a reading keeps of one path's lstat data, or the errno that
// failed it.
struct statResult {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
  uint32_t mode = 0;
  int err = 0;
};

// lstat of each path pathAt(i) (a string_view ending where a NUL byte
// follows) below top into out[i], relative to its
// folder's descriptor (paths come sorted, so a folder is opened once),
// spread over a few threads for a large tree: the stat calls are most of a
// reading's cost after git's own.
template <typename PathAt>
void statAll(const std::string& top, size_t n, const PathAt& pathAt, std::vector<statResult>& out) {
  out.resize(n);
  auto range = [&top, &pathAt, &out](size_t from, size_t to) {
    const int rootFd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int dirFd = -1;
    std::string dir = "\x01";  // no folder is named so
    for (size_t i = from; i < to; ++i) {
      const std::string_view path = pathAt(i);
      statResult& r = out[i];
      const size_t slash = path.rfind('/');
      const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
      if (folder != dir) {
        if (dirFd >= 0 && dirFd != rootFd) ::close(dirFd);
        dir = folder;
        dirFd = folder.empty() ? rootFd : ::openat(rootFd, dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      const char* name = path.data() + (slash == std::string_view::npos ? 0 : slash + 1);
      // A folder that cannot be opened is stated by its whole path, which
      // gives the same answer git would see.
      struct stat sb {};
      const int rc = dirFd >= 0 ? ::fstatat(dirFd, name, &sb, AT_SYMLINK_NOFOLLOW)
                                : ::lstat((top + "/" + std::string(path)).c_str(), &sb);
      if (rc != 0) {
        r.err = errno;
        continue;
      }
      r = statResult{static_cast<uint64_t>(sb.st_dev), static_cast<uint64_t>(sb.st_ino),
                     static_cast<uint64_t>(sb.st_size), sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec,
                     sb.st_ctim.tv_sec, sb.st_ctim.tv_nsec, static_cast<uint32_t>(sb.st_mode), 0};
    }
    if (dirFd >= 0 && dirFd != rootFd) ::close(dirFd);
    if (rootFd >= 0) ::close(rootFd);
  };
  constexpr size_t kPerThread = 8192;
  const size_t threads = std::min<size_t>(8, n / kPerThread);
  if (threads < 2) {
    range(0, n);
    return;
  }
  std::vector<std::jthread> pool;
  const size_t chunk = (n + threads - 1) / threads;
  try {
    for (size_t t = 1; t < threads; ++t) {
      const size_t from = t * chunk, to = std::min(n, from + chunk);
      pool.emplace_back(range, from, to);
    }
  } catch (const std::system_error&) {
    // No thread to spare: the rest is done here.
    const size_t done = (pool.size() + 1) * chunk;
    range(std::min(n, done), n);
  }
  range(0, std::min(n, chunk));
}

// The tracked paths below prefix ("" for all) with their bits: while the
// index is as it was, the prior reading's list of paths is stated again
// without a git.
std::string indexStampOf(const std::string& indexFile) {
  struct stat sb {};
  if (indexFile.empty() || ::stat(indexFile.c_str(), &sb) != 0) return "";
  return fmt::format("{}:{}:{}:{}.{}", sb.st_dev, sb.st_ino, sb.st_size, sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
}

TrackedPerms readTrackedPerms(const std::string& top, const std::string& prefix, const std::string& indexFile,
                              const std::shared_future<TrackedPerms>& prior) {
  TrackedPerms out;
  out.indexStamp = indexStampOf(indexFile);
  std::vector<std::string_view> paths;
  std::string listing;
  if (prior.valid() && !out.indexStamp.empty() && prior.get().indexStamp == out.indexStamp) {
    for (const auto& [p, bits] : prior.get().bits) paths.push_back(p);
  } else {
    std::vector<std::string> args{"ls-files", "-z"};
    if (!prefix.empty()) args.insert(args.end(), {"--", prefix});
    auto files = RunGit(top, GitCommand{gitArgs(std::move(args)), std::nullopt, {"GIT_LITERAL_PATHSPECS=1"}});
    if (!files) return TrackedPerms{};
    listing = std::move(*files);
    for (std::string_view rest = listing; !rest.empty();) {
      const size_t end = rest.find('\0');
      const std::string_view p = rest.substr(0, end);
      if (paths.empty() || paths.back() != p) paths.push_back(p);  // conflict stages name a path thrice
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  std::vector<statResult> stated;
  statAll(top, paths.size(), [&paths](size_t i) { return paths[i]; }, stated);
  out.bits.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const bool regular = stated[i].err == 0 && S_ISREG(stated[i].mode);
    out.bits.emplace_back(paths[i], regular ? static_cast<uint16_t>(stated[i].mode & 07777) : 0);
  }
  return out;
}

// readTrackedPerms on a thread of its own.
std::shared_future<TrackedPerms> startTrackedPerms(const std::string& top, const std::string& prefix,
                                                   const std::string& indexFile,
                                                   std::shared_future<TrackedPerms> prior) {
  auto read = [top, prefix, indexFile, prior] { return readTrackedPerms(top, prefix, indexFile, prior); };
  try {
    return std::async(std::launch::async, read).share();
  } catch (const std::system_error&) {
    std::promise<TrackedPerms> now;
    now.set_value(read());
    return now.get_future().share();
  }
}

struct timespec coarseNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts;
}

// Stamped at or after the reading began: a change in the same clock tick
// would leave every stamp as it is. A file system without sub-second stamps
// gets the two seconds its coarsest kind (FAT) needs.
bool racyStamp(int64_t sec, int64_t nsec, const struct timespec& taken) {
  if (nsec == 0) return sec >= static_cast<int64_t>(taken.tv_sec) - 2;
  return sec > taken.tv_sec || (sec == taken.tv_sec && nsec >= taken.tv_nsec);
}

}  // namespace

std::string Manager::fileVersion::gitMode() const {
  switch (kind) {
    case kRegular: return "100644";
    case kExecutable: return "100755";
    case kLink: return "120000";
    case kAbsent: break;
  }
  return "";
}

std::optional<Manager::fileVersion::Kind> Manager::fileVersion::kindOfGitMode(std::string_view mode) {
  if (mode == "100644") return kRegular;
  if (mode == "100755") return kExecutable;
  if (mode == "120000") return kLink;
  return std::nullopt;
}

base::Result<std::string> Manager::hashLink(const std::string& gitPath, bool write) const {
  std::string target(4096, '\0');
  const std::string full = gitRoot + "/" + gitPath;
  for (;;) {
    const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "readlink", full));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  std::vector<std::string> args{"hash-object"};
  if (write) args.push_back("-w");
  args.push_back("--stdin");
  auto out = git(std::move(args), {}, target);
  if (!out) return base::Fail(out.error());
  return base::TrimSpace(*out);
}

size_t Manager::nameList::find(std::string_view path) const {
  size_t lo = 0, hi = size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if ((*this)[mid] < path) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < size() && (*this)[lo] == path ? lo : size();
}

void Manager::nameList::sort() {
  std::vector<uint32_t> order(size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) { return (*this)[a] < (*this)[b]; });
  nameList sorted;
  sorted.bytes.reserve(bytes.size());
  sorted.at.reserve(size());
  sorted.flags.reserve(size());
  for (uint32_t i : order) {
    sorted.at.push_back(static_cast<uint32_t>(sorted.bytes.size()));
    sorted.bytes.append((*this)[i]);
    sorted.bytes.push_back('\0');
    sorted.flags.push_back(flags[i]);
  }
  *this = std::move(sorted);
}

const Manager::pathState& Manager::nameList::state(size_t i) const {
  static const auto stand = [] {
    std::array<pathState, 8> all;
    for (uint8_t f = 0; f < all.size(); ++f) {
      all[f].version.kind = static_cast<fileVersion::Kind>(f & 3);
      all[f].untracked = true;
      all[f].nameOnly = true;
      all[f].ignored = (f & kIgnored) != 0;
    }
    return all;
  }();
  return stand[flags[i] & 7];
}

class Manager::readingWalk {
 public:
  explicit readingWalk(const workspaceState& st) : st_(st), entry_(st.dirty.begin()) {}
  bool done() const { return entry_ == st_.dirty.end() && name_ == st_.names.size(); }
  bool isName() const { return !takeEntry(); }
  std::string_view path() const { return takeEntry() ? std::string_view(entry_->first) : st_.names[name_]; }
  const pathState& state() const { return takeEntry() ? entry_->second : st_.names.state(name_); }
  void next() {
    if (takeEntry()) {
      ++entry_;
    } else {
      ++name_;
    }
  }

 private:
  bool takeEntry() const {
    if (entry_ == st_.dirty.end()) return false;
    return name_ == st_.names.size() || std::string_view(entry_->first) <= st_.names[name_];
  }
  const workspaceState& st_;
  std::map<std::string, pathState>::const_iterator entry_;
  size_t name_ = 0;
};

namespace {

// Of each path pathAt(i), whether it is as a reading taken at taken left
// it: present, and neither stamp at or after taken (a change of content,
// kind or mode stamps its ctime with the time of the change). Stated in
// slices, so a million paths cost a byte each here.
template <typename PathAt>
std::vector<uint8_t> unchangedSince(const std::string& top, size_t n, const PathAt& pathAt,
                                    const struct timespec& taken) {
  std::vector<uint8_t> out(n, 0);
  constexpr size_t kSlice = 1 << 16;
  std::vector<statResult> stated;
  for (size_t from = 0; from < n; from += kSlice) {
    const size_t count = std::min(kSlice, n - from);
    statAll(top, count, [&](size_t i) { return pathAt(from + i); }, stated);
    for (size_t i = 0; i < count; ++i) {
      const statResult& r = stated[i];
      out[from + i] = r.err == 0 && !racyStamp(r.ctimeSec, r.ctimeNsec, taken) && !racyStamp(r.mtimeSec, r.mtimeNsec, taken);
    }
  }
  return out;
}

// The path no longer exists (its folder may be gone too).
bool gone(const std::string& top, const std::string& path) {
  struct stat sb {};
  return ::lstat((top + "/" + path).c_str(), &sb) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

base::Result<Manager::workspaceState> Manager::readWorkspaceState(const workspaceState* prior,
                                                                   workspaceState* consumed, bool forBaseline) const {
  workspaceState st;
  const struct timespec taken = coarseNow();
  st.takenSec = taken.tv_sec;
  st.takenNsec = taken.tv_nsec;
  // The prior reading's paths in order, to walk alongside the listing. A
  // large tree's paths are mostly those of the prior reading: they are
  // gathered and stated while git lists the workspace, so the listing and
  // the stat calls take the time of the slower of them, not of both.
  using priorEntry = std::map<std::string, pathState>::const_iterator;
  std::vector<priorEntry> priorAt;
  std::vector<statResult> early;
  auto gatherPrior = [&priorAt, prior] {
    priorAt.reserve(prior->dirty.size());
    for (auto it = prior->dirty.begin(); it != prior->dirty.end(); ++it) priorAt.push_back(it);
  };
  // The prior reading's names: whether each is as it was then. A name
  // still as it was stays a name; any other is stated in full.
  std::vector<uint8_t> nameUnchanged;
  const struct timespec priorTaken {prior ? static_cast<time_t>(prior->takenSec) : 0,
                                    prior ? static_cast<long>(prior->takenNsec) : 0};
  auto checkNames = [this, &nameUnchanged, prior, &priorTaken] {
    nameUnchanged = unchangedSince(gitRoot, prior->names.size(), [prior](size_t i) { return prior->names[i]; },
                                   priorTaken);
  };
  std::jthread earlyStat;
  if (!forBaseline && prior && prior->dirty.size() + prior->names.size() >= kEarlyStatPaths) {
    try {
      earlyStat = std::jthread([this, &priorAt, &early, &gatherPrior, &checkNames] {
        gatherPrior();
        statAll(gitRoot, priorAt.size(), [&priorAt](size_t i) { return std::string_view(priorAt[i]->first); },
                early);
        checkNames();
      });
    } catch (const std::system_error&) {
      // Stated after the listing, then.
    }
  }
  // Without optional locks status never takes the index lock to refresh
  // the index, so it cannot stand in the way of the user's git or of a
  // checkpoint. The branch header names HEAD, so no other git runs.
  // Ignored paths come as git matches them: a file, or a whole folder
  // that a pattern excludes (its content is not walked by git). A
  // submodule is listed as the user's settings for it have git read it.
  std::vector<std::string> args{"--no-optional-locks", "status",     "--porcelain=v2",
                                "-z",                  "--branch",   "--no-ahead-behind",
                                "--untracked-files=all", "--ignored=matching", "--no-renames"};
  if (!prefix.empty()) args.insert(args.end(), {"--", prefix});
  // The permission bits of every tracked file: git records only the
  // executable bit, so a chmod 600 of a clean file shows nowhere else.
  // They are read while git lists the tree (a run's start waits for them
  // once its journal is written).
  st.trackedPerms = startTrackedPerms(gitRoot, prefix, indexFile,
                                      prior ? prior->trackedPerms : std::shared_future<TrackedPerms>());
  auto out = git(std::move(args));
  if (earlyStat.joinable()) {
    earlyStat.join();
  } else if (prior) {
    gatherPrior();
    if (!forBaseline) checkNames();
  }
  if (!out) return base::Fail(base::Error("git status", out.error()));

  // Each view ends where the listing has a NUL byte, or lies in names.
  // The mode and blob of the index's version of staged paths whose
  // work-tree file is that version.
  constexpr uint32_t kNoIndex = std::numeric_limits<uint32_t>::max();
  std::vector<std::pair<std::string_view, std::string_view>> indexVersions;
  struct listedPath {
    std::string_view path;
    bool untracked = false;
    bool ignored = false;
    bool staged = false;
    // Of a staged path whose work-tree file is the index's version: that
    // version's mode and blob.
    // Its index version's place in indexVersions, or kNoIndex.
    uint32_t index = kNoIndex;
  };
  std::vector<listedPath> listed;
  std::deque<std::string> names;  // paths found below ignored folders
  listed.reserve(out->size() / 24);
  // Ignored files by folder: a folder with many of them holds output
  // (objects, caches) rather than the user's own settings.
  std::map<std::string_view, size_t> ignoredPerFolder;
  size_t walkBudget = kIgnoredWalkBudget;
  for (std::string_view rest = *out; !rest.empty();) {
    const size_t end = rest.find('\0');
    std::string_view rec = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (rec.starts_with("# branch.oid ")) {
      if (rec.substr(13) != "(initial)") st.head = rec.substr(13);
      continue;
    }
    listedPath entry;
    if (rec.starts_with("? ")) {
      entry.path = rec.substr(2);
      entry.untracked = true;
    } else if (rec.starts_with("! ")) {
      entry.path = rec.substr(2);
      entry.untracked = entry.ignored = true;
    } else if (rec.starts_with("1 ") || rec.starts_with("u ")) {
      // "1 XY sub mH mI mW hH hI path", "u XY sub m1 m2 m3 mW h1 h2 h3 path"
      std::vector<std::string_view> field;
      size_t at = 0;
      for (int fields = rec[0] == '1' ? 8 : 10; fields > 0 && at != std::string_view::npos; --fields) {
        const size_t next = rec.find(' ', at + 1);
        if (at > 0 && next != std::string_view::npos) field.push_back(rec.substr(at + 1, next - at - 1));
        at = next;
      }
      if (at == std::string_view::npos || rec.size() < 4) continue;
      entry.path = rec.substr(at + 1);
      if (field.size() >= 2 && field[1].starts_with('S')) {
        // A submodule: nothing of it is compared file by file.
        if (!entry.path.empty()) st.submodules.emplace(entry.path, field[1]);
        continue;
      }
      entry.staged = rec[0] == 'u' || rec[2] != '.';
      if (rec[0] == '1' && entry.staged && rec[3] == '.' && field.size() == 7) {
        entry.index = static_cast<uint32_t>(indexVersions.size());
        indexVersions.emplace_back(field[3], field[6]);
      }
    } else {
      // "2 ..." (a rename) cannot come with --no-renames; its second
      // record, the old name, goes with it all the same.
      if (rec.starts_with("2 ")) {
        const size_t next = rest.find('\0');
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
      }
      continue;
    }
    const std::string_view path = entry.path;
    if (path.empty()) continue;
    if (!engineHome.empty()) {
      // An ignored folder comes with a final "/": the engine's home, one
      // inside it, or one holding it is no work of the run's.
      const std::string_view named = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
      if (named == engineHome || isBelow(named, engineHome) || (path.ends_with('/') && isBelow(engineHome, named)))
        continue;
    }
    // Every helper cache folder's name starts with a dot.
    if (entry.untracked && (path.starts_with('.') || path.find("/.") != std::string_view::npos) &&
        inHelperCache(path))
      continue;
    // The new content an undo or redo (of this session or another's) writes
    // beside a file before it renames it in: no run's work.
    if (entry.untracked) {
      const size_t slash = path.rfind('/');
      const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
      if (name.starts_with(".vorlan-undo-") || name.starts_with(".vorlan-redo-")) continue;
      // Nor is the file tools' new content written beside a file before it
      // is renamed over it (".name.tmp-" and 12 hex digits): a reading that
      // falls in another run's write would take it as this run's new file.
      if (isToolWriteBeside(name)) continue;
    }
    if (path.ends_with('/')) {
      // An untracked one is a repository nested in the work tree. An
      // ignored folder with few entries is read file by file (a local
      // settings folder); one with many is known by name.
      if (!entry.ignored) continue;
      const std::string_view folder = path.substr(0, path.size() - 1);
      std::vector<std::string> inside;
      if (smallIgnoredFolder(gitRoot, std::string(folder), walkBudget, inside)) {
        for (auto& f : inside) {
          names.push_back(std::move(f));
          listed.push_back(listedPath{names.back(), true, true});
        }
      } else {
        st.ignoredFolders.emplace(folder);
      }
      continue;
    }
    if (entry.ignored) {
      const size_t slash = path.rfind('/');
      ++ignoredPerFolder[slash == std::string_view::npos ? std::string_view() : path.substr(0, slash)];
    }
    listed.push_back(entry);
  }
  // A prior reading's ignored file no longer listed because its folder
  // now holds many entries is stated again, so it is not taken as gone.
  if (prior && !st.ignoredFolders.empty()) {
    auto relist = [&](std::string_view path) {
      for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        if (st.ignoredFolders.contains(std::string(path.substr(0, slash)))) {
          listed.push_back(listedPath{path, true, true});
          break;
        }
      }
    };
    for (const auto& [path, ps] : prior->dirty) {
      if (ps.ignored) relist(path);
    }
    for (size_t i = 0; i < prior->names.size(); ++i) {
      if (prior->names.flags[i] & nameList::kIgnored) relist(prior->names[i]);
    }
  }
  // Ignored files of a folder with many of them are known by name alone.
  std::set<std::string_view> bulkIgnored;
  for (const auto& [folder, count] : ignoredPerFolder) {
    if (count > kSmallIgnoredFolder) bulkIgnored.insert(folder);
  }
  auto inBulkFolder = [&bulkIgnored](std::string_view path) {
    if (bulkIgnored.empty()) return false;
    const size_t slash = path.rfind('/');
    return bulkIgnored.contains(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
  };

  // Each listed path's place in the prior reading (npos for none). The
  // listing comes in two sorted runs (changes, then untracked files), so
  // the prior reading is walked alongside rather than searched.
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  std::vector<size_t> priorOf(listed.size(), kNone);
  {
    size_t cursor = 0;
    for (size_t i = 0; i < listed.size() && !priorAt.empty(); ++i) {
      const std::string_view path = listed[i].path;
      if (i > 0 && path < listed[i - 1].path) {
        cursor = static_cast<size_t>(
            std::lower_bound(priorAt.begin(), priorAt.end(), path,
                             [](const priorEntry& e, std::string_view p) { return e->first < p; }) -
            priorAt.begin());
      }
      while (cursor < priorAt.size() && std::string_view(priorAt[cursor]->first) < path) ++cursor;
      if (cursor < priorAt.size() && priorAt[cursor]->first == path) priorOf[i] = cursor;
    }
  }
  // Likewise each listed path's place among the prior reading's names,
  // where it is one still as it was: it stays a name.
  constexpr uint8_t kNotKept = 0xff;
  std::vector<uint8_t> keptName(listed.size(), kNotKept);  // its flags in the prior names
  if (!nameUnchanged.empty()) {
    const nameList& was = prior->names;
    size_t cursor = 0;
    std::string_view previous;
    for (size_t i = 0; i < listed.size(); ++i) {
      if (!listed[i].untracked || priorOf[i] != kNone) continue;
      const std::string_view path = listed[i].path;
      if (path < previous) {
        size_t lo = 0, hi = was.size();
        while (lo < hi) {
          const size_t mid = lo + (hi - lo) / 2;
          if (was[mid] < path) {
            lo = mid + 1;
          } else {
            hi = mid;
          }
        }
        cursor = lo;
      }
      previous = path;
      while (cursor < was.size() && was[cursor] < path) ++cursor;
      if (cursor < was.size() && was[cursor] == path && nameUnchanged[cursor]) keptName[i] = was.flags[cursor];
    }
  }
  // Stated early where the path existed then; the rest (new paths, and
  // one missing early that git lists now) is stated now. A baseline states
  // every tracked change but only the first untracked files, those whose
  // content it may keep: each other one is known by name, and a change to
  // it later shows in its stamps (see changedSince).
  std::vector<const statResult*> stated(listed.size());
  std::vector<size_t> late;
  size_t untrackedStated = 0;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (keptName[i] != kNotKept) continue;
    if (forBaseline && listed[i].untracked &&
        ((listed[i].ignored && inBulkFolder(listed[i].path)) || untrackedStated++ >= kBaselineUntrackedStats))
      continue;
    if (priorOf[i] != kNone && priorOf[i] < early.size() && early[priorOf[i]].err == 0) {
      stated[i] = &early[priorOf[i]];
    } else {
      late.push_back(i);
    }
  }
  std::vector<statResult> lateStated;
  statAll(gitRoot, late.size(), [&](size_t k) { return listed[late[k]].path; }, lateStated);
  for (size_t k = 0; k < late.size(); ++k) stated[late[k]] = &lateStated[k];

  // An entry of a consumed prior reading whose path is unchanged moves into
  // this one whole, so the two readings of a large tree cost no more
  // memory than one, and nothing is built or freed for it.
  std::vector<std::string> racyFiles;
  std::vector<std::string> racyLinks;
  bool namesSorted = true;
  uint64_t keptBytes = 0;
  size_t keptFiles = 0;
  {
    // The names' room taken once: grown as they come, a large tree's names
    // would be copied at each doubling and twice held at the last.
    size_t count = 0, bytes = 0;
    for (size_t i = 0; i < listed.size(); ++i) {
      if (stated[i]) continue;
      ++count;
      bytes += listed[i].path.size() + 1;
    }
    st.names.bytes.reserve(bytes);
    st.names.at.reserve(count);
    st.names.flags.reserve(count);
  }
  for (size_t i = 0; i < listed.size(); ++i) {
    const listedPath& req = listed[i];
    pathState ps;
    ps.ignored = req.ignored;
    ps.staged = req.staged;
    if (!stated[i]) {
      // Present, as it was when the reading began (or, kept from the prior
      // reading, when that one began): its kind is the prior reading's, or
      // a stand-in.
      const fileVersion::Kind kind =
          keptName[i] != kNotKept ? static_cast<fileVersion::Kind>(keptName[i] & 3) : fileVersion::kRegular;
      namesSorted = namesSorted && (st.names.empty() || st.names[st.names.size() - 1] < req.path);
      st.names.push(req.path, kind, req.ignored);
      continue;
    }
    const statResult& sb = *stated[i];
    if (sb.err != 0) {
      if (sb.err == ENOENT || sb.err == ENOTDIR) {
        st.dirty.emplace_hint(st.dirty.end(), std::string(req.path), ps);
      } else {
        st.skipped.emplace(req.path);
      }
      continue;
    }
    ps.untracked = req.untracked;
    if (S_ISLNK(sb.mode)) {
      ps.version.kind = fileVersion::kLink;
    } else if (S_ISREG(sb.mode)) {
      ps.version.kind = (sb.mode & S_IXUSR) ? fileVersion::kExecutable : fileVersion::kRegular;
    } else if (S_ISDIR(sb.mode)) {
      // A file that became a folder is gone as git sees it; what the
      // folder holds is listed on its own.
      st.dirty.emplace_hint(st.dirty.end(), std::string(req.path), std::move(ps));
      continue;
    } else {
      st.skipped.emplace(req.path);
      continue;
    }
    ps.st = statData{sb.dev, sb.ino, sb.size, sb.mode, sb.mtimeSec, sb.mtimeNsec, sb.ctimeSec, sb.ctimeNsec};
    if (req.index != kNoIndex) {
      const auto& [mode, blob] = indexVersions[req.index];
      if (!blob.empty() && fileVersion::kindOfGitMode(mode) == ps.version.kind) ps.version.blob = blob;
    }
    bool rehash = false;
    const bool racy =
        racyStamp(ps.st.mtimeSec, ps.st.mtimeNsec, taken) || racyStamp(ps.st.ctimeSec, ps.st.ctimeNsec, taken);
    if (priorOf[i] != kNone) {
      const priorEntry at = priorAt[priorOf[i]];
      const pathState& was = at->second;
      if (!was.nameOnly && was.st == ps.st && was.version.kind == ps.version.kind) {
        if (was.racy) {
          // Its blob may predate a change made in the same tick.
          rehash = true;
        } else if (consumed && !racy) {
          auto node = consumed->dirty.extract(consumed->dirty.erase(at, at));
          node.mapped().untracked = req.untracked;
          node.mapped().ignored = req.ignored;
          node.mapped().staged = req.staged;
          if (node.mapped().content) {
            keptBytes += node.mapped().content->size();
            ++keptFiles;
          }
          st.dirty.insert(st.dirty.end(), std::move(node));
          continue;
        } else {
          ps.version.blob = was.version.blob;
          ps.content = was.content;
        }
      }
    }
    ps.racy = racy;
    if (ps.racy || rehash) (ps.version.kind == fileVersion::kLink ? racyLinks : racyFiles).emplace_back(req.path);
    if (ps.content) {
      keptBytes += ps.content->size();
      ++keptFiles;
    }
    st.dirty.emplace_hint(st.dirty.end(), std::string(req.path), std::move(ps));
  }
  // Racily clean paths are hashed now, without storing anything: their
  // stat data alone could not show a change made in the same tick.
  WorkingTreeSnapshot hashes;
  if (auto r = HashWorkingTreeFiles(gitRoot, racyFiles, /*write=*/false, hashes); !r) return base::Fail(r.error());
  for (const auto& f : racyFiles) {
    auto it = hashes.find(f);
    if (it == hashes.end() || it->second.empty()) {
      if (gone(gitRoot, f)) {
        // Removed since it was listed (by another writer of the work tree).
        st.dirty[f] = pathState{};
        continue;
      }
      st.dirty.erase(f);
      st.skipped.insert(f);
      continue;
    }
    pathState& ps = st.dirty[f];
    ps.version.blob = it->second;
    if (ps.content) {
      // Read again below: it may have changed since.
      keptBytes -= ps.content->size();
      --keptFiles;
      ps.content.reset();
    }
  }
  // The content of small files git holds no copy of (untracked ones, and
  // ones changed since HEAD), for an undo to put back.
  for (auto& [path, ps] : st.dirty) {
    if (keptFiles >= kKeptContentFiles || keptBytes >= kKeptContentBudget) break;
    if (ps.content || ps.nameOnly || ps.version.kind == fileVersion::kLink || !ps.version.present() ||
        ps.st.size > kKeptContentLimit || keptBytes + ps.st.size > kKeptContentBudget)
      continue;
    std::string content;
    if (!readSmallFile(gitRoot + "/" + path, ps.st.size, content)) continue;
    keptBytes += content.size();
    ++keptFiles;
    ps.content = std::make_shared<const std::string>(std::move(content));
  }
  for (const auto& l : racyLinks) {
    auto blob = hashLink(l, /*write=*/false);
    if (!blob) {
      st.dirty.erase(l);
      st.skipped.insert(l);
    } else {
      st.dirty[l].version.blob = *blob;
    }
  }
  // The names in path order (the listing's runs each come sorted, so most
  // often they already are).
  if (st.names.bytes.size() > nameList::kMaxBytes) return base::Fail("too many untracked files to read");
  if (!namesSorted) st.names.sort();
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
      if (s1 == std::string_view::npos || s2 == s1) continue;
      const std::string_view type = meta.substr(s1 + 1, s2 - s1 - 1);
      const std::string_view mode = meta.substr(0, s1);
      if (type == "commit") {
        out[std::string(rec.substr(tab + 1))] = treeVersion{true, "160000", std::string(meta.substr(s2 + 1))};
        continue;
      }
      if (type != "blob" || !fileVersion::kindOfGitMode(mode)) continue;
      out[std::string(rec.substr(tab + 1))] = treeVersion{true, std::string(mode), std::string(meta.substr(s2 + 1))};
    }
  }
  return out;
}

base::Result<void> Manager::hashPaths(const std::vector<std::string>& paths,
                                      const std::map<std::string, workspaceChange>& changes, bool write,
                                      WorkingTreeSnapshot& into) const {
  std::vector<std::string> files, links;
  for (const auto& p : paths) (changes.at(p).after.kind == fileVersion::kLink ? links : files).push_back(p);
  if (auto r = HashWorkingTreeFiles(gitRoot, files, write, into); !r) return r;
  for (const auto& p : links) {
    auto blob = hashLink(p, write);
    if (!blob && gone(gitRoot, p)) continue;  // the caller finds it gone
    if (!blob) return base::Fail(blob.error());
    into[p] = *blob;
  }
  return base::Ok();
}

Manager::staged Manager::stagedFromWorkspace(const std::string& gitPath, const workspaceChange& c) {
  staged s{gitPath, "", !c.before.present(), !c.after.present(), std::nullopt};
  s.detected = true;
  s.blob = c.after.blob;
  s.beforeBlob = c.before.blob;
  s.mode = c.after.gitMode();
  if (c.beforeContent) s.before = *c.beforeContent;
  s.beforeListed = c.beforeListed;
  s.beforeAbsent = c.beforeListed && !c.before.present();
  s.beforePerm = c.beforePerm;
  if (c.ignored) {
    s.outside = kOutsideIgnored;
  } else if (c.staged) {
    s.outside = kOutsideStaged;
  }
  return s;
}

std::vector<std::string> Manager::goneIgnoredFolders(const workspaceState& from, const workspaceState& now) const {
  std::vector<std::string> out;
  if (!from.valid || !now.valid) return out;
  for (const auto& folder : from.ignoredFolders) {
    if (now.ignoredFolders.contains(folder)) continue;
    struct stat sb {};
    if (::lstat((gitRoot + "/" + folder).c_str(), &sb) != 0) out.push_back(folder + "/");
  }
  return out;
}

std::vector<std::string> Manager::changedSubmodules(const workspaceState& from, const workspaceState& now,
                                                    const std::vector<staged>& changes) const {
  std::vector<std::string> out;
  if (!from.valid || !now.valid) return out;
  std::set<std::string> paths;
  for (const auto& [path, state] : now.submodules) {
    auto b = from.submodules.find(path);
    if (b == from.submodules.end() || b->second != state) paths.insert(path);
  }
  for (const auto& [path, state] : from.submodules) {
    if (!now.submodules.contains(path)) paths.insert(path);
  }
  for (const auto& path : paths) {
    // Kept beside the commit when no commit of the submodule moved and
    // every path its own status lists is among the changes.
    auto b = from.submodules.find(path);
    auto n = now.submodules.find(path);
    auto movedCommit = [](const std::string& state) { return state.size() > 1 && state[1] == 'C'; };
    bool covered = (b == from.submodules.end() || !movedCommit(b->second)) &&
                   (n == now.submodules.end() || !movedCommit(n->second));
    const std::string prefix = path + "/";
    std::set<std::string> inside;
    for (const auto& c : changes) {
      if (c.gitPath.starts_with(prefix)) inside.insert(c.gitPath);
    }
    if (covered && !inside.empty()) {
      auto listed = git({"-C", path, "--no-optional-locks", "status", "--porcelain", "-z", "--untracked-files=all",
                         "--no-renames", "--ignore-submodules=all"});
      if (!listed) {
        covered = false;
      } else {
        for (std::string_view rest = *listed; covered && !rest.empty();) {
          const size_t end = rest.find('\0');
          const std::string_view rec = rest.substr(0, end);
          rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
          if (rec.size() > 3 && !inside.contains(prefix + std::string(rec.substr(3)))) covered = false;
        }
      }
    } else {
      covered = false;
    }
    if (!covered) out.push_back(prefix);
  }
  return out;
}

base::Result<std::map<std::string, Manager::workspaceChange>> Manager::changedSince(const workspaceState& from,
                                                                                  workspaceState& now) const {
  std::map<std::string, workspaceChange> out;
  if (!from.valid || !now.valid) return out;
  // Every path either reading lists, once, with its entry in each (null
  // where it lists none): the sorted lists walked together. A name in both
  // is unchanged and left out.
  struct listedIn {
    std::string_view path;
    const pathState* b;
    const pathState* n;
  };
  std::vector<listedIn> paths;
  paths.reserve(std::max(from.dirty.size(), now.dirty.size()));
  {
    readingWalk b(from), n(now);
    while (!b.done() || !n.done()) {
      const bool takeB = !b.done() && (n.done() || b.path() <= n.path());
      const bool takeN = !n.done() && (b.done() || n.path() <= b.path());
      const std::string_view p = takeB ? b.path() : n.path();
      const bool bothNames = takeB && takeN && b.isName() && n.isName();
      auto skippedIn = [p](const std::set<std::string>& skipped) {
        return !skipped.empty() && skipped.contains(std::string(p));
      };
      if (!bothNames && !skippedIn(from.skipped) && !skippedIn(now.skipped))
        paths.push_back(listedIn{p, takeB ? &b.state() : nullptr, takeN ? &n.state() : nullptr});
      if (takeB) b.next();
      if (takeN) n.next();
    }
  }
  std::vector<std::string> atBaseHead, atNowHead;
  for (const listedIn& l : paths) {
    if (!l.b) atBaseHead.emplace_back(l.path);
    if (!l.n) atNowHead.emplace_back(l.path);
  }
  auto baseTree = versionsIn(from.head, atBaseHead);
  if (!baseTree) return base::Fail(baseTree.error());
  auto nowTree = versionsIn(now.head, atNowHead);
  if (!nowTree) return base::Fail(nowTree.error());
  // A path status did not list is as the commit has it.
  auto inTree = [](const std::map<std::string, treeVersion>& tree, const std::string& p,
                   bool& submodule) -> fileVersion {
    auto it = tree.find(p);
    if (it == tree.end()) return {};
    if (it->second.mode == "160000") {
      submodule = true;
      return {};
    }
    return fileVersion{*fileVersion::kindOfGitMode(it->second.mode), it->second.blob};
  };

  static const TrackedPerms kNoPerms;
  const auto& fromPerms = (from.trackedPerms.valid() ? from.trackedPerms.get() : kNoPerms).bits;
  const auto& nowPerms = (now.trackedPerms.valid() ? now.trackedPerms.get() : kNoPerms).bits;

  // First pass: what the stat data settles; the rest needs now's blob.
  std::vector<std::string> compare;  // hashed, then compared with the baseline's blob
  std::vector<std::string> changed;  // changed whatever now's blob is
  for (const listedIn& l : paths) {
    const std::string p(l.path);
    bool submodule = false;
    const pathState* b = l.b;
    const pathState* n = l.n;
    const fileVersion before = b ? b->version : inTree(*baseTree, p, submodule);
    std::shared_ptr<const std::string> beforeContent = b ? b->content : nullptr;
    const fileVersion after = n ? n->version : inTree(*nowTree, p, submodule);
    if (submodule || (!before.present() && !after.present())) continue;
    if (b && n && !b->racy && !n->racy && !b->nameOnly && !n->nameOnly && b->st == n->st) continue;
    // A name is as it was when the reading it came from began.
    if (n && n->nameOnly && (!b || b->nameOnly)) continue;
    if (b && b->nameOnly && n && after.present()) {
      // Known by name only: unchanged unless stamped after the reading
      // began (a change, a new kind or mode too, sets ctime to now, and
      // nothing sets it back).
      const struct timespec fromTaken {static_cast<time_t>(from.takenSec), static_cast<long>(from.takenNsec)};
      const statData& ns = n->st;
      if (!racyStamp(ns.ctimeSec, ns.ctimeNsec, fromTaken) && !racyStamp(ns.mtimeSec, ns.mtimeNsec, fromTaken))
        continue;
    }
    if (before.kind == after.kind && !before.blob.empty() && !after.blob.empty()) {
      if (before.blob == after.blob) continue;
    }
    if (before.kind == after.kind && before.blob.empty() && beforeContent && n &&
        after.kind != fileVersion::kLink && n->st.size == beforeContent->size()) {
      // Rewritten with the same bytes: touched, not changed.
      std::string content;
      if (readSmallFile(gitRoot + "/" + p, n->st.size, content) && content == *beforeContent) continue;
    }
    workspaceChange& c = out.emplace(p, workspaceChange{before, after, std::move(beforeContent)}).first->second;
    c.ignored = (b && b->ignored) || (n && n->ignored);
    c.staged = (b && b->staged) || (n && n->staged);
    if (b) {
      c.beforeListed = true;
      if (before.present() && before.kind != fileVersion::kLink) c.beforePerm = b->st.mode & 07777;
    } else if (before.present() && before.kind != fileVersion::kLink) {
      // A clean tracked file: its bits as the baseline's sweep read them.
      auto at = std::lower_bound(fromPerms.begin(), fromPerms.end(), p,
                                 [](const auto& e, const std::string& key) { return e.first < key; });
      if (at != fromPerms.end() && at->first == p) c.beforePerm = at->second;  // 0: unknown
    }
    if (!after.present() || !n || n->nameOnly) continue;  // now's blob is the commit's, already stored
    if (before.kind == after.kind && !before.blob.empty() && after.blob.empty()) {
      compare.push_back(p);
    } else {
      changed.push_back(p);
    }
  }
  // A file removed between the listing and its hashing (by another writer
  // of the work tree) is absent now.
  auto goneNow = [&](const std::string& p) {
    if (!gone(gitRoot, p)) return false;
    now.dirty[p] = pathState{};
    workspaceChange& c = out[p];
    c.after = {};
    if (!c.before.present()) out.erase(p);
    return true;
  };
  // A clean tracked file whose permission bits alone changed, in a way
  // git does not record (its executable bit is as it was): the commit
  // keeps its blob and mode, the checkpoint both sets of bits.
  {
    std::vector<std::pair<std::string, uint32_t>> permOnly;
    auto b = fromPerms.begin();
    for (auto n = nowPerms.begin(); n != nowPerms.end() && b != fromPerms.end(); ++n) {
      while (b != fromPerms.end() && b->first < n->first) ++b;
      if (b == fromPerms.end() || b->first != n->first || b->second == n->second || !b->second || !n->second)
        continue;
      if ((b->second & S_IXUSR) != (n->second & S_IXUSR)) continue;  // status lists that one
      if (out.contains(n->first) || from.dirty.contains(n->first) || now.dirty.contains(n->first) ||
          from.names.find(n->first) < from.names.size() || now.names.find(n->first) < now.names.size() ||
          from.skipped.contains(n->first) || now.skipped.contains(n->first))
        continue;
      permOnly.emplace_back(n->first, b->second);
    }
    if (!permOnly.empty()) {
      std::vector<std::string> names;
      for (const auto& [p, bits] : permOnly) names.push_back(p);
      auto tree = versionsIn(now.head, names);
      if (!tree) return base::Fail(tree.error());
      for (const auto& [p, bits] : permOnly) {
        auto it = tree->find(p);
        if (it == tree->end() || it->second.mode == "160000") continue;
        const fileVersion v{*fileVersion::kindOfGitMode(it->second.mode), it->second.blob};
        workspaceChange& c = out.emplace(p, workspaceChange{v, v, nullptr}).first->second;
        c.beforePerm = bits;
      }
    }
  }
  WorkingTreeSnapshot hashes;
  if (auto r = hashPaths(compare, out, /*write=*/false, hashes); !r) return base::Fail(r.error());
  for (const auto& p : compare) {
    auto it = hashes.find(p);
    if ((it == hashes.end() || it->second.empty()) && goneNow(p)) continue;
    if (it == hashes.end() || it->second.empty()) return base::Fail("cannot hash {}", p);
    now.dirty[p].version.blob = it->second;
    if (it->second == out[p].before.blob) {
      out.erase(p);  // touched, not changed
    } else {
      changed.push_back(p);
    }
  }
  // Only what the checkpoint commits reaches the object store: an ignored
  // file (a key in a .env) or one the user staged is kept beside it.
  std::vector<std::string> toWrite, toHash;
  for (const auto& p : changed) (out[p].ignored || out[p].staged ? toHash : toWrite).push_back(p);
  WorkingTreeSnapshot written;
  if (auto r = hashPaths(toWrite, out, /*write=*/true, written); !r) return base::Fail(r.error());
  if (auto r = hashPaths(toHash, out, /*write=*/false, written); !r) return base::Fail(r.error());
  for (const auto& p : changed) {
    auto it = written.find(p);
    if ((it == written.end() || it->second.empty()) && goneNow(p)) continue;
    if (it == written.end() || it->second.empty()) return base::Fail("cannot store {}", p);
    out[p].after.blob = it->second;
    now.dirty[p].version.blob = it->second;
    if (out[p].before.kind == out[p].after.kind && out[p].before.blob == it->second) out.erase(p);
  }
  return out;
}

std::map<std::string, Manager::workspaceChange> Manager::baselineVersions(const std::vector<std::string>& paths) const {
  std::map<std::string, workspaceChange> out;
  if (!baseline.valid) return out;
  std::vector<std::string> inTree;
  for (const auto& p : paths) {
    if (baseline.skipped.contains(p)) continue;
    const auto it = baseline.dirty.find(p);
    const size_t name = it == baseline.dirty.end() ? baseline.names.find(p) : baseline.names.size();
    if (it != baseline.dirty.end() || name < baseline.names.size()) {
      const pathState& was = it != baseline.dirty.end() ? it->second : baseline.names.state(name);
      workspaceChange& c = out[p];
      c.before = was.version;
      c.beforeContent = was.content;
      c.beforeListed = true;
      c.ignored = was.ignored;
      c.staged = was.staged;
      if (c.before.present() && c.before.kind != fileVersion::kLink) c.beforePerm = was.st.mode & 07777;
    } else {
      inTree.push_back(p);
    }
  }
  auto tree = versionsIn(baseline.head, inTree);
  if (!tree) return out;
  for (const auto& p : inTree) {
    // Not listed by status: the file was as HEAD has it, or absent from
    // both, or ignored (then git cannot tell, and the recorder is trusted).
    auto it = tree->find(p);
    if (it == tree->end()) continue;
    if (auto kind = fileVersion::kindOfGitMode(it->second.mode)) out[p].before = fileVersion{*kind, it->second.blob};
  }
  return out;
}

void Manager::takeBaseline(workspaceState* prior) {
  if (engineHome.empty()) {
    if (auto rel = absoluteToGitPath(agentfs::VorlanHome())) engineHome = *rel;
  }
  auto st = readWorkspaceState(prior, prior, /*forBaseline=*/true);
  if (!st) {
    llog::Info("checkpoint: cannot read the workspace, checkpoints hold the recorded changes only:", st.error());
    baseline = {};
    return;
  }
  baseline = std::move(*st);
}

base::Result<std::vector<Checkpoint>> Manager::BeginRun() {
  std::lock_guard lock(mu);
  if (auto r = checkSessionFolder(); !r) return base::Fail(r.error());
  if (!inWorkTree) return std::exchange(recovered, {});
  recoverOpenRun(/*ownRunEnded=*/true);
  // Among the work tree's open runs before the reading, so no change of
  // this run is made outside its entry.
  openRunEntry();
  if (options.baselineBeforeFirstChange) {
    // Read at the run's first step that may change files; the journal
    // says meanwhile that the run is under way, so an undo of another
    // process waits for its end.
    if (auto r = writeRunJournal(/*unread=*/true); !r) {
      closeRunEntry();
      return base::Fail(sessionFolderError(r.error()));
    }
    runUnread = true;
    return std::exchange(recovered, {});
  }
  // The reading it replaces is freed off the run's way: a large tree's
  // map takes a while to free.
  workspaceState old = std::move(baseline);
  takeBaseline(&old);
  letGo(std::move(old));
  if (auto r = writeRunJournal(); !r) {
    // The run does not start: it is no open run of the work tree.
    closeRunEntry();
    return base::Fail(sessionFolderError(r.error()));
  }
  // The bits are the run's earlier state: none of its changes may come
  // before they are read.
  if (baseline.trackedPerms.valid()) baseline.trackedPerms.wait();
  return std::exchange(recovered, {});
}

base::Result<void> Manager::BeforeChange() {
  std::lock_guard lock(mu);
  if (!runUnread) return base::Ok();
  runUnread = false;
  workspaceState old = std::move(baseline);
  takeBaseline(&old);
  letGo(std::move(old));
  if (auto r = writeRunJournal(); !r) {
    // The journal of the unread run stays: the run is still under way.
    runUnread = true;
    return base::Fail(sessionFolderError(r.error()));
  }
  if (baseline.trackedPerms.valid()) baseline.trackedPerms.wait();
  return base::Ok();
}

std::vector<std::string> Manager::ChangedSinceBaseline() const {
  std::lock_guard lock(mu);
  if (!inWorkTree || !baseline.valid || runUnread) return {};
  auto now = readWorkspaceState(&baseline);
  if (!now) return {};
  // By stat data alone, as git's own status does: nothing is hashed, and a
  // file rewritten with the same bytes counts as changed.
  const struct timespec taken {static_cast<time_t>(baseline.takenSec), static_cast<long>(baseline.takenNsec)};
  std::vector<std::string> out;
  auto add = [&](std::string_view path) {
    const std::string p(path);
    if (!baseline.skipped.contains(p) && !now->skipped.contains(p)) out.push_back(gitRoot + "/" + p);
  };
  readingWalk b(baseline), n(*now);
  while (!b.done() || !n.done()) {
    const bool takeB = !b.done() && (n.done() || b.path() <= n.path());
    const bool takeN = !n.done() && (b.done() || n.path() <= b.path());
    if (!takeN) {
      // Listed then and not now: back as HEAD has it.
      add(b.path());
    } else if (!takeB) {
      add(n.path());
    } else {
      const pathState& was = b.state();
      const pathState& is = n.state();
      if (is.nameOnly) {
        // As it was when the baseline was read.
      } else if (was.racy || is.racy) {
        add(n.path());
      } else if (was.nameOnly) {
        if (racyStamp(is.st.ctimeSec, is.st.ctimeNsec, taken) || racyStamp(is.st.mtimeSec, is.st.mtimeNsec, taken))
          add(n.path());
      } else if (!(was.st == is.st)) {
        add(n.path());
      }
    }
    if (takeB) b.next();
    if (takeN) n.next();
  }
  return out;
}

std::vector<std::string> Manager::ChangedSinceBaselineBeside(const std::vector<std::string>& files) const {
  std::lock_guard lock(mu);
  if (!inWorkTree || !baseline.valid) return {};
  const struct timespec taken {static_cast<time_t>(baseline.takenSec), static_cast<long>(baseline.takenNsec)};
  auto counts = [this](std::string_view p) {
    return !inHelperCache(p) && !baseline.skipped.contains(std::string(p));
  };
  auto stamped = [&taken](const statResult& r) {
    return racyStamp(r.ctimeSec, r.ctimeNsec, taken) || racyStamp(r.mtimeSec, r.mtimeNsec, taken);
  };
  auto asRead = [](const statResult& r) {
    // A missing path, or one that became a folder, reads as the baseline
    // keeps an absent file.
    if (r.err != 0 || S_ISDIR(r.mode)) return statData{};
    return statData{r.dev, r.ino, r.size, r.mode, r.mtimeSec, r.mtimeNsec, r.ctimeSec, r.ctimeNsec};
  };
  std::set<std::string> out;

  // The tracked paths that differ from HEAD now: git walks no untracked
  // folder for them.
  std::vector<std::string> args{"--no-optional-locks", "status", "--porcelain=v2", "-z", "--untracked-files=no",
                                "--no-renames"};
  if (!prefix.empty()) args.insert(args.end(), {"--", prefix});
  auto listing = git(std::move(args));
  if (!listing) return {};
  std::set<std::string> tracked;
  for (std::string_view rest = *listing; !rest.empty();) {
    const size_t end = rest.find('\0');
    std::string_view rec = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // "1 XY sub mH mI mW hH hI path", "u XY sub m1 m2 m3 mW h1 h2 h3 path".
    int fields = rec.starts_with("1 ") ? 8 : rec.starts_with("u ") ? 10 : 0;
    if (fields == 0) continue;
    size_t at = 0;
    while (fields-- > 0 && at != std::string_view::npos) {
      at = rec.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at != std::string_view::npos && at < rec.size()) tracked.emplace(rec.substr(at));
  }
  {
    std::vector<std::string> listed(tracked.begin(), tracked.end());
    std::vector<statResult> now;
    statAll(gitRoot, listed.size(), [&listed](size_t i) { return std::string_view(listed[i]); }, now);
    for (size_t i = 0; i < listed.size(); ++i) {
      if (!counts(listed[i])) continue;
      auto was = baseline.dirty.find(listed[i]);
      if (was == baseline.dirty.end() || was->second.nameOnly || was->second.racy || !(was->second.st == asRead(now[i])))
        out.insert(listed[i]);
    }
    // Listed then as a tracked path, and not now: back as HEAD has it.
    // The untracked files the baseline stated (every one of a tree of a
    // few thousand) are stated again wherever they are.
    std::vector<std::string_view> stated;
    for (const auto& [path, state] : baseline.dirty) {
      if (!counts(path)) continue;
      if (state.untracked || state.ignored) {
        stated.push_back(path);
      } else if (!tracked.contains(path)) {
        out.insert(path);
      }
    }
    std::vector<statResult> again;
    statAll(gitRoot, stated.size(), [&stated](size_t i) { return stated[i]; }, again);
    for (size_t i = 0; i < stated.size(); ++i) {
      const pathState& was = baseline.dirty.find(std::string(stated[i]))->second;
      if (was.racy || !(was.st == asRead(again[i]))) out.emplace(stated[i]);
    }
  }

  // The folders, each listed without its subfolders.
  std::set<std::string> folders;
  for (const std::string& file : files) {
    auto rel = absoluteToGitPath(file);
    if (!rel) continue;
    const size_t slash = rel->rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : rel->substr(0, slash);
    if (prefix.empty() || folder == prefix || isBelow(folder, prefix)) folders.insert(std::move(folder));
  }
  auto lowerBound = [this](std::string_view key) {
    size_t lo = 0, hi = baseline.names.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (baseline.names[mid] < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  for (const std::string& folder : folders) {
    const std::string lead = folder.empty() ? std::string() : folder + "/";
    std::vector<std::string> here;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder.empty() ? gitRoot : gitRoot + "/" + folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      here.push_back(lead + it->path().filename().string());
    }
    std::sort(here.begin(), here.end());
    std::vector<statResult> now;
    statAll(gitRoot, here.size(), [&here](size_t i) { return std::string_view(here[i]); }, now);
    for (size_t i = 0; i < here.size(); ++i) {
      const std::string& path = here[i];
      const statResult& r = now[i];
      if (r.err != 0 || !(S_ISREG(r.mode) || S_ISLNK(r.mode)) || tracked.contains(path) || !counts(path)) continue;
      if (baseline.dirty.contains(path)) {
        // Seen above.
        continue;
      } else if (stamped(r)) {
        // Known by name alone, new, or a clean tracked file: stamped since
        // the baseline was read, it changed since.
        out.insert(path);
      }
    }
    // Files the baseline knew here by name alone that are gone.
    auto gone = [&here](std::string_view path) { return !std::binary_search(here.begin(), here.end(), path); };
    for (size_t i = lowerBound(lead); i < baseline.names.size() && baseline.names[i].starts_with(lead);) {
      const std::string_view path = baseline.names[i];
      const size_t slash = path.find('/', lead.size());
      if (slash != std::string_view::npos) {
        // A subfolder's names are passed over at once: '0' follows '/'.
        i = lowerBound(std::string(path.substr(0, slash)) + "0");
        continue;
      }
      if (gone(path) && counts(path)) out.insert(std::string(path));
      ++i;
    }
  }
  std::vector<std::string> abs;
  abs.reserve(out.size());
  for (const std::string& p : out) abs.push_back(gitRoot + "/" + p);
  return abs;
}

std::vector<std::string> Adapter::ChangedSinceBaseline() { return manager->ChangedSinceBaseline(); }
std::vector<std::string> Adapter::ChangedSinceBaselineBeside(const std::vector<std::string>& files) {
  return manager->ChangedSinceBaselineBeside(files);
}

base::Result<void> Adapter::BeforeChange() { return manager->BeforeChange(); }

base::Result<std::vector<CheckpointResult>> Adapter::BeginRun() {
  auto begun = manager->BeginRun();
  if (!begun) return base::Fail(begun.error());
  std::vector<CheckpointResult> out;
  for (const Checkpoint& cp : *begun) out.push_back(ResultOf(cp));
  return out;
}

}  // namespace vorlan::checkpoint
