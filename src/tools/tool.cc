/*
 * Writes a tool definition as an ordered JSON object, so the order of the assignments is the order
 * of the keys.
 */
#include "tools/tool.h"

namespace vorlan::tools {

base::OrderedJson ToolDefinition::ToJson() const {
  base::OrderedJson out;
  out["type"] = type;
  out["name"] = name;
  if (!description.empty()) out["description"] = description;
  if (type == "custom") {
    if (format.has_value()) out["format"] = *format;
    if (defer_loading.has_value()) out["defer_loading"] = *defer_loading;
    return out;
  }
  // The member starts as an empty object, which is not null, so parameters nobody filled in are
  // still written.
  if (!parameters.is_null()) out["parameters"] = parameters;
  if (strict.has_value()) out["strict"] = *strict;
  if (defer_loading.has_value()) out["defer_loading"] = *defer_loading;
  return out;
}

}  // namespace vorlan::tools
