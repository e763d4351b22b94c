#include "swarmlog/swarmlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/file_io.h"
#include "base/gostr.h"
#include "base/private_dir.h"

namespace vorlan::swarmlog {
namespace {

struct Log {
  std::mutex mu;  // serialises writes
  int fd = -1;    // -1: off
  std::string path;
  // /tmp/vorlan-<uid>/vor2-swarm-tui-<id>, made 0700 once the file is open, for screen
  // snapshots of a swarm; empty when it could not be made. Nothing writes
  // into it.
  std::string snapshotDir;
};

// Opens path for appending, refusing a link, anything but a regular file,
// another user's file and one open to group or others.
int openPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "vor2-swarm-tui-<id>" in the user's private folder under /tmp: a fixed name
// straight in /tmp could be made first by another user.
std::string makeSnapshotDir(const std::string& logID) {
  auto parent = base::UserPrivateFolder("/tmp");
  if (!parent) return "";
  std::string dir = *parent + "/vor2-swarm-tui-" + logID;
  return base::MakePrivateDir(dir) ? dir : "";
}

std::string now() { return base::FormatRFC3339Nano(std::chrono::system_clock::now(), false); }

Log& theLog() {
  static Log* log = [] {
    auto* l = new Log;  // never destroyed: lines may come during exit
    const char* raw = std::getenv("VOR2_SWARM_DEBUG");
    if (raw == nullptr || !SwitchValueEnables(raw)) return l;
    const char* sid = std::getenv("VORLAN_SESSION_ID");
    std::string id = sid != nullptr ? base::TrimSpace(sid) : "";
    if (id.empty()) id = std::to_string(::getpid());
    const std::string logID = SanitizeLogID(id);
    l->path = "/tmp/vor2-swarm-debug-" + logID + ".log";
    l->fd = openPrivate(l->path);
    if (l->fd < 0) {
      l->path.clear();
      return l;
    }
    (void)base::WriteAll(l->fd,
                         fmt::format("{} [swarm.debug] enabled path={} pid={}\n", now(), l->path, ::getpid()));
    l->snapshotDir = makeSnapshotDir(logID);
    return l;
  }();
  return *log;
}

}  // namespace

bool SwitchValueEnables(std::string_view value) {
  std::string v = base::TrimSpace(value);
  if (v.empty()) return false;
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == on) return true;
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == off) return false;
  }
  std::string lower = base::ToLowerASCII(v);
  return lower == "1" || lower == "yes" || lower == "on";
}

std::string SanitizeLogID(std::string_view id) {
  if (id.empty()) return "unknown";
  std::string out;
  for (size_t i = 0; i < id.size();) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '-';
    // One "-" per code point: skip the continuation bytes of a valid
    // sequence; an invalid byte counts as one code point, as U+FFFD does.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    size_t j = 1;
    while (j < len && i + j < id.size() && (static_cast<unsigned char>(id[i + j]) & 0xc0) == 0x80) ++j;
    i += j == len ? len : 1;
  }
  return out;
}

void swarmDebugInit() { (void)theLog(); }

bool Enabled() { return theLog().fd >= 0; }

std::string Path() { return theLog().path; }

std::string SnapshotDir() { return theLog().snapshotDir; }

void Write(std::string_view category, int depth, std::string_view message) {
  Log& log = theLog();
  if (log.fd < 0) return;
  std::string line = fmt::format("{} [{}] {}{}\n", now(), category,
                                 std::string(static_cast<size_t>(depth < 0 ? 0 : depth) * 2, ' '), message);
  std::lock_guard lock(log.mu);
  (void)base::WriteAll(log.fd, line);
}

}  // namespace vorlan::swarmlog
