// The real program, started as a process on the test's Xvfb display and
// driven with xdotool.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testing/command.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace vorlan::desktop {
namespace {

namespace fs = std::filesystem;

std::string Shell(const std::string& cmd) { return testing::Sh(cmd).Trimmed(); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The program in a home, data folder and working folder of its own, its
// standard error kept in a file.
class ProgramFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "work");
    ASSERT_TRUE(ingestion_.Start());
    ingestion_.Route("POST", "/batch/").Always(testing::Reply::Json(200, {{"status", 1}}));
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  void Start(std::vector<std::string> args, bool with_display = true) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("VORLAN_DESKTOP_DATA_DIR=") || v.starts_with("SHELL=") ||
          v.starts_with("VORLAN_ANALYTICS_ENDPOINT=")) {
        continue;
      }
      if (!with_display && (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY="))) continue;
      env.emplace_back(v);
    }
    env.push_back("HOME=" + (base_ / "home").string());
    env.push_back("VORLAN_DESKTOP_DATA_DIR=" + (base_ / "data").string());
    env.push_back("SHELL=/bin/true");
    env.push_back("VORLAN_DESKTOP_TRACE=1");
    // Analytics go to the fake, never off the machine.
    env.push_back("VORLAN_ANALYTICS_ENDPOINT=" + ingestion_.url());
    args.insert(args.begin(), VORLAN_PROGRAM);
    std::vector<char*> c_args, c_env;
    for (auto& a : args) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, (base_ / "work").c_str());
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, (base_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    ASSERT_EQ(::posix_spawn(&pid_, VORLAN_PROGRAM, &fa, nullptr, c_args.data(), c_env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // The exit status, or -1 when it did not end (the limit only bounds a hang).
  int Wait() {
    int status = 0;
    if (!vorlan::testing::Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Window(bool visible_only = true) {
    return Shell(std::string("xdotool search ") + (visible_only ? "--onlyvisible " : "") +
               "--name '^Vorlan Desktop$' 2>/dev/null | head -1");
  }
  // Waits for what the program or the window manager does; a loaded machine
  // can take long to start the program and its web view.
  bool WaitFor(const std::function<bool()>& done) {
    return vorlan::testing::Eventually(done, vorlan::testing::kHangLimit, std::chrono::milliseconds(50));
  }
  void Keys(const std::string& wid, const std::string& keys) {
    Shell("xdotool windowfocus " + wid + " 2>/dev/null; sleep 0.2; xdotool key " + keys);
  }
  std::string Stderr() { return ReadFile(base_ / "stderr"); }
  // The analytics batches received, and the names of their events in order.
  std::vector<std::string> AnalyticsEvents(size_t* batches = nullptr) {
    std::vector<std::string> names;
    size_t n = 0;
    for (const auto& r : ingestion_.Requests()) {
      auto body = r.JsonBody();
      if (!body || !body->contains("batch")) continue;
      ++n;
      for (const auto& e : (*body)["batch"]) names.push_back(e.value("event", ""));
    }
    if (batches) *batches = n;
    return names;
  }

  testing::TempDir tmp_{"program"};
  const fs::path base_ = tmp_.Path();
  pid_t pid_ = -1;
  testing::HttpServer ingestion_;
};

TEST_F(ProgramFixture, ReloadByKeyAndQuitByKeyEndsCleanly) {
  Start({"--model", "  m1 "});
  std::string wid;
  ASSERT_TRUE(WaitFor([&] { return !(wid = Window()).empty(); }));
  ASSERT_TRUE(WaitFor([&] { return Count(Stderr(), "[fe] front end loaded") == 1; })) << Stderr();
  Keys(wid, "ctrl+r");
  ASSERT_TRUE(WaitFor([&] { return Count(Stderr(), "[fe] front end loaded") == 2; })) << Stderr();
  Keys(wid, "ctrl+q");
  EXPECT_EQ(Wait(), 0) << Stderr();
  // The shut-down hook ran once, its steps in order, after the start-up's.
  std::string err = Stderr();
  EXPECT_EQ(Count(err, "[desktop-trace] MarkQuitting"), 1) << err;
  EXPECT_EQ(Count(err, "[desktop-trace] ensureStateLoaded"), 1) << err;
  std::vector<std::string> order;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[desktop-trace] ", 0) == 0) order.push_back(line.substr(16));
  }
  const std::vector<std::string> shutdown = {
      "MarkQuitting", "stopOnTheGoListener", "stopOrchCronScheduler", "flushMainWindowState",
      "stopMainWindowStateTracking", "stopPeriodicUpdateCheck", "stopAllEnvironmentBuildLogs",
      "StopRealtimeTranscription", "closeSafariAutomationForShutdown", "voiceRealtimeHooks",
      "forgetDetachedWindows", "closeThreadRuntimesForShutdown", "closeTelemetryConsumer"};
  ASSERT_GE(order.size(), shutdown.size());
  EXPECT_EQ(std::vector<std::string>(order.end() - static_cast<long>(shutdown.size()), order.end()), shutdown);
  EXPECT_EQ(order.front(), "AttachAttentionServices");
  // The session's analytics reached the ingestion fake before the end.
  size_t batches = 0;
  EXPECT_EQ(AnalyticsEvents(&batches), (std::vector<std::string>{"desktop_session_start", "desktop_session_end"}));
  EXPECT_GE(batches, 1u);
}

TEST_F(ProgramFixture, ClosingHidesTheWindowAndTheProcessStaysUntilTerminated) {
  Start({});
  std::string wid;
  ASSERT_TRUE(WaitFor([&] { return !(wid = Window()).empty(); }));
  ASSERT_TRUE(WaitFor([&] { return Count(Stderr(), "[fe] front end loaded") == 1; })) << Stderr();
  // The header bar's close button, at the window's top right.
  std::string geo = Shell("xdotool getwindowgeometry --shell " + wid + " | grep WIDTH | cut -d= -f2");
  int width = std::atoi(geo.c_str());
  ASSERT_GT(width, 100);
  Shell("xdotool mousemove --window " + wid + " " + std::to_string(width - 18) + " 18 click 1");
  ASSERT_TRUE(WaitFor([&] { return Window().empty(); })) << "the window is still shown";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the process ended";
  EXPECT_FALSE(Window(false).empty());  // hidden, not destroyed
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(), 0) << Stderr();
  // The folder the program was started in did not become a project.
  auto ws = base::Json::parse(ReadFile(base_ / "data" / "workspaces.json"), nullptr, false);
  ASSERT_TRUE(ws.is_object()) << ReadFile(base_ / "data" / "workspaces.json");
  EXPECT_TRUE(ws["workspaces"].is_null()) << ws.dump();
}

// The window reopens at its saved bounds, and a move followed at once by a
// quit is in settings.json after the process ended.
TEST_F(ProgramFixture, TheWindowReopensWhereItWasAndAMoveJustBeforeQuitIsKept) {
  fs::create_directories(base_ / "data");
  {
    std::ofstream out(base_ / "data" / "settings.json");
    out << R"({"version":1,"settings":{"main_window_state":{"normal_bounds":)"
        << R"({"x":300,"y":120,"width":1100,"height":760}}}})";
  }
  Start({});
  std::string wid;
  ASSERT_TRUE(WaitFor([&] { return !(wid = Window()).empty(); }));
  ASSERT_TRUE(WaitFor([&] { return Count(Stderr(), "[fe] front end loaded") == 1; })) << Stderr();
  auto geometry = [&](const char* key) {
    return std::atoi(Shell("xdotool getwindowgeometry --shell " + wid + " | grep '^" + key + "=' | cut -d= -f2").c_str());
  };
  // X reports the frame with the header bar's shadow; the saved bounds are
  // the window's own, so compare through the offset seen at opening.
  const int dx = 300 - geometry("X");
  const int dy = 120 - geometry("Y");
  EXPECT_GE(dx, 0);
  EXPECT_LE(dx, 40);
  EXPECT_GE(geometry("WIDTH"), 1100);
  EXPECT_LE(geometry("WIDTH"), 1140);
  Shell("xdotool windowmove " + wid + " 410 150");
  ASSERT_TRUE(WaitFor([&] { return geometry("X") == 410; }));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(), 0) << Stderr();
  const std::string saved = ReadFile(base_ / "data" / "settings.json");
  EXPECT_NE(saved.find("\"x\": " + std::to_string(410 + dx)), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"y\": " + std::to_string(150 + dy)), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"width\": 1100"), std::string::npos) << saved;
}

