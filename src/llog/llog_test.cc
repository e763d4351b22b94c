/*
 * Checks the log calls, the error capture and the stack symbolizer. Log scenarios play out in a
 * re-executed copy of the binary, started with a scenario name in its environment and with stdout
 * and stderr sent to temporary files. On stdout the scenario prints what the tracker captured or
 * which breadcrumbs were kept, while stderr holds the log lines, so a test matches the two apart.
 * The stack tests stay in the test process or a plain fork of it, because they race its threads,
 * inherit its symbolizer state or load a library midway.
 */
#include "llog/llog.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "llog/stack.h"
#include "telemetry/sentry/sentry.h"

extern char** environ;

namespace vorlan::llog {
namespace {

// The debug switch is read once per process, so each case runs in a fresh
// copy of this test binary: the scenario named by VORLAN_LLOG_CHILD runs
// during static initialisation and exits before any test starts.
__attribute__((noinline)) void ReportFromScenario() { CaptureError(base::Error("disk on fire")); }

// The observer is a local, so it watches for the whole scenario and prints each event as it is
// captured. An unknown name runs nothing and still returns 0, which shows up as empty output.
int RunScenario(std::string_view name) {
  telemetry::sentry::CaptureObserver observer([](const telemetry::sentry::Event& e) {
    std::printf("captured %s\n", e.exception ? e.exception->Message().c_str() : "-");
  });
  if (name == "debug") {
    Debug("shown", 1);
    ReportFromScenario();
  } else if (name == "info") {
    Info("a", 1, 2);
    Infof("{} of {}", 3, "x");
    for (const auto& c : telemetry::sentry::Breadcrumbs()) {
      std::printf("crumb %s|%s|%s\n", c.category.c_str(), c.message.c_str(), c.level.c_str());
    }
  } else if (name == "threads") {
    // Eight threads write 200 lines each, and the 200 x's make every line long, so a line written
    // in pieces has a real chance of being torn by another thread.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) Info("thread", t, "line", i, std::string(200, 'x'));
      });
    }
    for (auto& th : threads) th.join();
  }
  // The caller ends the process with _Exit, which need not flush stdio. With stdout sent to a file
  // the text is still buffered here and would be lost.
  std::fflush(stdout);
  return 0;
}

// The variable exists for its initialiser alone. Objects defined further down in this file, such
// as kStamp, are not constructed yet at this point, so a scenario must not use them.
[[maybe_unused]] const bool kChild = [] {
  if (const char* s = std::getenv("VORLAN_LLOG_CHILD")) std::_Exit(RunScenario(s));
  return false;
}();

// The status is the raw waitpid value: 0 means a normal exit with code 0, and -1 that nothing was
// collected.
struct Output {
  std::string out, err;
  int status = -1;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Without a log_level the child has no LOG_LEVEL at all, which differs from an empty one. Both
// variables are dropped from the inherited environment first, so the tester's own settings neither
// leak in nor appear twice.
Output RunChild(const std::string& scenario, std::optional<std::string> log_level) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("LOG_LEVEL=") || entry.starts_with("VORLAN_LLOG_CHILD=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("VORLAN_LLOG_CHILD=" + scenario);
  if (log_level) env.push_back("LOG_LEVEL=" + *log_level);
  // These pointers lead into the strings of env, so env must not grow once they are taken.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Files rather than pipes let the parent simply wait: the threads scenario writes over 300 KB,
  // which could fill a pipe and block the child. mkstemp writes the final name into the array.
  char out_path[] = "/tmp/llog-out-XXXXXX";
  char err_path[] = "/tmp/llog-err-XXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);
  pid_t pid = fork();
  // All that execve needs was built before the fork, so the child makes only calls that are
  // allowed after forking a threaded process.
  if (pid == 0) {
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    char arg0[] = "llog_child";
    char* argv[] = {arg0, nullptr};
    execve("/proc/self/exe", argv, envp.data());
    // Reached only when execve failed; the 127 makes the status nonzero, so the test stops at its
    // status check.
    _exit(127);
  }
  Output o;
  waitpid(pid, &o.status, 0);
  close(out_fd);
  close(err_fd);
  o.out = Slurp(out_path);
  o.err = Slurp(err_path);
  unlink(out_path);
  unlink(err_path);
  return o;
}

const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// The values sit close to "3" on purpose: the padded ones show that nothing is trimmed, and "4"
// that the level is not a threshold.
TEST(LlogTest, DebugStaysOffUnlessTheLevelIsExactlyThree) {
  for (std::optional<std::string> level : {std::optional<std::string>("3 "), std::optional<std::string>("4"),
                                           std::optional<std::string>(" 3"), std::optional<std::string>()}) {
    Output o = RunChild("debug", level);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "") << (level ? *level : "unset");
    // The error still reaches the tracker.
    EXPECT_EQ(o.out, "captured disk on fire\n");
  }
}

