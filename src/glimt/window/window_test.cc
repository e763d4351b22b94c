/*
 * Tests window objects against scripted providers instead of a desktop. One fake records the
 * window calls, one reports a fixed 1920 by 1080 screen, and one lets an element appear on a
 * chosen attempt while noting when each attempt came. The fixture registers all three and shares
 * one fake clock between the context and the element provider, so polling times can be compared
 * exactly. Separate cases cover the clipping arithmetic and registries with empty slots.
 */
#include "glimt/window/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "glimt/util/fake_clock_driver_test.h"

namespace vorlan::glimt::window {
namespace {

using namespace std::chrono_literals;

TEST(NormalizeRegionTest, ClipsToTheScreen) {
  const shared::Region screen{0, 0, 1920, 1080};
  struct Case {
    shared::Region in, want;
  };
  // In order: overhang on the left, overhang at the bottom right, wholly off the right, wholly off
  // the left, larger than the screen, and fully inside. Off the right, the corner stays at 2000;
  // off the left, it moves from -500 to 0. The oversized window is first cut to 4990 at the near
  // edges and then to the screen at the far ones.
  const std::vector<Case> cases = {
      {{-100, 50, 400, 300}, {0, 50, 300, 300}},
      {{1800, 1000, 400, 300}, {1800, 1000, 120, 80}},
      {{2000, 0, 100, 100}, {2000, 0, 0, 100}},
      {{-500, 0, 100, 100}, {0, 0, 0, 100}},
      {{-10, -10, 5000, 5000}, screen},
      {{10, 20, 30, 40}, {10, 20, 30, 40}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRegion(c.in, screen), c.want) << c.in.String();
}

// Stands in for the window provider and logs calls as text with the handle at the end, so one
// comparison checks operation, arguments, handle and order. The title, restore and lookup calls
// leave no entry.
class scriptedWindows final : public provider::WindowProvider {
 public:
  std::vector<std::string> calls;
  // Hangs 100 over the left edge, so a caller that gets it back unclipped is noticed.
  shared::Region region{-100, 50, 400, 300};
  base::Result<bool> FocusWindow(const base::Context&, shared::WindowHandle h) override {
    return note("Focus", h);
  }
  base::Result<shared::WindowHandle> GetActiveWindow(const base::Context&) override { return 42; }
  base::Result<shared::Region> GetWindowRegion(const base::Context&, shared::WindowHandle h) override {
    calls.push_back("Region " + std::to_string(h));
    return region;
  }
  base::Result<std::string> GetWindowTitle(const base::Context&, shared::WindowHandle h) override {
    return "title of " + std::to_string(h);
  }
  base::Result<std::vector<shared::WindowHandle>> GetWindows(const base::Context&) override {
    return std::vector<shared::WindowHandle>{5, 6};
  }
  base::Result<bool> MinimizeWindow(const base::Context&, shared::WindowHandle h) override {
    return note("Minimize", h);
  }
  base::Result<bool> MoveWindow(const base::Context&, shared::WindowHandle h, shared::Point p) override {
    return note("Move " + p.String(), h);
  }
  base::Result<bool> ResizeWindow(const base::Context&, shared::WindowHandle h, shared::Size s) override {
    return note("Resize " + s.String(), h);
  }
  base::Result<bool> RestoreWindow(const base::Context&, shared::WindowHandle) override {
    return base::Fail(base::Error("restore is not supported on linux"));
  }

 private:
  // Answers false without an error, which shows whether Window hands on the provider's value or
  // makes up a success of its own.
  base::Result<bool> note(const std::string& what, shared::WindowHandle h) {
    calls.push_back(what + " " + std::to_string(h));
    return false;  // passed through as it is
  }
};

class fixedScreen final : public provider::ScreenProvider {
 public:
  base::Result<shared::Image> GrabScreen(const base::Context&) override { return shared::Image{}; }
  base::Result<shared::Image> GrabScreenRegion(const base::Context&, shared::Region) override {
    return shared::Image{};
  }
  base::Result<void> HighlightScreenRegion(const base::Context&, shared::Region, provider::Duration,
                                           double) override {
    return base::Ok();
  }
  base::Result<int64_t> ScreenHeight(const base::Context&) override { return 1080; }
  // The only answer here that Window uses; the other overrides exist because the class must be
  // concrete to be instantiated.
  base::Result<shared::Region> ScreenSize(const base::Context&) override {
    return shared::Region{0, 0, 1920, 1080};
  }
  base::Result<int64_t> ScreenWidth(const base::Context&) override { return 1920; }
};

// Fails each find until the attempt numbered appear_at, counting from one. It keeps the ID and
// role it was asked for and, when a clock is set, the time of the attempt.
class lateElements final : public provider::ElementInspectionProvider {
 public:
  int finds = 0;
  int appear_at = 0;  // the n-th find succeeds; 0: never
  std::vector<std::string> descriptions;
  std::shared_ptr<base::FakeClock> clock;
  // Milliseconds since the fake clock's epoch, one entry per find; this is how the tests see the
  // polling rhythm.
  std::vector<int64_t> find_ms;
  base::Result<shared::WindowElement> FindElement(const base::Context&, shared::WindowHandle,
                                                  const shared::WindowElementDescription& d) override {
    ++finds;
    descriptions.push_back(d.ID + "/" + d.Role);
    if (clock) {
      find_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                            clock->Now().time_since_epoch())
                            .count());
    }
    // Equality, not "at least": only that single attempt succeeds. Since finds is already
    // incremented, it is never 0 here and the default never matches.
    if (finds == appear_at) return shared::WindowElement{.Title = std::string("OK")};
    return base::Fail(base::Error("element not found"));
  }
  base::Result<std::vector<shared::WindowElement>> FindElements(
      const base::Context&, shared::WindowHandle, const shared::WindowElementDescription&) override {
    return std::vector<shared::WindowElement>(2);
  }
  base::Result<shared::WindowElement> GetElements(const base::Context&, shared::WindowHandle,
                                                  int64_t limit) override {
    // Echoes the limit in Value so that the test can see it arrive.
    return shared::WindowElement{.Value = std::to_string(limit)};
  }
};

struct windowFixture {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::Context::Background(clock);
  std::shared_ptr<scriptedWindows> windows = std::make_shared<scriptedWindows>();
  std::shared_ptr<lateElements> elements = std::make_shared<lateElements>();
  // Runs as a member initializer and reads windows, elements and clock, so registry must stay
  // declared after them; members are initialized in declaration order.
  std::shared_ptr<provider::Registry> registry = [this] {
    auto r = std::make_shared<provider::Registry>();
    r->RegisterWindow(windows);
    r->RegisterScreen(std::make_shared<fixedScreen>());
    r->RegisterElementInspection(elements);
    // The same clock drives the context's pauses, so recorded times and the waits between them
    // agree.
    elements->clock = clock;
    return r;
  }();
};

TEST(WindowTest, OperationsForwardTheHandleAndPassAnswersThrough) {
  windowFixture f;
  auto all = GetWindows(f.ctx, f.registry).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].Handle, 6u);
  const Window w = GetActiveWindow(f.ctx, f.registry).value();
  EXPECT_EQ(w.Handle, 42u);
  EXPECT_EQ(w.Title(f.ctx).value(), "title of 42");
  // The scripted region after clipping: 100 is lost on the left, so 400 becomes 300.
  EXPECT_EQ(w.Region(f.ctx).value(), (shared::Region{0, 50, 300, 300}));
  // value() would throw on an error, so this tells a plain false from a failure.
  EXPECT_FALSE(w.Move(f.ctx, {3, 4}).value());
  EXPECT_FALSE(w.Resize(f.ctx, {5, 6}).value());
  EXPECT_FALSE(w.Focus(f.ctx).value());
  EXPECT_FALSE(w.Minimize(f.ctx).value());
  EXPECT_EQ(w.Restore(f.ctx).error().Message(), "restore is not supported on linux");
  EXPECT_EQ(f.windows->calls,
            (std::vector<std::string>{"Region 42", "Move (3, 4) 42", "Resize (5x6) 42", "Focus 42",
                                      "Minimize 42"}));
  EXPECT_EQ(w.GetElements(f.ctx, 7).value().Value, "7");
  EXPECT_EQ(w.FindAll(f.ctx, {}).value().size(), 2u);
  // Only the description travels, not the query's own ID.
  shared::WindowElementQuery a{.ID = "first", .By = {.Description = {.ID = "d", .Role = "button"}}};
  // The two queries differ only in their own ID, so equal entries in the log prove that it was
  // dropped.
  shared::WindowElementQuery b = a;
  b.ID = "second";
  (void)w.Find(f.ctx, a);
  (void)w.Find(f.ctx, b);
  EXPECT_EQ(f.elements->descriptions, (std::vector<std::string>{"d/button", "d/button"}));
}

