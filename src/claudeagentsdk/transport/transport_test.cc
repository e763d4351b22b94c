/*
 * Drives the subprocess transport against a scripted fake agent and checks the lines, errors and
 * process lifetimes that come out. Usually a test writes its steps with withScript, connects a
 * transport with the returned options, and then drains the stream or takes reads one by one. The
 * steps are fixed before the child starts, so a test steers the child afterwards only by writing
 * to it, closing the transport or ending a context. The last test needs an owner it can kill, so
 * it runs this test program again in a role that holds the transport.
 */
#include "claudeagentsdk/transport/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/kept.h"
#include "base/process_holders_testing.h"
#include "testing/temp_dir.h"

namespace vorlan::claudeagentsdk::transport {
namespace {

namespace fs = std::filesystem;

// A scratch folder with a script for fake-claude; the variables that name
// it are set for the test's children only through Options::Env.
class FakeClaudeTransportTest : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the script is complete
  // on disk before a child can start. Each call overwrites the same file, so one test must not
  // need two different scripts at once.
  Options withScript(const std::vector<std::string>& steps) {
    std::ofstream(dir_ + "/script") << [&] {
      std::string s;
      for (const auto& l : steps) s += l + "\n";
      return s;
    }();
    Options o;
    o.CLIPath = VORLAN_FAKE_CLAUDE;
    o.Env["FAKE_CLAUDE_SCRIPT"] = dir_ + "/script";
    o.Env["FAKE_CLAUDE_RECORD"] = dir_ + "/record";
    return o;
  }

  // Every line until the end of the stream, or the first error.
  static std::pair<std::vector<std::string>, std::optional<base::Error>> drain(SubprocessCLITransport& t) {
    // The error has to be looked at before the optional inside the result. An empty optional is
    // the clean end, and lines read before an error are still returned with it.
    std::vector<std::string> lines;
    for (;;) {
      auto got = t.Read(base::Context::Background());
      if (!got) return {lines, got.error()};
      if (!*got) return {lines, std::nullopt};
      lines.push_back(**got);
    }
  }

