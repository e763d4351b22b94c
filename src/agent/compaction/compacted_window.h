// The window a local compaction leaves behind, and the reading back of what
// earlier compactions left in a window.
//
// A compacted window is: the preserved leading items, the compaction notice
// (a user message carrying the long summary and the todo status), an
// acknowledgement from the assistant when the kept part needs one, the kept
// items repaired so no tool call or output lacks its partner, and the short
// summary as an internal user message near the end, where it splits no call
// from its output and no reasoning run from what follows it. The texts are
// plain {"role", "content"} messages; their leading markers are how the
// session loader, the timeline and the summary-input filter recognise them.
//
// Pure functions: input lists are never changed, each result is a new list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/window/window_items.h"

namespace vorlan::agent {

inline constexpr std::string_view kCompactionNoticeMarker = "[Context Compaction Notice]";
inline constexpr std::string_view kCompactionSummaryInternalMarker =
    "[COMPACTION_SUMMARY_INTERNAL]";
inline constexpr std::string_view kCompactionCarryForwardMarker = "[Compaction Carry Forward]";
inline constexpr std::string_view kCompactionAcknowledgement =
    "Understood. I have reviewed the summary and preserved context. Let me continue.";

// Line and character (code point) caps of each compaction text.
struct SummaryLimits {
  int lines;
  int chars;
};
inline constexpr SummaryLimits kNoticeSummaryLimits{48, 4000};
inline constexpr SummaryLimits kInternalSummaryLimits{24, 1600};
inline constexpr SummaryLimits kTodoStatusLimits{12, 800};
inline constexpr SummaryLimits kArtifactSummaryLimits{24, 1800};

// A cap of 0 or less is no cap.
std::string normalizeCompactionSummaryText(std::string_view text, int max_lines, int max_chars);

// Without the internal summary; see injectEndOfWindowSummary.
Window buildCompactedWindow(std::string_view long_summary, const Window& preserved,
                            const Window& kept, std::string_view todo_status);
Window injectEndOfWindowSummary(const Window& window, std::string_view short_summary,
                                std::string_view todo_status);
size_t findSafeInjectionPoint(const Window& window);

// The items a summary request receives: earlier compactions folded into one
// carry-forward message, system messages, function calls, their outputs and
// reasoning left out, and no assistant or reasoning item last.
Window filterSummaryMessages(const Window& items);

struct ArtifactSummary {
  std::string summary;
  bool is_notice = false;
  bool is_artifact = false;
};
ArtifactSummary compactionArtifactSummary(const WindowItem& item);
std::string stripCompactionArtifactBoilerplate(std::string_view text);
bool isCompactionAssistantPlaceholder(const WindowItem& item);
WindowItem buildCompactionCarryForwardItem(std::string_view summary);

}  // namespace vorlan::agent
