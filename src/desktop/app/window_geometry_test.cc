/*
 * Checks the pure rules that place a saved window onto the present screens, then the tracking that
 * carries window changes into settings.json. The rule tests call the functions directly with
 * made-up screens. The tracking tests drive a whole application: a test puts a snapshot in now_
 * and fires the subscribed callback, the tracker starts its wait on a fake clock, and once the
 * test moves that clock the save asks the query hook and compares with what is stored. The hooks,
 * the delay and the clock must be in place before Attach, which starts the tracking. mu_ guards
 * what the hooks share with the test.
 */
#include "desktop/records/window_geometry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/app/app.h"
#include "desktop/shell/recording_shell.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

// The work area is 30 shorter than the screen, so the cases can tell clamping to the work area
// from clamping to the full bounds.
const geometryScreen kScreenA{{0, 0, 1920, 1080}, {0, 0, 1920, 1050}, true};
const geometryScreen kScreenB{{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}, false};

TEST(MainWindowRestore, SavedBoundsAreClampedOntoTheScreensThatExist) {
  using B = std::optional<DesktopWindowBounds>;
  struct Case {
    const char* name;
    B saved;
    bool maximised;
    std::vector<geometryScreen> screens;
    B want;
  };
  const geometryScreen narrow{{0, 0, 1000, 800}, {0, 0, 1000, 800}, true};
  // The off-screen case lists kScreenB first to show that the primary is chosen, not the first: y
  // 9000 becomes 1050 - 860 = 190. In the narrow case the width 900 is raised to 1024, which no
  // longer fits into 1000, so the left edge is put at 0 and the right side hangs over. On the
  // second monitor, 1500 is cut to 1280 and x moves from 2000 to 1920, the one place where that
  // width fits.
  const Case cases[] = {
      {"no state opens where the shell places it", std::nullopt, false, {kScreenA}, std::nullopt},
      {"small bounds are raised to the minimum", DesktopWindowBounds{100, 50, 800, 600}, false, {kScreenA},
       DesktopWindowBounds{100, 50, 1024, 720}},
      {"off every screen moves into the primary's work area", DesktopWindowBounds{-5000, 9000, 1280, 860}, false,
       {kScreenB, kScreenA}, DesktopWindowBounds{0, 1050 - 860, 1280, 860}},
      {"a narrow work area keeps the minimum and its left edge", DesktopWindowBounds{300, 0, 900, 720}, false,
       {narrow}, DesktopWindowBounds{0, 0, 1024, 720}},
      {"a zero width counts as no bounds", DesktopWindowBounds{10, 10, 0, 700}, true, {kScreenA}, std::nullopt},
      {"on the second monitor stays there", DesktopWindowBounds{2000, 100, 1100, 800}, false, {kScreenA, kScreenB},
       DesktopWindowBounds{2000, 100, 1100, 800}},
      {"too wide for the second monitor shrinks to its area", DesktopWindowBounds{2000, 0, 1500, 800}, false,
       {kScreenA, kScreenB}, DesktopWindowBounds{1920, 0, 1280, 800}},
      {"no screens keeps the normalised bounds", DesktopWindowBounds{-3, -4, 10, 10}, false, {},
       DesktopWindowBounds{-3, -4, 1024, 720}},
  };
  for (const auto& c : cases) {
    auto got = resolveMainWindowRestore(c.saved, c.maximised, c.screens);
    EXPECT_EQ(got.Bounds, c.want) << c.name;
    // The flag passes through unchanged even when the bounds are dropped: the zero-width case is
    // maximised and has no bounds to restore.
    EXPECT_EQ(got.Maximised, c.maximised) << c.name;
  }
}

