// The kernel channel over websocket::Conn and the kernel client on top of it.
//
// The channel keeps the first cause that broke it; Shutdown from another
// thread interrupts the connection, which ends a read or write in progress.
#include "tools/notebook/kernel_client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <ctime>
#include <thread>

#include "base/json.h"
#include "base/random.h"
#include "base/uuid.h"
#include "http/transport/url.h"
#include "tools/notebook/discovery.h"
#include "websocket/websocket.h"

namespace vorlan::tools::notebook {

using base::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const base::Error kClosedChannel("use of closed network connection");
const base::Error kIOTimeout("i/o timeout");
// How long an interrupted execution has to end before the call gives up on
// its reply.
constexpr auto kInterruptGrace = 10s;
// A Jupyter server answers the channel's upgrade only once the kernel has
// answered its kernel_info request, or once its own kernel_info_timeout
// (60 s unless configured) has run out. A kernel still starting on a busy
// machine holds the handshake that long; so, on every handshake for the
// server's life, does one whose first process took that request and died
// (jupyter_server 1.x waits for the lost answer each time). A limit below
// the server's would fail connections the server was about to grant, and
// a retry would only start its wait again; the call's context still ends
// the dial at once.
constexpr auto kHandshakeLimit = 90s;
constexpr const char* kNotRun =
    "the kernel did not run this code: it skipped the request, as it skips requests that reach it while it stops "
    "after an error or an interrupt. Nothing was executed; run it again.";

}  // namespace

// One WebSocket connection to a kernel. Used by one thread at a time (the
// client's execution lock); Shutdown from any thread.
class KernelChannel {
 public:
  virtual ~KernelChannel() = default;
  virtual base::Result<void> Write(const base::Context& ctx, const std::string& text, Clock::time_point deadline) = 0;
  enum class ReadEnd { kFrame, kDeadline, kFailed };
  // The next frame before deadline. At the deadline the read stays
  // pending for the next call (kDeadline).
  virtual ReadEnd Read(const base::Context& ctx, Clock::time_point deadline, std::string* frame,
                       std::optional<base::Error>* err) = 0;
  // Closes the channel for good with this cause.
  virtual void Fail(const base::Error& cause) = 0;
  // Why the channel is unusable, if it is.
  virtual std::optional<base::Error> Broken() const = 0;
  virtual void Shutdown() = 0;
};

namespace {

class WsChannel : public KernelChannel {
 public:
  explicit WsChannel(std::shared_ptr<websocket::Conn> conn) : conn_(std::move(conn)) {}
  ~WsChannel() override { conn_->Close(); }

  base::Result<void> Write(const base::Context& ctx, const std::string& text, Clock::time_point deadline) override {
    if (auto b = Broken()) return base::Fail(*b);
    // The deadline is the steady clock's; the write watches it through a
    // child context whose expiry reads as the socket's timeout.
    auto [bounded, cancel] = base::WithTimeout(ctx, std::max(Clock::duration::zero(), deadline - Clock::now()));
    auto w = conn_->WriteText(bounded, text);
    cancel();
    if (w) return base::Ok();
    base::Error cause = w.error().err;
    if (auto e = ctx.Err()) {
      cause = *e;
    } else if (bounded.IsDone()) {
      cause = kIOTimeout;
    }
    Fail(cause);
    return base::Fail(cause);
  }

  ReadEnd Read(const base::Context& ctx, Clock::time_point deadline, std::string* frame,
               std::optional<base::Error>* err) override {
    if (auto b = Broken()) {
      *err = *b;
      return ReadEnd::kFailed;
    }
    auto r = conn_->ReadUntil(ctx, deadline);
    if (r && !r->has_value()) return ReadEnd::kDeadline;
    if (r) {
      *frame = std::move((*r)->data);
      return ReadEnd::kFrame;
    }
    base::Error cause = r.error().err;
    if (auto e = ctx.Err()) cause = *e;
    if (shutdown_.load()) cause = kClosedChannel;
    Fail(cause);
    *err = *Broken();
    return ReadEnd::kFailed;
  }

