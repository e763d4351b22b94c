/*
 * Runs one JSON-RPC conversation with an MCP server over a connection that it owns. Connect starts
 * the connection, does the initialize handshake and hands out the session; later calls go through
 * request, which files a pending entry under a fresh id, sends the message and sleeps on cv_.
 * Incoming messages enter through dispatch, which completes the pending entry or passes server
 * requests and tool-change notices to handler threads. mu_ guards the pending table, the handler
 * list and the closed state. Close wakes the waiting requests, closes the connection and then
 * joins the handlers.
 */
#include <chrono>
#include <utility>

#include "mcp/client/client.h"

namespace vorlan::mcp::client {

Connection::~Connection() = default;

Session::Session(std::unique_ptr<Connection> connection, Options options)
    : conn_(std::move(connection)), opts_(std::move(options)) {}

Session::~Session() { Close(); }

base::Result<std::shared_ptr<Session>> Session::Connect(const base::Context& ctx,
                                                        std::unique_ptr<Connection> connection, Options options) {
  std::shared_ptr<Session> s(new Session(std::move(connection), std::move(options)));
  // The connection's reader calls back through a plain pointer: the
  // session's destructor closes the connection, which joins the reader, so
  // the session outlives every call and is never destroyed on the reader.
  Session* raw = s.get();
  Sink sink;
  sink.message = [raw](Json m) { raw->dispatch(std::move(m)); };
  sink.closed = [raw](std::optional<base::Error> err) { raw->closed(std::move(err)); };
  // Start comes before the first request, because an answer reaches request only through the sink.
  if (auto st = s->conn_->Start(ctx, std::move(sink)); !st) {
    s->Close();
    return base::Fail(st.error());
  }
  Json params = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", s->opts_.implementation.name}, {"version", s->opts_.implementation.version}}}};
  auto init = s->request(ctx, "initialize", std::move(params));
  if (!init) {
    s->Close();
    return base::Fail(init.error());
  }
  if (init->is_object()) {
    auto pv = init->find("protocolVersion");
    // The server may name another version than the one offered, and its choice is kept. serverInfo
    // is optional; a missing version fails the handshake below.
    if (pv != init->end() && pv->is_string()) s->protocolVersion_ = pv->get<std::string>();
    auto si = init->find("serverInfo");
    if (si != init->end()) s->serverInfo_ = *si;
  }
  if (s->protocolVersion_.empty()) {
    s->Close();
    return base::Fail("initialize: the server's answer has no protocol version");
  }
  // The agreed version is set before the initialized notification, the first message after the
  // handshake answer.
  s->conn_->SetProtocolVersion(s->protocolVersion_);
  if (auto st = s->conn_->Send(ctx, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}); !st) {
    s->Close();
    return base::Fail(st.error());
  }
  return s;
}

