// Keyboard entry points: key names and modifiers to X keysyms and masks, and
// XTest key events. A keysym missing from the keyboard map is typed by
// lending it one spare keycode for the tap and restoring the map afterwards.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "glimt/native/libnutcore/shim/glimt_shim.h"
#include "glimt/native/libnutcore/shim/x_session.h"

namespace vorlan::glimt::shim {
namespace {

// Names no keysym; answered with status 1 (nothing to send).
constexpr KeySym kNoKeysym = 9999;

// One row of kKeyTable, tying a lower-case key name from a caller to the X keysym that keyKeysym
// returns for it.
struct keyName {
  const char* name;
  KeySym sym;
};

// Several names may share one keysym ("meta" and "win" are both XK_Super_L), but a name must
// appear once, since the lookup stops at the first match. "return" is the main key and "enter" the
// keypad one. Rows with kNoKeysym are known names that keyEvent answers with 1 when they are the
// key itself; "cmd" and "right_cmd" still work as modifiers, because modifierMask has its own
// list.
constexpr keyName kKeyTable[] = {
    {"backspace", XK_BackSpace}, {"delete", XK_Delete}, {"return", XK_Return}, {"tab", XK_Tab},
    {"escape", XK_Escape}, {"up", XK_Up}, {"down", XK_Down}, {"right", XK_Right},
    {"left", XK_Left}, {"home", XK_Home}, {"end", XK_End}, {"pageup", XK_Page_Up},
    {"pagedown", XK_Page_Down}, {"f1", XK_F1}, {"f2", XK_F2}, {"f3", XK_F3}, {"f4", XK_F4},
    {"f5", XK_F5}, {"f6", XK_F6}, {"f7", XK_F7}, {"f8", XK_F8}, {"f9", XK_F9}, {"f10", XK_F10},
    {"f11", XK_F11}, {"f12", XK_F12}, {"f13", XK_F13}, {"f14", XK_F14}, {"f15", XK_F15},
    {"f16", XK_F16}, {"f17", XK_F17}, {"f18", XK_F18}, {"f19", XK_F19}, {"f20", XK_F20},
    {"f21", XK_F21}, {"f22", XK_F22}, {"f23", XK_F23}, {"f24", XK_F24}, {"meta", XK_Super_L},
    {"win", XK_Super_L}, {"right_meta", XK_Super_R}, {"right_win", XK_Super_R},
    {"cmd", kNoKeysym}, {"right_cmd", kNoKeysym}, {"menu", kNoKeysym}, {"fn", kNoKeysym},
    {"alt", XK_Alt_L}, {"right_alt", XK_Alt_R}, {"control", XK_Control_L},
    {"right_control", XK_Control_R}, {"shift", XK_Shift_L}, {"right_shift", XK_Shift_R},
    {"space", XK_space}, {"printscreen", XK_Print}, {"insert", XK_Insert}, {"pause", XK_Pause},
    {"caps_lock", XK_Caps_Lock}, {"num_lock", XK_Num_Lock}, {"scroll_lock", XK_Scroll_Lock},
    {"audio_mute", XF86XK_AudioMute}, {"audio_vol_down", XF86XK_AudioLowerVolume},
    {"audio_vol_up", XF86XK_AudioRaiseVolume}, {"audio_play", XF86XK_AudioPlay},
    {"audio_stop", XF86XK_AudioStop}, {"audio_pause", XF86XK_AudioPause},
    {"audio_prev", XF86XK_AudioPrev}, {"audio_next", XF86XK_AudioNext},
    {"audio_rewind", XF86XK_AudioRewind}, {"audio_forward", XF86XK_AudioForward},
    {"audio_repeat", XF86XK_AudioRepeat}, {"audio_random", XF86XK_AudioRandomPlay},
    {"numpad_0", XK_KP_0}, {"numpad_1", XK_KP_1}, {"numpad_2", XK_KP_2}, {"numpad_3", XK_KP_3},
    {"numpad_4", XK_KP_4}, {"numpad_5", XK_KP_5}, {"numpad_6", XK_KP_6}, {"numpad_7", XK_KP_7},
    {"numpad_8", XK_KP_8}, {"numpad_9", XK_KP_9}, {"numpad_decimal", XK_KP_Decimal},
    {"enter", XK_KP_Enter}, {"clear", XK_Clear}, {"add", XK_KP_Add},
    {"subtract", XK_KP_Subtract}, {"multiply", XK_KP_Multiply}, {"divide", XK_KP_Divide},
    {"lights_mon_up", XF86XK_MonBrightnessUp}, {"lights_mon_down", XF86XK_MonBrightnessDown},
    {"lights_kbd_toggle", XF86XK_KbdLightOnOff}, {"lights_kbd_up", XF86XK_KbdBrightnessUp},
    {"lights_kbd_down", XF86XK_KbdBrightnessDown},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(sizeof(kKeyTable) / sizeof(kKeyTable[0]) == 92);

// The values match X's ShiftMask, ControlMask, Mod1Mask and Mod4Mask, but here they only serve as
// bits that modifierMask sets and sendModifiers turns into key events.
constexpr unsigned int kShift = 1, kControl = 4, kAlt = 8, kMeta = 64;

// The keysym of one character (a byte of a name, or a code point of a text).
KeySym charKeysym(uint32_t cp) {
  switch (cp) {
    case '\n':
    case '\r':
      return XK_Return;
    case '\t':
      return XK_Tab;
    case '\b':
      return XK_BackSpace;
    case 0x1b:
      return XK_Escape;
    case 0x7f:
      return XK_Delete;
    default:
      break;
  }
  // Printable Latin-1 characters are their own keysyms: 'A' is 0x41 in both. Anything below 0xa0
  // left after this test is a control character and has no keysym.
  if ((cp >= 0x20 && cp < 0x7f) || (cp >= 0xa0 && cp <= 0xff)) return cp;  // Latin-1 keysyms
  if (cp < 0xa0) return NoSymbol;
  // X gives other characters the keysym 0x01000000 plus the code point, so the euro sign U+20AC
  // becomes 0x010020ac.
  return 0x01000000 | cp;  // Unicode keysyms
}

// Resolves a key argument: a single byte is taken as a character, anything longer must match a
// table name exactly, case included. Null, an empty string and unknown names give nullopt.
std::optional<KeySym> keyKeysym(const char* name) {
  if (name == nullptr) return std::nullopt;
  if (name[0] != '\0' && name[1] == '\0') {
    // The cast keeps bytes from 0x80 up positive; where char is signed, 0xe9 would otherwise widen
    // to 0xffffffe9 and miss the Latin-1 range.
    const KeySym sym = charKeysym(static_cast<unsigned char>(name[0]));
    if (sym == NoSymbol) return std::nullopt;
    return sym;
  }
  for (const auto& entry : kKeyTable) {
    if (std::strcmp(entry.name, name) == 0) return entry.sym;
  }
  return std::nullopt;
}

// Folds the names into one mask, left and right variants alike: {"shift", "control"} gives 1 | 4 =
// 5, and a repeated name changes nothing. A count of 0 gives an empty mask even with a null array,
// while one null or unknown name rejects the whole list.
std::optional<unsigned int> modifierMask(const char* const* modifiers, int64_t count) {
  unsigned int mask = 0;
  for (int64_t i = 0; i < count; ++i) {
    const char* m = modifiers == nullptr ? nullptr : modifiers[i];
    if (m == nullptr) return std::nullopt;
    const std::string_view name(m);
    if (name == "shift" || name == "right_shift") {
      mask |= kShift;
    } else if (name == "control" || name == "right_control") {
      mask |= kControl;
    } else if (name == "alt" || name == "right_alt") {
      mask |= kAlt;
    } else if (name == "meta" || name == "right_meta" || name == "command" || name == "cmd" ||
               name == "right_cmd" || name == "win" || name == "right_win") {
      // "fn" and "none" pass the test below without adding a bit, so callers may send them.
      mask |= kMeta;
    } else if (name != "fn" && name != "none") {
      return std::nullopt;
    }
  }
  return mask;
}

// Returns 1 for "down", 0 for "up" and -1 for null or anything else, which keyEvent turns into
// status 1.
int keyPressState(const char* state) {
  if (state == nullptr) return -1;
  if (std::strcmp(state, "down") == 0) return 1;
  if (std::strcmp(state, "up") == 0) return 0;
  return -1;
}

// Where a keysym sits in the current map: its keycode and whether Shift
// reaches it.
struct keyPlace {
  KeyCode code = 0;
  bool shifted = false;
};

std::optional<keyPlace> findKey(Display* display, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display, sym);
  // Xlib answers keycode 0 when no key carries the keysym; typeKeysym then lends a key, while
  // keyEvent rejects a named key.
  if (code == 0) return std::nullopt;
  keyPlace place{code, false};
  // Shift is needed only when the plain level lacks the keysym and the shifted level has it. On a
  // US layout 'A' shares the keycode of 'a', so it comes back as shifted.
  if (XkbKeycodeToKeysym(display, code, 0, 0) != sym &&
      XkbKeycodeToKeysym(display, code, 0, 1) == sym) {
    place.shifted = true;
  }
  return place;
}

void sendModifiers(Display* display, unsigned int mask, bool press) {
  static constexpr std::pair<unsigned int, KeySym> kKeys[] = {
      {kShift, XK_Shift_L}, {kControl, XK_Control_L}, {kAlt, XK_Alt_L}, {kMeta, XK_Super_L}};
  for (const auto& [bit, sym] : kKeys) {
    if ((mask & bit) == 0) continue;
    const KeyCode code = XKeysymToKeycode(display, sym);
    // A modifier with no key in the current map is skipped, and the rest of the chord is still
    // sent.
    if (code != 0) XTestFakeKeyEvent(display, code, press ? True : False, CurrentTime);
  }
}

enum class keyAction { Tap, Press, Release };

// Wraps the key event in its modifiers: they go down first and come up last, for Press and Release
// as well as Tap. The events are only queued here, so the caller has to sync.
void sendKey(Display* display, KeyCode code, unsigned int mask, keyAction action) {
  sendModifiers(display, mask, true);
  if (action != keyAction::Release) XTestFakeKeyEvent(display, code, True, CurrentTime);
  if (action != keyAction::Press) XTestFakeKeyEvent(display, code, False, CurrentTime);
  sendModifiers(display, mask, false);
}

// A keycode to lend: the highest one without symbols, else the highest one
// (its symbols are restored after the tap either way).
KeyCode spareKeycode(Display* display, std::vector<KeySym>* saved, int* per_code) {
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code),
                                    max_code - min_code + 1, &per);
  if (map == nullptr || per <= 0) {
    if (map != nullptr) XFree(map);
    return 0;
  }
  KeyCode chosen = static_cast<KeyCode>(max_code);
  for (int code = max_code; code >= min_code; --code) {
    // The map is a flat array with per keysyms for each keycode, starting at min_code: with
    // min_code 8 and per 7, keycode 10 starts at index 14.
    const KeySym* row = map + static_cast<ptrdiff_t>(code - min_code) * per;
    bool empty = true;
    for (int i = 0; i < per && empty; ++i) empty = row[i] == NoSymbol;
    if (empty) {
      chosen = static_cast<KeyCode>(code);
      break;
    }
  }
  const KeySym* row = map + static_cast<ptrdiff_t>(chosen - min_code) * per;
  // Copied before XFree, because row points into the map.
  saved->assign(row, row + per);
  *per_code = per;
  XFree(map);
  return chosen;
}

