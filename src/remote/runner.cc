/*
 * Keeps one websocket to the remote runtime and carries requests, replies, binary data and run
 * events over it. A send first goes through ensureStreamInternal, which dials, starts a read task,
 * does the initialize exchange and sends environment.start. The read task hands replies to the
 * pending table and passes notifications and deltas to handler_. When a connection fails, the task
 * whose clearConnection succeeds owns the loss and either reconnects or ends the run. dialMu_
 * covers a whole handshake; mu_ guards the current connection, wsWriteMu_ the writes, and
 * threadsMu_ the read threads, the connection list and closing_.
 */
#include "remote/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "buildsettings/buildsettings.h"
#include "llog/llog.h"
#include "remote/address.h"
#include "remote/delta_frame.h"

namespace vorlan::remote {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kHandshakeLimit = 30s;
constexpr base::Duration kInitializeLimit = 120s;
constexpr base::Duration kResultLimit = 10s;
// The failure text in reconnect spells this limit out as "2m0s", so the two must change together.
constexpr base::Duration kReconnectBudget = 120s;
constexpr base::Duration kMaxReconnectDelay = 10s;

std::string Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Leaves the close code unset, so shouldReconnect judges such an error by its message alone.
connError Plain(base::Error err) { return connError{std::move(err), std::nullopt, {}}; }

// Reads and writes on the connection run under this context rather than life_, so the destructor
// relies on Close to end a blocked read.
const base::Context& Background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

void LogLine(const std::string& line) { llog::Print(line); }

// "manual" is called "chat" on the wire. An unknown mode becomes empty, and buildStartPayload then
// leaves the member out.
std::string WireMode(const std::string& mode) {
  if (mode == "manual") return "chat";
  if (mode == "auto" || mode == "plan" || mode == "swarm") return mode;
  return "";
}

}  // namespace

// clock_ and agentID_ read the members, not the moved-from parameters. Members are initialized in
// declaration order, so options_ and init_ must be declared before them.
RemoteRunner::RemoteRunner(RemoteInit init, std::string systemPromptID, RemoteRunnerOptions options)
    : init_(std::move(init)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : base::RealClock()),
      agentID_(Trim(init_.AgentID)),
      systemPromptID_(std::move(systemPromptID)) {}

// Shuts down in steps: refuse new connections, wake whatever waits on life_, a sleep or a
// terminal, close the sockets so blocked reads return, then join the read threads.
RemoteRunner::~RemoteRunner() {
  std::vector<std::thread> readers;
  std::vector<connPtr> conns;
  {
    // ensureStreamInternal tests closing_ under this same lock before it adds a connection and
    // thread. Each dial therefore either sees the flag and gives up, or has its entries in the
    // lists that the loop below empties.
    std::lock_guard lock(threadsMu_);
    closing_ = true;
    conns = conns_;
  }
  life_.second();
  sleepCond_.notify_all();
  {
    std::lock_guard lock(terminalMu_);
    terminalsClosing_ = true;  // a read task waiting for a terminal read gives up
  }
  terminalRoom_.notify_all();
  for (auto& c : conns) c->Close();
  // A read task may start another (a reconnect) until it sees closing_.
  for (;;) {
    {
      // The threads are moved out and joined without the lock, because a read task takes
      // threadsMu_ on its way out and would otherwise deadlock with the join. The loop repeats
      // until a pass finds no new thread.
      std::lock_guard lock(threadsMu_);
      readers = std::move(readers_);
      readers_.clear();
      conns = conns_;
    }
    if (readers.empty()) break;
    for (auto& c : conns) c->Close();
    for (auto& t : readers) t.join();
  }
}

// The endpoint from init_ wins, then the configured base URL. The built-in address is used only
// when configBaseURL is set but blank. An empty return means no URL could be built, which
// ensureStreamInternal reports as a missing endpoint.
std::string RemoteRunner::wsURL() const {
  std::string base = Trim(init_.APIEndpoint);
  if (base.empty() && options_.configBaseURL) {
    base = Trim(*options_.configBaseURL);
    if (base.empty()) base = buildsettings::APIBaseURL();
  }
  auto url = WebsocketURL(base, "/environment/runtime/ws", {{"environmentId", Trim(init_.WorkspaceSessionID)}});
  return url ? *url : std::string();
}