TEST(LlogTest, DebugModeLogsTheErrorWithBoldFramesFromDebugInfo) {
  Output o = RunChild("debug", "3");
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "captured disk on fire\n");
  std::istringstream lines(o.err);
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  EXPECT_TRUE(std::regex_match(first, std::regex(kStamp + "shown 1"))) << first;
  EXPECT_TRUE(std::regex_match(second, std::regex(kStamp + "disk on fire"))) << second;
  // The innermost frame is the function that reported, with its source line.
  EXPECT_TRUE(std::regex_match(
      third, std::regex("\x1b\\[1m.*llog_test\\.cc:\\d+ vorlan::llog::.*ReportFromScenario\\(\\)\x1b\\[0m")))
      << third;
}

// The same call gives "a 1 2" on stderr but "a1 2" in the breadcrumb, while a formatted message
// reads alike in both.
TEST(LlogTest, InfoSpacesValuesInTheLineButNotBesideTextInTheBreadcrumb) {
  Output o = RunChild("info", std::nullopt);
  ASSERT_EQ(o.status, 0);
  EXPECT_TRUE(std::regex_match(o.err, std::regex(kStamp + "a 1 2\n" + kStamp + "3 of x\n"))) << o.err;
  EXPECT_EQ(o.out, "crumb log|a1 2|info\ncrumb log|3 of x|info\n");
}

TEST(LlogTest, LinesFromManyThreadsNeverInterleave) {
  Output o = RunChild("threads", std::nullopt);
  ASSERT_EQ(o.status, 0);
  std::istringstream lines(o.err);
  std::string line;
  int count = 0;
  const std::regex whole(kStamp + "thread \\d line \\d+ x{200}");
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  // A torn line fails the match above; a lost one shows only in this total of 1600.
  EXPECT_EQ(count, 8 * 200);
}

__attribute__((noinline)) std::vector<Frame> FramesFromNamedCaller() {
  std::vector<Frame> frames = CallerFrames(0);
  asm volatile("" ::: "memory");  // not a tail call: this frame stays on the stack
  return frames;
}

// The symbolizer is shared by the whole process and built at its first use,
// which these threads race to.
TEST(CallerFramesTest, ThreadsAtOnceEachGetTheirOwnCallerWithItsLine) {
  // Sized once and never grown, so the reference each thread holds to its own slot stays valid.
  std::vector<std::vector<Frame>> got(8);
  std::vector<std::thread> threads;
  for (auto& frames : got) {
    threads.emplace_back([&frames] {
      for (int i = 0; i < 20; ++i) frames = FramesFromNamedCaller();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& frames : got) {
    auto caller = std::find_if(frames.begin(), frames.end(), [](const Frame& f) {
      return f.function == "vorlan::llog::(anonymous namespace)::FramesFromNamedCaller";
    });
    ASSERT_NE(caller, frames.end());
    EXPECT_TRUE(caller->file.ends_with("llog_test.cc")) << caller->file;
    EXPECT_GT(caller->line, 0);
  }
}

// A forked child leaves the parent's symbolizer alone (its lock may have
// been taken by a thread the child lacks) and still names its frames.
TEST(CallerFramesTest, AForkedChildNamesItsCallerToo) {
  ASSERT_FALSE(FramesFromNamedCaller().empty());  // the parent has looked up these places
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  // The child must not return into gtest, so it reports by one byte and leaves with _exit.
  if (pid == 0) {
    std::vector<Frame> frames = FramesFromNamedCaller();
    bool named = std::any_of(frames.begin(), frames.end(), [](const Frame& f) {
      return f.function == "vorlan::llog::(anonymous namespace)::FramesFromNamedCaller" && f.line > 0;
    });
    char c = named ? 'y' : 'n';
    (void)!write(fds[1], &c, 1);
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early gives read an end of file instead
  // of a wait without end.
  close(fds[1]);
  char c = 0;
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
}

TEST(SymbolizeTest, ALibraryLoadedAfterTheFirstUseIsNamed) {
  // An address in this binary makes the first lookup happen before the library is mapped.
  void* here = __builtin_return_address(0);
  ASSERT_NE(SymbolizeReturnAddresses(std::span<void* const>(&here, 1))[0].module, "");
  // Loaded by nothing else in this program.
  void* lib = dlopen("libgif.so.7", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  void* fn = dlsym(lib, "GifErrorString");
  ASSERT_NE(fn, nullptr);
  // The symbolizer steps one byte back from a return address, so one past the entry lands exactly
  // on the function's first byte.
  void* after_call = static_cast<char*>(fn) + 1;
  CodePlace place = SymbolizeReturnAddresses(std::span<void* const>(&after_call, 1))[0];
  EXPECT_EQ(place.function, "GifErrorString");
  EXPECT_NE(place.module.find("libgif.so.7"), std::string::npos) << place.module;
  dlclose(lib);
}

// In "1b2.5 true" only 2.5 and true are parted, since every other pair has text on one side.
// Sprintln puts a space between all of them.
TEST(SprintTest, SpacesOnlyBetweenNonTextNeighbours) {
  EXPECT_EQ(Sprint("a", 1, 2), "a1 2");
  EXPECT_EQ(Sprint(1, "b", 2.5, true), "1b2.5 true");
  EXPECT_EQ(Sprint(std::string("x"), std::string_view("y")), "xy");
  EXPECT_EQ(Sprintln("a", 1, base::Error("e")), "a 1 e");
}

}  // namespace
}  // namespace vorlan::llog
