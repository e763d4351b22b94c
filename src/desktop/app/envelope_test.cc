/*
 * Exercises the API envelope from body text to reply, and the window calls around it. The
 * coercions, reply writers and theme lookup are called directly. The fixture attaches a
 * RecordingShell to a new App and puts APIBridgeMiddleware in front of a handler that counts its
 * calls, so a test can see which way a request went and what it logged. Good builds a request that
 * passes the guard, and the refusal test spoils it one way at a time. The event tests compare what
 * the shell recorded before attaching, while attached and after MarkQuitting.
 */
#include "desktop/app/envelope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/records/record_fields_desktop.h"
#include "desktop/shell/recording_shell.h"

namespace vorlan::desktop::app {
namespace {

// Goes through readBody, so the coercion tests start from the same fallback to an empty object
// that the routes get.
Body ParseBody(std::string_view text) {
  ApiRequest req;
  req.body = std::string(text);
  return readBody(req);
}

TEST(EnvelopeBody, NonObjectBodiesBehaveLikeEmpty) {
  for (const char* text : {"", "not json", "[1,2]", "null", "42", "{\"a\":"}) {
    SCOPED_TRACE(text);
    Body b = ParseBody(text);
    EXPECT_TRUE(b.is_object() && b.empty());
    // The caller's default must come through even when the body was unusable.
    EXPECT_EQ(bodyInt(b, "limit", 50), 50);
  }
}

// Limit is bound to the key "half" on purpose, so that a single decode shows both fields that fit
// and one that does not.
struct BodyStructReq {
  std::string WorkspaceID, Tag;
  int Limit = 0;
};
VORLAN_DESKTOP_FIELDS(BodyStructReq) {
  f("workspaceID", v.WorkspaceID);
  f("tag", v.Tag);
  f("half", v.Limit);  // 2.5 does not fit an int: stays zero
}
VORLAN_DESKTOP_CODEC(BodyStructReq)

TEST(EnvelopeBody, CoercionsFollowTheirRules) {
  // One body serves all the checks below; most keys hint at the kind of value they carry, such as
  // "s25f" for the string "25.0".
  Body b = ParseBody(R"({"ws": "  id1 ", "n12": 12, "big": 1234567, "tiny": 0.00001, "half": 2.5,
    "t": true, "nul": null, "arr": [1], "neg": -2.9, "pos": 25.9, "s25": "25", "s25f": "25.0",
    "s25b": " 25", "splus": "+7", "bool": true, "c2": 2, "c0": 0, "ctrue": "true", "c1": "1",
    "cTrue": "True", "cyes": "yes", "images": ["a", 3, " b"], "single": "a",
    "request": null, "workspaceID": "w", "tag": "v1", "huge": 1e300})");
  EXPECT_EQ(bodyStringSimple(b, "ws"), "id1");
  EXPECT_EQ(bodyStringSimple(b, "n12"), "12");
  EXPECT_EQ(bodyStringSimple(b, "big"), "1.234567e+06");
  EXPECT_EQ(bodyStringSimple(b, "tiny"), "1e-05");
  EXPECT_EQ(bodyStringSimple(b, "half"), "2.5");
  EXPECT_EQ(bodyStringSimple(b, "t"), "true");
  EXPECT_EQ(bodyStringSimple(b, "nul"), "");
  EXPECT_EQ(bodyStringSimple(b, "arr"), "");
  EXPECT_EQ(bodyStringSimple(b, "missing"), "");
  EXPECT_EQ(bodyInt(b, "pos", 50), 25);
  EXPECT_EQ(bodyInt(b, "neg", 50), -2);
  EXPECT_EQ(bodyInt(b, "s25", 50), 25);
  EXPECT_EQ(bodyInt(b, "splus", 50), 7);
  // "25.0" and " 25" each hold a character that is not a digit, so both give the default. bodyInt
  // does not trim, unlike bodyStringSimple.
  EXPECT_EQ(bodyInt(b, "s25f", 50), 50);
  EXPECT_EQ(bodyInt(b, "s25b", 50), 50);
  // A boolean is not counted as a number here, though bodyBool does accept numbers.
  EXPECT_EQ(bodyInt(b, "bool", 50), 50);
  EXPECT_EQ(bodyInt(b, "nul", 50), 50);
  EXPECT_EQ(bodyInt(b, "huge", 50), 50);
  for (const char* key : {"bool", "c2", "ctrue", "c1"}) EXPECT_TRUE(bodyBool(b, key)) << key;
  for (const char* key : {"c0", "nul", "cTrue", "cyes", "missing", "arr"}) EXPECT_FALSE(bodyBool(b, key)) << key;
  EXPECT_EQ(bodyStringSlice(b, "images"), (std::vector<std::string>{"a", " b"}));
  EXPECT_TRUE(bodyStringSlice(b, "single").empty());
  // "request" is null, so bodyStruct falls back to the whole body, where "workspaceID" and "tag"
  // stand.
  BodyStructReq r;
  bodyStruct(b, "request", r);
  EXPECT_EQ(r.WorkspaceID, "w");
  EXPECT_EQ(r.Tag, "v1");
  EXPECT_EQ(r.Limit, 0);
}

TEST(EnvelopeReplies, OneEscapedDocumentAndALineFeed) {
  ApiResponse w;
  writeError(w, 500, base::Error("bad <tag> & co"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.headers["Content-Type"], "application/json");
  // The doubled backslashes make the expected body hold the escape sequences as text, not the
  // characters they stand for.
  EXPECT_EQ(w.body, "{\"error\":\"bad \\u003ctag\\u003e \\u0026 co\"}\n");
  ApiResponse ok;
  writeErrorOrOK(ok, base::Ok());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
}

class EnvelopeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app = NewApp({});
    shell = std::make_shared<shell::RecordingShell>();
    app->AttachWindowRuntime(shell, nullptr);
    // The handler captures the fixture, which counts the requests that went past the API.
    // GoogleTest builds a new fixture for each test, so the count starts at zero.
    mw = APIBridgeMiddleware(*app, [this](const ApiRequest&, ApiResponse& r) {
      ++next_calls;
      r.body = "asset";
    });
  }
  // A request that passes every check of apiRequestRefusal. The token header is in lower case,
  // unlike kAPITokenHeader, so each accepted request also covers the case-blind lookup.
  ApiRequest Good(std::string path) {
    ApiRequest r;
    r.method = "POST";
    r.path = std::move(path);
    r.headers["x-vorlan-token"] = app->apiToken;
    r.sender = shell::Sender::kMainWindow;
    return r;
  }
  ApiResponse Send(const ApiRequest& r) {
    ApiResponse resp;
    mw(r, resp);
    return resp;
  }
  std::unique_ptr<App> app;
  std::shared_ptr<shell::RecordingShell> shell;
  // Declared after app and so destroyed before it, since the middleware holds a reference to the
  // app.
  Middleware mw;
  int next_calls = 0;
};

