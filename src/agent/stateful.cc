#include "agent/stateful.h"

#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/window/tool_pairing.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/json_string_scan.h"

namespace vorlan::agent {
namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Compact form of a value's bytes, as Go writes a raw message: no white
// space between tokens, and <, >, &, U+2028 and U+2029 escaped in strings.
// Every other byte, escapes and number spellings included, stays.
std::string compactRaw(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool inString = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (!inString) {
      if (isJSONSpace(static_cast<char>(c))) continue;
      if (c == '"') inString = true;
      out += static_cast<char>(c);
      continue;
    }
    if (c == '\\' && i + 1 < v.size()) {
      out += v.substr(i, 2);
      ++i;
    } else if (c == '"') {
      inString = false;
      out += '"';
    } else if (c == '<' || c == '>' || c == '&') {
      out += fmt::format("\\u00{:02x}", c);
    } else if (c == 0xE2 && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(v[i + 2]) == 0xA8 || static_cast<unsigned char>(v[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(v[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct RawMember {
  std::string key;         // decoded
  std::string_view value;  // the value's bytes
};

// The top-level members of a readable object, in text order.
std::optional<std::vector<RawMember>> splitMembers(std::string_view s) {
  std::vector<RawMember> out;
  size_t i = 0;
  auto space = [&] { i = base::SkipJSONSpace(s, i); };
  space();
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    space();
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '}') return out;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] != '"') return std::nullopt;
    const size_t keyBegin = i;
    if (!base::SkipJSONValue(s, i)) return std::nullopt;
    auto key = base::ParseJSON(s.substr(keyBegin, i - keyBegin));
    if (!key || !key->is_string()) return std::nullopt;
    space();
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    space();
    const size_t valueBegin = i;
    if (!base::SkipJSONValue(s, i)) return std::nullopt;
    out.push_back(RawMember{key->get<std::string>(), s.substr(valueBegin, i - valueBegin)});
  }
}

}  // namespace

Window stripInputItemMetadata(const Window& items) {
  if (items.empty()) return items;
  Window out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(stripSingleInputItemMetadata(item));
  return out;
}

WindowItem stripSingleInputItemMetadata(const WindowItem& item) {
  // Read as a map of raw members and written back the way such a map
  // encodes: keys sorted, every value's bytes kept (compacted), a repeated
  // key's last value winning.
  if (!item.Readable()) return item;
  auto members = splitMembers(item.JSON());
  if (!members) return item;
  std::map<std::string, std::string_view> byKey;
  for (const auto& m : *members) byKey[m.key] = m.value;
  if (byKey.erase("metadata") == 0) return item;
  std::string out = "{";
  for (const auto& [key, value] : byKey) {
    if (out.size() > 1) out += ',';
    base::AppendGoJSONString(out, key);
    out += ':';
    out += compactRaw(value);
  }
  out += '}';
  return WindowItem::Verbatim(std::move(out));
}

}  // namespace vorlan::agent
