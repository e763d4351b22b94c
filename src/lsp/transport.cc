/*
 * Starts a language server as a child process and gives the caller one Stream to talk to it, over
 * the child's standard streams or a localhost TCP connection. StartServerProcess picks the start
 * by transport name, and each start has Launch make the pipes, the child and a thread that reads
 * stderr. Where a port is wanted, that thread passes it through a shared PortSlot, on which the
 * start waits until a time limit or the end of the caller's context. The child then moves into the
 * returned stream, whose Close ends it; a start that fails after Launch abandons it.
 */
#include "lsp/transport.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/child_env.h"
#include "base/gostr.h"
#include "lsp/process.h"

namespace vorlan::lsp {

Stream::~Stream() = default;

namespace {

using internal::InterruptibleFd;
using internal::Process;
using namespace std::chrono_literals;

constexpr size_t kStderrChunk = 4096;
constexpr size_t kMaxStderrLine = 64 * 1024;
constexpr auto kConnectLimit = 10s;
constexpr auto kExitGrace = 5s;

// What the stderr line reader hands to a waiting start: the first port, and
// (for the TCP transport) a reading error before any port. Each is given
// once; a start that has stopped waiting ignores what comes later.
struct PortSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> port;           // guarded by mu
  std::optional<base::Error> error;  // guarded by mu
  bool cancelled = false;            // guarded by mu; set from the caller's context
};

// Moved into the reader thread, which is then the only user of the pattern. report_errors is set
// by the TCP start alone: in the auto start a missing port just means stdio, so a reading error
// need not end it.
struct PortScan {
  std::shared_ptr<PortSlot> slot;
  std::unique_ptr<RE2> pattern;
  bool report_errors = false;
};

// True when text is a decimal integer that fits an int.
std::optional<int> DecimalPort(const std::string& text) {
  // Nine digits reach 999999999 at most, below the int limit of 2147483647, so the sum below
  // cannot overflow. Longer text is refused outright, leading zeros included.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "8080" v becomes 8, 80, 808 and 8080.
    v = v * 10 + (c - '0');
  }
  return v;
}

void LogStderr(Logger& logger, const std::string& command, std::string output) {
  logger.Log(LogLevel::Debug, "LSP stderr", {{"command", command}, {"output", std::move(output)}});
}

void ReadStderrChunks(InterruptibleFd* fd, std::shared_ptr<Logger> logger, std::string command) {
  char buf[kStderrChunk];
  for (;;) {
    auto got = fd->Read(buf, sizeof buf);
    if (!got || *got == 0) return;
    // Logged as the bytes arrive, so one line of the server may be split over two entries, or
    // several lines share one.
    LogStderr(*logger, command, std::string(buf, *got));
  }
}

