// What the model is told by the reading, searching and script tools, through
// the real engine: a scripted model makes the calls in one turn and the test
// reads their outputs in the request that follows. A binary file is
// described, not sent; search counts say how many matched and where they
// stopped counting; loose arguments are refused with the reason; a script's
// result is what it returned, not the tool catalogue; the browser tools'
// screenshots come as images and their failures say what the page has. A
// deferred tool is found and called in the same run, by either road of tool
// search.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "browseruse/chromium_fixture.h"
#include "lsp/lsp.h"
#include "scripted/run.h"
#include "scripted/script.h"
#include "scripted/test_support.h"
#include "testing/command.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace vorlan::scripted {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = nlohmann::ordered_json;
using vorlan::testing::HttpServer;
using vorlan::testing::Reply;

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
  }
  // The script run in auto mode in the workspace; it must complete without
  // a problem at the gateway.
  RunOutcome Run(const Json& script, std::vector<agent::Option> extra = {}) {
    RunOutcome outcome;
    auto parsed = ParseScript(script.dump());
    EXPECT_TRUE(parsed) << parsed.error().Message();
    if (!parsed) return outcome;
    RunOptions opts;
    opts.workspace = work_;
    opts.script = *parsed;
    opts.home = Home();
    opts.mode = "auto";
    opts.agentOptions = std::move(extra);
    outcome = RunScript(opts);
    EXPECT_EQ(outcome.exitCode, kExitCompleted);
    EXPECT_THAT(outcome.problems, IsEmpty());
    return outcome;
  }
  std::string Home() const { return base_ + "/home"; }
  void Write(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(work_ + "/" + rel).parent_path());
    std::ofstream(work_ + "/" + rel, std::ios::binary) << data;
  }

  testing::TempDir tmp_{"scripted-tool-results"};
  const std::string base_ = tmp_.Str();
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
  ASSERT_EQ(testing::Sh("cd '" + work_ + "' && git init -q && git add -A && git commit -qm init 2>&1").exit_code, 0);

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
  const RunOutcome outcome = Run(script);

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

const char* kPage = R"(<!doctype html><html><body>
<select id="size"><option value="s">Small</option><option value="m" selected>Medium</option></select>
<p>Sizes</p>
</body></html>)";

Json turn(Json calls) {
  Json output = Json::array();
  for (Json c : calls) {
    c["type"] = "function_call";
    output.push_back(std::move(c));
  }
  return {{"output", std::move(output)}};
}

// The DevTools browser tools against a real headless Chromium, started
// once for the program: a screenshot reaches the next request as an image
// and its output names the file; an option the select does not have is
// refused with the options there are and changes nothing; a selector that
// matches nothing is said so when the wait's own limit passes.
class ScriptedBrowserResults : public ScriptedToolResults {
 protected:
  static void SetUpTestSuite() { chromium_ = new browseruse::testfixture::Chromium(); }
  static void TearDownTestSuite() {
    delete chromium_;
    chromium_ = nullptr;
  }
  void SetUp() override {
    VORLAN_REQUIRE_CHROMIUM(*chromium_);
    ScriptedToolResults::SetUp();
  }

  static browseruse::testfixture::Chromium* chromium_;
};

browseruse::testfixture::Chromium* ScriptedBrowserResults::chromium_ = nullptr;

