/*
 * Appends time-stamped lines through one process-wide descriptor that is opened lazily. Writing
 * and resetting take the same mutex, so the descriptor can't be closed while a line is going out.
 */
#include "mcp/mcplog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "agentfs/agentfs.h"
#include "base/file_io.h"

namespace vorlan::mcp {
namespace {

std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}
int logFd = -1;  // guarded by logMu()

}  // namespace

void mcpLogLine(const std::string& message) {
  std::lock_guard lock(logMu());
  if (logFd < 0) {
    std::string home = agentfs::VorlanHome();
    if (home.empty()) return;
    ::mkdir(home.c_str(), 0700);
    std::string path = home + "/mcp.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    logFd = fd;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The prefix is 20 characters plus the terminating NUL, so it fits.
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  // Joined before writing, so a single WriteAll call carries the entire line.
  std::string line = prefix + message + "\n";
  (void)base::WriteAll(logFd, line);
}

void ResetMCPLogForTesting() {
  std::lock_guard lock(logMu());
  if (logFd >= 0) ::close(logFd);
  logFd = -1;
}

}  // namespace vorlan::mcp
