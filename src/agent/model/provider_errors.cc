/*
 * Turns provider and proxy failures into readable errors and recognizes particular failures by
 * status code or text. formatOpenAIErrorWithRequestID runs formatting first, which strips proxy
 * wrapping or adds the response body and a call stack, and then appends the request id;
 * splitCallerStack later separates the stack from such a text again. The detectors look through
 * the error's message and, where it carries an API error or stream error, through the JSON behind
 * it. Because formatted errors can reach the detectors too, the wording and layout of the messages
 * matter to both halves.
 */
#include "agent/model/provider_errors.h"

#include <execinfo.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <span>

#include "agent/model/process_stream.h"
#include "agent/events/startup_hooks.h"
#include "base/context.h"
#include "base/gostr.h"
#include "llog/stack.h"
#include "responses/error_detail.h"

namespace vorlan::agent {

namespace {

// Case-sensitive. Most callers lower the text first, so the part they look for has to be written
// in lower case.
bool Has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string LowerTrim(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

// A cancelled or timed-out call is no provider failure; formatOpenAIError passes it through
// without a stack.
bool IsCancellation(const base::Error& e) { return e.Is(base::kCanceled) || e.Is(base::kDeadlineExceeded); }

// Modules of the C and C++ runtimes, whose frames say nothing about who
// asked.
bool IsRuntimeModule(std::string_view module) {
  // Compares the file name alone: "/usr/lib/libc.so.6" becomes "libc.so.6", and a path without a
  // slash is taken whole.
  std::string_view base = module.substr(module.rfind('/') == std::string_view::npos ? 0 : module.rfind('/') + 1);
  return base.starts_with("libc.so") || base.starts_with("libc-") || base.starts_with("ld-linux") ||
         base.starts_with("libstdc++") || base.starts_with("libgcc_s");
}

}  // namespace

// Must not be inlined, since it finds its caller through its own return address. Returns up to 20
// frames as text, or an empty string when none are left to show.
__attribute__((noinline)) std::string captureCallerStack(int skip) {
  constexpr int kMaxFrames = 20;
  // The 64 extra slots leave room for the frames in front of the first one wanted, so that
  // skipping does not eat into the 20.
  void* addrs[kMaxFrames + 64];
  int n = backtrace(addrs, kMaxFrames + 64);
  // The caller's frame is the one holding our return address; found by
  // address because an intercepted backtrace (sanitizer builds) adds its
  // own frame in front of ours. skip counts above the caller.
  void* caller = __builtin_return_address(0);
  // Fallback when the address is not found: frame 0 is this function and frame 1 its caller.
  int callerIndex = 1;
  for (int i = 0; i < n; ++i) {
    if (addrs[i] == caller) {
      callerIndex = i;
      break;
    }
  }
  // A negative skip counts as 0. With the caller at index 1 and skip 1, the text starts at index
  // 2, the caller's caller.
  int first = callerIndex + (skip < 0 ? 0 : skip);
  if (first >= n) return "";
  std::string out;
  std::span<void* const> taken(addrs + first, addrs + std::min(n, first + kMaxFrames));
  for (const llog::CodePlace& p : llog::SymbolizeReturnAddresses(taken)) {
    // Filtered after the 20 frames were taken, so runtime frames shorten the text instead of being
    // replaced by deeper ones.
    if (IsRuntimeModule(p.module)) continue;
    std::string place = p.file ? fmt::format("{}:{}", *p.file, p.line)
                               : fmt::format("{}+{:#x}", p.module.empty() ? "??" : p.module, p.module_offset);
    // Both lines begin with two spaces. splitCallerStack finds the end of the block by that
    // indent, so the two must change together.
    out += fmt::format("  {}\n    {}\n", p.function, place);
  }
  if (out.empty()) return "";
  return "Stack trace:\n" + out;
}

// Undoes what formatting and the request id line added. "boom", then a stack block, a blank line
// and "id: 7" gives the message "boom\nid: 7" and the block by itself. The heading counts only at
// the start of a line; without one the whole text is the message.
StackSplit splitCallerStack(std::string_view text) {
  constexpr std::string_view kHead = "Stack trace:\n";
  size_t at = text.find(kHead);
  while (at != std::string_view::npos && at != 0 && text[at - 1] != '\n') at = text.find(kHead, at + 1);
  if (at == std::string_view::npos) return {std::string(text), ""};
  // The block's lines are its frames, each indented.
  size_t end = at + kHead.size();
  // Stops at the first line that is not indented, which is where the request id line or other
  // trailing text begins.
  while (end < text.size() && text.substr(end, 2) == "  ") {
    size_t nl = text.find('\n', end);
    end = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  std::string message(text.substr(0, at));
  while (!message.empty() && message.back() == '\n') message.pop_back();
  while (end < text.size() && text[end] == '\n') end++;
  // Text behind the block belongs to the message, so an appended request id is not lost with the
  // stack.
  if (end < text.size()) message += "\n" + std::string(text.substr(end));
  std::string stack(text.substr(at, end - at));
  while (stack.size() > 1 && stack.back() == '\n' && stack[stack.size() - 2] == '\n') stack.pop_back();
  return {std::move(message), std::move(stack)};
}

// ---- proxy cleaning ----

Cleaned cleanLiteLLMMessage(std::string_view message) {
  std::string m = base::TrimSpace(message);
  // Text without the proxy's marker comes back trimmed but marked as not cleaned, which tells
  // callers to keep their own version.
  if (!Has(base::ToLowerASCII(m), "litellm.")) return {m, false};
  // Has to run before bare_name, which would take the name and leave its colon behind.
  // "litellm.RateLimitError: OpenAIException - Slow down" becomes "OpenAIException - Slow down"
  // here, and the cut at " - " below leaves "Slow down".
  static const re2::RE2 class_prefix(R"((?i)\blitellm\.[^:]+:\s*)");
  static const re2::RE2 bare_name(R"((?i)\blitellm\.[^\s:]+)");
  re2::RE2::GlobalReplace(&m, class_prefix, "");
  re2::RE2::GlobalReplace(&m, bare_name, "");
  m = base::TrimSpace(m);
  if (size_t at = m.find(" - "); at != std::string::npos) m = base::TrimSpace(m.substr(at + 3));
  if (size_t at = m.find("No fallback model group found"); at != std::string::npos) {
    m = base::TrimSpace(m.substr(0, at));
  }
  if (size_t at = m.find("Error doing the fallback:"); at != std::string::npos) m = base::TrimSpace(m.substr(0, at));
  // Nothing readable was left, so this reports not cleaned rather than an empty error text.
  if (m.empty()) return {m, false};
  return {m, true};
}

// Tries error.message first and then a top-level message; a nested message that needs no cleaning
// does not stop the second try. Anything but a JSON object is handed back unchanged.
Cleaned cleanLiteLLMErrorBody(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return {std::string(body), false};
  if (auto e = parsed->find("error"); e != parsed->end() && e->is_object()) {
    if (auto msg = e->find("message"); msg != e->end() && msg->is_string()) {
      if (auto c = cleanLiteLLMMessage(msg->get<std::string>()); c.cleaned) return c;
    }
  }
  if (auto msg = parsed->find("message"); msg != parsed->end() && msg->is_string()) {
    if (auto c = cleanLiteLLMMessage(msg->get<std::string>()); c.cleaned) return c;
  }
  return {std::string(body), false};
}

// Takes the span from the first opening to the last closing brace without checking that it is
// JSON; the parser decides that later. Text after the last brace is dropped.
JSONSplit splitJSONMessage(std::string_view s) {
  size_t open = s.find('{');
  size_t close = s.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return {};
  return {std::string(s.substr(0, open)), std::string(s.substr(open, close - open + 1)), true};
}

// For errors that carry JSON inside plain text. The text before it is kept and joined with exactly
// one colon: "call failed" and "call failed:" both give "call failed: " and the cleaned message.
Cleaned cleanLiteLLMErrorFromString(std::string_view text) {
  auto split = splitJSONMessage(text);
  if (!split.found) return {"", false};
  auto c = cleanLiteLLMErrorBody(split.json);
  if (!c.cleaned) return {"", false};
  std::string prefix = base::TrimSpace(split.prefix);
  if (prefix.empty()) return {c.text, true};
  if (prefix.back() == ':') return {prefix + " " + c.text, true};
  return {prefix + ": " + c.text, true};
}

std::string extractResponseBody(const responses::APIError* api) {
  if (api == nullptr || api->response_dump.empty()) return "";
  const std::string& d = api->response_dump;
  // The body starts after the first blank line of the dump. The CRLF form is tried first, the bare
  // newline form second.
  if (size_t at = d.find("\r\n\r\n"); at != std::string::npos) return d.substr(at + 4);
  if (size_t at = d.find("\n\n"); at != std::string::npos) return d.substr(at + 2);
  return "";
}

// ---- formatting ----

__attribute__((noinline)) std::optional<base::Error> formatOpenAIError(const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  if (IsCancellation(*err)) return err;
  // Skip 1 leaves this function out, so the stack begins with whoever called it.
  std::string stack = captureCallerStack(1);
  if (auto api = responses::AsAPIError(*err)) {
    std::string body = base::TrimSpace(api->raw_json);
    if (body.empty()) body = base::TrimSpace(extractResponseBody(api.get()));
    if (!body.empty()) {
      if (auto c = cleanLiteLLMErrorBody(body); c.cleaned) {
        // Built without the original as its cause, so later checks have just this text to go on.
        // It keeps the status code, which isPreviousResponseStateExpiredError can still find
        // there.
        return base::Error(fmt::format("{} {}: {} {}\n{}\n{}", api->request_method, base::GoQuote(api->request_url),
                                       api->status_code, http::transport::StatusText(api->status_code), c.text, stack));
      }
      // Adds the body when the message does not already contain it, so the same JSON is not shown
      // twice.
      if (!Has(err->Message(), body)) {
        return base::Error::Wrapped(fmt::format("{}\nresponse body: {}\n{}", err->Message(), body, stack), *err);
      }
    }
  } else if (auto c = cleanLiteLLMErrorFromString(err->Message()); c.cleaned) {
    if (!stack.empty()) return base::Error(fmt::format("{}\n{}", c.text, stack));
    return base::Error(c.text);
  }
  if (stack.empty()) return err;
  return base::Error::Wrapped(fmt::format("{}\n{}", err->Message(), stack), *err);
}

std::optional<base::Error> appendVorlanRequestIDToError(const std::optional<base::Error>& err,
                                                        std::string_view request_id) {
  if (!err) return std::nullopt;
  std::string id = base::TrimSpace(request_id);
  // A blank id leaves the error as it was, with no empty label at its end.
  if (id.empty()) return err;
  return base::Error::Wrapped(fmt::format("{}\n{}: {}", err->Message(), kVorlanRequestIDLabel, id), *err);
}

__attribute__((noinline)) std::optional<base::Error> formatOpenAIErrorWithRequestID(
    const std::optional<base::Error>& err, std::string_view request_id) {
  return appendVorlanRequestIDToError(formatOpenAIError(err), request_id);
}

// ---- detectors ----

std::optional<std::string> errorRaw(const base::Error& err) {
  // No value means that the error carries no streamError; an empty string means that it does, but
  // without JSON.
  auto raw = responses::FindDetail<streamError>(err);
  if (!raw) return std::nullopt;
  return raw->Raw();
}

namespace {

// The error's text, then (for the Anthropic check only) a stream error's raw
// text, then an API error's raw JSON body and response body; empty ones
// skipped.
std::vector<std::string> CandidateTexts(const base::Error& err, bool with_raw) {
  // The order matters to FindCallID, which returns the first match, so the error's own message is
  // preferred over the bodies.
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (!base::TrimSpace(s).empty()) out.push_back(std::move(s));
  };
  add(err.Message());
  if (with_raw) {
    if (auto raw = errorRaw(err)) add(*raw);
  }
  if (auto api = responses::AsAPIError(err)) {
    add(api->raw_json);
    add(extractResponseBody(api.get()));
  }
  return out;
}

FoundCallID FindCallID(const std::optional<base::Error>& err, const re2::RE2& pattern) {
  if (!err) return {};
  for (const auto& text : CandidateTexts(*err, false)) {
    std::string id;
    // The pattern needs a capture group for the id. Trailing periods and commas are then removed,
    // so "call_1." in a sentence yields "call_1".
    if (re2::RE2::PartialMatch(base::TrimSpace(text), pattern, &id) && !id.empty()) {
      std::string trimmed = base::TrimSpace(id);
      while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ',')) trimmed.pop_back();
      return {trimmed, true};
    }
  }
  return {};
}

}  // namespace