// A display of the test's own with two monitors side by side (1920x1080 at
// the origin, primary, and 1280x1024 to its right), openbox managing it.
// Xvfb offers one RandR monitor whatever its screens, and GTK reads monitors
// only from RandR, so the display is Xorg's dummy driver, whose outputs
// xrandr lays out like real ones.
class TwoMonitorFixture : public ProgramFixture {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
    const fs::path conf = base_ / "xorg.conf";
    std::ofstream(conf) << "Section \"Device\"\n Identifier \"d\"\n Driver \"dummy\"\n VideoRam 256000\nEndSection\n"
                           "Section \"Monitor\"\n Identifier \"m\"\n HorizSync 5.0 - 1000.0\n VertRefresh 5.0 - 200.0\n"
                           "EndSection\n"
                           "Section \"Screen\"\n Identifier \"s\"\n Device \"d\"\n Monitor \"m\"\n DefaultDepth 24\n"
                           " SubSection \"Display\"\n  Depth 24\n  Virtual 3200 1080\n EndSubSection\nEndSection\n"
                           "Section \"ServerFlags\"\n Option \"AutoAddDevices\" \"false\"\n"
                           " Option \"AutoEnableDevices\" \"false\"\nEndSection\n";
    fs::create_directories(base_ / "xorg.conf.d");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> args = {"/usr/bin/Xorg", "-displayfd", fd_text, "-config", conf.string(),
                                     "-configdir", (base_ / "xorg.conf.d").string(), "-logfile",
                                     (base_ / "xorg.log").string(), "-noreset", "-nolisten", "tcp", "-novtswitch",
                                     "-sharevts"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawn(&xserver_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << ReadFile(base_ / "xorg.log");
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    Shell("xrandr --addmode DUMMY1 1280x1024 && xrandr --output DUMMY0 --mode 1920x1080 --pos 0x0 --primary "
          "--output DUMMY1 --mode 1280x1024 --pos 1920x0");
    ASSERT_EQ(Shell("xrandr --listmonitors | head -1"), "Monitors: 2") << Shell("xrandr --listmonitors");
    std::vector<std::string> wm = {"/usr/bin/openbox", "--sm-disable"};
    std::vector<char*> wargv;
    for (auto& a : wm) wargv.push_back(a.data());
    wargv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&wm_, wargv[0], nullptr, nullptr, wargv.data(), environ), 0);
    ASSERT_TRUE(WaitFor([&] { return Shell("wmctrl -m 2>/dev/null").find("Name:") != std::string::npos; }));
  }
  void TearDown() override {
    ProgramFixture::TearDown();
    for (pid_t p : {wm_, xserver_}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
    if (old_display_.empty()) ::unsetenv("DISPLAY");
    else ::setenv("DISPLAY", old_display_.c_str(), 1);
  }
  int Geometry(const std::string& wid, const char* key) {
    return std::atoi(Shell("xdotool getwindowgeometry --shell " + wid + " | grep '^" + key + "=' | cut -d= -f2").c_str());
  }
  std::string Saved() { return ReadFile(base_ / "data" / "settings.json"); }
  void Save(const std::string& state) {
    fs::create_directories(base_ / "data");
    std::ofstream(base_ / "data" / "settings.json") << R"({"version":1,"settings":{"main_window_state":)" << state
                                                     << "}}";
  }
  std::string OpenWindow() {
    std::string wid;
    EXPECT_TRUE(WaitFor([&] { return !(wid = Window()).empty(); }));
    EXPECT_TRUE(WaitFor([&] { return Count(Stderr(), "[fe] front end loaded") == 1; })) << Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return wid;
  }
  void Quit() {
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(Wait(), 0) << Stderr();
  }

  std::string old_display_;
  pid_t xserver_ = -1, wm_ = -1;
};

