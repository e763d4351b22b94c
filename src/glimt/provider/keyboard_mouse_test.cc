/*
 * Checks the native keyboard and mouse providers through the client calls they leave behind. Both
 * providers of a fixture write to one recording client, so a single list of call texts shows what
 * was sent and in what order. Failures are planted with FailCall, which names a client method and
 * the ordinal of the call that is to fail; the failing call is still recorded. The key test
 * compares against a token table built here, not one taken from the providers, and the last test
 * expects a cancelled context to leave the client untouched.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "glimt/provider/libnutcore.h"
#include "glimt/provider/recording_client_test.h"

namespace vorlan::glimt::provider {
namespace {

using shared::Button;
using shared::Key;
using Calls = std::vector<std::string>;

// The expected token of every key: the named ones as listed, letters and
// digits from their names, F-keys from their number.
std::map<int64_t, std::string> expectedKeyTokens() {
  // Keyed by number and not by Key, so that the test can also look up values that are no key at
  // all, such as -1.
  std::map<int64_t, std::string> want;
  auto put = [&](Key k, std::string token) { want[static_cast<int64_t>(k)] = std::move(token); };
  // Relies on F1 to F24 being consecutive enumerators: i = 12 gives F1 + 11 and the token "f12".
  for (int i = 1; i <= 24; ++i) put(static_cast<Key>(static_cast<int64_t>(Key::F1) + i - 1), "f" + std::to_string(i));
  for (int64_t v = 0; v < shared::kKeyCount; ++v) {
    const std::string name = shared::String(static_cast<Key>(v));
    // A one-letter name such as "C" gives "c". The casts to unsigned char matter because isalpha
    // and tolower are undefined for negative char values.
    if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0]))) {
      want[v] = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(name[0]))));
    }
    // The length check keeps longer names with the same prefix out: "Num7" gives "7", while a name
    // like "NumLock" is left to the list below.
    if (name.size() == 4 && name.rfind("Num", 0) == 0) want[v] = name.substr(3);
  }
  const std::vector<std::pair<Key, std::string>> named = {
      {Key::Escape, "escape"}, {Key::Print, "printscreen"}, {Key::ScrollLock, "scroll_lock"},
      {Key::Pause, "pause"}, {Key::Grave, "`"}, {Key::Minus, "-"}, {Key::Equal, "="},
      {Key::Backspace, "backspace"}, {Key::Insert, "insert"}, {Key::Home, "home"},
      {Key::PageUp, "pageup"}, {Key::NumLock, "num_lock"}, {Key::Divide, "divide"},
      {Key::Multiply, "multiply"}, {Key::Subtract, "subtract"}, {Key::Tab, "tab"},
      {Key::LeftBracket, "["}, {Key::RightBracket, "]"}, {Key::Backslash, "\\"},
      {Key::Delete, "delete"}, {Key::End, "end"}, {Key::PageDown, "pagedown"},
      {Key::NumPad7, "numpad_7"}, {Key::NumPad8, "numpad_8"}, {Key::NumPad9, "numpad_9"},
      {Key::Add, "add"}, {Key::CapsLock, "caps_lock"}, {Key::Semicolon, ";"}, {Key::Quote, "'"},
      {Key::Return, "return"}, {Key::NumPad4, "numpad_4"}, {Key::NumPad5, "numpad_5"},
      {Key::NumPad6, "numpad_6"}, {Key::LeftShift, "shift"}, {Key::Comma, ","},
      {Key::Period, "."}, {Key::Slash, "/"}, {Key::RightShift, "right_shift"}, {Key::Up, "up"},
      {Key::NumPad1, "numpad_1"}, {Key::NumPad2, "numpad_2"}, {Key::NumPad3, "numpad_3"},
      {Key::Enter, "enter"}, {Key::LeftControl, "control"}, {Key::LeftSuper, "meta"},
      {Key::LeftWin, "win"}, {Key::LeftCmd, "cmd"}, {Key::LeftAlt, "alt"}, {Key::Space, "space"},
      {Key::RightAlt, "right_alt"}, {Key::RightSuper, "right_meta"},
      {Key::RightWin, "right_win"}, {Key::RightCmd, "right_cmd"}, {Key::Menu, "menu"},
      {Key::RightControl, "right_control"}, {Key::Fn, "fn"}, {Key::Left, "left"},
      {Key::Down, "down"}, {Key::Right, "right"}, {Key::NumPad0, "numpad_0"},
      {Key::Decimal, "numpad_decimal"}, {Key::Clear, "clear"}, {Key::AudioMute, "audio_mute"},
      {Key::AudioVolDown, "audio_vol_down"}, {Key::AudioVolUp, "audio_vol_up"},
      {Key::AudioPlay, "audio_play"}, {Key::AudioStop, "audio_stop"},
      {Key::AudioPause, "audio_pause"}, {Key::AudioPrev, "audio_prev"},
      {Key::AudioNext, "audio_next"}, {Key::AudioRewind, "audio_rewind"},
      {Key::AudioForward, "audio_forward"}, {Key::AudioRepeat, "audio_repeat"},
      {Key::AudioRandom, "audio_random"},
  };
  // Runs last, so a listed token replaces one derived above for the same key.
  for (const auto& [k, token] : named) put(k, token);
  return want;
}

// The client must stay the first member: initializers run in declaration order, and both providers
// are built from it.
struct keyboardFixture {
  std::shared_ptr<testing::RecordingClient> client = std::make_shared<testing::RecordingClient>();
  std::shared_ptr<KeyboardProvider> keyboard = NewLibnutcoreKeyboardProvider(client);
  std::shared_ptr<MouseProvider> mouse = NewLibnutcoreMouseProvider(client);
  base::Context ctx = base::Context::Background();
};

// Walks the key numbers from one below the range to one past it, so both edges of the token table
// are tested along with the keys inside.
TEST(KeyboardProviderTest, EveryKeyPressesItsOwnToken) {
  const auto want = expectedKeyTokens();
  // A key without an entry leaves the map short and stops the test here. A newly added key
  // therefore needs a token from one of the rules above or from the list.
  ASSERT_EQ(want.size(), static_cast<size_t>(shared::kKeyCount));
  for (int64_t v = -1; v <= shared::kKeyCount; ++v) {
    // A new fixture for each key keeps the call list down to what this one press sent.
    keyboardFixture f;
    const auto key = static_cast<Key>(v);
    auto pressed = f.keyboard->PressKey(f.ctx, {key});
    auto it = want.find(v);
    // Reached for -1 and kKeyCount. The error must name the number, as in "Key(-1)", wrap
    // ErrInvalidNativeToken, and come before the client is called.
    if (it == want.end()) {
      ASSERT_FALSE(pressed.has_value()) << v;
      EXPECT_EQ(pressed.error().Message(),
                "invalid native token: shared key Key(" + std::to_string(v) + ")");
      EXPECT_TRUE(base::Is(pressed.error(), common::ErrInvalidNativeToken));
      EXPECT_TRUE(f.client->calls.empty());
      continue;
    }
    ASSERT_TRUE(pressed.has_value()) << shared::String(key);
    EXPECT_EQ(f.client->calls, Calls{"KeyToggle(" + it->second + ", down)"}) << shared::String(key);
    EXPECT_EQ(keyToLibnutToken(key).value(), it->second);
  }
}

// Modifiers have to be down before the key they modify and stay down until it is up again, hence
// the mirrored order of the releases.
TEST(KeyboardProviderTest, ChordsGoDownInOrderAndComeUpInReverse) {
  keyboardFixture f;
  ASSERT_TRUE(f.keyboard->Click(f.ctx, {Key::LeftControl, Key::C}).has_value());
  // The extra parentheses keep the commas inside the braces from being read as macro argument
  // separators.
  EXPECT_EQ(f.client->calls, (Calls{"KeyToggle(control, down)", "KeyToggle(c, down)",
                                    "KeyToggle(c, up)", "KeyToggle(control, up)"}));

  f.client->calls.clear();
  // ReleaseKey takes the keys in the order they were pressed and walks the list from its end, so
  // the same list serves for pressing and releasing.
  ASSERT_TRUE(f.keyboard->ReleaseKey(f.ctx, {Key::LeftShift, Key::A, Key::Return}).has_value());
  EXPECT_EQ(f.client->calls,
            (Calls{"KeyToggle(return, up)", "KeyToggle(a, up)", "KeyToggle(shift, up)"}));

  f.client->calls.clear();
  // An empty chord is a success that sends nothing, not an error.
  ASSERT_TRUE(f.keyboard->Click(f.ctx, {}).has_value());
  EXPECT_TRUE(f.client->calls.empty());
}

TEST(KeyboardProviderTest, AFailedPressLeavesNoKeyHeld) {
  {
    // A key without a token: nothing is pressed at all.
    keyboardFixture f;
    // The valid LeftShift comes first on purpose: the empty call list shows that all keys are
    // translated before the first one is toggled.
    auto pressed = f.keyboard->PressKey(f.ctx, {Key::LeftShift, static_cast<Key>(134)});
    ASSERT_FALSE(pressed.has_value());
    EXPECT_EQ(pressed.error().Message(), "invalid native token: shared key Key(134)");
    EXPECT_TRUE(f.client->calls.empty());
    auto clicked = f.keyboard->Click(f.ctx, {Key::LeftShift, static_cast<Key>(134)});
    ASSERT_FALSE(clicked.has_value());
    EXPECT_TRUE(f.client->calls.empty());
  }
  {
    // The third toggle fails: the two keys this call pressed come up again,
    // last first, and the toggle's own error is returned.
    keyboardFixture f;
    const base::Error refused("keyToggle refused");
    // Toggles 1 and 2 press control and shift, and toggle 3 is the press of t. Toggle 4 is then
    // the release of shift during the cleanup; its failure must neither replace the first error
    // nor stop control from being released.
    f.client->FailCall("KeyToggle", 3, refused);
    f.client->FailCall("KeyToggle", 4, base::Error("ignored release failure"));
    auto clicked = f.keyboard->Click(f.ctx, {Key::LeftControl, Key::LeftShift, Key::T});
    ASSERT_FALSE(clicked.has_value());
    EXPECT_TRUE(clicked.error().SameAs(refused));
    // No release is sent for t, whose press failed.
    EXPECT_EQ(f.client->calls,
              (Calls{"KeyToggle(control, down)", "KeyToggle(shift, down)", "KeyToggle(t, down)",
                     "KeyToggle(shift, up)", "KeyToggle(control, up)"}));
  }
  {
    keyboardFixture f;
    // PressKey alone cleans up in the same way: c fails as toggle 2, so only control is released.
    f.client->FailCall("KeyToggle", 2, base::Error("c refused"));
    auto pressed = f.keyboard->PressKey(f.ctx, {Key::LeftControl, Key::C});
    ASSERT_FALSE(pressed.has_value());
    EXPECT_EQ(pressed.error().Message(), "c refused");
    EXPECT_EQ(f.client->calls, (Calls{"KeyToggle(control, down)", "KeyToggle(c, down)",
                                      "KeyToggle(control, up)"}));
  }
  {
    // The first key fails: nothing to release.
    keyboardFixture f;
    f.client->FailCall("KeyToggle", 1, base::Error("no"));
    ASSERT_FALSE(f.keyboard->PressKey(f.ctx, {Key::A, Key::B}).has_value());
    EXPECT_EQ(f.client->calls, Calls{"KeyToggle(a, down)"});
  }
}

TEST(KeyboardProviderTest, TypeAndDelayGoToTheClient) {
  keyboardFixture f;
  // The text reaches the client whole, in one call, with its non-ASCII letter and line break
  // unchanged.
  ASSERT_TRUE(f.keyboard->Type(f.ctx, "héllo\n").has_value());
  // SetKeyboardDelay returns nothing, so this client error is dropped; the call still shows in the
  // list. The delay is recorded in nanoseconds: 300 ms becomes 300000000.
  f.client->FailCall("SetKeyboardDelay", 1, base::Error("dropped"));
  f.keyboard->SetKeyboardDelay(std::chrono::milliseconds(300));
  EXPECT_EQ(f.client->calls, (Calls{"TypeString(héllo\n)", "SetKeyboardDelay(300000000)"}));
  // The ordinal counts the earlier successful Type as well, so 2 means the very next TypeString.
  f.client->FailCall("TypeString", 2, base::Error("typing failed"));
  auto typed = f.keyboard->Type(f.ctx, "x");
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().Message(), "typing failed");
}

// A double click is expected as two single MouseClick calls, with the client's double_click flag
// false in both.
TEST(MouseProviderTest, ButtonsAndClicks) {
  keyboardFixture f;
  for (auto b : {Button::Left, Button::Middle, Button::Right}) {
    ASSERT_TRUE(f.mouse->Click(f.ctx, b).has_value());
  }
  ASSERT_TRUE(f.mouse->PressButton(f.ctx, Button::Right).has_value());
  ASSERT_TRUE(f.mouse->ReleaseButton(f.ctx, Button::Right).has_value());
  ASSERT_TRUE(f.mouse->DoubleClick(f.ctx, Button::Middle).has_value());
  EXPECT_EQ(f.client->calls,
            (Calls{"MouseClick(left, false)", "MouseClick(middle, false)",
                   "MouseClick(right, false)", "MouseToggle(down, right)", "MouseToggle(up, right)",
                   "MouseClick(middle, false)", "MouseClick(middle, false)"}));

  f.client->calls.clear();
  const auto seven = static_cast<Button>(7);
  // The four operations share one signature, which lets a single list of member pointers drive
  // them all; calls through these pointers still dispatch virtually.
  for (auto op : {&MouseProvider::Click, &MouseProvider::DoubleClick, &MouseProvider::PressButton,
                  &MouseProvider::ReleaseButton}) {
    auto r = ((*f.mouse).*op)(f.ctx, seven);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "invalid native token: shared button Button(7)");
    EXPECT_TRUE(base::Is(r.error(), common::ErrInvalidNativeToken));
  }
  EXPECT_TRUE(f.client->calls.empty());
}

// The second click must not follow a failed first one, so just one MouseClick is recorded.
TEST(MouseProviderTest, DoubleClickStopsWhenTheFirstClickFails) {
  keyboardFixture f;
  f.client->FailCall("MouseClick", 1, base::Error("click failed"));
  auto r = f.mouse->DoubleClick(f.ctx, Button::Left);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "click failed");
  EXPECT_EQ(f.client->calls, Calls{"MouseClick(left, false)"});
}

// The client takes signed horizontal and vertical amounts: up and right are positive, down and
// left negative.
TEST(MouseProviderTest, ScrollDirectionsPositionAndDelay) {
  keyboardFixture f;
  ASSERT_TRUE(f.mouse->ScrollUp(f.ctx, 3).has_value());
  ASSERT_TRUE(f.mouse->ScrollDown(f.ctx, 3).has_value());
  ASSERT_TRUE(f.mouse->ScrollLeft(f.ctx, 3).has_value());
  ASSERT_TRUE(f.mouse->ScrollRight(f.ctx, 3).has_value());
  // A negative amount turns the direction round: down by -2 arrives as vertical 2.
  ASSERT_TRUE(f.mouse->ScrollDown(f.ctx, -2).has_value());
  // INT64_MIN has no positive counterpart in 64 bits; the expected amount is INT64_MIN itself.
  ASSERT_TRUE(f.mouse->ScrollLeft(f.ctx, INT64_MIN).has_value());
  ASSERT_TRUE(f.mouse->SetMousePosition(f.ctx, {-5, 70}).has_value());
  // Zero is a delay like any other and is passed on.
  f.mouse->SetMouseDelay(std::chrono::nanoseconds(0));
  EXPECT_EQ(f.client->calls,
            (Calls{"ScrollMouse(0, 3)", "ScrollMouse(0, -3)", "ScrollMouse(-3, 0)",
                   "ScrollMouse(3, 0)", "ScrollMouse(0, 2)",
                   "ScrollMouse(" + std::to_string(INT64_MIN) + ", 0)", "MoveMouse(-5,70)",
                   "SetMouseDelay(0)"}));

  f.client->mouse_position = {12, -4};
  EXPECT_EQ(f.mouse->CurrentMousePosition(f.ctx).value(), (shared::Point{12, -4}));
  // The successful read above was call 1, so this makes the next one fail.
  f.client->FailCall("GetMousePosition", 2, base::Error("no pointer"));
  EXPECT_EQ(f.mouse->CurrentMousePosition(f.ctx).error().Message(), "no pointer");
}

// Cancelling comes before every operation here, and each must fail with an error matching
// kCanceled.
TEST(KeyboardMouseProviderTest, ACancelledContextReachesNothing) {
  keyboardFixture f;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  std::vector<base::Result<void>> results = {
      f.keyboard->Click(ctx, {}),
      f.keyboard->PressKey(ctx, {Key::A}),
      f.keyboard->ReleaseKey(ctx, {Key::A}),
      f.keyboard->Type(ctx, "a"),
      f.mouse->Click(ctx, Button::Left),
      f.mouse->DoubleClick(ctx, Button::Left),
      f.mouse->PressButton(ctx, Button::Left),
      f.mouse->ReleaseButton(ctx, Button::Left),
      f.mouse->ScrollUp(ctx, 1),
      f.mouse->SetMousePosition(ctx, {1, 1}),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  }
  // Checked apart from the others because its result carries a point and does not fit the vector
  // of void results.
  EXPECT_FALSE(f.mouse->CurrentMousePosition(ctx).has_value());
  EXPECT_TRUE(f.client->calls.empty());
}

}  // namespace
}  // namespace vorlan::glimt::provider
