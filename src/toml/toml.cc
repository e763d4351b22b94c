/*
 * Builds the Value tree, fills it from JSON and renders it as text. Write hands the root to
 * WriteTableBody, which calls itself for sections and passes everything else to WriteInline;
 * WriteInline and WriteInlineTable call each other for nested values, and the Format functions
 * spell keys and scalars. All of them append to one output string, and the section writer keeps
 * the current header path in a shared vector that it pushes to and pops from around each section.
 */
#include "toml/toml.h"

#include <cmath>
#include <utility>

#include "base/gostr.h"
#include "base/utf8.h"

namespace vorlan::toml {

// Like the other factories, it sets the kind and one payload field and leaves the rest at their
// defaults, so equal contents compare equal.
Value Value::String(std::string s) {
  Value v(Kind::kString);
  v.str_ = std::move(s);
  return v;
}

Value Value::Integer(int64_t i) {
  Value v(Kind::kInteger);
  v.int_ = i;
  return v;
}

Value Value::Float(double f) {
  Value v(Kind::kFloat);
  v.float_ = f;
  return v;
}

Value Value::Boolean(bool b) {
  Value v(Kind::kBoolean);
  v.bool_ = b;
  return v;
}

// Shares str_ with strings; only the kind tells them apart. String("1979-05-27") is written with
// quotes, DateTime of the same text without.
Value Value::DateTime(std::string toml_text) {
  Value v(Kind::kDateTime);
  v.str_ = std::move(toml_text);
  return v;
}

// Defaulted here and not in the class because comparing entries_ needs Entry complete. The inline
// flag counts too, and a NaN float makes a value unequal to itself.
bool Value::operator==(const Value& other) const = default;

Value Value::Array() { return Value(Kind::kArray); }
Value Value::Table() { return Value(Kind::kTable); }

// The kind stays kTable, so IsTable holds for this form as well; code that cares about sections
// must also ask IsInline.
Value Value::InlineTable() {
  Value v(Kind::kTable);
  v.inline_ = true;
  return v;
}

Value& Value::Set(std::string_view key, Value v) {
  if (Value* old = Find(key)) {
    *old = std::move(v);
  } else {
    // May move the whole vector, so pointers from an earlier Find do not survive adding a key.
    entries_.push_back(Entry{std::string(key), std::move(v)});
  }
  return *this;
}

const Value* Value::Find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  // as_const selects the const overload; without it this would call itself forever. Casting const
  // away is sound because *this is not const here.
  return const_cast<Value*>(std::as_const(*this).Find(key));
}

Value& Value::Push(Value v) {
  items_.push_back(std::move(v));
  return *this;
}

Value FromJson(const base::Json& json, bool inline_tables) {
  switch (json.type()) {
    case base::Json::value_t::string:
      return Value::String(json.get<std::string>());
    case base::Json::value_t::boolean:
      return Value::Boolean(json.get<bool>());
    case base::Json::value_t::number_integer:
      return Value::Integer(json.get<int64_t>());
    case base::Json::value_t::number_unsigned: {
      uint64_t u = json.get<uint64_t>();
      // Beyond int64 TOML has no integer; the float keeps the magnitude.
      if (u > static_cast<uint64_t>(INT64_MAX)) return Value::Float(static_cast<double>(u));
      // Fits: larger values have already returned as floats. For example, 18446744073709551615
      // took that way.
      return Value::Integer(static_cast<int64_t>(u));
    }
    case base::Json::value_t::number_float:
      return Value::Float(json.get<double>());
    case base::Json::value_t::array: {
      Value arr = Value::Array();
      for (const auto& item : json) {
        // Leaving an item out shifts the ones after it: [1, null, 2] becomes [1, 2].
        if (item.is_null()) continue;
        // Items are converted inline whatever the caller asked for, so an array of JSON objects
        // stays a one-line value and does not turn into [[...]] sections.
        arr.Push(FromJson(item, true));
      }
      return arr;
    }
    case base::Json::value_t::object: {
      Value t = inline_tables ? Value::InlineTable() : Value::Table();
      for (const auto& [k, item] : json.items()) {
        if (item.is_null()) continue;
        t.Set(k, FromJson(item, inline_tables));
      }
      return t;
    }
    default:
      return inline_tables ? Value::InlineTable() : Value::Table();
  }
}

