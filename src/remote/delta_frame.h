// The streaming delta read straight from its text frame. Most of a run's
// frames are text, reasoning and tool-argument deltas of one shape,
// {"jsonrpc":"2.0","method":"environment.event.text_delta","params":{"delta":"..."}};
// this scanner recognises exactly that shape and gives the kind and the
// decoded text without building a JSON tree or a notification record.
//
// It accepts a strict subset of what DecodeRuntimeFrame and the generic
// conversion accept, and for that subset gives the same result they give:
// members in any order, JSON white space between tokens, the two-character
// escapes. Anything else (another member, a repeated one, a \u escape, a
// control byte, invalid UTF-8, a null or non-string value, trailing bytes)
// makes it answer none, and the caller takes the general road, where every
// check of the full parser applies.
//
// Threads: pure; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "remote/event_queue.h"

namespace vorlan::remote {

std::optional<deltaEvent> ScanDeltaNotification(std::string_view frame);

}  // namespace vorlan::remote
