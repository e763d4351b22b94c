#include "browseruse/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace vorlan::browseruse {
namespace {

TEST(DefaultToolsTest, ListShapeAndSchemas) {
  std::vector<tools::ToolDefinition> defs = DefaultTools();
  ASSERT_EQ(defs.size(), 23u);
  EXPECT_EQ(defs.front().name, "search");
  EXPECT_EQ(defs.back().name, "done");
  std::vector<tools::ToolDefinition> again = DefaultTools();
  ASSERT_EQ(again.size(), defs.size());
  EXPECT_NE(&again.front(), &defs.front());

  for (const auto& def : defs) {
    base::OrderedJson j = def.ToJson();
    EXPECT_FALSE(j.contains("strict")) << def.name;
    EXPECT_FALSE(def.description.empty()) << def.name;
    EXPECT_EQ(def.parameters.at("type"), "object") << def.name;
    EXPECT_FALSE(def.parameters.contains("additionalProperties")) << def.name;
    if (def.parameters.contains("required")) {
      EXPECT_FALSE(def.parameters["required"].empty());
    }
    if (!def.parameters.contains("properties")) continue;
    for (const auto& [name, prop] : def.parameters["properties"].items()) {
      if (prop.at("type") == "array") {
        EXPECT_EQ(prop, (base::Json{{"type", "array"}, {"items", {{"type", "string"}}}}))
            << def.name << "." << name;
      } else {
        EXPECT_EQ(prop.size(), 1u) << def.name << "." << name;
      }
    }
  }

  auto find = [&](const std::string& name) -> const tools::ToolDefinition& {
    for (const auto& d : defs)
      if (d.name == name) return d;
    ADD_FAILURE() << "no " << name;
    return defs.front();
  };
  EXPECT_EQ(find("go_back").parameters, (base::Json{{"type", "object"}}));
  for (const char* name : {"wait", "click", "scroll", "screenshot", "done"}) {
    EXPECT_TRUE(find(name).parameters.contains("properties")) << name;
    EXPECT_FALSE(find(name).parameters.contains("required")) << name;
  }
  struct Required {
    const char* name;
    std::vector<std::string> names;
  };
  const Required required[] = {
      {"replace_file", {"file_name", "old_str", "new_str"}},
      {"write_file", {"file_name", "content"}},
      {"input", {"index", "text"}},
      {"search_page", {"pattern"}},
  };
  for (const auto& r : required) {
    EXPECT_EQ(find(r.name).parameters.at("required"), base::Json(r.names)) << r.name;
  }
  EXPECT_EQ(find("done").parameters["properties"]["files_to_display"]["items"]["type"], "string");
  EXPECT_EQ(find("upload_file").description, "Upload a file to a file input element by index");
}

}  // namespace
}  // namespace vorlan::browseruse