// Blocks the caller until dispatch marks the entry done, the session closes or ctx ends. It must
// not run on the reader thread, which has to stay free to deliver the answer. The entry is shared
// with the table, so p stays valid here after the erase.
base::Result<Json> Session::request(const base::Context& ctx, const std::string& method, Json params,
                                    std::function<void(const Progress&)> onProgress) {
  auto p = std::make_shared<Pending>();
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(closedErr_ ? *closedErr_ : base::Error("connection closed"));
    // The entry is filed before the send, since the answer may be dispatched before Send returns.
    id = nextID_++;
    p->onProgress = std::move(onProgress);
    pending_[id] = p;
  }
  // The request's own id is its progress token: unique while it is pending.
  if (p->onProgress && params.is_object()) params["_meta"]["progressToken"] = id;
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = std::move(params);
  if (auto st = conn_->Send(ctx, msg); !st) {
    forget();
    return base::Fail(base::Error::Wrapped(fmt::format("calling \"{}\": {}", method, st.error().Message()), st.error()));
  }
  // Wake the wait when the context ends.
  auto timer = ctx.AfterDone([this] {
    // Taking mu_ keeps this notify from falling between the wait's check of ctx and its sleep,
    // where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return p->done || closed_ || ctx.IsDone(); });
  timer.reset();
  pending_.erase(id);
  // An answer that has arrived wins over a close, and a close wins over an ended context.
  if (p->done) {
    if (p->error) return base::Fail(*p->error);
    return std::move(p->result);
  }
  if (closed_) return base::Fail(closedErr_ ? *closedErr_ : base::Error("connection closed"));
  auto err = ctx.Err().value_or(base::Error("context done"));
  // dispatch needs mu_, so it is not held across the send. ctx has already ended, hence the
  // background context for the notice.
  lock.unlock();
  // Tell the server the request is abandoned; best effort.
  (void)conn_->Send(base::Context::Background(),
                    Json{{"jsonrpc", "2.0"},
                         {"method", "notifications/cancelled"},
                         {"params", {{"requestId", id}, {"reason", err.Message()}}}});
  return base::Fail(base::Error::Wrapped(fmt::format("calling \"{}\": {}", method, err.Message()), err));
}

void Session::answer(const Json& id, Json result, std::optional<std::pair<int, std::string>> error) {
  Json msg = {{"jsonrpc", "2.0"}, {"id", id}};
  if (error) {
    msg["error"] = {{"code", error->first}, {"message", error->second}};
  } else {
    msg["result"] = std::move(result);
  }
  (void)conn_->Send(base::Context::Background(), msg);
}

// A message with a method is a request if it carries an id and a notification if not; one without
// a method is taken as an answer. Runs on the reader, so nothing here may wait for a further
// message.
void Session::dispatch(Json m) {
  if (!m.is_object()) return;
  auto method = m.find("method");
  auto id = m.find("id");
  if (method != m.end() && method->is_string()) {
    const std::string name = method->get<std::string>();
    if (id != m.end()) {
      // A request of the server. Answered off the reader: an HTTP connection
      // posts the answer, which must not hold up the stream.
      Json idv = *id;
      std::lock_guard lock(mu_);
      // Close sets closed_ under this lock before it collects the handlers, so none can start
      // after the collection.
      if (closed_) return;
      // Close joins every handler, so they may use this.
      spawnHandlerLocked([this, name, idv] {
        if (name == "ping") {
          answer(idv, Json::object(), std::nullopt);
        } else {
          answer(idv, nullptr, std::make_pair(-32601, "Method not found"));
        }
      });
      return;
    }
    if (name == "notifications/progress") {
      deliverProgress(m);
      return;
    }
    if (name == "notifications/tools/list_changed" && opts_.tools_changed) {
      // The callback may list the tools again, which waits for an answer from the reader. Called
      // directly here, it would wait for itself.
      std::lock_guard lock(mu_);
      if (closed_) return;
      spawnHandlerLocked([this] { opts_.tools_changed(); });
    }
    return;
  }
  // request hands out integer ids, so an answer with any other id matches nothing.
  if (id == m.end() || !id->is_number_integer()) return;
  int64_t key = id->get<int64_t>();
  std::lock_guard lock(mu_);
  auto it = pending_.find(key);
  // A late answer to an abandoned request finds no entry and is dropped.
  if (it == pending_.end()) return;
  auto& p = *it->second;
  p.done = true;
  auto err = m.find("error");
  if (err != m.end() && err->is_object()) {
    std::string text = err->value("message", std::string("unknown error"));
    p.error = base::Error(fmt::format("{} (code {})", text, err->value("code", 0)));
  } else {
    auto res = m.find("result");
    p.result = res == m.end() ? Json(nullptr) : std::move(*res);
  }
  cv_.notify_all();
}

// Finds the request by its token, which is the request id. The callback is copied under mu_ and
// called without it, so it may take the lock itself, but a slow one holds up the messages behind
// it.
void Session::deliverProgress(const Json& m) {
  auto params = m.find("params");
  if (params == m.end() || !params->is_object()) return;
  auto token = params->find("progressToken");
  if (token == params->end() || !token->is_number_integer()) return;
  Progress pr;
  auto number = [&](const char* key) {
    auto it = params->find(key);
    return it != params->end() && it->is_number() ? it->get<double>() : 0.0;
  };
  pr.progress = number("progress");
  pr.total = number("total");
  if (auto msg = params->find("message"); msg != params->end() && msg->is_string()) {
    pr.message = msg->get<std::string>();
    // 997 bytes and three dots make 1000, so a 1500-byte message is cut to exactly the limit.
    if (pr.message.size() > 1000) pr.message = pr.message.substr(0, 997) + "...";
  }
  std::function<void(const Progress&)> fn;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(token->get<int64_t>());
    if (it == pending_.end() || it->second->done) return;
    fn = it->second->onProgress;
  }
  if (fn) fn(pr);
}

