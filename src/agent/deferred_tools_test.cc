/*
 * Pins which tool definitions a request carries, from the pure name and model checks up to the
 * agent's request dispatcher. Dispatch tests that need a known base list feed one in through
 * DefinedTools, ask for one model's definitions and compare names or marshalled JSON. With
 * deferral on and a deferred tool in the list, a native model gets a tool_search entry, the plain
 * tools and then namespaces, while another model gets a flat list whose deferred functions carry
 * an empty schema. The remaining tests cover folded lists, load_tools and the loaded-name set,
 * which must hold up under concurrent use.
 */
#include "agent/deferred_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/agent.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_test_home.h"
#include "agent/tool_sets_testing.h"
#include "agent/toolset/tool_folding.h"
#include "agent/toolset/tool_sets.h"
#include "http/transport/request_option.h"
#include "responses/responses.h"
#include "testing/responses_fake.h"

namespace vorlan::agent {


namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Offers exactly the definitions it was made with.
class DefinedTools : public tools::Tool {
 public:
  explicit DefinedTools(std::vector<tools::ToolDefinition> defs) : defs_(std::move(defs)) {}
  std::vector<tools::ToolDefinition> Definitions() override { return defs_; }
  // The tests here look only at definitions and names, so a call has nothing to do but succeed.
  base::Result<tools::Json> Exec(const std::string&, tools::Json) override { return tools::Json::object(); }
  bool Has(const std::string& name) override {
    for (const auto& d : defs_) {
      if (d.name == name) return true;
    }
    return false;
  }

 private:
  // Set by the constructor and only read afterwards, so Definitions and Has need no lock when
  // several threads build lists at once.
  std::vector<tools::ToolDefinition> defs_;
};

// An empty description is left off the wire, but empty parameters still go out as {} in the native
// list; the expected JSON below counts on both.
tools::ToolDefinition fn(std::string name, std::string description = "",
                         tools::Json params = tools::Json::object()) {
  tools::ToolDefinition d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.parameters = std::move(params);
  return d;
}

std::vector<std::string> names(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(toolDefinitionName(d));
  return out;
}

// A definition that fails to marshal becomes its error text in angle brackets, so the comparison
// fails with the reason in view and the indexes of the other entries stay the same.
std::vector<std::string> wire(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) {
    auto j = d.MarshalJSON();
    out.push_back(j ? *j : "<" + j.error().Message() + ">");
  }
  return out;
}

// Has one property so that a stub can be told from the full definition: a stub's properties are
// {}. On the wire the keys come out as properties, then type, not in the order written here.
const tools::Json kPathSchema = {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};

// A base list with one of everything the lists treat differently, in an
// order that differs from every sorted order.
std::vector<tools::ToolDefinition> mixedDefinitions() {
  // Positions matter, since tests index into the result. Browser name 1 stands before 0,
  // lsp_rename before lsp_definition and mcp_zeta_b before both mcp_alpha_a and mcp_zeta_a, so a
  // list that merely kept the base order would fail the namespace checks.
  return {
      fn("shell", "Run a command"),
      fn("lsp_rename", "Rename", kPathSchema),
      fn(std::string(browserToolNames[1])),
      fn("mcp_zeta_b"),
      fn("read_file", "Read a file", kPathSchema),
      fn(std::string(browserToolNames[0]), "first browser"),
      fn("my_other", "not deferred"),
      fn("mcp_x", "no server"),
      fn("lsp_definition"),
      fn("mcp_alpha_a"),
      fn("os_click"),
      fn(std::string(toolFolderNames[0])),
      fn("mcp_zeta_a"),
      fn(std::string(jupyterToolNames[0])),
  };
}

// The agent's toolset is this single tool, so its lists derive from defs alone. Passing false for
// deferred leaves the folded or plain list in charge, even for a model with native support.
AgentPtr agentWith(const FakeHome& home, std::vector<tools::ToolDefinition> defs, bool deferred = true) {
  ToolPtr tool = std::make_shared<DefinedTools>(std::move(defs));
  return New(home.Workspace(), nullptr, {WithToolset(std::vector<ToolPtr>{tool}), WithNativeToolSearch(deferred)});
}

