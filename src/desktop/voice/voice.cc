// Voice transcription: the upload route, the realtime session and its relay.
#include "desktop/voice/voice.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <chrono>
#include <thread>
#include <optional>

#include "agent/model/responses_ws.h"
#include "base/channel.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/random.h"
#include "config/config.h"
#include "http/transport/multipart.h"
#include "http/transport/transport.h"
#include "http/transport/url.h"
#include "websocket/websocket.h"

namespace vorlan::desktop::voice {

namespace {

// Reaches the user in three ways: as the 401 body of the upload route, as the 401 JSON error of
// the relay, and as the error event when a realtime start fails.
constexpr const char* kVoiceLoginRequired = "voice input requires a Vorlan login";
constexpr const char* kRealtimeNotActive = "realtime transcription session is not active";
constexpr const char* kRealtimeFailed = "Realtime transcription failed.";

// Surrounding blanks are trimmed before parsing, but the failure message quotes the base as it was
// given, so stray blanks show up there.
base::Result<http::transport::URL> parseInferenceBase(std::string_view base) {
  auto u = http::transport::ParseURL(base::TrimSpace(base));
  if (!u) return base::Fail("invalid inference base URL {}: {}", base::GoQuote(base), u.error().Message());
  return *u;
}

// Tells an ordinary end from a failure worth reporting. Close codes 1000 (normal), 1001 (going
// away) and 1005 (no status given) are quiet, and so is the error a read gets when this side has
// closed the socket, which is recognised by its message text alone.
bool quietRealtimeEnd(const websocket::Failure& f) {
  if (f.closeCode && (*f.closeCode == 1000 || *f.closeCode == 1001 || *f.closeCode == 1005)) return true;
  return base::ToLowerASCII(f.err.Message()).find("use of closed network connection") != std::string::npos;
}

// Session messages are written through here. Holding writeMu for the whole write keeps audio,
// commit and setup messages from different threads from interleaving on one socket, and makes a
// close that takes the same lock wait for a write in progress.
base::Result<void> realtimeWrite(realtimeTranscriptionSession& s, const base::OrderedJson& msg) {
  std::lock_guard lock(s.writeMu);
  auto w = s.conn->WriteText(base::Context::Background(), msg.dump());
  if (!w) return std::unexpected(w.error().err);
  return base::Ok();
}

// Header names compare without regard to case, and the first match wins. The result points into
// req.headers, so it is valid only while req is alive and unchanged.
const std::string* voiceHeader(const shell::Request& req, std::string_view name) {
  const std::string want = base::ToLowerASCII(name);
  for (const auto& [k, v] : req.headers) {
    if (base::ToLowerASCII(k) == want) return &v;
  }
  return nullptr;
}

// A parameter of a header value such as `form-data; name="file"`: quoted
// (with backslash escapes) or a bare token; nullopt when absent.
std::optional<std::string> headerParam(std::string_view value, std::string_view param) {
  // For `form-data; name="file"` the first ';' is at 9, the name starts at 11 and '=' is at 15.
  // The quote at 16 selects the quoted branch, which collects "file". With no ';' the loop is
  // skipped and the result is nullopt.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    // The key is lowered but param is not, so callers must pass param in lower case.
    std::string key = base::ToLowerASCII(base::TrimSpace(value.substr(i, eq - i)));
    size_t j = eq + 1;
    std::string val;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        // A backslash is dropped and the character after it kept, so an escaped quote does not end
        // the value: "a\"b" yields a"b.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        val.push_back(value[j]);
      }
      // The search for the next parameter starts at the closing quote, so a ';' inside the quoted
      // value is not taken for a separator.
      i = value.find(';', j);
    } else {
      size_t end = value.find(';', j);
      val = base::TrimSpace(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j));
      // When this was the last parameter, end is npos, and that ends the outer loop.
      i = end;
    }
    if (key == param) return val;
  }
  return std::nullopt;
}

struct uploadedFile {
  std::string name;
  std::string data;
};

