// Runs that share a work tree: two threads of the desktop in one project,
// a thread and its sub-agents, runs of several processes in one folder.
//
// Every run keeps an entry in "<git dir>/vorlan-runs/" from BeginRun until
// its checkpoint: one file named by its process and a fresh id, holding the
// owner's pid and /proc start time (so an entry of a dead process is told
// apart and removed), the paths its tools recorded, and each of its tool
// calls with when it started and ended (the coarse real-time clock at the
// start, the fine one at the end, so a file the call changed has its ctime
// inside) and what it was asked. Each change is one line appended to the
// file (so a long run's records cost what they add), under the Manager's
// runEntryMu; recording never waits for git or for another process.
//
// A checkpoint reads the other live entries and leaves out of its changes
// what they made: a path another run recorded, and a path whose change
// (its ctime; for a path that is gone, its deepest existing folder's) falls
// in one of their tool calls and in none of this run's. A change that falls
// in calls of both goes to the side whose call alone names the file (its
// last component in the call's arguments), else to the side whose call
// began last before it; every run judges alike, so the change lands in one
// checkpoint. A change in nobody's call (the
// user's) stays with the run checkpointing, as it always has. What one run
// leaves out stays in the workspace for its maker's checkpoint.
//
// Checkpoint commits of all Managers of one work tree are serialised by
// commitLock: a process-wide mutex per lock file and an flock on
// "<git dir>/vorlan-checkpoint.lock", held from the workspace's reading to
// the ref's move, so no two runs read the same HEAD as their parent, and
// the second one's reading already sees the first one's commit. The flock
// goes with its holder's death.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/file_io.h"
#include "base/json.h"
#include "base/kept.h"
#include "checkpoint/internal.h"
#include "checkpoint/manager.h"
#include "llog/llog.h"

namespace vorlan::checkpoint {

// A moment of the real-time clock, as a file's ctime has it.
struct RunStamp {
  int64_t sec = 0;
  int64_t nsec = 0;
  auto operator<=>(const RunStamp&) const = default;
};

namespace {

using Stamp = RunStamp;
namespace fs = std::filesystem;

constexpr const char* kRunsFolder = "vorlan-runs";
constexpr const char* kCommitLockFile = "vorlan-checkpoint.lock";
// What a call was asked is kept up to here: enough for the file names a
// command holds.
constexpr size_t kCallTextCap = 8 * 1024;

Stamp clockStamp(clockid_t clock) {
  struct timespec ts {};
  ::clock_gettime(clock, &ts);
  return Stamp{ts.tv_sec, ts.tv_nsec};
}

std::mutex& processLockFor(const std::string& path) {
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;  // guarded by tableMu
  std::lock_guard lock(tableMu);
  auto& slot = table[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string lastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// The text holds name as a whole file name ("f1.txt" is not in "f11.txt").
bool namesFile(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const size_t end = at + name.size();
    if ((at == 0 || !nameChar(text[at - 1])) && (end == text.size() || !nameChar(text[end]))) return true;
  }
  return false;
}

}  // namespace

struct Manager::OpenRun {
  using Stamp = RunStamp;
  struct Call {
    std::string id;
    Stamp from;
    Stamp to;
    bool open = true;
    std::string what;
  };
  std::string file;  // its file under the runs folder
  long pid = 0;
  std::string start;
  std::string sessionID;
  std::set<std::string> edited;
  std::vector<Call> calls;
  // An undo's or redo's entry: the runs it was written for (their files'
  // names), open when it was made. It claims its paths for them only.
  std::vector<std::string> forRuns;

  bool covers(const Call& c, Stamp t) const { return c.from <= t && (c.open || t <= c.to); }

  // The file's first line: the owner.
  std::string header() const {
    base::Json j = {{"pid", pid}, {"start", start}, {"session", sessionID}};
    return j.dump(-1, ' ', false, base::Json::error_handler_t::replace) + "\n";
  }

