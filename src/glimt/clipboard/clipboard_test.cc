// The clipboard provider: backend choice over folders of stand-in programs,
// the command runner's errors and cancellation, and real xclip and xsel on a
// private Xvfb (openbox is not needed for selections).
#include "glimt/clipboard/clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/vfs.h"
#include "glimt/native/libnutcore/shim/test_display.h"
#include "testing/eventually.h"

namespace vorlan::glimt::clipboard {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/glimt-clipboard-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() { (void)base::NewOsFs()->RemoveAll(path_); }
  const std::string& path() const { return path_; }
  // A file in a subfolder (made as needed) with the given mode.
  std::string Write(const std::string& rel, const std::string& text, mode_t mode = 0755) const {
    const std::string file = path_ + "/" + rel;
    (void)base::NewOsFs()->MkdirAll(file.substr(0, file.rfind('/')), 0755);
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
    return file;
  }

 private:
  std::string path_;
};

const char* kStub = "#!/bin/sh\nexit 0\n";

std::string chosen(const std::optional<commandBackend>& b) { return b ? b->copyName : "none"; }

TEST(SelectBackendTest, OrderAndProgramsFoundOnPath) {
  TempDir dir;
  for (const char* p : {"wl-copy", "wl-paste", "xclip", "xsel"}) dir.Write(std::string("all/") + p, kStub);
  dir.Write("wayland/wl-copy", kStub);
  dir.Write("wayland/wl-paste", kStub);
  dir.Write("halves/wl-copy", kStub);  // no wl-paste beside it
  dir.Write("halves/xsel", kStub);
  dir.Write("plainfile/xclip", kStub, 0644);
  dir.Write("rel/xclip", kStub);
  const std::string all = dir.path() + "/all";
  struct Case {
    const char* name;
    Environment env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"x11 order", {{"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", "x11"}, {"PATH", all}}, "xclip"},
      {"session type in capitals", {{"XDG_SESSION_TYPE", "WAYLAND"}, {"PATH", all}}, "wl-copy"},
      {"wayland display", {{"WAYLAND_DISPLAY", "wayland-0"}, {"PATH", all}}, "wl-copy"},
      {"x11 with only the wayland programs",
       {{"PATH", "/nonexistent:" + dir.path() + "/wayland"}},
       "wl-copy"},
      {"a backend with only one of its programs is skipped",
       {{"XDG_SESSION_TYPE", "wayland"}, {"PATH", dir.path() + "/halves"}},
       "xsel"},
      {"a file that is not executable does not count", {{"PATH", dir.path() + "/plainfile"}}, "none"},
      {"relative folders are not searched", {{"PATH", "rel"}}, "none"},
      {"empty path", {{"PATH", ""}}, "none"},
      {"no path", {}, "none"},
  };
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chosen(selectBackend(c.env)), c.want);
  }
  ASSERT_EQ(::chdir("/"), 0);

  const auto x = selectBackend({{"PATH", all}});
  ASSERT_TRUE(x);
  EXPECT_EQ(x->copyArgs, (std::vector<std::string>{"-selection", "clipboard"}));
  EXPECT_EQ(x->pasteArgs, (std::vector<std::string>{"-selection", "clipboard", "-o"}));
  EXPECT_EQ(x->copyPath, all + "/xclip");
  const auto w = selectBackend({{"WAYLAND_DISPLAY", "w"}, {"PATH", all}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->pasteName, "wl-paste");
  EXPECT_TRUE(w->copyArgs.empty());
  EXPECT_EQ(w->pasteArgs, (std::vector<std::string>{"--no-newline"}));
  const auto s = selectBackend({{"PATH", dir.path() + "/halves"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->copyArgs, (std::vector<std::string>{"--clipboard", "--input"}));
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

TEST(SystemProviderTest, OperationsRunTheBackendsProgramsWithTheirInput) {
  std::vector<Call> calls;
  std::string answer = "";
  commandBackend b{"cp-prog", {"-in"}, "paste-prog", {"-out"}, "/bin/cp-prog", "/bin/paste-prog"};
  SystemProvider p(b, [&](const base::Context&, const std::string& path, const std::string& name,
                          const std::vector<std::string>& args, const std::string& input,
                          Output output) -> base::Result<std::string> {
    calls.push_back({path, name, args, input, output});
    return answer;
  });
  auto ctx = base::Context::Background();
  ASSERT_TRUE(p.Copy(ctx, "héllo"));
  EXPECT_EQ(p.Clear(ctx).value_or(false), true);
  EXPECT_EQ(p.HasText(ctx).value_or(true), false);
  answer = "line\n";
  EXPECT_EQ(p.Paste(ctx).value_or(""), "line\n");
  EXPECT_EQ(p.HasText(ctx).value_or(false), true);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].path, "/bin/cp-prog");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-in"}));
  EXPECT_EQ(calls[0].input, "héllo");
  EXPECT_EQ(calls[0].output, Output::Discard);
  EXPECT_EQ(calls[1].input, "");
  EXPECT_EQ(calls[1].name, "cp-prog");
  EXPECT_EQ(calls[2].name, "paste-prog");
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"-out"}));
  EXPECT_EQ(calls[2].output, Output::Capture);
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
  TempDir dir;
  const std::string bad = dir.Write("bad", "#!/bin/sh\nprintf '  bad\\n' >&2\nexit 1\n");
  const std::string silent = dir.Write("silent", "#!/bin/sh\nexit 2\n");
  const std::string echo = dir.Write("echo", "#!/bin/sh\nprintf 'out:'\ncat\necho\necho noise >&2\n");
  auto ctx = base::Context::Background();
  EXPECT_EQ(runCommand(ctx, bad, "xclip", {}, "", Output::Capture).error().Message(),
            "clipboard command \"xclip\" failed: bad: exit status 1");
  EXPECT_EQ(runCommand(ctx, silent, "xsel", {}, "", Output::Capture).error().Message(),
            "clipboard command \"xsel\" failed: exit status 2");
  const auto missing = runCommand(ctx, dir.path() + "/none", "wl-copy", {}, "", Output::Capture);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("clipboard command \"wl-copy\" failed: ", 0), 0u)
      << missing.error().Message();
  // Output exactly as written, trailing newline included; discarded when asked.
  EXPECT_EQ(runCommand(ctx, echo, "e", {}, "in\n", Output::Capture).value_or("?"), "out:in\n\n");
  EXPECT_EQ(runCommand(ctx, echo, "e", {}, "in", Output::Discard).value_or("?"), "");
}

