// Reading JSON text without building a tree: the members of an object and
// the elements of an array as spans of the text, and string unescaping.
// The stream reader uses it so that a text delta costs one pass over its
// bytes, and so that output items keep the exact bytes the server sent.
//
// Pure functions; the spans point into the text passed in.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::responses::json {

// Calls fn with each member's unescaped key and raw value text, in order.
// Fails when text (surrounding white space allowed) is not one valid JSON
// object.
base::Result<void> ScanObject(std::string_view text,
                              const std::function<void(std::string_view key, std::string_view value)>& fn);

// Calls fn with each element's raw text; fails unless text is one JSON array.
base::Result<void> ScanArray(std::string_view text, const std::function<void(std::string_view value)>& fn);

// The value of a raw JSON string (quotes included); false when raw is not a
// string. Lone surrogates become U+FFFD, as JavaScript's and Go's decoders
// write them out.
bool StringValue(std::string_view raw, std::string* out);

// An integer value (a number without fraction or exponent that fits);
// false otherwise.
bool IntValue(std::string_view raw, long long* out);

inline bool IsObject(std::string_view raw) { return !raw.empty() && raw.front() == '{'; }
inline bool IsNull(std::string_view raw) { return raw == "null"; }

}  // namespace vorlan::responses::json
