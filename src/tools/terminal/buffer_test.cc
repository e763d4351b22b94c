// The output buffer's cap, reading windows of it, input, and the status
// block's quiet threshold on an injected clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/terminal/test_support.h"

namespace vorlan::tools::terminal {
namespace {

using namespace terminal_testing;
using ::testing::HasSubstr;

// Pins the trimming rule from both sides of the cap. Text that fills the buffer exactly is left
// alone; one append beyond it drops the oldest part, puts the marker after what is kept, and then
// adds the new text whole.
TEST(BufferTest, OverflowKeepsTheNewestQuarterThenTheMarker) {
  Session s("term_1", "x", {});
  std::string old(kMaxSessionOutput - 10, 'a');
  // TAIL marks the last four old bytes, so the check below can tell that the newest part survived
  // and not just some run of the letter a.
  old.replace(old.size() - 4, 4, "TAIL");
  appendSessionOutput(s, old);
  appendSessionOutput(s, "");  // changes nothing
  EXPECT_EQ(s.output.size(), old.size());
  appendSessionOutput(s, std::string(10, 'b'));  // exactly at the cap: no trim
  EXPECT_EQ(s.output.size(), kMaxSessionOutput);
  appendSessionOutput(s, "new");
  // Written as the cap minus three quarters because integer division rounds: with a cap of 10 this
  // keeps 10 - 7 = 3, while 10 / 4 would give 2.
  size_t kept = kMaxSessionOutput - kMaxSessionOutput * 3 / 4;
  ASSERT_EQ(s.output.size(), kept + kTruncationMarker.size() + 3);
  // The kept part ends with the 4 bytes of TAIL and the 10 of the second append, hence the 14.
  EXPECT_EQ(s.output.substr(kept - 14, 14), "TAIL" + std::string(10, 'b'));
  EXPECT_EQ(s.output.substr(kept), std::string(kTruncationMarker) + "new");
}

// Pushes far more than the cap through a real shell, so trimming happens again and again, and
// compares what the buffer keeps with what the stream callback received.
TEST(BufferTest, FloodOfOutputStaysCapped) {
  TempDir root;
  StreamRecorder stream;
  Options opts;
  opts.foregroundYield = std::chrono::minutes(5);  // slow under sanitizers; the cap is the point
  Tool tool(root.Str(), opts);
  tool.SetPreferredShell("/bin/bash");
  tool.SetStreamCallback(stream.Callback());
  // The 10M bytes are 5,242,880 lines of "y" and a newline. The terminal turns each newline into a
  // carriage return and newline, so a line reaches the buffer as 3 bytes.
  Json r = Call(tool, "shell", {{"command", "yes | head -c 10M"}});
  ASSERT_EQ(r["is_completed"], true);
  EXPECT_EQ(r["exit_code"], 0);
  std::string out = r["output"];
  // The marker may come on top of the cap, so the limit allows for its length.
  EXPECT_LE(out.size(), kMaxSessionOutput + kTruncationMarker.size());
  size_t marker = out.find(kTruncationMarker);
  ASSERT_NE(marker, std::string::npos);
  // Repeated trims must not pile up markers; only the latest may remain.
  EXPECT_EQ(out.find(kTruncationMarker, marker + 1), std::string::npos);
  EXPECT_GT(marker, kMaxSessionOutput / 4 - 4096);
  // The cut can fall at any point of the repeating three bytes, so the text before the marker may
  // end after the newline, after the y or after the carriage return.
  EXPECT_THAT(out.substr(marker - 6, 6), ::testing::AnyOf("y\r\ny\r\n", "\r\ny\r\ny", "\ny\r\ny\r"));
  EXPECT_THAT(out.substr(out.size() - 6), "y\r\ny\r\n");

  // The sum below is complete only once the summary event has been recorded, so wait for it before
  // reading the events.
  ASSERT_TRUE(stream.WaitFor("terminal_summary", 5s));
  size_t appended = 0;
  for (const auto& ev : stream.Events()) {
    if (ev.Type != kStreamEventTerminalAppend) continue;
    EXPECT_LE(ev.TerminalOutput.size(), 20479u);
    appended += ev.TerminalOutput.size();
  }
  // The window gets every byte, the buffer only the newest.
  EXPECT_EQ(appended, size_t{10} * 1024 * 1024 / 2 * 3);
}

// Reads one session that has printed nothing and one that has finished, because some keys are
// present only in one of those states.
TEST(BufferTest, ReadingWindowsOfARealSession) {
  TempDir root;
  Tool tool(root.Str());
  tool.SetPreferredShell("/bin/bash");
  Json bg = Call(tool, "shell", {{"command", "sleep 20"}, {"run_in_background", true}});
  Json empty = Call(tool, "shell_read", {{"session_id", bg["session_id"]}});
  EXPECT_EQ(empty["output"], "");
  EXPECT_EQ(empty["total_lines"], 0);
  EXPECT_EQ(empty["returned_lines"], 0);
  EXPECT_EQ(empty["has_more_before"], false);
  EXPECT_EQ(empty["has_more_after"], false);
  // An empty window has no first or last line, so the keys are left out rather than set to 0.
  EXPECT_FALSE(empty.contains("line_start"));
  EXPECT_FALSE(empty.contains("line_end"));
  EXPECT_EQ(empty["tail_lines"], 50);
  // No exit code is reported while the command is still sleeping.
  EXPECT_FALSE(empty.contains("exit_code"));

  // stty -onlcr keeps the command's own line ends.
  Json done = Call(tool, "shell", {{"command", "stty -onlcr; printf 'one\\ntwo\\nthree\\n'"}});
  std::string id = done["session_id"];
  // The older name read_terminal reaches the same reader. Line numbers count from 1, so the last 2
  // of 3 lines are 2 to 3, and the final newline neither adds a fourth line nor appears in the
  // output.
  Json two = Call(tool, "read_terminal", {{"session_id", id}, {"tail_lines", 2}});
  EXPECT_EQ(two["output"], "two\nthree");
  EXPECT_EQ(two["total_lines"], 3);
  EXPECT_EQ(two["returned_lines"], 2);
  EXPECT_EQ(two["line_start"], 2);
  EXPECT_EQ(two["line_end"], 3);
  EXPECT_EQ(two["has_more_before"], true);
  EXPECT_EQ(two["is_completed"], true);
  EXPECT_EQ(two["exit_code"], 0);
  EXPECT_EQ(two["status"], "completed");
  EXPECT_FALSE(two.contains("process_state"));

  // An explicit null gives the default of 50, just as leaving the key out does; 0 is an error and
  // not another way to ask for the default.
  Json all = Call(tool, "shell_read", {{"session_id", id}, {"tail_lines", nullptr}});
  EXPECT_EQ(all["output"], "one\ntwo\nthree");
  EXPECT_EQ(all["tail_lines"], 50);

  auto zero = TryCall(tool, "shell_read", {{"session_id", id}, {"tail_lines", 0}});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Message(), "tail_lines must be at least 1");
  auto missing = TryCall(tool, "shell_read", {{"session_id", "term_77"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "session not found: term_77");
}

// Checks how input, Enter and the older tool and argument names combine, using a cat that runs
// until it is sent an end of input.
TEST(BufferTest, TerminalInputRules) {
  TempDir root;
  Tool tool(root.Str());
  tool.SetPreferredShell("/bin/bash");
  Json bg = Call(tool, "shell", {{"command", "cat"}, {"run_in_background", true}});
  std::string id = bg["session_id"];

  Json enter = Call(tool, "shell_tty_input", {{"session_id", id}, {"send_enter", true}});
  EXPECT_EQ(enter, (Json{{"session_id", id}, {"bytes_written", 1}, {"append_newline", true},
                         {"send_enter", true}, {"is_completed", false}, {"input_was_empty", true}}));
  // The append_newline flag alone turns send_enter on, and the count includes the newline: 2 bytes
  // of text and 1 for Enter make 3.
  Json legacy = Call(tool, "send_terminal_input", {{"session_id", id}, {"input", "ab"}, {"append_newline", true}});
  EXPECT_EQ(legacy["bytes_written"], 3);
  EXPECT_EQ(legacy["send_enter"], true);
  EXPECT_EQ(legacy["input_was_empty"], false);
  // The control character goes out alone, as a single byte, because no Enter was asked for.
  Json raw = Call(tool, "shell_input", {{"session_id", id}, {"input", "\x04"}});
  EXPECT_EQ(raw["bytes_written"], 1);
  EXPECT_EQ(raw["send_enter"], false);

  auto nothing = TryCall(tool, "shell_tty_input", {{"session_id", id}, {"input", ""}});
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().Message(), "nothing to send: provide input or set send_enter=true");

  // Ctrl-D on an empty line ends cat; the session then refuses input.
  auto s = tool.lookupSession(id);
  // The process ends some time after the byte is written. Without this wait the late write below
  // could still find the session open.
  ASSERT_TRUE(s->completedCh.WaitFor(5s));
  EXPECT_THAT(Call(tool, "shell_read", {{"session_id", id}})["output"].get<std::string>(),
              HasSubstr("ab\r\n"));
  auto late = TryCall(tool, "shell_tty_input", {{"session_id", id}, {"input", "x"}});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "session already completed: " + id);
  auto unknown = TryCall(tool, "shell_tty_input", {{"session_id", "term_99"}, {"input", "x"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "session not found: term_99");
}

// Calls the status method directly on a hand-made session, so the ten-second limit is tested to
// the millisecond without real waiting. The start time is 20000 days after the epoch plus 120 ms,
// which prints as 2024-10-04 with .12, its trailing zero dropped.
TEST(BufferTest, QuietFromTenSecondsOfIdleOnAnInjectedClock) {
  auto clock = std::make_shared<base::FakeClock>(base::TimePoint{} + std::chrono::hours(24 * 20000) +
                                                 std::chrono::milliseconds(120));
  Options opts;
  opts.clock = clock;
  Tool tool("/", opts);
  // The session never prints anything, so its idle time counts from the start, and last_output_at
  // later equals started_at.
  Session s("term_5", "sleep 99", clock->Now());
  clock->Advance(9999ms);
  Json r = {{"session_id", "term_5"}};
  tool.appendTerminalSessionStatus(r, s, {});
  EXPECT_EQ(r["status"], "running");
  EXPECT_EQ(r["idle_ms"], 9999);
  EXPECT_EQ(r["runtime_ms"], 9999);
  EXPECT_EQ(r["is_running"], true);
  EXPECT_FALSE(r.contains("is_quiet"));
  EXPECT_FALSE(r.contains("message"));
  EXPECT_FALSE(r.contains("process_state"));
  EXPECT_EQ(r["started_at"], "2024-10-04T00:00:00.12Z");

  // One more millisecond makes exactly 10000, which already counts as quiet.
  clock->Advance(1ms);
  // A message of only spaces counts as absent and is replaced by the quiet notice.
  r = {{"session_id", "term_5"}, {"message", "  "}};
  tool.appendTerminalSessionStatus(r, s, {});
  EXPECT_EQ(r["status"], "quiet");
  EXPECT_EQ(r["is_quiet"], true);
  EXPECT_EQ(r["idle_ms"], 10000);
  EXPECT_EQ(r["message"], "Session term_5 is still running but quiet: no new output for 10s.");
  EXPECT_EQ(r["last_output_at"], "2024-10-04T00:00:00.12Z");

  // A message already there stays; a wait status outranks quiet.
  r = {{"session_id", "term_5"}, {"message", "keep"}};
  tool.appendTerminalSessionStatus(r, s, {});
  EXPECT_EQ(r["message"], "keep");
  r = Json::object();
  // The session has still been idle for 10 seconds, so only the filled wait status can change the
  // result from quiet.
  tool.appendTerminalSessionStatus(r, s, {"tty_input", "r", "", "", ""});
  EXPECT_EQ(r["status"], "waiting_for_input");
}

}  // namespace
}  // namespace vorlan::tools::terminal
