// A saved conversation window as the window's timeline: messages, tool
// calls and results, reasoning previews and compaction markers. Pure
// functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/window_save_payload.h"
#include "desktop/app/codec.h"

namespace vorlan::desktop::app {

struct ThreadTimelineItem {
  std::string ID;
  std::string Kind;
  std::string Role;
  std::string Text;
  std::string PlanContent;
  std::string PlanFile;
  std::string ToolName;
  std::string ToolCallID;
  std::string Arguments;
  std::string Timestamp;
  std::string ToolBlockSummary;
  int ContextTokens = 0;
  static constexpr std::string_view kTypeName = "main.ThreadTimelineItem";
  bool operator==(const ThreadTimelineItem&) const = default;
};
VORLAN_DESKTOP_CODEC_DECL(ThreadTimelineItem);

// "notice", "summary" or "".
std::string classifyCompactionArtifact(std::string_view text);
bool isCompactionAssistantPlaceholder(std::string_view text);

// The window's items (only the newest count of them when 0 < count <
// size) as timeline items; ids without one are "history-<window index>".
std::vector<ThreadTimelineItem> windowPayloadToTimeline(const agent::WindowSavePayload* payload, int count);

// The snippet around the first match of query (matched case-folded, code
// point by code point) in the first message of the conversation saved in
// folder; none without a match. Both cut ends lie on code-point starts.
std::optional<std::string> searchMessageText(const std::string& folder, const std::string& query);

}  // namespace vorlan::desktop::app
