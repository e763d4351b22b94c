/*
 * Runs the Claude Code program as a child and exchanges JSON lines with it over pipes. Connect
 * comes first: it starts the child and a thread that drains stderr. Read cuts stdout into lines,
 * skips those that do not start with '{' and returns one parsed-and-checked text per call, keeping
 * partial lines between calls. When stdout ends, it waits for the child and returns either an
 * empty result or an error with the captured stderr. Close shuts the pipes, then kills and reaps
 * the child.
 */
#include "claudeagentsdk/transport/transport.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "claudeagentsdk/transport/command.h"
#include "claudeagentsdk/transport/process.h"

namespace vorlan::claudeagentsdk::transport {

namespace {

// Not a limit on line length: a longer line is gathered in line_ over several fills.
constexpr size_t kReadBuffer = 4096;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

base::Error notConnected() { return CLIConnectionError("transport is not connected"); }

}  // namespace

SubprocessCLITransport::SubprocessCLITransport(Options options, int64_t max_buffer_size)
    : options_(std::move(options)),
      max_buffer_size_(max_buffer_size > 0 ? max_buffer_size : kDefaultMaxBufferSize),
      buf_(new char[kReadBuffer]) {}

// Close has joined the stderr thread by the time the eventfd is closed, so the thread cannot poll
// a descriptor number that now belongs to something else.
SubprocessCLITransport::~SubprocessCLITransport() {
  Close();
  if (kill_on_done_) kill_on_done_->Stop();
  if (child_exited_fd_ >= 0) ::close(child_exited_fd_);
}

pid_t SubprocessCLITransport::Pid() const { return cmd_ ? cmd_->Pid() : -1; }

base::Result<void> SubprocessCLITransport::Connect(const base::Context& ctx) {
  // Once per transport: a later call, also one after Close, does nothing.
  if (connected_.load() || closed_.load()) return base::Ok();
  // Path, directory and arguments are settled before any pipe exists, so these early returns have
  // no descriptors to release.
  auto program = resolveCLIPath(options_);
  if (!program) return base::Fail(program.error());
  if (options_.Cwd) {
    struct stat st;
    if (::stat(options_.Cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Fail(CLIConnectionError("working directory does not exist: " + *options_.Cwd));
    }
  }
  auto args = buildCommandArgs(options_);
  if (!args) return base::Fail(args.error());

  int in[2], out[2], err[2];
  // Setting close-on-exec as the pipe is created leaves no moment in which a program started by
  // another thread could inherit an end.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    auto e = base::Error::FromErrno(errno, "pipe");
    return base::Fail(CLIConnectionError("failed to open CLI stdin: " + e.Message(), e));
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    auto e = base::Error::FromErrno(errno, "pipe");
    ::close(in[0]);
    ::close(in[1]);
    return base::Fail(CLIConnectionError("failed to open CLI stdout: " + e.Message(), e));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    auto e = base::Error::FromErrno(errno, "pipe");
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return base::Fail(CLIConnectionError("failed to open CLI stderr: " + e.Message(), e));
  }
  internal::SpawnSpec spec;
  spec.program = *program;
  spec.args = std::move(*args);
  spec.dir = options_.Cwd;
  spec.env = envMapToSlice(buildEnvMap(options_));
  spec.stdin_fd = in[0];
  spec.stdout_fd = out[1];
  spec.stderr_fd = err[1];
  auto child = internal::ChildProcess::Spawn(spec);
  // Our copies of the child's ends must go whether or not the start worked. While we held a write
  // end of stdout or stderr, reading would never reach the end of the stream.
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  if (!child) {
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    // Only a bare name missing from PATH gets the not-found kind; other start failures keep their
    // system error as the cause.
    if (child.error().Is(internal::kNotFound)) {
      return base::Fail(CLINotFoundError("Claude Code not found", *program));
    }
    return base::Fail(
        CLIConnectionError("failed to start Claude Code: " + child.error().Message(), child.error()));
  }
  cmd_ = std::shared_ptr<internal::ChildProcess>(std::move(*child));
  stdin_ = std::make_unique<internal::PipeEnd>(in[1]);
  stdout_ = std::make_unique<internal::PipeEnd>(out[0]);
  stderr_ = std::make_unique<internal::PipeEnd>(err[0]);
  // Lets waitForExit tell the stderr thread that the child has ended. It must exist before that
  // thread starts, because the thread passes it to each Read.
  child_exited_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The callback holds a weak pointer, so it neither keeps the child object alive nor touches it
  // after the transport has let go.
  std::weak_ptr<internal::ChildProcess> weak = cmd_;
  kill_on_done_ = ctx.AfterDone([weak] {
    if (auto c = weak.lock()) c->Kill();
  });
  stderr_thread_ = std::thread([this] { captureStderr(); });
  stdin_open_.store(true);
  // Set last, so a thread that sees it true also finds the pipes and the child in place.
  connected_.store(true);
  return base::Ok();
}

// Runs on its own thread so that a child writing much to stderr does not block on a full pipe. It
// ends at the end of the stream, on a failed read, after Close, or once the child has exited.
void SubprocessCLITransport::captureStderr() {
  char buf[4096];
  auto keep = [this, &buf](size_t n) {
    std::lock_guard lock(stderr_mu_);
    stderr_buf_.append(buf, n);
    // Cuts only past twice the limit, so the bytes are not shifted on every append. The final trim
    // below brings the tail down to the limit itself.
    if (stderr_buf_.size() > 2 * kStderrKeep) stderr_buf_.erase(0, stderr_buf_.size() - kStderrKeep);
  };
  for (;;) {
    auto got = stderr_->Read(buf, sizeof buf, child_exited_fd_);
    if (!got) {
      if (!got.error().Is(base::kCanceled)) break;
      // The child has ended: take what the pipe holds and stop, so a
      // descendant that keeps the stream open cannot hold the wait.
      for (;;) {
        auto now = stderr_->ReadNow(buf, sizeof buf);
        if (!now || *now == 0) break;
        keep(*now);
      }
      break;
    }
    if (*got == 0) break;
    keep(*got);
  }
  (void)stderr_->Close();
  std::lock_guard lock(stderr_mu_);
  if (stderr_buf_.size() > kStderrKeep) stderr_buf_.erase(0, stderr_buf_.size() - kStderrKeep);
}

// Read and Close may both get here. The first caller does the waiting; the others block until it
// is done and share its outcome.
const SubprocessCLITransport::ExitOutcome& SubprocessCLITransport::waitForExit() {
  std::call_once(wait_once_, [this] {
    if (!cmd_) {
      exit_.wait_err = base::Error("exec: not started");
      return;
    }
    internal::ExitStatus st = cmd_->Wait();
    // Must come before the join: a descendant may still hold stderr open, and without this wake-up
    // the thread could wait on it forever. The join in turn completes stderr_buf_ before
    // finishRead copies it.
    uint64_t one = 1;
    (void)!::write(child_exited_fd_, &one, sizeof one);
    if (stderr_thread_.joinable()) stderr_thread_.join();
    exit_.exit_code = st.code;
    exit_.wait_err = st.wait_err;
  });
  return exit_;
}

base::Result<std::optional<std::string>> SubprocessCLITransport::finishRead() {
  // Makes the outcome a one-time report: later Reads return an empty result instead of repeating
  // the process error.
  read_drained_.store(true);
  const ExitOutcome& ex = waitForExit();
  if (ex.exit_code && *ex.exit_code == 0) return std::optional<std::string>();
  std::string text;
  {
    std::lock_guard lock(stderr_mu_);
    text = stderr_buf_;
  }
  size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  return base::Fail(ProcessError("Claude Code process exited with error", ex.exit_code, text.substr(b, e - b)));
}

base::Result<std::optional<std::string>> SubprocessCLITransport::deliver() {
  // Taken before the counters are cleared. The line state is reset ahead of every return, so after
  // an error the next Read starts on a fresh line.
  const uint64_t trimmed = line_count_ - trailing_ws_;
  line_state_ = LineState::kLeading;
  line_count_ = 0;
  trailing_ws_ = 0;
  std::string line = std::move(line_);
  line_.clear();
  // The count covers the whole line although line_ stores at most one byte over the limit. With a
  // limit of 10, a 14-byte line ending in 4 spaces trims to 10 and passes; with only 2 spaces it
  // counts 12 and fails.
  if (trimmed > static_cast<uint64_t>(max_buffer_size_)) {
    return base::Fail(CLIJSONDecodeError(
        fmt::format("JSON message exceeded maximum buffer size of {} bytes", max_buffer_size_),
        base::Error(fmt::format("buffer size {} exceeds limit {}", trimmed, max_buffer_size_))));
  }
  line.resize(trimmed);
  // Parsing only validates; the caller receives the trimmed text itself.
  auto parsed = base::ParseJSON(line);
  if (!parsed) return base::Fail(CLIJSONDecodeError(std::move(line), parsed.error()));
  return std::optional<std::string>(std::move(line));
}

base::Result<std::optional<std::string>> SubprocessCLITransport::Read(const base::Context& ctx) {
  if (!connected_.load() || !stdout_) return base::Fail(notConnected());
  if (read_drained_.load()) return std::optional<std::string>();
  const size_t cap = static_cast<size_t>(max_buffer_size_) + 1;
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    // The pipe is read only when the last chunk is used up, so several lines in one chunk are
    // handed out by successive calls.
    if (buf_pos_ == buf_len_) {
      if (!eof_) {
        auto got = stdout_->Read(buf_.get(), kReadBuffer, ctx.DoneFd());
        if (!got) {
          if (got.error().Is(base::kCanceled) && ctx.Err()) return base::Fail(*ctx.Err());
          return base::Fail(CLIConnectionError("failed reading Claude Code stdout: " + got.error().Message(),
                                               got.error()));
        }
        // A zero from the pipe end means either end of stream or Close; closed_ tells them apart,
        // so our own Close is not taken for the child finishing.
        if (*got == 0 && closed_.load()) {
          return base::Fail(CLIConnectionError("failed reading Claude Code stdout: file already closed"));
        }
        buf_pos_ = 0;
        buf_len_ = *got;
        if (*got == 0) eof_ = true;
      }
      if (eof_) {
        // A last line without a newline is still delivered; the next call then finds eof_ set and
        // goes on to finishRead.
        if (line_state_ == LineState::kStore) return deliver();
        line_state_ = LineState::kLeading;
        return finishRead();
      }
    }
    const char* p = buf_.get() + buf_pos_;
    const char* end = buf_.get() + buf_len_;
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* seg_end = nl ? nl : end;
    // The state outlives the chunk: a line that is blank so far stays in kLeading, and its first
    // other character decides whether the rest is stored or skipped.
    if (line_state_ == LineState::kLeading) {
      while (p < seg_end && isSpace(*p)) ++p;
      if (p < seg_end) line_state_ = *p == '{' ? LineState::kStore : LineState::kSkip;
    }
    if (line_state_ == LineState::kStore && p < seg_end) {
      const size_t n = static_cast<size_t>(seg_end - p);
      if (line_.size() < cap) line_.append(p, std::min(n, cap - line_.size()));
      line_count_ += n;
      size_t ws = 0;
      while (ws < n && isSpace(seg_end[-1 - static_cast<ptrdiff_t>(ws)])) ++ws;
      // Trailing space can cross chunks. "{} " leaves 1, a following chunk of two spaces makes it
      // 3, and a chunk ending in "x " sets it back to 1.
      trailing_ws_ = ws == n ? trailing_ws_ + n : ws;
    }
    buf_pos_ = static_cast<size_t>((nl ? nl + 1 : end) - buf_.get());
    if (nl) {
      if (line_state_ == LineState::kStore) return deliver();
      line_state_ = LineState::kLeading;
    }
  }
}

