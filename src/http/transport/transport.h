// HTTP requests over libcurl: the transport every outgoing call goes through.
//
// A Transport turns one Request into one Response (RoundTrip). The response
// comes back as soon as its header block has arrived; its Body is read as the
// bytes arrive, from any thread, and closing a body that was not read to the
// end ends the transfer. A request runs under its Context: when that context
// is cancelled or its deadline passes, the transfer is aborted and RoundTrip
// or the pending Read fails with the context's own error (Is(err,
// base::kCanceled) or Is(err, base::kDeadlineExceeded) holds).
//
// CurlTransport runs every transfer of one transport on a single io thread of
// its own (one curl multi handle), which also keeps the connection cache, so
// connections to the same host are reused. A body buffers at most a few MiB
// before the transfer is paused until the reader catches up. Upload readers
// (Request::body_reader) run on that io thread and must not block for long.
//
// DefaultTransport() is the process-wide transport. It verifies TLS against
// the system store plus any roots given to SetExtraRootCAs (for tests whose
// servers have certificates of their own).
//
// Beside it: Go-style URL escaping and SameOrigin (url.h), the request
// options callers stack on a request (request_option.h), header helpers
// (headers.h) and the product token the user agents name
// (client_library.h).
//
// HTTPClient is a transport plus an optional overall timeout, which also
// covers reading the body. Its fields are set at construction (or, for the
// account-service client, wrapped once in place) and read afterwards.
//
// Transports, clients and bodies are safe to use from any thread; a Body is
// read by one thread at a time, while Close may come from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/transport/headers.h"

namespace vorlan::http::transport {

// Fills buf with up to n bytes of the upload; 0 means the end.
using BodyReader = std::function<base::Result<std::size_t>(char* buf, std::size_t n)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body: these bytes, or, when body_reader is set, what it yields
  // (content_length bytes; -1 sends it chunked).
  std::string body;
  BodyReader body_reader;
  long long content_length = -1;
  base::Context ctx;
};

// The bytes of a response body as they arrive.
class Body {
 public:
  virtual ~Body();
  // Up to n bytes; 0 at the clean end of the body. Blocks until some bytes
  // arrive, the body ends, or it is closed. A transfer that failed (reset,
  // truncated, cancelled) reports its error once the bytes before it are read.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Ends the transfer when it has not ended; later reads fail. Idempotent.
  virtual void Close() = 0;

  // Reads to the end (and keeps what was read before an error in *partial).
  base::Result<std::string> ReadAll(std::string* partial = nullptr);
};

// The error of a read on a closed body.
extern const base::Error kBodyClosed;  // "http: read on closed response body"
// The cause of every failure where the host refused the connection
// (Is(err, kConnectionRefused)); the failure's own text starts with
// "connection refused: ".
extern const base::Error kConnectionRefused;

struct Response {
  int status_code = 0;
  std::string status;  // "404 Not Found"
  Headers headers;
  std::unique_ptr<Body> body;  // never null for a response from RoundTrip
};

class Transport {
 public:
  virtual ~Transport();
  virtual base::Result<Response> RoundTrip(const Request& request) = 0;
};

struct CurlTransportOptions {
  // PEM certificates trusted besides the system store.
  std::string extra_root_cas_pem;
};

std::shared_ptr<Transport> NewCurlTransport(CurlTransportOptions options = {});

// The process-wide transport, made on first use and never destroyed.
std::shared_ptr<Transport> DefaultTransport();

// Opens libcurl (and the TLS libraries it loads) and runs its process-wide
// set-up on a thread of its own, while the caller goes on with its start;
// the first transport made waits for it instead of doing it. OpenSSL's
// random generator is seeded there too. For a program
// that makes a request soon after it starts; the thread joins when the
// returned object goes.
[[nodiscard]] std::jthread SetUpAhead();

// PEM roots every CurlTransport trusts from now on, besides its own; ""
// clears them. Connections made before keep what they verified with.
void SetExtraRootCAs(std::string pem);

struct HTTPClient {
  std::shared_ptr<Transport> transport;  // null: DefaultTransport()
  base::Duration timeout{0};             // 0: none

  // Sends through the transport; a failure reads as Go's client writes it:
  // `Get "http://host/path": <cause>`, keeping the cause. With a timeout the
  // body must also be read before it passes.
  base::Result<Response> Do(const Request& request) const;
};

// The status text of a code, as "Not Found"; "" for unknown codes.
std::string_view StatusText(int code);

}  // namespace vorlan::http::transport
