/*
 * Holds the per-type and per-status rules for sub-agents and turns a finished run into the JSON
 * its parent reads. The rules are pure functions over strings, so they share no state and may be
 * called in any order. An unrecognised type gets a fallback rather than an error: the short
 * timeout, the "vexil" prompt, no kept runner and no follow-ups.
 */
#include "tools/subagent/records.h"

namespace vorlan::tools::subagent {
namespace {

// Starting from array() makes an empty list come out as [] and not null.
base::OrderedJson stringList(const std::vector<std::string>& items) {
  base::OrderedJson out = base::OrderedJson::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

}  // namespace

// Pending, running and any unknown status count as not finished.
bool IsTerminalStatus(std::string_view status) {
  return status == kStatusCompleted || status == kStatusFailed || status == kStatusTimeout ||
         status == kStatusKilled;
}

base::Duration InactivityTimeoutFor(std::string_view type) {
  return type == kTypeSubplanner ? std::chrono::seconds(3600) : std::chrono::seconds(600);
}

std::string SystemPromptIDFor(std::string_view type) {
  if (type == kTypeExplore) return "exploreSubagent";
  if (type == kTypeBrowser) return "browserSubagent";
  if (type == kTypeWeb) return "webResearchSubagent";
  if (type == kTypeQA) return "qaSubagent";
  if (type == kTypeSubplanner) return "subplanner";
  return "vexil";
}

bool KeepsRunner(std::string_view type) { return type == kTypeGeneral || type == kTypeSubplanner; }

// Wider than KeepsRunner by one type: "browser" takes follow-ups although its runner is not kept.
bool SupportsFollowUp(std::string_view type) {
  return type == kTypeBrowser || type == kTypeSubplanner || type == kTypeGeneral;
}

std::string TruncateString(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // Below 3 there is no room for the dots, and limit - 3 would wrap around as an unsigned value.
  // With limit 100, a 120-byte text becomes 97 bytes plus "..."; with limit 2 it is just its first
  // 2 bytes.
  if (limit < 3) return std::string(s.substr(0, limit));
  return std::string(s.substr(0, limit - 3)) + "...";
}

base::OrderedJson SubagentCompletionPayload::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["agent_id"] = AgentID;
  j["success"] = Success;
  j["output_text"] = OutputText;
  j["files_read"] = stringList(FilesRead);
  j["files_edited"] = stringList(FilesEdited);
  j["tool_calls_count"] = ToolCallsCount;
  j["tokens_used"] = TokensUsed;
  if (TimedOut) j["timed_out"] = true;
  if (!ErrorMessage.empty()) j["error_message"] = ErrorMessage;
  // Written even when empty, unlike the error message above.
  j["terminal_reason"] = TerminalReason;
  if (!Escalations.empty()) {
    base::OrderedJson list = base::OrderedJson::array();
    for (const Escalation& e : Escalations) list.push_back({{"message", e.Message}, {"severity", e.Severity}});
    j["escalations"] = std::move(list);
  }
  // Presence decides, not content: a payload with no findings still yields an empty list and a
  // summary.
  if (QAFindings) {
    base::OrderedJson findings = base::OrderedJson::array();
    for (const QAFindingItem& f : QAFindings->Findings) {
      findings.push_back({{"id", f.ID},
                          {"type", f.Type},
                          {"title", f.Title},
                          {"description", f.Description},
                          {"severity", f.Severity},
                          {"status", f.Status},
                          {"category", f.Category}});
    }
    base::OrderedJson bySeverity = base::OrderedJson::object();
    // BySeverity is a std::map, so severities come out in alphabetical order, not by weight.
    for (const auto& [severity, count] : QAFindings->Summary.BySeverity) bySeverity[severity] = count;
    j["qa_findings"] = {{"findings", std::move(findings)},
                        {"summary",
                         {{"total", QAFindings->Summary.Total},
                          {"by_severity", std::move(bySeverity)},
                          {"has_blocking", QAFindings->Summary.HasBlocking}}}};
  }
  return j;
}

}  // namespace vorlan::tools::subagent
