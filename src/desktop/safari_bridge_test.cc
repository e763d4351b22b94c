// The agent's Safari bridge end to end under Xvfb: the application's Safari
// operations through the real in-process automation server, the real
// WebSocket client and the real browser view in the main window, pages from
// a loopback server. The operations run on tasks of their own while this
// (the UI) thread turns the loop.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/gostr.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "desktop/app/browser_view.h"
#include "desktop/app/envelope.h"
#include "desktop/safari/safari_automation.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/webcontentsview/webcontentsview.h"
#include "testing/http_server.h"

namespace vorlan::desktop {
namespace {

using namespace std::chrono_literals;
namespace wcv = webcontentsview;

// Tests the bridge by comparing what it replies with what really happened. TurnUntil turns the
// GLib main context until a condition holds, or returns false at the limit; OffUI runs an
// operation on a second thread meanwhile. recordingServer and recordingConn wrap the real server
// and client and note their traffic in one shared bridgeRecord. SetUp hands the application a
// manager built on these wrappers before any operation runs, and the tests check replies against
// the record, the view and the page server's request list.
bool TurnUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The iteration does not block, because the condition may be met by another thread without any
    // event in this loop. The short sleep keeps an idle loop from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The shell as the application sees it, keeping the log lines.
class LoggingShell : public shell::Shell {
 public:
  explicit LoggingShell(std::shared_ptr<shell::AppShell> inner) : inner_(std::move(inner)) {}
  void EmitEvent(const std::string& name, const base::OrderedJson& payload) override {
    inner_->EmitEvent(name, payload);
  }
  // Lines are kept here and not passed to the inner shell. The lock is needed because operations
  // log from threads other than the one reading logs.
  void Log(shell::LogLevel level, const std::string& message) override {
    std::lock_guard lock(mu);
    logs.emplace_back(level, message);
  }
  base::Result<std::string> OpenDirectoryDialog(const shell::DirectoryDialogOptions& opts) override {
    return inner_->OpenDirectoryDialog(opts);
  }
  bool IsDarkMode() override { return inner_->IsDarkMode(); }
  void InvokeSync(std::function<void()> fn) override { inner_->InvokeSync(std::move(fn)); }
  void Quit() override { inner_->Quit(); }
  std::mutex mu;
  std::vector<std::pair<shell::LogLevel, std::string>> logs;

 private:
  std::shared_ptr<shell::AppShell> inner_;
};

struct sentRequest {
  int64_t id;
  std::string method;
  std::string session;
};

// What the bridge did, across its servers and connections.
struct bridgeRecord {
  // Guards the fields below, which operation threads write while the test thread reads.
  std::mutex mu;
  std::vector<sentRequest> sent;
  // One entry for each time the endpoint is asked for, not for each server created.
  std::vector<wcv::AutomationEndpoint> endpoints;
  int dials = 0;
  // Counts registrations, including a repeated one of the same view.
  int registers = 0;
  // While set, Stop fails before it reaches the real server, which therefore goes on running.
  bool failStop = false;
  // Returns a copy, so a test can walk the list without holding the lock.
  std::vector<sentRequest> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
};

class recordingConn final : public safari::safariAutomationConn {
 public:
  recordingConn(std::shared_ptr<safari::safariAutomationConn> inner, std::shared_ptr<bridgeRecord> rec)
      : inner_(std::move(inner)), rec_(std::move(rec)) {}
  base::Result<void> Close(int code, const std::string& reason) override { return inner_->Close(code, reason); }
  base::Result<void> Read(base::Duration limit, safari::safariAutomationEnvelope& out) override {
    return inner_->Read(limit, out);
  }
  base::Result<void> CheckOpen(base::Duration limit) override { return inner_->CheckOpen(limit); }
  base::Result<void> Write(base::Duration limit, const safari::safariAutomationRequest& req) override {
    {
      // Recorded before the write, so a request whose write fails is still listed. The lock ends
      // with this block, so it is not held while the socket works.
      std::lock_guard lock(rec_->mu);
      rec_->sent.push_back({req.ID, req.Method, req.SessionID});
    }
    return inner_->Write(limit, req);
  }

