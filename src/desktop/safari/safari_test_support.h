// The automation bridge's test rig: scripted WebSocket servers behind the
// manager's newServer and dialConn seams, and the replies they give.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/safari/safari_automation.h"
#include "testing/ws_server.h"

namespace vorlan::desktop::safari {

using namespace std::chrono_literals;
using vorlan::testing::WsMessage;
using vorlan::testing::WsScript;
namespace wcv = webcontentsview;

// Lets tests run the automation manager against scripted peers. The fixture's Manager() plugs in a
// factory for scriptedServer objects, whose endpoint points at the fixture's WebSocket server, and
// a dialer that notes the URL and then uses the real client. Replies come from responder
// functions, which Attaching and Greeting wrap with the attach reply and the opening message. A
// test then reads the counters in servers, the URLs in dials and the requests from Received().
inline constexpr const char* kGreeting = R"({"method":"App.connected","params":{"protocolVersion":"shell.webcontentsview/0.1"}})";

// A server whose endpoint is a scripted WebSocket server.
class scriptedServer final : public safariAutomationServer {
 public:
  explicit scriptedServer(std::string url) { ep_ = {url + "/automation", "tok", "shell.webcontentsview/0.1"}; }
  wcv::AutomationCapabilities Capabilities() override {
    wcv::AutomationCapabilities c;
    c.Targets = targets;
    return c;
  }
  wcv::AutomationEndpoint Endpoint() override { return ep_; }
  base::Result<void> RegisterView(const safariView&) override {
    // Counted before the result is returned, so a registration scripted to fail counts too.
    ++registers;
    return registerResult;
  }
  void UnregisterView(const safariView&) override { ++unregisters; }
  base::Result<void> Start() override {
    ++starts;
    return base::Ok();
  }
  base::Result<void> Stop(base::Duration limit) override {
    // Keeps the limit the manager passed, also when stopResult is an error.
    stopLimits.push_back(limit);
    return stopResult;
  }

  // The id has spaces around it, so the manager is given an untrimmed target unless a test
  // replaces it.
  std::vector<wcv::TargetInfo> targets{wcv::TargetInfo{.TargetID = " wv-1 "}};
  base::Result<void> registerResult = base::Ok();
  base::Result<void> stopResult = base::Ok();
  int registers = 0, unregisters = 0, starts = 0;
  std::vector<base::Duration> stopLimits;

 private:
  wcv::AutomationEndpoint ep_;
};

// What a responder gets: the request's id and method.
struct seenRequest {
  int64_t id = 0;
  std::string method;
  base::OrderedJson params;
  std::string sessionId;
};
inline seenRequest Seen(const WsMessage& m) {
  // Text that does not parse counts as an empty object, giving id 0, an empty method and null
  // params instead of a failure.
  auto j = base::ParseOrderedJSON(m.data).value_or(base::OrderedJson::object());
  return {j.value("id", int64_t{0}), j.value("method", ""), j.value("params", base::OrderedJson()),
          j.value("sessionId", "")};
}
inline std::string ResultMessage(int64_t id, const base::OrderedJson& result) {
  return base::DumpJSON(base::OrderedJson{{"id", id}, {"result", result}});
}
// Attaches with "s-<id>" and hands every other request to rest.
inline std::function<std::vector<WsMessage>(const WsMessage&)> Attaching(
    std::function<std::vector<WsMessage>(const seenRequest&)> rest) {
  // rest is captured by value, as the responder outlives this call. An attach request with id 1 is
  // answered with session "s-1", so each attach id yields its own session name.
  return [rest](const WsMessage& m) -> std::vector<WsMessage> {
    auto r = Seen(m);
    if (r.method == "Target.attachToTarget")
      return {WsMessage::Text(ResultMessage(r.id, {{"sessionId", "s-" + std::to_string(r.id)}}))};
    return rest(r);
  };
}
inline WsScript Greeting(std::function<std::vector<WsMessage>(const WsMessage&)> respond) {
  return WsScript().Greet({WsMessage::Text(kGreeting)}).Respond(std::move(respond));
}

class SafariBridgeFaults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ws_.Start().has_value()); }

  // The factories capture the fixture, so the manager must not outlive it. Only the read limit can
  // be chosen here, for tests that wait for a read to run out.
  std::unique_ptr<desktopSafariAutomationManager> Manager(base::Duration read = 5s) {
    safariAutomationOptions o;
    o.newServer = [this]() -> std::shared_ptr<safariAutomationServer> {
      auto s = std::make_shared<scriptedServer>(ws_.url());
      // Runs when the manager asks for a server, so configure must be set before that, and it
      // applies to later servers as well.
      if (configure) configure(*s);
      servers.push_back(s);
      return s;
    };
    o.dialConn = [this](base::Duration limit, const std::string& url) {
      // Noted before dialing, so failed attempts are in the list.
      dials.push_back(url);
      return dialSafariAutomationConn(limit, url);
    };
    o.ensureView = []() -> base::Result<safariView> { return safariView(); };
    o.readLimit = read;
    o.writeLimit = 2s;
    o.dialLimit = 2s;
    return std::make_unique<desktopSafariAutomationManager>(std::move(o));
  }
  std::vector<seenRequest> Received(size_t conn) {
    std::vector<seenRequest> out;
    auto all = ws_.Connections();
    // A connection index that does not exist yet gives an empty list.
    if (conn < all.size())
      for (const auto& m : all[conn].received) out.push_back(Seen(m));
    return out;
  }

  vorlan::testing::WsServer ws_;
  std::function<void(scriptedServer&)> configure;
  // In order of creation. The shared pointers keep the counters readable after the manager has
  // dropped a server.
  std::vector<std::shared_ptr<scriptedServer>> servers;
  std::vector<std::string> dials;
};

}  // namespace vorlan::desktop::safari
