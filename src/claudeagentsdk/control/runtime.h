// The control protocol over one transport. Towards the child it writes user
// messages, control requests and the answers to the child's own control
// requests, one JSON object a line; from the child it reads every line on a
// task of its own, answers the child's control requests (tool permissions,
// hook callbacks, in-process MCP messages), hands each control response to
// the request waiting for it, and queues every other line, undecoded, for
// Receive.
//
// Threads: Connect starts the read loop; each control request of the child
// is answered on a thread of its own. Close cancels the read loop (also one
// waiting on a full queue), closes the transport and waits for the loop and
// every answer thread. Every member is safe to call from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "claudeagentsdk/hooks/hooks.h"
#include "claudeagentsdk/transport/transport.h"

namespace vorlan::claudeagentsdk::control {

using MCPHandler = std::function<base::Result<base::Json>(const base::Context& ctx, const base::Json& message)>;

// A control request's failure: "Subtype: Message", or Message alone.
struct RequestError {
  std::string Subtype;
  std::string Message;
};
base::Error MakeRequestError(std::string subtype, std::string message);
const RequestError* AsRequestError(const base::Error& err);

// The end of the child's output, for requests that were still waiting.
extern const base::Error kEndOfStream;

inline constexpr size_t kMessageQueueCapacity = 100;

// 60 s, or more when CLAUDE_CODE_STREAM_CLOSE_TIMEOUT (milliseconds) asks.
base::Duration defaultInitializeTimeout();

class Runtime {
 public:
  // initialize_timeout <= 0 takes defaultInitializeTimeout().
  static std::unique_ptr<Runtime> NewRuntime(std::shared_ptr<transport::Transport> transport,
                                             base::Duration initialize_timeout,
                                             hooks::PermissionHandler permission_handler,
                                             std::shared_ptr<hooks::Registry> hook_registry,
                                             std::map<std::string, MCPHandler> mcp_handlers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  base::Result<void> Connect(const base::Context& ctx);
  base::Result<void> SendUser(const base::Context& ctx, const base::Json& message);
  // The next queued line; nullopt at the end of the stream.
  base::Result<std::optional<std::string>> Receive(const base::Context& ctx);
  // The answer payload (nullopt when the answer carried none).
  base::Result<std::optional<base::Json>> SendControl(const base::Context& ctx, const base::Json& request,
                                                      base::Duration timeout);
  base::Result<void> Close();

  base::Duration InitializeTimeout() const { return initialize_timeout_; }
  // The initialize answer's payload after a successful handshake.
  std::optional<base::Json> ServerInfo() const;

 private:
  struct ControlResult {
    std::optional<base::Json> response;
    std::optional<base::Error> err;
  };
  using Slot = base::Channel<ControlResult>;

  Runtime() = default;
  base::Result<void> checkConnected() const;
  base::Result<void> writeJSON(const base::Context& ctx, const base::Json& obj);
  void readLoop();
  void finishRead(std::optional<base::Error> err);
  void failPending(const base::Error& err);
  void handleControlRequest(base::Json msg);
  void handleControlResponse(const base::Json& msg);
  base::Result<base::Json> handlePermissionRequest(const base::Json& request);
  base::Result<base::Json> handleHookCallback(const base::Json& request);
  base::Result<base::Json> handleMCPMessage(const base::Json& request);
  void addTask();
  void doneTask();

  std::shared_ptr<transport::Transport> transport_;
  base::Duration initialize_timeout_{0};
  hooks::PermissionHandler permission_handler_;
  std::shared_ptr<hooks::Registry> hook_registry_;
  std::map<std::string, MCPHandler> mcp_handlers_;

  std::mutex write_mu_;  // held while one line is written

  mutable std::shared_mutex state_mu_;  // guards the four below
  std::optional<base::Json> server_info_;
  bool connected_ = false;
  bool closed_ = false;
  std::optional<base::Error> read_err_;
  bool loop_started_ = false;  // guarded by state_mu_: the queue serves one loop

  base::Channel<std::string> messages_{kMessageQueueCapacity};
  base::Context reader_ctx_;          // set before the loop starts, then only read
  base::CancelFunc reader_cancel_;    // guarded by state_mu_

  std::mutex pending_mu_;  // guards pending_
  std::map<std::string, std::shared_ptr<Slot>> pending_;
  std::atomic<uint64_t> request_counter_{0};

  std::once_flag close_once_;
  base::Result<void> close_result_;

  std::mutex wg_mu_;  // guards wg_count_
  std::condition_variable wg_cv_;
  int wg_count_ = 0;
};

}  // namespace vorlan::claudeagentsdk::control
