/*
 * Pins the exact text of the sub-agent context preamble and the behaviour of EscalateTool as a
 * parent agent sees it. The preamble cases compare whole strings, so a change of wording, spacing
 * or section order fails them. The tool cases drive Exec directly and collect what reaches the
 * callback, which separates the reply given to the child from the message recorded for the parent.
 */
#include <gtest/gtest.h>

#include "tools/subagent/records.h"

namespace vorlan::tools::subagent {
namespace {

using namespace std::chrono_literals;

// Shared opening of all three expected preambles. It ends in a single newline, so a section that
// follows starts with its own "\n" to make the blank line.
const std::string kHead =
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

TEST(PreambleTest, PeersOtherTasksOrNeither) {
  const base::TimePoint now = base::TimePoint{} + 100000s;
  // The first peer exercises each formatting rule at once, the second the empty case: no claimed
  // paths and no edits, so both of its sub-headings vanish.
  std::vector<PeerInfo> peers = {
      {"0123456789abcdef", std::string(120, 't'), {"src/api/", "go.mod"}, {{"src/api/x.go", now - 125s}}},
      {"fedcba9876543210", "docs", {}, {}}};
  // Peers win over other tasks: "a", "b" and "c" appear nowhere in the result. Ids are cut to 8
  // characters, the 120-character task to 97 plus "..." (100 in all), and an edit 125 s before now
  // reads as 2m5s.
  EXPECT_EQ(SubagentContextPrefixWithPeers({"a", "b", "c"}, peers, now),
            kHead +
                "\nOTHER ACTIVE AGENTS AND THEIR FILE SCOPES:\n"
                "\n\u2022 Agent 01234567: " + std::string(97, 't') + "...\n"
                "  File scope (do NOT modify these paths):\n"
                "    - src/api/\n"
                "    - go.mod\n"
                "  Recently edited:\n"
                "    - src/api/x.go (modified 2m5s ago)\n"
                "\n\u2022 Agent fedcba98: docs\n"
                "\nIMPORTANT: Do not modify files claimed by other agents. If you need to read a file that another "
                "agent recently edited, re-read it to get the latest version.\n"
                "</subagent_context>\n\n");
  // With no peers the plain task list is the fallback, under a different warning.
  EXPECT_EQ(SubagentContextPrefixWithPeers({"one", "two", "three"}, {}, now),
            kHead +
                "\nOther subagents currently working on:\n- one\n- two\n- three\n"
                "\nBe aware of potential file conflicts and coordinate accordingly.\n"
                "</subagent_context>\n\n");
  // With neither, the closing tag follows the head directly, without a blank line.
  EXPECT_EQ(SubagentContextPrefixWithPeers({}, {}, now), kHead + "</subagent_context>\n\n");
}

TEST(EscalateToolTest, RecordsAndRepliesBySeverity) {
  std::vector<std::pair<std::string, std::string>> got;
  EscalateTool tool([&](const std::string& m, const std::string& s) { got.emplace_back(m, s); });
  auto defs = tool.Definitions();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "escalate_to_orchestrator");
  EXPECT_EQ(defs[0].strict, true);
  EXPECT_EQ(defs[0].parameters["required"], base::Json::array({"message", "severity"}));
  EXPECT_EQ(defs[0].parameters["additionalProperties"], false);
  struct Case {
    const char* severity;
    const char* reply;
  } cases[] = {
      {"blocker",
       "Escalation recorded. The orchestrator will be notified of the blocker. You may continue working on other "
       "aspects of the task if possible, or wait for guidance."},
      {"question",
       "Escalation recorded. Your question has been recorded. Continue working on the task; the orchestrator will "
       "provide clarification."},
      {"urgent", "Escalation recorded. Your message has been recorded for the orchestrator."},
      {"Blocker", "Escalation recorded. Your message has been recorded for the orchestrator."},
  };
  // "urgent" and "Blocker" share the general reply: an unknown severity is accepted and echoed
  // back unchanged, and matching is case-sensitive.
  for (const Case& c : cases) {
    auto r = tool.Exec("escalate_to_orchestrator", {{"message", "which db?"}, {"severity", c.severity}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (base::Json{{"status", "escalated"}, {"severity", c.severity}, {"message", c.reply}}));
  }
  // All four calls reached the callback, unknown severities included.
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(tool.Exec("other", {}).error().Message(), "unknown tool");
  EXPECT_EQ(tool.Exec("escalate_to_orchestrator", {{"severity", "info"}}).error().Message(), "message is required");
  // A severity of the wrong type is an error, unlike an unknown string.
  EXPECT_EQ(tool.Exec("escalate_to_orchestrator", {{"message", "m"}, {"severity", 3}}).error().Message(),
            "severity must be a string");
  EXPECT_FALSE(tool.Has("escalate"));
}

}  // namespace
}  // namespace vorlan::tools::subagent