// Returns once all the data is in the pipe, or earlier when ctx ends, Close is called or the write
// fails.
base::Result<void> SubprocessCLITransport::Write(const base::Context& ctx, std::string_view data) {
  if (!connected_.load() || !stdin_open_.load() || closed_.load()) return base::Fail(notConnected());
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto put = stdin_->WriteAll(data, ctx.DoneFd());
  if (!put) {
    if (put.error().Is(base::kCanceled) && ctx.Err()) return base::Fail(*ctx.Err());
    return base::Fail(
        CLIConnectionError("failed to write to Claude Code stdin: " + put.error().Message(), put.error()));
  }
  return base::Ok();
}

base::Result<void> SubprocessCLITransport::CloseInput() {
  // The exchange lets one caller do the closing; later calls succeed without effect.
  if (!stdin_open_.exchange(false)) return base::Ok();
  auto closed = stdin_->Close();
  if (!closed && closed.error().Errno() != EBADF) {
    return base::Fail(
        CLIConnectionError("failed to close Claude Code stdin: " + closed.error().Message(), closed.error()));
  }
  return base::Ok();
}

void SubprocessCLITransport::Close() {
  // Set before stdout is closed, so a Read woken by that sees it and reports a closed transport.
  if (closed_.exchange(true)) return;
  (void)CloseInput();
  if (stdout_) (void)stdout_->Close();
  // Also wakes the stderr thread, which waitForExit joins below.
  if (stderr_) (void)stderr_->Close();
  if (cmd_) {
    if (!cmd_->Reaped()) cmd_->Kill();
    (void)waitForExit();
  }
}

}  // namespace vorlan::claudeagentsdk::transport