namespace {

bool IsBareKey(std::string_view key) {
  // An empty key has to be written as "", since nothing at all before the = is not a key.
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An array that TOML lets us write as [[name]] sections.
bool IsArrayOfTables(const Value& v) {
  // An empty array has no item to hang a [[name]] header on and would vanish, so it is written as
  // `name = []`.
  if (v.kind() != Value::Kind::kArray || v.items().empty()) return false;
  for (const auto& item : v.items()) {
    if (!item.IsTable() || item.IsInline()) return false;
  }
  return true;
}

// Both passes of WriteTableBody ask this same question, so an entry is written by exactly one of
// them.
bool IsSection(const Value& v) { return (v.IsTable() && !v.IsInline()) || IsArrayOfTables(v); }

void WriteInline(std::string& out, const Value& v);

void WriteInlineTable(std::string& out, const Value& v) {
  if (v.entries().empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (const auto& e : v.entries()) {
    if (!first) out += ", ";
    first = false;
    out += FormatKey(e.key);
    out += " = ";
    WriteInline(out, e.value);
  }
  out += " }";
}

void WriteInline(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      out += FormatString(v.AsString());
      return;
    case Value::Kind::kInteger:
      out += fmt::format("{}", v.AsInteger());
      return;
    case Value::Kind::kFloat:
      out += FormatFloat(v.AsFloat());
      return;
    case Value::Kind::kBoolean:
      out += v.AsBoolean() ? "true" : "false";
      return;
    case Value::Kind::kDateTime:
      out += v.AsString();
      return;
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ", ";
        first = false;
        WriteInline(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::kTable:
      // The inline flag is not consulted: no header can open inside a value, so a section-form
      // table within a mixed array also comes out in braces.
      WriteInlineTable(out, v);
      return;
  }
}

// Segments are quoted one by one, so the path {"a.b", "c"} gives "a.b".c, two segments and not
// three.
std::string HeaderPath(const std::vector<std::string>& path) {
  std::string s;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) s += '.';
    s += FormatKey(path[i]);
  }
  return s;
}

void Separate(std::string& out) {
  if (!out.empty()) out += '\n';
}

// Writes the body of a table whose header (if any) is already out, then its
// sections under path.
void WriteTableBody(std::string& out, const Value& table, std::vector<std::string>& path) {
  // Direct keys must go first: once a sub-table's header is out, any key line after it would
  // belong to that sub-table.
  for (const auto& e : table.entries()) {
    if (IsSection(e.value)) continue;
    out += FormatKey(e.key);
    out += " = ";
    WriteInline(out, e.value);
    out += '\n';
  }
  for (const auto& e : table.entries()) {
    if (!IsSection(e.value)) continue;
    path.push_back(e.key);
    if (e.value.IsTable()) {
      bool has_direct = false;
      for (const auto& sub : e.value.entries()) has_direct |= !IsSection(sub.value);
      // For x = { y = { z = -7 } } in section form, x has no direct key and gets no header; the
      // recursion then writes [x.y] and z below it.
      if (has_direct || e.value.entries().empty()) {
        Separate(out);
        out += '[' + HeaderPath(path) + "]\n";
      }
      WriteTableBody(out, e.value, path);
    } else {
      // An item gets its header even when empty, because the header is what creates the element.
      // Its own sub-sections must be out before the next item's header, as TOML attaches them to
      // the latest element.
      for (const auto& item : e.value.items()) {
        Separate(out);
        out += "[[" + HeaderPath(path) + "]]\n";
        WriteTableBody(out, item, path);
      }
    }
    path.pop_back();
  }
}

}  // namespace

std::string FormatKey(std::string_view key) {
  return IsBareKey(key) ? std::string(key) : FormatString(key);
}

std::string FormatString(std::string_view raw) {
  std::string s = base::ValidUTF8(raw) ? std::string(raw) : base::SanitizeUTF8(raw);
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Unsigned matters: with a signed char, bytes from 0x80 up would be negative, pass the c < 0x20
  // test and break up UTF-8 letters into escapes.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = base::FormatFloatG(v);
  // Without a point or exponent TOML would read an integer, so "3" becomes "3.0" while "1e+20"
  // stays. NaN and infinities must have returned before this, or "inf" would become "inf.0".
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string FormatInline(const Value& v) {
  std::string out;
  WriteInline(out, v);
  return out;
}

std::string Write(const Value& root) {
  std::string out;
  if (!root.IsTable()) return out;
  std::vector<std::string> path;
  // The path starts empty and the root gets no header; a root in inline form is laid out as a
  // document all the same.
  WriteTableBody(out, root, path);
  return out;
}

}  // namespace vorlan::toml
