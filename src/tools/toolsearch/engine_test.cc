// The search and group tools inside whole RunStreaming runs of a real
// agent: "load_tools" answered by the engine through Search, and a group
// call that lists its group on the second request after it.
#include <gtest/gtest.h>

#include <set>

#include "agent/model_choice_testing.h"
#include "agent/testing/scripted_model.h"
#include "agent/tool_exec_testing.h"
#include "agent/tool_sets_testing.h"
#include "agent/session_controls_testing.h"
#include "context/context.h"
#include "tools/toolfolders/toolfolders.h"
#include "tools/toolsearch/toolsearch.h"

namespace vorlan::agent {

namespace {

namespace st = vorlan::agent::testing;
using tools::Json;

// The agent's tool_search over its own deferred catalogue, nothing loaded yet.
void searchWith(Agent& a) {
  // The lambda ends up in a tool that the agent's own tool sets receive. A shared pointer in it
  // would let the agent keep itself alive, so it holds a weak one and gives an empty catalogue
  // once the agent is gone.
  std::weak_ptr<Agent> self = a.weak_from_this();
  a.Tools().SetToolSearchTool(DefaultToolFactories().toolSearch(ToolSearchArgs{[self] {
    auto agent = self.lock();
    return agent ? agent->Tools().DeferredToolCatalog() : std::vector<ToolDefinition>{};
  }}));
  a.Tools().ResetLoadedToolNames();
}
void foldWith(Agent& a, const ToolPtr& groups) {
  ToolSetsTestAccess::enableFolders(a.Tools());
  a.Tools().AddActive(groups);
}

// Gives a set because the tests ask only whether a name is present, not where. An entry without a
// name is counted as an empty string.
std::set<std::string> requestToolNames(const st::Json& body) {
  std::set<std::string> out;
  for (const auto& t : body["tools"]) out.insert(t.value("name", ""));
  return out;
}

// A family built from pairs of name and description. Each tool gets the same schema with one
// string property "x", and a call answers with the name that ran. The type stays at its default
// "function", without which the search would score every one of them 0.
class NamedTools : public tools::Tool {
 public:
  explicit NamedTools(std::vector<std::pair<std::string, std::string>> defs)
      : defs_(std::move(defs)) {}
  std::vector<tools::ToolDefinition> Definitions() override {
    std::vector<tools::ToolDefinition> out;
    for (const auto& [n, d] : defs_) {
      tools::ToolDefinition def;
      def.name = n;
      def.description = d;
      def.parameters = Json{{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}};
      out.push_back(def);
    }
    return out;
  }
  bool Has(const std::string& name) override {
    for (const auto& [n, d] : defs_) {
      if (n == name) return true;
    }
    return false;
  }
  base::Result<Json> Exec(const std::string& name, Json) override { return Json{{"ran", name}}; }

