// Reading a tool call's argument map.
//
// ParseArguments turns the model's JSON argument text into an argument map
// whose numbers are all doubles, as the engine hands them to tools.
//
// UnmarshalArgs fills a record from an argument map. A record lists its
// fields once, in declaration order, in a constexpr table named kArgFields;
// each entry pairs a tag with a member. The tag is the argument's name,
// optionally followed by ",optional":
//
//   struct EditArgs {
//     std::string path;
//     std::optional<int64_t> line;
//     std::vector<std::string> items;
//     static constexpr auto kArgFields = std::make_tuple(
//         Arg("path", &EditArgs::path), Arg("line,optional", &EditArgs::line),
//         Arg("items", &EditArgs::items));
//   };
//   EditArgs a;
//   if (auto r = UnmarshalArgs(args, &a); !r) return Fail(r.error());
//
// Field kinds: bool; every integer width; float and double; std::string;
// std::vector of a kind; a nested record (with its own kArgFields);
// std::optional, std::unique_ptr and std::shared_ptr of a kind (references:
// null gives the empty reference); Json (any value, stored as is); and maps
// from std::string to Json (an object, stored as is). A member of any other
// type does not compile. Numbers convert between JSON kinds and field kinds
// (the text " 42 " into an int, 3.9 into 3), but a boolean is only a JSON
// true or false: the text "yes" or "true" is refused, never guessed. Null
// stands for an absent optional argument (the field keeps its default); for
// a required argument, or an element of a list, it is refused unless the
// field is a std::optional, a reference or Json, which can hold "none". Every
// required argument that is absent is reported in one error. A decoding
// error leaves the fields decoded before it set; callers discard the record.
//
// Everything here touches only its arguments: safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tools/tool.h"

