// Coordinate spaces, the screen's size and colours, captured-image points,
// the pointer and the keyboard.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/gostr.h"
#include "computeruse/handlers.h"
#include "glimt/provider/libnutcore.h"
#include "glimt/util/util.h"
#include "tools/args.h"

namespace vorlan::computeruse {

using glimt::shared::Button;
using glimt::shared::Key;

namespace {

struct pointArgs {
  int64_t x = 0;
  int64_t y = 0;
  static constexpr auto kArgFields =
      std::make_tuple(tools::Arg("x", &pointArgs::x), tools::Arg("y", &pointArgs::y));
};

struct handleArgs {
  uint64_t handle = 0;
  static constexpr auto kArgFields = std::make_tuple(tools::Arg("handle", &handleArgs::handle));
};

struct translateArgs {
  std::string path;
  int64_t x = 0;
  int64_t y = 0;
  static constexpr auto kArgFields =
      std::make_tuple(tools::Arg("path", &translateArgs::path), tools::Arg("x", &translateArgs::x),
                      tools::Arg("y", &translateArgs::y));
};

struct clickArgs {
  std::string button;
  bool double_ = false;
  static constexpr auto kArgFields = std::make_tuple(tools::Arg("button", &clickArgs::button),
                                                     tools::Arg("double,optional", &clickArgs::double_));
};

struct buttonArgs {
  std::string button;
  static constexpr auto kArgFields = std::make_tuple(tools::Arg("button", &buttonArgs::button));
};

struct scrollArgs {
  int64_t dx = 0;
  int64_t dy = 0;
  std::string direction;
  int64_t amount = 0;
  static constexpr auto kArgFields = std::make_tuple(
      tools::Arg("dx,optional", &scrollArgs::dx), tools::Arg("dy,optional", &scrollArgs::dy),
      tools::Arg("direction,optional", &scrollArgs::direction),
      tools::Arg("amount,optional", &scrollArgs::amount));
};

struct dragArgs {
  int64_t from_x = 0;
  int64_t from_y = 0;
  int64_t to_x = 0;
  int64_t to_y = 0;
  static constexpr auto kArgFields = std::make_tuple(
      tools::Arg("from_x", &dragArgs::from_x), tools::Arg("from_y", &dragArgs::from_y),
      tools::Arg("to_x", &dragArgs::to_x), tools::Arg("to_y", &dragArgs::to_y));
};

struct textArgs {
  std::string text;
  static constexpr auto kArgFields = std::make_tuple(tools::Arg("text", &textArgs::text));
};

struct keysArgs {
  std::vector<std::string> keys;
  static constexpr auto kArgFields = std::make_tuple(tools::Arg("keys", &keysArgs::keys));
};

struct keyStep {
  std::string text;
  std::vector<std::string> keys;
  int64_t delay_ms = 0;
  static constexpr auto kArgFields = std::make_tuple(
      tools::Arg("text,optional", &keyStep::text), tools::Arg("keys,optional", &keyStep::keys),
      tools::Arg("delay_ms,optional", &keyStep::delay_ms));
};

struct sequenceArgs {
  std::vector<keyStep> steps;
  static constexpr auto kArgFields = std::make_tuple(tools::Arg("steps", &sequenceArgs::steps));
};

glimt::shared::Point glimtPoint(Point p) { return {p.X, p.Y}; }

base::Result<tools::Json> switchTo(Tool& tool, const base::Context& ctx,
                                   const glimt::window::Window& w) {
  auto summary = windowSummaryFromGlimt(ctx, w);
  if (!summary) return base::Fail(summary.error());
  CoordinateState state{"window", *summary};
  tool.setCoordinateState(state);
  return coordinateSpaceView(state,
                             "Switched to window space for " + base::GoQuote(summary->Title) + ".");
}

// The names the table gives beyond single characters.
const std::map<std::string, Key, std::less<>>& namedKeys() {
  static const std::map<std::string, Key, std::less<>> table = [] {
    std::map<std::string, Key, std::less<>> t = {
        {"esc", Key::Escape},       {"escape", Key::Escape},       {"tab", Key::Tab},
        {"enter", Key::Return},     {"return", Key::Return},       {"space", Key::Space},
        {"backspace", Key::Backspace}, {"delete", Key::Delete},    {"home", Key::Home},
        {"end", Key::End},          {"pageup", Key::PageUp},       {"page_up", Key::PageUp},
        {"pagedown", Key::PageDown}, {"page_down", Key::PageDown}, {"up", Key::Up},
        {"down", Key::Down},        {"left", Key::Left},           {"right", Key::Right},
        {"shift", Key::LeftShift},  {"ctrl", Key::LeftControl},    {"control", Key::LeftControl},
        {"alt", Key::LeftAlt},      {"option", Key::LeftAlt},      {"cmd", Key::LeftSuper},
        {"command", Key::LeftSuper}, {"meta", Key::LeftSuper},     {"super", Key::LeftSuper},
    };
    const std::array<Key, 12> fkeys = {Key::F1, Key::F2, Key::F3, Key::F4,  Key::F5,  Key::F6,
                                       Key::F7, Key::F8, Key::F9, Key::F10, Key::F11, Key::F12};
    for (size_t i = 0; i < fkeys.size(); ++i) t.emplace("f" + std::to_string(i + 1), fkeys[i]);
    // A single character names the key whose native token it is.
    for (int64_t k = 0; k < glimt::shared::kKeyCount; ++k) {
      auto token = glimt::provider::keyToLibnutToken(static_cast<Key>(k));
      if (token && token->size() == 1) t.emplace(*token, static_cast<Key>(k));
    }
    return t;
  }();
  return table;
}

base::Result<std::vector<Key>> parseKeys(const std::vector<std::string>& names) {
  std::vector<Key> keys;
  keys.reserve(names.size());
  for (const std::string& n : names) {
    auto k = parseKey(n);
    if (!k) return base::Fail(k.error());
    keys.push_back(*k);
  }
  return keys;
}

base::Result<void> typeText(Tool& tool, const base::Context& ctx, const std::string& text) {
  auto nut = tool.initNut();
  return nut->Keyboard->Type(ctx, {glimt::keyboard::TypeValue(text)});
}

base::Result<void> tapKeys(Tool& tool, const base::Context& ctx,
                           const std::vector<std::string>& names) {
  if (names.empty()) return base::Fail(base::Error("keys is required"));
  auto keys = parseKeys(names);
  if (!keys) return base::Fail(keys.error());
  return tool.initNut()->Keyboard->Tap(ctx, *keys);
}

// A pointer target on the screen: the point itself, or the nearest point of
// the screen to it (X would pin the pointer to the edge all the same, and the
// model must not be told the pointer is where it cannot be).
struct screenTarget {
  Point point;
  bool clamped = false;
};

base::Result<screenTarget> onScreen(glimt::Nut& nut, const base::Context& ctx, Point p) {
  auto width = nut.Screen->Width(ctx);
  if (!width) return base::Fail(width.error());
  auto height = nut.Screen->Height(ctx);
  if (!height) return base::Fail(height.error());
  const Point q{std::clamp<int64_t>(p.X, 0, std::max<int64_t>(*width - 1, 0)),
                std::clamp<int64_t>(p.Y, 0, std::max<int64_t>(*height - 1, 0))};
  return screenTarget{q, q.X != p.X || q.Y != p.Y};
}

std::string clampNote(Point asked, Point used, int64_t width, int64_t height) {
  return fmt::format("({}, {}) is outside the {}x{} screen; the nearest point on it, ({}, {}), was used instead",
                     asked.X, asked.Y, width, height, used.X, used.Y);
}

// Point arithmetic on doubles that a hostile sidecar may have made huge.
std::optional<int64_t> roundToInt(double v) {
  const double r = std::round(v);  // halves away from zero
  if (!std::isfinite(r) || r >= 9.2e18 || r <= -9.2e18) return std::nullopt;
  return static_cast<int64_t>(r);
}

}  // namespace

base::Result<Key> parseKey(const std::string& name) {
  const std::string key = base::ToLowerASCII(base::TrimSpace(name));
  const auto& table = namedKeys();
  if (auto it = table.find(key); it != table.end()) return it->second;
  return base::Fail(base::Error("unknown key: " + base::GoQuote(name)));
}

base::Result<Button> parseButton(const std::string& name) {
  const std::string b = base::ToLowerASCII(base::TrimSpace(name));
  if (b.empty() || b == "left") return Button::Left;
  if (b == "right") return Button::Right;
  if (b == "middle") return Button::Middle;
  return base::Fail(base::Error("unknown button: " + base::GoQuote(name)));
}

base::Result<ImagePointTranslation> translateImagePoint(const CaptureResult& m, Point d) {
  if (m.DeliveredSize.Width <= 0 || m.DeliveredSize.Height <= 0) {
    return base::Fail(base::Error("capture metadata has no delivered size"));
  }
  const double ox = static_cast<double>(d.X) * static_cast<double>(m.OriginalSize.Width) /
                    static_cast<double>(m.DeliveredSize.Width);
  const double oy = static_cast<double>(d.Y) * static_cast<double>(m.OriginalSize.Height) /
                    static_cast<double>(m.DeliveredSize.Height);
  const double sx = ox / m.OriginalScale.X + static_cast<double>(m.Offset.X);
  const double sy = oy / m.OriginalScale.Y + static_cast<double>(m.Offset.Y);
  const auto rox = roundToInt(ox), roy = roundToInt(oy), rsx = roundToInt(sx), rsy = roundToInt(sy);
  if (!rox || !roy || !rsx || !rsy) {
    return base::Fail(base::Error("capture metadata gives a point out of range"));
  }
  return ImagePointTranslation{d, {*rox, *roy}, {*rsx, *rsy}};
}

base::Result<tools::Json> execGetCoordinateSpace(Tool& tool, const std::string&, const tools::Json&) {
  return coordinateSpaceView(tool.coordinateState(), "Current coordinate space.");
}

base::Result<tools::Json> execSwitchToScreenSpace(Tool& tool, const std::string&, const tools::Json&) {
  CoordinateState state;
  tool.setCoordinateState(state);
  return coordinateSpaceView(state, "Switched to screen space.");
}

base::Result<tools::Json> execSwitchToActiveWindowSpace(Tool& tool, const std::string&,
                                                        const tools::Json&) {
  const base::Context ctx = tool.CallContext();
  auto nut = tool.initNut();
  auto active = glimt::window::GetActiveWindow(ctx, nut->Registry);
  if (!active) return base::Fail(base::Error("failed to get active window", active.error()));
  return switchTo(tool, ctx, *active);
}

base::Result<tools::Json> execSwitchToWindowSpace(Tool& tool, const std::string&,
                                                  const tools::Json& args) {
  handleArgs a;
  if (auto r = tools::UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  const base::Context ctx = tool.CallContext();
  auto nut = tool.initNut();
  return switchTo(tool, ctx, glimt::window::Window(nut->Registry, a.handle));
}

base::Result<tools::Json> execTranslateImagePoint(Tool&, const std::string&, const tools::Json& args) {
  translateArgs a;
  if (auto r = tools::UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  auto meta = readCaptureMetadata(a.path);
  if (!meta) {
    return base::Fail(base::Error::Wrapped(
        "failed to read capture metadata for " + a.path + ": " + meta.error().Message(), meta.error()));
  }
  auto t = translateImagePoint(*meta, {a.x, a.y});
  if (!t) return base::Fail(t.error());
  return tools::Json{{"delivered_point", pointJson(t->Delivered)},
                     {"original_point", pointJson(t->Original)},
                     {"screen_point", pointJson(t->Screen)},
                     {"path", a.path}};
}

base::Result<tools::Json> execGetScreenSize(Tool& tool, const std::string&, const tools::Json&) {
  const base::Context ctx = tool.CallContext();
  auto nut = tool.initNut();
  auto width = nut->Screen->Width(ctx);
  if (!width) return base::Fail(width.error());
  auto height = nut->Screen->Height(ctx);
  if (!height) return base::Fail(height.error());
  return tools::Json{{"x", 0}, {"y", 0}, {"width", *width}, {"height", *height}};
}

base::Result<tools::Json> execColorAt(Tool& tool, const std::string&, const tools::Json& args) {
  pointArgs a;
  if (auto r = tools::UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  const base::Context ctx = tool.CallContext();
  const CoordinateState state = tool.coordinateState();
  const Point requested{a.x, a.y};
  const Point screen = toScreenPoint(state, requested);
  auto nut = tool.initNut();
  auto c = nut->Screen->ColorAt(ctx, glimtPoint(screen));
  if (!c) return base::Fail(c.error());
  tools::Json color{{"r", c->R},
                    {"g", c->G},
                    {"b", c->B},
                    {"a", c->A},
                    {"hex", fmt::format("#{:02x}{:02x}{:02x}", c->R, c->G, c->B)}};
  return translatedPointResult(state, "Color sample translated to screen space.", requested, screen,
                               std::move(color));
}

base::Result<tools::Json> execMouseMove(Tool& tool, const std::string&, const tools::Json& args) {
  pointArgs a;
  if (auto r = tools::UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  const base::Context ctx = tool.CallContext();
  const CoordinateState state = tool.coordinateState();
  const Point requested{a.x, a.y};
  const Point screen = toScreenPoint(state, requested);
  auto nut = tool.initNut();
  auto target = onScreen(*nut, ctx, screen);
  if (!target) return base::Fail(target.error());
  if (auto r = nut->Mouse->SetPosition(ctx, glimtPoint(target->point)); !r) return base::Fail(r.error());
  tools::Json result{{"moved", true}};
  if (target->clamped) {
    result["clamped"] = true;
    result["outside_point"] = pointJson(screen);
    result["note"] = clampNote(screen, target->point, nut->Screen->Width(ctx).value_or(0),
                               nut->Screen->Height(ctx).value_or(0));
  }
  return translatedPointResult(state, "Pointer target translated to screen space.", requested,
                               target->point, std::move(result));
}

base::Result<tools::Json> execMouseClick(Tool& tool, const std::string&, const tools::Json& args) {
  clickArgs a;
  if (auto r = tools::UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  auto button = parseButton(a.button);
  if (!button) return base::Fail(button.error());
  const base::Context ctx = tool.CallContext();
  auto nut = tool.initNut();
  auto r = a.double_ ? nut->Mouse->DoubleClick(ctx, *button) : nut->Mouse->Click(ctx, *button);
  if (!r) return base::Fail(r.error());
  return tools::Json{{"clicked", true}};
}

base::Result<tools::Json> execMouseScroll(Tool& tool, const std::string&, const tools::Json& args) {
  scrollArgs a;
  if (auto r = tools::UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  const base::Context ctx = tool.CallContext();
  auto nut = tool.initNut();
  auto& mouse = *nut->Mouse;
  using Step = base::Result<void> (glimt::mouse::Mouse::*)(const base::Context&, int64_t);
  if (!a.direction.empty()) {
    const std::string d = base::ToLowerASCII(a.direction);
    Step step = nullptr;
    if (d == "up") step = &glimt::mouse::Mouse::ScrollUp;
    if (d == "down") step = &glimt::mouse::Mouse::ScrollDown;
    if (d == "left") step = &glimt::mouse::Mouse::ScrollLeft;
    if (d == "right") step = &glimt::mouse::Mouse::ScrollRight;
    if (step == nullptr) return base::Fail(base::Error("unknown scroll direction: " + a.direction));
    if (auto r = (mouse.*step)(ctx, a.amount > 0 ? a.amount : 3); !r) return base::Fail(r.error());
    return tools::Json{{"scrolled", true}};
  }
  // Single steps, vertical first; the first error ends the call.
  const std::array<std::pair<int64_t, std::pair<Step, Step>>, 2> axes = {{
      {a.dy, {&glimt::mouse::Mouse::ScrollUp, &glimt::mouse::Mouse::ScrollDown}},
      {a.dx, {&glimt::mouse::Mouse::ScrollLeft, &glimt::mouse::Mouse::ScrollRight}},
  }};
  for (const auto& [delta, steps] : axes) {
    const Step step = delta < 0 ? steps.first : steps.second;
    const uint64_t count = delta < 0 ? 0 - static_cast<uint64_t>(delta) : static_cast<uint64_t>(delta);
    for (uint64_t i = 0; i < count; ++i) {
      if (auto r = (mouse.*step)(ctx, 1); !r) return base::Fail(r.error());
    }
  }
  return tools::Json{{"scrolled", true}};
}

base::Result<tools::Json> execMouseDrag(Tool& tool, const std::string&, const tools::Json& args) {
  dragArgs a;
  if (auto r = tools::UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  const base::Context ctx = tool.CallContext();
  const CoordinateState state = tool.coordinateState();
  const Point askedFrom = toScreenPoint(state, {a.from_x, a.from_y});
  const Point askedTo = toScreenPoint(state, {a.to_x, a.to_y});
  auto nut = tool.initNut();
  auto from = onScreen(*nut, ctx, askedFrom);
  if (!from) return base::Fail(from.error());
  auto to = onScreen(*nut, ctx, askedTo);
  if (!to) return base::Fail(to.error());
  // Along every pixel of the line: the drag's paced motions stop on it, so
  // what the window manager sees is a press, a few motions and a release,
  // as from a hand.
  if (auto r = nut->Mouse->Drag(ctx, glimt::mouse::line(glimtPoint(from->point), glimtPoint(to->point)));
      !r) {
    return base::Fail(r.error());
  }
  tools::Json result{{"dragged", true}, {"from", pointJson(from->point)}, {"to", pointJson(to->point)}};
  if (from->clamped || to->clamped) {
    const int64_t w = nut->Screen->Width(ctx).value_or(0), h = nut->Screen->Height(ctx).value_or(0);
    result["clamped"] = true;
    std::string note;
    if (from->clamped) note = "start " + clampNote(askedFrom, from->point, w, h);
    if (to->clamped) note += (note.empty() ? "end " : "; end ") + clampNote(askedTo, to->point, w, h);
    result["note"] = note;
  }
  // Something may hold the pointer back (a grab, a window manager's move
  // that snaps): where it is now tells the model whether the drag got there.
  if (auto at = nut->Mouse->Position(ctx)) {
    const Point now{at->X, at->Y};
    result["pointer"] = pointJson(now);
    result["reached_end"] = now.X == to->point.X && now.Y == to->point.Y;
  }
  return result;
}

base::Result<tools::Json> execMouseDown(Tool& tool, const std::string&, const tools::Json& args) {
  buttonArgs a;
  if (auto r = tools::UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  auto button = parseButton(a.button);
  if (!button) return base::Fail(button.error());
  const base::Context ctx = tool.CallContext();
  if (auto r = tool.initNut()->Mouse->PressButton(ctx, *button); !r) return base::Fail(r.error());
  return tools::Json{{"pressed", true}};
}

base::Result<tools::Json> execMouseUp(Tool& tool, const std::string&, const tools::Json& args) {
  buttonArgs a;
  if (auto r = tools::UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  auto button = parseButton(a.button);
  if (!button) return base::Fail(button.error());
  const base::Context ctx = tool.CallContext();
  if (auto r = tool.initNut()->Mouse->ReleaseButton(ctx, *button); !r) return base::Fail(r.error());
  return tools::Json{{"released", true}};
}

base::Result<tools::Json> execGetMousePosition(Tool& tool, const std::string&, const tools::Json&) {
  const base::Context ctx = tool.CallContext();
  auto p = tool.initNut()->Mouse->Position(ctx);
  if (!p) return base::Fail(p.error());
  return tools::Json{{"x", p->X}, {"y", p->Y}};
}

base::Result<tools::Json> execTypeText(Tool& tool, const std::string&, const tools::Json& args) {
  textArgs a;
  if (auto r = tools::UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  if (auto r = typeText(tool, tool.CallContext(), a.text); !r) return base::Fail(r.error());
  return tools::Json{{"typed", true}};
}

base::Result<tools::Json> execTapKeys(Tool& tool, const std::string&, const tools::Json& args) {
  keysArgs a;
  if (auto r = tools::UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  if (auto r = tapKeys(tool, tool.CallContext(), a.keys); !r) return base::Fail(r.error());
  return tools::Json{{"pressed", true}};
}

base::Result<tools::Json> execKeySequence(Tool& tool, const std::string&, const tools::Json& args) {
  sequenceArgs a;
  if (auto r = tools::UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  if (a.steps.empty()) return base::Fail(base::Error("steps is required"));
  const base::Context ctx = tool.CallContext();
  for (const keyStep& step : a.steps) {
    const bool isText = !base::TrimSpace(step.text).empty();
    const bool isKeys = !step.keys.empty();
    if (isText == isKeys) {
      return base::Fail(base::Error("each step must have exactly one of text or keys"));
    }
    auto r = isText ? typeText(tool, ctx, step.text) : tapKeys(tool, ctx, step.keys);
    if (!r) return base::Fail(r.error());
    // The pause watches the call's context, so a cancelled turn ends here.
    if (step.delay_ms > 0) {
      if (auto s = glimt::util::SleepContext(ctx, std::chrono::milliseconds(step.delay_ms)); !s) {
        return base::Fail(s.error());
      }
    }
  }
  return tools::Json{{"sent", true}, {"steps", a.steps.size()}};
}

// Presses (down) or releases (up) the listed keys one by one. Every name is
// checked before the first key goes down or up.
static base::Result<tools::Json> pressOrReleaseKeys(Tool& tool, const tools::Json& args, bool down) {
  keysArgs a;
  if (auto r = tools::UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  const base::Context ctx = tool.CallContext();
  auto keys = parseKeys(a.keys);
  if (!keys) return base::Fail(keys.error());
  auto nut = tool.initNut();
  for (const Key key : *keys) {
    auto r = down ? nut->Keyboard->Press(ctx, {key}) : nut->Keyboard->Release(ctx, {key});
    if (!r) return base::Fail(r.error());
  }
  return tools::Json{{down ? "pressed" : "released", true}};
}

base::Result<tools::Json> execPressKeys(Tool& tool, const std::string&, const tools::Json& args) {
  return pressOrReleaseKeys(tool, args, true);
}

base::Result<tools::Json> execReleaseKeys(Tool& tool, const std::string&, const tools::Json& args) {
  return pressOrReleaseKeys(tool, args, false);
}

}  // namespace vorlan::computeruse