// Counts the writes of settings.json in the data folder (in place or by
// renaming a finished file over it) from the moment it is made.
class SettingsWrites {
 public:
  explicit SettingsWrites(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  }
  ~SettingsWrites() {
    if (fd_ >= 0) ::close(fd_);
  }
  SettingsWrites(const SettingsWrites&) = delete;
  SettingsWrites& operator=(const SettingsWrites&) = delete;
  int Count() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && std::string_view(e->name) == "settings.json") ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

// Waits until no write of settings.json has come for a whole second (the
// save's debounce is 250 ms), 15 s at most: a new window is placed by the
// window manager first and moved to its restored position once mapped, and
// either may be saved, later than usual on a loaded machine.
void WaitForSettingsQuiet(const fs::path& dir) {
  using std::chrono::steady_clock;
  SettingsWrites writes(dir);
  const auto end = steady_clock::now() + std::chrono::seconds(15);
  int seen = writes.Count();
  auto last = steady_clock::now();
  while (steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int count = writes.Count();
    if (count != seen) {
      seen = count;
      last = steady_clock::now();
    } else if (steady_clock::now() - last >= std::chrono::seconds(1)) {
      return;
    }
  }
}

TEST_F(TwoMonitorFixture, AWindowSavedOnTheSecondMonitorReopensThere) {
  Save(R"({"normal_bounds":{"x":2200,"y":150,"width":1000,"height":760}})");
  Start({});
  const std::string wid = OpenWindow();
  // The frame's shadow offsets what X reports by a few pixels at most.
  EXPECT_GE(Geometry(wid, "X"), 2160) << Shell("xdotool getwindowgeometry " + wid);
  EXPECT_LE(Geometry(wid, "X"), 2200);
  EXPECT_GE(Geometry(wid, "WIDTH"), 1000);
  Quit();
}

