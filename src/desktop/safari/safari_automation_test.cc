// The automation bridge against scripted WebSocket servers behind its
// newServer and dialConn seams: greetings, attachments, reply matching,
// when a request is sent again and when not, and the faults a server can
// show. The application's side is in src/desktop/app/safari_ops_test.cc;
// the real server and the real browser view are in
// src/desktop/safari_bridge_test.cc.
#include "desktop/safari/safari_automation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "desktop/safari/safari_test_support.h"

namespace vorlan::desktop::safari {
namespace {

using namespace std::chrono_literals;

// Checks the text forms alone, with no server or connection: which reply ids count, which
// envelopes are refused, and the exact bytes of a request.
TEST(SafariAutomationRecords, ReplyIDsAndEnvelopes) {
  struct Case {
    // The raw JSON text of the member, quotes included: "7" in quotes is a JSON text, while an
    // empty raw stands for an absent id.
    const char* raw;
    std::optional<int64_t> want;
  } cases[] = {
      {"7", 7},         {R"("7")", 7},          {R"(" 7 ")", 7},         {R"("\t7\n")", 7},
      {R"("7a")", {}},  {R"("")", {}},          {"", {}},                {"null", {}},
      {"7.5", {}},      {R"("+7")", 7},         {R"("-7")", -7},         {R"("+-7")", {}},
      {"[7]", {}},      {R"("99999999999999999999")", {}},
  };
  // Both the number and the quoted decimal give 7, and one sign is allowed, so "+7" is 7 but "+-7"
  // is none. Twenty nines exceed the int64 range and give none rather than a clamped value that
  // could match some request.
  for (const auto& c : cases) EXPECT_EQ(parseAutomationResponseID(c.raw), c.want) << c.raw;

  // Result and error may stand side by side and both are kept; a null method is accepted like an
  // absent one. The id stays raw, quotes and spaces included, because trimming it is the work of
  // parseAutomationResponseID.
  auto ok = decodeSafariAutomationEnvelope(
      R"({"id":" 3 ","result":{"a":1},"error":{"code":-32000,"message":" x "},"sessionId":"s","method":null})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->ID, R"(" 3 ")");
  EXPECT_EQ(ok->Result, base::OrderedJson({{"a", 1}}));
  ASSERT_TRUE(ok->Error.has_value());
  EXPECT_EQ(ok->Error->Code, -32000);
  EXPECT_EQ(ok->SessionID, "s");
  // One wrong shape each: an array as result, a text as params, a text as error, a top level that
  // is no object, a numeric method, and JSON that breaks off.
  for (const char* bad : {R"({"id":1,"result":[1]})", R"({"id":1,"params":"x"})", R"({"id":1,"error":"x"})",
                          R"([1])", R"({"method":3})", "{"}) {
    EXPECT_FALSE(decodeSafariAutomationEnvelope(bad).has_value()) << bad;
  }

  // The comparison is on the whole text, so the member order id, method, params, sessionId is
  // fixed here too. Empty params and an empty session leave no trace in the first request; the
  // second shows all four.
  EXPECT_EQ(encodeSafariAutomationRequest({1, "Page.reload", base::OrderedJson::object(), ""}),
            R"({"id":1,"method":"Page.reload"})");
  EXPECT_EQ(encodeSafariAutomationRequest({2, "Page.navigate", {{"url", "u"}}, "s-1"}),
            R"({"id":2,"method":"Page.navigate","params":{"url":"u"},"sessionId":"s-1"})");
}

// Follows one manager through its life: set-up on the first call, reuse of connection and session
// on the second, close, and a full new set-up on the call after that.
TEST_F(SafariBridgeFaults, FirstCallAttachesThenSendsOneRequestPerCall) {
  // The handler echoes the method and session id it received, so the result of a call shows which
  // session the request travelled on.
  ws_.Push(Greeting(Attaching([](const seenRequest& r) {
    return std::vector<WsMessage>{WsMessage::Text(ResultMessage(r.id, {{"method", r.method}, {"session", r.sessionId}}))};
  })));
  auto m = Manager();
  auto first = m->call("Page.navigate", base::OrderedJson{{"url", "about:blank"}});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, base::OrderedJson({{"method", "Page.navigate"}, {"session", "s-1"}}));
  auto second = m->call("Page.reload", nullptr);
  ASSERT_TRUE(second.has_value()) << second.error().Message();

  // One dial for two calls: the second finds the connection and session still in place. The
  // address dialled carries the server's token.
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0], ws_.url() + "/automation?token=tok");
  auto got = Received(0);
  // Two calls make three messages: the attachment takes id 1, the calls take 2 and 3. The
  // attachment itself has no session yet, so its sessionId is empty.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 1);
  EXPECT_EQ(got[0].method, "Target.attachToTarget");
  EXPECT_EQ(got[0].params, base::OrderedJson({{"targetId", "wv-1"}}));  // trimmed
  EXPECT_EQ(got[0].sessionId, "");
  EXPECT_EQ(got[1].id, 2);
  EXPECT_EQ(got[1].sessionId, "s-1");
  EXPECT_EQ(got[2].id, 3);
  EXPECT_EQ(got[2].params, base::OrderedJson());  // an empty map is left out
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]->starts, 1);
  EXPECT_EQ(servers[0]->registers, 2);  // again on every call

  // close: "reset" to the server, the server stopped within 5 s; a later
  // call starts afresh and the ids go on.
  ws_.Push(Greeting(Attaching([](const seenRequest& r) {
    return std::vector<WsMessage>{WsMessage::Text(ResultMessage(r.id, base::OrderedJson::object()))};
  })));
  // The script for the next connection is queued before this close, so the later call finds a
  // server that greets it.
  ASSERT_TRUE(m->close().has_value());
  // The server sees the close frame on its own time, so the test waits for the connection to end
  // before it reads the code and reason.
  ASSERT_TRUE(ws_.WaitForEnded(1, 5s));
  EXPECT_EQ(ws_.Connections()[0].client_close, 1000);
  EXPECT_EQ(ws_.Connections()[0].client_close_reason, "reset");
  EXPECT_EQ(servers[0]->stopLimits, std::vector<base::Duration>{5s});
  ASSERT_TRUE(m->call("Page.reload", nullptr).has_value());
  ASSERT_EQ(servers.size(), 2u);
  got = Received(1);
  ASSERT_EQ(got.size(), 2u);
  // The counter outlives the connection: after ids 1 to 3 the new attachment is 4 and the call 5,
  // so no id is used twice by one manager.
  EXPECT_EQ(got[0].id, 4);
  EXPECT_EQ(got[1].id, 5);
}