  void Fail(const base::Error& cause) override {
    {
      std::lock_guard lock(mu_);
      if (!broken_) broken_ = cause;
    }
    conn_->Close();
  }

  std::optional<base::Error> Broken() const override {
    std::lock_guard lock(mu_);
    if (shutdown_.load()) return broken_.value_or(kClosedChannel);
    return broken_;
  }

  void Shutdown() override {
    shutdown_.store(true);
    conn_->Interrupt();
  }

 private:
  std::shared_ptr<websocket::Conn> conn_;
  mutable std::mutex mu_;
  std::optional<base::Error> broken_;
  std::atomic<bool> shutdown_{false};
};

base::Result<std::shared_ptr<KernelChannel>> Dial(const base::Context& ctx, const std::string& address,
                                                  const std::string& token) {
  websocket::DialOptions options;
  if (!token.empty()) options.headers.emplace_back("Authorization", "token " + token);
  options.handshakeLimit = kHandshakeLimit;
  auto conn = websocket::Conn::Dial(ctx, address, options);
  if (!conn) return base::Fail(conn.error().err);
  return std::shared_ptr<KernelChannel>(std::make_shared<WsChannel>(std::move(*conn)));
}

uint32_t BigEndian32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

std::optional<KernelMessage> DecodeMessage(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  KernelMessage m;
  auto str = [](const Json& o, const char* key, std::string* out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  auto obj = [](const Json& o, const char* key, Json* out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_object()) return false;
    *out = *it;
    return true;
  };
  if (!str(*j, "channel", &m.Channel)) return std::nullopt;
  Json header = Json::object();
  if (!obj(*j, "header", &header)) return std::nullopt;
  if (!str(header, "msg_id", &m.Header.MsgID) || !str(header, "session", &m.Header.Session) ||
      !str(header, "username", &m.Header.Username) || !str(header, "msg_type", &m.Header.MsgType) ||
      !str(header, "version", &m.Header.Version) || !str(header, "date", &m.Header.Date)) {
    return std::nullopt;
  }
  if (!obj(*j, "parent_header", &m.ParentHeader) || !obj(*j, "metadata", &m.Metadata) ||
      !obj(*j, "content", &m.Content)) {
    return std::nullopt;
  }
  return m;
}

std::string StringAt(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> NumberAt(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  return it->get<int64_t>();
}

MimeBundle BundleOf(const Json& content) {
  MimeBundle b;
  b.Data = content["data"];
  auto md = content.find("metadata");
  if (md != content.end() && md->is_object()) b.Metadata = *md;
  return b;
}

std::string NowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One request's messages as they are read off the channel.
struct Gathering {
  std::string id;
  ExecutionResult result;
  bool replied = false;
  bool idle = false;
  bool aborted = false;
  // "restarting" or "dead": the server's word that the kernel died.
  std::string lost;
  std::optional<base::Error> readErr;
};

enum class Stop { kReplied, kDeadline, kFailed, kKernelLost };

// The failure of an execution whose kernel died under it, with what the
// code printed before (the tool drops the result of a failed execution).
base::Error KernelLostError(const Gathering& g) {
  std::string text = g.lost == "dead"
                         ? "the kernel died while running this code and the Jupyter server could not start it "
                           "again; use jupyter_restart or reopen the notebook"
                         : "the kernel died while running this code (the process exited or was killed) and the "
                           "Jupyter server started a new one: every variable, import and definition made before "
                           "is gone, so run the cells this code depends on again";
  const std::string printed = g.result.FormatForLLM();
  if (printed == "(no output)") return base::Error(text + "; it printed nothing before it died");
  return base::Error(text + "; what it printed before it died:\n" + printed);
}

Stop Gather(KernelChannel& conn, const base::Context& ctx, Gathering& g, Clock::time_point until);

// The most of what a failed execution printed that its error carries: the
// end, where a cell that ran too long shows how far it got.
constexpr size_t kPrintedInError = 16 * 1024;

// err with what the code printed before it, when it printed anything (the
// tool drops the result of a failed execution); err's causes are kept.
base::Error WithPrinted(const base::Error& err, const ExecutionResult& result) {
  std::string printed = result.FormatForLLM();
  if (printed == "(no output)") return err;
  if (printed.size() > kPrintedInError) {
    size_t from = printed.size() - kPrintedInError;
    if (size_t nl = printed.find('\n', from); nl != std::string::npos && nl + 1 < printed.size()) from = nl + 1;
    while (from < printed.size() && (static_cast<unsigned char>(printed[from]) & 0xc0) == 0x80) ++from;
    printed = fmt::format("... ({} bytes before left out)\n", from) + printed.substr(from);
  }
  return base::Error::Wrapped(err.Message() + "; what it printed until then:\n" + printed, err);
}

}  // namespace

base::Result<KernelMessage> DeserializeMessage(std::string_view frame) {
  if (auto m = DecodeMessage(frame); m && !m->Header.MsgType.empty()) return *m;
  if (frame.size() >= 8) {
    uint64_t n = BigEndian32(frame, 0);
    if (n >= 1 && frame.size() >= 4 * n + 4) {
      uint64_t first = BigEndian32(frame, 4);
      uint64_t end = n >= 2 ? BigEndian32(frame, 8) : frame.size();
      if (first < frame.size() && end <= frame.size() && first <= end) {
        if (auto m = DecodeMessage(frame.substr(first, end - first))) return *m;
      }
    }
  }
  return base::Fail("unable to parse kernel message");
}

namespace {

// A shell request of msgType with its content, as compact JSON.
std::string SerializeShellRequest(const std::string& msgType, const std::string& msgID, const std::string& session,
                                  const std::string& date, base::OrderedJson content) {
  base::OrderedJson header = base::OrderedJson::object();
  header["msg_id"] = msgID;
  header["session"] = session;
  header["username"] = "vorlan";
  header["msg_type"] = msgType;
  header["version"] = "5.3";
  if (!date.empty()) header["date"] = date;
  base::OrderedJson msg = base::OrderedJson::object();
  msg["channel"] = "shell";
  msg["header"] = std::move(header);
  msg["parent_header"] = base::OrderedJson::object();
  msg["metadata"] = base::OrderedJson::object();
  msg["content"] = std::move(content);
  auto text = base::MarshalGo(msg);
  return text ? *text : std::string();
}

}  // namespace

std::string SerializeExecuteRequest(const std::string& msgID, const std::string& session, const std::string& code,
                                    const std::string& date, bool silent) {
  // Keys in sorted order, as a Json object keeps them.
  return SerializeShellRequest("execute_request", msgID, session, date,
                               base::OrderedJson(Json{{"code", code},
                                                      {"silent", silent},
                                                      {"store_history", !silent},
                                                      {"user_expressions", Json::object()},
                                                      {"allow_stdin", false},
                                                      {"stop_on_error", true}}));
}

std::string ExtractText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (v.is_array()) {
    for (const auto& piece : v) {
      if (piece.is_string()) out += piece.get_ref<const std::string&>();
    }
  }
  return out;
}

