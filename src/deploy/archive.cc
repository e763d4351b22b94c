// The site archive: a depth-first walk through directory descriptors (each
// entry opened relative to the folder it was listed in, links never
// followed), each regular file Deflate-compressed with zlib into a zip
// written through a large buffer to the temporary file's descriptor.
//
// Files up to kInMemoryMax are compressed whole into memory: once the walk
// has passed kParallelFrom bytes, on a few worker threads, several files
// ahead of the writer, which still writes them in walk order, so the
// archive's bytes do not depend on the threads. The files in flight are
// bounded (kWindowFiles, kWindowBytes). A larger file is streamed by the
// writer itself after the files before it, its local header's CRC and
// compressed size patched in place afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/gostr.h"
#include "base/temp_dir.h"
#include "base/utf8.h"
#include "deploy/archive_internal.h"
#include "deploy/deploy.h"

namespace vorlan::deploy {

namespace {

constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kOutBuffer = 1 << 20;
constexpr int64_t kInMemoryMax = 1 << 20;
constexpr int64_t kParallelFrom = 4 << 20;
constexpr size_t kWindowFiles = 32;
constexpr int64_t kWindowBytes = 8 << 20;
constexpr int kMaxWorkers = 4;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;

struct FdCloser {
  int fd = -1;
  explicit FdCloser(int f = -1) : fd(f) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool isPrivateEntry(const std::string& name, bool isDir) {
  if (name == ".git") return true;
  return !isDir && name.starts_with(".env");
}

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v & kMax32));
  put32(out, static_cast<uint32_t>(v >> 32));
}

// The MS-DOS date and time of the local time t, clamped to the years the
// fields can hold (1980 to 2107).
std::pair<uint16_t, uint16_t> dosDateTime(time_t t) {
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return {(1 << 5) | 1, 0};
  if (tm.tm_year > 207) return {static_cast<uint16_t>((127 << 9) | (12 << 5) | 31), (23 << 11) | (59 << 5) | 29};
  const auto date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  const auto time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return {date, time};
}

// One archived file as the central directory names it.
struct Entry {
  std::string name;
  uint32_t mode = 0;  // permission bits
  time_t mtime = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint64_t offset = 0;  // of the local header
};

// The extended timestamp field (modification time, UTC), when it fits.
void putTimestamp(std::string& extra, time_t mtime) {
  if (mtime < INT32_MIN || mtime > INT32_MAX) return;
  put16(extra, 0x5455);
  put16(extra, 5);
  extra.push_back(1);
  put32(extra, static_cast<uint32_t>(static_cast<int32_t>(mtime)));
}

uint16_t nameFlags(const std::string& name) {
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return !ascii && base::ValidUTF8(name) ? 0x0800 : 0;  // the name is UTF-8
}

// The local header; zip64 carries both sizes in its extra field (then
// 20 bytes before that field's end hold the compressed size).
std::string localHeader(const Entry& e, bool zip64) {
  std::string extra;
  putTimestamp(extra, e.mtime);
  if (zip64) {
    put16(extra, 0x0001);
    put16(extra, 16);
    put64(extra, e.size);
    put64(extra, e.compressed);
  }
  const auto [date, time] = dosDateTime(e.mtime);
  std::string h;
  h.reserve(30 + e.name.size() + extra.size());
  put32(h, 0x04034b50);
  put16(h, zip64 ? 45 : 20);
  put16(h, nameFlags(e.name));
  put16(h, 8);  // Deflate
  put16(h, time);
  put16(h, date);
  put32(h, e.crc);
  put32(h, zip64 ? kMax32 : static_cast<uint32_t>(e.compressed));
  put32(h, zip64 ? kMax32 : static_cast<uint32_t>(e.size));
  put16(h, static_cast<uint32_t>(e.name.size()));
  put16(h, static_cast<uint32_t>(extra.size()));
  h += e.name;
  h += extra;
  return h;
}

