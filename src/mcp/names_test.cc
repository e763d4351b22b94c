/*
 * Checks the translation between server tools and model functions, from single names up to a full
 * set of definitions. The early tests pin the string rules with literal inputs; the schema tests
 * then follow renamed keys through "properties", "required" and back through the argument mapping.
 * The last test combines colliding servers with overlong tool names, where fitting, suffixing and
 * recording of renames have to agree.
 */
#include "mcp/names.h"

#include <gtest/gtest.h>

#include <set>

namespace vorlan::mcp {
namespace {

// The cases cover punctuation that turns into a trailing underscore and is stripped ("My
// Server!"), a name with nothing usable in it ("!!!"), and spaces and doubled underscores that
// collapse.
TEST(McpNamesTest, SanitizeNameAndToolNames) {
  struct Case {
    std::string server, tool, want;
  } cases[] = {
      {"My Server!", "Get-Data.beta", "mcp_my_server_get_data_beta"},
      {"fs", "list-files", "mcp_fs_list_files"},
      {"!!!", "x", "mcp_unnamed_x"},
      {"  a__b  ", "__c__", "mcp_a_b_c"},
  };
  for (const auto& c : cases) EXPECT_EQ(baseToolName(c.server, c.tool), c.want) << c.server << "/" << c.tool;
}

TEST(McpNamesTest, Descriptions) {
  EXPECT_EQ(toolDescription("srv", {"t", "  does it  ", nullptr}), "[MCP srv] does it");
  // A description of spaces counts as missing, so the tool and server names are used instead.
  EXPECT_EQ(toolDescription("srv", {"t", "   ", nullptr}), "MCP tool 't' from server 'srv'");
}

TEST(McpNamesTest, PropKeys) {
  EXPECT_EQ(sanitizePropKey("user name"), "user_name");
  EXPECT_EQ(sanitizePropKey("?!*"), "param");
  EXPECT_EQ(sanitizePropKey("a.b-c"), "a.b-c");
  EXPECT_EQ(sanitizePropKey(std::string(80, 'k')), std::string(64, 'k'));
  // No byte of this letter is in the kept ASCII set; the resulting underscore is stripped and
  // nothing remains.
  EXPECT_EQ(sanitizePropKey("é"), "param");
}

TEST(McpNamesTest, SchemaCollisionsRequiredAndReverseMapping) {
  // "a b" sanitises to "a_b", which the schema already uses, so one of the two needs a suffix.
  // "required" also names a property that isn't declared and holds a number, neither of which may
  // be altered.
  Json schema = {{"type", "object"},
                 {"properties", {{"a b", {{"type", "string"}}}, {"a_b", {{"type", "number"}}}}},
                 {"required", {"a b", "a_b", "other", 3}},
                 {"$defs", {{"x y", {{"type", "string"}}}}}};
  auto [out, aliases] = extractSchema(schema);
  ASSERT_TRUE(out["properties"].contains("a_b"));
  ASSERT_TRUE(out["properties"].contains("a_b_2"));
  // Exactly one server key changed name.
  ASSERT_EQ(aliases.size(), 1u);
  // Taken from the result instead of written out, so the checks below hold for whichever of the
  // two keys was renamed.
  const std::string renamedTo = aliases.begin()->first;
  const std::string serverKey = aliases.begin()->second;
  EXPECT_EQ(out["properties"][renamedTo], schema["properties"][serverKey]);
  Json wantRequired = Json::array();
  for (const auto& r : schema["required"]) {
    if (r.is_string() && r == serverKey) {
      wantRequired.push_back(renamedTo);
    } else {
      wantRequired.push_back(r);
    }
  }
  EXPECT_EQ(out["required"], wantRequired);
  EXPECT_EQ(out["$defs"], schema["$defs"]);  // other keys untouched

  // The model's view of the arguments: both sanitised names are in use, and mapping back must
  // yield two separate server names without one overwriting the other.
  Json args = {{"a_b", 1}, {"a_b_2", 2}};
  Json back = reverseMapArgs(args, aliases);
  EXPECT_EQ(back.size(), 2u);
  EXPECT_TRUE(back.contains("a b"));
  EXPECT_TRUE(back.contains("a_b"));
  EXPECT_EQ(back[serverKey], args[renamedTo]);
  // Without aliases the arguments come back unchanged.
  EXPECT_EQ(reverseMapArgs(args, {}), args);
}

// Puts a key with a space at several depths: inside a property, array items, a list of
// alternatives, "not" and "additionalProperties".
TEST(McpNamesTest, NestedNodesAreSanitisedWithoutAliases) {
  Json schema = {
      {"type", "object"},
      {"properties",
       {{"outer", {{"type", "object"}, {"properties", {{"in ner", {{"type", "string"}}}}}}},
        {"list", {{"type", "array"}, {"items", {{"properties", {{"i tem", {{"type", "string"}}}}}}}}}}},
      {"anyOf", {{{"properties", {{"x y", {{"type", "string"}}}}}}, "text"}},
      {"not", {{"properties", {{"n o", Json::object()}}}}},
      {"additionalProperties", {{"properties", {{"a p", Json::object()}}}}}};
  auto [out, aliases] = extractSchema(schema);
  // The top-level keys "outer" and "list" are clean, and renames further down are not reported
  // here.
  EXPECT_TRUE(aliases.empty());
  EXPECT_TRUE(out["properties"]["outer"]["properties"].contains("in_ner"));
  EXPECT_TRUE(out["properties"]["list"]["items"]["properties"].contains("i_tem"));
  EXPECT_TRUE(out["anyOf"][0]["properties"].contains("x_y"));
  // A list entry that isn't an object keeps its value and position.
  EXPECT_EQ(out["anyOf"][1], "text");
  EXPECT_TRUE(out["not"]["properties"].contains("n_o"));
  EXPECT_TRUE(out["additionalProperties"]["properties"].contains("a_p"));
}

TEST(McpNamesTest, SchemaForms) {
  Json object = {{"type", "object"}};
  EXPECT_EQ(extractSchema(nullptr).first, object);
  EXPECT_EQ(extractSchema("not json").first, object);
  EXPECT_EQ(extractSchema(42).first, object);
  // Differs from the nullptr case above: this is a string whose text parses to null, and it yields
  // an object without even a "type".
  EXPECT_EQ(extractSchema("null").first, Json::object());
  // Schema text is parsed and then treated like an object; no "type" is added to it.
  EXPECT_EQ(extractSchema(R"({"properties":{"a":{}}})").first, (Json{{"properties", {{"a", Json::object()}}}}));
}

TEST(McpNamesTest, ResultConversion) {
  client::CallResult structured;
  structured.structured = Json{{"temp", 1}};
  // This text block must be missing from the expected value, because structured content is
  // present.
  structured.content = {Json{{"type", "text"}, {"text", "x"}}};
  EXPECT_EQ(convertCallToolResult("s", "t", &structured),
            (Json{{"server", "s"}, {"tool", "t"}, {"is_error", false}, {"structured", {{"temp", 1}}}}));
  // An image beside structured content stays a content block of its own.
  const Json image = {{"type", "image"}, {"mimeType", "image/png"}, {"data", "U0hPVA=="}};
  structured.content.push_back(image);
  EXPECT_EQ(convertCallToolResult("s", "t", &structured),
            (Json{{"server", "s"},
                  {"tool", "t"},
                  {"is_error", false},
                  {"structured", {{"temp", 1}}},
                  {"content", Json::array({image})}}));

  client::CallResult text;
  text.is_error = true;
  // The second entry is a JSON string, not an object, so only the first block survives.
  text.content = {Json{{"type", "text"}, {"text", "boom"}}, Json("not a block")};
  EXPECT_EQ(convertCallToolResult("s", "t", &text),
            (Json{{"server", "s"}, {"tool", "t"}, {"is_error", true}, {"content", {{{"type", "text"}, {"text", "boom"}}}}}));

  client::CallResult empty;
  // A result without blocks has "content" set to null, while a null result leaves out both
  // "content" and "is_error".
  EXPECT_EQ(convertCallToolResult("s", "t", &empty)["content"], nullptr);
  EXPECT_EQ(convertCallToolResult("s", "t", nullptr), (Json{{"server", "s"}, {"tool", "t"}}));
}

TEST(McpNamesTest, DefinitionsNeverRepeatANameAndFitSixtyFourBytes) {
  // With the 8 bytes of "mcp_x_y_" in front, the plain names are 88 and 90 bytes long. They agree
  // in their first 55 bytes, so only the hash part keeps the two fitted names apart.
  const std::string longTool(80, 'l');
  std::vector<ServerTools> servers = {
      {"x_y", {{"get", "", nullptr}}},
      {"x-y", {{"get", "", nullptr}, {longTool, "", nullptr}, {longTool + "-2", "", nullptr}}},
  };
  auto built = buildDefinitions(servers);
  std::set<std::string> names;
  for (const auto& d : built.definitions) {
    EXPECT_LE(d.name.size(), kMaxToolNameBytes) << d.name;
    EXPECT_TRUE(names.insert(d.name).second) << "repeated " << d.name;
    EXPECT_EQ(d.strict, false);
  }
  // One tool from "x_y" and three from "x-y", with none lost to a collision.
  ASSERT_EQ(names.size(), 4u);
  // Servers are visited in byte order: "x-y" keeps the plain name.
  EXPECT_EQ(built.index.at("mcp_x_y_get").server, "x-y");
  // Both server names sanitise to "x_y", so their "get" tools compete for one name and the server
  // visited second gets the suffix.
  EXPECT_EQ(built.index.at("mcp_x_y_get_2").server, "x_y");
  EXPECT_EQ(built.renamed.at("x_y").at("get"), "mcp_x_y_get_2");
  const std::string plainLong = baseToolName("x-y", longTool);
  const std::string fitted = fitToolName(plainLong);
  EXPECT_EQ(fitted.size(), 64u);
  EXPECT_EQ(fitted.substr(0, 55), plainLong.substr(0, 55));
  EXPECT_EQ(built.index.at(fitted).tool, longTool);
  // Shortening is recorded as a rename just as a collision is, under the server's own tool name.
  EXPECT_EQ(built.renamed.at("x-y").at(longTool), fitted);
  EXPECT_TRUE(std::is_sorted(built.definitions.begin(), built.definitions.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
}

}  // namespace
}  // namespace vorlan::mcp
