/*
 * Turns errors and recovered panics into events and passes each one to the installed observer, if
 * there is one. The public capture calls fill in an Event and end in Capture, which adds the
 * current breadcrumbs. The breadcrumb queue and the observer live in one hub shared by the whole
 * process and are touched only under its lock. AddBreadcrumb cleans its input and leaves storing
 * to RecordBreadcrumb.
 */
#include "telemetry/sentry/sentry.h"

#include <deque>
#include <mutex>

#include "base/gostr.h"

namespace vorlan::telemetry::sentry {

namespace {

struct Hub {
  std::mutex mu;
  // Guarded by mu.
  std::deque<Breadcrumb> breadcrumbs;
  std::function<void(const Event&)> observer;
};

Hub& TheHub() {
  static Hub* hub = new Hub;  // outlives every static that may report
  return *hub;
}

// Fills in the scope and hands the event to whoever observes; the event is
// then dropped, there being no transport.
void Capture(Event event) {
  Hub& hub = TheHub();
  std::function<void(const Event&)> observer;
  {
    std::lock_guard<std::mutex> lock(hub.mu);
    event.breadcrumbs.assign(hub.breadcrumbs.begin(), hub.breadcrumbs.end());
    // Copied so that the observer runs after the lock is released; it may then call Breadcrumbs()
    // or capture again without deadlocking.
    observer = hub.observer;
  }
  if (observer) observer(event);
}

std::string ScopeTag(std::string_view scope) {
  std::string s = base::TrimSpace(scope);
  return s.empty() ? "unknown" : s;
}

}  // namespace

// Throwing the exception again is the way to learn its type. Standard exceptions and strings are
// reduced to their text, while a thrown int ends up as "unknown exception", just like a null
// pointer.
PanicValue PanicValueFromException(std::exception_ptr e) {
  if (!e) return std::string("unknown exception");
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (const base::Error& err) {
    return err;
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return std::string(s);
  } catch (...) {
    return std::string("unknown exception");
  }
}

void CaptureRecoveredPanic(std::string_view scope, const std::optional<PanicValue>& value,
                           std::string_view stacktrace) {
  if (!value) return;
  Event event;
  event.level = "fatal";
  event.tags["panic_scope"] = ScopeTag(scope);
  std::string printed = std::holds_alternative<base::Error>(*value)
                            ? std::get<base::Error>(*value).Message()
                            : std::get<std::string>(*value);
  event.extras["panic_value"] = printed;
  // Trimming only decides whether the trace is blank; the trace is stored with its whitespace.
  if (!base::TrimSpace(stacktrace).empty()) event.extras["stacktrace"] = std::string(stacktrace);
  // Either exception or message is set, not both, so an observer can tell an error from a printed
  // value.
  if (std::holds_alternative<base::Error>(*value)) {
    event.exception = std::get<base::Error>(*value);
  } else {
    event.message = fmt::format("panic recovered in {}: {}", scope, printed);
  }
  Capture(std::move(event));
}

void CaptureErrorWithOptions(std::string_view scope, const std::optional<base::Error>& err,
                             const std::map<std::string, std::string>& tags,
                             const std::map<std::string, base::Json>& extras,
                             const std::vector<std::string>& fingerprint) {
  if (!err) return;
  Event event;
  event.level = "error";
  event.tags["error_scope"] = ScopeTag(scope);
  // Caller tags come after the scope tag, so one named error_scope replaces it. Keys are trimmed
  // before storing: " k" and "k" share one entry, and "k" wins because the map yields it later.
  for (const auto& [key, value] : tags) {
    std::string k = base::TrimSpace(key), v = base::TrimSpace(value);
    if (!k.empty() && !v.empty()) event.tags[k] = v;
  }
  for (const auto& [key, value] : extras) {
    // Unlike tags, extras keep their key as given; trimming only tests for blanks.
    if (!base::TrimSpace(key).empty() && !value.is_null()) event.extras[key] = value;
  }
  event.fingerprint = fingerprint;
  event.exception = *err;
  Capture(std::move(event));
}

void CaptureError(std::string_view scope, const std::optional<base::Error>& err,
                  const std::map<std::string, std::string>& tags,
                  const std::map<std::string, base::Json>& extras) {
  CaptureErrorWithOptions(scope, err, tags, extras, {});
}

void AddBreadcrumb(std::string_view category, std::string_view message,
                   std::optional<base::Json> data) {
  std::string c = base::TrimSpace(category), m = base::TrimSpace(message);
  // One non-blank field is enough to keep the breadcrumb.
  if (c.empty() && m.empty()) return;
  RecordBreadcrumb({std::move(c), std::move(m), std::move(data), "info",
                    std::chrono::system_clock::now()});
}

// Sets no scope tag, unlike the other captures.
void CaptureException(const base::Error& err) {
  Event event;
  event.level = "error";
  event.exception = err;
  Capture(std::move(event));
}

void RecordBreadcrumb(Breadcrumb crumb) {
  Hub& hub = TheHub();
  std::lock_guard<std::mutex> lock(hub.mu);
  // Adds first and trims afterwards: with 100 stored, the 101st goes in and the oldest drops out.
  hub.breadcrumbs.push_back(std::move(crumb));
  while (hub.breadcrumbs.size() > kMaxBreadcrumbs) hub.breadcrumbs.pop_front();
}

std::vector<Breadcrumb> Breadcrumbs() {
  Hub& hub = TheHub();
  std::lock_guard<std::mutex> lock(hub.mu);
  return {hub.breadcrumbs.begin(), hub.breadcrumbs.end()};
}

CaptureObserver::CaptureObserver(std::function<void(const Event&)> fn) {
  Hub& hub = TheHub();
  std::lock_guard<std::mutex> lock(hub.mu);
  hub.observer = std::move(fn);
}

// Clears whichever observer is installed, not only its own, so two lifetimes must not overlap.
CaptureObserver::~CaptureObserver() {
  Hub& hub = TheHub();
  std::lock_guard<std::mutex> lock(hub.mu);
  hub.observer = nullptr;
}

// Leaves an installed observer in place.
void ResetScopeForTest() {
  Hub& hub = TheHub();
  std::lock_guard<std::mutex> lock(hub.mu);
  hub.breadcrumbs.clear();
}

}  // namespace vorlan::telemetry::sentry
