// The HTTP client of the MCP streamable-HTTP and SSE transports: a stack of
// http::transport::Transport layers. From the outside in: the session-id
// keeper, the configured headers, the OAuth bearer slot, the handshake
// capture, and the base transport (30 s for the response headers, no overall
// limit).
//
// The capture records each exchange of one connect attempt; after a failed
// connect or listing it writes them to the MCP log as a readable report,
// after a good one it drops them.
//
// Threads: every layer is safe from any thread (requests of one session run
// at the same time). The keeper's id has a reader-writer lock; the capture
// and each recorded attempt have locks of their own.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/mcp.h"
#include "http/transport/transport.h"

namespace vorlan::mcp {

namespace ht = http::transport;

// The text that replaces credential header values in reports.
inline constexpr const char* kMaskText = "[masked]";
// How much of an error body a report keeps, and how much more closing an
// unread error body reads before it gives up.
inline constexpr size_t kMaxCapturedBody = 64 * 1024;

// "Content-Type" form: first letter and each letter after "-" upper case.
std::string canonicalHeaderName(std::string_view name);

class SessionIDKeeper final : public ht::Transport {
 public:
  explicit SessionIDKeeper(std::shared_ptr<ht::Transport> next) : next_(std::move(next)) {}
  base::Result<ht::Response> RoundTrip(const ht::Request& request) override;
  std::string id() const;

 private:
  std::shared_ptr<ht::Transport> next_;
  mutable std::shared_mutex mu_;
  std::string id_;  // guarded by mu_
};

// Adds the configured headers to requests for the origin of serverURL only;
// a request for any other origin passes without them.
class HeaderLayer final : public ht::Transport {
 public:
  HeaderLayer(std::shared_ptr<ht::Transport> next, std::vector<std::pair<std::string, std::string>> headers,
              std::string serverURL)
      : next_(std::move(next)), headers_(std::move(headers)), serverURL_(std::move(serverURL)) {}
  base::Result<ht::Response> RoundTrip(const ht::Request& request) override;

 private:
  std::shared_ptr<ht::Transport> next_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string serverURL_;
};

// The configured headers as sent: trimmed, canonical names, blank pairs left
// out.
std::vector<std::pair<std::string, std::string>> configuredHeaders(const config::MCPServerConfig& cfg);

// One recorded exchange.
struct HandshakeAttempt {
  std::string method;
  std::string requestURL;
  ht::Headers requestHeaders;
  std::string transportError;
  std::string responseStatus;
  int responseStatusCode = 0;
  ht::Headers responseHeaders;
  // Body fields, guarded by mu (filled while the body is read).
  std::string responseBody;
  bool responseBodyClosed = false;
  bool responseBodyTruncated = false;
  std::string responseBodyError;

  void appendResponseBody(std::string_view bytes);
  void setResponseBodyError(const std::string& err);
  void markResponseBodyClosed();
  HandshakeAttempt snapshot() const;

  HandshakeAttempt() = default;
  HandshakeAttempt(const HandshakeAttempt& o);
  HandshakeAttempt& operator=(const HandshakeAttempt&) = delete;

 private:
  mutable std::mutex mu;
};

class HandshakeCapture {
 public:
  HandshakeCapture();
  bool isEnabled() const;
  void recordAttempt(std::shared_ptr<HandshakeAttempt> attempt);
  void disable();
  int lastStatusCode() const;
  std::vector<std::shared_ptr<HandshakeAttempt>> takeAttempts();
  // Writes the report to the MCP log once; nothing when there are no
  // attempts or it was taken already.
  void flush(const std::string& server, const std::string& phase, const std::optional<base::Error>& err);
  void addMaskedName(const std::string& name);
  std::set<std::string> maskedNames() const;

 private:
  mutable std::mutex mu_;
  bool enabled_ = true;
  bool flushed_ = false;
  std::vector<std::shared_ptr<HandshakeAttempt>> attempts_;
  std::set<std::string> masked_;
};

class CaptureLayer final : public ht::Transport {
 public:
  CaptureLayer(std::shared_ptr<ht::Transport> next, std::shared_ptr<HandshakeCapture> capture)
      : next_(std::move(next)), capture_(std::move(capture)) {}
  base::Result<ht::Response> RoundTrip(const ht::Request& request) override;

 private:
  std::shared_ptr<ht::Transport> next_;
  std::shared_ptr<HandshakeCapture> capture_;
};

// The base layer: a limit on the wait for the response headers only.
class HeaderTimeoutLayer final : public ht::Transport {
 public:
  HeaderTimeoutLayer(std::shared_ptr<ht::Transport> next, base::Duration limit)
      : next_(std::move(next)), limit_(limit) {}
  base::Result<ht::Response> RoundTrip(const ht::Request& request) override;

 private:
  std::shared_ptr<ht::Transport> next_;
  base::Duration limit_;
};

std::string formatHTTPHeaders(const ht::Headers& headers, const std::set<std::string>& masked);
std::string formatHTTPHandshakeAttempt(const HandshakeAttempt& attempt, const std::set<std::string>& masked);
// The short text a server's status shows after a failed HTTP connect.
std::string formatHTTPConnectError(const std::string& url, const std::optional<base::Error>& err);

// Wraps the bearer layer of a server's stored tokens over next; the default
// (no OAuth yet) gives next back.
using BearerWrapper = std::function<std::shared_ptr<ht::Transport>(std::shared_ptr<ht::Transport> next)>;

struct MCPHTTPClient {
  std::shared_ptr<ht::Transport> transport;  // the top layer
  std::shared_ptr<SessionIDKeeper> keeper;
};

// The client for one connect; none for a disabled configuration. base is the
// transport under every layer (null: the process's default).
std::optional<MCPHTTPClient> BuildMCPHTTPClient(const std::string& server, std::shared_ptr<HandshakeCapture> capture,
                                                bool withKeeper, const config::MCPServerConfig& cfg,
                                                const BearerWrapper& bearer = {},
                                                std::shared_ptr<ht::Transport> base = nullptr,
                                                base::Duration headerLimit = std::chrono::seconds(30));

}  // namespace vorlan::mcp
