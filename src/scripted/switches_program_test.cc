// vorlan-scripted-run with the configuration's switches and MCP servers:
// the tmux interactive terminals and trajectory mode come from config.toml
// as the desktop reads them, and --mcp loads the home's mcp.json. Each run
// is marked in its environment, so what it started is found afterwards in
// the process list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "base/process_holders_testing.h"
#include "mcp/client/peer_servers_testing.h"
#include "scripted/program_test_support.h"
#include "testing/one_pixel_png.h"

namespace vorlan::scripted::switches {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Folder;
using testsupport::quote;
using testsupport::Ran;
using testsupport::ReadText;
using testsupport::requestLines;
using Json = base::Json;

constexpr const char* kMarkerVar = "VORLAN_SWITCH_TEST_RUN";

std::string newMarker(const Folder& f) {
  static std::atomic<int> runs{0};
  return std::to_string(::getpid()) + "-" + std::to_string(++runs) + "-" + f.Dir();
}

// The program's run with marker in its environment (the variable goes in
// front of the command line Program builds).
Ran runWithMarker(const Folder& f, const Json& script, const std::string& marker, const std::string& extra = "") {
  f.Write(f.Dir() + "/script.json", script.dump());
  return testsupport::run(std::string(kMarkerVar) + "=" + quote(marker) + " " + f.Env() + quote(VORLAN_SCRIPTED_RUN) +
                              " --workspace " + quote(f.Work()) + " --script " + quote(f.Dir() + "/script.json") +
                              " --home " + quote(f.Home()) + " --requests " + quote(f.Dir() + "/requests.jsonl") +
                              " --mode auto " + extra,
                          f.Dir() + "/program.err");
}

// The requests of the model's turns, side calls left out.
std::vector<Json> turnRequests(const Folder& f) {
  std::vector<Json> turns;
  for (auto& r : requestLines(f.Dir() + "/requests.jsonl")) {
    if (r.value("answer", "").starts_with("turn ")) turns.push_back(std::move(r));
  }
  return turns;
}

std::set<std::string> offeredTools(const Json& request) {
  std::set<std::string> names;
  for (const auto& tool : request["body"].value("tools", Json::array())) {
    if (tool.contains("name")) names.insert(tool["name"].get<std::string>());
    // A deferred family is offered inside its namespace.
    if (tool.value("type", "") != "namespace") continue;
    for (const auto& inner : tool.value("tools", Json::array())) {
      if (inner.contains("name")) names.insert(inner["name"].get<std::string>());
    }
  }
  return names;
}

// The text of every function call output the request carries, by call id.
std::string outputOf(const Json& request, const std::string& callID) {
  for (const auto& item : request["body"].value("input", Json::array())) {
    if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == callID) {
      const Json& out = item["output"];
      return out.is_string() ? out.get<std::string>() : out.dump();
    }
  }
  return "";
}

Json call(const std::string& id, const std::string& name, Json arguments) {
  return {{"output", Json::array({{{"type", "function_call"},
                                    {"call_id", id},
                                    {"name", name},
                                    {"arguments", std::move(arguments)}}})}};
}

Json message(const std::string& text) { return {{"output", Json::array({{{"type", "message"}, {"text", text}}})}}; }

TEST(ScriptedRunSwitches, TheTmuxSwitchOffersInteractiveTerminalsThatWorkAndEnd) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "switched on" : "left off");
    Folder f;
    f.Sh("git init -q && touch keep && git add keep && git commit -qm init");
    Json turns = Json::array();
    if (on) {
      turns.push_back(call("c_start", "start_interactive_terminal", {{"session_name", "calc"}, {"command", "sh"}}));
      turns.push_back(call("c_send", "send_interactive_terminal_message",
                           {{"session_name", "calc"}, {"message", "echo $((6 * 7))x"}}));
      turns.push_back(call("c_wait", "wait_for_interactive_terminal_pattern",
                           {{"session_name", "calc"}, {"pattern", "42x"}, {"timeout_seconds", 60}}));
    }
    turns.push_back(message("done"));
    Json script = {{"prompt", "work out six sevens in a terminal"},
                   {"settings", {{"tmux_interactive_terminal", on}}},
                   {"turns", turns}};
    const std::string marker = newMarker(f);
    Ran r = runWithMarker(f, script, marker);
    ASSERT_EQ(r.exit, 0) << r.err;
    auto requests = turnRequests(f);
    ASSERT_FALSE(requests.empty());
    const auto tools = offeredTools(requests.front());
    for (const char* name : {"start_interactive_terminal", "send_interactive_terminal_keys", "read_interactive_terminal",
                             "send_interactive_terminal_message", "wait_for_interactive_terminal_pattern",
                             "kill_interactive_terminal"}) {
      EXPECT_EQ(tools.count(name), on ? 1u : 0u) << name;
    }
    if (on) {
      ASSERT_EQ(requests.size(), 4u);
      EXPECT_THAT(outputOf(requests[3], "c_wait"), HasSubstr("42x"));
    }
    // The tmux server and the shell in it end with the run.
    const auto left = base::testing::AwaitNoHolders(kMarkerVar, marker);
    EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the run";
  }
}

