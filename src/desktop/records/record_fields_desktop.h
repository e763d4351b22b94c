// The field-list side of the desktop codec (codec.h): the macros that list
// a desktop record's fields and define its ToJSON/FromJSON over
// base/record_fields.h, reading with Go's case-folded key match.
//
// Template-heavy: include it only from the .cc file that defines a record's
// codec (and from tests), never from a header.
#pragma once

#include <concepts>
#include <type_traits>

#include "base/record_fields.h"
#include "desktop/records/codec.h"

namespace vorlan::desktop::app {

using base::fields::Field;

inline constexpr base::codec::Decoding kDesktopDecoding{.go_package = "main", .fold_case = true};

}  // namespace vorlan::desktop::app

// Fields(v, f) for desktop record T, for a const or a mutable T.
#define VORLAN_DESKTOP_FIELDS(T)                     \
  template <class R, class F>                         \
    requires std::same_as<std::remove_const_t<R>, T>  \
  void Fields(R& v, F& f)

// Defines the codec VORLAN_DESKTOP_CODEC_DECL(T) declared (or, for a record
// local to a file, the codec itself; a direction that file never uses is no
// warning).
#define VORLAN_DESKTOP_CODEC(T)                                                            \
  [[maybe_unused]] base::OrderedJson ToJSON(const T& v) { return base::fields::Write(v); } \
  [[maybe_unused]] base::Result<void> FromJSON(const base::Json& j, T* out) {               \
    return base::fields::Read(j, out, #T, kDesktopDecoding);                                \
  }