base::OrderedJson RemoteRunner::buildStartPayload(const std::string& prompt, const std::vector<std::string>& images,
                                                  const std::string& mode, bool autoAccept, bool forceNoTools) {
  std::string model, effort, experience, promptID;
  {
    // The settings are copied together under mu_, so one payload cannot mix values from before and
    // after a change; the JSON is built without the lock.
    std::lock_guard lock(mu_);
    model = Trim(model_);
    effort = reasoningEffort_;
    experience = Trim(experienceMode_);
    promptID = systemPromptID_;
  }
  base::OrderedJson out = base::OrderedJson::object();
  // Empty texts and false flags are left out rather than sent. The bootstrap call passes an empty
  // prompt and no images, so neither "prompt" nor "images" appears in its payload.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) out[key] = true;
  };
  text("prompt", Trim(prompt));
  if (!images.empty()) out["images"] = images;
  text("mode", WireMode(mode));
  text("model", model);
  text("reasoningEffort", effort);
  text("experienceMode", experience);
  text("systemPromptId", promptID);
  text("baseUrl", Trim(init_.BaseURL));
  text("apiEndpoint", Trim(init_.APIEndpoint));
  text("apiKey", Trim(init_.APIKey));
  text("baseBranch", Trim(init_.BaseBranch));
  text("branch", Trim(init_.Branch));
  text("workingDir", Trim(init_.WorkingDir));
  flag("debug", init_.Debug);
  flag("autoAcceptPlans", init_.AutoAcceptPlans);
  flag("autoAccept", autoAccept);
  flag("forceNoTools", forceNoTools);
  text("sessionId", Trim(init_.SessionID));
  text("browserCdpUrl", Trim(init_.BrowserCDPURL));
  text("extraContext", init_.ExtraContext);
  text("extraContextSrc", init_.ExtraContextSrc);
  return out;
}

base::Result<void> RemoteRunner::ensureStream() {
  auto r = ensureStreamInternal();
  if (!r) return std::unexpected(r.error().err);
  return {};
}

