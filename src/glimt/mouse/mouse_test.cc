/*
 * Tests Mouse and its path helpers with no real pointer. The path tests compare plain return
 * values. The mouse tests, except the one with an empty registry, build a mouseFixture in which
 * Mouse reaches recordingMouse through the registry, and the context and the provider share one
 * FakeClock. Button, scroll and successful move calls become text stamped with that clock's
 * microseconds, so one comparison checks order, arguments and pauses together. Calls that must
 * wait go through Run, which moves the clock; calls made directly have to finish with no time
 * passing.
 */
#include "glimt/mouse/mouse.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "glimt/util/fake_clock_driver_test.h"

namespace vorlan::glimt::mouse {
namespace {

using namespace std::chrono_literals;

TEST(MousePathTest, BresenhamLinesIncludeBothEnds) {
  struct Case {
    shared::Point from, to;
    Path want;
  };
  // A tie stays in the column the line comes from: from (2, 2) to (0, -2) the exact x in row 1 is
  // 1.5, and the wanted point is (2, 1).
  const std::vector<Case> cases = {
      {{0, 0}, {3, 1}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {{2, 2}, {0, -2}, {{2, 2}, {2, 1}, {1, 0}, {1, -1}, {0, -2}}},
      {{7, 7}, {7, 7}, {{7, 7}}},
      // Steep and falling: one point per row.
      {{1, 0}, {0, -4}, {{1, 0}, {1, -1}, {1, -2}, {0, -3}, {0, -4}}},
      {{10, 10}, {10, 5}, {{10, 10}, {10, 9}, {10, 8}, {10, 7}, {10, 6}, {10, 5}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line(c.from, c.to), c.want) << c.from.String() << " -> " << c.to.String();
  }
}

TEST(MousePathTest, TimestepsFollowSpeedAndEasing) {
  using D = std::vector<base::Duration>;
  // One pixel at 1000 pixels a second takes 1 ms. Parentheses matter here: D(10, 1ms) is ten
  // steps, D(3) three zero steps, D{} none.
  const D ms1(10, 1ms);
  EXPECT_EQ(CalculateMovementTimesteps(10, 1000, nullptr), ms1);
  EXPECT_EQ(CalculateMovementTimesteps(0, 1000, nullptr), D{});
  EXPECT_EQ(CalculateMovementTimesteps(-3, 1000, nullptr), D{});
  EXPECT_EQ(CalculateMovementTimesteps(3, 0, nullptr), D(3));
  EXPECT_EQ(CalculateMovementTimesteps(3, -5, nullptr), D(3));
  // 5 pixels at 300 a second take 16666666 ns, cut to whole nanoseconds. The steps add up to
  // exactly that, with the remainder in the last one.
  EXPECT_EQ(CalculateMovementTimesteps(5, 300, Linear),
            (D{3333333ns, 3333333ns, 3333333ns, 3333333ns, 3333334ns}));
  // Easing maps progress to elapsed share: of 2 ms in all, 0.5 gives 0.25 or 0.5 ms, and 1 gives
  // the whole, which leaves 1.5 ms for the second step.
  EXPECT_EQ(CalculateMovementTimesteps(2, 1000, [](double x) { return x * x; }),
            (D{500000ns, 1500000ns}));
  // Below 0 counts as 0 and above 1 as 1; a curve going back gives zeros.
  const std::vector<double> curve = {-0.5, 0.5, 1.7, 0.25};
  // The index also checks that the easing is called in step order and no more than once per step,
  // as curve has just four values.
  size_t i = 0;
  EXPECT_EQ(CalculateMovementTimesteps(4, 1000, [&](double) { return curve[i++]; }),
            (D{0ns, 2000000ns, 2000000ns, 0ns}));
  EXPECT_EQ(Linear(-1), 0);
  EXPECT_EQ(Linear(2), 1);
  EXPECT_EQ(Linear(0.25), 0.25);
}

class recordingMouse final : public provider::MouseProvider {
 public:
  explicit recordingMouse(std::shared_ptr<base::FakeClock> clock) : clock_(std::move(clock)) {}
  std::vector<std::string> calls;
  std::vector<base::Duration> delays;
  shared::Point position{10, 10};
  std::function<void(shared::Point)> on_move;
  int fail_move_at = 0;  // the n-th SetMousePosition fails

  base::Result<void> Click(const base::Context&, shared::Button b) override {
    return note("Click(" + shared::String(b) + ")");
  }
  // Reads leave no entry in calls, so tests can ask for the position without changing the wanted
  // list.
  base::Result<shared::Point> CurrentMousePosition(const base::Context&) override {
    return position;
  }
  base::Result<void> DoubleClick(const base::Context&, shared::Button b) override {
    return note("DoubleClick(" + shared::String(b) + ")");
  }
  base::Result<void> PressButton(const base::Context&, shared::Button b) override {
    return note("Press(" + shared::String(b) + ")");
  }
  base::Result<void> ReleaseButton(const base::Context& ctx, shared::Button b) override {
    // Makes a release under a cancelled context visible: Drag has to let the button go under a
    // context that is still live, or the entry is missing.
    if (ctx.IsDone()) return base::Fail(base::Error("release under an ended context"));
    return note("Release(" + shared::String(b) + ")");
  }
  base::Result<void> ScrollDown(const base::Context&, int64_t n) override {
    return note("ScrollDown(" + std::to_string(n) + ")");
  }
  base::Result<void> ScrollLeft(const base::Context&, int64_t n) override {
    return note("ScrollLeft(" + std::to_string(n) + ")");
  }
  base::Result<void> ScrollRight(const base::Context&, int64_t n) override {
    return note("ScrollRight(" + std::to_string(n) + ")");
  }
  base::Result<void> ScrollUp(const base::Context&, int64_t n) override {
    return note("ScrollUp(" + std::to_string(n) + ")");
  }
  void SetMouseDelay(provider::Duration d) override { delays.push_back(d); }
  base::Result<void> SetMousePosition(const base::Context&, shared::Point p) override {
    // The count includes failed moves and starts at 1, so 0 never fails. A failing move leaves
    // position and calls as they were.
    if (++moves_ == fail_move_at) return base::Fail(base::Error("pointer went away"));
    position = p;
    auto r = note("Set" + p.String());
    // Runs after the move is recorded, so a hook that cancels the context still leaves this move
    // in calls.
    if (on_move) on_move(p);
    return r;
  }

 private:
  base::Result<void> note(const std::string& s) {
    calls.push_back(s + "@" +
                    std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                       clock_->Now().time_since_epoch())
                                       .count()));
    return base::Ok();
  }
  std::shared_ptr<base::FakeClock> clock_;
  int moves_ = 0;
};

struct mouseFixture {
  // The order of the members matters, as they are initialized from top to bottom: ctx and provider
  // need clock, the registry lambda reads provider, and mouse takes registry.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::Context::Background(clock);
  std::shared_ptr<recordingMouse> provider = std::make_shared<recordingMouse>(clock);
  std::shared_ptr<provider::Registry> registry = [this] {
    auto r = std::make_shared<provider::Registry>();
    r->RegisterMouse(provider);
    return r;
  }();
  Mouse mouse{registry};

