// The texts and windows of the shell tools' results.
#include "tools/terminal/results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlan::tools::terminal {
namespace {

using ::testing::StartsWith;

// Pairs on both sides of a rounding step pin the half-up rule: 49 falls to zero while 50 gives 100
// ms, and 949 stays at 900 ms while 950 reaches a full second. The negative and zero rows cover
// the early return.
TEST(ResultsTest, StatusDurationsRoundToTenthsOfSeconds) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {
      {-5, "0s"},        {0, "0s"},        {49, "0s"},          {50, "100ms"},
      {300, "300ms"},    {949, "900ms"},   {950, "1s"},         {12000, "12s"},
      {12340, "12.3s"},  {12350, "12.4s"}, {90500, "1m30.5s"},  {7205000, "2h0m5s"},
      {10000, "10s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTerminalStatusDuration(c.ms), c.want) << c.ms;
}

// The first two calls meet several conditions at once, an idle time past the limit included, so
// they prove which one wins. The next two sit on the quiet limit and one millisecond below it, and
// the last has no idle time at all.
TEST(ResultsTest, ExecutionStatusOrder) {
  terminalWaitStatus waiting{"tty_input", "r", "", "", ""};
  EXPECT_EQ(terminalExecutionStatus(true, waiting, 20000, 10000), "completed");
  EXPECT_EQ(terminalExecutionStatus(false, waiting, 20000, 10000), "waiting_for_input");
  EXPECT_EQ(terminalExecutionStatus(false, {}, 10000, 10000), "quiet");
  EXPECT_EQ(terminalExecutionStatus(false, {}, 9999, 10000), "running");
  EXPECT_EQ(terminalExecutionStatus(false, {}, std::nullopt, 10000), "running");
}

TEST(ResultsTest, QuietMessageAddsWhatIsKnown) {
  EXPECT_EQ(quietTerminalStatusMessage("term_2", 12340, std::nullopt, std::nullopt),
            "Session term_2 is still running but quiet: no new output for 12.3s.");
  // The 250 ms of CPU time comes out as 300ms, which shows that it goes through the same rounding
  // as the idle time.
  EXPECT_EQ(quietTerminalStatusMessage("term_2", 61000, "sleeping (S)", 250),
            "Session term_2 is still running but quiet: no new output for 1m1s. Process state: "
            "sleeping (S). CPU time so far: 300ms.");
}

// Each row gives the buffer and requested tail, then the expected text and numbers. The empty
// buffer keeps its line range at 0 to 0, and two bare newlines count as two blank lines joined by
// a single newline. Rows without a tail expect the default of 50 back in tailLines.
TEST(ResultsTest, OutputWindows) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<int64_t> tail;
    std::string want;
    int64_t total, returned, start, end, tailLines;
  } cases[] = {
      {"empty buffer", "", std::nullopt, "", 0, 0, 0, 0, 50},
      {"three lines, tail 2", "one\ntwo\nthree\n", 2, "two\nthree", 3, 2, 2, 3, 2},
      {"no final newline", "one\ntwo", 5, "one\ntwo", 2, 2, 1, 2, 5},
      {"blank lines count", "\n\n", std::nullopt, "\n", 2, 2, 1, 2, 50},
      {"tail 1", "a\nb\nc", 1, "c", 3, 1, 3, 3, 1},
  };
  for (const auto& c : cases) {
    auto w = selectTerminalOutputWindow(c.output, c.tail);
    // This must be an ASSERT: the checks after it dereference the result, which holds no window on
    // failure.
    ASSERT_TRUE(w.has_value()) << c.name;
    EXPECT_EQ(w->output, c.want) << c.name;
    EXPECT_EQ(w->totalLines, c.total) << c.name;
    EXPECT_EQ(w->returnedLines, c.returned) << c.name;
    EXPECT_EQ(w->lineStart, c.start) << c.name;
    EXPECT_EQ(w->lineEnd, c.end) << c.name;
    EXPECT_EQ(w->tailLines, c.tailLines) << c.name;
  }
  // Zero is the nearest value below the allowed range; the negative one shows that it isn't
  // clamped.
  for (int64_t bad : {0, -3}) {
    auto w = selectTerminalOutputWindow("x\n", bad);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Message(), "tail_lines must be at least 1");
  }
}