 private:
  std::vector<std::pair<std::string, std::string>> defs_;
};

TEST(SearchInTheEngine, LoadToolsLoadsTheFiveBestMatches) {
  Workspace ws;
  std::vector<std::pair<std::string, std::string>> defs;
  // Each of these names holds the token "widget" once, worth 3 points. Number 4 gains 2 more from
  // its description, so it scores 5 and must come first, while the other five tie at 3 and compete
  // for four places.
  for (int i = 0; i < 6; ++i)
    defs.push_back({"mcp_widget_" + std::to_string(i), i == 4 ? "widget widget" : ""});
  defs.push_back({"mcp_other", "nothing to see"});
  defs.push_back({"plain_tool", "a widget that is not deferred"});
  auto family = std::make_shared<NamedTools>(defs);
  AgentPtr agent = MakeAgent(ws.root, {family},
                             {WithNativeToolSearch(true), WithAppContext(context::NewContext())});
  SC::readyWholeWindow(*agent);
  agent->Watchers().SetRegistry(nullptr);
  searchWith(*agent);
  agent->Choice().SetModel("gpt-5.4-nano");  // no search of its provider's own
  st::ScriptedModel model;
  // The first scripted reply calls the tool and the second ends the run, which makes two requests.
  // "Widget!" also covers the tokenizer, which reduces it to "widget".
  model.Then(st::ScriptedReply("resp_1").FunctionCall("c1", "load_tools", R"({"query":"Widget!"})"))
      .Then(st::ScriptedReply("resp_2").Text("done"));
  model.InstallOn(*agent);

  auto [text, err] = agent->RunStreaming(base::Context::Background(), "vexil", "find widgets", {});
  ASSERT_FALSE(err) << err->Message();
  auto calls = model.Calls();
  ASSERT_EQ(calls.size(), 2u);
  std::string output;
  // A call's result goes back to the model as a function_call_output item in the next request's
  // input, so the engine's answer is read from the second request.
  for (const auto& item : calls[1].body["input"]) {
    if (item.value("type", "") == "function_call_output") output = item.value("output", "");
  }
  Json answer = Json::parse(output);
  ASSERT_EQ(answer["loaded_tools"].size(), 5u) << answer;
  EXPECT_EQ(answer["loaded_tools"][0], "mcp_widget_4");
  ASSERT_EQ(answer["schemas"].size(), 5u);
  // A loaded tool's schema must bring its parameters and not just its name. All definitions of
  // this family have "x", so the index chosen does not matter.
  EXPECT_EQ(answer["schemas"][1]["parameters"]["properties"].count("x"), 1u);
  agent->Close();
}

// The group is asked for in the reply to the first request, yet the test expects it in the third
// request and not in the second.
TEST(GroupsInTheEngine, ShowLspToolsListsTheGroupOnTheSecondRequest) {
  Workspace ws;
  auto family = std::make_shared<NamedTools>(std::vector<std::pair<std::string, std::string>>{
      {"lsp_hover", "hover"}, {"plain_tool", "plain"}});
  AgentPtr agent = MakeAgent(ws.root, {family}, {WithAppContext(context::NewContext())});
  SC::readyWholeWindow(*agent);
  agent->Watchers().SetRegistry(nullptr);
  // Weak for the same reason as in searchWith: the callback is kept by a tool that is given to the
  // agent.
  std::weak_ptr<Agent> self = agent;
  foldWith(*agent,
              DefaultToolFactories().toolFolders(ToolFoldersArgs{[self](const std::string& g) {
                if (auto a = self.lock()) a->Tools().SetExpandedToolGroupForNextTurn(g);
              }}));
  st::ScriptedModel model;
  // The plain_tool call in the middle is there to keep the run going; a text reply in its place
  // would end it before a third request could show the group.
  model.Then(st::ScriptedReply("resp_1").FunctionCall("c1", "show_lsp_tools", R"({"anything":1})"))
      .Then(st::ScriptedReply("resp_2").FunctionCall("c2", "plain_tool", "{}"))
      .Then(st::ScriptedReply("resp_3").Text("done"));
  model.InstallOn(*agent);

  auto [text, err] =
      agent->RunStreaming(base::Context::Background(), "vexil", "look up a symbol", {});
  ASSERT_FALSE(err) << err->Message();
  auto calls = model.Calls();
  ASSERT_EQ(calls.size(), 3u);
  auto first = requestToolNames(calls[0].body);
  auto second = requestToolNames(calls[1].body);
  auto third = requestToolNames(calls[2].body);
  // Folder tool and group member exclude each other: the first two requests list only
  // show_lsp_tools, and the third lists lsp_hover in its place.
  EXPECT_TRUE(first.contains("show_lsp_tools") && !first.contains("lsp_hover"));
  EXPECT_TRUE(second.contains("show_lsp_tools") && !second.contains("lsp_hover"));
  EXPECT_TRUE(third.contains("lsp_hover") && !third.contains("show_lsp_tools"));
  // A tool outside the groups must stay listed while a group is expanded.
  EXPECT_TRUE(third.contains("plain_tool"));
  agent->Close();
}

}  // namespace
}  // namespace vorlan::agent
