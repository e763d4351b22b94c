// The window shell with the application object in a real WebKitGTK window
// (under Xvfb: the package is declared GUI).
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "agent/events/event_bus.h"
#include "agent/window/window_items.h"
#include "agent/window/window_save_payload.h"
#include "base/clock.h"
#include "base/gostr.h"
#include "config/config.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "desktop/app/bindings.h"
#include "desktop/app/envelope.h"
#include "desktop/program.h"
#include "desktop/shell/assets.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/display_test_support.h"
#include "desktop/shell/recording_shell.h"
#include "desktop/window_fixture_test_support.h"
#include "scripted/gateway.h"
#include "scripted/script.h"
#include "telemetry/sessionpersist/sessionpersist.h"
#include "testing/http_server.h"
#include "testing/zombies.h"

extern char** environ;

namespace vorlan::desktop {
const shell::Bundle& FrontendBundle();
const shell::Bundle& IconBundle();
namespace {

namespace fs = std::filesystem;
using testsupport::EvalAsync;
using testsupport::Loaded;
using testsupport::SpinUntil;
using testsupport::WindowFixture;

// The test page: Bootstrap through the bridge and through fetch, the call
// results heard through vorlan.on, everything reported by a bound call.
constexpr std::string_view kBootstrapPage = R"HTML(<!doctype html><html><body><script>
const heard = [];
vorlan.on("shell:call-result", (p) => heard.push({id: p.call_id, error: "error" in p}));
Promise.all([
  vorlan.call("Bootstrap"),
  fetch("/api/Bootstrap", {method: "POST"}).then((r) => r.json().then((j) => ({status: r.status, body: j}))),
]).then(([bridged, fetched]) => new Promise((ok) => setTimeout(() => ok([bridged, fetched]), 200)))
  .then(([bridged, fetched]) => vorlan.call("Report", {bridged, fetched, heard}))
  .catch((e) => vorlan.call("Report", {failed: String(e)}));
</script></body></html>)HTML";

constexpr std::string_view kPlainPage = "<!doctype html><html><body>plain</body></html>";

shell::Handler PageServer(std::string_view page) {
  return [page](const shell::Request& req, shell::Response& resp) {
    if (req.path != "/") {
      resp.status = 404;
      resp.body = "404 page not found\n";
      return;
    }
    resp.headers["Content-Type"] = "text/html; charset=utf-8";
    resp.body = std::string(page);
  };
}

TEST_F(WindowFixture, PageBootstrapsThroughTheBridgeAndThroughFetch) {
  Start({app::WithStartupModel("  m1 ")}, PageServer(kBootstrapPage));
  ASSERT_TRUE(SpinUntil([&] { return reported_.load(); }));
  ASSERT_FALSE(report_.contains("failed")) << report_.dump();
  const base::Json& bridged = report_["bridged"];
  EXPECT_EQ(bridged["settings"]["model"], "m1");
  EXPECT_EQ(bridged["threads"], base::Json::array());
  EXPECT_EQ(bridged["state"]["working_dir"], (base_ / "work").string());
  EXPECT_EQ(report_["fetched"]["status"], 200);
  EXPECT_EQ(report_["fetched"]["body"]["settings"]["model"], "m1");
  EXPECT_EQ(report_["fetched"]["body"]["threads"], base::Json::array());
  // Each Bootstrap emitted its call result (and State, which it reads).
  int bootstraps = 0;
  for (const auto& h : report_["heard"]) {
    if (h["id"] == "Bootstrap") ++bootstraps;
    EXPECT_FALSE(h["error"].get<bool>());
  }
  EXPECT_EQ(bootstraps, 2);
}

// The token and the view decide, in a real window; the counting route never
// runs for a refused request.
TEST_F(WindowFixture, RequestsWithoutTheTokenOrFromAnotherViewAreRefused) {
  Start({}, PageServer(kPlainPage));
  ASSERT_TRUE(SpinUntil([&] { return Loaded(View()); }));
  EXPECT_EQ(EvalAsync(View(), R"(const r = await fetch("/api/Count", {method: "GET"});
                                 return [r.status, await r.json()];)"),
            R"([403,{"error":"forbidden"}])");
  // No token: an image, a beacon (WebKit may refuse beacons to our scheme
  // outright), and a POST from an iframe, whose fetch the bridge does not
  // patch.
  EXPECT_EQ(EvalAsync(View(), R"(await new Promise((ok) => { const i = new Image(); i.onload = i.onerror = ok;
                         i.src = "/api/Count"; });
                       try { navigator.sendBeacon("/api/Count", "{}"); } catch (e) {}
                       const f = document.createElement("iframe"); document.body.appendChild(f);
                       const r = await f.contentWindow.fetch("/api/Count", {method: "POST", body: "{}"});
                       return [r.status, await r.json()];)"),
            R"([403,{"error":"forbidden"}])");
  // A token of another length and a wrong one of the right length.
  EXPECT_EQ(EvalAsync(View(), R"(const f = document.querySelector("iframe").contentWindow;
     const a = await f.fetch("/api/Count", {method: "POST", headers: {"X-Vorlan-Token": "short"}});
     const b = await f.fetch("/api/Count", {method: "POST", headers: {"X-Vorlan-Token": "0".repeat(64)}});
     return [a.status, b.status];)"),
            "[403,403]");
  // A second web view on the application's context and content manager:
  // the bridge script runs in it, yet it is not one of ours.
  GtkWidget* other = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_->NativeWebContext(),
                                             "user-content-manager", shell_->NativeContentManager(), nullptr));
  g_object_ref_sink(other);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(other), "vorlan://app/");
  ASSERT_TRUE(SpinUntil([&] { return Loaded(WEBKIT_WEB_VIEW(other)); }));
  EXPECT_EQ(EvalAsync(WEBKIT_WEB_VIEW(other), R"(const r = await fetch("/api/Count", {method: "POST"});
     let call; try { await vorlan.call("GetAppVersion"); call = "answered"; } catch (e) { call = e.message; }
     return [typeof vorlan, r.status, await r.json(), call];)"),
            R"(["object",403,{"error":"forbidden"},"forbidden"])");
  g_object_unref(other);
  EXPECT_EQ(counted_.load(), 0);
  // The good bridged POST.
  EXPECT_EQ(EvalAsync(View(), R"(const r = await fetch("/api/Count", {method: "POST"}); return r.status;)"), "200");
  EXPECT_EQ(counted_.load(), 1);
}

