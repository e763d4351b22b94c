// The workflow store: one YAML file per agent, workflow and run under
// <agent home>/orchestration, and an append-only audit log of JSON lines.
// Nothing is cached; every call reads the files anew.
//
// Locks: mu_ is held shared by gets and lists for their whole scan and
// exclusively by every write from before its time stamp until after its
// audit line, so an audit line and its file change are never interleaved
// with another writer's. No locked operation calls another locked one.
//
// An id is a single file name in its folder: ids with "/" or "\", NUL, or
// only dots are refused before any file is touched.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "agentfs/agentfs.h"
#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "base/random.h"
#include "desktop/orchestration/orchestration.h"

namespace vorlan::desktop::app {
namespace {

// Stands as creator and last editor in saved definitions, and as the actor of audit entries that
// name none.
constexpr const char* kOrchActor = "local";
// Put on an interrupted run and also on each of its steps that was still running.
constexpr const char* kInterruptedRun = "interrupted: the application stopped during the run";

// Ties a record type to its place on disk: the word goes into error messages, the folder into
// paths.
struct OrchKind {
  const char* word;    // "agent"
  const char* folder;  // "agents"
};
constexpr OrchKind kAgentKind{"agent", "agents"};
constexpr OrchKind kWorkflowKind{"workflow", "workflows"};
constexpr OrchKind kRunKind{"run", "runs"};

// Worked out anew on each call, so the store follows whatever home is current.
std::string OrchBaseDir() { return agentfs::VorlanHome() + "/orchestration"; }
std::string OrchDir(const OrchKind& k) { return OrchBaseDir() + "/" + k.folder; }
std::string OrchAuditDir() { return OrchBaseDir() + "/audit"; }

// Keeps an id from leaving its folder: "..", "." and "a/b" are refused, while "a..b" and ".x"
// pass. An empty id fails too, as it has no character other than a dot. A NUL must go because
// system calls would end the path there.
bool OrchSafeID(std::string_view id) {
  if (id.find_first_of("/\\") != std::string_view::npos || id.find('\0') != std::string_view::npos) return false;
  return id.find_first_not_of('.') != std::string_view::npos;
}

base::Error OrchInvalidID(const OrchKind& k, std::string_view id) {
  return base::Error(fmt::format("invalid {} id {}", k.word, base::GoQuote(id)));
}

// Does no checking of its own; the id must have passed OrchSafeID first.
std::string OrchRecordPath(const OrchKind& k, const std::string& id) { return OrchDir(k) + "/" + id + ".yaml"; }

// The folder, then the record replaced whole (0644 when new).
template <class T>
base::Result<void> writeYAMLRecord(const std::string& path, const T& record) {
  // The folder is made on demand, so a save works before EnsureDirectories has run.
  if (auto r = base::MkdirAll(base::PathDir(path), 0755); !r) return r;
  return base::WriteFileAtomic(path, EncodeYAML(record), 0644);
}

template <class T>
base::Result<T> readYAMLFile(const std::string& path) {
  auto text = base::ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  T record;
  if (auto r = DecodeYAML(*text, &record); !r) return std::unexpected(r.error());
  return record;
}

// The names of the folder's record files; a missing folder has none.
base::Result<std::vector<std::string>> OrchRecordFiles(const std::string& dir, bool skip_index) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // Before the first save there is no folder, which counts as an empty list; any other failure
    // to open it is an error.
    if (errno == ENOENT) return out;
    return base::Fail(base::Error::FromErrno(errno, "open", dir));
  }
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The suffix alone is five characters, so a file named just ".yaml", which would have an empty
    // id, is skipped.
    if (name.size() <= 5 || !name.ends_with(".yaml")) continue;
    // Agent and workflow lists pass over this name; the run scans do not.
    if (skip_index && name == "index.yaml") continue;
    struct stat st {};
    // stat follows links, so a link to a file counts, while a dangling link or a file that has
    // just vanished is skipped without failing the list.
    if (::stat((dir + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back(dir + "/" + name);
  }
  ::closedir(d);
  return out;
}

// Folders of many records (the runs) are decoded on a few short-lived
// threads, each a contiguous share of the files, joined before the list
// returns; the entries keep the folder's order either way.
constexpr size_t kOrchParallelListMin = 64;
// Counts the calling thread, which decodes the first share itself.
constexpr unsigned kOrchListThreadsMax = 8;

// Reads each record file, drops those keep turns down, turns the rest into entries with make and
// sorts them by stamp, newest first. In a large folder keep and make run on several threads at
// once, so they must not change shared state. The caller holds mu_ for the whole call; the worker
// threads take no lock and rely on it.
template <class T, class Entry, class Make, class Stamp>
base::Result<std::vector<Entry>> OrchList(const std::string& dir, bool skip_index, Make make, Stamp stamp,
                                          const std::function<bool(const T&)>& keep = nullptr) {
  auto files = OrchRecordFiles(dir, skip_index);
  if (!files) return std::unexpected(files.error());
  // One slot per file. Each thread writes only the slots of its own range and the vector does not
  // grow meanwhile, so no lock is needed, and the order does not depend on which thread ends
  // first.
  std::vector<std::optional<Entry>> slots(files->size());
  auto decode = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      auto rec = readYAMLFile<T>((*files)[i]);
      // A file that cannot be read or decoded is left out, so one damaged record does not hide the
      // others.
      if (!rec) continue;
      if (keep && !keep(*rec)) continue;
      slots[i] = make(std::move(*rec));
    }
  };
  // hardware_concurrency may return 0 when the count is unknown; the clamp makes that 1. On four
  // cores 63 files use one thread and 64 files use four.
  const unsigned threads =
      files->size() < kOrchParallelListMin ? 1 : std::clamp(std::thread::hardware_concurrency(), 1u, kOrchListThreadsMax);
  if (threads == 1) {
    decode(0, files->size());
  } else {
    std::vector<std::thread> pool;
    // Rounded up so that no file is left over. With 100 files and 8 threads a share is 13: the
    // caller takes 0 to 12, and seven threads start at 13, 26 and so on to 91, the last with only
    // 9 files.
    const size_t share = (files->size() + threads - 1) / threads;
    for (size_t from = share; from < files->size(); from += share) {
      const size_t to = std::min(from + share, files->size());
      // An exception leaving this loop would destroy threads that are still joinable, which ends
      // the process.
      try {
        pool.emplace_back(decode, from, to);
      } catch (const std::system_error&) {
        decode(from, to);  // no thread to be had: this share on the caller's
      }
    }
    decode(0, std::min(share, files->size()));
    // Must come before the slots are read and before this function returns, as the threads use its
    // local variables by reference.
    for (auto& t : pool) t.join();
  }
  std::vector<Entry> out;
  out.reserve(slots.size());
  for (auto& e : slots) {
    if (e) out.push_back(std::move(*e));
  }
  // Stamps are compared as text, and an empty one sorts last. They hold whole seconds, so records
  // saved within the same second tie and keep the folder's order.
  std::stable_sort(out.begin(), out.end(), [&](const Entry& a, const Entry& b) { return stamp(a) > stamp(b); });
  return out;
}

