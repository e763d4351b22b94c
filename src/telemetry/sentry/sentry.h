// Error reports and breadcrumbs for the error tracker.
//
// No tracking service is configured, so nothing is ever sent: every capture
// is shaped (scope, level, tags, extras, fingerprint) and then discarded, and
// breadcrumbs collect in one process-wide scope that keeps the newest 100.
// Tests observe both through CaptureObserver and Breadcrumbs().
//
// Everything here is safe to call from any thread and never blocks on I/O;
// the scope guards itself with one lock.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::telemetry::sentry {

struct Breadcrumb {
  std::string category;
  std::string message;
  std::optional<base::Json> data;  // an object, or absent
  std::string level;
  std::chrono::system_clock::time_point timestamp;
};

// One capture as it would have been sent.
struct Event {
  std::string level;  // "fatal" or "error"
  std::map<std::string, std::string> tags;
  std::map<std::string, base::Json> extras;
  std::vector<std::string> fingerprint;
  std::optional<base::Error> exception;  // captured as an exception
  std::string message;                   // captured as a message
  std::vector<Breadcrumb> breadcrumbs;   // the scope's breadcrumbs at capture
};

// The value a crashed task raised: an error or any other value, printed.
using PanicValue = std::variant<base::Error, std::string>;
// What a catch (...) block holds, as a panic value ("unknown exception" for
// types it cannot read).
PanicValue PanicValueFromException(std::exception_ptr e);

void CaptureRecoveredPanic(std::string_view scope, const std::optional<PanicValue>& value,
                           std::string_view stacktrace);
void CaptureErrorWithOptions(std::string_view scope, const std::optional<base::Error>& err,
                             const std::map<std::string, std::string>& tags,
                             const std::map<std::string, base::Json>& extras,
                             const std::vector<std::string>& fingerprint);
void CaptureError(std::string_view scope, const std::optional<base::Error>& err,
                  const std::map<std::string, std::string>& tags = {},
                  const std::map<std::string, base::Json>& extras = {});
// Trims category and message; nothing when both are blank.
void AddBreadcrumb(std::string_view category, std::string_view message,
                   std::optional<base::Json> data = std::nullopt);

// The scope's own entry points, for the log: an error captured as an
// exception in the current scope, and a breadcrumb stored as given.
void CaptureException(const base::Error& err);
void RecordBreadcrumb(Breadcrumb crumb);

// The newest breadcrumbs, oldest first.
std::vector<Breadcrumb> Breadcrumbs();
inline constexpr size_t kMaxBreadcrumbs = 100;

// Sees every capture while it lives (for tests); one at a time.
class CaptureObserver {
 public:
  explicit CaptureObserver(std::function<void(const Event&)> fn);
  ~CaptureObserver();
  CaptureObserver(const CaptureObserver&) = delete;
  CaptureObserver& operator=(const CaptureObserver&) = delete;
};

// Empties the breadcrumbs (for tests).
void ResetScopeForTest();

}  // namespace vorlan::telemetry::sentry
