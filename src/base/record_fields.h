// One field list per record, read by both codec directions.
//
// A record family describes each record once:
//
//   template <class R, class F>
//     requires std::same_as<std::remove_const_t<R>, Project>
//   void Fields(R& v, F& f) {
//     f("id", v.id);                                 // required
//     f("teamName", v.team_name, Field::kOmitEmpty);  // left out when empty
//   }
//
// and defines its codecs through the generic writer and reader below:
//
//   base::OrderedJson ToJSON(const Project& v) { return fields::Write(v); }
//   base::Result<void> FromJSON(const base::Json& j, Project* out) {
//     return fields::Read(j, out, "Project", kDecoding);
//   }
//
// so a key is spelled in one place and writing and reading cannot disagree.
// Keys are written in the list's order. Reading is Go's encoding/json
// reading (codec::Reader): unknown keys are ignored, missing keys and nulls
// leave the member as it was, the first value of the wrong type fails with
// Go's text while the other members are still filled. A family's Decoding
// names its Go package for those texts; one that reads files people edit
// (the desktop's state records) sets fold_case, so a key in another case
// still reaches its member after the exact key was looked for, as Go's
// decoder does.
//
// Member kinds: std::string, int (Go's int), int64_t, bool, double;
// std::optional of those and of records; std::vector of records or of texts;
// std::map of text to text (written with its keys sorted, as Go does); another
// record with its own ToJSON/FromJSON; base::Json (an object of any values, or
// null). A record kept in a std::vector names its Go type in kTypeName.
//
// Template-heavy: include it only from codec .cc files (and their tests),
// never from a header that others include.
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record_codec.h"

namespace vorlan::base::fields {

enum class Field {
  kRequired,   // always written
  kOptional,   // std::optional: written when it holds a value
  kNullable,   // std::optional: written as null when it holds none
  kOmitEmpty,  // left out when empty, zero, false or (optional) none or zero
  kNullEmpty,  // a list or map written as null when empty (Go's nil slice or map)
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <>
struct IsStringMap<std::map<std::string, std::string>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value() || IsEmpty(*v);
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;  // a record is never empty
  }
}

template <class T>
base::OrderedJson Value(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return base::OrderedJson(v);
  } else if constexpr (std::is_same_v<T, base::Json>) {
    return base::OrderedJson(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? Value(*v) : base::OrderedJson(nullptr);
  } else if constexpr (IsStringMap<T>::value) {
    // Go writes map keys sorted by bytes, as std::map holds them.
    base::OrderedJson o = base::OrderedJson::object();
    for (const auto& [k, x] : v) o[k] = x;
    return o;
  } else if constexpr (IsVector<T>::value) {
    base::OrderedJson a = base::OrderedJson::array();
    for (const auto& x : v) a.push_back(Value(x));
    return a;
  } else {
    return ToJSON(v);
  }
}

}  // namespace detail

// Collects the members of a record as a JSON object, in list order.
class Writer {
 public:
  template <class T>
  void operator()(const char* key, const T& member, Field kind = Field::kRequired) {
    if (kind == Field::kOmitEmpty && detail::IsEmpty(member)) return;
    if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) {
      if (kind == Field::kNullEmpty && member.empty()) {
        j[key] = nullptr;
        return;
      }
    }
    if constexpr (detail::IsOptional<T>::value) {
      if (kind == Field::kOptional && !member) return;
    }
    j[key] = detail::Value(member);
  }

  base::OrderedJson j = base::OrderedJson::object();
};

// Fills the members of a record from a JSON object.
class Reader {
 public:
  Reader(const base::Json& j, std::string record, codec::Decoding how) : rd_(j, std::move(record), how) {}

  template <class T>
  void operator()(const char* key, T& member, Field = Field::kRequired) {
    if constexpr (std::is_same_v<T, std::string>) {
      rd_.Str(key, &member);
    } else if constexpr (std::is_same_v<T, bool>) {
      rd_.Bool(key, &member);
    } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int>) {
      rd_.Int(key, &member);
    } else if constexpr (std::is_same_v<T, double>) {
      rd_.Float(key, &member);
    } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
      rd_.OptInt(key, &member);
    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
      rd_.OptFloat(key, &member);
    } else if constexpr (detail::IsOptional<T>::value) {
      rd_.OptObj(key, &member);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      rd_.StrList(key, &member);
    } else if constexpr (detail::IsStringMap<T>::value) {
      rd_.StrMap(key, &member);
    } else if constexpr (detail::IsVector<T>::value) {
      rd_.List(key, &member);
    } else if constexpr (std::is_same_v<T, base::Json>) {
      rd_.Map(key, &member);
    } else {
      rd_.Obj(key, &member);
    }
  }

  base::Result<void> Done() const { return rd_.Done(); }

 private:
  codec::Reader rd_;
};

template <class T>
base::OrderedJson Write(const T& v) {
  Writer w;
  Fields(v, w);
  return std::move(w.j);
}

// record names the type in errors ("Session": "... Go struct field
// Session.turn ...", "... Go value of type http.Session").
template <class T>
base::Result<void> Read(const base::Json& j, T* out, std::string_view record, codec::Decoding how) {
  if (auto r = codec::CheckObject(j, record, how.go_package); !r) return r;
  Reader r(j, std::string(record), how);
  Fields(*out, r);
  return r.Done();
}

}  // namespace vorlan::base::fields
