// The callable tools of a run: every definition but the inline script tool,
// in provider order, each with its JSON form read back. Serialising every
// definition on every run would dominate a short script's start, so the
// list is kept until the definitions change.
#include <fmt/format.h>

#include "base/gostr.h"
#include "tools/multistep/multistep.h"

namespace vorlan::tools::multistep {
namespace {

std::string definitionName(const ToolDefinition& def, const base::OrderedJson& form) {
  if (def.type == "function" || def.type == "custom" || def.type == "namespace")
    return base::TrimSpace(def.name);
  auto it = form.find("name");
  return it != form.end() && it->is_string() ? base::TrimSpace(it->get<std::string>())
                                             : std::string();
}

// JSON numbers as a generic JSON reader gives them back: doubles.
void numbersAsDoubles(Json& v) {
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                               : static_cast<double>(v.get<int64_t>());
  } else if (v.is_structured()) {
    for (auto& e : v) numbersAsDoubles(e);
  }
}

base::Result<Json> toolDefinitionMap(const base::OrderedJson& form) {
  Json out;
  try {
    out = Json::parse(form.dump());
  } catch (const std::exception& e) {
    return base::Fail("{}", e.what());
  }
  numbersAsDoubles(out);
  return out;
}

bool sameDefinition(const ToolDefinition& a, const ToolDefinition& b) {
  return a.type == b.type && a.name == b.name && a.description == b.description &&
         a.parameters == b.parameters && a.strict == b.strict &&
         a.defer_loading == b.defer_loading && a.format == b.format;
}

bool sameDefinitions(const std::vector<ToolDefinition>& a, const std::vector<ToolDefinition>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameDefinition(a[i], b[i])) return false;
  }
  return true;
}

base::Result<Catalog::Built> buildAvailableTools(const std::vector<ToolDefinition>& defs) {
  auto tools = std::make_shared<std::vector<AvailableTool>>();
  for (const ToolDefinition& def : defs) {
    base::OrderedJson form;
    try {
      form = def.ToJson();
    } catch (const std::exception& e) {
      return base::Fail(base::Error::Wrapped(fmt::format("tool {}: {}", def.name, e.what()),
                                             base::Error(e.what())));
    }
    const std::string name = definitionName(def, form);
    if (name.empty() || name == "tool_multistep_scripting") continue;
    auto map = toolDefinitionMap(form);
    if (!map)
      return base::Fail(
          base::Error::Wrapped(fmt::format("tool {}: {}", name, map.error()), map.error()));
    tools->push_back(AvailableTool{name, std::move(*map)});
  }
  return Catalog::Built{std::move(tools)};
}

}  // namespace

base::Result<Catalog::Built> Catalog::Get(const std::vector<ToolDefinition>& defs) {
  std::lock_guard lock(mu_);
  if (last_ && sameDefinitions(lastDefs_, defs)) return *last_;
  auto built = buildAvailableTools(defs);
  if (!built) return built;
  lastDefs_ = defs;
  last_ = *built;
  return built;
}

}  // namespace vorlan::tools::multistep
