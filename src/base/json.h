// The project's JSON header: nlohmann's types, a non-throwing parser and
// dumper, and a writer that produces Go's encoding/json bytes.
//
// Json objects are std::map-backed, so their keys come out sorted in byte
// order, as Go sorts map keys; OrderedJson keeps insertion order, for typed
// records written in declared field order. Nothing here throws: invalid UTF-8
// in strings is written as U+FFFD instead of raising nlohmann's type_error.
// All functions are pure and safe to call from any thread on values that no
// other thread is modifying.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorlan::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects the parsers accept. Every JSON
// text from outside the process (the model's tool arguments and events,
// stored sessions, configuration, peers) is read through ParseJSON or
// ParseOrderedJSON, so no value held in memory is deeper than this and the
// recursive walks over values (copies, dumps, comparisons) stay shallow on
// any thread's stack.
inline constexpr int kMaxJSONDepth = 512;
// The error text for a deeper value.
inline constexpr std::string_view kJSONTooDeep = "exceeded max depth: JSON nests more than 512 arrays and objects";

// Parses text as one JSON value; syntax errors come back as an Error (the
// parser's text without its "[json.exception...]" tag), and so does nesting
// deeper than kMaxJSONDepth (kJSONTooDeep). Invalid UTF-8 inside strings is
// read as U+FFFD per bad byte, as Go's decoder reads it.
Result<Json> ParseJSON(std::string_view text);
Result<OrderedJson> ParseOrderedJSON(std::string_view text);

// nlohmann's dump (indent -1 is compact), never throwing: invalid UTF-8 in
// strings becomes U+FFFD.
std::string DumpJSON(const Json& v, int indent = -1);
std::string DumpJSON(const OrderedJson& v, int indent = -1);

struct GoJSONOptions {
  // json.Encoder.SetEscapeHTML: "<", ">", "&" as \u003c \u003e \u0026.
  bool escape_html = true;
  // json.MarshalIndent's prefix and indent; both empty gives compact output.
  std::string prefix;
  std::string indent;
  // MarshalIndent's layout (a new line per element) even when prefix and
  // indent are both empty, as Go lays it out.
  bool marshal_indent = false;
};

// json.Marshal / json.MarshalIndent (no trailing new line, unlike
// json.Encoder). Json values that hold binary data are written as base64
// strings, as Go writes []byte. Fails only on values Go cannot encode:
// NaN and infinities give "json: unsupported value: NaN" ("+Inf", "-Inf").
Result<std::string> MarshalGo(const Json& v, const GoJSONOptions& opts = {});
Result<std::string> MarshalGo(const OrderedJson& v, const GoJSONOptions& opts = {});

// Appends s as a Go JSON string literal (quotes included).
void AppendGoJSONString(std::string& out, std::string_view s, bool escape_html = true);

// Bodies whose member order is part of the wire format are assembled from
// values that are already JSON text: a Go string literal, an array of raw
// items, an object of (key, raw value) members in the order given.
using RawJSONMembers = std::vector<std::pair<std::string, std::string>>;
std::string GoJSONQuote(std::string_view s);
std::string RawJSONArray(const std::vector<std::string>& raw_items);
std::string RawJSONObject(const RawJSONMembers& members);

}  // namespace vorlan::base
