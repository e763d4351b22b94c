/*
 * Feeds JSON literals to the three normalisers and checks which output form each one picks, what
 * it decodes, and what it refuses. Each test parses its text with base::Json::parse and passes the
 * value straight in, so no server or transport is involved. The decoders are reached only through
 * the normalisers.
 */
#include "lsp/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlan::lsp {
namespace {

// Four different numbers, so that swapping line with character, or start with end, would break the
// comparison with the Range built in the definition test.
const char* kRange =
    R"({"start": {"line": 1, "character": 2}, "end": {"line": 3, "character": 4}})";

// An empty error string in a case means that success is expected and want is compared; otherwise
// only the message is. The last case has a uri key with an empty value: it decodes as a Location,
// is refused for the empty uri, and then fails as a link because targetUri is absent.
TEST(NormalizeTest, DefinitionShapes) {
  const Range r{{1, 2}, {3, 4}};
  const std::string range = kRange;
  struct Case {
    std::string name;
    std::string raw;
    std::vector<Location> want;
    std::string error;
  } cases[] = {
      {"null", "null", {}, ""},
      {"empty list", "[]", {}, ""},
      {"list of locations",
       R"([{"uri": "file:///a", "range": )" + range + "}]",
       {{"file:///a", r}},
       ""},
      {"one location", R"({"uri": "file:///a", "range": )" + range + "}", {{"file:///a", r}}, ""},
      {"two links",
       R"([{"targetUri": "file:///a", "targetRange": )" + range + R"(, "targetSelectionRange": )" +
           range + R"(}, {"targetUri": "file:///b", "targetRange": )" + range + "}]",
       {{"file:///a", r}, {"file:///b", r}},
       ""},
      {"one link",
       R"({"targetUri": "file:///a", "targetRange": )" + range + "}",
       {{"file:///a", r}},
       ""},
      {"a number", "5", {}, "unsupported definition result"},
      {"a location without uri",
       R"({"uri": "", "range": )" + range + "}",
       {},
       "unsupported definition result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeDefinitionResult(base::Json::parse(c.raw));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(NormalizeTest, DocumentSymbolsAreDecidedByTheFirstEntry) {
  const std::string range = kRange;
  auto tree = NormalizeDocumentSymbolResult(base::Json::parse(
      R"([{"name": "f", "kind": 12, "range": )" + range + R"(, "selectionRange": )" + range +
      R"(, "children": [{"name": "g", "kind": 12, "range": )" + range + R"(, "selectionRange": )" +
      range + "}]}]"));
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_EQ(tree->Symbols.size(), 1u);
  EXPECT_TRUE(tree->Infos.empty());
  ASSERT_EQ(tree->Symbols[0].children.size(), 1u);
  EXPECT_EQ(tree->Symbols[0].children[0].name, "g");

  auto flat = NormalizeDocumentSymbolResult(
      base::Json::parse(R"([{"name": "f", "kind": 12, "location": {"uri": "file:///a", "range": )" +
                        range + R"(}, "containerName": "c"}])"));
  ASSERT_TRUE(flat) << flat.error().Message();
  ASSERT_EQ(flat->Infos.size(), 1u);
  EXPECT_EQ(flat->Infos[0].containerName, "c");

  // Both inputs must return before the first entry is looked at, since there is none.
  for (const char* empty : {"null", "[]"}) {
    auto e = NormalizeDocumentSymbolResult(base::Json::parse(empty));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->Symbols.empty() && e->Infos.empty());
  }
  EXPECT_FALSE(NormalizeDocumentSymbolResult(base::Json::parse(R"({"name": "f"})")));
  // The range key selects the hierarchical decoder, which stops at the kind, a string where an
  // integer is needed, before it reaches the malformed range.
  EXPECT_FALSE(NormalizeDocumentSymbolResult(
      base::Json::parse(R"([{"name": "f", "kind": "x", "range": 1}])")));
}

TEST(NormalizeTest, WorkspaceSymbolsWithDataAreTheNewForm) {
  const std::string range = kRange;
  // The location has no range, which passes only because the data key selects the form that keeps
  // the location undecoded. The next input drops data and so has to supply the range.
  auto with_data = NormalizeWorkspaceSymbolResult(base::Json::parse(
      R"([{"name": "f", "kind": 12, "location": {"uri": "file:///a"}, "data": {"id": 1}}])"));
  ASSERT_TRUE(with_data) << with_data.error().Message();
  ASSERT_EQ(with_data->Symbols.size(), 1u);
  EXPECT_EQ(with_data->Symbols[0].data, (base::Json{{"id", 1}}));
  auto infos = NormalizeWorkspaceSymbolResult(base::Json::parse(
      R"([{"name": "f", "kind": 12, "location": {"uri": "file:///a", "range": )" + range + "}}]"));
  ASSERT_TRUE(infos) << infos.error().Message();
  EXPECT_EQ(infos->Infos.size(), 1u);
  EXPECT_FALSE(NormalizeWorkspaceSymbolResult(base::Json::parse("[1]")));
}

}  // namespace
}  // namespace vorlan::lsp