// Returns at once when a ready connection exists. Otherwise it does the full handshake, and every
// failure after the dial closes the new connection, which also ends its read task.
connResult<void> RemoteRunner::ensureStreamInternal() {
  {
    std::lock_guard lock(mu_);
    if (wsReady_ && ws_) return {};
  }
  // Held until the handshake ends, so one caller dials while the others wait. The second check
  // then lets those waiters use the new connection instead of dialing again. Nothing called from
  // here may come back through ensureStream, as it would block on this lock.
  std::lock_guard dial(dialMu_);
  {
    std::lock_guard lock(mu_);
    if (wsReady_ && ws_) return {};
  }
  const std::string url = wsURL();
  if (url.empty()) return std::unexpected(Plain(base::Error("missing API endpoint for remote websocket")));
  // The bearer token (and every start's "apiKey") must not cross the network
  // in the clear: plain ws only to this machine.
  if (auto allowed = CheckCredentialedDial(url); !allowed) return std::unexpected(Plain(allowed.error()));
  const std::string wsid = Trim(init_.WorkspaceSessionID);
  LogLine(fmt::format("[remote] dialing WS url={} wsid={}", url, wsid));
  websocket::DialOptions options;
  options.headers = {{"Authorization", "Bearer " + init_.APIKey}};
  options.handshakeLimit = kHandshakeLimit;
  options.clock = clock_;
  auto dialed = websocket::Conn::Dial(Background(), url, options);
  if (!dialed) {
    // The inner message is kept in the text because the close code is dropped here, and
    // shouldReconnect can then still find a phrase such as "connection reset by peer".
    return std::unexpected(Plain(base::Error::Wrapped("websocket dial failed: " + dialed.error().err.Message(),
                                                      dialed.error().err)));
  }
  connPtr conn = *dialed;
  LogLine(fmt::format("[remote] WS connected, sending init wsid={}", wsid));
  {
    // The connection and its thread are recorded in the same locked step that tests closing_, so
    // the destructor cannot miss either one.
    std::lock_guard lock(threadsMu_);
    if (closing_) {
      conn->Close();
      return std::unexpected(Plain(base::Error("use of closed network connection")));
    }
    conns_.push_back(conn);
    // The read task must run before the initialize request goes out, since it is the one that
    // receives the reply and fills the mailbox waited on below.
    readers_.emplace_back([this, conn] { readLoop(conn); });
  }
  // When this dial is a reconnect made by an old read task, that task has not marked itself
  // finished yet, so it does not try to join itself.
  reapReaders();
  auto box = mailbox<runtimeWSResponse>::Make();
  if (auto w = writeRequest(conn, "environment.initialize", InitializeParams(), box); !w) {
    conn->Close();
    return std::unexpected(Plain(
        base::Error::Wrapped("failed to initialize runtime websocket: " + w.error().err.Message(), w.error().err)));
  }
  // The wait also ends without a reply when life_ ends, so shutdown does not have to sit out the
  // 120s.
  auto reply = box->waitFor(*clock_, kInitializeLimit, life_.first);
  if (!reply) {
    conn->Close();
    return std::unexpected(Plain(base::Error("timed out waiting for runtime websocket initialize response")));
  }
  if (reply->error) {
    conn->Close();
    return std::unexpected(Plain(ResponseError(*reply->error)));
  }
  const auto caps = AcceptedCapabilities(reply->result);
  const bool binary = std::find(caps.begin(), caps.end(), "terminal-binary") != caps.end();
  // Set again on each connection, so a runtime that does not accept the capability after a
  // reconnect turns binary terminals off.
  setTerminalBinaryEnabled(binary);
  if (binary) {
    // The terminals this runner knows come back before anyone else can use
    // the connection: written straight on it, never through the dial lock.
    syncRuntimeTerminalSessions(conn);
    attachKnownTerminalSessions(conn);
  }
  LogLine(fmt::format("[remote] WS initialize received, stream ready wsid={}", wsid));
  setConnection(conn);
  std::string mode;
  bool autoAccept = false;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
    autoAccept = autoAccept_;
  }
  // Sent on every new connection, reconnects included. The prompt is empty and the mailbox null,
  // so this carries only settings and nobody waits for its reply.
  if (auto w = writeRequest(conn, "environment.start", buildStartPayload("", {}, mode, autoAccept, false), nullptr);
      !w) {
    // The connection is already current at this point, so it has to be withdrawn before it is
    // closed, or other callers would keep picking it up.
    clearConnection(conn);
    conn->Close();
    return std::unexpected(Plain(
        base::Error::Wrapped("failed to send session bootstrap message: " + w.error().err.Message(), w.error().err)));
  }
  return {};
}

// A null box means the reply is not wanted: no entry is made, and the reply is later dropped as
// unmatched.
connResult<void> RemoteRunner::writeRequest(const connPtr& conn, const std::string& method,
                                            const base::OrderedJson& params, const responseMailbox& box) {
  const int64_t id = ++requestID_;
  auto frame = EncodeRequest(id, method, params);
  if (!frame) return std::unexpected(Plain(frame.error()));
  // Registered before the write, because the read task may receive the reply before WriteText has
  // returned.
  if (box) pending_.registerPendingRequest(id, box);
  connResult<void> written;
  {
    // Text and binary writes share this lock, so frames from different threads go out one at a
    // time.
    std::lock_guard lock(wsWriteMu_);
    if (injectedWriteFailure_) {
      // Closing the connection makes the read task notice the loss as well, so the injected
      // failure also exercises the contest over who owns it.
      conn->Close();
      written = std::unexpected(Plain(base::Error(*injectedWriteFailure_)));
      injectedWriteFailure_.reset();
    } else {
      written = conn->WriteText(Background(), *frame);
    }
  }
  // A request that was not written gets no reply, so its entry would otherwise stay in the table.
  if (!written && box) pending_.clearPendingRequest(id);
  return written;
}

// Works once: the next writeRequest uses up the text. The text also decides whether the failure is
// retried, as shouldReconnect looks for its phrases in it.
void RemoteRunner::failNextWriteForTest(std::string text) {
  std::lock_guard lock(wsWriteMu_);
  injectedWriteFailure_ = std::move(text);
}

