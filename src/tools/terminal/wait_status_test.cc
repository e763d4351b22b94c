// The rules that tell a process waiting for terminal input, and the /proc
// parsing behind them.
#include "tools/terminal/wait_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vorlan::tools::terminal {
namespace {

// The initializers follow the field order canonical, echo, known.
constexpr PTYModes kCooked{true, true, true};
constexpr PTYModes kNoEcho{true, false, true};
constexpr PTYModes kRaw{false, false, true};
// Keeps the defaults, canonical and echo on but known false, as when the PTY cannot be read.
constexpr PTYModes kUnknown{};

// The cases pin the order of the rules as well as their results. Non-canonical mode wins even for
// a running process, and a blocked read wins over the echo rule, which then just adds a suffix to
// the reason.
TEST(WaitStatusTest, Classification) {
  struct Case {
    const char* name;
    const char* state;
    const char* wchan;
    PTYModes modes;
    const char* kind;
    std::string reason;
  } cases[] = {
      {"non-canonical whatever the state", "R", "", kRaw, "tty_ui", std::string(kTTYUIReason)},
      {"blocked read", "S", "wait_woken", kCooked, "tty_input",
       "the process is blocked reading from tty stdin /dev/pts/7"},
      {"blocked read, echo off", "S", "n_tty_read", kNoEcho, "tty_input",
       "the process is blocked reading from tty stdin /dev/pts/7 with echo disabled"},
      {"blocked read, modes unknown", "D", "wait_woken", kUnknown, "tty_input",
       "the process is blocked reading from tty stdin /dev/pts/7"},
      {"idle with echo off", "S", "do_wait", kNoEcho, "tty_input",
       "tty stdin /dev/pts/7 has echo disabled while the process is idle, which usually "
       "indicates a prompt such as password entry"},
      {"running with echo off", "R", "wait_woken", kNoEcho, "", ""},
      {"sleeping elsewhere", "S", "hrtimer_nanosleep", kCooked, "", ""},
      {"unknown modes count as cooked", "S", "0", kUnknown, "", ""},
  };
  for (const auto& c : cases) {
    terminalWaitStatus st = classifyTerminalWait(c.state, c.wchan, "/dev/pts/7", c.modes);
    EXPECT_EQ(st.Kind, c.kind) << c.name;
    EXPECT_EQ(st.Reason, c.reason) << c.name;
    // An active status carries the inputs along. An inactive one must equal a default status, so a
    // partly filled result fails here.
    if (st.Active()) {
      EXPECT_EQ(st.ProcessState, describeLinuxProcState(c.state)) << c.name;
      EXPECT_EQ(st.WaitChannel, c.wchan) << c.name;
      EXPECT_EQ(st.StdinTarget, "/dev/pts/7") << c.name;
    } else {
      EXPECT_EQ(st, terminalWaitStatus{}) << c.name;
    }
  }
}

// Matching trims whitespace and ignores case.
TEST(WaitStatusTest, WaitChannelsThatMeanATerminalRead) {
  for (const char* yes : {"wait_woken", " WAIT_WOKEN\n", "n_tty_read", "tty_read", "pty_read_x"}) {
    EXPECT_TRUE(linuxWaitChannelLooksLikeTTYRead(yes)) << yes;
  }
  // "pipe_read" has "read" but no terminal name, "ttyname" has the terminal name but no "read",
  // and " " is empty once trimmed.
  for (const char* no : {"", "0", " ", "do_wait", "pipe_read", "ttyname", "do_select"}) {
    EXPECT_FALSE(linuxWaitChannelLooksLikeTTYRead(no)) << no;
  }
}

TEST(WaitStatusTest, TerminalTargets) {
  for (const char* yes : {"/dev/pts/0", " /dev/pts/12\n", "/dev/tty", "/dev/tty1"}) {
    EXPECT_TRUE(linuxTargetLooksLikeTTY(yes)) << yes;
  }
  // "/tmp/dev/pts/1" holds the terminal path, but not at its start, and the match is on the
  // prefix.
  for (const char* no : {"/dev/null", "pipe:[1234]", "socket:[9]", "/tmp/dev/pts/1", ""}) {
    EXPECT_FALSE(linuxTargetLooksLikeTTY(no)) << no;
  }
}

// The command name here is "we) ird (name", so parsing that stopped at the first ")" would take
// "ird" for the state.
TEST(WaitStatusTest, StatFieldsFollowTheLastParenthesis) {
  std::string stat =
      "4242 (we) ird (name) S 1 4242 4242 34816 4242 4194560 100 0 0 0 250 130 0 0 20 0 1 0 "
      "12345 0 0\n";
  auto fields = procStatFieldsAfterComm(stat);
  ASSERT_GE(fields.size(), 13u);
  EXPECT_EQ(fields[0], "S");
  EXPECT_EQ(fields[3], "4242");
  // Indexes 11 and 12 hold 250 and 130; 380 ticks of 10 ms make 3800.
  EXPECT_EQ(procCPUTimeMSFromStat(stat), 3800);
  // Four fields follow the name, fewer than the 13 required.
  EXPECT_EQ(procCPUTimeMSFromStat("1 (x) S 1 2 3"), std::nullopt);
  // This line has exactly 13 fields, so it passes the count and fails on the "x" at index 11.
  EXPECT_EQ(procCPUTimeMSFromStat("1 (x) S 1 1 1 0 1 0 0 0 0 0 x 1"), std::nullopt);
  EXPECT_TRUE(procStatFieldsAfterComm("no parenthesis").empty());
}

TEST(WaitStatusTest, StateDescriptions) {
  EXPECT_EQ(describeLinuxProcState("D"), "uninterruptible sleep (D)");
  EXPECT_EQ(describeLinuxProcState("I"), "idle (I)");
  EXPECT_EQ(describeLinuxProcState("R"), "running (R)");
  EXPECT_EQ(describeLinuxProcState("S"), "sleeping (S)");
  EXPECT_EQ(describeLinuxProcState("T"), "stopped (T)");
  EXPECT_EQ(describeLinuxProcState("Z"), "zombie (Z)");
  // Letters without a description come back unchanged, and the match covers the whole text, so
  // "SS" is not read as "S".
  EXPECT_EQ(describeLinuxProcState("X"), "X");
  EXPECT_EQ(describeLinuxProcState("SS"), "SS");
}

TEST(WaitStatusTest, OwnProcessIsReadable) {
  // This test process runs, so its state is R; its stdin is whatever ctest gave it.
  EXPECT_EQ(readLinuxProcState(::getpid()), "R");
  EXPECT_TRUE(readLinuxProcCPUTimeMS(::getpid()).has_value());
  // Pids of zero or below are turned away before any path under /proc is built.
  EXPECT_EQ(readLinuxProcState(0), std::nullopt);
  EXPECT_EQ(readTerminalProcessInfo(-1).state, std::nullopt);
  // The number lies above the highest pid Linux hands out, so the file cannot exist and the read
  // error comes back.
  EXPECT_FALSE(readLinuxProcWchan(999999999).has_value());
  EXPECT_EQ(detectTerminalWaitStatus(0, nullptr), terminalWaitStatus{});
  PTYModes none = readLinuxPTYLineDiscipline(nullptr);
  // The modes look like an ordinary terminal's; known being false is what tells the caller they
  // were not read.
  EXPECT_FALSE(none.known);
  EXPECT_TRUE(none.canonical);
  EXPECT_TRUE(none.echo);
}

}  // namespace
}  // namespace vorlan::tools::terminal
