// The automation server against fake targets: admission and limits through
// npm's ws as an independent client, the request/reply tables, routing and
// back-pressure through a Beast client of our own.
#include "testing/malformed_requests.h"
#include "desktop/webcontentsview/automation_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "desktop/webcontentsview/automation_listener.h"
#include "desktop/webcontentsview/automation_test_client.h"

namespace vorlan::desktop::webcontentsview {
namespace {

using namespace std::chrono_literals;
using base::Json;
using base::OrderedJson;
using testclient::TestClient;

// ---- a fake target ----

class FakeTarget : public automationTarget {
 public:
  explicit FakeTarget(std::string id) : id_(std::move(id)) {}

  void setCaps(const automationNativeCapabilities& caps) {
    std::lock_guard lock(mu_);
    caps_ = caps;
  }
  void setError(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  void setName(std::string name) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t observers() {
    std::lock_guard lock(mu_);
    return observers_.size();
  }
  void emit(const std::string& method, OrderedJson params, automationEventScope scope) {
    std::vector<automationObserver> fns;
    {
      std::lock_guard lock(mu_);
      for (auto& [k, f] : observers_) fns.push_back(f);
    }
    for (auto& f : fns) f(automationTargetEvent{id_, method, params, scope});
  }

  uint64_t addAutomationObserver(automationObserver observer) override {
    std::lock_guard lock(mu_);
    observers_[++next_] = std::move(observer);
    return next_;
  }
  void removeAutomationObserver(uint64_t id) override {
    std::lock_guard lock(mu_);
    observers_.erase(id);
  }
  std::vector<AutomationConsoleMessage> bufferedConsoleMessages() override {
    return {AutomationConsoleMessage{"log", "hello", {}, 7, "", "", 0, 0}};
  }
  base::Result<std::string> captureScreenshot() override { return step<std::string>("shot", "shot:" + id_); }
  base::Result<void> clearCookies() override { return stepVoid("clearCookies"); }
  base::Result<bool> deleteCookie(const std::string& name, const std::string& domain,
                                  const std::string& path) override {
    return step<bool>("deleteCookie " + name + " " + domain + " " + path, true);
  }
  base::Result<void> ensureAutomationReady() override { return base::Ok(); }
  base::Result<automationRemoteObject> evaluate(const std::string& expression, automationExecutionWorld world,
                                                bool await_promise) override {
    return step<automationRemoteObject>(
        fmt::format("evaluate {} {} {}", expression, world == automationExecutionWorld::page ? "page" : "automation",
                    await_promise),
        automationRemoteObject{"number", "", 2, ""});
  }
  base::Result<std::vector<AutomationCookie>> getCookies() override {
    return step<std::vector<AutomationCookie>>("getCookies", {AutomationCookie{"a", "1", "x.test"}});
  }
  base::Result<OrderedJson> invoke(const std::string& method, const std::string& params) override {
    return step<OrderedJson>("invoke " + method + " " + params, OrderedJson{{"forwarded", method}});
  }
  base::Result<void> navigate(const std::string& url) override { return stepVoid("navigate " + url); }
  base::Result<std::string> printToPDF() override { return step<std::string>("pdf", "pdf:" + id_); }
  base::Result<void> setCookie(const AutomationCookie& cookie) override {
    return stepVoid("setCookie " + cookie.Name + "=" + cookie.Value);
  }
  base::Result<void> setInspectable(bool on) override {
    auto r = stepVoid(fmt::format("setInspectable {}", on));
    if (r) {
      std::lock_guard lock(mu_);
      inspectable_ = on;
    }
    return r;
  }
  automationNativeCapabilities targetCapabilities() override {
    std::lock_guard lock(mu_);
    return caps_;
  }
  std::string targetID() override { return id_; }
  TargetInfo targetInfo() override {
    std::lock_guard lock(mu_);
    return TargetInfo{id_, "webcontentsview", name_, "https://site.test/" + id_, "T " + id_,
                      false, true, inspectable_, "linux/amd64"};
  }

 private:
  template <typename T>
  base::Result<T> step(std::string call, T value) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    if (err_) return base::Fail(*err_);
    return value;
  }
  base::Result<void> stepVoid(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    if (err_) return base::Fail(*err_);
    return base::Ok();
  }

  const std::string id_;
  std::mutex mu_;
  automationNativeCapabilities caps_;
  std::optional<base::Error> err_;
  std::string name_;
  bool inspectable_ = false;
  std::vector<std::string> calls_;
  std::map<uint64_t, automationObserver> observers_;
  uint64_t next_ = 0;
};

std::shared_ptr<AutomationServer> Started(AutomationServerOptions o = {}) {
  auto s = NewAutomationServer(std::move(o));
  EXPECT_TRUE(s->Start().has_value());
  return s;
}

// expected matches actual: same keys and values; the string "*" matches
// any value.
bool Matches(const OrderedJson& actual, const OrderedJson& expected) {
  if (expected.is_string() && expected.get<std::string>() == "*") return true;
  if (expected.is_object()) {
    if (!actual.is_object() || actual.size() != expected.size()) return false;
    for (const auto& [k, v] : expected.items()) {
      if (!actual.contains(k) || !Matches(actual.at(k), v)) return false;
    }
    return true;
  }
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (!Matches(actual[i], expected[i])) return false;
    }
    return true;
  }
  return actual == expected;
}

