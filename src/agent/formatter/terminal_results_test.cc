/*
 * Pins the exact text the model gets for start, input, kill, wait and read results. Most cases are
 * table rows that go through FormatToolResult by tool name, so they check the choice of renderer
 * along with its output. The ColouredOutputTest cases instead run real commands on a
 * pseudo-terminal, once with colour and once without, and require both runs to render alike. Those
 * need script, ls and git on the machine, and the git case also expects a Unix shell and its usual
 * binary directories.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/formatter/formatter.h"
#include "agent/formatter/test_support.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::agent::formatter {
namespace {

using testing::J;
using testing::RunCases;

// Attributes are expected in key order, not in the order the renderer sets them, so exit_code
// stands before session_id although it is added last.
TEST(StartTerminalTest, StatusBodyAndAttributes) {
  // The rows cover each way to a status and the body that goes with it. In s2 the message without
  // completion means running, so "partial" is dropped in favour of the message. In s4 the given
  // status quiet keeps the output, and hides both message and exit code 1. In s7 the signal takes
  // the place of exit code -1. In s8 the colour codes vanish, NUL, BEL, DEL and the lone ESC are
  // escaped, and the tab stays. An empty body still leaves its blank line between the tags.
  RunCases({
      {"only session and output", "shell", J(R"({"session_id":"s1","output":"  hi\n"})"),
       "<terminal_started exit_code=\"0\" session_id=\"s1\" status=\"completed\">\nhi\n</terminal_started>"},
      {"attributes in key order", "start_terminal",
       J(R"({"session_id":"s1","output":"ok","exit_code":2,"is_completed":true,"cpu_time_ms":15,"idle_ms":0,
             "runtime_ms":40,"process_state":"exited","last_output_at":"2026-01-02T03:04:05Z"})"),
       "<terminal_started cpu_time_ms=\"15\" exit_code=\"2\" last_output_at=\"2026-01-02T03:04:05Z\" "
       "process_state=\"exited\" runtime_ms=\"40\" session_id=\"s1\" status=\"completed\">\nok\n"
       "</terminal_started>"},
      {"message while not completed means running, message only", "shell",
       J(R"({"session_id":"s2","output":"partial","message":"\u001b[1mCommand started in background\u001b[0m",
             "is_completed":false})"),
       "<terminal_started session_id=\"s2\" status=\"running\">\nCommand started in background\n"
       "</terminal_started>"},
      {"yielded running", "shell",
       J(R"({"session_id":"s3","output":"x","message":"still going","yielded_running":true,"is_completed":false})"),
       "<terminal_started session_id=\"s3\" status=\"running\" yielded_running=\"true\">\nstill going\n"
       "</terminal_started>"},
      {"quiet shows the output and no exit code", "shell",
       J(R"({"session_id":"s4","output":"out","message":"quiet for 12s","status":"quiet","exit_code":1})"),
       "<terminal_started session_id=\"s4\" status=\"quiet\">\nout\n</terminal_started>"},
      {"tty input merges output and message", "shell",
       J(R"({"session_id":"s5","output":"Password: ","message":"waiting for a password","requires_tty_input":true,
             "tty_input_kind":"password","is_completed":false})"),
       "<terminal_started requires_tty_input=\"true\" session_id=\"s5\" status=\"waiting_for_input\" "
       "tty_input_kind=\"password\">\nPassword:\n\nwaiting for a password\n</terminal_started>"},
      {"tty input with equal texts", "shell",
       J(R"({"session_id":"s6","output":"Continue? ","message":" Continue?","requires_tty_input":true})"),
       "<terminal_started requires_tty_input=\"true\" session_id=\"s6\" status=\"waiting_for_input\">\n"
       "Continue?\n</terminal_started>"},
      {"a signal is named instead of an exit code", "shell",
       J(R"({"session_id":"s7","output":"","exit_code":-1,"signal":"SIGKILL","is_completed":true})"),
       "<terminal_started session_id=\"s7\" signal=\"SIGKILL\" status=\"completed\">\n\n</terminal_started>"},
      {"binary output: colours dropped, control bytes escaped", "shell",
       J(R"({"session_id":"s8","output":"\u001b[31mred\u001b[0m a\u0000b\u0007c\td\u001be\u007f","exit_code":0})"),
       "<terminal_started exit_code=\"0\" session_id=\"s8\" status=\"completed\">\nred a\\x00b\\x07c\td\\x1be\\x7f\n"
       "</terminal_started>"},
      {"empty everything", "shell", J("{}"),
       "<terminal_started exit_code=\"0\" session_id=\"\" status=\"completed\">\n\n</terminal_started>"},
      {"not a map", "shell", J("[]"), "[]"},
  });
}

// These results are rendered as fixed sentences, so a change of wording in the renderers has to be
// made here too.
TEST(SendInputKillWaitTest, Sentences) {
  // A byte count removes the full stop, while a count of 0 is treated as none and keeps it. The
  // wait rows go from the most specific sentence to the least: a signal beats exit code -1, a
  // missing code is not shown as 0, and a missing session id gives the general sentence although
  // exit_code is present. An absent waited_ms reads as 0, and 9.7 is cut to 9, not rounded.
  RunCases({
      {"bytes written, no full stop", "shell_input",
       J(R"({"session_id":"s1","bytes_written":12,"append_newline":true,"input_was_empty":false})"),
       "<terminal_input_sent append_newline=\"true\" session_id=\"s1\">\n"
       "Input sent to the terminal session (12 bytes)\n</terminal_input_sent>"},
      {"no bytes keeps the full stop", "send_terminal_input", J(R"({"session_id":"s1","bytes_written":0})"),
       "<terminal_input_sent append_newline=\"false\" session_id=\"s1\">\n"
       "Input sent to the terminal session.\n</terminal_input_sent>"},
      {"enter", "shell_tty_input",
       J(R"({"session_id":"s1","bytes_written":1,"append_newline":true,"input_was_empty":true})"),
       "<terminal_input_sent append_newline=\"true\" session_id=\"s1\">\n"
       "Enter sent to the terminal session (1 bytes)\n</terminal_input_sent>"},
      {"killed", "shell_kill", J(R"({"session_id":"s1","killed":true,"exit_code":-1})"),
       "<terminal_killed session_id=\"s1\">\nSession killed successfully.\n</terminal_killed>"},
      {"not killed", "kill_terminal", J(R"({"session_id":"s9","killed":false})"),
       "<terminal_killed session_id=\"s9\">\nFailed to kill session: session not found\n</terminal_killed>"},
      {"wait", "wait", J(R"({"requested_ms":500,"waited_ms":500,"interrupted":false})"),
       "Waited for 500 milliseconds."},
      {"nudge without waited_ms", "wait", J(R"({"interrupted":true,"interrupt_reason":"nudge"})"),
       "Waited for 0 milliseconds, then stopped early because a nudge arrived."},
      {"terminal completed with exit code", "wait",
       J(R"({"interrupted":true,"interrupt_reason":"terminal_completed","session_id":"s1","waited_ms":1200,
             "exit_code":3})"),
       "Waited for 1200 milliseconds, then stopped early because terminal session s1 completed with exit code 3."},
      {"terminal ended by a signal", "wait",
       J(R"({"interrupted":true,"interrupt_reason":"terminal_completed","session_id":"s1","waited_ms":5,
             "exit_code":-1,"signal":"SIGTERM"})"),
       "Waited for 5 milliseconds, then stopped early because terminal session s1 was ended by SIGTERM."},
      {"terminal completed without exit code", "wait",
       J(R"({"interrupted":true,"interrupt_reason":"terminal_completed","session_id":"s1","waited_ms":9})"),
       "Waited for 9 milliseconds, then stopped early because terminal session s1 completed."},
      {"terminal completed without session", "wait",
       J(R"({"interrupted":true,"interrupt_reason":"terminal_completed","waited_ms":9,"exit_code":0})"),
       "Waited for 9 milliseconds, then stopped early."},
      {"other reason", "wait", J(R"({"interrupted":true,"interrupt_reason":"other","waited_ms":9.7})"),
       "Waited for 9 milliseconds, then stopped early."},
  });
}

// The same flags can lead to other attributes here than in the start renderer, most visibly for
// the exit code.
TEST(ReadTerminalTest, StatusAttributesAndWindowNote) {
  RunCases({
      {"window note first", "shell_read",
       J(R"({"session_id":"s1","output":"l3\nl4\n","message":"more below","is_completed":true,"exit_code":0,
             "total_lines":10,"returned_lines":2,"line_start":3,"line_end":4,"has_more_before":true,
             "has_more_after":true})"),
       "<terminal_read exit_code=\"0\" has_more_after=\"true\" has_more_before=\"true\" line_end=\"4\" "
       "line_start=\"3\" returned_lines=\"2\" session_id=\"s1\" status=\"completed\" total_lines=\"10\">\n"
       "Showing lines 3-4 of 10. Use shell_read with tail_lines to change the recent window.\n\nl3\nl4\n\n"
       "more below\n</terminal_read>"},
      {"no window note without returned lines", "read_terminal",
       J(R"({"session_id":"s1","output":"x","total_lines":10,"returned_lines":0,"has_more_before":true})"),
       "<terminal_read has_more_before=\"true\" session_id=\"s1\" status=\"running\" total_lines=\"10\">\nx\n"
       "</terminal_read>"},
      {"idle", "shell_read",
       J(R"({"session_id":"s1","output":"","message":"no output for 120s","idle_timeout_exceeded":true,
             "idle_ms":120000})"),
       "<terminal_read idle_ms=\"120000\" idle_timeout_exceeded=\"true\" session_id=\"s1\" status=\"idle\">\n"
       "no output for 120s\n</terminal_read>"},
      {"tty input", "shell_read",
       J(R"({"session_id":"s1","output":"Name?","requires_tty_input":true,"tty_input_kind":"line",
             "idle_timeout_exceeded":true})"),
       "<terminal_read idle_timeout_exceeded=\"true\" requires_tty_input=\"true\" session_id=\"s1\" "
       "status=\"waiting_for_input\" tty_input_kind=\"line\">\nName?\n</terminal_read>"},
      {"given status is used as it is", "shell_read",
       J(R"({"session_id":"s1","output":"x","status":"quiet","is_completed":true,"exit_code":4})"),
       "<terminal_read exit_code=\"4\" session_id=\"s1\" status=\"quiet\">\nx\n</terminal_read>"},
  });
}

// Runs a command on a pseudo-terminal, as the terminal tools see it.
std::string runOnTTY(const std::filesystem::path& dir, const std::string& command) {
  // The script command gives its child a terminal, runs it through -c, returns the child's exit
  // status because of -e, and discards its own record in /dev/null. Without -e a failing command
  // would pass as a success.
  auto r =
      vorlan::testing::RunArgv({"script", "-qec", command, "/dev/null"}, {.dir = dir.string(), .merge_stderr = true});
  // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning void.
  EXPECT_TRUE(r.ok()) << command << "\n" << r.Describe();
  return r.out;
}

// Compares renderings and not raw text: whatever colour adds to a command's output must be gone
// after formatting, and nothing else may go with it.
class ColouredOutputTest : public ::testing::Test {
 protected:
  // The start and read renderers of the coloured run against the plain run.
  void ExpectSameBodies(const std::string& coloured, const std::string& plain) {
    // Guards the comparison against passing for nothing: if the command had ignored the request
    // for colour, both inputs would be alike. A fatal failure here ends only this helper, which is
    // why the tests call it last.
    ASSERT_NE(coloured.find("\x1b["), std::string::npos) << "no colour in: " << coloured;
    // The plain run has to be free of escapes, or it could not serve as the expected text.
    ASSERT_EQ(plain.find('\x1b'), std::string::npos);
    // One name for the start renderer and one for the read renderer, as each builds its body on
    // its own.
    for (const char* tool : {"shell", "shell_read"}) {
      const Json c = Json{{"session_id", "s1"}, {"output", coloured}, {"is_completed", true}, {"exit_code", 0}};
      const Json p = Json{{"session_id", "s1"}, {"output", plain}, {"is_completed", true}, {"exit_code", 0}};
      EXPECT_EQ(FormatToolResult(tool, c), FormatToolResult(tool, p)) << tool;
    }
    // Looks for the raw ESC byte only. A sequence missed by the strip would appear as the text
    // \x1b, which this search does not see but the comparison above does.
    const std::string body = FormatToolResult("shell", Json{{"session_id", "s1"}, {"output", coloured}});
    EXPECT_EQ(body.find('\x1b'), std::string::npos);
  }

  // Must stay declared before dir_, which is initialised from it; members are built in order of
  // declaration.
  vorlan::testing::TempDir tmp_{"formatter-colour"};
  const std::filesystem::path dir_ = tmp_.Path();
};

// The entries differ in kind so that ls has several colours to use: directories, a plain file, an
// executable and a symbolic link.
TEST_F(ColouredOutputTest, LsListing) {
  std::filesystem::create_directory(dir_ / "src");
  std::filesystem::create_directory(dir_ / "docs");
  std::ofstream(dir_ / "README.md") << "x";
  std::ofstream(dir_ / "run.sh") << "#!/bin/sh\n";
  // The owner's execute bit is what makes ls treat the file as a program.
  std::filesystem::permissions(dir_ / "run.sh", std::filesystem::perms::owner_all);
  // The target is relative to the link's own directory, so the link resolves inside the temporary
  // directory.
  std::filesystem::create_symlink("README.md", dir_ / "link");
  ExpectSameBodies(runOnTTY(dir_, "ls --color=always"), runOnTTY(dir_, "ls --color=never"));
}

// A graph with a merge and decorations mixes coloured lines, hashes and names within single lines,
// a harder case than whole coloured words.
TEST_F(ColouredOutputTest, GitGraph) {
  // An emptied environment, a HOME in the temporary directory and no system configuration keep the
  // user's git settings out. Names and dates are given because a commit needs an identity, and
  // fixed ones make the hashes repeatable.
  const std::string git =
      "env -i PATH=/usr/bin:/bin HOME=" + dir_.string() +
      " GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@x GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@x "
      "GIT_AUTHOR_DATE=2020-01-01T00:00:00Z GIT_COMMITTER_DATE=2020-01-01T00:00:00Z git";
  // Both branches get a commit of their own after the first, so the merge cannot be a fast-forward
  // and has to create a merge commit. The commits are empty, so there is nothing to conflict, and
  // the tag gives --decorate one more name to print.
  const std::string setup = git + " init -q -b main && " + git + " commit -q --allow-empty -m one && " + git +
                            " checkout -q -b side && " + git + " commit -q --allow-empty -m two && " + git +
                            " checkout -q main && " + git + " commit -q --allow-empty -m three && " + git +
                            " merge -q --no-edit side && " + git + " tag v1";
  // The repository must exist before either log is taken, so a failed setup ends the test here.
  ASSERT_EQ(std::system(("cd '" + dir_.string() + "' && (" + setup + ") >/dev/null 2>&1").c_str()), 0);
  // On a terminal git would start a pager, which could wait for a key or change the output. The
  // colour mode is appended to this prefix, so the string must end at the equals sign.
  const std::string log = git + " --no-pager -c color.ui=";
  const std::string coloured = runOnTTY(dir_, log + "always log --oneline --graph --decorate");
  const std::string plain = runOnTTY(dir_, log + "never log --oneline --graph --decorate");
  // Shows that the log really holds the merge; two equal error messages would otherwise compare as
  // equal.
  ASSERT_NE(plain.find("Merge branch"), std::string::npos) << plain;
  ExpectSameBodies(coloured, plain);
}

}  // namespace
}  // namespace vorlan::agent::formatter
