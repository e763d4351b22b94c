/*
 * Records model calls for debugging, as files on disk and as a snapshot of the latest call in
 * memory. The installed wrapper sits in front of a client's transport: it writes the request,
 * sends it, writes the reply's headers and then replaces the reply body with a reader that copies
 * what the caller reads. A snapshot's byte count and first bytes therefore grow only as the body
 * is consumed. Request ID and snapshot live in a shared recorder, where each captured call
 * replaces those of the one before. Failures to write files are dropped, and the snapshot works
 * without files.
 */
#include "agent/model/debug_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include "agent/events/secret_redaction.h"
#include "agentfs/agentfs.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "base/utf8.h"
#include "http/transport/url.h"
#include "telemetry/tracing/tracing.h"

namespace vorlan::agent {

namespace t = http::transport;

namespace {

// Keeps valid characters and turns each undecodable byte into one '?', so the text can go into
// JSON. "a\xFFb" becomes "a?b".
std::string QuestionMarksForInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    char32_t r = base::DecodeRuneUTF8(s, i, &size);
    // A U+FFFD that is really in the text decodes to the same rune as an error does. The size and
    // the three-byte comparison tell them apart, so a real one is kept.
    if (r == base::kRuneError && size == 1 && !(s.substr(i, 3) == "\xEF\xBF\xBD")) {
      out.push_back('?');
      i += 1;
      continue;
    }
    out.append(s.substr(i, size));
    i += size;
  }
  return out;
}

std::string captureTimeNow() { return base::FormatRFC3339Nano(std::chrono::system_clock::now(), false); }

// Compared without regard to case, since HTTP header names have none.
bool IsSecretRequestHeader(std::string_view name) {
  for (const char* secret : {"Authorization", "Proxy-Authorization", "Cookie", "X-Api-Key", "Api-Key"}) {
    if (t::EqualFold(name, secret)) return true;
  }
  return false;
}

// Maps each name to a list, because a header may occur more than once. Credentials of a request
// and cookies set by a reply are left out altogether, name included.
base::Json HeaderLists(const t::Headers& headers, bool request) {
  base::Json out = base::Json::object();
  for (const auto& [name, value] : headers.All()) {
    if (request ? IsSecretRequestHeader(name) : t::EqualFold(name, "Set-Cookie")) continue;
    out[name].push_back(value);
  }
  return out;
}

// Reads pass through and land in the snapshot and, when open, the body
// file. Close may come from another thread while a read is running, so the
// file is closed under fileMu_ only after the read side is done with it.
// With redaction the file gets whole lines, each redacted: an event's JSON
// never breaks a line, so a value is never cut between two writes.
class teeReadCloser : public t::Body {
 public:
  // Takes over the file descriptor and closes it. A negative one means no file, in which case only
  // the snapshot is fed; a null redact means the bytes are written as they come.
  teeReadCloser(std::unique_ptr<t::Body> body, int file, std::shared_ptr<responsesTransportSnapshot> snapshot,
                std::shared_ptr<const SecretValues> redact)
      : body_(std::move(body)), file_(file), snapshot_(std::move(snapshot)), redact_(std::move(redact)) {}
  // A body dropped without Close still gets its last partial line written. The second CloseFile
  // finds file_ at -1 and does nothing.
  ~teeReadCloser() override {
    Close();
    CloseFile();
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    // Runs without fileMu_, so a read that blocks does not keep Close on another thread waiting
    // for the lock. If the file was closed meanwhile, file_ is -1 and the bytes reach only the
    // snapshot. The result goes back to the caller unchanged.
    auto got = body_->Read(buf, n);
    if (got && *got > 0) {
      snapshot_->recordResponseBytes(std::string_view(buf, *got));
      std::lock_guard<std::mutex> lock(fileMu_);
      if (file_ >= 0 && !redact_) {
        writeAllLocked(std::string_view(buf, *got));
      } else if (file_ >= 0) {
        pending_.append(buf, *got);
        // Writes up to the last newline and keeps the rest. With "data: a\nda" pending, the
        // newline is at 7, so 8 bytes are redacted and written and "da" waits for the next read.
        if (size_t nl = pending_.rfind('\n'); nl != std::string::npos) {
          writeAllLocked(redact_->Redact(std::string_view(pending_).substr(0, nl + 1)));
          pending_.erase(0, nl + 1);
        }
      }
    }
    return got;
  }