// Lines as a line scanner cuts them (a final "\r" dropped, a last line
// without "\n" kept); a line over 64 KiB ends the scan with an error, after
// which the rest of the stream is read and dropped so the server never
// blocks writing to it.
void ScanStderrLines(InterruptibleFd* fd, std::shared_ptr<Logger> logger, std::string command,
                     PortScan scan) {
  std::string buf;
  size_t scanned = 0;  // bytes of buf already searched for "\n"
  bool port_found = false;
  std::optional<base::Error> failure;
  char chunk[kStderrChunk];

  auto line_done = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!port_found && scan.pattern) {
      std::string group;
      // The port is taken from the first capturing group. With an argument to fill, PartialMatch
      // fails for a pattern that has no group, so such a pattern finds no port.
      if (RE2::PartialMatch(line, *scan.pattern, &group)) {
        // A match whose group is no number leaves port_found false, and later lines are still
        // searched.
        if (auto port = DecimalPort(group)) {
          port_found = true;
          std::lock_guard lock(scan.slot->mu);
          scan.slot->port = *port;
          scan.slot->cv.notify_all();
        }
      }
    }
    LogStderr(*logger, command, std::move(line));
  };

  for (;;) {
    auto got = fd->Read(chunk, sizeof chunk);
    if (!got) {
      failure = got.error();
      break;
    }
    if (*got == 0) {
      if (!buf.empty()) line_done(std::move(buf));
      return;
    }
    buf.append(chunk, *got);
    size_t start = 0;
    for (;;) {
      // Starts behind the bytes already searched, so a long line arriving in pieces is not scanned
      // again from its beginning. With "ab\ncd" in buf, "ab" is cut off and "cd" stays with
      // scanned at 2; after "e\n" arrives the search begins at the "e" and yields "cde".
      size_t nl = buf.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      line_done(buf.substr(start, nl - start));
      start = nl + 1;
      scanned = start;
    }
    buf.erase(0, start);
    scanned = buf.size();
    // Measures only the unfinished rest, as ended lines were cut out above. A rest of exactly
    // 65536 bytes still passes.
    if (buf.size() > kMaxStderrLine) {
      failure = base::Error("bufio.Scanner: token too long");
      break;
    }
  }
  // Both breaks above set failure, and a clean end of the stream has returned already, so failure
  // holds a value here. Once a port was found the start needs nothing more and the error is
  // dropped.
  if (scan.report_errors && !port_found) {
    std::lock_guard lock(scan.slot->mu);
    scan.slot->error =
        base::Error::Wrapped("stderr scanner error: " + failure->Message(), *failure);
    scan.slot->cv.notify_all();
  }
  for (;;) {
    auto got = fd->Read(chunk, sizeof chunk);
    if (!got || *got == 0) return;
  }
}

// The child and its stderr reader. Stop closes the stderr pipe and joins
// the reader; the destructor also kills and reaps a child still running.
struct ServerChild {
  std::unique_ptr<Process> process;
  std::unique_ptr<InterruptibleFd> stderr_fd;
  std::thread stderr_reader;

  void StopStderr() {
    // Closing comes before the join: the reader leaves its loop only when Read fails or returns 0,
    // which might otherwise not happen while a process holds the other end open.
    if (stderr_fd) (void)stderr_fd->Close("close stderr");
    if (stderr_reader.joinable()) stderr_reader.join();
  }
  // Kills the child and waits for it and its reader: a failed start.
  void Abandon() {
    if (process) {
      process->Kill();
      (void)process->Wait();
    }
    StopStderr();
  }
  // Runs after a regular Close too, so Abandon has to cope with a child already reaped and a
  // reader already joined. The join matters: destroying a thread that is still joinable terminates
  // the program.
  ~ServerChild() { Abandon(); }
};

// Waits up to 5 s for the exit (keeping its error), else kills and reaps.
// A server that dies writing to the pipes we have just closed (SIGPIPE) has
// ended as asked: that is no failure of the close.
std::optional<base::Error> AwaitExit(Process& process) {
  if (auto exited =
          process.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kExitGrace))) {
    if (process.TermSignal() == SIGPIPE) return std::nullopt;
    return *exited;
  }
  process.Kill();
  (void)process.Wait();
  // Having to kill the child is not reported as an error of the close.
  return std::nullopt;
}

base::Result<void> Joined(const std::vector<base::Error>& errs) {
  if (errs.empty()) return base::Ok();
  // A single error is passed on as it is, without being wrapped in a joined one.
  if (errs.size() == 1) return base::Fail(errs[0]);
  return base::Fail(base::Error::Join(errs));
}

