// Running a short-lived child: tmux, or a login shell asked for its
// environment. A short command runs through base::RunProcess (its own
// process group, ended with the engine however the engine ends); a tmux
// client that may start the tool set's server runs under a keeper that
// stays for the server (runKeptClient).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/kept.h"
#include "base/look_path.h"
#include "base/subprocess.h"
#include "tools/interactive_terminal/interactive_terminal.h"

namespace vorlan::tools::interactive_terminal {
namespace {

using base::Error;

// A screen or a login environment is far smaller; a child that floods its
// output is drained but not kept beyond this.
constexpr size_t kMaxShortOutput = 16 << 20;

class ProcessFd {
 public:
  explicit ProcessFd(int fd = -1) : fd_(fd) {}
  ~ProcessFd() { Reset(); }
  ProcessFd(const ProcessFd&) = delete;
  ProcessFd& operator=(const ProcessFd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string DurationText(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// The program's path; nullopt with result->err set when there is none.
std::optional<std::string> programPath(const std::vector<std::string>& argv, runOutput* result) {
  if (argv.empty()) {
    result->err = Error("no program to run");
    return std::nullopt;
  }
  auto path = base::LookPath(argv[0]);
  if (!path) {
    result->err = Error(fmt::format("exec: \"{}\": executable file not found in $PATH", argv[0]));
    return std::nullopt;
  }
  return *path;
}

// The program's path and the output pipe (both ends close-on-exec, for the
// child's standard output); nullopt with result->err set when the run
// cannot start.
std::optional<std::string> prepareRun(const std::vector<std::string>& argv, runOutput* result, ProcessFd* readEnd,
                                      ProcessFd* writeEnd) {
  auto path = programPath(argv, result);
  if (!path) return std::nullopt;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) < 0) {
    result->err = Error::FromErrno(errno, "pipe");
    return std::nullopt;
  }
  readEnd->Reset(pipeFds[0]);
  writeEnd->Reset(pipeFds[1]);
  return path;
}

// What the non-blocking pipe holds now; *open turns false at its end.
void drainOutput(int fd, std::string* out, bool* open) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) *open = false;
    return;
  }
}

// The run's error from how the child ended (its exit code, else the signal
// that ended it); trailing newlines off the output.
void finishRun(runOutput* result, int exitCode, int signal, bool timedOut, const std::string& what,
               base::Duration timeout) {
  while (!result->output.empty() && result->output.back() == '\n') result->output.pop_back();
  if (timedOut) {
    result->err = Error(fmt::format("{} timed out after {}", what, DurationText(timeout)));
  } else if (signal != 0) {
    result->err = Error(fmt::format("signal: {}", ::strsignal(signal)));
  } else if (exitCode != 0) {
    result->err = Error(fmt::format("exit status {}", exitCode));
  }
}

}  // namespace

runOutput runShortChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        base::Duration timeout, bool mergeStderr, const std::string& what) {
  runOutput result;
  auto path = programPath(argv, &result);
  if (!path) return result;
  base::ProcessSpec spec;
  spec.program = *path;
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = env;
  spec.merge_stderr = mergeStderr;
  spec.max_capture = kMaxShortOutput;
  // A login shell's background jobs go with it.
  spec.end_group_at_exit = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto ran = base::RunProcess(ctx, spec);
  cancel();
  if (!ran) {
    result.err = ran.error();
    return result;
  }
  result.output = std::move(ran->out);
  finishRun(&result, ran->exit_code, ran->signal, ran->cancelled, what, timeout);
  return result;
}

runOutput runKeptClient(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        base::Duration timeout, const std::string& what) {
  runOutput result;
  ProcessFd readEnd, writeEnd;
  auto path = prepareRun(argv, &result, &readEnd, &writeEnd);
  if (!path) return result;
  base::KeptSpec spec;
  spec.path = *path;
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = env;
  spec.stdio[1] = spec.stdio[2] = writeEnd.get();
  spec.stay_for_leftovers = true;
  auto kept = base::StartKept(spec);
  writeEnd.Reset();
  if (!kept) {
    result.err = kept.error();
    return result;
  }
  ProcessFd statusFd(kept->status_fd);
  // The keeper stays while the server runs; this thread reaps it then.
  std::thread([keeper = kept->keeper] {
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

  // The client's end, which the keeper reports, ends the run: the server it
  // started holds nothing of ours.
  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline = Steady::now() + timeout;
  bool pipeOpen = true;
  bool timedOut = false;
  auto drain = [&] { drainOutput(readEnd.get(), &result.output, &pipeOpen); };
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) {
      // Everything the client started goes with it.
      timedOut = true;
      ::kill(kept->keeper, SIGTERM);
      break;
    }
    pollfd fds[2] = {{statusFd.get(), POLLIN, 0}, {pipeOpen ? readEnd.get() : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) drain();
    if (fds[0].revents != 0) break;
  }
  int status = 0;
  if (!base::ReadKeeperInt(statusFd.get(), &status)) status = SIGKILL;
  drain();
  finishRun(&result, WIFEXITED(status) ? WEXITSTATUS(status) : 0, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
            timedOut, what, timeout);
  return result;
}

}  // namespace vorlan::tools::interactive_terminal
