#include "agent/compaction/compacted_window.h"

#include <unordered_set>
#include <vector>

#include "agent/window/tool_pairing.h"
#include "base/gostr.h"
#include "base/utf8.h"
#include "llog/llog.h"

namespace vorlan::agent {

namespace {

// No "type" key is written, so Type() of the result is empty and a test for type "message" does
// not match it. The ordered object keeps role ahead of content in the JSON.
WindowItem PlainMessage(std::string_view role, std::string_view content) {
  base::OrderedJson obj = base::OrderedJson::object();
  obj["role"] = std::string(role);
  obj["content"] = std::string(content);
  return WindowItem::Built(obj);
}

// The status has caps of its own, so a long summary does not use up its room. A blank status adds
// no heading.
std::string WithTodoStatus(std::string text, std::string_view todo_status) {
  std::string todo =
      normalizeCompactionSummaryText(todo_status, kTodoStatusLimits.lines, kTodoStatusLimits.chars);
  if (!base::TrimSpace(todo).empty()) {
    text += "\n\nCurrent todo status:\n";
    text += todo;
  }
  return text;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// An item with an empty call id is not counted as a call, since all such items would otherwise
// seem to share one id.
bool IsCall(const WindowItem& item) {
  return IsToolCallType(item.Type()) && !item.CallID().empty();
}
bool IsOutput(const WindowItem& item) {
  return IsToolOutputType(item.Type()) && !item.CallID().empty();
}

}  // namespace

// The order of steps matters: line ends, outer trim, blank runs, line cap, character cap. The line
// cap counts lines after each blank run has shrunk to one, so "a\n\n\nb\nc" with a cap of 3 gives
// "a\n\nb".
std::string normalizeCompactionSummaryText(std::string_view text, int max_lines, int max_chars) {
  std::string s(text);
  // Only the \r goes; the search resumes at the \n that moved into its place.
  for (size_t pos = s.find("\r\n"); pos != std::string::npos; pos = s.find("\r\n", pos)) {
    s.erase(pos, 1);
  }
  s = base::TrimSpace(s);
  if (s.empty()) return {};
  // Holds views into s, so s must not change until the lines are joined.
  std::vector<std::string_view> lines;
  bool previous_blank = false;
  std::string_view rest = s;
  for (;;) {
    size_t nl = rest.find('\n');
    // On the last line nl is npos and substr takes all that is left. Blanks are then cut from the
    // end only, which keeps indentation.
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    bool blank = base::TrimSpace(line).empty();
    if (blank) {
      if (!previous_blank) lines.emplace_back();
    } else {
      lines.push_back(line);
    }
    previous_blank = blank;
    // Lines past this cap are dropped without a mark, unlike characters past the other cap.
    if (max_lines > 0 && static_cast<int>(lines.size()) >= max_lines) break;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined.append(lines[i]);
  }
  // The line cap can stop right after a blank line, which would leave a newline at the end.
  joined = base::TrimSpace(joined);
  if (max_chars > 0) {
    size_t cut = 0;
    int runes = 0;
    // Steps over whole code points so the cut does not fall inside one: ten "é" with a cap of 4
    // put the cut at byte 8.
    while (cut < joined.size() && runes < max_chars) {
      size_t size = 0;
      base::DecodeRuneUTF8(joined, cut, &size);
      cut += size;
      ++runes;
    }
    // The "…" comes on top of the cap, so a cut text has max_chars + 1 code points. Text exactly
    // at the cap stays as it is.
    if (cut < joined.size()) {
      joined.resize(cut);
      joined += "…";
    }
  }
  return joined;
}

Window buildCompactedWindow(std::string_view long_summary, const Window& preserved,
                            const Window& kept, std::string_view todo_status) {
  Window out = preserved;
  std::string summary = normalizeCompactionSummaryText(long_summary, kNoticeSummaryLimits.lines,
                                                       kNoticeSummaryLimits.chars);
  std::string notice(kCompactionNoticeMarker);
  notice += "\n\n";
  notice += summary.empty() ? "Earlier conversation context was compacted." : summary;
  out.push_back(PlainMessage("user", WithTodoStatus(std::move(notice), todo_status)));

  // Outputs without a call go first, then calls without an output. If nothing is left, as with
  // {out:X, call:Y}, the window ends with the notice and gets no acknowledgement.
  Window repaired = dropUnmatchedToolCalls(dropOrphanedResults(kept));
  if (!repaired.empty()) {
    const WindowItem& first = repaired.front();
    if (first.Type() == "function_call_output") {
      llog::Print("compaction warning: kept window starts with function_call_output after cleanup");
    }
    // The notice is a user message, so an assistant message follows it unless the kept part opens
    // with one. A tool call or a reasoning item in front does not count as one, nor does an item
    // whose Type() is empty.
    if (!(first.Type() == "message" && first.Role() == "assistant")) {
      out.push_back(PlainMessage("assistant", kCompactionAcknowledgement));
    }
  }
  out.insert(out.end(), repaired.begin(), repaired.end());
  return out;
}

// Tries positions from the end backwards, where p means "before item p". For user, asst, reason,
// reason it passes over 4 and 3, because a reasoning item stands right before each, and returns 2.
size_t findSafeInjectionPoint(const Window& window) {
  if (window.empty()) return 0;
  // p is unsigned, so the loop has to end at 1; counting below 0 would wrap round.
  for (size_t p = window.size(); p >= 1; --p) {
    if (window[p - 1].Type() == "reasoning") continue;
    // Calls among the first p items whose output is not among them. A call with no output in the
    // whole window does not rule p out: user, call:A gives 2.
    std::unordered_set<std::string> open;
    for (size_t i = 0; i < p; ++i) {
      if (IsCall(window[i])) {
        open.insert(window[i].CallID());
      } else if (IsOutput(window[i])) {
        open.erase(window[i].CallID());
      }
    }
    bool splits_pair = false;
    for (size_t i = p; i < window.size() && !splits_pair; ++i) {
      splits_pair = IsOutput(window[i]) && open.contains(window[i].CallID());
    }
    if (!splits_pair) return p;
  }
  // Reached when the window holds nothing but reasoning; the summary then goes last.
  return window.size();
}

Window injectEndOfWindowSummary(const Window& window, std::string_view short_summary,
                                std::string_view todo_status) {
  std::string summary = normalizeCompactionSummaryText(short_summary, kInternalSummaryLimits.lines,
                                                       kInternalSummaryLimits.chars);
  if (window.empty() || base::TrimSpace(summary).empty()) return window;
  std::string text(kCompactionSummaryInternalMarker);
  text += "\n\n";
  text += summary;
  WindowItem internal = PlainMessage("user", WithTodoStatus(std::move(text), todo_status));
  size_t p = findSafeInjectionPoint(window);
  Window out;
  out.reserve(window.size() + 1);
  out.insert(out.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(p));
  out.push_back(std::move(internal));
  out.insert(out.end(), window.begin() + static_cast<std::ptrdiff_t>(p), window.end());
  return out;
}

std::string stripCompactionArtifactBoilerplate(std::string_view text) {
  std::string t = base::TrimSpace(text);
  if (t.empty()) return {};
  auto step = [](std::string_view s) { return base::TrimSpace(s); };
  if (std::string_view(t).starts_with(kCompactionNoticeMarker)) {
    t = step(TrimPrefix(t, kCompactionNoticeMarker));
    t = step(TrimPrefix(
        t, "The following is a summary of earlier conversation that has been compacted:"));
    // The closing sentences come off last one first, and the trim in between brings the next one
    // to the end of the text, where TrimSuffix can match it.
    t = step(TrimSuffix(t, "Please continue from where we left off."));
    t = step(TrimSuffix(t, "Use this as carry-forward context."));
  } else if (std::string_view(t).starts_with(kCompactionSummaryInternalMarker)) {
    t = step(TrimPrefix(t, kCompactionSummaryInternalMarker));
    t = step(
        TrimSuffix(t, "Keep working on the task until everything the user asked for is complete."));
    t = step(TrimSuffix(t, "Continue from the latest confirmed user direction."));
  }
  return base::TrimSpace(t);
}

// A marker counts only at the start of the trimmed content, whatever the role. An item of type
// "compaction" is an artifact but not a notice, so the filter expects no acknowledgement after it.
ArtifactSummary compactionArtifactSummary(const WindowItem& item) {
  const auto& limits = kArtifactSummaryLimits;
  if (item.Type() == "compaction") {
    return {normalizeCompactionSummaryText(compactionSummaryFromWindowItem(item), limits.lines,
                                           limits.chars),
            false, true};
  }
  std::string text = base::TrimSpace(messageContentFromItem(item));
  bool notice = std::string_view(text).starts_with(kCompactionNoticeMarker);
  if (notice || std::string_view(text).starts_with(kCompactionSummaryInternalMarker)) {
    return {normalizeCompactionSummaryText(stripCompactionArtifactBoilerplate(text), limits.lines,
                                           limits.chars),
            notice, true};
  }
  return {};
}

// The prefix also fits ordinary replies, so filterSummaryMessages applies this test only to the
// item directly after a notice.
bool isCompactionAssistantPlaceholder(const WindowItem& item) {
  if (item.Role() != "assistant") return false;
  return std::string_view(base::TrimSpace(messageContentFromItem(item))).starts_with("Understood.");
}

WindowItem buildCompactionCarryForwardItem(std::string_view summary) {
  std::string text(kCompactionCarryForwardMarker);
  text += "\n\nEarlier context was already compacted. Carry forward only this state:\n\n";
  text += normalizeCompactionSummaryText(summary, kArtifactSummaryLimits.lines,
                                         kArtifactSummaryLimits.chars);
  return PlainMessage("user", text);
}

Window filterSummaryMessages(const Window& items) {
  Window out;
  out.reserve(items.size());
  bool after_notice = false;
  // An index into out, not into items. It stays valid because out only grows until the insertion
  // below.
  std::optional<size_t> first_artifact_at;
  std::string last_summary;
  for (const auto& item : items) {
    if (after_notice && isCompactionAssistantPlaceholder(item)) {
      after_notice = false;
      continue;
    }
    after_notice = false;
    if (item.Role() == "system") continue;
    const std::string& type = item.Type();
    if (type == "function_call" || type == "function_call_output" || type == "reasoning") continue;
    ArtifactSummary artifact = compactionArtifactSummary(item);
    if (artifact.is_artifact) {
      // The latest summary wins, but a blank one does not wipe out an earlier one.
      if (!base::TrimSpace(artifact.summary).empty()) last_summary = artifact.summary;
      if (!first_artifact_at) first_artifact_at = out.size();
      after_notice = artifact.is_notice;
      continue;
    }
    out.push_back(item);
  }
  if (first_artifact_at && !last_summary.empty()) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(*first_artifact_at),
               buildCompactionCarryForwardItem(last_summary));
  }
  // Done after the insertion: the carry-forward has the role "user", so the trimming stops there
  // at the latest.
  while (!out.empty() && (out.back().Role() == "assistant" || out.back().Type() == "reasoning")) {
    out.pop_back();
  }
  return out;
}

}  // namespace vorlan::agent
