// What the model is told by the reading, searching and script tools, through
// the real engine: a scripted model makes the calls in one turn and the test
// reads their outputs in the request that follows. A binary file is
// described, not sent; search counts say how many matched and where they
// stopped counting; loose arguments are refused with the reason; a script's
// result is what it returned, not the tool catalogue.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "lsp/lsp.h"
#include "scripted/run.h"
#include "scripted/script.h"
#include "scripted/test_support.h"
#include "testing/eventually.h"

namespace vorlan::scripted {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = nlohmann::ordered_json;

// The output the model was sent for call_id in a request body.
std::optional<std::string> callOutput(const Json& body, const std::string& callID) {
  if (!body.contains("input")) return std::nullopt;
  for (const Json& item : body["input"]) {
    if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == callID) {
      const Json& out = item["output"];
      return out.is_string() ? out.get<std::string>() : out.dump();
    }
  }
  return std::nullopt;
}

class ScriptedToolResults : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/scripted-tool-results-XXXXXX";
    base_ = mkdtemp(tmpl);
    work_ = base_ + "/work";
    fs::create_directories(work_);
    std::ofstream(base_ + "/gitconfig") << "[user]\n\tname = U\n\temail = u@example.invalid\n"
                                        << "[init]\n\tdefaultBranch = main\n";
    setenv("GIT_CONFIG_GLOBAL", (base_ + "/gitconfig").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  void TearDown() override {
    unsetenv("GIT_CONFIG_GLOBAL");
    unsetenv("GIT_CONFIG_NOSYSTEM");
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  void Write(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(work_ + "/" + rel).parent_path());
    std::ofstream(work_ + "/" + rel, std::ios::binary) << data;
  }

  std::string base_;
  std::string work_;
};

