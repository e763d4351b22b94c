// The root of the desktop-automation library: Nut ties the keyboard and
// mouse controllers, the screen object and its assertions to one provider
// registry. NewDefault builds it over the native providers (one bridge
// client, no X display name given, so the session's display) and the
// auxiliary providers of glimt/defaults.
//
// Constructing the controllers sets the bridge client's delays: the
// keyboard controller hands it keyboard::kDefaultAutoDelay (300 ms) and the
// mouse controller 0, replacing the 10 ms the client was made with. So the
// library types at about 0.6 s a character (the controller's pause before
// each and the client's after it); computeruse paces its root's keyboard
// faster (computeruse/tool.h).
//
// Threads: none. A Nut is filled before it is shared and only read
// afterwards; its members may be used from any thread as far as the
// providers allow.
#pragma once

#include <memory>

#include "glimt/assert/assert.h"
#include "glimt/keyboard/keyboard.h"
#include "glimt/mouse/mouse.h"
#include "glimt/provider/provider.h"
#include "glimt/screen/screen.h"

namespace vorlan::glimt {

struct Nut {
  std::shared_ptr<provider::Registry> Registry;
  std::shared_ptr<keyboard::Keyboard> Keyboard;
  std::shared_ptr<mouse::Mouse> Mouse;
  std::shared_ptr<screen::Screen> Screen;
  std::shared_ptr<assert::Assert> Assert;
};

// A null registry is replaced by an empty one.
std::shared_ptr<Nut> New(std::shared_ptr<provider::Registry> registry);
// The six native providers over one bridge client (10 ms pointer and
// keyboard delays, no display name) and the auxiliary providers; the logger
// slot stays empty (the registry answers the silent logger). Cannot fail:
// the display is first reached by the first native call.
std::shared_ptr<provider::Registry> NewDefaultRegistry();
std::shared_ptr<Nut> NewDefault();

}  // namespace vorlan::glimt
