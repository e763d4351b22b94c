// The pieces the process transports are made of, private to the package: a
// descriptor that another thread can interrupt and close while a read or a
// write waits on it, a child process watched through a pidfd, and the TCP
// connect to an announced port.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorlan::lsp::internal {

// One end of a pipe or a socket. Read and Write wait in poll beside a wake
// descriptor, so Close (from any thread) first wakes them, then waits until
// they have left, and only then closes the descriptor: a number is never
// closed under a thread that still uses it. One reader and one writer may
// use it at a time.
class InterruptibleFd {
 public:
  InterruptibleFd() = default;
  explicit InterruptibleFd(int fd);
  InterruptibleFd(const InterruptibleFd&) = delete;
  InterruptibleFd& operator=(const InterruptibleFd&) = delete;
  ~InterruptibleFd();

  bool Valid() const { return fd_ >= 0; }
  // Up to n bytes; 0 at the end of the stream or once Close has begun.
  base::Result<size_t> Read(char* buf, size_t n);
  base::Result<void> WriteAll(std::string_view data);
  // Once; later calls return the first result.
  base::Result<void> Close(std::string_view what);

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
  std::string command;
  std::vector<std::string> args;
  std::string dir;
  std::vector<std::string> env;  // whole environment, "NAME=value"
  // Child descriptors 0, 1, 2: a pipe end of ours, or -1 for the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// A started child, under a keeper whose wait status is the child's. Kill and Wait may be called from any thread; the child
// is never signalled once it has been reaped, so its pid cannot be reused
// under a signal. The destructor kills and reaps a child still running.
class Process {
 public:
  static base::Result<std::unique_ptr<Process>> Spawn(const SpawnSpec& spec);
  ~Process();

  // The server's own pid (its keeper is the process waited for).
  pid_t Pid() const { return server_pid_; }
  void Kill();
  // Waits up to timeout for the exit and reaps the child; nullopt when it
  // is still running. The value is the exit error: none for status 0, else
  // "exit status N" or "signal: killed" (Go's texts).
  std::optional<std::optional<base::Error>> WaitFor(std::chrono::milliseconds timeout);
  // Waits for the exit without limit.
  std::optional<base::Error> Wait();
  // The signal that ended the reaped child, else 0.
  int TermSignal();

 private:
  Process() = default;
  std::optional<base::Error> ReapLocked();

  pid_t pid_ = -1;  // the keeper
  pid_t server_pid_ = -1;
  int pidfd_ = -1;
  std::mutex mu_;
  bool reaped_ = false;                  // guarded by mu_
  std::optional<base::Error> exit_err_;  // guarded by mu_
  int term_signal_ = 0;                  // guarded by mu_
};

// A TCP connection to localhost:port (every address localhost resolves to,
// in order) within timeout, given up when ctx ends. The socket descriptor.
base::Result<int> ConnectLocalhost(const base::Context& ctx, int port,
                                   std::chrono::milliseconds timeout);

// Runs a program to its end with no time limit and gives its standard
// output; nullopt when it cannot start or exits with a failure.
std::optional<std::string> RunCapture(const std::string& command,
                                      const std::vector<std::string>& args, const std::string& dir);

}  // namespace vorlan::lsp::internal
