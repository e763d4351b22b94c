// Template parts of records.h.
#pragma once

#include "base/record_codec.h"

namespace vorlan::http {

// The account service's records read as Go's encoding/json reads the http
// package's types.
inline constexpr base::codec::Decoding kRecordDecoding{.go_package = "http"};

template <class T>
base::Result<void> FromJSON(const base::Json& j, ItemEnvelope<T>* out) {
  // A failed check returns before the Reader is built, so *out is still untouched.
  if (auto r = base::codec::CheckObject(j, "itemEnvelope", kRecordDecoding.go_package); !r) return r;
  return base::codec::Reader(j, "itemEnvelope", kRecordDecoding)
      .Bool("success", &out->success)
      .Obj("item", &out->item)
      .Done();
}

template <class T>
base::Result<void> FromJSON(const base::Json& j, std::vector<T>* out) {
  // Null succeeds ahead of the clear below, so elements already in *out stay.
  if (j.is_null()) return base::Ok();
  if (!j.is_array()) {
    // T must supply kTypeName; "Image" would be reported as "[]Image".
    return base::Fail(base::UnmarshalValueError(base::GoJSONKind(j), "[]" + std::string(T::kTypeName)));
  }
  out->clear();
  for (const auto& item : j) {
    // A fresh value per element keeps members from carrying over when the next object omits their
    // keys.
    T value{};
    // Stops at the first bad element, leaving the earlier ones in *out.
    if (auto r = FromJSON(item, &value); !r) return r;
    out->push_back(std::move(value));
  }
  return base::Ok();
}

}  // namespace vorlan::http
