/*
 * Except for the check of Trimmed, these tests start processes through Sh or RunArgv and compare
 * the CommandResult with exact text. Short shell lines act as the peer: they write to either
 * stream, read their input, print their environment or kill themselves. ShellQuote is judged by a
 * shell reading its result back, not by the quoted form.
 */
#include "testing/command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/temp_dir.h"

namespace vorlan::testing {
namespace {

TEST(Command, GivesTheOutputAndTheExitStatusOfALineOrAVector) {
  auto line = Sh("printf 'one\\ntwo\\n'; exit 3");
  EXPECT_EQ(line.out, "one\ntwo\n");
  EXPECT_EQ(line.exit_code, 3);
  EXPECT_FALSE(line.ok());
  EXPECT_EQ(line.status, "exit status 3");
  EXPECT_EQ(line.Describe(), "exit status 3\none\ntwo\n");
  // A vector is no command line: its words reach the program as they are.
  auto argv = RunArgv({"printf", "%s|", "a b", "$HOME", "'q'", ";", "*"});
  EXPECT_TRUE(argv.ok()) << argv.Describe();
  EXPECT_EQ(argv.out, "a b|$HOME|'q'|;|*|");
}

TEST(Command, ASignalOrAProgramThatCannotStartIsNoExitStatus) {
  // $$ is the shell's own pid, so it is the direct child that dies by the signal. What it printed
  // before that must survive in out.
  auto killed = Sh("echo before; kill -9 $$");
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.status, "signal: killed");
  EXPECT_EQ(killed.out, "before\n");
  auto missing = RunArgv({"/nonexistent/vorlan-no-such-program"});
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.status.find("/nonexistent/vorlan-no-such-program"), std::string::npos) << missing.status;
  EXPECT_FALSE(RunArgv({}).ok());
}

TEST(Command, StandardErrorStaysApartUnlessMergedInOrder) {
  auto apart = Sh("echo out; echo err >&2; echo out2");
  EXPECT_EQ(apart.out, "out\nout2\n");
  EXPECT_EQ(apart.err, "") << "captured without being asked";
  auto merged = Sh("echo out; echo err >&2; echo out2", {.merge_stderr = true});
  EXPECT_EQ(merged.out, "out\nerr\nout2\n");
  auto captured = Sh("echo out; echo err >&2; echo out2", {.capture_stderr = true});
  EXPECT_EQ(captured.out, "out\nout2\n");
  EXPECT_EQ(captured.err, "err\n");
  // The output ends with its own newline and Describe puts another before the captured error,
  // hence the empty line between them.
  EXPECT_EQ(captured.Describe(), "exit status 0\nout\nout2\n\nerr\n");
}

TEST(Command, RunsInTheGivenFolderWithTheGivenInputAndEnvironment) {
  TempDir dir("command");
  ::setenv("VORLAN_COMMAND_TEST_INHERITED", "from the test", 1);
  ::setenv("VORLAN_AUTH_TOKEN", "command-test-secret", 1);
  // The line prints one thing for each option: pwd the folder, cat the input up to its end, echo
  // the variables. The last brackets must come out empty, since the credential variable is
  // withheld from the child.
  auto r = Sh("pwd; cat; echo \"[$VORLAN_COMMAND_TEST_INHERITED] [$EXTRA] [$VORLAN_AUTH_TOKEN]\"",
              {.dir = dir.Str(), .input = std::string("fed\nin\n"), .env = {"EXTRA=added"}});
  ::unsetenv("VORLAN_COMMAND_TEST_INHERITED");
  ::unsetenv("VORLAN_AUTH_TOKEN");
  EXPECT_EQ(r.out, dir.Str() + "\nfed\nin\n[from the test] [added] []\n") << "a credential reached the command";
  // Without input the command reads the null device, not the test's own.
  EXPECT_EQ(Sh("cat; echo end").out, "end\n");
  EXPECT_NE(Sh("true", {.dir = dir / "missing"}).status.find("missing"), std::string::npos);
}

TEST(Command, OutputLargerThanAPipeIsReadWhole) {
  // Three million bytes exceed what a pipe holds, so the command would block forever on a write if
  // the parent waited for its end before reading.
  auto r =
      Sh("head -c 3000000 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero | tr '\\0' b >&2", {.merge_stderr = true});
  ASSERT_TRUE(r.ok()) << r.status;
  ASSERT_EQ(r.out.size(), 6000000u);
  // Index 3000000 is the first byte after all the a's. Together with the size, this shows that
  // nothing was lost and no b came early.
  EXPECT_EQ(r.out.find_first_not_of('a'), 3000000u);
}

TEST(Command, TrimmedDropsOnlyTheBlanksAtTheEnd) {
  CommandResult r;
  r.out = "  two words \t\r\n\n";
  EXPECT_EQ(r.Trimmed(), "  two words");
}

TEST(ShellQuote, AnyTextComesBackAsOneWord) {
  for (const std::string s :
       {"", "plain", "it's", "''", "a b", "$HOME `id` $(id)", "back\\slash", "new\nline", "*", "-n", "\"dq\""}) {
    // The | marks where a word ends. Had s split in two, printf would use its format again and
    // print a second |.
    auto r = Sh("printf '%s|' " + ShellQuote(s));
    EXPECT_EQ(r.out, s + "|") << ShellQuote(s);
  }
}

}  // namespace
}  // namespace vorlan::testing