// A page of another origin (a loopback server) loaded in our own view cannot
// reach the local API, not even with a no-cors POST.
TEST_F(WindowFixture, ForeignOriginPageIsRefused) {
  Start({}, PageServer(kPlainPage));
  ASSERT_TRUE(SpinUntil([&] { return Loaded(View()); }));
  testing::HttpServer server;
  ASSERT_TRUE(server.Start());
  server.Route("GET", "/").Always(
      testing::Reply::Text(200, R"(<!doctype html><body><script>
        fetch("vorlan://app/api/Count", {method: "POST", mode: "no-cors", body: "{}"})
          .then(() => { document.title = "sent"; }, () => { document.title = "blocked"; });
      </script></body>)")
          .WithHeader("Content-Type", "text/html"));
  webkit_web_view_load_uri(View(), (server.url() + "/").c_str());
  ASSERT_TRUE(SpinUntil([&] {
    const char* t = webkit_web_view_get_title(View());
    return t && (std::string_view(t) == "sent" || std::string_view(t) == "blocked");
  }));
  // Whatever WebKit made of it, no route ran.
  auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  SpinUntil([&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_EQ(counted_.load(), 0);
  // The bridge is not there on a foreign page.
  EXPECT_EQ(EvalAsync(View(), "return typeof window.vorlan;"), "\"undefined\"");
}

// A loopback page, in an iframe of the application page and in a view of its
// own, cannot cancel a run: not by fetch, a no-cors POST, an image or a form.
TEST_F(WindowFixture, ForeignPagesCannotReachARealRow) {
  // Stands in for the row so that any request reaching it is counted.
  std::atomic<int> cancels{0};
  Start({[&](app::App& a) {
          a.testRoutes["/api/CancelRun"] = [&](const shell::Request&, shell::Response& w) {
            cancels.fetch_add(1);
            app::writeJSON(w, base::OrderedJson{{"ok", true}});
          };
        }},
        PageServer(kPlainPage));
  ASSERT_TRUE(SpinUntil([&] { return Loaded(View()); }));
  testing::HttpServer server;
  ASSERT_TRUE(server.Start());
  // Once every attempt has settled and the form has had its time, the page
  // says so: in its title, and to the application page when it is framed.
  server.Route("GET", "/").Always(
      testing::Reply::Text(200, R"(<!doctype html><body>
        <form id="f" method="POST" action="vorlan://app/api/CancelRun" target="sink"><input name="a" value="1"></form>
        <iframe name="sink"></iframe><script>
        Promise.allSettled([
          fetch("vorlan://app/api/CancelRun", {method: "POST", body: "{}"}),
          fetch("vorlan://app/api/CancelRun", {method: "POST", mode: "no-cors", body: "{}"}),
          new Promise((ok) => { const i = new Image(); i.onload = i.onerror = ok; i.src = "vorlan://app/api/CancelRun"; }),
        ]).then(() => { document.getElementById("f").submit(); setTimeout(() => {
          document.title = "done"; if (parent !== window) parent.postMessage("done", "*"); }, 300); });
      </script></body>)")
          .WithHeader("Content-Type", "text/html"));
  const std::string foreign = server.url() + "/";
  // A loaded machine may take long to start a page's process; the waits are
  // for events, so only a hang runs into them.
  constexpr auto kLimit = std::chrono::seconds(60);
  EXPECT_EQ(EvalAsync(View(),
                      "const done = new Promise((ok) => addEventListener('message', (e) => {"
                      " if (e.data === 'done') ok(); }));"
                      " const f = document.createElement('iframe'); f.src = " +
                          base::GoQuote(foreign) + "; document.body.appendChild(f); await done; return 1;",
                      kLimit),
            "1");
  webkit_web_view_load_uri(View(), foreign.c_str());
  ASSERT_TRUE(SpinUntil(
      [&] {
        const char* t = webkit_web_view_get_title(View());
        return t && std::string_view(t) == "done";
      },
      kLimit))
      << "uri " << (webkit_web_view_get_uri(View()) ? webkit_web_view_get_uri(View()) : "(none)") << ", title "
      << (webkit_web_view_get_title(View()) ? webkit_web_view_get_title(View()) : "(none)");
  auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  SpinUntil([&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_EQ(cancels.load(), 0);
}

// Form and blob bodies reach a route whole, by fetch and by XMLHttpRequest
// (WebKit cannot hand a body holding blobs to the scheme handler itself).
TEST_F(WindowFixture, FormAndBlobBodiesReachTheRoutesWhole) {
  Start({}, PageServer(kPlainPage));
  ASSERT_TRUE(SpinUntil([&] { return Loaded(View()); }));
  const std::string got = EvalAsync(View(), R"(
      const form = () => { const fd = new FormData(); fd.append("a\"b", "x\ny");
        fd.append("file", new Blob(["\u00e9\r\n"], {type: "audio/webm"}), "c.webm");
        fd.append("bare", new Blob(["z"])); return fd; };
      const byFetch = await (await fetch("/api/Echo", {method: "POST", body: form()})).json();
      const byXhr = await new Promise((ok) => { const x = new XMLHttpRequest(); x.open("POST", "/api/Echo");
        x.onload = () => ok(JSON.parse(x.responseText)); x.send(form()); });
      const blob = await (await fetch("/api/Echo", {method: "POST", body: new Blob(["raw"], {type: "text/x-raw"})})).json();
      const typed = await (await fetch("/api/Echo", {method: "POST", headers: {"Content-Type": "text/mine"},
        body: new Blob(["raw"], {type: "text/x-raw"})})).json();
      const strip = (r) => { const b = r.type.split("boundary=")[1]; return [r.type.split(";")[0], r.body.split(b).join("B")]; };
      return [strip(byFetch), strip(byXhr), blob, typed];)");
  const std::string form =
      R"(["multipart/form-data","--B\r\nContent-Disposition: form-data; name=\"a%22b\"\r\n\r\nx\ny\r\n)"
      R"(--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.webm\"\r\nContent-Type: audio/webm\r\n\r\né\r\n\r\n)"
      R"(--B\r\nContent-Disposition: form-data; name=\"bare\"; filename=\"blob\"\r\nContent-Type: application/octet-stream\r\n\r\nz\r\n)"
      R"(--B--\r\n"])";
  EXPECT_EQ(got, "[" + form + "," + form + R"(,{"type":"text/x-raw","body":"raw"},{"type":"text/mine","body":"raw"}])");
}

// Voice in a real window: the page's recorded clip goes up through the
// local route and the service's events come back while it still streams;
// the page's own WebSocket reaches the service through the relay.
TEST_F(WindowFixture, VoiceUploadStreamsBackAndTheRelayCarriesThePagesSocket) {
  testing::HttpServer service;
  ASSERT_TRUE(service.Start());
  ::setenv("VORLAN_DESKTOP_INFERENCE", service.url().c_str(), 1);
  Start({}, PageServer(kPlainPage));
  app_->configFactory = [] {
    auto cfg = config::NewConfig();
    cfg->Properties->Auth.Token = "tok-page";
    return cfg;
  };
  ASSERT_TRUE(SpinUntil([&] { return Loaded(View()); }));
  testing::Gate rest;
  testing::SseStream sse;
  sse.Chunk("data: {\"delta\":\"hel\"}\n\n").Chunk("data: {\"delta\":\"lo\"}\n\n", rest);
  service.Route("POST", "/audio/transcriptions").Push(testing::Reply::Stream(sse));
  EXPECT_EQ(EvalAsync(View(), R"(
      const fd = new FormData();
      fd.append("file", new Blob([new Uint8Array([26, 69, 223, 163, 0, 13, 10])], {type: "audio/webm"}), "clip.webm");
      window.voiceGot = [];
      window.voiceDone = fetch("/api/TranscribePromptAudio", {method: "POST", body: fd}).then(async (r) => {
        const rd = r.body.getReader(); const dec = new TextDecoder();
        for (;;) { const {done, value} = await rd.read(); if (done) break; voiceGot.push(dec.decode(value)); }
        return [r.status, r.headers.get("content-type"), voiceGot.join("")];
      });
      return true;)"),
            "true");
  ASSERT_TRUE(SpinUntil([&] { return EvalAsync(View(), "return voiceGot.join('');") == R"("data: {\"delta\":\"hel\"}\n\n")"; }))
      << EvalAsync(View(), "return await Promise.race([voiceDone, new Promise((ok) => setTimeout(() => ok('pending'), 500))]);");
  EXPECT_FALSE(sse.Done());
  rest.Open();
  EXPECT_EQ(EvalAsync(View(), "return await voiceDone;"),
            R"([200,"text/event-stream","data: {\"delta\":\"hel\"}\n\ndata: {\"delta\":\"lo\"}\n\n"])");
  auto up = service.Requests();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].Header("Authorization"), "Bearer tok-page");
  EXPECT_NE(up[0].body.find("filename=\"clip.webm\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                            std::string("\x1a\x45\xdf\xa3\0\r\n", 7) + "\r\n"),
            std::string::npos);

  auto realtime = service.WebSocket("/realtime");
  realtime.Push(testing::WsScript().Then({testing::WsMessage::Text(R"({"type":"transcription_session.created"})")}));
  EXPECT_EQ(EvalAsync(View(), R"(
      const url = await vorlan.call("RealtimeTranscriptionRelayURL");
      const ws = new WebSocket(url);
      await new Promise((ok, fail) => { ws.onopen = ok; ws.onerror = () => fail(new Error("no relay")); });
      const got = new Promise((ok) => { ws.onmessage = (e) => ok(e.data); });
      ws.send(JSON.stringify({type: "input_audio_buffer.commit"}));
      const data = await got;
      ws.close();
      return data;)"),
            R"("{\"type\":\"transcription_session.created\"}")");
  ASSERT_EQ(realtime.Connections().size(), 1u);
  EXPECT_EQ(realtime.Connections()[0].received,
            std::vector<testing::WsMessage>{testing::WsMessage::Text(R"({"type":"input_audio_buffer.commit"})")});
  ::unsetenv("VORLAN_DESKTOP_INFERENCE");
}

// The default bundle: once Bootstrap answered, the status line says the
// window is ready; the shot is kept for a reviewer.
TEST_F(WindowFixture, PlaceholderShowsTheBootstrapAnswer) {
  Start({}, shell::AssetServer(FrontendBundle()));
  ASSERT_TRUE(SpinUntil([&] { return Loaded(View()); }));
  std::string state;
  ASSERT_TRUE(SpinUntil([&] {
    state = EvalAsync(View(), "return document.body.dataset.bootstrap || null;");
    return state != "null";
  }));
  EXPECT_EQ(state, "\"ok\"");
  EXPECT_EQ(EvalAsync(View(), "return document.getElementById('status').textContent;"), "\"Ready\"");
  // Let the window paint the answer before the shot.
  auto painted = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  SpinUntil([&] { return std::chrono::steady_clock::now() > painted; });
  fs::create_directories(VORLAN_TEST_ARTIFACTS);
  std::string shot = std::string(VORLAN_TEST_ARTIFACTS) + "/main-window.png";
  EXPECT_EQ(std::system(("import -window root '" + shot + "'").c_str()), 0);
}

TEST_F(WindowFixture, AtMostOneUpdateCheckWindow) {
  Start({}, PageServer(kPlainPage));
  UpdateCheckWindow uc;
  uc.Open(*shell_, shell::WindowTheme::kSystemDefault);
  auto first = uc.Current();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name(), "update-check");
  EXPECT_TRUE(first->IsVisible());
  uc.Open(*shell_, shell::WindowTheme::kSystemDefault);
  auto second = uc.Current();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(first->NativeWebView(), nullptr);  // the first one was closed
  auto* view = WEBKIT_WEB_VIEW(second->NativeWebView());
  ASSERT_TRUE(SpinUntil([&] { return Loaded(view); }));
  EXPECT_STREQ(webkit_web_view_get_uri(view), "vorlan://app/?update-check=true");
  // Its view is one of ours: the bridge answers there.
  EXPECT_EQ(EvalAsync(view, "return await vorlan.call('GetAppVersion');"), "\"0.0.15\"");
}

TEST(AppIcon, TheEmbeddedIconLoads) {
  shell::AppShellOptions o;
  o.name = "Vorlan";
  o.icon_png = IconBundle().at("icon.png");
  auto sh = shell::AppShell::Create(std::move(o));
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE((*sh)->HasIcon());
}

TEST(CommandLine, ModelFlagInGoSpellings) {
  EXPECT_EQ(ParseCommandLine({"--model", "  m1 "})->model, "  m1 ");
  EXPECT_EQ(ParseCommandLine({"-model=x"})->model, "x");
  EXPECT_EQ(ParseCommandLine({})->model, "");
  EXPECT_FALSE(ParseCommandLine({"--model"}).has_value());
  auto bad = ParseCommandLine({"--nope"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("flag provided but not defined: -nope"));
}

TEST(UpdateWindow, StandsCentredOverTheMainWindowAndNeverOffTheScreensOrigin) {
  for (const auto& [over, at] : std::vector<std::pair<shell::Rect, std::pair<int, int>>>{
           {{100, 50, 1024, 720}, {100 + (1024 - 470) / 2, 50 + (720 - 500) / 2}},
           {{0, 0, 1600, 1000}, {565, 250}},
           {{0, 0, 300, 200}, {0, 0}},  // smaller than the dialog: its corner at the origin
           {{-40, 10, 400, 400}, {0, 0}},
       }) {
    EXPECT_EQ(CentredOver(over, 470, 500), at) << over.x << "," << over.y << " " << over.width << "x" << over.height;
  }
}

TEST(MenuBar, TableOfTheDefaultBuildAndTheVariantsDeveloperMenu) {
  MenuActions none;
  app::appVariantMetadata def;
  auto bar = BuildMenuBar(def, none, false);
  ASSERT_EQ(bar.size(), 5u);
  EXPECT_EQ(bar[0].label, "Vorlan");
  std::vector<std::string> labels, accels;
  for (const auto& m : bar[0].submenu) labels.push_back(m.separator ? "-" : m.label + m.role);
  // Linux names and keys: no Services menu, and Ctrl+H is no "Hide".
  EXPECT_EQ(labels, (std::vector<std::string>{"About Vorlan", "Check for Updates…", "-", "Settings…", "-", "Quit Vorlan"}));
  // Settings… runs the script that opens the page, in the main window.
  EXPECT_EQ(bar[0].submenu[3].accelerator, "CmdOrCtrl+comma");
  std::vector<std::string> scripts;
  MenuActions recording;
  recording.run_in_main = [&scripts](const std::string& script) { scripts.push_back(script); };
  BuildMenuBar(def, recording, false)[0].submenu[3].action();
  EXPECT_EQ(scripts, std::vector<std::string>{kOpenSettings});
  EXPECT_EQ(bar[1].role, "edit");
  EXPECT_EQ(bar[2].label, "View");
  for (const auto& m : bar[2].submenu) accels.push_back(m.separator ? "-" : m.label + "=" + m.accelerator);
  EXPECT_EQ(accels, (std::vector<std::string>{"Reload=CmdOrCtrl+r", "Force Reload=CmdOrCtrl+Shift+r", "-",
                                              "Actual Size=CmdOrCtrl+0", "Zoom In=CmdOrCtrl+plus",
                                              "Zoom Out=CmdOrCtrl+-", "-", "Toggle Full Screen=F11"}));
  EXPECT_EQ(bar[3].role, "window");
  EXPECT_EQ(bar[4].label, "Help");
  EXPECT_EQ(bar[4].submenu[0].label, "Vorlan Documentation");
  auto brisk = BuildMenuBar(app::loadAppVariantMetadata(R"({"appName": "Brisk"})"), none, true);
  ASSERT_EQ(brisk.size(), 6u);
  EXPECT_EQ(brisk[5].label, "Developer");
  EXPECT_EQ(brisk[5].submenu[0].label, "Reset Onboarding State");
  EXPECT_EQ(brisk[0].submenu.back().label, "Quit Brisk");
  for (const auto& [ours, gtk] : std::vector<std::pair<const char*, const char*>>{
           {"CmdOrCtrl+q", "<Control>q"},
           {"CmdOrCtrl+Shift+r", "<Control><Shift>r"},
           {"CmdOrCtrl+plus", "<Control>plus"},
           {"CmdOrCtrl+-", "<Control>minus"},
           {"Ctrl+Command+F", "<Control><Super>f"},
           {"F11", "F11"},
           {"CmdOrCtrl+0", "<Control>0"},
           {"CmdOrCtrl+comma", "<Control>comma"},
           {"Hyper+x", ""}}) {
    EXPECT_EQ(shell::GtkAccelerator(ours), gtk) << ours;
  }
}


// The Developer menu's reset: after its reload the onboarding shows again,
// also to the next start; a reset that cannot be saved is logged at error
// level and the page is reloaded all the same.
TEST_F(WindowFixture, TheDeveloperMenusResetShowsTheOnboardingAgain) {
  auto a = app::NewApp({});
  auto sh = std::make_shared<shell::RecordingShell>();
  a->AttachWindowRuntime(sh, nullptr);
  ASSERT_TRUE(a->Onboarding().CompleteOnboarding().has_value());
  int reloads = 0;
  ResetOnboardingFromMenu(*a, [&] { ++reloads; });
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(a->Onboarding().NeedsOnboarding());
  EXPECT_TRUE(app::NewApp({})->Onboarding().NeedsOnboarding()) << "the reset was not saved";
  auto errors = [&] {
    std::vector<std::string> out;
    for (const auto& l : sh->Logs()) {
      if (l.level == shell::LogLevel::kError) out.push_back(l.message);
    }
    return out;
  };
  EXPECT_TRUE(errors().empty()) << errors().front();

  // A file where the data folder was: the save fails.
  fs::remove_all(base_ / "data");
  std::ofstream(base_ / "data") << "not a folder";
  ResetOnboardingFromMenu(*a, [&] { ++reloads; });
  EXPECT_EQ(reloads, 2);
  auto logged = errors();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("failed to reset onboarding error=")) << logged[0];
}

// ---- Detached thread windows ----

// A page that keeps the window events it hears.
constexpr std::string_view kDetachPage = R"HTML(<!doctype html><html><body><script>
window.heard = [];
for (const name of ["thread:detached", "thread:reattached"]) {
  vorlan.on(name, (p) => window.heard.push(name + " " + p.session_id));
}
</script></body></html>)HTML";

std::shared_ptr<shell::ShellWindow> DetachedWindow(app::App& a, const std::string& id) {
  auto e = a.Detached().manager->get(id);
  return e ? std::dynamic_pointer_cast<shell::ShellWindow>(e->window) : nullptr;
}

// A saved thread with a title, as the engine writes it.
void SaveThread(const std::string& id, const std::string& title, base::TimePoint start) {
  auto ctx = context::NewContext();
  ctx->WithSessionID(id).WithStartTime(start).WithCWD(fs::current_path().string());
  auto bus = std::make_shared<agent::EventBus>();
  auto clock = std::make_shared<base::FakeClock>(start + std::chrono::seconds(90));
  auto engine = telemetry::sessionpersist::New(ctx, bus, clock);
  agent::WindowSavePayload p;
  p.Turn = 1;
  p.Model = "gpt-test";
  p.SessionTitle = title;
  p.Window = {agent::WindowItem::Built(base::OrderedJson{{"role", "user"}, {"content", "hello"}}),
              agent::WindowItem::Built(base::OrderedJson{{"role", "assistant"}, {"content", "Done."}})};
  engine->PersistNow(agent::Share(std::move(p)));
  engine->Close();
}

class DetachFixture : public WindowFixture {
 protected:
  void StartDetach() {
    Start({}, PageServer(kDetachPage));
    ASSERT_TRUE(SpinUntil([&] { return Loaded(View()); }));
  }
  // What the main window heard, once at least `count` events have arrived
  // and a short spell has passed in which a stray one would show.
  base::Json Heard(size_t count) {
    base::Json heard;
    SpinUntil([&] {
      heard = base::Json::parse(EvalAsync(View(), "return window.heard;"));
      return heard.size() >= count;
    });
    SpinUntil([] { return false; }, std::chrono::milliseconds(300));
    return base::Json::parse(EvalAsync(View(), "return window.heard;"));
  }
  std::string PageQuery(const std::shared_ptr<shell::ShellWindow>& w, const std::string& key) {
    auto* view = WEBKIT_WEB_VIEW(w->NativeWebView());
    EXPECT_TRUE(SpinUntil([&] { return Loaded(view); }));
    auto got = base::Json::parse(
        EvalAsync(view, "return new URLSearchParams(location.search).get('" + key + "');"));
    return got.is_string() ? got.get<std::string>() : "<none>";
  }
};

TEST_F(DetachFixture, DetachingTwiceKeepsOneWindowAndClosingByHandReattaches) {
  const base::TimePoint start = base::TimePoint() + std::chrono::hours(24 * 365 * 50);
  SaveThread("desktop_named0001", "Fix the login page", start);
  StartDetach();
  ASSERT_TRUE(app_->Detached().DetachThread(" desktop_named0001 ", 300, 20, " DARK ").has_value());
  auto w = DetachedWindow(*app_, "desktop_named0001");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Name(), "thread-desktop_named0001");
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(w->NativeWindow())), std::string("Fix the login page"));
  EXPECT_EQ(PageQuery(w, "detached"), "true");
  EXPECT_EQ(PageQuery(w, "thread"), "desktop_named0001");
  EXPECT_EQ(PageQuery(w, "theme"), "dark");
  ASSERT_TRUE(SpinUntil([&] { return w->Bounds().width == 900; }));
  EXPECT_EQ(w->Bounds(), (shell::Rect{0, 0, 900, 700}));  // (300 - 450, 20 - 40) raised to 0

  // The second detach only brings the window back.
  ASSERT_TRUE(app_->Detached().DetachThread("desktop_named0001", 0, 0, "").has_value());
  EXPECT_EQ(DetachedWindow(*app_, "desktop_named0001"), w);
  EXPECT_EQ(app_->Detached().ListDetachedThreads(), std::vector<std::string>{"desktop_named0001"});
  EXPECT_EQ(Heard(1), base::Json::parse(R"(["thread:detached desktop_named0001"])"));

  // A rename retitles the window.
  ASSERT_TRUE(app_->Threads().RenameThread("desktop_named0001", "Renamed").has_value());
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(w->NativeWindow())), std::string("Renamed"));

  // Closed as the window manager's close button does.
  gtk_window_close(GTK_WINDOW(w->NativeWindow()));
  ASSERT_TRUE(SpinUntil([&] { return w->NativeWebView() == nullptr; }));
  EXPECT_FALSE(app_->Detached().IsThreadDetached(" desktop_named0001 "));
  EXPECT_TRUE(app_->Detached().ListDetachedThreads().empty());
  EXPECT_EQ(Heard(2), base::Json::parse(
                         R"(["thread:detached desktop_named0001", "thread:reattached desktop_named0001"])"));

  // Reattaching what is not detached is no error and sends nothing.
  EXPECT_TRUE(app_->Detached().ReattachThread("desktop_named0001").has_value());
  EXPECT_TRUE(app_->Detached().ReattachThread("unknown").has_value());
  EXPECT_EQ(Heard(2).size(), 2u);
}