TEST(ScriptedRunSwitches, TrajectoryModeWritesTheRunsStepsInItsSession) {
  Folder f;
  f.Write(f.Work() + "/notes.txt", "the answer is 42\n");
  f.Sh("git init -q && git add . && git commit -qm init");
  Json script = {{"prompt", "what do the notes say?"},
                 {"settings", {{"trajectory_mode", true}}},
                 {"turns", Json::array({call("c_read", "read_file", {{"query", "notes.txt"}}), message("It says 42.")})}};
  Ran r = runWithMarker(f, script, newMarker(f));
  ASSERT_EQ(r.exit, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("session (\\S+)\n"))) << r.err;
  const std::string file = m[1].str() + "/trajectory.json";
  auto doc = base::ParseJSON(ReadText(file));
  ASSERT_TRUE(doc) << file;
  const Json& steps = (*doc)["steps"];
  ASSERT_EQ(steps.size(), 3u) << doc->dump(2);
  EXPECT_EQ(steps[0]["source"], "user");
  EXPECT_EQ(steps[0]["message"], "what do the notes say?");
  EXPECT_EQ(steps[1]["source"], "agent");
  ASSERT_EQ(steps[1]["tool_calls"].size(), 1u);
  EXPECT_EQ(steps[1]["tool_calls"][0]["function_name"], "read_file");
  EXPECT_EQ(steps[1]["tool_calls"][0]["arguments"]["query"], "notes.txt");
  EXPECT_THAT(steps[1]["observation"]["results"][0]["content"].dump(), HasSubstr("the answer is 42"));
  EXPECT_EQ(steps[2]["message"], "It says 42.");
  // Closing the agent wrote the totals.
  EXPECT_EQ((*doc)["final_metrics"]["total_steps"], 3) << doc->dump(2);

  // Without the switch nothing is recorded.
  Folder off;
  script["settings"] = Json::object();
  Ran plain = runWithMarker(off, script, newMarker(off));
  ASSERT_EQ(plain.exit, 0) << plain.err;
  ASSERT_TRUE(std::regex_search(plain.err, m, std::regex("session (\\S+)\n"))) << plain.err;
  EXPECT_FALSE(std::filesystem::exists(m[1].str() + "/trajectory.json"));
}

// Every file under dir whose path holds part, by its path.
std::map<std::string, std::string> filesUnder(const std::string& dir, std::string_view part) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().string().find(part) != std::string::npos) {
      out[it->path().string()] = ReadText(it->path().string());
    }
  }
  return out;
}