// Needs mu_ held and a checked id. A file that exists but does not decode is reported as not found
// as well; the message and the wrapped error carry the real cause.
template <class T>
base::Result<T> OrchGetLocked(const OrchKind& k, const std::string& id) {
  auto rec = readYAMLFile<T>(OrchRecordPath(k, id));
  if (!rec) {
    return std::unexpected(base::Error::Wrapped(
        fmt::format("{} {} not found: {}", k.word, base::GoQuote(id), rec.error().Message()), rec.error()));
  }
  return rec;
}

// The trimmed id of a get or delete, checked.
base::Result<std::string> OrchRequestID(const OrchKind& k, const std::string& given) {
  // The trimmed id is what callers must use from here on, so " x " and "x" reach the same file.
  std::string id = base::TrimSpace(given);
  if (id.empty()) return base::Fail("{} id is required", k.word);
  if (!OrchSafeID(id)) return base::Fail(OrchInvalidID(k, id));
  return id;
}

}  // namespace

// Can fail; the callers then return the error before anything is written.
base::Result<std::string> orchNewID() { return base::RandomToken(12, base::kBase36); }

// Runs of other characters become one dash, written only when a letter or digit follows, so none
// ends the slug. "My Agent! v2" gives "my-agent-v2". Bytes outside ASCII count as separators, so
// "Café 1" gives "caf-1", and a name with no usable character gives "unnamed".
std::string orchSlugify(std::string_view name) {
  const std::string lower = base::ToLowerASCII(base::TrimSpace(name));
  std::string out;
  bool pending_dash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // With nothing written yet the dash is dropped, so a slug does not begin with one.
      if (pending_dash && !out.empty()) out.push_back('-');
      pending_dash = false;
      out.push_back(c);
    } else {
      pending_dash = true;
    }
  }
  return out.empty() ? "unnamed" : out;
}

