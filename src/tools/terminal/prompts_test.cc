// Commands that wait for terminal input, found through /proc and the PTY's
// modes, at the product's real timings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/terminal/test_support.h"

namespace vorlan::tools::terminal {
namespace {

using namespace terminal_testing;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Each test gets a tool of its own, so its first session is term_1, the id that several tests use
// literally.
class PromptTest : public ::testing::Test {
 protected:
  PromptTest() : tool_(root_.Str()) {
    tool_.SetPreferredShell("/bin/bash");
    tool_.SetNudgeCallback(nudges_.Callback());
  }
  // The order matters: tool_ is built from root_'s path and calls into nudges_, so it comes last
  // and is destroyed first, while both still exist.
  TempDir root_;
  NudgeRecorder nudges_;
  Tool tool_;
};

TEST_F(PromptTest, PasswordPromptReturnsEarlyAndIsAnsweredThroughTheTTY) {
  auto t0 = std::chrono::steady_clock::now();
  Json r = Call(tool_, "shell",
               {{"command", "python3 -c 'import getpass; getpass.getpass(); print(\"done\")'"}});
  auto took = std::chrono::steady_clock::now() - t0;
  // The return must not be instant either: a prompt is reported only after the command has sat
  // waiting for a while.
  EXPECT_GE(took, 1900ms);
  // Well short of the 15 s yield: the cap only tells the prompt's early
  // return from it.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(r["is_completed"], false);
  EXPECT_EQ(r["requires_tty_input"], true);
  EXPECT_EQ(r["tty_input_kind"], "tty_input");
  EXPECT_THAT(r["tty_input_reason"].get<std::string>(), EndsWith(" with echo disabled"));
  EXPECT_THAT(r["tty_stdin_target"].get<std::string>(), MatchesRegex("/dev/pts/[0-9]+"));
  EXPECT_EQ(r["status"], "waiting_for_input");
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("appears to be waiting for TTY input"));
  EXPECT_THAT(r["output"].get<std::string>(), HasSubstr("Password: "));
  std::string id = r["session_id"];

  Json in = Call(tool_, "shell_tty_input", {{"session_id", id}, {"input", "pw"}, {"send_enter", true}});
  // Two characters of "pw" plus the Enter.
  EXPECT_EQ(in["bytes_written"], 3);
  Json w = Call(tool_, "wait", {{"ms", 10000}, {"session_id", id}});
  EXPECT_EQ(w["interrupt_reason"], "terminal_completed");
  EXPECT_EQ(w["exit_code"], 0);
  Json read = Call(tool_, "shell_read", {{"session_id", id}, {"tail_lines", nullptr}});
  EXPECT_THAT(read["output"].get<std::string>(), HasSubstr("done"));
  // getpass reads with echo off, so the typed password must not turn up in the session's output.
  EXPECT_THAT(read["output"].get<std::string>(), ::testing::Not(HasSubstr("pw")));
}

// Here the shell itself does the reading, with no child process, and echo stays on, so the blocked
// read is the only sign of a prompt.
TEST_F(PromptTest, ReadBuiltinIsBlockedReadingWithEchoOn) {
  Json r = Call(tool_, "shell", {{"command", "read -r x; echo got:$x"}});
  EXPECT_EQ(r["requires_tty_input"], true);
  std::string reason = r["tty_input_reason"];
  EXPECT_THAT(reason, StartsWith("the process is blocked reading from tty stdin /dev/pts/"));
  EXPECT_THAT(reason, ::testing::Not(HasSubstr("echo")));
  // The kernel function in which a terminal read sleeps; the state alone would not do, as an
  // ordinary sleep also shows "sleeping (S)".
  EXPECT_EQ(r["tty_wait_channel"], "wait_woken");
  EXPECT_EQ(r["tty_process_state"], "sleeping (S)");

  // The terminal-input monitor has queued its one nudge for this quiet period.
  ASSERT_TRUE(nudges_.WaitForCount(1, 3s));
  std::string nudge = nudges_.Nudges()[0];
  EXPECT_THAT(nudge, StartsWith("The terminal command in session term_1 appears to be waiting on TTY input."));
  EXPECT_THAT(nudge, HasSubstr("Command:\nread -r x; echo got:$x\n"));
  EXPECT_THAT(nudge, HasSubstr("Detection details:\nReason: the process is blocked reading"));
  EXPECT_THAT(nudge, HasSubstr("with session_id=\"term_1\""));

  Json read = Call(tool_, "shell_read", {{"session_id", "term_1"}});
  EXPECT_EQ(read["requires_tty_input"], true);
  EXPECT_EQ(read["status"], "waiting_for_input");

  Call(tool_, "shell_tty_input", {{"session_id", "term_1"}, {"input", "abc"}, {"append_newline", true}});
  Json w = Call(tool_, "wait", {{"ms", 5000}, {"session_id", "term_1"}});
  EXPECT_EQ(w["exit_code"], 0);
  // The terminal echoes only "abc", so "got:abc" proves that read received the line and the
  // command went on.
  EXPECT_THAT(Call(tool_, "shell_read", {{"session_id", "term_1"}})["output"].get<std::string>(),
              HasSubstr("got:abc"));
  // Neither the answer nor the command's end may queue a second nudge.
  EXPECT_EQ(nudges_.Nudges().size(), 1u);
}

// less turns echo off as a password prompt does, but it also leaves line mode to read single keys,
// so echo alone cannot tell the two apart.
TEST_F(PromptTest, PagerIsAKeyDrivenUI) {
  Json r = Call(tool_, "shell", {{"command", "less /etc/services"}});
  EXPECT_EQ(r["requires_tty_input"], true);
  EXPECT_EQ(r["tty_input_kind"], "tty_ui");
  EXPECT_EQ(r["tty_input_reason"], std::string(kTTYUIReason));
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("key-driven TTY UI"));
  ASSERT_TRUE(nudges_.WaitForCount(1, 3s));
  EXPECT_THAT(nudges_.Nudges()[0], HasSubstr("If this session needs richer keys"));
  // Sent without Enter: less acts on the single key.
  Call(tool_, "shell_tty_input", {{"session_id", "term_1"}, {"input", "q"}});
  EXPECT_EQ(Call(tool_, "wait", {{"ms", 5000}, {"session_id", "term_1"}})["exit_code"], 0);
}

TEST_F(PromptTest, SleepReadingFromDevNullIsNotWaitingForInput) {
  Json r = Call(tool_, "shell", {{"command", "sleep 30 < /dev/null"}, {"run_in_background", true}});
  // Longer than the password prompt's 1.9 s floor, so a wrong detection would have had time to
  // show and to queue a nudge.
  std::this_thread::sleep_for(2500ms);
  Json read = Call(tool_, "shell_read", {{"session_id", r["session_id"]}});
  // The key is left out altogether when no input is awaited, not set to false.
  EXPECT_FALSE(read.contains("requires_tty_input"));
  EXPECT_EQ(read["status"], "running");
  EXPECT_EQ(read["process_state"], "sleeping (S)");
  EXPECT_TRUE(read.contains("cpu_time_ms"));
  EXPECT_TRUE(nudges_.Nudges().empty());
}

}  // namespace
}  // namespace vorlan::tools::terminal
