// A sub-agent's road end to end: the parent's start_subagent, the child's
// own scripted turns over the same gateway, and what the parent's tool
// result and bus carry back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent/agent.h"
#include "scripted/run.h"
#include "scripted/script.h"
#include "scripted/test_support.h"
#include "testing/temp_dir.h"

namespace vorlan::scripted {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

struct SubagentRoadFolder {
  testing::TempDir tmp{"scripted-subagent"};
  const std::string dir = tmp.Str();
  SubagentRoadFolder() {
    fs::create_directories(dir + "/work/src");
    std::ofstream(dir + "/work/src/found.txt") << "the needle is here\n";
    std::ofstream(dir + "/work/other.txt") << "hay\n";
  }
  // A run of script in auto mode in this folder's workspace and home.
  RunOptions Options(const Script& script) const {
    RunOptions opts;
    opts.workspace = dir + "/work";
    opts.home = dir + "/home";
    opts.script = script;
    opts.mode = "auto";
    return opts;
  }
};

// The output of the parent's call c_start, as its second request carries it.
std::string StartOutput(const RunOutcome& out) {
  for (const LoggedRequest& r : out.requests) {
    if (r.answer != "turn 2") continue;
    for (const Json& item : r.body["input"]) {
      if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == "c_start") {
        return item["output"].is_string() ? item["output"].get<std::string>() : item["output"].dump();
      }
    }
  }
  return "";
}

// The parent starts one explore child, whose first turn greps, then
// answers with finalText once the child's result is in.
std::string exploreScript(const std::string& finalText, const std::string& laterChildTurns) {
  return R"({"prompt": "find the needle",
  "turns": [
    {"output": [{"type": "function_call", "call_id": "c_start", "name": "start_subagent",
                 "arguments": {"task": "find where the needle is", "subagent_type": "explore"}}]},
    {"output": [{"type": "message", "text": ")" +
         finalText + R"("}]}
  ],
  "subagents": {"explore": [
    {"output": [{"type": "function_call", "call_id": "c_grep", "name": "grep",
                 "arguments": {"query": "needle", "directory": "src"}}]},
    )" + laterChildTurns +
         R"(
  ]}})";
}

TEST(SubagentRoad, AnExploreChildGrepsAndReadsAndTheParentHearsOfIt) {
  SubagentRoadFolder f;
  auto script = ParseScript(exploreScript("it is in src/found.txt", R"(
    {"output": [{"type": "function_call", "call_id": "c_read", "name": "read_file", "arguments": {"query": "src/found.txt"}}]},
    {"output": [{"type": "message", "text": "src/found.txt holds the needle"}]})"));
  ASSERT_TRUE(script) << script.error().Message();
  std::mutex mu;
  std::vector<std::string> kinds;
  std::vector<std::string> progress;
  std::vector<agent::SubagentCompletedPayload> completed;
  std::string startedID;
  RunOptions opts = f.Options(*script);
  opts.onAgent = [&](const agent::AgentPtr& a) {
    a->Events().Bus()->Subscribe("subagent-road", [&](const base::Context&, const agent::Event& ev) {
      std::lock_guard lock(mu);
      if (!ev.Kind.starts_with("subagent_")) return;
      kinds.push_back(ev.Kind);
      if (ev.Kind == agent::kEventSubagentStarted) startedID = ev.SubagentStarted().AgentID;
      if (ev.Kind == agent::kEventSubagentProgress) progress.push_back(ev.SubagentProgress().CurrentTool);
      if (ev.Kind == agent::kEventSubagentCompleted) completed.push_back(ev.SubagentCompleted());
    });
  };
  RunOutcome out = RunScript(opts);
  EXPECT_EQ(out.exitCode, kExitCompleted) << (out.runError ? out.runError->Message() : "");
  EXPECT_THAT(out.problems, ::testing::IsEmpty());
  EXPECT_EQ(out.finalText, "it is in src/found.txt");

  // The child took its three turns; the parent's second request carries the result.
  std::vector<std::string> answers;
  for (const LoggedRequest& r : out.requests) answers.push_back(r.answer);
  EXPECT_THAT(answers, Contains("subagent explore turn 3"));
  const std::string output = StartOutput(out);
  const Json result = Json::parse(output, nullptr, false);
  ASSERT_TRUE(result.is_object()) << output;
  EXPECT_EQ(result.value("success", false), true);
  EXPECT_EQ(result.value("resumable", true), false);
  EXPECT_EQ(result.value("output", ""), "src/found.txt holds the needle");
  EXPECT_THAT(result.value("files_read", Json::array()), Contains("src/found.txt"));
  // Two tool calls over the child's three turns.
  EXPECT_EQ(result.value("status", ""), "completed");
  EXPECT_EQ(result.value("tool_calls_count", -1), 2);

  std::lock_guard lock(mu);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), agent::kEventSubagentStarted);
  EXPECT_THAT(progress, Contains("Read File (src/found.txt)"));
  ASSERT_EQ(completed.size(), 1u);
  const agent::SubagentCompletedPayload& c = completed[0];
  EXPECT_EQ(c.AgentID, startedID);
  EXPECT_EQ(c.Task, "find where the needle is");
  EXPECT_TRUE(c.Success);
  EXPECT_EQ(c.OutputText, "src/found.txt holds the needle");
  EXPECT_THAT(c.FilesRead, Contains("src/found.txt"));
  EXPECT_TRUE(c.FilesEdited.empty());
  EXPECT_EQ(c.ToolCallsCount, 2);
  EXPECT_EQ(c.SubagentType, "explore");
  EXPECT_EQ(c.Status, "completed");
  EXPECT_FALSE(c.ParentToolCallID.empty());
}

// A child whose model request fails comes back failed, with the failure's
// own text and nothing of the program's insides.
TEST(SubagentRoad, AFailedChildReadsAsFailedToTheParent) {
  SubagentRoadFolder f;
  auto script = ParseScript(exploreScript("the explorer failed", R"(
    {"fault": "http", "status": 400, "body": {"error": {"message": "the scripted model refused"}}})"));
  ASSERT_TRUE(script) << script.error().Message();
  RunOutcome out = RunScript(f.Options(*script));
  EXPECT_EQ(out.exitCode, kExitCompleted) << (out.runError ? out.runError->Message() : "");
  EXPECT_EQ(out.finalText, "the explorer failed");
  const std::string output = StartOutput(out);
  const Json result = Json::parse(output, nullptr, false);
  ASSERT_TRUE(result.is_object()) << output;
  EXPECT_EQ(result.value("status", ""), "failed") << output;
  EXPECT_EQ(result.value("success", true), false);
  EXPECT_EQ(result.value("tool_calls_count", -1), 1);
  const std::string error = result.value("error", "");
  EXPECT_THAT(error, HasSubstr("the scripted model refused"));
  EXPECT_LT(error.size(), 1000u) << error;
  EXPECT_EQ(error.find(".cc:"), std::string::npos) << error;
}

}  // namespace
}  // namespace vorlan::scripted