TEST(MainWindowRestore, ScreenChoice) {
  // Equal overlaps: the first in list order.
  const geometryScreen left{{0, 0, 1000, 1000}, {}, false};
  const geometryScreen right{{1000, 0, 1000, 1000}, {}, true};
  // x runs from 900 to 1100, so each screen gets 100 x 100; being primary does not help the right
  // one in a tie.
  auto s = selectMainWindowScreen({900, 0, 200, 100}, {left, right});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Bounds, left.Bounds);
  // The larger overlap wins over the primary.
  s = selectMainWindowScreen({950, 0, 200, 100}, {left, right});
  // x now runs from 950 to 1150: 50 x 100 = 5000 on the left against 150 x 100 = 15000 on the
  // right.
  EXPECT_EQ(s->Bounds, right.Bounds);
  // No overlap and no primary: the first.
  s = selectMainWindowScreen({-9000, 0, 10, 10}, {kScreenB, left});
  EXPECT_EQ(s->Bounds, kScreenB.Bounds);
  EXPECT_FALSE(selectMainWindowScreen({0, 0, 1, 1}, {}));
  // Rectangles that merely touch at x = 10 share no area.
  EXPECT_EQ(rectIntersectionArea({0, 0, 10, 10}, {10, 0, 10, 10}), 0);
  EXPECT_EQ(rectIntersectionArea({0, 0, 10, 10}, {5, 5, 10, 10}), 25);
  // A zero width makes the whole rectangle unusable, so the default size at the work area's corner
  // replaces it; the valid height 500 is not kept.
  EXPECT_EQ(clampMainWindowBounds(5, 5, 0, 500, {kScreenA}), (geometryRect{0, 0, 1280, 860}));
}

TEST(MainWindowRestore, SnapshotRules) {
  const DesktopMainWindowState saved{DesktopWindowBounds{10, 20, 1300, 900}, false};
  struct Case {
    const char* name;
    mainWindowSnapshot now;
    DesktopMainWindowState want;
  };
  const Case cases[] = {
      {"full screen keeps everything", {0, 0, 1920, 1080, false, true}, saved},
      {"maximised keeps the normal bounds", {0, 0, 1920, 1050, true, false}, {saved.NormalBounds, true}},
      {"a normal window stores its normalised bounds", {5, 6, 900, 700, false, false},
       {DesktopWindowBounds{5, 6, 1024, 720}, false}},
      {"no size keeps the saved state", {5, 6, 0, 0, false, false}, saved},
  };
  for (const auto& c : cases) EXPECT_EQ(applyMainWindowSnapshot(saved, c.now), c.want) << c.name;
  // States are compared after normalising: a zero width equals no bounds, and 800 x 5 equals 1024
  // x 720 since both sizes are raised to the minimum. A difference that normalising removes
  // therefore counts as no change.
  EXPECT_TRUE(mainWindowStateEqual({DesktopWindowBounds{1, 2, 0, 5}, false}, {std::nullopt, false}));
  EXPECT_TRUE(mainWindowStateEqual({DesktopWindowBounds{1, 2, 800, 5}, false}, {DesktopWindowBounds{1, 2, 1024, 720}, false}));
  EXPECT_FALSE(mainWindowStateEqual({std::nullopt, true}, {std::nullopt, false}));
}

