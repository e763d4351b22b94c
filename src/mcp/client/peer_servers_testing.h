// Test support: the pinned reference MCP servers (server-everything and
// server-filesystem from .deps/npm) started as children, and a free loopback
// port for the HTTP modes. Header-only: a test program that includes it
// defines VORLAN_NPM_DIR (vorlan_path_definition).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "base/child_env.h"
#include "base/error.h"
#include "mcp/client/client.h"
#include "testing/jupyter_server.h"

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

// A loopback port nothing listens on (see testing::FreeLoopbackPort).
inline int FreePort() { return vorlan::testing::FreeLoopbackPort(); }

// Another program may take the chosen port before node binds it; node then
// says so and exits, and the start is tried again on another port.
inline base::Result<HttpEverything> StartHttpEverything(const std::string& mode) {
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    HttpEverything out;
    out.port = FreePort();
    if (out.port == 0) return base::Fail("server-everything {}: no free loopback port", mode);
    ChildProcess::Spec spec;
    spec.program = "node";
    spec.args = {EverythingScript(), mode};
    spec.env = base::ChildEnvironment({"PORT=" + std::to_string(out.port)});
    auto child = ChildProcess::Start(spec);
    if (!child) return base::Fail(child.error());
    out.child = std::move(*child);
    // node's start is slow on a loaded machine; the limit only bounds a hang.
    bool taken = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!taken && std::chrono::steady_clock::now() < until) {
      std::string err = out.child->Stderr();
      if (err.find("listening") != std::string::npos || err.find("running") != std::string::npos) {
        out.url = "http://127.0.0.1:" + std::to_string(out.port) + (mode == "sse" ? "/sse" : "/mcp");
        return out;
      }
      taken = err.find("EADDRINUSE") != std::string::npos || err.find("already in use") != std::string::npos;
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    last = out.child->Stderr();
    if (!taken) break;
  }
  return base::Fail("server-everything {} did not start: {}", mode, last);
}

}  // namespace vorlan::mcp::client::peers
