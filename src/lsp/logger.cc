/*
 * Turns a message with its fields into one line of text for llog, or keeps it in memory as an
 * entry. The recording side takes one mutex for both writing and reading, so entries can be
 * fetched while other threads still log.
 */
#include "lsp/logger.h"

#include <fmt/format.h>

#include "base/gostr.h"
#include "llog/llog.h"

namespace vorlan::lsp {

Logger::~Logger() = default;

namespace {

class LlogLogger final : public Logger {
 public:
  void Log(LogLevel level, std::string_view message, const LogFields& fields) override {
    // Checked before the line is built, so a dropped debug message costs no copying or quoting.
    if (level == LogLevel::Debug && !llog::DebugEnabled()) return;
    std::string line(message);
    // Fields keep the caller's order; only the value is quoted, the key goes in as it is.
    for (const auto& [k, v] : fields)
      fmt::format_to(std::back_inserter(line), " {}={}", k, base::GoQuote(v));
    if (level == LogLevel::Debug) {
      llog::Debug(line);
    } else if (level == LogLevel::Warn) {
      // Warnings go out at llog's info level, so this prefix is what tells them apart.
      llog::Info("warning: " + line);
    } else {
      llog::Info(line);
    }
  }
};

}  // namespace

std::shared_ptr<Logger> DefaultLogger() {
  static const std::shared_ptr<Logger> logger = std::make_shared<LlogLogger>();
  return logger;
}

// With a repeated key the first one wins; an absent key and an empty value look the same.
std::string RecordingLogger::Entry::Field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return "";
}

void RecordingLogger::Log(LogLevel level, std::string_view message, const LogFields& fields) {
  std::lock_guard lock(mu_);
  entries_.push_back({level, std::string(message), fields});
}

std::vector<RecordingLogger::Entry> RecordingLogger::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace vorlan::lsp
