/*
 * Turns shared keys, buttons, points and scroll amounts into calls on the native client. Each
 * action that takes a context checks it before translating or sending anything, then maps keys and
 * buttons to the client's text tokens and returns the client's error to the caller. The keyboard
 * and mouse providers keep no state beyond the shared client pointer. The factories at the end
 * return null for a null client, so the methods use the pointer without checking it.
 */
#include <fmt/format.h>

#include <array>
#include <string_view>

#include "glimt/provider/libnutcore.h"

namespace vorlan::glimt::provider {

using shared::Button;
using shared::Key;

namespace {

// Indexed by the key's value; every key has a token.
constexpr std::array<std::string_view, shared::kKeyCount> kKeyTokens = {
    "escape", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12", "f13",
    "f14", "f15", "f16", "f17", "f18", "f19", "f20", "f21", "f22", "f23", "f24", "printscreen",
    "scroll_lock", "pause", "`", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "-", "=",
    "backspace", "insert", "home", "pageup", "num_lock", "divide", "multiply", "subtract", "tab",
    "q", "w", "e", "r", "t", "y", "u", "i", "o", "p", "[", "]", "\\", "delete", "end", "pagedown",
    "numpad_7", "numpad_8", "numpad_9", "add", "caps_lock", "a", "s", "d", "f", "g", "h", "j", "k",
    "l", ";", "'", "return", "numpad_4", "numpad_5", "numpad_6", "shift", "z", "x", "c", "v", "b",
    "n", "m", ",", ".", "/", "right_shift", "up", "numpad_1", "numpad_2", "numpad_3", "enter",
    "control", "meta", "win", "cmd", "alt", "space", "right_alt", "right_meta", "right_win",
    "right_cmd", "menu", "right_control", "fn", "left", "down", "right", "numpad_0",
    "numpad_decimal", "clear", "audio_mute", "audio_vol_down", "audio_vol_up", "audio_play",
    "audio_stop", "audio_pause", "audio_prev", "audio_next", "audio_rewind", "audio_forward",
    "audio_repeat", "audio_random",
};

// Spot checks on the table's order. A token dropped or added before one of these entries shifts it
// and stops the build, where otherwise the wrong key would be sent at run time.
static_assert(kKeyTokens[static_cast<size_t>(Key::Return)] == "return");
static_assert(kKeyTokens[static_cast<size_t>(Key::Enter)] == "enter");
static_assert(kKeyTokens[static_cast<size_t>(Key::LeftControl)] == "control");
static_assert(kKeyTokens[static_cast<size_t>(Key::Space)] == "space");

// Negation that wraps as two's complement does, so the lowest amount passes
// through unchanged instead of overflowing.
int64_t negated(int64_t v) { return static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(v)); }

// Keys are sent as separate down and up toggles, with an empty modifier list each time. Modifiers
// are ordinary entries in the key list.
class libnutcoreKeyboardProvider final : public KeyboardProvider {
 public:
  explicit libnutcoreKeyboardProvider(std::shared_ptr<libnutcoreClient> client)
      : client(std::move(client)) {}

  base::Result<void> Click(const base::Context& ctx, const std::vector<Key>& keys) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    // No keys is a success that leaves the client untouched.
    if (keys.empty()) return base::Ok();
    // If pressing fails, PressKey has already let go of what it pressed, so the release is
    // skipped.
    if (auto pressed = PressKey(ctx, keys); !pressed) return pressed;
    return ReleaseKey(ctx, keys);
  }

  // Every key is translated before any goes down, and a toggle that fails
  // lets go of the keys this call pressed, so a failed chord never leaves a
  // modifier held on the desktop.
  base::Result<void> PressKey(const base::Context& ctx, const std::vector<Key>& keys) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    std::vector<std::string> tokens;
    tokens.reserve(keys.size());
    for (Key key : keys) {
      auto token = keyToLibnutToken(key);
      if (!token) return base::Fail(token.error());
      tokens.push_back(std::move(*token));
    }
    // Keys go down in the caller's order, so modifiers should be listed first for a chord.
    for (size_t i = 0; i < tokens.size(); ++i) {
      auto down = client->KeyToggle(tokens[i], "down", {});
      if (down) continue;
      // Starts just below the key that failed and works back: a failure at i = 2 releases 1, then
      // 0, and a failure at i = 0 releases nothing. These results are dropped so that the caller
      // gets the original error.
      for (size_t j = i; j-- > 0;) (void)client->KeyToggle(tokens[j], "up", {});
      return down;
    }
    return base::Ok();
  }

  base::Result<void> ReleaseKey(const base::Context& ctx, const std::vector<Key>& keys) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    // Releases in the reverse of the pressed order, so control, shift, a is let go as a, shift,
    // control. Callers pass the same list to both methods.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      auto token = keyToLibnutToken(*it);
      if (!token) return base::Fail(token.error());
      if (auto up = client->KeyToggle(*token, "up", {}); !up) return up;
    }
    return base::Ok();
  }

  // The interface returns nothing here, so the client's result is discarded on purpose.
  // SetMouseDelay does the same.
  void SetKeyboardDelay(Duration delay) override { (void)client->SetKeyboardDelay(delay); }

  // The text goes to the client as one string and does not pass through the key table, so it is
  // not limited to characters that have a key.
  base::Result<void> Type(const base::Context& ctx, const std::string& text) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->TypeString(text);
  }

 private:
  const std::shared_ptr<libnutcoreClient> client;
};