  // The owner's line, then one record a line: {"edited": path}, {"call":
  // id, "from": [s, ns], "what": text}, {"end": id, "to": [s, ns]}. A line
  // that does not parse (the last one of a write cut short) is passed over.
  static std::optional<OpenRun> decode(std::string_view text) {
    auto stamp = [](const base::Json& v, Stamp& into) {
      if (!v.is_array() || v.size() != 2 || !v[0].is_number_integer() || !v[1].is_number_integer()) return false;
      into = Stamp{v[0].get<int64_t>(), v[1].get<int64_t>()};
      return true;
    };
    OpenRun r;
    bool first = true;
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      if (nl == std::string_view::npos) nl = text.size();
      auto j = base::ParseJSON(text.substr(at, nl - at));
      at = nl + 1;
      if (!j || !j->is_object()) {
        if (first) return std::nullopt;
        continue;
      }
      try {
        if (first) {
          first = false;
          r.pid = j->value("pid", 0L);
          r.start = j->value("start", "");
          r.sessionID = j->value("session", "");
          for (const auto& f : j->value("for", base::Json::array())) {
            if (f.is_string()) r.forRuns.push_back(f.get<std::string>());
          }
          if (r.pid <= 0) return std::nullopt;
        } else if (auto e = j->find("edited"); e != j->end() && e->is_string()) {
          r.edited.insert(e->get<std::string>());
        } else if (auto c = j->find("call"); c != j->end() && c->is_string()) {
          Call call;
          call.id = c->get<std::string>();
          call.what = j->value("what", "");
          if (stamp(j->value("from", base::Json()), call.from)) r.calls.push_back(std::move(call));
        } else if (auto end = j->find("end"); end != j->end() && end->is_string()) {
          Stamp to;
          if (!stamp(j->value("to", base::Json()), to)) continue;
          for (auto it = r.calls.rbegin(); it != r.calls.rend(); ++it) {
            if (it->open && it->id == end->get<std::string>()) {
              it->open = false;
              it->to = to;
              break;
            }
          }
        }
      } catch (const std::exception&) {
        continue;
      }
    }
    if (first) return std::nullopt;
    return r;
  }