TEST(ScriptedRunSwitches, DebugModeWritesTheCaptureTheWindowDumpAndTheTranscript) {
  Folder f;
  f.Write(f.Work() + "/notes.txt", "the answer is 42\n");
  f.Sh("git init -q && git add . && git commit -qm init");
  Json script = {{"prompt", "what do the notes say?"},
                 {"settings", {{"debug_mode", true}}},
                 {"turns", Json::array({call("c_read", "read_file", {{"query", "notes.txt"}}), message("It says 42.")})}};
  Ran r = runWithMarker(f, script, newMarker(f));
  ASSERT_EQ(r.exit, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("session (\\S+)\n"))) << r.err;
  const std::string transcript = ReadText(m[1].str() + "/transcript.txt");
  EXPECT_THAT(transcript, HasSubstr("## 1. User message\n\nwhat do the notes say?"));
  EXPECT_THAT(transcript, HasSubstr("the answer is 42"));
  EXPECT_THAT(transcript, HasSubstr("It says 42."));

  // Both turns' requests (and the side calls'), their bodies as sent, no
  // credential among them.
  const auto captured = filesUnder(f.Dir(), "/inference-debug/");
  std::vector<std::string> bodies;
  for (const auto& [path, text] : captured) {
    EXPECT_THAT(text, Not(HasSubstr("Bearer"))) << path;
    if (path.ends_with(".request_body.json")) bodies.push_back(text);
  }
  ASSERT_GE(bodies.size(), 2u) << captured.size() << " capture files";
  EXPECT_THAT(bodies, Contains(HasSubstr("what do the notes say?")));
  EXPECT_THAT(bodies, Contains(HasSubstr("the answer is 42")));

  const auto dumps = filesUnder(f.Dir(), "/window.json");
  ASSERT_EQ(dumps.size(), 1u);
  auto dump = base::ParseJSON(dumps.begin()->second);
  ASSERT_TRUE(dump && dump->contains("window")) << dumps.begin()->second;
  EXPECT_THAT((*dump)["window"].dump(), HasSubstr("the answer is 42"));

  // Without the switch none of them is written.
  Folder off;
  script["settings"] = Json::object();
  Ran plain = runWithMarker(off, script, newMarker(off));
  ASSERT_EQ(plain.exit, 0) << plain.err;
  EXPECT_TRUE(filesUnder(off.Dir(), "/inference-debug/").empty());
  EXPECT_TRUE(filesUnder(off.Dir(), "/window.json").empty());
  EXPECT_TRUE(filesUnder(off.Dir(), "/transcript.txt").empty());
}

// The input item after the function call outputs that carries an image, and
// the caption before it.
std::pair<std::string, std::string> imageInput(const Json& request) {
  bool afterOutputs = false;
  for (const auto& item : request["body"].value("input", Json::array())) {
    if (item.value("type", "") == "function_call_output") afterOutputs = true;
    if (!afterOutputs || !item.contains("content") || !item["content"].is_array()) continue;
    std::string caption;
    for (const auto& part : item["content"]) {
      if (part.value("type", "") == "input_text") caption = part.value("text", "");
      if (part.value("type", "") == "input_image") return {caption, part.value("image_url", "")};
    }
  }
  return {};
}