// A failed set-up is tried once more on a new connection; a request that
// reached the server is never sent again, whatever became of its reply.
TEST_F(SafariBridgeFaults, FaultTable) {
  // 2 << 20 is 2,097,152 bytes, a reply of 2 MiB that must pass under the client's 64 MiB limit.
  const std::string big(2 << 20, 'x');
  struct Case {
    const char* name;
    std::vector<WsScript> scripts;
    std::string wantError;  // "" for success; else a part of the message
    size_t wantDials;
    int wantEvaluates;  // how often the request reached a server
    base::Duration readLimit = 5s;  // short only where the wait itself is the fault
  };
  auto silent = [] { return WsScript(); };  // greets nothing, stays open
  // The attachment succeeds and only the call gets an error. The spaces around "boom" must be gone
  // from the message the caller sees.
  auto boom = Greeting(Attaching([](const seenRequest& r) {
    return std::vector<WsMessage>{WsMessage::Text(
        base::DumpJSON(base::OrderedJson{{"id", r.id}, {"error", {{"code", -32000}, {"message", "  boom  "}}}}))};
  }));
  // Greets, attaches (id 1), then closes once the call (id 2) is read.
  auto closer = WsScript()
                    .Greet({WsMessage::Text(kGreeting)})
                    .Then({WsMessage::Text(ResultMessage(1, {{"sessionId", "s"}}))})
                    .Then({})
                    .Close(1001, "going away");
  // Attaches normally, then reads the call and says nothing, so only the read limit can end the
  // wait.
  auto mute = Greeting(Attaching([](const seenRequest&) { return std::vector<WsMessage>{}; }));
  // Before the real reply come an event without an id and a reply to an id nobody asked for: for
  // request 2 that is 42. The client must read past both and return the third message.
  auto noisy = Greeting(Attaching([](const seenRequest& r) {
    return std::vector<WsMessage>{
        WsMessage::Text(R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"wv-9"}}})"),
        WsMessage::Text(ResultMessage(r.id + 40, {{"late", true}})),
        WsMessage::Text(ResultMessage(r.id, {{"ok", true}})),
    };
  }));
  // Rows that expect one dial but hold two scripts keep a spare, so a request wrongly sent again
  // would be received and counted. The silent row dials twice because set-up is retried once, and
  // its request never gets as far as being written.
  Case cases[] = {
      {"silent", {silent(), silent()}, "i/o timeout", 2, 0, 400ms},
      {"big reply",
       {Greeting(Attaching([big](const seenRequest& r) {
         return std::vector<WsMessage>{WsMessage::Text(ResultMessage(r.id, {{"data", big}}))};
       }))},
       "",
       1,
       1},
      {"error reply", {boom, boom}, "Runtime.evaluate failed: boom", 1, 1},
      {"closes once the request is read", {closer, closer}, "websocket: close 1001: going away", 1, 1},
      {"the reply never comes", {mute, mute}, "i/o timeout", 1, 1, 400ms},
      {"events and stray ids", {noisy}, "", 1, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each row, so spare scripts and recorded connections of one row cannot reach the
    // next.
    testing::WsServer ws;
    ASSERT_TRUE(ws.Start().has_value());
    for (auto& s : c.scripts) ws.Push(s);
    std::vector<std::string> dialled;
    safariAutomationOptions o;
    o.newServer = [&]() -> std::shared_ptr<safariAutomationServer> { return std::make_shared<scriptedServer>(ws.url()); };
    o.dialConn = [&](base::Duration limit, const std::string& url) {
      dialled.push_back(url);
      return dialSafariAutomationConn(limit, url);
    };
    // A successful result holding a null view is enough here: the manager passes it on to the
    // scripted server, and no row needs a browser.
    o.ensureView = []() -> base::Result<safariView> { return safariView(); };
    o.readLimit = c.readLimit;
    desktopSafariAutomationManager m(std::move(o));
    const auto start = std::chrono::steady_clock::now();
    auto got = m.call("Runtime.evaluate", base::OrderedJson{{"expression", "1"}});
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Message().find(c.wantError), std::string::npos) << got.error().Message();
    }
    EXPECT_EQ(dialled.size(), c.wantDials);
    // Counted over all connections of the row, so a second copy shows whether it went out on the
    // old connection or on a new one.
    int evaluates = 0;
    for (const auto& conn : ws.Connections()) {
      for (const auto& msg : conn.received) evaluates += Seen(msg).method == "Runtime.evaluate";
    }
    EXPECT_EQ(evaluates, c.wantEvaluates);
    std::string name = c.name;
    if (name == "big reply") EXPECT_EQ(got->at("data").get_ref<const std::string&>().size(), big.size());
    if (name == "events and stray ids") EXPECT_EQ(*got, base::OrderedJson({{"ok", true}}));
    // Two greeting waits of 400 ms each, one per set-up attempt, make the lower bound of 800 ms.
    if (name == "silent") {
      // Each greeting wait ran out of time, then closed with 1011.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
      ASSERT_TRUE(ws.WaitForEnded(2, 5s));
      for (const auto& conn : ws.Connections()) {
        EXPECT_EQ(conn.client_close, 1011);
        EXPECT_EQ(conn.client_close_reason, "failed to read automation greeting");
      }
    }
    // The manager is still alive at this point, so the close frame comes from the failed call
    // itself and not from the manager's end.
    if (name == "error reply") {
      // One connection: the attachment and the request; then reset.
      ASSERT_TRUE(ws.WaitForEnded(1, 5s));
      auto conns = ws.Connections();
      ASSERT_EQ(conns.size(), 1u);
      ASSERT_EQ(conns[0].received.size(), 2u);
      EXPECT_EQ(Seen(conns[0].received[0]).method, "Target.attachToTarget");
      EXPECT_EQ(conns[0].client_close, 1000);
      EXPECT_EQ(conns[0].client_close_reason, "reset");
    }
  }
}

