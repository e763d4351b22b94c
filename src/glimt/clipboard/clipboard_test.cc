// The clipboard provider: backend choice over folders of stand-in programs,
// the command runner's errors and cancellation, and real xclip and xsel on a
// private Xvfb (openbox is not needed for selections).
#include "glimt/clipboard/clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/kept.h"
#include "base/process_holders_testing.h"
#include "base/vfs.h"
#include "glimt/native/libnutcore/shim/test_display.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::glimt::clipboard {
namespace {

const char* kStub = "#!/bin/sh\nexit 0\n";

std::string chosen(const std::optional<commandBackend>& b) { return b ? b->copyName : "none"; }

TEST(SelectBackendTest, OrderAndProgramsFoundOnPath) {
  vorlan::testing::TempDir dir{"glimt-clipboard"};
  for (const char* p : {"wl-copy", "wl-paste", "xclip", "xsel"}) dir.Write(std::string("all/") + p, kStub, 0755);
  dir.Write("wayland/wl-copy", kStub, 0755);
  dir.Write("wayland/wl-paste", kStub, 0755);
  dir.Write("halves/wl-copy", kStub, 0755);  // no wl-paste beside it
  dir.Write("halves/xsel", kStub, 0755);
  dir.Write("plainfile/xclip", kStub, 0644);
  dir.Write("rel/xclip", kStub, 0755);
  const std::string all = dir.Str() + "/all";
  struct Case {
    const char* name;
    Environment env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"x11 order", {{"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", "x11"}, {"PATH", all}}, "xclip"},
      {"session type in capitals", {{"XDG_SESSION_TYPE", "WAYLAND"}, {"PATH", all}}, "wl-copy"},
      {"wayland display", {{"WAYLAND_DISPLAY", "wayland-0"}, {"PATH", all}}, "wl-copy"},
      {"x11 with only the wayland programs", {{"PATH", "/nonexistent:" + dir.Str() + "/wayland"}}, "wl-copy"},
      {"a backend with only one of its programs is skipped",
       {{"XDG_SESSION_TYPE", "wayland"}, {"PATH", dir.Str() + "/halves"}},
       "xsel"},
      {"a file that is not executable does not count", {{"PATH", dir.Str() + "/plainfile"}}, "none"},
      {"relative folders are not searched", {{"PATH", "rel"}}, "none"},
      {"empty path", {{"PATH", ""}}, "none"},
      {"no path", {}, "none"},
  };
  ASSERT_EQ(::chdir(dir.Str().c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chosen(selectBackend(c.env)), c.want);
  }
  ASSERT_EQ(::chdir("/"), 0);