TEST(ToolSearchModels, ProviderAndNativeSupport) {
  struct Case {
    std::string model;
    std::string provider;
    bool native;
  };
  // The padded and upper-case names show that the model is normalised first. Support doesn't
  // follow from the provider or from a suffix: gpt-5.4-mini has it, gpt-5.5-mini does not, and o5
  // isn't even counted as openai.
  for (const Case& c : std::vector<Case>{
           {"gpt-5.4-mini", "openai", true},
           {"gpt-5.4", "openai", true},
           {"gpt-5.4-nano", "openai", false},
           {"GPT-5.5 ", "openai", true},
           {"gpt-5.5-mini", "openai", false},
           {"chatgpt-4o", "openai", false},
           {"o3", "openai", false},
           {"o4-mini", "openai", false},
           {"o5", "other", false},
           {"claude-sonnet-4-5", "anthropic", true},
           {" Claude-Opus-4 ", "anthropic", true},
           {"claude-3-7-sonnet", "anthropic", false},
           {"claude-sonnet", "anthropic", false},
           {"claude-haiku-4-5", "anthropic", false},
           {"gemini-2.5-pro", "other", false},
       }) {
    EXPECT_EQ(detectToolSearchProvider(c.model), c.provider) << c.model;
    EXPECT_EQ(modelSupportsNativeToolSearch(c.model), c.native) << c.model;
  }
}

TEST(ToolSearchModels, DeferredNames) {
  // mcp_x has no server part and is still deferred, because the prefix alone decides; the
  // namespace builder is what leaves it out later.
  for (std::string_view name : std::vector<std::string_view>{"mcp_a_b", "mcp_x", "lsp_rename", "os_click", browserToolNames[0],
                                safariToolNames[0], jupyterToolNames[0]}) {
    EXPECT_TRUE(isDeferredTool(name)) << name;
  }
  for (std::string_view name : toolFolderNames) EXPECT_FALSE(isDeferredTool(name)) << name;
  // Bare "mcp" and "lsp" lack the underscore and so don't match their prefixes.
  for (std::string_view name : {"read_file", "load_tools", "shell", "mcp", "lsp"}) {
    EXPECT_FALSE(isDeferredTool(name)) << name;
  }
  // The server is what stands between the first and second underscore. mcp_x has no second one,
  // mcp__x has nothing between them, and lsp_a_b has the wrong prefix, so these three give "".
  EXPECT_EQ(mcpServerPrefix("mcp_github_create"), "github");
  EXPECT_EQ(mcpServerPrefix("mcp_x"), "");
  EXPECT_EQ(mcpServerPrefix("mcp__x"), "");
  EXPECT_EQ(mcpServerPrefix("lsp_a_b"), "");
}

TEST(ToolSearchTables, AlwaysLoadedAndNamespaces) {
  const auto& always = alwaysLoadedToolNames();
  // The size and both ends are pinned, so adding, dropping or moving a name at either end means
  // updating these checks as well.
  EXPECT_EQ(always.size(), 52u);
  EXPECT_EQ(always.front(), "read_file");
  EXPECT_EQ(always.back(), "show_artifact");
  EXPECT_NE(std::find(always.begin(), always.end(), "vx_image_build"), always.end());
  EXPECT_NE(std::find(always.begin(), always.end(), "vx_image_validate_runtime"), always.end());
  std::vector<std::string_view> rows;
  for (const auto& row : toolNamespaces()) rows.push_back(row.name);
  // The row order is also the order of the namespaces in a native request, and NativeListOnTheWire
  // picks descriptions by index into it.
  EXPECT_THAT(rows, ElementsAre("browser_automation", "safari", "jupyter", "os_interaction", "lsp"));
}

// Each model's list as the request's "tools" carries it.
TEST(ToolSearchDispatch, EachModelGetsNativeOrFallback) {
  // Declared before the agent, so the agent handle is released first and the home outlasts it.
  FakeHome home;
  auto agent = agentWith(home, mixedDefinitions());
  for (std::string model : {"gpt-5.4-mini", "GPT-5.5 ", "claude-sonnet-4-5"}) {
    auto defs = agent->Tools().RequestDefinitions(model);
    ASSERT_FALSE(defs.empty());
    EXPECT_EQ(wire(defs).front(), R"({"type":"tool_search"})") << model;
  }
  for (std::string model : {"gpt-5.4-nano", "gpt-5.5-mini", "claude-3-7-sonnet", "o3"}) {
    auto defs = agent->Tools().RequestDefinitions(model);
    EXPECT_EQ(names(defs).front(), "shell") << model;
    // The base list gives lsp_rename a path property; its absence here shows that the schema was
    // replaced while name and description stayed.
    EXPECT_EQ(wire(defs)[1], R"({"type":"function","name":"lsp_rename","description":"Rename",)"
                             R"("parameters":{"properties":{},"type":"object"}})")
        << model;
  }
}

