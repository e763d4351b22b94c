// The JSON codec of the desktop's records. Each record declares its fields
// once, in a static Fields(visitor, record) template:
//
//   template <class V> static void Fields(V& v, Rec& r) {
//     v("id", r.ID);
//     v("name", r.Name, Omit::kEmpty);
//   }
//
// Writing follows the declaration order and Go's encoder (the escaping of
// base::MarshalGo). Reading follows Go's decoder: the exact key first, else
// the first key equal without regard to ASCII case; unknown keys are
// ignored; a value of the wrong type leaves its field zero, the other fields
// are still filled, and the first such mismatch is returned as the error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/gostr.h"
#include "base/json.h"

namespace vorlan::desktop::app {

enum class Omit {
  kNever,  // always written
  kEmpty,  // left out when zero, empty or absent (Go's omitempty)
};


class JsonWriter {
 public:
  base::OrderedJson out = base::OrderedJson::object();

  void operator()(const char* key, const std::string& v, Omit o = Omit::kNever) {
    if (o == Omit::kEmpty && v.empty()) return;
    out[key] = v;
  }
  void operator()(const char* key, const bool& v, Omit o = Omit::kNever) {
    if (o == Omit::kEmpty && !v) return;
    out[key] = v;
  }
  void operator()(const char* key, const int& v, Omit o = Omit::kNever) {
    if (o == Omit::kEmpty && v == 0) return;
    out[key] = v;
  }
  void operator()(const char* key, const int64_t& v, Omit o = Omit::kNever) {
    if (o == Omit::kEmpty && v == 0) return;
    out[key] = v;
  }
  void operator()(const char* key, const std::vector<std::string>& v, Omit o = Omit::kNever) {
    if (o == Omit::kEmpty && v.empty()) return;
    out[key] = v.empty() ? base::OrderedJson(nullptr) : base::OrderedJson(v);
  }
  void operator()(const char* key, const std::map<std::string, std::string>& v,
                  Omit o = Omit::kNever) {
    if (o == Omit::kEmpty && v.empty()) return;
    base::OrderedJson m = v.empty() ? base::OrderedJson(nullptr) : base::OrderedJson::object();
    for (const auto& [k, val] : v) m[k] = val;
    out[key] = std::move(m);
  }
  template <class R>
  void operator()(const char* key, const R& v, Omit = Omit::kNever)
    requires std::is_class_v<R> && requires(JsonWriter& w, R& r) { R::Fields(w, r); }
  {
    out[key] = Encode(v);
  }
  template <class R>
  void operator()(const char* key, const std::optional<R>& v, Omit o = Omit::kNever) {
    if (!v) {
      if (o != Omit::kEmpty) out[key] = nullptr;
      return;
    }
    out[key] = Encode(*v);
  }
  // A nil slice is written as null, as Go writes it.
  template <class R>
  void operator()(const char* key, const std::vector<R>& v, Omit o = Omit::kNever)
    requires requires(JsonWriter& w, R& r) { R::Fields(w, r); }
  {
    if (o == Omit::kEmpty && v.empty()) return;
    if (v.empty()) {
      out[key] = nullptr;
      return;
    }
    base::OrderedJson arr = base::OrderedJson::array();
    for (const auto& item : v) arr.push_back(Encode(item));
    out[key] = std::move(arr);
  }

  template <class R>
  static base::OrderedJson Encode(const R& r) {
    JsonWriter w;
    R::Fields(w, const_cast<R&>(r));
    return std::move(w.out);
  }
};

class JsonReader {
 public:
  explicit JsonReader(const base::Json& obj, std::string record) : obj_(obj), record_(std::move(record)) {}

