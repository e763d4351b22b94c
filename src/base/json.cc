#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/base64.h"
#include "base/gostr.h"
#include "base/utf8.h"

namespace vorlan::base {
namespace {

// kSafe[b] is 1 for ASCII bytes that go out as they are; 0 for bytes that
// need an escape (and for every byte >= 0x80, which takes the UTF-8 path).
struct SafeTable {
  unsigned char html[256] = {};
  unsigned char plain[256] = {};
  constexpr SafeTable() {
    for (int b = 0x20; b < 0x80; ++b) {
      const bool special = b == '"' || b == '\\';
      const bool markup = b == '<' || b == '>' || b == '&';
      plain[b] = !special;
      html[b] = !special && !markup;
    }
  }
};
constexpr SafeTable kSafe;
constexpr char kHex[] = "0123456789abcdef";

template <typename J>
class GoWriter {
 public:
  GoWriter(std::string& out, const GoJSONOptions& opts)
      : out_(out),
        opts_(opts),
        pretty_(opts.marshal_indent || !opts.prefix.empty() || !opts.indent.empty()) {}

  // Returns false after the first value Go refuses; err_ says which.
  bool Write(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::detail::value_t::null:
      case nlohmann::detail::value_t::discarded:
        out_.append("null");
        return true;
      case nlohmann::detail::value_t::boolean:
        out_.append(v.template get<bool>() ? "true" : "false");
        return true;
      case nlohmann::detail::value_t::number_integer:
        AppendNumber(v.template get<int64_t>());
        return true;
      case nlohmann::detail::value_t::number_unsigned:
        AppendNumber(v.template get<uint64_t>());
        return true;
      case nlohmann::detail::value_t::number_float:
        return WriteFloat(v.template get<double>());
      case nlohmann::detail::value_t::string:
        AppendGoJSONString(out_, v.template get_ref<const typename J::string_t&>(), opts_.escape_html);
        return true;
      case nlohmann::detail::value_t::binary:
        WriteBase64(v.get_binary());
        return true;
      case nlohmann::detail::value_t::array: {
        const auto& arr = v.template get_ref<const typename J::array_t&>();
        if (arr.empty()) {
          out_.append("[]");
          return true;
        }
        out_.push_back('[');
        bool first = true;
        for (const J& e : arr) {
          if (!first) out_.push_back(',');
          first = false;
          Newline(depth + 1);
          if (!Write(e, depth + 1)) return false;
        }
        Newline(depth);
        out_.push_back(']');
        return true;
      }
      case nlohmann::detail::value_t::object: {
        const auto& obj = v.template get_ref<const typename J::object_t&>();
        if (obj.empty()) {
          out_.append("{}");
          return true;
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, value] : obj) {
          if (!first) out_.push_back(',');
          first = false;
          Newline(depth + 1);
          AppendGoJSONString(out_, key, opts_.escape_html);
          out_.push_back(':');
          if (pretty_) out_.push_back(' ');
          if (!Write(value, depth + 1)) return false;
        }
        Newline(depth);
        out_.push_back('}');
        return true;
      }
    }
    out_.append("null");
    return true;
  }

  std::string err_;

 private:
  template <typename N>
  void AppendNumber(N n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), n);
    out_.append(buf, size_t(res.ptr - buf));
  }

  // encoding/json's float encoder: %f between 1e-6 and 1e21, else %e with a
  // one-digit negative exponent written without its leading zero.
  bool WriteFloat(double f) {
    if (std::isnan(f) || std::isinf(f)) {
      err_ = "json: unsupported value: " + FormatFloatG(f);
      return false;
    }
    const double abs = std::fabs(f);
    const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
    AppendFloat(out_, f, exp ? 'e' : 'f');
    if (exp) {
      const size_t n = out_.size();
      if (n >= 4 && out_[n - 4] == 'e' && out_[n - 3] == '-' && out_[n - 2] == '0') {
        out_[n - 2] = out_[n - 1];
        out_.pop_back();
      }
    }
    return true;
  }

  // Go encodes byte slices as standard base64 strings.
  void WriteBase64(const std::vector<std::uint8_t>& bytes) {
    out_.push_back('"');
    AppendBase64(out_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    out_.push_back('"');
  }

  void Newline(int depth) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(opts_.prefix);
    for (int i = 0; i < depth; ++i) out_.append(opts_.indent);
  }

  std::string& out_;
  const GoJSONOptions& opts_;
  const bool pretty_;
};

template <typename J>
Result<std::string> MarshalGoImpl(const J& v, const GoJSONOptions& opts) {
  std::string out;
  GoWriter<J> w(out, opts);
  if (!w.Write(v, 0)) return Fail(Error(std::move(w.err_)));
  return out;
}

