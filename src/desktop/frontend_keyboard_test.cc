// The embedded front end in the real program's WebKitGTK window on a display
// without GL: that it paints, driven by keyboard only (xdotool), and that it
// comes back after its web process crashed. The model is the scripted
// gateway, the workspace a real git repository the program starts in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/real_program_test_support.h"
#include "desktop/shell/display_test_support.h"
#include "scripted/gateway.h"
#include "scripted/script.h"
#include "testing/command.h"
#include "testing/http_server.h"

namespace vorlan::desktop {
namespace {

namespace fs = std::filesystem;

std::string Sh(const std::string& cmd) { return testing::Sh(cmd).Trimmed(); }

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The number of colours in a region of a screenshot (ImageMagick).
int Colours(const fs::path& shot, const std::string& crop = "") {
  std::string cmd = "convert '" + shot.string() + "'" + (crop.empty() ? "" : " -crop " + crop + " +repage") +
                    " -format %k info: 2>/dev/null";
  return std::atoi(Sh(cmd).c_str());
}

constexpr const char* kScript = R"({
  "settings": {"idle_stream_limit_ms": 20000, "retry_initial_delay_ms": 0},
  "turns": [
    {"output": [
      {"type": "reasoning", "summary": "Read it first."},
      {"type": "function_call", "call_id": "k_read", "name": "read_file", "arguments": {"query": "notes.txt"}}]},
    {"output": [
      {"type": "function_call", "call_id": "k_edit", "name": "edit",
       "arguments": {"filePath": "notes.txt", "oldString": "alpha", "newString": "beta"}}]},
    {"output": [{"type": "message", "text": "notes.txt now says beta."}]}
  ]})";

// The program in a git workspace of its own with the scripted gateway as
// its model, on the test's display under openbox, started once for the
// suite. Nothing in its environment touches WebKit's compositing: the
// program decides that itself.
class RealWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_ = new Suite(); }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  struct Suite : realprogram::RealProgram {
    Suite() : RealProgram("vorlan_fe_keys", kScript) {}
  };

  void SetUp() override {
    if (Sh("command -v xdotool import convert >/dev/null && echo yes") != "yes") {
      GTEST_SKIP() << "xdotool or imagemagick missing";
    }
    ASSERT_EQ(suite_->problem, "");
    ASSERT_TRUE(Until([&] { return !(wid_ = Sh("xdotool search --onlyvisible --name '^Vorlan Desktop$' 2>/dev/null | "
                                                 "head -1")).empty(); },
                      std::chrono::seconds(90)));
    ASSERT_TRUE(Until([&] { return Count(Err(), "[fe] front end ready") >= 1; }, std::chrono::seconds(90))) << Err();
    Sh("xdotool windowfocus " + wid_ + " 2>/dev/null; sleep 0.5");
    auto geo = [&](const char* key) {
      return std::atoi(Sh("xdotool getwindowgeometry --shell " + wid_ + " | grep '^" + key + "=' | cut -d= -f2").c_str());
    };
    x_ = geo("X"), y_ = geo("Y"), w_ = geo("WIDTH"), h_ = geo("HEIGHT");
    ASSERT_GT(w_, 400);
    ASSERT_GT(h_, 300);
    fs::create_directories(VORLAN_TEST_ARTIFACTS);
  }

  static std::string Err() { return suite_->Err(); }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The prompt box: the lower part of the window, right of the sidebar.
  std::string PromptRegion() const {
    return std::to_string(w_ - 320) + "x" + std::to_string(h_ / 8) + "+" + std::to_string(x_ + 300) + "+" +
           std::to_string(y_ + h_ - h_ / 8 - h_ / 12);
  }
  std::string WindowRegion() const {
    return std::to_string(w_) + "x" + std::to_string(h_) + "+" + std::to_string(x_) + "+" + std::to_string(y_);
  }
  // The whole screen, kept under the build folder for a reviewer.
  static fs::path Shot(const std::string& name) {
    const fs::path shot = fs::path(VORLAN_TEST_ARTIFACTS) / name;
    EXPECT_EQ(std::system(("import -window root '" + shot.string() + "'").c_str()), 0);
    return shot;
  }
  // Shots until the window shows more than `colours` colours (the page has
  // painted its next frame); the number of the last one.
  int ShotUntilPainted(const std::string& name, int colours) {
    int got = 0;
    Until([&] { return (got = Colours(Shot(name), WindowRegion())) > colours; }, std::chrono::seconds(60));
    return got;
  }

  static Suite* suite_;
  std::string wid_;
  int x_ = 0, y_ = 0, w_ = 0, h_ = 0;
};
RealWindow::Suite* RealWindow::suite_ = nullptr;