// A server on its standard streams.
class ProcessCloser final : public Stream {
 public:
  // Takes over the child and this side's pipe ends. They are named from the server's side: Write
  // goes to its stdin, Read takes from its stdout.
  ProcessCloser(std::unique_ptr<ServerChild> child, std::unique_ptr<InterruptibleFd> in,
                std::unique_ptr<InterruptibleFd> out)
      : cmd_(std::move(child)), stdin_(std::move(in)), stdout_(std::move(out)) {}
  // Errors are lost here; a caller who wants them calls Close first.
  ~ProcessCloser() override { (void)Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override { return stdout_->Read(buf, n); }
  base::Result<void> Write(std::string_view data) override { return stdin_->WriteAll(data); }
  base::Result<void> Close() override {
    // Close may be called again or from several threads: one call does the work, the others wait
    // for it and return the same stored result.
    std::call_once(close_once_, [this] {
      std::vector<base::Error> errs;
      // The pipes close before the wait for the exit, because a server reading stdin sees the end
      // of its input and can leave by itself. Waiting first could use up the 5 s and end in a
      // kill.
      if (auto r = stdin_->Close("close stdin"); !r) errs.push_back(r.error());
      if (auto r = stdout_->Close("close stdout"); !r) errs.push_back(r.error());
      // Closed here to keep its error, which StopStderr would discard; that call then mainly joins
      // the reader.
      if (auto r = cmd_->stderr_fd->Close("close stderr"); !r) errs.push_back(r.error());
      cmd_->StopStderr();
      if (auto exit_err = AwaitExit(*cmd_->process)) errs.push_back(*exit_err);
      close_err_ = Joined(errs);
    });
    return close_err_;
  }

 private:
  std::unique_ptr<ServerChild> cmd_;
  std::unique_ptr<InterruptibleFd> stdin_;
  std::unique_ptr<InterruptibleFd> stdout_;
  std::once_flag close_once_;
  base::Result<void> close_err_;
};

// A server reached over TCP.
class TcpProcessCloser final : public Stream {
 public:
  TcpProcessCloser(std::unique_ptr<ServerChild> child, std::unique_ptr<InterruptibleFd> conn)
      : cmd_(std::move(child)), conn_(std::move(conn)) {}
  ~TcpProcessCloser() override { (void)Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override { return conn_->Read(buf, n); }
  base::Result<void> Write(std::string_view data) override { return conn_->WriteAll(data); }
  base::Result<void> Close() override {
    std::call_once(close_once_, [this] {
      std::vector<base::Error> errs;
      if (auto r = conn_->Close("close socket"); !r) errs.push_back(r.error());
      // The stderr reader runs on during this wait, so a server that still logs while shutting
      // down does not block on a full pipe. It is stopped only after the child has ended.
      if (auto exit_err = AwaitExit(*cmd_->process)) errs.push_back(*exit_err);
      cmd_->StopStderr();
      close_err_ = Joined(errs);
    });
    return close_err_;
  }

 private:
  std::unique_ptr<ServerChild> cmd_;
  std::unique_ptr<InterruptibleFd> conn_;
  std::once_flag close_once_;
  base::Result<void> close_err_;
};

// -1 marks an end that is not open or has been handed over; CloseRaw passes over it.
struct Pipe {
  int read = -1;
  int write = -1;
};

base::Result<Pipe> MakePipe(std::string_view which) {
  int p[2];
  // Close-on-exec keeps these ends out of other children. A stray copy of a write end would keep
  // the reader from seeing the end of the stream after the server has gone.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return base::Fail(
        base::Error::Wrapped(fmt::format("failed to create {} pipe: {}", which,
                                         base::Error::FromErrno(errno, "pipe").Message()),
                             base::Error::FromErrno(errno, "pipe")));
  }
  return Pipe{p[0], p[1]};
}

