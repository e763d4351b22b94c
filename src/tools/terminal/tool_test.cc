// The tool's front door: definitions, the git readiness wait and the stream
// callback that pumps read at every use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "tools/terminal/test_support.h"

namespace vorlan::tools::terminal {
namespace {

using namespace terminal_testing;

// Entries are compared by position, so want has to follow the order of Definitions(). In the
// strict tools every property is required and the one that may be left open allows null;
// shell_tty_input has truly optional properties and is not strict. The run_in_background argument
// the code accepts is not offered in shell's definition.
TEST(ToolTest, DefinitionsListTheFiveModelTools) {
  Tool tool("/");
  auto defs = tool.Definitions();
  struct Want {
    const char* name;
    std::vector<std::string> properties;
    std::vector<std::string> required;
    bool strict;
  } want[] = {
      {"wait", {"ms", "session_id"}, {"ms", "session_id"}, true},
      {"shell", {"command"}, {"command"}, true},
      {"shell_tty_input", {"append_newline", "input", "send_enter", "session_id"}, {"session_id"}, false},
      {"shell_read", {"session_id", "tail_lines"}, {"session_id", "tail_lines"}, true},
      {"shell_kill", {"session_id"}, {"session_id"}, true},
  };
  // An ASSERT, since the loop would read past the end of want if there were more definitions.
  ASSERT_EQ(defs.size(), std::size(want));
  for (size_t i = 0; i < defs.size(); ++i) {
    const auto& d = defs[i];
    EXPECT_EQ(d.name, want[i].name);
    EXPECT_EQ(d.type, "function");
    EXPECT_EQ(d.strict, want[i].strict) << d.name;
    EXPECT_FALSE(d.description.empty()) << d.name;
    EXPECT_EQ(d.parameters["type"], "object") << d.name;
    EXPECT_EQ(d.parameters["additionalProperties"], false) << d.name;
    std::vector<std::string> props;
    for (const auto& [k, v] : d.parameters["properties"].items()) props.push_back(k);
    EXPECT_EQ(props, want[i].properties) << d.name;
    EXPECT_EQ(d.parameters["required"].get<std::vector<std::string>>(), want[i].required) << d.name;
    EXPECT_TRUE(tool.Has(d.name));
  }
  EXPECT_EQ(defs[0].parameters["properties"]["session_id"]["type"], Json::array({"string", "null"}));
  EXPECT_EQ(defs[3].parameters["properties"]["tail_lines"]["type"], Json::array({"integer", "null"}));
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(defs[1].description.rfind("Execute a shell command and return its output.", 0), 0u);
  EXPECT_EQ(defs[4].description, "Terminate a running shell session");
}

TEST(ToolTest, ShellWaitsForTheGitCheckout) {
  TempDir root;
  std::filesystem::create_directories(root.Str() + "/.git");
  // The wait goes by the file's presence, so an empty one is enough to look like a git operation
  // in progress. It stays for the whole first call, which gives up after 200 ms.
  std::ofstream(root.Str() + "/.git/index.lock") << "";
  Options opts;
  opts.gitPoll = 20ms;
  opts.gitTimeout = 200ms;
  Tool tool(root.Str(), opts);
  tool.SetPreferredShell("/bin/bash");
  auto r = TryCall(tool, "shell", {{"command", "true"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "workspace checkout still in progress: " + root.Str() + "/.git/index.lock");
  // No session was started, so no id was used.
  std::filesystem::remove(root.Str() + "/.git/index.lock");
  EXPECT_EQ(Call(tool, "shell", {{"command", "true"}})["session_id"], "term_1");
  // The other tools do not wait.
  std::ofstream(root.Str() + "/.git/index.lock") << "";
  // The lock file is back, so this succeeds only if shell_read skips the wait.
  EXPECT_TRUE(TryCall(tool, "shell_read", {{"session_id", "term_1"}}).has_value());
}

// The read between the two echoes holds the shell until input arrives, so the callback is swapped
// at a known point: "one" belongs to the first recorder, "two" to the second.
TEST(ToolTest, BackgroundSessionStreamsThroughTheCurrentCallback) {
  TempDir root;
  StreamRecorder first, second;
  Tool tool(root.Str());
  tool.SetPreferredShell("/bin/bash");
  tool.SetStreamCallback(first.Callback());
  Json bg = Call(tool, "shell",
                 {{"command", "echo one; read -r go; echo two; exit 2"}, {"run_in_background", true}});
  std::string id = bg["session_id"];
  // Without this wait the swap could come before "one" was streamed, and it would land in the
  // second recorder.
  ASSERT_TRUE(Eventually([&] { return first.Appended().find("one") != std::string::npos; }, 3s));

  // The engine swaps the callback before its next call.
  tool.SetStreamCallback(second.Callback());
  Call(tool, "shell_tty_input", {{"session_id", id}, {"input", "go"}, {"send_enter", true}});
  ASSERT_TRUE(second.WaitFor("terminal_summary", 5s));
  EXPECT_THAT(second.Appended(), ::testing::HasSubstr("two"));
  EXPECT_EQ(first.Appended().find("two"), std::string::npos);
  EXPECT_EQ(second.Events().back().TerminalExitCode, 2);
  EXPECT_EQ(first.Events().front().Type, "terminal_label");
  for (const auto& ev : second.Events()) EXPECT_EQ(ev.TerminalStreamID, id);

  // Without a callback nothing is streamed and nothing breaks.
  tool.SetStreamCallback(nullptr);
  // The terminal turns each newline into a carriage return and newline on output, hence "\r\n".
  EXPECT_EQ(Call(tool, "shell", {{"command", "echo quiet"}})["output"], "quiet\r\n");
}

TEST(ToolTest, SafeStreamCallbackAbsorbsFailures) {
  Tool tool("/");
  ToolStreamEvent ev;
  ev.Type = kStreamEventTerminalAppend;
  tool.safeStreamCallback(ev);  // no callback: nothing happens
  int calls = 0;
  tool.SetStreamCallback([&](const ToolStreamEvent&) {
    ++calls;
    // Leaves the callback as an exception; the test gets past the call only if safeStreamCallback
    // catches it, and calls shows that the callback did run.
    throw std::runtime_error("window gone");
  });
  tool.safeStreamCallback(ev);
  EXPECT_EQ(calls, 1);
}

// Fewer than 30 appends for 3000 lines means more than 100 lines per event on average. The checks
// on the first and last lines show that batching does not lose either end.
TEST(ToolTest, AppendsAreBatched) {
  TempDir root;
  StreamRecorder stream;
  Tool tool(root.Str());
  tool.SetPreferredShell("/bin/bash");
  tool.SetStreamCallback(stream.Callback());
  // A burst of 3000 lines arrives in many reads but few events.
  Call(tool, "shell", {{"command", "for i in $(seq 3000); do echo line$i; done"}});
  // The summary is awaited separately, so the test does not depend on the call returning after the
  // last event.
  ASSERT_TRUE(stream.WaitFor("terminal_summary", 5s));
  size_t appends = 0;
  for (const auto& ev : stream.Events()) appends += ev.Type == kStreamEventTerminalAppend;
  EXPECT_GE(appends, 1u);
  EXPECT_LT(appends, 30u);
  EXPECT_THAT(stream.Appended(), ::testing::HasSubstr("line1\r\nline2\r\n"));
  EXPECT_THAT(stream.Appended(), ::testing::EndsWith("line3000\r\n"));
}

}  // namespace
}  // namespace vorlan::tools::terminal

namespace vorlan::tools::terminal {
namespace {

using namespace terminal_testing;

// The shell is the one child that keeps its pseudo-terminal; its
// environment still comes from the child environment, without the
// credentials the desktop hands the engine.
TEST(ToolTest, TheShellSeesNoCredentialAndKeepsTheUsersVariables) {
  const char* old = std::getenv("VORLAN_AUTH_TOKEN");
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("VORLAN_AUTH_TOKEN", "token-that-must-stay", 1);
  TempDir root;
  Options opts;
  opts.foregroundYield = std::chrono::minutes(5);  // only bounds a hang
  Tool tool(root.Str(), opts);
  tool.SetPreferredShell("/bin/bash");
  Json r = Call(tool, "shell", {{"command", "env"}});
  // Restored before the first ASSERT, which would leave the test on failure and let the changed
  // variable leak into later tests of this process.
  if (saved) {
    ::setenv("VORLAN_AUTH_TOKEN", saved->c_str(), 1);
  } else {
    ::unsetenv("VORLAN_AUTH_TOKEN");
  }
  ASSERT_EQ(r["is_completed"], true) << r.dump();
  const std::string out = r["output"];
  // Name and value are searched separately, so the value would also be found under another name.
  EXPECT_EQ(out.find("VORLAN_AUTH_TOKEN"), std::string::npos) << out;
  EXPECT_EQ(out.find("token-that-must-stay"), std::string::npos) << out;
  // Keeps the checks above from passing merely because the environment came out empty.
  for (const char* kept : {"PATH=", "HOME="}) EXPECT_NE(out.find(kept), std::string::npos) << kept << "\n" << out;
}

}  // namespace
}  // namespace vorlan::tools::terminal
