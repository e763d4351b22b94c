// The engine's text log on standard error.
//
// Each entry is written as whole lines ("2026/12/15 07:01:02 text\n", local
// time) with one write under a process-wide lock, so lines from different
// threads never interleave. Debug output is on only when LOG_LEVEL is exactly
// "3" when the process starts; the switch never changes afterwards.
//
// Info and Infof also leave an info breadcrumb (category "log") with the error
// tracker; CaptureError reports the error there and, in debug mode, logs it
// with the stack at the point of the report. The process's one symbolizer,
// which the agent's error formatting uses too, is stack.h. Everything here
// is safe to call from any thread and never fails.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::llog {

bool DebugEnabled();

namespace internal {

struct Piece {
  std::string text;
  bool is_text;  // a text value: no space is put beside it in a breadcrumb
};

std::string FormatFloat(double v);

template <class T>
Piece Format(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {std::string(std::string_view(v)), true};
  } else if constexpr (std::is_same_v<D, bool>) {
    return {v ? "true" : "false", false};
  } else if constexpr (std::is_floating_point_v<D>) {
    return {FormatFloat(static_cast<double>(v)), false};
  } else if constexpr (std::is_same_v<D, base::Error>) {
    return {v.Message(), false};
  } else if constexpr (std::is_same_v<D, base::Json> || std::is_same_v<D, base::OrderedJson>) {
    return {v.is_string() ? v.template get<std::string>() : v.dump(), false};
  } else {
    return {fmt::format("{}", v), false};
  }
}

// Writes one log entry (the text plus a newline when it has none).
void Write(std::string_view text);
void Breadcrumb(std::string message);

}  // namespace internal

// Go's fmt.Sprint: values side by side, a space only between two values of
// which neither is text.
template <class... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  bool prev_text = true, first = true;
  (
      [&] {
        internal::Piece p = internal::Format(args);
        if (!first && !prev_text && !p.is_text) out += ' ';
        out += p.text;
        prev_text = p.is_text;
        first = false;
      }(),
      ...);
  return out;
}

// Go's fmt.Sprintln without the newline: every value separated by a space.
template <class... Args>
std::string Sprintln(const Args&... args) {
  std::string out;
  bool first = true;
  (
      [&] {
        if (!first) out += ' ';
        out += internal::Format(args).text;
        first = false;
      }(),
      ...);
  return out;
}

template <class... Args>
void Info(const Args&... args) {
  internal::Breadcrumb(Sprint(args...));
  internal::Write(Sprintln(args...));
}

template <class... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  internal::Breadcrumb(text);
  internal::Write(text);
}

template <class... Args>
void Debug(const Args&... args) {
  if (!DebugEnabled()) return;
  internal::Write(Sprintln(args...));
}

void CaptureError(const base::Error& err);

// One log line with no breadcrumb, for libraries' own diagnostics (the
// tracing pipeline's error handler).
void Print(std::string_view text);

}  // namespace vorlan::llog