 private:
  std::shared_ptr<safari::safariAutomationConn> inner_;
  std::shared_ptr<bridgeRecord> rec_;
};

class recordingServer final : public safari::safariAutomationServer {
 public:
  // Wraps a real server made with the application's version; apart from a scripted Stop failure,
  // the calls reach it.
  explicit recordingServer(std::shared_ptr<bridgeRecord> rec)
      : inner_(safari::newSafariAutomationServer(std::string(app::kAppVersion))), rec_(std::move(rec)) {}
  wcv::AutomationCapabilities Capabilities() override { return inner_->Capabilities(); }
  wcv::AutomationEndpoint Endpoint() override {
    auto ep = inner_->Endpoint();
    std::lock_guard lock(rec_->mu);
    rec_->endpoints.push_back(ep);
    return ep;
  }
  base::Result<void> RegisterView(const safari::safariView& view) override {
    {
      std::lock_guard lock(rec_->mu);
      ++rec_->registers;
    }
    return inner_->RegisterView(view);
  }
  void UnregisterView(const safari::safariView& view) override { inner_->UnregisterView(view); }
  base::Result<void> Start() override { return inner_->Start(); }
  base::Result<void> Stop(base::Duration limit) override {
    {
      std::lock_guard lock(rec_->mu);
      if (rec_->failStop) return base::Fail("stop: listener stuck");
    }
    return inner_->Stop(limit);
  }

 private:
  std::shared_ptr<safari::safariAutomationServer> inner_;
  std::shared_ptr<bridgeRecord> rec_;
};

class SafariBridgeFixture : public ::testing::Test {
 protected:
  // Order matters here: the window runtime is attached before the view is needed, and the
  // recording manager is installed before the bridge is first used, so that no operation creates
  // the default manager.
  void SetUp() override {
    ASSERT_TRUE(server_.Start().has_value());
    for (const char* path : {"/x", "/y"}) {
      // With no-store, loading a page again has to ask the server again, which is what makes the
      // counts from Gets() usable.
      server_.Route("GET", path).Always(
          testing::Reply::Text(200, fmt::format("<!doctype html><title>{}</title><body>{}</body>", path, path))
              .WithHeader("Content-Type", "text/html")
              .WithHeader("Cache-Control", "no-store"));
    }
    // A page of noise, whose screenshot does not compress to little.
    server_.Route("GET", "/noise")
        .Always(testing::Reply::Text(200, R"(<!doctype html><body style="margin:0"><canvas id=c width=400 height=300>
</canvas><script>const c=document.getElementById('c').getContext('2d');const d=c.createImageData(400,300);
for(let i=0;i<d.data.length;i++)d.data[i]=(i%4==3)?255:Math.floor(Math.random()*256);c.putImageData(d,0,0);
document.title='noise';</script></body>)")
                    .WithHeader("Content-Type", "text/html"));
    app_ = app::NewApp({});
    shell::AppShellOptions o;
    o.name = "Vorlan";
    o.api_token = std::string(64, 'c');
    o.assets = [](const shell::Request&, shell::Response& resp) { resp.body = "<p>front end</p>"; };
    auto created = shell::AppShell::Create(std::move(o));
    ASSERT_TRUE(created.has_value());
    gtk_ = *created;
    shell::WindowOptions w;
    w.name = "main";
    w.title = "Vorlan";
    w.width = 1000;
    w.height = 800;
    window_ = gtk_->NewWindow(w);
    window_->Show();
    shell_ = std::make_shared<LoggingShell>(gtk_);
    app_->AttachWindowRuntime(shell_, window_);
    rec_ = std::make_shared<bridgeRecord>();
    safari::safariAutomationOptions opts;
    // The record is captured by value as a shared pointer, so it lives as long as the manager's
    // factories do.
    opts.newServer = [rec = rec_]() -> std::shared_ptr<safari::safariAutomationServer> {
      return std::make_shared<recordingServer>(rec);
    };
    opts.dialConn = [rec = rec_](base::Duration limit,
                                 const std::string& url) -> base::Result<std::shared_ptr<safari::safariAutomationConn>> {
      {
        std::lock_guard lock(rec->mu);
        // Counts attempts, whether or not the dial succeeds.
        ++rec->dials;
      }
      auto conn = safari::dialSafariAutomationConn(limit, url);
      if (!conn) return conn;
      return std::shared_ptr<safari::safariAutomationConn>(std::make_shared<recordingConn>(*conn, rec));
    };
    // Borrows the application by raw pointer. The manager is given to that same application, so it
    // must not be used after the application is gone.
    opts.ensureView = [a = app_.get()] { return a->Browser().EnsureBrowserViewDefault(); };
    app_->Safari().UseManager(std::make_shared<safari::desktopSafariAutomationManager>(std::move(opts)));
    bridge_ = app::newDesktopSafariBridge(*app_);
  }
  void TearDown() override {
    // If the page server did not start, SetUp ended before the application existed and there is
    // nothing to shut down.
    if (!app_) return;
    {
      std::lock_guard lock(rec_->mu);
      // Cleared first, so that a test that scripted a failing Stop still gets its real server
      // stopped below.
      rec_->failStop = false;
    }
    OffUI([&] {
      app_->Lifecycle().closeSafariAutomationForShutdown();
      app_->Browser().DestroyBrowserView();
    });
  }