// An application over a fresh data folder whose main window is a record the
// test moves; settings.json writes are counted by its modification.
class GeometryTrackingFixture : public ::testing::Test {
 protected:
  // The environment is set before NewApp so that the settings land in the test's own folder, where
  // Settings() reads them.
  void SetUp() override {
    ::setenv("VORLAN_DESKTOP_DATA_DIR", (base_ / "data").c_str(), 1);
    ::setenv("HOME", base_.c_str(), 1);
    app_ = NewApp({});
    app_->WindowGeometry().saveDelay = kDelay;
    app_->WindowGeometry().clock = clock_;
    app_->WindowGeometry().hooks.query = [this]() -> std::optional<mainWindowSnapshot> {
      std::lock_guard lock(mu_);
      queries_++;
      return now_;
    };
    // Keeps one callback at a time; the removal function clears it, after which Change fails its
    // assertion.
    app_->WindowGeometry().hooks.subscribe = [this](std::function<void()> changed) {
      std::lock_guard lock(mu_);
      changed_ = std::move(changed);
      return std::vector<std::function<void()>>{[this] {
        std::lock_guard l(mu_);
        changed_ = nullptr;
      }};
    };
    shell_ = std::make_shared<shell::RecordingShell>();
  }
  // The application goes here rather than with the fixture's members: mu_, now_ and changed_ are
  // declared after app_ and would be destroyed before it, while its hooks still use them.
  void TearDown() override {
    app_->WindowGeometry().StopTracking();
    app_.reset();
  }
  // Supplies a main window to attach; its place and size come from now_ through the query hook.
  struct Win : shell::Window {
    std::string Name() const override { return "main"; }
  };
  void Attach() { app_->AttachWindowRuntime(shell_, std::make_shared<Win>()); }
  // The callback is copied under mu_ and called after the release, because the query and removal
  // hooks take mu_ themselves.
  void Change(mainWindowSnapshot s) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      now_ = s;
      fn = changed_;
    }
    ASSERT_TRUE(fn);
    fn();
  }
  int Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  // Gives an empty string while the file does not exist.
  std::string Settings() {
    std::ifstream in(base_ / "data" / "settings.json");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  DesktopMainWindowState Saved() {
    std::shared_lock lock(app_->desktopState.mu);
    return app_->desktopState.settings.MainWindowState;
  }

  // The debounce's time passes only when the test moves it; a save then runs
  // on the tracker's own thread, seen through Queries().
  static constexpr base::Duration kDelay = std::chrono::milliseconds(250);
  void PassDebounce() { clock_->Advance(kDelay); }
  // Used where a save is expected to write nothing: the growing query count is then the sign that
  // the tracker has run.
  void WaitForQueries(int n) {
    EXPECT_TRUE(vorlan::testing::Eventually([&] { return Queries() >= n; })) << "queries: " << Queries();
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  testing::TempDir tmp_{"geometry"};
  // Initialised from tmp_, which must stay declared above it.
  const fs::path base_ = tmp_.Path();
  std::unique_ptr<App> app_;
  std::shared_ptr<shell::RecordingShell> shell_;
  std::mutex mu_;
  mainWindowSnapshot now_{};
  std::function<void()> changed_;
  int queries_ = 0;
};

TEST_F(GeometryTrackingFixture, ABurstOfMovesIsSavedOnceAfterTheLast) {
  Attach();
  // Three rounds of 249 ms let 747 ms pass, nearly three delays, yet no single wait reaches 250
  // ms. The last millisecond completes the wait of the third move, whose x is 102.
  for (int i = 0; i < 3; ++i) {
    Change({100 + i, 200, 1300, 900, false, false});
    clock_->Advance(kDelay - std::chrono::milliseconds(1));  // each move restarts the wait
  }
  EXPECT_EQ(Queries(), 0);
  clock_->Advance(std::chrono::milliseconds(1));
  const DesktopMainWindowState moved{DesktopWindowBounds{102, 200, 1300, 900}, false};
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return Saved() == moved; }));
  EXPECT_EQ(Queries(), 1);
  EXPECT_NE(Settings().find("\"x\": 102"), std::string::npos) << Settings();

  // Maximising keeps those bounds; the next start opens maximised.
  Change({0, 0, 1920, 1050, true, false});
  PassDebounce();
  const DesktopMainWindowState maximised{DesktopWindowBounds{102, 200, 1300, 900}, true};
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return Saved() == maximised; }));
  // A second application over the same folder has to read the geometry from disk, as a new start
  // would.
  auto reopened = NewApp({});
  auto o = reopened->WindowGeometry().Options({kScreenA}, "Vorlan", shell::WindowTheme::kSystemDefault, "", true);
  EXPECT_TRUE(o.StartMaximised);
  // The saved bottom edge is 200 + 900 = 1100, below the work area's 1050, so y becomes 1050 - 900
  // = 150.
  EXPECT_EQ(o.Position, (std::pair{102, 150}));  // lifted into the work area
  EXPECT_EQ(o.Width, 1300);
}