OrderedJson J(std::string_view text) {
  auto j = base::ParseOrderedJSON(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : OrderedJson();
}

// ---- options, addresses, admission helpers ----

TEST(AutomationServerTest, DefaultsAndEndpointBeforeStart) {
  auto s = NewAutomationServer({});
  const auto& o = s->options();
  EXPECT_EQ(o.Address, "127.0.0.1:0");
  EXPECT_EQ(o.Path, "/automation");
  ASSERT_EQ(o.Token.size(), 32u);
  EXPECT_EQ(o.Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(o.Token, NewAutomationServer({})->options().Token);
  EXPECT_EQ(o.IdleTimeout, 300'000'000'000);
  EXPECT_EQ(o.MaxPayloadBytes, 1048576);
  EXPECT_EQ(s->Endpoint(), AutomationEndpoint{});

  auto custom = NewAutomationServer({.Token = "t", .IdleTimeout = -1, .MaxPayloadBytes = 10});
  EXPECT_EQ(custom->options().Token, "t");
  EXPECT_EQ(custom->options().IdleTimeout, 300'000'000'000);
  EXPECT_EQ(custom->options().MaxPayloadBytes, 10);
}

// What is not an upgrade gets a status that says why, and the connection
// closes; a body over the limit is read to its end first, so the client
// reads the answer instead of a reset.
TEST(AutomationServerTest, MalformedRequestsAreAnsweredAndClosed) {
  auto s = Started();
  const std::string url = s->Endpoint().URL;
  const std::string hostPort = url.substr(std::string("ws://").size(), url.rfind('/') - std::string("ws://").size());
  const int port = std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
  for (const auto& r : vorlan::testing::MalformedRequests(s->options().Path + "?token=" + s->options().Token)) {
    const std::string got = vorlan::testing::RawExchange(port, r.bytes);
    EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {} ", r.status))) << r.what << ": " << got.substr(0, 200);
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << r.what;
  }
  // The listener still serves.
  EXPECT_TRUE(vorlan::testing::RawExchange(port, "GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 404 "));
  EXPECT_TRUE(s->Stop(base::Context::Background()).has_value());
}

TEST(AutomationServerTest, StartAcceptsOnlyLoopbackAddresses) {
  struct Row {
    std::string address;
    bool ok;
    std::string error;  // "" when any error text will do
  };
  const std::vector<Row> rows = {
      {"0.0.0.0:0", false, "automation server address must be loopback-only: 0.0.0.0:0"},
      {":0", false, "automation server address must be loopback-only: :0"},
      {"example.com:0", false, "automation server address must be loopback-only: example.com:0"},
      {"[fe80::1%lo]:0", false, "automation server address must be loopback-only: [fe80::1%lo]:0"},
      {"[::]:0", false, "automation server address must be loopback-only: [::]:0"},
      {"127.0.0.1", false, ""},
      {"127.0.0.1:notaport", false, ""},
      {"localhost:0", true, ""},
      {"127.0.0.2:0", true, ""},
      {"[::1]:0", true, ""},
  };
  for (const auto& row : rows) {
    auto s = NewAutomationServer({.Address = row.address});
    auto got = s->Start();
    EXPECT_EQ(got.has_value(), row.ok) << row.address << (got ? "" : ": " + got.error().Message());
    if (!got && !row.error.empty()) {
      EXPECT_EQ(got.error().Message(), row.error);
    }
    if (got) {
      const std::string url = s->Endpoint().URL;
      EXPECT_TRUE(url.starts_with("ws://")) << url;
      EXPECT_TRUE(url.ends_with("/automation")) << url;
      EXPECT_EQ(url.find(":0/"), std::string::npos) << url;  // the actual port
      // A second start keeps the endpoint.
      EXPECT_TRUE(s->Start().has_value());
      EXPECT_EQ(s->Endpoint().URL, url);
      EXPECT_EQ(s->Endpoint().ProtocolVersion, "shell.webcontentsview/0.1");
    } else {
      EXPECT_EQ(s->Endpoint(), AutomationEndpoint{});
    }
  }
}

TEST(AutomationServerTest, LoopbackTests) {
  struct Row {
    std::string host;
    bool loopback;
  };
  for (const Row& r : std::vector<Row>{{"localhost", true},
                                       {" 127.0.0.1 ", true},
                                       {"127.255.0.9", true},
                                       {"::1", true},
                                       {"::ffff:127.0.0.1", true},
                                       {"LOCALHOST", false},
                                       {"localhost.localdomain", false},
                                       {"128.0.0.1", false},
                                       {"::ffff:10.0.0.1", false},
                                       {"fe80::1%lo", false},
                                       {"::1%lo", false},
                                       {"0.0.0.0", false},
                                       {"", false},
                                       {"127.0.0.1.5", false}}) {
    EXPECT_EQ(isLoopbackHost(r.host), r.loopback) << r.host;
  }
  for (const Row& r : std::vector<Row>{{"127.0.0.1:5000", true},
                                       {"[::1]:5000", true},
                                       {"10.1.2.3:5000", false},
                                       {"[2001:db8::1]:80", false},
                                       {"127.0.0.1", false},
                                       {"::1", false}}) {
    EXPECT_EQ(isLoopbackRemote(r.host), r.loopback) << r.host;
  }
}

TEST(AutomationServerTest, TokenCheck) {
  const std::string tok = "0123456789abcdef0123456789abcdef";
  struct Row {
    std::string authorization, target;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"", "/automation?token=" + tok, true},
      {"", "/automation?a=1&token=" + tok + "&token=x", true},
      {"", "/automation?token=x&token=" + tok, false},  // the first value counts
      {"", "/automation", false},
      {"", "/automation?token=", false},
      {"", "/automation?token=" + tok.substr(0, 31), false},
      {"", "/automation?token=" + tok + "0", false},
      {"BEARER   " + tok + "  ", "/automation", true},
      {"  bearer " + tok, "/automation", true},
      {"Bearer " + tok, "/automation?token=wrong", true},
      {"Bearer wrong", "/automation?token=" + tok, false},  // a bearer wins over the query
      {"Bearer " + std::string(tok.size(), 'A'), "/automation", false},
      {"Basic " + tok, "/automation?token=" + tok, true},  // not a bearer: the query decides
      {"Bearer", "/automation?token=" + tok, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(automationAuthorized(r.authorization, r.target, tok), r.ok) << r.authorization << " | " << r.target;
  }
}

// ---- npm's ws as the client ----

struct NodeRun {
  FILE* pipe = nullptr;
  NodeRun(const AutomationServer& s, const AutomationEndpoint& ep, const std::string& mode) {
    const std::string cmd = fmt::format("NODE_PATH='{}' node '{}/testdata/automation_client.cjs' '{}' '{}' '{}'",
                                        VORLAN_NPM_DIR, VORLAN_TEST_SOURCE_DIR, ep.URL, ep.Token, mode);
    pipe = ::popen(cmd.c_str(), "r");
  }
  ~NodeRun() {
    if (pipe != nullptr) ::pclose(pipe);
  }
  // The next line as JSON, null at the end.
  OrderedJson Next() {
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
      line += buf;
      if (!line.empty() && line.back() == '\n') break;
    }
    if (line.empty()) return nullptr;
    return J(line);
  }
};

TEST(AutomationNodeTest, AdmissionAndMessageLimits) {
  auto s = Started();
  auto ep = s->Endpoint();
  NodeRun node(*s, ep, "admission");
  ASSERT_NE(node.pipe, nullptr);
  EXPECT_TRUE(Matches(node.Next(), {{"case", "query"},
                                    {"method", "App.connected"},
                                    {"keys", {"capabilities", "endpoint"}},
                                    {"endpoint", ToJSON(ep)}}));
  EXPECT_TRUE(Matches(node.Next(), {{"case", "bearer"}, {"method", "App.connected"}}));
  EXPECT_TRUE(Matches(node.Next(), {{"case", "wrong-bearer"}, {"status", 401}, {"body", "invalid automation token"}}));
  EXPECT_TRUE(Matches(node.Next(), {{"case", "no-token"}, {"status", 401}, {"body", "invalid automation token"}}));
  EXPECT_TRUE(Matches(node.Next(), {{"case", "other-path"}, {"status", 404}}));
  EXPECT_TRUE(Matches(node.Next(), {{"case", "oversize"},
                                    {"close", 1009},
                                    {"reason", "read limited at 1048577 bytes"},
                                    {"ms", "*"}}));
  EXPECT_TRUE(Matches(node.Next(),
                      {{"case", "at-limit"}, {"close", 1007}, {"reason", "failed to unmarshal JSON"}, {"ms", "*"}}));
  EXPECT_TRUE(Matches(node.Next(),
                      {{"case", "not-json"}, {"close", 1007}, {"reason", "failed to unmarshal JSON"}, {"ms", "*"}}));
  EXPECT_TRUE(node.Next().is_null());
}

TEST(AutomationNodeTest, IdleClientsAreClosedAndBusyOnesStay) {
  // 400 ms against a client sending every 100 ms: room for a loaded
  // machine's timer slack on both sides.
  auto s = Started({.IdleTimeout = 400'000'000});
  NodeRun node(*s, s->Endpoint(), "idle");
  ASSERT_NE(node.pipe, nullptr);
  OrderedJson silent = node.Next();
  ASSERT_TRUE(Matches(silent, {{"case", "silent"}, {"close", 1008}, {"reason", "idle timeout"}, {"ms", "*"}}))
      << silent.dump();
  // Counted from the greeting, which leaves a little after the upgrade.
  EXPECT_GE(silent["ms"].get<int>(), 300);
  EXPECT_LT(silent["ms"].get<int>(), 3000);
  OrderedJson chatty = node.Next();
  ASSERT_TRUE(Matches(chatty, {{"case", "chatty"}, {"open", "*"}, {"close", "*"}, {"sent", "*"}, {"maxGap", "*"}}))
      << chatty.dump();
  EXPECT_GE(chatty["sent"].get<int>(), 5);
  // Sends never further apart than 300 ms keep a 400 ms clock from running
  // out (a machine that stalled the sender longer proves nothing either way).
  if (chatty["maxGap"].get<int>() < 300) {
    EXPECT_EQ(chatty["open"], true) << chatty.dump();
    EXPECT_TRUE(chatty["close"].is_null()) << chatty.dump();
  }
}

TEST(AutomationNodeTest, StopClosesClientsAndStartListensAfresh) {
  auto s = Started();
  auto fake = std::make_shared<FakeTarget>("wv-1");
  s->registerTarget(fake);
  const auto first = s->Endpoint();
  NodeRun node(*s, first, "wait");
  ASSERT_NE(node.pipe, nullptr);
  ASSERT_TRUE(Matches(node.Next(), {{"case", "connected"}, {"method", "App.connected"}}));
  ASSERT_TRUE(s->Stop(base::Context::Background()).has_value());
  EXPECT_TRUE(Matches(node.Next(), {{"case", "closed"}, {"close", 1000}, {"reason", "server stopped"}, {"ms", "*"}}));
  EXPECT_EQ(s->Endpoint(), first);  // kept while stopped
  EXPECT_TRUE(s->Stop(base::Context::Background()).has_value());  // stopping twice is fine

  ASSERT_TRUE(s->Start().has_value());
  const auto second = s->Endpoint();
  EXPECT_NE(second.URL, first.URL);
  EXPECT_EQ(second.Token, first.Token);
  TestClient c(second);
  OrderedJson hello = c.Greet();
  ASSERT_EQ(hello["params"]["capabilities"]["targets"].size(), 1u);
  EXPECT_EQ(hello["params"]["capabilities"]["targets"][0]["targetId"], "wv-1");
  EXPECT_EQ(hello["params"]["endpoint"], ToJSON(second));
}

// ---- requests and replies ----

struct CallRow {
  std::string request;
  std::string reply;  // JSON; "*" matches any value
  std::vector<std::string> calls = {};  // what wv-1 saw for this row (when given)
};

void RunRows(TestClient& c, FakeTarget* seen, const std::vector<CallRow>& rows) {
  for (const auto& row : rows) {
    const size_t before = seen != nullptr ? seen->calls().size() : 0;
    OrderedJson got = c.Call(row.request);
    EXPECT_TRUE(Matches(got, J(row.reply))) << row.request << "\n  got " << got.dump() << "\n want " << row.reply;
    if (seen != nullptr && !row.calls.empty()) {
      auto calls = seen->calls();
      std::vector<std::string> fresh(calls.begin() + static_cast<long>(before), calls.end());
      EXPECT_EQ(fresh, row.calls) << row.request;
    }
  }
}

TEST(AutomationProtocolTest, RequestReplyTables) {
  auto s = Started({.AppName = "Vorlan", .AppVersion = "1.2.3"});
  TestClient c(s->Endpoint());
  c.Greet();

  // No targets.
  RunRows(c, nullptr,
          {
              {R"({"id":1})", R"({"id":1,"error":{"code":-32600,"message":"missing method"}})"},
              {R"({"id":2,"method":""})", R"({"id":2,"error":{"code":-32600,"message":"missing method"}})"},
              {R"({"id":"req-3","method":"App.getVersion"})",
               R"({"id":"req-3","result":{"protocolVersion":"shell.webcontentsview/0.1","appName":"Vorlan",
                   "appVersion":"1.2.3","appBuild":"","platform":"linux/amd64"}})"},
              {R"({"id":4,"method":"app.getVersion"})",
               R"({"id":4,"error":{"code":-32601,"message":"method not found","data":"app.getVersion"}})"},
              {R"({"id":5,"method":"Network.foo"})",
               R"({"id":5,"error":{"code":-32601,"message":"method not found","data":"Network.foo"}})"},
              {R"({"id":6,"method":"Page.navigate","params":{"url":"https://a.test/"}})",
               R"({"id":6,"error":{"code":-32000,"message":"no registered automation targets"}})"},
              {R"({"id":7,"method":"Page.navigate","params":{"url":5}})",
               R"({"id":7,"error":{"code":-32602,"message":"invalid params","data":"*"}})"},
              {R"({"id":8,"method":"Target.detachFromTarget","params":{}})",
               R"({"id":8,"error":{"code":-32602,"message":"missing sessionId or targetId"}})"},
              {R"({"id":9,"method":"Target.detachFromTarget","params":{"sessionId":"target-session-x"}})",
               R"({"id":9,"result":{"detached":true}})"},
              {R"({"id":10,"method":"App.listTargets"})", R"({"id":10,"result":{"targets":[]}})"},
              {R"({"id":11,"method":"Runtime.evaluate","sessionId":"target-session-x","params":{"expression":"1"}})",
               R"({"id":11,"error":{"code":-32000,"message":"unknown session: target-session-x"}})"},
              {R"({"id":12,"method":"Console.enable"})",
               R"({"id":12,"error":{"code":-32000,"message":"no registered automation targets"}})"},
              {R"({"id":[1,{"a":2}],"method":"Target.setAutoAttach","params":null})",
               R"({"id":[1,{"a":2}],"result":{"autoAttach":false}})"},
          });
  // A request without an id gets a reply without one.
  c.Send(R"({"method":"App.getVersion"})");
  OrderedJson anonymous = c.Read();
  EXPECT_FALSE(anonymous.contains("id"));
  EXPECT_TRUE(anonymous.contains("result"));
  // A string id comes back as the same string, byte for byte.
  c.Send(R"({"id":"7","method":"Nope.x"})");
  EXPECT_EQ(c.Read()["id"], "7");

  // One target.
  auto one = std::make_shared<FakeTarget>("wv-1");
  s->registerTarget(one);
  c.Read();  // its Target.targetCreated
  const std::string info1 = ToJSON(one->targetInfo()).dump();
  RunRows(c, one.get(),
          {
              {R"({"id":20,"method":"Page.navigate","params":null})",
               R"({"id":20,"error":{"code":-32602,"message":"missing url"}})"},
              {R"({"id":21,"method":"Page.navigate","params":{"url":"https://a.test/"}})",
               R"({"id":21,"result":{"targetId":"wv-1","url":"https://a.test/"}})",
               {"navigate https://a.test/"}},
              {R"({"id":22,"method":"Page.navigate","params":{"targetId":"wv-9","url":"https://a.test/"}})",
               R"({"id":22,"error":{"code":-32000,"message":"unknown target: wv-9"}})"},
              {R"({"id":23,"method":"Console.enable","params":[1]})", R"({"id":23,"result":{"enabled":true}})"},
              {R"({"id":24,"method":"Runtime.evaluate","params":{"expression":"1+1"}})",
               R"({"id":24,"result":{"result":{"type":"number","value":2}}})",
               {"evaluate 1+1 page true"}},
              {R"({"id":25,"method":"Runtime.evaluate","params":{"expression":"x","world":"Automation","awaitPromise":false}})",
               R"({"id":25,"result":"*"})", {"evaluate x page false"}},
              {R"({"id":26,"method":"Runtime.evaluate","params":{"expression":"x","world":"automation","awaitPromise":null}})",
               R"({"id":26,"result":"*"})", {"evaluate x automation true"}},
              {R"({"id":27,"method":"Runtime.evaluate","params":{}})",
               R"({"id":27,"error":{"code":-32602,"message":"missing expression"}})"},
              {R"({"id":28,"method":"Runtime.evaluate","params":{"expression":"x","awaitPromise":"yes"}})",
               R"({"id":28,"error":{"code":-32602,"message":"invalid params","data":"*"}})"},
              {R"({"id":29,"method":"DOM.click","params":{"selector":"#go"}})",
               R"({"id":29,"result":{"forwarded":"DOM.click"}})", {R"(invoke DOM.click {"selector":"#go"})"}},
              {R"({"id":30,"method":"Accessibility.getSnapshot"})",
               R"({"id":30,"result":{"forwarded":"Accessibility.getSnapshot"}})",
               {"invoke Accessibility.getSnapshot "}},
              {R"({"id":31,"method":"Storage.getLocalStorage","params":[true]})",
               R"({"id":31,"result":{"forwarded":"Storage.getLocalStorage"}})"},
              {R"({"id":32,"method":"Network.getResponseBody","params":{"requestId":"r1"}})",
               R"({"id":32,"result":{"forwarded":"Network.getResponseBody"}})"},
              {R"({"id":33,"method":"Storage.setCookie","params":{"cookie":{}}})",
               R"({"id":33,"error":{"code":-32602,"message":"missing cookie.name"}})"},
              {R"({"id":34,"method":"Storage.setCookie","params":{"cookie":{"name":5}}})",
               R"({"id":34,"error":{"code":-32602,"message":"invalid params","data":"*"}})"},
              {R"({"id":35,"method":"Storage.setCookie","params":{"cookie":{"name":"a","value":"b"}}})",
               R"({"id":35,"result":{"stored":true}})", {"setCookie a=b"}},
              {R"({"id":36,"method":"Storage.deleteCookie","params":{}})",
               R"({"id":36,"error":{"code":-32602,"message":"missing name"}})"},
              {R"({"id":37,"method":"Storage.deleteCookie","params":{"name":"a","domain":"x.test"}})",
               R"({"id":37,"result":{"deleted":true}})", {"deleteCookie a x.test "}},
              {R"({"id":38,"method":"Storage.getCookies"})",
               R"({"id":38,"result":{"cookies":[{"name":"a","value":"1","domain":"x.test"}]}})"},
              {R"({"id":39,"method":"Storage.clearCookies"})", R"({"id":39,"result":{"cleared":true}})"},
              {R"({"id":40,"method":"Page.captureScreenshot"})", R"({"id":40,"result":{"data":"shot:wv-1"}})"},
              {R"({"id":41,"method":"Page.printToPDF"})", R"({"id":41,"result":{"data":"pdf:wv-1"}})"},
              {R"({"id":42,"method":"Page.getNavigationHistory"})",
               R"({"id":42,"result":{"currentIndex":0,"entries":[{"id":0,"url":"https://site.test/wv-1","title":"T wv-1"}]}})"},
              {R"({"id":43,"method":"Runtime.getExecutionContexts"})",
               R"({"id":43,"result":{"contexts":[{"id":"page","name":"page"}]}})"},
              {R"({"id":44,"method":"Inspection.getStatus"})",
               R"({"id":44,"result":{"enabled":false,"supported":false}})"},
              {R"({"id":45,"method":"Inspection.enable"})", R"({"id":45,"result":{"enabled":true,"supported":false}})",
               {"setInspectable true"}},
              {R"({"id":46,"method":"App.disableInspection","params":{"targetId":"wv-1"}})",
               R"({"id":46,"result":{"targetInfo":"*"}})", {"setInspectable false"}},
              {R"({"id":47,"method":"Network.enable"})", R"({"id":47,"result":{"enabled":true,"captureMode":"none"}})"},
              {R"({"id":48,"method":"Network.getCaptureMode"})", R"({"id":48,"result":{"captureMode":"none"}})"},
              {R"({"id":49,"method":"Network.disable"})", R"({"id":49,"result":{"enabled":false}})"},
              {R"({"id":50,"method":"Console.getBufferedMessages"})",
               R"({"id":50,"result":{"messages":[{"level":"log","text":"hello","timestamp":7}]}})"},
              {R"({"id":51,"method":"Console.disable"})", R"({"id":51,"result":{"enabled":false}})"},
              {R"({"id":52,"method":"Target.attachToTarget","params":{"targetId":"wv-1"},"sessionId":"bogus"})",
               R"({"id":52,"result":{"sessionId":"*","targetInfo":)" + info1 + "}}"},
          });
  // A failing target operation is -32000 with its own text.
  one->setError(errAutomationUnsupported);
  RunRows(c, nullptr,
          {{R"({"id":60,"method":"Runtime.evaluate","params":{"expression":"1"}})",
            R"({"id":60,"error":{"code":-32000,"message":"webcontentsview automation is not supported on this platform"}})"},
           {R"({"id":61,"method":"DOM.fill"})",
            R"({"id":61,"error":{"code":-32000,"message":"webcontentsview automation is not supported on this platform"}})"}});
  one->setError(std::nullopt);

  // Two targets: no implicit choice.
  auto two = std::make_shared<FakeTarget>("wv-2");
  s->registerTarget(two);
  RunRows(c, nullptr,
          {{R"({"id":70,"method":"Page.navigate","params":{"url":"https://a.test/"}})",
            R"({"id":70,"error":{"code":-32000,"message":"multiple automation targets registered; specify targetId or attach to a target"}})"},
           {R"({"id":71,"method":"Console.enable","params":"not an object"})",
            R"({"id":71,"error":{"code":-32000,"message":"multiple automation targets registered; specify targetId or attach to a target"}})"},
           {R"({"id":72,"method":"Page.navigate","params":{"targetId":"wv-2","url":"https://b.test/"}})",
            R"({"id":72,"result":{"targetId":"wv-2","url":"https://b.test/"}})"}});
  EXPECT_EQ(two->calls(), std::vector<std::string>{"navigate https://b.test/"});

  // Three targets, listed in byte order.
  auto ten = std::make_shared<FakeTarget>("wv-10");
  s->registerTarget(ten);
  OrderedJson list = c.Call(R"({"id":80,"method":"Target.getTargets"})");
  std::vector<std::string> ids;
  for (const auto& t : list["result"]["targets"]) ids.push_back(t["targetId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"wv-1", "wv-10", "wv-2"}));
}

TEST(AutomationProtocolTest, SessionIdsArePrivateAndWinOverTargetIds) {
  auto s = Started();
  auto one = std::make_shared<FakeTarget>("wv-1");
  auto two = std::make_shared<FakeTarget>("wv-2");
  s->registerTarget(one);
  s->registerTarget(two);
  TestClient a(s->Endpoint()), b(s->Endpoint());
  a.Greet();
  b.Greet();

  OrderedJson att = a.Call(R"({"id":1,"method":"Target.attachToTarget","params":{"targetId":"wv-2"}})");
  const std::string sid = att["result"]["sessionId"];
  EXPECT_TRUE(sid.starts_with("target-session-")) << sid;
  EXPECT_EQ(sid.size(), std::string("target-session-").size() + 32);
  EXPECT_EQ(a.Call(R"({"id":2,"method":"Target.attachToTarget","params":{"targetId":"wv-2"}})")["result"]["sessionId"],
            sid);
  const std::string other =
      b.Call(R"({"id":1,"method":"Target.attachToTarget","params":{"targetId":"wv-2"}})")["result"]["sessionId"];
  EXPECT_NE(other, sid);

  // The envelope's session id wins over the params' target id.
  OrderedJson nav = a.Call(
      fmt::format(R"({{"id":3,"method":"Page.navigate","sessionId":"{}","params":{{"targetId":"wv-1","url":"u"}}}})", sid));
  EXPECT_EQ(nav["result"]["targetId"], "wv-2");
  EXPECT_EQ(one->calls().size(), 0u);
  // Another client's session id is unknown here.
  OrderedJson foreign = a.Call(fmt::format(R"({{"id":4,"method":"Page.navigate","sessionId":"{}","params":{{"url":"u"}}}})", other));
  EXPECT_TRUE(Matches(foreign, {{"id", 4}, {"error", {{"code", -32000}, {"message", "unknown session: " + other}}}}))
      << foreign.dump();
  // Detached, the id is unknown.
  a.Call(fmt::format(R"({{"id":5,"method":"Target.detachFromTarget","params":{{"sessionId":"{}"}}}})", sid));
  OrderedJson gone = a.Call(fmt::format(R"({{"id":6,"method":"Page.navigate","sessionId":"{}","params":{{"url":"u"}}}})", sid));
  EXPECT_EQ(gone["error"]["message"], "unknown session: " + sid);
}

TEST(AutomationProtocolTest, AutoAttachRegistrationAndRemoval) {
  auto s = Started();
  std::vector<std::shared_ptr<FakeTarget>> fakes;
  for (const char* id : {"wv-2", "wv-10", "wv-1"}) {
    fakes.push_back(std::make_shared<FakeTarget>(id));
    s->registerTarget(fakes.back());
  }
  TestClient a(s->Endpoint()), b(s->Endpoint());
  a.Greet();
  b.Greet();
  OrderedJson reply = a.Call(R"({"id":1,"method":"Target.setAutoAttach","params":{"autoAttach":true}})");
  EXPECT_EQ(reply["result"], OrderedJson({{"autoAttach", true}}));
  ASSERT_EQ(a.events.size(), 3u);
  std::map<std::string, std::string> sessions;
  std::vector<std::string> order;
  for (const auto& ev : a.events) {
    EXPECT_EQ(ev["method"], "Target.attachedToTarget");
    EXPECT_EQ(ev["sessionId"], ev["params"]["sessionId"]);
    order.push_back(ev["params"]["targetInfo"]["targetId"]);
    sessions[order.back()] = ev["sessionId"];
  }
  EXPECT_EQ(order, (std::vector<std::string>{"wv-1", "wv-10", "wv-2"}));
  a.events.clear();

  // Re-registering: targetCreated to everyone, the same session id again.
  s->registerTarget(fakes[0]);  // wv-2
  EXPECT_EQ(fakes[0]->observers(), 1u);
  OrderedJson created = a.Read();
  EXPECT_EQ(created["method"], "Target.targetCreated");
  EXPECT_FALSE(created.contains("sessionId"));
  OrderedJson attached = a.Read();
  EXPECT_EQ(attached["method"], "Target.attachedToTarget");
  EXPECT_EQ(attached["sessionId"], sessions["wv-2"]);
  EXPECT_EQ(b.Read()["method"], "Target.targetCreated");
  b.Call(R"({"id":1,"method":"App.getVersion"})");
  EXPECT_TRUE(b.events.empty());  // b does not auto-attach

  // Unregistering: targetDestroyed, and the session id is unknown.
  s->unregisterTarget("wv-2");
  EXPECT_EQ(fakes[0]->observers(), 0u);
  EXPECT_TRUE(Matches(a.Read(), {{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "wv-2"}}}}));
  EXPECT_TRUE(Matches(b.Read(), {{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "wv-2"}}}}));
  OrderedJson gone = a.Call(fmt::format(R"({{"id":2,"method":"Page.navigate","sessionId":"{}","params":{{"url":"u"}}}})",
                                        sessions["wv-2"]));
  EXPECT_EQ(gone["error"]["message"], "unknown session: " + sessions["wv-2"]);
  // An unknown id announces nothing.
  s->unregisterTarget("wv-404");
  a.Call(R"({"id":3,"method":"App.getVersion"})");
  EXPECT_TRUE(a.events.empty());
}

// ---- capabilities and events ----

std::vector<std::string> Strings(const OrderedJson& a) {
  std::vector<std::string> out;
  for (const auto& s : a) out.push_back(s);
  return out;
}

TEST(AutomationCapabilitiesTest, DocumentFollowsTheTargetsFlags) {
  auto s = NewAutomationServer({.AppName = "Vorlan"});
  OrderedJson doc = ToJSON(s->Capabilities());
  EXPECT_EQ(Strings(doc["supportedDomains"]), (std::vector<std::string>{"App", "Console", "Page", "Runtime", "Target"}));
  EXPECT_EQ(doc["domains"]["Runtime"]["features"],
            OrderedJson({{"automationWorld", false}, {"awaitPromise", false}, {"pageWorld", false}}));
  EXPECT_FALSE(doc["domains"].contains("Network"));
  EXPECT_EQ(doc["networkCaptureMode"], "none");
  EXPECT_EQ(doc["targets"], OrderedJson::array());
  EXPECT_EQ(doc["appName"], "Vorlan");
  EXPECT_FALSE(doc.contains("appVersion"));
  EXPECT_EQ(doc["protocolVersion"], "shell.webcontentsview/0.1");
  EXPECT_EQ(doc["platform"], "linux/amd64");
  EXPECT_EQ(doc["domains"]["App"]["events"], OrderedJson({"App.connected"}));
  EXPECT_FALSE(doc["domains"]["App"].contains("features"));

  auto basic = std::make_shared<FakeTarget>("wv-1");
  basic->setCaps({.NetworkBasic = true});
  s->registerTarget(basic);
  doc = ToJSON(s->Capabilities());
  EXPECT_EQ(doc["domains"]["Network"]["features"],
            OrderedJson({{"basic", true}, {"extraHTTPHeaders", true}, {"proxy", false}, {"responseBody", true}}));
  EXPECT_EQ(doc["networkCaptureMode"], "basic");
  EXPECT_EQ(Strings(doc["supportedDomains"]),
            (std::vector<std::string>{"App", "Console", "Network", "Page", "Runtime", "Target"}));

  auto proxy = std::make_shared<FakeTarget>("wv-2");
  proxy->setCaps({.AutomationRuntime = true, .DOM = true, .Storage = true, .NetworkProxy = true,
                  .Accessibility = true, .Inspection = true, .PDF = true});
  s->registerTarget(proxy);
  doc = ToJSON(s->Capabilities());
  EXPECT_EQ(doc["networkCaptureMode"], "proxy");
  EXPECT_EQ(automationCaptureMode(basic->targetCapabilities()), "basic");
  EXPECT_EQ(Strings(doc["supportedDomains"]),
            (std::vector<std::string>{"Accessibility", "App", "Console", "DOM", "Inspection", "Network", "Page",
                                      "Runtime", "Storage", "Target"}));
  EXPECT_EQ(doc["domains"]["Page"]["commands"].back(), "Page.printToPDF");
  EXPECT_EQ(doc["domains"]["Page"]["commands"].size(), 4u);
  EXPECT_EQ(doc["domains"]["DOM"]["commands"].size(), 17u);
  EXPECT_FALSE(doc["domains"]["DOM"].contains("events"));
  EXPECT_EQ(doc["domains"]["Runtime"]["features"]["automationWorld"], true);
  EXPECT_EQ(doc["targets"].size(), 2u);

  // Over the wire: the target's own capture mode and contexts.
  ASSERT_TRUE(s->Start().has_value());
  TestClient c(s->Endpoint());
  EXPECT_EQ(c.Greet()["params"]["capabilities"], doc);
  RunRows(c, nullptr,
          {{R"({"id":1,"method":"Network.enable","params":{"targetId":"wv-1"}})",
            R"({"id":1,"result":{"enabled":true,"captureMode":"basic"}})"},
           {R"({"id":2,"method":"Runtime.getExecutionContexts","params":{"targetId":"wv-2"}})",
            R"({"id":2,"result":{"contexts":[{"id":"page","name":"page"},{"id":"automation","name":"automation"}]}})"},
           {R"({"id":3,"method":"Inspection.getStatus","params":{"targetId":"wv-2"}})",
            R"({"id":3,"result":{"enabled":false,"supported":true}})"}});
  EXPECT_EQ(c.Call(R"({"id":4,"method":"App.getCapabilities"})")["result"], doc);
}

TEST(AutomationEventsTest, ScopedEventsReachOnlyAttachedSubscribers) {
  auto s = Started();
  auto t = std::make_shared<FakeTarget>("wv-1");
  s->registerTarget(t);
  TestClient subscribedOnly(s->Endpoint()), attachedOnly(s->Endpoint()), both(s->Endpoint());
  for (TestClient* c : {&subscribedOnly, &attachedOnly, &both}) c->Greet();
  subscribedOnly.Call(R"({"id":1,"method":"Console.enable"})");
  subscribedOnly.Call(R"({"id":2,"method":"Network.enable"})");
  attachedOnly.Call(R"({"id":1,"method":"Target.attachToTarget"})");
  both.Call(R"({"id":1,"method":"Console.enable"})");
  const std::string sid = both.Call(R"({"id":2,"method":"Target.attachToTarget"})")["result"]["sessionId"];

  t->emit("Console.messageAdded", {{"text", "c"}}, automationEventScope::automationScopeConsole);
  t->emit("Network.requestWillBeSent", {{"n", 1}}, automationEventScope::automationScopeNetwork);
  t->emit("Page.loadEventFired", {{"p", 1}}, automationEventScope::automationScopeTarget);
  t->emit("Odd.event", {}, static_cast<automationEventScope>(7));
  t->emit("Target.targetInfoChanged", {{"targetInfo", ToJSON(t->targetInfo())}},
          automationEventScope::automationScopeAll);

  auto methods = [](TestClient& c) {
    c.events.clear();
    c.Call(R"({"id":99,"method":"App.getVersion"})");
    std::vector<std::string> out;
    for (const auto& e : c.events) out.push_back(e["method"]);
    return out;
  };
  EXPECT_EQ(methods(subscribedOnly), std::vector<std::string>{"Target.targetInfoChanged"});
  EXPECT_EQ(methods(attachedOnly), (std::vector<std::string>{"Page.loadEventFired", "Target.targetInfoChanged"}));
  EXPECT_EQ(methods(both),
            (std::vector<std::string>{"Console.messageAdded", "Page.loadEventFired", "Target.targetInfoChanged"}));
  EXPECT_EQ(both.events[0]["sessionId"], sid);
  EXPECT_FALSE(both.events[2].contains("sessionId"));

  // Detaching drops the subscription with the session: attaching again
  // needs Console.enable again.
  both.Call(R"({"id":3,"method":"Target.detachFromTarget","params":{"targetId":"wv-1"}})");
  both.Call(R"({"id":4,"method":"Target.attachToTarget"})");
  t->emit("Console.messageAdded", {{"text", "c2"}}, automationEventScope::automationScopeConsole);
  EXPECT_TRUE(methods(both).empty());
}

TEST(AutomationBackPressureTest, AClientThatNeverReadsLosesEventsAndItsReplyWaits) {
  auto s = Started();
  auto t = std::make_shared<FakeTarget>("wv-1");
  t->setName(std::string(16 * 1024, 'n'));  // each event about 16 KiB
  s->registerTarget(t);
  TestClient slow(s->Endpoint(), 4096);
  TestClient reader(s->Endpoint());
  // The reader keeps up on a thread of its own, counting targetCreated.
  std::atomic<int> readerCreated{0};
  std::atomic<bool> readerDone{false};
  // The slow client's socket buffers take a few hundred of these beside
  // its queue of 256; far more are sent.
  constexpr int kEvents = 800;
  reader.Greet();
  std::thread drain([&] {
    while (readerCreated.load() < kEvents) {
      const std::string m = reader.ReadText();
      if (m.empty()) break;
      if (m.find(R"("method":"Target.targetCreated")") != std::string::npos) readerCreated.fetch_add(1);
    }
    readerDone.store(true);
  });
  for (int i = 0; i < kEvents; ++i) {
    s->registerTarget(t);
    // Never more than a few dozen ahead of the reader, so its own queue
    // never fills.
    while (i - readerCreated.load() > 64 && !readerDone.load()) std::this_thread::sleep_for(100us);
  }
  drain.join();
  EXPECT_EQ(readerCreated.load(), kEvents);

  // The slow client's reply waits behind its full queue: the request after
  // it is not handled until the client reads.
  slow.Send(R"({"id":1,"method":"App.getVersion"})");
  slow.Send(R"({"id":2,"method":"Page.navigate","params":{"url":"https://late.test/"}})");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(t->calls().empty());

  int created = 0;
  bool greeted = false;
  OrderedJson m;
  for (;;) {
    m = slow.Read();
    if (m.is_null() || m.contains("id")) break;
    if (m["method"] == "App.connected") greeted = true;
    if (m["method"] == "Target.targetCreated") ++created;
  }
  EXPECT_TRUE(greeted);
  EXPECT_EQ(m["id"], 1);
  EXPECT_GE(created, 256);
  EXPECT_LT(created, kEvents);  // the rest were dropped for this client
  EXPECT_EQ(slow.Read()["id"], 2);
  EXPECT_EQ(t->calls(), std::vector<std::string>{"navigate https://late.test/"});
}

TEST(AutomationServerTest, RegisterViewRejectsNull) {
  auto s = NewAutomationServer({});
  auto got = s->RegisterView(nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "webcontentsview is nil");
  s->UnregisterView(nullptr);  // ignored
}

}  // namespace
}  // namespace vorlan::desktop::webcontentsview
