/*
 * Turns the JSON result of a memory query into numbered text, in a prompt form and a proactive
 * form. Both formatters rely on memoryEntries to filter and number the items and to give each a
 * title, an age and a full or shortened body; they then add their own header and note. A result
 * without usable items gives empty text and a count of 0, so no header is returned alone. The
 * overloads without a time use the real clock.
 */
#include "memory/memory.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/gostr.h"
#include "base/utf8.h"

namespace vorlan::memory {

namespace {

std::string stringMember(const base::Json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string plural(int64_t n, std::string_view unit) {
  if (n == 1) return fmt::format("1 {} ago", unit);
  return fmt::format("{} {}s ago", n, unit);
}

}  // namespace

std::string memoryTitle(std::string_view content) {
  const std::string trimmed = base::TrimSpace(content);
  if (trimmed.empty()) return "Memory";
  // The words are views into trimmed, which must outlive them. Joining them with single spaces
  // also removes line breaks, so the title stays on one line.
  const std::vector<std::string_view> all = base::Fields(trimmed);
  std::string out;
  for (size_t i = 0; i < all.size() && i < kTitleMaxWords; ++i) {
    if (i > 0) out += ' ';
    out += all[i];
  }
  if (all.size() > kTitleMaxWords) out += "...";
  return out;
}

std::string truncateMemorySnippet(std::string_view text, size_t maxBytes) {
  std::string trimmed = base::TrimSpace(text);
  // maxBytes limits the text before the dots, so a shortened result can be up to three bytes
  // longer.
  if (trimmed.size() <= maxBytes) return trimmed;
  // A cut inside a character would put a broken byte into the prompt.
  return base::TrimSpace(base::TruncateUTF8(trimmed, maxBytes)) + "...";
}

std::string relativeTimeAgo(std::string_view timestamp, base::TimePoint now) {
  if (base::TrimSpace(timestamp).empty()) return "unknown";
  auto at = base::ParseRFC3339(timestamp);
  if (!at) return "unknown";
  const auto age = now - *at;
  // A timestamp in the future gives a negative age and also ends up here.
  if (age < std::chrono::minutes(1)) return "just now";
  if (age < std::chrono::hours(1)) {
    return plural(std::chrono::duration_cast<std::chrono::minutes>(age).count(), "minute");
  }
  const int64_t hours = std::chrono::duration_cast<std::chrono::hours>(age).count();
  if (hours < 24) return plural(hours, "hour");
  if (hours < 7 * 24) return plural(hours / 24, "day");
  // Units round down and a month is 30 days: 13 days give "1 week ago", 29 days "4 weeks ago" and
  // 59 days "1 month ago". Nothing is larger than a month, so 400 days give "13 months ago".
  if (hours < 30 * 24) return plural(hours / 168, "week");
  return plural(hours / 720, "month");
}

std::string relativeTimeAgo(std::string_view timestamp) {
  return relativeTimeAgo(timestamp, base::RealClock()->Now());
}

namespace {

// The numbered entries of a query result's usable items, and their number.
FormattedMemories memoryEntries(const base::Json& result, bool full, base::TimePoint now) {
  if (!result.is_object()) return {};
  auto items = result.find("items");
  if (items == result.end() || !items->is_array() || items->empty()) return {};
  std::string entries;
  int64_t count = 0;
  for (const base::Json& item : *items) {
    if (!item.is_object()) continue;
    const std::string id = stringMember(item, "id");
    const std::string content = stringMember(item, "content");
    // Skipped items take no number, so the list has no gaps and count equals the entries written.
    if (base::TrimSpace(id).empty() || base::TrimSpace(content).empty()) continue;
    ++count;
    const std::string body = full ? base::TrimSpace(content) : truncateMemorySnippet(content, kSnippetMaxBytes);
    entries += fmt::format("{}. {} ({}) [{}]\n{}\n\n", count, memoryTitle(content),
                           relativeTimeAgo(stringMember(item, "updated_at"), now), id, body);
  }
  return {std::move(entries), count};
}

}  // namespace

FormattedMemories formatPromptMemorySnippets(const base::Json& result, std::string_view detail,
                                             base::TimePoint now) {
  const bool full = detail == kDetailFull;
  FormattedMemories entries = memoryEntries(result, full, now);
  if (entries.count == 0) return {};
  std::string text = std::string(kPromptMemoriesHeader) + "\n\n";
  if (!full) text += std::string(kSnippetPreviewNote) + "\n\n";
  text += entries.text;
  return {std::move(text), entries.count};
}

FormattedMemories formatProactiveMemorySnippets(const base::Json& result, std::string_view detail,
                                                base::TimePoint now) {
  // An empty detail must be replaced before the check below, which adds the preview note just for
  // the exact value kDetailSnippet.
  if (detail.empty()) detail = kDetailSnippet;
  FormattedMemories entries = memoryEntries(result, detail == kDetailFull, now);
  if (entries.count == 0) return {};
  std::string text = "---\n" + std::string(kProactiveMemoriesHeader) + "\n\n";
  if (detail == kDetailSnippet) text += std::string(kSnippetPreviewNote) + "\n\n";
  text += entries.text;
  text += "---";
  return {std::move(text), entries.count};
}

FormattedMemories formatProactiveMemorySnippets(const base::Json& result, std::string_view detail) {
  return formatProactiveMemorySnippets(result, detail, base::RealClock()->Now());
}

FormattedMemories formatPromptMemorySnippets(const base::Json& result, std::string_view detail) {
  return formatPromptMemorySnippets(result, detail, base::RealClock()->Now());
}

}  // namespace vorlan::memory