bool isPreviousResponseStateExpiredError(const std::optional<base::Error>& err) {
  if (!err) return false;
  auto mentions = [](std::string_view s) {
    std::string l = LowerTrim(s);
    return Has(l, "previous response") && Has(l, "not found");
  };
  if (auto api = responses::AsAPIError(*err)) {
    // With an API error, status 404 is enough whatever the text says; 400 also has to mention the
    // previous response as not found.
    if (api->status_code == 404) return true;
    if (api->status_code == 400 && (mentions(err->Message()) || mentions(api->raw_json))) return true;
  }
  // Reached when no API error settled it, as with an error reduced to text. The status is then
  // looked for as digits anywhere in the message, together with the phrases.
  std::string l = LowerTrim(err->Message());
  return mentions(l) && (Has(l, "400") || Has(l, "404"));
}

bool isUnsupportedPreviousResponseIDError(const std::optional<base::Error>& err) {
  if (!err) return false;
  auto says = [](std::string_view s) {
    std::string l = LowerTrim(s);
    return Has(l, "unsupported parameter") && Has(l, "previous_response_id");
  };
  if (says(err->Message())) return true;
  auto api = responses::AsAPIError(*err);
  return api && says(api->raw_json);
}

bool isAnthropicToolUseResultMismatchError(const std::optional<base::Error>& err) {
  if (!err) return false;
  // Stream errors are searched here too, including their raw JSON, which FindCallID leaves out.
  for (const auto& text : CandidateTexts(*err, true)) {
    std::string l = LowerTrim(text);
    if (Has(l, "tool_result") && (Has(l, "corresponding `tool_use`") || Has(l, "corresponding tool_use"))) {
      return true;
    }
  }
  return false;
}

