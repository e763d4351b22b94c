/*
 * Matches JSON replies from one WebSocket to the threads that wait for them, and queues events for
 * a pool of workers. Send files a slot in pending_ before it writes its frame; the read loop later
 * takes the slot out by id and fills it, while a stop, a detached session or a finished context
 * wakes the waiter without a reply. Event tasks are numbered as they are queued, which lets
 * WaitHandled wait for just the earlier ones. Start must succeed before Send, and an event that
 * finds no handler registered is dropped.
 */
#include "browseruse/cdp.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/record_codec.h"

namespace vorlan::browseruse {

const base::Error kSessionDetached("the page's session ended before it answered");

// Shared by the waiting Send and whoever ends its wait, so it lives until the last of them lets
// go. mu guards reply, wake and detached.
struct CDPClient::ReplySlot {
  std::string sessionId;  // set before the slot is filed, then read only
  std::mutex mu;
  std::condition_variable cv;
  std::optional<CDPResponse> reply;
  bool wake = false;      // closed, the context ended or the session detached
  bool detached = false;  // the session detached first

  void Wake() {
    {
      // Set under mu: otherwise a waiter that has just found the flag false but is not asleep yet
      // would miss the notify.
      std::lock_guard lock(mu);
      wake = true;
    }
    cv.notify_all();
  }
};

base::Json NumbersAsDoubles(base::Json v) {
  // Whole numbers above 2^53 can lose precision here: 9007199254740993 becomes 9007199254740992.
  if (v.is_number_integer() || v.is_number_unsigned()) return base::Json(v.get<double>());
  if (v.is_object() || v.is_array()) {
    for (auto& child : v) child = NumbersAsDoubles(std::move(child));
  }
  return v;
}

CDPClient::CDPClient(std::string url, Headers headers)
    : url_(std::move(url)), headers_(std::move(headers)) {}

// The order matters. Stop closes the socket, which ends the read loop; once the reader is joined
// nothing adds to workers_, so it can be walked without poolMu_, which the workers need in order
// to leave. Handlers already running finish, queued ones are dropped.
CDPClient::~CDPClient() {
  (void)Stop();
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lock(poolMu_);
    poolStopping_ = true;
  }
  poolCv_.notify_all();
  handledCv_.notify_all();
  for (auto& w : workers_) w.join();
}

base::Result<void> CDPClient::Start(const base::Context& ctx) {
  if (started_.load()) return base::Fail("cdp client already started");
  websocket::DialOptions options;
  options.headers = headers_;
  options.handshakeLimit = kCDPHandshakeLimit;
  options.proxy = websocket::ProxyFromEnvironment(url_);
  auto conn = websocket::Conn::Dial(ctx, url_, options);
  if (!conn) return std::unexpected(conn.error().err);
  conn_ = std::move(*conn);
  // Set after conn_, so a Send that sees it true also finds the connection. A failed dial leaves
  // it false, and Start may be called again.
  started_.store(true);
  reader_ = std::thread([this] { readLoop(); });
  return base::Ok();
}

base::Result<void> CDPClient::Stop() {
  std::vector<std::shared_ptr<ReplySlot>> waiting;
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) return base::Ok();
    closed_.store(true);
    for (auto& [id, slot] : pending_) waiting.push_back(slot);
  }
  for (auto& slot : waiting) slot->Wake();
  if (started_.load() && conn_) conn_->Close();
  return base::Ok();
}

void CDPClient::Register(const std::string& method, EventHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[method].push_back(std::move(handler));
}

