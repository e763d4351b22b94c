/*
 * Checks both filters against tables of literal inputs, then StripANSI against the output of real
 * programs. The end-to-end tests fill a temporary directory, run a command once on a terminal with
 * colour forced and once plainly, and expect the stripped first output to equal the second. Both
 * first assert that an ESC is present, since uncoloured output would pass without testing
 * anything. They need a POSIX shell, script, ls and git.
 */
#include "tools/strip_ansi.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::tools {
namespace {

TEST(StripANSI, SequenceKinds) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A hex escape in a literal swallows every hex digit after it, so "\x07done" would not be BEL
  // and "done"; the text after an escape here starts with some other character.
  const Case cases[] = {
      {"colour around a word", "\x1b[1;32mok\x1b[0m done", "ok done"},
      {"reset without parameters", "a\x1b[mb", "ab"},
      {"private mode", "\x1b[?25lhidden\x1b[?25h", "hidden"},
      {"erase line", "line\x1b[K\n", "line\n"},
      {"control sequence without a final letter kept", "\x1b[12;", "\x1b[12;"},
      {"control sequence with other bytes kept", "\x1b[1 q", "\x1b[1 q"},
      {"os command ending with BEL", "\x1b]0;title\x07text", "text"},
      {"os command holding ESC up to BEL", "\x1b]8;;\x1b[x\x07link", "link"},
      {"cut-off os command kept", "\x1b]0;title", "\x1b]0;title"},
      {"os command across a line feed kept, later colour removed",
       "\x1b]0;ti\ntle\x07 \x1b[31mred\x1b[0m", "\x1b]0;ti\ntle\x07 red"},
      {"device control string", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},
      {"privacy, application and start-of-string forms",
       "\x1b^pm\x1b\\\x1b_apc\x1b\\\x1bXsos\x1b\\z", "z"},
      {"nearest string terminator", "\x1bPone\x1b\\mid\x1bPtwo\x1b\\", "mid"},
      {"unterminated device control kept", "\x1bPq data", "\x1bPq data"},
      {"device control across a line feed kept", "\x1bPa\nb\x1b\\", "\x1bPa\nb\x1b\\"},
      {"other escapes kept", "\x1b(Bx\x1b=", "\x1b(Bx\x1b="},
      {"lone ESC at the end kept", "end\x1b", "end\x1b"},
      {"bytes that are not UTF-8 kept", "\xff\x1b[0m\xfe", "\xff\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripANSI(c.in), c.want);
  }
}

// Runs a shell command, which must succeed; its standard output.
std::string RunCommand(const std::string& command) {
  auto r = vorlan::testing::Sh(command);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void; after a failure the test goes on with whatever was captured.
  EXPECT_TRUE(r.ok()) << command << "\n" << r.Describe();
  return r.out;
}

// The command as it runs on a terminal (where programs colour their output),
// with the terminal's carriage returns dropped.
std::string RunOnTerminal(const std::string& dir, const std::string& command) {
  // script supplies the pseudo-terminal, and its own transcript goes to /dev/null. The command
  // sits inside single quotes, so neither it nor dir may contain one.
  std::string out =
      RunCommand("cd '" + dir + "' && script -qc '" + command + "' /dev/null </dev/null");
  std::string no_cr;
  // A terminal turns each "\n" into "\r\n", which the plain run does not have.
  for (char c : out) {
    if (c != '\r') no_cr += c;
  }
  return no_cr;
}

// Keeps the user's and the system's git configuration out of the runs.
const std::string kGitEnv = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 ";

// Control bytes become visible text; tab, line ends, printable ASCII and
// every byte from 0x80 (UTF-8, or binary that the JSON writer repairs) stay.
TEST(EscapeControlBytes, EscapesC0AndDelOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The explicit length 3 keeps the NUL; built from the bare literal, the string would end after
  // "a".
  const Case cases[] = {
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x01\x07\x08\x0b\x0c\x1b\x1f", "\\x01\\x07\\x08\\x0b\\x0c\\x1b\\x1f"},
      {"tab\tcr\r\nline\n", "tab\tcr\r\nline\n"},
      {" ~\x7f", " ~\\x7f"},
      {"\xe6\x97\xa5 \x80\xff", "\xe6\x97\xa5 \x80\xff"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControlBytes(c.in), c.want) << c.in;
}

TEST(StripANSI, ColouredLsMatchesThePlainRun) {
  vorlan::testing::TempDir dir{"strip-ansi"};
  namespace fs = std::filesystem;
  // A directory, an executable, a link and a dangling link give ls several kinds of entry to
  // colour.
  fs::create_directory(dir.Str() + "/subdir");
  std::ofstream(dir.Str() + "/notes.txt") << "x";
  std::ofstream(dir.Str() + "/run.sh") << "#!/bin/sh\n";
  fs::permissions(dir.Str() + "/run.sh", fs::perms::owner_all);
  fs::create_symlink("notes.txt", dir.Str() + "/link");
  fs::create_symlink("missing", dir.Str() + "/broken");

  // -1 puts one name on each line in both runs; without it ls would lay names out in columns on a
  // terminal only.
  std::string coloured = RunOnTerminal(dir.Str(), "ls -1 --color=always");
  ASSERT_NE(coloured.find('\x1b'), std::string::npos) << "ls did not colour its output";
  std::string plain = RunCommand("cd '" + dir.Str() + "' && ls -1");
  EXPECT_EQ(StripANSI(coloured), plain);
}

TEST(StripANSI, ColouredGitGraphMatchesThePlainRun) {
  vorlan::testing::TempDir dir{"strip-ansi"};
  // The identity is passed on the command line because kGitEnv shuts out the configuration that
  // would normally supply it.
  const std::string git =
      kGitEnv +
      "git -c user.name=Tester -c user.email=tester@example.com -c init.defaultBranch=main "
      "-c commit.gpgsign=false";
  // Both branches get a commit after the fork and --no-ff forces a merge commit, so the graph has
  // lines that split and join.
  RunCommand("cd '" + dir.Str() + "' && " + git + " init -q && " + git + " commit -q --allow-empty -m first && " + git +
             " checkout -q -b side && " + git + " commit -q --allow-empty -m 'side work' && " + git +
             " checkout -q main && " + git + " commit -q --allow-empty -m 'main work' && " + git +
             " merge -q --no-edit --no-ff side -m 'merge side'");

  // The explicit --decorate makes both runs print ref names; by default git adds them only on a
  // terminal.
  const std::string log = "log --oneline --graph --decorate=short";
  std::string coloured = RunOnTerminal(dir.Str(), kGitEnv + "git --no-pager -c color.ui=always " + log);
  ASSERT_NE(coloured.find('\x1b'), std::string::npos) << "git did not colour its output";
  std::string plain = RunCommand("cd '" + dir.Str() + "' && " + kGitEnv + "git --no-pager " + log);
  // Guards against two outputs that match only because the history was not built.
  EXPECT_NE(plain.find("merge side"), std::string::npos);
  EXPECT_EQ(StripANSI(coloured), plain);
}

}  // namespace
}  // namespace vorlan::tools
