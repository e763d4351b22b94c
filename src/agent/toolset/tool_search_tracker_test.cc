/*
 * Checks how tool-search calls and outputs become timeline ids, display text and records, first
 * through the free functions and then through ToolSearchStreamTracker. In the tracker tests,
 * registerCall queues a call's timeline id as pending, resolveCall finds that id again when the
 * call completes, and matchOutput pairs an output with a search and takes it off the queue. The
 * queue and the lookup tables carry over from one call to the next, so each tracker test starts
 * with a fresh tracker and its order of calls matters.
 */
#include "agent/toolset/tool_search_tracker.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vorlan::agent {
namespace {

using base::Json;

Json Parse(const char* text) { return Json::parse(text); }

// Null args leave the "arguments" key out altogether, which lets a test tell absent arguments from
// an empty object. The two ids are written even when empty.
Json Call(std::string id, std::string call_id, Json args = nullptr) {
  Json item = {{"type", "tool_search_call"}, {"id", id}, {"call_id", call_id}};
  if (!args.is_null()) item["arguments"] = std::move(args);
  return item;
}

// The item id is built from the call id, so "c1" gives "tso_c1"; the unmatched-output test relies
// on that.
Json Output(std::string call_id, Json tools = Json::array()) {
  return {{"type", "tool_search_output"}, {"id", "tso_" + call_id}, {"call_id", call_id},
          {"execution", "server"},        {"status", "completed"},  {"tools", std::move(tools)}};
}

// Ids are trimmed before they are tested for emptiness, so a blank id falls through to the call
// id, and " c1\t" comes back as "c1".
TEST(ToolSearchTimelineIDTest, PrefersItemIDThenCallIDThenIndex) {
  struct Case {
    const char* item;
    int index;
    std::string want;
  } cases[] = {
      {R"({"id":"  ts_1 ","call_id":"c1"})", 0, "ts_1"},
      {R"({"id":"   ","call_id":" c1\t"})", 0, "c1"},
      {R"({"id":"","call_id":""})", 3, "tool_search_3"},
      {R"({})", 12, "tool_search_12"},
      {R"({"id":7,"call_id":"c9"})", 0, "c9"},  // a mistyped id counts as none
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolSearchTimelineID(c.index, Parse(c.item)), c.want) << c.item;
  }
}

// Null, an empty object and an unserialisable value give no text, but an empty array still gives
// "[]". Object keys come out sorted, so k precedes query, and angle brackets are escaped.
TEST(ToolSearchArgumentsJSONTest, EmptyForNothingToShow) {
  struct Case {
    Json args;
    std::string want;
  } cases[] = {
      {nullptr, ""},
      {Json::object(), ""},
      {Parse(R"({"query":"lint <x>","k":2})"), R"({"k":2,"query":"lint \u003cx\u003e"})"},
      {Json::array(), "[]"},
      {"text", R"("text")"},
      {std::numeric_limits<double>::quiet_NaN(), ""},  // cannot be serialised
  };
  for (const auto& c : cases) EXPECT_EQ(toolSearchArgumentsJSON(c.args), c.want) << c.args.dump();
}

TEST(FlattenToolSearchToolNamesTest, NamespacesDuplicatesAndBlanks) {
  Json tools = Parse(R"([
    {"type":"function","name":" read_logs "},
    {"type":"namespace","name":"mcp_github","tools":[{"name":"list_issues"},{"name":" "},{"name":"get_pr"}]},
    {"type":"namespace","name":"mcp_empty","tools":[]},
    {"type":"namespace","name":"","tools":[{"name":"bare_tool"}]},
    {"type":"namespace","name":"  "},
    {"type":"function","name":"read_logs"},
    {"type":"function","name":"mcp_github.get_pr"},
    {"type":"function"}
  ])");
  // Names keep the order in which they are first seen. Children are joined to their namespace with
  // a dot and blank children are skipped; a namespace with an empty tool list stands under its own
  // name, and one without a name passes its children through bare. The flat "mcp_github.get_pr" is
  // dropped because it equals a name already joined from the namespace.
  EXPECT_EQ(flattenToolSearchToolNames(tools),
            (std::vector<std::string>{"read_logs", "mcp_github.list_issues", "mcp_github.get_pr",
                                      "mcp_empty", "bare_tool"}));
  // Input that is not an array reads as no tools.
  EXPECT_TRUE(flattenToolSearchToolNames(Json()).empty());
  EXPECT_TRUE(flattenToolSearchToolNames(Json::object()).empty());
}