// The caller holds mu_. Joining under it is possible only because done is set after fn has
// returned; an unfinished handler may still need mu_.
void Session::spawnHandlerLocked(std::function<void()> fn) {
  // Finished handlers are joined here, so a long session keeps only the
  // running ones.
  for (auto it = handlers_.begin(); it != handlers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = handlers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  handlers_.push_back(Handler{std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                              }),
                              done});
}

// The first reason recorded is kept, so a later close does not hide the original error. Waiting
// requests wake and erase their own entries.
void Session::closed(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  if (!closedErr_) closedErr_ = err.value_or(base::Error("connection closed"));
  closed_ = true;
  cv_.notify_all();
}

// Entries that are not objects or have no string name are skipped; the rest of the list still
// counts.
base::Result<std::vector<ToolInfo>> Session::ListTools(const base::Context& ctx) {
  auto res = request(ctx, "tools/list", Json::object());
  if (!res) return base::Fail(res.error());
  std::vector<ToolInfo> out;
  if (!res->is_object()) return base::Fail("tools/list: the answer is not an object");
  auto tools = res->find("tools");
  if (tools == res->end() || !tools->is_array()) return base::Fail("tools/list: the answer has no tool list");
  for (auto& t : *tools) {
    if (!t.is_object()) continue;
    ToolInfo info;
    auto n = t.find("name");
    if (n == t.end() || !n->is_string()) continue;
    info.name = n->get<std::string>();
    auto d = t.find("description");
    if (d != t.end() && d->is_string()) info.description = d->get<std::string>();
    auto s = t.find("inputSchema");
    if (s != t.end()) info.input_schema = *s;
    out.push_back(std::move(info));
  }
  return out;
}

base::Result<CallResult> Session::CallTool(const base::Context& ctx, const std::string& name, const Json& arguments,
                                           std::function<void(const Progress&)> onProgress) {
  Json params = {{"name", name}, {"arguments", arguments.is_null() ? Json::object() : arguments}};
  auto res = request(ctx, "tools/call", std::move(params), std::move(onProgress));
  if (!res) return base::Fail(res.error());
  if (!res->is_object()) return base::Fail("tools/call: the answer is not an object");
  CallResult out;
  auto c = res->find("content");
  if (c != res->end() && c->is_array()) out.content.assign(c->begin(), c->end());
  auto s = res->find("structuredContent");
  if (s != res->end() && !s->is_null()) out.structured = *s;
  auto e = res->find("isError");
  // A tool that reports its own failure is still a successful call here; only is_error tells the
  // two apart.
  out.is_error = e != res->end() && e->is_boolean() && e->get<bool>();
  return out;
}

base::Result<void> Session::Ping(const base::Context& ctx) {
  // Null params make request leave the params field out of the message.
  auto res = request(ctx, "ping", nullptr);
  if (!res) return base::Fail(res.error());
  return base::Ok();
}

// May be called repeatedly: a second caller waits for the first to finish and then does nothing.
void Session::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      if (!closedErr_) closedErr_ = base::Error("connection closed");
      cv_.notify_all();
    }
    // Closed without mu_, which the reader may need to finish its current message.
    conn_->Close();
    std::vector<Handler> handlers;
    {
      std::lock_guard lock(mu_);
      handlers.swap(handlers_);
    }
    for (auto& h : handlers) {
      // A handler that closes the session runs this on its own thread and cannot join itself.
      if (h.thread.get_id() == std::this_thread::get_id()) {
        h.thread.detach();
      } else if (h.thread.joinable()) {
        h.thread.join();
      }
    }
  });
}

}  // namespace vorlan::mcp::client