  void Close() override {
    // Runs again from the destructor after a caller's own Close, so the wrapped body has to accept
    // a second call.
    body_->Close();
    CloseFile();
  }

 private:
  // The caller must hold fileMu_. The result is dropped on purpose: a full disk must not break the
  // reply being read.
  void writeAllLocked(std::string_view data) { (void)base::WriteAll(file_, data); }

  void CloseFile() {
    std::lock_guard<std::mutex> lock(fileMu_);
    // The end of a body that does not finish with a newline is still in pending_ and is written
    // here.
    if (file_ >= 0 && !pending_.empty()) writeAllLocked(redact_ ? redact_->Redact(pending_) : pending_);
    pending_.clear();
    if (file_ >= 0) ::close(file_);
    // Marks the file as closed, so a later call cannot close a descriptor number that has since
    // been given to something else.
    file_ = -1;
  }

  std::unique_ptr<t::Body> body_;
  std::mutex fileMu_;
  int file_;             // guarded by fileMu_
  std::string pending_;  // guarded by fileMu_: read, not yet written (a line's start)
  std::shared_ptr<responsesTransportSnapshot> snapshot_;
  std::shared_ptr<const SecretValues> redact_;
};

}  // namespace

// ---- snapshot ----

void responsesTransportSnapshot::recordResponseBytes(std::string_view chunk) {
  // Counts every byte but keeps only the first kSnapshotFirstBytes. With 10 bytes of room and a
  // chunk of 25, the count rises by 25, 10 bytes are kept and truncated_ is set.
  if (chunk.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  bytes_read_ += static_cast<int64_t>(chunk.size());
  // A buffer that is exactly full is not yet truncated; the flag is set only when a further byte
  // arrives.
  if (buf_.size() >= kSnapshotFirstBytes) {
    truncated_ = true;
  } else {
    size_t room = kSnapshotFirstBytes - buf_.size();
    buf_.append(chunk.substr(0, room));
    if (chunk.size() > room) truncated_ = true;
  }
  // Converted anew from the raw bytes each time and not chunk by chunk, so a character split
  // between two reads comes out right. "é" arriving as C3 and then A9 shows as "?" first and as
  // "é" after the second read.
  first_bytes_text_ = QuestionMarksForInvalidUTF8(buf_);
}

int64_t responsesTransportSnapshot::ResponseBytesRead() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_read_;
}
std::string responsesTransportSnapshot::ResponseFirstBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return first_bytes_text_;
}
bool responsesTransportSnapshot::ResponseFirstBytesTruncated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return truncated_;
}

base::Json responsesTransportSnapshot::cloneMap() const {
  // One lock over the whole copy keeps count, text and flag in step with each other. The other
  // fields are filled in before the snapshot is shared and are not changed here afterwards.
  std::lock_guard<std::mutex> lock(mu_);
  base::Json headers = base::Json::object();
  for (const auto& [k, v] : ResponseHeaders) headers[k] = v;
  return {{"request_method", RequestMethod},
          {"request_url", RequestURL},
          {"request_path", RequestPath},
          {"request_host", RequestHost},
          {"request_content_length", RequestContentLength},
          {"response_status", ResponseStatus},
          {"response_content_type", ResponseContentType},
          {"response_headers", headers},
          {"vorlan_request_id", VorlanRequestID},
          {"response_bytes_read", bytes_read_},
          {"response_first_bytes", first_bytes_text_},
          {"response_first_bytes_truncated", truncated_},
          {"captured_at", CapturedAt}};
}

