#include "browseruse/session_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testing/eventually.h"
#include "testing/ws_server.h"

namespace vorlan::browseruse {
namespace {

CDPEvent attached(const std::string& session, const std::string& target,
                  const std::string& type = "page") {
  return {"Target.attachedToTarget",
          base::Json{{"sessionId", session},
                     {"targetInfo", {{"targetId", target}, {"type", type}, {"url", "u"}, {"title", "t"}}}},
          ""};
}
CDPEvent detached(const std::string& session, const std::string& target) {
  base::Json params = {{"sessionId", session}};
  if (!target.empty()) params["targetId"] = target;
  return {"Target.detachedFromTarget", params, ""};
}

// The tables alone: a client that was never started fails every command at
// once, which the handlers ignore.
class SessionTablesTest : public ::testing::Test {
 protected:
  CDPClient client_{"ws://127.0.0.1:1", {}};
  SessionManager manager_{client_};
};

TEST_F(SessionTablesTest, AttachDetachAndInfoChanged) {
  manager_.handleTargetAttached(attached("S1", "T"));
  manager_.handleTargetAttached(attached("S2", "T"));
  manager_.handleTargetAttached(attached("F1", "F", "iframe"));
  manager_.handleTargetAttached(attached("W1", "W", "tab"));
  manager_.handleTargetAttached(attached("", "X"));  // no session: ignored
  manager_.handleTargetAttached({"Target.attachedToTarget", base::Json{{"sessionId", 5}}, ""});
  EXPECT_EQ(manager_.GetTarget("X"), nullptr);

  std::vector<std::string> pages;
  for (const auto& t : manager_.GetAllPageTargets()) pages.push_back(t->targetId);
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::vector<std::string>{"T", "W"}));

  manager_.handleTargetDetached(detached("S1", "T"));
  ASSERT_NE(manager_.GetTarget("T"), nullptr);
  EXPECT_EQ(manager_.GetSessionForTarget("T"), (CDPSession{"T", "S2"}));
  manager_.handleTargetDetached(detached("S2", "T"));
  EXPECT_EQ(manager_.GetTarget("T"), nullptr);
  EXPECT_FALSE(manager_.GetSessionForTarget("T").has_value());

  // No target id: the session is forgotten, the target's records stay.
  manager_.handleTargetDetached(detached("F1", ""));
  ASSERT_NE(manager_.GetTarget("F"), nullptr);
  EXPECT_FALSE(manager_.GetSessionForTarget("F").has_value());

  auto before = manager_.GetTarget("W");
  manager_.handleTargetInfoChanged(
      {"Target.targetInfoChanged",
       base::Json{{"targetInfo", {{"targetId", "W"}, {"type", "page"}, {"url", "v"}, {"title", "n"}}}},
       ""});
  manager_.handleTargetInfoChanged(
      {"Target.targetInfoChanged",
       base::Json{{"targetInfo", {{"targetId", "NEW"}, {"type", "page"}}}}, ""});
  EXPECT_EQ(before->url, "u");  // a held record does not change
  EXPECT_EQ(manager_.GetTarget("W")->url, "v");
  EXPECT_EQ(manager_.GetTarget("W")->title, "n");
  ASSERT_NE(manager_.GetTarget("NEW"), nullptr);

  // An attach handled after an info change (its commands took a while)
  // carries the older record, which must not replace the newer one.
  manager_.handleTargetAttached(attached("N1", "NEW", "page"));
  EXPECT_EQ(manager_.GetTarget("NEW")->url, "");
  EXPECT_TRUE(manager_.GetSessionForTarget("NEW").has_value());
}

TEST_F(SessionTablesTest, WaitersSeeOnlyTheNextAttach) {
  manager_.handleTargetAttached(attached("S1", "T"));
  auto t0 = std::chrono::steady_clock::now();
  auto missed = manager_.WaitForSession("T", std::chrono::milliseconds(100));
  ASSERT_FALSE(missed.has_value());
  EXPECT_EQ(missed.error().Message(), "context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_TRUE(manager_.GetSessionForTarget("T").has_value());

  auto a = std::async(std::launch::async, [&] { return manager_.WaitForSession("T", ::vorlan::testing::kHangLimit); });
  auto b = std::async(std::launch::async, [&] { return manager_.WaitForSession("T", ::vorlan::testing::kHangLimit); });
  // Attach until both have been woken (each attach wakes the waiters filed
  // by then; a thread may file its wait late on a busy machine).
  const auto ready = [](auto& f) { return f.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready; };
  const auto giveUp = std::chrono::steady_clock::now() + ::vorlan::testing::kHangLimit;
  do {
    manager_.handleTargetAttached(attached("S2", "T"));
  } while (!(ready(a) && ready(b)) && std::chrono::steady_clock::now() < giveUp);
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.has_value());
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ(*ra, (CDPSession{"T", "S2"}));
  EXPECT_EQ(*rb, (CDPSession{"T", "S2"}));
}