TEST(ToolSearchDispatch, NativeListOnTheWire) {
  FakeHome home;
  auto agent = agentWith(home, mixedDefinitions());
  auto defs = agent->Tools().RequestDefinitions("gpt-5.4-mini");

  // Whatever the fake reports through this callback fails the test.
  vorlan::testing::ResponsesFake fake([](const std::string& v) { ADD_FAILURE() << v; });
  ASSERT_TRUE(fake.Start());
  // One complete scripted response, so the stream below has an end to reach.
  vorlan::testing::ResponsesStream s("resp_1");
  s.Created().Message(0, "msg_1", {"ok"}).Completed();
  fake.Push(s);
  responses::CreateRequest request;
  request.model = "gpt-5.4-mini";
  request.input = {R"({"role":"user","content":"hi"})"};
  for (const auto& d : defs) request.tools.push_back(*d.MarshalJSON());
  responses::Client client({http::transport::WithBaseURL(fake.base_url()), http::transport::WithAPIKey("sk")});
  auto stream = client.NewStreaming(base::Context::Background(), request);
  ASSERT_TRUE(stream) << stream.error().Message();
  // Drained to the end so that the exchange is over before the recorded bodies are read.
  while ((*stream)->Next()) {
  }
  ASSERT_EQ(fake.Bodies().size(), 1u);

  // Taken from the tables, so renaming a tool there doesn't break the expected text.
  const std::string b0(browserToolNames[0]), b1(browserToolNames[1]), j0(jupyterToolNames[0]);
  // The order is tool_search, plain tools in base order, table namespaces, then MCP servers in
  // byte order. Safari has no namespace because the base list holds none of its tools; an empty
  // one is not sent.
  const std::string golden =
      "["
      R"({"type":"tool_search"},)"
      R"({"type":"function","name":"shell","description":"Run a command","parameters":{}},)"
      R"({"type":"function","name":"read_file","description":"Read a file",)"
      R"("parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},)"
      // browser_automation keeps the table's order, whatever the base order.
      R"({"description":")" + std::string(toolNamespaces()[0].description) + R"(","name":"browser_automation",)"
      R"("tools":[{"type":"function","name":")" + b0 + R"(","description":"first browser","parameters":{},)"
      R"("defer_loading":true},{"type":"function","name":")" + b1 + R"(","parameters":{},"defer_loading":true}],)"
      R"("type":"namespace"},)"
      R"({"description":")" + std::string(toolNamespaces()[2].description) + R"(","name":"jupyter",)"
      R"("tools":[{"type":"function","name":")" + j0 + R"(","parameters":{},"defer_loading":true}],)"
      R"("type":"namespace"},)"
      R"({"description":")" + std::string(toolNamespaces()[3].description) + R"(","name":"os_interaction",)"
      R"("tools":[{"type":"function","name":"os_click","parameters":{},"defer_loading":true}],"type":"namespace"},)"
      // lsp sorted by name.
      R"({"description":")" + std::string(toolNamespaces()[4].description) + R"(","name":"lsp",)"
      R"("tools":[{"type":"function","name":"lsp_definition","parameters":{},"defer_loading":true},)"
      R"({"type":"function","name":"lsp_rename","description":"Rename",)"
      R"("parameters":{"properties":{"path":{"type":"string"}},"type":"object"},"defer_loading":true}],)"
      R"("type":"namespace"},)"
      R"({"description":"MCP tools for alpha","name":"mcp_alpha",)"
      R"("tools":[{"type":"function","name":"mcp_alpha_a","parameters":{},"defer_loading":true}],)"
      R"("type":"namespace"},)"
      R"({"description":"MCP tools for zeta","name":"mcp_zeta",)"
      R"("tools":[{"type":"function","name":"mcp_zeta_a","parameters":{},"defer_loading":true},)"
      R"({"type":"function","name":"mcp_zeta_b","parameters":{},"defer_loading":true}],"type":"namespace"})"
      "]";
  // "my_other", "mcp_x" and the show tool are sent nowhere.
  EXPECT_EQ(fake.Bodies()[0]["tools"].dump(), golden);
}

