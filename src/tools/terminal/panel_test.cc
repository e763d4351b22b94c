/*
 * Drives terminal sessions by id (read, write, resize, kill) against real shells. A test starts a
 * background command through the shell call and, where timing matters, polls ReadFromTerminal
 * until the session reaches the state it needs before acting. Writing to a completed session
 * starts a new shell under the same id, and much of the checking is about what that keeps (id,
 * output, size bound) and what it replaces (process, exit code, completion). The shells run on
 * their own time, so conditions are awaited with a deadline instead of being read once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "tools/strip_ansi.h"
#include "tools/terminal/test_support.h"

namespace vorlan::tools::terminal {
namespace {

using namespace terminal_testing;
using ::testing::HasSubstr;

Options PanelOptions() {
  Options o;
  o.respawnSettle = std::chrono::milliseconds(20);
  return o;
}

std::string StartPanelSession(Tool& tool, const std::string& command) {
  Json r = Call(tool, "shell", {{"command", command}, {"run_in_background", true}});
  // A reply without a session_id gives an empty id instead of throwing, so a failed start shows up
  // only when a test first uses the id.
  return r.value("session_id", "");
}

bool PanelCompleted(Tool& tool, const std::string& id, std::chrono::milliseconds timeout = 10s) {
  return Eventually(
      [&] {
        // A failed read counts as not completed, so an unknown id ends as a timeout and false, not
        // as an error.
        auto r = tool.ReadFromTerminal(id);
        return r && r->completed;
      },
      timeout);
}

bool PanelOutputHas(Tool& tool, const std::string& id, const std::string& text,
                    std::chrono::milliseconds timeout = 10s) {
  return Eventually(
      [&] {
        // Searches all the output the session holds, not just what is new: text that was there
        // before the caller's last action matches at once, and so does the terminal's echo of
        // typed input.
        auto r = tool.ReadFromTerminal(id);
        return r && r->output.find(text) != std::string::npos;
      },
      timeout);
}

// The arguments after argv[0] of a live process.
std::vector<std::string> PanelProcessArgs(pid_t pid) {
  // The kernel ends each argument with a NUL, so the loop pushes the last one too:
  // "/bin/bash\0-i\0" splits into "/bin/bash" and "-i", and dropping the first leaves "-i".
  std::string raw = ReadProcFile(pid, "cmdline");
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  // The list is empty when nothing could be read, for example because the process has gone;
  // erasing begin() of an empty vector would be undefined.
  if (!out.empty()) out.erase(out.begin());
  return out;
}

TEST(PanelTest, AWriteRevivesACompletedSessionAsAnInteractiveShell) {
  struct Case {
    const char* shell;
    std::vector<std::string> args;
  } cases[] = {
      {"/bin/bash", {"-i"}},
      {"/usr/bin/zsh", {"-i"}},
      {"/usr/bin/fish", {"--interactive", "--login"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    TempDir root;
    StreamRecorder rec;  // outlives the tool's pumps
    Tool tool(root.Str(), PanelOptions());
    tool.SetPreferredShell(c.shell);
    tool.SetStreamCallback(rec.Callback());
    std::string id = StartPanelSession(tool, "printf a; exit 2");
    ASSERT_TRUE(PanelCompleted(tool, id));
    auto done = tool.ReadFromTerminal(id);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->output, "a");
    EXPECT_TRUE(done->completed);
    EXPECT_EQ(done->exitCode, 2);
    // Taken before the write, because afterwards the same id names the new shell's process.
    pid_t first = ShellPid(tool, id);

    // Enter arrives from a terminal as \r, so the input ends in \r and not \n.
    ASSERT_TRUE(tool.WriteToTerminal(id, "echo hi\r").has_value());
    auto running = tool.ReadFromTerminal(id);
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->completed);
    // The old exit code 2 is cleared while the new shell runs; 0 here does not mean success, so
    // completed has to be read with it.
    EXPECT_EQ(running->exitCode, 0);
    pid_t second = ShellPid(tool, id);
    EXPECT_NE(second, first);
    EXPECT_EQ(PanelProcessArgs(second), c.args);
    ASSERT_TRUE(PanelOutputHas(tool, id, "hi\r\n"));
    // rfind with position 0 can match only at the very start, which makes this a prefix test: the
    // revived shell appends to the buffer and does not replace it.
    EXPECT_EQ(tool.ReadFromTerminal(id)->output.rfind("a", 0), 0u) << "the old output stays first";
    // The same stream id carries the revived shell; its label came once.
    int labels = 0;
    for (const auto& ev : rec.Events()) {
      EXPECT_EQ(ev.TerminalStreamID, id);
      if (ev.Type == kStreamEventTerminalLabel) ++labels;
    }
    EXPECT_EQ(labels, 1);
    EXPECT_TRUE(Call(tool, "shell_kill", {{"session_id", id}})["killed"]);
  }
}

TEST(PanelTest, EscapesStayInTheBufferAndLeaveTheEvents) {
  TempDir root;
  StreamRecorder rec;
  Tool tool(root.Str(), PanelOptions());
  tool.SetPreferredShell("/bin/bash");
  std::string id = StartPanelSession(tool, "true");
  ASSERT_TRUE(PanelCompleted(tool, id));
  // Attached only after the first command has completed, so that the summary awaited below is the
  // revived shell's, with exit code 4, and not the one for "true".
  tool.SetStreamCallback(rec.Callback());
  ASSERT_TRUE(tool.WriteToTerminal(id, "printf '\\033[31mred\\033[0m\\n'\r").has_value());
  // The typed text spells the escape as a backslash and digits, so the terminal's echo cannot
  // match here; the real escape byte comes from printf running.
  ASSERT_TRUE(PanelOutputHas(tool, id, "\x1b[31mred\x1b[0m"));
  // In the raw output the reset sequence stands between "red" and the line end. The two are
  // adjacent only once the sequence has been stripped, and in the echoed command a backslash
  // follows "red".
  ASSERT_TRUE(Eventually([&] { return rec.Appended().find("red\r\n") != std::string::npos; }, 5s));
  for (const auto& ev : rec.Events()) {
    EXPECT_EQ(ev.TerminalOutput.find('\x1b'), std::string::npos) << ev.TerminalOutput;
  }
  ASSERT_TRUE(tool.WriteToTerminal(id, "exit 4\r").has_value());
  ASSERT_TRUE(rec.WaitFor(kStreamEventTerminalSummary, 5000ms));
  for (const auto& ev : rec.Events()) {
    if (ev.Type == kStreamEventTerminalSummary) EXPECT_EQ(ev.TerminalExitCode, 4);
  }
  auto r = tool.ReadFromTerminal(id);
  EXPECT_TRUE(r->completed);
  EXPECT_EQ(r->exitCode, 4);
}

TEST(PanelTest, ResizeTakesColumnsFirstAndClamps) {
  TempDir root;
  Tool tool(root.Str(), PanelOptions());
  tool.SetPreferredShell("/bin/bash");
  // Each Enter completes one read, and stty then prints the current size as rows and columns, the
  // reverse of ResizeTerminal's argument order.
  std::string id = StartPanelSession(tool, "while read -r x; do stty size; done");
  struct Case {
    int cols, rows;
    // The wanted values show the limits: columns are held to 2..1000 and rows to 1..1000. The 30
    // by 10 case lies inside both and reads back as "10 30", which would expose swapped arguments.
    const char* want;
  } cases[] = {
      {0, 0, "\n1 2\r\n"},
      {5000, 5000, "\n1000 1000\r\n"},
      {30, 10, "\n10 30\r\n"},
      {1, -3, "\n1 2\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string before = tool.ReadFromTerminal(id)->output;
    ASSERT_TRUE(tool.ResizeTerminal(id, c.cols, c.rows).has_value());
    ASSERT_TRUE(tool.WriteToTerminal(id, "\r").has_value());
    ASSERT_TRUE(Eventually(
        [&] {
          std::string now = tool.ReadFromTerminal(id)->output;
          // Looks only from the last old character on, since the first and last cases want the
          // same text and the last must not match the first one's output. The leading newline may
          // be that old character. With no old output, size() - 1 would wrap round to a huge
          // position and find nothing.
          return now.size() > before.size() && now.find(c.want, before.size() == 0 ? 0 : before.size() - 1) !=
                                                   std::string::npos;
        },
        5s));
  }
}

TEST(PanelTest, UnknownAndKilledSessionsAreNotFound) {
  TempDir root;
  Tool tool(root.Str(), PanelOptions());
  tool.SetPreferredShell("/bin/bash");
  std::string id = StartPanelSession(tool, "sleep 30");
  ASSERT_TRUE(tool.ReadFromTerminal(id).has_value());
  Call(tool, "shell_kill", {{"session_id", id}});
  // A killed session must look just like an id that was never given out: all three calls name it
  // as not found.
  for (const std::string& probe : {id, std::string("term_99")}) {
    std::string want = "session not found: " + probe;
    EXPECT_EQ(tool.ReadFromTerminal(probe).error().Message(), want);
    EXPECT_EQ(tool.WriteToTerminal(probe, "x").error().Message(), want);
    EXPECT_EQ(tool.ResizeTerminal(probe, 80, 24).error().Message(), want);
  }
}

TEST(PanelTest, AFailedRespawnLeavesTheSessionCompleted) {
  TempDir root;
  Tool tool(root.Str(), PanelOptions());
  tool.SetPreferredShell("/bin/bash");
  std::string id = StartPanelSession(tool, "printf gone");
  ASSERT_TRUE(PanelCompleted(tool, id));
  // Present (so it is chosen) but not runnable.
  std::string broken = root.Str() + "/noexec-shell";
  // The temporary stream closes at the end of this statement, so the file exists before chmod.
  // Mode 0644 has no execute bit at all, which makes exec fail even for root.
  std::ofstream(broken) << "#!/bin/sh\n";
  ::chmod(broken.c_str(), 0644);
  tool.SetPreferredShell(broken);
  auto r = tool.WriteToTerminal(id, "ls\r");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed to respawn shell: failed to start shell: fork/exec " + broken + ": permission denied");
  auto read = tool.ReadFromTerminal(id);
  EXPECT_TRUE(read->completed);
  EXPECT_EQ(read->output, "gone");
  // The session is still known, so this is not "session not found"; its terminal was closed when
  // the command ended, and the failed respawn put no new one in its place.
  EXPECT_EQ(tool.ResizeTerminal(id, 80, 24).error().Message(), "ioctl /dev/ptmx: file already closed");
}

// A paste bigger than the PTY's input queue: the write blocks until the
// command reads, and the pump must be free to append the echo meanwhile.
// tr's copy comes back upper case, the echo as typed; the two interleave
// mid-line, and under this load the line discipline may drop a little echo,
// so the copy is counted exactly and the echo only found.
TEST(PanelTest, ALargePasteReachesTheCommandWithItsEcho) {
  TempDir root;
  Tool tool(root.Str(), PanelOptions());
  tool.SetPreferredShell("/bin/bash");
  std::string id = StartPanelSession(tool, "tr a-z A-Z");
  std::string paste;
  // 262144 / 100 gives 2621 lines of 100 bytes each, newline included.
  const int lines = 256 * 1024 / 100;
  for (int i = 0; i < lines; ++i) {
    std::string line = "line-" + std::to_string(i);
    // Short lines matter: the terminal is in line mode, where a line beyond 4095 characters loses
    // its tail.
    line.resize(99, '.');
    paste += line + "\n";
  }
  ASSERT_TRUE(tool.WriteToTerminal(id, paste).has_value());
  auto count = [](const std::string& text, char lo, char hi) {
    return std::count_if(text.begin(), text.end(), [&](char c) { return c >= lo && c <= hi; });
  };
  std::string out;
  EXPECT_TRUE(Eventually(
      [&] {
        out = tool.ReadFromTerminal(id)->output;
        // Only "line" has letters, four per line, and the echo is lower case, so the capitals
        // count just tr's copy: 4 * 2621 = 10484 when nothing is lost.
        return count(out, 'A', 'Z') >= 4 * lines;
      },
      20s))
      << count(out, 'A', 'Z') << " of " << 4 * lines;
  // Half of the echoed letters, 5242, is enough.
  EXPECT_GE(count(out, 'a', 'z'), 2 * lines) << "the echo";
}

TEST(PanelTest, ARespawnedShellKeepsTheBufferBound) {
  TempDir root;
  Tool tool(root.Str(), PanelOptions());
  tool.SetPreferredShell("/bin/bash");
  std::string id = StartPanelSession(tool, "true");
  ASSERT_TRUE(PanelCompleted(tool, id));
  ASSERT_TRUE(tool.WriteToTerminal(id, "yes\r").has_value());
  // The marker shows that the limit has been reached, so the sizes sampled below are taken while
  // yes is still pushing output through a full buffer.
  ASSERT_TRUE(PanelOutputHas(tool, id, std::string(kTruncationMarker), 30s));
  for (int i = 0; i < 20; ++i) {
    // The marker comes on top of the limit, so both lengths make up the bound.
    EXPECT_LE(tool.ReadFromTerminal(id)->output.size(), kMaxSessionOutput + kTruncationMarker.size());
    std::this_thread::sleep_for(5ms);
  }
  Call(tool, "shell_kill", {{"session_id", id}});
}

TEST(PanelTest, WaitOnARespawnedSessionWaitsForTheNewShell) {
  TempDir root;
  Tool tool(root.Str(), PanelOptions());
  tool.SetPreferredShell("/bin/bash");
  std::string id = StartPanelSession(tool, "exit 1");
  ASSERT_TRUE(PanelCompleted(tool, id));
  Json before = Call(tool, "wait", {{"ms", 5000}, {"session_id", id}});
  EXPECT_EQ(before["interrupt_reason"], "terminal_completed");
  EXPECT_EQ(before["exit_code"], 1);

  ASSERT_TRUE(tool.WriteToTerminal(id, "sleep 0.3; exit 3\r").has_value());
  Json after = Call(tool, "wait", {{"ms", 20000}, {"session_id", id}});
  EXPECT_EQ(after["interrupt_reason"], "terminal_completed");
  EXPECT_EQ(after["is_completed"], true);
  EXPECT_EQ(after["exit_code"], 3);
  // The shell sleeps 300 ms; the floor of 200 leaves room for time that passes before the wait
  // begins. A wait that took the old shell's end for the new one's would return at once with exit
  // code 1.
  EXPECT_GE(after["waited_ms"].get<int64_t>(), 200);
}

TEST(PanelTest, APanelSessionIgnoresTheModelCallsCancellation) {
  TempDir root;
  Options opts = PanelOptions();
  opts.killGrace = 100ms;
  Tool tool(root.Str(), opts);
  tool.SetPreferredShell("/bin/bash");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  tool.SetContext(ctx);
  std::string modelID = StartPanelSession(tool, "sleep 30");
  // The same command as the model's session, but under a context that cancel() does not touch, so
  // the context is the only difference between the two.
  Json panel = tool.ExecWithContext(base::Context::Background(), "shell",
                                    {{"command", "sleep 30"}, {"run_in_background", true}})
                   .value();
  std::string panelID = panel["session_id"];
  cancel();
  // Completion within the 10 s limit can only come from the cancellation, as sleep would run for
  // 30. Waiting for it first means the cancel has taken effect before the panel's session is
  // checked.
  ASSERT_TRUE(PanelCompleted(tool, modelID));
  EXPECT_FALSE(tool.ReadFromTerminal(panelID)->completed);
  Call(tool, "shell_kill", {{"session_id", panelID}});
}

// For the thread sanitizer: the panel's calls against a session whose shell
// keeps exiting and being revived, beside the model's reads.
TEST(PanelTest, PanelCallsRaceThePumpsARespawnAndReads) {
  TempDir root;
  Options opts = PanelOptions();
  opts.respawnSettle = 1ms;
  Tool tool(root.Str(), opts);
  tool.SetPreferredShell("/bin/bash");
  std::string id = StartPanelSession(tool, "exit 0");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 15 && !stop; ++i) {
      (void)tool.WriteToTerminal(id, "echo x; exit\r");
      std::this_thread::sleep_for(20ms);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      (void)tool.ReadFromTerminal(id);
      (void)tool.Exec("shell_read", {{"session_id", id}});
    }
  });
  threads.emplace_back([&] {
    // Columns run from 40 to 79 and start again. A resize may meet a closed terminal between two
    // shells, so its result is ignored.
    for (int i = 0; !stop; ++i) (void)tool.ResizeTerminal(id, 40 + i % 40, 20);
  });
  // Only the writer ends by itself, after at most 15 rounds; the other two loop until stop is set,
  // so joining one of them first would hang.
  threads[0].join();
  stop = true;
  for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
  EXPECT_TRUE(Call(tool, "shell_kill", {{"session_id", id}})["killed"]);
}

}  // namespace
}  // namespace vorlan::tools::terminal

namespace vorlan::tools::terminal {
namespace {

using namespace terminal_testing;

// A command that never reads: the write fills the PTY and blocks; a kill
// must end it rather than leave the panel's write lock held.
TEST(PanelTest, AWriteBlockedOnAFullTerminalEndsWithTheSession) {
  TempDir root;
  Tool tool(root.Str(), PanelOptions());
  tool.SetPreferredShell("/bin/bash");
  // In line mode the terminal goes on accepting and dropping characters past 4095 of an unfinished
  // line, so a flood without newlines would not block. With -icanon the input queue really fills.
  std::string id = StartPanelSession(tool, "stty -icanon; sleep 30");
  ASSERT_TRUE(Eventually([&] { return !tool.ReadFromTerminal(id)->completed; }, 1s));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    (void)tool.WriteToTerminal(id, std::string(1 << 20, 'x'));
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done) << "the write should be blocked on the full terminal";
  // PtyMaster::Write waits in a poll without a time limit, so the writer returns, and the join
  // below with it, only once the session's end wakes that poll.
  Call(tool, "shell_kill", {{"session_id", id}});
  EXPECT_TRUE(Eventually([&] { return done.load(); }, 5s));
  writer.join();
}

}  // namespace
}  // namespace vorlan::tools::terminal