  template <typename F>
  auto Run(F&& fn) {
    // The wanted stamps are all multiples of this 100 us step; a finer pause would need a finer
    // step to be seen exactly.
    return testing::RunAdvancing(*clock, 100us, std::forward<F>(fn));
  }
};

TEST(MouseTest, NewTakesThePacingAwayFromTheProvider) {
  mouseFixture f;
  // Construction sets the provider's own delay to zero once. The later SetAutoDelay must not reach
  // the provider, so the count stays at 1.
  EXPECT_EQ(f.provider->delays, (std::vector<base::Duration>{0ns}));
  EXPECT_EQ(f.mouse.GetConfig().AutoDelay, 100ms);
  EXPECT_EQ(f.mouse.GetConfig().Speed, 1000);
  f.mouse.SetAutoDelay(5ms);
  EXPECT_EQ(f.provider->delays.size(), 1u);
}

TEST(MouseTest, MoveGoesToTheFirstPointAtOnceThenPausesPerStep) {
  mouseFixture f;
  // Move skips the 100 ms auto delay: the first stamp is 0, and each further pixel at the default
  // speed of 1000 adds 1000 us.
  ASSERT_TRUE(f.Run([&] { return f.mouse.Move(f.ctx, line({0, 0}, {3, 1})); }).has_value());
  EXPECT_EQ(f.provider->calls, (std::vector<std::string>{"Set(0, 0)@0", "Set(1, 0)@1000",
                                                         "Set(2, 1)@2000", "Set(3, 1)@3000"}));
}

TEST(MouseTest, ActionsPauseFirstAndPassTheirArgumentsOn) {
  mouseFixture f;
  // Every action waits the default 100 ms before it calls the provider, so the eighth is stamped
  // 800000.
  ASSERT_TRUE(f.Run([&] { return f.mouse.SetPosition(f.ctx, {5, 6}); }).has_value());
  ASSERT_TRUE(f.Run([&] { return f.mouse.LeftClick(f.ctx); }).has_value());
  ASSERT_TRUE(f.Run([&] { return f.mouse.RightClick(f.ctx); }).has_value());
  ASSERT_TRUE(f.Run([&] { return f.mouse.DoubleClick(f.ctx, shared::Button::Middle); }).has_value());
  ASSERT_TRUE(f.Run([&] { return f.mouse.ScrollUp(f.ctx, 3); }).has_value());
  ASSERT_TRUE(f.Run([&] { return f.mouse.ScrollDown(f.ctx, -2); }).has_value());
  ASSERT_TRUE(f.Run([&] { return f.mouse.ScrollLeft(f.ctx, 1); }).has_value());
  ASSERT_TRUE(f.Run([&] { return f.mouse.ScrollRight(f.ctx, 4); }).has_value());
  EXPECT_EQ(f.provider->calls,
            (std::vector<std::string>{"Set(5, 6)@100000", "Click(left)@200000",
                                      "Click(right)@300000", "DoubleClick(middle)@400000",
                                      "ScrollUp(3)@500000", "ScrollDown(-2)@600000",
                                      "ScrollLeft(1)@700000", "ScrollRight(4)@800000"}));
  // Position and the path builders never pause nor move the pointer.
  EXPECT_EQ(f.mouse.Position(f.ctx).value(), (shared::Point{5, 6}));
  // Paths begin with the current position, so a distance of 2 gives three points. Up lowers Y.
  EXPECT_EQ(f.mouse.Up(f.ctx, 2).value(), (Path{{5, 6}, {5, 5}, {5, 4}}));
  EXPECT_EQ(f.mouse.Left(f.ctx, 1).value(), (Path{{5, 6}, {4, 6}}));
  EXPECT_EQ(f.mouse.Right(f.ctx, 1).value(), (Path{{5, 6}, {6, 6}}));
  EXPECT_EQ(f.mouse.Down(f.ctx, 1).value(), (Path{{5, 6}, {5, 7}}));
  EXPECT_EQ(f.mouse.StraightTo(f.ctx, {7, 6}).value(), (Path{{5, 6}, {6, 6}, {7, 6}}));
  EXPECT_EQ(f.provider->calls.size(), 8u);
}

// The pointer starts elsewhere: the button goes down at the path's start.
// The press is held 50 ms, the motions come 25 ms apart at least, and the
// release 50 ms after the last.
TEST(MouseTest, DragPressesAtTheStartMovesAndReleases) {
  mouseFixture f;
  f.provider->position = {50, 60};
  ASSERT_TRUE(f.Run([&] { return f.mouse.Drag(f.ctx, line({10, 10}, {12, 10})); }).has_value());
  // After the auto delay the first motion comes at 100 + 50 + 25 = 175 ms, the next at 200, and
  // the release at 200 + 50 = 250.
  EXPECT_EQ(f.provider->calls,
            (std::vector<std::string>{"Set(10, 10)@100000", "Press(left)@100000",
                                      "Set(11, 10)@175000", "Set(12, 10)@200000",
                                      "Release(left)@250000"}));
}

// A long drag makes at most eight motions, each paced by the pixels it
// covers at Speed (here 100 px in 100 ms) when that is more than 25 ms.
TEST(MouseTest, ALongDragMakesAFewMotionsAtTheMousesSpeed) {
  mouseFixture f;
  f.mouse.SetAutoDelay(0ms);
  ASSERT_TRUE(f.Run([&] { return f.mouse.Drag(f.ctx, line({0, 0}, {800, 0})); }).has_value());
  std::vector<std::string> want = {"Set(0, 0)@0", "Press(left)@0"};
  // The 50000 is the hold after the press. The eighth motion falls at 850000, and the release 50
  // ms later.
  for (int k = 1; k <= 8; ++k) want.push_back(fmt::format("Set({}, 0)@{}", 100 * k, 50000 + 100000 * k));
  want.push_back("Release(left)@900000");
  EXPECT_EQ(f.provider->calls, want);
}

TEST(MousePathTest, DragStopsSpreadEvenlyAndEndAtTheLastPoint) {
  // The wanted values are indexes into the path, without 0, where the press happens. Stop k of n
  // lies at (points - 1) * k / n with halves rounded up: 11 points in 4 motions give 2.5, 5, 7.5,
  // 10, so 3, 5, 8, 10. A short path has fewer stops than asked for.
  struct Case {
    size_t points;
    int64_t motions;
    std::vector<size_t> want;
  } cases[] = {
      {0, 8, {}},
      {1, 8, {}},
      {2, 8, {1}},
      {4, 8, {1, 2, 3}},
      {11, 4, {3, 5, 8, 10}},
      {801, 8, {100, 200, 300, 400, 500, 600, 700, 800}},
      {5, 0, {4}},  // at least one motion
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dragStops(c.points, c.motions), c.want) << c.points << " points, " << c.motions;
  }
}

TEST(MouseTest, DragLetsTheButtonGoWhenTheMoveFailsOrIsCancelled) {
  {
    mouseFixture f;
    // The first move goes to the start, so the second is the first motion with the button down.
    // The release follows at the same 175000, without the 50 ms wait.
    f.provider->fail_move_at = 2;
    auto r = f.Run([&] { return f.mouse.Drag(f.ctx, line({10, 10}, {13, 10})); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "pointer went away");
    EXPECT_EQ(f.provider->calls,
              (std::vector<std::string>{"Set(10, 10)@100000", "Press(left)@100000",
                                        "Release(left)@175000"}));
  }
  {
    mouseFixture f;
    auto [ctx, cancel] = base::WithCancel(f.ctx);
    // Cancels during the motion to x = 11. That motion succeeds, the next is never made, and the
    // release still appears because it does not run under the cancelled context.
    f.provider->on_move = [c = cancel](shared::Point p) {
      if (p.X == 11) c();
    };
    auto r = f.Run([&, c = ctx] { return f.mouse.Drag(c, line({10, 10}, {13, 10})); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "context canceled");
    EXPECT_EQ(f.provider->calls,
              (std::vector<std::string>{"Set(10, 10)@100000", "Press(left)@100000",
                                        "Set(11, 10)@175000", "Release(left)@175000"}));
  }
}

TEST(MouseTest, EmptyPathsAndSpeedZero) {
  mouseFixture f;
  // Called without Run, so an empty path has to return before the auto delay; the stamps of 0
  // further down confirm that no time passed.
  EXPECT_TRUE(f.mouse.Move(f.ctx, {}).has_value());
  EXPECT_TRUE(f.mouse.Drag(f.ctx, {}).has_value());
  EXPECT_TRUE(f.provider->calls.empty());
  ASSERT_TRUE(f.mouse.Move(f.ctx, {{1, 1}}).has_value());
  f.mouse.SetSpeed(0);
  ASSERT_TRUE(f.mouse.Move(f.ctx, line({1, 1}, {3, 1})).has_value());
  EXPECT_EQ(f.provider->calls,
            (std::vector<std::string>{"Set(1, 1)@0", "Set(1, 1)@0", "Set(2, 1)@0", "Set(3, 1)@0"}));
  auto [ended, cancel] = base::WithCancel(f.ctx);
  cancel();
  EXPECT_FALSE(f.mouse.Move(ended, line({1, 1}, {3, 1})).has_value());
  // With no delay left to interrupt, the click itself has to notice the ended context.
  f.mouse.SetAutoDelay(0ms);
  EXPECT_FALSE(f.mouse.LeftClick(ended).has_value());
}

class componentLogger final : public log::Logger {
 public:
  std::vector<std::string> components;
  void Trace(std::string_view, const log::Fields&) override {}
  void Debug(std::string_view, const log::Fields&) override {}
  void Info(std::string_view, const log::Fields&) override {}
  void Warn(std::string_view, const log::Fields&) override {}
  // Both lookups are strict: a component that is not a std::string makes any_cast throw, which
  // fails the test.
  void Error(const base::Error&, const log::Fields& fields) override {
    components.push_back(std::any_cast<std::string>(fields.at("component")));
  }
};

TEST(MouseTest, EmptyRegistryFailsEveryProviderCall) {
  auto clock = std::make_shared<base::FakeClock>();
  auto ctx = base::Context::Background(clock);
  auto registry = std::make_shared<provider::Registry>();
  auto logger = std::make_shared<componentLogger>();
  registry->RegisterLogger(logger);
  Mouse mouse(registry);
  EXPECT_TRUE(logger->components.empty());
  // Nothing moves this clock, so LeftClick and Drag must not have a delay to wait for.
  mouse.SetAutoDelay(0ms);
  const std::string want = "provider \"mouse\" is not registered";
  EXPECT_EQ(mouse.Position(ctx).error().Message(), want);
  EXPECT_EQ(mouse.StraightTo(ctx, {1, 1}).error().Message(), want);
  EXPECT_EQ(mouse.Up(ctx, 1).error().Message(), want);
  EXPECT_EQ(mouse.LeftClick(ctx).error().Message(), want);
  EXPECT_EQ(mouse.Move(ctx, {{1, 1}}).error().Message(), want);
  EXPECT_EQ(mouse.Drag(ctx, {{1, 1}}).error().Message(), want);
  // Each of the six failing calls logs once, even StraightTo and Up, which fail while reading the
  // position.
  EXPECT_EQ(logger->components, std::vector<std::string>(6, "mouse"));
  // A null registry stands for an empty one.
  EXPECT_EQ(Mouse(nullptr).Position(ctx).error().Message(), want);
}

}  // namespace
}  // namespace vorlan::glimt::mouse
