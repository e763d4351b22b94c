#include "tools/observer/observer.h"

#include <string>
#include <vector>

#include "tools/args.h"

namespace vorlan::tools::observer {

namespace {

struct VerdictSpec {
  const char* name;
  const char* action;
  const char* arg;     // "" for none
  const char* status;
  const char* description;
  const char* argDescription;
};

constexpr VerdictSpec kVerdicts[] = {
    {"mark_ok", "ok", "", "ok", "The agent is on track; no action is needed.", ""},
    {"intervene", "intervene", "message", "intervening",
     "Send the agent a corrective message that is added to its conversation.", "The message to send to the agent."},
    {"kill", "kill", "reason", "killing", "Stop the agent's run; use only when it cannot recover.",
     "Why the run must stop."},
    {"ready_for_qa", "ready_for_qa", "summary", "queued_for_qa", "The work is finished and ready for QA.",
     "A summary of the finished work."},
};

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
    ToolDefinition d;
    d.name = v.name;
    d.description = v.description;
    Json props = Json::object();
    Json required = Json::array();
    if (*v.arg) {
      props[v.arg] = {{"type", "string"}, {"description", v.argDescription}};
      required.push_back(v.arg);
    }
    d.parameters = {{"type", "object"}, {"properties", props}, {"required", required}};
    out.push_back(std::move(d));
  }
  return out;
}

bool VerdictTool::Has(const std::string& name) { return findVerdict(name) != nullptr; }

base::Result<Json> VerdictTool::Exec(const std::string& name, Json args) {
  const VerdictSpec* v = findVerdict(name);
  if (!v) return base::Fail("unknown observer tool");
  Verdict verdict{v->action, ""};
  Json result = {{"status", v->status}};
  if (*v->arg) {
    // Present but empty is allowed: the observer decides what an empty
    // reason or message means.
    if (!args.is_object() || !args.contains(v->arg)) return base::Fail("{} is required", v->arg);
    auto text = GetStringArg(args, v->arg, false);
    if (!text) return base::Fail(text.error());
    verdict.Message = *text;
    result[v->arg] = *text;
  }
  std::lock_guard lock(mu_);
  verdict_ = std::move(verdict);
  return result;
}

std::optional<Verdict> VerdictTool::LastVerdict() const {
  std::lock_guard lock(mu_);
  return verdict_;
}

}  // namespace vorlan::tools::observer
