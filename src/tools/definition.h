// Small builders for the model-facing definitions of a tool family.
#pragma once

#include <string>
#include <utility>

#include "tools/tool.h"

namespace vorlan::tools {

// A JSON Schema object of these properties and required names that allows no
// other property.
inline Json ObjectSchema(Json properties, Json required) {
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

// A function tool with its strict flag set.
inline ToolDefinition DefineTool(std::string name, std::string description, Json parameters, bool strict) {
  ToolDefinition d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.parameters = std::move(parameters);
  d.strict = strict;
  return d;
}

}  // namespace vorlan::tools
