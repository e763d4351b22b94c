// Running a child program to its end: argument vector only (no shell), the
// child environment of child_env.h unless the caller gives one, standard
// input from the null device or fed from a given text, standard output and
// error captured (apart or merged) or streamed to callbacks, and the child
// killed (its whole process group, after an optional grace) when the
// context ends.
//
// The child dies with the thread that runs it (PR_SET_PDEATHSIG), so a
// SIGKILL of this process takes it along; it carries ProcessRecord's token
// (kept.h), so what it leaves running (a grandchild of its own) is ended at
// the next start. This is the light form of keeping: no keeper process, as
// for a long-lived child, because a keeper costs a fork of this process for
// every git call.
//
// Threads: RunProcess blocks the calling thread until the child has exited
// and both pipes are drained; callbacks run on that thread. Independent calls
// may run on any threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorlan::base {

struct ProcessSpec {
  // Found on the PATH of the child's environment (look_path.h) when it
  // holds no "/".
  std::string program;
  // argv[1..]; argv[0] is program.
  std::vector<std::string> args;
  // Working folder; empty keeps this process's.
  std::string dir;
  // The whole environment; nullopt means ChildEnvironment(env_additions).
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> env_additions;
  // Fed to standard input, which is then closed; nullopt: the null device.
  // A child that exits before reading it all is no error.
  std::optional<std::string> stdin_data;
  // Standard output goes to the null device: nothing is captured, and a
  // grandchild the program leaves running holds no pipe of ours.
  bool discard_stdout = false;
  // Called once the child has exec'd, before anything is read: a caller
  // that runs RunProcess on a thread of its own learns the start there.
  std::function<void()> on_start;
  // When set, output chunks go here as they arrive instead of into
  // ProcessOutput.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // Captured output beyond this many bytes per stream is dropped (and
  // ProcessOutput says so); the child is still drained. No bound unless set.
  size_t max_capture = std::numeric_limits<size_t>::max();
  // Standard error goes where standard output goes (into the same pipe,
  // so the two interleave as written); on_stderr is then unused.
  bool merge_stderr = false;
  // When the context ends, the child's group gets SIGTERM and, once this
  // has passed, SIGKILL; zero: SIGKILL at once. Either way the whole group
  // is killed before the child is reaped.
  std::chrono::nanoseconds kill_grace{0};
  // Once the child has exited, what is left in its process group (a
  // background job of a script) is killed too, before the child is reaped.
  bool end_group_at_exit = false;
};

struct ProcessOutput {
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  // The exit code, or -1 when a signal ended the child.
  int exit_code = -1;
  // The signal that ended the child, else 0.
  int signal = 0;
  // True when the context ended the run; the child was killed then.
  bool cancelled = false;

  bool Succeeded() const { return exit_code == 0 && !cancelled; }
  // "exit status 2" or "signal: killed", as Go's os/exec prints it.
  std::string StatusText() const;
};

// Fails only when the child cannot be started ("fork/exec <program>: …",
// "chdir <dir>: …") or waited for; a child that fails or is cancelled is a result.
Result<ProcessOutput> RunProcess(const Context& ctx, const ProcessSpec& spec);

// A program that is to outlive this one (the program's own restart, an
// update helper, a URL opener): argument vector only, the child environment
// with env_additions, a session of its own, the null device for its standard
// descriptors. It runs as a grandchild that init reaps, so nobody waits for
// it and it never becomes our zombie. It carries no keeper token (kept.h):
// the next start of this program must not end it.
struct DetachedSpec {
  // Found on the PATH of its environment when it holds no "/".
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env_additions;
};

// Returns once the program has exec'd; fails "fork/exec <program>: …" when
// it could not.
Result<void> StartDetached(const DetachedSpec& spec);

// write(2) to a pipe whose reader (a child) may have gone: that costs -1 with
// errno EPIPE, never a SIGPIPE that would end the whole program. SIGPIPE is
// blocked on the calling thread for the write and a pending one taken back.
ssize_t WriteToPipe(int fd, const void* data, size_t size);

}  // namespace vorlan::base