  void operator()(const char* key, std::string& v, Omit = Omit::kNever) {
    const base::Json* j = Find(key);
    if (!j || j->is_null()) return;
    if (j->is_string()) v = j->get<std::string>();
    else Mismatch(key, *j, "string");
  }
  void operator()(const char* key, bool& v, Omit = Omit::kNever) {
    const base::Json* j = Find(key);
    if (!j || j->is_null()) return;
    if (j->is_boolean()) v = j->get<bool>();
    else Mismatch(key, *j, "bool");
  }
  void operator()(const char* key, int& v, Omit = Omit::kNever) {
    int64_t wide = v;
    if (ReadInt(key, wide, "int")) v = static_cast<int>(wide);
  }
  void operator()(const char* key, int64_t& v, Omit = Omit::kNever) { ReadInt(key, v, "int64"); }
  void operator()(const char* key, std::vector<std::string>& v, Omit = Omit::kNever) {
    const base::Json* j = Find(key);
    if (!j || j->is_null()) return;
    if (!j->is_array()) return Mismatch(key, *j, "[]string");
    v.clear();
    for (const auto& e : *j) {
      if (e.is_string()) v.push_back(e.get<std::string>());
      else {
        v.emplace_back();
        Mismatch(key, e, "string");
      }
    }
  }
  void operator()(const char* key, std::map<std::string, std::string>& v, Omit = Omit::kNever) {
    const base::Json* j = Find(key);
    if (!j || j->is_null()) return;
    if (!j->is_object()) return Mismatch(key, *j, "map[string]string");
    for (const auto& [k, e] : j->items()) {
      if (e.is_string()) v[k] = e.get<std::string>();
      else Mismatch(key, e, "string");
    }
  }
  template <class R>
  void operator()(const char* key, R& v, Omit = Omit::kNever)
    requires std::is_class_v<R> && requires(JsonReader& rd, R& r) { R::Fields(rd, r); }
  {
    const base::Json* j = Find(key);
    if (!j || j->is_null()) return;
    if (!j->is_object()) return Mismatch(key, *j, "object");
    Nested(*j, v);
  }
  template <class R>
  void operator()(const char* key, std::optional<R>& v, Omit = Omit::kNever) {
    const base::Json* j = Find(key);
    if (!j) return;
    if (j->is_null()) {
      v.reset();
      return;
    }
    if (!j->is_object()) return Mismatch(key, *j, "object");
    if (!v) v.emplace();
    Nested(*j, *v);
  }
  template <class R>
  void operator()(const char* key, std::vector<R>& v, Omit = Omit::kNever)
    requires requires(JsonReader& rd, R& r) { R::Fields(rd, r); }
  {
    const base::Json* j = Find(key);
    if (!j || j->is_null()) return;
    if (!j->is_array()) return Mismatch(key, *j, "array");
    v.clear();
    for (const auto& e : *j) {
      v.emplace_back();
      if (e.is_null()) continue;
      if (!e.is_object()) {
        Mismatch(key, e, "object");
        continue;
      }
      Nested(e, v.back());
    }
  }

  const std::optional<base::Error>& error() const { return error_; }

 private:
  template <class R>
  void Nested(const base::Json& j, R& r) {
    JsonReader inner(j, record_);
    R::Fields(inner, r);
    if (!error_ && inner.error_) error_ = inner.error_;
  }

  bool ReadInt(const char* key, int64_t& v, const char* type) {
    const base::Json* j = Find(key);
    if (!j || j->is_null()) return false;
    if (j->is_number_integer()) {
      v = j->is_number_unsigned() ? static_cast<int64_t>(j->get<uint64_t>()) : j->get<int64_t>();
      return true;
    }
    Mismatch(key, *j, type);
    return false;
  }

  const base::Json* Find(std::string_view key) const {
    if (!obj_.is_object()) return nullptr;
    if (auto it = obj_.find(std::string(key)); it != obj_.end()) return &*it;
    std::string lower = base::ToLowerASCII(key);
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (base::ToLowerASCII(it.key()) == lower) return &*it;
    }
    return nullptr;
  }

  void Mismatch(std::string_view key, const base::Json& got, std::string_view want) {
    if (error_) return;
    const char* kind = got.is_string()    ? "string"
                       : got.is_boolean() ? "bool"
                       : got.is_number()  ? "number"
                       : got.is_array()   ? "array"
                       : got.is_object()  ? "object"
                                          : "null";
    error_ = base::Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                     kind, record_, key, want));
  }

  const base::Json& obj_;
  std::string record_;
  std::optional<base::Error> error_;
};

// The record as indented JSON ("  " per level, no final newline).
template <class R>
base::Result<std::string> EncodeRecord(const R& r) {
  base::GoJSONOptions opts;
  opts.indent = "  ";
  return base::MarshalGo(JsonWriter::Encode(r), opts);
}

// Decodes text into r (which should start zero). A syntax error or a top
// level that is not an object fails before anything is stored; a type
// mismatch fails after the fitting fields were filled.
template <class R>
base::Result<void> DecodeRecord(std::string_view text, R& r, std::string record_name) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_null()) return base::Ok();
  if (!parsed->is_object()) {
    return base::Fail("json: cannot unmarshal {} into Go value of type {}",
                      parsed->is_array() ? "array" : parsed->is_string() ? "string" : "number",
                      record_name);
  }
  JsonReader rd(*parsed, record_name);
  R::Fields(rd, r);
  if (rd.error()) return std::unexpected(*rd.error());
  return base::Ok();
}

// Decodes an already parsed value the same way.
template <class R>
base::Result<void> DecodeRecordValue(const base::Json& value, R& r, std::string record_name) {
  if (value.is_null()) return base::Ok();
  if (!value.is_object()) return base::Fail("json: cannot unmarshal into Go value of type {}", record_name);
  JsonReader rd(value, record_name);
  R::Fields(rd, r);
  if (rd.error()) return std::unexpected(*rd.error());
  return base::Ok();
}

}  // namespace vorlan::desktop::app