// Resetting to -1 makes a second call do nothing. Launch counts on this when it closes the child's
// ends and then runs its cleanup over all six.
void CloseRaw(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The pattern in effect, compiled; a pattern RE2 refuses fails this start.
base::Result<std::unique_ptr<RE2>> CompilePortPattern(const ClientConfig& config,
                                                      std::string* in_effect) {
  *in_effect = config.PortPattern.empty() ? std::string(kDefaultPortPattern) : config.PortPattern;
  RE2::Options opts;
  // RE2 would otherwise log a bad pattern itself; the error returned below already carries its
  // message.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(*in_effect, opts);
  if (!re->ok())
    return base::Fail("invalid lsp port pattern {}: {}", base::GoQuote(*in_effect), re->error());
  return re;
}

struct Started {
  std::unique_ptr<ServerChild> child;
  std::unique_ptr<InterruptibleFd> in;   // empty for the TCP transport
  std::unique_ptr<InterruptibleFd> out;  // empty for the TCP transport
};

// Pipes (three, or stderr only), the start and the stderr reader: chunks
// when scan is null, else lines searched for the port.
base::Result<Started> Launch(const ClientConfig& config, bool std_pipes,
                             std::shared_ptr<Logger> logger, std::optional<PortScan> scan) {
  // All six start at -1, so cleanup can run at any step and closes just what is open by then.
  Pipe in, out, err;
  auto cleanup = [&] {
    for (int* fd : {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write})
      CloseRaw(*fd);
  };
  if (std_pipes) {
    auto p = MakePipe("stdin");
    if (!p) return base::Fail(p.error());
    in = *p;
    p = MakePipe("stdout");
    if (!p) {
      cleanup();
      return base::Fail(p.error());
    }
    out = *p;
  }
  auto p = MakePipe("stderr");
  if (!p) {
    cleanup();
    return base::Fail(p.error());
  }
  err = *p;

  internal::SpawnSpec spec;
  spec.command = config.Command;
  spec.args = config.Args;
  // Trimming only decides whether the folder is blank; any other value is passed on with its
  // spaces.
  spec.dir = base::TrimSpace(config.WorkDir).empty() ? std::string() : config.WorkDir;
  spec.env = ServerEnvironment(config.Environment);
  spec.stdin_fd = in.read;
  spec.stdout_fd = out.write;
  spec.stderr_fd = err.write;
  auto process = Process::Spawn(spec);
  // The child has its own copies now. If this process kept the write ends, reads of stdout and
  // stderr would not end when the server exits. They are closed before the result is looked at, so
  // a failed start drops them too.
  CloseRaw(in.read);
  CloseRaw(out.write);
  CloseRaw(err.write);
  if (!process) {
    cleanup();
    return base::Fail(base::Error::Wrapped("failed to start process: " + process.error().Message(),
                                           process.error()));
  }

  Started s;
  s.child = std::make_unique<ServerChild>();
  s.child->process = std::move(*process);
  // exchange leaves -1 behind, so each descriptor has a single owner from here on.
  s.child->stderr_fd = std::make_unique<InterruptibleFd>(std::exchange(err.read, -1));
  if (std_pipes) {
    s.in = std::make_unique<InterruptibleFd>(std::exchange(in.write, -1));
    s.out = std::make_unique<InterruptibleFd>(std::exchange(out.read, -1));
  }
  // The thread keeps this plain pointer. It stays valid when the Started is moved, since the
  // object itself does not move, and ServerChild joins the thread before its members are
  // destroyed.
  InterruptibleFd* fd = s.child->stderr_fd.get();
  if (scan) {
    s.child->stderr_reader =
        std::thread(ScanStderrLines, fd, logger, config.Command, std::move(*scan));
  } else {
    s.child->stderr_reader = std::thread(ReadStderrChunks, fd, logger, config.Command);
  }
  return s;
}

// Takes over the child whatever the outcome: a failed connection kills and reaps it, a good one
// moves it into the stream. The connection gets at most 10 s.
base::Result<ServerProcess> SwitchToTcp(const base::Context& ctx, const ClientConfig& config,
                                        Logger& logger, std::unique_ptr<ServerChild> child,
                                        int port) {
  auto fd = internal::ConnectLocalhost(
      ctx, port, std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit));
  if (!fd) {
    child->Abandon();
    return base::Fail(base::Error::Wrapped(
        fmt::format("failed to connect to LSP server on port {}: {}", port, fd.error().Message()),
        fd.error()));
  }
  int pid = child->process->Pid();
  logger.Log(
      LogLevel::Info, "Connected to LSP TCP server",
      {{"command", config.Command}, {"port", std::to_string(port)}, {"pid", std::to_string(pid)}});
  ServerProcess out;
  out.stream =
      std::make_unique<TcpProcessCloser>(std::move(child), std::make_unique<InterruptibleFd>(*fd));
  out.pid = pid;
  return out;
}

}  // namespace