// The home's server serves the run and ends with it. What it sends beside its
// answers reaches the run too: the image of a result goes to the model as an
// image input (its base64 is not in the text the model reads), and a long
// call's progress notifications are the run's tool_progress events, one for
// each, under the call's id.
TEST(ScriptedRunSwitches, McpLoadsTheHomesServersAndStopsThem) {
  Folder f;
  f.Sh("git init -q && touch keep && git add keep && git commit -qm init");
  const std::string marker = newMarker(f);
  std::filesystem::create_directories(f.Home() + "/.vorlan");
  Json servers = {{"mcpServers",
                   {{"ev",
                     {{"command", "node"},
                      {"args", Json::array({mcp::client::peers::EverythingScript(), "stdio"})},
                      {"env", {{kMarkerVar, marker}}}}}}}};
  f.Write(f.Home() + "/.vorlan/mcp.json", servers.dump());
  Json script = {{"prompt", "echo through the server"},
                 {"turns", Json::array({call("c_echo", "mcp_ev_echo", {{"message", "scripted hello"}}),
                                        call("c_image", "mcp_ev_get_tiny_image", Json::object()),
                                        call("c_long", "mcp_ev_trigger_long_running_operation",
                                             {{"duration", 0.2}, {"steps", 2}}),
                                        message("echoed")})}};

  Ran r = runWithMarker(f, script, marker, "--mcp");
  ASSERT_EQ(r.exit, 0) << r.err;
  auto requests = turnRequests(f);
  ASSERT_EQ(requests.size(), 4u) << r.err;
  // The first request already lists the server's tools.
  EXPECT_EQ(offeredTools(requests[0]).count("mcp_ev_echo"), 1u);
  EXPECT_THAT(outputOf(requests[1], "c_echo"), HasSubstr("scripted hello"));

  // The server's PNG (its base64 starts with the PNG signature's).
  const std::string pngBase64 = "iVBORw0KGgo";
  const std::string imageText = outputOf(requests[2], "c_image");
  EXPECT_THAT(imageText, HasSubstr("Here's the image you requested:"));
  EXPECT_THAT(imageText, HasSubstr("the image is attached after the tool results"));
  EXPECT_THAT(imageText, ::testing::Not(HasSubstr(pngBase64)));
  auto [caption, image] = imageInput(requests[2]);
  EXPECT_EQ(caption, "[Image from the MCP tool mcp_ev_get_tiny_image]");
  EXPECT_EQ(image.rfind("data:image/png;base64," + pngBase64, 0), 0u) << image.substr(0, 80);

  std::string longCallID;
  std::vector<std::string> progress;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto ev = base::ParseJSON(line);
    if (!ev || !ev->is_object()) continue;
    if (ev->value("type", "") == "tool_execution_start" &&
        ev->value("tool_name", "") == "mcp_ev_trigger_long_running_operation") {
      longCallID = ev->value("tool_call_id", "");
    }
    if (ev->value("type", "") == "tool_progress") {
      progress.push_back(ev->value("tool_call_id", "") + " " + ev->value("tool_progress", ""));
    }
  }
  ASSERT_FALSE(longCallID.empty()) << r.err;
  EXPECT_EQ(progress, (std::vector<std::string>{longCallID + " 1/2", longCallID + " 2/2"}));
  EXPECT_THAT(outputOf(requests[3], "c_long"), HasSubstr("Long running operation completed"));
  EXPECT_TRUE(base::testing::AwaitNoHolders(kMarkerVar, marker).empty()) << "the server outlived the run";

  // Without --mcp the same home gives no MCP tools, and the call fails as
  // a call of an unknown tool.
  Ran plain = runWithMarker(f, script, marker);
  ASSERT_EQ(plain.exit, 0) << plain.err;
  requests = turnRequests(f);
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& name : offeredTools(requests[0])) EXPECT_FALSE(name.starts_with("mcp_")) << name;
  EXPECT_THAT(outputOf(requests[1], "c_echo"), ::testing::Not(HasSubstr("scripted hello")));
  EXPECT_TRUE(base::testing::AwaitNoHolders(kMarkerVar, marker).empty());
}

// server-filesystem's read_media_file answers its image twice, as a content
// block and inside its structured content: the image reaches the model as an
// image input all the same, and neither copy of its base64 is in the text.
TEST(ScriptedRunSwitches, AnMcpImageBesideStructuredContentReachesTheModelAsAnImage) {
  Folder f;
  f.Sh("git init -q && touch keep && git add keep && git commit -qm init");
  f.Write(f.Work() + "/dot.png", vorlan::testing::kOnePixelPNG);
  const std::string marker = newMarker(f);
  std::filesystem::create_directories(f.Home() + "/.vorlan");
  Json servers = {{"mcpServers",
                   {{"fs",
                     {{"command", "node"},
                      {"args", Json::array({mcp::client::peers::FilesystemScript(), f.Work()})},
                      {"env", {{kMarkerVar, marker}}}}}}}};
  f.Write(f.Home() + "/.vorlan/mcp.json", servers.dump());
  Json script = {{"prompt", "look at the picture"},
                 {"turns", Json::array({call("c_media", "mcp_fs_read_media_file", {{"path", f.Work() + "/dot.png"}}),
                                        message("seen")})}};
  Ran r = runWithMarker(f, script, marker, "--mcp");
  ASSERT_EQ(r.exit, 0) << r.err;
  auto requests = turnRequests(f);
  ASSERT_EQ(requests.size(), 2u) << r.err;
  const std::string base64 = base::EncodeBase64(vorlan::testing::kOnePixelPNG);
  const std::string text = outputOf(requests[1], "c_media");
  EXPECT_THAT(text, HasSubstr("the image is attached after the tool results"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(base64)));
  auto [caption, image] = imageInput(requests[1]);
  EXPECT_EQ(caption, "[Image from the MCP tool mcp_fs_read_media_file]");
  EXPECT_EQ(image, "data:image/png;base64," + base64);
  EXPECT_TRUE(base::testing::AwaitNoHolders(kMarkerVar, marker).empty()) << "the server outlived the run";
}

}  // namespace
}  // namespace vorlan::scripted::switches
