// Starting children on PTYs: failures, descriptor hygiene and signal state.
#include "tools/terminal/pty_process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/child_env.h"
#include "base/look_path.h"
#include "testing/eventually.h"

namespace vorlan::tools::terminal {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Everything the child writes until its side closes.
std::string Drain(PtyMaster& pty) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{pty.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(pty.Fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

SpawnSpec Sh(std::string script) {
  SpawnSpec spec;
  spec.path = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.env = base::ChildEnvironment();
  return spec;
}

TEST(PtyProcessTest, ExecFailureComesBackAsAnError) {
  SpawnSpec spec = Sh("true");
  spec.path = "/no/such/shell";
  auto r = StartOnPty(spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "fork/exec /no/such/shell: no such file or directory");

  spec.path = "/etc";
  r = StartOnPty(spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "fork/exec /etc: permission denied");
}

TEST(PtyProcessTest, ChildGetsOnlyItsTerminalDescriptors) {
  // A descriptor some other package opened without close-on-exec, and another
  // session's PTY.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  auto other = StartOnPty(Sh("sleep 5"));
  ASSERT_TRUE(other.has_value());

  // ls runs as a simple command: a pipeline would have the shell hold a
  // pipe end of its own while ls reads its descriptors.
  auto r = StartOnPty(Sh("ls -1 /proc/$$/fd; echo .; tty; ps -o sid=,pgid=,pid= -p $$"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::string out = Drain(*r->pty);
  EXPECT_EQ(r->process->WaitExit(), 0);
  ::close(leaky[0]);
  ::close(leaky[1]);
  other->process->SignalGroup(SIGKILL);

  std::istringstream lines(out);
  std::string fds, tty, line;
  while (std::getline(lines, line) && line != ".\r") fds += line.substr(0, line.find('\r')) + " ";
  std::getline(lines, tty);
  EXPECT_EQ(fds, "0 1 2 ") << out;
  EXPECT_THAT(tty, ::testing::StartsWith("/dev/pts/"));
  // It runs in a session and process group of its own, which its keeper
  // leads.
  std::string pid = std::to_string(r->process->Pid());
  std::string group = std::to_string(r->process->GroupID());
  EXPECT_NE(pid, group);
  EXPECT_THAT(out, ::testing::MatchesRegex(".*\n *" + group + " +" + group + " +" + pid + "\r\n"));
}

TEST(PtyProcessTest, IgnoredSignalsDoNotReachTheChild) {
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  auto r = StartOnPty(Sh("yes | head -c 4; echo; trap"));
  ::sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_TRUE(r.has_value());
  std::string out = Drain(*r->pty);
  EXPECT_EQ(r->process->WaitExit(), 0);
  EXPECT_THAT(out, Not(HasSubstr("Broken pipe")));
  EXPECT_THAT(out, Not(HasSubstr("PIPE")));
}

TEST(PtyProcessTest, ExitIsSeenWithoutReapingUntilAsked) {
  auto r = StartOnPty(Sh("exit 7"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->process->WaitExit(), 7);
  EXPECT_EQ(r->process->ExitCode(), 7);
  pid_t pid = r->process->GroupID();
  // Still a zombie, so the group id cannot be handed to a new process.
  EXPECT_EQ(::kill(pid, 0), 0);
  r->process->ReapIfExited();
  EXPECT_EQ(::kill(pid, 0), -1);
  r->process->SignalGroup(SIGKILL);  // a no-op once reaped
}

TEST(PtyProcessTest, AnEndedSessionsKeeperIsReapedOneWithAJobLeftIsKept) {
  auto alone = StartOnPty(Sh("exit 0"));
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->process->WaitExit(), 0);
  alone->process->ReapIfAlone();
  EXPECT_EQ(::kill(alone->process->GroupID(), 0), -1) << "left unreaped";

  // A background job that ignores the hang-up outlives the shell: the
  // keeper lives on for it, so a kill of the session still reaches it.
  auto kept = StartOnPty(Sh("trap '' HUP; sleep 100 </dev/null >/dev/null 2>&1 & echo \"job $!\"; exit 0"));
  ASSERT_TRUE(kept.has_value());
  const std::string out = Drain(*kept->pty);
  EXPECT_EQ(kept->process->WaitExit(), 0);
  const size_t at = out.find("job ");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t job = static_cast<pid_t>(std::stol(out.substr(at + 4)));
  kept->process->ReapIfAlone();
  EXPECT_EQ(::kill(kept->process->GroupID(), 0), 0) << "reaped while a job of the session runs";
  kept->process->SignalGroup(SIGKILL);
  kept->process->ReapIfExited();
  EXPECT_EQ(::kill(kept->process->GroupID(), 0), -1);
  // The keeper ended the job before it went itself.
  auto running = [&] {
    std::ifstream in("/proc/" + std::to_string(job) + "/stat");
    std::string pid, comm, state;
    return static_cast<bool>(in >> pid >> comm >> state) && state != "Z";
  };
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return !running(); }));
}

TEST(PtyProcessTest, WritesAfterCloseFail) {
  auto r = StartOnPty(Sh("cat"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pty->Write("hi\n"), 3u);
  r->pty->Close();
  auto w = r->pty->Write("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "write /dev/ptmx: file already closed");
  r->process->SignalGroup(SIGKILL);
  EXPECT_EQ(r->process->WaitExit(), -1);
}

// The panel's shell goes through the one PATH look-up (a name found nowhere
// the panel then starts as it is).
TEST(PtyProcessTest, LookPathFindsNamesOnPath) {
  EXPECT_EQ(base::LookPath("/bin/sh").value_or(""), "/bin/sh");
  EXPECT_THAT(base::LookPath("sh").value_or(""), ::testing::EndsWith("/sh"));
  EXPECT_FALSE(base::LookPath("no-such-program-here"));
}

}  // namespace
}  // namespace vorlan::tools::terminal