  const auto x = selectBackend({{"PATH", all}});
  ASSERT_TRUE(x);
  // The copy programs stay in the foreground, as the provider's children.
  EXPECT_EQ(x->copyArgs, (std::vector<std::string>{"-selection", "clipboard", "-quiet"}));
  EXPECT_EQ(x->pasteArgs, (std::vector<std::string>{"-selection", "clipboard", "-o"}));
  EXPECT_EQ(x->copyPath, all + "/xclip");
  const auto w = selectBackend({{"WAYLAND_DISPLAY", "w"}, {"PATH", all}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->pasteName, "wl-paste");
  EXPECT_EQ(w->copyArgs, (std::vector<std::string>{"--foreground"}));
  EXPECT_EQ(w->pasteArgs, (std::vector<std::string>{"--no-newline"}));
  const auto s = selectBackend({{"PATH", dir.Str() + "/halves"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->copyArgs, (std::vector<std::string>{"--clipboard", "--input", "--nodetach"}));
  EXPECT_EQ(s->pasteArgs, (std::vector<std::string>{"--clipboard", "--output"}));
}

TEST(SelectBackendTest, EnvironmentEntriesSplitAtTheFirstEquals) {
  const auto env = envFromEntries({"A=1", "NOEQUALS", "B=x=y", "A=2", "EMPTY="});
  EXPECT_EQ(env, (Environment{{"A", "2"}, {"B", "x=y"}, {"EMPTY", ""}}));
}

struct Call {
  std::string path, name;
  std::vector<std::string> args;
  std::string input;
  Output output;
};

// A holder that runs until the test says how it ended; the count of live
// ones tells which the provider still keeps.
struct FakeHolders {
  struct Started {
    std::string path, name;
    std::vector<std::string> args;
    std::string text;
  };
  struct Holder final : Holding {
    explicit Holder(FakeHolders* o) : owner(o) { ++owner->alive; }
    ~Holder() override { --owner->alive; }
    std::optional<std::optional<base::Error>> Ended() override { return owner->end; }
    void WaitEnded(const base::Context&, base::Duration) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FakeHolders* owner;
  };
  holderStarter Starter() {
    return [this](const std::string& path, const std::string& name, const std::vector<std::string>& args,
                  const std::string& text) -> base::Result<std::unique_ptr<Holding>> {
      started.push_back({path, name, args, text});
      ++startedCount;
      return std::unique_ptr<Holding>(std::make_unique<Holder>(this));
    };
  }
  std::vector<Started> started;
  std::atomic<size_t> startedCount{0};
  std::atomic<int> alive{0};
  std::optional<std::optional<base::Error>> end;  // for holders started from now on
};

TEST(SystemProviderTest, CopyHoldsTheTextUntilAPasteShowsItAndKeepsOneHolder) {
  std::vector<Call> calls;
  std::atomic<int> pastes{0};
  std::vector<std::string> answers;  // the paste program's answers, in turn; then the last again
  commandBackend b{"cp-prog", {"-in"}, "paste-prog", {"-out"}, "/bin/cp-prog", "/bin/paste-prog"};
  FakeHolders holders;
  SystemProvider p(
      b,
      [&](const base::Context&, const std::string& path, const std::string& name, const std::vector<std::string>& args,
          const std::string& input, Output output) -> base::Result<std::string> {
        calls.push_back({path, name, args, input, output});
        ++pastes;
        const size_t i = std::min(calls.size(), answers.size()) - 1;
        if (answers[i] == "!") return base::Fail("Error: target STRING not available");
        return answers[i];
      },
      holders.Starter());
  auto ctx = base::Context::Background();
  // Not served yet, then the old text, then the new one.
  answers = {"!", "old", "héllo"};
  ASSERT_TRUE(p.Copy(ctx, "héllo"));
  ASSERT_EQ(holders.started.size(), 1u);
  EXPECT_EQ(holders.started[0].path, "/bin/cp-prog");
  EXPECT_EQ(holders.started[0].args, (std::vector<std::string>{"-in"}));
  EXPECT_EQ(holders.started[0].text, "héllo");
  ASSERT_EQ(calls.size(), 3u);
  for (const Call& c : calls) {
    EXPECT_EQ(c.path, "/bin/paste-prog");
    EXPECT_EQ(c.args, (std::vector<std::string>{"-out"}));
    EXPECT_EQ(c.output, Output::Capture);
  }
  EXPECT_EQ(holders.alive, 1);

  // The next copy replaces the holder once its own text shows.
  calls.clear();
  answers = {""};
  EXPECT_EQ(p.Clear(ctx).value_or(false), true);
  EXPECT_EQ(holders.started.back().text, "");
  EXPECT_EQ(holders.alive, 1);
  EXPECT_EQ(p.HasText(ctx).value_or(true), false);
  answers = {"line\n"};
  EXPECT_EQ(p.Paste(ctx).value_or(""), "line\n");
  EXPECT_EQ(p.HasText(ctx).value_or(false), true);

  // A holder that ends before its text shows fails the copy and is not kept;
  // the clipboard stays with the one before.
  struct EndCase {
    std::optional<base::Error> end;
    std::string want;
  };
  const std::vector<EndCase> ends = {
      {base::Error("clipboard command \"cp-prog\" failed: Can't open display: exit status 1"),
       "clipboard command \"cp-prog\" failed: Can't open display: exit status 1"},
      {std::nullopt, "clipboard command \"cp-prog\" failed: it exited before the clipboard showed the text"},
  };
  for (const EndCase& e : ends) {
    holders.end = e.end;
    answers = {"line\n"};
    auto r = p.Copy(ctx, "other");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), e.want);
    EXPECT_EQ(holders.alive, 1);
  }
  // xsel given no text lets the selection go and exits at once; a paste that
  // ran before it let go still showed the old text, the one after shows none.
  holders.end = std::optional<base::Error>();
  calls.clear();
  answers = {"line\n", ""};
  EXPECT_EQ(p.Clear(ctx).value_or(false), true);
  EXPECT_EQ(calls.size(), 2u);
  holders.end.reset();

  // A paste that never shows the text ends the copy at the limit, on the
  // context's clock.
  auto clock = std::make_shared<base::FakeClock>();
  calls.clear();
  answers = {"stale"};
  std::optional<base::Result<void>> r;
  // The limit's timer is set before the first paste.
  const int before = pastes;
  std::thread copy([&, c = base::Context::Background(clock)] { r = p.Copy(c, "new"); });
  ASSERT_TRUE(vorlan::testing::Eventually([&] { return pastes > before; }));
  clock->Advance(kCommandLimit);
  copy.join();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().Message(),
            "clipboard command \"cp-prog\" failed: the clipboard did not show the copied text within 10 s");
  EXPECT_EQ(holders.alive, 1);
}

