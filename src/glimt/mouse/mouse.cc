/*
 * Turns pointer requests into provider calls and does the waiting itself. Clicks, button changes,
 * scrolls and single positionings wait AutoDelay, look the provider up and make one call. Move and
 * Drag look it up once and keep it for the whole path: Move visits each point on a schedule worked
 * out from speed and easing, while Drag visits a few stops between a press and a release. The path
 * builders only read the position and return points, which the caller then passes to Move or Drag.
 * The first step that fails ends the action.
 */
#include "glimt/mouse/mouse.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "glimt/log/log.h"
#include "glimt/util/util.h"

namespace vorlan::glimt::mouse {

// NaN fails both comparisons and comes back unchanged; CalculateMovementTimesteps catches it.
double Linear(double fraction) {
  if (fraction < 0) return 0;
  if (fraction > 1) return 1;
  return fraction;
}

std::vector<base::Duration> CalculateMovementTimesteps(int64_t steps, int64_t speed,
                                                       const EasingFunction& easing) {
  if (steps <= 0) return {};
  // Without a positive speed there are no waits, but the caller indexes by step, so it still gets
  // one zero per step.
  if (speed <= 0) return std::vector<base::Duration>(static_cast<size_t>(steps));
  const EasingFunction& ease = easing ? easing : EasingFunction(Linear);
  // The whole path's time in nanoseconds: 190 steps at 1000 pixels per second give 190,000,000.
  const auto total = static_cast<int64_t>(1e9 * static_cast<double>(steps) /
                                          static_cast<double>(speed));
  std::vector<base::Duration> out;
  out.reserve(static_cast<size_t>(steps));
  int64_t previous = 0;
  for (int64_t k = 1; k <= steps; ++k) {
    double f = ease(static_cast<double>(k) / static_cast<double>(steps));
    if (!(f >= 0)) f = 0;  // NaN counts as no progress
    if (f > 1) f = 1;
    // Each pause is the difference of two cumulative times, so rounding does not add up. Three
    // steps at speed 7 total 428,571,428 ns and split into 142,857,142, 142,857,143 and
    // 142,857,143.
    const auto cumulative = static_cast<int64_t>(f * static_cast<double>(total));
    // A curve that runs backwards gives a zero pause, not a negative one. Cumulative times of 60,
    // 40 and 100 yield 60, 0 and 60.
    out.emplace_back(std::max<int64_t>(cumulative - previous, 0));
    previous = cumulative;
  }
  return out;
}

Path line(shared::Point from, shared::Point to) {
  const int64_t dx = std::llabs(to.X - from.X);
  const int64_t dy = std::llabs(to.Y - from.Y);
  const int64_t sx = from.X < to.X ? 1 : (from.X > to.X ? -1 : 0);
  const int64_t sy = from.Y < to.Y ? 1 : (from.Y > to.Y ? -1 : 0);
  int64_t err = dx - dy;
  Path path;
  // One point per step on the longer axis, plus the start.
  path.reserve(static_cast<size_t>(std::max(dx, dy) + 1));
  shared::Point p = from;
  for (;;) {
    path.push_back(p);
    if (p == to) break;
    // Both tests use the value from before err changes, so one round can step on both axes. From
    // (0,0) to (3,1), err starts at 2 and the points are (0,0), (1,0), (2,1), (3,1).
    const int64_t e2 = 2 * err;
    if (e2 > -dy) {
      err -= dy;
      p.X += sx;
    }
    if (e2 < dx) {
      err += dx;
      p.Y += sy;
    }
  }
  return path;
}

std::vector<size_t> dragStops(size_t points, int64_t motions) {
  if (points < 2) return {};
  const size_t steps = points - 1;
  // A limit below 1 counts as 1, so the last point is still reached. Having no more stops than
  // steps keeps the indexes strictly rising.
  const size_t n = std::min<size_t>(steps, static_cast<size_t>(std::max<int64_t>(motions, 1)));
  std::vector<size_t> out;
  out.reserve(n);
  // Rounds to the nearest index. For 191 points and 8 motions the stops begin 24, 48, 71 and end
  // at exactly 190.
  for (size_t k = 1; k <= n; ++k) out.push_back((k * steps + n / 2) / n);
  return out;
}

Mouse::Mouse(std::shared_ptr<provider::Registry> registry)
    : registry_(registry ? std::move(registry) : std::make_shared<provider::Registry>()) {
  // Asks the registry directly, so building a Mouse with an empty slot logs nothing.
  if (auto p = registry_->Mouse()) (*p)->SetMouseDelay(base::Duration::zero());
}

base::Result<std::shared_ptr<provider::MouseProvider>> Mouse::mouseProvider() const {
  auto p = registry_->Mouse();
  // The explicit std::string matters: a bare literal would sit in std::any as a const char*, which
  // any_cast<std::string> rejects.
  if (!p) registry_->Logger()->Error(p.error(), {{"component", std::string("mouse")}});
  return p;
}

base::Result<std::shared_ptr<provider::MouseProvider>> Mouse::pauseThenProvider(
    const base::Context& ctx) const {
  // The pause comes first, so a cancelled context returns before the lookup can log, and a
  // provider registered during the wait is used.
  if (auto slept = util::SleepContext(ctx, config_.AutoDelay); !slept) {
    return base::Fail(slept.error());
  }
  return mouseProvider();
}

base::Result<void> Mouse::SetPosition(const base::Context& ctx, shared::Point p) {
  auto m = pauseThenProvider(ctx);
  if (!m) return base::Fail(m.error());
  return (*m)->SetMousePosition(ctx, p);
}

// Takes no AutoDelay, so building a path from the current position does not wait either.
base::Result<shared::Point> Mouse::Position(const base::Context& ctx) {
  auto m = mouseProvider();
  if (!m) return base::Fail(m.error());
  return (*m)->CurrentMousePosition(ctx);
}

base::Result<void> Mouse::Move(const base::Context& ctx, const Path& path,
                               const std::vector<EasingFunction>& easings) {
  if (path.empty()) return base::Ok();
  auto m = mouseProvider();
  if (!m) return base::Fail(m.error());
  if (auto r = (*m)->SetMousePosition(ctx, path.front()); !r) return r;
  const EasingFunction easing =
      !easings.empty() && easings.front() ? easings.front() : EasingFunction(Linear);
  // The local m keeps the provider alive while moveOn works through a plain reference.
  return moveOn(ctx, **m, path, easing);
}

base::Result<void> Mouse::moveOn(const base::Context& ctx, provider::MouseProvider& m,
                                 const Path& path, const EasingFunction& easing) const {
  if (path.size() < 2) return base::Ok();
  const auto steps =
      CalculateMovementTimesteps(static_cast<int64_t>(path.size()) - 1, config_.Speed, easing);
  // Each pause runs to the step's due time on a schedule that starts at the
  // first point, so the time the provider calls and timer wake-ups take does
  // not pile up over a long path; on a clock that only moves when told, the
  // pauses are the timesteps themselves.
  const auto& clock = ctx.GetClock();
  base::TimePoint due = clock->Now();
  for (size_t i = 1; i < path.size(); ++i) {
    due += steps[i - 1];
    // With steps due at 1 and 2 ms and a provider call that takes 0.4 ms, the second wait is 0.6
    // ms.
    if (auto slept = util::SleepContext(ctx, due - clock->Now()); !slept) return slept;
    if (auto r = m.SetMousePosition(ctx, path[i]); !r) return r;
  }
  return base::Ok();
}

base::Result<void> Mouse::Click(const base::Context& ctx, shared::Button button) {
  auto m = pauseThenProvider(ctx);
  if (!m) return base::Fail(m.error());
  return (*m)->Click(ctx, button);
}

base::Result<void> Mouse::DoubleClick(const base::Context& ctx, shared::Button button) {
  auto m = pauseThenProvider(ctx);
  if (!m) return base::Fail(m.error());
  return (*m)->DoubleClick(ctx, button);
}

base::Result<void> Mouse::PressButton(const base::Context& ctx, shared::Button button) {
  auto m = pauseThenProvider(ctx);
  if (!m) return base::Fail(m.error());
  return (*m)->PressButton(ctx, button);
}

base::Result<void> Mouse::ReleaseButton(const base::Context& ctx, shared::Button button) {
  auto m = pauseThenProvider(ctx);
  if (!m) return base::Fail(m.error());
  return (*m)->ReleaseButton(ctx, button);
}

base::Result<void> Mouse::ScrollUp(const base::Context& ctx, int64_t amount) {
  auto m = pauseThenProvider(ctx);
  if (!m) return base::Fail(m.error());
  return (*m)->ScrollUp(ctx, amount);
}

base::Result<void> Mouse::ScrollDown(const base::Context& ctx, int64_t amount) {
  auto m = pauseThenProvider(ctx);
  if (!m) return base::Fail(m.error());
  return (*m)->ScrollDown(ctx, amount);
}

base::Result<void> Mouse::ScrollLeft(const base::Context& ctx, int64_t amount) {
  auto m = pauseThenProvider(ctx);
  if (!m) return base::Fail(m.error());
  return (*m)->ScrollLeft(ctx, amount);
}

base::Result<void> Mouse::ScrollRight(const base::Context& ctx, int64_t amount) {
  auto m = pauseThenProvider(ctx);
  if (!m) return base::Fail(m.error());
  return (*m)->ScrollRight(ctx, amount);
}

base::Result<void> Mouse::Drag(const base::Context& ctx, const Path& path) {
  if (path.empty()) return base::Ok();
  auto m = pauseThenProvider(ctx);
  if (!m) return base::Fail(m.error());
  // The button goes down at the path's start, wherever the pointer was.
  if (auto r = (*m)->SetMousePosition(ctx, path.front()); !r) return r;
  if (auto r = (*m)->PressButton(ctx, shared::Button::Left); !r) return r;
  // From here the button is down, so each failure inside dragOn must come back through this
  // branch. The release's own result is dropped in favour of the error that stopped the drag.
  if (auto moved = dragOn(ctx, **m, path); !moved) {
    // The caller's context may be the reason the move stopped, so the
    // release gets a context of its own (on the same clock).
    auto [release_ctx, cancel] = base::WithTimeout(
        base::Context::Background(ctx.GetClock()), kDragReleaseTimeout);
    (void)(*m)->ReleaseButton(release_ctx, shared::Button::Left);
    cancel();
    return moved;
  }
  return (*m)->ReleaseButton(ctx, shared::Button::Left);
}

base::Result<void> Mouse::dragOn(const base::Context& ctx, provider::MouseProvider& m,
                                 const Path& path) const {
  if (auto held = util::SleepContext(ctx, kDragHold); !held) return held;
  // A stop's pause covers the path's pixels since the last stop at Speed,
  // and never less than kDragStep, so a long drag is not faster than a move
  // and a short one is not a flick.
  size_t at = 0;
  // A one-point path has no stops, so the button is just held for the two holds.
  for (const size_t stop : dragStops(path.size(), kDragMotions)) {
    base::Duration pause = kDragStep;
    if (config_.Speed > 0) {
      // The first stop of a 191-point path is 24 pixels away: 24 ms at speed 1000, raised to the
      // 25 ms minimum, but 48 ms at speed 500.
      pause = std::max(pause, std::chrono::duration_cast<base::Duration>(
                                  std::chrono::nanoseconds(static_cast<int64_t>(
                                      1e9 * static_cast<double>(stop - at) /
                                      static_cast<double>(config_.Speed)))));
    }
    if (auto slept = util::SleepContext(ctx, pause); !slept) return slept;
    if (auto r = m.SetMousePosition(ctx, path[stop]); !r) return r;
    at = stop;
  }
  // A cancel during this last hold still counts as a failed drag, although the pointer has reached
  // the end.
  return util::SleepContext(ctx, kDragHold);
}

base::Result<Path> Mouse::StraightTo(const base::Context& ctx, shared::Point target) {
  auto from = Position(ctx);
  if (!from) return base::Fail(from.error());
  return line(*from, target);
}

base::Result<Path> Mouse::pathBy(const base::Context& ctx, int64_t dx, int64_t dy) {
  auto from = Position(ctx);
  if (!from) return base::Fail(from.error());
  // With both offsets zero the path is the current position alone.
  return line(*from, {from->X + dx, from->Y + dy});
}

// Screen y grows downwards, so up is a negative offset; a negative n reverses the direction in all
// four.
base::Result<Path> Mouse::Up(const base::Context& ctx, int64_t n) { return pathBy(ctx, 0, -n); }
base::Result<Path> Mouse::Down(const base::Context& ctx, int64_t n) { return pathBy(ctx, 0, n); }
base::Result<Path> Mouse::Left(const base::Context& ctx, int64_t n) { return pathBy(ctx, -n, 0); }
base::Result<Path> Mouse::Right(const base::Context& ctx, int64_t n) { return pathBy(ctx, n, 0); }

}  // namespace vorlan::glimt::mouse