// The first part named "file" of a multipart form, or nullopt when the body
// is no such form or has no such part.
std::optional<uploadedFile> formFile(const shell::Request& req) {
  // The boundary is read from the original header value, not the lowered copy used for the type
  // check, because boundaries are case-sensitive.
  const std::string* type = voiceHeader(req, "Content-Type");
  if (!type || !base::ToLowerASCII(base::TrimSpace(*type)).starts_with("multipart/form-data")) return std::nullopt;
  auto boundary = headerParam(*type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  // In the body each delimiter is the boundary with two dashes before it, and the closing one has
  // two more after it.
  const std::string delim = "--" + *boundary;
  std::string_view body = req.body;
  size_t at = body.find(delim);
  while (at != std::string_view::npos) {
    size_t start = at + delim.size();
    if (body.substr(start, 2) == "--") return std::nullopt;  // the closing delimiter
    // Skips whatever is left of the delimiter line, so the part's headers start after its line
    // break.
    size_t headers_at = body.find("\r\n", start);
    if (headers_at == std::string_view::npos) return std::nullopt;
    headers_at += 2;
    size_t headers_end = body.find("\r\n\r\n", headers_at);
    if (headers_end == std::string_view::npos) return std::nullopt;
    // The line break before a delimiter belongs to the delimiter, not to the content. Searching
    // for both together keeps the clip's bytes exact and avoids matching a delimiter string in the
    // middle of a line.
    size_t next = body.find("\r\n" + delim, headers_end + 4);
    if (next == std::string_view::npos) return std::nullopt;
    std::string_view head = body.substr(headers_at, headers_end - headers_at);
    std::optional<std::string> field, filename;
    size_t line_at = 0;
    while (line_at <= head.size()) {
      size_t eol = head.find("\r\n", line_at);
      std::string_view line = head.substr(line_at, eol == std::string_view::npos ? std::string_view::npos : eol - line_at);
      // A part may carry several header lines in any order; only the disposition line sets the
      // field name and file name.
      if (base::ToLowerASCII(line).starts_with("content-disposition:")) {
        field = headerParam(line, "name");
        filename = headerParam(line, "filename");
      }
      if (eol == std::string_view::npos) break;
      line_at = eol + 2;
    }
    // A plain text field called "file" has no filename parameter and is passed over. An empty
    // filename still counts, and buildVoiceTranscriptionBody then supplies a default.
    if (field && *field == "file" && filename) {
      // The content runs from just after the four bytes of the blank line up to the line break
      // before the next delimiter. With headers_end 100 and next 150 that is 46 bytes from offset
      // 104.
      return uploadedFile{*filename, std::string(body.substr(headers_end + 4, next - headers_end - 4))};
    }
    // Steps over the line break so that at again points to the delimiter itself, as the top of the
    // loop expects.
    at = next + 2;
  }
  return std::nullopt;
}

// Replaces the whole response, clearing any headers set earlier, so it can be called at any step
// before streaming is set up.
void writeVoiceError(shell::Response& w, int status, std::string_view message) {
  w.status = status;
  w.headers.clear();
  w.headers["Content-Type"] = "text/plain; charset=utf-8";
  w.headers["X-Content-Type-Options"] = "nosniff";
  w.body = std::string(message) + "\n";
}

}  // namespace

base::Result<std::map<std::string, std::string>> resolveInferenceTranscriptionHeaders(const config::Config* cfg) {
  // Declared outside the branch so that the loaded configuration lives as long as cfg points to
  // it.
  std::shared_ptr<config::Config> loaded;
  if (!cfg) {
    loaded = config::NewConfig();
    (void)loaded->Load();
    cfg = loaded.get();
  }
  // A failed load, absent properties and a blank token all end the same way, as the login-required
  // error.
  std::string token = cfg->Properties ? base::TrimSpace(cfg->Properties->Auth.Token) : std::string();
  if (token.empty()) return base::Fail(kVoiceLoginRequired);
  return std::map<std::string, std::string>{{"Authorization", "Bearer " + token}};
}