  // Runs fn on its own thread while this one turns the loop, then joins and returns fn's result.
  // An operation that needs the UI thread would wait forever if it were called here directly.
  // Capturing locals by reference works because the join comes before the return.
  template <typename F>
  auto OffUI(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    // Atomic, as the worker sets it while the loop polls it.
    std::atomic<bool> done{false};
    if constexpr (std::is_void_v<R>) {
      std::thread t([&] {
        fn();
        done.store(true);
      });
      EXPECT_TRUE(TurnUntil([&] { return done.load(); }, 60s));
      t.join();
    } else {
      // Holds the result without asking R for a default constructor; it is filled before done is
      // set.
      std::optional<R> out;
      std::thread t([&] {
        out.emplace(fn());
        done.store(true);
      });
      EXPECT_TRUE(TurnUntil([&] { return done.load(); }, 60s));
      t.join();
      return std::move(*out);
    }
  }

  int Gets(const std::string& path) const {
    int n = 0;
    // The comparison adds 1 or 0, so this counts the GET requests for exactly this path.
    for (const auto& r : server_.Requests()) n += r.method == "GET" && r.path == path;
    return n;
  }
  int Dials() {
    std::lock_guard lock(rec_->mu);
    return rec_->dials;
  }
  // Waits until the view shows url and has finished loading it.
  bool Shows(const std::string& url) {
    return TurnUntil([&] {
      // This turns the loop again inside the outer condition. A failed GetURL gives an empty
      // string, which does not match a real page's url, so polling goes on.
      if (OffUI([&] { return bridge_->GetURL().value_or(""); }) != url) return false;
      auto view = app::browserViewManager().view();
      // The URL can change before the page is complete, so the loading state is checked as well.
      return view && !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view->NativeWidget()));
    });
  }
  // The current view's target, and the one the next view will have ("wv-1"
  // and "wv-2" in a program of its own, as ctest runs each test).
  static std::string Target() {
    auto view = app::browserViewManager().viewRef();
    // Empty when there is no view, so tests that need the id later read it while the view is still
    // there.
    return view ? view->targetID() : "";
  }
  static std::string After(const std::string& target) {
    // Skips the three characters of "wv-" and adds one to the rest: "wv-1" gives 1, then "wv-2".
    // The argument must be a real target id; an empty one makes substr throw.
    return "wv-" + std::to_string(std::stoll(target.substr(3)) + 1);
  }
  // Success gives a fixed text, so a comparison with an expected error message also fails clearly
  // when the call succeeded.
  std::string Error(const base::Result<base::Json>& r) { return r ? std::string("(success)") : r.error().Message(); }

