// One Jupyter kernel reached through its server: the kernel's WebSocket
// channel (messaging protocol 5.3), code execution, and restart and
// interrupt over REST.
//
// The token travels only in the "Authorization" header, of the handshake
// and of the REST calls; the channel's address is the server's URL (its
// base path kept) plus /api/kernels/<id>/channels.
// The handshake waits as long as the server holds it for its kernel (90 s
// at most): the server upgrades once the kernel has answered it, or once
// its own limit for that answer has run out.
//
// Threads: one execution at a time per client (later ones wait, watching
// their context); Connect, Restart and Close may come from any thread and
// end a running read by closing the channel on the thread that runs it. A
// read that fails breaks the channel: later executions fail at once with
// that cause until Connect or Restart replaces it. The channel is a
// websocket::Conn, whose socket runs on an io thread of its own.
//
// After a restart the next execution first waits until what the new kernel
// publishes reaches the channel (within its own time limit), so the output
// of the first cell is not lost while its reply comes. What a failed
// execution printed before it failed (its time limit, a lost channel) rides
// in its error.
//
// An execution that passes its time limit interrupts the kernel, reads the
// interrupted request's reply and waits until the kernel runs new code
// again (10 s at most) before it fails, so the channel stays usable and
// the next execution runs. A request the kernel
// answers "aborted" (queued behind an error, with stop_on_error) fails: it
// was never run. A kernel that dies under an execution ends it when the
// server's restarter says so on the channel (a "restarting" or "dead"
// status without a parent): the failure says the kernel's state is gone
// and carries what the code printed before.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tools/notebook/notebook.h"

namespace vorlan::tools::notebook {

class HttpDoer;
class KernelChannel;  // kernel_client.cc

struct MessageHeader {
  std::string MsgID;
  std::string Session;
  std::string Username;
  std::string MsgType;
  std::string Version;
  std::string Date;
};

struct KernelMessage {
  std::string Channel;
  MessageHeader Header;
  base::Json ParentHeader = base::Json::object();
  base::Json Metadata = base::Json::object();
  base::Json Content = base::Json::object();
};

// What Execute returns: what was gathered, and the failure that ended it
// (none when the kernel's reply came). Without a result nothing was sent.
struct ExecuteOutcome {
  std::optional<ExecutionResult> Result;
  std::optional<base::Error> Error;
};

std::string GenerateUUID();

class KernelClient {
 public:
  // serverURL loses its trailing "/"; doer may be null.
  KernelClient(std::string serverURL, std::string token, std::string kernelID, std::shared_ptr<HttpDoer> doer);
  ~KernelClient();
  KernelClient(const KernelClient&) = delete;
  KernelClient& operator=(const KernelClient&) = delete;

  base::Result<void> Connect(const base::Context& ctx);
  // A limit below 1 second means 120.
  ExecuteOutcome Execute(const base::Context& ctx, const std::string& code, int64_t timeoutSeconds);
  base::Result<void> Restart(const base::Context& ctx);
  base::Result<void> Interrupt(const base::Context& ctx);
  base::Result<void> Close();

  const std::string& KernelID() const { return kernelID_; }
  const std::string& Session() const { return session_; }
  // The channel's address for this client.
  base::Result<std::string> ChannelURL() const;
  // Test seam: where execute requests take their message ids (default
  // GenerateUUID). Set before the first Execute.
  void SetMessageIDSource(std::function<std::string()> source) { newID_ = std::move(source); }

 private:
  std::shared_ptr<KernelChannel> current() const;
  // The channel Restart opened, until an execution found the new kernel's
  // outputs reaching it; null otherwise.
  std::shared_ptr<KernelChannel> restartedChannel() const;

  const std::string serverURL_;
  const std::string token_;
  const std::string kernelID_;
  const std::string session_;
  const std::shared_ptr<HttpDoer> doer_;

  mutable std::mutex mu_;
  std::shared_ptr<KernelChannel> conn_;  // guarded by mu_
  std::shared_ptr<KernelChannel> restarted_;  // guarded by mu_
  // One execution at a time: executing_ under execMu_, waited on through
  // execFree_ by a caller that watches its context.
  std::mutex execMu_;
  std::condition_variable execFree_;
  bool executing_ = false;
  std::function<std::string()> newID_ = GenerateUUID;
};

base::Result<KernelMessage> DeserializeMessage(std::string_view frame);
// The execute request of one execution as compact JSON. A silent one
// (the client's own probes) is kept out of the history and broadcasts
// nothing.
std::string SerializeExecuteRequest(const std::string& msgID, const std::string& session, const std::string& code,
                                    const std::string& date, bool silent = false);
std::string ExtractText(const base::Json& v);
// A random version-4 UUID in lower-case hex (base::NewUUIDv4; the process
// ends when the random source fails, as a message id has no error to carry).
std::string GenerateUUID();

}  // namespace vorlan::tools::notebook