// A page the browser destroyed stays gone whatever its events the handlers
// (which run in no order) take up after: the "attached": false info change
// the browser sends as it closes a page, the detach, a late attach. A wait
// for its attach ends as soon as it goes.
TEST_F(SessionTablesTest, ADestroyedTargetStaysGone) {
  manager_.handleTargetAttached(attached("S1", "T"));
  manager_.handleTargetAttached(attached("S2", "U"));
  auto waiting = std::async(std::launch::async, [&] { return manager_.WaitForSession("T", ::vorlan::testing::kHangLimit); });
  manager_.handleTargetDestroyed({"Target.targetDestroyed", base::Json{{"targetId", "T"}}, ""});
  auto ended = waiting.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().Is(kTargetClosed)) << ended.error().Message();

  manager_.handleTargetDetached(detached("S1", "T"));
  manager_.handleTargetInfoChanged(
      {"Target.targetInfoChanged",
       base::Json{{"targetInfo", {{"targetId", "T"}, {"type", "page"}, {"url", "u"}, {"attached", false}}}},
       ""});
  manager_.handleTargetAttached(attached("S3", "T"));
  EXPECT_TRUE(manager_.TargetGone("T"));
  EXPECT_EQ(manager_.GetTarget("T"), nullptr);
  EXPECT_FALSE(manager_.GetSessionForTarget("T").has_value());
  std::vector<std::string> pages;
  for (const auto& t : manager_.GetAllPageTargets()) pages.push_back(t->targetId);
  EXPECT_EQ(pages, (std::vector<std::string>{"U"}));
  auto late = manager_.WaitForSession("T", ::vorlan::testing::kHangLimit);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(kTargetClosed));
  EXPECT_FALSE(manager_.TargetGone("U"));
}

// What a page and a frame session are sent, on a scripted endpoint that
// answers each command in turn.
TEST(SessionManagerWireTest, PageSessionsAreEnabledFramesOnlyAutoAttached) {
  ::vorlan::testing::WsServer server;
  ASSERT_TRUE(server.Start().has_value());
  ::vorlan::testing::WsScript script;
  for (int id = 1; id <= 6; ++id) {
    script.Then({::vorlan::testing::WsMessage::Text("{\"id\":" + std::to_string(id) + ",\"result\":{}}")});
  }
  server.Push(script);
  CDPClient client(server.url(), {});
  ASSERT_TRUE(client.Start(base::Context::Background()).has_value());
  SessionManager manager(client);
  manager.handleTargetAttached(attached("PS", "P", "page"));
  manager.handleTargetAttached(attached("FS", "F", "iframe"));
  ASSERT_TRUE(server.WaitForMessages(6, std::chrono::seconds(5)));
  auto connections = server.Connections();
  std::vector<std::string> sent;
  for (const auto& m : connections.at(0).received) {
    auto j = *base::ParseJSON(m.data);
    sent.push_back(j["sessionId"].get<std::string>() + " " + j["method"].get<std::string>());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"PS Page.enable", "PS Page.setLifecycleEventsEnabled",
                                            "PS Network.enable", "PS Target.setAutoAttach",
                                            "PS Runtime.runIfWaitingForDebugger", "FS Target.setAutoAttach"}));
  EXPECT_EQ(*base::ParseJSON(connections.at(0).received[3].data),
            (base::Json{{"id", 4},
                        {"method", "Target.setAutoAttach"},
                        {"params", {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}}},
                        {"sessionId", "PS"}}));
  EXPECT_TRUE(manager.GetSessionForTarget("F").has_value());
}

}  // namespace
}  // namespace vorlan::browseruse
