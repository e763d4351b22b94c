// The JSON codec of the desktop's records, over the project's one field-list
// mechanism (base/record_fields.h). A record declares its codec here
// (VORLAN_DESKTOP_CODEC_DECL in its header) and lists its fields once, in
// the .cc file that defines the codec (record_fields_desktop.h):
//
//   VORLAN_DESKTOP_FIELDS(WorkspaceEntry) {
//     f("id", v.ID);
//     f("last_used_unix", v.LastUsedUnix, Field::kOmitEmpty);
//   }
//   VORLAN_DESKTOP_CODEC(WorkspaceEntry)
//
// Writing follows the list's order and Go's encoder (the escaping of
// base::MarshalGo). Reading follows Go's decoder: the exact key first, else
// the first key equal without regard to ASCII case; unknown keys are
// ignored; a value of the wrong type leaves its field as it was (zero in a
// fresh record), the other fields are still filled, and the first such
// mismatch is returned as the error.
//
// This header stays light: it names the codec functions, never the field
// lists' templates.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gostr.h"
#include "base/json.h"

// Declares ToJSON and FromJSON of desktop record T (in T's namespace).
#define VORLAN_DESKTOP_CODEC_DECL(T)       \
  base::OrderedJson ToJSON(const T& v);    \
  base::Result<void> FromJSON(const base::Json& j, T* out)

namespace vorlan::desktop::app {

// The record as indented JSON ("  " per level, no final newline).
template <class R>
base::Result<std::string> EncodeRecord(const R& r) {
  base::GoJSONOptions opts;
  opts.indent = "  ";
  return base::MarshalGo(ToJSON(r), opts);
}

// Decodes text into r (which should start zero). A syntax error or a top
// level that is not an object fails before anything is stored; a type
// mismatch fails after the fitting fields were filled.
template <class R>
base::Result<void> DecodeRecord(std::string_view text, R& r) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  return FromJSON(*parsed, &r);
}

}  // namespace vorlan::desktop::app