// A fixed list of names to keep, so a header nobody thought of does not end up in a snapshot. Keys
// are spelled as in the list, and blank values are left out.
std::map<std::string, std::string> filteredResponseHeaders(const t::Headers& headers) {
  std::map<std::string, std::string> out;
  for (const char* name : {"vorlan-request-id", "content-type", "content-length", "transfer-encoding",
                           "cache-control", "connection", "date", "server", "x-request-id"}) {
    std::string v = base::TrimSpace(headers.Get(name));
    if (!v.empty()) out[name] = v;
  }
  return out;
}

// Null headers give an empty ID, the same value the recorder holds before a reply has come.
std::string vorlanRequestIDFromHeaders(const t::Headers* headers) {
  if (headers == nullptr) return "";
  return base::TrimSpace(headers->Get(kVorlanRequestIDHeader));
}

// Tests only the end of the path, so the prefix of a route does not matter:
// "/backend-api/codex/responses" and "/v1/responses/compact" match, "/v1/responses/" does not.
bool shouldCaptureResponsesDebug(std::string_view url_path) {
  std::string p = base::TrimSpace(url_path);
  return std::string_view(p).ends_with("/responses") || std::string_view(p).ends_with("/responses/compact");
}

// Either pointer may be null; the fields it would fill then keep their initial values.
std::shared_ptr<responsesTransportSnapshot> newResponsesTransportSnapshot(const t::Request* request,
                                                                         const t::Response* response,
                                                                         std::string_view request_id) {
  auto s = std::make_shared<responsesTransportSnapshot>();
  if (request != nullptr) {
    s->RequestMethod = base::TrimSpace(request->method);
    s->RequestURL = request->url;
    if (auto u = t::ParseURL(request->url)) {
      s->RequestPath = u->path;
      s->RequestHost = u->host;
    }
    // An explicit Host header takes precedence over the host from the URL, as it names the host
    // the request is meant for.
    std::string host = base::TrimSpace(request->headers.Get("Host"));
    if (!host.empty()) s->RequestHost = host;
    // A streamed body has only its declared length to go by; a body in memory is measured.
    s->RequestContentLength = request->body_reader ? request->content_length
                                                   : static_cast<int64_t>(request->body.size());
  }
  if (response != nullptr) {
    s->ResponseStatus = response->status_code;
    s->ResponseContentType = base::TrimSpace(response->headers.Get("Content-Type"));
    s->ResponseHeaders = filteredResponseHeaders(response->headers);
  }
  s->VorlanRequestID = std::string(request_id);
  s->CapturedAt = captureTimeNow();
  return s;
}

// Reads a streamed body into memory, because a reader can be consumed only once and the bytes are
// needed both for the file and for sending.
base::Result<void> readAndRestoreRequestBody(t::Request& request) {
  if (request.body_reader) {
    std::string body;
    char buf[64 * 1024];
    for (;;) {
      auto n = request.body_reader(buf, sizeof buf);
      if (!n) return base::Fail(base::Error("read request body", n.error()));
      if (*n == 0) break;
      body.append(buf, *n);
    }
    // Once the reader is cleared, the request carries its body in memory, and content_length below
    // is set to the size actually read.
    request.body_reader = nullptr;
    request.body = std::move(body);
  }
  request.content_length = static_cast<long long>(request.body.size());
  return base::Ok();
}

// ---- recorder ----

debugResponsesRecorder::debugResponsesRecorder(base::FileSystemPtr fs, std::string root, std::string dir)
    : fs_(std::move(fs)), root_(std::move(root)), dir_(std::move(dir)) {}

// An empty result stands for no capture directory; ensureDir answers false for it, and no files
// are written.
std::string debugCaptureDir(bool debug_mode, std::string_view plan_dir) {
  if (!debug_mode) return "";
  return agentfs::Join({plan_dir, "inference-debug"});
}