TEST_F(ScriptedBrowserResults, ScreenshotsAreImagesAndFailuresSayWhatIsThere) {
  HttpServer site;
  ASSERT_TRUE(site.Start());
  site.Route("GET", "/page").Always(Reply::Text(200, kPage).WithHeader("Content-Type", "text/html; charset=utf-8"));
  ASSERT_EQ(testing::Sh("cd '" + work_ + "' && git init -q && git commit -q --allow-empty -m init 2>&1").exit_code, 0);

  const Json script = {
      {"prompt", "check the page"},
      {"settings",
       {{"idle_stream_limit_ms", 20000},
        {"idle_stream_tick_ms", 100},
        {"retry_initial_delay_ms", 0},
        {"browser_cdp_url", chromium_->httpURL()}}},
      {"turns",
       Json::array({
           turn({{{"call_id", "c_nav"}, {"name", "go_to_url"}, {"arguments", {{"url", site.url() + "/page"}}}}}),
           turn({{{"call_id", "c_shot"}, {"name", "screenshot_browser"}, {"arguments", {{"selector", ""}, {"full_page", false}}}},
                 {{"call_id", "c_pick"},
                  {"name", "select_dropdown_option"},
                  {"arguments", {{"selector", "#size"}, {"value", "Large"}}}},
                 {{"call_id", "c_wait"},
                  {"name", "wait_for_selector"},
                  {"arguments", {{"selector", "#missing"}, {"timeout", 200}}}}}),
           turn({{{"call_id", "c_value"},
                  {"name", "evaluate_javascript"},
                  {"arguments", {{"expression", "document.querySelector('#size').value"}}}}}),
           {{"output", Json::array({{{"type", "message"}, {"text", "Done."}}})}},
       })},
  };
  const RunOutcome outcome = Run(script);

  std::optional<Json> third, fourth;
  for (const LoggedRequest& r : outcome.requests) {
    if (r.answer == "turn 3") third = r.body;
    if (r.answer == "turn 4") fourth = r.body;
  }
  ASSERT_TRUE(third && fourth) << "the run stopped early";

  // The screenshot: its output names the file, the image comes once, as an
  // image of its own.
  const std::string shot = callOutput(*third, "c_shot").value_or("");
  EXPECT_THAT(shot, HasSubstr(Home() + "/.vorlan/captures/browser_")) << "under the run's home";
  EXPECT_THAT(shot, Not(HasSubstr("base64")));
  int images = 0;
  for (const Json& item : (*third)["input"]) {
    if (!item.contains("content") || !item["content"].is_array()) continue;
    for (const Json& part : item["content"]) {
      if (part.value("type", "") == "input_image" &&
          part.value("image_url", "").starts_with("data:image/jpeg;base64,/9j/")) {
        ++images;
      }
    }
  }
  EXPECT_EQ(images, 1);

  EXPECT_EQ(callOutput(*third, "c_pick").value_or(""),
            R"J({"error": "no option of #size has the value \"Large\"; its options: \"s\" (Small), \"m\" (Medium)"})J");
  EXPECT_EQ(callOutput(*third, "c_wait").value_or(""),
            R"J({"error": "no element matches #missing (waited 200ms for one to appear and be visible); if it is inside a )J"
            R"J(frame or a shadow root, selectors cannot reach it, but no open shadow root or frame of the page holds )J"
            R"J(one either"})J");
  EXPECT_THAT(callOutput(*fourth, "c_value").value_or(""), HasSubstr(R"("result":"m")"));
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
  friend void PrintTo(const DeferredCase& c, std::ostream* os) { *os << c.label; }
};

// Deferred tool families: with the run's default model the provider searches
// them itself, so the first request declares a deferred tool only inside a
// namespace, marked for deferred loading, and the model may call it straight
// away; with a model the provider cannot search for, the first request names
// the family's tools without their parameters and offers load_tools, which
// the model calls before the tool itself and whose answer carries the tool's
// parameters. Either way the call is carried out in the same run and its
// result reaches the model.
class ScriptedDeferredTools : public ScriptedToolResults, public ::testing::WithParamInterface<DeferredCase> {};

TEST_P(ScriptedDeferredTools, ADeferredToolIsFoundAndCalledInTheSameRun) {
  const DeferredCase& c = GetParam();
  Write("notes.ipynb",
        R"nb({"cells":[{"cell_type":"code","source":["print('deferred-marker')"],"metadata":{},)nb"
        R"nb("outputs":[],"execution_count":null}],"metadata":{},"nbformat":4,"nbformat_minor":5})nb");
  ASSERT_EQ(testing::Sh("cd '" + work_ + "' && git init -q && git add -A && git commit -qm init 2>&1").exit_code, 0);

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
  std::vector<agent::Option> extra;
  if (!c.model.empty()) extra.push_back(agent::WithModel(c.model));
  RunOutcome outcome = Run(script, std::move(extra));

  std::vector<Json> turnBodies;
  for (const LoggedRequest& r : outcome.requests) {
    if (r.answer.starts_with("turn ")) turnBodies.push_back(r.body);
  }
  ASSERT_EQ(turnBodies.size(), turns.size());
  EXPECT_EQ(declared(turnBodies.front(), "notebook_read"), c.firstDeclares);
  if (c.searchFirst) {
    EXPECT_EQ(declared(turnBodies.front(), "load_tools"), "full");
    // The search's answer carries the found tool's parameters.
    const std::string found = callOutput(turnBodies[1], "c_search").value_or("");
    EXPECT_THAT(found, HasSubstr("notebook_read"));
    EXPECT_THAT(found, HasSubstr("notebook_path"));
  }
  EXPECT_THAT(callOutput(turnBodies.back(), "c_read").value_or("no output"), HasSubstr("deferred-marker"));
}

INSTANTIATE_TEST_SUITE_P(Models, ScriptedDeferredTools,
                         ::testing::Values(DeferredCase{"ProviderSearch", "", "deferred", false},
                                           DeferredCase{"LoadTools", "gpt-5.4-nano", "stub", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// The runner's agent builds its language-server set as soon as it is made,
// not at the first request that needs a server: a run whose model calls no
// tool still has the manager started.
TEST_F(ScriptedToolResults, TheLanguageServersStartWhenTheAgentIsBuilt) {
  Write("a.txt", "alpha\n");
  ASSERT_EQ(testing::Sh("cd '" + work_ + "' && git init -q && git add -A && git commit -qm init 2>&1").exit_code, 0);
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
