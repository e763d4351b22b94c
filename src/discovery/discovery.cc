/*
 * Stores agent records as JSON files in one folder and reads them back to tell which agents are
 * alive. Register and Heartbeat both end in WriteRecord, which marshals the record and renames a
 * finished temp file into place. ListLive and CleanupStale go the other way: JSONFiles names the
 * candidates, UnmarshalRecord decodes each, and IsLive judges it against a single reading of the
 * clock. The folder is the only shared state, so a file may appear or vanish between any two
 * steps. Register and ListLive create the folder, while Heartbeat expects it to exist.
 */
#include "discovery/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "base/file_io.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/record_codec.h"

namespace vorlan::discovery {
namespace {

using base::Error;
using base::Fail;
using base::Json;
using base::Result;

// Written in place of an unset time, which in memory is the epoch; GetTime maps it back, so an
// unset time survives a round trip.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
constexpr auto kLiveWindow = std::chrono::seconds(30);

bool IsZero(base::TimePoint t) { return t == base::TimePoint{}; }

std::string TimeText(base::TimePoint t) {
  return IsZero(t) ? std::string(kZeroTimeText) : base::FormatRFC3339Nano(t, /*utc=*/false);
}

// Records as Go's decoder reads them; their errors have always left the
// value's kind out, and a pid written as 5.0 reads as 5.
constexpr base::codec::Decoding kDecoding{.go_package = "discovery",
                                          .wording = base::codec::Decoding::Wording::kGoWithoutKind,
                                          .integral_floats = true};

// A time member: its text read as the other members are, then parsed.
Result<void> GetTime(const Json& obj, const char* key, base::TimePoint& out) {
  // The codec reads the member first, so a value of the wrong kind fails there before any time
  // parsing. A missing or null member then leaves out untouched, which for a fresh record means
  // unset.
  std::string text;
  if (auto r = base::codec::Reader(obj, "AgentRecord", kDecoding).Str(key, &text).Done(); !r) return r;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  // Go's zero time lies before anything a time_point of nanoseconds holds.
  if (text.rfind("0001-01-01T00:00:00", 0) == 0) {
    out = {};
    return base::Ok();
  }
  auto t = base::ParseRFC3339(text);
  if (!t) return Fail(Error(fmt::format("parsing time {}", base::GoQuote(text)), t.error()));
  out = *t;
  return base::Ok();
}

// The id becomes part of a file name. A slash would lead to another folder, and a NUL would cut
// the path short at c_str(), losing the suffix.
bool ValidSessionID(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

Result<void> CheckSessionID(std::string_view id) {
  if (ValidSessionID(id)) return base::Ok();
  return Fail("discovery: invalid session id {}", base::GoQuote(id));
}

}  // namespace

Result<std::string> MarshalRecord(const AgentRecord& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["session_id"] = r.SessionID;
  j["pid"] = r.PID;
  j["cwd"] = r.CWD;
  j["started_at"] = TimeText(r.StartedAt);
  j["last_seen"] = TimeText(r.LastSeen);
  j["socket_path"] = r.SocketPath;
  if (!r.Version.empty()) j["version"] = r.Version;
  j["is_leader"] = r.IsLeader;
  base::GoJSONOptions opts;
  opts.indent = "  ";
  return base::MarshalGo(j, opts);
}

Result<AgentRecord> UnmarshalRecord(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  if (auto ok = base::codec::CheckObject(j, "AgentRecord", kDecoding.go_package); !ok) return Fail(ok.error());
  AgentRecord r;
  // In the members' order, so that the first bad one is the one named.
  Result<void> ok = base::codec::Reader(j, "AgentRecord", kDecoding)
                         .Str("session_id", &r.SessionID)
                         .Int("pid", &r.PID, "int")
                         .Str("cwd", &r.CWD)
                         .Done();
  if (ok) ok = GetTime(j, "started_at", r.StartedAt);
  if (ok) ok = GetTime(j, "last_seen", r.LastSeen);
  // The members are read in two batches because the times between them go through GetTime. Each
  // step runs only while ok holds, so a later success can't hide an earlier error.
  if (ok) {
    ok = base::codec::Reader(j, "AgentRecord", kDecoding)
             .Str("socket_path", &r.SocketPath)
             .Str("version", &r.Version)
             .Bool("is_leader", &r.IsLeader)
             .Done();
  }
  if (!ok) return Fail(ok.error());
  return r;
}

bool IsLive(const AgentRecord& r, base::TimePoint now) {
  // kill() gives zero and negative pids a group meaning, so it could succeed without proving that
  // one process exists. The upper bound guards the cast: 4294967297 would narrow to 1 and test the
  // wrong process.
  if (r.PID <= 0 || r.PID > INT32_MAX) return false;
  // EPERM means a process of another user: not one of ours, so not live.
  if (::kill(static_cast<pid_t>(r.PID), 0) != 0) return false;
  // The limit is inclusive: a record seen exactly 30 s ago is live, one seen 31 s ago is not. A
  // last_seen later than now gives a negative age and passes too.
  return IsZero(r.LastSeen) || now - r.LastSeen <= kLiveWindow;
}

AgentRecord Elect(const std::vector<AgentRecord>& records) {
  // The choice rests on the caller's order alone; IsLeader is not consulted. With the list from
  // ListLive, the smallest session id wins.
  return records.empty() ? AgentRecord{} : records.front();
}

std::string Registry::SocketPath(std::string_view session_id) const {
  return base::PathJoin({dir_, std::string(session_id) + ".sock"});
}

Result<void> Registry::WriteRecord(const std::string& session_id, const AgentRecord& record) const {
  auto data = MarshalRecord(record);
  if (!data) return Fail(Error("discovery: marshal record", data.error()));
  // The temp file sits in the same folder as its target because rename() can't cross file systems.
  // Its ".tmp" ending keeps JSONFiles from picking up a half-written record.
  std::string tmpl = base::PathJoin({dir_, ".presence-XXXXXX.tmp"});
  // mkstemps keeps the ".tmp" suffix; the file is made 0600.
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return Fail(Error("discovery: create temp file", Error::FromErrno(errno, "open", tmpl)));
  if (auto w = base::WriteAll(fd, *data, tmpl); !w) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(Error("discovery: write temp file", w.error()));
  }
  // Close can report a write error that came late, so it is checked before the rename; on failure
  // the previous record stays in place.
  if (::close(fd) != 0) {
    // The cause is captured before unlink(), which may overwrite errno.
    Error cause = Error::FromErrno(errno, "close", tmpl);
    ::unlink(tmpl.c_str());
    return Fail(Error("discovery: close temp file", cause));
  }
  const std::string target = base::PathJoin({dir_, session_id + ".json"});
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    Error cause = Error(fmt::format("rename {} {}", tmpl, target), Error::FromErrno(errno));
    ::unlink(tmpl.c_str());
    return Fail(Error("discovery: rename presence file", cause));
  }
  return base::Ok();
}