// Tries the write at most twice. The callback may therefore run again on another connection, and a
// request is then encoded under a new id with the same mailbox.
connResult<void> RemoteRunner::sendWithRetry(const std::function<connResult<void>(const connPtr&)>& write) {
  for (int attempt = 1;; ++attempt) {
    // A failed dial is returned as it is; the retry below covers failed writes only.
    if (auto r = ensureStreamInternal(); !r) return r;
    connPtr conn;
    {
      std::lock_guard lock(mu_);
      conn = ws_;
    }
    if (!conn) return std::unexpected(Plain(base::Error("websocket connection not initialized")));
    auto written = write(conn);
    if (written) return written;
    // Whoever clears the connection owns the loss (see readLoop); when the
    // read task got there first, the next attempt waits for its dial.
    const bool mine = clearConnection(conn);
    // The run is ended only by the owner of the loss. Otherwise the read task is already handling
    // it and may still restore the connection.
    if (attempt >= 2 || !shouldReconnect(written.error().err, written.error().closeCode)) {
      if (mine) endRun(written.error().err);
      return written;
    }
    // The read task may be dialing right now. The next pass then waits on dialMu_ and finds the
    // new connection, or dials itself if none is there.
    if (!mine) continue;
    if (auto r = reconnect(written.error()); !r) {
      endRun(r.error());
      return std::unexpected(Plain(r.error()));
    }
  }
}

base::Result<void> RemoteRunner::sendRequest(const std::string& method, const base::OrderedJson& params,
                                             responseMailbox box) {
  auto r = sendWithRetry([&](const connPtr& conn) { return writeRequest(conn, method, params, box); });
  if (!r) return std::unexpected(r.error().err);
  return {};
}

base::Result<void> RemoteRunner::sendBinary(std::string_view data) {
  auto r = sendWithRetry([&](const connPtr& conn) {
    std::lock_guard lock(wsWriteMu_);
    return conn->WriteBinary(Background(), data);
  });
  if (!r) return std::unexpected(r.error().err);
  return {};
}

// Blocks the caller for up to 10s after the request is written; time spent dialing or reconnecting
// is not part of that limit.
base::Result<std::optional<base::Json>> RemoteRunner::sendRequestForResult(const std::string& method,
                                                                           const base::OrderedJson& params) {
  auto box = mailbox<runtimeWSResponse>::Make();
  if (auto r = sendRequest(method, params, box); !r) return std::unexpected(r.error());
  auto reply = box->waitFor(*clock_, kResultLimit, life_.first);
  if (!reply) return std::unexpected(base::Error(fmt::format("timed out waiting for {} response", method)));
  if (reply->error) return std::unexpected(ResponseError(*reply->error));
  return std::move(reply->result);
}

// Waits on clock_ rather than real time, so a fake clock can drive it, and returns early when the
// destructor sets closing_.
void RemoteRunner::sleepFor(base::Duration d) {
  std::unique_lock lock(threadsMu_);
  bool fired = false;
  auto timer = clock_->AfterFunc(d, [this, &fired] {
    {
      std::lock_guard l(threadsMu_);
      fired = true;
    }
    sleepCond_.notify_all();
  });
  sleepCond_.wait(lock, [&] { return fired || closing_; });
  lock.unlock();
  if (timer && !timer->Stop()) {
    // The timer ran or is running: wait until it has set fired, so the
    // lambda never touches this frame after we leave.
    std::unique_lock again(threadsMu_);
    sleepCond_.wait(again, [&] { return fired; });
  }
}

