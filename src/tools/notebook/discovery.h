// Finding the Jupyter servers the user runs on this machine and asking one
// for its sessions and kernels over REST.
//
// Servers are found through the runtime files they write (jpserver-*.json,
// then the older nbserver-*.json) in one runtime folder, and kept only when
// they answer GET /api/status with 200. Requests carry the token only in
// the "Authorization" header, never in a URL, so no error text holds it.
//
// Threads: no state; every function may run on any thread at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "http/transport/transport.h"

namespace vorlan::tools::notebook {

// Sends one request. The tool set may hold one (tests do); without one each
// request goes through a fresh client limited to the operation's own time.
class HttpDoer {
 public:
  virtual ~HttpDoer() = default;
  virtual base::Result<http::transport::Response> Do(const http::transport::Request& request) = 0;
};

struct ServerInfo {
  std::string URL;
  std::string Token;
  int64_t PID = 0;
  std::string Hostname;
  bool Secure = false;
};

struct KernelInfo {
  std::string ID;
  std::string Name;
  std::string ExecutionState;
};

struct SessionInfo {
  std::string ID;
  std::string Path;
  std::string Name;
  KernelInfo Kernel;
};

std::string JupyterRuntimeDir();
// The live servers in file order; never fails.
std::vector<ServerInfo> DiscoverServers(HttpDoer* doer);
bool ValidateServer(HttpDoer* doer, const std::string& serverURL, const std::string& token);
base::Result<std::vector<SessionInfo>> ListSessions(HttpDoer* doer, const std::string& serverURL,
                                                    const std::string& token);
base::Result<std::vector<KernelInfo>> ListKernels(HttpDoer* doer, const std::string& serverURL,
                                                  const std::string& token);
// The session whose path shares the most trailing elements with
// notebookPath (the file name at least); a tie is an error, not a guess.
base::Result<SessionInfo> FindKernelForNotebook(HttpDoer* doer, const std::string& serverURL,
                                                const std::string& token, const std::string& notebookPath);

// Shared with the kernel client.
std::string TrimTrailingSlashes(std::string url);
// Sends method to url with the token header; doer or a fresh client with
// this limit. ctx bounds the request besides the limit.
base::Result<http::transport::Response> SendRequest(HttpDoer* doer, const base::Context& ctx,
                                                    const std::string& method, const std::string& url,
                                                    const std::string& token, base::Duration limit);

}  // namespace vorlan::tools::notebook
