// Template parts of records.h.
#pragma once

#include "http/json_codec.h"

namespace vorlan::http {

template <class T>
base::Result<void> FromJSON(const base::Json& j, ItemEnvelope<T>* out) {
  if (auto r = codec::CheckObject(j, "itemEnvelope"); !r) return r;
  return codec::Reader(j, "itemEnvelope").Bool("success", &out->success).Obj("item", &out->item).Done();
}

template <class T>
base::Result<void> FromJSON(const base::Json& j, std::vector<T>* out) {
  if (j.is_null()) return base::Ok();
  if (!j.is_array()) {
    return base::Fail("json: cannot unmarshal {} into Go value of type []{}", codec::JsonKind(j), T::kTypeName);
  }
  out->clear();
  for (const auto& item : j) {
    T value{};
    if (auto r = FromJSON(item, &value); !r) return r;
    out->push_back(std::move(value));
  }
  return base::Ok();
}

}  // namespace vorlan::http
