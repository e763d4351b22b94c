#include "desktop/shell/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/child_env.h"
#include "base/gostr.h"
#include "base/kept.h"
#include "base/look_path.h"

namespace vorlan::desktop::shell {
namespace {

// dbus-daemon prints its address once it listens; a daemon that says
// nothing for this long is taken as broken.
constexpr auto kAddressLimit = std::chrono::seconds(10);

bool SessionBusExists() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st{};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The first line the daemon writes on fd, without its newline.
base::Result<std::string> ReadAddress(int fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kAddressLimit;
  for (;;) {
    if (size_t nl = out.find('\n'); nl != std::string::npos) return base::TrimSpace(out.substr(0, nl));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail("no address within {}s", kAddressLimit.count());
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return base::Fail("the daemon ended before it gave its address");
    out.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace

base::Result<std::unique_ptr<PrivateSessionBus>> PrivateSessionBus::StartIfNone() {
  if (SessionBusExists()) return std::unique_ptr<PrivateSessionBus>();
  auto daemon = base::LookPath("dbus-daemon");
  if (!daemon) return base::Fail(base::Error("session bus", daemon.error()));
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Fail(base::Error("session bus", base::Error::FromErrno(errno, "pipe")));
  base::KeptSpec spec;
  spec.path = *daemon;
  spec.args = {"--session", "--nofork", "--nopidfile", "--nosyslog", "--print-address=1"};
  spec.env = base::ChildEnvironment();
  spec.stdio[1] = out[1];
  auto started = base::StartKept(spec);
  ::close(out[1]);
  if (!started) {
    ::close(out[0]);
    return base::Fail(base::Error("session bus", started.error()));
  }
  std::unique_ptr<PrivateSessionBus> bus(new PrivateSessionBus(started->keeper, ""));
  auto address = ReadAddress(out[0]);
  ::close(out[0]);
  if (!address || address->empty()) {
    return base::Fail(base::Error("session bus", address ? base::Error("an empty address") : address.error()));
  }
  bus->address_ = *address;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address_.c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  return bus;
}

PrivateSessionBus::~PrivateSessionBus() {
  if (keeper_ <= 0) return;
  // The keeper ends the daemon and everything it activated, then goes.
  ::kill(keeper_, SIGTERM);
  while (::waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace vorlan::desktop::shell
