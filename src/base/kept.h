// Children kept under a keeper (keeper.h) and the records that let the
// next start end what a killed run left.
//
// Every kept child, and every child RunProcess starts, carries a token in
// its environment (kKeeperTokenVar) that names a record file: the record
// is written before the child starts and names its owner (the pid and the
// /proc start time of the process that started it) and the boot it ran
// in. A keeper unlinks its record once everything it kept has ended; a
// record is left when a keeper was killed with SIGKILL from outside (its
// session's processes then lost their keeper) and for RunProcess children,
// which run without one. The first record a process makes ends, once, the
// leftovers of every record whose owner is gone: each process whose
// environment holds such a token is killed. A process is only ever killed
// for a token this program put in its environment, so a reused pid or a
// process of someone else is never reached; a process that replaced its
// whole environment after its keeper was killed is not found.
//
// Threads: everything here may be called from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/keeper.h"

namespace vorlan::base {

inline constexpr const char* kKeeperTokenVar = "VORLAN_KEEPER";

// One record. Make never fails: a record that cannot be written leaves
// Path() null, and the child is kept all the same.
class KeptRecord {
 public:
  static KeptRecord Make();
  // "VORLAN_KEEPER=<token>".
  const std::string& EnvEntry() const { return env_entry_; }
  // For the keeper to unlink at its end; nullptr without a file.
  const char* Path() const { return path_.empty() ? nullptr : path_.c_str(); }
  // The keeper never started.
  void Drop();

 private:
  std::string env_entry_;
  std::string path_;
};

// Field 22 of /proc/<pid>/stat (clock ticks since boot), which tells a
// process from a later one given the same pid; "" when the process is gone.
std::string ProcessStartTime(pid_t pid);

// The record this process gives the children of RunProcess: one for the
// whole process, made on first use and left for the next start.
const KeptRecord& ProcessRecord();

// env without any token entry, then entry.
std::vector<std::string> WithToken(std::vector<std::string> env, const std::string& entry);

// $XDG_RUNTIME_DIR/vorlan-keepers, else /tmp/vorlan-keepers-<uid>, made
// 0700; empty when that path is not a folder of this user's alone.
std::string KeeperRecordDir();

// Ends the processes of every record in dir whose owner is gone (and
// removes those records and those of other boots); returns how many
// processes it killed. The first KeptRecord::Make of a process runs it on
// KeeperRecordDir(), on a thread of its own that the process's exit waits for.
int EndKeeperLeftovers(const std::string& dir);

// Forks a keeper for start: makes its report and status pipes and passes
// it the engine's lifeline (start's report_fd, status_fd and
// lifeline_read_fd are set here), and waits until the child has exec'd.
// On a failed start the keeper is reaped; the record is the caller's to
// drop. status_fd is the status pipe's read end (the child's wait status
// comes there), the caller's to close.
struct ForkedKeeper {
  pid_t keeper = -1;
  pid_t child = -1;
  int status_fd = -1;
};
Result<ForkedKeeper> ForkKeeper(KeeperStart start);

// The next int a keeper wrote on a status pipe; false at its end.
bool ReadKeeperInt(int status_fd, int* out);

struct KeptSpec {
  std::string path;  // the program, with a "/" (callers look names up)
  std::vector<std::string> args;  // argv[1..]; argv[0] is path
  std::vector<std::string> env;   // the whole environment; the token is added
  std::string dir;                // empty: stay
  int stdio[3] = {-1, -1, -1};    // the child's 0, 1, 2; -1: the null device
  // For a program that leaves a daemon of its own behind (a client that
  // starts its server): the keeper stays, once the program has ended, while
  // anything the program started runs, and ends it all with the owner. The
  // program's wait status then comes on KeptChild::status_fd.
  bool stay_for_leftovers = false;
};

struct KeptChild {
  pid_t keeper = -1;  // the caller's child: its wait status is the program's
  pid_t child = -1;   // the program itself, for logs
  // With stay_for_leftovers: the program's wait status comes here
  // (ReadKeeperInt); the caller's to close. Else -1.
  int status_fd = -1;
};

// Starts spec's program under a keeper that ends with it. The caller waits
// for the keeper as it would for the program and ends it with SIGTERM
// (never SIGKILL: that would leave what the program started); the
// program's wait status is then "killed by SIGKILL". Fails with
// "fork/exec <path>: ..." or "chdir <dir>: ...".
Result<KeptChild> StartKept(const KeptSpec& spec);

}  // namespace vorlan::base
