// Reasoning presentation: raw model reasoning turned into at most four
// plain-language progress lines and one preview line, live (every stream
// event of a run passes applyDesktopReasoningPresentation) and for saved
// conversations (buildDesktopReasoningTimelineItem). Both roads share the
// condensing rules below.
//
// Threads: the live state belongs to one runtime's relay task and takes no
// lock. Everything else is a pure function; the eight patterns are compiled
// once and shared (RE2 objects are safe for concurrent use).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "desktop/bridge/desktop_event.h"

namespace vorlan::desktop::app {

inline constexpr const char* kReasoningFallbackLine = "Working through the request";
inline constexpr size_t kReasoningMaxUpdates = 4;
inline constexpr size_t kReasoningLineLimit = 96;

// One runtime's open reasoning block.
struct desktopReasoningState {
  bool active = false;
  std::string transportText;         // raw deltas of the open block
  std::vector<std::string> updates;  // the last non-empty lines computed
  std::string source;                // "derived" or "fallback"
  void reset() {
    active = false;
    transportText.clear();
    updates.clear();
    source.clear();
  }
};

// reasoning_start, reasoning_delta and reasoning_complete update the state
// and get their reasoning fields stamped; any other event comes back as it
// was and the state is not touched.
bridge::DesktopEvent applyDesktopReasoningPresentation(desktopReasoningState& state, bridge::DesktopEvent ev);
// Sets reasoning_updates, reasoning_preview and reasoning_source from the
// payload the lines and source make.
bridge::DesktopEvent withDesktopReasoningMetadata(const std::vector<std::string>& lines, const std::string& source,
                                                 bridge::DesktopEvent ev);

struct ReasoningTimelineItem {
  std::string preview;
  std::string payloadJSON;
};
// A saved reasoning item (its raw summary and content JSON) as a timeline
// item's text and payload.
ReasoningTimelineItem buildDesktopReasoningTimelineItem(std::string_view summary_raw, std::string_view content_raw);
// The same from the parsed values (null when absent).
ReasoningTimelineItem reasoningTimelineItem(const base::Json& summary, const base::Json& content);

struct ReasoningLines {
  std::vector<std::string> lines;
  std::string source;
};
// Summary parts first ("summary"), else the content's text ("derived"),
// else nothing ("fallback").
ReasoningLines desktopReasoningUpdatesFromWindow(std::string_view summary_raw, std::string_view content_raw);
ReasoningLines reasoningUpdatesFromWindow(const base::Json& summary, const base::Json& content);

struct ReasoningPayload {
  std::string json;  // compact; empty when it cannot be encoded
  std::string preview;
};
ReasoningPayload buildDesktopReasoningPayload(const std::vector<std::string>& lines, const std::string& source);

struct ParsedReasoningPayload {
  std::vector<std::string> updates;
  std::string latest;
  std::string source;
};
// Blank or undecodable text gives empty values.
ParsedReasoningPayload parseDesktopReasoningPayloadJSON(std::string_view text);

// The trimmed non-empty texts of a JSON list of {"type", "text"} parts;
// nothing for empty or undecodable input.
std::vector<std::string> extractReasoningSummaryParts(std::string_view raw);
std::vector<std::string> reasoningSummaryParts(const base::Json& parts);
std::vector<std::string> condenseReasoningParts(const std::vector<std::string>& parts);
std::vector<std::string> condenseReasoningText(std::string_view text);
std::vector<std::string> normalizeDesktopReasoningUpdates(const std::vector<std::string>& lines);
void appendReasoningUpdate(std::vector<std::string>& list, std::set<std::string>& seen, std::string_view candidate);
// Markdown and fences reduced to plain text, blank-line runs collapsed.
std::string normalizeReasoningText(std::string_view text);
std::vector<std::string> splitReasoningParagraphs(std::string_view text);
std::vector<std::string> nonEmptyReasoningLines(std::string_view text);
std::vector<std::string> splitReasoningSentences(std::string_view text);
// One candidate as an update line, or empty when nothing meaningful is left.
std::string normalizeReasoningUpdate(std::string_view candidate);
std::string trimReasoningLead(std::string_view text);
bool isMeaninglessReasoningSummary(std::string_view text);
// At most limit code points, cut at the last space when that lies in the
// second half; no ellipsis.
std::string truncateReasoningPreview(std::string_view text, size_t limit);
std::string upperFirst(std::string_view text);

// The text of a saved item's raw content JSON: a string, the text parts of
// a list joined by newlines, or an object's "text".
std::string parseContentText(std::string_view raw);
std::string contentPartsText(const base::Json& content);

}  // namespace vorlan::desktop::app
