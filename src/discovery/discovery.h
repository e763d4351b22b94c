// Presence registry: agent processes of one user find each other through a
// shared folder of small JSON records, one "<session id>.json" per agent,
// refreshed by heartbeats and removed on exit.
//
// A record is live while its process exists (kill(pid, 0) succeeds; a process
// of another user counts as gone) and its last_seen is unset or at most 30 s
// old. Each record is written to a ".presence-XXXXXX.tmp" file and renamed
// over its name, so readers see the old or the new record, never a part.
//
// Threads and processes: a Registry holds only its folder and no lock; any
// number of threads and processes may use the same folder at once. Each
// agent writes only its own record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vorlan::discovery {

struct AgentRecord {
  std::string SessionID;
  int64_t PID = 0;
  std::string CWD;
  base::TimePoint StartedAt{};  // the epoch stands for the unset time
  base::TimePoint LastSeen{};
  std::string SocketPath;
  std::string Version;  // left out of the file when empty
  bool IsLeader = false;

  bool operator==(const AgentRecord&) const = default;
};

// The record's file text: two-space indented JSON.
base::Result<std::string> MarshalRecord(const AgentRecord& record);
base::Result<AgentRecord> UnmarshalRecord(std::string_view text);

// Whether the record's process exists and its last_seen is fresh at now.
bool IsLive(const AgentRecord& record, base::TimePoint now);

// The first record, or an empty one for an empty list.
AgentRecord Elect(const std::vector<AgentRecord>& records);

class Registry {
 public:
  explicit Registry(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }
  std::string SocketPath(std::string_view session_id) const;

  // Creates the folder; an empty SocketPath and a zero LastSeen get defaults.
  base::Result<void> Register(AgentRecord record) const;
  // Refreshes last_seen and the leader flag of <session_id>.json; a missing
  // or unreadable record restarts from one holding only the id.
  base::Result<void> Heartbeat(std::string_view session_id, bool is_leader) const;
  // Removes the record and its socket; errors are ignored.
  void Unregister(std::string_view session_id) const;
  // Live records sorted by session id; creates the folder.
  base::Result<std::vector<AgentRecord>> ListLive() const;
  // Removes records (and their sockets) that are not among live and are
  // undecodable or dead; answers how many.
  int CleanupStale(const std::vector<AgentRecord>& live) const;

 private:
  base::Result<void> WriteRecord(const std::string& session_id, const AgentRecord& record) const;
  std::vector<std::string> JSONFiles(base::Result<void>* err) const;

  std::string dir_;
};

}  // namespace vorlan::discovery