std::string centralHeader(const Entry& e) {
  std::string zip64;
  if (e.size >= kMax32) put64(zip64, e.size);
  if (e.compressed >= kMax32) put64(zip64, e.compressed);
  if (e.offset >= kMax32) put64(zip64, e.offset);
  std::string extra;
  putTimestamp(extra, e.mtime);
  if (!zip64.empty()) {
    put16(extra, 0x0001);
    put16(extra, static_cast<uint32_t>(zip64.size()));
    extra += zip64;
  }
  const uint16_t version = zip64.empty() ? 20 : 45;
  const auto [date, time] = dosDateTime(e.mtime);
  std::string h;
  h.reserve(46 + e.name.size() + extra.size());
  put32(h, 0x02014b50);
  put16(h, (3 << 8) | version);  // made on Unix
  put16(h, version);
  put16(h, nameFlags(e.name));
  put16(h, 8);
  put16(h, time);
  put16(h, date);
  put32(h, e.crc);
  put32(h, static_cast<uint32_t>(std::min<uint64_t>(e.compressed, kMax32)));
  put32(h, static_cast<uint32_t>(std::min<uint64_t>(e.size, kMax32)));
  put16(h, static_cast<uint32_t>(e.name.size()));
  put16(h, static_cast<uint32_t>(extra.size()));
  put16(h, 0);  // comment
  put16(h, 0);  // disk
  put16(h, 0);  // internal attributes
  put32(h, (static_cast<uint32_t>(S_IFREG) | e.mode) << 16);
  put32(h, static_cast<uint32_t>(std::min<uint64_t>(e.offset, kMax32)));
  h += e.name;
  h += extra;
  return h;
}

// The archive file: appends through one large buffer, and patches bytes
// already written.
class OutFile {
 public:
  OutFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) { buf_.reserve(kOutBuffer); }

  uint64_t Offset() const { return offset_; }

  base::Result<void> Append(std::string_view data) {
    offset_ += data.size();
    if (buf_.size() + data.size() > kOutBuffer) {
      if (auto r = Flush(); !r) return r;
      if (data.size() >= kOutBuffer) return WriteAll(data);
    }
    buf_.append(data);
    return base::Ok();
  }

  base::Result<void> Flush() {
    auto r = WriteAll(buf_);
    buf_.clear();
    return r;
  }

  base::Result<void> Patch(uint64_t at, std::string_view data) {
    if (auto r = Flush(); !r) return r;
    for (size_t done = 0; done < data.size();) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Fail(base::Error::FromErrno(n < 0 ? errno : EIO, "write", path_));
      done += static_cast<size_t>(n);
    }
    return base::Ok();
  }

 private:
  base::Result<void> WriteAll(std::string_view data) { return base::WriteAll(fd_, data, path_); }

  int fd_;
  std::string path_;
  std::string buf_;
  uint64_t offset_ = 0;
};

// A raw Deflate stream at zlib's default level, as zip's.
class Deflater {
 public:
  Deflater() { ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }
  void Reset() { deflateReset(&z_); }