// An owner that loses the selection to the new holder while a paste's
// request is on its way may never answer it. That paste is given up at a
// bound of its own, on the context's clock, and asked again; the bound
// doubles each time it is reached, so pastes slower than the first bound
// still confirm the copy.
TEST(SystemProviderTest, APasteLeftWithoutAnAnswerIsAskedAgainUnderAGrowingBound) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    // How long each paste takes on the clock before it answers the text
    // (the last again for later ones); nullopt never answers.
    std::vector<std::optional<base::Duration>> takes;
    // In turn: the timers seen armed (a paste's bound, its own wait), then
    // the time moved on.
    std::vector<std::pair<std::vector<base::Duration>, base::Duration>> steps;
    int pastes;
  };
  const std::vector<Case> cases = {
      {"a request its owner never answers",
       {std::nullopt, base::Duration::zero()},
       {{{kConfirmAnswerLimit}, kConfirmAnswerLimit}},
       2},
      {"pastes slower than the first bound",
       {milliseconds(700)},
       {{{kConfirmAnswerLimit, milliseconds(700)}, kConfirmAnswerLimit},
        {{2 * kConfirmAnswerLimit, milliseconds(700)}, milliseconds(700)}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<base::FakeClock>();
    std::atomic<int> pastes{0};
    FakeHolders holders;
    SystemProvider p(
        commandBackend{"cp-prog", {}, "paste-prog", {}, "/bin/cp-prog", "/bin/paste-prog"},
        [&](const base::Context& ctx, const std::string&, const std::string&, const std::vector<std::string>&,
            const std::string&, Output) -> base::Result<std::string> {
          const auto take = c.takes[std::min<size_t>(pastes++, c.takes.size() - 1)];
          if (!take) {
            ctx.Wait();
            return base::Fail(*ctx.Err());
          }
          if (*take > base::Duration::zero()) {
            if (auto slept = base::SleepFor(ctx, *take); !slept) return base::Fail(slept.error());
          }
          return std::string("new");
        },
        holders.Starter());
    std::atomic<bool> done{false};
    std::optional<base::Result<void>> r;
    std::thread copy([&, ctx = base::Context::Background(clock)] {
      r = p.Copy(ctx, "new");
      done = true;
    });
    for (const auto& [armed, advance] : c.steps) {
      for (base::Duration d : armed) EXPECT_TRUE(clock->WaitForTimerIn(d, vorlan::testing::kHangLimit));
      clock->Advance(advance);
    }
    EXPECT_TRUE(vorlan::testing::Eventually([&] { return done.load(); }));
    // Ends a copy still waiting, so that a failure above does not hang here.
    clock->Advance(kCommandLimit);
    copy.join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << r->error().Message();
    EXPECT_EQ(pastes, c.pastes);
  }
}

TEST(SystemProviderTest, NoBackendAndAnEndedContextFailBeforeAnythingRuns) {
  int runs = 0;
  auto exec = [&](const base::Context&, const std::string&, const std::string&,
                  const std::vector<std::string>&, const std::string&,
                  Output) -> base::Result<std::string> {
    ++runs;
    return std::string();
  };
  SystemProvider none(std::nullopt, exec);
  auto ctx = base::Context::Background();
  for (auto err : {none.Copy(ctx, "x").error(), none.Paste(ctx).error(), none.HasText(ctx).error(),
                   none.Clear(ctx).error()}) {
    EXPECT_EQ(err.Message(), "clipboard backend unavailable");
    EXPECT_TRUE(err.Is(kBackendUnavailable));
  }
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  SystemProvider some(commandBackend{"a", {}, "b", {}, "/a", "/b"}, exec);
  for (SystemProvider* q : {&none, &some}) {
    EXPECT_EQ(q->Copy(cancelled, "x").error().Message(), "context canceled");
    EXPECT_EQ(q->Paste(cancelled).error().Message(), "context canceled");
  }
  EXPECT_EQ(runs, 0);
}

TEST(RunCommandTest, ErrorsCarryTheProgramAndItsTrimmedStandardError) {
  vorlan::testing::TempDir dir{"glimt-clipboard"};
  const std::string bad = dir.Write("bad", "#!/bin/sh\nprintf '  bad\\n' >&2\nexit 1\n", 0755);
  const std::string silent = dir.Write("silent", "#!/bin/sh\nexit 2\n", 0755);
  const std::string echo = dir.Write("echo", "#!/bin/sh\nprintf 'out:'\ncat\necho\necho noise >&2\n", 0755);
  auto ctx = base::Context::Background();
  EXPECT_EQ(runCommand(ctx, bad, "xclip", {}, "", Output::Capture).error().Message(),
            "clipboard command \"xclip\" failed: bad: exit status 1");
  EXPECT_EQ(runCommand(ctx, silent, "xsel", {}, "", Output::Capture).error().Message(),
            "clipboard command \"xsel\" failed: exit status 2");
  const auto missing = runCommand(ctx, dir.Str() + "/none", "wl-copy", {}, "", Output::Capture);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("clipboard command \"wl-copy\" failed: ", 0), 0u)
      << missing.error().Message();
  // Output exactly as written, trailing newline included; discarded when asked.
  EXPECT_EQ(runCommand(ctx, echo, "e", {}, "in\n", Output::Capture).value_or("?"), "out:in\n\n");
  EXPECT_EQ(runCommand(ctx, echo, "e", {}, "in", Output::Discard).value_or("?"), "");
}

