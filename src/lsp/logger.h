// The logger the language-server layer writes to: a message with named
// fields at debug, info or warning level. The default writes through llog (debug
// lines only when debug logging is on); tests keep the entries instead.
//
// Log may be called from any thread (the stderr readers, the connection's
// reading task); implementations must be safe for that.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlan::lsp {

enum class LogLevel { Debug, Info, Warn };

using LogFields = std::vector<std::pair<std::string, std::string>>;

class Logger {
 public:
  virtual ~Logger();
  virtual void Log(LogLevel level, std::string_view message, const LogFields& fields) = 0;
};

// llog: "message key=value key=value".
std::shared_ptr<Logger> DefaultLogger();

// Keeps every entry, for tests.
class RecordingLogger final : public Logger {
 public:
  struct Entry {
    LogLevel level;
    std::string message;
    LogFields fields;
    // The value of the field key, or "".
    std::string Field(std::string_view key) const;
  };
  void Log(LogLevel level, std::string_view message, const LogFields& fields) override;
  std::vector<Entry> Entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

}  // namespace vorlan::lsp