// The log lines requests wrote (attaching the window registers the voice
// hooks, which logs once).
std::vector<shell::RecordingShell::LogLine> RequestLogs(const shell::RecordingShell& sh) {
  std::vector<shell::RecordingShell::LogLine> out;
  for (auto& l : sh.Logs()) {
    if (l.message != "registering realtime transcription event hooks") out.push_back(l);
  }
  return out;
}

TEST_F(EnvelopeFixture, DispatchByPrefixAndPlainNotFound) {
  // A token has to exist here, because an empty one would make the guard refuse every request
  // below.
  ASSERT_EQ(app->apiToken.size(), 64u);
  // None of these starts with "/api/", slash included, so they go to the next handler without a
  // guard check.
  for (const char* p : {"/api", "/apifoo", "/index.html"}) {
    EXPECT_EQ(Send(Good(p)).body, "asset") << p;
  }
  EXPECT_EQ(next_calls, 3);
  // These pass the guard and find no route, so the plain 404 comes from the route table and not
  // from the asset handler.
  for (const char* p : {"/api/", "/api/Nope"}) {
    auto r = Send(Good(p));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  auto v = Send(Good("/api/GetAppVersion"));
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "{\"version\":\"0.0.15\"}\n");
  auto req = Good("/api/LogFromFrontend");
  // The spaces show that both fields are trimmed: the level still maps to kWarning, and the
  // message is logged as "[fe] hello".
  req.body = R"({"level": " warn ", "message": " hello "})";
  EXPECT_EQ(Send(req).body, "{\"ok\":true}\n");
  auto logs = RequestLogs(*shell);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, shell::LogLevel::kWarning);
  EXPECT_EQ(logs[0].message, "[fe] hello");
}