TEST(ToolSearchDispatch, FallbackStubsDeferredFunctionsOnly) {
  FakeHome home;
  auto defs = mixedDefinitions();
  tools::ToolDefinition custom;
  // The name has the deferred os_ prefix but the type is not a function, so the fallback must pass
  // it through unstubbed.
  custom.type = "custom";
  custom.name = "os_patch";
  custom.description = "freeform";
  defs.push_back(custom);
  auto agent = agentWith(home, defs);
  auto list = agent->Tools().RequestDefinitions("o3");
  // Base order is kept and only the show tool at position 11 is gone, which moves mcp_zeta_a to 11
  // and the jupyter tool to 12 and leaves os_patch at 13.
  EXPECT_THAT(names(list), ElementsAre("shell", "lsp_rename", browserToolNames[1], "mcp_zeta_b", "read_file",
                                       browserToolNames[0], "my_other", "mcp_x", "lsp_definition", "mcp_alpha_a",
                                       "os_click", "mcp_zeta_a", jupyterToolNames[0], "os_patch"));
  auto w = wire(list);
  EXPECT_EQ(w[4], R"({"type":"function","name":"read_file","description":"Read a file",)"
                  R"("parameters":{"properties":{"path":{"type":"string"}},"type":"object"}})");
  // The fallback stubs mcp_x although it names no server, whereas the native list drops it.
  EXPECT_EQ(w[7], R"({"type":"function","name":"mcp_x","description":"no server",)"
                  R"("parameters":{"properties":{},"type":"object"}})");
  EXPECT_EQ(w[13], R"({"type":"custom","name":"os_patch","description":"freeform"})");
}

TEST(ToolSearchDispatch, WithoutDeferredToolsTheFoldedOrPlainListGoes) {
  FakeHome home;
  auto agent = agentWith(home, {fn("read_file"), fn("shell"), fn(std::string(toolFolderNames[1]))});
  EXPECT_THAT(agent->Tools().DeferredToolCatalog(), IsEmpty());
  // Native support but nothing deferred: the plain list, show tools out.
  EXPECT_THAT(names(agent->Tools().RequestDefinitions("gpt-5.4-mini")), ElementsAre("read_file", "shell"));

  // With folding on, the show tool belongs in the list, even though no member of a folded family
  // is there.
  ToolSetsTestAccess::enableFolders(agent->Tools());
  EXPECT_THAT(names(agent->Tools().RequestDefinitions("gpt-5.4-mini")),
              ElementsAre("read_file", "shell", toolFolderNames[1]));
}

TEST(ToolSearchDispatch, PreviewNeverConsumesTheFolderGroup) {
  FakeHome home;
  // Deferral is off here, because the folded list is used only when no deferred list is built.
  auto agent = agentWith(home, {fn("read_file"), fn("lsp_rename"), fn(std::string(toolFolderNames[1]))}, false);
  ToolSetsTestAccess::enableFolders(agent->Tools());
  ToolSetsTestAccess::folders(agent->Tools()).setExpandedToolGroupForNextTurn("lsp");
  // The armed group is skipped once, so the request right after the show
  // call stays collapsed; the preview shows the group without using it.
  EXPECT_THAT(names(agent->Tools().PreviewDefinitions("gpt-5.4-mini")), ElementsAre("read_file", "lsp_rename"));
  // First request after arming: it uses up the skip and stays collapsed. The second one below
  // shows lsp_rename and spends the group, so the third is collapsed again.
  EXPECT_THAT(names(agent->Tools().RequestDefinitions("gpt-5.4-mini")), ElementsAre("read_file", toolFolderNames[1]));
  EXPECT_THAT(names(agent->Tools().PreviewDefinitions("gpt-5.4-mini")), ElementsAre("read_file", "lsp_rename"));
  EXPECT_THAT(names(agent->Tools().RequestDefinitions("gpt-5.4-mini")), ElementsAre("read_file", "lsp_rename"));
  EXPECT_THAT(names(agent->Tools().RequestDefinitions("gpt-5.4-mini")), ElementsAre("read_file", toolFolderNames[1]));

  // With deferred tools on the pending group is left alone.
  ToolSetsTestAccess::folders(agent->Tools()).setExpandedToolGroupForNextTurn("lsp");
  agent->Tools().SetNativeToolSearchEnabled(true);
  // Two requests on purpose: with deferral off, the first would use up the skip and the second
  // would spend the group.
  agent->Tools().RequestDefinitions("o3");
  agent->Tools().RequestDefinitions("o3");
  EXPECT_EQ(ToolSetsTestAccess::folders(agent->Tools()).peekExpandedToolGroupForNextTurn(), "lsp");
}

