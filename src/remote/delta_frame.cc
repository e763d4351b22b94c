#include "remote/delta_frame.h"

#include "base/json_string_scan.h"

namespace vorlan::remote {

namespace {

// A cursor over the frame; every step that meets something outside the
// accepted shape fails, and the whole scan gives up.
class scanner {
 public:
  explicit scanner(std::string_view s) : s_(s) {}

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    space();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool atEnd() {
    space();
    return i_ == s_.size();
  }
  // The exact bytes of literal next (after white space), quotes included:
  // a name or value written any other way, escapes among them, fails.
  bool literal(std::string_view next) {
    space();
    if (s_.substr(i_, next.size()) != next) return false;
    i_ += next.size();
    return true;
  }
  bool peek(std::string_view next) {
    space();
    return s_.substr(i_, next.size()) == next;
  }

  // A string value in the plain form (base/json_string_scan.h), decoded
  // into out when given.
  bool string(std::string* out) {
    space();
    return base::ScanPlainJSONString(s_, i_, out);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

struct deltaMethod {
  std::string_view quoted;
  streamDelta kind;
};
constexpr deltaMethod kDeltaMethods[] = {
    {"\"environment.event.text_delta\"", streamDelta::text},
    {"\"environment.event.reasoning_delta\"", streamDelta::reasoning},
    {"\"environment.event.tool_call_delta\"", streamDelta::arguments},
};

// The form the runtime writes, up to the delta's text: one comparison
// stands for the member-by-member walk.
constexpr std::string_view kWrittenPrefix = R"({"jsonrpc":"2.0","method":)";
constexpr std::string_view kWrittenParams = R"(,"params":{"delta":)";

std::optional<deltaEvent> WrittenForm(std::string_view frame) {
  if (!frame.starts_with(kWrittenPrefix)) return std::nullopt;
  frame.remove_prefix(kWrittenPrefix.size());
  for (const auto& m : kDeltaMethods) {
    if (!frame.starts_with(m.quoted)) continue;
    frame.remove_prefix(m.quoted.size());
    if (!frame.starts_with(kWrittenParams)) return std::nullopt;
    frame.remove_prefix(kWrittenParams.size());
    scanner sc(frame);
    deltaEvent out;
    out.kind = m.kind;
    if (!sc.string(&out.text) || !sc.take('}') || !sc.take('}') || !sc.atEnd()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<deltaEvent> ScanDeltaNotification(std::string_view frame) {
  if (auto written = WrittenForm(frame)) return written;
  scanner sc(frame);
  if (!sc.take('{')) return std::nullopt;
  bool haveVersion = false, haveMethod = false, haveParams = false;
  deltaEvent out;
  for (bool first = true;; first = false) {
    if (!first && !sc.take(',')) break;
    if (!haveVersion && sc.literal("\"jsonrpc\"")) {
      haveVersion = true;
      if (!sc.take(':') || !sc.string(nullptr)) return std::nullopt;
    } else if (!haveMethod && sc.literal("\"method\"")) {
      haveMethod = true;
      if (!sc.take(':')) return std::nullopt;
      // The accepted names hold no escapes: their bytes as they stand.
      const deltaMethod* found = nullptr;
      for (const auto& m : kDeltaMethods) {
        if (sc.peek(m.quoted)) found = &m;
      }
      if (found == nullptr || !sc.literal(found->quoted)) return std::nullopt;
      out.kind = found->kind;
    } else if (!haveParams && sc.literal("\"params\"")) {
      haveParams = true;
      if (!sc.take(':') || !sc.take('{') || !sc.literal("\"delta\"") || !sc.take(':') || !sc.string(&out.text) ||
          !sc.take('}')) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;  // "id", any other member, or one given twice
    }
  }
  if (!sc.take('}') || !sc.atEnd() || !haveMethod || !haveParams) return std::nullopt;
  return out;
}

}  // namespace vorlan::remote
