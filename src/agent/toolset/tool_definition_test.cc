/*
 * Pins the exact bytes each kind of tool definition serialises to and the name read from it. Both
 * tests run a table of definitions, each built through the implicit constructors, against expected
 * strings.
 */
#include "agent/toolset/tool_definition.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vorlan::agent {
namespace {

TEST(ToolDefinitionTest, SerialisesEachMember) {
  FunctionTool fn;
  fn.name = "grep";
  fn.description = "find <text> & more";
  fn.parameters = {{"type", "object"}, {"properties", base::Json::object()}};
  // An explicit false must still appear in the output, while the second function below, with
  // strict unset, has no such key.
  fn.strict = false;
  FunctionTool bare;
  bare.name = "shell";
  bare.parameters = base::Json::object();
  bare.defer_loading = true;
  CustomTool custom{.name = "apply_patch", .description = "patch", .format = base::OrderedJson{{"type", "text"}}};
  base::OrderedJson web;
  web["type"] = "web_search";
  web["search_context_size"] = "low";

  // Strings are compared byte by byte, so key order counts. The function's parameters come out
  // sorted, "properties" before "type", while the ordered JSON of the built-in entry keeps "type"
  // first as inserted. The raw entry keeps its odd spacing.
  struct Case {
    ToolDefinition def;
    std::string json;
  } cases[] = {
      {fn,
       R"({"type":"function","name":"grep","description":"find \u003ctext\u003e \u0026 more",)"
       R"("parameters":{"properties":{},"type":"object"},"strict":false})"},
      {bare, R"({"type":"function","name":"shell","parameters":{},"defer_loading":true})"},
      {custom, R"({"type":"custom","name":"apply_patch","description":"patch","format":{"type":"text"}})"},
      {NamespaceTool{.name = "lsp", .description = "d", .tools = {bare, ToolSearchTool{}}},
       R"({"type":"namespace","name":"lsp","description":"d","tools":[)"
       R"({"type":"function","name":"shell","parameters":{},"defer_loading":true},{"type":"tool_search"}]})"},
      {ToolSearchTool{}, R"({"type":"tool_search"})"},
      {BuiltinTool{web}, R"({"type":"web_search","search_context_size":"low"})"},
      {RawTool{R"({ "name" : "raw",  "z":1 })"}, R"({ "name" : "raw",  "z":1 })"},
  };
  for (const auto& c : cases) {
    auto got = c.def.MarshalJSON();
    // Ends the test on an error, since reading the value of a failed result below would be
    // undefined.
    ASSERT_TRUE(got.has_value()) << c.json;
    EXPECT_EQ(*got, c.json);
  }
}

TEST(ToolDefinitionTest, Names) {
  base::OrderedJson mcp;
  mcp["type"] = "mcp";
  mcp["server_label"] = "git";
  base::OrderedJson named;
  named["type"] = "web_search";
  named["name"] = " web ";
  base::OrderedJson nan;
  nan["type"] = "x";
  nan["name"] = "n";
  // The entry does have a name, "n", but the lookup goes through serialisation, which fails on
  // NaN.
  nan["v"] = std::nan("");
  // Besides trimming, the table covers raw text whose name is a number, whose top level is an
  // array, and which is not JSON; each gives an empty name.
  struct Case {
    ToolDefinition def;
    std::string name;
  } cases[] = {
      {FunctionTool{.name = "  read_file\n"}, "read_file"},
      {CustomTool{.name = " patch "}, "patch"},
      {NamespaceTool{.name = "lsp "}, "lsp"},
      {ToolSearchTool{}, ""},
      {BuiltinTool{mcp}, ""},
      {BuiltinTool{named}, "web"},
      {BuiltinTool{nan}, ""},  // cannot be serialised, so nameless
      {RawTool{R"({"type":"function","name":" raw_tool "})"}, "raw_tool"},
      {RawTool{R"({"name":7})"}, ""},
      {RawTool{R"(["name"])"}, ""},
      {RawTool{"not json"}, ""},
      {FunctionTool{.name = "   "}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toolDefinitionName(c.def), c.name);
}

}  // namespace
}  // namespace vorlan::agent
