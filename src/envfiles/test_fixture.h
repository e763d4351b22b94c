// Test helpers of the envfiles tests: files, links and a file-size limit
// for failing writes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/gostr.h"
#include "base/vfs.h"

namespace vorlan::envfiles::testfixture {

inline void PutEnvFile(const std::string& path, std::string_view text) {
  auto disk = base::NewOsFs();
  ASSERT_TRUE(disk->MkdirAll(base::PathDir(path), 0755).has_value()) << path;
  ASSERT_TRUE(base::WriteFile(*disk, path, text, 0644).has_value()) << path;
}

inline void MakeEnvDir(const std::string& path) {
  ASSERT_TRUE(base::NewOsFs()->MkdirAll(path, 0755).has_value()) << path;
}

inline void MakeEnvLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link << " -> " << target;
}

// The file's bytes, or "<missing>".
inline std::string DiskText(const std::string& path) {
  auto text = base::ReadFile(*base::NewOsFs(), path);
  return text ? *text : "<missing>";
}

inline bool EnvExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned EnvPerm(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// While alive, writes past max_bytes fail with EFBIG instead of killing the
// process with SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t max_bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lim = old_;
    lim.rlim_cur = max_bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_ {};
  sighandler_t old_handler_ = SIG_DFL;
};

// Files in dir whose names start with "." and hold ".tmp-": temporaries a
// failed replace left behind.
inline int LeftoverTemporaries(const std::string& dir) {
  auto entries = base::NewOsFs()->ReadDir(dir);
  if (!entries) return 0;
  int n = 0;
  for (const auto& e : *entries) {
    if (e.name.find(".tmp-") != std::string::npos) n++;
  }
  return n;
}

}  // namespace vorlan::envfiles::testfixture
