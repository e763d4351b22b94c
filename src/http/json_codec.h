// Reading and writing records as Go's encoding/json does: unknown keys are
// ignored, missing keys and nulls leave the field as it was, and the first
// value of the wrong type fails the decode with Go's text (the fields after
// it are still read). Used through record_fields.h by the account service's
// records and by the desktop's state records.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::http {

namespace codec {

std::string JsonKind(const base::Json& v);  // "string", "number", "object", ...

class Reader {
 public:
  // fold_case: a key that matches no member exactly matches the first key
  // equal to it without regard to ASCII case, as Go's decoder matches.
  Reader(const base::Json& j, std::string record, bool fold_case = false);

  Reader& Str(const char* key, std::string* out);
  Reader& Int(const char* key, int64_t* out);
  // Go's int: a C++ int here, so a number outside its range is a mismatch.
  Reader& Int(const char* key, int* out);
  Reader& Bool(const char* key, bool* out);
  Reader& Float(const char* key, double* out);
  Reader& OptFloat(const char* key, std::optional<double>* out);
  Reader& OptInt(const char* key, std::optional<int64_t>* out);
  Reader& Any(const char* key, base::Json* out);
  // Lists and maps of texts; a null element reads as "".
  Reader& StrList(const char* key, std::vector<std::string>* out);
  Reader& StrMap(const char* key, std::map<std::string, std::string>* out);
  // An object of any values; null sets null, as Go's decoder sets a map.
  Reader& Map(const char* key, base::Json* out);
  template <class T>
  Reader& Obj(const char* key, T* out) {
    if (const base::Json* v = Field(key)) Keep(FromJSON(*v, out));
    return *this;
  }
  template <class T>
  Reader& OptObj(const char* key, std::optional<T>* out) {
    const base::Json* v = Field(key);
    if (v == nullptr) return *this;
    T value = out->has_value() ? **out : T{};
    if (Keep(FromJSON(*v, &value))) *out = std::move(value);
    return *this;
  }
  template <class T>
  Reader& List(const char* key, std::vector<T>* out) {
    const base::Json* v = Field(key);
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

  base::Result<void> Done() const;

 private:
  template <class T>
  static std::string_view TypeName() {
    return T::kTypeName;
  }
  // The value of key when it is present and not null.
  const base::Json* Field(const char* key);
  // The value of key (exact, then folded when fold_case_), null included.
  const base::Json* Lookup(const char* key) const;
  Reader& Mismatch(const char* key, const base::Json& v, std::string_view go_type);
  bool Keep(base::Result<void> r);

  const base::Json* obj_ = nullptr;
  std::string record_;
  bool fold_case_ = false;
  std::optional<base::Error> err_;
};

// The error for a document that is not an object where a record belongs;
// go_package names the record's type as Go spells it ("http.Session").
base::Result<void> CheckObject(const base::Json& j, std::string_view record, std::string_view go_package = "http");

}  // namespace codec

}  // namespace vorlan::http
