// The gateway transform session of the external coding-agent turn: the
// WebSocket to "<base>/responses/transform/claude-code/ws", the start
// message, the forwarded raw events, the reader over the engine's
// Responses stream reader, and the end handshake.
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/external/claudemax_turn.h"
#include "agent/model/responses_ws.h"
#include "base/gostr.h"
#include "websocket/url.h"

namespace vorlan::agent {

namespace {

// The end and cancel messages are sent with this one field; the start payload adds its own to it.
base::Json transformMessage(const char* type) { return base::Json{{"type", type}}; }

}  // namespace

// ---- connection and start ----

base::Result<std::pair<std::string, http::transport::Headers>> claudeMaxTurn::claudeMaxTransformConnectionInfo(
    const Agent& a) {
  // Configuration is checked before anything is dialed, the URL first: with both the URL and the
  // key missing, the error names the URL.
  const std::string base = base::TrimSpace(a.settings.baseURL);
  if (base.empty()) return base::Fail("inference base URL is not configured");
  auto url = websocket::WebsocketURL(base, kClaudeMaxTransformPath, {});
  if (!url) {
    // The quoted form makes stray blanks or control characters in the setting visible, and the
    // wrapped error keeps the cause for callers that inspect it.
    return base::Fail(base::Error::Wrapped(
        fmt::format("invalid inference base URL {}: {}", base::GoQuote(base), url.error().Message()), url.error()));
  }
  const std::string key = a.Models().InferenceAPIKey();
  if (key.empty()) return base::Fail("inference API key is required for Claude Max transform websocket mode");
  http::transport::Headers headers;
  headers.Set("Authorization", "Bearer " + key);
  a.Models().ApplyInferenceMetadataHeaders(&headers);
  return std::pair{std::move(*url), std::move(headers)};
}

base::Json claudeMaxTurn::buildClaudeMaxTransformStartPayload(const Agent& a, const std::string& model,
                                                              const std::string& systemPrompt,
                                                              const std::vector<ToolDefinition>& tools) {
  base::Json payload = transformMessage("transform.start");
  // Model and instructions are trimmed, and a blank one is left out of the payload instead of
  // being sent as an empty string.
  if (std::string m = base::TrimSpace(model); !m.empty()) payload["model"] = m;
  if (std::string i = base::TrimSpace(systemPrompt); !i.empty()) payload["instructions"] = i;
  base::Json list = base::Json::array();
  for (const ToolDefinition& def : tools) {
    auto text = def.MarshalJSON();
    // A definition that can't be serialized or parsed back is skipped, and the others are still
    // sent. One bad tool doesn't stop the turn.
    if (!text) continue;
    if (auto parsed = base::ParseJSON(*text)) list.push_back(std::move(*parsed));
  }
  // The choice and the parallel setting go along only when at least one tool survived the loop.
  if (!list.empty()) {
    payload["tools"] = std::move(list);
    payload["tool_choice"] = "auto";
    payload["parallel_tool_calls"] = a.Choice().ParallelToolCalls();
  }
  if (!a.providerContext.empty()) {
    base::Json context = base::Json::object();
    for (const auto& [k, v] : a.providerContext) context[k] = v;
    payload["metadata"] = {{"provider_context", std::move(context)}};
  }
  return payload;
}

base::Result<std::unique_ptr<claudeMaxTransformSession>> claudeMaxTurn::startClaudeMaxTransformSession(
    Agent& a, const base::Context& ctx, const std::string& model, const std::string& systemPrompt,
    StreamCallback handler, const std::vector<ToolDefinition>& tools) {
  // The order is fixed: connection data, dial, start message, reader. Each failure returns before
  // the next step, so a caller who gets a session has one whose start message was written and
  // whose reader is running.
  auto info = claudeMaxTransformConnectionInfo(a);
  if (!info) return base::Fail(info.error());
  websocket::DialOptions options;
  options.headers = info->second.All();
  auto conn = websocket::Conn::Dial(ctx, info->first, options);
  if (!conn) {
    return base::Fail(base::Error::Wrapped(
        "claude max transform websocket dial failed: " + conn.error().err.Message(), conn.error().err));
  }
  auto session = std::make_unique<claudeMaxTransformSession>(*conn);
  // No reader exists yet when this write fails, so closing the connection is enough and the
  // destructor finds no thread to join.
  if (auto wrote = session->writeJSON(ctx, buildClaudeMaxTransformStartPayload(a, model, systemPrompt, tools));
      !wrote) {
    session->close();
    return base::Fail(base::Error::Wrapped("claude max transform websocket start failed: " + wrote.error().Message(),
                                           wrote.error()));
  }
  session->consume(ctx, std::move(handler));
  return session;
}

// ---- the session ----

claudeMaxTransformSession::~claudeMaxTransformSession() {
  // Closing comes first because it ends a read the reader may be blocked in. Joining before that
  // could wait forever.
  close();
  if (reader.joinable()) reader.join();
}

void claudeMaxTransformSession::consume(const base::Context& ctx, StreamCallback handler) {
  // The thread uses this, so the session must stay at its address until the join; it lives behind
  // a unique_ptr, and moving that pointer doesn't move it. Whatever the handler refers to has to
  // outlive the reader as well.
  reader = std::thread([this, ctx, handler = std::move(handler)] {
    StreamResult read = processWebSocketStream(ctx, *conn, handler);
    {
      // The outcome is stored before done is set, so whoever sees done as true also finds result
      // and err complete.
      std::lock_guard lock(resultMu);
      result = std::move(read.response);
      err = std::move(read.error);
    }
    {
      std::lock_guard lock(doneMu);
      done = true;
    }
    doneCv.notify_all();
  });
}

std::optional<base::Json> extractClaudeMaxTransformEvent(const claudeagentsdk::Message& message) {
  const auto* stream = dynamic_cast<const claudeagentsdk::StreamEvent*>(&message);
  // Messages of other kinds and stream messages whose event is empty or no object give nullopt.
  if (stream == nullptr || !stream->Event.is_object() || stream->Event.empty()) return std::nullopt;
  return stream->Event;
}

base::Result<void> claudeMaxTransformSession::sendRawEvent(const base::Context& ctx,
                                                           const claudeagentsdk::Message& message) {
  std::optional<base::Json> event = extractClaudeMaxTransformEvent(message);
  // Nothing to forward counts as success, so such a message doesn't stop the query.
  if (!event) return base::Ok();
  return writeJSON(ctx, {{"type", "transform.event"}, {"event", std::move(*event)}});
}

std::pair<std::optional<responses::Response>, std::optional<base::Error>> claudeMaxTransformSession::waitForResponse(
    std::optional<base::Duration> limit) {
  bool timedOut = false;
  {
    std::unique_lock lock(doneMu);
    // Without a limit the wait lasts until the reader ends by itself, so a caller who expects no
    // response has to close the session first, as run does.
    if (limit) {
      timedOut = !doneCv.wait_for(lock, *limit, [this] { return done; });
    }
    if (timedOut) {
      // doneMu is released during the interrupt so that the reader can take it to set done. The
      // wait after it then covers the reader's actual end.
      lock.unlock();
      conn->Interrupt();  // the reader's read fails and it ends
      lock.lock();
    }
    doneCv.wait(lock, [this] { return done; });
  }
  // The check against the own id keeps the reader from joining itself, and joinable makes a second
  // call harmless after the first has joined.
  if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) reader.join();
  // A timeout stays a timeout, even if the reader still stored a response while it was being
  // interrupted.
  if (timedOut) return {std::nullopt, base::Error("claude max transform response timed out")};
  std::lock_guard lock(resultMu);
  return {result, err};
}