// The text names at most three tools and counts the rest: five names give a, b, c and 5 - 3 = 2
// more.
TEST(SummarizeToolSearchOutputTest, TextByCount) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{}, "Loaded 0 tools"},
      {{"a"}, "Loaded 1 tool: a"},
      {{"a", "b"}, "Loaded 2 tools: a, b"},
      {{"a", "b", "c"}, "Loaded 3 tools: a, b, c"},
      {{"a", "b", "c", "d", "e"}, "Loaded 5 tools: a, b, c, +2 more"},
  };
  for (const auto& c : cases) {
    Json tools = Json::array();
    for (const auto& n : c.names) tools.push_back({{"type", "function"}, {"name", n}});
    ToolSearchSummary s = summarizeToolSearchOutput(Output("c", tools));
    EXPECT_EQ(s.text, c.want);
    // The record keeps the full count and every name, even where the text is shortened.
    EXPECT_EQ(s.record, (Json{{"execution", "server"},
                              {"status", "completed"},
                              {"loaded_tool_count", c.names.size()},
                              {"loaded_tool_names", c.names}}));
  }
}

// The record has the same four keys whatever the item lacks, so a reader need not test for them.
TEST(SummarizeToolSearchOutputTest, MissingFieldsReadAsEmpty) {
  ToolSearchSummary s = summarizeToolSearchOutput(Parse(R"({"type":"tool_search_output"})"));
  EXPECT_EQ(s.text, "Loaded 0 tools");
  EXPECT_EQ(s.record, Parse(R"({"execution":"","status":"","loaded_tool_count":0,
                                "loaded_tool_names":[]})"));
}

TEST(ToolSearchStreamTrackerTest, OtherItemTypesAreRefused) {
  ToolSearchStreamTracker t;
  Json message = Parse(R"({"type":"message","id":"m1"})");
  EXPECT_FALSE(t.registerCall(0, message).ok);
  EXPECT_FALSE(t.registerCall(0, Output("c1")).ok);
  EXPECT_FALSE(t.resolveCall(0, message).ok);
  EXPECT_FALSE(t.matchOutput(0, Call("ts", "c1")).ok);
  EXPECT_FALSE(t.matchOutput(0, message).ok);
  // A refused item must leave nothing queued, or a later output without a known call id would be
  // paired with it.
  EXPECT_TRUE(t.pendingIDs().empty());
}

// With both ids empty the index is the only link between the two events, so completion must pass
// the index used at registration.
TEST(ToolSearchStreamTrackerTest, CallWithoutIDsKeepsIndexIDThroughCompletion) {
  ToolSearchStreamTracker t;
  Json item = Call("", "", Parse(R"({"query":"deploy"})"));
  ToolSearchRegistration reg = t.registerCall(3, item);
  EXPECT_TRUE(reg.ok);
  EXPECT_EQ(reg.timeline_id, "tool_search_3");
  EXPECT_EQ(reg.arguments_json, R"({"query":"deploy"})");
  ToolSearchResolution res = t.resolveCall(3, item);
  EXPECT_TRUE(res.ok);
  EXPECT_EQ(res.timeline_id, "tool_search_3");
  EXPECT_FALSE(t.resolveCall(4, item).ok);  // never registered under index 4
}

// The id given at registration stays: the lookup trims " c1 " to the known call id and returns
// "c1", not the newer "ts_late".
TEST(ToolSearchStreamTrackerTest, ResolveFindsTheCallIDEvenWhenTheItemIDArrivesLater) {
  ToolSearchStreamTracker t;
  ASSERT_EQ(t.registerCall(0, Call("", "c1")).timeline_id, "c1");
  // The done event carries an item id the added event lacked.
  ToolSearchResolution res = t.resolveCall(0, Call("ts_late", " c1 "));
  EXPECT_TRUE(res.ok);
  EXPECT_EQ(res.timeline_id, "c1");
  // Index 0 was registered, yet an item with unknown ids of its own is not resolved by the index
  // alone.
  EXPECT_FALSE(t.resolveCall(0, Call("ts_other", "c2")).ok);
}

