// What the model is told by the reading, searching and script tools, through
// the real engine: a scripted model makes the calls in one turn and the test
// reads their outputs in the request that follows. A binary file is
// described, not sent; search counts say how many matched and where they
// stopped counting; loose arguments are refused with the reason; a script's
// result is what it returned, not the tool catalogue; the browser tools'
// screenshots come as images and their failures say what the page has.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browseruse/chromium_fixture.h"
#include "scripted/run.h"
#include "scripted/script.h"
#include "scripted/test_support.h"
#include "testing/http_server.h"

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
  // The script run in auto mode in the workspace; it must complete without
  // a problem at the gateway.
  RunOutcome Run(const Json& script) {
    RunOutcome outcome;
    auto parsed = ParseScript(script.dump());
    EXPECT_TRUE(parsed) << parsed.error().Message();
    if (!parsed) return outcome;
    RunOptions opts;
    opts.workspace = work_;
    opts.script = *parsed;
    opts.home = Home();
    opts.mode = "auto";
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
  ASSERT_EQ(testsupport::RunShell("cd '" + work_ + "' && git init -q && git commit -q --allow-empty -m init 2>&1").exit,
            0);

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
            R"J({"error": "no element matches #missing (waited 200ms for one to appear and be visible)"})J");
  EXPECT_THAT(callOutput(*fourth, "c_value").value_or(""), HasSubstr(R"("result":"m")"));
}

}  // namespace
}  // namespace vorlan::scripted