  // Compresses in (the last piece when finish), appending to out.
  void Add(std::string_view in, bool finish, std::string& out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      const size_t room = deflateBound(&z_, z_.avail_in) + 1024;
      const size_t had = out.size();
      out.resize(had + room);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + had);
      z_.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&z_, flush);
      out.resize(had + room - z_.avail_out);
      if (rc == Z_STREAM_ERROR) std::abort();  // a broken stream state, never bad input
      if (finish ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return;
    }
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Reads the whole of an open file of size bytes in chunks, handing each to
// fn(chunk, last). A file that ends early fails; one that grew is read to
// its listed size, which its header carries.
template <typename Fn>
base::Result<void> readFile(int fd, int64_t size, std::string& chunk, const std::string& display, Fn&& fn) {
  int64_t left = size;
  if (left == 0) {
    fn(std::string_view(), true);
    return base::Ok();
  }
  chunk.resize(kReadChunk);
  while (left > 0) {
    ssize_t n = ::read(fd, chunk.data(), static_cast<size_t>(std::min<int64_t>(left, kReadChunk)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read", display));
    }
    if (n == 0) return base::Fail("{}: file changed while it was archived", display);
    left -= n;
    fn(std::string_view(chunk.data(), static_cast<size_t>(n)), left == 0);
  }
  return base::Ok();
}

// Reads the whole of an open file of size bytes into whole, with the same
// rules as readFile.
base::Result<void> readWhole(int fd, int64_t size, std::string& whole, const std::string& display) {
  whole.resize(static_cast<size_t>(size));
  for (int64_t done = 0; done < size;) {
    ssize_t n = ::read(fd, whole.data() + done, static_cast<size_t>(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read", display));
    }
    if (n == 0) return base::Fail("{}: file changed while it was archived", display);
    done += n;
  }
  return base::Ok();
}

// One file compressed whole into memory, by a worker or the writer.
struct Job {
  FdCloser file;
  Entry entry;
  std::string display;
  std::string data;  // the compressed bytes
  std::optional<base::Error> err;
  bool done = false;  // under the pool's mutex once workers run
};

void compressJob(Job& job, Deflater& z, std::string& whole) {
  if (!z.ok()) {
    job.err = base::Error("deflate: out of memory");
    return;
  }
  // Small enough to read whole, then compress in one step.
  const auto size = static_cast<int64_t>(job.entry.size);
  auto r = readWhole(job.file.fd, size, whole, job.display);
  ::close(job.file.fd);
  job.file.fd = -1;
  if (!r) {
    job.err = r.error();
    return;
  }
  job.entry.crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(whole.data()), static_cast<uInt>(size));
  z.Reset();
  z.Add(std::string_view(whole.data(), static_cast<size_t>(size)), true, job.data);
  job.entry.compressed = job.data.size();
}

// The workers that compress jobs ahead of the writer.
class Pool {
 public:
  explicit Pool(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Submit(const std::shared_ptr<Job>& job) {
    {
      std::lock_guard lock(mu_);
      todo_.push_back(job);
    }
    cv_.notify_one();
  }

  void WaitDone(const Job& job) {
    std::unique_lock lock(mu_);
    doneCv_.wait(lock, [&] { return job.done; });
  }

  bool IsDone(const Job& job) {
    std::lock_guard lock(mu_);
    return job.done;
  }

 private:
  void Work() {
    Deflater z;
    std::string chunk;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !todo_.empty(); });
        if (stop_) return;
        job = std::move(todo_.front());
        todo_.pop_front();
      }
      compressJob(*job, z, chunk);
      {
        std::lock_guard lock(mu_);
        job->done = true;
      }
      doneCv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;      // work or the stop
  std::condition_variable doneCv_;  // a job finished
  std::deque<std::shared_ptr<Job>> todo_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

class SiteWriter {
 public:
  SiteWriter(OutFile& out, std::string root, int workers) : out_(out), root_(std::move(root)), workers_(workers) {}

  // Walks the folder open at dirfd (taken over), whose entries are named
  // prefix + name in the archive.
  base::Result<void> Walk(int dirfd, const std::string& prefix) {
    DIR* dir = ::fdopendir(dirfd);
    if (dir == nullptr) {
      int err = errno;
      ::close(dirfd);
      return base::Fail(base::Error::FromErrno(err, "open", displayPath(prefix)));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, ::closedir);
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* d = ::readdir(dir)) {
      std::string name = d->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
      errno = 0;
    }
    if (errno != 0) return base::Fail(base::Error::FromErrno(errno, "readdirent", displayPath(prefix)));
    std::sort(names.begin(), names.end());
    const int fd = ::dirfd(dir);
    for (const std::string& name : names) {
      const std::string rel = prefix + name;
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail(base::Error::FromErrno(errno, "lstat", displayPath(rel)));
      }
      const bool isDir = S_ISDIR(st.st_mode);
      if (isPrivateEntry(name, isDir)) {
        ++skipped_;
        continue;
      }
      if (isDir) {
        int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return base::Fail(base::Error::FromErrno(errno, "open", displayPath(rel)));
        if (auto r = Walk(sub, rel + "/"); !r) return r;
        continue;
      }
      // Links, FIFOs, sockets and devices are no site content.
      if (!S_ISREG(st.st_mode)) continue;
      if (rel.empty() || rel.starts_with("../")) {
        return base::Fail("invalid file path {}", base::GoQuote(rel));
      }
      if (auto r = addFile(fd, name, rel); !r) return r;
    }
    return base::Ok();
  }

  // Writes what is still in flight and the central directory.
  base::Result<void> Finish() {
    if (auto r = drain(0); !r) return r;
    const uint64_t start = out_.Offset();
    for (const Entry& e : entries_) {
      if (auto r = out_.Append(centralHeader(e)); !r) return r;
    }
    const uint64_t size = out_.Offset() - start;
    const uint64_t count = entries_.size();
    std::string end;
    if (count >= 0xFFFF || start >= kMax32 || size >= kMax32) {
      const uint64_t at = out_.Offset();
      put32(end, 0x06064b50);
      put64(end, 44);
      put16(end, (3 << 8) | 45);
      put16(end, 45);
      put32(end, 0);
      put32(end, 0);
      put64(end, count);
      put64(end, count);
      put64(end, size);
      put64(end, start);
      put32(end, 0x07064b50);
      put32(end, 0);
      put64(end, at);
      put32(end, 1);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFF)));
    put16(end, static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFF)));
    put32(end, static_cast<uint32_t>(std::min<uint64_t>(size, kMax32)));
    put32(end, static_cast<uint32_t>(std::min<uint64_t>(start, kMax32)));
    put16(end, 0);
    if (auto r = out_.Append(end); !r) return r;
    return out_.Flush();
  }

  int files() const { return static_cast<int>(entries_.size()) + static_cast<int>(window_.size()); }
  int skipped() const { return skipped_; }

 private:
  std::string displayPath(const std::string& rel) const {
    return rel.empty() ? root_ : root_ + "/" + (rel.ends_with("/") ? rel.substr(0, rel.size() - 1) : rel);
  }

  base::Result<void> addFile(int dirfd, const std::string& name, const std::string& rel) {
    // O_NONBLOCK: an entry swapped for a FIFO since the listing must not
    // block the open; the descriptor's own stat decides.
    FdCloser file(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", displayPath(rel)));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", displayPath(rel)));
    if (!S_ISREG(st.st_mode)) return base::Ok();
    ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);

    Entry e;
    e.name = rel;
    e.mode = st.st_mode & 07777;
    e.mtime = st.st_mtim.tv_sec;
    e.size = static_cast<uint64_t>(st.st_size);
    if (st.st_size > kInMemoryMax) {
      if (auto r = drain(0); !r) return r;
      return streamFile(file.fd, std::move(e), displayPath(rel));
    }
    auto job = std::make_shared<Job>();
    std::swap(job->file.fd, file.fd);
    job->entry = std::move(e);
    job->display = displayPath(rel);
    seen_ += st.st_size;
    if (!pool_ && workers_ > 0 && seen_ > kParallelFrom) pool_.emplace(workers_);
    if (pool_) {
      pool_->Submit(job);
    } else {
      compressJob(*job, deflater_, chunk_);
      job->done = true;
    }
    window_.push_back(job);
    windowBytes_ += st.st_size;
    // Write what is ready at the front; wait for the front while the window is full.
    while (!window_.empty() &&
           (window_.size() > kWindowFiles || windowBytes_ > kWindowBytes || ready(*window_.front()))) {
      if (auto r = writeFront(); !r) return r;
    }
    return base::Ok();
  }

  bool ready(const Job& job) { return pool_ ? pool_->IsDone(job) : job.done; }

  // Writes the window's jobs in order until at most keep remain.
  base::Result<void> drain(size_t keep) {
    while (window_.size() > keep) {
      if (auto r = writeFront(); !r) return r;
    }
    return base::Ok();
  }

  base::Result<void> writeFront() {
    std::shared_ptr<Job> job = std::move(window_.front());
    window_.pop_front();
    if (pool_) pool_->WaitDone(*job);
    windowBytes_ -= static_cast<int64_t>(job->entry.size);
    if (job->err) return base::Fail(*job->err);
    job->entry.offset = out_.Offset();
    if (auto r = out_.Append(localHeader(job->entry, false)); !r) return r;
    if (auto r = out_.Append(job->data); !r) return r;
    entries_.push_back(std::move(job->entry));
    return base::Ok();
  }

  // A large file: the header first, with its CRC and compressed size
  // patched once the data is out.
  base::Result<void> streamFile(int fd, Entry e, const std::string& display) {
    if (!deflater_.ok()) return base::Fail("deflate: out of memory");
    deflater_.Reset();
    const bool zip64 = compressBound(static_cast<uLong>(e.size)) >= kMax32 || e.size >= kMax32;
    e.offset = out_.Offset();
    const std::string header = localHeader(e, zip64);
    if (auto r = out_.Append(header); !r) return r;
    uint32_t crc = crc32(0L, Z_NULL, 0);
    uint64_t compressed = 0;
    std::string packed;
    std::optional<base::Error> failed;
    auto read = readFile(fd, static_cast<int64_t>(e.size), chunk_, display, [&](std::string_view piece, bool last) {
      crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
      packed.clear();
      deflater_.Add(piece, last, packed);
      compressed += packed.size();
      if (!failed) {
        if (auto r = out_.Append(packed); !r) failed = r.error();
      }
    });
    if (!read) return read;
    if (failed) return base::Fail(*failed);
    if (!zip64 && compressed >= kMax32) return base::Fail("{}: too large to archive", display);
    e.crc = crc;
    e.compressed = compressed;
    std::string crcBytes;
    put32(crcBytes, crc);
    if (auto r = out_.Patch(e.offset + 14, crcBytes); !r) return r;
    std::string sizeBytes;
    if (zip64) {
      put64(sizeBytes, compressed);
      if (auto r = out_.Patch(e.offset + header.size() - 8, sizeBytes); !r) return r;
    } else {
      put32(sizeBytes, static_cast<uint32_t>(compressed));
      if (auto r = out_.Patch(e.offset + 18, sizeBytes); !r) return r;
    }
    entries_.push_back(std::move(e));
    return base::Ok();
  }

  OutFile& out_;
  const std::string root_;
  const int workers_;
  std::vector<Entry> entries_;  // written, in archive order
  std::deque<std::shared_ptr<Job>> window_;  // in flight, in archive order
  int64_t windowBytes_ = 0;
  int64_t seen_ = 0;  // bytes of the files put in memory so far
  int skipped_ = 0;
  Deflater deflater_;  // the writer's own
  std::string chunk_;
  std::optional<Pool> pool_;  // last member: its workers end before the jobs go
};

}  // namespace