base::Duration ParseDurationOr(std::string_view text, base::Duration fallback) {
  // The fallback serves only text that does not parse; a duration that does is returned whatever
  // its value.
  return base::ParseDuration(text).value_or(fallback);
}

std::vector<std::string> ServerEnvironment(
    const std::optional<std::map<std::string, std::string>>& env) {
  if (!env) return base::ChildEnvironment();
  std::vector<std::string> additions;
  additions.reserve(env->size());
  for (const auto& [k, v] : *env) additions.push_back(fmt::format("{}={}", k, v));
  return base::ChildEnvironment(additions);
}

base::Result<ServerProcess> StartServerProcess(const base::Context& ctx, const ClientConfig& config,
                                               std::shared_ptr<Logger> logger) {
  if (base::TrimSpace(config.Command).empty()) return base::Fail("lsp command is required");
  // Case and outer spaces do not matter, so " TCP " means tcp, and a blank value means auto. The
  // error below quotes the setting as it was written.
  std::string transport = base::ToLowerASCII(base::TrimSpace(config.TransportType));
  if (transport == "tcp") return StartTCPServerProcess(ctx, config, std::move(logger));
  if (transport == "auto" || transport.empty())
    return StartAutoDetectServerProcess(ctx, config, std::move(logger));
  if (transport == "stdio") return StartStdioServerProcess(ctx, config, std::move(logger));
  return base::Fail("unsupported lsp transport: {}", base::GoQuote(config.TransportType));
}

// Returns once the child is running, without waiting for it to speak or looking at the context.
// With no scan, stderr is only logged in chunks.
base::Result<ServerProcess> StartStdioServerProcess(const base::Context&,
                                                    const ClientConfig& config,
                                                    std::shared_ptr<Logger> logger) {
  auto s = Launch(config, true, logger, std::nullopt);
  if (!s) return base::Fail(s.error());
  ServerProcess out;
  // Read before the child is moved into the stream, after which s->child is null.
  out.pid = s->child->process->Pid();
  out.stream =
      std::make_unique<ProcessCloser>(std::move(s->child), std::move(s->in), std::move(s->out));
  return out;
}

