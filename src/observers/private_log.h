// Debug logs in the user's private folder under a shared temporary folder.
//
// A fixed name in /tmp can be planted by any local user (a link to a file
// of the victim's, or a file the attacker reads), so such logs live in
// "<parent>/vorlan-<uid>" instead (base::UserPrivateFolder: made with mode
// 0700, and refused when it is a symbolic link, not a folder, not owned by
// the user or open to group or others). The log file in it is opened O_APPEND|O_CREAT|O_NOFOLLOW|
// O_CLOEXEC with mode 0600.
//
// Threads: the functions keep no state; a PrivateLog's writes are single
// write calls, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::observers {

// An append-only log file in the private folder; closed with the value.
class PrivateLog {
 public:
  // Errors: those of base::UserPrivateFolder, or the open's.
  static base::Result<PrivateLog> Open(std::string_view name, const std::string& parent = "/tmp");
  PrivateLog(PrivateLog&& other) noexcept;
  PrivateLog& operator=(PrivateLog&& other) noexcept;
  PrivateLog(const PrivateLog&) = delete;
  PrivateLog& operator=(const PrivateLog&) = delete;
  ~PrivateLog();

  // One write of the whole text.
  void Write(std::string_view text) const;
  const std::string& Path() const { return path_; }

 private:
  PrivateLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace vorlan::observers