// Taps sym, lending it a spare keycode when the map has none for it.
// False when nothing could be sent.
bool typeKeysym(XCall& call, KeySym sym, unsigned int mask, keyAction action) {
  Display* display = call.display();
  if (auto place = findKey(display, sym)) {
    // The Shift that the layout needs is added to the caller's modifiers.
    sendKey(display, place->code, mask | (place->shifted ? kShift : 0), action);
    return true;
  }
  std::vector<KeySym> saved;
  int per = 0;
  const KeyCode spare = spareKeycode(display, &saved, &per);
  if (spare == 0) return false;
  std::vector<KeySym> lent(static_cast<size_t>(per), NoSymbol);
  lent[0] = sym;
  // The second column is what a client reads with Shift down, so the symbol stays the same if the
  // caller's mask includes Shift.
  if (per > 1) lent[1] = sym;
  XChangeKeyboardMapping(display, spare, per, lent.data(), 1);
  // Waits until the server has processed the new map before any key event uses it.
  XSync(display, False);
  sendKey(display, spare, mask, action);
  // Pushes the key events out of Xlib's buffer before the hold starts; left there, they would
  // reach the server together with the restoring request.
  XSync(display, False);
  // Clients read the lent symbol when they handle the event, after the map
  // change reached them; restoring at once would let them read the old one.
  HoldLentKey();
  XChangeKeyboardMapping(display, spare, per, saved.data(), 1);
  XSync(display, False);
  return true;
}

