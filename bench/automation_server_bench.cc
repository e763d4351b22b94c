// The web-view automation server against Chromium's DevTools endpoint, in
// the same run: 10,000 sequential round trips over loopback WebSocket, ours
// App.getVersion, Chromium's Browser.getVersion on its browser socket
// (headless, --remote-debugging-port=0). Both clients are the same
// blocking Beast client. Counters: p50_us, p99_us (ours), chromium_p50_us,
// chromium_p99_us, and p50_vs_chromium (ours over the peer's; below 1 is
// faster).
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/webcontentsview/automation_server.h"
#include "headless_chromium.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace wcv = vorlan::desktop::webcontentsview;
using tcp = asio::ip::tcp;

// Times small JSON-RPC style requests over WebSocket, one at a time, against two servers that
// share one client. The benchmark takes a running browser, asks it for its socket path, starts its
// own server in this process and passes both addresses to the same trip loop. That loop sends a
// request, waits for the whole reply and only then sends the next, so each sample is pure latency,
// never throughput. The sorted samples give the percentiles, and a run with any failed trip
// reports no figures.
constexpr int kTrips = 10000;

// ok turns true only after the last trip, so an early return leaves zeros that the caller must not
// read as times.
struct Figures {
  double p50_us = 0, p99_us = 0;
  bool ok = false;
};

// Sequential round trips of request (with "%d" as the id) on ws://host:port/target.
Figures Trips(const std::string& port, const std::string& target, const std::string& method, bool skip_greeting) {
  Figures f;
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  beast::error_code ec;
  tcp::resolver resolver(io);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port), ec);
  if (ec) return f;
  // Turns off Nagle's algorithm, which could hold back a small write and add its delay to the
  // samples.
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1:" + port, target, ec);
  if (ec) return f;
  beast::flat_buffer buf;
  // The greeting must be read first, or it would be taken for the reply to request 1 and every
  // later reply would be matched one request late.
  if (skip_greeting) {
    ws.read(buf, ec);
    if (ec) return f;
    buf.consume(buf.size());
  }
  std::vector<double> us;
  us.reserve(kTrips);
  for (int i = 1; i <= kTrips; ++i) {
    const std::string req = R"({"id":)" + std::to_string(i) + R"(,"method":")" + method + R"("})";
    const auto t0 = std::chrono::steady_clock::now();
    ws.write(asio::buffer(req), ec);
    if (ec) return f;
    ws.read(buf, ec);
    if (ec) return f;
    const auto t1 = std::chrono::steady_clock::now();
    // Only the first reply is parsed, after t1 is taken, so the check that the method really
    // answered stays out of the samples.
    if (i == 1) {
      auto reply = vorlan::base::ParseJSON(beast::buffers_to_string(buf.data()));
      if (!reply || !reply->contains("result")) return f;
    }
    // A read appends to the buffer, so without this the replies would pile up.
    buf.consume(buf.size());
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  ws.close(websocket::close_code::normal, ec);
  std::sort(us.begin(), us.end());
  // With 10,000 samples these are the sorted entries at index 5,000 and 9,900.
  f.p50_us = us[us.size() / 2];
  f.p99_us = us[us.size() * 99 / 100];
  f.ok = true;
  return f;
}

// The browser socket's path from Chromium's /json/version.
std::string BrowserSocketPath(int port) {
  auto version = vorlan::browseruse::GetDevToolsVersion(vorlan::base::Context::Background(),
                                                        "http://127.0.0.1:" + std::to_string(port));
  if (!version) return "";
  auto url = version->SocketURL();
  if (!url) return "";
  const size_t slash = url->find('/', std::string("ws://").size());
  return slash == std::string::npos ? "" : url->substr(slash);
}

void BM_AutomationServerRoundTrip(benchmark::State& state) {
  auto& browser = vorlan::bench::TheBrowser();
  if (browser.port == 0) {
    state.SkipWithError(browser.error.c_str());
    return;
  }
  const std::string chromium_path = BrowserSocketPath(browser.port);
  if (chromium_path.empty()) {
    state.SkipWithError("no browser socket in /json/version");
    return;
  }
  auto server = wcv::NewAutomationServer({.AppName = "Vorlan", .AppVersion = "bench"});
  if (!server->Start()) {
    state.SkipWithError("automation server did not start");
    return;
  }
  const auto ep = server->Endpoint();
  const std::string rest = ep.URL.substr(std::string("ws://127.0.0.1:").size());
  const std::string port = rest.substr(0, rest.find('/'));
  const std::string path = rest.substr(rest.find('/')) + "?token=" + ep.Token;

  Figures ours, peer;
  for (auto _ : state) {
    ours = Trips(port, path, "App.getVersion", true);
    peer = Trips(std::to_string(browser.port), chromium_path, "Browser.getVersion", false);
  }
  if (!ours.ok || !peer.ok) {
    state.SkipWithError("a round trip failed");
    return;
  }
  state.counters["p50_us"] = ours.p50_us;
  state.counters["p99_us"] = ours.p99_us;
  state.counters["chromium_p50_us"] = peer.p50_us;
  state.counters["chromium_p99_us"] = peer.p99_us;
  state.counters["p50_vs_chromium"] = ours.p50_us / peer.p50_us;
}
// One iteration already holds all the trips of both sides, and a further one would overwrite the
// figures.
BENCHMARK(BM_AutomationServerRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