TEST_F(DetachFixture, ReattachClosesTheWindowAndTellsOnce) {
  StartDetach();
  ASSERT_TRUE(app_->Detached().DetachThread("t1", 1000, 500, "light").has_value());
  auto w = DetachedWindow(*app_, "t1");
  ASSERT_TRUE(w);
  ASSERT_TRUE(SpinUntil([&] { return w->Bounds().width == 900; }));
  EXPECT_EQ(w->Bounds(), (shell::Rect{550, 460, 900, 700}));
  EXPECT_EQ(PageQuery(w, "theme"), "light");
  EXPECT_TRUE(app_->Detached().IsThreadDetached("t1"));
  ASSERT_TRUE(app_->Detached().ReattachThread(" t1 ").has_value());
  EXPECT_EQ(w->NativeWebView(), nullptr);
  EXPECT_FALSE(app_->Detached().IsThreadDetached("t1"));
  EXPECT_EQ(Heard(2), base::Json::parse(R"(["thread:detached t1", "thread:reattached t1"])"));
}

// The page renames and deletes a detached thread through the bridge with
// positional arguments: the window takes the new title, then closes with
// the thread, which announces no reattachment; a refusal rejects the call.
TEST_F(DetachFixture, ThePageRenamesThenDeletesADetachedThread) {
  const base::TimePoint start = base::TimePoint() + std::chrono::hours(24 * 365 * 50);
  SaveThread("desktop_gone00001", "Old title", start);
  StartDetach();
  ASSERT_TRUE(app_->Detached().DetachThread("desktop_gone00001", 0, 0, "").has_value());
  auto w = DetachedWindow(*app_, "desktop_gone00001");
  ASSERT_TRUE(w);
  auto renamed = base::Json::parse(
      EvalAsync(View(), "return await vorlan.call('RenameThread', 'desktop_gone00001', ' New title ');"));
  EXPECT_EQ(renamed.value("session_id", ""), "desktop_gone00001");
  EXPECT_EQ(renamed.value("title", ""), "New title");
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(w->NativeWindow())), std::string("New title"));
  auto found = base::Json::parse(EvalAsync(View(), "return await vorlan.call('SearchThreads', 'new', '__all__');"));
  ASSERT_EQ(found.size(), 1u) << found.dump();

  EXPECT_EQ(EvalAsync(View(), "return await vorlan.call('DeleteThread', ' desktop_gone00001 ');"), "null");
  EXPECT_EQ(w->NativeWebView(), nullptr) << "the detached window outlived its thread";
  EXPECT_FALSE(app_->Detached().IsThreadDetached("desktop_gone00001"));
  EXPECT_EQ(EvalAsync(View(), "return await vorlan.call('SearchThreads', 'new', '__all__');"), "[]");
  EXPECT_EQ(Heard(1), base::Json::parse(R"(["thread:detached desktop_gone00001"])"));
  EXPECT_EQ(EvalAsync(View(), "try { await vorlan.call('DeleteThread'); return 'answered'; } "
                              "catch (e) { return e.message; }"),
            "\"session id is required\"");
}

