// "read_tool_result" as the agent builds it, over the agent's own result
// store and page cut.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/tool_exec_testing.h"
#include "context/context.h"

namespace vorlan::agent {

struct PagingTag {};

template <>
struct AgentAccess<PagingTag> {
  static void store(Agent& a, const std::string& id, std::string text) {
    std::unique_lock lock(a.toolResultStoreMu);
    a.toolResultStore[id] = std::move(text);
  }
  static ToolPtr reader(Agent& a) {
    for (const ToolPtr& t : a.tools.Tools()) {
      if (t && t->Has("read_tool_result")) return t;
    }
    return nullptr;
  }
};

namespace {

using P = AgentAccess<PagingTag>;
using tools::Json;

TEST(ReadToolResult, PagesThroughTheAgentsStore) {
  Workspace ws;
  AgentPtr agent =
      New(ws.root, nullptr, {WithSkipMCP(true), WithAppContext(context::NewContext())});
  ToolPtr tool = P::reader(*agent);
  ASSERT_TRUE(tool);
  // 25 000 lines of ten bytes; the default limit of 25 000 tokens gives pages of 100 000 bytes.
  std::string lines;
  for (int i = 0; i < 25000; ++i) lines += fmt::format("{:09d}\n", i);
  P::store(*agent, "call_lines", lines);
  P::store(*agent, "call_flat", std::string(150000, 'x'));

  struct Case {
    const char* name;
    Json args;
    int64_t offset;
    int64_t end;  // -1: the call fails
    const char* error;
  };
  const int64_t total = static_cast<int64_t>(lines.size());
  const Case cases[] = {
      {"negative", Json{{"call_id", "call_lines"}, {"offset", -5}}, 0, 100000, ""},
      {"text", Json{{"call_id", "call_lines"}, {"offset", "120"}}, 120, 100120, ""},
      {"float", Json{{"call_id", "call_lines"}, {"offset", 120.9}}, 120, 100120, ""},
      {"mid-line", Json{{"call_id", "call_lines"}, {"offset", 5}}, 5, 100000, ""},
      {"last page", Json{{"call_id", "call_lines"}, {"offset", 200000}}, 200000, total, ""},
      {"at the end", Json{{"call_id", "call_lines"}, {"offset", total}}, total, total, ""},
      {"no line break", Json{{"call_id", "call_flat"}, {"offset", 0}}, 0, 100000, ""},
      {"bad text", Json{{"call_id", "call_lines"}, {"offset", "12a"}}, 0, -1,
       "offset must be an integer"},
      {"absent", Json{{"call_id", "call_lines"}}, 0, -1, "offset is required"},
      {"boolean", Json{{"call_id", "call_lines"}, {"offset", true}}, 0, -1, "offset is required"},
      {"no id", Json{{"call_id", ""}, {"offset", 0}}, 0, -1, "call_id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tool->Exec("read_tool_result", c.args);
    if (c.end < 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const std::string id = c.args["call_id"];
    const std::string& text = id == "call_flat" ? std::string(150000, 'x') : lines;
    const int64_t length = static_cast<int64_t>(text.size());
    Json want = {{"content", text.substr(static_cast<size_t>(c.offset),
                                         static_cast<size_t>(c.end - c.offset))},
                 {"offset", c.offset},
                 {"end_offset", c.end},
                 {"total_length", length}};
    if (c.end < length) {
      want["has_more"] = true;
      want["next_offset"] = c.end;
      want["notice"] = fmt::format(
          "[More content available. Use read_tool_result with call_id \"{}\" and offset {} to "
          "continue reading.]",
          id, c.end);
    }
    EXPECT_EQ(*r, want);
  }

  auto unknown = tool->Exec("read_tool_result", Json{{"call_id", "nope"}, {"offset", 0}});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, (Json{{"error",
                             "No stored result found for call_id \"nope\". Results are only stored "
                             "when truncated."}}));
  ASSERT_EQ(tool->Definitions().size(), 1u);
  EXPECT_EQ(tool->Definitions()[0].strict, false);
  agent->Close();
}

}  // namespace
}  // namespace vorlan::agent