base::Result<std::string> transcriptionURLFromBase(std::string_view base) {
  auto u = parseInferenceBase(base);
  if (!u) return std::unexpected(u.error());
  const std::string scheme = base::ToLowerASCII(base::TrimSpace(u->scheme));
  if (scheme != "http" && scheme != "https") {
    return base::Fail("unsupported inference base URL scheme {}", base::GoQuote(u->scheme));
  }
  u->path = agent::isOpenAIInferenceBaseURL(base) ? "/v1/audio/transcriptions" : "/audio/transcriptions";
  u->raw_path.clear();
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  return u->String();
}

base::Result<std::string> realtimeTranscriptionURLFromBase(std::string_view base) {
  auto u = parseInferenceBase(base);
  if (!u) return std::unexpected(u.error());
  const std::string scheme = base::ToLowerASCII(base::TrimSpace(u->scheme));
  if (scheme == "http") u->scheme = "ws";
  else if (scheme == "https") u->scheme = "wss";
  else if (scheme == "ws" || scheme == "wss") u->scheme = scheme;
  else return base::Fail("unsupported inference base URL scheme {}", base::GoQuote(u->scheme));
  u->path = agent::isOpenAIInferenceBaseURL(base) ? "/v1/realtime" : "/realtime";
  u->raw_path.clear();
  auto q = http::transport::ParseQuery(u->raw_query);
  // A query that can't be parsed is dropped as a whole rather than failing the call, leaving
  // intent as the sole parameter.
  http::transport::Values values = q ? *q : http::transport::Values();
  values.Set("intent", "transcription");
  u->raw_query = values.Encode();
  u->fragment.clear();
  return u->String();
}

base::Result<VoiceTranscriptionBody> buildVoiceTranscriptionBody(std::string_view file_name, std::string_view audio) {
  auto form = http::transport::MultipartForm::New();
  if (!form) return base::Fail(form.error());
  std::string name = base::TrimSpace(file_name);
  // The service receives the clip as a named file, so a blank name from the page is replaced.
  if (name.empty()) name = "prompt.webm";
  form->File("file", name, audio);
  form->Field("model", "gpt-4o-mini-transcribe");
  form->Field("response_format", "text");
  // Asks for the reply as server-sent events, which is what TranscribePromptAudio accepts and
  // passes on to the page.
  form->Field("stream", "true");
  // Braces evaluate their items from left to right, so the form is closed before its content type
  // is read.
  return VoiceTranscriptionBody{form->Close(), form->ContentType()};
}

Voice::Voice(VoiceHost host) : host_(std::move(host)) {}

Voice::~Voice() { StopRelay(); }

std::string Voice::userAgent() const { return fmt::format("Vorlan Desktop/{}", host_.version); }

// ---- the one-shot upload ----