  testing::HttpServer server_;
  std::unique_ptr<app::App> app_;
  std::shared_ptr<shell::AppShell> gtk_;
  std::shared_ptr<shell::ShellWindow> window_;
  std::shared_ptr<LoggingShell> shell_;
  std::shared_ptr<bridgeRecord> rec_;
  // Declared after app_, and so destroyed before it.
  std::shared_ptr<context::SafariBridge> bridge_;
};

// One long session over a single view: open, status, an unsupported call, navigation, back,
// reload, a refused navigation and a screenshot. Later steps depend on the page that earlier ones
// left showing.
TEST_F(SafariBridgeFixture, TheBridgeDrivesTheRealView) {
  const std::string x = server_.url() + "/x", y = server_.url() + "/y";
  auto opened = OffUI([&] { return bridge_->Open(x); });
  ASSERT_TRUE(opened.has_value()) << Error(opened);
  const std::string wv = Target();
  EXPECT_TRUE(wv.starts_with("wv-"));
  EXPECT_EQ(opened->value("targetId", ""), wv);
  // The reply to Open may come before the page is fetched, so the request and then the finished
  // load are waited for.
  ASSERT_TRUE(TurnUntil([&] { return Gets("/x") == 1; }));
  ASSERT_TRUE(Shows(x));

  auto status = OffUI([&] { return bridge_->GetStatus(); });
  ASSERT_TRUE(status.has_value()) << Error(status);
  EXPECT_EQ(status->at("open"), true);
  EXPECT_EQ(status->at("targetId"), wv);
  EXPECT_EQ(status->at("url"), x);
  const auto& ep = status->at("automationEndpoint");
  EXPECT_FALSE(ep.contains("token"));
  EXPECT_TRUE(ep.value("url", "").starts_with("ws://127.0.0.1:"));
  EXPECT_EQ(ep.value("protocolVersion", ""), "shell.webcontentsview/0.1");
  const auto& targets = status->at("capabilities").at("targets");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].at("targetId"), wv);
  EXPECT_EQ(status->at("capabilities").at("appName"), "Vorlan Desktop Safari Bridge");
  // The one dial came from Open; asking for the status added none.
  EXPECT_EQ(Dials(), 1);

  // Unsupported here: the error reply. The request reached the view, so it
  // is not sent again; the next call goes on a fresh connection.
  auto evaluated = OffUI([&] { return bridge_->Evaluate("document.title", "", true); });
  EXPECT_EQ(Error(evaluated), "Runtime.evaluate failed: webcontentsview automation is not supported on this platform");
  // Still one, since the failed call does not reconnect by itself.
  EXPECT_EQ(Dials(), 1);
  int evaluates = 0;
  for (const auto& r : rec_->Sent()) evaluates += r.method == "Runtime.evaluate";
  EXPECT_EQ(evaluates, 1);

  auto navigated = OffUI([&] { return bridge_->Navigate(y); });
  ASSERT_TRUE(navigated.has_value()) << Error(navigated);
  EXPECT_EQ(*navigated, base::Json({{"targetId", wv}, {"url", y}}));
  ASSERT_TRUE(Shows(y));
  auto back = OffUI([&] { return bridge_->GoBack(); });
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, base::Json({{"ok", true}}));
  // The view held x and then y, so one step back must show x again.
  ASSERT_TRUE(Shows(x));

  // Going back may or may not have fetched /x again, so the reload is measured against the count
  // taken here.
  const int before = Gets("/x");
  auto reloaded = OffUI([&] { return bridge_->Reload(); });
  ASSERT_TRUE(reloaded.has_value()) << Error(reloaded);
  EXPECT_TRUE(TurnUntil([&] { return Gets("/x") == before + 1; }));

  // The blank url is trimmed to an empty one, still sent, and refused by the other end. The
  // unchanged count shows that this refusal led to no new dial.
  const int dials = Dials();
  auto blank = OffUI([&] { return bridge_->Navigate("   "); });
  EXPECT_EQ(Error(blank), "Page.navigate failed: missing url");
  EXPECT_EQ(Dials(), dials);

  // The front end gives the view its size.
  OffUI([&] { app_->Browser().SetBrowserViewBounds(0, 0, 800, 600); });
  ASSERT_TRUE(OffUI([&] { return bridge_->Navigate(server_.url() + "/noise"); }).has_value());
  ASSERT_TRUE(Shows(server_.url() + "/noise"));
  auto shot = OffUI([&] { return bridge_->Call("Page.captureScreenshot", base::Json::object()); });
  ASSERT_TRUE(shot.has_value()) << Error(shot);
  const std::string data = shot->value("data", "");
  EXPECT_TRUE(std::string_view(data).starts_with("data:image/png;base64,")) << data.substr(0, 40);
  // The canvas has 400 x 300 = 120000 random pixels, about 360000 bytes of colour, so the image
  // stays far above 32768 characters. This takes a large message through the real client.
  EXPECT_GT(data.size(), 32768u);
}

