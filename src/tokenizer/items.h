// Taking images out of a conversation item's JSON before it is counted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlan::tokenizer {

inline constexpr std::string_view kImageOmitted = "<image omitted>";

struct SanitizedItem {
  bool replaced = false;  // json stands in for the item's own text
  std::string json;
  std::size_t image_tokens = 0;
};

// A message (a "role" and a "content" array) has its input images' URLs
// replaced by "<image omitted>" and estimated; in the easy-message shape
// ("type" absent or "message") every input image part is replaced, in other
// shapes only parts with a non-empty URL. Everything else, and text that does
// not parse, is counted as given with no estimate. Items that cannot hold an
// input image are not parsed at all.
SanitizedItem SanitizeItem(std::string_view item_json);

}  // namespace vorlan::tokenizer
