#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "ggrep/ggrep.h"
#include "ggrep/native/ggrep_wrapper.h"

namespace vorlan::ggrep {

const base::Error kErrTruncated("ggrep results truncated due to match limit");

namespace {

constexpr size_t kInitialBuffer = 256 * 1024;
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kPipeSize = 1024 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;
constexpr std::string_view kMarker = "__GGREP_TRUNCATED__\t";
constexpr std::string_view kLeftOutMarker = "__GGREP_TRACKED_LEFT_OUT__\t";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// What the background thread owns: the argument copies live as long as the
// native call, even when the caller stopped waiting.
struct NativeCall {
  std::string pattern;
  std::string path;
  std::string top;
  base::Channel<std::optional<base::Error>> done{1};
};

// Go's strconv.Atoi.
std::optional<int64_t> Atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  const uint64_t cap = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > cap) return std::nullopt;
  }
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

}  // namespace

void ignoreSIGPIPE() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

base::Error ggrepStatusError(std::string_view entry_name, int status, char* error_text) {
  struct Free {
    char* p;
    ~Free() { ggrep_wrapper_string_free(p); }
  } release{error_text};
  if (error_text != nullptr) {
    return base::Error::Format("{} failed with status {}: {}", entry_name, status,
                               std::string(error_text));
  }
  return base::Error::Format("{} failed with status {}", entry_name, status);
}

base::Result<void> searchWith(NativeEntry entry, std::string_view entry_name,
                              std::string_view pattern, std::string_view path, std::string_view top,
                              const MatchCallback& callback, std::chrono::milliseconds wait_limit) {
  ignoreSIGPIPE();
  auto call = std::make_shared<NativeCall>();
  // A NUL inside either text ends it there for the native side.
  call->pattern = std::string(pattern.substr(0, pattern.find('\0')));
  call->path = std::string(path.substr(0, path.find('\0')));
  call->top = std::string(top.substr(0, top.find('\0')));
  const std::string base = matchPathBase(path);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    base::Error e = base::Error::FromErrno(errno, "pipe");
    return base::Fail(base::Error::Wrapped("failed to create pipe: " + e.Message(), e));
  }
  Fd read_end(p[0]);
  // A search with many matches writes tens of megabytes: a larger pipe
  // lets the writer run ahead instead of waking this reader every 64 KiB.
  // Best effort; the default pipe works as well, only slower.
  (void)::fcntl(p[0], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  int write_fd = ::fcntl(p[1], F_DUPFD_CLOEXEC, 0);
  int dup_errno = errno;
  ::close(p[1]);
  if (write_fd < 0) {
    base::Error e = base::Error::FromErrno(dup_errno, "dup");
    return base::Fail(base::Error::Wrapped("failed to dup write fd: " + e.Message(), e));
  }

  std::string name(entry_name);
  std::thread([call, entry, name, write_fd] {
    char* text = nullptr;
    int status =
        entry(call->pattern.c_str(), call->path.c_str(), call->top.c_str(), write_fd, &text);
    std::optional<base::Error> err;
    if (status != 0) {
      err = ggrepStatusError(name, status, text);
    } else {
      ggrep_wrapper_string_free(text);
    }
    (void)call->done.TrySend(std::move(err));
  }).detach();

  std::optional<base::Error> callback_err, read_err;
  bool truncated = false;
  std::string buf(kInitialBuffer, '\0');
  size_t scan_from = 0;  // no newline in buf before this offset
  std::string last_path;
  // One record, refilled for every match: the callback gets it by const
  // reference for the length of the call, and its strings keep their room.
  RipgrepMatch m;
  m.type = "match";

  auto handle_line = [&](std::string_view line) -> bool {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return true;
    if (line.starts_with(kMarker)) {
      truncated = true;
      return true;
    }
    if (line.starts_with(kLeftOutMarker)) {
      line.remove_prefix(kLeftOutMarker.size());
      auto n = Atoi(line.substr(0, line.find('\t')));
      if (!n || *n <= 0) return true;
      RipgrepMatch summary;
      summary.type = "summary";
      summary.stats.tracked_left_out = static_cast<uint64_t>(*n);
      if (auto r = callback(summary); !r) {
        callback_err = r.error();
        return false;
      }
      return true;
    }
    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) return true;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) return true;
    auto number = Atoi(line.substr(t1 + 1, t2 - t1 - 1));
    if (!number) return true;
    // Records of one file come together; their display path is worked out once.
    std::string_view raw_path = line.substr(0, t1);
    if (raw_path != last_path) {
      last_path.assign(raw_path);
      m.data.path.text = relativeMatchPath(base, raw_path);
    }
    m.data.lines.text.assign(line.substr(t2 + 1));
    m.data.line_number = *number;
    if (auto r = callback(m); !r) {
      callback_err = r.error();
      return false;
    }
    return true;
  };

  // buf holds [0, len): the bytes read and not yet handled.
  size_t len = 0;
  bool reading = true;
  while (reading) {
    if (buf.size() < len + kReadChunk) buf.resize(len + kReadChunk);
    ssize_t n = ::read(read_end.Get(), buf.data() + len, kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      if (n < 0) {
        base::Error cause = base::Error::FromErrno(e, "read");
        read_err = base::Error::Wrapped("failed reading ggrep output: " + cause.Message(), cause);
      } else if (len > 0) {
        handle_line(std::string_view(buf.data(), len));  // a last line without a newline
      }
      break;
    }
    len += static_cast<size_t>(n);
    const std::string_view held(buf.data(), len);
    size_t start = 0;
    for (;;) {
      size_t nl = held.find('\n', std::max(scan_from, start));
      if (nl == std::string_view::npos) break;
      if (!handle_line(held.substr(start, nl - start))) {
        read_end.Close();
        reading = false;
        break;
      }
      start = nl + 1;
    }
    if (!reading) break;
    std::memmove(buf.data(), buf.data() + start, len - start);
    len -= start;
    scan_from = len;
    if (len >= kMaxLine) {
      base::Error cause("bufio.Scanner: token too long");
      read_err = base::Error::Wrapped("failed reading ggrep output: " + cause.Message(), cause);
      // The native side would otherwise block on a pipe nobody reads; with
      // the read end gone it stops at its next write.
      read_end.Close();
      break;
    }
  }

  auto done = call->done.ReceiveFor(wait_limit);
  if (!done) {
    read_end.Close();
    return base::Fail("ggrep search timed out after 5 minutes");
  }
  if (callback_err) return base::Fail(*callback_err);
  if (*done) return base::Fail(**done);
  if (read_err) return base::Fail(*read_err);
  if (truncated) return base::Fail(kErrTruncated);
  return base::Ok();
}

base::Result<void> SearchStream(std::string_view pattern, std::string_view path,
                                const MatchCallback& callback, std::string_view top) {
  return searchWith(ggrep_wrapper_search_fd, "ggrep_wrapper_search_fd", pattern, path, top,
                    callback);
}

base::Result<void> SearchStreamFixed(std::string_view pattern, std::string_view path,
                                     const MatchCallback& callback, std::string_view top) {
  return searchWith(ggrep_wrapper_search_fixed_fd, "ggrep_wrapper_search_fixed_fd", pattern, path,
                    top, callback);
}

}  // namespace vorlan::ggrep