  // Must stay above dir_, which is initialised from it; members are initialised in the order they
  // are declared.
  vorlan::testing::TempDir tmp_{"fake-claude"};
  const std::string dir_ = tmp_.Str();
};

// Five steps write to standard output but only two lines come back: the banner and the two blank
// lines are dropped, the spaces around the first object are trimmed, and the last object counts
// although the stream ends right after it.
TEST_F(FakeClaudeTransportTest, SkipsNonObjectLinesAndDeliversFinalLineWithoutNewline) {
  SubprocessCLITransport t(withScript({
      R"({"send":"Welcome banner"})", R"({"send":""})", R"({"send":"   "})",
      R"({"send":"  {\"type\":\"a\"}  "})", R"({"stderr":"noise on stderr\n"})",
      R"({"raw":"{\"type\":\"last\"}"})"}));
  ASSERT_TRUE(t.Connect(base::Context::Background()).has_value());
  auto [lines, err] = drain(t);
  // The streamed message is evaluated only when the expectation fails, so err is not dereferenced
  // while it is empty.
  EXPECT_FALSE(err.has_value()) << err->Message();
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"type":"a"})", R"({"type":"last"})"}));
  // Reading past the end must report the end again, not an error and not a wait.
  auto again = t.Read(base::Context::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

// Sizes around the limit of 1048576: exactly the limit is delivered, one byte more is refused, and
// 67108864 (64 MiB) shows that a far longer line is refused the same way. The reads must follow
// the order of the script.
TEST_F(FakeClaudeTransportTest, LineLimitIsExactAndOverlongLinesStayBounded) {
  SubprocessCLITransport t(withScript({R"({"big_line":1048576})", R"({"big_line":1048577})",
                                        R"({"big_line":67108864})", R"({"send":"{\"ok\":1}"})",
                                        R"({"send":"{not json"})"}));
  ASSERT_TRUE(t.Connect(base::Context::Background()).has_value());
  auto first = t.Read(base::Context::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ((*first)->size(), 1048576u);
  // What the overlong lines add to the process's peak, not the peak itself:
  // a sanitizer's shadow memory alone is more than a fixed bound allows.
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  // Both lines give the same outer text; only the wrapped cause tells the real size, so the
  // transport has to count a line to its end even after giving up on storing it.
  for (uint64_t size : {1048577ull, 67108864ull}) {
    auto over = t.Read(base::Context::Background());
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().Message(),
              "Failed to decode JSON: JSON message exceeded maximum buffer size of 1048576 bytes...");
    const Failure* f = AsFailure(over.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Kind, FailureKind::kCLIJSONDecode);
    ASSERT_TRUE(f->OriginalError.has_value());
    EXPECT_EQ(f->OriginalError->Message(), fmt::format("buffer size {} exceeds limit 1048576", size));
  }
  // The 64 MiB line was counted, not kept: keeping it would raise the peak
  // by at least its size.
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  // On Linux ru_maxrss is a high-water mark in KiB, so the bound is 16 MiB, a quarter of the
  // longest line. The first sample comes after the 1 MiB line was delivered, so that line's cost
  // is already in it.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024)
      << "peak resident KiB rose from " << before.ru_maxrss << " to " << after.ru_maxrss;
  auto ok = t.Read(base::Context::Background());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(**ok, R"({"ok":1})");
  // This text opens with a brace, so it is reported as broken JSON, where the banner in the test
  // above was skipped without an error.
  auto bad = t.Read(base::Context::Background());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Failed to decode JSON: {not json...");
  // A decode failure uses up its own line only; the stream still reaches its normal end.
  auto end = t.Read(base::Context::Background());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST_F(FakeClaudeTransportTest, ExitCodesBecomeProcessErrors) {
  struct Case {
    std::vector<std::string> steps;
    int code;
    std::string text;
  };
  // The first case shows the standard-error text trimmed inside the message. Death by signal has
  // no exit code and is reported as -1, with no "Error output" part when nothing was written
  // there. Exit 0 is a clean end even with text on standard error.
  std::vector<Case> cases = {
      {{R"({"stderr":"  boom\n"})", R"({"exit":2})"}, 2,
       "Claude Code process exited with error (exit code: 2)\nError output: boom"},
      {{R"({"kill_self":9})"}, -1, "Claude Code process exited with error (exit code: -1)"},
      {{R"({"stderr":"warned"})", R"({"exit":0})"}, 0, ""},
  };
  for (const auto& c : cases) {
    // A transport connects only once, so each case needs a new one.
    SubprocessCLITransport t(withScript(c.steps));
    ASSERT_TRUE(t.Connect(base::Context::Background()).has_value());
    auto [lines, err] = drain(t);
    if (c.code == 0) {
      EXPECT_FALSE(err.has_value());
      continue;
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), c.text);
    const Failure* f = AsFailure(*err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Kind, FailureKind::kProcess);
    EXPECT_EQ(f->ExitCode, c.code);
  }
}

// The child writes 204800 bytes of noise and then 7 more, 204807 in all; the last 65536 are kept
// and the first 139271 dropped. The noise is also more than a Linux pipe holds by default, so the
// child could not finish unless its standard error were read while it runs.
TEST_F(FakeClaudeTransportTest, OnlyTheTailOfStandardErrorIsKept) {
  const std::string noise(200 * 1024, 'n');
  // The doubled braces are fmt's escape for the literal braces of the JSON step.
  SubprocessCLITransport t(withScript({fmt::format(R"({{"stderr":"{}"}})", noise), R"({"stderr":"the end"})",
                                        R"({"exit":1})"}));
  ASSERT_TRUE(t.Connect(base::Context::Background()).has_value());
  auto [lines, err] = drain(t);
  ASSERT_TRUE(err.has_value());
  const Failure* f = AsFailure(*err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Stderr.size(), kStderrKeep);
  EXPECT_TRUE(f->Stderr.ends_with("nnnthe end"));
}

// A grandchild holding stderr neither holds the wait nor outlives the
// child: its keeper ends it once the child has gone.
TEST_F(FakeClaudeTransportTest, GrandchildHoldingStderrNeitherHoldsTheWaitNorOutlivesTheChild) {
  // The grandchild keeps the write end of the pipe open, so end of file on standard error cannot
  // be what ends the capture. The exact message below shows that "bye" was still collected.
  SubprocessCLITransport t(withScript({R"({"spawn_holder":600000})", R"({"stderr":"bye"})", R"({"exit":1})"}));
  ASSERT_TRUE(t.Connect(base::Context::Background()).has_value());
  auto [lines, err] = drain(t);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "Claude Code process exited with error (exit code: 1)\nError output: bye");
  const auto left = base::testing::AwaitNoHolders("FAKE_CLAUDE_SCRIPT", dir_ + "/script");
  EXPECT_TRUE(left.empty()) << left.size() << " left";
}

TEST_F(FakeClaudeTransportTest, StartFailures) {
  // A path with a slash that does not exist is a connection failure carrying the system's reason,
  // while the bare name further down is looked up and gives the not-found kind.
  Options missing;
  missing.CLIPath = "/nope/claude";
  SubprocessCLITransport a(missing);
  auto e1 = a.Connect(base::Context::Background());
  ASSERT_FALSE(e1.has_value());
  EXPECT_THAT(e1.error().Message(), ::testing::HasSubstr("no such file or directory"));
  EXPECT_THAT(e1.error().Message(), ::testing::StartsWith("failed to start Claude Code: "));
  EXPECT_EQ(AsFailure(e1.error())->Kind, FailureKind::kCLIConnection);

  Options bare;
  bare.CLIPath = "no-such-claude-program";
  SubprocessCLITransport b(bare);
  auto e2 = b.Connect(base::Context::Background());
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(AsFailure(e2.error())->Kind, FailureKind::kCLINotFound);
  EXPECT_EQ(e2.error().Message(), "Claude Code not found: no-such-claude-program");

  // The program itself is valid here, so the working directory is the only thing that can fail.
  Options cwd = withScript({});
  cwd.Cwd = dir_ + "/script";  // a file
  SubprocessCLITransport c(cwd);
  auto e3 = c.Connect(base::Context::Background());
  ASSERT_FALSE(e3.has_value());
  EXPECT_EQ(e3.error().Message(), "working directory does not exist: " + dir_ + "/script");

  // Close uses up the one chance to connect: the later Connect reports success but starts nothing.
  SubprocessCLITransport closed_first(withScript({}));
  closed_first.Close();
  EXPECT_TRUE(closed_first.Connect(base::Context::Background()).has_value());
  EXPECT_EQ(closed_first.Pid(), -1) << "no child after Close";

  // After a failed or skipped start, Read and Write must return an error rather than touch pipes
  // that were not set up.
  for (auto* t : {&a, &b, &closed_first}) {
    EXPECT_EQ(t->Read(base::Context::Background()).error().Message(), "transport is not connected");
    EXPECT_EQ(t->Write(base::Context::Background(), "{}\n").error().Message(), "transport is not connected");
  }
}

TEST_F(FakeClaudeTransportTest, RecordedStartHasArgsCwdAndSortedEnvironmentWithoutCredentials) {
  ::setenv("VORLAN_AUTH_TOKEN", "secret", 1);
  // The variable above is set in this process before Connect, so the child would inherit it if the
  // environment were passed on unfiltered. The loop at the end checks that no variable with that
  // prefix got through.
  Options o = withScript({});
  o.Cwd = dir_;
  o.Model = "m";
  SubprocessCLITransport t(o);
  ASSERT_TRUE(t.Connect(base::Context::Background()).has_value());
  // Draining waits for the child's end, so the record is complete before it is opened below.
  auto [lines, err] = drain(t);
  ::unsetenv("VORLAN_AUTH_TOKEN");
  EXPECT_FALSE(err.has_value());
  std::ifstream in(dir_ + "/record");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = base::ParseJSON(text);
  ASSERT_TRUE(doc.has_value()) << text;
  EXPECT_EQ((*doc)["argv"], base::Json(buildCommandArgs(o).value()));
  // The working directory a process reports has symbolic links resolved, hence the canonical form;
  // PWD, checked below, keeps the path as it was given.
  EXPECT_EQ((*doc)["cwd"], fs::canonical(dir_).string());
  auto env = (*doc)["env"].get<std::vector<std::string>>();
  // The keeper's token comes last (base/kept.h); the rest is ours, sorted.
  ASSERT_FALSE(env.empty());
  EXPECT_TRUE(env.back().starts_with(std::string(base::kKeeperTokenVar) + "=")) << env.back();
  env.pop_back();
  EXPECT_TRUE(std::is_sorted(env.begin(), env.end()));
  EXPECT_THAT(env, ::testing::Contains("CLAUDE_CODE_ENTRYPOINT=sdk-cpp"));
  EXPECT_THAT(env, ::testing::Contains("PWD=" + dir_));
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("VORLAN_AUTH_")) << e;
}

TEST_F(FakeClaudeTransportTest, WriteReachesTheChildAndCloseWakesABlockedRead) {
  // The fake answers only after the expected message has arrived, so reading the answer proves
  // that the write reached the child. The long sleep then keeps the stream open and silent for the
  // blocked read.
  SubprocessCLITransport t(withScript({R"({"expect":{"type":"user"}})", R"({"send":"{\"got\":true}"})",
                                        R"({"sleep_ms":30000})"}));
  ASSERT_TRUE(t.Connect(base::Context::Background()).has_value());
  ASSERT_TRUE(t.Write(base::Context::Background(), "{\"type\":\"user\"}\n").has_value());
  auto got = t.Read(base::Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, R"({"got":true})");
  const pid_t pid = t.Pid();
  std::optional<base::Result<std::optional<std::string>>> blocked;
  std::thread reader([&] { blocked = t.Read(base::Context::Background()); });
  // Gives the reader thread time to be waiting inside Read before Close is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  t.Close();
  reader.join();
  // Well short of the fake's 30 s silence: the cap only tells a wake from a wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The result is looked at only after the join, so the two threads do not race on it. A read
  // woken by Close returns an error, not a clean end of stream.
  ASSERT_TRUE(blocked.has_value());
  EXPECT_FALSE(blocked->has_value());
  // Signal 0 only asks whether the pid exists. A child that had ended but was not waited for would
  // still be found.
  EXPECT_NE(::kill(pid, 0), 0) << "the child was reaped";
  t.Close();
  EXPECT_EQ(t.Write(base::Context::Background(), "x").error().Message(), "transport is not connected");
  EXPECT_TRUE(t.Connect(base::Context::Background()).has_value());
}