TEST_F(GeometryTrackingFixture, FullScreenWritesNothing) {
  Attach();
  Change({100, 200, 1300, 900, false, false});
  PassDebounce();
  ASSERT_TRUE(vorlan::testing::Eventually([&] { return Settings().find("\"x\": 100") != std::string::npos; }))
      << Settings();
  const std::string before = Settings();
  // Full screen, then back to the bounds already saved: each asks the window
  // and writes nothing.
  Change({0, 0, 1920, 1080, false, true});
  PassDebounce();
  // Waiting here keeps the two changes apart; otherwise the next one could restart the wait and
  // merge both into one query.
  WaitForQueries(2);
  Change({100, 200, 1300, 900, false, false});
  PassDebounce();
  WaitForQueries(3);
  EXPECT_EQ(Settings(), before);
  EXPECT_EQ(Saved(), (DesktopMainWindowState{DesktopWindowBounds{100, 200, 1300, 900}, false}));
}

TEST_F(GeometryTrackingFixture, ASaveWaitsWhileTheWindowIsStillSettling) {
  // Shared with the seam: the tracker may ask once more after the test body.
  auto settling = std::make_shared<std::atomic<bool>>(true);
  auto asked_settling = std::make_shared<std::atomic<int>>(0);
  app_->WindowGeometry().hooks.settling = [settling, asked_settling] {
    ++*asked_settling;
    return settling->load();
  };
  Attach();
  const std::string before = Settings();
  // A passing place, seen while the window's thread is behind its events:
  // the save is put off by another debounce instead.
  Change({5, 5, 1920, 1080, false, false});
  PassDebounce();
  // The tracker works on its own thread, so the test waits until the put-off save has its timer
  // before it checks the counts and moves the clock again.
  ASSERT_TRUE(clock_->WaitForTimerIn(kDelay, std::chrono::seconds(60)));
  EXPECT_EQ(asked_settling->load(), 1);
  EXPECT_EQ(Queries(), 0);
  EXPECT_EQ(Settings(), before);
  // Where it settled is saved without another event.
  {
    // Sets now_ directly, since Change would start a wait of its own and hide whether the put-off
    // save fires.
    std::lock_guard lock(mu_);
    now_ = {100, 200, 1300, 900, false, false};
  }
  *settling = false;
  PassDebounce();
  EXPECT_TRUE(
      vorlan::testing::Eventually([&] { return Settings().find("\"x\": 100") != std::string::npos; }));
  EXPECT_EQ(Saved(), (DesktopMainWindowState{DesktopWindowBounds{100, 200, 1300, 900}, false}));
}

TEST_F(GeometryTrackingFixture, AMoveJustBeforeQuitIsWrittenAtShutdown) {
  Attach();
  Change({300, 40, 1400, 900, false, false});
  app_->Window().MarkQuitting();
  // The clock is never moved in this test, so the pending save can reach the file through the
  // flush alone, even with quitting already marked.
  app_->WindowGeometry().Flush();
  app_->WindowGeometry().StopTracking();
  EXPECT_EQ(Saved().NormalBounds, (DesktopWindowBounds{300, 40, 1400, 900}));
  EXPECT_NE(Settings().find("\"x\": 300"), std::string::npos);
  // Nothing pending: the flush asks the window nothing.
  const int asked = Queries();
  app_->WindowGeometry().Flush();
  EXPECT_EQ(Queries(), asked);
}

TEST_F(GeometryTrackingFixture, NoSavedStateOpensAtTheDefaults) {
  auto o = app_->WindowGeometry().Options({kScreenA, kScreenB}, "Vorlan", shell::WindowTheme::kDark, "", true);
  EXPECT_EQ(o.Name, "main");
  EXPECT_EQ(o.Width, 1280);
  EXPECT_EQ(o.Height, 860);
  // Without a position the shell places the window; the size still gets its default of 1280 x 860.
  EXPECT_FALSE(o.Position);
  EXPECT_FALSE(o.StartMaximised);
  EXPECT_EQ(o.MinWidth, 1024);
  EXPECT_TRUE(o.Frameless);
}

}  // namespace
}  // namespace vorlan::desktop::app
