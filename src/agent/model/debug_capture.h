// The recording wrapper every agent's HTTP client sends its Responses
// traffic through.
//
// For each request whose path ends in "/responses" or "/responses/compact"
// the wrapper remembers the gateway's request id ("vorlan-request-id") and a
// snapshot of the exchange (method, URL, status, selected headers, the first
// 2048 body bytes as the caller reads them); error messages and telemetry
// name both. When the recorder has a capture folder (only in debug mode) it
// also writes numbered files there: responses-NNNN.request_meta.json,
// .request_body.json, .error.txt, .response_meta.json, .response_body.txt.
// The folder is the owner's only (0700, files 0600) and credential headers
// (Authorization, Proxy-Authorization, Cookie, X-Api-Key, Api-Key; Set-Cookie
// in replies) are never written. Failing to write never fails a request.
//
// Threads: one wrapper serves every request of its client at once. The
// sequence counter is atomic; latestRequestIDMu guards the latest request id
// and snapshotMu (reader-writer) the latest snapshot pointer; each snapshot
// has its own lock, since the caller's reads update it while telemetry
// copies it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/vfs.h"
#include "http/transport/transport.h"

namespace vorlan::agent {
class SecretValues;
}

namespace vorlan::agent {

inline constexpr size_t kSnapshotFirstBytes = 2048;
inline constexpr std::string_view kVorlanRequestIDHeader = "vorlan-request-id";

class responsesTransportSnapshot {
 public:
  std::string RequestMethod;
  std::string RequestURL;
  std::string RequestPath;
  std::string RequestHost;
  int64_t RequestContentLength = 0;
  int ResponseStatus = 0;
  std::string ResponseContentType;
  std::map<std::string, std::string> ResponseHeaders;
  std::string VorlanRequestID;
  std::string CapturedAt;

  void recordResponseBytes(std::string_view chunk);
  // The map form under the snapshot's lock.
  base::Json cloneMap() const;

  int64_t ResponseBytesRead() const;
  std::string ResponseFirstBytes() const;
  bool ResponseFirstBytesTruncated() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  int64_t bytes_read_ = 0;
  std::string first_bytes_text_;
  bool truncated_ = false;
  std::string buf_;
};

std::map<std::string, std::string> filteredResponseHeaders(const http::transport::Headers& headers);
std::string vorlanRequestIDFromHeaders(const http::transport::Headers* headers);
bool shouldCaptureResponsesDebug(std::string_view url_path);
std::shared_ptr<responsesTransportSnapshot> newResponsesTransportSnapshot(const http::transport::Request* request,
                                                                         const http::transport::Response* response,
                                                                         std::string_view request_id);
// Reads a streamed body into memory; afterwards the request carries it as
// plain bytes and its content length.
base::Result<void> readAndRestoreRequestBody(http::transport::Request& request);

class debugResponsesRecorder {
 public:
  // dir "" writes no files.
  debugResponsesRecorder(base::FileSystemPtr fs, std::string root, std::string dir);

  const std::string& dir() const { return dir_; }
  const base::FileSystemPtr& fs() const { return fs_; }
  uint64_t nextSeq() { return seq_.fetch_add(1) + 1; }
  void writeJSON(const std::string& name, const base::Json& value) const;
  void writeFile(const std::string& name, std::string_view data) const;
  bool ensureDir() const;

  // What every written file has redacted (the secrets a user gave).
  void setRedaction(std::shared_ptr<const SecretValues> values) { redact_ = std::move(values); }
  const std::shared_ptr<const SecretValues>& redaction() const { return redact_; }

  void setLatestVorlanRequestID(std::string id);
  std::string latestVorlanRequestID() const;
  void setLatestResponsesTransportSnapshot(std::shared_ptr<responsesTransportSnapshot> s);
  void clearLatestResponsesTransportSnapshot();
  std::shared_ptr<responsesTransportSnapshot> latestResponsesTransportSnapshot() const;

 private:
  base::FileSystemPtr fs_;
  std::string root_;
  std::string dir_;
  std::atomic<uint64_t> seq_{0};
  std::shared_ptr<const SecretValues> redact_;  // set before the first write
  mutable std::mutex latestRequestIDMu_;
  std::string lastVorlanRequestID_;  // guarded by latestRequestIDMu_
  mutable std::shared_mutex snapshotMu_;
  std::shared_ptr<responsesTransportSnapshot> lastSnapshot_;  // guarded by snapshotMu_
};

// The capture folder of an agent: "" unless debug mode is on.
std::string debugCaptureDir(bool debug_mode, std::string_view plan_dir);

class debugResponsesRoundTripper : public http::transport::Transport {
 public:
  debugResponsesRoundTripper(std::shared_ptr<http::transport::Transport> base,
                             std::shared_ptr<debugResponsesRecorder> recorder)
      : base_(std::move(base)), recorder_(std::move(recorder)) {}
  base::Result<http::transport::Response> RoundTrip(const http::transport::Request& request) override;

  const std::shared_ptr<http::transport::Transport>& base() const { return base_; }
  const std::shared_ptr<debugResponsesRecorder>& recorder() const { return recorder_; }

 private:
  std::shared_ptr<http::transport::Transport> base_;
  std::shared_ptr<debugResponsesRecorder> recorder_;
};

// A copy of client (or, without one, a client whose transport propagates
// trace context) whose transport is wrapped once; an existing wrapper is
// replaced, never nested.
std::shared_ptr<http::transport::HTTPClient> installDebugResponsesRoundTripper(
    std::shared_ptr<http::transport::HTTPClient> client, std::shared_ptr<debugResponsesRecorder> recorder);

std::string latestVorlanRequestIDFromHTTPClient(const http::transport::HTTPClient* client);
std::optional<base::Json> latestResponsesTransportSnapshotFromHTTPClient(const http::transport::HTTPClient* client);

}  // namespace vorlan::agent
