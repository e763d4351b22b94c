// Bounds on what a failed call hands back: an argument the model sent (a
// path, a pattern, an old text) is quoted in an error only as a prefix, so a
// huge argument cannot come back as a huge error and ride along in every
// later request.
//
// Threads: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::tools {

// The longest argument quoted whole, and the longest error text a tool
// family returns.
inline constexpr size_t kMaxQuotedArgBytes = 1024;
inline constexpr size_t kMaxToolErrorBytes = 8 * 1024;

// text itself when it has at most kMaxQuotedArgBytes; else its first bytes
// up to that bound, cut on a UTF-8 boundary, and "... (<n> bytes)" naming
// the full length.
std::string QuoteArg(std::string_view text);

// The same bound for an error text carried in a result map.
std::string CapErrorText(std::string_view text);

// err itself when its text has at most kMaxToolErrorBytes; else an error
// whose text is the first bytes of it (cut as QuoteArg cuts) and names the
// full length, wrapping err, so Is and anything read from the causes still
// work.
base::Error CapToolError(const base::Error& err);

// What a change of an existing file the agent never read (read_required), or
// changed since its last read (stale_file), is refused with, display being
// the path as the model wrote it. The edit tools and move_file share them.
std::string ReadRequiredText(const std::string& display);
std::string StaleFileText(const std::string& display);

}  // namespace vorlan::tools
