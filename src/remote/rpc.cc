/*
 * Turns requests into JSON text, turns received text back into typed records, and pairs replies
 * with the callers waiting for them. A frame decoded as a response goes to completePendingRequest,
 * which finds the mailbox registered under its id and fills it. A connection failure goes to
 * shouldReconnect, which weighs the close code first and the error text second. The coding
 * functions share no state; the pending table is the one shared object and is guarded by its own
 * mutex.
 */
#include "remote/rpc.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/record_codec.h"

namespace vorlan::remote {

// OrderedJson keeps insertion order, so the assignments below fix the member order on the wire.
// Reordering them changes the text that the tests compare exactly.
base::Result<std::string> EncodeRequest(int64_t id, std::string_view method, const base::OrderedJson& params) {
  base::OrderedJson req = base::OrderedJson::object();
  req["jsonrpc"] = "2.0";
  req["id"] = id;
  req["method"] = std::string(method);
  req["params"] = params.is_null() ? base::OrderedJson::object() : params;
  return base::MarshalGo(req);
}

namespace {

// Only null and whole numbers pass: 7 gives 7, while 7.0 and "7" fail with a kind error.
base::Result<int64_t> DecodeID(const base::Json& id) {
  if (id.is_null()) return 0;
  if (id.is_number_integer() || id.is_number_unsigned()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion below:
    // 9223372036854775808 would come out as INT64_MIN and could be taken for another id.
    if (id.is_number_unsigned() && id.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return std::unexpected(base::Error("json: response id out of range"));
    }
    return id.get<int64_t>();
  }
  return std::unexpected(base::UnmarshalError(base::GoJSONKind(id), "response id"));
}

}  // namespace

base::Result<runtimeFrame> DecodeRuntimeFrame(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  base::Json& obj = *parsed;
  if (!obj.is_object()) {
    return std::unexpected(base::UnmarshalError(base::GoJSONKind(obj), "runtime frame"));
  }
  if (auto it = obj.find("id"); it != obj.end()) {
    runtimeWSResponse resp;
    auto id = DecodeID(*it);
    if (!id) return std::unexpected(id.error());
    resp.id = *id;
    // A null result counts as absent, so {"id":1,"result":null} yields a response with neither
    // result nor error.
    if (auto r = obj.find("result"); r != obj.end() && !r->is_null()) {
      if (!r->is_object()) return std::unexpected(base::Error("json: response result is not an object"));
      resp.result = *r;
    }
    if (auto e = obj.find("error"); e != obj.end() && !e->is_null()) {
      if (!e->is_object()) return std::unexpected(base::Error("json: response error is not an object"));
      // The defaults stand for missing members: "error":{} still sets resp.error, with code 0 and
      // an empty message, so callers see a failed request.
      runtimeWSResponseError err;
      if (auto c = e->find("code"); c != e->end() && !c->is_null()) {
        if (!c->is_number_integer()) return std::unexpected(base::Error("json: response error code is not an integer"));
        err.code = c->get<int64_t>();
      }
      if (auto m = e->find("message"); m != e->end() && !m->is_null()) {
        if (!m->is_string()) return std::unexpected(base::Error("json: response error message is not a string"));
        err.message = m->get<std::string>();
      }
      resp.error = std::move(err);
    }
    return resp;
  }
  runtimeWSNotification note;
  // A missing or null method is not a decode failure; the notification goes out with an empty
  // name.
  if (auto m = obj.find("method"); m != obj.end() && !m->is_null()) {
    if (!m->is_string()) return std::unexpected(base::Error("json: notification method is not a string"));
    note.method = m->get<std::string>();
  }
  if (auto p = obj.find("params"); p != obj.end()) note.params = std::move(*p);
  return note;
}

base::OrderedJson InitializeParams() {
  base::OrderedJson params = base::OrderedJson::object();
  params["client"] = base::OrderedJson{{"name", "cli2"}};
  params["protocolVersion"] = "1.0.0";
  params["capabilities"] = base::OrderedJson::array({"control-plane", "event-plane", "terminal", "terminal-binary",
                                                     "todo", "plan", "questionnaire", "secrets", "compaction"});
  return params;
}

// A result that is absent or has another shape gives an empty list, so the caller treats every
// optional feature as not accepted.
std::vector<std::string> AcceptedCapabilities(const std::optional<base::Json>& result) {
  std::vector<std::string> out;
  if (!result || !result->is_object()) return out;
  auto it = result->find("acceptedCapabilities");
  if (it == result->end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

base::Error ResponseError(const runtimeWSResponseError& e) {
  return base::Error(fmt::format("runtime websocket request failed ({}): {}", e.code, e.message));
}

// With no error there is nothing to recover from, whatever the code. Code 4000 with "broken pipe"
// in the text gives true through the list below; 4000 alone gives false.
bool shouldReconnect(const std::optional<base::Error>& err, std::optional<int> closeCode) {
  if (!err) return false;
  if (closeCode) {
    switch (*closeCode) {
      case 1000:
        return false;
      case 1001:
      case 1005:
      case 1006:
      case 1012:
      case 1013:
        return true;
      default:
        break;
    }
  }
  // The needles are lower case, so the text is lowered first; a new needle must be lower case too
  // or it can never match.
  std::string text = err->Message();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  // The size must equal the number of entries. A larger one would leave empty views at the end,
  // and an empty needle is found in any text, making every failure look transient.
  static constexpr std::array<std::string_view, 8> kTransient = {
      "connection reset by peer",
      "forcibly closed by the remote host",
      "an established connection was aborted by the software in your host machine",
      "wsarecv",
      "broken pipe",
      "use of closed network connection",
      "server shutting down",
      "unexpected eof",
  };
  return std::any_of(kTransient.begin(), kTransient.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string::npos; });
}

// Registering an id that is already present replaces its mailbox, and the earlier waiter would
// then get no reply through this table.
void pendingRequests::registerPendingRequest(int64_t id, responseMailbox box) {
  std::lock_guard lock(pendingMu_);
  pending_[id] = std::move(box);
}

void pendingRequests::clearPendingRequest(int64_t id) {
  std::lock_guard lock(pendingMu_);
  pending_.erase(id);
}

// Lookup and removal happen under one lock, so of two replies with the same id only the first
// finds the entry. True means an entry was removed, even if its mailbox was null or already full.
bool pendingRequests::completePendingRequest(runtimeWSResponse response) {
  responseMailbox box;
  {
    std::lock_guard lock(pendingMu_);
    auto it = pending_.find(response.id);
    if (it == pending_.end()) return false;
    box = std::move(it->second);
    pending_.erase(it);
  }
  if (box) box->offer(std::move(response));
  return true;
}

size_t pendingRequests::size() const {
  std::lock_guard lock(pendingMu_);
  return pending_.size();
}

}  // namespace vorlan::remote