std::string orchAuditLogPath() { return OrchAuditDir() + "/audit.log"; }

Orchestration::Orchestration(OrchestrationHost host) : host_(std::move(host)) {}

void Orchestration::StopAndJoin() {
  // The scheduler ends first, so that it starts no run while the group is being stopped.
  if (SignalCronStop()) JoinCronScheduler();
  // The runs use the host and the lock: they end before either goes.
  runs.StopAndJoin();
}

// Stamps go through here, so a clock set on the object governs them all.
std::shared_ptr<base::Clock> Orchestration::clockOrReal() const { return clock ? clock : base::RealClock(); }

void Orchestration::log(std::string_view level, const std::string& message) const {
  // A host without a log function is allowed; the message is then dropped.
  if (host_.log) host_.log(level, message);
}

// Cut to whole seconds. The writers call it with the lock already held, so a writer that had to
// wait does not store a time older than the write it waited for.
std::string Orchestration::stamp() {
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(clockOrReal()->Now()), true);
}

base::Result<void> Orchestration::EnsureDirectories() {
  for (const OrchKind* k : {&kAgentKind, &kWorkflowKind, &kRunKind}) {
    if (auto r = base::MkdirAll(OrchDir(*k), 0755); !r) return r;
  }
  return base::MkdirAll(OrchAuditDir(), 0755);
}

// ---- agents ----

base::Result<std::vector<OrchAgentIndexEntry>> Orchestration::ListAgents() {
  std::shared_lock lock(mu_);
  return OrchList<OrchAgentDefinition, OrchAgentIndexEntry>(
      OrchDir(kAgentKind), true,
      [](OrchAgentDefinition d) {
        // Filled by position, so this order must match the fields of the entry type; a swap of two
        // fields of the same type would still compile.
        return OrchAgentIndexEntry{d.id, d.slug, d.name, d.scope, d.status, d.updated_at, d.icon, d.color};
      },
      [](const OrchAgentIndexEntry& e) -> const std::string& { return e.updated_at; });
}

base::Result<OrchAgentDefinition> Orchestration::GetAgent(const std::string& given) {
  // A reader, when set, answers in place of the record files. Only an empty id is refused here, as
  // no path is built from it. It runs with the lock held shared, so it must not call a locked
  // method of this object.
  if (agentReader) {
    const std::string id = base::TrimSpace(given);
    if (id.empty()) return base::Fail("agent id is required");
    std::shared_lock lock(mu_);
    auto got = agentReader(id);
    if (!got) {
      return std::unexpected(base::Error::Wrapped(
          fmt::format("agent {} not found: {}", base::GoQuote(id), got.error().Message()), got.error()));
    }
    return got;
  }
  auto id = OrchRequestID(kAgentKind, given);
  if (!id) return std::unexpected(id.error());
  std::shared_lock lock(mu_);
  return OrchGetLocked<OrchAgentDefinition>(kAgentKind, *id);
}

