/*
 * Runs Responses API calls over a websocket that stays open between calls. A call takes or dials
 * the session, builds the payload, chains it to a warm-up reply where that applies, writes it and
 * reads frames until the reply ends. FrameSource turns the frames into events for processStream,
 * so both share one reader. callMu_ covers the session and a whole call, while connMu_ guards just
 * the connection pointer that Interrupt needs while a call is running. Errors in warm-up, writing
 * or reading close the session, and the next call dials anew.
 */
#include "agent/model/responses_ws.h"

#include <cctype>
#include <deque>

#include <fmt/format.h>

#include "agent/model/model_access.h"
#include "agent/model/model_call.h"
#include "base/gostr.h"
#include "base/record_codec.h"
#include "buildsettings/buildsettings.h"
#include "config/catalogue.h"
#include "http/transport/request_option.h"
#include "http/transport/url.h"
#include "openai/openai.h"

namespace vorlan::agent {

namespace {

using Members = base::RawJSONMembers;

std::string Quote(std::string_view s) { return base::GoJSONQuote(s); }
std::string wsRawList(const std::vector<std::string>& raw_items) { return base::RawJSONArray(raw_items); }
std::string Object(const Members& m) { return base::RawJSONObject(m); }

std::string wsLower(std::string s) {
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
  // values, which plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Go decodes numbers of a map[string]any as float64.
void NumbersToDouble(base::Json& v) {
  if (v.is_number_integer()) {
    // Unsigned values are read as uint64_t, since one above the int64_t range, such as 2^63, would
    // turn negative if read as signed.
    v = static_cast<double>(v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                                                   : static_cast<double>(v.get<int64_t>()));
  } else if (v.is_array() || v.is_object()) {
    for (auto& child : v) NumbersToDouble(child);
  }
}

// The Responses events of one reply, frame by frame, for processStream. The
// reply ends at its terminal event, at a frame that carries an error (kept
// for the caller), or at a failed read.
class FrameSource : public EventSource {
 public:
  // The context, connection and callback are held by reference, so the source must not outlive the
  // call that made it.
  FrameSource(const base::Context& ctx, websocket::Conn& conn, const StreamCallback& callback,
              StreamActivity* lastActivity)
      : ctx_(ctx), conn_(conn), callback_(callback), last_(lastActivity) {}

  // Hands out queued events first, then reads frames until one gives an event. False means the end
  // of the reply; Err tells of a failed read or a cancelled context, and FrameError of an error
  // sent in a frame.
  bool Next() override {
    if (!pending_.empty()) {
      current_ = std::move(pending_.front());
      pending_.pop_front();
      return true;
    }
    // The connection stays open after a reply, so another read here would wait for a frame that
    // belongs to no request. The check comes after the queue so that queued events still get out.
    if (finished_) return false;
    for (;;) {
      // Checked on each round, because frames that do not parse are skipped without leaving the
      // loop.
      if (auto err = ctx_.Err()) {
        err_ = *err;
        return false;
      }
      auto frame = conn_.Read(ctx_);
      if (!frame) {
        err_ = frame.error().err;
        return false;
      }
      // Touched before parsing, so a frame that is then skipped still counts as activity.
      if (last_ != nullptr) last_->Touch();
      auto ev = responses::ParseEvent(frame->data);
      if (!ev) continue;
      auto found = inferWebSocketErrorFromRaw(frame->data, ev->type);
      if (found.found) {
        // err_ stays unset on this path, so processStream sees an ordinary end. The caller has to
        // ask FrameError to learn of the failure.
        frame_error_ = nonEmptyWebSocketErrorMessage(found.message, frame->data);
        frame_raw_ = frame->data;
        return false;
      }
      const std::string& t = ev->type;
      // The terminal event itself is still handed out below; the flag takes effect on the next
      // call.
      if (t == "response.completed" || t == "response.incomplete") finished_ = true;
      if (callback_) EmitCustomToolEvents(*ev);
      if (t == "response.output_text.delta" || t == "response.message.delta") {
        // Text closes an open reasoning block here; a reasoning "done"
        // without text makes processStream close it with the text so far
        // and is a no-op when none is open.
        responses::Event close;
        close.type = "response.reasoning_text.done";
        // One frame becomes two events: the close goes out now and the text waits in the queue for
        // the next call. The name t refers into *ev, so it must not be read after this move.
        pending_.push_back(std::move(*ev));
        current_ = std::move(close);
        return true;
      }
      current_ = std::move(*ev);
      return true;
    }
  }
  const responses::Event& Current() const override { return current_; }
  std::optional<base::Error> Err() const override { return err_; }

  const std::optional<std::string>& FrameError() const { return frame_error_; }
  const std::string& FrameRaw() const { return frame_raw_; }

 private:
  // Calls callback_ without a check; Next tests it before coming here.
  void Emit(const char* type, std::string id, std::string call_id, std::string name) {
    StreamEvent ev;
    ev.Type = type;
    ev.ToolCallID = std::move(id);
    ev.ToolCallCallID = std::move(call_id);
    ev.ToolName = std::move(name);
    callback_(ev);
  }

  void EmitCustomToolEvents(const responses::Event& e) {
    const std::string& t = e.type;
    if ((t == "response.output_item.added" || t == "response.output_item.done") && e.item &&
        e.item->type == "custom_tool_call") {
      auto call = responses::AsCustomToolCall(*e.item);
      std::string id, call_id, name;
      if (call) {
        // The item id is preferred and the call id steps in when it is empty: id "" with call_id
        // "c1" gives "c1". Input deltas carry the item id, so they match a start event that used
        // it.
        id = call->id.empty() ? call->call_id : call->id;
        call_id = base::TrimSpace(call->call_id);
        name = base::TrimSpace(call->name);
      }
      if (t == "response.output_item.added") {
        if (!id.empty()) Emit(kStreamEventToolCallStart, id, call_id, name);
      } else {
        Emit(kStreamEventToolCallComplete, id, call_id, name);
      }
    } else if (t == "response.custom_tool_call_input.delta") {
      StreamEvent ev;
      ev.Type = kStreamEventToolCallDelta;
      ev.ToolCallID = e.item_id;
      ev.ArgumentsDelta = e.delta;
      callback_(ev);
    }
  }

  const base::Context& ctx_;
  websocket::Conn& conn_;
  const StreamCallback& callback_;
  StreamActivity* last_;
  std::deque<responses::Event> pending_;
  responses::Event current_;
  std::optional<base::Error> err_;
  std::optional<std::string> frame_error_;
  std::string frame_raw_;
  bool finished_ = false;
};

}  // namespace

// ---- payloads ----

base::Result<std::string> buildResponseCreateWebSocketPayloadWithGenerate(
    std::optional<bool> generate, const std::map<std::string, base::Json>& providerContext,
    const std::vector<base::Json>& contextManagement, const responses::CreateRequest& r) {
  // Values in m are finished JSON text. Strings must go through Quote, while booleans and nested
  // objects are added as they are.
  Members m;
  m.emplace_back("type", Quote("response.create"));
  // Without a value the key is left out, as in a normal call; the warm-up passes false.
  if (generate) m.emplace_back("generate", *generate ? "true" : "false");
  if (!r.model.empty()) m.emplace_back("model", Quote(r.model));
  // Plain text wins over the item list when both are present. The key is written even without
  // input, then with an empty list.
  m.emplace_back("input", r.input_text ? Quote(*r.input_text) : wsRawList(r.input));
  if (!r.tools.empty()) m.emplace_back("tools", wsRawList(r.tools));
  if (!r.instructions.empty()) m.emplace_back("instructions", Quote(r.instructions));
  if (!r.previous_response_id.empty()) m.emplace_back("previous_response_id", Quote(r.previous_response_id));
  // Written in every payload: an unset store goes out as false, not as a missing key.
  m.emplace_back("store", r.store.IsSet() && r.store.Value() ? "true" : "false");
  if (!r.include.empty()) {
    std::vector<std::string> quoted;
    for (const auto& s : r.include) quoted.push_back(Quote(s));
    m.emplace_back("include", wsRawList(quoted));
  }
  // Unset and false differ here: unset leaves the key out, false is sent.
  if (r.parallel_tool_calls.IsSet()) {
    m.emplace_back("parallel_tool_calls", r.parallel_tool_calls.Value() ? "true" : "false");
  }
  if (r.service_tier.IsSet() && !r.service_tier.Value().empty()) {
    m.emplace_back("service_tier", Quote(r.service_tier.Value()));
  }
  if (!r.reasoning.empty()) {
    Members o;
    if (!r.reasoning.effort.empty()) o.emplace_back("effort", Quote(r.reasoning.effort));
    if (!r.reasoning.summary.empty()) o.emplace_back("summary", Quote(r.reasoning.summary));
    m.emplace_back("reasoning", Object(o));
  }
  // A text config with neither format nor verbosity is treated as absent, so no empty object is
  // sent.
  if (r.text && (r.text->format || !r.text->verbosity.empty())) {
    auto text = responses::MarshalTextConfig(*r.text);
    if (!text) return base::Fail(base::Error("marshal text config", text.error()));
    m.emplace_back("text", *text);
  }
  if (r.user.IsSet() && !r.user.Value().empty()) m.emplace_back("user", Quote(r.user.Value()));
  if (!providerContext.empty()) {
    base::Json pc = base::Json::object();
    for (const auto& [k, v] : providerContext) pc[k] = v;
    auto text = base::MarshalGo(pc);
    if (!text) return base::Fail(base::Error("marshal provider context", text.error()));
    // The context sits one level down, under metadata.provider_context, not at the top of the
    // payload.
    m.emplace_back("metadata", Object({{"provider_context", *text}}));
  }
  if (!contextManagement.empty()) {
    std::vector<std::string> entries;
    for (const auto& entry : contextManagement) {
      auto text = base::MarshalGo(entry);
      if (!text) return base::Fail(base::Error("marshal context management", text.error()));
      entries.push_back(std::move(*text));
    }
    m.emplace_back("context_management", wsRawList(entries));
  }
  return Object(m);
}

base::Result<std::string> buildWarmupWebSocketPayload(const std::map<std::string, base::Json>& providerContext,
                                                      const responses::CreateRequest& request) {
  // Works on a copy, so the caller's request keeps its input. Without input and previous id, what
  // remains is the setup that the real request will build on, such as instructions and tools.
  responses::CreateRequest warm = request;
  warm.input.clear();
  warm.input_text.reset();
  warm.previous_response_id.clear();
  return buildResponseCreateWebSocketPayloadWithGenerate(false, providerContext, {}, warm);
}

// The result is the JSON text of the chosen fields, not a digest, and is compared as a string.
// Changing the instructions, model, tools or parallel_tool_calls leads to a new warm-up; a change
// of input does not.
base::Result<std::string> warmupConfigHash(const responses::CreateRequest& r) {
  Members m;
  if (!r.instructions.empty()) m.emplace_back("instructions", Quote(r.instructions));
  m.emplace_back("model", Quote(r.model));
  if (r.parallel_tool_calls.IsSet()) {
    m.emplace_back("parallel_tool_calls", r.parallel_tool_calls.Value() ? "true" : "false");
  }
  // Tools are written as null when there are none, so the key is present in both cases.
  m.emplace_back("tools", r.tools.empty() ? std::string("null") : wsRawList(r.tools));
  return Object(m);
}

// Decodes and encodes the whole payload again, so its text may differ from the input beyond the
// new key. An id already present is replaced.
base::Result<std::string> injectPreviousResponseID(std::string_view payload, std::string_view id) {
  auto decoded = base::ParseJSON(payload);
  if (!decoded) return base::Fail(decoded.error());
  if (!decoded->is_object()) return base::Fail(base::UnmarshalError("payload", "a map"));
  NumbersToDouble(*decoded);
  (*decoded)["previous_response_id"] = std::string(id);
  return base::MarshalGo(*decoded);
}

// ---- reading ----

std::string nonEmptyWebSocketErrorMessage(std::string_view message, std::string_view raw) {
  // Falls back step by step: a blank message gives the trimmed raw frame, and a blank frame gives
  // the fixed text, so the result is never empty.
  std::string m = base::TrimSpace(message);
  if (!m.empty()) return m;
  std::string r = base::TrimSpace(raw);
  if (!r.empty()) return r;
  return "unknown websocket error (empty error payload)";
}

StreamResult processWebSocketStream(const base::Context& ctx, websocket::Conn& conn, const StreamCallback& callback,
                                    StreamActivity* lastActivity) {
  FrameSource frames(ctx, conn, callback, lastActivity);
  StreamResult result = processStream(frames, callback, nullptr);
  // Looked at before result is used, because an error frame ends the source without an error and
  // result would not tell the real cause.
  if (const auto& message = frames.FrameError()) {
    if (callback) {
      StreamEvent ev;
      ev.Type = kStreamEventError;
      // The callback gets the bare message, while the returned error adds a prefix and the raw
      // frame.
      ev.Error = base::Error(*message);
      callback(ev);
    }
    return {std::nullopt, streamError("responses websocket error: " + *message, frames.FrameRaw()).AsError()};
  }
  return result;
}

bool isOpenAIInferenceBaseURL(std::string_view url) {
  std::string u = wsLower(base::TrimSpace(url));
  if (u.empty()) return false;
  return u.find(kOpenAIPublicAPIHost) != std::string::npos || u.find(kOpenAIAzureHostSuffix) != std::string::npos;
}

base::Result<http::transport::URL> parseInferenceBaseURL(std::string_view baseURL) {
  const std::string base = base::TrimSpace(baseURL);
  if (base.empty()) return base::Fail("inference base URL is not configured");
  auto parsed = http::transport::ParseURL(base);
  if (!parsed) {
    return base::Fail(base::Error::Wrapped(
        fmt::format("invalid inference base URL {}: {}", base::GoQuote(base), parsed.error().Message()),
        parsed.error()));
  }
  // The query and fragment are dropped, as is the encoded form of the path, so that it cannot
  // disagree with a path set later by the caller.
  parsed->raw_path.clear();
  parsed->raw_query.clear();
  parsed->force_query = false;
  parsed->fragment.clear();
  return parsed;
}

base::Result<std::string> responsesWebSocketURL(std::string_view baseURL) {
  auto parsed = parseInferenceBaseURL(baseURL);
  if (!parsed) return std::unexpected(parsed.error());
  http::transport::URL u = *parsed;
  std::string scheme = wsLower(base::TrimSpace(u.scheme));
  // Maps http to ws and https to wss, and lets ws and wss through; other schemes, an empty one
  // included, are an error.
  if (scheme == "http") {
    scheme = "ws";
  } else if (scheme == "https") {
    scheme = "wss";
  } else if (scheme != "ws" && scheme != "wss") {
    return base::Fail("unsupported inference base URL scheme {}", base::GoQuote(u.scheme));
  }
  u.scheme = scheme;
  u.path = isOpenAIInferenceBaseURL(baseURL) ? "/v1/responses" : "/responses";
  return u.String();
}

// ---- the route ----

base::Result<responses::Response> ResponsesWSRoute::Call(const base::Context& ctx, bool subscription,
                                                         const Dialer& dial,
                                                         const std::map<std::string, base::Json>& providerContext,
                                                         const StreamCallback& onEvent,
                                                         const std::vector<base::Json>& contextManagement,
                                                         const responses::CreateRequest& request,
                                                         StreamActivity* lastActivity) {
  // Held until the reply has been read, so calls on one route run one after another. Frames carry
  // no mark here that would sort two mixed replies.
  std::lock_guard lock(callMu_);
  auto conn = ensureSessionLocked(ctx, subscription, dial);
  if (!conn) return base::Fail(conn.error());
  auto payload = buildResponseCreateWebSocketPayloadWithGenerate(std::nullopt, providerContext, contextManagement,
                                                                  request);
  // Nothing has been written yet at this point, so the session stays open for the next call.
  if (!payload) return base::Fail(payload.error());
  auto chained = ensureWarmupChainingLocked(ctx, subscription, **conn, std::move(*payload), providerContext, request);
  if (!chained) {
    // After a failed warm-up the connection may still hold frames of that reply, which the next
    // call would take for its own. Closing also forgets the warm-up id.
    closeSessionLocked();
    return base::Fail(chained.error());
  }
  if (auto w = (*conn)->WriteText(ctx, *chained); !w) {
    closeSessionLocked();
    return base::Fail(base::Error::Wrapped("responses websocket write failed: " + w.error().err.Message(), w.error().err));
  }
  StreamResult read = processWebSocketStream(ctx, **conn, onEvent, lastActivity);
  if (read.error) {
    // Same reason as above: a reply broken off midway leaves the connection in an unknown state.
    closeSessionLocked();
    return base::Fail(*read.error);
  }
  if (!read.response) return base::Fail(kNoFinalResponse);
  return std::move(*read.response);
}

base::Result<std::shared_ptr<websocket::Conn>> ResponsesWSRoute::ensureSessionLocked(const base::Context& ctx,
                                                                                     bool subscription,
                                                                                     const Dialer& dial) {
  const std::string kind(subscription ? kResponsesWSKindCodex : kResponsesWSKindDefault);
  // A session is reused just for its own kind, so moving between the subscription and another
  // route dials again. On reuse dial is not called, and the headers stay those of the moment the
  // connection was made.
  if (session_ && session_->conn && session_->kind == kind) return session_->conn;
  closeSessionLocked();
  if (!dial) return base::Fail("responses websocket route has no address");
  auto target = dial(ctx);
  if (!target) return base::Fail(target.error());
  websocket::DialOptions options;
  options.headers = target->second.All();
  auto conn = websocket::Conn::Dial(ctx, target->first, options);
  if (!conn) {
    return base::Fail(
        base::Error::Wrapped("responses websocket dial failed: " + conn.error().err.Message(), conn.error().err));
  }
  // A new session starts without a warm-up id, so warm-up state never passes from one connection
  // to the next.
  auto session = std::make_shared<ResponsesWSSession>();
  session->kind = kind;
  session->conn = *conn;
  session_ = std::move(session);
  {
    // A second handle to the connection, kept under its own lock so that Interrupt can reach it
    // while a call holds callMu_.
    std::lock_guard conn_lock(connMu_);
    conn_ = *conn;
  }
  return *conn;
}

base::Result<std::string> ResponsesWSRoute::ensureWarmupChainingLocked(
    const base::Context& ctx, bool subscription, websocket::Conn& conn, std::string payload,
    const std::map<std::string, base::Json>& providerContext, const responses::CreateRequest& request) {
  if (!session_ || subscription) return payload;
  // A request that already continues an earlier response keeps its own chain; the warm-up id would
  // overwrite it.
  if (!base::TrimSpace(request.previous_response_id).empty()) return payload;
  auto hash = warmupConfigHash(request);
  if (!hash) return base::Fail(hash.error());
  ResponsesWSSession& session = *session_;
  // Both parts are needed: equal settings and a usable id. With the same tools, model and
  // instructions, a second call on the connection skips the warm-up and chains to the stored id.
  if (*hash == session.warmupConfigHash && !base::TrimSpace(session.warmupResponseID).empty()) {
    return injectPreviousResponseID(payload, session.warmupResponseID);
  }
  auto warm = buildWarmupWebSocketPayload(providerContext, request);
  if (!warm) return base::Fail(warm.error());
  if (auto w = conn.WriteText(ctx, *warm); !w) {
    return base::Fail(
        base::Error::Wrapped("responses websocket warmup write failed: " + w.error().err.Message(), w.error().err));
  }
  // Read to its end before the real request is written, since both replies come over the same
  // connection. The null callback keeps warm-up events from the caller.
  StreamResult reply = processWebSocketStream(ctx, conn, nullptr);
  if (reply.error) return base::Fail(*reply.error);
  std::string id = reply.response ? base::TrimSpace(reply.response->id) : std::string();
  if (id.empty()) return base::Fail("responses websocket warmup completed without response ID");
  // Stored once a usable id is there, so a failed warm-up cannot leave a hash that matches later.
  session.warmupConfigHash = *hash;
  session.warmupResponseID = id;
  return injectPreviousResponseID(payload, id);
}

void ResponsesWSRoute::Close() {
  // Must come before the lock: a running call holds callMu_ while it reads, and without the
  // interrupt Close would wait for that reply to end.
  Interrupt();
  std::lock_guard lock(callMu_);
  closeSessionLocked();
}

// The caller must hold callMu_. The shared handle is cleared first, so an Interrupt that starts
// afterwards finds no connection. Calling it without a session is harmless.
void ResponsesWSRoute::closeSessionLocked() {
  {
    std::lock_guard conn_lock(connMu_);
    conn_.reset();
  }
  if (!session_) return;
  if (session_->conn) session_->conn->Close();
  session_.reset();
}

// Takes connMu_ but not callMu_, so it can be called while a call is running. The copied
// shared_ptr keeps the connection object alive even if the session is closed meanwhile.
void ResponsesWSRoute::Interrupt() {
  std::shared_ptr<websocket::Conn> conn;
  {
    std::lock_guard lock(connMu_);
    conn = conn_;
  }
  if (conn) conn->Interrupt();
}

bool ResponsesWSRoute::SessionOpen() {
  // Waits for a running call to finish, so the answer describes the state between calls.
  std::lock_guard lock(callMu_);
  return session_ != nullptr;
}

// ---- model access's side ----

bool ModelAccess::UsesWebSocket(const std::shared_ptr<ResponsesClient>& client) const {
  if (!client || !session_.Configuration() || !settings_.responsesWebSocket) return false;
  // The ChatGPT client uses the socket only while the session's selection is a ChatGPT id; other
  // clients depend on whether server-side conversations are allowed for the selection.
  if (client == clients_.chatgpt) return config::IsChatGPTSelectionID(session_.SelectionID());
  return ServerConversationAllowed(session_.SelectionID());
}

base::Result<responses::Response> ModelAccess::CallOverWebSocket(const base::Context& ctx,
                                                                 const std::shared_ptr<ResponsesClient>& client,
                                                                 const StreamCallback& onEvent,
                                                                 const std::vector<base::Json>& contextManagement,
                                                                 const responses::CreateRequest& request,
                                                                 StreamActivity* lastActivity) {
  // The lambda captures client by reference, which holds because Call uses dial before it returns
  // and does not store it.
  auto dial = [this, &client](const base::Context& c) { return WebSocketDialTarget(c, client); };
  return ws_.Call(ctx, IsChatGPTClient(client), dial, session_.ProviderContext(), onEvent, contextManagement, request,
                  lastActivity);
}

base::Result<ResponsesWSRoute::DialTarget> ModelAccess::WebSocketDialTarget(
    const base::Context& ctx, const std::shared_ptr<ResponsesClient>& client) const {
  http::transport::Headers headers;
  if (IsChatGPTClient(client)) {
    // The route's own options: renewed and saved tokens, the account id
    // from the claims, and the route's fixed headers.
    auto opts = openai::RequestOptionsForOAuth(ctx);
    if (!opts) return base::Fail(opts.error());
    http::transport::RequestConfig route;
    http::transport::ApplyRequestOptions(route, *opts);
    for (const auto& [name, value] : route.headers.All()) {
      std::string v = base::TrimSpace(value);
      if (http::transport::EqualFold(name, "Authorization")) {
        // Strips a leading "Bearer " of seven characters if present and puts it back, so "Bearer
        // abc" and "abc" both end as "Bearer abc".
        std::string token = base::TrimSpace(std::string_view(v).substr(v.starts_with("Bearer ") ? 7 : 0));
        v = "Bearer " + token;
      }
      if (!v.empty()) headers.Set(name, std::move(v));
    }
    ApplyInferenceMetadataHeaders(&headers);
    auto base = http::transport::ParseURL(base::TrimSpace(buildsettings::CodexBaseURL()));
    if (!base) return base::Fail(base.error());
    http::transport::URL u;
    // Only the scheme and host of the configured address are used. Plain http or ws gives ws, and
    // any other scheme gives wss.
    u.scheme = base->scheme == "http" || base->scheme == "ws" ? "ws" : "wss";
    u.host = base->host;
    u.path = "/backend-api/codex/v1/responses";
    return std::pair{u.String(), std::move(headers)};
  }
  auto url = responsesWebSocketURL(session_.BaseURL());
  if (!url) return base::Fail(url.error());
  std::string key = base::TrimSpace(InferenceAPIKey());
  // Checked before dialling, so a missing key is reported as such and not as a refused connection.
  if (key.empty()) return base::Fail("inference API key is required for websocket responses mode");
  headers.Set("Authorization", "Bearer " + key);
  ApplyInferenceMetadataHeaders(&headers);
  return std::pair{*url, std::move(headers)};
}

}  // namespace vorlan::agent
