/*
 * Gives a sub-agent a tool for sending a question, blocker or status note to its orchestrator.
 * Exec checks the name and both arguments, passes them to the callback if one is set, and answers
 * at once with a text chosen by severity. It does not wait for a reply, so the sub-agent carries
 * on with its task.
 */
#include "tools/args.h"
#include "tools/definition.h"
#include "tools/subagent/records.h"

namespace vorlan::tools::subagent {
namespace {

constexpr const char* kEscalateName = "escalate_to_orchestrator";

// Built once and shared by every instance.
const Json& escalateSchema() {
  static const Json schema = ObjectSchema(
      {{"message",
        {{"type", "string"}, {"description", "Your question, blocker description, or request for clarification."}}},
       {"severity",
        {{"type", "string"},
         {"enum", {"question", "blocker", "info"}},
         {"description",
          "The severity: 'question' for clarifications, 'blocker' if you cannot proceed, 'info' for status updates."}}}},
      {"message", "severity"});
  return schema;
}

}  // namespace

std::vector<ToolDefinition> EscalateTool::Definitions() {
  return {DefineTool(kEscalateName,
                     "Escalate a question, blocker, or request for clarification to the orchestrator. Use this "
                     "when you're stuck, need a decision, or have a question that requires the orchestrator's "
                     "input. The orchestrator will see your message when they check on your progress.",
                     escalateSchema(), true)};
}

bool EscalateTool::Has(const std::string& name) { return name == kEscalateName; }

std::optional<ToolEffects> EscalateTool::DeclaredEffects(const std::string& name) {
  // An empty optional means the name is not this tool's, which differs from a known tool that
  // declares no effects.
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

base::Result<Json> EscalateTool::Exec(const std::string& name, Json args) {
  if (name != kEscalateName) return base::Fail(base::Error("unknown tool"));
  auto message = GetStringArg(args, "message", true);
  if (!message) return base::Fail(message.error());
  auto severity = GetStringArg(args, "severity", true);
  if (!severity) return base::Fail(severity.error());
  // Reached only when both arguments were read, so a bad call never triggers the callback. It runs
  // before the reply is built, on the caller's thread.
  if (callback_) callback_(*message, *severity);
  std::string reply = "Escalation recorded. ";
  if (*severity == "blocker") {
    reply += "The orchestrator will be notified of the blocker. You may continue working on other aspects of the "
             "task if possible, or wait for guidance.";
  } else if (*severity == "question") {
    reply += "Your question has been recorded. Continue working on the task; the orchestrator will provide "
             "clarification.";
  } else {
    // Takes "info" and any other string as well, since Exec does not compare severity with the
    // schema's enum.
    reply += "Your message has been recorded for the orchestrator.";
  }
  return Json{{"status", "escalated"}, {"severity", *severity}, {"message", reply}};
}

}  // namespace vorlan::tools::subagent