TEST(ToolSearchDispatch, LoadToolsOnlyWhenBuiltWithDeferredTools) {
  FakeHome home;
  // No toolset is given, so both agents in this test start from the default tools and differ only
  // in when deferral is turned on.
  auto built = New(home.Workspace(), nullptr, {WithNativeToolSearch(true)});
  auto builtNames = names(built->Tools().RequestDefinitions("o3"));
  EXPECT_NE(std::find(builtNames.begin(), builtNames.end(), "load_tools"), builtNames.end());

  auto later = New(home.Workspace(), nullptr, {});
  // Switching deferral on afterwards changes how the list is built but doesn't add load_tools to
  // the toolset; deferred functions are stubbed all the same.
  later->Tools().SetNativeToolSearchEnabled(true);
  auto laterList = later->Tools().RequestDefinitions("o3");
  auto laterNames = names(laterList);
  EXPECT_EQ(std::find(laterNames.begin(), laterNames.end(), "load_tools"), laterNames.end());
  // Without this flag the loop would pass on a list that holds no deferred function at all.
  bool stubbed = false;
  for (const auto& d : laterList) {
    const auto* f = d.As<FunctionTool>();
    if (f && isDeferredTool(f->name)) {
      EXPECT_EQ(f->parameters, (tools::Json{{"type", "object"}, {"properties", tools::Json::object()}})) << f->name;
      stubbed = true;
    }
  }
  EXPECT_TRUE(stubbed);
}

TEST(LoadedToolNames, SortedResetAndRestoreFilter) {
  FakeHome home;
  auto agent = agentWith(home, {fn("read_file"), fn("shell")});
  EXPECT_THAT(agent->Tools().LoadedToolNames(), IsEmpty());
  // The repeated "b" is stored once, and the names come back sorted, not in the order added.
  agent->Tools().AddLoadedToolNames({"b", "a", "b", "mcp_s_t"});
  EXPECT_THAT(agent->Tools().LoadedToolNames(), ElementsAre("a", "b", "mcp_s_t"));
  EXPECT_THAT(agent->Tools().LoadedMCPToolNames(), ElementsAre("mcp_s_t"));
  agent->Tools().ResetLoadedToolNames();
  EXPECT_THAT(agent->Tools().LoadedToolNames(), IsEmpty());
  // An mcp_ name is kept even though this agent has no such tool, while "vanished" is dropped as
  // unknown. The result is sorted, so read_file comes last.
  EXPECT_THAT(agent->Tools().FilterToKnownTools({"mcp_gone_tool", "read_file", "vanished", "mcp_x"}),
              ElementsAre("mcp_gone_tool", "mcp_x", "read_file"));
}

// Previews come from desktop threads while the turn loop builds its lists
// and records loaded names.
TEST(LoadedToolNames, ConcurrentPreviewsAndLoads) {
  FakeHome home;
  auto agent = agentWith(home, mixedDefinitions());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Odd threads build the fallback list and even ones the native list, so both paths run
        // against the writes below.
        EXPECT_FALSE(agent->Tools().PreviewDefinitions(t % 2 ? "o3" : "gpt-5.4-mini").empty());
        // Each thread has its own range, 0 to 49 for thread 0 and 300 to 349 for thread 3, so no
        // two names collide.
        agent->Tools().AddLoadedToolNames({"mcp_s_" + std::to_string(t * 100 + i)});
        agent->Tools().LoadedToolNames();
        agent->Tools().LoadedMCPToolNames();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with 50 distinct names each make 200; a lost insert would show as a smaller
  // count.
  EXPECT_EQ(agent->Tools().LoadedToolNames().size(), 200u);
}

}  // namespace
}  // namespace vorlan::agent