TEST_F(DetachFixture, UnknownThreadsTitleSavedThemeAndAnEscapedId) {
  // 201 saved threads: the oldest is not among the 200 the title is looked
  // up in.
  const base::TimePoint start = base::TimePoint() + std::chrono::hours(24 * 365 * 50);
  for (int i = 0; i < 201; ++i) {
    SaveThread(fmt::format("desktop_many{:05}", i), fmt::format("Thread {}", i), start + std::chrono::hours(i));
  }
  StartDetach();
  ASSERT_TRUE(app_->Theme().SetThemeMode("light").has_value());
  ASSERT_TRUE(app_->Detached().DetachThread("desktop_many00000", 0, 0, "blue").has_value());
  auto old = DetachedWindow(*app_, "desktop_many00000");
  ASSERT_TRUE(old);
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(old->NativeWindow())), std::string("Vorlan — Thread"));
  EXPECT_EQ(PageQuery(old, "theme"), "light");
  ASSERT_TRUE(app_->Detached().DetachThread("desktop_many00200", 0, 0, "system").has_value());
  auto recent = DetachedWindow(*app_, "desktop_many00200");
  ASSERT_TRUE(recent);
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(recent->NativeWindow())), std::string("Thread 200"));

  // An id with '&' arrives whole and adds no parameter.
  ASSERT_TRUE(app_->Detached().DetachThread("a&theme=x b", 0, 0, "dark").has_value());
  auto odd = DetachedWindow(*app_, "a&theme=x b");
  ASSERT_TRUE(odd);
  EXPECT_EQ(PageQuery(odd, "thread"), "a&theme=x b");
  EXPECT_EQ(PageQuery(odd, "theme"), "dark");
  auto listed = app_->Detached().ListDetachedThreads();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a&theme=x b", "desktop_many00000", "desktop_many00200"}));
}

