/*
 * Works out the wait before the next attempt and judges failed model calls by their status, code,
 * type and wording. The phrase checks run on a lower-cased copy of the whole message, so their
 * phrases must be lower case. The retry classifiers read an API error's fields before they fall
 * back on their general phrase lists. A missing error answers no, or 0 for the token limit.
 */
#include "agent/model/rate_limit.h"

#include <re2/re2.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/model/provider_errors.h"
#include "agent/events/startup_hooks.h"
#include "base/context.h"
#include "responses/responses.h"

namespace vorlan::agent {
namespace {

// The cast is required: a byte of a UTF-8 character can be negative as a char, and std::tolower is
// undefined for such values.
std::string lowerText(const base::Error& err) {
  std::string m = err.Message();
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m;
}

bool containsAny(std::string_view m, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (m.find(p) != std::string_view::npos) return true;
  }
  return false;
}

bool contains(std::string_view m, std::string_view p) { return m.find(p) != std::string_view::npos; }

// One generator for every agent of the process: a per-call seed would make
// agents that fail together retry together.
double jitterDraw() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // Each draw changes the generator's state, so draws from two threads at once would be a data
  // race without the lock.
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

// With a 2 s start, a 60 s cap and jitter from 0 to 0.25, attempt 3 shifts by 2 for 8 s; a draw of
// 0.5 adds an eighth of that, so the wait is 9 s.
base::Duration calculateBackoff(const RateLimitConfig& config, int64_t attempt) {
  const int64_t a = attempt < 1 ? 1 : attempt;
  const int64_t shift = a - 1;
  // Multiplication wraps like Go's int64 Duration; the cap below then
  // decides, as it does there.
  int64_t ns = 0;
  // Shifting a 64-bit value by 64 or more is undefined in C++, so from attempt 65 on ns stays 0.
  if (shift < 64) {
    const auto base = static_cast<uint64_t>(config.InitialDelay.count());
    ns = static_cast<int64_t>(base << shift);
  }
  base::Duration d{ns};
  // The cap comes before the jitter, so the final wait can exceed MaxDelay: 120 s with jitter up
  // to 0.3 ends just under 156 s.
  if (d > config.MaxDelay) d = config.MaxDelay;
  const double span = config.JitterMax - config.JitterMin;
  // Equal or reversed bounds switch the jitter off, JitterMin included. The negated test also
  // catches a NaN span.
  if (!(span > 0)) return d;
  const double r = jitterDraw();
  const double stretch = (config.JitterMin + r * span) * static_cast<double>(d.count());
  return d + base::Duration{static_cast<int64_t>(std::trunc(stretch))};
}

// The order of the checks decides: "failed to parse response: unexpected EOF" must be refused
// before the "eof" phrase at the end can accept it.
bool isRateLimitError(const std::optional<base::Error>& err) {
  if (!err) return false;
  const std::string m = lowerText(*err);
  // A malformed answer comes back malformed again.
  if (containsAny(m, {"failed to deserialize api response", "failed to parse response",
                      "upstream error: failed to deserialize"})) {
    return false;
  }
  if (auto api = responses::AsAPIError(*err)) {
    switch (api->status_code) {
      case 429:
      case 500:
      case 502:
      case 503:
      case 504:
      case 529:
        return true;
      default:
        break;
    }
    // Statuses outside the list, such as 400, get here, so a server error reported under one of
    // them is still retried.
    if (api->type == "server_error" || api->code == "server_error" || api->code == "rate_limit_exceeded") return true;
  }
  // The two JSON fragments match compact JSON; with a space after the colon they do not.
  return containsAny(m, {"rate limit",
                         "rate_limit",
                         "received error while streaming",
                         "upstream stream ended before response.completed",
                         "too_many_requests",
                         "too many requests",
                         "no_capacity",
                         "high demand",
                         "overloaded",
                         "the server had an error processing your request",
                         "retry your request",
                         "500 internal server error",
                         "502 bad gateway",
                         "bad gateway",
                         "503 service unavailable",
                         "service unavailable",
                         "504 gateway timeout",
                         "connection refused",
                         "connection reset by peer",
                         "broken pipe",
                         "i/o timeout",
                         "tls handshake timeout",
                         "no such host",
                         "temporary failure in name resolution",
                         "server closed idle connection",
                         "unexpected eof",
                         "eof",
                         R"("type":"server_error")",
                         R"("code":"server_error")"});
}

bool isProviderRateLimit(const base::Error& err) {
  if (auto api = responses::AsAPIError(err)) {
    if (api->status_code == 429) return true;
    // Stops a 503 whose text mentions a rate limit from being reported as one.
    if (api->status_code >= 500) return false;
    if (api->code == "rate_limit_exceeded" || api->type == "rate_limit_error") return true;
  }
  return containsAny(lowerText(err), {"rate limit", "rate_limit", "too many requests", "too_many_requests"});
}

// last is wrapped as well as quoted, so its status and code stay within reach of the classifiers.
base::Error retriesExhaustedError(int64_t attempts, const base::Error& last) {
  if (isProviderRateLimit(last)) {
    return base::Error::Wrapped(fmt::format("rate limit exceeded after {} retries: {}", attempts, last.Message()),
                                last);
  }
  return base::Error::Wrapped(fmt::format("model call failed after {} attempts: {}", attempts, last.Message()), last);
}

bool isBadToolCallError(const std::optional<base::Error>& err) {
  if (!err) return false;
  // An output without its call is a history problem, not a bad call.
  if (missingToolCallForOutputCallID(err).found) return false;
  const std::string m = lowerText(*err);
  if (containsAny(m, {"failed to parse tool call arguments", "tool call arguments"})) return true;
  // Either word alone is too common, so both must appear. The next line asks for the longer "tool
  // call": "bad request: invalid tool" does not count.
  if (contains(m, "badrequesterror") && contains(m, "tool")) return true;
  if (contains(m, "bad request") && contains(m, "tool call")) return true;
  if (containsAny(m, {"malformed tool call", "looking for beginning of object key string",
                      "after object key:value pair"})) {
    return true;
  }
  // This parser message says nothing about tools by itself, so "arguments" has to appear with it.
  return contains(m, "expecting ',' delimiter") && contains(m, "arguments");
}

bool isPromptTooLongError(const std::optional<base::Error>& err) {
  if (!err) return false;
  return containsAny(lowerText(*err), {"prompt is too long", "context_length_exceeded", "maximum context length"});
}

int64_t extractTokenLimitFromError(const std::optional<base::Error>& err) {
  if (!err) return 0;
  std::string digits;
  // Matched against the message in its own case, not the lower-cased copy.
  if (!re2::RE2::PartialMatch(err->Message(), tokenLimitPattern(), &digits)) return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Digits that do not fit int64_t set ec, so a 20-digit number gives 0 and not a cut-off value.
  if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return 0;
  return n;
}

// Says yes by default, the reverse of isRateLimitError: an unknown failure may be retried, while
// cancellation, a deadline or refused credentials end the run.
bool isRecoverableAgentLoopError(const std::optional<base::Error>& err) {
  if (!err) return false;
  if (err->Is(base::kCanceled) || err->Is(base::kDeadlineExceeded)) return false;
  if (auto api = responses::AsAPIError(*err)) {
    if (api->status_code == 401 || api->status_code == 403) return false;
  }
  return !containsAny(lowerText(*err), {"unauthorized", "forbidden", "invalid api key", "authentication"});
}

}  // namespace vorlan::agent
