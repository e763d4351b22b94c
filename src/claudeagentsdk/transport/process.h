// The pieces the subprocess transport is made of, private to the package: a
// pipe end that another thread can wake and close while a read or a write
// waits on it, and a long-lived child under a keeper.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlan::claudeagentsdk::transport::internal {

// One end of a pipe. Read and WriteAll wait in poll beside a wake eventfd
// and an optional cancel descriptor, so Close (from any thread) first wakes
// them, waits until they have left, and only then closes the descriptor: a
// number is never closed under a thread that still uses it. One reader and
// one writer at a time.
class PipeEnd {
 public:
  explicit PipeEnd(int fd);
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd();

  // Up to n bytes; 0 at the end of the stream or once Close has begun.
  // cancel_fd (or -1) becomes readable when the caller gives up: kCanceled
  // comes back then, and the caller reports its context's error.
  base::Result<size_t> Read(char* buf, size_t n, int cancel_fd = -1);
  // Without blocking: what the pipe holds now (0 when nothing or at the end).
  base::Result<size_t> ReadNow(char* buf, size_t n);
  base::Result<void> WriteAll(std::string_view data, int cancel_fd = -1);
  // Once; later calls return the first result.
  base::Result<void> Close();

 private:
  int fd_ = -1;
  int wake_ = -1;
  std::atomic<bool> closing_{false};
  std::mutex read_mu_;   // held for the whole of a Read
  std::mutex write_mu_;  // held for the whole of a WriteAll
  std::mutex close_mu_;  // guards closed_ and close_err_
  bool closed_ = false;
  std::optional<base::Error> close_err_;
};

struct SpawnSpec {
  std::string program;  // a bare name is looked up on PATH
  std::vector<std::string> args;
  std::optional<std::string> dir;
  std::vector<std::string> env;  // whole environment, NAME=VALUE
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// How a child ended: the exit code, or -1 when a signal ended it.
struct ExitStatus {
  int code = 0;
  std::optional<base::Error> wait_err;  // "exit status N", "signal: killed"
};

// A started child under a keeper (base/kept.h): Pid, Kill and Wait are the
// keeper's, whose wait status is the child's. Kill and Wait may be called
// from any thread; the keeper is never signalled once it has been reaped,
// so its pid cannot be reused under a signal. The destructor kills and
// reaps a child still running.
class ChildProcess {
 public:
  // ENOENT for a bare name not on PATH comes back as kNotFound.
  static base::Result<std::unique_ptr<ChildProcess>> Spawn(const SpawnSpec& spec);
  ~ChildProcess();

  pid_t Pid() const { return pid_; }
  void Kill();
  bool Reaped();
  // Waits for the exit and reaps the child; later calls share the outcome.
  ExitStatus Wait();

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  std::mutex mu_;  // guards reaped_ and status_
  bool reaped_ = false;
  ExitStatus status_;
};

extern const base::Error kNotFound;  // a bare program name not on PATH

}  // namespace vorlan::claudeagentsdk::transport::internal