TEST_F(DetachFixture, RefusalsBeforeAnyWindow) {
  auto bare = app::NewApp({});
  EXPECT_EQ(bare->Detached().DetachThread("t", 0, 0, "").error().Message(), "desktop runtime unavailable");
  EXPECT_FALSE(bare->Detached().IsThreadDetached("t"));
  StartDetach();
  EXPECT_EQ(app_->Detached().DetachThread("  ", 0, 0, "").error().Message(), "session id is required");
  EXPECT_EQ(app_->Detached().ReattachThread("").error().Message(), "session id is required");
  auto manager = std::move(app_->Detached().manager);
  EXPECT_EQ(app_->Detached().DetachThread("t", 0, 0, "").error().Message(), "window manager not initialized");
  EXPECT_FALSE(app_->Detached().IsThreadDetached("t"));
  EXPECT_TRUE(app_->Detached().ListDetachedThreads().empty());
  EXPECT_TRUE(app_->Detached().ReattachThread("t").has_value());
  app_->Detached().manager = std::move(manager);
  EXPECT_TRUE(Heard(0).empty());
}

// ---- Dropped and picked files in the real main window ----

using shell::displaytest::DisplayChild;
using shell::displaytest::StartWindowManager;
using shell::displaytest::WindowID;

// A page whose one drop zone covers the window and records the drops heard.
constexpr std::string_view kDropPage = R"HTML(<!doctype html><html><head><style>
body { margin: 0; } #zone { position: absolute; inset: 0; }
</style></head><body><div id="zone" class="drop-zone wide" data-drop="prompt"></div><script>
window.heard = [];
vorlan.on("desktop:file-drop", (p) => window.heard.push(p));
</script></body></html>)HTML";

