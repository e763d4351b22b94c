// A real Jupyter server for tests: /usr/bin/python3 -m jupyter_server on
// 127.0.0.1 with a random token, in a temporary folder that holds its root,
// HOME and Jupyter's runtime, config and data folders.
//
// Start returns once the server's runtime file exists and /api/status
// answers 200. The server runs in a process group of its own, and each
// kernel it starts in a session of its own; the destructor sends SIGTERM to
// the server's group and to every kernel's, SIGKILL to what is left a second
// later, waits until all of them have ended and removes the folder, so no
// kernel outlives a test.
//
// Threads: Request and the helpers built on it may run on any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vorlan::testing {

struct JupyterReply {
  int status = 0;
  std::string body;
};

class JupyterServer {
 public:
  struct Options {
    std::string base_url = "/";     // --ServerApp.base_url
    std::vector<std::string> args;  // more command-line arguments
  };

  static base::Result<std::unique_ptr<JupyterServer>> Start(Options options);
  static base::Result<std::unique_ptr<JupyterServer>> Start() { return Start(Options{}); }
  ~JupyterServer();
  JupyterServer(const JupyterServer&) = delete;
  JupyterServer& operator=(const JupyterServer&) = delete;

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:P" plus the base URL ("/" or "/jb/").
  std::string url() const;
  const std::string& root_dir() const { return root_; }
  const std::string& runtime_dir() const { return runtime_; }
  const std::string& home_dir() const { return home_; }
  // JUPYTER_DATA_DIR: kernel specs go in its kernels/ folder.
  const std::string& data_dir() const { return data_; }

  // One request with the token header; path is below the base URL
  // ("api/sessions").
  base::Result<JupyterReply> Request(const std::string& method, const std::string& path,
                                     const std::string& body = "") const;
  // POST api/sessions for a notebook path (the file need not exist) with a
  // python3 kernel; the session's JSON, once the kernel is up (AwaitKernel).
  // A kernel the server timed out on at its start is deleted and another
  // one started (three at most): the server may hold every connection to
  // it for its whole limit.
  base::Result<nlohmann::json> CreateSession(const std::string& path) const;
  // POST api/kernels; the kernel's JSON, once the kernel is up, as above.
  base::Result<nlohmann::json> StartKernel() const;
  // Returns once the kernel answers a kernel_info request sent over its
  // channel (150 s at most). The server's upgrade of the channel is no such
  // sign: past its own limit it upgrades for a kernel that never answered,
  // even one it has removed. A failure says what the server makes of the
  // kernel and ends with the server's log.
  base::Result<void> AwaitKernel(const std::string& kernelID) const;

 private:
  JupyterServer() = default;
  base::Result<void> Launch(const Options& options);
  void Stop();
  std::string Log() const;  // what the server has written to stdout and stderr
  std::string Diagnosis(const std::string& kernelID) const;
  // Whether the server's log says it stopped waiting for the kernel's answer.
  bool TimedOutOn(const std::string& kernelID) const;
  // POSTs body to path (api/sessions or api/kernels, as session says) until
  // the kernel started is up and usable.
  base::Result<nlohmann::json> StartUp(const std::string& path, const std::string& body, bool session) const;

  std::string dir_;
  std::string root_;
  std::string home_;
  std::string runtime_;
  std::string data_;
  std::string base_url_ = "/";
  std::string token_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago, from below the kernel's
// ephemeral range: a port bind(0) handed out and that was closed again is
// soon another program's (an outgoing connection's own port, or a server's),
// so one chosen that way fails the bind that comes later. 0 when none is
// found.
int FreeLoopbackPort();

}  // namespace vorlan::testing
