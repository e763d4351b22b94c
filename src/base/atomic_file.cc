#include "base/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/file_io.h"
#include "base/gostr.h"

namespace vorlan::base {
namespace {

// The path a write should replace: a symlink's final target, so the link
// itself survives.
std::string ReplaceTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// The writer's pid a temporary file's name carries (".tmp-<pid>-" or
// ".tmp-<pid>" at its end), 0 for none; legacy is set for a name of the
// form ".tmp-" and 16 hex digits, which carried no pid.
long TempFilePid(std::string_view name, bool& legacy) {
  legacy = name.size() == 21 && name.starts_with(".tmp-") &&
           name.substr(5).find_first_not_of("0123456789abcdef") == std::string_view::npos;
  const size_t at = name.rfind(".tmp-");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = name.substr(at + 5);
  const size_t dash = rest.find('-');
  const std::string_view digits = rest.substr(0, dash);
  long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 1 || pid > (1L << 22)) return 0;
  return pid;
}

}  // namespace

std::string TempFileTag() { return fmt::format(".tmp-{}-", ::getpid()); }

std::vector<std::string> RemoveStaleTempFiles(const std::string& dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    bool legacy = false;
    const long pid = TempFilePid(name, legacy);
    if (pid == 0 && !legacy) continue;
    // A writer that is still there (this process, or another) may be about
    // to rename its file into place.
    if (pid != 0 && (pid == static_cast<long>(::getpid()) || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
      continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(entry.path().c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, uint32_t perm) {
  const std::string target = ReplaceTarget(path);
  std::string tmpl = PathJoin({PathDir(target), "." + PathBase(target) + TempFileTag() + "XXXXXX"});
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", tmpl));

  auto fail = [&](Error err) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::move(err));
  };

  mode_t mode = static_cast<mode_t>(perm & 07777);
  if (struct stat st; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (::fchmod(fd, mode) != 0) return fail(Error::FromErrno(errno, "chmod", tmpl));
  if (auto w = WriteAll(fd, data, tmpl); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(Error::FromErrno(errno, "sync", tmpl));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(Error::FromErrno(errno, "close", tmpl));
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    return fail(Error::FromErrno(errno, "rename", target));
  }
  // The rename is durable only once the folder is; a failure here leaves the
  // new content in place, so it is not reported.
  if (int dfd = ::open(PathDir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace vorlan::base
