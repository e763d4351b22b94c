/*
 * The constructor forks a child that becomes git daemon, then connects to its port again and again
 * until one attempt is accepted, so a caller who finds up() true can use URL at once. The
 * destructor stops that same child and waits for it.
 */
#include "testing/git_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/eventually.h"
#include "testing/jupyter_server.h"

namespace vorlan::testing {
namespace {

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

GitDaemon::GitDaemon(const std::string& base) : port_(FreeLoopbackPort()) {
  const std::string port = "--port=" + std::to_string(port_);
  const std::string base_path = "--base-path=" + base;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execlp("git", "git", "daemon", "--reuseaddr", "--listen=127.0.0.1", port.c_str(), base_path.c_str(),
             "--export-all", base.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A failed fork leaves pid_ at -1: there is no polling, up_ stays false and the destructor has
  // nothing to stop.
  up_ = pid_ > 0 && Eventually([&] { return accepts(port_); });
}

GitDaemon::~GitDaemon() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string GitDaemon::URL(const std::string& repo) const {
  return "git://127.0.0.1:" + std::to_string(port_) + "/" + repo;
}

}  // namespace vorlan::testing
