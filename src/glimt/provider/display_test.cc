// One real run per provider family: the providers over the bridge client on
// a private Xvfb with openbox, read back through the event client, xdotool
// and wmctrl.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "glimt/native/libnutcore/shim/shim_fixture_test.h"
#include "glimt/provider/libnutcore.h"
#include "testing/eventually.h"

namespace vorlan::glimt::provider {
namespace {

using shim::EventClient;
using shim::SharedDisplay;

// Builds a registry over a new client for each test, so tests share the display but not their
// providers. Both delays are 1 ms to keep the runs short.
struct displayProviders {
  displayProviders() {
    RegisterLibnutcoreProviders(
        registry, WrapLibnutcoreClient(libnutcore::New(std::chrono::milliseconds(1),
                                                       std::chrono::milliseconds(1), "")));
  }
  Registry registry;
  base::Context ctx = base::Context::Background();
};

// Keeps the order of the lines. Searching backwards from position 0 can match only at the start,
// so "KeyPress keysym=0x63 state=4" stays while a line with "Key" further along is dropped.
std::vector<std::string> keyAndButtonLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind("Key", 0) == 0 || l.rfind("Button", 0) == 0) out.push_back(l);
  }
  return out;
}

// The corner wmctrl reports for a window (its frame's, under openbox), once
// the window manager lists it: that comes a moment after the window maps,
// later on a loaded machine.
std::pair<int64_t, int64_t> wmctrlCorner(int64_t handle) {
  // This value survives if the window is never listed, and lets the caller tell that case apart.
  std::pair<int64_t, int64_t> corner{-1, -1};
  vorlan::testing::Eventually([&] {
    std::istringstream in(SharedDisplay().Run({"wmctrl", "-lG"}));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string id, desktop;
      int64_t x = 0, y = 0;
      fields >> id >> desktop >> x >> y;
      // The listing gives ids in hexadecimal with a 0x prefix, which base 16 accepts: "0x01e00003"
      // becomes 31457283. Comparing numbers makes the zero padding irrelevant.
      if (std::stoll(id, nullptr, 16) == handle) {
        corner = {x, y};
        return true;
      }
    }
    return false;
  });
  return corner;
}

class ProviderDisplayTest : public shim::ShimDisplayTest {};

TEST_F(ProviderDisplayTest, KeyboardChordAndPointerClickReachTheClient) {
  displayProviders p;
  auto keyboard = p.registry.Keyboard().value();
  auto mouse = p.registry.Mouse().value();
  auto window = p.registry.Window().value();
  EventClient client("glimt provider input");
  ASSERT_NE(client.Handle, 0);
  // The pointer goes to the middle of the window so that the click and the scroll land on this
  // client.
  const auto region = window->GetWindowRegion(p.ctx, static_cast<uint64_t>(client.Handle));
  ASSERT_TRUE(region.has_value()) << region.error().Message();
  ASSERT_TRUE(mouse
                  ->SetMousePosition(p.ctx, {region->Left + region->Width / 2,
                                             region->Top + region->Height / 2})
                  .has_value());
  // Drops what the client has reported so far, so that the comparison below starts with the chord.
  client.Events();

  ASSERT_TRUE(keyboard->Click(p.ctx, {shared::Key::LeftControl, shared::Key::C}).has_value());
  // X reports the modifier state as it was just before each event. Control's own press therefore
  // shows 0, while the c events and Control's release show 4, the control mask. The keys come up
  // in the reverse of the order they went down.
  EXPECT_EQ(keyAndButtonLines(client.Events()),
            (std::vector<std::string>{"KeyPress keysym=0xffe3 state=0", "KeyPress keysym=0x63 state=4",
                                      "KeyRelease keysym=0x63 state=4",
                                      "KeyRelease keysym=0xffe3 state=4"}));

  ASSERT_TRUE(mouse->Click(p.ctx, shared::Button::Left).has_value());
  ASSERT_TRUE(mouse->ScrollDown(p.ctx, 1).has_value());
  // The window manager may hold a click until it has seen it itself.
  const auto clicks = client.EventsUntil([](const std::vector<std::string>& lines) {
    // Button 5 is X's wheel-down, and its release is the last event the two actions cause, so once
    // it is seen the earlier ones have arrived as well.
    return std::count(lines.begin(), lines.end(), "ButtonRelease button=5") > 0;
  });
  EXPECT_EQ(keyAndButtonLines(clicks),
            (std::vector<std::string>{"ButtonPress button=1", "ButtonRelease button=1",
                                      "ButtonPress button=5", "ButtonRelease button=5"}));
}

