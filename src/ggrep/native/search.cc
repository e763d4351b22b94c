// The body of the native search: settings, the per-worker visitor and match
// sink, the writer thread and the C entry points.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/file_io.h"
#include "base/utf8.h"
#include "ggrep/native/ggrep_wrapper.h"
#include "ggrep/native/searcher.h"
#include "ignorer/ignorer.h"

namespace vorlan::ggrep::native {
namespace {

constexpr size_t kQueueChunks = 64;
constexpr size_t kWriteBuffer = 8 * 1024;
constexpr uint64_t kDefaultMaxMatches = 1000;
constexpr uint64_t kDefaultMaxDepth = 20;

// An optional "+" and decimal digits only, within u64; anything else gives
// the default.
uint64_t EnvSetting(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  std::string_view s(v);
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return fallback;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return fallback;
    n = n * 10 + d;
  }
  return n;
}

// The descriptor behind an 8 KiB buffer; closes it when dropped, after a
// last flush that may fail unseen.
class FdOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) { buf_.reserve(kWriteBuffer); }
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;
  ~FdOutput() {
    if (fd_ < 0) return;
    (void)Flush();
    ::close(fd_);
  }

  // 0 or an errno value.
  int Write(std::string_view chunk) {
    if (buf_.size() + chunk.size() <= kWriteBuffer) {
      buf_.append(chunk);
      return 0;
    }
    if (int e = Flush()) return e;
    if (chunk.size() >= kWriteBuffer) return WriteAll(chunk);
    buf_.append(chunk);
    return 0;
  }

  int Flush() {
    if (buf_.empty()) return 0;
    int e = WriteAll(buf_);
    buf_.clear();
    return e;
  }

 private:
  int WriteAll(std::string_view data) {
    auto w = base::WriteAll(fd_, data);
    return w ? 0 : w.error().Errno();
  }

  int fd_;
  std::string buf_;
};

struct Shared {
  std::shared_ptr<const LineMatcher> matcher;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> counter{0};
  uint64_t limit = kDefaultMaxMatches;
  base::Channel<std::string> queue{kQueueChunks};
  // Written chunks, emptied, back for the workers to fill again: a search
  // with many matches would otherwise allocate every chunk on one thread
  // and free it on another, and the two meet on the allocator's locks.
  base::Channel<std::string> spare{kQueueChunks};
  base::Context ctx = base::Context::Background();
};

void AppendUTF8(std::string& out, std::string_view s) {
  if (base::ValidUTF8(s)) {
    out.append(s);
  } else {
    out.append(base::SanitizeUTF8(s));
  }
}

// A name holding a newline or a tab could forge output records: such a file
// is never searched, nor anything in such a folder.
bool Forging(std::string_view s) { return s.find_first_of("\n\t") != std::string_view::npos; }

// Records of many files share a chunk: one sent per file would wake the
// writer for every file that matches. What is left goes when the walk is
// done with this worker (the visitor's end), before the queue closes.
class SearchVisitor : public ignorer::Visitor {
 public:
  explicit SearchVisitor(Shared& s) : s_(s) { out_.reserve(FileSearcher::kBlock); }
  ~SearchVisitor() override {
    if (!out_.empty()) (void)Send();
  }
  SearchVisitor(const SearchVisitor&) = delete;
  SearchVisitor& operator=(const SearchVisitor&) = delete;

  ignorer::Next Visit(const ignorer::Entry& e) override {
    if (s_.stop.load(std::memory_order_relaxed)) return ignorer::Next::kStop;
    if (Forging(e.name)) return ignorer::Next::kSkip;
    if (e.kind != ignorer::Kind::kFile) return ignorer::Next::kContinue;
    return Search(e.dirfd, e.name.data(), e.path) ? ignorer::Next::kContinue : ignorer::Next::kStop;
  }

  // dirfd holds name (AT_FDCWD for a file root, where name is the path).
  // False ends the walk.
  bool Search(int dirfd, const char* name, std::string_view path) {
    if (s_.stop.load(std::memory_order_relaxed)) return false;
    int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return true;
    path_.clear();
    AppendUTF8(path_, path);
    // This file's records begin here, until a chunk holding some of them goes.
    size_t file_start = out_.size();
    bool send_failed = false;
    auto sink = [&](uint64_t line_no, std::string_view line) {
      if (s_.stop.load(std::memory_order_relaxed)) return false;
      uint64_t n = s_.counter.fetch_add(1) + 1;
      if (n > s_.limit) {
        s_.stop.store(true);
        return false;
      }
      out_.append(path_);
      out_.push_back('\t');
      char digits[24];
      out_.append(digits, std::to_chars(digits, digits + sizeof digits, line_no).ptr);
      out_.push_back('\t');
      AppendUTF8(out_, line);
      out_.push_back('\n');
      if (out_.size() >= FileSearcher::kBlock) {
        if (!Send()) {
          send_failed = true;
          return false;
        }
        file_start = 0;
      }
      return true;
    };
    auto r = searcher_.Search(fd, *s_.matcher, sink);
    ::close(fd);
    if (send_failed) return false;
    if (!r) out_.resize(file_start);  // unreadable: what it buffered is dropped
    return true;
  }

 private:
  bool Send() {
    std::string chunk;
    chunk.swap(out_);
    if (auto reused = s_.spare.TryReceive()) out_.swap(*reused);
    out_.reserve(FileSearcher::kBlock);
    if (!s_.queue.Send(s_.ctx, std::move(chunk))) {
      s_.stop.store(true);
      return false;
    }
    return true;
  }

  Shared& s_;
  FileSearcher searcher_;
  std::string path_;
  std::string out_;
};