// Ids run on through a close: attach 1 and navigations 2 and 3 on the first server, then attach 4
// and navigation 5 on the second.
TEST_F(SafariBridgeFixture, RequestIDsGoOnAcrossServers) {
  const std::string x = server_.url() + "/x";
  ASSERT_TRUE(OffUI([&] { return bridge_->Navigate(x); }).has_value());
  const std::string first = Target();
  ASSERT_TRUE(OffUI([&] { return bridge_->Navigate(x); }).has_value());
  auto sent = rec_->Sent();
  // Two navigations make three requests, because the first one has to attach to the target
  // beforehand.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].id, 1);
  EXPECT_EQ(sent[0].method, "Target.attachToTarget");
  EXPECT_EQ(sent[1].id, 2);
  EXPECT_EQ(sent[1].method, "Page.navigate");
  EXPECT_FALSE(sent[1].session.empty());
  EXPECT_EQ(sent[2].id, 3);
  // The same session again: the second navigation reuses the attachment.
  EXPECT_EQ(sent[2].session, sent[1].session);
  {
    std::lock_guard lock(rec_->mu);
    // The view is registered for both navigations, although it is the same view and was attached
    // once.
    EXPECT_EQ(rec_->registers, 2);
  }

  // Closes the manager's server and destroys the view, so the next call has to build both anew.
  ASSERT_TRUE(OffUI([&] { return bridge_->Close(); }).has_value());
  EXPECT_EQ(app::browserViewManager().viewRef(), nullptr);
  auto again = OffUI([&] { return bridge_->Navigate(x); });
  ASSERT_TRUE(again.has_value()) << Error(again);
  EXPECT_EQ(again->value("targetId", ""), After(first));
  sent = rec_->Sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3].id, 4);
  EXPECT_EQ(sent[3].method, "Target.attachToTarget");
  EXPECT_EQ(sent[4].id, 5);
  EXPECT_EQ(Dials(), 2);
  std::lock_guard lock(rec_->mu);
  // Each server's endpoint was read once, and the second server has a URL and a token of its own.
  ASSERT_EQ(rec_->endpoints.size(), 2u);
  EXPECT_NE(rec_->endpoints[0].URL, rec_->endpoints[1].URL);
  EXPECT_NE(rec_->endpoints[0].Token, rec_->endpoints[1].Token);
}

