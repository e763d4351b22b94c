#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "agentfs/agentfs.h"
#include "base/atomic_file.h"
#include "base/gostr.h"
#include "projectstate/projectstate.h"

namespace vorlan::projectstate {
namespace {

using base::Json;
using base::PathClean;
using base::PathDir;
using base::PathJoin;

constexpr std::string_view kWorktreesMarker = "/.vorlan/worktrees/";

// The keys Save removes from the file when the state leaves them out.
// previous_suggested_tasks is not among them: the history outlives a state
// that was loaded without it.
constexpr const char* kOwnedKeys[] = {
    "indexing_status",
    "indexing_prompted",
    "indexing_session_id",
    "indexing_started_at",
    "linked_projects",
    "suggested_tasks",
    "suggested_tasks_last_end_unix",
    "suggested_tasks_generated_at",
    "lsp_marker_cache",
    "lsp_allowed_servers",
    "review_instructions",
    "review_instructions_prompted",
};

// An exclusive flock on the lock file beside the state file, held for the
// object's lifetime. Readers take no lock: the file is replaced by rename.
class StateLock {
 public:
  static Result<StateLock> Acquire(const std::string& state_file) {
    std::string path = state_file + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail(Error::FromErrno(errno, "open", path));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      Error err = Error::FromErrno(errno, "lock", path);
      ::close(fd);
      return base::Fail(err);
    }
    return StateLock(fd);
  }
  StateLock(StateLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  StateLock& operator=(StateLock&&) = delete;
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_;
};

std::string Indented(const Json& doc) {
  base::GoJSONOptions opts;
  opts.indent = "  ";
  auto text = base::MarshalGo(doc, opts);
  // Only NaN or infinities fail, and a parsed document holds neither.
  return text ? *text : base::DumpJSON(doc, 2);
}

// What a repository's own state file may not grant: folders to touch and
// programs of its own to run.
constexpr const char* kUngrantableKeys[] = {"linked_projects", "lsp_allowed_servers"};

// The legacy bytes as the new state file should hold them: unchanged, or
// re-encoded without the keys a repository may not grant.
std::string LegacyCopy(const std::string& bytes) {
  auto doc = base::ParseJSON(bytes);
  if (!doc || !doc->is_object()) return bytes;
  bool dropped = false;
  for (const char* key : kUngrantableKeys) dropped = doc->erase(key) != 0 || dropped;
  if (!dropped) return bytes;
  return Indented(*doc);
}

void CopyLegacy(const std::string& state_file, const std::string& bytes) {
  auto disk = base::NewOsFs();
  if (!disk->MkdirAll(PathDir(state_file), 0755)) return;
  auto lock = StateLock::Acquire(state_file);
  if (!lock) return;
  // A save that got in first wins over the old copy.
  if (disk->Lstat(state_file)) return;
  (void)base::WriteFileAtomic(state_file, LegacyCopy(bytes), 0644);
}

Result<ProjectState> Decoded(std::string_view bytes, const std::string& from) {
  auto state = DecodeState(bytes);
  if (!state) return base::Fail(Error(fmt::format("load {}", from), state.error()));
  if (state->IndexingStatus.empty()) state->IndexingStatus = kIndexingStatusNone;
  return state;
}

}  // namespace

std::string ResolveStateRoot(std::string_view path) {
  std::string trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return std::string(path);
  std::string abs = trimmed;
  if (!base::PathIsAbs(abs)) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) abs = PathJoin({buf, abs});
  }
  abs = PathClean(abs);
  size_t at = abs.find(kWorktreesMarker);
  if (at == std::string::npos) return abs;
  if (at == 0) return "/";
  return PathClean(abs.substr(0, at));
}

std::string StatePath(std::string_view path) {
  return PathJoin({agentfs::ProjectDir(ResolveStateRoot(path)), "state.json"});
}

Result<ProjectState> Load(std::string_view path) {
  auto disk = base::NewOsFs();
  const std::string file = StatePath(path);
  auto bytes = base::ReadFile(*disk, file);
  if (bytes) return Decoded(*bytes, file);
  if (!bytes.error().Is(base::kNotExist)) return base::Fail(bytes.error());

  const std::string legacy = PathJoin({ResolveStateRoot(path), ".vorlan", "state.json"});
  auto old = base::ReadFile(*disk, legacy);
  if (!old) {
    ProjectState fresh;
    fresh.IndexingStatus = kIndexingStatusNone;
    return fresh;
  }
  CopyLegacy(file, *old);
  auto state = Decoded(*old, legacy);
  if (state) {
    state->LinkedProjects.clear();
    state->LSPAllowedServers.clear();
  }
  return state;
}

Result<void> Save(std::string_view path, const ProjectState& state) {
  auto disk = base::NewOsFs();
  const std::string file = StatePath(path);
  if (auto r = disk->MkdirAll(PathDir(file), 0755); !r) {
    return base::Fail(Error("save project state", r.error()));
  }
  auto lock = StateLock::Acquire(file);
  if (!lock) return base::Fail(Error("save project state", lock.error()));

  Json doc = Json::object();
  if (auto bytes = base::ReadFile(*disk, file)) {
    if (auto current = base::ParseJSON(*bytes); current && current->is_object()) {
      doc = std::move(*current);
    }
  }
  Json encoded = EncodeState(state);
  for (auto& [key, value] : encoded.items()) doc[key] = value;
  for (const char* key : kOwnedKeys) {
    if (!encoded.contains(key)) doc.erase(key);
  }
  if (auto r = base::WriteFileAtomic(file, Indented(doc), 0644); !r) {
    return base::Fail(Error("save project state", r.error()));
  }
  return base::Ok();
}

std::string NormalizeLinkedProjectPath(std::string_view path) {
  std::string trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return "";
  return PathClean(trimmed);
}

bool AddLinkedProject(ProjectState* state, std::string_view path) {
  if (state == nullptr) return false;
  std::string p = NormalizeLinkedProjectPath(path);
  if (p.empty()) return false;
  for (const auto& existing : state->LinkedProjects) {
    if (existing == p) return false;
  }
  state->LinkedProjects.push_back(std::move(p));
  return true;
}

}  // namespace vorlan::projectstate
