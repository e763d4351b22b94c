/*
 * Supplies the shared logger that discards its input.
 */
#include "glimt/log/log.h"

namespace vorlan::glimt::log {

namespace {

class nopLogger final : public Logger {
 public:
  void Trace(std::string_view, const Fields&) override {}
  void Debug(std::string_view, const Fields&) override {}
  void Info(std::string_view, const Fields&) override {}
  void Warn(std::string_view, const Fields&) override {}
  void Error(const base::Error&, const Fields&) override {}
};

}  // namespace

std::shared_ptr<Logger> NopLogger() {
  // Built on the first call; C++ makes this initialisation happen once even when several threads
  // arrive together.
  static const std::shared_ptr<Logger> logger = std::make_shared<nopLogger>();
  return logger;
}

}  // namespace vorlan::glimt::log