std::string GenerateUUID() { return base::MustRandom(base::NewUUIDv4()); }

namespace {

// An error output's or a failed reply's name, value and traceback.
std::shared_ptr<ExecutionError> errorOf(const Json& content) {
  auto e = std::make_shared<ExecutionError>();
  e->EName = StringAt(content, "ename");
  e->EValue = StringAt(content, "evalue");
  if (auto tb = content.find("traceback"); tb != content.end() && tb->is_array()) {
    for (const auto& line : *tb) {
      if (line.is_string()) e->Traceback.push_back(line.get<std::string>());
    }
  }
  return e;
}

// Reads g's request's messages until its reply (and idle status), the time
// until, or a failed read. The reply comes on the shell channel and the
// outputs on iopub, which the server forwards independently: outputs may
// follow the reply. The kernel's idle status for the request closes its
// outputs, so after the reply the read goes on until that status, for at
// most kAfterReply: on a busy machine the outputs trail the reply by more
// than a moment, and a read that stopped early would lose them.
Stop Gather(KernelChannel& conn, const base::Context& ctx, Gathering& g, Clock::time_point until) {
  constexpr auto kAfterReply = 15s;
  ExecutionResult& result = g.result;
  auto readUntil = g.replied ? std::min(until, Clock::now() + kAfterReply) : until;
  while (Clock::now() <= readUntil) {
    std::string frame;
    std::optional<base::Error> err;
    auto end = conn.Read(ctx, readUntil, &frame, &err);
    if (end == KernelChannel::ReadEnd::kDeadline) return g.replied ? Stop::kReplied : Stop::kDeadline;
    if (end == KernelChannel::ReadEnd::kFailed) {
      if (g.replied) return Stop::kReplied;
      g.readErr = *err;
      return Stop::kFailed;
    }
    auto msg = DeserializeMessage(frame);
    if (!msg) continue;
    // The server's own status for the channel (no parent): its restarter
    // found the kernel dead, and started a new one or gave up. No reply
    // to this request will come.
    if (msg->Header.MsgType == "status" && msg->ParentHeader.empty()) {
      std::string state = StringAt(msg->Content, "execution_state");
      if (state == "restarting" || state == "dead") {
        if (g.replied) return Stop::kReplied;
        g.lost = std::move(state);
        return Stop::kKernelLost;
      }
    }
    auto parent = msg->ParentHeader.find("msg_id");
    if (parent == msg->ParentHeader.end() || !parent->is_string() || parent->get<std::string>() != g.id) continue;
    const Json& content = msg->Content;
    const std::string& type = msg->Header.MsgType;
    if (type == "stream") {
      std::string text = ExtractText(content.contains("text") ? content["text"] : Json());
      (StringAt(content, "name") == "stderr" ? result.Stderr : result.Stdout) += text;
    } else if (type == "execute_result") {
      if (content.contains("data") && content["data"].is_object()) result.Results.push_back(BundleOf(content));
      if (auto n = NumberAt(content, "execution_count")) result.ExecutionCount = *n;
    } else if (type == "display_data") {
      if (content.contains("data") && content["data"].is_object()) result.DisplayData.push_back(BundleOf(content));
    } else if (type == "error") {
      result.Error = errorOf(content);
    } else if (type == "status") {
      if (StringAt(content, "execution_state") == "idle") g.idle = true;
    } else if (type == "execute_reply") {
      if (auto n = NumberAt(content, "execution_count")) result.ExecutionCount = *n;
      g.aborted = StringAt(content, "status") == "aborted";
      // The reply names a failure too. Its error output can be lost on the
      // way (a kernel the server has just restarted may publish before the
      // server listens), and a failed cell must not read as one that
      // printed nothing; an error output that does come takes its place.
      if (StringAt(content, "status") == "error" && !result.Error) result.Error = errorOf(content);
      g.replied = true;
      readUntil = std::min(until, Clock::now() + kAfterReply);
    }
    if (g.replied && g.idle) return Stop::kReplied;
  }
  return g.replied ? Stop::kReplied : Stop::kDeadline;
}

// Returns once what the kernel publishes reaches conn. A kernel the server
// has just restarted may run a request before the server listens to its
// outputs, and the request's output would be lost while its reply came: a
// kernel_info request is sent (again every second) until the kernel's
// status for one of them arrives, which comes the way outputs do. A kernel
// that has answered several of them on the shell channel without any
// status is one that publishes none for them: it is taken as ready.
base::Result<void> AwaitOutputs(KernelChannel& conn, const base::Context& ctx, const std::string& session,
                                const std::function<std::string()>& newID, Clock::time_point deadline) {
  constexpr auto kResend = 1s;
  constexpr int kRepliesWithoutStatus = 5;
  int replies = 0;
  std::vector<std::string> sent;
  auto resendAt = Clock::now();
  while (Clock::now() <= deadline) {
    if (Clock::now() >= resendAt) {
      sent.push_back(newID());
      std::string request =
          SerializeShellRequest("kernel_info_request", sent.back(), session, NowRFC3339(), base::OrderedJson::object());
      if (auto w = conn.Write(ctx, request, deadline); !w) return base::Fail(w.error());
      resendAt = Clock::now() + kResend;
    }
    std::string frame;
    std::optional<base::Error> err;
    auto end = conn.Read(ctx, std::min(resendAt, deadline), &frame, &err);
    if (end == KernelChannel::ReadEnd::kFailed) return base::Fail(*err);
    if (end == KernelChannel::ReadEnd::kDeadline) continue;
    auto msg = DeserializeMessage(frame);
    if (!msg) continue;
    auto parent = msg->ParentHeader.find("msg_id");
    if (parent == msg->ParentHeader.end() || !parent->is_string()) continue;
    if (std::find(sent.begin(), sent.end(), parent->get<std::string>()) == sent.end()) continue;
    if (msg->Header.MsgType == "status") return base::Ok();
    if (msg->Header.MsgType == "kernel_info_reply" && ++replies >= kRepliesWithoutStatus) return base::Ok();
  }
  return base::Fail("deadline");
}

}  // namespace

