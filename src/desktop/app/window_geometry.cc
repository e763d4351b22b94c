// Main-window geometry: the pure rules and the tracking that writes the
// window's normal bounds and maximised flag into settings.json 250 ms after
// the last move, resize or maximise change.
//
// Locks: see window_geometry.h.
#include "desktop/records/window_geometry.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>

#include "desktop/app/window_geometry.h"

namespace vorlan::desktop::app {

namespace {

constexpr int kMinWidth = 1024;
constexpr int kMinHeight = 720;

geometryRect screenRect(const geometryScreen& s) {
  if (s.WorkArea.Width >= 1 && s.WorkArea.Height >= 1) return s.WorkArea;
  return s.Bounds;
}

}  // namespace

std::optional<DesktopWindowBounds> normaliseWindowBounds(const std::optional<DesktopWindowBounds>& b) {
  if (!b || b->Width < 1 || b->Height < 1) return std::nullopt;
  return DesktopWindowBounds{b->X, b->Y, std::max(b->Width, kMinWidth), std::max(b->Height, kMinHeight)};
}

int64_t rectIntersectionArea(const geometryRect& a, const geometryRect& b) {
  const int64_t w = std::min<int64_t>(int64_t{a.X} + a.Width, int64_t{b.X} + b.Width) - std::max(a.X, b.X);
  const int64_t h = std::min<int64_t>(int64_t{a.Y} + a.Height, int64_t{b.Y} + b.Height) - std::max(a.Y, b.Y);
  if (w <= 0 || h <= 0) return 0;
  return w * h;
}

std::optional<geometryScreen> selectMainWindowScreen(const geometryRect& r,
                                                     const std::vector<geometryScreen>& screens) {
  if (screens.empty()) return std::nullopt;
  int64_t best_area = 0;
  const geometryScreen* best = nullptr;
  for (const auto& s : screens) {
    const int64_t area = rectIntersectionArea(r, screenRect(s));
    if (area > best_area) {
      best_area = area;
      best = &s;
    }
  }
  if (best) return *best;
  for (const auto& s : screens) {
    if (s.Primary) return s;
  }
  return screens.front();
}

geometryRect clampMainWindowBounds(int x, int y, int width, int height, const std::vector<geometryScreen>& screens) {
  if (width < 1 || height < 1) return {0, 0, 1280, 860};
  int w = std::max(width, kMinWidth);
  int h = std::max(height, kMinHeight);
  auto screen = selectMainWindowScreen({x, y, w, h}, screens);
  if (!screen) return {x, y, w, h};
  const geometryRect area = screenRect(*screen);
  if (area.Width <= 0 || area.Height <= 0) return {x, y, w, h};
  if (area.Width < w && area.Width >= kMinWidth) w = area.Width;
  if (area.Height < h && area.Height >= kMinHeight) h = area.Height;
  x = std::min(std::max(x, area.X), std::max(area.X + area.Width - w, area.X));
  y = std::min(std::max(y, area.Y), std::max(area.Y + area.Height - h, area.Y));
  return {x, y, w, h};
}

mainWindowRestore resolveMainWindowRestore(const std::optional<DesktopWindowBounds>& saved, bool maximised,
                                           const std::vector<geometryScreen>& screens) {
  auto b = normaliseWindowBounds(saved);
  if (!b) return {std::nullopt, maximised};
  const geometryRect r = clampMainWindowBounds(b->X, b->Y, b->Width, b->Height, screens);
  return {DesktopWindowBounds{r.X, r.Y, r.Width, r.Height}, maximised};
}

DesktopMainWindowState applyMainWindowSnapshot(const DesktopMainWindowState& saved, const mainWindowSnapshot& now) {
  if (now.FullScreen) return saved;
  if (now.Maximised) return {saved.NormalBounds, true};
  if (now.Width > 0 && now.Height > 0) {
    return {normaliseWindowBounds(DesktopWindowBounds{now.X, now.Y, now.Width, now.Height}), false};
  }
  return saved;
}

bool mainWindowStateEqual(const DesktopMainWindowState& a, const DesktopMainWindowState& b) {
  return a.Maximised == b.Maximised && normaliseWindowBounds(a.NormalBounds) == normaliseWindowBounds(b.NormalBounds);
}

// The tracking task and its debounce: Arm moves the due time (a timer on the
// application's clock); the task saves when it fires and ends on Stop. The
// save itself runs on the task's own thread, never on the clock's, since it
// asks the window and writes settings.json.
class mainWindowTracker {
 public:
  explicit mainWindowTracker(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

  void Arm(base::Duration delay) {
    std::lock_guard lock(signal_->mu);
    if (stopping_) return;
    if (timer_) timer_->Stop();
    const uint64_t gen = ++signal_->gen;
    signal_->armed = true;
    signal_->due = false;
    timer_ = clock_->AfterFunc(delay, [signal = signal_, gen] {
      std::lock_guard l(signal->mu);
      if (signal->gen != gen || !signal->armed) return;
      signal->due = true;
      signal->cv.notify_all();
    });
  }
  // Discards a pending save; true when one was pending.
  bool Disarm() {
    std::lock_guard lock(signal_->mu);
    const bool had = signal_->armed;
    signal_->armed = false;
    signal_->due = false;
    ++signal_->gen;
    if (timer_) timer_->Stop();
    timer_.reset();
    return had;
  }
  void Run(const std::function<void()>& save) {
    std::unique_lock lock(signal_->mu);
    while (!stopping_) {
      signal_->cv.wait(lock, [&] { return stopping_ || signal_->due; });
      if (stopping_) break;
      signal_->due = false;
      signal_->armed = false;
      lock.unlock();
      save();
      lock.lock();
    }
    signal_->armed = false;
    signal_->due = false;
    if (timer_) timer_->Stop();
    timer_.reset();
    done_ = true;
    signal_->cv.notify_all();
  }
  void Stop() {
    std::lock_guard lock(signal_->mu);
    stopping_ = true;
    signal_->cv.notify_all();
  }
  bool WaitDone(base::Duration limit) {
    std::unique_lock lock(signal_->mu);
    return signal_->cv.wait_for(lock, limit, [&] { return done_; });
  }

  std::thread task;

 private:
  // What a timer reaches: it may fire after the tracker is gone.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t gen = 0;
    bool armed = false;  // a save is pending
    bool due = false;    // its time has come
  };
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  std::shared_ptr<base::TimerHandle> timer_;  // guarded by signal_->mu
  bool stopping_ = false;                     // guarded by signal_->mu
  bool done_ = false;                         // guarded by signal_->mu
};

void destroyMainWindowTracker(mainWindowTracker* t) {
  if (!t) return;
  t->Stop();
  if (t->task.joinable()) {
    if (t->task.get_id() == std::this_thread::get_id()) t->task.detach();
    else t->task.join();
  }
  delete t;
}

MainWindowGeometry::MainWindowGeometry(MainWindowGeometryHost host) : host_(std::move(host)) {}

MainWindowGeometry::~MainWindowGeometry() { EndTracking(); }

void MainWindowGeometry::log(std::string_view level, const std::string& message) const {
  if (host_.log) host_.log(level, message);
}

MainWindowOptionsResult MainWindowGeometry::Options(const std::vector<geometryScreen>& screens,
                                                    const std::string& title, shell::WindowTheme windows_theme,
                                                    const std::string& mac_appearance, bool frameless) {
  MainWindowOptionsResult o;
  o.Title = title;
  o.WindowsTheme = windows_theme;
  o.MacAppearance = mac_appearance;
  o.Frameless = frameless;
  if (auto loaded = host_.ensureStateLoaded(); !loaded) {
    log("warn", fmt::format("[desktop-ui] main-window-state load failed: {}", loaded.error().Message()));
    return o;
  }
  const DesktopMainWindowState saved = host_.saved();
  auto restore = resolveMainWindowRestore(saved.NormalBounds, saved.Maximised, screens);
  if (restore.Bounds) {
    o.Position = std::pair{restore.Bounds->X, restore.Bounds->Y};
    o.Width = restore.Bounds->Width;
    o.Height = restore.Bounds->Height;
  }
  o.StartMaximised = restore.Maximised;
  return o;
}

void MainWindowGeometry::StartTracking() {
  if (host_.trace) host_.trace("startMainWindowStateTracking");
  if (auto loaded = host_.ensureStateLoaded(); !loaded) {
    log("warn", fmt::format("[desktop-ui] main-window-state load failed: {}", loaded.error().Message()));
    return;
  }
  EndTracking();
  if (!host_.hasMainWindow() || !hooks.subscribe) return;
  std::shared_ptr<mainWindowTracker> tracker(new mainWindowTracker(clock ? clock : base::RealClock()),
                                             destroyMainWindowTracker);
  auto unsubscribers = hooks.subscribe([this] { schedulePersist(); });
  {
    std::lock_guard lock(mu_);
    tracker_ = tracker;
    unsubscribers_ = std::move(unsubscribers);
  }
  // A window whose own thread has not caught up with its events (a loaded
  // machine, a window manager midway through full screen) is asked again a
  // debounce later rather than saved in passing.
  tracker->task = std::thread([this, tracker] {
    tracker->Run([this] {
      if (hooks.settling && hooks.settling()) {
        schedulePersist();
        return;
      }
      persistNow();
    });
  });
}

void MainWindowGeometry::schedulePersist() {
  std::shared_ptr<mainWindowTracker> t;
  {
    std::lock_guard lock(mu_);
    t = tracker_;
  }
  if (t) t->Arm(saveDelay);
}

void MainWindowGeometry::persistNow() {
  if (!host_.hasMainWindow() || !hooks.query) return;
  auto now = hooks.query();
  if (!now) return;
  auto saved = host_.update([&](DesktopMainWindowState& state) {
    DesktopMainWindowState next = applyMainWindowSnapshot(state, *now);
    if (mainWindowStateEqual(next, state)) return false;
    state = next;
    return true;
  });
  if (!saved) log("warn", fmt::format("[desktop-ui] main-window-state persist failed: {}", saved.error().Message()));
}

// At shut-down (quitting already marked) a change still waiting for its
// save is written now; without one nothing is written.
void MainWindowGeometry::Flush() {
  if (host_.trace) host_.trace("flushMainWindowState");
  std::shared_ptr<mainWindowTracker> t;
  {
    std::lock_guard lock(mu_);
    t = tracker_;
  }
  if (!t) return;
  const bool pending = t->Disarm();
  if (host_.quitting() && !pending) return;
  persistNow();
}

void MainWindowGeometry::StopTracking() {
  if (host_.trace) host_.trace("stopMainWindowStateTracking");
  EndTracking();
}

void MainWindowGeometry::EndTracking() {
  std::shared_ptr<mainWindowTracker> t;
  std::vector<std::function<void()>> unsubscribers;
  {
    std::lock_guard lock(mu_);
    t = std::move(tracker_);
    tracker_.reset();
    unsubscribers = std::move(unsubscribers_);
    unsubscribers_.clear();
  }
  for (auto& u : unsubscribers) {
    if (u) u();
  }
  if (!t) return;
  t->Stop();
  if (!t->WaitDone(stopLimit)) {
    t->task.detach();  // the task holds the tracker until it ends
    log("warn", "[desktop-ui] main-window-state tracker shutdown timed out");
  }
}

void MainWindowGeometry::ShowAndFocus() {
  if (!host_.hasMainWindow()) return;
  if (hooks.showAndFocus) hooks.showAndFocus();
}

}  // namespace vorlan::desktop::app