// A real drag from another program onto the main window: the drop reaches
// the page as "desktop:file-drop" with the readable paths and the attributes
// of the element it landed on, and the dropped file may then be previewed
// although it lies outside the workspace.
TEST_F(WindowFixture, FilesDroppedOnTheMainWindowReachThePageWithTheirTarget) {
  auto wm = StartWindowManager();
  ASSERT_TRUE(wm) << "openbox did not start";
  fs::create_directories(base_ / "outside");
  const fs::path shot = base_ / "outside/shot.png";
  std::ofstream(shot) << "png";
  const fs::path missing = base_ / "outside/gone.txt";
  fileDrop_ = true;
  Start({}, PageServer(kDropPage));
  ASSERT_TRUE(SpinUntil([&] { return Loaded(View()); }));

  DisplayChild source(
      {"/usr/bin/python3", std::string(VORLAN_TEST_SOURCE_DIR) + "/shell/testdata/drag_source.py", shot.string(),
       missing.string()});
  ASSERT_TRUE(source.Started());
  std::atomic<bool> dragged{false};
  std::string sourceID, targetID;
  std::thread user([&] {
    sourceID = WindowID("vorlan-drag-source");
    targetID = WindowID("Vorlan Test");
    if (!sourceID.empty() && !targetID.empty()) {
      testing::Sh("xdotool mousemove --window " + sourceID + " 60 50 sleep 0.3 mousedown 1 sleep 0.2 " +
                  "mousemove --window " + sourceID + " 80 70 sleep 0.2 mousemove --window " + sourceID +
                  " 120 100 sleep 0.2 mousemove --window " + targetID + " 200 200 sleep 0.3 mousemove --window " +
                  targetID + " 220 210 sleep 0.3 mouseup 1");
    }
    dragged = true;
  });
  base::Json heard = base::Json::array();
  SpinUntil(
      [&] {
        if (!dragged.load()) return false;
        heard = base::Json::parse(EvalAsync(View(), "return window.heard;"));
        return !heard.empty();
      },
      std::chrono::seconds(30));
  user.join();
  ASSERT_FALSE(sourceID.empty()) << "the drag source never showed";
  ASSERT_FALSE(targetID.empty());
  ASSERT_EQ(heard.size(), 1u) << heard.dump();
  EXPECT_EQ(heard[0], base::Json::parse(fmt::format(
                          R"({{"items": [{{"name": "shot.png", "path": {}, "isDir": false}}],
                               "targetAttrs": {{"class": "drop-zone wide", "data-drop": "prompt", "id": "zone"}}}})",
                          base::Json(shot.string()).dump())));
  EXPECT_EQ(app_->Drops().ReadDroppedImageAsDataURL(shot.string()).value_or("refused"), "data:image/png;base64,cG5n");
}