// The front end destroys the view under an attached bridge: the next call
// drives the new view, and the old target is gone from the server.
TEST_F(SafariBridgeFixture, AViewDestroyedByTheFrontEndIsRetired) {
  const std::string x = server_.url() + "/x", y = server_.url() + "/y";
  ASSERT_TRUE(OffUI([&] { return bridge_->Open(x); }).has_value());
  // Worked out before the view goes, as Target() is empty afterwards.
  const std::string next = After(Target());
  OffUI([&] { app_->Browser().DestroyBrowserView(); });
  auto navigated = OffUI([&] { return bridge_->Navigate(y); });
  ASSERT_TRUE(navigated.has_value()) << Error(navigated);
  EXPECT_EQ(navigated->value("targetId", ""), next);
  // The null params reach the server as an empty object.
  auto listed = OffUI([&] { return bridge_->Call("App.listTargets", nullptr); });
  ASSERT_TRUE(listed.has_value()) << Error(listed);
  ASSERT_EQ(listed->at("targets").size(), 1u) << listed->dump();
  EXPECT_EQ(listed->at("targets")[0].at("targetId"), next);
  auto sent = rec_->Sent();
  // Attach and navigate for the old view are entries 0 and 1; attach and navigate for the new one
  // are 2 and 3. The listing may follow, hence at least four.
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[2].method, "Target.attachToTarget");  // attached anew
  // The second attach went over a new connection, not the one used with the destroyed view.
  EXPECT_EQ(Dials(), 2);
  ASSERT_TRUE(Shows(y));
}

// Covers the status without a view, the status of a view that the bridge did not open, and a
// server that refuses to stop.
TEST_F(SafariBridgeFixture, StatusStartsNoConnectionAndShutdownKeepsTheView) {
  auto none = OffUI([&] { return bridge_->GetStatus(); });
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, base::Json({{"open", false}}));
  {
    std::lock_guard lock(rec_->mu);
    // No endpoint was read, since the status returns before it needs a server.
    EXPECT_TRUE(rec_->endpoints.empty());
  }
  // Opens the view as the front end does, so the bridge has sent nothing yet.
  OffUI([&] { app_->Browser().InitBrowserView(0, 0, 600, 400, server_.url() + "/x"); });
  auto status = OffUI([&] { return bridge_->GetStatus(); });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->at("open"), true);
  EXPECT_EQ(Dials(), 0);
  {
    std::lock_guard lock(rec_->mu);
    // The status started a server and read its endpoint, while the dial count above stayed at
    // zero.
    EXPECT_EQ(rec_->endpoints.size(), 1u);
    // From here on Stop fails, for the shutdown and for the Close at the end.
    rec_->failStop = true;
  }
  OffUI([&] { app_->Lifecycle().closeSafariAutomationForShutdown(); });
  {
    std::lock_guard lock(shell_->mu);
    int warned = 0;
    for (const auto& [level, line] : shell_->logs) {
      // Other parts of the application log too, so lines that do not mention safari are skipped.
      if (line.find("safari") == std::string::npos) continue;
      ++warned;
      EXPECT_EQ(level, shell::LogLevel::kWarning);
      EXPECT_EQ(line, "[desktop-ui] safari automation shutdown failed: stop: listener stuck");
    }
    // The failed stop is reported once, as a warning, and does not come back to the caller as an
    // error.
    EXPECT_EQ(warned, 1);
  }
  EXPECT_NE(app::browserViewManager().viewRef(), nullptr);
  // A failed close leaves the view in place for SafariClose too.
  auto closed = OffUI([&] { return bridge_->Close(); });
  // The manager's error returns before the view is destroyed, so the caller sees the failure and
  // the view is still there.
  EXPECT_FALSE(closed.has_value());
  EXPECT_NE(app::browserViewManager().viewRef(), nullptr);
}

}  // namespace
}  // namespace vorlan::desktop