// A connection the server ended between two calls (as its idle limit does)
// is found before the next request is written, and that request goes out
// once, on a fresh connection.
TEST_F(SafariBridgeFaults, ARequestNeverSentGoesOutOnAFreshConnection) {
  // The replies can carry fixed ids because a new manager counts from 1: the attachment is 1 and
  // the first call 2. The event ahead of the second reply must be skipped.
  ws_.Push(WsScript()
               .Greet({WsMessage::Text(kGreeting)})
               .Then({WsMessage::Text(ResultMessage(1, {{"sessionId", "s-1"}}))})
               .Then({WsMessage::Text(R"({"method":"Target.targetCreated","params":{}})"),
                      WsMessage::Text(ResultMessage(2, {{"n", 1}}))})
               .Drop());
  ws_.Push(Greeting(Attaching([](const seenRequest& r) {
    return std::vector<WsMessage>{WsMessage::Text(ResultMessage(r.id, {{"n", 2}}))};
  })));
  auto m = Manager();
  auto first = m->call("Page.navigate", base::OrderedJson{{"url", "about:blank"}});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, base::OrderedJson({{"n", 1}}));
  // Without this wait the second call could write into a connection that is still open. The
  // request would then count as sent, and the manager would fail rather than send it again.
  ASSERT_TRUE(ws_.WaitForEnded(1, 10s));

  auto second = m->call("Page.navigate", base::OrderedJson{{"url", "about:blank"}});
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*second, base::OrderedJson({{"n", 2}}));
  EXPECT_EQ(dials.size(), 2u);
  auto old = Received(0), fresh = Received(1);
  // Still only the attachment and the first navigation: the second navigation never reached the
  // old connection.
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(old[1].method, "Page.navigate");
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].method, "Target.attachToTarget");
  EXPECT_EQ(fresh[1].method, "Page.navigate");
  // The session is named after the attachment's id. It is 3, directly after 1 and 2, so finding
  // the old connection ended used up no id.
  EXPECT_EQ(fresh[1].sessionId, "s-3");
}