// Shared body of glimt_key_tap and glimt_key_toggle. Returns 1 for a bad argument or a named key
// this display lacks, 2 when the display fails, 0 otherwise. Arguments are checked before the
// XCall exists, so a bad one never touches the display.
int keyEvent(const char* key, const char* state, bool toggle, const char* const* modifiers,
             int64_t count) {
  const auto sym = keyKeysym(key);
  if (!sym) return 1;
  keyAction action = keyAction::Tap;
  if (toggle) {
    const int pressed = keyPressState(state);
    if (pressed < 0) return 1;
    action = pressed == 1 ? keyAction::Press : keyAction::Release;
  }
  const auto mask = modifierMask(modifiers, count);
  if (!mask) return 1;
  const bool is_char = key[0] != '\0' && key[1] == '\0';
  {
    // This scope ends before the delay below, so the lock isn't held while sleeping.
    XCall call;
    if (call.display() == nullptr) return 2;
    if (is_char) {
      // Only characters may borrow a keycode.
      if (!typeKeysym(call, *sym, *mask, action)) return 2;
    } else {
      // A named key the map does not carry (9999 among them) has nothing to
      // send: an invalid key for this display.
      auto place = *sym == kNoKeysym ? std::nullopt : findKey(call.display(), *sym);
      if (!place) return 1;
      sendKey(call.display(), place->code, *mask, action);
    }
    if (!call.Sync()) return 2;
  }
  SleepMilliseconds(KeyboardDelay());
  return 0;
}