base::Result<base::Json> CDPClient::Send(const base::Context& ctx, const std::string& method,
                                         const Params& params, const std::string& sessionId) {
  if (!started_.load()) return base::Fail("cdp client not started");
  int64_t id = nextID_.fetch_add(1) + 1;

  base::RawJSONMembers members;
  members.emplace_back("id", std::to_string(id));
  members.emplace_back("method", base::GoJSONQuote(method));
  if (params) {
    // A present null is sent as {}, unlike nullopt, which leaves the key out.
    const base::Json& p = params->is_null() ? base::Json::object() : *params;
    auto encoded = base::MarshalGo(p);
    if (!encoded) return std::unexpected(encoded.error());
    members.emplace_back("params", std::move(*encoded));
  }
  if (!sessionId.empty()) members.emplace_back("sessionId", base::GoJSONQuote(sessionId));
  std::string frame = base::RawJSONObject(members);

  auto slot = std::make_shared<ReplySlot>();
  slot->sessionId = sessionId;
  {
    std::lock_guard lock(mu_);
    // Filed before the write, since the reply can reach the read thread before WriteText returns,
    // and dispatch drops a reply whose id it does not find.
    pending_[id] = slot;
  }
  websocket::Result<void> written;
  {
    std::lock_guard lock(writeMu_);
    // Not the caller's context: a write cut short would break the connection
    // for every other caller.
    written = conn_->WriteText(base::Context::Background(), frame);
  }
  if (!written) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return std::unexpected(written.error().err);
  }

  auto onDone = ctx.AfterDone([slot] { slot->Wake(); });
  std::optional<CDPResponse> reply;
  bool detached = false;
  {
    std::unique_lock lock(slot->mu);
    // closed_ is tested as well because a Stop that ran before this slot was filed did not wake
    // it.
    slot->cv.wait(lock, [&] { return slot->reply.has_value() || slot->wake || closed_.load() ||
                                     ctx.IsDone(); });
    reply = std::move(slot->reply);
    detached = slot->detached;
  }
  onDone.reset();
  // A reply wins over a wake that came at the same time, and a detach is reported ahead of the
  // context's error.
  if (!reply) {
    if (detached) return base::Fail(kSessionDetached);
    // The entry stays filed; a late reply finds room in the slot.
    if (auto err = ctx.Err()) return std::unexpected(*err);
    return base::Fail("cdp client closed");
  }
  if (reply->error) return base::Fail(base::Error(reply->error->message));
  if (reply->result.is_null()) return base::Json::object();
  if (!reply->result.is_object()) {
    return base::Fail(base::UnmarshalValueError(base::GoJSONKind(reply->result), "map[string]interface {}"));
  }
  return NumbersAsDoubles(std::move(reply->result));
}

base::Result<base::Json> CDPClient::SendWithTimeout(const std::string& method,
                                                    const Params& params,
                                                    const std::string& sessionId,
                                                    base::Duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto result = Send(ctx, method, params, sessionId);
  cancel();
  return result;
}

void CDPClient::readLoop() {
  for (;;) {
    auto frame = conn_->Read(base::Context::Background());
    // The first failed read ends the loop for good, and the Stop below wakes the waiting commands.
    // Stop joins no thread, so it may run on this one.
    if (!frame) break;
    dispatch(frame->data);
  }
  (void)Stop();
}

namespace {

// Leaves out untouched when the id is absent or null. For another type it returns false, and
// dispatch drops the whole message.
bool decodeSessionID(const base::Json& obj, std::string& out) {
  auto it = obj.find("sessionId");
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

void CDPClient::dispatch(const std::string& raw) {
  auto parsed = base::ParseJSON(raw);
  if (!parsed || !parsed->is_object()) return;
  base::Json& obj = *parsed;

  if (obj.contains("id")) {
    CDPResponse resp;
    // A null id leaves resp.id at 0. Ids start at 1, so such a reply matches no entry and is
    // dropped.
    const base::Json& id = obj["id"];
    if (id.is_number_integer() || id.is_number_unsigned()) {
      resp.id = id.get<int64_t>();
    } else if (!id.is_null()) {
      return;  // not a 64-bit integer: the reply does not decode
    }
    if (auto it = obj.find("error"); it != obj.end() && !it->is_null()) {
      if (!it->is_object()) return;
      CDPError err;
      if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
        if (!c->is_number_integer() && !c->is_number_unsigned()) return;
        err.code = c->get<int64_t>();
      }
      if (auto m = it->find("message"); m != it->end() && !m->is_null()) {
        if (!m->is_string()) return;
        err.message = m->get<std::string>();
      }
      resp.error = std::move(err);
    }
    if (!decodeSessionID(obj, resp.sessionId)) return;
    if (auto it = obj.find("result"); it != obj.end()) resp.result = std::move(*it);

    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(resp.id);
      if (it == pending_.end()) return;
      // Taken out with its entry, so a second reply with the same id finds nothing. This also
      // clears the entry of a caller that gave up.
      slot = std::move(it->second);
      pending_.erase(it);
    }
    {
      std::lock_guard lock(slot->mu);
      slot->reply = std::move(resp);
    }
    slot->cv.notify_all();
    return;
  }

