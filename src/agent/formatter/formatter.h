// Tool results as text for the model.
//
// FormatToolResult renders one tool's result by its exact name (file, search,
// terminal, edit, planning, question, todo, web and script tools have their own
// renderers, notebook_read's text goes as it is, the captures' JSON leaves
// out the image they attach, as jupyter_execute's leaves out its cell's
// images and an MCP result its image blocks' base64; every other name gets
// compact Go-style JSON), then adds the todo
// reminder and applies the 200000-byte cap; RenderToolResult is the same
// text without the cap, for a caller that keeps the whole text and pages
// it. FormatError renders a failed
// call. The shared pieces (field readers, buildTag, formatJSON) are here for
// the renderers and their tests.
//
// Result values are base::Json. A Json null is an absent result. A Json
// object is a map and is written with its keys in byte order; a typed record
// (a value Go would write in declared field order) is an object made by
// MakeRecord, which stores its field order under kRecordFieldsKey. Records
// read like maps where a renderer reads records (questionnaire answers), but
// a record is not a map: a renderer handed one falls back to JSON.
//
// Threads: none. Every function is pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::agent::formatter {

using Json = base::Json;

// The key under which a record keeps its declared field order. It sorts
// before every key a Go field could have, so it is always the object's first.
inline constexpr std::string_view kRecordFieldsKey{"\0record_fields", 14};

// A typed record with fields in the given order. Nested objects of the
// argument become records too; give a map field as a base::Json by building
// the record with AddRecordField instead.
Json MakeRecord(const base::OrderedJson& fields);
// Appends one field to a record (made by MakeRecord or empty); value is
// stored as given, so a Json object stays a map.
void AddRecordField(Json& record, const std::string& name, Json value);
bool IsRecord(const Json& v);
// A Json object that is not a record.
bool IsMap(const Json& v);

// The screen and browser captures: their result's "data_uri" goes to the
// model as an image of its own, so their text leaves it out.
bool IsImageCaptureTool(std::string_view toolName);

// The image blocks of an MCP tool's result ("mcp_" names: {"content": [...]})
// as data URIs for the model, in order: blocks of type "image" whose
// "mimeType" is image/png, image/jpeg, image/gif or image/webp and whose
// "data" is base64 of at most 20 MiB. The result's text shows each such
// block without its data, and a structured content that repeats the data
// without it too.
std::vector<std::string> MCPImageDataURIs(const Json& result);

std::string FormatToolResult(std::string_view toolName, const Json& result, bool hasTodoList = false);
std::string RenderToolResult(std::string_view toolName, const Json& result, bool hasTodoList);

// {"error": "<message as a Go %q literal>"}; {"error": "unknown error"} for
// an absent error.
std::string FormatError(const base::Error& err);
std::string FormatError(const base::Error* err);

// Go's json.Marshal of the value (records in field order, "<>&" and U+2028,
// U+2029 escaped, bad UTF-8 as U+FFFD); {"error": "serialization failed: ..."}
// for a value Go refuses (NaN, infinities).
std::string formatJSON(const Json& v);
// The same writer, for callers that want the failure.
base::Result<std::string> MarshalResult(const Json& v);

// <tag attrs>\nbody\n</tag>, or <tag/> for an empty body with no
// attributes. attrs is null or an object; its null values are skipped, the
// rest written in key order in Go's default text form, unescaped.
std::string buildTag(std::string_view tag, std::string_view body, const Json& attrs = Json());

// Go's %v of a value: <nil>, true, 42, 1e+06, text as it is, [a b], map[k:v].
std::string formatValue(const Json& v);

// Field readers; a missing key reads like a value of the wrong kind, and a
// non-object m has no keys.
std::string getString(const Json& m, std::string_view key);
int64_t getInt(const Json& m, std::string_view key);  // doubles truncated toward zero
bool getBool(const Json& m, std::string_view key);    // only the boolean true
std::vector<const Json*> getMapList(const Json& m, std::string_view key);
std::vector<std::string> getStringList(const Json& m, std::string_view key);

}  // namespace vorlan::agent::formatter