void Voice::TranscribePromptAudio(const shell::Request& req, shell::Response& w) {
  // Each check fails with its own status before anything goes to the service: 405 for the method,
  // 400 for a missing file, 401 without a login, 500 for a bad base address or form.
  if (req.method != "POST") return writeVoiceError(w, 405, "method not allowed");
  auto file = formFile(req);
  if (!file) return writeVoiceError(w, 400, "audio file is required");
  auto cfg = host_.config();
  auto headers = resolveInferenceTranscriptionHeaders(cfg.get());
  if (!headers) return writeVoiceError(w, 401, headers.error().Message());
  auto url = transcriptionURLFromBase(host_.inferenceBaseURL(cfg.get()));
  if (!url) return writeVoiceError(w, 500, url.error().Message());
  auto built = buildVoiceTranscriptionBody(file->name, file->data);
  if (!built) return writeVoiceError(w, 500, built.error().Message());
  VoiceTranscriptionBody form = std::move(*built);
  // The encoded form now holds the audio, so the separate copy is released before the transfer,
  // which may be long.
  file.reset();
  http::transport::Request up;
  up.method = "POST";
  up.url = *url;
  up.body = std::move(form.body);
  up.headers.Set("Content-Type", form.contentType);
  up.headers.Set("Accept", "text/event-stream");
  for (const auto& [k, v] : *headers) up.headers.Set(k, v);
  // Cancelled when the page stops reading the stream (below).
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  up.ctx = ctx;
  http::transport::HTTPClient client;
  auto got = client.Do(up);
  if (!got) return writeVoiceError(w, 502, got.error().Message());
  auto reply = std::make_shared<http::transport::Response>(std::move(*got));
  // A refusal by the service is read in full here and answered as a plain error, because once the
  // stream below is set up the page has been promised a 200.
  if (reply->status_code < 200 || reply->status_code > 299) {
    std::string text;
    char buf[16384];
    constexpr size_t kLimit = 1u << 20;
    while (text.size() < kLimit) {
      // Each read is capped by what is left of the 1 MiB limit. With 1,040,000 bytes collected,
      // 1,048,576 - 1,040,000 = 8,576 more are asked for, not 16,384.
      auto n = reply->body->Read(buf, std::min(sizeof buf, kLimit - text.size()));
      if (!n || *n == 0) break;
      text.append(buf, *n);
    }
    reply->body->Close();
    text = base::TrimSpace(text);
    // An empty body falls back to the status line, such as "503 Service Unavailable".
    if (text.empty()) text = fmt::format("{} {}", reply->status_code, http::transport::StatusText(reply->status_code));
    // The page gets 502 whatever status the service gave; the service's own text travels in the
    // message.
    return writeVoiceError(w, 502, fmt::format("transcription request failed: {}", text));
  }
  w.status = 200;
  w.headers.clear();
  w.headers["Content-Type"] = "text/event-stream";
  w.headers["Cache-Control"] = "no-cache";
  w.headers["Connection"] = "keep-alive";
  w.body.clear();
  // Runs after this method has returned, so it holds reply and cancel by value; reply's shared
  // ownership keeps the body open until the copy ends.
  w.stream = [this, reply, cancel](shell::StreamWriter& out) {
    // A page that goes away ends the upstream transfer.
    auto watch = out.Done().AfterDone(cancel);
    char buf[32768];
    std::string failure;
    for (;;) {
      auto n = reply->body->Read(buf, sizeof buf);
      if (!n) {
        failure = n.error().Message();
        break;
      }
      // A read of zero bytes is the normal end of the transfer and leaves failure empty, so
      // nothing is logged.
      if (*n == 0) break;
      if (!out.Write(std::string_view(buf, *n))) {
        failure = "the page stopped reading";
        break;
      }
    }
    reply->body->Close();
    cancel();
    // The status has already been chosen as 200, so a break in mid-stream is reported in the log
    // and not to the page.
    if (!failure.empty()) host_.log("warn", fmt::format("voice transcription stream copy failed: {}", failure));
  };
}

// ---- the realtime session ----