TEST_F(EnvelopeFixture, RequestsFromOutsideAreRefusedBeforeAnyRoute) {
  // A table of its own with a counting route, as the one APIBridgeMiddleware builds cannot be
  // reached from here.
  RouteTable table;
  int ran = 0;
  table.Handle("/api/Count", fixedRoute([&](const Body&) {
                 ++ran;
                 return base::Json{{"ok", true}};
               }));
  // Follows the order of guardAPI, refusal first and table second, but without its log line, so
  // these calls do not add to the warnings counted below.
  auto serve = [&](const ApiRequest& r) {
    ApiResponse resp;
    if (std::string why = apiRequestRefusal(r, app->apiToken); !why.empty()) {
      resp.status = 403;
      return resp;
    }
    table.Serve(r, resp);
    return resp;
  };
  // spoil changes an otherwise good request in one respect, so a 403 can be put down to the check
  // in question.
  struct Case {
    const char* name;
    std::function<void(ApiRequest&)> spoil;
  };
  const std::vector<Case> cases = {
      {"GET", [](ApiRequest& r) { r.method = "GET"; }},
      {"no token", [](ApiRequest& r) { r.headers.clear(); }},
      {"wrong token", [](ApiRequest& r) { r.headers["x-vorlan-token"][0] ^= 1; }},
      {"short token", [](ApiRequest& r) { r.headers["x-vorlan-token"].pop_back(); }},
      {"other view", [](ApiRequest& r) { r.sender = shell::Sender::kUnknown; }},
      {"foreign origin", [](ApiRequest& r) { r.headers["Origin"] = "https://evil.example"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiRequest r = Good("/api/Count");
    c.spoil(r);
    EXPECT_EQ(serve(r).status, 403);
    // Through the middleware: 403 {"error": "forbidden"} and a warning.
    auto resp = Send(r);
    EXPECT_EQ(resp.status, 403);
    EXPECT_EQ(resp.body, "{\"error\":\"forbidden\"}\n");
  }
  EXPECT_EQ(ran, 0);
  // One warning for each case, all from the calls through the middleware.
  EXPECT_EQ(RequestLogs(*shell).size(), cases.size());
  // The first case is the GET request, so the first line must name the method check.
  EXPECT_NE(RequestLogs(*shell)[0].message.find("path=/api/Count check=method"), std::string::npos);
  ApiRequest good = Good("/api/Count");
  good.headers["Origin"] = std::string(kAppOrigin);
  // Sent through serve because the counting handler is registered in the local table only. It also
  // shows that the application's own Origin is accepted.
  EXPECT_EQ(serve(good).status, 200);
  EXPECT_EQ(ran, 1);
}

TEST(EnvelopeEvents, NothingBeforeAttachOrAfterQuittingButRequestsStillAnswered) {
  auto app = NewApp({});
  auto sh = std::make_shared<shell::RecordingShell>();
  // No shell is attached yet: these two calls are dropped, not queued for later, as the count of
  // events below shows.
  app->Window().EmitEvent(events::kThemeChanged, base::Json::object());
  app->Window().EmitCallResult("Bootstrap", nullptr, nullptr);
  app->AttachWindowRuntime(sh, nullptr);
  app->Window().EmitEvent("  ", base::Json::object());
  app->Window().EmitEvent(events::kThreadDetached, base::Json{{"session_id", "s"}});
  base::Error err("boom");
  app->Window().EmitCallResult("Bootstrap", nullptr, &err);
  app->Window().EmitCallResult("State", base::Json{{"x", 1}}, nullptr);
  auto got = sh->Events();
  // Six calls were made; the two before attaching and the one with a blank name left nothing, so
  // three remain.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "thread:detached");
  EXPECT_EQ(got[1].name, "shell:call-result");
  // A failed call keeps "result" as null beside its "error", while a successful one has no "error"
  // key at all.
  EXPECT_EQ(got[1].payload.dump(), R"({"call_id":"Bootstrap","result":null,"error":"boom"})");
  EXPECT_EQ(got[2].payload.dump(), R"({"call_id":"State","result":{"x":1}})");
  app->Window().MarkQuitting();
  EXPECT_TRUE(app->Window().IsQuitting());
  app->Window().EmitEvent(events::kThreadDetached, base::Json::object());
  app->Window().EmitCallResult("State", nullptr, nullptr);
  EXPECT_EQ(sh->Events().size(), 3u);
  // A null next handler will do, since the only request sent is under "/api/".
  auto mw = APIBridgeMiddleware(*app, nullptr);
  ApiRequest r{"POST", "/api/GetAppVersion", {{"X-Vorlan-Token", app->apiToken}}, "", shell::Sender::kThreadWindow};
  ApiResponse resp;
  mw(r, resp);
  // Quitting silences events but does not stop requests from being answered.
  EXPECT_EQ(resp.status, 200);
}

TEST(EnvelopeEvents, EmittersRaceWithMarkQuitting) {
  auto app = NewApp({});
  auto sh = std::make_shared<shell::RecordingShell>();
  app->AttachWindowRuntime(sh, nullptr);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Eight threads with 200 events each make up to 1600 emits that can overlap MarkQuitting.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int k = 0; k < 200; ++k) app->Window().EmitEvent(events::kAgentEvent, base::Json{{"k", k}});
    });
  }
  // The quitting thread raises the flag itself, so the emitters are released just as it goes on to
  // MarkQuitting.
  threads.emplace_back([&] {
    go = true;
    app->Window().MarkQuitting();
  });
  for (auto& t : threads) t.join();
  // How many events got through depends on scheduling, so the number is not checked, only that an
  // emit after quitting adds none.
  size_t after = sh->Events().size();
  app->Window().EmitEvent(events::kAgentEvent, base::Json::object());
  EXPECT_EQ(sh->Events().size(), after);
}

