// An ordered TOML document and its writer.
//
// Readers of TOML (toml++) sort keys when they serialise, but the files we
// write are read by people, so keys must come out in the order the record
// declares them. A Value is a tree of tables, arrays and scalars that keeps
// insertion order; Write renders it as TOML 1.0 text:
//  - scalars and arrays of a table come first as `key = value`, then its
//    sub-tables as `[a.b]` sections and its arrays of tables as `[[a.b]]`
//    entries, each in insertion order;
//  - a table holding only sub-tables gets no header of its own (TOML makes it
//    implicitly); an empty table does, so that it still exists when read back;
//  - keys are bare when they can be ([A-Za-z0-9_-]+), else basic quoted
//    strings, also inside dotted headers (`["/src/api".agent]`);
//  - strings use basic-string escapes; invalid UTF-8 becomes U+FFFD;
//  - arrays inside inline values and arrays holding anything but tables are
//    written inline (`[1, "a", { k = true }]`);
//  - dates and times are kept as their TOML text and written as they are.
//
// Reading is toml++'s, always included through tomlpp.h (its internal
// checks defused); from_node.h turns a toml++ node into a Value for writers
// that carry keys they read, and every decoder bounds a text's nesting with
// CheckNesting before parsing it. edit.h changes a person's file in place,
// only at the edited keys.
//
// Threads: values are plain data; Write is pure and safe on any thread for a
// value no other thread is changing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::toml {

class Value {
 public:
  enum class Kind { kString, kInteger, kFloat, kBoolean, kDateTime, kArray, kTable };
  struct Entry;

  static Value String(std::string s);
  static Value Integer(int64_t v);
  static Value Float(double v);
  static Value Boolean(bool v);
  // A local date, local time, local date-time or offset date-time, as its
  // TOML text ("1979-05-27T07:32:00Z"); the caller vouches for the text.
  static Value DateTime(std::string toml_text);
  static Value Array();
  // A table that Write renders as a section (or sections) of its own.
  static Value Table();
  // A table that Write renders as `{ k = v, ... }` at its place.
  static Value InlineTable();

  Kind kind() const { return kind_; }
  bool IsTable() const { return kind_ == Kind::kTable; }
  bool IsInline() const { return inline_; }

  const std::string& AsString() const { return str_; }  // also a date's text
  int64_t AsInteger() const { return int_; }
  double AsFloat() const { return float_; }
  bool AsBoolean() const { return bool_; }

  // Tables: sets key, replacing an existing value in its place or appending.
  // Returns the table, for chaining.
  Value& Set(std::string_view key, Value v);
  // Tables: the value of key, or null.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  const std::vector<Entry>& entries() const { return entries_; }

  // Arrays: appends and returns the array.
  Value& Push(Value v);
  const std::vector<Value>& items() const { return items_; }

  // Tables and arrays: no entries or items.
  bool Empty() const { return entries_.empty() && items_.empty(); }

  // Same kind, form and content, entries in the same order.
  bool operator==(const Value& other) const;

 private:
  // Defined below Entry: clang instantiates the members' destructors here,
  // and Entry must be complete by then.
  explicit Value(Kind k);

  Kind kind_;
  bool inline_ = false;
  bool bool_ = false;
  int64_t int_ = 0;
  double float_ = 0;
  std::string str_;
  std::vector<Value> items_;
  std::vector<Entry> entries_;
};

struct Value::Entry {
  std::string key;
  Value value;
  bool operator==(const Entry&) const = default;
};

inline Value::Value(Kind k) : kind_(k) {}

// A JSON value as TOML: objects become tables (inline when `inline_tables`),
// arrays inline arrays, numbers integers or floats. TOML has no null: null
// members of objects and null items of arrays are left out, and a null
// value itself becomes an empty table.
Value FromJson(const base::Json& json, bool inline_tables = false);

// The document text of a table (a non-table renders as an empty document).
// Ends with a new line unless empty.
std::string Write(const Value& root);

// The deepest nesting of tables, arrays and inline tables our TOML decoders
// accept. toml++ (used by the decoders) bounds arrays and inline tables but
// not dotted keys and table headers, and walks and frees its tree by
// recursion; the decoders check a text with CheckNesting before parsing it.
inline constexpr size_t kMaxNesting = 512;
// An upper bound of the text's nesting, read without parsing it: two levels
// per table header segment plus, at every place, the key segments and the open
// arrays and inline tables around it. Never less than the true depth.
size_t NestingBound(std::string_view text);
// Fails with "tables nest deeper than 512 levels" when the bound is above
// kMaxNesting.
base::Result<void> CheckNesting(std::string_view text);

// A key as TOML writes it: bare when it can be, else quoted.
std::string FormatKey(std::string_view key);
// A basic string literal, quotes included.
std::string FormatString(std::string_view s);
// A float as TOML reads it back exactly: "1.5", "1e+20", "3.0", "inf", "nan".
std::string FormatFloat(double v);
// A value as it stands after `key = `: scalars, arrays and tables inline.
std::string FormatInline(const Value& v);

}  // namespace vorlan::toml
