/*
 * Builds the context block that precedes a sub-agent's task: fixed working rules, then what is
 * known of the other agents. The text is assembled in one pass from the arguments alone, with no
 * state kept.
 */
#include <chrono>

#include "base/gostr.h"
#include "tools/subagent/records.h"

namespace vorlan::tools::subagent {

// Takes the current time as an argument, so the ages of edits follow the caller's clock.
std::string SubagentContextPrefixWithPeers(const std::vector<std::string>& other_tasks,
                                           const std::vector<PeerInfo>& peers, base::TimePoint now) {
  std::string out =
      "<subagent_context>\n"
      "You are a subagent working on a specific task assigned by an orchestrator agent.\n"
      "\n"
      "HOW TO WORK:\n"
      "- Complete the task with the tools available to you, as you would any coding task.\n"
      "- When you are finished, give a clear text summary of what you did; it becomes your final answer.\n"
      "- Do not look for special tools to report back: your final answer is the report.\n"
      "- Use the escalate_to_orchestrator tool when you are stuck or need clarification.\n"
      "\n"
      "SHARED FILESYSTEM:\n"
      "- The file system is shared with the orchestrator and possibly other subagents.\n"
      "- Changes are immediately visible to all agents.\n"
      "- A file that changes unexpectedly may have been modified by another agent.\n";
  // Peers win over plain task lines: other_tasks is used only when there are no peers, and with
  // neither the block holds just the fixed rules.
  if (!peers.empty()) {
    out += "\nOTHER ACTIVE AGENTS AND THEIR FILE SCOPES:\n";
    for (const PeerInfo& p : peers) {
      // An id shorter than eight characters is shown whole, since substr stops at the end.
      out += fmt::format("\n\u2022 Agent {}: {}\n", p.AgentID.substr(0, 8), TruncateString(p.Task, 100));
      if (!p.ClaimedPaths.empty()) {
        out += "  File scope (do NOT modify these paths):\n";
        for (const std::string& path : p.ClaimedPaths) out += fmt::format("    - {}\n", path);
      }
      if (!p.RecentEdits.empty()) {
        out += "  Recently edited:\n";
        for (const PeerEdit& e : p.RecentEdits) {
          // Drops fractions, so an edit 90.7 s old counts as 90 s.
          auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - e.Time);
          out += fmt::format("    - {} (modified {} ago)\n", e.Path, base::FormatDuration(ago));
        }
      }
    }
    out +=
        "\nIMPORTANT: Do not modify files claimed by other agents. If you need to read a file that another "
        "agent recently edited, re-read it to get the latest version.\n";
  } else if (!other_tasks.empty()) {
    out += "\nOther subagents currently working on:\n";
    for (const std::string& t : other_tasks) out += fmt::format("- {}\n", t);
    out += "\nBe aware of potential file conflicts and coordinate accordingly.\n";
  }
  // The blank line separates the block from the task text appended after it.
  out += "</subagent_context>\n\n";
  return out;
}

}  // namespace vorlan::tools::subagent