KernelClient::KernelClient(std::string serverURL, std::string token, std::string kernelID,
                           std::shared_ptr<HttpDoer> doer)
    : serverURL_(TrimTrailingSlashes(std::move(serverURL))),
      token_(std::move(token)),
      kernelID_(std::move(kernelID)),
      session_(GenerateUUID()),
      doer_(std::move(doer)) {}

KernelClient::~KernelClient() { (void)Close(); }

std::shared_ptr<KernelChannel> KernelClient::current() const {
  std::lock_guard lock(mu_);
  return conn_;
}

std::shared_ptr<KernelChannel> KernelClient::restartedChannel() const {
  std::lock_guard lock(mu_);
  return restarted_;
}

base::Result<std::string> KernelClient::ChannelURL() const {
  auto u = http::transport::ParseURL(serverURL_);
  if (!u) return base::Fail(base::Error::Wrapped("invalid server URL: " + u.error().Message(), u.error()));
  if (u->host.empty()) return base::Fail("invalid server URL: {} has no host", serverURL_);
  std::string scheme = u->scheme == "https" ? "wss" : "ws";
  return fmt::format("{}://{}{}/api/kernels/{}/channels", scheme, u->host, TrimTrailingSlashes(u->EscapedPath()),
                     http::transport::PathEscape(kernelID_));
}