namespace vorlan::tools {

// Parses the model's argument text; every number, nested ones too, becomes a
// double, as a JSON decoder into untyped values does in the engine's wire
// format.
base::Result<Json> ParseArguments(std::string_view json_text);

template <class R, class M>
struct ArgField {
  std::string_view tag;
  M R::*member;
};

template <class R, class M>
constexpr ArgField<R, M> Arg(std::string_view tag, M R::*member) {
  return {tag, member};
}

// The argument's text when present and a string. Absent: "<name> is required"
// when required, else empty text. Not a string (null too): "<name> must be a
// string". Empty and required: "<name> cannot be empty". Never trimmed.
base::Result<std::string> GetStringArg(const ArgMap& args, std::string_view name, bool required);

// The argument when a boolean; default_value when absent or null. Any other
// value (the text "true" too): "<name> must be a boolean (true or false)".
base::Result<bool> GetBoolArg(const ArgMap& args, std::string_view name, bool default_value);

namespace args_internal {

template <class T>
concept Record = requires {
  T::kArgFields;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept JsonMap = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::is_same_v<typename T::key_type, std::string>&& std::is_same_v<typename T::mapped_type, Json>;

template <class T>
concept SignedInt = std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>;
template <class T>
concept UnsignedInt = std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

// The conversions and error texts, shared by every record type.
std::string TypeName(const Json& v);
base::Result<bool> ToBool(const Json& v);
base::Result<int64_t> ToInt(const Json& v);
base::Result<uint64_t> ToUint(const Json& v);
base::Result<double> ToFloat(const Json& v);
base::Result<std::string> ToString(const Json& v);
base::Error ExpectedSlice(const Json& v);
base::Error ExpectedObject(const Json& v);
base::Error UnsupportedMap(const Json& v);
base::Error InvalidElement(size_t index, const base::Error& cause);
base::Error InvalidValue(std::string_view name, const base::Error& cause);
base::Error MissingArgs(const std::vector<std::string_view>& names);
base::Error NullValue(std::string_view kind);

// The kind a field expects, as the error texts name it.
template <class T>
constexpr std::string_view KindName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (SignedInt<T>) {
    return "int";
  } else if constexpr (UnsignedInt<T>) {
    return "uint";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "slice";
  } else {
    return "object";
  }
}

struct Tag {
  std::string_view name;  // empty: the field is not read
  bool optional = false;
};
Tag ParseTag(std::string_view tag);

// The value under name, or null when args is not an object or lacks it.
const Json* Lookup(const Json& args, std::string_view name);

template <Record R>
base::Result<void> FillRecord(const Json& object, R* record);

template <class T>
base::Result<void> Assign(const Json& v, T* field) {
  if (v.is_null()) {
    // Only a field that can say "none" takes null.
    if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value || std::is_same_v<T, Json>) {
      *field = T{};
      return base::Ok();
    } else {
      return base::Fail(NullValue(KindName<T>()));
    }
  }
  if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto r = Assign(v, &inner); !r) return r;
    *field = std::move(inner);
    return base::Ok();
  } else if constexpr (IsSmartPtr<T>::value) {
    using Inner = typename T::element_type;
    T made(new Inner{});
    if (auto r = Assign(v, made.get()); !r) return r;
    *field = std::move(made);
    return base::Ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    auto b = ToBool(v);
    if (!b) return base::Fail(b.error());
    *field = *b;
    return base::Ok();
  } else if constexpr (SignedInt<T>) {
    auto i = ToInt(v);
    if (!i) return base::Fail(i.error());
    // Low bits kept, as a narrowing conversion does: 300 into int8_t is 44.
    *field = static_cast<T>(static_cast<uint64_t>(*i));
    return base::Ok();
  } else if constexpr (UnsignedInt<T>) {
    auto u = ToUint(v);
    if (!u) return base::Fail(u.error());
    *field = static_cast<T>(*u);
    return base::Ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    auto f = ToFloat(v);
    if (!f) return base::Fail(f.error());
    *field = static_cast<T>(*f);  // a float field rounds to single precision
    return base::Ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto s = ToString(v);
    if (!s) return base::Fail(s.error());
    *field = std::move(*s);
    return base::Ok();
  } else if constexpr (std::is_same_v<T, Json>) {
    *field = v;
    return base::Ok();
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return base::Fail(ExpectedSlice(v));
    // Built aside and stored whole, so a bad element leaves the field as it
    // was.
    T list;
    list.reserve(v.size());
    for (size_t i = 0; i < v.size(); i++) {
      typename T::value_type element{};
      if (auto r = Assign(v[i], &element); !r) return base::Fail(InvalidElement(i, r.error()));
      list.push_back(std::move(element));
    }
    *field = std::move(list);
    return base::Ok();
  } else if constexpr (Record<T>) {
    if (!v.is_object()) return base::Fail(ExpectedObject(v));
    return FillRecord(v, field);
  } else if constexpr (JsonMap<T>) {
    if (!v.is_object()) return base::Fail(UnsupportedMap(v));
    T map;
    for (const auto& [key, value] : v.items()) map.emplace(key, value);
    *field = std::move(map);
    return base::Ok();
  } else {
    static_assert(sizeof(T) == 0, "argument field of a kind UnmarshalArgs cannot fill");
  }
}

template <Record R>
base::Result<void> FillRecord(const Json& object, R* record) {
  std::vector<std::string_view> missing;
  std::optional<base::Error> failure;
  auto visit = [&](const auto& field) {
    if (failure) return;
    if (field.tag.empty() || field.tag == "-") return;
    Tag tag = ParseTag(field.tag);
    if (tag.name.empty()) return;
    const Json* value = Lookup(object, tag.name);
    // Strict schemas make the model send null for an optional argument it
    // leaves out.
    if (value != nullptr && value->is_null() && tag.optional) value = nullptr;
    if (value == nullptr) {
      if (!tag.optional) missing.push_back(tag.name);
      return;
    }
    if (auto r = Assign(*value, &(record->*(field.member))); !r) {
      failure = InvalidValue(tag.name, r.error());
    }
  };
  std::apply([&](const auto&... fields) { (visit(fields), ...); }, R::kArgFields);
  if (failure) return base::Fail(*failure);
  if (!missing.empty()) return base::Fail(MissingArgs(missing));
  return base::Ok();
}

}  // namespace args_internal

// Fills *dest from args (an object; any other value reads as an empty map).
// A null dest fails with "dest cannot be nil". A dest that is not a record
// with kArgFields, or a member that cannot be written, does not compile, so
// the decoder's other destination and settable-field errors cannot occur.
template <args_internal::Record R>
base::Result<void> UnmarshalArgs(const ArgMap& args, R* dest) {
  if (dest == nullptr) return base::Fail("dest cannot be nil");
  return args_internal::FillRecord(args, dest);
}

}  // namespace vorlan::tools