TEST_F(TwoMonitorFixture, MovesInQuickSuccessionWriteTheSettingsOnce) {
  Save(R"({"normal_bounds":{"x":200,"y":100,"width":1100,"height":760}})");
  Start({});
  const std::string wid = OpenWindow();
  WaitForSettingsQuiet(base_ / "data");
  const int dx = 200 - Geometry(wid, "X");
  SettingsWrites writes(base_ / "data");
  // One xdotool run, so starting programs does not stretch the 80 ms.
  Shell("xdotool windowmove " + wid + " 300 150 sleep 0.04 windowmove " + wid + " 340 170 sleep 0.04 windowmove " +
        wid + " 380 190");
  ASSERT_TRUE(WaitFor([&] { return Geometry(wid, "X") == 380; }));
  ASSERT_TRUE(WaitFor([&] { return writes.Count() > 0; })) << Saved();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(writes.Count(), 1);
  EXPECT_NE(Saved().find("\"x\": " + std::to_string(380 + dx)), std::string::npos) << Saved();
  Quit();
}

TEST_F(TwoMonitorFixture, FullScreenAndBackWritesNothing) {
  Save(R"({"normal_bounds":{"x":200,"y":100,"width":1100,"height":760}})");
  Start({});
  const std::string wid = OpenWindow();
  // The window manager places a new window before the program moves it back
  // to its saved place; what it restores after full screen is where the
  // window was when full screen began, so that must be the saved place.
  // (The frame's shadow offsets what X reports by a few pixels at most.)
  const auto at_saved_place = [&] {
    const int x = Geometry(wid, "X"), y = Geometry(wid, "Y");
    return x >= 160 && x <= 200 && y >= 60 && y <= 100 && Geometry(wid, "WIDTH") < 1920;
  };
  ASSERT_TRUE(WaitFor(at_saved_place)) << Shell("xdotool getwindowgeometry " + wid);
  // A loaded machine can save the window manager's first placement before
  // the window reaches its place; the check starts once the file holds the
  // place again.
  const auto saved_at_place = [&] {
    const std::string s = Saved();
    const auto number = [&](const std::string& key) {
      const auto at = s.find("\"" + key + "\": ");
      return at == std::string::npos ? -1 : std::atoi(s.c_str() + at + key.size() + 4);
    };
    const int x = number("x"), y = number("y");
    return x >= 160 && x <= 200 && y >= 60 && y <= 100;
  };
  ASSERT_TRUE(WaitFor(saved_at_place)) << Saved();
  WaitForSettingsQuiet(base_ / "data");
  const std::string before = Saved();
  ASSERT_TRUE(saved_at_place()) << before;
  SettingsWrites writes(base_ / "data");
  Shell("wmctrl -i -r " + wid + " -b add,fullscreen");
  ASSERT_TRUE(WaitFor([&] { return Geometry(wid, "WIDTH") == 1920; })) << Shell("xdotool getwindowgeometry " + wid);
  // Longer than the save's debounce, so a save of the full-screen size
  // would have happened by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  Shell("wmctrl -i -r " + wid + " -b remove,fullscreen");
  ASSERT_TRUE(WaitFor(at_saved_place)) << Shell("xdotool getwindowgeometry " + wid);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(writes.Count(), 0) << Saved();
  EXPECT_EQ(Saved(), before);
  Quit();
}

TEST_F(TwoMonitorFixture, MaximisingKeepsTheNormalBoundsAndTheNextStartOpensMaximised) {
  Save(R"({"normal_bounds":{"x":200,"y":100,"width":1100,"height":760}})");
  Start({});
  std::string wid = OpenWindow();
  const std::string before = Saved();
  Shell("wmctrl -i -r " + wid + " -b add,maximized_vert,maximized_horz");
  ASSERT_TRUE(WaitFor([&] { return Saved().find("\"maximised\": true") != std::string::npos; })) << Saved();
  const std::string after = Saved();
  EXPECT_NE(after.find("\"width\": 1100"), std::string::npos) << after;
  EXPECT_NE(after.find("\"height\": 760"), std::string::npos) << after;
  Quit();
  Start({});
  wid = OpenWindow();
  EXPECT_NE(Shell("xprop -id " + wid + " _NET_WM_STATE").find("MAXIMIZED_HORZ"), std::string::npos);
  Quit();
}

TEST_F(ProgramFixture, WithoutADisplayItSaysSoAndFails) {
  Start({}, false);
  EXPECT_EQ(Wait(), 1);
  EXPECT_EQ(Stderr(), "vorlan: no display (DISPLAY and WAYLAND_DISPLAY are unset)\n");
}

}  // namespace
}  // namespace vorlan::desktop