  OpenRun() = default;
  OpenRun(const OpenRun&) = delete;
  OpenRun& operator=(const OpenRun&) = delete;
  OpenRun(OpenRun&&) = default;
  ~OpenRun() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;  // the owner's file, open for appending
};

Manager::commitLock::commitLock(const std::string& gitDir) {
  if (gitDir.empty()) return;
  const std::string path = gitDir + "/" + kCommitLockFile;
  process_ = std::unique_lock(processLockFor(path));
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Without the file the process mutex still orders this process's runs.
  if (fd_ < 0) {
    llog::Info("checkpoint: the commit lock:", base::Error::FromErrno(errno, "open", path));
    return;
  }
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

Manager::commitLock::~commitLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

void Manager::openRunEntry() {
  if (gitDir.empty()) return;
  auto id = NewNanoID();
  const std::string folder = gitDir + "/" + kRunsFolder;
  if (auto r = base::MkdirAll(folder, 0755); !r || !id) {
    llog::Info("checkpoint: cannot keep the run among the work tree's open runs:",
               r ? id.error() : r.error());
    return;
  }
  auto run = std::make_shared<OpenRun>();
  run->pid = ::getpid();
  run->start = base::ProcessStartTime(::getpid());
  run->sessionID = sessionID;
  // The name never holds the session's id: it is the file system's, not ours.
  run->file = fmt::format("{}/{}-{}", folder, run->pid, *id);
  run->fd = ::open(run->file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (run->fd < 0) {
    llog::Info("checkpoint: cannot keep the run among the work tree's open runs:",
               base::Error::FromErrno(errno, "open", run->file));
    return;
  }
  std::lock_guard lock(runEntryMu);
  if (runEntry) ::unlink(runEntry->file.c_str());
  runEntry = run;
  appendRunRecordLocked(runEntry->header());
}

void Manager::closeRunEntry() {
  std::lock_guard lock(runEntryMu);
  if (!runEntry) return;
  ::unlink(runEntry->file.c_str());
  runEntry.reset();
  // An undo's claims made for runs that are all over now go too.
  const std::string folder = gitDir + "/" + kRunsFolder;
  std::error_code ec;
  for (const auto& dirent : fs::directory_iterator(folder, ec)) {
    if (!dirent.path().filename().string().starts_with("undo-")) continue;
    auto text = base::ReadWholeFile(dirent.path().string());
    auto run = text ? OpenRun::decode(*text) : std::nullopt;
    if (!run) continue;
    bool anyOpen = false;
    for (const std::string& f : run->forRuns) anyOpen = anyOpen || fs::exists(folder + "/" + f, ec);
    if (!anyOpen) ::unlink(dirent.path().c_str());
  }
}

void Manager::appendRunRecordLocked(const std::string& line) const {
  if (!runEntry || runEntry->fd < 0) return;
  // One write of a whole line on an O_APPEND descriptor: a reader sees the
  // line whole or not at all but for a cut-short last one, which it skips.
  if (auto w = base::WriteAll(runEntry->fd, line, runEntry->file); !w) {
    llog::Info("checkpoint: cannot keep the run among the work tree's open runs:", w.error());
  }
}

namespace {
std::string recordLine(const base::Json& j) { return j.dump(-1, ' ', false, base::Json::error_handler_t::replace) + "\n"; }
}  // namespace

void Manager::noteEditedPath(const std::string& path) {
  {
    std::lock_guard lock(runEntryMu);
    if (!runEntry) return;
  }
  auto gitPath = toGitPath(path);
  if (!gitPath) return;
  std::lock_guard lock(runEntryMu);
  if (!runEntry || !runEntry->edited.insert(*gitPath).second) return;
  appendRunRecordLocked(recordLine({{"edited", *gitPath}}));
}

void Manager::ToolCallStarted(const std::string& callID, const std::string& what) {
  std::lock_guard lock(runEntryMu);
  if (!runEntry) return;
  OpenRun::Call call;
  call.id = callID;
  call.from = clockStamp(CLOCK_REALTIME_COARSE);
  call.what = what.substr(0, kCallTextCap);
  appendRunRecordLocked(recordLine({{"call", call.id}, {"from", {call.from.sec, call.from.nsec}}, {"what", call.what}}));
  runEntry->calls.push_back(std::move(call));
}

void Manager::ToolCallEnded(const std::string& callID) {
  std::lock_guard lock(runEntryMu);
  if (!runEntry) return;
  for (auto it = runEntry->calls.rbegin(); it != runEntry->calls.rend(); ++it) {
    if (!it->open || it->id != callID) continue;
    it->open = false;
    it->to = clockStamp(CLOCK_REALTIME);
    appendRunRecordLocked(recordLine({{"end", callID}, {"to", {it->to.sec, it->to.nsec}}}));
    return;
  }
}

void Manager::claimForOpenRuns(const std::vector<std::string>& paths) const {
  if (gitDir.empty() || paths.empty()) return;
  const std::string folder = gitDir + "/" + kRunsFolder;
  std::vector<std::string> open;
  std::error_code ec;
  for (const auto& dirent : fs::directory_iterator(folder, ec)) {
    auto text = base::ReadWholeFile(dirent.path().string());
    auto run = text ? OpenRun::decode(*text) : std::nullopt;
    if (!run || !run->forRuns.empty()) continue;
    if (run->pid == static_cast<long>(::getpid()) ||
        (processAlive(run->pid) &&
         (run->start.empty() || base::ProcessStartTime(static_cast<pid_t>(run->pid)) == run->start)))
      open.push_back(dirent.path().filename().string());
  }
  if (open.empty()) return;
  auto id = NewNanoID();
  if (!id) return;
  const base::Json head = {{"pid", ::getpid()}, {"start", base::ProcessStartTime(::getpid())}, {"session", sessionID}, {"for", open}};
  std::string text = recordLine(head);
  for (const std::string& p : paths) text += recordLine({{"edited", p}});
  const std::string file = fmt::format("{}/undo-{}-{}", folder, ::getpid(), *id);
  const std::string tmp = file + ".tmp";
  auto w = writeFile(tmp, text, 0644);
  if (w && ::rename(tmp.c_str(), file.c_str()) != 0) w = base::Fail(base::Error::FromErrno(errno, "rename", tmp));
  if (!w) {
    ::unlink(tmp.c_str());
    llog::Info("checkpoint: cannot tell the open runs what undo wrote:", w.error());
  }
}

void Manager::leaveOutOtherRuns(std::map<std::string, workspaceChange>& changes, const std::set<std::string>& mine,
                                const workspaceState& from, const workspaceState& now) const {
  if (changes.empty()) return;
  // HEAD moved past the baseline through another run's checkpoint (a
  // commit of the agent's identity): a path that commit holds as it is now
  // was that run's change, not this one's. A commit of the user's, or of
  // this run's own shell, is left alone: what it took is still this run's
  // work to undo.
  if (!from.head.empty() && !now.head.empty() && from.head != now.head) {
    std::set<std::string> committed;
    if (auto log = git({"log", "--no-merges", "--format=%H %ae", from.head + ".." + now.head})) {
      std::istringstream lines(*log);
      for (std::string line; std::getline(lines, line);) {
        const size_t sp = line.find(' ');
        if (sp == std::string::npos || line.substr(sp + 1) != agentEmail) continue;
        auto names = git({"diff-tree", "-z", "-r", "--no-commit-id", "--name-only", "--no-renames", line.substr(0, sp)});
        if (!names) continue;
        for (size_t at = 0; at < names->size();) {
          const size_t end = names->find('\0', at);
          const std::string name = names->substr(at, end == std::string::npos ? std::string::npos : end - at);
          if (!name.empty()) committed.insert(name);
          if (end == std::string::npos) break;
          at = end + 1;
        }
      }
    }
    std::vector<std::string> paths;
    for (const auto& [p, c] : changes) {
      if (!mine.contains(p) && committed.contains(p)) paths.push_back(p);
    }
    if (auto inHead = paths.empty() ? base::Result<std::map<std::string, treeVersion>>({}) : versionsIn(now.head, paths)) {
      for (const std::string& p : paths) {
        const fileVersion& after = changes[p].after;
        auto t = inHead->find(p);
        const bool same = t == inHead->end() ? !after.present()
                                             : after.present() && !after.blob.empty() && after.blob == t->second.blob &&
                                                   after.gitMode() == t->second.mode;
        if (same) changes.erase(p);
      }
    } else {
      llog::Info("checkpoint: cannot read HEAD's versions:", inHead.error());
    }
  }

  // The other open runs of the work tree; entries of dead processes go.
  std::vector<OpenRun> others;
  std::vector<OpenRun::Call> myCalls;
  std::string own;
  {
    std::lock_guard lock(runEntryMu);
    if (runEntry) {
      own = runEntry->file;
      myCalls = runEntry->calls;
    }
  }
  if (gitDir.empty()) return;
  const std::string folder = gitDir + "/" + kRunsFolder;
  std::error_code ec;
  for (const auto& dirent : std::filesystem::directory_iterator(folder, ec)) {
    const std::string file = dirent.path().string();
    const std::string name = dirent.path().filename().string();
    if (file == own || name.ends_with(".tmp")) continue;
    auto text = base::ReadWholeFile(file);
    if (!text) continue;
    auto run = OpenRun::decode(*text);
    if (run && !run->forRuns.empty()) {
      // An undo's claims, for the runs open when it wrote: this one's, or
      // nobody's once those runs are over.
      const std::string mine = fs::path(own).filename().string();
      bool anyOpen = false;
      for (const std::string& f : run->forRuns) anyOpen = anyOpen || fs::exists(folder + "/" + f, ec);
      if (!anyOpen) {
        ::unlink(file.c_str());
      } else if (std::find(run->forRuns.begin(), run->forRuns.end(), mine) != run->forRuns.end()) {
        others.push_back(std::move(*run));
      }
      continue;
    }
    const bool live = run && (run->pid == static_cast<long>(::getpid()) ||
                              (processAlive(run->pid) &&
                               (run->start.empty() || base::ProcessStartTime(static_cast<pid_t>(run->pid)) == run->start)));
    if (!live) {
      if (run) ::unlink(file.c_str());
      continue;
    }
    others.push_back(std::move(*run));
  }
  if (others.empty()) return;

  // When a path changed: its ctime, or for a path that is gone its deepest
  // existing folder's (an unlink stamps the folder).
  auto changedAt = [&](std::string p) -> std::optional<Stamp> {
    for (;;) {
      struct stat st {};
      const std::string full = p.empty() ? gitRoot : gitRoot + "/" + p;
      if (::lstat(full.c_str(), &st) == 0) return Stamp{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
      if (p.empty()) return std::nullopt;
      const size_t slash = p.rfind('/');
      p = slash == std::string::npos ? std::string() : p.substr(0, slash);
    }
  };
  auto coveringCalls = [](const OpenRun& run, const std::vector<OpenRun::Call>& calls, Stamp t) {
    std::vector<const OpenRun::Call*> out;
    for (const auto& c : calls) {
      if (run.covers(c, t)) out.push_back(&c);
    }
    return out;
  };
  auto names_ = [](const std::vector<const OpenRun::Call*>& calls, const std::string& name) {
    // A tool's temporary companion of a file (".f.txt.tmp-1a2b", "f.txt~")
    // is named by the file's name.
    std::string base = name;
    if (base.size() > 1 && base.front() == '.') base.erase(0, 1);
    if (const size_t tmp = base.find(".tmp"); tmp != std::string::npos && tmp > 0) base.resize(tmp);
    while (base.size() > 1 && base.back() == '~') base.pop_back();
    for (const auto* c : calls) {
      if (namesFile(c->what, name) || (base != name && namesFile(c->what, base))) return true;
    }
    return false;
  };
  const OpenRun me;
  for (auto it = changes.begin(); it != changes.end();) {
    const std::string& p = it->first;
    if (mine.contains(p)) {
      ++it;
      continue;
    }
    bool theirs = false;
    for (const OpenRun& o : others) theirs = theirs || o.edited.contains(p);
    if (!theirs) {
      if (auto t = changedAt(p)) {
        std::vector<const OpenRun::Call*> their;
        for (const OpenRun& o : others) {
          for (const auto* c : coveringCalls(o, o.calls, *t)) their.push_back(c);
        }
        if (!their.empty()) {
          const auto my = coveringCalls(me, myCalls, *t);
          const std::string name = lastComponent(p);
          const bool theyName = names_(their, name), iName = names_(my, name);
          if (my.empty() || (theyName && !iName)) {
            theirs = true;
          } else if (theyName == iName) {
            // Neither side or both name the file: the call begun last
            // before the change is taken to have made it (a command that
            // runs long covers whatever others do meanwhile). Every run
            // judges so alike, so the path goes to one checkpoint.
            auto latest = [](const std::vector<const OpenRun::Call*>& calls) {
              Stamp at;
              for (const auto* c : calls) at = std::max(at, c->from);
              return at;
            };
            theirs = latest(their) > latest(my);
          }
        }
      }
    }
    if (theirs) {
      llog::Info("checkpoint: leaving", p, "to the run that made it");
      it = changes.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vorlan::checkpoint