// The chooser's list of files (its first tree view), or null.
GtkWidget* PickerFileList(GtkWidget* w) {
  if (GTK_IS_TREE_VIEW(w) && gtk_widget_get_mapped(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    found = PickerFileList(GTK_WIDGET(c->data));
  }
  g_list_free(children);
  return found;
}

// The attachment picker in the real window: GTK's chooser, answered once
// shown as a user would (into the folder, every file of its list selected,
// Open); several files come back in order, a cancel gives none.
TEST_F(WindowFixture, AttachmentPickerReturnsTheChosenFiles) {
  const fs::path picked = base_ / "picked";
  fs::create_directories(picked);
  const fs::path a = picked / "a.gif", b = picked / "b.txt";
  std::ofstream(a) << "gif";
  std::ofstream(b) << "txt";
  struct Seen {
    std::string title;
    bool multiple = false;
    bool transient_for_main = false;
  };
  std::vector<Seen> seen;
  bool cancel = false;
  fileDialogShown_ = [&](void* dialog) {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    seen.push_back({gtk_window_get_title(GTK_WINDOW(dialog)), gtk_file_chooser_get_select_multiple(chooser) != 0,
                    gtk_window_get_transient_for(GTK_WINDOW(dialog)) == GTK_WINDOW(window_->NativeWindow())});
    struct Drive {
      GtkWidget* dialog;
      std::string folder;  // empty: cancel
      int ticks = 0;
    };
    auto* drive = new Drive{GTK_WIDGET(dialog), cancel ? "" : picked.string()};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
          auto* d = static_cast<Drive*>(data);
          auto* c = GTK_FILE_CHOOSER(d->dialog);
          if (d->folder.empty()) {
            gtk_dialog_response(GTK_DIALOG(d->dialog), GTK_RESPONSE_CANCEL);
            return G_SOURCE_REMOVE;
          }
          if (d->ticks++ == 0) {
            gtk_file_chooser_set_current_folder(c, d->folder.c_str());
            return G_SOURCE_CONTINUE;
          }
          // The list has the focus and every row selected (Ctrl+A in it),
          // once the folder has loaded.
          if (GtkWidget* list = PickerFileList(d->dialog)) {
            gtk_widget_grab_focus(list);
            gtk_tree_selection_select_all(gtk_tree_view_get_selection(GTK_TREE_VIEW(list)));
          }
          GSList* got = gtk_file_chooser_get_filenames(c);
          const guint n = g_slist_length(got);
          g_slist_free_full(got, g_free);
          if (n == 2 || d->ticks > 200) {
            gtk_dialog_response(GTK_DIALOG(d->dialog), GTK_RESPONSE_ACCEPT);
            return G_SOURCE_REMOVE;
          }
          return G_SOURCE_CONTINUE;
        },
        drive, [](gpointer data) { delete static_cast<Drive*>(data); });
  };
  Start({}, PageServer(kPlainPage));
  ASSERT_TRUE(SpinUntil([&] { return Loaded(View()); }));

  auto chosen = base::Json::parse(EvalAsync(View(), "return await vorlan.call('PickAttachmentFiles');"));
  EXPECT_EQ(chosen, base::Json::parse(fmt::format("[{}, {}]", base::Json(a.string()).dump(),
                                                  base::Json(b.string()).dump())));
  // A chosen file may be previewed; the folder it came from is not opened.
  EXPECT_EQ(app_->Drops().ReadDroppedImageAsDataURL(a.string()).value_or("refused"), "data:image/gif;base64,Z2lm");
  std::ofstream(picked / "c.gif") << "gif";
  EXPECT_FALSE(app_->Drops().ReadDroppedImageAsDataURL((picked / "c.gif").string()).has_value());

  cancel = true;
  EXPECT_EQ(EvalAsync(View(), "return await vorlan.call('PickAttachmentFiles');"), "[]");
  // The route answers a cancelled picker with an empty list.
  EXPECT_EQ(EvalAsync(View(), "const r = await fetch('/api/PickAttachmentFiles', {method: 'POST'});"
                              " return [r.status, await r.json()];"),
            R"([200,{"paths":[]}])");
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.title, "Attach Files");
    EXPECT_TRUE(s.multiple);
    EXPECT_TRUE(s.transient_for_main);
  }
}

