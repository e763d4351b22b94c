// The remote runtime's JSON-RPC 2.0 session pieces that need no socket: the
// envelope records and their coding, the one-slot mailbox a waiter receives
// its reply in, the table of requests whose replies are awaited, and the
// reconnect decision.
//
// Threads: the records and functions are plain values and pure. mailbox and
// pendingRequests are safe from any thread; pendingRequests never holds its
// lock while it fills a mailbox.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vorlan::remote {

struct runtimeWSResponseError {
  int64_t code = 0;
  std::string message;
};

struct runtimeWSResponse {
  int64_t id = 0;  // 0 for "id": null, which no request uses
  std::optional<base::Json> result;  // an object when present
  std::optional<runtimeWSResponseError> error;
};

struct runtimeWSNotification {
  std::string method;
  std::optional<base::Json> params;  // as sent (a JSON null included); none when absent
};

using runtimeFrame = std::variant<runtimeWSResponse, runtimeWSNotification>;

// {"jsonrpc":"2.0","id":id,"method":method,"params":params}; params null
// is written as {} (every request carries params).
base::Result<std::string> EncodeRequest(int64_t id, std::string_view method, const base::OrderedJson& params);

// One text frame: an object with a member "id" (any value, null included)
// is a response, anything else a notification. Non-objects and members of
// the wrong type fail.
base::Result<runtimeFrame> DecodeRuntimeFrame(std::string_view text);

// The initialize request's params: client "cli2", protocol "1.0.0" and the
// nine capabilities in order.
base::OrderedJson InitializeParams();

// The text members of result["acceptedCapabilities"]; others are skipped.
std::vector<std::string> AcceptedCapabilities(const std::optional<base::Json>& result);

// "runtime websocket request failed (%d): %s".
base::Error ResponseError(const runtimeWSResponseError& e);

// Whether a failure is worth a reconnect. closeCode is set when the failure
// is itself the peer's close frame: 1000 gives false, 1001, 1005, 1006, 1012
// and 1013 true, other codes fall through to the text checks (reset, broken
// pipe, unexpected EOF and the like).
bool shouldReconnect(const std::optional<base::Error>& err, std::optional<int> closeCode = std::nullopt);

// A hand-over place for one record. offer never blocks: a record that finds
// the slot full is dropped. A waiter takes the record, or gives up at its
// timeout (on the given clock) or when ctx ends.
template <typename T>
class mailbox : public std::enable_shared_from_this<mailbox<T>> {
 public:
  static std::shared_ptr<mailbox> Make() { return std::shared_ptr<mailbox>(new mailbox()); }

  bool offer(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_ = std::move(value);
    }
    cond_.notify_all();
    return true;
  }

  // The record, or none once ctx ends.
  std::optional<T> wait(const base::Context& ctx) {
    std::weak_ptr<mailbox> weak = this->weak_from_this();
    auto done = ctx.AfterDone([weak] {
      if (auto self = weak.lock()) {
        { std::lock_guard lock(self->mu_); }
        self->cond_.notify_all();
      }
    });
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      cond_.wait(lock, [&] { return value_.has_value() || ctx.IsDone(); });
      if (value_) out = std::move(value_);
      value_.reset();
    }
    if (done) done->Stop();
    return out;
  }

  // The record, or none after timeout (measured on clock) or once ctx ends.
  std::optional<T> waitFor(base::Clock& clock, base::Duration timeout, const base::Context& ctx) {
    std::weak_ptr<mailbox> weak = this->weak_from_this();
    auto wake = [weak] {
      if (auto self = weak.lock()) {
        {
          std::lock_guard lock(self->mu_);
          self->expired_ = true;
        }
        self->cond_.notify_all();
      }
    };
    auto timer = clock.AfterFunc(timeout, wake);
    auto done = ctx.AfterDone(wake);
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      cond_.wait(lock, [&] { return value_.has_value() || expired_; });
      if (value_) out = std::move(value_);
      value_.reset();
      expired_ = false;
    }
    if (timer) timer->Stop();
    if (done) done->Stop();
    return out;
  }

 private:
  mailbox() = default;
  std::mutex mu_;
  std::condition_variable cond_;
  std::optional<T> value_;
  bool expired_ = false;
};

using responseMailbox = std::shared_ptr<mailbox<runtimeWSResponse>>;

class pendingRequests {
 public:
  void registerPendingRequest(int64_t id, responseMailbox box);
  void clearPendingRequest(int64_t id);
  // Removes the entry and hands the response over outside the lock; false
  // when no request with that id waits.
  bool completePendingRequest(runtimeWSResponse response);
  size_t size() const;

 private:
  mutable std::mutex pendingMu_;
  std::map<int64_t, responseMailbox> pending_;
};

}  // namespace vorlan::remote
