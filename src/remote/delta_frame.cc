#include "remote/delta_frame.h"

#include "base/utf8.h"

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
  bool sawNonASCII() const { return nonASCII_; }

  // A member name, compared as it stands: a name with an escape gives up.
  bool key(std::string_view& out) {
    if (!take('"')) return false;
    const size_t start = i_;
    while (i_ < s_.size()) {
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') {
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (b == '\\' || b < 0x20) return false;
      if (b >= 0x80) nonASCII_ = true;
      ++i_;
    }
    return false;
  }

  // A string value decoded into out (when given): the two-character escapes
  // only; bytes of 0x80 and above are kept and checked as UTF-8 afterwards.
  bool string(std::string* out) {
    if (!take('"')) return false;
    size_t run = i_;
    auto flush = [&] {
      if (out != nullptr) out->append(s_.data() + run, i_ - run);
    };
    while (i_ < s_.size()) {
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') {
        flush();
        ++i_;
        return true;
      }
      if (b < 0x20) return false;
      if (b >= 0x80) nonASCII_ = true;
      if (b != '\\') {
        ++i_;
        continue;
      }
      flush();
      if (i_ + 1 >= s_.size()) return false;
      char decoded;
      switch (s_[i_ + 1]) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        default: return false;  // \u and anything unknown: the parser decides
      }
      if (out != nullptr) out->push_back(decoded);
      i_ += 2;
      run = i_;
    }
    return false;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  bool nonASCII_ = false;
};

constexpr std::string_view kDeltaMethodPrefix = "environment.event.";

std::optional<streamDelta> DeltaMethod(std::string_view method) {
  if (!method.starts_with(kDeltaMethodPrefix)) return std::nullopt;
  method.remove_prefix(kDeltaMethodPrefix.size());
  if (method == "text_delta") return streamDelta::text;
  if (method == "reasoning_delta") return streamDelta::reasoning;
  if (method == "tool_call_delta") return streamDelta::arguments;
  return std::nullopt;
}

}  // namespace

std::optional<deltaEvent> ScanDeltaNotification(std::string_view frame) {
  scanner sc(frame);
  if (!sc.take('{')) return std::nullopt;
  bool haveVersion = false, haveMethod = false, haveParams = false;
  std::optional<streamDelta> kind;
  deltaEvent out;
  for (bool first = true;; first = false) {
    if (!first && !sc.take(',')) break;
    std::string_view name;
    if (!sc.key(name) || !sc.take(':')) return std::nullopt;
    if (name == "jsonrpc" && !haveVersion) {
      haveVersion = true;
      if (!sc.string(nullptr)) return std::nullopt;
    } else if (name == "method" && !haveMethod) {
      haveMethod = true;
      std::string_view method;
      // The accepted names hold no escapes, so the raw bytes are the name.
      if (!sc.key(method)) return std::nullopt;
      kind = DeltaMethod(method);
      if (!kind) return std::nullopt;
    } else if (name == "params" && !haveParams) {
      haveParams = true;
      std::string_view member;
      if (!sc.take('{') || !sc.key(member) || member != "delta" || !sc.take(':') || !sc.string(&out.text) ||
          !sc.take('}')) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;  // "id", any other member, or one given twice
    }
  }
  if (!sc.take('}') || !sc.atEnd() || !haveMethod || !haveParams) return std::nullopt;
  // Invalid UTF-8 is repaired by the parser, byte by byte: leave it to it.
  if (sc.sawNonASCII() && !base::ValidUTF8(frame)) return std::nullopt;
  out.kind = *kind;
  return out;
}

}  // namespace vorlan::remote
