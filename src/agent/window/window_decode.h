// Decoding one stored window item (a saved session's or a compaction
// snapshot's) back into a window item.
//
// Every item keeps its stored bytes, so a loaded window resends exactly
// what was saved. Assistant output messages also get the Responses client's
// typed view, read from those same bytes. Pure functions, safe from any
// thread.
#pragma once

#include <optional>
#include <string_view>

#include "agent/window/window_items.h"
#include "base/error.h"
#include "responses/responses.h"

namespace vorlan::agent {

struct DecodedWindowItem {
  // The stored text (invalid UTF-8 repaired as every item is).
  WindowItem item;
  // Present for an output message: the item as the client reads it.
  std::optional<responses::OutputItem> outputMessage;

  bool IsOutputMessage() const { return outputMessage.has_value(); }
};

// Fails with the reader's error for text that is not a JSON object and with
// "missing type discriminator" for an object with neither "type" nor "role".
base::Result<DecodedWindowItem> DecodeWindowItem(std::string_view json);
// The same for text its reader has parsed already: parsed is its value.
base::Result<DecodedWindowItem> DecodeWindowItem(std::string_view json, const base::Json& parsed);
base::Result<DecodedWindowItem> decodeMessageItem(std::string_view json);
// A content list with an "output_text", "refusal" or "output_image" part.
bool isOutputMessageContent(std::string_view content);

}  // namespace vorlan::agent
