// The keyboard controller: typing text one character at a time and tapping,
// pressing and releasing keys through the registry's keyboard provider,
// with a fixed pause before each action and before each typed character.
//
// The provider is looked up on every call; an empty slot gives the
// registry's missing-provider error, which is also logged through the
// registry's logger with the field component = "keyboard".
//
// Threads: none. A Keyboard holds only its configuration; calls from several
// threads are not serialised here and interleave at the provider. Every
// pause is util::SleepContext, so a cancelled context stops typing at the
// next character.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "glimt/provider/provider.h"
#include "glimt/shared/shared.h"

namespace vorlan::glimt::keyboard {

// The typing pace: the pause before each keyboard action and typed
// character, and the delay New hands the provider.
inline constexpr base::Duration kDefaultAutoDelay = std::chrono::milliseconds(300);

struct Config {
  base::Duration AutoDelay = kDefaultAutoDelay;
};

// One argument of Type: a text or a key.
using TypeValue = std::variant<std::string, shared::Key>;

class Keyboard {
 public:
  // A null registry is replaced by an empty one. A registered provider gets
  // SetKeyboardDelay(kDefaultAutoDelay).
  explicit Keyboard(std::shared_ptr<provider::Registry> registry);

  const Config& GetConfig() const { return config_; }
  // Stores the delay and hands it to the provider when there is one.
  void SetAutoDelay(base::Duration delay);

  // Only texts: joined with one space and typed; only keys: one tap; mixed:
  // an error and nothing typed. No values: nothing.
  base::Result<void> Type(const base::Context& ctx, const std::vector<TypeValue>& values);
  base::Result<void> TypeText(const base::Context& ctx, const std::vector<std::string>& texts);
  base::Result<void> Tap(const base::Context& ctx, const std::vector<shared::Key>& keys);
  base::Result<void> Press(const base::Context& ctx, const std::vector<shared::Key>& keys);
  base::Result<void> Release(const base::Context& ctx, const std::vector<shared::Key>& keys);

 private:
  base::Result<std::shared_ptr<provider::KeyboardProvider>> keyboardProvider() const;
  base::Result<void> typeText(const base::Context& ctx, const std::string& text);
  base::Result<void> tap(const base::Context& ctx, const std::vector<shared::Key>& keys);

  std::shared_ptr<provider::Registry> registry_;
  Config config_;
};

// The message of a Type call that mixes texts and keys.
inline constexpr const char* kMixedTypeValues =
    "keyboard type expects either only strings or only shared.Key values";

}  // namespace vorlan::glimt::keyboard