TEST_F(ProviderDisplayTest, PointerPositionAsXdotoolReadsIt) {
  displayProviders p;
  auto mouse = p.registry.Mouse().value();
  ASSERT_TRUE(mouse->SetMousePosition(p.ctx, {123, 234}).has_value());
  const std::string location = SharedDisplay().Run({"xdotool", "getmouselocation"});
  // The trailing space ends the number, so a y of 2340 would not pass for 234.
  EXPECT_EQ(location.rfind("x:123 y:234 ", 0), 0u) << location;
  EXPECT_EQ(mouse->CurrentMousePosition(p.ctx).value(), (shared::Point{123, 234}));
}

TEST_F(ProviderDisplayTest, GrabIsTheScreenAtDensityOne) {
  displayProviders p;
  auto screen = p.registry.Screen().value();
  EXPECT_EQ(screen->ScreenSize(p.ctx).value(), (shared::Region{0, 0, 1920, 1080}));
  auto shot = screen->GrabScreen(p.ctx);
  ASSERT_TRUE(shot.has_value()) << shot.error().Message();
  EXPECT_EQ(shot->Width, 1920);
  EXPECT_EQ(shot->Height, 1080);
  EXPECT_EQ(shot->PixelDensity, (shared::PixelDensity{1, 1}));
  EXPECT_EQ(shot->ID, "grabScreenResult");
  // ByteWidth is the length of a whole row, so the check holds even if rows are longer than their
  // visible pixels.
  EXPECT_EQ(static_cast<int64_t>(shot->Data.size()), shot->ByteWidth * 1080);
  auto part = screen->GrabScreenRegion(p.ctx, {100, 50, 30, 20});
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->Width, 30);
  // The density must stay 1 for a part of the screen: 30 pixels for the 30 units requested, not 30
  // measured against the full 1920.
  EXPECT_EQ(part->PixelDensity, (shared::PixelDensity{1, 1}));
}

TEST_F(ProviderDisplayTest, MoveWindowAsWmctrlReportsIt) {
  displayProviders p;
  auto window = p.registry.Window().value();
  EventClient client("glimt provider geometry");
  ASSERT_NE(client.Handle, 0);
  const auto handle = static_cast<shared::WindowHandle>(client.Handle);
  auto title = window->GetWindowTitle(p.ctx, handle);
  EXPECT_EQ(title.value_or(""), "glimt provider geometry");

  // wmctrl reports the frame's corner, so the check is the distance
  // between two moves.
  auto moveTo = [&](int64_t x, int64_t y) {
    auto moved = window->MoveWindow(p.ctx, handle, {x, y});
    EXPECT_TRUE(moved.value_or(false));
    // A move is a request to the window manager, so the new position may show up late. Reading
    // wmctrl before the provider sees the target could return the old corner.
    vorlan::testing::Eventually([&] {
      auto r = window->GetWindowRegion(p.ctx, handle);
      return r && r->Left == x && r->Top == y;
    });
    return wmctrlCorner(client.Handle);
  };
  const auto a = moveTo(200, 150);
  const auto b = moveTo(330, 270);
  ASSERT_NE(a.first, -1);
  // A constant frame offset cancels out. If the frame began 1 left and 20 above the client area,
  // the corners would be (199, 130) and (329, 250), still 130 and 120 apart.
  EXPECT_EQ((std::pair<int64_t, int64_t>{b.first - a.first, b.second - a.second}),
            (std::pair<int64_t, int64_t>{130, 120}));
  EXPECT_EQ(window->GetWindowRegion(p.ctx, handle).value().Origin(), (shared::Point{330, 270}));
}

// A filled registry is shared read-only, and the providers over one client
// may be driven from several threads at once.
TEST_F(ProviderDisplayTest, ProvidersOfOneRegistryFromSeveralThreads) {
  displayProviders p;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the registry
    // and the counter are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        bool ok = true;
        switch (t % 3) {
          case 0:
            // The position read back is not compared, since threads 0 and 3 both move the pointer
            // and either may act between the other's two calls.
            ok = p.registry.Mouse().value()->SetMousePosition(p.ctx, {10 + i, 20 + t}).has_value() &&
                 p.registry.Mouse().value()->CurrentMousePosition(p.ctx).has_value();
            break;
          case 1:
            ok = p.registry.Screen().value()->GrabScreenRegion(p.ctx, {0, 0, 16, 16}).has_value();
            break;
          default:
            ok = p.registry.Window().value()->GetWindows(p.ctx).has_value() &&
                 !p.registry.Clipboard().has_value();
            p.registry.Logger()->Debug("tick", {});
            break;
        }
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  // Joining comes before the count is read and before the locals the threads refer to are
  // destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vorlan::glimt::provider