TEST(WindowTest, WaitForPollsUntilFoundOrPastTheDeadline) {
  {
    // The third attempt succeeds, after two full pauses and well inside the 2 s timeout.
    windowFixture f;
    f.elements->appear_at = 3;
    const Window w(f.registry, 1);
    // The call blocks on fake timers, so the helper runs it on a thread and steps the clock while
    // a timer is armed. The 10 ms step divides the interval evenly; 50 steps make one 500 ms pause
    // and the attempts land on exact times.
    auto r = testing::RunAdvancing(*f.clock, 10ms,
                                   [&] { return w.WaitFor(f.ctx, {}, 2s, 500ms); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Title, "OK");
    EXPECT_EQ(f.elements->find_ms, (std::vector<int64_t>{0, 500, 1000}));
  }
  {
    windowFixture f;
    const Window w(f.registry, 1);
    // The quotes in the ID show that the timeout message escapes it.
    shared::WindowElementQuery q{.ID = "save \"button\""};
    auto r = testing::RunAdvancing(*f.clock, 10ms, [&] { return w.WaitFor(f.ctx, q, 1500ms, 1s); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "timed out waiting for window element query \"save \\\"button\\\"\" after 1.5s: "
              "element not found");
    // The attempt at 1 s is before the 1.5 s deadline and is followed by a full pause, so the
    // timeout is noticed only at 2 s.
    EXPECT_EQ(f.elements->find_ms, (std::vector<int64_t>{0, 1000, 2000}));
  }
  {
    windowFixture f;
    const Window w(f.registry, 1);
    // No timeout: one Find, its error unwrapped.
    EXPECT_EQ(w.WaitFor(f.ctx, {}, 0s, 1s).error().Message(), "element not found");
    // Called without the clock helper, since a single find arms no timer.
    EXPECT_EQ(f.elements->finds, 1);
    auto [ended, cancel] = base::WithCancel(f.ctx);
    cancel();
    // The context's error, not "element not found", shows that the context is checked ahead of the
    // first find.
    EXPECT_EQ(w.WaitFor(ended, {}, 1s, 1s).error().Message(), "context canceled");
  }
}

TEST(WindowTest, EmptyRegistryNamesTheMissingSlot) {
  auto ctx = base::Context::Background();
  auto empty = std::make_shared<provider::Registry>();
  EXPECT_EQ(GetWindows(ctx, empty).error().Message(), "provider \"window\" is not registered");
  const Window w(empty, 1);
  // Region needs two providers, and with both missing the window slot is the one named.
  EXPECT_EQ(w.Region(ctx).error().Message(), "provider \"window\" is not registered");
  EXPECT_EQ(w.Find(ctx, {}).error().Message(),
            "provider \"element-inspection\" is not registered");
  // With the window slot filled, Region gets past its first lookup and must name the screen
  // instead.
  auto only_windows = std::make_shared<provider::Registry>();
  auto windows = std::make_shared<scriptedWindows>();
  only_windows->RegisterWindow(windows);
  EXPECT_EQ(Window(only_windows, 1).Region(ctx).error().Message(),
            "provider \"screen\" is not registered");
  // The logged call shows that the window's region was read before the screen lookup failed.
  EXPECT_EQ(windows->calls, (std::vector<std::string>{"Region 1"}));
}

}  // namespace
}  // namespace vorlan::glimt::window
