/*
 * Checks the text helpers through tables of input and wanted output, then the tool definitions
 * through a Tool that runs no tmux command. The helper tests call the functions directly and share
 * no state, so they can run in any order. The last test compares names, strictness and parameter
 * schemas with a fixed table, and confirms that an unknown name is refused with an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/interactive_terminal/interactive_terminal.h"

namespace vorlan::tools::interactive_terminal {
namespace {

TEST(TmuxTextTest, CleaningFoldsCarriageReturnsAndBackspaces) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc\rX", "Xbc"},
      {"abc\r\n", "abc"},
      {"ab\bc", "ac"},
      {"\bx", "x"},
      {"h\xc3\xa9\b!", "h!"},          // a backspace takes the whole character
      {"abc\r\rxy", "xyc"},            // an empty piece changes nothing
      {"ab\rwxyz", "wxyz"},            // a longer piece replaces
      {"one\ntwo\n\n\n", "one\ntwo"},  // trailing line feeds go
      {"\n\n", ""},
      {"\x1b[31mred", "\x1b[31mred"},  // escapes are left alone
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeInteractiveContent(c.in), c.want) << c.in;
}

TEST(TmuxTextTest, TrimmingLineEndsIsTmuxsPlainCapture) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {">>> ", ">>>"},
      {"a  \nb\t\n  \n$ ", "a\nb\n\n$"},
      {"  lead", "  lead"},
      {"\n\n", "\n\n"},  // lines stay, only blanks at their ends go
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimLineEnds(c.in), c.want) << c.in;
}

TEST(TmuxTextTest, MergedEnvironmentsKeepOrderAndLetOverridesWin) {
  std::vector<std::string> base = {"A=1", "JUNK", "PATH=/a", "B=2", "PATH=/b"};
  // "PATH=/x" replaces the second PATH, "C=3" has no match and goes to the end, and "B=9" takes
  // the place of "B=2". "JUNK" and "nokey" have no "=" and drop out.
  EXPECT_EQ(mergeEnv(base, {"PATH=/x", "C=3", "nokey", "B=9"}),
            (std::vector<std::string>{"A=1", "PATH=/a", "B=9", "PATH=/x", "C=3"}));
}

TEST(TmuxTextTest, TheStartCommandQuotesEveryValue) {
  EXPECT_EQ(buildLoginShellCommand("/bin/bash", "/usr/bin:/bin"),
            "exec env PATH='/usr/bin:/bin' SHELL='/bin/bash' '/bin/bash' -il");
  EXPECT_EQ(buildLoginShellCommand("/usr/bin/fish", ""),
            "exec env SHELL='/usr/bin/fish' '/usr/bin/fish' --interactive --login");
  EXPECT_EQ(buildLoginShellCommand("/bin/zsh", "/opt/it's"),
            "exec env PATH='/opt/it'\"'\"'s' SHELL='/bin/zsh' '/bin/zsh' -il");
}

TEST(TmuxTextTest, EnvironmentEntriesSplitAtNul) {
  // The length is given because a plain C string would stop at the first NUL. The literal has 23
  // characters, and the 24th is its own terminator, so the last piece after it is empty and is
  // skipped.
  std::string out("A=1\0 PATH=/x \0\0junk\0B=\n", 24);
  EXPECT_EQ(parseEnvEntries(out), (std::vector<std::string>{"A=1", "PATH=/x", "B="}));
}

TEST(TmuxTextTest, SixDefinitionsInOrder) {
  Tool tool("/");
  auto defs = tool.Definitions();
  struct Want {
    const char* name;
    bool strict;
    std::vector<std::string> required;
    std::vector<std::string> props;
  } want[] = {
      {"start_interactive_terminal", false, {"session_name"}, {"command", "height", "session_name", "width", "working_dir"}},
      {"send_interactive_terminal_keys", false, {"session_name", "keys"}, {"keys", "literal", "session_name"}},
      {"read_interactive_terminal", true, {"session_name"}, {"session_name"}},
      {"send_interactive_terminal_message", true, {"session_name", "message"}, {"message", "session_name"}},
      {"wait_for_interactive_terminal_pattern", false, {"session_name", "pattern"}, {"pattern", "session_name", "timeout_seconds"}},
      {"kill_interactive_terminal", true, {"session_name"}, {"session_name"}},
  };
  // This has to stop the test on a mismatch, since the loop below indexes want by the size of
  // defs.
  ASSERT_EQ(defs.size(), std::size(want));
  for (size_t i = 0; i < defs.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(defs[i].name, want[i].name);
    EXPECT_EQ(defs[i].strict, want[i].strict);
    EXPECT_FALSE(defs[i].description.empty());
    const auto& p = defs[i].parameters;
    EXPECT_EQ(p["additionalProperties"], false);
    EXPECT_EQ(p["required"].get<std::vector<std::string>>(), want[i].required);
    std::vector<std::string> props;
    // The comparison depends on order, so props in the table must be listed in the order in which
    // items() yields the keys.
    for (const auto& [k, v] : p["properties"].items()) props.push_back(k);
    EXPECT_EQ(props, want[i].props);
    EXPECT_TRUE(tool.Has(want[i].name));
  }
  EXPECT_EQ(defs[0].parameters["properties"]["width"]["description"],
            "Terminal width in columns. Default: 120. Minimum: 80");
  EXPECT_FALSE(tool.Has("shell"));
  auto r = tool.Exec("tmux_anything", Json::object());
  // The error is read on the next line, so the test must not go on with a result that holds a
  // value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unknown tool: tmux_anything");
}

}  // namespace
}  // namespace vorlan::tools::interactive_terminal
