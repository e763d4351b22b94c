// A session bus of the program's own, for a display that has none.
//
// Without a session bus, GLib starts `dbus-launch --autolaunch` the first
// time anything asks for one (the notification and badge services, GTK's
// accessibility bridge, WebKit), and that daemon, with the accessibility
// bus it activates (at-spi-bus-launcher, a second dbus-daemon,
// at-spi2-registryd), outlives the program. Here a private bus is started
// under a keeper (base/kept.h) instead: whatever the bus activates stays
// below the keeper, which ends it all when the program ends, by a quit or a
// SIGKILL. GTK's accessibility bridge is switched off on it (NO_AT_BRIDGE):
// no assistive technology can reach a bus of the program's own.
//
// Threads: Start sets this process's environment, so it runs before any
// thread starts (first thing in main, before GTK).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace vorlan::desktop::shell {

class PrivateSessionBus {
 public:
  // Null when the user's session has a bus (DBUS_SESSION_BUS_ADDRESS set,
  // or a socket at $XDG_RUNTIME_DIR/bus): nothing to do. Otherwise starts
  // dbus-daemon and points DBUS_SESSION_BUS_ADDRESS at it. Errors: the
  // daemon missing or giving no address ("session bus: ...").
  static base::Result<std::unique_ptr<PrivateSessionBus>> StartIfNone();

  // Ends the daemon and all it activated, and waits for its keeper.
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& Address() const { return address_; }

 private:
  PrivateSessionBus(pid_t keeper, std::string address) : keeper_(keeper), address_(std::move(address)) {}
  pid_t keeper_;
  std::string address_;
};

}  // namespace vorlan::desktop::shell