TEST(ResultsTest, YieldMessages) {
  // An empty reason selects the timed wording. The indent and newline around "building" vanish
  // from the message but must survive in the output field.
  Json timed = runningYieldToolResult("term_1", "make", "  building\n", 15, "");
  EXPECT_EQ(timed["message"],
            "Last output:\n```text\nbuilding\n```\n\nCommand is still running after 15s. The "
            "session is still active. Decide whether to wait, poll with shell_read, send TTY "
            "input with shell_tty_input, or terminate it with shell_kill.");
  EXPECT_EQ(timed["output"], "  building\n");
  EXPECT_FALSE(timed.contains("interrupted"));
  EXPECT_FALSE(timed.contains("detached"));

  // This output trims to nothing, so the message has to start directly with the nudge sentence,
  // without an empty text block. The 15 seconds must not show up in it.
  Json nudged = runningYieldToolResult("term_4", "make", " \n", 15, "nudge");
  EXPECT_EQ(nudged["message"],
            "A nudge arrived, so the foreground shell wait stopped early. The command is still "
            "running in session term_4. Use shell_read to inspect output, shell_tty_input to "
            "answer prompts, or shell_kill to terminate it.");
  EXPECT_EQ(nudged["interrupted"], true);
  EXPECT_EQ(nudged["interrupt_reason"], "nudge");
  EXPECT_EQ(nudged["detached"], true);
  EXPECT_EQ(nudged["detach_reason"], "nudge");
  EXPECT_EQ(nudged["yielded_running"], true);
  EXPECT_EQ(nudged["is_completed"], false);
  EXPECT_EQ(nudged["command"], "make");

  // The 16192 bytes exceed the limit of 8192, and the cut falls exactly where the b's begin. One
  // byte too many would let an "a" through, and one too few would shorten the run, so either slip
  // breaks the match.
  std::string big(8000, 'a');
  big += std::string(8192, 'b');
  std::string msg = runningYieldToolResult("term_1", "x", big, 15, "")["message"];
  EXPECT_THAT(msg, StartsWith("Last output:\n```text\n[showing last output chunk]\n" +
                              std::string(8192, 'b') + "\n```\n\n"));
}

TEST(ResultsTest, WaitMessagesAndKeys) {
  // The fields are, in order, kind, reason, process state, wait channel and stdin target. The wait
  // channel is left empty on purpose.
  terminalWaitStatus ui{"tty_ui", std::string(kTTYUIReason), "running (R)", "", "/dev/pts/3"};
  Json r = terminalWaitToolResult("term_1", "out", ui);
  Json want = {
      {"session_id", "term_1"},
      {"output", "out"},
      {"is_completed", false},
      {"requires_tty_input", true},
      {"tty_input_kind", "tty_ui"},
      {"tty_input_reason", std::string(kTTYUIReason)},
      {"tty_process_state", "running (R)"},
      {"tty_stdin_target", "/dev/pts/3"},
      {"message",
       "Session term_1 is still running and appears to be in a key-driven TTY UI. Use "
       "shell_tty_input for TTY input bytes, text, control characters, or Enter. If it needs "
       "richer keys such as arrows, Ctrl+C, or full-screen navigation, use the smart shell flow "
       "or, if the legacy tmux tools are enabled, restart it with start_interactive_terminal."}};
  // Comparing whole objects also proves what is absent: a tty_wait_channel key for the empty field
  // would fail here.
  EXPECT_EQ(r, want);
  // A kind other than the key-driven UI gets the shorter text about answering a prompt.
  terminalWaitStatus prompt{"tty_input", "r", "", "", ""};
  EXPECT_EQ(formatTerminalWaitToolMessage("term_9", prompt),
            "Session term_9 is still running and appears to be waiting for TTY input. Use "
            "shell_tty_input to answer the prompt on the same TTY session.");
}

}  // namespace
}  // namespace vorlan::tools::terminal