// nlohmann's own tree builder with a count of the open arrays and objects:
// the parser itself keeps its stack on the heap, but copying, comparing and
// writing a value recurse once per level, so a value nested without bound
// could later overflow the stack of whichever thread touches it. Going past
// the limit stops the parse (returning false ends it without an exception).
template <typename J>
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  explicit DepthLimitedBuilder(J& root) : Base(root, /*allow_exceptions=*/true) {}

  bool start_object(std::size_t n) { return Open() && Base::start_object(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return Open() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool Open() {
    if (++depth_ <= kMaxJSONDepth) return true;
    too_deep_ = true;
    return false;
  }

  int depth_ = 0;
  bool too_deep_ = false;
};

template <typename J>
Result<J> ParseImpl(std::string_view text) {
  // Go's decoder reads invalid UTF-8 in strings as U+FFFD, one per bad byte;
  // outside strings such bytes stay a syntax error either way.
  std::string repaired;
  if (!ValidUTF8(text)) {
    repaired = SanitizeUTF8(text);
    text = repaired;
  }
  try {
    J root;
    DepthLimitedBuilder<J> builder(root);
    if (!J::sax_parse(text.begin(), text.end(), &builder)) {
      if (builder.too_deep()) return Fail(Error(std::string(kJSONTooDeep)));
      // Syntax errors throw; a builder that stops for another reason has
      // no message of its own.
      return Fail(Error("syntax error: the JSON text could not be read"));
    }
    return root;
  } catch (const std::exception& e) {
    // nlohmann prefixes "[json.exception.parse_error.101] "; the rest reads
    // like our other errors.
    std::string_view msg = e.what();
    if (!msg.empty() && msg[0] == '[') {
      if (size_t end = msg.find("] "); end != std::string_view::npos) msg.remove_prefix(end + 2);
    }
    return Fail(Error(std::string(msg)));
  }
}

template <typename J>
std::string DumpImpl(const J& v, int indent) {
  try {
    return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    // dump with the replace handler has no other failure; keep the promise
    // not to throw even so.
    return "null";
  }
}

}  // namespace

void AppendGoJSONString(std::string& out, std::string_view s, bool escape_html) {
  const unsigned char* safe = escape_html ? kSafe.html : kSafe.plain;
  const char* p = s.data();
  const size_t n = s.size();
  // Grow geometrically: reserving the exact size on every call would copy the
  // whole output once per string.
  if (const size_t need = out.size() + n + 2; need > out.capacity()) {
    out.reserve(std::max(need, 2 * out.capacity()));
  }
  out.push_back('"');
  size_t start = 0, i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (safe[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(p + start, i - start);
      switch (b) {
        case '\\': out.append("\\\\"); break;
        case '"': out.append("\\\""); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          // Control bytes and, when escaping HTML, < > &.
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    size_t size;
    const char32_t r = DecodeRuneUTF8(s, i, &size);
    if (r == kRuneError && size == 1) {
      out.append(p + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // Line and paragraph separators are valid JSON but end lines in
    // JavaScript, so Go escapes them.
    if (r == 0x2028 || r == 0x2029) {
      out.append(p + start, i - start);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(p + start, n - start);
  out.push_back('"');
}

Result<Json> ParseJSON(std::string_view text) { return ParseImpl<Json>(text); }
Result<OrderedJson> ParseOrderedJSON(std::string_view text) { return ParseImpl<OrderedJson>(text); }

std::string DumpJSON(const Json& v, int indent) { return DumpImpl(v, indent); }
std::string DumpJSON(const OrderedJson& v, int indent) { return DumpImpl(v, indent); }

Result<std::string> MarshalGo(const Json& v, const GoJSONOptions& opts) {
  return MarshalGoImpl(v, opts);
}
Result<std::string> MarshalGo(const OrderedJson& v, const GoJSONOptions& opts) {
  return MarshalGoImpl(v, opts);
}

std::string GoJSONQuote(std::string_view s) {
  std::string out;
  AppendGoJSONString(out, s);
  return out;
}

std::string RawJSONArray(const std::vector<std::string>& raw_items) {
  size_t size = 2;
  for (const auto& item : raw_items) size += item.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < raw_items.size(); ++i) {
    if (i > 0) out += ',';
    out += raw_items[i];
  }
  out += ']';
  return out;
}

std::string RawJSONObject(const RawJSONMembers& members) {
  size_t size = 2;
  for (const auto& [k, v] : members) size += k.size() + v.size() + 4;
  std::string out;
  out.reserve(size);
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    AppendGoJSONString(out, members[i].first);
    out += ':';
    out += members[i].second;
  }
  out += '}';
  return out;
}

}  // namespace vorlan::base
