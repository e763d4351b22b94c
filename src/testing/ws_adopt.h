// Private to src/testing: how an HttpServer hands a WebSocket upgrade on one
// of its WebSocket routes to the WebSocket server's connection code. Includes
// Asio; keep it out of public headers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>

#include "testing/loop.h"
#include "testing/wire.h"

namespace vorlan::testing::detail {

struct WsCore;

// The scripts and records of one WebSocket route; its own loop is never
// started.
std::shared_ptr<WsCore> NewWsCore();
// Once the server serving core has stopped: its queued scripts go, later
// pushes are dropped.
void EndWebSocket(WsCore& core);

// Runs the connection on loop's io thread (call it there) as a WsServer
// connection of core, from its upgrade request on; loop tracks it.
void AdoptWebSocket(const std::shared_ptr<WsCore>& core, Loop& loop, tcp::socket socket, BeastRequest req,
                    int serial);
void AdoptWebSocket(const std::shared_ptr<WsCore>& core, Loop& loop, asio::ssl::stream<tcp::socket> stream,
                    BeastRequest req, int serial);

}  // namespace vorlan::testing::detail