TEST(EnvelopeHelpers, ThemesAndDialog) {
  EXPECT_EQ(resolveWindowThemes(" DARK ").first, shell::WindowTheme::kDark);
  EXPECT_EQ(resolveWindowThemes("dark").second, "NSAppearanceNameDarkAqua");
  EXPECT_EQ(resolveWindowThemes("light").second, "NSAppearanceNameAqua");
  EXPECT_EQ(resolveWindowThemes("system").first, shell::WindowTheme::kSystemDefault);
  // An unknown mode is treated like "system", which has no appearance name.
  EXPECT_EQ(resolveWindowThemes("neon").second, "");
  auto app = NewApp({});
  // With no shell attached the dialog call must return an error instead of reaching for a window.
  EXPECT_EQ(app->Window().OpenDirectoryDialog("t", "/").error().Message(), "desktop dialog runtime unavailable");
  auto sh = std::make_shared<shell::RecordingShell>();
  sh->SetDialogAnswer(std::string("/chosen"));
  app->AttachWindowRuntime(sh, nullptr);
  EXPECT_EQ(*app->Window().OpenDirectoryDialog("Pick", "/start"), "/chosen");
  EXPECT_EQ(sh->Dialogs()[0].title, "Pick");
  EXPECT_FALSE(sh->Dialogs()[0].attach_to_main_window);
}

}  // namespace
}  // namespace vorlan::desktop::app
