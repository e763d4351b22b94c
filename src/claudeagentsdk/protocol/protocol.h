// The small JSON functions the library's message decoding uses. Lines from
// the child are hostile: they are parsed with the nesting-limited parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::claudeagentsdk::protocol {

// One JSON object; the text null gives nullopt. A value of another kind
// fails as Go's decoder reports it.
base::Result<std::optional<base::Json>> DecodeJSONBytes(std::string_view bytes);

// The value under key of the wanted kind, else "missing required field %q"
// (a value of another kind, null included, counts as missing). m may be null.
base::Result<std::string> RequireString(const base::Json* m, std::string_view key);
base::Result<base::Json> RequireMap(const base::Json* m, std::string_view key);
base::Result<base::Json> RequireSlice(const base::Json* m, std::string_view key);

}  // namespace vorlan::claudeagentsdk::protocol
