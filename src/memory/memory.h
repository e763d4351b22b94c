// Project memories as text for the model.
//
// A memory query (the memory tool's "query_memories") answers a list of
// items, each a short note with an id, its content, the time it was last
// updated and a score. This package turns such a result into the section
// the agent appends to a system prompt: a header, at the preview detail a
// line saying the entries are cut, then one numbered entry per usable
// memory with its title, its age and its id, the body below.
//
// Both recalls use it: the agent's prompt recall and the observers'
// proactive recall, each with its own header around the same entries.
// Every function is pure (the clock is an argument where time matters) and
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"

namespace vorlan::memory {

inline constexpr std::string_view kPromptMemoriesHeader = "# Potentially Relevant Agent Memories";
inline constexpr std::string_view kProactiveMemoriesHeader = "Potentially relevant memories (proactive recall):";
inline constexpr std::string_view kSnippetPreviewNote =
    "These are truncated previews. Use `read_memory` with the memory ID to retrieve full content.";
// The detail levels: "full" bodies, or previews of kSnippetMaxBytes.
inline constexpr std::string_view kDetailFull = "full";
inline constexpr std::string_view kDetailSnippet = "snippet";
inline constexpr size_t kSnippetMaxBytes = 200;
inline constexpr size_t kTitleMaxWords = 8;

struct FormattedMemories {
  std::string text;   // "" when no memory was usable
  int64_t count = 0;  // the entries written
};

// The section for a query result: items that are not objects, or whose
// trimmed id or content is empty, are skipped and take no number. A result
// that is not an object with an "items" list gives "" and 0. Any detail
// other than "full" (the empty one included) writes previews. Ages are
// measured at now.
FormattedMemories formatPromptMemorySnippets(const base::Json& result, std::string_view detail,
                                             base::TimePoint now);
// The same, measured on the real clock.
FormattedMemories formatPromptMemorySnippets(const base::Json& result, std::string_view detail);

// The block the observers' proactive recall leaves for a later tool result:
// "---", the header, the preview note only at the "snippet" detail (the
// empty one counts as "snippet"), the same numbered entries, then "---".
// Any detail but "full" writes previews.
FormattedMemories formatProactiveMemorySnippets(const base::Json& result, std::string_view detail,
                                                base::TimePoint now);
FormattedMemories formatProactiveMemorySnippets(const base::Json& result, std::string_view detail);

// The first eight whitespace-separated words of the trimmed content, joined
// by single blanks, "..." after them when there were more; "Memory" for an
// empty content.
std::string memoryTitle(std::string_view content);

// The trimmed text when it fits in maxBytes; otherwise its first maxBytes
// bytes, never ending inside a UTF-8 character, trimmed again, then "...".
std::string truncateMemorySnippet(std::string_view text, size_t maxBytes);

// "just now", "5 minutes ago", "1 hour ago", "3 days ago", "2 weeks ago",
// "4 months ago" for an RFC 3339 time (fraction optional) seen at now; a
// time in the future is "just now"; a blank or unreadable time "unknown".
std::string relativeTimeAgo(std::string_view timestamp, base::TimePoint now);
std::string relativeTimeAgo(std::string_view timestamp);

}  // namespace vorlan::memory
