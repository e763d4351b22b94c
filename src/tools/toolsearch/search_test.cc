/*
 * Checks scores, ranking and limit on small catalogues made by hand, then the tool object over one
 * of them.
 */
#include <gtest/gtest.h>

#include "tools/definition.h"
#include "tools/toolsearch/toolsearch.h"

namespace vorlan::tools::toolsearch {
namespace {

ToolDefinition def(const std::string& name, const std::string& description = "") {
  return DefineTool(name, description, Json{{"type", "object"}}, true);
}

std::vector<std::string> names(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

TEST(ToolSearch, ScoresWholeTokensOfNamesAndDescriptions) {
  const std::vector<ToolDefinition> lsp = {def("lsp_references"), def("lsp_definition")};
  auto hits = Search("find references to a function", lsp, 5);
  EXPECT_EQ(names(hits), std::vector<std::string>{"lsp_references"});
  // Of the five query tokens only "references" equals a token of the name, which gives 3.
  // "function" is in neither name, so lsp_definition scores 0 and is left out.
  EXPECT_EQ(Score(Tokenize("find references to a function"), lsp[0]), 3);

  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  const std::vector<ToolDefinition> defs = {def("browser_click", "Click an element in the page"),
                                            def("lsp_hover", "Hover information for a symbol"),
                                            def("os_screenshot", "Take a screenshot; click-free")};
  // In the last case lsp_hover scores 6: "hover" gives 3 for the name and 1 for the description,
  // and each "symbol" gives 1.
  const Case cases[] = {
      {"", {}},
      {"  ", {}},
      {"?!.,", {}},
      {"refer", {}},                                  // a prefix scores nothing
      {"CLICK", {"browser_click", "os_screenshot"}},  // 3 + 1 against 1
      {"hover symbol symbol", {"lsp_hover"}},
  };
  for (const Case& c : cases) {
    // All cases share one expectation, so the query is added to a failure message to tell them
    // apart.
    SCOPED_TRACE(c.query);
    EXPECT_EQ(names(Search(c.query, defs, 5)), c.want);
  }
  // Repeated query tokens count each time: "click" twice scores browser_click
  // 2 x (3 + 1) = 8 and os_screenshot 3 + 1 + 2 x 1 = 6.
  EXPECT_EQ(Score(Tokenize("screenshot click click"), defs[0]), 8);
  EXPECT_EQ(Score(Tokenize("screenshot click click"), defs[2]), 6);
  EXPECT_EQ(names(Search("screenshot click click", defs, 5)),
            (std::vector<std::string>{"browser_click", "os_screenshot"}));
  // Underscore, hyphen, space and the bytes of the accented letter all separate, and several in a
  // row add no empty token.
  EXPECT_EQ(Tokenize("Find_the-Ref2 é x"), (std::vector<std::string>{"find", "the", "ref2", "x"}));
}

TEST(ToolSearch, LimitKeepsTheBestAndExecRefuses) {
  std::vector<ToolDefinition> defs;
  // Every name holds "tool" once and scores 3; number 3 has two more in its description and scores
  // 5.
  for (int i = 0; i < 7; ++i)
    defs.push_back(def("mcp_tool_" + std::to_string(i), i == 3 ? "tool tool" : ""));
  // A limit of 0 means no limit, so all seven matches come back.
  EXPECT_EQ(Search("tool", defs, 0).size(), 7u);
  auto five = Search("tool", defs, 5);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0].name, "mcp_tool_3");

  auto tool = New([defs] { return defs; });
  // The member takes no limit and cuts the same seven matches to five itself.
  EXPECT_EQ(tool->Search("tool").size(), 5u);
  ASSERT_EQ(tool->Definitions().size(), 1u);
  EXPECT_EQ(tool->Definitions()[0].name, "load_tools");
  // Both names fail, but with different messages, so a call that was not intercepted can be told
  // from an unknown tool.
  EXPECT_EQ(tool->Exec("load_tools", Json::object()).error().Message(),
            "load_tools must be intercepted before executor dispatch");
  EXPECT_EQ(tool->Exec("other", Json::object()).error().Message(), "unknown tool: other");
}

}  // namespace
}  // namespace vorlan::tools::toolsearch