base::Result<void> Voice::StartRealtime() {
  // The login and address are read afresh at each start, so a changed login applies to the next
  // session without a restart.
  auto cfg = host_.config();
  auto headers = resolveInferenceTranscriptionHeaders(cfg.get());
  if (!headers) return std::unexpected(headers.error());
  auto url = realtimeTranscriptionURLFromBase(host_.inferenceBaseURL(cfg.get()));
  if (!url) return std::unexpected(url.error());
  websocket::DialOptions opts;
  for (const auto& [k, v] : *headers) opts.headers.emplace_back(k, v);
  opts.headers.emplace_back("OpenAI-Beta", "realtime=v1");
  opts.headers.emplace_back("User-Agent", userAgent());
  opts.handshakeLimit = realtimeDialLimit;
  opts.proxyFromEnvironment = true;
  // Dialled before mu_ is taken and before session_ changes, so a failed dial leaves the session
  // already open in place and other calls aren't held up by the handshake.
  auto conn = websocket::Conn::Dial(base::Context::Background(), *url, opts);
  if (!conn) {
    const std::string msg = conn.error().err.Message();
    // A refused upgrade names the status the service answered.
    constexpr std::string_view kRefused = "expected handshake response status code 101 but got ";
    if (auto at = msg.find(kRefused); at != std::string::npos) {
      // A tail of "401 Unauthorized" gives code 401 and text "Unauthorized". A bare "401" has no
      // space, so min clamps the position to the end, the text is empty, and the standard text for
      // the code is used.
      std::string status = base::TrimSpace(msg.substr(at + kRefused.size()));
      int code = std::atoi(status.c_str());
      std::string text = base::TrimSpace(status.substr(std::min(status.find(' '), status.size())));
      if (text.empty()) text = std::string(http::transport::StatusText(code));
      return base::Fail("realtime transcription handshake failed ({}): {}", code, text);
    }
    return std::unexpected(conn.error().err);
  }
  auto session = std::make_shared<realtimeTranscriptionSession>();
  session->conn = *conn;
  std::shared_ptr<realtimeTranscriptionSession> old;
  {
    std::lock_guard lock(mu_);
    // From here on the append, commit and stop calls reach the new session.
    old = std::exchange(session_, session);
  }
  if (old) {
    // Closed outside mu_ but under the old session's writeMu, so a write under way finishes first.
    // The close also ends the old reader, which finds itself no longer current and raises no error
    // event.
    std::lock_guard lock(old->writeMu);
    old->conn->Close();
  }
  // With turn detection null the service does not split the speech itself; CommitRealtime marks
  // where a stretch of audio ends.
  base::OrderedJson setup = base::OrderedJson::parse(
      R"({"type": "transcription_session.update", "session": {"turn_detection": null,)"
      R"( "input_audio_format": "pcm16", "input_audio_noise_reduction": {"type": "near_field"},)"
      R"( "input_audio_transcription": {"model": "gpt-4o-transcribe", "language": "en"},)"
      R"( "include": ["item.input_audio_transcription.logprobs"]}})");
  if (auto w = realtimeWrite(*session, setup); !w) {
    {
      std::lock_guard lock(mu_);
      // Another start or a stop may have changed session_ while the setup was being written, so it
      // is cleared only if it is still this session.
      if (session_ == session) session_.reset();
    }
    session->conn->Close();
    return w;
  }
  // The task shares ownership of the session, so the connection outlives its removal from session_
  // until the reader has finished. It starts only after the setup was written, so a failed setup
  // raises no closed event.
  host_.go([this, session] { consumeRealtimeEvents(session); });
  return base::Ok();
}

// The session is copied out under mu_ and written to after the lock is released, so a slow socket
// does not block other calls. The audio string goes into the message as it is; nothing is encoded
// here.
base::Result<void> Voice::AppendRealtimeAudio(const std::string& audio) {
  std::shared_ptr<realtimeTranscriptionSession> s;
  {
    std::lock_guard lock(mu_);
    s = session_;
  }
  if (!s) return base::Fail(kRealtimeNotActive);
  base::OrderedJson msg = base::OrderedJson::object();
  msg["type"] = "input_audio_buffer.append";
  msg["audio"] = audio;
  return realtimeWrite(*s, msg);
}

base::Result<void> Voice::CommitRealtime() {
  std::shared_ptr<realtimeTranscriptionSession> s;
  {
    std::lock_guard lock(mu_);
    s = session_;
  }
  if (!s) return base::Fail(kRealtimeNotActive);
  return realtimeWrite(*s, base::OrderedJson{{"type", "input_audio_buffer.commit"}});
}

// Taking the session out first makes the reader see that it is not current, so a requested stop
// produces a closed event but no error. With no session open this does nothing.
void Voice::StopRealtime() {
  std::shared_ptr<realtimeTranscriptionSession> s;
  {
    std::lock_guard lock(mu_);
    s = std::exchange(session_, nullptr);
  }
  if (!s) return;
  std::lock_guard lock(s->writeMu);
  s->conn->Close();
}

