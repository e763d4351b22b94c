// The deferred tool families stay reachable through the real engine. With the
// run's default model the provider searches them itself, so the first request
// declares a deferred tool only inside a namespace, marked for deferred
// loading, and the model may call it straight away; with a model the
// provider cannot search for, the first request names the family's tools
// without their parameters and offers load_tools, which the model calls
// before the tool itself and whose answer carries the tool's parameters. Either way
// the call is carried out in the same run and its result reaches the model.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scripted/run.h"
#include "scripted/script.h"
#include "scripted/test_support.h"

namespace vorlan::scripted {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::ordered_json;

std::optional<std::string> callOutputIn(const Json& body, const std::string& callID) {
  if (!body.contains("input")) return std::nullopt;
  for (const Json& item : body["input"]) {
    if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == callID) {
      const Json& out = item["output"];
      return out.is_string() ? out.get<std::string>() : out.dump();
    }
  }
  return std::nullopt;
}

// How a request declares the tool: "full" with its parameters, "stub" by
// name and description alone, "deferred" inside a namespace with deferred
// loading, "" not at all.
std::string declared(const Json& body, const std::string& name) {
  for (const Json& t : body.value("tools", Json::array())) {
    if (t.value("name", "") == name && t.value("type", "") != "namespace") {
      const Json props = t.value("parameters", Json::object()).value("properties", Json::object());
      return props.empty() ? "stub" : "full";
    }
    if (t.value("type", "") != "namespace") continue;
    for (const Json& inner : t.value("tools", Json::array())) {
      if (inner.value("name", "") == name) return inner.value("defer_loading", false) ? "deferred" : "namespace";
    }
  }
  return "";
}

Json call(const std::string& id, const std::string& name, Json args) {
  return {{"type", "function_call"}, {"call_id", id}, {"name", name}, {"arguments", std::move(args)}};
}

struct DeferredCase {
  const char* label;
  std::string model;  // empty: the run's default
  const char* firstDeclares;  // how turn 1 declares notebook_read
  bool searchFirst;  // the model calls load_tools before the tool
};

class ScriptedDeferredTools : public ::testing::TestWithParam<DeferredCase> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/scripted-deferred-XXXXXX";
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
  std::string base_;
  std::string work_;
};

TEST_P(ScriptedDeferredTools, ADeferredToolIsFoundAndCalledInTheSameRun) {
  const DeferredCase& c = GetParam();
  std::ofstream(work_ + "/notes.ipynb")
      << R"nb({"cells":[{"cell_type":"code","source":["print('deferred-marker')"],"metadata":{},)nb"
      << R"nb("outputs":[],"execution_count":null}],"metadata":{},"nbformat":4,"nbformat_minor":5})nb";
  ASSERT_EQ(testsupport::RunShell("cd '" + work_ + "' && git init -q && git add -A && git commit -qm init 2>&1").exit,
            0);

  Json turns = Json::array();
  if (c.searchFirst) {
    turns.push_back({{"output", Json::array({call("c_search", "load_tools", {{"query", "notebook read"}})})}});
  }
  turns.push_back(
      {{"output", Json::array({call("c_read", "notebook_read", {{"notebook_path", work_ + "/notes.ipynb"}})})}});
  turns.push_back({{"output", Json::array({{{"type", "message"}, {"text", "Read it."}}})}});
  const Json script = {
      {"prompt", "what does notes.ipynb print?"},
      {"settings", {{"idle_stream_limit_ms", 20000}, {"idle_stream_tick_ms", 100}, {"retry_initial_delay_ms", 0}}},
      {"turns", turns},
  };
  auto parsed = ParseScript(script.dump());
  ASSERT_TRUE(parsed) << parsed.error().Message();

  RunOptions opts;
  opts.workspace = work_;
  opts.script = *parsed;
  opts.home = base_ + "/home";
  opts.mode = "auto";
  if (!c.model.empty()) opts.agentOptions.push_back(agent::WithModel(c.model));
  RunOutcome outcome = RunScript(opts);
  EXPECT_EQ(outcome.exitCode, kExitCompleted);
  EXPECT_THAT(outcome.problems, IsEmpty());

  std::vector<Json> turnBodies;
  for (const LoggedRequest& r : outcome.requests) {
    if (r.answer.starts_with("turn ")) turnBodies.push_back(r.body);
  }
  ASSERT_EQ(turnBodies.size(), turns.size());
  EXPECT_EQ(declared(turnBodies.front(), "notebook_read"), c.firstDeclares);
  if (c.searchFirst) {
    EXPECT_EQ(declared(turnBodies.front(), "load_tools"), "full");
    // The search's answer carries the found tool's parameters.
    const std::string found = callOutputIn(turnBodies[1], "c_search").value_or("");
    EXPECT_THAT(found, HasSubstr("notebook_read"));
    EXPECT_THAT(found, HasSubstr("notebook_path"));
  }
  EXPECT_THAT(callOutputIn(turnBodies.back(), "c_read").value_or("no output"), HasSubstr("deferred-marker"));
}

INSTANTIATE_TEST_SUITE_P(Models, ScriptedDeferredTools,
                         ::testing::Values(DeferredCase{"ProviderSearch", "", "deferred", false},
                                           DeferredCase{"LoadTools", "gpt-5.4-nano", "stub", true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorlan::scripted