// "More than a few" colours: text, borders, buttons and the page's
// backgrounds. A page WebKit's compositing failed to paint is one flat
// colour, or two with the window frame.
constexpr int kPaintedColours = 16;

TEST_F(RealWindow, TheFirstScreenPaintsOnADisplayWithoutGL) {
  EXPECT_NE(Err().find("[desktop-shell] hardware acceleration off: "), std::string::npos) << Err();
  EXPECT_GT(ShotUntilPainted("frontend-first-screen.png", kPaintedColours), kPaintedColours) << WindowRegion();
  EXPECT_GT(Colours(fs::path(VORLAN_TEST_ARTIFACTS) / "frontend-first-screen.png", PromptRegion()), 1)
      << PromptRegion();
}

TEST_F(RealWindow, TypeEnterAndEnterOnTheFocusedApproveEditTheFile) {
  auto& gateway = *suite_->gateway;
  const fs::path work = suite_->work;
  // The prompt box has the focus at start: type, Enter.
  Sh("xdotool type --delay 20 'change alpha to beta in notes.txt'");
  Sh("xdotool key Return");
  // The confirmation takes the focus on its Approve button; Enter on it. An
  // Enter that lands before the question shows hits the empty prompt box,
  // which sends nothing.
  ASSERT_TRUE(Until([&] { return gateway.TurnsServed() >= 2; }, std::chrono::seconds(120))) << Err();
  ASSERT_TRUE(Until(
      [&] {
        if (Slurp(work / "notes.txt") == "beta\n") return true;
        Sh("sleep 1; xdotool key Return");
        return false;
      },
      std::chrono::seconds(120)))
      << Err();
  EXPECT_EQ(Slurp(work / "notes.txt"), "beta\n");
  ASSERT_TRUE(Until([&] { return gateway.TurnsServed() >= 3; }, std::chrono::seconds(120))) << Err();
  ASSERT_TRUE(Until([&] { return Sh("git -C '" + work.string() + "' log --format=%s").find("chore: scripted checkpoint") !=
                                 std::string::npos; },
                    std::chrono::seconds(90)));
  Sh("sleep 1.5");
  const fs::path done = Shot("frontend-finished-run.png");
  EXPECT_GT(Colours(done, WindowRegion()), kPaintedColours);
  EXPECT_GT(Colours(done, PromptRegion()), 1);
  EXPECT_TRUE(gateway.Problems().empty());
}

// The window's web process is killed (SIGKILL; WebKit reports it as a
// crash): the window says so above the page, the page loads again and
// paints.
TEST_F(RealWindow, AKilledWebProcessIsReportedAndThePageComesBack) {
  const int ready = Count(Err(), "[fe] front end ready");
  std::istringstream pids(Sh("pgrep -P " + std::to_string(suite_->pid) + " WebKitWebProces"));
  int killed = 0;
  for (pid_t pid; pids >> pid;) killed += ::kill(pid, SIGKILL) == 0;
  ASSERT_GT(killed, 0);
  ASSERT_TRUE(Until([&] { return Count(Err(), "[fe] front end ready") > ready; }, std::chrono::seconds(90))) << Err();
  EXPECT_EQ(Count(Err(), "[desktop-shell] web process ended reason=crashed window=main reloaded=true"), 1) << Err();
  EXPECT_GT(ShotUntilPainted("frontend-after-web-process-crash.png", kPaintedColours), kPaintedColours);
}

}  // namespace
}  // namespace vorlan::desktop
