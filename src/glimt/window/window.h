// Desktop windows as objects: a Window is a window handle bound to the
// provider registry. Its title, region (clipped to the screen), moves,
// resizes, focus, minimise and restore go to the window provider, and its
// accessibility elements to the element-inspection provider; WaitFor polls
// for an element with util::SleepContext on the context's clock.
//
// Threads: none. A Window is an immutable value over shared providers and
// may be used from any thread; concurrent safety is the providers'.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "glimt/provider/provider.h"
#include "glimt/shared/shared.h"

namespace vorlan::glimt::window {

class Window {
 public:
  Window(std::shared_ptr<provider::Registry> registry, shared::WindowHandle handle)
      : registry_(std::move(registry)), Handle(handle) {}

  base::Result<std::string> Title(const base::Context& ctx) const;
  // The window's rectangle clipped to the screen.
  base::Result<shared::Region> Region(const base::Context& ctx) const;
  base::Result<bool> Move(const base::Context& ctx, shared::Point to) const;
  base::Result<bool> Resize(const base::Context& ctx, shared::Size size) const;
  base::Result<bool> Focus(const base::Context& ctx) const;
  base::Result<bool> Minimize(const base::Context& ctx) const;
  base::Result<bool> Restore(const base::Context& ctx) const;
  base::Result<shared::WindowElement> GetElements(const base::Context& ctx, int64_t limit) const;
  // The query's own ID is not passed on; only its description is.
  base::Result<shared::WindowElement> Find(const base::Context& ctx,
                                           const shared::WindowElementQuery& query) const;
  base::Result<std::vector<shared::WindowElement>> FindAll(
      const base::Context& ctx, const shared::WindowElementQuery& query) const;
  // Find until it succeeds or an attempt fails after the timeout; a timeout
  // of zero or less is one Find.
  base::Result<shared::WindowElement> WaitFor(const base::Context& ctx,
                                              const shared::WindowElementQuery& query,
                                              base::Duration timeout,
                                              base::Duration interval) const;

  const std::shared_ptr<provider::Registry>& Registry() const { return registry_; }

 private:
  std::shared_ptr<provider::Registry> registry_;

 public:
  shared::WindowHandle Handle = 0;
};

base::Result<std::vector<Window>> GetWindows(const base::Context& ctx,
                                             std::shared_ptr<provider::Registry> registry);
base::Result<Window> GetActiveWindow(const base::Context& ctx,
                                     std::shared_ptr<provider::Registry> registry);

// The intersection of a window's region with the screen's, never of
// negative size; a window wholly off screen keeps its corner and gets a zero
// width or height.
shared::Region normalizeRegion(shared::Region window, shared::Region screen);

}  // namespace vorlan::glimt::window