// An empty id means create, a given one update. An update does not ask whether the record exists:
// it writes the definition as passed, creation fields included, so callers should send back what
// they loaded.
base::Result<OrchAgentDefinition> Orchestration::SaveAgent(OrchAgentDefinition def) {
  if (base::TrimSpace(def.name).empty()) return base::Fail("agent name is required");
  std::string id = base::TrimSpace(def.id);
  if (!id.empty() && !OrchSafeID(id)) return base::Fail(OrchInvalidID(kAgentKind, id));
  std::unique_lock lock(mu_);
  const std::string now = stamp();
  const bool created = id.empty();
  if (created) {
    auto made = orchNewID();
    if (!made) return base::Fail(made.error());
    id = std::move(*made);
    def.created_at = now;
    def.created_by = kOrchActor;
  }
  // Stores the trimmed id, so the record agrees with its file name.
  def.id = id;
  // Filled only when blank, so renaming an agent leaves its slug alone.
  if (base::TrimSpace(def.slug).empty()) def.slug = orchSlugify(def.name);
  def.updated_at = now;
  def.updated_by = kOrchActor;
  def.schema_version = 1;
  if (base::TrimSpace(def.status).empty()) def.status = "draft";
  if (base::TrimSpace(def.scope).empty()) def.scope = "personal";
  if (auto w = writeYAMLRecord(OrchRecordPath(kAgentKind, id), def); !w) return std::unexpected(w.error());
  // Reached only after the record is in place. A failed audit write is ignored, because the save
  // itself has succeeded.
  OrchAuditEntry e;
  e.event = created ? "agent.created" : "agent.updated";
  e.agent_id = id;
  e.details = {{"name", def.name}};
  (void)appendAuditEntryLocked(std::move(e));
  return def;
}

base::Result<void> Orchestration::DeleteAgent(const std::string& given) {
  auto id = OrchRequestID(kAgentKind, given);
  if (!id) return std::unexpected(id.error());
  std::unique_lock lock(mu_);
  // Deleting an id that has no file fails here and leaves no audit line.
  if (::unlink(OrchRecordPath(kAgentKind, *id).c_str()) != 0) {
    base::Error cause = base::Error::FromErrno(errno, "remove", OrchRecordPath(kAgentKind, *id));
    return std::unexpected(base::Error::Wrapped(
        fmt::format("failed to delete agent {}: {}", base::GoQuote(*id), cause.Message()), cause));
  }
  OrchAuditEntry e;
  e.event = "agent.deleted";
  e.agent_id = *id;
  (void)appendAuditEntryLocked(std::move(e));
  return base::Ok();
}

// ---- workflows ----

base::Result<std::vector<OrchWorkflowIndexEntry>> Orchestration::ListWorkflows() {
  std::shared_lock lock(mu_);
  return OrchList<OrchWorkflowDefinition, OrchWorkflowIndexEntry>(
      OrchDir(kWorkflowKind), true,
      [](OrchWorkflowDefinition d) {
        OrchWorkflowIndexEntry e{d.id, d.slug, d.name, d.scope, d.status, d.enabled, d.updated_at, {}};
        for (const auto& t : d.triggers) {
          // Triggers without a type are skipped; repeated types stay, in trigger order.
          if (!t.type.empty()) e.trigger_types.push_back(t.type);
        }
        return e;
      },
      [](const OrchWorkflowIndexEntry& e) -> const std::string& { return e.updated_at; });
}

base::Result<OrchWorkflowDefinition> Orchestration::GetWorkflow(const std::string& given) {
  auto id = OrchRequestID(kWorkflowKind, given);
  if (!id) return std::unexpected(id.error());
  std::shared_lock lock(mu_);
  return OrchGetLocked<OrchWorkflowDefinition>(kWorkflowKind, *id);
}