  CDPEvent event;
  if (auto it = obj.find("method"); it != obj.end() && !it->is_null()) {
    if (!it->is_string()) return;
    event.method = it->get<std::string>();
  }
  if (!decodeSessionID(obj, event.sessionId)) return;
  if (event.method.empty()) return;
  if (auto it = obj.find("params"); it != obj.end()) event.params = std::move(*it);
  // Here on the read thread, not in a handler: every reply the browser sent
  // on the session came before this event, and the commands still waiting
  // get none.
  if (event.method == "Target.detachedFromTarget") endSession(event.params);

  // Copied so that mu_ is released before enqueueHandler takes poolMu_. A handler registered after
  // the copy does not get this event.
  std::vector<EventHandler> handlers;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(event.method);
    if (it == handlers_.end()) return;
    handlers = it->second;
  }
  for (auto& handler : handlers) {
    enqueueHandler([handler = std::move(handler), event] { handler(event); });
  }
}

void CDPClient::endSession(const base::Json& detachParams) {
  if (!detachParams.is_object()) return;
  auto id = detachParams.find("sessionId");
  // Commands for the browser itself are filed with an empty session id, so an empty id let through
  // here would end them.
  if (id == detachParams.end() || !id->is_string() || id->get<std::string>().empty()) return;
  const std::string& sessionId = id->get_ref<const std::string&>();
  std::vector<std::shared_ptr<ReplySlot>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->sessionId == sessionId) {
        ended.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& slot : ended) {
    {
      std::lock_guard lock(slot->mu);
      slot->detached = true;
      slot->wake = true;
    }
    slot->cv.notify_all();
  }
}

void CDPClient::enqueueHandler(std::function<void()> task) {
  std::lock_guard lock(poolMu_);
  if (poolStopping_) return;
  const uint64_t seq = ++enqueued_;
  unfinished_.insert(seq);
  tasks_.emplace_back(seq, std::move(task));
  // A notified worker counts as idle until it wakes, so the idle ones are compared with the whole
  // queue. With one idle worker and two queued tasks a second worker is started; at
  // kHandlerThreads the tasks just wait.
  if (idleWorkers_ < static_cast<int>(tasks_.size()) &&
      static_cast<int>(workers_.size()) < kHandlerThreads) {
    workers_.emplace_back([this] { workerLoop(); });
  }
  poolCv_.notify_one();
}

void CDPClient::workerLoop() {
  std::unique_lock lock(poolMu_);
  for (;;) {
    ++idleWorkers_;
    poolCv_.wait(lock, [&] { return poolStopping_ || !tasks_.empty(); });
    --idleWorkers_;
    if (poolStopping_) return;
    auto [seq, task] = std::move(tasks_.front());
    tasks_.pop_front();
    // Unlocked while the handler runs, so that the read thread can queue tasks and other workers
    // can take them, even when this handler waits in Send.
    lock.unlock();
    task();
    lock.lock();
    // Erased after the run and not when taken, so WaitHandled also waits for running tasks.
    unfinished_.erase(seq);
    handledCv_.notify_all();
  }
}

base::Result<void> CDPClient::WaitHandled(const base::Context& ctx) {
  // Armed before the lock: a hook on a context that is already done runs at
  // once and takes the lock itself.
  auto wake = ctx.AfterDone([this] {
    std::lock_guard lock(poolMu_);
    handledCv_.notify_all();
  });
  std::unique_lock lock(poolMu_);
  // Later events do not prolong the wait. With upTo 5 and tasks 4 and 6 unfinished it waits; once
  // 4 is done the smallest is 6 and it returns, though 6 may still be running.
  const uint64_t upTo = enqueued_;
  handledCv_.wait(lock, [&] {
    return poolStopping_ || ctx.IsDone() || unfinished_.empty() || *unfinished_.begin() > upTo;
  });
  // Worked out again under the lock, so finished work counts as success even if the context has
  // ended too.
  const bool handled = unfinished_.empty() || *unfinished_.begin() > upTo;
  lock.unlock();
  if (wake) wake->Stop();
  if (handled) return base::Ok();
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Fail(base::Error("cdp client closed"));
}

int CDPClient::HandlerThreadCount() const {
  std::lock_guard lock(poolMu_);
  return static_cast<int>(workers_.size());
}

}  // namespace vorlan::browseruse