int defaultArchiveWorkers() {
  const unsigned n = std::thread::hardware_concurrency();
  return n <= 1 ? 0 : static_cast<int>(std::min<unsigned>(n, kMaxWorkers));
}

base::Result<SiteArchive> archiveStaticSite(const std::string& folder, int workers) {
  std::string pattern = base::TempDirectory() + "/vor-deploy-XXXXXX.zip";
  int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) return base::Fail(base::Error("create temp archive", base::Error::FromErrno(errno, "open", pattern)));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const std::string path = pattern;
  bool closed = false;
  auto discard = [&] {
    if (!closed) ::close(fd);
    ::unlink(path.c_str());
  };

  OutFile out(fd, path);
  int files = 0;
  int skipped = 0;
  {
    SiteWriter writer(out, folder, workers);
    int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    base::Result<void> walked =
        root < 0 ? base::Fail(base::Error::FromErrno(errno, "open", folder)) : writer.Walk(root, "");
    if (!walked) {
      discard();
      return base::Fail(base::Error("archive site folder", walked.error()));
    }
    if (writer.files() == 0) {
      discard();
      return base::Fail("deploy folder is empty");
    }
    if (auto r = writer.Finish(); !r) {
      discard();
      return base::Fail(base::Error("finalize archive", r.error()));
    }
    files = writer.files();
    skipped = writer.skipped();
  }
  closed = true;
  if (::close(fd) != 0) {
    base::Error err = base::Error::FromErrno(errno, "close", path);
    discard();
    return base::Fail(base::Error("close temp archive", err));
  }
  return SiteArchive{path, files, skipped};
}

base::Result<SiteArchive> ArchiveStaticSite(const std::string& folder) {
  return archiveStaticSite(folder, defaultArchiveWorkers());
}

}  // namespace vorlan::deploy