FoundCallID missingToolOutputCallID(const std::optional<base::Error>& err) {
  return FindCallID(err, missingToolOutputPattern());
}

FoundCallID missingToolCallForOutputCallID(const std::optional<base::Error>& err) {
  return FindCallID(err, missingToolCallPattern());
}

bool isStatefulToolReplayMismatchError(const std::optional<base::Error>& err) {
  return missingToolOutputCallID(err).found || missingToolCallForOutputCallID(err).found ||
         isAnthropicToolUseResultMismatchError(err);
}

// Expects lower-case text, as isInvalidEncryptedContentError passes it. The words "encrypted
// content" alone do not count; the error code or one of the two reasons must be there.
bool containsEncryptedContentError(std::string_view text) {
  return Has(text, "invalid_encrypted_content") ||
         (Has(text, "encrypted content") && Has(text, "could not be decrypted")) ||
         (Has(text, "encrypted content") && Has(text, "not supported with this model"));
}

bool isInvalidEncryptedContentError(const std::optional<base::Error>& err) {
  if (!err) return false;
  if (containsEncryptedContentError(LowerTrim(err->Message()))) return true;
  auto api = responses::AsAPIError(*err);
  return api && containsEncryptedContentError(LowerTrim(api->raw_json));
}

}  // namespace vorlan::agent