TEST(RunCommandTest, AnEndingContextKillsTheProgram) {
  vorlan::testing::TempDir dir{"glimt-clipboard"};
  const std::string hang = dir.Write("hang", "#!/bin/sh\nexec sleep 30\n", 0755);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto r = runCommand(ctx, hang, "wl-paste", {}, "", Output::Capture);
  canceller.join();
  // Well short of the program's 30 s: the cap only tells a kill from a wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "clipboard command \"wl-paste\" failed: context canceled");
  EXPECT_TRUE(r.error().Is(base::kCanceled));
}

// A paste whose selection owner never answers (it went away mid-answer)
// is killed at the limit and says so; the limit runs on the context's clock.
TEST(RunCommandTest, AProgramThatNeverAnswersIsKilledAtTheLimit) {
  vorlan::testing::TempDir dir{"glimt-clipboard"};
  const std::string started = dir.Str() + "/started";
  const std::string hang = dir.Write("hang", "#!/bin/sh\ntouch '" + started + "'\nexec sleep 3600\n", 0755);
  auto clock = std::make_shared<base::FakeClock>();
  const auto ctx = base::Context::Background(clock);
  std::optional<base::Result<std::string>> r;
  std::thread paste([&] { r = runCommand(ctx, hang, "xclip", {}, "", Output::Capture); });
  ASSERT_TRUE(vorlan::testing::Eventually([&] { return ::access(started.c_str(), F_OK) == 0; }));
  clock->Advance(kCommandLimit);
  paste.join();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().Message(),
            "clipboard command \"xclip\" failed: no answer within 10 s (the program holding the clipboard may have "
            "gone)");
}