// Works as SaveAgent does, apart from the enabled flag.
base::Result<OrchWorkflowDefinition> Orchestration::SaveWorkflow(OrchWorkflowDefinition def) {
  if (base::TrimSpace(def.name).empty()) return base::Fail("workflow name is required");
  std::string id = base::TrimSpace(def.id);
  if (!id.empty() && !OrchSafeID(id)) return base::Fail(OrchInvalidID(kWorkflowKind, id));
  std::unique_lock lock(mu_);
  const std::string now = stamp();
  const bool created = id.empty();
  if (created) {
    auto made = orchNewID();
    if (!made) return base::Fail(made.error());
    id = std::move(*made);
    def.created_at = now;
    def.created_by = kOrchActor;
    // A new workflow starts enabled whatever the caller passed; on an update the caller's value
    // stands.
    def.enabled = true;
  }
  def.id = id;
  if (base::TrimSpace(def.slug).empty()) def.slug = orchSlugify(def.name);
  def.updated_at = now;
  def.updated_by = kOrchActor;
  def.schema_version = 1;
  if (base::TrimSpace(def.status).empty()) def.status = "draft";
  if (base::TrimSpace(def.scope).empty()) def.scope = "personal";
  if (auto w = writeYAMLRecord(OrchRecordPath(kWorkflowKind, id), def); !w) return std::unexpected(w.error());
  OrchAuditEntry e;
  e.event = created ? "workflow.created" : "workflow.updated";
  e.workflow_id = id;
  e.details = {{"name", def.name}};
  (void)appendAuditEntryLocked(std::move(e));
  return def;
}

base::Result<void> Orchestration::DeleteWorkflow(const std::string& given) {
  auto id = OrchRequestID(kWorkflowKind, given);
  if (!id) return std::unexpected(id.error());
  std::unique_lock lock(mu_);
  if (::unlink(OrchRecordPath(kWorkflowKind, *id).c_str()) != 0) {
    base::Error cause = base::Error::FromErrno(errno, "remove", OrchRecordPath(kWorkflowKind, *id));
    return std::unexpected(base::Error::Wrapped(
        fmt::format("failed to delete workflow {}: {}", base::GoQuote(*id), cause.Message()), cause));
  }
  OrchAuditEntry e;
  e.event = "workflow.deleted";
  e.workflow_id = *id;
  (void)appendAuditEntryLocked(std::move(e));
  return base::Ok();
}

// ---- runs ----

base::Result<std::vector<OrchRunRecord>> Orchestration::ListRuns(const std::string& workflow_id) {
  // An empty or blank workflow id selects every run.
  const std::string want = base::TrimSpace(workflow_id);
  std::shared_lock lock(mu_);
  return OrchList<OrchRunRecord, OrchRunRecord>(
      OrchDir(kRunKind), false, [](OrchRunRecord r) { return r; },
      [](const OrchRunRecord& r) -> const std::string& { return r.triggered_at; },
      [&](const OrchRunRecord& r) { return want.empty() || r.workflow_id == want; });
}

base::Result<OrchRunRecord> Orchestration::GetRun(const std::string& given) {
  auto id = OrchRequestID(kRunKind, given);
  if (!id) return std::unexpected(id.error());
  std::shared_lock lock(mu_);
  return OrchGetLocked<OrchRunRecord>(kRunKind, *id);
}

// Unlike the save methods, this counts a run with a given id as created too, and replaces a file
// that already has that id.
base::Result<OrchRunRecord> Orchestration::CreateRun(OrchRunRecord run) {
  std::string id = base::TrimSpace(run.id);
  if (!id.empty() && !OrchSafeID(id)) return base::Fail(OrchInvalidID(kRunKind, id));
  std::unique_lock lock(mu_);
  const std::string now = stamp();
  if (id.empty()) {
    auto made = orchNewID();
    if (!made) return base::Fail(made.error());
    id = std::move(*made);
  }
  run.id = id;
  // Fields the caller filled stay; blank ones share one stamp, so both times are then equal.
  if (base::TrimSpace(run.triggered_at).empty()) run.triggered_at = now;
  if (base::TrimSpace(run.started_at).empty()) run.started_at = now;
  if (base::TrimSpace(run.status).empty()) run.status = "pending";
  if (auto w = writeYAMLRecord(OrchRecordPath(kRunKind, run.id), run); !w) return std::unexpected(w.error());
  OrchAuditEntry e;
  e.event = "run.created";
  e.workflow_id = run.workflow_id;
  e.run_id = run.id;
  e.details = {{"status", run.status}};
  (void)appendAuditEntryLocked(std::move(e));
  return run;
}