// The reply id may be a number or a decimal text; anything else is not the
// reply, and the wait runs out.
TEST_F(SafariBridgeFaults, ReplyIDForms) {
  struct Case {
    const char* form;  // {} for the request's id
    bool matches;
  } cases[] = {{"{}", true}, {"\"{}\"", true}, {"\" {} \"", true}, {"\"{}a\"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const std::string form = c.form;
    ws_.Push(Greeting(Attaching([form](const seenRequest& r) {
      std::string id = form;
      // With request id 2 the third form becomes " 2 " in quotes, which matches, and the last
      // becomes "2a", which does not.
      id.replace(id.find("{}"), 2, std::to_string(r.id));
      return std::vector<WsMessage>{WsMessage::Text(R"({"id":)" + id + R"(,"result":{"v":1}})")};
    })));
    // A spare connection for a call that should not dial again. It may stay unused, which harms no
    // other row because the mismatch comes last.
    if (!c.matches) ws_.Push(Greeting(Attaching([](const seenRequest&) { return std::vector<WsMessage>{}; })));
    // The mismatch has to wait out its limit, so it gets a short one; the matching rows return as
    // soon as the reply is read.
    auto m = Manager(c.matches ? 5s : 300ms);
    auto got = m->call("Page.reload", nullptr);
    EXPECT_EQ(got.has_value(), c.matches) << (got ? "" : got.error().Message());
    if (!c.matches) EXPECT_NE(got.error().Message().find("i/o timeout"), std::string::npos);
  }
}

// Covers the set-up steps failing one by one, from the server's registration to the session id,
// with the step's own message reaching the caller unchanged.
TEST_F(SafariBridgeFaults, SetUpErrors) {
  struct Case {
    const char* name;
    std::function<void(scriptedServer&)> configure;
    std::function<std::vector<WsMessage>(const seenRequest&)> attach;  // replaces the attach reply
    std::string want;
  } cases[] = {
      {"no targets", [](scriptedServer& s) { s.targets.clear(); }, nullptr, "no registered safari automation targets"},
      {"blank target id", [](scriptedServer& s) { s.targets = {wcv::TargetInfo{.TargetID = "  "}}; }, nullptr,
       "registered safari automation target missing target id"},
      {"registration fails", [](scriptedServer& s) { s.registerResult = base::Fail("register: nope"); }, nullptr,
       "register: nope"},
      {"no session id", nullptr,
       [](const seenRequest& r) { return std::vector<WsMessage>{WsMessage::Text(ResultMessage(r.id, {{"sessionId", "  "}}))}; },
       "missing safari automation session id"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The registration row counts the servers made, so those of earlier rows must be gone.
    servers.clear();
    configure = c.configure;
    if (c.attach) {
      // Set-up is tried twice and each attempt uses up one script. The rows without an attach
      // reply fail before they need a greeting, so they queue none.
      for (int i = 0; i < 2; ++i) {
        ws_.Push(Greeting([attach = c.attach](const WsMessage& m) { return attach(Seen(m)); }));
      }
    }
    auto m = Manager();
    auto got = m->call("Page.reload", nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    if (std::string(c.name) == "registration fails") {
      // Each fresh server whose registration failed was stopped, not kept.
      ASSERT_EQ(servers.size(), 2u);
      for (const auto& s : servers) EXPECT_EQ(s->stopLimits, std::vector<base::Duration>{5s});
    }
  }

  // A numeric session id is taken in its printed form.
  configure = nullptr;
  // Answers the attachment itself in order to send 42 as a number; the echoed session then shows
  // that later requests carry it as the text "42".
  ws_.Push(Greeting([](const WsMessage& msg) {
    auto r = Seen(msg);
    if (r.method == "Target.attachToTarget") return std::vector<WsMessage>{WsMessage::Text(ResultMessage(r.id, {{"sessionId", 42}}))};
    return std::vector<WsMessage>{WsMessage::Text(ResultMessage(r.id, {{"session", r.sessionId}}))};
  }));
  auto m = Manager();
  auto got = m->call("Page.reload", nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, base::OrderedJson({{"session", "42"}}));

  safariAutomationOptions none;
  desktopSafariAutomationManager bare(std::move(none));
  // The steps are called directly, so the test must hold mu itself. The lock is declared after the
  // manager and therefore released before the manager is destroyed.
  std::lock_guard lock(bare.mu);
  // The missing resolver is reported before any server is kept, which is why the next step still
  // finds none started.
  EXPECT_EQ(bare.ensureServerLocked().error().Message(), "safari view resolver is not configured");
  EXPECT_EQ(bare.ensureTargetIDLocked().error().Message(), "safari automation server is not started");
}

// close() may fail halfway: the connection is gone, but the server stays with the manager so that
// a later call can go on using it.
TEST_F(SafariBridgeFaults, AFailedStopKeepsTheServer) {
  configure = [](scriptedServer& s) { s.stopResult = base::Fail("stop: stuck"); };
  ws_.Push(Greeting(Attaching([](const seenRequest& r) {
    return std::vector<WsMessage>{WsMessage::Text(ResultMessage(r.id, base::OrderedJson::object()))};
  })));
  auto m = Manager();
  ASSERT_TRUE(m->call("Page.reload", nullptr).has_value());
  auto closed = m->close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "stop: stuck");
  {
    // The block ends the lock before the next call, which takes mu itself; the mutex is not
    // recursive, so holding it longer would deadlock.
    std::lock_guard lock(m->mu);
    EXPECT_EQ(m->targetIDLocked(), "wv-1");
    EXPECT_NE(m->serverLocked(), nullptr);
    EXPECT_FALSE(m->endpointLocked().URL.empty());
  }
  // The connection did end, so the next call dials and attaches anew and needs its own script.
  ws_.Push(Greeting(Attaching([](const seenRequest& r) {
    return std::vector<WsMessage>{WsMessage::Text(ResultMessage(r.id, base::OrderedJson::object()))};
  })));
  ASSERT_TRUE(m->call("Page.reload", nullptr).has_value());
  // Still the one server: the call reused the kept one instead of starting a second beside it.
  EXPECT_EQ(servers.size(), 1u);
}

}  // namespace
}  // namespace vorlan::desktop::safari