// The copy programs of this test still running: children of this process
// (they carry its keeper token) started from the test's own folders.
std::vector<pid_t> holdersFrom(const std::string& folder) {
  const std::string& entry = base::ProcessRecord().EnvEntry();
  const size_t eq = entry.find('=');
  std::vector<pid_t> out;
  for (pid_t pid : base::testing::ProcessesHolding(entry.substr(0, eq), entry.substr(eq + 1))) {
    if (base::testing::ProcCmdline(pid).rfind(folder, 0) == 0) out.push_back(pid);
  }
  return out;
}

// The real programs on a display of their own, each picked through a PATH
// that holds only its symlink. Another client reads the text right after
// the copy; the holder is the provider's and ends with it.
TEST(SystemProviderDisplayTest, XclipAndXselServeTheCopyAtOnceAndEndWithTheirProvider) {
  static testdisplay::Server server("640x480x24", false);
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  vorlan::testing::TempDir dir{"glimt-clipboard"};
  for (const char* program : {"xclip", "xsel"}) {
    const std::string folder = dir.Str() + "/" + program;
    ASSERT_TRUE(base::NewOsFs()->MkdirAll(folder, 0755));
    ASSERT_EQ(::symlink((std::string("/usr/bin/") + program).c_str(), (folder + "/" + program).c_str()),
              0);
  }
  const char* oldDisplay = std::getenv("DISPLAY");
  const std::string savedDisplay = oldDisplay ? oldDisplay : "";
  setenv("DISPLAY", server.Name().c_str(), 1);
  auto ctx = base::Context::Background();
  for (const std::string program : {"xclip", "xsel"}) {
    SCOPED_TRACE(program);
    {
      SystemProvider p(selectBackend({{"PATH", dir.Str() + "/" + program}}), &runCommand);
      ASSERT_TRUE(p.Backend());
      EXPECT_EQ(p.Backend()->copyName, program);
      const std::string text = "héllo " + program + "\n";
      // Asked once: a second copy for the message could succeed, and an
      // error read from a success is no error at all.
      const auto copied = p.Copy(ctx, text);
      ASSERT_TRUE(copied) << copied.error().Message();
      EXPECT_EQ(server.Run({"xclip", "-o", "-selection", "clipboard"}), text);
      EXPECT_EQ(p.Paste(ctx).value_or("?"), text);
      EXPECT_EQ(holdersFrom(dir.Str()).size(), 1u);
      // A new copy's holder replaces the old one.
      EXPECT_TRUE(p.Clear(ctx).value_or(false));
      EXPECT_EQ(p.HasText(ctx).value_or(true), false);
      // xclip holds the empty text; xsel gives the selection up and exits.
      EXPECT_EQ(holdersFrom(dir.Str()).size(), program == "xclip" ? 1u : 0u);
    }
    EXPECT_EQ(holdersFrom(dir.Str()), std::vector<pid_t>{});
  }
  if (oldDisplay) setenv("DISPLAY", savedDisplay.c_str(), 1); else unsetenv("DISPLAY");
}

}  // namespace
}  // namespace vorlan::glimt::clipboard
