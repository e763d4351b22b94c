// Staging of a downloaded desktop update and the helper that swaps the
// executable after the application has quit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "desktop/updates/updates.h"

namespace vorlan::desktop::updates {

struct stagedUpdateInfo {
  std::string cleanupPath;  // the staging folder, removed after the swap
  std::string stagedPath;   // the new executable inside it
  std::string targetPath;   // the executable to replace
};

// https, or http to a loopback host in a build that allows it; otherwise
// "download URL must use https".
base::Result<void> checkUpdateDownloadURL(const std::string& url);
std::string detectDownloadedAssetType(const std::string& url);
base::Result<void> extractZipArchive(const std::string& archive_path, const std::string& target_dir);
std::optional<std::string> currentAppBundlePath(const std::string& exe);
std::optional<std::string> findAppBundle(const std::string& dir);
// The first regular file in lexical walking order named name (without
// regard to case).
std::optional<std::string> findStagedBinary(const std::string& dir, const std::string& name);
base::Result<stagedUpdateInfo> prepareZippedDesktopUpdate(const std::string& archive, const std::string& exe);
base::Result<stagedUpdateInfo> prepareStagedDesktopUpdate(const std::string& file, const std::string& url,
                                                          const std::string& exe);
std::string buildLinuxUpdateScript(const stagedUpdateInfo& s, int pid);

// Counts downloaded bytes and reports them at most once per interval (the
// first block and reaching the announced length always report).
class progressWriter {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // now reads the time (the steady clock when empty).
  progressWriter(int64_t total, base::Duration interval, std::function<void(const UpdateProgress&)> emit,
                 Now now = {});
  void Write(size_t n);

 private:
  int64_t downloaded_ = 0;
  int64_t total_;
  base::Duration interval_;
  std::chrono::steady_clock::time_point lastEmit_{};
  bool first_ = true;
  std::function<void(const UpdateProgress&)> emitter_;
  Now now_;
};

}  // namespace vorlan::desktop::updates
