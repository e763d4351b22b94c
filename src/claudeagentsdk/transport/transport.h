// The Claude Code command-line agent as a child process, carrying
// newline-delimited JSON both ways: Write feeds its standard input, Read
// hands back its standard output one JSON object line at a time, and a
// failing exit comes back as a ProcessError with the child's standard-error
// text. Its command line and environment are built in command.h (from
// base::ChildEnvironment); the tests' stand-in agent is fake-claude
// (claudeagentsdk/testing), which records its start and plays a script.
//
// Threads: Connect starts one capture thread that copies the child's
// standard error until the child ends (owned and joined here). One task
// calls Read; writers are serialised by the caller; Write and Read may run
// at once, and Close may be called from another task while a Read or a
// Write waits: it wakes them without closing a descriptor under them. The
// caller does not run Connect and Close at the same time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "claudeagentsdk/transport/errors.h"
#include "claudeagentsdk/transport/options.h"

namespace vorlan::claudeagentsdk::transport {

namespace internal {
class ChildProcess;
class PipeEnd;
}  // namespace internal

inline constexpr int64_t kDefaultMaxBufferSize = 1024 * 1024;
// The tail of the child's standard error that is kept for a ProcessError.
inline constexpr size_t kStderrKeep = 64 * 1024;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<void> Connect(const base::Context& ctx) = 0;
  virtual base::Result<void> Write(const base::Context& ctx, std::string_view data) = 0;
  // The next JSON object line, or nullopt at the end of the stream.
  virtual base::Result<std::optional<std::string>> Read(const base::Context& ctx) = 0;
  virtual base::Result<void> CloseInput() = 0;
  virtual void Close() = 0;
};

class SubprocessCLITransport final : public Transport {
 public:
  explicit SubprocessCLITransport(Options options, int64_t max_buffer_size = kDefaultMaxBufferSize);
  ~SubprocessCLITransport() override;
  SubprocessCLITransport(const SubprocessCLITransport&) = delete;
  SubprocessCLITransport& operator=(const SubprocessCLITransport&) = delete;

  // Effective once; a later call (also after Close) succeeds and does
  // nothing. The child is killed when ctx ends.
  base::Result<void> Connect(const base::Context& ctx) override;
  base::Result<void> Write(const base::Context& ctx, std::string_view data) override;
  base::Result<std::optional<std::string>> Read(const base::Context& ctx) override;
  base::Result<void> CloseInput() override;
  // Idempotent; kills and reaps a child still running.
  void Close() override;

  // The child's pid once connected, else -1.
  pid_t Pid() const;

 private:
  struct ExitOutcome {
    std::optional<int> exit_code;
    std::optional<base::Error> wait_err;
  };
  base::Result<std::optional<std::string>> finishRead();
  const ExitOutcome& waitForExit();
  void captureStderr();
  base::Result<std::optional<std::string>> deliver();

  const Options options_;
  const int64_t max_buffer_size_;

  std::shared_ptr<internal::ChildProcess> cmd_;
  std::unique_ptr<internal::PipeEnd> stdin_;
  std::unique_ptr<internal::PipeEnd> stdout_;
  std::unique_ptr<internal::PipeEnd> stderr_;
  int child_exited_fd_ = -1;  // eventfd: tells the capture thread the child has ended
  std::shared_ptr<base::TimerHandle> kill_on_done_;
  std::thread stderr_thread_;

  std::mutex stderr_mu_;
  std::string stderr_buf_;  // guarded by stderr_mu_: the last kStderrKeep bytes

  std::once_flag wait_once_;
  ExitOutcome exit_;  // written once inside wait_once_

  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> stdin_open_{false};
  std::atomic<bool> read_drained_{false};

  // The reading task's own state.
  std::unique_ptr<char[]> buf_;
  size_t buf_pos_ = 0;
  size_t buf_len_ = 0;
  bool eof_ = false;
  enum class LineState { kLeading, kStore, kSkip };
  LineState line_state_ = LineState::kLeading;
  std::string line_;          // up to max_buffer_size_ + 1 bytes of the trimmed line
  uint64_t line_count_ = 0;   // bytes from the first non-space byte to here
  uint64_t trailing_ws_ = 0;  // white space at the end of what was counted
};

}  // namespace vorlan::claudeagentsdk::transport
