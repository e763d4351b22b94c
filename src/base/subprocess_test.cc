#include "base/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/gostr.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::base {
namespace {

ProcessSpec shell(const std::string& script) {
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", script};
  return spec;
}

// A write to a pipe whose reader has gone fails with EPIPE; with SIGPIPE
// at its default the signal would have ended this test program.
TEST(WriteToPipeTest, AGoneReaderIsAnErrorNotASignal) {
  ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(WriteToPipe(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "the blocked signal was taken back";
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE)) << "the thread's mask is as it was";
  ::close(fds[1]);
}

TEST(RunProcessTest, CapturesBothStreamsTheExitAndTheEnvironment) {
  ProcessSpec spec = shell("printf out; printf err >&2; pwd; echo \"$EXTRA\"; exit 3");
  spec.dir = "/tmp";
  spec.env_additions = {"EXTRA=given"};
  auto got = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->out, "out/tmp\ngiven\n");
  EXPECT_EQ(got->err, "err");
  EXPECT_EQ(got->exit_code, 3);
  EXPECT_FALSE(got->Succeeded());
  EXPECT_EQ(got->StatusText(), "exit status 3");

  auto killed = RunProcess(Context::Background(), shell("kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_EQ(killed->StatusText(), "signal: killed");

  auto missing = RunProcess(Context::Background(), ProcessSpec{.program = "no-such-program-here"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "fork/exec no-such-program-here: no such file or directory");
}

TEST(RunProcessTest, StreamsToCallbacksAndCapsCapture) {
  std::string streamed;
  ProcessSpec spec = shell("echo a >&2; echo b >&2; head -c 100000 /dev/zero");
  spec.on_stderr = [&](std::string_view chunk) { streamed.append(chunk); };
  spec.max_capture = 1000;
  auto got = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(got);
  EXPECT_EQ(streamed, "a\nb\n");
  EXPECT_EQ(got->err, "");
  EXPECT_EQ(got->out.size(), 1000u);
  EXPECT_TRUE(got->out_truncated);
  EXPECT_TRUE(got->Succeeded());
}

TEST(RunProcessTest, DiscardedOutputAndALingeringGrandchildEndWithTheChild) {
  // The grandchild keeps standard output (the null device) and standard
  // error open; the run still ends when the child exits.
  ProcessSpec spec = shell("echo out; sleep 30 & echo \"pid $!\" >&2");
  spec.discard_stdout = true;
  const auto start = std::chrono::steady_clock::now();
  auto got = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(got->out, "");
  ASSERT_EQ(got->err.rfind("pid ", 0), 0u) << got->err;
  ::kill(std::stoi(got->err.substr(4)), SIGKILL);
  EXPECT_TRUE(got->Succeeded());
}

TEST(RunProcessTest, FeedsStandardInput) {
  ProcessSpec spec{.program = "wc", .args = {"-c"}};
  spec.stdin_data = std::string(1 << 20, 'x');  // more than a socket buffer holds
  auto got = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(got);
  EXPECT_EQ(base::TrimSpace(got->out), "1048576");
  // A child that reads nothing and exits is no error.
  ProcessSpec early{.program = "true"};
  early.stdin_data = std::string(1 << 20, 'y');
  auto quick = RunProcess(Context::Background(), early);
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->Succeeded());
}

TEST(RunProcessTest, CancellationKillsTheWholeGroup) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const vorlan::testing::TempDir dir("group");
  const std::string pidfile = dir / "pid";
  // The cancel comes once the grandchild is there, however slow the start.
  auto pidText = [&] {
    std::ifstream in(pidfile);
    std::string pid;
    in >> pid;
    return pid;
  };
  std::thread canceller([&, cancel = cancel] {
    vorlan::testing::Eventually([&] { return !pidText().empty(); });
    cancel();
  });
  // The grandchild's pid is written, then both sleep; both must go.
  auto got = RunProcess(ctx, shell("sleep 60 & echo $! > " + pidfile + ".tmp && mv " + pidfile + ".tmp " + pidfile +
                                   "; wait"));
  canceller.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->cancelled);
  EXPECT_FALSE(got->Succeeded());
  const std::string pid = pidText();
  ASSERT_FALSE(pid.empty());
  // Gone, or a zombie where nothing reaps orphans (a container's first
  // process may not).
  const std::string stat = "/proc/" + pid + "/stat";
  auto running = [&] {
    std::ifstream in(stat);
    std::string pid, comm, state;
    return in >> pid >> comm >> state && state != "Z";
  };
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return !running(); }));
}

TEST(RunProcessTest, AGrandchildHoldingThePipeDoesNotHoldTheRun) {
  // The child exits at once; its background sleep keeps stdout open.
  auto got = RunProcess(Context::Background(), shell("sleep 60 & echo $!"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Succeeded());
  int grandchild = std::stoi(got->out);
  EXPECT_EQ(::kill(grandchild, SIGKILL), 0);
}

}  // namespace
}  // namespace vorlan::base