// Only the original failure is judged by shouldReconnect. Once the loop has started, a failed
// attempt is retried until the budget is spent.
base::Result<void> RemoteRunner::reconnect(const connError& failure) {
  if (!shouldReconnect(failure.err, failure.closeCode)) return std::unexpected(failure.err);
  emitSystemMessage("Remote connection lost. Reconnecting...");
  const auto deadline = clock_->Now() + kReconnectBudget;
  base::Duration delay = 1s;
  const std::string wsid = Trim(init_.WorkspaceSessionID);
  for (int attempt = 1;; ++attempt) {
    // The run may have ended meanwhile, and then nothing needs the stream back. Success here does
    // not promise a connection; sendWithRetry calls ensureStreamInternal again and dials if
    // needed.
    if (!running()) return {};
    {
      std::lock_guard lock(threadsMu_);
      if (closing_) return std::unexpected(base::Error("use of closed network connection"));
    }
    auto r = ensureStreamInternal();
    if (r) {
      LogLine(fmt::format("[remote] reconnect succeeded wsid={} attempt={}", wsid, attempt));
      emitSystemMessage("Remote connection restored.");
      return {};
    }
    LogLine(fmt::format("[remote] reconnect attempt failed wsid={} attempt={} err={}", wsid, attempt,
                        r.error().err.Message()));
    // Checked after a failed attempt, so at least one is made, and one that started in time may
    // finish past the deadline.
    if (clock_->Now() > deadline) {
      return std::unexpected(
          base::Error::Wrapped("remote websocket reconnect failed after 2m0s: " + r.error().err.Message(),
                               r.error().err));
    }
    sleepFor(delay);
    // The first attempt is immediate; the pauses after failed ones are 1s, 2s, 4s, 8s and then
    // 10s, as doubling 8s to 16s is cut to the maximum.
    if (delay < kMaxReconnectDelay) delay = std::min(delay * 2, kMaxReconnectDelay);
  }
}

// Runs on its own thread, one for each connection. If it reconnects, the new connection gets a new
// thread and this one ends.
void RemoteRunner::readLoop(connPtr conn) {
  // However the loop ends, the next dial joins this task's thread.
  struct Finished {
    RemoteRunner* runner;
    ~Finished() { runner->markReaderFinished(); }
  } finished{this};
  const std::string wsid = Trim(init_.WorkspaceSessionID);
  LogLine(fmt::format("[remote] readLoop started wsid={}", wsid));
  connError failure = Plain(base::Error(""));
  // The connection's backlog comes in one batch. The streaming deltas in a
  // run of them are read straight from their frames and pushed together;
  // any other frame first lets the run before it go, so the queue sees
  // everything in arrival order.
  std::vector<websocket::Frame> batch;
  std::vector<deltaEvent> deltas;
  // Pushes the collected deltas and empties the list, so the same vector serves the next run of
  // deltas.
  auto flush = [&] {
    handler_.pushDeltas(deltas);
    deltas.clear();
  };
  for (;;) {
    batch.clear();
    if (auto r = conn->ReadBatch(Background(), batch); !r) {
      failure = r.error();
      break;
    }
    for (const auto& frame : batch) {
      if (!frame.binary) {
        if (auto delta = ScanDeltaNotification(frame.data)) {
          deltas.push_back(std::move(*delta));
          continue;
        }
      }
      flush();
      if (frame.binary) {
        handleRuntimeBinaryFrame(frame.data);
        continue;
      }
      if (frame.data.empty()) continue;
      // A frame that cannot be handled is reported and skipped; the connection stays up for the
      // frames after it.
      if (auto r = handleRuntimeFrame(frame.data); !r) {
        llog::CaptureError(base::Error::Wrapped("runtime websocket decode error: " + r.error().Message(), r.error()));
      }
    }
    // Without this, deltas at the end of a batch would wait until the next ReadBatch returned,
    // which may take long on a quiet connection.
    flush();
  }
  LogLine(fmt::format("[remote] readLoop WS read error wsid={} err={}", wsid, failure.err.Message()));
  const bool mine = clearConnection(conn);
  {
    // A dead connection's io thread goes with this task's reference.
    std::lock_guard lock(threadsMu_);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), conn), conns_.end());
  }
  // The task that cleared the connection owns the loss: a writer that saw
  // it first reconnects (or ends the run) itself, and a connection that
  // never became current belongs to the handshake that made it.
  if (!mine) return;
  if (running() && shouldReconnect(failure.err, failure.closeCode)) {
    auto r = reconnect(failure);
    if (r) return;
    endRun(r.error());
    return;
  }
  endRun(failure.err);
}

