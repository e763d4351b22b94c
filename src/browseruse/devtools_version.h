// Finding a running browser's DevTools socket: GET <endpoint>/json/version
// and the "webSocketDebuggerUrl" it names. The DevTools tool set, the
// browser-use session, the browser sub-agent's runner and the benchmarks
// ask through here; each words its own failures.
//
// Threads: any thread; calls share nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vorlan::browseruse {

// The cause of SocketURL's failure when the document names no socket.
extern const base::Error kNoDevToolsSocket;  // "no webSocketDebuggerUrl"

struct DevToolsVersion {
  std::string url;  // the document's address
  int status = 0;   // its HTTP status
  std::string body;
  // Set when the body could not be read to its end.
  std::optional<base::Error> body_error;

  // The document's socket. Fails with the JSON reader's error for a body
  // that is no JSON, "json: cannot unmarshal <type> into Go value of type
  // map[string]interface {}" for one that is no object, and kNoDevToolsSocket
  // when the field is missing, empty or not text.
  base::Result<std::string> SocketURL() const;
};

// endpoint (an http:// address) without trailing slashes, and
// "/json/version" added to its path unless it already ends so.
std::string DevToolsVersionURL(std::string_view endpoint);

struct DevToolsAsk {
  std::vector<std::pair<std::string, std::string>> headers;
  base::Duration timeout{0};  // 0: ctx alone bounds it
};

// Fails only when no reply came (the transport's error); any status is a
// result.
base::Result<DevToolsVersion> GetDevToolsVersion(const base::Context& ctx, std::string_view endpoint,
                                                 const DevToolsAsk& ask = {});

}  // namespace vorlan::browseruse