// The local API's main road in a real window: the page bootstraps, adds the
// workspace and sends a prompt through fetch; the real engine answers from a
// scripted gateway; the page hears the run's events and its end, then reads
// the thread's timeline back.
TEST_F(WindowFixture, PageRunsAPromptThroughTheLocalAPI) {
  auto script = scripted::ParseScript(R"({"turns": [{"output": [
      {"type": "reasoning", "summary": "Greet the user."},
      {"type": "message", "text": ["Hello from ", "the scripted model."]}]}]})");
  ASSERT_TRUE(script.has_value()) << script.error().Message();
  scripted::Gateway gateway(*script);
  ASSERT_TRUE(gateway.Start().has_value());
  ::setenv("VORLAN_DESKTOP_INFERENCE", gateway.BaseURL().c_str(), 1);
  const fs::path repo = SignedInRepo("tok-smoke", "README.md", "smoke\n");
  ASSERT_FALSE(repo.empty());

  Start({}, PageServer(kPlainPage));
  ASSERT_TRUE(SpinUntil([&] { return Loaded(View()); }));
  const std::string got = EvalAsync(View(), R"(
      const events = [];
      vorlan.on("agent:event", (p) => events.push(p));
      const finished = new Promise((ok) => vorlan.on("agent:finished", ok));
      const post = async (name, body) => {
        const r = await fetch("/api/" + name, {method: "POST", headers: {"Content-Type": "application/json"},
                                               body: JSON.stringify(body || {})});
        return {status: r.status, body: await r.json()};
      };
      const boot = await post("Bootstrap");
      const added = await post("AddWorkspace", {path: )" + base::GoQuote(repo.string()) + R"(});
      const sent = await post("SendPrompt", {prompt: "Say hello"});
      const end = await finished;
      const timeline = await post("LoadThreadTimeline", {sessionID: end.thread_id});
      return {boot: boot.status, added, sent, types: events.map((e) => e.type), end, timeline};)",
                                    std::chrono::seconds(60));
  auto r = base::ParseJSON(got);
  ASSERT_TRUE(r && r->is_object()) << got;
  const base::Json& out = *r;
  EXPECT_EQ(out["boot"], 200);
  EXPECT_EQ(out["added"]["status"], 200) << out["added"].dump();
  EXPECT_EQ(out["added"]["body"]["path"], repo.string()) << out["added"].dump();
  EXPECT_EQ(out["sent"]["status"], 200) << out["sent"].dump();
  EXPECT_EQ(out["sent"]["body"], base::Json({{"ok", true}}));
  // Events came before the end, the answer's text among them.
  ASSERT_TRUE(out["types"].is_array()) << got;
  EXPECT_FALSE(out["types"].empty()) << got;
  const std::string types = out["types"].dump();
  EXPECT_NE(types.find("text_delta"), std::string::npos) << types;
  EXPECT_FALSE(out["end"].contains("error")) << out["end"].dump();
  ASSERT_TRUE(out["end"]["thread_id"].is_string()) << out["end"].dump();
  EXPECT_FALSE(out["end"]["thread_id"].get<std::string>().empty());
  // The timeline holds the prompt and the answer.
  EXPECT_EQ(out["timeline"]["status"], 200) << out["timeline"].dump();
  const std::string timeline = out["timeline"]["body"].dump();
  EXPECT_NE(timeline.find("Say hello"), std::string::npos) << timeline;
  EXPECT_NE(timeline.find("Hello from the scripted model."), std::string::npos) << timeline;
  EXPECT_TRUE(gateway.Problems().empty()) << gateway.Problems().front();
  EXPECT_EQ(gateway.TurnsServed(), 1u);
  // Every child the run started (git above all) was waited for; one that
  // has just ended is reaped by its runner in a moment.
  EXPECT_TRUE(SpinUntil([] { return testing::UnreapedChildren().empty(); }, std::chrono::seconds(30)))
      << fmt::format("{}", fmt::join(testing::UnreapedChildren(), ", "));
  ::unsetenv("VORLAN_DESKTOP_INFERENCE");
}

// A run that edits a file (a git checkpoint, its commit title amended) and
// runs git through the shell: every child it started is waited for.
TEST_F(WindowFixture, ARunThatCommitsACheckpointLeavesNoChildUnreaped) {
  auto script = scripted::ParseScript(R"({"turns": [
      {"output": [{"type": "custom_tool_call", "call_id": "call_patch", "name": "apply_patch",
                   "input": "*** Begin Patch\n*** Add File: notes.txt\n+hello\n*** End Patch\n"}]},
      {"output": [{"type": "function_call", "call_id": "call_git", "name": "shell",
                   "arguments": {"command": "git status --short"}}]},
      {"output": [{"type": "message", "text": ["Added notes.txt."]}]}]})");
  ASSERT_TRUE(script.has_value()) << script.error().Message();
  scripted::Gateway gateway(*script);
  ASSERT_TRUE(gateway.Start().has_value());
  ::setenv("VORLAN_DESKTOP_INFERENCE", gateway.BaseURL().c_str(), 1);
  const fs::path repo = SignedInRepo("tok-smoke", "README.md", "smoke\n");
  ASSERT_FALSE(repo.empty());

  Start({}, PageServer(kPlainPage));
  ASSERT_TRUE(SpinUntil([&] { return Loaded(View()); }));
  const std::string got = EvalAsync(View(), R"(
      const events = [];
      vorlan.on("agent:event", (p) => events.push(p.type));
      const finished = new Promise((ok) => vorlan.on("agent:finished", ok));
      const post = async (name, body) => (await fetch("/api/" + name, {method: "POST",
          headers: {"Content-Type": "application/json"}, body: JSON.stringify(body || {})})).json();
      await post("AddWorkspace", {path: )" + base::GoQuote(repo.string()) + R"(});
      await post("SendPrompt", {prompt: "Add a notes file", launchSettings: {mode: "auto"}});
      const end = await finished;
      return {end, events};)",
                                    std::chrono::seconds(90));
  auto r = base::ParseJSON(got);
  ASSERT_TRUE(r && r->is_object()) << got;
  EXPECT_FALSE((*r)["end"].contains("error")) << got;
  EXPECT_NE((*r)["events"].dump().find("checkpoint_created"), std::string::npos) << got;
  EXPECT_TRUE(fs::exists(repo / "notes.txt"));
  EXPECT_TRUE(SpinUntil([] { return testing::UnreapedChildren().empty(); }, std::chrono::seconds(30)))
      << fmt::format("{}", fmt::join(testing::UnreapedChildren(), ", "));
  ::unsetenv("VORLAN_DESKTOP_INFERENCE");
}

}  // namespace
}  // namespace vorlan::desktop