// The next code point of UTF-8 text; an invalid byte reads as itself.
uint32_t nextCodePoint(const unsigned char*& p) {
  const unsigned char c = *p++;
  int extra = 0;
  uint32_t cp = c;
  if (c >= 0xf0 && c < 0xf8) {
    extra = 3;
    cp = c & 0x07;
  } else if (c >= 0xe0) {
    extra = 2;
    cp = c & 0x0f;
  } else if (c >= 0xc0) {
    extra = 1;
    cp = c & 0x1f;
  } else {
    return c;
  }
  const unsigned char* start = p;
  for (int i = 0; i < extra; ++i) {
    if ((*p & 0xc0) != 0x80) {
      // Rewinds to just after the lead byte, so the following bytes are decoded on their own.
      p = start;
      return c;
    }
    cp = (cp << 6) | (*p++ & 0x3f);
  }
  return cp;
}

int typeText(const char* text, int64_t pause_ms) {
  if (text == nullptr) return 1;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  bool first = true;
  while (*p != '\0') {
    const KeySym sym = charKeysym(nextCodePoint(p));
    // Characters without a keysym are skipped and cost no pause; p has already moved on, so the
    // loop still ends.
    if (sym == NoSymbol) continue;
    // Sleeps between characters only, before this round's XCall takes the lock.
    if (!first) SleepMilliseconds(pause_ms);
    first = false;
    // The lock is taken per character so that other callers are not held
    // off for a whole text.
    XCall call;
    if (call.display() == nullptr) return 2;
    // A failure here leaves the characters already typed in place.
    if (!typeKeysym(call, sym, 0, keyAction::Tap)) return 2;
    if (!call.Sync()) return 2;
  }
  return 0;
}

}  // namespace
}  // namespace vorlan::glimt::shim

using namespace vorlan::glimt::shim;

extern "C" {

int glimt_key_tap(const char* key, const char* const* modifiers, int64_t modifier_count) {
  return keyEvent(key, nullptr, false, modifiers, modifier_count);
}

int glimt_key_toggle(const char* key, const char* state, const char* const* modifiers,
                     int64_t modifier_count) {
  return keyEvent(key, state, true, modifiers, modifier_count);
}

int glimt_type_string(const char* text) {
  const int status = typeText(text, 0);
  if (status != 0) return status;
  SleepMilliseconds(KeyboardDelay());
  return 0;
}

int glimt_type_string_delayed(const char* text, int32_t characters_per_minute) {
  // Whole milliseconds per character: 300 a minute gives 60000 / 300 = 200 ms. Zero or negative
  // rates, and rates above 60000, give no pause.
  const int64_t pause = characters_per_minute > 0 ? 60000 / characters_per_minute : 0;
  return typeText(text, pause);
}

int glimt_set_keyboard_delay(int64_t milliseconds) {
  SetKeyboardDelay(milliseconds);
  return 0;
}

}  // extern "C"