// Writing to a pipe with no reader raises SIGPIPE, which by default would end this whole test
// program; the transport has to turn it into an error.
TEST_F(FakeClaudeTransportTest, WritingToAChildThatHasGoneFailsWithoutSignallingUs) {
  SubprocessCLITransport t(withScript({R"({"exit":0})"}));
  ASSERT_TRUE(t.Connect(base::Context::Background()).has_value());
  // Reading to the end makes sure the child has gone before the write is tried.
  auto [lines, err] = drain(t);
  EXPECT_FALSE(err.has_value());
  auto wrote = t.Write(base::Context::Background(), "{\"type\":\"user\"}\n");
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().Message(), "failed to write to Claude Code stdin: write: broken pipe");
  // Once the input is closed, the answer changes from a broken pipe to not connected.
  EXPECT_TRUE(t.CloseInput().has_value());
  EXPECT_EQ(t.Write(base::Context::Background(), "x").error().Message(), "transport is not connected");
}

// Two contexts are at work: the one given to Connect governs the child's life, the one given to
// Read only that call. The timed-out read therefore leaves the child running, and cancelling the
// first context then kills it, seen as exit code -1.
TEST_F(FakeClaudeTransportTest, EndOfConnectContextKillsTheChildAndReadHonoursItsContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  SubprocessCLITransport t(withScript({R"({"sleep_ms":30000})"}));
  ASSERT_TRUE(t.Connect(ctx).has_value());
  auto [rctx, rcancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto timed = t.Read(rctx);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(timed.error().Is(base::kDeadlineExceeded));
  cancel();
  auto [lines, err] = drain(t);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(AsFailure(*err)->ExitCode, -1);
  rcancel();
}

constexpr const char* kOwnerScriptVar = "VORLAN_TRANSPORT_OWNER_SCRIPT";

// The owner of TransportOwnerKilled: connects to a fake that has started a
// grandchild and then stays silent.
TEST(TransportOwnerRole, DISABLED_Run) {
  // The variable is set only by the test that starts this role, so a run that merely enables
  // disabled tests skips here instead of waiting for ever.
  const char* script = std::getenv(kOwnerScriptVar);
  if (script == nullptr) GTEST_SKIP() << "a role of TransportOwnerKilled";
  Options o;
  o.CLIPath = VORLAN_FAKE_CLAUDE;
  o.Env["FAKE_CLAUDE_SCRIPT"] = script;
  static SubprocessCLITransport t(o);
  // Leaves before readiness is reported, so a failed connect is not taken for a running owner.
  if (!t.Connect(base::Context::Background()).has_value()) ::_exit(3);
  base::testing::ReportOwnerReady();
  ::pause();
}

// The engine killed with SIGKILL: the agent program and what it started end
// with it.
TEST_F(FakeClaudeTransportTest, OwnerKilledLeavesNothing) {
  // Written by hand because the role builds its own options in another process and is handed only
  // the script's path.
  const std::string script = dir_ + "/script";
  std::ofstream(script) << R"({"spawn_holder":600000})" "\n" R"({"sleep_ms":600000})" "\n";
  auto owner = base::testing::StartOwner("TransportOwnerRole.DISABLED_Run",
                                         {{kOwnerScriptVar, script}, {"XDG_RUNTIME_DIR", dir_}});
  ASSERT_GT(owner.pid, 0);
  // Killing the owner before both processes are up would prove nothing, so this waits for at least
  // two; the check after it then demands exactly two.
  auto held = base::testing::AwaitHolders("FAKE_CLAUDE_SCRIPT", script,
                                          [](const std::vector<pid_t>& h) { return h.size() >= 2; });
  ASSERT_EQ(held.size(), 2u) << "the fake and its grandchild";
  owner.Kill();
  const auto left = base::testing::AwaitNoHolders("FAKE_CLAUDE_SCRIPT", script);
  EXPECT_TRUE(left.empty()) << left.size() << " left";
}

}  // namespace
}  // namespace vorlan::claudeagentsdk::transport