// This method reads from the connection itself, so it may run only after waitForResponse has
// joined the reader; otherwise two threads would compete for the same messages.
base::Result<void> claudeMaxTransformSession::end(const base::Context& ctx, base::Duration ackLimit) {
  if (auto wrote = writeJSON(ctx, transformMessage("transform.end")); !wrote) {
    return base::Fail(
        base::Error::Wrapped("claude max transform websocket end failed: " + wrote.error().Message(), wrote.error()));
  }
  // One deadline covers the whole loop. With a limit of 5 s, an unrelated message after 4 s leaves
  // 1 s for the acknowledgement, not another 5.
  const auto deadline = std::chrono::steady_clock::now() + ackLimit;
  for (;;) {
    auto got = conn->ReadUntil(ctx, deadline);
    if (!got) {
      return base::Fail(base::Error::Wrapped(
          "claude max transform websocket end ack failed: " + got.error().err.Message(), got.error().err));
    }
    // A successful read without a message means that the deadline passed, which is reported apart
    // from a broken connection.
    if (!*got) {
      return base::Fail(base::Error::Wrapped(
          "claude max transform websocket end ack timed out: " + base::kDeadlineExceeded.Message(),
          base::kDeadlineExceeded));
    }
    const std::string& raw = (*got)->data;
    auto parsed = base::ParseJSON(raw);
    // Anything that is no JSON object with a string type is passed over, as are other message
    // types below, and the wait goes on.
    if (!parsed || !parsed->is_object()) continue;
    auto type = parsed->find("type");
    if (type == parsed->end() || !type->is_string()) continue;
    // Errors are looked for before the acknowledgement, so a message recognized as an error ends
    // the handshake as a failure whatever its type says.
    const InferredError inferred = inferWebSocketErrorFromRaw(raw, type->get<std::string>());
    if (inferred.found) {
      return base::Fail("claude max transform websocket error: {}",
                        nonEmptyWebSocketErrorMessage(inferred.message, raw));
    }
    if (type->get<std::string>() == "transform.ended") return base::Ok();
  }
}

// A failed write is ignored here: run closes the session right after cancelling.
void claudeMaxTransformSession::cancel(const base::Context& ctx) {
  (void)writeJSON(ctx, transformMessage("transform.cancel"));
}

void claudeMaxTransformSession::close() { conn->Close(); }

base::Result<void> claudeMaxTransformSession::writeJSON(const base::Context& ctx, const base::Json& payload) {
  // The text is built before the lock is taken, and writeMu then lets one whole message at a time
  // onto the connection.
  std::string text = base::DumpJSON(payload);
  std::lock_guard lock(writeMu);
  auto wrote = conn->WriteText(ctx, text);
  if (!wrote) return base::Fail(wrote.error().err);
  return base::Ok();
}

}  // namespace vorlan::agent