// handler_.queue stays set, so currentQueue still returns the finished queue until the next
// beginRun replaces it.
void RemoteRunner::endRun(const base::Error& err) {
  std::shared_ptr<eventQueue> queue;
  {
    std::lock_guard lock(handler_.mu);
    handler_.running = false;
    queue = handler_.queue;
  }
  if (queue) {
    // The error is set before the queue is finished, so a consumer that sees the end can already
    // find the cause.
    queue->setError(err);
    queue->finish();
  }
}

// A thread cannot join itself, so it leaves its id here for a later reapReaders call.
void RemoteRunner::markReaderFinished() {
  std::lock_guard lock(threadsMu_);
  finished_.push_back(std::this_thread::get_id());
}

void RemoteRunner::reapReaders() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(threadsMu_);
    for (auto id : finished_) {
      auto it = std::find_if(readers_.begin(), readers_.end(), [id](const std::thread& t) { return t.get_id() == id; });
      // The destructor may already have moved this thread out of readers_ to join it, so a missing
      // id is expected.
      if (it == readers_.end()) continue;
      done.push_back(std::move(*it));
      readers_.erase(it);
    }
    finished_.clear();
  }
  // Joined after the lock is released, so that other tasks needing threadsMu_ are not held up.
  for (auto& t : done) t.join();
}

base::Result<void> RemoteRunner::handleRuntimeFrame(std::string_view text) {
  auto frame = DecodeRuntimeFrame(text);
  if (!frame) return std::unexpected(frame.error());
  if (auto* resp = std::get_if<runtimeWSResponse>(&*frame)) {
    pending_.completePendingRequest(std::move(*resp));  // unmatched replies are dropped
    return {};
  }
  return handler_.handleRuntimeNotification(std::get<runtimeWSNotification>(*frame));
}

void RemoteRunner::setConnection(const connPtr& conn) {
  std::lock_guard lock(mu_);
  ws_ = conn;
  wsReady_ = conn != nullptr;
}

// Clears only if conn is still the current connection. When a writer and the read task both report
// the same loss, the first gets true and must deal with it; the second gets false. A late report
// about an old connection cannot remove its successor.
bool RemoteRunner::clearConnection(const connPtr& conn) {
  std::lock_guard lock(mu_);
  if (!conn || ws_ != conn) return false;
  ws_.reset();
  wsReady_ = false;
  return true;
}

// Without a queue the message is dropped. The pointer is copied under the lock and used outside
// it, so handler_.mu is not held during the push.
void RemoteRunner::emitSystemMessage(const std::string& text) {
  std::shared_ptr<eventQueue> queue;
  {
    std::lock_guard lock(handler_.mu);
    queue = handler_.queue;
  }
  if (!queue) return;
  agent::StreamEvent e;
  e.Type = agent::kStreamEventSystemMessage;
  e.SystemMessage = text;
  queue->push(std::move(e));
}

// The queue and the running flag change under one lock, so nobody holding it can see a running
// state paired with the previous run's queue.
std::shared_ptr<eventQueue> RemoteRunner::beginRun() {
  auto queue = std::make_shared<eventQueue>();
  std::lock_guard lock(handler_.mu);
  handler_.queue = queue;
  handler_.running = true;
  return queue;
}

std::shared_ptr<eventQueue> RemoteRunner::currentQueue() {
  std::lock_guard lock(handler_.mu);
  return handler_.queue;
}

bool RemoteRunner::running() {
  std::lock_guard lock(handler_.mu);
  return handler_.running;
}

// The returned function holds a plain pointer to this runner, which must outlive it. Calling it
// may block for a whole handshake, and a failure is carried in the message's Error.
std::function<RemoteSessionConnectedMsg()> RemoteRunner::EnsureConnectedCmd(std::string agentID) {
  return [this, agentID = std::move(agentID)] {
    RemoteSessionConnectedMsg msg{agentID, std::nullopt};
    if (auto r = ensureStream(); !r) msg.Error = r.error();
    return msg;
  };
}

bool RemoteRunner::Connected() {
  std::lock_guard lock(mu_);
  return wsReady_ && ws_ != nullptr;
}

std::string RemoteRunner::WorkspaceSessionID() {
  std::lock_guard lock(mu_);
  return init_.WorkspaceSessionID;
}

bool RemoteRunner::terminalBinaryEnabled() { return isTerminalBinaryEnabled(); }

}  // namespace vorlan::remote