// Takes the record by value because the defaults are filled into this copy; the caller's own
// record doesn't change.
Result<void> Registry::Register(AgentRecord record) const {
  if (auto ok = CheckSessionID(record.SessionID); !ok) return ok;
  if (auto ok = base::MkdirAll(dir_, 0755); !ok) return Fail(Error("discovery: ensure agents dir", ok.error()));
  if (record.SocketPath.empty()) record.SocketPath = SocketPath(record.SessionID);
  if (IsZero(record.LastSeen)) record.LastSeen = std::chrono::system_clock::now();
  return WriteRecord(record.SessionID, record);
}

Result<void> Registry::Heartbeat(std::string_view session_id, bool is_leader) const {
  if (auto ok = CheckSessionID(session_id); !ok) return ok;
  const std::string id(session_id);
  const std::string path = base::PathJoin({dir_, id + ".json"});
  AgentRecord record;
  auto data = base::ReadWholeFile(path);
  // Only a missing file may pass. Any other read error stops here, so a record that exists but
  // couldn't be read isn't replaced by an emptier one.
  if (!data && !data.error().Is(base::kNotExist)) {
    return Fail(Error("discovery: read presence file", data.error()));
  }
  bool decoded = false;
  // A decoded record keeps its pid, cwd, start time and version through the rewrite. Empty or
  // undecodable text is no error and falls through to a blank record.
  if (data && !data->empty()) {
    if (auto r = UnmarshalRecord(*data)) {
      record = std::move(*r);
      decoded = true;
    }
  }
  if (!decoded) record = AgentRecord{};
  // The file's name is the authority; a record naming another session must
  // not make this heartbeat overwrite that session's file.
  record.SessionID = id;
  record.LastSeen = std::chrono::system_clock::now();
  record.IsLeader = is_leader;
  if (record.SocketPath.empty()) record.SocketPath = SocketPath(id);
  return WriteRecord(id, record);
}

