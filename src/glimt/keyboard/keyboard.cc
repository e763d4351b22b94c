/*
 * Sends text and keys to the keyboard provider, which is looked up in the registry for each
 * operation. Type decides whether its values are text or keys and hands them to TypeText or tap.
 * Each provider call that types, clicks, presses or releases comes after a context-aware sleep of
 * the configured delay, and a failed sleep returns before that call is made. Empty input succeeds
 * without a sleep or a lookup.
 */
#include "glimt/keyboard/keyboard.h"

#include <string>
#include <utility>

#include "base/utf8.h"
#include "glimt/log/log.h"
#include "glimt/util/util.h"

namespace vorlan::glimt::keyboard {

Keyboard::Keyboard(std::shared_ptr<provider::Registry> registry)
    : registry_(registry ? std::move(registry) : std::make_shared<provider::Registry>()) {
  config_.AutoDelay = kDefaultAutoDelay;
  // This asks the registry directly, not through keyboardProvider, so a missing provider is not
  // logged here during construction.
  if (auto p = registry_->Keyboard()) (*p)->SetKeyboardDelay(kDefaultAutoDelay);
}

base::Result<std::shared_ptr<provider::KeyboardProvider>> Keyboard::keyboardProvider() const {
  auto p = registry_->Keyboard();
  if (!p) registry_->Logger()->Error(p.error(), {{"component", std::string("keyboard")}});
  return p;
}

void Keyboard::SetAutoDelay(base::Duration delay) {
  // Stored before the lookup, so the new delay paces later calls even if no provider is found now;
  // that failure is logged, not returned.
  config_.AutoDelay = delay;
  if (auto p = keyboardProvider()) (*p)->SetKeyboardDelay(delay);
}

base::Result<void> Keyboard::Type(const base::Context& ctx, const std::vector<TypeValue>& values) {
  if (values.empty()) return base::Ok();
  std::vector<std::string> texts;
  for (const auto& v : values) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      texts.push_back(*s);
      continue;
    }
    // A key among the values: every value must then be a key.
    std::vector<shared::Key> keys;
    // The check restarts from the first value, so text before the key is caught as well as text
    // after it. Mixed input fails before anything is typed.
    for (const auto& k : values) {
      const auto* key = std::get_if<shared::Key>(&k);
      if (key == nullptr) return base::Fail(base::Error(kMixedTypeValues));
      keys.push_back(*key);
    }
    return tap(ctx, keys);
  }
  return TypeText(ctx, texts);
}

base::Result<void> Keyboard::TypeText(const base::Context& ctx,
                                      const std::vector<std::string>& texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    // The space goes between texts, even empty ones: "a" and "b" give "a b", and two empty strings
    // give a single space.
    if (i > 0) joined += ' ';
    joined += texts[i];
  }
  return typeText(ctx, joined);
}

base::Result<void> Keyboard::typeText(const base::Context& ctx, const std::string& text) {
  if (text.empty()) return base::Ok();
  auto p = keyboardProvider();
  if (!p) return base::Fail(p.error());
  // Advances by whole characters, not bytes: a two-byte "é" is one provider call.
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    const char32_t r = base::DecodeRuneUTF8(text, i, &size);
    if (size == 0) break;
    i += size;
    std::string one;
    base::AppendRuneUTF8(one, r);
    // The wait comes before each character, the first included, so three characters wait three
    // times. An error midway leaves the earlier characters typed.
    if (auto slept = util::SleepContext(ctx, config_.AutoDelay); !slept) return slept;
    if (auto typed = (*p)->Type(ctx, one); !typed) return typed;
  }
  return base::Ok();
}

base::Result<void> Keyboard::Tap(const base::Context& ctx, const std::vector<shared::Key>& keys) {
  return tap(ctx, keys);
}

base::Result<void> Keyboard::tap(const base::Context& ctx, const std::vector<shared::Key>& keys) {
  if (keys.empty()) return base::Ok();
  // Unlike typeText, this waits before the lookup, so a missing provider is reported only after
  // the delay.
  if (auto slept = util::SleepContext(ctx, config_.AutoDelay); !slept) return slept;
  auto p = keyboardProvider();
  if (!p) return base::Fail(p.error());
  return (*p)->Click(ctx, keys);
}

// Nothing here records which keys were pressed, so the caller must pass the same keys to Release.
base::Result<void> Keyboard::Press(const base::Context& ctx, const std::vector<shared::Key>& keys) {
  if (keys.empty()) return base::Ok();
  if (auto slept = util::SleepContext(ctx, config_.AutoDelay); !slept) return slept;
  auto p = keyboardProvider();
  if (!p) return base::Fail(p.error());
  return (*p)->PressKey(ctx, keys);
}

base::Result<void> Keyboard::Release(const base::Context& ctx,
                                     const std::vector<shared::Key>& keys) {
  if (keys.empty()) return base::Ok();
  if (auto slept = util::SleepContext(ctx, config_.AutoDelay); !slept) return slept;
  auto p = keyboardProvider();
  if (!p) return base::Fail(p.error());
  return (*p)->ReleaseKey(ctx, keys);
}

}  // namespace vorlan::glimt::keyboard
