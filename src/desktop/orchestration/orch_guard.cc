// The tool guard of a saved agent definition: a pure function over a copy
// of the definition's tool policy and guardrails, so a later edit never
// reaches a step already running and any task may call it.
//
// Read-only mode goes by what the tool that answers a call declares it does
// (tools/effects.h), not by its name: a tool that changes files is refused
// as a write, one that runs commands or types into a terminal as shell
// access, and a tool that declares nothing counts as changing files. So a
// hidden alias, a renamed tool or one added later cannot write through a
// read-only agent. The web set holds the browser and browser-view tools
// beside the policy's own names.
#include <fmt/format.h>

#include <set>

#include "agent/toolset/tool_sets.h"
#include "base/gostr.h"
#include "desktop/orchestration/orchestration.h"

namespace vorlan::desktop::app {
namespace {

bool OrchWebTool(const std::string& name) {
  static const std::set<std::string> kWeb = {"search_web", "read_url_contents", "browser_action",
                                             "browser_screenshot"};
  return kWeb.count(name) > 0 || agent::isBrowserToolName(name) || agent::isBrowserViewToolName(name);
}

struct OrchGuardPolicy {
  std::string mode;
  std::set<std::string> allowed;
  std::set<std::string> denied;
  bool read_only = false;
  std::vector<std::string> blocked_paths;
  bool external_denied = false;
  std::vector<std::string> blocked_domains;
};

const std::string* OrchTextArg(const base::Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::pair<bool, std::string> OrchCheck(const OrchGuardPolicy& p, const std::string& tool, const base::Json& args,
                                       const tools::ToolEffects& effects) {
  auto refuse = [](std::string reason) { return std::pair<bool, std::string>(false, std::move(reason)); };
  if (p.mode == "allowlist" && !p.allowed.count(tool)) {
    return refuse(fmt::format("Tool {} not in agent allowlist", base::GoQuote(tool)));
  }
  if (p.mode == "denylist" && p.denied.count(tool)) {
    return refuse(fmt::format("Tool {} is denied by agent policy", base::GoQuote(tool)));
  }
  if (p.read_only && effects.changesFiles) {
    return refuse(fmt::format("Tool {} blocked: agent is in read-only mode", base::GoQuote(tool)));
  }
  if (p.read_only && (effects.runsCommands || effects.typesIntoTerminals)) {
    return refuse("Shell access blocked: agent is in read-only mode");
  }
  if (!p.blocked_paths.empty()) {
    for (const char* key : {"path", "file_path", "from_path", "to_path", "query"}) {
      const std::string* v = OrchTextArg(args, key);
      if (!v) continue;
      for (const auto& blocked : p.blocked_paths) {
        if (v->find(blocked) != std::string::npos) {
          return refuse(fmt::format("Path {} is blocked by agent policy", base::GoQuote(*v)));
        }
      }
    }
  }
  const bool web = OrchWebTool(tool);
  if (p.external_denied && web) {
    return refuse(fmt::format("Tool {} blocked: agent network policy denies external access", base::GoQuote(tool)));
  }
  if (!p.blocked_domains.empty() && web) {
    for (const char* key : {"url", "query"}) {
      const std::string* v = OrchTextArg(args, key);
      if (!v) continue;
      const std::string lower = base::ToLowerASCII(*v);
      for (const auto& domain : p.blocked_domains) {
        if (lower.find(base::ToLowerASCII(domain)) != std::string::npos) {
          return refuse(fmt::format("Domain {} is blocked by agent network policy", base::GoQuote(domain)));
        }
      }
    }
  }
  return {true, std::string()};
}

}  // namespace

orchToolGuard orchBuildGuardrailsCallback(const OrchAgentDefinition* def) {
  if (!def) return nullptr;
  OrchGuardPolicy p;
  p.mode = def->tools.mode;
  p.allowed.insert(def->tools.allowed.begin(), def->tools.allowed.end());
  p.denied.insert(def->tools.denied.begin(), def->tools.denied.end());
  p.read_only = def->guardrails.read_only;
  p.blocked_paths = def->guardrails.blocked_paths;
  p.external_denied = !def->guardrails.network_policy.allow_external;
  p.blocked_domains = def->guardrails.network_policy.blocked_domains;
  return [p = std::move(p)](const std::string& tool, const base::Json& args, const tools::ToolEffects& effects) {
    return OrchCheck(p, tool, args, effects);
  };
}

}  // namespace vorlan::desktop::app