base::Result<void> KernelClient::Connect(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (conn_) {
    conn_->Shutdown();
    conn_.reset();
  }
  auto address = ChannelURL();
  if (!address) return base::Fail(address.error());
  auto conn = Dial(ctx, *address, token_);
  if (!conn) {
    return base::Fail(base::Error::Wrapped("failed to connect to kernel WebSocket: " + conn.error().Message(),
                                           conn.error()));
  }
  conn_ = std::move(*conn);
  return base::Ok();
}

ExecuteOutcome KernelClient::Execute(const base::Context& ctx, const std::string& code, int64_t timeoutSeconds) {
  // One execution per channel: frames of overlapping ones would go to
  // whichever read took them.
  {
    std::unique_lock lock(execMu_);
    while (executing_) {
      execFree_.wait_for(lock, 50ms);
      if (auto e = ctx.Err()) return {std::nullopt, *e};
    }
    executing_ = true;
  }
  struct Release {
    KernelClient* self;
    ~Release() {
      {
        std::lock_guard lock(self->execMu_);
        self->executing_ = false;
      }
      self->execFree_.notify_one();
    }
  } release{this};
  auto conn = current();
  if (!conn) return {std::nullopt, base::Error("not connected to kernel; call jupyter_connect first")};
  if (auto broken = conn->Broken()) {
    return {std::nullopt, base::Error::Wrapped("WebSocket read error: " + broken->Message(), *broken)};
  }
  // What came since the last execution (its late outputs, or the server's
  // word of a kernel that died while idle) belongs to no request of this
  // one; read now, a stale restart would be taken for this code's death.
  // A kernel the server started again (after it died) is waited for as one
  // restarted through Restart is.
  auto restartedUnder = [&] {
    std::lock_guard lock(mu_);
    if (conn_ == conn) restarted_ = conn;
  };
  for (;;) {
    std::string frame;
    std::optional<base::Error> err;
    auto end = conn->Read(ctx, Clock::now(), &frame, &err);
    if (end == KernelChannel::ReadEnd::kDeadline) break;
    if (end == KernelChannel::ReadEnd::kFailed) {
      if (auto e = ctx.Err()) return {std::nullopt, *e};
      return {std::nullopt, base::Error::Wrapped("WebSocket read error: " + err->Message(), *err)};
    }
    if (auto msg = DeserializeMessage(frame); msg && msg->Header.MsgType == "status" && msg->ParentHeader.empty() &&
                                               StringAt(msg->Content, "execution_state") == "restarting") {
      restartedUnder();
    }
  }
  int64_t limit = timeoutSeconds < 1 ? 120 : timeoutSeconds;
  auto deadline = Clock::now() + std::chrono::seconds(limit);
  if (restartedChannel() == conn) {
    if (auto ready = AwaitOutputs(*conn, ctx, session_, newID_, deadline); !ready) {
      if (auto e = ctx.Err()) return {std::nullopt, *e};
      if (auto broken = conn->Broken()) {
        return {std::nullopt, base::Error::Wrapped("WebSocket read error: " + broken->Message(), *broken)};
      }
      return {std::nullopt,
              base::Error(fmt::format("the restarted kernel did not answer within {} seconds; nothing was run", limit))};
    }
    std::lock_guard lock(mu_);
    if (restarted_ == conn) restarted_.reset();
  }
  std::string msgID = newID_();
  std::string request = SerializeExecuteRequest(msgID, session_, code, NowRFC3339());
  if (request.empty()) return {std::nullopt, base::Error("failed to serialize execute request: invalid text")};
  if (auto w = conn->Write(ctx, request, deadline); !w) {
    return {std::nullopt, base::Error::Wrapped("failed to send execute request: " + w.error().Message(), w.error())};
  }

  Gathering run{msgID};
  auto readFailure = [&](Gathering& g) -> ExecuteOutcome {
    base::Error err = ctx.Err() ? *ctx.Err()
                                : base::Error::Wrapped("WebSocket read error: " + g.readErr->Message(), *g.readErr);
    base::Error withPrinted = WithPrinted(err, g.result);
    return {std::move(g.result), std::move(withPrinted)};
  };
  // A failure past the limit, with what the code printed until then.
  auto timedOutWith = [&](const base::Error& err) -> ExecuteOutcome {
    base::Error withPrinted = WithPrinted(err, run.result);
    return {std::move(run.result), std::move(withPrinted)};
  };

  Stop stop = Gather(*conn, ctx, run, deadline);
  if (stop == Stop::kFailed) return readFailure(run);
  if (stop == Stop::kKernelLost) {
    if (run.lost == "restarting") restartedUnder();
    base::Error lost = KernelLostError(run);
    return {std::move(run.result), std::move(lost)};
  }
  if (stop == Stop::kReplied) {
    // A kernel that stops after an error (the request asks it to) answers
    // what reached it meanwhile "aborted" without running it.
    if (run.aborted) return {std::move(run.result), base::Error(kNotRun)};
    return {std::move(run.result), std::nullopt};
  }

  // Past the limit the kernel is interrupted and the interrupted request's
  // reply is read off the channel, so the channel stays in step.
  std::string timedOut = fmt::format("execution timed out after {} seconds", limit);
  if (auto interrupted = Interrupt(ctx); !interrupted) {
    return timedOutWith(base::Error::Wrapped(timedOut + "; interrupting the kernel failed: " +
                                                 interrupted.error().Message(),
                                             interrupted.error()));
  }
  const auto graceEnd = Clock::now() + kInterruptGrace;
  stop = Gather(*conn, ctx, run, graceEnd);
  if (stop == Stop::kFailed) return readFailure(run);
  if (stop == Stop::kKernelLost) {
    if (run.lost == "restarting") restartedUnder();
    base::Error lost = KernelLostError(run);
    return {std::move(run.result), std::move(lost)};
  }
  std::string stillBusy = timedOut + "; the kernel was interrupted but is still busy (a later execution waits for it)";
  if (stop == Stop::kDeadline) return timedOutWith(base::Error(stillBusy));
  // The interrupt's error makes the kernel skip what reaches it for a
  // moment after; silent empty requests are sent until one is run, so the
  // next execution is.
  while (Clock::now() < graceEnd) {
    Gathering probe{newID_()};
    std::string request = SerializeExecuteRequest(probe.id, session_, "", NowRFC3339(), true);
    if (auto w = conn->Write(ctx, request, graceEnd); !w) break;
    Stop probed = Gather(*conn, ctx, probe, graceEnd);
    if (probed == Stop::kKernelLost) {
      run.lost = probe.lost;
      if (run.lost == "restarting") restartedUnder();
      base::Error lost = KernelLostError(run);
      return {std::move(run.result), std::move(lost)};
    }
    if (probed != Stop::kReplied) break;
    if (!probe.aborted) return timedOutWith(base::Error(timedOut + "; the kernel was interrupted"));
  }
  if (auto e = ctx.Err()) return timedOutWith(*e);
  return timedOutWith(base::Error(stillBusy));
}

