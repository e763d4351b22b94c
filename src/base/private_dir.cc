/*
 * Makes or accepts a folder that only the effective user can use. The mkdir comes first and the
 * checks follow on whatever is then at the path, so a new folder and an old one pass the same
 * tests.
 */
#include "base/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorlan::base {

Result<void> MakePrivateDir(const std::string& path, std::string_view what) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, "mkdir", path));
  }
  // Checked whether just made or found: another user's mkdir may have won.
  struct stat st {};
  // lstat looks at a link itself; stat would report on the folder it points to.
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat", path));
  auto refuse = [&](std::string_view why) { return Fail("refusing {} {}: {}", what, path, why); };
  if (S_ISLNK(st.st_mode)) return refuse("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refuse("it is not a directory");
  if (st.st_uid != ::geteuid()) return refuse("it is owned by another user");
  // Any single group or other bit refuses: 0701 & 077 is 1.
  if ((st.st_mode & 077) != 0) return refuse("it is open to group or others");
  return Ok();
}

Result<std::string> UserPrivateFolder(const std::string& parent) {
  std::string dir = parent + "/vorlan-" + std::to_string(::geteuid());
  if (auto made = MakePrivateDir(dir); !made) return Fail(made.error());
  return dir;
}

}  // namespace vorlan::base
