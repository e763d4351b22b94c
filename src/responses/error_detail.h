// Typed records that travel with an error: the API error of a failed call,
// the raw payload behind a stream failure.
//
// base::Error carries only text and causes, so a record is kept beside the
// error in a process-wide table keyed by the error's identity. FindDetail
// walks the error's chain (first causes), so an error made from a carrier
// with Error("context", carrier) or Error::Wrapped still finds its record.
// The table holds the newest kDetailTableSize records; older ones are
// dropped, which is harmless because callers inspect an error while the call
// that made it is still on the stack.
//
// Threads: the table has one mutex; every function is safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <typeindex>
#include <typeinfo>

#include "base/error.h"

namespace vorlan::responses {

inline constexpr std::size_t kDetailTableSize = 1024;

namespace detail_internal {
void Attach(const base::Error& carrier, std::type_index type, std::shared_ptr<const void> detail);
std::shared_ptr<const void> Find(const base::Error& err, std::type_index type);
}  // namespace detail_internal

// Records detail for carrier (the very error value, by identity).
template <class T>
void AttachDetail(const base::Error& carrier, std::shared_ptr<const T> detail) {
  detail_internal::Attach(carrier, typeid(T), std::static_pointer_cast<const void>(std::move(detail)));
}

// The record of type T of err or of the nearest error it wraps, or null.
template <class T>
std::shared_ptr<const T> FindDetail(const base::Error& err) {
  return std::static_pointer_cast<const T>(detail_internal::Find(err, typeid(T)));
}

}  // namespace vorlan::responses