base::Result<void> KernelClient::Restart(const base::Context& ctx) {
  auto resp = SendRequest(doer_.get(), ctx, "POST", fmt::format("{}/api/kernels/{}/restart", serverURL_, kernelID_),
                          token_, 30s);
  if (!resp) return base::Fail(base::Error::Wrapped("kernel restart failed: " + resp.error().Message(), resp.error()));
  resp->body->Close();
  if (resp->status_code != 200) return base::Fail("kernel restart returned {}", resp->status_code);
  {
    std::lock_guard lock(mu_);
    if (conn_) {
      conn_->Shutdown();
      conn_.reset();
    }
  }
  if (ctx.WaitFor(2s)) {
    if (auto e = ctx.Err()) return base::Fail(*e);
  }
  if (auto r = Connect(ctx); !r) return r;
  // The next execution waits until the new kernel's outputs reach the
  // channel.
  std::lock_guard lock(mu_);
  restarted_ = conn_;
  return base::Ok();
}

base::Result<void> KernelClient::Interrupt(const base::Context& ctx) {
  auto resp = SendRequest(doer_.get(), ctx, "POST", fmt::format("{}/api/kernels/{}/interrupt", serverURL_, kernelID_),
                          token_, 30s);
  if (!resp) {
    return base::Fail(base::Error::Wrapped("kernel interrupt failed: " + resp.error().Message(), resp.error()));
  }
  resp->body->Close();
  if (resp->status_code != 200 && resp->status_code != 204) {
    return base::Fail("kernel interrupt returned {}", resp->status_code);
  }
  return base::Ok();
}

base::Result<void> KernelClient::Close() {
  std::lock_guard lock(mu_);
  if (conn_) {
    conn_->Shutdown();
    conn_.reset();
  }
  return base::Ok();
}

}  // namespace vorlan::tools::notebook
