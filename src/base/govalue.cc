/*
 * Writes a JSON value as Go-style text by walking it recursively and appending to one shared
 * output string, with a variant that parses a body first and falls back to an empty map.
 */
#include "base/govalue.h"

#include "base/gostr.h"

namespace vorlan::base {
namespace {

void appendGoValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "<nil>";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers pass through double too, so those beyond 2^53 can lose their low digits.
      out += FormatFloatG(v.get<double>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        appendGoValue(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // Json keeps object keys sorted by their bytes, as Go's fmt sorts
      // string map keys.
      out += "map[";
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        appendGoValue(out, e);
      }
      out += ']';
      return;
    }
    default:
      // Reached by binary and discarded values, which have no text form here.
      out += "<nil>";
      return;
  }
}

}  // namespace

std::string FormatGoValue(const Json& value) {
  std::string out;
  appendGoValue(out, value);
  return out;
}

std::string FormatGoMapOfBody(std::string_view body) {
  auto parsed = ParseJSON(body);
  // Valid JSON of another kind, such as "null" or "[1,2]", ends up here along with syntax errors.
  if (!parsed || !parsed->is_object()) return "map[]";
  return FormatGoValue(*parsed);
}

}  // namespace vorlan::base
