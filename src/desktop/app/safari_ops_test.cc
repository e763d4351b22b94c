// The application's Safari operations: without a browser view or a bridge,
// the shut-down step's log line, and the local API's routes, against the
// scripted servers of the bridge's own tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "desktop/safari/safari_test_support.h"
#include "desktop/shell/recording_shell.h"

namespace vorlan::desktop::app {
namespace {

using safari::Attaching;
using safari::Greeting;
using safari::ResultMessage;
using safari::SafariBridgeFaults;
using safari::seenRequest;
using safari::scriptedServer;
using vorlan::testing::WsMessage;

// The application's side without a browser view: nothing is started, and
// shut-down of a bridge never used says nothing.
TEST(SafariOperations, WithoutAViewOrAManager) {
  auto app = NewApp({});
  auto sh = std::make_shared<shell::RecordingShell>();
  app->AttachWindowRuntime(sh, nullptr);
  auto status = app->Safari().GetStatus();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, base::OrderedJson({{"open", false}}));
  EXPECT_EQ(app->Safari().CurrentManager(), nullptr);
  EXPECT_EQ(app->Safari().GetURL().error().Message(), "safari view is not open");
  EXPECT_EQ(app->Safari().GoBack().error().Message(), "safari view is not open");
  const size_t logged = sh->Logs().size();
  app->Lifecycle().closeSafariAutomationForShutdown();
  EXPECT_EQ(sh->Logs().size(), logged);
  // Without a main window nothing can be created.
  EXPECT_EQ(app->Safari().Navigate("about:blank").error().Message(), "safari view is not initialized");
  EXPECT_EQ(app->Safari().Open("").error().Message(), "main window is not attached");
  auto bridge = newDesktopSafariBridge(*app);
  EXPECT_EQ(bridge->Evaluate("1", "", false).error().Message(), "safari view is not initialized");
  // The manager was made once, on first use.
  auto first = app->Safari().Manager();
  EXPECT_EQ(app->Safari().Manager(), first);
  EXPECT_EQ(app->Safari().CurrentManager(), first);
}

// The shut-down step logs a failed close once, at warn.
TEST_F(SafariBridgeFaults, ShutdownLogsAFailedClose) {
  auto app = NewApp({});
  auto sh = std::make_shared<shell::RecordingShell>();
  app->AttachWindowRuntime(sh, nullptr);
  configure = [](scriptedServer& s) { s.stopResult = base::Fail("stop: stuck"); };
  ws_.Push(Greeting(Attaching([](const seenRequest& r) {
    return std::vector<WsMessage>{WsMessage::Text(ResultMessage(r.id, base::OrderedJson::object()))};
  })));
  app->Safari().UseManager(Manager());
  ASSERT_TRUE(app->Safari().Call("Page.reload", nullptr).has_value());
  const size_t logged = sh->Logs().size();
  app->Lifecycle().closeSafariAutomationForShutdown();
  auto logs = sh->Logs();
  ASSERT_EQ(logs.size(), logged + 1);
  EXPECT_EQ(logs.back().level, shell::LogLevel::kWarning);
  EXPECT_EQ(logs.back().message, "[desktop-ui] safari automation shutdown failed: stop: stuck");
}

// The local API's Safari routes pass trimmed text fields and answer the
// operation's map.
TEST_F(SafariBridgeFaults, EvaluateRouteTrimsTheWorld) {
  ws_.Push(Greeting(Attaching([](const seenRequest& r) {
    return std::vector<WsMessage>{WsMessage::Text(ResultMessage(r.id, {{"result", {{"type", "number"}}}}))};
  })));
  auto app = NewApp({});
  app->AttachWindowRuntime(std::make_shared<shell::RecordingShell>(), nullptr);
  app->Safari().UseManager(Manager());
  RouteTable table;
  registerAppRoutes(*app, table);
  auto send = [&](const std::string& path, const std::string& body) {
    ApiRequest req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    ApiResponse resp;
    table.Serve(req, resp);
    return resp;
  };
  auto resp = send("/api/SafariEvaluate", R"({"expression":" 1+1 ","world":"  page  ","awaitPromise":true})");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"result\":{\"type\":\"number\"}}\n");
  resp = send("/api/SafariEvaluate", R"({"expression":"2","world":"   "})");
  EXPECT_EQ(resp.status, 200);
  auto got = Received(0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].params, base::OrderedJson({{"expression", "1+1"}, {"awaitPromise", true}, {"world", "page"}}));
  EXPECT_EQ(got[2].params, base::OrderedJson({{"expression", "2"}, {"awaitPromise", false}}));
}

}  // namespace
}  // namespace vorlan::desktop::app