TEST(ToolSearchStreamTrackerTest, EmptyArgumentsGiveNoArgumentsText) {
  ToolSearchStreamTracker t;
  EXPECT_EQ(t.registerCall(0, Call("ts", "c", Json::object())).arguments_json, "");
  EXPECT_EQ(t.registerCall(1, Call("ts2", "c2")).arguments_json, "");
}

TEST(ToolSearchStreamTrackerTest, OutputPairsWithItsCallAndLeavesOlderSearchesPending) {
  ToolSearchStreamTracker t;
  t.registerCall(0, Call("ts_a", "ca"));
  t.registerCall(1, Call("ts_b", "cb"));
  t.registerCall(2, Call("ts_c", "cc"));

  // The index 5 belongs to the output itself. Pairing goes by call id, so the match comes out of
  // the middle of the queue.
  ToolSearchOutputMatch m = t.matchOutput(5, Output("cb"));
  EXPECT_TRUE(m.ok);
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.timeline_id, "ts_b");
  EXPECT_EQ(t.pendingIDs(), (std::vector<std::string>{"ts_a", "ts_c"}));

  // An output without a call id takes the oldest pending search.
  Json anonymous = Output("");
  // Output writes the key even for an empty call id, so it has to be erased to test a missing one.
  anonymous.erase("call_id");
  m = t.matchOutput(6, anonymous);
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.timeline_id, "ts_a");
  EXPECT_EQ(t.pendingIDs(), (std::vector<std::string>{"ts_c"}));

  // An unknown call id also falls back to the oldest pending one.
  m = t.matchOutput(7, Output("c_unknown"));
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.timeline_id, "ts_c");
  EXPECT_TRUE(t.pendingIDs().empty());

  // Matches keep the lookup tables: a repeated output still pairs by call id,
  // and a late completion still resolves.
  m = t.matchOutput(8, Output("cb"));
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.timeline_id, "ts_b");
  EXPECT_EQ(t.resolveCall(1, Call("ts_b", "cb")).timeline_id, "ts_b");
}

// The flag ok says the item was a tool-search output, while matched says a search was found for
// it. An unmatched output therefore still carries its summary, under its own item id or, lacking
// ids, one made from the index.
TEST(ToolSearchStreamTrackerTest, OutputWithNoSearchKeepsItsOwnIDUnmatched) {
  ToolSearchStreamTracker t;
  Json tools = Parse(R"([{"type":"function","name":"x"}])");
  ToolSearchOutputMatch m = t.matchOutput(4, Output("c1", tools));
  EXPECT_TRUE(m.ok);
  EXPECT_FALSE(m.matched);
  EXPECT_EQ(m.timeline_id, "tso_c1");
  EXPECT_EQ(m.summary_text, "Loaded 1 tool: x");
  EXPECT_EQ(m.summary_record["loaded_tool_names"], Json::array({"x"}));

  Json bare = Parse(R"({"type":"tool_search_output"})");
  EXPECT_EQ(t.matchOutput(9, bare).timeline_id, "tool_search_9");
}

// The queue does not drop repeats, and a match removes one entry only. A call registered twice
// therefore stays pending after its single output.
TEST(ToolSearchStreamTrackerTest, RegisteringTwiceQueuesTwice) {
  ToolSearchStreamTracker t;
  Json item = Call("ts_a", "ca");
  t.registerCall(0, item);
  t.registerCall(0, item);
  EXPECT_EQ(t.pendingIDs(), (std::vector<std::string>{"ts_a", "ts_a"}));
  t.matchOutput(1, Output("ca"));
  EXPECT_EQ(t.pendingIDs(), (std::vector<std::string>{"ts_a"}));
}

}  // namespace
}  // namespace vorlan::agent
