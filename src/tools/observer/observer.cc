/*
 * Gives an observer's model a fixed set of verdict tools and remembers the last verdict. One
 * constant table drives it: Definitions turns the rows into tool schemas, while Has,
 * DeclaredEffects and Exec look a row up by name. Exec combines the row with the call's text into
 * a Verdict, stores it under mu_ and answers with a status. Nothing here acts on a verdict; that
 * is left to whoever reads it through LastVerdict or Result.
 */
#include "tools/observer/observer.h"

#include <string>
#include <vector>

#include "tools/args.h"
#include "tools/definition.h"

namespace vorlan::tools::observer {

namespace {

// One row per tool. The model calls it by name, the recorded Verdict carries action, and the model
// gets status back: a call of kill records "kill" and returns "killing".
struct VerdictSpec {
  const char* name;
  const char* action;
  const char* arg;     // "" for none
  const char* status;
  const char* description;
  const char* argDescription;
};

// The row order is the order of Definitions. A new row is enough to add a tool, and its arg serves
// as the key of both the schema property and the result.
constexpr VerdictSpec kVerdicts[] = {
    {"mark_ok", "ok", "", "ok",
     "Mark the agent as making normal progress. Call this when the agent is working as expected and needs no "
     "intervention. This should be your default action in most cases.",
     ""},
    {"intervene", "intervene", "message", "intervening",
     "Intervene to redirect an agent that seems stuck, is doom-looping or is heading the wrong way, but is not "
     "irrecoverably broken. The message is inserted as a user-role prompt into the agent's conversation before its "
     "next turn, so write it as a direct instruction. Examples:\n"
     "- \"You have made the same edit to this file several times and it keeps failing. Stop, re-read the file and "
     "the error, and try a different approach.\"\n"
     "- \"You have been reading files for a long time without a plan. Write down a short plan, then start "
     "implementing it.\"\n"
     "- \"The same command keeps failing with the same error. Read the error message carefully and fix its cause "
     "before running the command again.\"",
     "The message to inject into the agent's conversation. Write it as a direct instruction."},
    {"kill", "kill", "reason", "killing",
     "Terminate the agent immediately. Use this only when the agent is irrecoverably stuck, is burning resources "
     "with no prospect of progress, or is behaving harmfully. This is a last resort: prefer intervene while "
     "recovery is still possible. Examples:\n"
     "- The agent is in a tight loop of 20 or more identical tool calls.\n"
     "- The agent is performing destructive operations outside the scope of its task.\n"
     "- The agent is still confused after an intervention failed to get it back on track.",
     "Explanation of why the agent is being terminated."},
    {"ready_for_qa", "ready_for_qa", "summary", "queued_for_qa",
     "Hand the finished work to QA. Call this only at the end of a conversation in which the agent finished "
     "building or implementing something correctly end-to-end.\n\n"
     "Do NOT call this when:\n"
     "- the agent is still working or has outstanding tasks;\n"
     "- there are errors or the work is incomplete;\n"
     "- the agent only did research or exploration;\n"
     "- the agent produced a report or summary instead of code.\n\n"
     "DO call this when:\n"
     "- the code compiles or runs;\n"
     "- every todo item is done;\n"
     "- the agent checked its own work;\n"
     "- the deliverable is complete and ready for an independent review.\n\n"
     "Give a brief summary of what was built so that the QA agent knows what to verify.",
     "Brief summary of what the agent built and what QA should verify."},
};

// The pointer leads into the static table, so it stays valid and must not be freed. Names match
// exactly, case included.
const VerdictSpec* findVerdict(const std::string& name) {
  for (const auto& v : kVerdicts) {
    if (name == v.name) return &v;
  }
  return nullptr;
}

}  // namespace

std::vector<ToolDefinition> VerdictTool::Definitions() {
  std::vector<ToolDefinition> out;
  for (const auto& v : kVerdicts) {
    Json props = Json::object();
    Json required = Json::array();
    // Looks at the first character: "" holds only the terminator, which counts as false, so
    // mark_ok gets no properties and no required names.
    if (*v.arg) {
      props[v.arg] = {{"type", "string"}, {"description", v.argDescription}};
      required.push_back(v.arg);
    }
    out.push_back(DefineTool(v.name, v.description, ObjectSchema(std::move(props), std::move(required)), true));
  }
  return out;
}

bool VerdictTool::Has(const std::string& name) { return findVerdict(name) != nullptr; }

// None even for kill, because the call itself only records a verdict.
std::optional<ToolEffects> VerdictTool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

// For kill with the reason "looping", the record becomes {"kill", "looping"} and the result has
// status "killing" and reason "looping".
base::Result<Json> VerdictTool::Exec(const std::string& name, Json args) {
  const VerdictSpec* v = findVerdict(name);
  if (!v) return base::Fail("unknown observer tool");
  Verdict verdict{v->action, ""};
  Json result = {{"status", v->status}};
  if (*v->arg) {
    // Recorded as given: the observer decides what a blank message means.
    auto text = GetStringArg(args, v->arg, true);
    // Returns before verdict_ is touched, which is what preserves the earlier verdict after a bad
    // argument.
    if (!text) return base::Fail(text.error());
    verdict.Message = *text;
    result[v->arg] = *text;
  }
  // Locked only once the verdict is complete, so parsing the arguments doesn't hold up readers.
  std::lock_guard lock(mu_);
  verdict_ = std::move(verdict);
  return result;
}

// The copy is made under the lock, so a later Exec or Reset can't change what the caller holds.
std::optional<Verdict> VerdictTool::LastVerdict() const {
  std::lock_guard lock(mu_);
  return verdict_;
}

std::optional<Verdict> VerdictTool::Result() const { return LastVerdict(); }

void VerdictTool::Reset() {
  std::lock_guard lock(mu_);
  verdict_.reset();
}

}  // namespace vorlan::tools::observer
