// The mouse controller: pointer positions, clicks, buttons, scrolls, timed
// moves along a path and drags, through the registry's mouse provider, and
// the straight paths (Bresenham lines) those moves follow.
//
// A move takes one pause per pixel step, timed from Speed (pixels per
// second) and an easing curve, each pause ending at its step's due time
// counted from the first point (so the provider's own time does not add up
// along the path); the other actions pause AutoDelay first. The
// provider is looked up on every call; an empty slot gives the registry's
// missing-provider error, logged with component = "mouse".
//
// A drag is paced as a person's: the press, a hold, at most kDragMotions
// motions along the path (each at least kDragStep after the one before, and
// no faster than Speed), a hold, the release. Window managers and toolkits
// read a press, motion and release that come a millisecond apart as a
// click, or drop the motion before their grab is in place; openbox moves a
// window by its title bar only for a drag paced like this. A drag whose
// move fails or is cancelled lets the left button go again (under a fresh
// two-second context) before it returns the move's error, so no button is
// left held on the desktop.
//
// Threads: none. A Mouse holds only its configuration; concurrent calls
// interleave at the provider. Every pause is util::SleepContext.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "glimt/provider/provider.h"
#include "glimt/shared/shared.h"

namespace vorlan::glimt::mouse {

inline constexpr base::Duration kDefaultAutoDelay = std::chrono::milliseconds(100);
inline constexpr int64_t kDefaultSpeed = 1000;  // pixels per second
// How long a drag that went wrong may take to let the left button go.
inline constexpr base::Duration kDragReleaseTimeout = std::chrono::seconds(2);
// A drag's pace: the pause after its press and before its release, the
// least pause between two of its motions, and how many motions it makes
// along its path at most.
inline constexpr base::Duration kDragHold = std::chrono::milliseconds(50);
inline constexpr base::Duration kDragStep = std::chrono::milliseconds(25);
inline constexpr int64_t kDragMotions = 8;

struct Config {
  base::Duration AutoDelay = kDefaultAutoDelay;
  int64_t Speed = kDefaultSpeed;
};

using EasingFunction = std::function<double(double)>;
using Path = std::vector<shared::Point>;

// Progress unchanged, held to [0, 1].
double Linear(double fraction);
// The pauses before points 1..steps of a path; an empty easing is Linear.
std::vector<base::Duration> CalculateMovementTimesteps(int64_t steps, int64_t speed,
                                                       const EasingFunction& easing);
// Bresenham's line from `from` to `to`, both ends included.
Path line(shared::Point from, shared::Point to);
// The indexes of the path points a drag's motions go to: at most `motions`
// of them, spread evenly, the last point always included (none for a path
// of one point).
std::vector<size_t> dragStops(size_t points, int64_t motions);

class Mouse {
 public:
  // A null registry is replaced by an empty one. A registered provider gets
  // SetMouseDelay(0): the pacing is this controller's.
  explicit Mouse(std::shared_ptr<provider::Registry> registry);

  const Config& GetConfig() const { return config_; }
  void SetAutoDelay(base::Duration delay) { config_.AutoDelay = delay; }
  void SetSpeed(int64_t speed) { config_.Speed = speed; }

  base::Result<void> SetPosition(const base::Context& ctx, shared::Point p);
  base::Result<shared::Point> Position(const base::Context& ctx);
  // The first point at once, then one pause and position per later point.
  // Only the first easing given is used.
  base::Result<void> Move(const base::Context& ctx, const Path& path,
                          const std::vector<EasingFunction>& easings = {});
  base::Result<void> Click(const base::Context& ctx, shared::Button button);
  base::Result<void> DoubleClick(const base::Context& ctx, shared::Button button);
  base::Result<void> PressButton(const base::Context& ctx, shared::Button button);
  base::Result<void> ReleaseButton(const base::Context& ctx, shared::Button button);
  base::Result<void> LeftClick(const base::Context& ctx) { return Click(ctx, shared::Button::Left); }
  base::Result<void> RightClick(const base::Context& ctx) {
    return Click(ctx, shared::Button::Right);
  }
  base::Result<void> ScrollUp(const base::Context& ctx, int64_t amount);
  base::Result<void> ScrollDown(const base::Context& ctx, int64_t amount);
  base::Result<void> ScrollLeft(const base::Context& ctx, int64_t amount);
  base::Result<void> ScrollRight(const base::Context& ctx, int64_t amount);
  // Put the pointer at the path's start, press the left button there, move
  // along the rest of the path, release; paced as the header says.
  base::Result<void> Drag(const base::Context& ctx, const Path& path);

  // Paths from the current position; the pointer does not move.
  base::Result<Path> StraightTo(const base::Context& ctx, shared::Point target);
  base::Result<Path> Up(const base::Context& ctx, int64_t n);
  base::Result<Path> Down(const base::Context& ctx, int64_t n);
  base::Result<Path> Left(const base::Context& ctx, int64_t n);
  base::Result<Path> Right(const base::Context& ctx, int64_t n);

 private:
  base::Result<std::shared_ptr<provider::MouseProvider>> mouseProvider() const;
  // Pauses AutoDelay, then looks the provider up.
  base::Result<std::shared_ptr<provider::MouseProvider>> pauseThenProvider(
      const base::Context& ctx) const;
  // The pauses and positions of Move after its first point.
  base::Result<void> moveOn(const base::Context& ctx, provider::MouseProvider& m, const Path& path,
                            const EasingFunction& easing) const;
  base::Result<Path> pathBy(const base::Context& ctx, int64_t dx, int64_t dy);
  // The hold after the press, the paced motions and the hold before the
  // release of a drag whose button is down.
  base::Result<void> dragOn(const base::Context& ctx, provider::MouseProvider& m,
                            const Path& path) const;

  std::shared_ptr<provider::Registry> registry_;
  Config config_;
};

}  // namespace vorlan::glimt::mouse
