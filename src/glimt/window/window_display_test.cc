// Window objects over the native providers on a private Xvfb with openbox,
// checked against wmctrl.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "glimt/native/libnutcore/shim/shim_fixture_test.h"
#include "glimt/provider/libnutcore.h"
#include "glimt/window/window.h"
#include "testing/eventually.h"

namespace vorlan::glimt::window {
namespace {

using shim::EventClient;
using shim::SharedDisplay;

// x, y, width, height as wmctrl -lG lists them.
std::array<int64_t, 4> wmctrlGeometry(int64_t handle) {
  std::istringstream in(SharedDisplay().Run({"wmctrl", "-lG"}));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, desktop;
    std::array<int64_t, 4> g{};
    fields >> id >> desktop >> g[0] >> g[1] >> g[2] >> g[3];
    if (std::stoll(id, nullptr, 16) == handle) return g;
  }
  return {-1, -1, -1, -1};
}

class WindowDisplayTest : public shim::ShimDisplayTest {};

TEST_F(WindowDisplayTest, MoveAndResizeAsWmctrlReportsThem) {
  auto registry = std::make_shared<provider::Registry>();
  provider::RegisterLibnutcoreProviders(
      *registry, provider::WrapLibnutcoreClient(libnutcore::New(
                     std::chrono::milliseconds(1), std::chrono::milliseconds(1), "")));
  auto ctx = base::Context::Background();
  EventClient client("glimt window object");
  ASSERT_NE(client.Handle, 0);
  Window w(registry, static_cast<shared::WindowHandle>(client.Handle));
  EXPECT_EQ(w.Title(ctx).value_or(""), "glimt window object");

  // The window manager lists a mapped window once it has managed it, which
  // on a busy machine comes a while after the map: the cap bounds a hang.
  EXPECT_TRUE(vorlan::testing::Eventually([&] {
    const auto all = GetWindows(ctx, registry);
    return all && std::any_of(all->begin(), all->end(), [&](const auto& each) { return each.Handle == w.Handle; });
  }));

  auto settle = [&](auto done) { vorlan::testing::Eventually(done); };
  ASSERT_TRUE(w.Move(ctx, {200, 150}).value_or(false));
  settle([&] { return w.Region(ctx).value().Origin() == shared::Point{200, 150}; });
  const auto a = wmctrlGeometry(client.Handle);
  ASSERT_TRUE(w.Move(ctx, {330, 270}).value_or(false));
  settle([&] { return w.Region(ctx).value().Origin() == shared::Point{330, 270}; });
  const auto b = wmctrlGeometry(client.Handle);
  ASSERT_NE(a[0], -1);
  // wmctrl gives the frame's corner under openbox: compare the distance.
  EXPECT_EQ(b[0] - a[0], 130);
  EXPECT_EQ(b[1] - a[1], 120);

  ASSERT_TRUE(w.Resize(ctx, {250, 180}).value_or(false));
  settle([&] { return w.Region(ctx).value().Size() == shared::Size{250, 180}; });
  const auto c = wmctrlGeometry(client.Handle);
  EXPECT_EQ(c[2], 250);
  EXPECT_EQ(c[3], 180);
  EXPECT_EQ(w.Region(ctx).value(), (shared::Region{330, 270, 250, 180}));

  // Partly off the screen: the region is clipped to it.
  ASSERT_TRUE(w.Move(ctx, {1800, 1000}).value_or(false));
  settle([&] { return w.Region(ctx).value().Left == 1800; });
  EXPECT_EQ(w.Region(ctx).value(), (shared::Region{1800, 1000, 120, 80}));
}

}  // namespace
}  // namespace vorlan::glimt::window
