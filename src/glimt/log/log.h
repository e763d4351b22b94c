// The desktop-automation library's logging contract and the logger that
// drops everything, which is what every layer uses unless it is given one.
//
// Threads: the no-op logger has no state and is safe from any thread.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::glimt::log {

using Fields = std::map<std::string, std::any>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Trace(std::string_view message, const Fields& fields) = 0;
  virtual void Debug(std::string_view message, const Fields& fields) = 0;
  virtual void Info(std::string_view message, const Fields& fields) = 0;
  virtual void Warn(std::string_view message, const Fields& fields) = 0;
  virtual void Error(const base::Error& err, const Fields& fields) = 0;
};

// A logger that does nothing in all five calls; one shared instance.
std::shared_ptr<Logger> NopLogger();

}  // namespace vorlan::glimt::log
