#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tools/interactive_terminal/tmux_test_support.h"

namespace vorlan::tools::interactive_terminal {
namespace {

using namespace tmux_testing;

class TmuxIsolationTest : public TmuxTest {
 protected:
  static bool Has(const std::string& socket, const std::string& name) {
    return !Tmux(socket, {"has-session", "-t", "=" + name}).err.has_value();
  }
  static bool DefaultHas(const std::string& name) { return !DefaultTmux({"has-session", "-t", "=" + name}).err.has_value(); }
};

TEST_F(TmuxIsolationTest, TheUsersServerIsNeverTouched) {
  ASSERT_FALSE(DefaultTmux({"new-session", "-d", "-s", "abc"}).err.has_value());
  auto tool = Make();
  Call(*tool, "start_interactive_terminal", {{"session_name", "a"}});
  Call(*tool, "kill_interactive_terminal", {{"session_name", "a"}});
  Call(*tool, "start_interactive_terminal", {{"session_name", "a"}});
  tool->Close();
  EXPECT_TRUE(DefaultHas("abc"));
}

TEST_F(TmuxIsolationTest, TargetsMatchExactly) {
  auto tool = Make();
  ASSERT_FALSE(Tmux(tool->SocketName(), {"new-session", "-d", "-s", "abc"}).err.has_value());
  // "a" is not a prefix match for "abc".
  EXPECT_EQ(Call(*tool, "read_interactive_terminal", {{"session_name", "a"}})["session_exists"], false);
  EXPECT_EQ(CallError(*tool, "send_interactive_terminal_keys", {{"session_name", "a"}, {"keys", "x"}}),
            "tmux session \"a\" does not exist");
  EXPECT_EQ(Call(*tool, "kill_interactive_terminal", {{"session_name", "a"}})["killed"], false);
  Call(*tool, "start_interactive_terminal", {{"session_name", "a"}});
  Call(*tool, "kill_interactive_terminal", {{"session_name", "a"}});
  EXPECT_FALSE(Has(tool->SocketName(), "a"));
  EXPECT_TRUE(Has(tool->SocketName(), "abc"));
}

TEST_F(TmuxIsolationTest, NamesTmuxWouldRewriteAreRefused) {
  auto tool = Make();
  struct Case {
    std::string name, quoted;
  } cases[] = {{"my.app", "\"my.app\""}, {"a:b", "\"a:b\""}, {"tab\there", "\"tab\\there\""}};
  for (const auto& c : cases) {
    EXPECT_EQ(CallError(*tool, "start_interactive_terminal", {{"session_name", c.name}}),
              "invalid session_name " + c.quoted + ": must not contain '.', ':' or control characters");
  }
  EXPECT_TRUE(Tmux(tool->SocketName(), {"ls"}).err.has_value()) << "no server was started";
}

TEST_F(TmuxIsolationTest, ToolSetsKeepEachOthersSessions) {
  auto one = Make();
  auto two = Make();
  EXPECT_NE(one->SocketName(), two->SocketName());
  Call(*one, "start_interactive_terminal", {{"session_name", "dev"}});
  Call(*two, "start_interactive_terminal", {{"session_name", "dev"}});
  Call(*one, "send_interactive_terminal_message", {{"session_name", "dev"}, {"message", "echo one-$((40+2))"}});
  ASSERT_TRUE(Shows(*one, "dev", "(?m)^one-42$"));
  EXPECT_FALSE(Shows(*two, "dev", "one-42", 1));
  one->Close();
  EXPECT_TRUE(Has(two->SocketName(), "dev"));
}

TEST_F(TmuxIsolationTest, CloseKillsEverySessionItTouched) {
  auto tool = Make();
  TmuxStreamRecorder rec;
  tool->SetStreamCallback(rec.Callback());
  Call(*tool, "start_interactive_terminal", {{"session_name", "a"}});
  Call(*tool, "start_interactive_terminal", {{"session_name", "b"}});
  ASSERT_FALSE(Tmux(tool->SocketName(), {"new-session", "-d", "-s", "c", "echo made-outside; exec sleep 60"}).err.has_value());
  ASSERT_TRUE(Shows(*tool, "c", "made-outside"));
  Call(*tool, "read_interactive_terminal", {{"session_name", "c"}});
  ASSERT_FALSE(Tmux(tool->SocketName(), {"new-session", "-d", "-s", "untouched"}).err.has_value());
  rec.Clear();
  tool->Close();
  for (const char* name : {"a", "b", "c"}) EXPECT_FALSE(Has(tool->SocketName(), name)) << name;
  EXPECT_TRUE(Has(tool->SocketName(), "untouched"));
  std::multiset<std::string> summaries;
  for (const auto& ev : rec.OfType(kStreamEventTerminalSummary)) summaries.insert(ev.TerminalStreamID);
  EXPECT_EQ(summaries, (std::multiset<std::string>{"a", "b", "c"}));
  rec.Clear();
  tool->Close();
  EXPECT_TRUE(rec.Events().empty());
}

}  // namespace
}  // namespace vorlan::tools::interactive_terminal
