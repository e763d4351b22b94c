// One WebSocket client connection to the cloud runtime (plain ws or TLS wss),
// shared by one reading task and any number of writers.
//
// Threads: the connection runs its socket on an io thread of its own; every
// operation is posted there and the caller waits for its completion. One
// Read may be in flight together with one write (writes are serialised by
// writeMu_ inside). Close is safe from any task and ends a pending Read;
// the destructor closes and joins the io thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vorlan::remote {

// A failed operation. closeCode is set when the failure is the peer's close
// frame, so the reconnect decision reads the code on the error itself.
struct connError {
  base::Error err;
  std::optional<int> closeCode;
};

template <typename T>
using connResult = std::expected<T, connError>;

struct wsFrame {
  bool binary = false;
  std::string data;
};

class runtimeConn {
 public:
  virtual ~runtimeConn();

  // The handshake to a ws:// or wss:// URL with these headers (no proxy,
  // compression or subprotocol). The whole dial and upgrade must finish
  // within handshakeLimit on clock, else it fails with "i/o timeout".
  static connResult<std::shared_ptr<runtimeConn>> Dial(const std::string& url,
                                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                                       base::Clock& clock, base::Duration handshakeLimit);

  virtual connResult<void> WriteText(std::string_view data) = 0;
  virtual connResult<void> WriteBinary(std::string_view data) = 0;
  // The next whole message; only one reader at a time.
  virtual connResult<wsFrame> Read() = 0;
  virtual void Close() = 0;
};

// PEM roots trusted for wss besides the system's ("" clears them).
void SetRuntimeExtraRootCAs(std::string pem);

}  // namespace vorlan::remote