// False means that this call is captured in memory only. The directory is open to its owner alone,
// as the files hold whole prompts and replies.
bool debugResponsesRecorder::ensureDir() const {
  if (base::TrimSpace(dir_).empty() || !fs_) return false;
  return agentfs::MkdirAllAuto(*fs_, root_, dir_, 0700, agentfs::Outside::kAllow).has_value();
}

void debugResponsesRecorder::writeFile(const std::string& name, std::string_view data) const {
  if (!fs_) return;
  // A request body holds the whole window: it is copied only when there is
  // something to redact in it.
  const std::string path = agentfs::Join({dir_, name});
  if (!redact_ || redact_->Empty()) {
    (void)agentfs::WriteFileAuto(*fs_, root_, path, data, 0600, agentfs::Outside::kAllow);
    return;
  }
  (void)agentfs::WriteFileAuto(*fs_, root_, path, redact_->Redact(data), 0600, agentfs::Outside::kAllow);
}

// Goes through writeFile, so the finished JSON text is redacted in the same way as a body.
void debugResponsesRecorder::writeJSON(const std::string& name, const base::Json& value) const {
  writeFile(name, base::DumpJSON(value, 2));
}

void debugResponsesRecorder::setLatestVorlanRequestID(std::string id) {
  std::lock_guard<std::mutex> lock(latestRequestIDMu_);
  lastVorlanRequestID_ = std::move(id);
}
std::string debugResponsesRecorder::latestVorlanRequestID() const {
  std::lock_guard<std::mutex> lock(latestRequestIDMu_);
  return lastVorlanRequestID_;
}
// Only the pointer is swapped under the lock. A snapshot that is replaced stays alive for the body
// reader still filling it and for anyone who fetched it.
void debugResponsesRecorder::setLatestResponsesTransportSnapshot(std::shared_ptr<responsesTransportSnapshot> s) {
  std::unique_lock lock(snapshotMu_);
  lastSnapshot_ = std::move(s);
}
void debugResponsesRecorder::clearLatestResponsesTransportSnapshot() { setLatestResponsesTransportSnapshot(nullptr); }
std::shared_ptr<responsesTransportSnapshot> debugResponsesRecorder::latestResponsesTransportSnapshot() const {
  std::shared_lock lock(snapshotMu_);
  return lastSnapshot_;
}

// ---- wrapper ----