base::Result<ServerProcess> StartAutoDetectServerProcess(const base::Context& ctx,
                                                         const ClientConfig& config,
                                                         std::shared_ptr<Logger> logger) {
  std::string pattern;
  auto re = CompilePortPattern(config, &pattern);
  if (!re) return base::Fail(re.error());
  PortScan scan{std::make_shared<PortSlot>(), std::move(*re), false};
  // A second share of the slot, as scan is moved away below. The reader and the context callback
  // hold shares too, so the slot outlives a start that returns while they still use it.
  auto slot = scan.slot;
  auto s = Launch(config, true, logger, std::move(scan));
  if (!s) return base::Fail(s.error());

  // A short, bounded pause, cut short when ctx ends: a start the caller
  // gave up (a run that is over) must not hold it for the pause.
  const base::Duration wait =
      config.PortTimeout > base::Duration(0) ? config.PortTimeout : base::Duration(500ms);
  // The flag is set under the mutex, so a waiter that has just checked its condition but is not
  // asleep yet cannot miss the wake-up.
  auto on_done = ctx.AfterDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->cancelled = true;
    slot->cv.notify_all();
  });
  std::optional<int> port;
  bool cancelled = false;
  {
    std::unique_lock lock(slot->mu);
    // The condition is checked before sleeping as well, so a port announced before this point is
    // not missed.
    slot->cv.wait_for(lock, wait, [&] { return slot->port.has_value() || slot->cancelled; });
    port = slot->port;
    // A port that is already there wins over a cancellation.
    cancelled = slot->cancelled && !port;
  }
  on_done->Stop();
  if (cancelled) {
    s->child->Abandon();
    base::Error cause = ctx.Err().value_or(base::kCanceled);
    return base::Fail(base::Error::Wrapped("start cancelled: " + cause.Message(), cause));
  }
  // Silence until the limit means stdio. A port announced later is still logged with its line, but
  // nobody waits on the slot any more and the transport stays.
  if (!port) {
    logger->Log(LogLevel::Debug, "No TCP port announcement, using stdio transport",
                {{"command", config.Command}});
    ServerProcess out;
    out.pid = s->child->process->Pid();
    out.stream =
        std::make_unique<ProcessCloser>(std::move(s->child), std::move(s->in), std::move(s->out));
    return out;
  }
  // The server's stdin and stdout pipes are closed before connecting; from then on all traffic
  // uses the socket.
  logger->Log(LogLevel::Info, "LSP server announced TCP port, switching to TCP transport",
              {{"command", config.Command}, {"port", std::to_string(*port)}});
  (void)s->in->Close("close stdin");
  (void)s->out->Close("close stdout");
  return SwitchToTcp(ctx, config, *logger, std::move(s->child), *port);
}

base::Result<ServerProcess> StartTCPServerProcess(const base::Context& ctx,
                                                  const ClientConfig& config,
                                                  std::shared_ptr<Logger> logger) {
  std::string pattern;
  auto re = CompilePortPattern(config, &pattern);
  if (!re) return base::Fail(re.error());
  PortScan scan{std::make_shared<PortSlot>(), std::move(*re), true};
  auto slot = scan.slot;
  // No stdin or stdout pipes are made here, so s->in and s->out stay empty and stderr is the one
  // place a port can come from.
  auto s = Launch(config, false, logger, std::move(scan));
  if (!s) return base::Fail(s.error());

  // 30 s unless PortTimeout is above zero, against 500 ms in the auto start, because here a
  // missing port ends the start in an error and not in stdio.
  const base::Duration wait =
      config.PortTimeout > base::Duration(0) ? config.PortTimeout : base::Duration(30s);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto on_done = ctx.AfterDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->cancelled = true;
    slot->cv.notify_all();
  });
  std::optional<int> port;
  std::optional<base::Error> failure;
  {
    std::unique_lock lock(slot->mu);
    bool woke = slot->cv.wait_until(lock, deadline, [&] {
      return slot->port.has_value() || slot->error.has_value() || slot->cancelled;
    });
    // The order settles what counts when several things have happened: a port beats everything,
    // and a cancellation beats a reading error.
    if (slot->port) {
      port = slot->port;
    } else if (slot->cancelled) {
      base::Error cause = ctx.Err().value_or(base::kCanceled);
      failure =
          base::Error::Wrapped("context cancelled waiting for port: " + cause.Message(), cause);
    } else if (slot->error) {
      // wait_until returns false only when the deadline passed with none of the three set, so
      // after this chain there is either a port or a failure, and *port below holds a value.
      failure = slot->error;
    } else if (!woke) {
      failure = base::Error(
          fmt::format("timeout waiting for LSP server to announce port (pattern: {})", pattern));
    }
  }
  on_done->Stop();
  if (failure) {
    // The child is already running at this point, so a start that gives up has to kill and reap
    // it.
    s->child->Abandon();
    return base::Fail(*failure);
  }
  logger->Log(LogLevel::Info, "LSP TCP server announced port",
              {{"command", config.Command}, {"port", std::to_string(*port)}});
  return SwitchToTcp(ctx, config, *logger, std::move(s->child), *port);
}

}  // namespace vorlan::lsp