// Clicks, toggles and scrolls are sent without moving the pointer first; a caller that needs a
// certain place calls SetMousePosition beforehand.
class libnutcoreMouseProvider final : public MouseProvider {
 public:
  explicit libnutcoreMouseProvider(std::shared_ptr<libnutcoreClient> client)
      : client(std::move(client)) {}

  base::Result<void> Click(const base::Context& ctx, Button button) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto token = buttonToNative(button);
    if (!token) return base::Fail(token.error());
    return client->MouseClick(*token, false);
  }

  base::Result<shared::Point> CurrentMousePosition(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto p = client->GetMousePosition();
    if (!p) return base::Fail(p.error());
    return shared::Point{p->X, p->Y};
  }

  // Made of two single clicks, each with its own context check. A first click that fails is
  // returned at once and the second is not sent.
  base::Result<void> DoubleClick(const base::Context& ctx, Button button) override {
    if (auto first = Click(ctx, button); !first) return first;
    return Click(ctx, button);
  }

  base::Result<void> PressButton(const base::Context& ctx, Button button) override {
    return toggle(ctx, button, "down");
  }
  base::Result<void> ReleaseButton(const base::Context& ctx, Button button) override {
    return toggle(ctx, button, "up");
  }

  // Positive vertical values mean up and positive horizontal values mean right, so down and left
  // negate: ScrollDown(3) sends (0, -3) and ScrollLeft(2) sends (-2, 0). A negative amount scrolls
  // the opposite way.
  base::Result<void> ScrollDown(const base::Context& ctx, int64_t amount) override {
    return scroll(ctx, 0, negated(amount));
  }
  base::Result<void> ScrollLeft(const base::Context& ctx, int64_t amount) override {
    return scroll(ctx, negated(amount), 0);
  }
  base::Result<void> ScrollRight(const base::Context& ctx, int64_t amount) override {
    return scroll(ctx, amount, 0);
  }
  base::Result<void> ScrollUp(const base::Context& ctx, int64_t amount) override {
    return scroll(ctx, 0, amount);
  }

  void SetMouseDelay(Duration delay) override { (void)client->SetMouseDelay(delay); }

  base::Result<void> SetMousePosition(const base::Context& ctx, shared::Point p) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->MoveMouse({p.X, p.Y});
  }

 private:
  // Shared by press and release; state is "down" or "up". The button is translated first, so an
  // unknown one never reaches the client.
  base::Result<void> toggle(const base::Context& ctx, Button button, const char* state) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto token = buttonToNative(button);
    if (!token) return base::Fail(token.error());
    return client->MouseToggle(state, *token);
  }

  base::Result<void> scroll(const base::Context& ctx, int64_t horizontal, int64_t vertical) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return client->ScrollMouse(horizontal, vertical);
  }

  const std::shared_ptr<libnutcoreClient> client;
};

}  // namespace

// The validity check guards the table index: an enum can hold a number outside its named values,
// and that would read past the array.
base::Result<std::string> keyToLibnutToken(Key key) {
  if (!shared::Valid(key)) {
    // The wrapped sentinel lets callers test the kind with base::Is, while the text names the
    // offending key.
    return base::Fail(base::Error::Wrapped(
        fmt::format("{}: shared key {}", common::ErrInvalidNativeToken.Message(),
                    shared::String(key)),
        common::ErrInvalidNativeToken));
  }
  return std::string(kKeyTokens[static_cast<size_t>(key)]);
}

// There is no default case, so a value outside the three buttons leaves the switch and reaches the
// error below it.
base::Result<common::MouseButton> buttonToNative(Button button) {
  switch (button) {
    case Button::Left:
      return common::MouseButton("left");
    case Button::Middle:
      return common::MouseButton("middle");
    case Button::Right:
      return common::MouseButton("right");
  }
  return base::Fail(base::Error::Wrapped(
      fmt::format("{}: shared button {}", common::ErrInvalidNativeToken.Message(),
                  shared::String(button)),
      common::ErrInvalidNativeToken));
}

std::shared_ptr<KeyboardProvider> NewLibnutcoreKeyboardProvider(
    std::shared_ptr<libnutcoreClient> client) {
  // Null in gives null out, so callers need to check the returned provider before using it.
  if (client == nullptr) return nullptr;
  return std::make_shared<libnutcoreKeyboardProvider>(std::move(client));
}

std::shared_ptr<MouseProvider> NewLibnutcoreMouseProvider(std::shared_ptr<libnutcoreClient> client) {
  if (client == nullptr) return nullptr;
  return std::make_shared<libnutcoreMouseProvider>(std::move(client));
}

}  // namespace vorlan::glimt::provider