void Registry::Unregister(std::string_view session_id) const {
  // An invalid id is ignored without a report, before any path is built from it.
  if (!ValidSessionID(session_id)) return;
  const std::string id(session_id);
  ::unlink(base::PathJoin({dir_, id + ".json"}).c_str());
  ::unlink(SocketPath(id).c_str());
}

// On failure the list is empty and the reason goes to err, which may be null when the caller
// doesn't need it.
std::vector<std::string> Registry::JSONFiles(Result<void>* err) const {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    if (err != nullptr) *err = Fail(Error::FromErrno(errno, "open", dir_));
    return names;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The length test drops a file named just ".json", so callers can cut five characters and
    // still have a non-empty stem.
    if (name.size() > 5 && name.substr(name.size() - 5) == ".json") names.emplace_back(name);
  }
  ::closedir(d);
  // readdir() promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<AgentRecord>> Registry::ListLive() const {
  if (auto ok = base::MkdirAll(dir_, 0755); !ok) return Fail(Error("discovery: ensure agents dir", ok.error()));
  Result<void> err = base::Ok();
  std::vector<std::string> names = JSONFiles(&err);
  if (!err) return Fail(Error("discovery: glob agents dir", err.error()));
  const auto now = std::chrono::system_clock::now();
  std::vector<AgentRecord> live;
  for (const std::string& name : names) {
    auto data = base::ReadWholeFile(base::PathJoin({dir_, name}));
    // A file that can't be read or decoded is passed over, so one bad or just-removed record
    // doesn't fail the whole listing.
    if (!data) continue;
    auto record = UnmarshalRecord(*data);
    if (!record || !IsLive(*record, now)) continue;
    live.push_back(std::move(*record));
  }
  // File name order isn't id order: "a-b.json" sorts before "a.json" because '-' precedes '.', yet
  // the id "a" sorts before "a-b".
  std::stable_sort(live.begin(), live.end(),
                   [](const AgentRecord& a, const AgentRecord& b) { return a.SessionID < b.SessionID; });
  return live;
}

int Registry::CleanupStale(const std::vector<AgentRecord>& live) const {
  std::set<std::string> keep;
  for (const AgentRecord& r : live) keep.insert(r.SessionID);
  Result<void> err = base::Ok();
  std::vector<std::string> names = JSONFiles(&err);
  if (!err) return 0;
  const auto now = std::chrono::system_clock::now();
  int removed = 0;
  for (const std::string& name : names) {
    const std::string base_name = name.substr(0, name.size() - 5);
    // Matches the file's stem, not the session_id inside it, against the ids in live.
    if (keep.count(base_name) != 0) continue;
    const std::string path = base::PathJoin({dir_, name});
    auto data = base::ReadWholeFile(path);
    if (!data) continue;
    auto record = UnmarshalRecord(*data);
    // Liveness is tested again because live may be out of date: an agent that registered after
    // that list was made must keep its file.
    if (record && IsLive(*record, now)) continue;
    ::unlink(path.c_str());
    ::unlink(base::PathJoin({dir_, base_name + ".sock"}).c_str());
    ++removed;
  }
  return removed;
}

}  // namespace vorlan::discovery