base::Result<t::Response> debugResponsesRoundTripper::RoundTrip(const t::Request& request) {
  // Without a base transport the request goes out by the default one and nothing is captured.
  if (!base_) return t::DefaultTransport()->RoundTrip(request);
  std::string path;
  if (auto u = t::ParseURL(request.url)) path = u->path;
  // Other paths pass straight through and leave the latest ID and snapshot as they were.
  if (!recorder_ || !shouldCaptureResponsesDebug(path)) return base_->RoundTrip(request);
  // Cleared before sending, so that after a failed call nobody takes the previous call's ID or
  // snapshot for this one.
  recorder_->setLatestVorlanRequestID("");
  recorder_->clearLatestResponsesTransportSnapshot();
  const bool writing = recorder_->ensureDir();
  // All files of one call share this stem: number 7 gives "responses-0007.request_meta.json" and
  // so on.
  const std::string stem = fmt::format("responses-{:04d}", recorder_->nextSeq());

  // The request is copied only to read a streamed body out for the capture
  // files; a body in memory is written from the request itself.
  std::optional<t::Request> copy;
  if (writing && request.body_reader) copy = request;
  const t::Request& sent = copy ? *copy : request;
  if (writing) {
    const auto read = copy ? readAndRestoreRequestBody(*copy) : base::Ok();
    const std::string_view body = sent.body;
    if (read) {
      auto u = t::ParseURL(sent.url);
      recorder_->writeJSON(stem + ".request_meta.json",
                           {{"method", sent.method},
                            {"url", sent.url},
                            {"path", u ? u->path : ""},
                            {"query", u ? u->raw_query : ""},
                            {"host", u ? u->host : ""},
                            {"headers", HeaderLists(sent.headers, true)},
                            {"captured_at", captureTimeNow()}});
      // An empty body gets no file.
      if (!body.empty()) recorder_->writeFile(stem + ".request_body.json", body);
    }
  }
  auto reply = base_->RoundTrip(sent);
  // The error text becomes a file of its own. ID and snapshot stay cleared, since there is no
  // reply to describe.
  if (!reply) {
    if (writing) recorder_->writeFile(stem + ".error.txt", reply.error().Message());
    return reply;
  }
  std::string id = vorlanRequestIDFromHeaders(&reply->headers);
  recorder_->setLatestVorlanRequestID(id);
  auto snapshot = newResponsesTransportSnapshot(&sent, &*reply, id);
  recorder_->setLatestResponsesTransportSnapshot(snapshot);
  if (writing) {
    // Written before the caller has read anything, so the snapshot in this file has no body bytes
    // yet. The later counts are found only in the recorder's snapshot.
    recorder_->writeJSON(stem + ".response_meta.json", {{"status", reply->status_code},
                                                        {"headers", HeaderLists(reply->headers, false)},
                                                        {"vorlan_request_id", id},
                                                        {"transport_snapshot", snapshot->cloneMap()},
                                                        {"captured_at", captureTimeNow()}});
  }
  if (reply->body) {
    int file = -1;
    if (writing) {
      std::string file_path = agentfs::Join({recorder_->dir(), stem + ".response_body.txt"});
      // O_TRUNC empties a file left under the same name, and O_CLOEXEC keeps the descriptor out of
      // programs started meanwhile. A failed open gives -1, which the reader below takes as no
      // file.
      file = ::open(file_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    // Wrapped even when no file is open, because the snapshot gets its bytes from this reader.
    reply->body = std::make_unique<teeReadCloser>(std::move(reply->body), file, snapshot, recorder_->redaction());
  }
  return reply;
}

// Returns a changed copy, so other holders of the given client are not captured. A null client is
// replaced by one with the traced default transport.
std::shared_ptr<t::HTTPClient> installDebugResponsesRoundTripper(std::shared_ptr<t::HTTPClient> client,
                                                                 std::shared_ptr<debugResponsesRecorder> recorder) {
  auto copy = std::make_shared<t::HTTPClient>();
  if (client) {
    *copy = *client;
  } else {
    copy->transport = telemetry::tracing::WrapTransport(t::DefaultTransport());
  }
  std::shared_ptr<t::Transport> base = copy->transport ? copy->transport : t::DefaultTransport();
  // Takes off an earlier wrapper first, so that installing twice does not record each call twice;
  // the new recorder replaces the old one.
  if (auto existing = std::dynamic_pointer_cast<debugResponsesRoundTripper>(base)) base = existing->base();
  copy->transport = std::make_shared<debugResponsesRoundTripper>(base, std::move(recorder));
  return copy;
}

namespace {
// Finds the wrapper only when it is the outermost transport; under another layer the result is
// null, as it is for a client without capture.
const debugResponsesRoundTripper* WrapperOf(const t::HTTPClient* client) {
  if (client == nullptr) return nullptr;
  return dynamic_cast<const debugResponsesRoundTripper*>(client->transport.get());
}
}  // namespace

std::string latestVorlanRequestIDFromHTTPClient(const t::HTTPClient* client) {
  auto w = WrapperOf(client);
  if (w == nullptr || !w->recorder()) return "";
  return w->recorder()->latestVorlanRequestID();
}

// No value when the client is not captured or no reply has arrived since the last captured call
// began. The JSON is a copy, so call again for newer counts while a body is still being read.
std::optional<base::Json> latestResponsesTransportSnapshotFromHTTPClient(const t::HTTPClient* client) {
  auto w = WrapperOf(client);
  if (w == nullptr || !w->recorder()) return std::nullopt;
  auto s = w->recorder()->latestResponsesTransportSnapshot();
  if (!s) return std::nullopt;
  return s->cloneMap();
}

}  // namespace vorlan::agent
