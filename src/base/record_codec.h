// Reading JSON records as Go's encoding/json reads them into structs:
// unknown keys are ignored, missing keys and nulls leave the member as it
// was, and the first value of the wrong type fails the decode with Go's
// text (the members after it are still read). Record families describe
// their records once in a field list (record_fields.h) over this reader;
// a reader of a single record calls it member by member.
//
// It is also the one place that words Go's decoding errors: a reader that
// only checks the type of one value (a reply that must be an object, a
// list) forms its error with UnmarshalError.
//
// Threads: no shared state; a Reader belongs to the thread that reads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::base {

// Go's name for a JSON value's kind in its decoding errors: "string",
// "number", "bool", "array", "object", "null".
std::string_view GoJSONKind(Json::value_t type);
inline std::string_view GoJSONKind(const Json& v) { return GoJSONKind(v.type()); }
inline std::string_view GoJSONKind(const OrderedJson& v) { return GoJSONKind(v.type()); }

// "json: cannot unmarshal <kind> into <target>", Go's text for a value of
// the wrong type. An empty kind is left out ("json: cannot unmarshal into
// <target>"), as some of our stored files' readers have always worded it.
Error UnmarshalError(std::string_view kind, std::string_view target);
// target "Go value of type <go_type>".
Error UnmarshalValueError(std::string_view kind, std::string_view go_type);
// target "Go struct field <record>.<field> of type <go_type>".
Error UnmarshalFieldError(std::string_view kind, std::string_view record, std::string_view field,
                          std::string_view go_type);

namespace codec {

// How a family's records are read.
struct Decoding {
  // The records' Go package, for a document that is not an object:
  // "... Go value of type <package>.<record>".
  std::string_view go_package;
  // A key that matches no member exactly matches the first key equal to it
  // without regard to ASCII case, as Go's decoder matches.
  bool fold_case = false;
  // How a member of the wrong type is worded: Go's text, or one of the
  // shorter forms the readers of some stored files have always written.
  enum class Wording {
    kGo,             // json: cannot unmarshal number into Go struct field R.key of type string
    kGoWithoutKind,  // json: cannot unmarshal into Go struct field R.key of type string
    kField,          // json: cannot unmarshal into field key of type string
  } wording = Wording::kGo;
  // A number with no fraction ("5.0") reads into an integer member.
  bool integral_floats = false;
};

class Reader {
 public:
  // j must outlive the reader.
  Reader(const Json& j, std::string record, Decoding how = {});
  Reader(Json&& j, std::string record, Decoding how = {}) = delete;

  // go_type names the member's Go type in a mismatch where it is not the
  // C++ one (a time.Time kept as its text, a Go int kept in an int64).
  Reader& Str(const char* key, std::string* out, std::string_view go_type = "string");
  Reader& OptStr(const char* key, std::optional<std::string>* out);
  Reader& Int(const char* key, int64_t* out, std::string_view go_type = "int64");
  Reader& Int(const char* key, long long* out, std::string_view go_type = "int64");
  // Go's int: a C++ int here, so a number outside its range is a mismatch.
  Reader& Int(const char* key, int* out);
  Reader& Bool(const char* key, bool* out);
  Reader& OptBool(const char* key, std::optional<bool>* out);
  Reader& Float(const char* key, double* out);
  Reader& OptFloat(const char* key, std::optional<double>* out);
  Reader& OptInt(const char* key, std::optional<int64_t>* out);
  Reader& Any(const char* key, Json* out);
  // Lists and maps of texts; a null element reads as "".
  Reader& StrList(const char* key, std::vector<std::string>* out);
  Reader& StrMap(const char* key, std::map<std::string, std::string>* out);
  // An object of any values; null sets null, as Go's decoder sets a map.
  Reader& Map(const char* key, Json* out);
  // A member that is a record with its own FromJSON.
  template <class T>
  Reader& Obj(const char* key, T* out) {
    if (const Json* v = Field(key)) Keep(FromJSON(*v, out));
    return *this;
  }
  template <class T>
  Reader& OptObj(const char* key, std::optional<T>* out) {
    const Json* v = Field(key);
    if (v == nullptr) return *this;
    T value = out->has_value() ? **out : T{};
    if (Keep(FromJSON(*v, &value))) *out = std::move(value);
    return *this;
  }
  template <class T>
  Reader& List(const char* key, std::vector<T>* out) {
    const Json* v = Field(key);
    if (v == nullptr) return *this;
    if (!v->is_array()) return Mismatch(key, *v, "[]" + std::string(TypeName<T>()));
    out->clear();
    for (const auto& item : *v) {
      T value{};
      if (!item.is_null()) Keep(FromJSON(item, &value));
      out->push_back(std::move(value));
    }
    return *this;
  }
  // A member that is an object read in place: fn(Reader&) reads its members
  // with a reader named record. Called only when the member is an object;
  // any other value but null fails as a go_type.
  template <class Fn>
  Reader& Nested(const char* key, std::string_view go_type, std::string_view record, Fn&& fn) {
    const Json* v = Field(key);
    if (v == nullptr) return *this;
    if (!v->is_object()) return Mismatch(key, *v, go_type);
    Reader inner(*v, std::string(record), how_);
    fn(inner);
    Keep(inner.Done());
    return *this;
  }
  // A member that is a list of objects, each read in place as Nested reads
  // one (a null element as an empty object). list_go_type names the list's
  // Go type when the member is no list, element_go_type the element's when
  // an element is no object.
  template <class Fn>
  Reader& Each(const char* key, std::string_view list_go_type, std::string_view element_go_type,
               std::string_view record, Fn&& fn) {
    const Json* v = Field(key);
    if (v == nullptr) return *this;
    if (!v->is_array()) return Mismatch(key, *v, list_go_type);
    static const Json kEmpty = Json::object();
    for (const auto& e : *v) {
      if (!e.is_null() && !e.is_object()) return Mismatch(key, e, element_go_type);
      Reader inner(e.is_null() ? kEmpty : e, std::string(record), how_);
      fn(inner);
      if (!Keep(inner.Done())) return *this;
    }
    return *this;
  }

  base::Result<void> Done() const;

 private:
  template <class T>
  static std::string_view TypeName() {
    return T::kTypeName;
  }
  // The value of key when it is present and not null.
  const Json* Field(const char* key);
  // The value of key (exact, then folded when the decoding folds), null included.
  const Json* Lookup(const char* key) const;
  // The member's value as an integer in [lo, hi]; false when it is none.
  bool Integer(const Json& v, int64_t lo, int64_t hi, int64_t* out) const;
  // A member read as a T when is holds for it, else a mismatch naming go_type.
  template <class T, class Out>
  Reader& Scalar(const char* key, Out* out, bool (Json::*is)() const noexcept, std::string_view go_type);
  template <class Out>
  Reader& Integral(const char* key, Out* out, int64_t lo, int64_t hi, std::string_view go_type);
  Reader& Mismatch(const char* key, const Json& v, std::string_view go_type);
  bool Keep(base::Result<void> r);

  const Json* obj_ = nullptr;
  std::string record_;
  Decoding how_;
  std::optional<base::Error> err_;
};

// The error for a document that is not an object where a record belongs
// ("... Go value of type <go_package>.<record>"); null is no error, as Go
// reads null into a struct.
base::Result<void> CheckObject(const Json& j, std::string_view record, std::string_view go_package);

}  // namespace codec

}  // namespace vorlan::base