TEST(RunCommandTest, AnEndingContextKillsTheProgram) {
  TempDir dir;
  const std::string hang = dir.Write("hang", "#!/bin/sh\nexec sleep 30\n");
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
  TempDir dir;
  const std::string started = dir.path() + "/started";
  const std::string hang = dir.Write("hang", "#!/bin/sh\ntouch '" + started + "'\nexec sleep 3600\n");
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

// The real programs on a display of their own, each picked through a PATH
// that holds only its symlink.
TEST(SystemProviderDisplayTest, XclipAndXselRoundTripsAndCopyDoesNotWaitForTheHolder) {
  static testdisplay::Server server("640x480x24", false);
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  TempDir dir;
  for (const char* program : {"xclip", "xsel"}) {
    const std::string folder = dir.path() + "/" + program;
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
    SystemProvider p(selectBackend({{"PATH", dir.path() + "/" + program}}), &runCommand);
    ASSERT_TRUE(p.Backend());
    EXPECT_EQ(p.Backend()->copyName, program);
    const auto start = std::chrono::steady_clock::now();
    const std::string text = "héllo " + program + "\n";
    ASSERT_TRUE(p.Copy(ctx, text)) << p.Copy(ctx, text).error().Message();
    // A copy that waited for the holder would wait until another client
    // takes the selection: the cap only bounds that hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(p.Paste(ctx).value_or("?"), text);
    EXPECT_EQ(server.Run({"xclip", "-o", "-selection", "clipboard"}), text);
    EXPECT_TRUE(p.Clear(ctx).value_or(false));
    EXPECT_EQ(p.HasText(ctx).value_or(true), false);
  }
  if (oldDisplay) setenv("DISPLAY", savedDisplay.c_str(), 1); else unsetenv("DISPLAY");
}

}  // namespace
}  // namespace vorlan::glimt::clipboard