struct WriterResult {
  bool panicked = false;
  int err = 0;  // errno of a failed write or flush
};

void RunWriter(Shared& s, FdOutput& out, WriterResult& result) {
  try {
    for (;;) {
      auto chunk = s.queue.Receive(s.ctx);
      if (!chunk) break;  // closed and drained
      if (int e = out.Write(*chunk)) {
        s.stop.store(true);
        s.queue.Close();
        result.err = e;
        return;
      }
      chunk->clear();
      (void)s.spare.TrySend(std::move(*chunk));
    }
    result.err = out.Flush();
  } catch (...) {
    s.stop.store(true);
    s.queue.Close();
    result.panicked = true;
  }
}

struct Outcome {
  int status = 0;
  std::string message;
};

Outcome SearchToFd(const char* pattern, const char* path, const char* top, int fd, bool literal) {
  if (pattern == nullptr || path == nullptr) {
    if (fd >= 0) ::close(fd);
    return {1, "pattern or path was null"};
  }
  std::string_view pat(pattern), root(path);
  if (!base::ValidUTF8(pat)) {
    if (fd >= 0) ::close(fd);
    return {2, "pattern was not valid UTF-8"};
  }
  if (!base::ValidUTF8(root)) {
    if (fd >= 0) ::close(fd);
    return {3, "path was not valid UTF-8"};
  }
  if (fd == -1) throw std::logic_error("assertion failed: fd != -1");

  FdOutput out(fd);
  auto matcher = LineMatcher::Build(pat, literal);
  if (!matcher) return {4, matcher.error().Message()};

  Shared s;
  s.matcher = std::move(*matcher);
  s.limit = EnvSetting("GGREP_MAX_MATCHES", kDefaultMaxMatches);
  const uint64_t max_depth = EnvSetting("GGREP_MAX_DEPTH", kDefaultMaxDepth);

  WriterResult wr;
  std::thread writer([&] { RunWriter(s, out, wr); });
  // On every way out the queue closes before the writer is joined.
  struct Join {
    Shared& s;
    std::thread& t;
    ~Join() {
      s.queue.Close();
      if (t.joinable()) t.join();
    }
  } join{s, writer};

  // The file tools' one walk, with what a search leaves out besides:
  // hidden names, links, and everything deeper than max_depth (the root
  // is level 0; a file root is searched as given).
  const std::string root_path(root);
  size_t tracked_left_out = 0;
  struct stat st;
  if (!Forging(root_path) && ::stat(root_path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      SearchVisitor(s).Search(AT_FDCWD, root_path.c_str(), root_path);
    } else if (S_ISDIR(st.st_mode) && max_depth > 0) {
      ignorer::WalkOptions walk;
      walk.root = root_path;
      if (top != nullptr) walk.top = top;
      walk.skip_hidden = true;
      walk.max_depth = static_cast<int>(std::min<uint64_t>(max_depth, 1u << 20));
      walk.stop = &s.stop;
      auto walked = ignorer::Walk(walk, [&] { return std::make_unique<SearchVisitor>(s); });
      if (walked) tracked_left_out = walked->tracked_left_out;
    }
  }

  const uint64_t final_count = s.counter.load();
  if (final_count > s.limit) {
    std::string record =
        "__GGREP_TRUNCATED__\t" + std::to_string(final_count) + "\tmatch_limit_reached\n";
    (void)s.queue.Send(s.ctx, std::move(record));
  }
  // Said only when it happened: a walk cut short by the limit may have
  // counted only some.
  if (tracked_left_out > 0) {
    (void)s.queue.Send(s.ctx, "__GGREP_TRACKED_LEFT_OUT__\t" + std::to_string(tracked_left_out) +
                                  "\tproduct_rules\n");
  }
  s.queue.Close();
  writer.join();

  if (wr.panicked) return {4, "writer thread panicked"};
  if (wr.err == EPIPE || wr.err == 0) return {0, {}};
  return {4, base::Error::FromErrno(wr.err, "write").Message()};
}

void StoreError(char** slot, const std::string& message) {
  if (slot == nullptr) return;
  *slot = nullptr;
  if (message.empty()) return;
  char* text = static_cast<char*>(std::malloc(message.size() + 1));
  if (text == nullptr) return;
  for (size_t i = 0; i < message.size(); i++) text[i] = message[i] == '\0' ? ' ' : message[i];
  text[message.size()] = '\0';
  *slot = text;
}

int Entry(const char* entry_name, const char* pattern, const char* path, const char* top, int fd,
          char** error_text, bool literal) {
  if (error_text != nullptr) *error_text = nullptr;
  std::string fault;
  try {
    Outcome o = SearchToFd(pattern, path, top, fd, literal);
    if (o.status != 0) StoreError(error_text, o.message);
    return o.status;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown panic payload";
  }
  if (fault.empty()) fault = "unknown panic payload";
  StoreError(error_text, std::string(entry_name) + " panicked: " + fault);
  return 5;
}

}  // namespace
}  // namespace vorlan::ggrep::native

extern "C" int ggrep_wrapper_search_fd(const char* pattern, const char* path, const char* top,
                                       int fd, char** error_text) {
  return vorlan::ggrep::native::Entry("ggrep_wrapper_search_fd", pattern, path, top, fd,
                                      error_text, false);
}

extern "C" int ggrep_wrapper_search_fixed_fd(const char* pattern, const char* path,
                                             const char* top, int fd, char** error_text) {
  return vorlan::ggrep::native::Entry("ggrep_wrapper_search_fixed_fd", pattern, path, top, fd,
                                      error_text, true);
}

extern "C" void ggrep_wrapper_string_free(char* text) { std::free(text); }
