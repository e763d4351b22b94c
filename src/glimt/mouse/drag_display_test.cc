// Drags on a private Xvfb with openbox, read back by the event client and
// by xinput's view of the pointer's buttons.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "glimt/mouse/mouse.h"
#include "glimt/native/libnutcore/shim/shim_fixture_test.h"
#include "glimt/provider/libnutcore.h"

namespace vorlan::glimt::mouse {
namespace {

using shim::EventClient;
using shim::SharedDisplay;

struct dragDisplay {
  dragDisplay() {
    provider::RegisterLibnutcoreProviders(
        *registry, provider::WrapLibnutcoreClient(libnutcore::New(
                       std::chrono::milliseconds(0), std::chrono::milliseconds(0), "")));
  }
  std::shared_ptr<provider::Registry> registry = std::make_shared<provider::Registry>();
  base::Context ctx = base::Context::Background();
};

// Puts the client's window at the screen's corner so (10,10) .. (200,120)
// lies inside it.
bool toCorner(provider::Registry& registry, const EventClient& client) {
  auto window = registry.Window().value();
  const auto handle = static_cast<shared::WindowHandle>(client.Handle);
  (void)window->MoveWindow(base::Context::Background(), handle, {0, 0});
  for (int i = 0; i < 80; ++i) {
    auto r = window->GetWindowRegion(base::Context::Background(), handle);
    if (r && r->Left <= 10 && r->Top <= 10 && r->Left + r->Width > 200 && r->Top + r->Height > 120) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

bool leftButtonDown() {
  return SharedDisplay()
             .Run({"xinput", "query-state", "Virtual core pointer"})
             .find("button[1]=down") != std::string::npos;
}

class DragDisplayTest : public shim::ShimDisplayTest {};

TEST_F(DragDisplayTest, DragPressesMovesAlongTheLineAndReleases) {
  dragDisplay d;
  EventClient client("glimt drag");
  ASSERT_NE(client.Handle, 0);
  ASSERT_TRUE(toCorner(*d.registry, client));
  Mouse mouse(d.registry);
  mouse.SetAutoDelay(base::Duration::zero());
  // The pointer rests away from the start: the button must go down at the
  // start all the same.
  ASSERT_TRUE(mouse.SetPosition(d.ctx, {150, 30}).has_value());
  client.Events();

  const Path path = line({10, 10}, {200, 120});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(mouse.Drag(d.ctx, path).has_value());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // 190 steps at 1000 px/s really pause (the pacing itself is checked on a
  // fake clock in mouse_test.cc; a busy machine only makes this longer).
  EXPECT_GE(took.count(), 190 - 60);

  const auto lines = client.EventsUntil([](const std::vector<std::string>& lines) {
    return std::count(lines.begin(), lines.end(), "ButtonRelease button=1") > 0;
  });
  std::vector<std::string> buttons;
  std::vector<shared::Point> motion;
  std::optional<shared::Point> at_press;
  for (const auto& l : lines) {
    if (l.rfind("Button", 0) == 0) buttons.push_back(l);
    if (l == "ButtonPress button=1" && !motion.empty()) at_press = motion.back();
    int x = 0, y = 0;
    if (sscanf(l.c_str(), "MotionNotify x=%d y=%d", &x, &y) == 2) motion.push_back({x, y});
  }
  EXPECT_EQ(buttons, (std::vector<std::string>{"ButtonPress button=1", "ButtonRelease button=1"}));
  EXPECT_EQ(at_press, (shared::Point{10, 10}));
  ASSERT_FALSE(motion.empty());
  EXPECT_EQ(motion.back(), (shared::Point{200, 120}));
  // Every reported position lies on the line, in order.
  size_t at = 0;
  for (const auto& p : motion) {
    while (at < path.size() && !(path[at] == p)) ++at;
    ASSERT_LT(at, path.size()) << p.String() << " is not on the path";
  }
  EXPECT_EQ(mouse.Position(d.ctx).value(), (shared::Point{200, 120}));
  EXPECT_FALSE(leftButtonDown());
}

TEST_F(DragDisplayTest, CancelledDragLetsTheButtonGo) {
  dragDisplay d;
  EventClient client("glimt cancelled drag");
  ASSERT_NE(client.Handle, 0);
  ASSERT_TRUE(toCorner(*d.registry, client));
  Mouse mouse(d.registry);
  mouse.SetAutoDelay(base::Duration::zero());
  ASSERT_TRUE(mouse.SetPosition(d.ctx, {10, 10}).has_value());
  client.Events();

  // The drag's pauses and its limit run on a clock the test moves: the
  // button held 50 ms, the first motion at 75 ms, the limit at 95 ms while
  // the drag waits for its second motion at 100 ms. (Speed 0: each pause is
  // the shortest step.)
  mouse.SetSpeed(0);
  auto clock = std::make_shared<base::FakeClock>();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(clock), std::chrono::milliseconds(95));
  std::optional<base::Result<void>> r;
  std::thread dragger([&, ctx = ctx] { r = mouse.Drag(ctx, line({10, 10}, {200, 120})); });
  auto waitThenAdvance = [&](base::Duration d) {
    if (!clock->WaitForTimerIn(d, std::chrono::seconds(60))) return false;
    clock->Advance(d);
    return true;
  };
  // The next pause is armed once the first motion is made.
  const bool moved = waitThenAdvance(kDragHold) && waitThenAdvance(kDragStep) &&
                     clock->WaitForTimerIn(kDragStep, std::chrono::seconds(60));
  if (moved) clock->Advance(std::chrono::milliseconds(20));
  else cancel();
  dragger.join();
  cancel();
  ASSERT_TRUE(moved);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().Message(), "context deadline exceeded");
  std::vector<std::string> buttons;
  for (const auto& l : client.EventsUntil([](const std::vector<std::string>& lines) {
         return std::count(lines.begin(), lines.end(), "ButtonRelease button=1") > 0;
       })) {
    if (l.rfind("Button", 0) == 0) buttons.push_back(l);
  }
  EXPECT_EQ(buttons, (std::vector<std::string>{"ButtonPress button=1", "ButtonRelease button=1"}));
  EXPECT_FALSE(leftButtonDown());
  const auto where = mouse.Position(d.ctx).value();
  EXPECT_GT(where.X, 10);
  EXPECT_LT(where.X, 200);
}

}  // namespace
}  // namespace vorlan::glimt::mouse
