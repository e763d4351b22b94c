// A D-Bus session bus of the test's own, and dbusmock's stand-ins on it.
//
// Start runs `dbus-daemon --session` and points DBUS_SESSION_BUS_ADDRESS of
// this process at it for the object's life (the old value is put back at
// the end), so what the test connects, and every child it starts, reaches
// this bus and no other. StartMock runs `python3 -m dbusmock --template`
// on it and returns once the template's name has an owner; StartMonitor
// records what passes. The destructor ends the monitors, the stand-ins and
// then the daemon (SIGTERM, and waits for each);
// every one of them also dies with the test process.
//
// Not thread-safe: start it, and end it, on the test's thread before and
// after the threads that use the bus.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlan::testing {

// A dbusmock template: its name, the bus name it takes and the object its
// mock interface (org.freedesktop.DBus.Mock) sits on.
struct MockTemplate {
  std::string name;
  std::string bus_name;
  std::string object_path;
};

// The desktop notification daemon (org.freedesktop.Notifications).
MockTemplate NotificationDaemon();

class SessionBus {
 public:
  static base::Result<std::unique_ptr<SessionBus>> Start();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& Address() const { return address_; }

  base::Result<void> StartMock(const MockTemplate& mock);
  // `gdbus call` of org.freedesktop.DBus.Mock.<method_and_args> on mock's
  // object, the arguments as a command line writes them
  // ("EmitSignal org.x.Y Changed u \"[<uint32 1>]\""): what it printed,
  // errors included.
  std::string CallMock(const MockTemplate& mock, std::string_view method_and_args) const;
  // Whether name has an owner on this bus.
  bool HasOwner(std::string_view name) const;
  // `dbus-monitor` of the messages match_rule selects, printing to out_file
  // until the bus ends; it has started listening once the file shows the
  // hand-over of its own name ("NameLost").
  base::Result<void> StartMonitor(std::string_view match_rule, const std::string& out_file);

 private:
  SessionBus() = default;

  std::string address_;
  pid_t daemon_ = -1;
  std::vector<pid_t> mocks_;
  std::vector<pid_t> monitors_;
  std::optional<std::string> saved_address_;
};

}  // namespace vorlan::testing
