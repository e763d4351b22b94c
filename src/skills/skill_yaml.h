// The YAML reading shared by the skill files (yaml-cpp stays in this
// package's .cc files).
#pragma once

#include <yaml-cpp/yaml.h>

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::skills::internal {

// A scalar that YAML's core schema reads as text (not null, a boolean or a
// number).
bool IsTextScalar(const YAML::Node& node);
// Maps as objects, lists as arrays, scalars as text.
base::Json ToJson(const YAML::Node& node);
// yaml-cpp's own nesting guard bounds the depth; its exceptions become errors.
base::Result<YAML::Node> LoadYAML(std::string_view text);

}  // namespace vorlan::skills::internal
