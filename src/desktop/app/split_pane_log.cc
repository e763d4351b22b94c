// The developer build's split-pane trace: the front end's debug lines, and
// the prompt path's, written to a private per-user folder under /tmp
// (observers::PrivateLog: 0700, owned by the user, the file 0600 and never
// reached through a symbolic link). Only a program named like the developer
// build writes it.
#include <fmt/format.h>
#include <time.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "base/gostr.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "observers/private_log.h"

namespace vorlan::desktop::app {

void WindowOutlets::DebugLogFromFrontend(const std::string& message) {
  host_.splitPaneLog(fmt::format("[frontend] {}", message));
}

bool isSplitPaneDebugExecutable(std::string_view exe_path) {
  std::string name = std::filesystem::path(std::string(exe_path)).filename().string();
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return base::ToLowerASCII(name) == "kalvest";
}

bool splitPaneDebugLoggingEnabled() {
  static std::once_flag once;
  static bool enabled = false;
  std::call_once(once, [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    enabled = !ec && isSplitPaneDebugExecutable(exe.string());
  });
  return enabled;
}

void splitPaneLogLine(const std::string& message) {
  if (!splitPaneDebugLoggingEnabled()) return;
  auto file = observers::PrivateLog::Open(kSplitPaneLogName);
  if (!file) return;
  const auto now = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  struct tm local {};
  ::localtime_r(&secs, &local);
  file->Write(fmt::format("{:02}:{:02}:{:02}.{:03} {}\n", local.tm_hour, local.tm_min, local.tm_sec, ms, message));
}

}  // namespace vorlan::desktop::app
