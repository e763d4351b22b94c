// Test support: the pinned reference MCP servers (server-everything and
// server-filesystem from .deps/npm) started as children, and a free loopback
// port for the HTTP modes. Header-only: a test program that includes it
// defines VORLAN_NPM_DIR (vorlan_path_definition).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "base/child_env.h"
#include "base/error.h"
#include "mcp/client/client.h"

namespace vorlan::mcp::client::peers {

// server-everything in mode "streamableHttp" or "sse" on a free port, up once
// its "listening"/"running" line appeared on standard error.
struct HttpEverything {
  std::unique_ptr<ChildProcess> child;
  int port = 0;
  std::string url;  // http://127.0.0.1:P/mcp or /sse
};


inline std::string NpmDir() { return VORLAN_NPM_DIR; }
inline std::string EverythingScript() { return NpmDir() + "/@modelcontextprotocol/server-everything/dist/index.js"; }
inline std::string FilesystemScript() { return NpmDir() + "/@modelcontextprotocol/server-filesystem/dist/index.js"; }

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

inline base::Result<HttpEverything> StartHttpEverything(const std::string& mode) {
  HttpEverything out;
  out.port = FreePort();
  ChildProcess::Spec spec;
  spec.program = "node";
  spec.args = {EverythingScript(), mode};
  spec.env = base::ChildEnvironment({"PORT=" + std::to_string(out.port)});
  auto child = ChildProcess::Start(spec);
  if (!child) return base::Fail(child.error());
  out.child = std::move(*child);
  // node's start is slow on a loaded machine; the limit only bounds a hang.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < until) {
    std::string err = out.child->Stderr();
    if (err.find("listening") != std::string::npos || err.find("running") != std::string::npos) {
      out.url = "http://127.0.0.1:" + std::to_string(out.port) + (mode == "sse" ? "/sse" : "/mcp");
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Fail("server-everything {} did not start: {}", mode, out.child->Stderr());
}

}  // namespace vorlan::mcp::client::peers
