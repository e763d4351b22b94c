// Fixture helpers for the formatter tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "agent/formatter/formatter.h"

namespace vorlan::agent::formatter::testing {

// A result map from JSON text; integers stay integers, as tools build them.
inline Json J(std::string_view text) {
  auto v = base::ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

struct RenderCase {
  const char* what;
  std::string tool;
  Json result;
  std::string want;
};

inline void RunCases(const std::vector<RenderCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(FormatToolResult(c.tool, c.result), c.want) << c.what;
}

}  // namespace vorlan::agent::formatter::testing
