/*
 * One reader thread sorts the child's lines by their type, and callers meet it at two places: the
 * message queue, and a table of pending requests keyed by id. SendControl puts a slot in that
 * table, writes its line and waits; the reader, a failed read or Close takes the slot out and
 * fills it. Connect must start the reader before the handshake, which is itself a control request.
 * The threads are detached and use the runtime directly, so they are counted, and Close waits for
 * the count to reach zero.
 */
#include "claudeagentsdk/control/runtime.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/gostr.h"
#include "claudeagentsdk/protocol/protocol.h"
#include "claudeagentsdk/transport/errors.h"

namespace vorlan::claudeagentsdk::control {

// Given to requests that are still waiting when the output ends without an error. Receive reports
// the same end as nullopt instead.
const base::Error kEndOfStream("EOF");

namespace {

constexpr const char* kNotConnected = "Not connected. Call Connect() first.";
constexpr base::Duration kDefaultInitialize = std::chrono::seconds(60);

// A missing key, a value of another type and a non-object all give the empty string, so callers
// treat malformed fields like absent ones.
std::string stringAt(const base::Json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// The pointer leads into o and is valid only while o lives unchanged.
const base::Json* objectAt(const base::Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

base::Error MakeRequestError(std::string subtype, std::string message) {
  // Built before both strings are moved into the detail. "error" and "no such server" give "error:
  // no such server".
  std::string text = subtype.empty() ? message : fmt::format("{}: {}", subtype, message);
  return base::Error::WithDetail(std::move(text), RequestError{std::move(subtype), std::move(message)});
}

const RequestError* AsRequestError(const base::Error& err) { return err.Detail<RequestError>(); }

base::Duration defaultInitializeTimeout() {
  const char* v = std::getenv("CLAUDE_CODE_STREAM_CLOSE_TIMEOUT");
  if (v == nullptr || *v == 0) return kDefaultInitialize;
  // The variable holds a bare number: "90000" parses as 90 s and is kept, while "5000" parses as 5
  // s and is raised to 60 s. Text that does not parse, zero and negative values also give 60 s.
  auto d = base::ParseDuration(std::string(v) + "ms");
  if (!d || d->count() <= 0) return kDefaultInitialize;
  return std::max(*d, kDefaultInitialize);
}

std::unique_ptr<Runtime> Runtime::NewRuntime(std::shared_ptr<transport::Transport> transport,
                                             base::Duration initialize_timeout,
                                             hooks::PermissionHandler permission_handler,
                                             std::shared_ptr<hooks::Registry> hook_registry,
                                             std::map<std::string, MCPHandler> mcp_handlers) {
  std::unique_ptr<Runtime> r(new Runtime());
  r->transport_ = std::move(transport);
  // A positive limit from the caller is taken as it is, even below 60 s; that minimum applies only
  // to the default.
  r->initialize_timeout_ = initialize_timeout.count() > 0 ? initialize_timeout : defaultInitializeTimeout();
  r->permission_handler_ = std::move(permission_handler);
  r->hook_registry_ = std::move(hook_registry);
  r->mcp_handlers_ = std::move(mcp_handlers);
  return r;
}

Runtime::~Runtime() { (void)Close(); }

// Must run before the thread is started, not inside it, or Close could see a zero count and return
// while the thread is about to use the runtime.
void Runtime::addTask() {
  std::lock_guard lock(wg_mu_);
  ++wg_count_;
}

void Runtime::doneTask() {
  std::lock_guard lock(wg_mu_);
  // Notifies with the lock held, so Close cannot wake, return and let the condition variable be
  // destroyed before the notification is done.
  if (--wg_count_ == 0) wg_cv_.notify_all();
}

std::optional<base::Json> Runtime::ServerInfo() const {
  std::shared_lock lock(state_mu_);
  return server_info_;
}

// Fails before Connect, after the read loop has ended and after Close.
base::Result<void> Runtime::checkConnected() const {
  std::shared_lock lock(state_mu_);
  if (!connected_ || closed_) return base::Fail(transport::CLIConnectionError(kNotConnected));
  return base::Ok();
}

base::Result<void> Runtime::Connect(const base::Context& ctx) {
  {
    std::shared_lock lock(state_mu_);
    // A runtime whose read loop has ended cannot start another: its queue
    // served that loop alone.
    if (closed_ || (loop_started_ && !connected_)) {
      return base::Fail(transport::CLIConnectionError("transport is not connected"));
    }
    if (connected_) return base::Ok();
  }
  auto started = transport_->Connect(ctx);
  if (!started) return base::Fail(started.error());
  {
    // No lock was held while the transport started, so the flags are checked again: Close may have
    // run, or another Connect may have started the loop.
    std::unique_lock lock(state_mu_);
    if (closed_) return base::Fail(transport::CLIConnectionError("transport is not connected"));
    if (loop_started_) return base::Ok();
    // The loop outlives this call, so it gets a context of its own rather than the caller's;
    // otherwise the end of ctx would stop all later reading.
    auto [rctx, cancel] = base::WithCancel(base::Context::Background());
    reader_ctx_ = rctx;
    reader_cancel_ = cancel;
    // Set before the handshake, because SendControl refuses to write while this is false.
    connected_ = true;
    loop_started_ = true;
  }
  addTask();
  std::thread([this] {
    readLoop();
    doneTask();
  }).detach();

  base::Json request = {{"subtype", "initialize"}};
  if (hook_registry_) {
    if (auto cfg = hook_registry_->InitializeConfig(); cfg && !cfg->empty()) request["hooks"] = *cfg;
  }
  auto answer = SendControl(ctx, request, initialize_timeout_);
  // A failed handshake is final: Close marks the runtime closed, and a later Connect on it fails.
  if (!answer) {
    (void)Close();
    return base::Fail(answer.error());
  }
  std::unique_lock lock(state_mu_);
  server_info_ = *answer;
  return base::Ok();
}

base::Result<void> Runtime::writeJSON(const base::Context& ctx, const base::Json& obj) {
  auto text = base::MarshalGo(obj);
  if (!text) return base::Fail(text.error());
  // The newline is part of the same write, and the lock covers that write, so lines from callers
  // and answer threads cannot mix.
  text->push_back('\n');
  std::lock_guard lock(write_mu_);
  return transport_->Write(ctx, *text);
}

base::Result<void> Runtime::SendUser(const base::Context& ctx, const base::Json& message) {
  if (auto ok = checkConnected(); !ok) return ok;
  return writeJSON(ctx, message);
}

base::Result<std::optional<std::string>> Runtime::Receive(const base::Context& ctx) {
  // Lines that arrived before the read loop ended are still handed out, then
  // its failure or the end of the stream: a child that writes its last
  // message and exits at once must not lose that message.
  {
    std::shared_lock lock(state_mu_);
    if (closed_ || !loop_started_) return base::Fail(transport::CLIConnectionError(kNotConnected));
  }
  // The state lock is released before this wait. finishRead needs it exclusively, and a reader
  // holding it here would keep the queue from ever being closed.
  auto line = messages_.Receive(ctx);
  if (line) return std::optional<std::string>(std::move(*line));
  if (!line.error().Is(base::kChannelClosed)) return base::Fail(line.error());
  // finishRead stores its error before it closes the queue, so a closed queue means the error, if
  // there was one, is already visible.
  std::shared_lock lock(state_mu_);
  if (read_err_) return base::Fail(*read_err_);
  return std::optional<std::string>();
}

base::Result<std::optional<base::Json>> Runtime::SendControl(const base::Context& ctx, const base::Json& request,
                                                             base::Duration timeout) {
  if (auto ok = checkConnected(); !ok) return base::Fail(ok.error());
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The counter keeps ids distinct even when two requests read the same clock value.
  const std::string id = fmt::format("req_{}_{}", now_ns, ++request_counter_);
  // Room for one result lets the reader deliver without waiting for the caller, and shared
  // ownership keeps the slot alive if the caller has already left.
  auto slot = std::make_shared<Slot>(1);
  {
    // The entry goes in before the line is written, since the answer may arrive before the write
    // returns.
    std::lock_guard lock(pending_mu_);
    pending_[id] = slot;
  }
  auto drop = [this, &id] {
    std::lock_guard lock(pending_mu_);
    pending_.erase(id);
  };
  // A read loop that ended before the entry went in has failed the pending
  // requests already; this one would wait for its whole limit.
  if (auto ok = checkConnected(); !ok) {
    drop();
    return base::Fail(ok.error());
  }
  base::Json line = {{"type", "control_request"}, {"request_id", id}, {"request", request}};
  if (auto wrote = writeJSON(ctx, line); !wrote) {
    drop();
    return base::Fail(wrote.error());
  }
  if (timeout.count() <= 0) timeout = std::chrono::seconds(60);
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, timeout);
  auto got = slot->Receive(wait_ctx);
  cancel();
  // Dropping the entry makes a late answer an unknown id, which is ignored. If the caller's own
  // context ended, its error is returned; otherwise the limit ran out, giving for example
  // "mcp_reconnect: control request timeout".
  if (!got) {
    drop();
    if (auto err = ctx.Err()) return base::Fail(*err);
    std::string subtype = request.is_object() ? stringAt(request, "subtype") : "";
    return base::Fail(MakeRequestError(std::move(subtype), "control request timeout"));
  }
  if (got->err) return base::Fail(*got->err);
  return got->response;
}

// Each way out passes through finishRead, so waiting requests and Receive learn that the loop is
// gone.
void Runtime::readLoop() {
  for (;;) {
    auto line = transport_->Read(reader_ctx_);
    if (!line) {
      const base::Error& e = line.error();
      // Cancellation comes from Close, so it counts as an orderly end and leaves no read error.
      if (e.Is(base::kCanceled) || e.Is(base::kDeadlineExceeded)) {
        finishRead(std::nullopt);
      } else {
        finishRead(e);
      }
      return;
    }
    if (!*line) {
      finishRead(std::nullopt);
      return;
    }
    auto decoded = protocol::DecodeJSONBytes(**line);
    if (!decoded) {
      // One line that is not valid JSON ends the stream; it is not skipped.
      finishRead(transport::CLIJSONDecodeError(**line, decoded.error()));
      return;
    }
    // A line without a string type gets the empty string here and is queued like a message.
    const std::string type = decoded->has_value() ? stringAt(**decoded, "type") : "";
    if (type == "control_request") {
      addTask();
      // A permission, hook or MCP callback may take long; on its own thread it does not hold up
      // reading.
      std::thread([this, msg = std::move(**decoded)]() mutable {
        handleControlRequest(std::move(msg));
        doneTask();
      }).detach();
    } else if (type == "control_response") {
      // Filling a slot does not block, so this stays on the loop. Queuing a message can block:
      // once the queue is full, later lines, control responses included, wait until Receive takes
      // one.
      handleControlResponse(**decoded);
    } else if (auto sent = messages_.Send(reader_ctx_, std::move(**line)); !sent) {
      // Close cancelled the loop while it waited on a full queue.
      finishRead(std::nullopt);
      return;
    }
  }
}

void Runtime::finishRead(std::optional<base::Error> err) {
  {
    std::unique_lock lock(state_mu_);
    if (err) read_err_ = *err;
    // Cleared before the pending requests are failed. A request that enters the table after that
    // sees the flag in its second check and gives up at once.
    connected_ = false;
  }
  failPending(err.value_or(kEndOfStream));
  messages_.Close();
}

void Runtime::failPending(const base::Error& err) {
  std::map<std::string, std::shared_ptr<Slot>> taken;
  {
    std::lock_guard lock(pending_mu_);
    // Whoever removes an entry fills its slot, so each slot gets at most one result, whether from
    // here or from a response.
    taken.swap(pending_);
  }
  for (auto& [id, slot] : taken) (void)slot->TrySend(ControlResult{std::nullopt, err});
}

void Runtime::handleControlResponse(const base::Json& msg) {
  const base::Json* response = objectAt(msg, "response");
  if (response == nullptr) return;
  const std::string id = stringAt(*response, "request_id");
  if (id.empty()) return;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(id);
    // An unknown id is normal here: the request may have timed out or been failed already.
    if (it == pending_.end()) return;
    slot = it->second;
    pending_.erase(it);
  }
  ControlResult result;
  // Any subtype other than "error" counts as success. A payload that is missing or not an object
  // leaves the response empty.
  if (stringAt(*response, "subtype") == "error") {
    result.err = MakeRequestError("error", stringAt(*response, "error"));
  } else if (const base::Json* payload = objectAt(*response, "response")) {
    result.response = *payload;
  }
  (void)slot->TrySend(std::move(result));
}

// Each path sets a payload or an error, so the child gets an answer even to a request with no body
// or an unknown subtype.
void Runtime::handleControlRequest(base::Json msg) {
  const std::string id = stringAt(msg, "request_id");
  base::Result<base::Json> payload = base::Fail("missing request payload");
  if (const base::Json* request = objectAt(msg, "request")) {
    const std::string subtype = stringAt(*request, "subtype");
    if (subtype == "can_use_tool") {
      payload = handlePermissionRequest(*request);
    } else if (subtype == "hook_callback") {
      payload = handleHookCallback(*request);
    } else if (subtype == "mcp_message") {
      payload = handleMCPMessage(*request);
    } else {
      payload = base::Fail("unsupported control request subtype: {}", subtype);
    }
  }
  base::Json answer;
  if (payload) {
    answer = {{"type", "control_response"},
              {"response", {{"subtype", "success"}, {"request_id", id}, {"response", std::move(*payload)}}}};
  } else {
    answer = {{"type", "control_response"},
              {"response", {{"subtype", "error"}, {"request_id", id}, {"error", payload.error().Message()}}}};
  }
  (void)writeJSON(base::Context::Background(), answer);
}

base::Result<base::Json> Runtime::handlePermissionRequest(const base::Json& request) {
  if (!permission_handler_) return base::Fail("canUseTool callback is not provided");
  const std::string tool = stringAt(request, "tool_name");
  const base::Json* input = objectAt(request, "input");
  // Kept for two uses: the callback's argument, and the input sent back when the callback allows
  // the tool without changing it. A missing input becomes null.
  const base::Json input_copy = input ? *input : base::Json(nullptr);
  base::Json suggestions = base::Json::array();
  // Anything but an array is treated as no suggestions.
  if (auto it = request.find("permission_suggestions"); it != request.end() && it->is_array()) suggestions = *it;
  auto updates = hooks::ParsePermissionUpdates(suggestions);
  if (!updates) return base::Fail(updates.error());
  hooks::ToolPermissionContext pctx;
  pctx.Suggestions = std::move(*updates);
  // The background context is never cancelled, so Close waits until the callback returns by
  // itself.
  auto result = permission_handler_(base::Context::Background(), tool, input_copy, pctx);
  if (!result) return base::Fail(result.error());
  auto allow = [&](const hooks::PermissionResultAllow& a) {
    base::Json p = {{"behavior", "allow"}, {"updatedInput", a.UpdatedInput ? *a.UpdatedInput : input_copy}};
    if (!a.UpdatedPermissions.empty()) {
      base::Json list = base::Json::array();
      for (const auto& u : a.UpdatedPermissions) list.push_back(u.ToMap());
      p["updatedPermissions"] = std::move(list);
    }
    return p;
  };
  auto deny = [](const hooks::PermissionResultDeny& d) {
    base::Json p = {{"behavior", "deny"}, {"message", d.Message}};
    if (d.Interrupt) p["interrupt"] = true;
    return p;
  };
  const hooks::PermissionResult& r = *result;
  if (const auto* a = std::get_if<hooks::PermissionResultAllow>(&r)) return allow(*a);
  if (const auto* d = std::get_if<hooks::PermissionResultDeny>(&r)) return deny(*d);
  // The callback may also return its result by reference, and a null one is reported as an error
  // instead of being dereferenced.
  if (const auto* a = std::get_if<std::shared_ptr<hooks::PermissionResultAllow>>(&r)) {
    if (!*a) return base::Fail("tool permission callback returned nil allow result");
    return allow(**a);
  }
  if (const auto* d = std::get_if<std::shared_ptr<hooks::PermissionResultDeny>>(&r)) {
    if (!*d) return base::Fail("tool permission callback returned nil deny result");
    return deny(**d);
  }
  return base::Fail("tool permission callback must return PermissionResult, got {}",
                    hooks::PermissionResultKindName(r));
}

base::Result<base::Json> Runtime::handleHookCallback(const base::Json& request) {
  if (!hook_registry_) return base::Fail(hooks::kNoHookCallbacks);
  const std::string callback_id = stringAt(request, "callback_id");
  const base::Json* input = objectAt(request, "input");
  std::optional<std::string> tool_use_id;
  // An id that is missing or not a string reaches the callback as absent, not as an empty string.
  if (auto it = request.find("tool_use_id"); it != request.end() && it->is_string()) {
    tool_use_id = it->get<std::string>();
  }
  return hook_registry_->Handle(base::Context::Background(), callback_id, input ? *input : base::Json(nullptr),
                                tool_use_id);
}

base::Result<base::Json> Runtime::handleMCPMessage(const base::Json& request) {
  const std::string server = stringAt(request, "server_name");
  const base::Json* message = objectAt(request, "message");
  if (server.empty() || message == nullptr) return base::Fail("missing server_name or message for MCP request");
  auto handler = mcp_handlers_.find(server);
  // An unknown server is answered with a JSON-RPC error inside a successful control response,
  // echoing the message's id so that the sender can match it. A handler that fails gives a control
  // error instead.
  if (handler == mcp_handlers_.end()) {
    base::Json id = message->contains("id") ? (*message)["id"] : base::Json(nullptr);
    return base::Json{
        {"mcp_response",
         {{"jsonrpc", "2.0"},
          {"id", id},
          {"error", {{"code", -32601}, {"message", fmt::format("Server '{}' not found", server)}}}}}};
  }
  auto response = handler->second(base::Context::Background(), *message);
  if (!response) return base::Fail(response.error());
  return base::Json{{"mcp_response", std::move(*response)}};
}

base::Result<void> Runtime::Close() {
  // Later calls do nothing more, and a concurrent one waits here until the first has finished.
  std::call_once(close_once_, [this] {
    bool was_connected;
    base::CancelFunc cancel;
    {
      std::unique_lock lock(state_mu_);
      was_connected = connected_;
      connected_ = false;
      closed_ = true;
      cancel = reader_cancel_;
    }
    // The loop may be blocked in a read or on a full queue. Cancelling it and closing the
    // transport must come before the wait below, which would otherwise not end.
    if (cancel) cancel();
    if (was_connected) transport_->Close();
    failPending(kEndOfStream);
    std::unique_lock lock(wg_mu_);
    // Detached threads cannot be joined, so the count takes the place of a join. After this no
    // thread of the runtime touches its members.
    wg_cv_.wait(lock, [this] { return wg_count_ == 0; });
  });
  return close_result_;
}

}  // namespace vorlan::claudeagentsdk::control
