// Starting a language server and the byte stream to it.
//
// StartServerProcess runs the configured command directly (no shell) and
// gives back the stream the protocol connection runs over, with the process
// id. Three transports: the child's standard streams ("stdio"); a TCP
// connection to a port the server prints on its standard error ("tcp"); and
// "auto" (also the empty value), which starts on the standard streams and
// switches to TCP when the server announces a port within a short wait.
//
// The process outlives the caller's context: only the stream's Close ends
// it (closing the pipes or the socket, waiting 5 s for the exit, then
// SIGKILL), and destroying the stream closes it. Each server has one thread
// reading its standard error for the life of the process; Close joins it.
// A Stream's Read and Write may run on two threads at once, and Close on a
// third wakes both.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "lsp/logger.h"

namespace vorlan::lsp {

// A reader, a writer and a closer over one connection to a server.
class Stream {
 public:
  virtual ~Stream();
  // Up to n bytes; 0 at the end of the stream, also once closed.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Result<void> Write(std::string_view data) = 0;
  // The first call does the work; later calls return its result.
  virtual base::Result<void> Close() = 0;
};

// How one server process is started.
struct ClientConfig {
  std::string Command;
  std::vector<std::string> Args;
  std::string WorkDir;                            // blank: this program's folder
  std::string RootURI;                            // not used for starting
  base::Json Settings = base::Json::object();     // not used for starting
  base::Json InitOptions = base::Json::object();  // not used for starting
  // Absent: the child inherits the environment; present (even empty): the
  // inherited environment plus these entries, which replace inherited ones.
  std::optional<std::map<std::string, std::string>> Environment;
  std::string TransportType;      // "stdio", "tcp", "auto" or empty
  std::string PortPattern;        // first capture group is the port; empty: port \[(\d+)\]
  base::Duration PortTimeout{0};  // zero or less: 500 ms (auto), 30 s (tcp)
};

struct ServerProcess {
  std::unique_ptr<Stream> stream;
  int pid = 0;
};

inline constexpr std::string_view kDefaultPortPattern = R"(port \[(\d+)\])";

base::Result<ServerProcess> StartServerProcess(const base::Context& ctx, const ClientConfig& config,
                                               std::shared_ptr<Logger> logger = DefaultLogger());
base::Result<ServerProcess> StartStdioServerProcess(
    const base::Context& ctx, const ClientConfig& config,
    std::shared_ptr<Logger> logger = DefaultLogger());
base::Result<ServerProcess> StartAutoDetectServerProcess(
    const base::Context& ctx, const ClientConfig& config,
    std::shared_ptr<Logger> logger = DefaultLogger());
base::Result<ServerProcess> StartTCPServerProcess(const base::Context& ctx,
                                                  const ClientConfig& config,
                                                  std::shared_ptr<Logger> logger = DefaultLogger());

// A Go duration text ("500ms", "1m30s", "-1.5h"), else fallback.
base::Duration ParseDurationOr(std::string_view text, base::Duration fallback);

// The child's environment: this program's (without account credentials)
// when env is absent, else that plus one "NAME=value" entry per member.
std::vector<std::string> ServerEnvironment(
    const std::optional<std::map<std::string, std::string>>& env);

}  // namespace vorlan::lsp
