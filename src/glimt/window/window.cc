/*
 * Implements window objects as thin calls through the provider registry. Each operation looks up
 * its provider, returns the lookup error if there is none, and otherwise passes the handle on and
 * hands the answer back. Region combines two providers, clipping the window's rectangle to the
 * screen's, and WaitFor builds polling on top of Find and the cancellable pause. Windows hold no
 * state beyond the registry pointer and the handle, so each call asks the providers afresh.
 */
#include "glimt/window/window.h"

#include <algorithm>
#include <utility>

#include "base/gostr.h"
#include "glimt/util/util.h"

namespace vorlan::glimt::window {

shared::Region normalizeRegion(shared::Region w, shared::Region screen) {
  shared::Region r = w;
  // Moving the left edge in must take the same amount off the width, or the right edge would move
  // too: left -100 and width 400 on a screen starting at 0 become 0 and 300.
  if (screen.Left > r.Left) {
    r.Width -= screen.Left - r.Left;
    r.Left = screen.Left;
  }
  if (screen.Top > r.Top) {
    r.Height -= screen.Top - r.Top;
    r.Top = screen.Top;
  }
  r.Width = std::max<int64_t>(r.Width, 0);
  r.Height = std::max<int64_t>(r.Height, 0);
  const int64_t right = screen.Left + screen.Width;
  const int64_t bottom = screen.Top + screen.Height;
  // The far edges are cut after the corner is settled: left 1800 and width 400 on a 1920 wide
  // screen leave 120.
  if (r.Left + r.Width > right) r.Width = right - r.Left;
  if (r.Top + r.Height > bottom) r.Height = bottom - r.Top;
  // A window beyond the far edge comes out negative above, such as 1920 - 2000 = -80, and ends at
  // zero with its corner still at 2000. One off the near side has already had its corner moved to
  // the screen's edge.
  r.Width = std::max<int64_t>(r.Width, 0);
  r.Height = std::max<int64_t>(r.Height, 0);
  return r;
}

base::Result<std::vector<Window>> GetWindows(const base::Context& ctx,
                                             std::shared_ptr<provider::Registry> registry) {
  auto p = registry->Window();
  if (!p) return base::Fail(p.error());
  auto handles = (*p)->GetWindows(ctx);
  if (!handles) return base::Fail(handles.error());
  std::vector<Window> out;
  out.reserve(handles->size());
  // Each window gets its own shared reference to the registry, which therefore lives as long as
  // any of them.
  for (auto h : *handles) out.emplace_back(registry, h);
  return out;
}

base::Result<Window> GetActiveWindow(const base::Context& ctx,
                                     std::shared_ptr<provider::Registry> registry) {
  auto p = registry->Window();
  if (!p) return base::Fail(p.error());
  auto h = (*p)->GetActiveWindow(ctx);
  if (!h) return base::Fail(h.error());
  // The registry is moved only here, after its last use in this function.
  return Window(std::move(registry), *h);
}

base::Result<std::string> Window::Title(const base::Context& ctx) const {
  auto p = registry_->Window();
  if (!p) return base::Fail(p.error());
  return (*p)->GetWindowTitle(ctx, Handle);
}

base::Result<shared::Region> Window::Region(const base::Context& ctx) const {
  auto p = registry_->Window();
  if (!p) return base::Fail(p.error());
  auto region = (*p)->GetWindowRegion(ctx, Handle);
  if (!region) return base::Fail(region.error());
  // The screen is looked up only after the window's region was read, so an error from the window
  // provider is the one reported when both would fail.
  auto screen = registry_->Screen();
  if (!screen) return base::Fail(screen.error());
  auto size = (*screen)->ScreenSize(ctx);
  if (!size) return base::Fail(size.error());
  return normalizeRegion(*region, *size);
}

// A false from the provider is passed on as a value, distinct from an error; callers must check
// both. The same holds for the other bool operations.
base::Result<bool> Window::Move(const base::Context& ctx, shared::Point to) const {
  auto p = registry_->Window();
  if (!p) return base::Fail(p.error());
  return (*p)->MoveWindow(ctx, Handle, to);
}

base::Result<bool> Window::Resize(const base::Context& ctx, shared::Size size) const {
  auto p = registry_->Window();
  if (!p) return base::Fail(p.error());
  return (*p)->ResizeWindow(ctx, Handle, size);
}

base::Result<bool> Window::Focus(const base::Context& ctx) const {
  auto p = registry_->Window();
  if (!p) return base::Fail(p.error());
  return (*p)->FocusWindow(ctx, Handle);
}

base::Result<bool> Window::Minimize(const base::Context& ctx) const {
  auto p = registry_->Window();
  if (!p) return base::Fail(p.error());
  return (*p)->MinimizeWindow(ctx, Handle);
}

base::Result<bool> Window::Restore(const base::Context& ctx) const {
  auto p = registry_->Window();
  if (!p) return base::Fail(p.error());
  return (*p)->RestoreWindow(ctx, Handle);
}

base::Result<shared::WindowElement> Window::GetElements(const base::Context& ctx,
                                                        int64_t limit) const {
  auto p = registry_->ElementInspection();
  if (!p) return base::Fail(p.error());
  return (*p)->GetElements(ctx, Handle, limit);
}

base::Result<shared::WindowElement> Window::Find(const base::Context& ctx,
                                                 const shared::WindowElementQuery& query) const {
  auto p = registry_->ElementInspection();
  if (!p) return base::Fail(p.error());
  return (*p)->FindElement(ctx, Handle, query.By.Description);
}

base::Result<std::vector<shared::WindowElement>> Window::FindAll(
    const base::Context& ctx, const shared::WindowElementQuery& query) const {
  auto p = registry_->ElementInspection();
  if (!p) return base::Fail(p.error());
  return (*p)->FindElements(ctx, Handle, query.By.Description);
}

base::Result<shared::WindowElement> Window::WaitFor(const base::Context& ctx,
                                                    const shared::WindowElementQuery& query,
                                                    base::Duration timeout,
                                                    base::Duration interval) const {
  if (timeout <= base::Duration::zero()) return Find(ctx, query);
  const auto& clock = ctx.GetClock();
  const base::TimePoint deadline = clock->Now() + timeout;
  for (;;) {
    // Checked before each attempt, so an ended context reports its own error and no further Find
    // is made.
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto found = Find(ctx, query);
    if (found) return found;
    // The deadline is tested only after a failed attempt, and the pause is not shortened to fit
    // it. With a timeout of 1.5 s and an interval of 1 s, attempts run at 0, 1 and 2 s, and the
    // last one reports the timeout. An attempt exactly on the deadline is still followed by
    // another.
    if (clock->Now() > deadline) {
      return base::Fail(base::Error::Wrapped(
          fmt::format("timed out waiting for window element query {} after {}: {}",
                      base::GoQuote(query.ID), base::FormatDuration(timeout),
                      found.error().Message()),
          found.error()));
    }
    // An interval of zero or less does not pause, so attempts then follow one another directly
    // until the deadline.
    if (auto slept = util::SleepContext(ctx, interval); !slept) return base::Fail(slept.error());
  }
}

}  // namespace vorlan::glimt::window