// The reader of one session, run as a host task. It passes each decoded text message to the
// window, and leaves on a read failure or when the application stops; both ways end with the
// closed event.
void Voice::consumeRealtimeEvents(std::shared_ptr<realtimeTranscriptionSession> s) {
  std::optional<websocket::Failure> failure;
  for (;;) {
    auto r = s->conn->ReadUntil(base::Context::Background(),
                                std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
    if (!r) {
      failure = r.error();
      break;
    }
    // An empty result means 250 ms passed without a message. The short deadline exists so that a
    // silent connection still notices the application stopping.
    if (!*r) {
      // The application is going away: end as a stop does.
      if (host_.stopping()) {
        s->conn->Close();
        break;
      }
      continue;
    }
    const websocket::Frame& f = **r;
    if (f.binary) continue;
    host_.log("info", fmt::format("realtime transcription event: {}", f.data));
    auto decoded = base::ParseOrderedJSON(f.data);
    // One malformed message is logged and skipped; the session goes on.
    if (!decoded) {
      host_.log("warn", fmt::format("failed to decode realtime transcription payload: {}", decoded.error().Message()));
      continue;
    }
    // A service error is reported twice: as an error event with a readable message, then below as
    // an ordinary event with the full payload. It does not end the session.
    if (decoded->is_object() && decoded->contains("type") && (*decoded)["type"] == "error") {
      std::string message = kRealtimeFailed;
      if (auto e = decoded->find("error"); e != decoded->end() && e->is_object()) {
        if (auto m = e->find("message"); m != e->end() && m->is_string() &&
                                         !base::TrimSpace(m->get<std::string>()).empty()) {
          message = m->get<std::string>();
        }
      }
      host_.log("error", fmt::format("realtime transcription upstream error: {}", message));
      host_.emit(kVoiceTranscriptionError, base::OrderedJson{{"message", message}});
    }
    host_.emit(kVoiceTranscriptionEvent, *decoded);
  }
  bool current = false;
  {
    std::lock_guard lock(mu_);
    // Compared and cleared under one lock, so a newer session stored meanwhile is not removed by
    // the old reader.
    current = session_ == s;
    if (current) session_.reset();
  }
  // An error is raised only when this was still the open session and the end was not an ordinary
  // one; a stopped or replaced session ends without one.
  if (failure && current && !quietRealtimeEnd(*failure)) {
    host_.emit(kVoiceTranscriptionError, base::OrderedJson{{"message", failure->err.Message()}});
  }
  host_.emit(kVoiceTranscriptionClosed, base::OrderedJson::object());
}

// ---- the relay ----

namespace {

// Used both to build RelayURL and to match the upgrade request, so the two can't drift apart.
constexpr std::string_view kRelayPath = "/api/RealtimeTranscriptionWS";

// An empty expected token matches nothing, which covers the time when no relay is running. The
// sizes are compared first because the constant-time comparison reads want.size() bytes from both
// sides.
bool sameSecret(std::string_view got, std::string_view want) {
  return !want.empty() && got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

std::string jsonDocument(const base::OrderedJson& v) {
  auto text = base::MarshalGo(v);
  return text ? *text + "\n" : std::string("{}\n");
}

}  // namespace

// Carries one direction; serveRelay runs two of these with the sockets swapped. TrySend does not
// wait, so the copier can finish even if nobody reads its error.
void relayDesktopRealtimeWebSocket(websocket::Conn& src, websocket::Conn& dst, base::Channel<base::Error>& done) {
  for (;;) {
    auto msg = src.Read(base::Context::Background());
    if (!msg) {
      (void)done.TrySend(msg.error().err);
      return;
    }
    auto w = msg->binary ? dst.WriteBinary(base::Context::Background(), msg->data)
                         : dst.WriteText(base::Context::Background(), msg->data);
    if (!w) {
      (void)done.TrySend(w.error().err);
      return;
    }
  }
}

base::Result<void> Voice::StartRelay() {
  {
    std::lock_guard lock(mu_);
    if (relay_) return base::Ok();
  }
  // The token and listener are made without mu_, since listening may take time; hence the second
  // look at relay_ below.
  auto drawn = base::RandomHex(64);
  if (!drawn) return base::Fail("realtime transcription relay: {}", drawn.error().Message());
  std::string token = std::move(*drawn);
  websocket::Listener::Options opts;
  opts.serve = [this](const websocket::UpgradeRequest& req, websocket::Upgrader& up) { serveRelay(req, up); };
  // An upgrade may arrive before the token is stored below. It then meets an empty relayToken_ and
  // is refused.
  auto listener = websocket::Listener::Listen(std::move(opts));
  if (!listener) return std::unexpected(listener.error());
  std::shared_ptr<websocket::Listener> started = std::move(*listener);
  // Declared after started, so the lock is released before a losing listener is destroyed, and its
  // closing does not happen under mu_.
  std::lock_guard lock(mu_);
  if (relay_) return base::Ok();  // another start won; ours closes as it goes
  // Set together with the token under one lock, so RelayURL can't pair a port with another
  // listener's token.
  relay_ = std::move(started);
  relayToken_ = std::move(token);
  return base::Ok();
}

// Calling it again, or from the destructor after an explicit stop, does nothing more. The listener
// is closed outside mu_ because serveRelay takes that lock itself.
void Voice::StopRelay() {
  std::shared_ptr<websocket::Listener> relay;
  {
    std::lock_guard lock(mu_);
    relay = std::exchange(relay_, nullptr);
    relayToken_.clear();
  }
  if (relay) relay->Close();
}

std::string Voice::RelayURL() {
  std::lock_guard lock(mu_);
  if (!relay_) return {};
  return fmt::format("ws://127.0.0.1:{}{}?token={}", relay_->Port(), kRelayPath, relayToken_);
}

// Everything that can be refused with an HTTP status is checked before Accept. After it the socket
// belongs to the page, and a failure has to be sent as a message instead.
void Voice::serveRelay(const websocket::UpgradeRequest& req, websocket::Upgrader& up) {
  const std::string_view target = req.target;
  const size_t q = target.find('?');
  // Without a '?' q is npos and the whole target is the path. The query is kept out of path, so
  // the token is not written to the log line below.
  const std::string path(target.substr(0, q));
  if (path != kRelayPath) {
    return up.Refuse(404, "text/plain; charset=utf-8", "404 page not found\n");
  }
  std::string token;
  if (q != std::string_view::npos) {
    if (auto values = http::transport::ParseQuery(target.substr(q + 1))) token = values->Get("token");
  }
  std::string want;
  {
    std::lock_guard lock(mu_);
    want = relayToken_;
  }
  const std::string* origin = req.Header("Origin");
  std::string why;
  // The token is checked first, so a request failing both checks is logged as "token". The answer
  // is the same 403 either way and does not say which check failed.
  if (!sameSecret(token, want)) why = "token";
  else if (!origin || *origin != host_.appOrigin) why = "origin";
  if (!why.empty()) {
    host_.log("warn", fmt::format("[desktop-api] refused request path={} check={}", path, why));
    return up.Refuse(403, "application/json", jsonDocument(base::OrderedJson{{"error", "forbidden"}}));
  }
  auto cfg = host_.config();
  auto headers = resolveInferenceTranscriptionHeaders(cfg.get());
  if (!headers) {
    return up.Refuse(401, "application/json", jsonDocument(base::OrderedJson{{"error", headers.error().Message()}}));
  }
  auto url = realtimeTranscriptionURLFromBase(host_.inferenceBaseURL(cfg.get()));
  if (!url) return up.Refuse(500, "application/json", jsonDocument(base::OrderedJson{{"error", url.error().Message()}}));
  auto front = up.Accept();
  if (!front) return;
  // Unlike StartRealtime, no setup message is sent to the service; the relay only forwards what
  // the page writes.
  websocket::DialOptions opts;
  for (const auto& [k, v] : *headers) opts.headers.emplace_back(k, v);
  opts.headers.emplace_back("User-Agent", userAgent());
  opts.handshakeLimit = relayDialLimit;
  // The listener closing ends a dial still waiting.
  auto service = websocket::Conn::Dial(up.Done(), *url, opts);
  if (!service) {
    // Has the shape of a service error, with the type "error" and the text under error.message.
    base::OrderedJson msg = base::OrderedJson::object();
    msg["type"] = "error";
    msg["error"] = base::OrderedJson{
        {"message", fmt::format("failed to connect realtime transcription: {}", service.error().err.Message())}};
    (void)(*front)->WriteText(base::Context::Background(), msg.dump());
    (*front)->Close();
    return;
  }
  // Room for two, one error per copier, though only the first is received.
  base::Channel<base::Error> done(2);
  // Either direction ending finishes the relay: the first error wakes this thread, closing both
  // sockets makes the other copier's call fail, and the joins must come before return because both
  // threads use these locals by reference.
  std::thread up_task([&] { relayDesktopRealtimeWebSocket(**front, **service, done); });
  std::thread down_task([&] { relayDesktopRealtimeWebSocket(**service, **front, done); });
  (void)done.Receive(base::Context::Background());
  (*service)->Close();
  (*front)->Close();
  up_task.join();
  down_task.join();
}

// ---- window events of the front end ----

void Voice::RegisterHooks() {
  {
    // A first look, so repeated calls return early. The lock is dropped before the listeners are
    // registered, as that calls into the host.
    std::lock_guard lock(mu_);
    if (!hooks_.empty()) return;
  }
  host_.log("info", "registering realtime transcription event hooks");
  // Copied into the listeners below, which outlive this call.
  auto fail = [this](const char* what, const base::Error& err) {
    host_.log("error", fmt::format("realtime transcription {} failed: {}", what, err.Message()));
    host_.emit(kVoiceTranscriptionError, base::OrderedJson{{"message", err.Message()}});
  };
  std::vector<std::function<void()>> hooks;
  hooks.push_back(host_.onFrontendEvent("voice:realtime-start", [this, fail](const base::Json&) {
    host_.log("info", "received voice:realtime-start");
    // A failed start raises the error event and returns, so ready is emitted only for a session
    // whose setup was written.
    if (auto r = StartRealtime(); !r) return fail("start", r.error());
    host_.log("info", "realtime transcription session started");
    host_.emit(kVoiceTranscriptionReady, base::OrderedJson::object());
  }));
  hooks.push_back(host_.onFrontendEvent("voice:realtime-audio", [this, fail](const base::Json& data) {
    // Blank or non-string data is ignored without an error event.
    if (!data.is_string() || base::TrimSpace(data.get<std::string>()).empty()) return;
    if (auto r = AppendRealtimeAudio(data.get<std::string>()); !r) fail("audio append", r.error());
  }));
  hooks.push_back(host_.onFrontendEvent("voice:realtime-commit", [this, fail](const base::Json&) {
    host_.log("info", "received voice:realtime-commit");
    if (auto r = CommitRealtime(); !r) fail("commit", r.error());
  }));
  // Has no failure to report; the closed event comes from the session's reader once it sees the
  // close.
  hooks.push_back(host_.onFrontendEvent("voice:realtime-stop", [this](const base::Json&) {
    host_.log("info", "received voice:realtime-stop");
    StopRealtime();
  }));
  std::lock_guard lock(mu_);
  if (hooks_.empty()) {
    hooks_ = std::move(hooks);
    return;
  }
  // Another registration stored its own first.
  for (auto& h : hooks) h();
}

// The removals are taken out under mu_ and run after it is released. A second call finds the list
// empty, and RegisterHooks can register afresh afterwards.
void Voice::RemoveHooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    hooks.swap(hooks_);
  }
  for (auto& h : hooks) {
    if (h) h();
  }
}

}  // namespace vorlan::desktop::voice
