/*
 * Reads typed values out of one JSON object through chained calls on a Reader, each naming a key
 * and an output. A getter finds its value through Field, or through Lookup where null has a
 * meaning of its own, checks the kind and then stores it. Mismatch and Keep hold on to the first
 * error, while later getters still run, so outputs may already have changed when an error is
 * reported. Callers must finish the chain with Done, the one place where that error comes out.
 */
#include "http/json_codec.h"

#include <fmt/format.h>

#include <climits>

namespace vorlan::http::codec {

// Gives the kind word for the error texts; whatever passes none of the tests is called "null".
std::string JsonKind(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Only the address of j is kept, so j must outlive the reader. When j is not an object, obj_ stays
// null, every lookup misses and Done succeeds; rejecting such a document is the job of
// CheckObject.
Reader::Reader(const base::Json& j, std::string record, bool fold_case)
    : record_(std::move(record)), fold_case_(fold_case) {
  if (j.is_object()) obj_ = &j;
}

namespace {
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only A to Z are folded: 'T' (84) becomes 84 - 65 + 97 = 116, 't', so "teamId" equals
    // "TEAMID". Other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

// The returned pointer leads into the caller's document, not to a copy.
const base::Json* Reader::Lookup(const char* key) const {
  if (obj_ == nullptr) return nullptr;
  if (auto it = obj_->find(key); it != obj_->end()) return &*it;
  if (!fold_case_) return nullptr;
  // Reached only after the exact search missed, so an exact key wins over a folded one wherever it
  // stands in the object.
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

const base::Json* Reader::Field(const char* key) {
  const base::Json* v = Lookup(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// Returns the reader so that a getter can leave and keep the chain going in one statement. A
// number under "title" in Session gives "json: cannot unmarshal number into Go struct field
// Session.title of type string".
Reader& Reader::Mismatch(const char* key, const base::Json& v, std::string_view go_type) {
  if (!err_) {
    err_ = base::Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", JsonKind(v),
                                   record_, key, go_type));
  }
  return *this;
}

// Takes the result of a nested decode and keeps its error unchanged, without adding the outer key.
// The returned flag lets OptObj assign only after success.
bool Reader::Keep(base::Result<void> r) {
  if (r) return true;
  if (!err_) err_ = r.error();
  return false;
}

Reader& Reader::Str(const char* key, std::string* out) {
  if (const base::Json* v = Field(key)) {
    if (!v->is_string()) return Mismatch(key, *v, "string");
    *out = v->get<std::string>();
  }
  return *this;
}

Reader& Reader::Int(const char* key, int64_t* out) {
  if (const base::Json* v = Field(key)) {
    // The unsigned test comes before the signed read: 9223372036854775808 is one above INT64_MAX
    // and would not survive the conversion to int64_t.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
      return Mismatch(key, *v, "int64");
    }
    *out = v->get<int64_t>();
  }
  return *this;
}

Reader& Reader::Int(const char* key, int* out) {
  if (const base::Json* v = Field(key)) {
    // Signed and unsigned values are compared in their own types, so a huge unsigned number cannot
    // turn negative and pass. 2147483647 and -2147483648 fit, 2147483648 does not.
    bool fits = v->is_number_integer() &&
                (v->is_number_unsigned() ? v->get<uint64_t>() <= static_cast<uint64_t>(INT_MAX)
                                         : v->get<int64_t>() >= INT_MIN && v->get<int64_t>() <= INT_MAX);
    if (!fits) return Mismatch(key, *v, "int");
    *out = static_cast<int>(v->get<int64_t>());
  }
  return *this;
}

Reader& Reader::OptInt(const char* key, std::optional<int64_t>* out) {
  int64_t value = out->value_or(0);
  const base::Json* v = Field(key);
  if (v == nullptr) return *this;
  // Checked before the assignment below, so a value of the wrong kind leaves an empty optional
  // empty.
  if (!v->is_number_integer()) return Mismatch(key, *v, "int64");
  Int(key, &value);
  *out = value;
  return *this;
}

Reader& Reader::Bool(const char* key, bool* out) {
  if (const base::Json* v = Field(key)) {
    if (!v->is_boolean()) return Mismatch(key, *v, "bool");
    *out = v->get<bool>();
  }
  return *this;
}

Reader& Reader::Float(const char* key, double* out) {
  if (const base::Json* v = Field(key)) {
    // Integers pass too, so 3 reads as 3.0.
    if (!v->is_number()) return Mismatch(key, *v, "float64");
    *out = v->get<double>();
  }
  return *this;
}

Reader& Reader::OptFloat(const char* key, std::optional<double>* out) {
  double value = out->value_or(0);
  const base::Json* v = Field(key);
  if (v == nullptr) return *this;
  if (!v->is_number()) return Mismatch(key, *v, "float64");
  Float(key, &value);
  *out = value;
  return *this;
}

Reader& Reader::Any(const char* key, base::Json* out) {
  // Lookup rather than Field, so an explicit null overwrites *out and only a missing key leaves it
  // alone.
  if (const base::Json* v = Lookup(key)) *out = *v;
  return *this;
}

Reader& Reader::StrList(const char* key, std::vector<std::string>* out) {
  const base::Json* v = Field(key);
  if (v == nullptr) return *this;
  if (!v->is_array()) return Mismatch(key, *v, "[]string");
  // Collected aside, so a bad element leaves the caller's list untouched.
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (!item.is_string() && !item.is_null()) return Mismatch(key, item, "string");
    items.push_back(item.is_string() ? item.get<std::string>() : std::string());
  }
  *out = std::move(items);
  return *this;
}

Reader& Reader::StrMap(const char* key, std::map<std::string, std::string>* out) {
  const base::Json* v = Field(key);
  if (v == nullptr) return *this;
  if (!v->is_object()) return Mismatch(key, *v, "map[string]string");
  // Entries go straight into the caller's map: names already there but not in the document stay,
  // and entries read before a bad one are kept.
  for (const auto& [name, item] : v->items()) {
    if (!item.is_string() && !item.is_null()) return Mismatch(key, item, "string");
    (*out)[name] = item.is_string() ? item.get<std::string>() : std::string();
  }
  return *this;
}

Reader& Reader::Map(const char* key, base::Json* out) {
  const base::Json* v = Lookup(key);
  if (v == nullptr) return *this;
  if (!v->is_object() && !v->is_null()) return Mismatch(key, *v, "map[string]interface {}");
  *out = *v;
  return *this;
}

base::Result<void> Reader::Done() const {
  if (err_) return base::Fail(*err_);
  return base::Ok();
}

// Null passes and then reads as a record with no keys. An array where a Session belongs gives
// "json: cannot unmarshal array into Go value of type http.Session".
base::Result<void> CheckObject(const base::Json& j, std::string_view record, std::string_view go_package) {
  if (j.is_object() || j.is_null()) return base::Ok();
  return base::Fail("json: cannot unmarshal {} into Go value of type {}.{}", JsonKind(j), go_package, record);
}

}  // namespace vorlan::http::codec
