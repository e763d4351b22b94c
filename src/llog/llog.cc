#include "llog/llog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/file_io.h"
#include "base/gostr.h"
#include "llog/stack.h"
#include "telemetry/sentry/sentry.h"

namespace vorlan::llog {

bool DebugEnabled() {
  static const bool on = [] {
    const char* v = std::getenv("LOG_LEVEL");
    return v != nullptr && std::string_view(v) == "3";
  }();
  return on;
}

namespace {
// Reads the switch while the process starts, before anything can change the
// environment.
[[maybe_unused]] const bool kDebugAtStart = DebugEnabled();

std::mutex& WriteMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
}  // namespace

namespace internal {

std::string FormatFloat(double v) { return base::FormatFloatG(v); }

void Write(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += text;
  if (line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(WriteMutex());
  (void)base::WriteAll(STDERR_FILENO, line);
}

void Breadcrumb(std::string message) {
  telemetry::sentry::RecordBreadcrumb(
      {"log", std::move(message), std::nullopt, "info", std::chrono::system_clock::now()});
}

}  // namespace internal

void Print(std::string_view text) { internal::Write(text); }

__attribute__((noinline)) void CaptureError(const base::Error& err) {
  telemetry::sentry::CaptureException(err);
  if (!DebugEnabled()) return;
  std::string text = err.Message();
  // The frames from the reporting call on; the count of frames above it
  // depends on inlining and sanitizer interceptors, so it is found by name.
  std::vector<Frame> frames = CallerFrames(0);
  auto self = std::find_if(frames.begin(), frames.end(),
                           [](const Frame& f) { return f.function == "vorlan::llog::CaptureError"; });
  if (self != frames.end()) frames.erase(frames.begin(), self + 1);
  for (const Frame& f : frames) {
    text += fmt::format("\n\x1b[1m{}:{} {}()\x1b[0m", f.file, f.line, f.function);
  }
  Debug(text);
}

}  // namespace vorlan::llog
