// RemoteRunner: the client that drives a cloud environment's runtime over
// one WebSocket (JSON-RPC 2.0 in text frames, terminal traffic in binary
// frames). This is its connection layer: the address, the handshake
// (initialize, terminal negotiation, bootstrap start), request ids and the
// pending table, the read task, the write lock, the one-retry send and the
// reconnect loop with its system messages.
//
// Threads: callers' tasks run the operations; each connection has one read
// task (owned and joined by the runner). dialMu_ is held for a whole dial
// and handshake; under it mu_, pendingMu (inside pending_), wsWriteMu_ and
// terminalMu_ are taken briefly, never handler_.mu. Socket I/O never runs
// under mu_. Timers (30 s handshake, 120 s initialize, 10 s replies, the
// reconnect budget and back-off) run on the injected clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/event_queue.h"
#include "remote/rpc.h"
#include "websocket/websocket.h"

namespace vorlan::remote {

// A failed connection operation, with the peer's close code when that was
// the cause.
using connError = websocket::Failure;
template <typename T>
using connResult = websocket::Result<T>;

struct RemoteInit {
  std::string AgentID;
  std::string WorkspaceSessionID;
  std::string APIKey;
  std::string APIEndpoint;
  std::string BaseURL;
  std::string SessionID;
  std::string BrowserCDPURL;
  std::string BaseBranch;
  std::string Branch;
  std::string WorkingDir;
  std::string ExtraContext;
  std::string ExtraContextSrc;
  bool AutoAcceptPlans = false;
  bool Debug = false;
};

struct RemoteRunnerOptions {
  // The engine configuration's api.base_url, when a configuration is present
  // ("" there means the built-in account address); none: no configuration.
  std::optional<std::string> configBaseURL;
  std::shared_ptr<base::Clock> clock;  // RealClock() when null
  // Notifications (method, params) until the router is wired in.
  std::function<void(const std::string&, const base::Json&)> onNotification;
};

// The message of EnsureConnectedCmd.
struct RemoteSessionConnectedMsg {
  std::string AgentID;
  std::optional<base::Error> Error;
};

struct responseHandler {
  std::mutex mu;
  std::shared_ptr<eventQueue> queue;
  bool running = false;
};

class RemoteRunner {
 public:
  RemoteRunner(RemoteInit init, std::string systemPromptID, RemoteRunnerOptions options);
  ~RemoteRunner();
  RemoteRunner(const RemoteRunner&) = delete;
  RemoteRunner& operator=(const RemoteRunner&) = delete;

  std::string wsURL() const;
  base::Result<void> ensureStream();
  base::Result<void> sendRequest(const std::string& method, const base::OrderedJson& params,
                                 responseMailbox box = nullptr);
  base::Result<std::optional<base::Json>> sendRequestForResult(const std::string& method,
                                                               const base::OrderedJson& params);
  base::Result<void> sendBinary(std::string_view data);
  base::Result<void> reconnect(const connError& failure);
  void emitSystemMessage(const std::string& text);

  // The first steps of every start: a new queue for the run, running set.
  std::shared_ptr<eventQueue> beginRun();
  bool running();

  // A deferred action: when invoked it connects (ensureStream) and reports
  // the outcome under agentID.
  std::function<RemoteSessionConnectedMsg()> EnsureConnectedCmd(std::string agentID);

  bool Connected();
  std::string WorkspaceSessionID();
  bool terminalBinaryEnabled();

  // The start configuration ("environment.start" params); keys left out
  // when empty or false.
  base::OrderedJson buildStartPayload(const std::string& prompt, const std::vector<std::string>& images,
                                      const std::string& mode, bool autoAccept, bool forceNoTools);

 private:
  using connPtr = std::shared_ptr<websocket::Conn>;

  connResult<void> ensureStreamInternal();
  connResult<void> writeRequest(const connPtr& conn, const std::string& method, const base::OrderedJson& params,
                                const responseMailbox& box);
  connResult<void> sendWithRetry(const std::function<connResult<void>(const connPtr&)>& write);
  void readLoop(connPtr conn);
  base::Result<void> handleRuntimeFrame(std::string_view text);
  void setConnection(const connPtr& conn);
  void clearConnection(const connPtr& conn);
  void sleepFor(base::Duration d);

  const RemoteInit init_;
  const RemoteRunnerOptions options_;
  std::shared_ptr<base::Clock> clock_;

  std::mutex mu_;
  std::string agentID_;
  std::string systemPromptID_;
  std::string model_;
  std::string reasoningEffort_ = "low";
  std::string experienceMode_ = "developer";
  std::string mode_ = "manual";
  bool autoAccept_ = false;
  bool wsReady_ = false;
  connPtr ws_;

  std::mutex dialMu_;
  std::mutex wsWriteMu_;
  std::atomic<int64_t> requestID_{0};
  pendingRequests pending_;

  std::mutex terminalMu_;
  bool terminalBinaryEnabled_ = false;

  responseHandler handler_;

  std::mutex threadsMu_;  // read tasks and the closing flag
  std::vector<std::thread> readers_;
  std::vector<connPtr> conns_;  // every connection made, closed at destruction
  bool closing_ = false;
  std::condition_variable sleepCond_;
  // Ends with the runner: waits for replies give up at destruction.
  std::pair<base::Context, base::CancelFunc> life_ = base::WithCancel(base::Context::Background());
};

}  // namespace vorlan::remote
