/*
 * Reads members of a JSON object into C++ variables and words type mismatches as Go does. A typed
 * read finds its value through Field or Lookup, checks the type, then either stores the value or
 * records an error through Mismatch. Reads return the reader so that calls chain, and later reads
 * still run after a failure. Only the first error is kept, and it surfaces in Done, which the
 * caller must check after the last read.
 */
#include "base/record_codec.h"

#include <fmt/format.h>

#include <climits>
#include <cmath>
#include <type_traits>

namespace vorlan::base {

// The default covers null and also the library's binary and discarded types.
std::string_view GoJSONKind(Json::value_t type) {
  switch (type) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

Error UnmarshalError(std::string_view kind, std::string_view target) {
  if (kind.empty()) return Error::Format("json: cannot unmarshal into {}", target);
  return Error::Format("json: cannot unmarshal {} into {}", kind, target);
}

Error UnmarshalValueError(std::string_view kind, std::string_view go_type) {
  return UnmarshalError(kind, fmt::format("Go value of type {}", go_type));
}

Error UnmarshalFieldError(std::string_view kind, std::string_view record, std::string_view field,
                          std::string_view go_type) {
  return UnmarshalError(kind, fmt::format("Go struct field {}.{} of type {}", record, field, go_type));
}

namespace codec {

// For a value that is not an object obj_ stays null: lookups then find nothing, members keep their
// values and Done reports success. Rejecting such a document is left to CheckObject.
Reader::Reader(const Json& j, std::string record, Decoding how) : record_(std::move(record)), how_(how) {
  if (j.is_object()) obj_ = &j;
}

namespace {
// Folds only A to Z; other bytes, those of UTF-8 letters included, must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

// The exact match is tried first, so with both "Name" and "name" present the key asked for wins.
// Only when it is absent does folding scan the members, taking the first match in the object's
// iteration order.
const Json* Reader::Lookup(const char* key) const {
  if (obj_ == nullptr) return nullptr;
  if (auto it = obj_->find(key); it != obj_->end()) return &*it;
  if (!how_.fold_case) return nullptr;
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Treating null like a missing key is what leaves a member as it was; Any and Map call Lookup
// instead because they must see the null.
const Json* Reader::Field(const char* key) {
  const Json* v = Lookup(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// An error already kept wins over this one, so the message names the first failure in the order of
// the reads, not in the order of the document.
Reader& Reader::Mismatch(const char* key, const Json& v, std::string_view go_type) {
  if (err_) return *this;
  switch (how_.wording) {
    case Decoding::Wording::kGo:
      err_ = UnmarshalFieldError(GoJSONKind(v), record_, key, go_type);
      break;
    case Decoding::Wording::kGoWithoutKind:
      err_ = UnmarshalFieldError("", record_, key, go_type);
      break;
    case Decoding::Wording::kField:
      err_ = UnmarshalError("", fmt::format("field {} of type {}", key, go_type));
      break;
  }
  return *this;
}

// The result tells whether r itself succeeded, even when an earlier error is the one kept; OptObj
// relies on it to decide whether to store its value.
bool Reader::Keep(base::Result<void> r) {
  if (r) return true;
  if (!err_) err_ = r.error();
  return false;
}

bool Reader::Integer(const Json& v, int64_t lo, int64_t hi, int64_t* out) const {
  // Unsigned goes first because is_number_integer holds for unsigned values too, and one above
  // INT64_MAX would wrap in get<int64_t>. The lower bound needs no test here, as the callers pass
  // a negative lo.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) return false;
    *out = i;
    return true;
  }
  if (!how_.integral_floats || !v.is_number_float()) return false;
  // With int bounds 2147483647.0 passes and 2147483648.0 fails. For int64 adding 1.0 changes
  // nothing at that size, so the strict comparison is what shuts out 2^63. The negated range test
  // also rejects NaN, and trunc rejects 5.5. All this must precede the cast, which is undefined
  // for a value out of range.
  const double d = v.get<double>();
  // The bounds as doubles: hi rounds up to 2^63 for int64, itself out of range.
  if (!(d >= static_cast<double>(lo) && d < static_cast<double>(hi) + 1.0) || std::trunc(d) != d) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

// The type test comes before get, which throws on a value of another type. Out may be T or an
// optional of it; on a missing key, a null or a mismatch it is left alone. Defined here, this
// template can serve only members in the same source file.
template <class T, class Out>
Reader& Reader::Scalar(const char* key, Out* out, bool (Json::*is)() const noexcept, std::string_view go_type) {
  if (const Json* v = Field(key)) {
    if (!(v->*is)()) return Mismatch(key, *v, go_type);
    *out = v->get<T>();
  }
  return *this;
}

template <class Out>
Reader& Reader::Integral(const char* key, Out* out, int64_t lo, int64_t hi, std::string_view go_type) {
  if (const Json* v = Field(key)) {
    // Read into a local first, so that a rejected number never reaches *out.
    int64_t value = 0;
    if (!Integer(*v, lo, hi, &value)) return Mismatch(key, *v, go_type);
    if constexpr (std::is_same_v<Out, int>) {
      *out = static_cast<int>(value);  // in range: Integer checked it
    } else {
      *out = value;
    }
  }
  return *this;
}

Reader& Reader::Str(const char* key, std::string* out, std::string_view go_type) {
  return Scalar<std::string>(key, out, &Json::is_string, go_type);
}

Reader& Reader::OptStr(const char* key, std::optional<std::string>* out) {
  return Scalar<std::string>(key, out, &Json::is_string, "string");
}

Reader& Reader::Int(const char* key, int64_t* out, std::string_view go_type) {
  return Integral(key, out, INT64_MIN, INT64_MAX, go_type);
}

Reader& Reader::Int(const char* key, long long* out, std::string_view go_type) {
  return Integral(key, out, INT64_MIN, INT64_MAX, go_type);
}

// Go's int is 64 bits wide, but the C++ int that holds it here is not.
Reader& Reader::Int(const char* key, int* out) { return Integral(key, out, INT_MIN, INT_MAX, "int"); }

Reader& Reader::OptInt(const char* key, std::optional<int64_t>* out) {
  return Integral(key, out, INT64_MIN, INT64_MAX, "int64");
}

Reader& Reader::Bool(const char* key, bool* out) { return Scalar<bool>(key, out, &Json::is_boolean, "bool"); }

Reader& Reader::OptBool(const char* key, std::optional<bool>* out) {
  return Scalar<bool>(key, out, &Json::is_boolean, "bool");
}

// is_number accepts integers as well, so 3 reads as 3.0.
Reader& Reader::Float(const char* key, double* out) { return Scalar<double>(key, out, &Json::is_number, "float64"); }

Reader& Reader::OptFloat(const char* key, std::optional<double>* out) {
  return Scalar<double>(key, out, &Json::is_number, "float64");
}

// A null that is present is copied, while a missing key leaves *out as it was; no value is a
// mismatch.
Reader& Reader::Any(const char* key, Json* out) {
  if (const Json* v = Lookup(key)) *out = *v;
  return *this;
}

Reader& Reader::StrList(const char* key, std::vector<std::string>* out) {
  const Json* v = Field(key);
  if (v == nullptr) return *this;
  if (!v->is_array()) return Mismatch(key, *v, "[]string");
  // Gathered apart and moved in at the end, so a bad element leaves the old list whole. On success
  // the list is replaced: ["a", null] gives "a" and "".
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (!item.is_string() && !item.is_null()) return Mismatch(key, item, "string");
    items.push_back(item.is_string() ? item.get<std::string>() : std::string());
  }
  *out = std::move(items);
  return *this;
}

Reader& Reader::StrMap(const char* key, std::map<std::string, std::string>* out) {
  const Json* v = Field(key);
  if (v == nullptr) return *this;
  if (!v->is_object()) return Mismatch(key, *v, "map[string]string");
  // Entries are merged into the map: names the object lacks stay, and those read before a bad
  // element remain written, unlike in StrList.
  for (const auto& [name, item] : v->items()) {
    if (!item.is_string() && !item.is_null()) return Mismatch(key, item, "string");
    (*out)[name] = item.is_string() ? item.get<std::string>() : std::string();
  }
  return *this;
}

Reader& Reader::Map(const char* key, Json* out) {
  const Json* v = Lookup(key);
  if (v == nullptr) return *this;
  if (!v->is_object() && !v->is_null()) return Mismatch(key, *v, "map[string]interface {}");
  *out = *v;
  return *this;
}

// Copies the error out without clearing it, so a second call gives the same answer.
base::Result<void> Reader::Done() const {
  if (err_) return base::Fail(*err_);
  return base::Ok();
}

base::Result<void> CheckObject(const Json& j, std::string_view record, std::string_view go_package) {
  if (j.is_object() || j.is_null()) return base::Ok();
  return base::Fail(UnmarshalValueError(GoJSONKind(j), fmt::format("{}.{}", go_package, record)));
}

}  // namespace codec

}  // namespace vorlan::base
