// A Model Context Protocol client: JSON-RPC 2.0 over one of three
// transports (a child's standard streams, streamable HTTP, legacy SSE).
//
// A Connection carries JSON-RPC messages both ways; Session runs the
// protocol over one: the initialize handshake, tools/list, tools/call,
// answers to the server's ping, "method not found" for every other server
// request, and the tools/list_changed handler.
//
// The transports: a child under a keeper (command.cc; its standard error
// kept in memory, SIGTERM to the keeper on close), streamable HTTP and
// legacy SSE (http.cc). peer_servers_testing.h starts the pinned reference servers
// for tests.
//
// Threads: each connection has one reader thread that hands every incoming
// message to the session (Dispatch), which wakes the waiting caller. Calls
// may come from any number of threads at once; each waits for its own
// answer under its own context. The list_changed handler runs on a thread of
// its own per notification (never the reader), so it may call ListTools;
// a handler may close its own session but must not destroy it.
// Close is idempotent and may come from any thread; it joins the reader.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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
#include "http/transport/transport.h"

namespace vorlan::mcp::client {

using Json = base::Json;

// The protocol version offered in initialize; the server's answer is taken.
inline constexpr const char* kProtocolVersion = "2025-06-18";

// Receives what a connection reads: each decoded message, and the end of the
// stream (with its error, when it did not end cleanly).
struct Sink {
  std::function<void(Json)> message;
  std::function<void(std::optional<base::Error>)> closed;
};

class Connection {
 public:
  virtual ~Connection();
  // Starts reading; called once, before the first Send.
  virtual base::Result<void> Start(const base::Context& ctx, Sink sink) = 0;
  // Sends one message. An HTTP connection may deliver the answer to it
  // through the sink before Send returns.
  virtual base::Result<void> Send(const base::Context& ctx, const Json& message) = 0;
  // Ends the connection and joins its threads; idempotent.
  virtual void Close() = 0;
  // The protocol version the session agreed, for the HTTP header.
  virtual void SetProtocolVersion(const std::string&) {}
};

// ---- command transport ----

// A long-lived child with pipes to its standard input and output, standard
// error collected in memory, its own process group, and every other
// descriptor closed at exec. Destruction (or Kill) sends SIGKILL to the group
// and reaps the child.
class ChildProcess {
 public:
  struct Spec {
    std::string program;  // a path, or a name looked up on PATH of env
    std::vector<std::string> args;
    std::vector<std::string> env;  // the whole environment, "NAME=value"
    std::string dir;               // "" keeps this process's folder
  };
  static base::Result<std::unique_ptr<ChildProcess>> Start(const Spec& spec);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The server's own pid (the process waited for is its keeper).
  pid_t pid() const { return server_pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  // Everything the child wrote to standard error so far.
  std::string Stderr() const;
  // Ends the server and everything it started, then reaps; idempotent and
  // safe from any thread. It closes the pipes: whoever reads stdout_fd()
  // stops reading before Kill is called.
  void Kill();

 private:
  ChildProcess() = default;
  void readStderr(int fd);

  pid_t pid_ = -1;  // the keeper
  pid_t server_pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread errReader_;
  mutable std::mutex mu_;
  std::string stderr_;  // guarded by mu_
  std::mutex killMu_;    // guards the pids, the pipes and reaped_ from Start on
  bool reaped_ = false;
  std::atomic<bool> stop_{false};
};

// Newline-delimited JSON over the child's pipes. Start starts the child and
// hands it to started (for its pid and standard error); Close kills it.
std::unique_ptr<Connection> NewCommandConnection(ChildProcess::Spec spec,
                                                 std::function<void(std::shared_ptr<ChildProcess>)> started = {});

// ---- HTTP transports ----

// POSTs each message with Accept "application/json, text/event-stream"; the
// answer comes back as JSON or as an SSE stream. After initialize it opens
// the server's GET stream when the server offers one. Close sends DELETE when
// the server assigned a session.
//
// A request's event stream that ends before its answer is resumed: after the
// server's "retry" delay (1 s when it named none), measured on the context's
// clock, a GET with "Last-Event-ID" picks the stream up again, as often as it
// takes within the request's context (at most 10 times in a row without a
// new event). A stream that ended unanswered and cannot be resumed (no event
// id) fails the request at once instead of leaving it to its deadline.
std::unique_ptr<Connection> NewStreamableConnection(std::string url,
                                                    std::shared_ptr<http::transport::Transport> transport);
// GETs the SSE stream, waits for its "endpoint" event, then POSTs each
// message to that address; answers arrive as "message" events. An endpoint
// on another origin (scheme, host, port) than url is refused, and so the
// connection fails to start.
std::unique_ptr<Connection> NewSSEConnection(std::string url, std::shared_ptr<http::transport::Transport> transport);

// What an error answer said, carried by StatusError's error (Detail).
struct HTTPFailure {
  int status = 0;
  // Every WWW-Authenticate value, joined by ", " (one challenge list).
  std::string wwwAuthenticate;
};

// The error of a request answered with a status of 400 or more:
// "<code> <reason>" and the body's start, with an HTTPFailure detail.
base::Error StatusError(const http::transport::Response& resp, const std::string& body);

// ---- session ----

struct ToolInfo {
  std::string name;
  std::string description;
  Json input_schema;  // null when the server gave none
};

struct CallResult {
  std::vector<Json> content;  // the content blocks as sent
  std::optional<Json> structured;
  bool is_error = false;
};

// One notifications/progress of a call: "progress", "total" (0 when the
// server gave none) and "message".
struct Progress {
  double progress = 0;
  double total = 0;
  std::string message;
};

struct Implementation {
  std::string name = "vorlan-cli";
  std::string version = "v0";
};

class Session {
 public:
  struct Options {
    Implementation implementation;
    std::function<void()> tools_changed;
  };
  // Starts the connection and runs the initialize handshake under ctx.
  static base::Result<std::shared_ptr<Session>> Connect(const base::Context& ctx,
                                                        std::unique_ptr<Connection> connection, Options options);
  ~Session();

  base::Result<std::vector<ToolInfo>> ListTools(const base::Context& ctx);
  // With onProgress the call asks for progress (a progressToken in _meta)
  // and each notification for it reaches onProgress on the thread that
  // reads the connection, one at a time and in order; keep it short.
  base::Result<CallResult> CallTool(const base::Context& ctx, const std::string& name, const Json& arguments,
                                    std::function<void(const Progress&)> onProgress = {});
  base::Result<void> Ping(const base::Context& ctx);
  const std::string& protocol_version() const { return protocolVersion_; }
  const Json& server_info() const { return serverInfo_; }
  void Close();

 private:
  Session(std::unique_ptr<Connection> connection, Options options);
  base::Result<Json> request(const base::Context& ctx, const std::string& method, Json params,
                             std::function<void(const Progress&)> onProgress = {});
  void dispatch(Json message);
  void deliverProgress(const Json& message);
  void closed(std::optional<base::Error> err);
  void answer(const Json& id, Json result, std::optional<std::pair<int, std::string>> error);
  void spawnHandlerLocked(std::function<void()> fn);

  struct Pending {
    bool done = false;
    Json result;
    std::optional<base::Error> error;
    std::function<void(const Progress&)> onProgress;
  };

  std::unique_ptr<Connection> conn_;
  Options opts_;
  std::string protocolVersion_;
  Json serverInfo_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  int64_t nextID_ = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  std::optional<base::Error> closedErr_;
  bool closed_ = false;
  struct Handler {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Handler> handlers_;
  std::once_flag closeOnce_;
};

}  // namespace vorlan::mcp::client