TEST_F(ScriptedToolResults, TheModelIsToldTheTruthAndNoMore) {
  std::string elf("\x7f" "ELF\x02\x01\x01\x00", 8);
  elf.append(4088, '\0');
  Write("bin/tool", elf);
  Write("a.txt", "alpha\nbeta\n");
  std::string few, many;
  for (int i = 0; i < 700; i++) few += "needle\n";
  for (int i = 0; i < 1500; i++) many += "haystack\n";
  Write("few/needles.txt", few);
  Write("many/hay.txt", many);
  for (int i = 0; i < 30; i++) Write(fmt::format("parts/part{:02}.c", i), "x\n");
  ASSERT_EQ(testsupport::RunShell("cd '" + work_ + "' && git init -q && git add -A && git commit -qm init 2>&1").exit,
            0);

  const Json calls = Json::array({
      {{"call_id", "c_bin"}, {"name", "read_file"}, {"arguments", {{"query", "bin/tool"}}}},
      {{"call_id", "c_hex"}, {"name", "read_file"}, {"arguments", {{"query", "bin/tool:0-15"}}}},
      {{"call_id", "c_exact"}, {"name", "grep"}, {"arguments", {{"query", "needle"}, {"use_regex", false}}}},
      {{"call_id", "c_bound"}, {"name", "grep"}, {"arguments", {{"query", "haystack"}, {"use_regex", false}}}},
      {{"call_id", "c_yes"}, {"name", "grep"}, {"arguments", {{"query", "needle"}, {"use_regex", "yes"}}}},
      {{"call_id", "c_null"}, {"name", "grep"}, {"arguments", {{"query", nullptr}, {"use_regex", false}}}},
      {{"call_id", "c_names"}, {"name", "filename_search"}, {"arguments", {{"query", "part"}}}},
      {{"call_id", "c_lua"},
       {"name", "tool_multistep_scripting"},
       {"arguments", {{"script", "local r = tools.read_file({query = 'a.txt'}) return {lines = r.total_lines}"}}}},
  });
  Json output = Json::array();
  for (Json c : calls) {
    c["type"] = "function_call";
    output.push_back(std::move(c));
  }
  const Json script = {
      {"prompt", "look around"},
      {"settings", {{"idle_stream_limit_ms", 20000}, {"idle_stream_tick_ms", 100}, {"retry_initial_delay_ms", 0}}},
      {"turns", Json::array({{{"output", output}},
                             {{"output", Json::array({{{"type", "message"}, {"text", "Done."}}})}}})},
  };
  auto parsed = ParseScript(script.dump());
  ASSERT_TRUE(parsed) << parsed.error().Message();

  RunOptions opts;
  opts.workspace = work_;
  opts.script = *parsed;
  opts.home = base_ + "/home";
  opts.mode = "auto";
  RunOutcome outcome = RunScript(opts);
  EXPECT_EQ(outcome.exitCode, kExitCompleted);
  EXPECT_THAT(outcome.problems, IsEmpty());

  std::optional<Json> next;
  for (const LoggedRequest& r : outcome.requests) {
    if (r.answer == "turn 2") next = r.body;
  }
  ASSERT_TRUE(next) << "no second model request";
  auto out = [&](const std::string& id) {
    auto text = callOutput(*next, id);
    EXPECT_TRUE(text) << id << " has no output";
    return text.value_or("");
  };

  const std::string bin = out("c_bin");
  EXPECT_THAT(bin, HasSubstr("bin/tool is a binary file (ELF executable or shared library, 4096 bytes)"));
  EXPECT_THAT(bin, HasSubstr("bin/tool:0-255"));
  EXPECT_THAT(bin, Not(HasSubstr("ELF\\u0002"))) << "no raw bytes";
  EXPECT_LT(bin.size(), 600u);
  EXPECT_THAT(out("c_hex"), HasSubstr("```\n00000000: 7f45 4c46 0201 0100 0000 0000 0000 0000  .ELF............\n```"));

  EXPECT_THAT(out("c_exact"), HasSubstr("[Truncated: showing 100 of 700 matches."));
  EXPECT_THAT(out("c_bound"), HasSubstr("[Truncated: showing 100 of at least 1000 matches."));

  EXPECT_EQ(out("c_yes"), R"({"error": "invalid value for use_regex: expected bool (true or false), got string \"yes\""})");
  EXPECT_EQ(out("c_null"), R"({"error": "invalid value for query: expected string, got null"})");

  const std::string names = out("c_names");
  EXPECT_THAT(names, HasSubstr("[Showing the best 20 of 30 matching files."));

  const std::string lua = out("c_lua");
  EXPECT_EQ(lua, R"({"logs":["tool read_file succeeded"],"result":{"lines":3},"success":true})");
}

// The runner's agent builds its language-server set as soon as it is made,
// not at the first request that needs a server: a run whose model calls no
// tool still has the manager started.
TEST_F(ScriptedToolResults, TheLanguageServersStartWhenTheAgentIsBuilt) {
  Write("a.txt", "alpha\n");
  ASSERT_EQ(testsupport::RunShell("cd '" + work_ + "' && git init -q && git add -A && git commit -qm init 2>&1").exit,
            0);
  const Json script = {
      {"prompt", "hello"},
      {"settings", {{"idle_stream_limit_ms", 20000}, {"idle_stream_tick_ms", 100}, {"retry_initial_delay_ms", 0}}},
      {"turns", Json::array({{{"output", Json::array({{{"type", "message"}, {"text", "Hi."}}})}}})},
  };
  auto parsed = ParseScript(script.dump());
  ASSERT_TRUE(parsed) << parsed.error().Message();
  auto manager = std::make_shared<lsp::RecordingManager>(work_, nullptr);
  RunOptions opts;
  opts.workspace = work_;
  opts.script = *parsed;
  opts.home = base_ + "/home";
  opts.mode = "auto";
  opts.agentOptions.push_back(agent::WithSharedLSPManager(manager));
  RunOutcome outcome = RunScript(opts);
  EXPECT_EQ(outcome.exitCode, kExitCompleted);
  EXPECT_TRUE(vorlan::testing::Eventually([&] {
    auto calls = manager->Calls();
    return std::find(calls.begin(), calls.end(), "EnsureStarted") != calls.end();
  }));
}

}  // namespace
}  // namespace vorlan::scripted