// Replaces the whole record as passed, without stamping it or adding an audit line, so the caller
// must set its times and status.
base::Result<OrchRunRecord> Orchestration::UpdateRun(OrchRunRecord run) {
  auto id = OrchRequestID(kRunKind, run.id);
  if (!id) return std::unexpected(id.error());
  std::unique_lock lock(mu_);
  if (auto w = writeYAMLRecord(OrchRecordPath(kRunKind, *id), run); !w) return std::unexpected(w.error());
  return run;
}

// Writes like UpdateRun but hands no record back, and reports an empty id as invalid.
base::Result<void> Orchestration::UpdateRunOnDisk(const OrchRunRecord& run) {
  const std::string id = base::TrimSpace(run.id);
  if (id.empty() || !OrchSafeID(id)) return base::Fail(OrchInvalidID(kRunKind, id));
  std::unique_lock lock(mu_);
  return writeYAMLRecord(OrchRecordPath(kRunKind, id), run);
}

// Goes by the status on disk alone and does not ask whether a run is alive, so it must finish
// before this process starts runs of its own.
void Orchestration::FailInterruptedRuns() {
  // The warnings go out once the lock is released: the host's log takes
  // the application's locks, which some callers of GetAgent hold.
  std::vector<std::string> warnings;
  std::unique_lock lock(mu_);
  auto files = OrchRecordFiles(OrchDir(kRunKind), false);
  if (!files) return;
  const std::string now = stamp();
  for (const auto& path : *files) {
    auto run = readYAMLFile<OrchRunRecord>(path);
    if (!run || run->status != "running") continue;
    run->status = "failed";
    run->error = kInterruptedRun;
    run->completed_at = now;
    for (auto& step : run->node_executions) {
      // Steps that had already ended keep their outcome and times.
      if (step.status != "running") continue;
      step.status = "failed";
      step.error = kInterruptedRun;
      step.completed_at = now;
    }
    // One failed write does not stop the rest; that run stays "running" on disk.
    if (auto w = writeYAMLRecord(path, *run); !w) {
      warnings.push_back(fmt::format("[desktop] orchestration run {}: {}", base::GoQuote(run->id), w.error().Message()));
    }
  }
  lock.unlock();
  for (const auto& w : warnings) log("warn", w);
}

// ---- audit ----

base::Result<void> Orchestration::appendAuditEntryLocked(OrchAuditEntry entry) { return AppendAuditEntry(std::move(entry)); }

// Takes no lock itself: the save and delete methods reach it with mu_ held exclusively, and
// locking again would deadlock.
base::Result<void> Orchestration::AppendAuditEntry(OrchAuditEntry entry) {
  if (base::TrimSpace(entry.timestamp).empty()) entry.timestamp = stamp();
  if (entry.actor.empty()) entry.actor = kOrchActor;
  const std::string dir = OrchAuditDir();
  if (auto r = base::MkdirAll(dir, 0755); !r) return r;
  base::GoJSONOptions opts;
  // Leaves <, > and & as they are in names, instead of writing them as escapes.
  opts.escape_html = false;
  auto line = base::MarshalGo(ToJSON(entry), opts);
  if (!line) return std::unexpected(line.error());
  *line += "\n";
  const std::string path = orchAuditLogPath();
  // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
  // when the log's name is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  // One write call, so lines from concurrent appends never interleave.
  ssize_t n;
  do {
    n = ::write(fd, line->data(), line->size());
  } while (n < 0 && errno == EINTR);
  // Saved at once, because close may overwrite errno.
  const int write_errno = errno;
  ::close(fd);
  if (n < 0) return base::Fail(base::Error::FromErrno(write_errno, "write", path));
  // The rest is not written in a second call, which could land after another writer's line; the
  // caller gets an error instead.
  if (static_cast<size_t>(n) != line->size()) return base::Fail("write {}: short write", path);
  return base::Ok();
}

}  // namespace vorlan::desktop::app
