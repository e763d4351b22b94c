// Test-only: requests that are not WebSocket upgrades, as a raw client sends
// them to a loopback listener, and the status each must be answered with;
// RawExchange sends one and reads the answer until the server closes.
// Header-only, for the tests of the program's listeners.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vorlan::testing {

struct MalformedRequest {
  const char* what;
  std::string bytes;
  int status;
};

// For a listener serving path.
inline std::vector<MalformedRequest> MalformedRequests(const std::string& path) {
  const std::string head = " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // The first bytes of a TLS hello, then text.
  static constexpr char kGarbage[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http at all\r\n\r\n";
  return {
      {"a POST", "POST" + head + "Content-Length: 5\r\n\r\nhello", 405},
      {"a PUT without a body", "PUT" + head + "\r\n", 405},
      {"a 10 MB body", "POST" + head + "Content-Length: 10485760\r\n\r\n" + std::string(10 << 20, 'x'), 413},
      {"headers of 100 KB", "GET" + head + "X-Big: " + std::string(100 << 10, 'y') + "\r\n\r\n", 431},
      {"garbage", std::string(kGarbage, sizeof kGarbage - 1), 400},
      {"a request line without a version", "GET " + path + "\r\n\r\n", 400},
  };
}

// Sends request whole, then reads until the server closes; what a dropped
// connection gives is whatever came before it ("" for nothing).
inline std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // Long enough that a server that never answers is told from one that
  // answered; it only bounds a hang.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace vorlan::testing
