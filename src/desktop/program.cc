#include "desktop/program.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "analytics/client.h"
#include "base/child_env.h"
#include "base/gostr.h"
#include "base/heap.h"
#include "base/lender.h"
#include "desktop/app/bindings.h"
#include "desktop/app/envelope.h"
#include "desktop/shell/assets.h"
#include "desktop/shell/desktop_services.h"
#include "desktop/shell/session_bus.h"
#include "desktop/variant_document.h"
#include "workspaceschema/workspaceschema.h"

namespace vorlan::desktop {

const shell::Bundle& FrontendBundle();  // generated from the front-end folder
const shell::Bundle& IconBundle();      // generated from src/desktop/icon

namespace {

constexpr const char* kUsage =
    "Usage of vorlan:\n"
    "  -model string\n"
    "    \tOverride the desktop model for this launch\n";

// The main window's geometry as the application reads it. The window is
// asked on the UI thread, in its own events, and the answer kept here, so
// a save on another thread (or at shut-down, after the window is gone)
// never waits for the UI thread.
struct mainWindowGeometry {
  std::mutex mu;
  std::optional<app::mainWindowSnapshot> last;  // guarded by mu
  bool settling = false;                         // guarded by mu: a settle check is due
  std::map<int, std::function<void()>> listeners;  // guarded by mu
  int next_id = 0;                                 // guarded by mu
  guint settle_timer = 0;                          // UI thread only
};

bool sameSnapshot(const app::mainWindowSnapshot& a, const app::mainWindowSnapshot& b) {
  return a.X == b.X && a.Y == b.Y && a.Width == b.Width && a.Height == b.Height && a.Maximised == b.Maximised &&
         a.FullScreen == b.FullScreen;
}

// Takes the window's geometry now and tells the listeners when it differs
// from the last one taken (always, when `always`). A destroyed window (a
// settle check that comes after the quit) has no size and tells nothing. On
// the UI thread.
void snapshotMainWindow(const std::shared_ptr<mainWindowGeometry>& geo, shell::ShellWindow& w, bool always) {
  const shell::Rect r = w.Bounds();
  if (r.width <= 0 || r.height <= 0) return;
  const app::mainWindowSnapshot now{r.x, r.y, r.width, r.height, w.IsMaximised(), w.IsFullscreen()};
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard l(geo->mu);
    if (!always && geo->last && sameSnapshot(*geo->last, now)) return;
    geo->last = now;
    for (const auto& [id, fn] : geo->listeners) fns.push_back(fn);
  }
  for (auto& fn : fns) fn();
}

void installMainWindowHooks(app::App& application, const std::shared_ptr<shell::AppShell>& sh,
                            const std::shared_ptr<shell::ShellWindow>& window) {
  auto geo = std::make_shared<mainWindowGeometry>();
  std::weak_ptr<shell::ShellWindow> weak = window;
  // A window manager may move the frame after the event that reported the
  // change (leaving full screen, openbox puts the frame back only after the
  // client's configure), so what the window says during the event can be a
  // passing place that no later event corrects. A second look once events
  // have been quiet for a moment takes where the window settled.
  struct settleCheck {
    std::weak_ptr<mainWindowGeometry> geo;
    std::weak_ptr<shell::ShellWindow> window;
  };
  auto changed = [geo, weak] {
    auto w = weak.lock();
    if (!w) return;
    {
      std::lock_guard l(geo->mu);
      geo->settling = true;
    }
    snapshotMainWindow(geo, *w, true);
    if (geo->settle_timer != 0) g_source_remove(geo->settle_timer);
    geo->settle_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 150,
        [](gpointer data) -> gboolean {
          auto* check = static_cast<settleCheck*>(data);
          auto g = check->geo.lock();
          auto win = check->window.lock();
          if (g) g->settle_timer = 0;
          if (g && win) snapshotMainWindow(g, *win, false);
          if (g) {
            std::lock_guard l(g->mu);
            g->settling = false;
          }
          return G_SOURCE_REMOVE;
        },
        new settleCheck{geo, weak}, [](gpointer data) { delete static_cast<settleCheck*>(data); });
  };
  shell::WindowEvents ev;
  ev.moved = [changed](int, int) { changed(); };
  ev.resized = [changed](int, int) { changed(); };
  ev.maximised = changed;
  ev.restored = changed;
  // The window manager may report the full-screen size before the state:
  // the snapshot taken then says "not full screen" with full-screen bounds,
  // and only this second snapshot keeps the save from storing them.
  ev.fullscreen_changed = changed;
  window->OnEvents(std::move(ev));
  application.WindowGeometry().hooks.query = [geo]() -> std::optional<app::mainWindowSnapshot> {
    std::lock_guard l(geo->mu);
    return geo->last;
  };
  application.WindowGeometry().hooks.settling = [geo] {
    std::lock_guard l(geo->mu);
    return geo->settling;
  };
  std::weak_ptr<shell::AppShell> weak_shell = sh;
  application.WindowGeometry().hooks.catchUp = [geo, weak, weak_shell] {
    if (auto s = weak_shell.lock()) s->CatchUpWithDisplay();
    if (auto w = weak.lock()) snapshotMainWindow(geo, *w, false);
  };
  application.WindowGeometry().hooks.subscribe = [geo](std::function<void()> fn) {
    int id = 0;
    {
      std::lock_guard l(geo->mu);
      id = geo->next_id++;
      geo->listeners[id] = std::move(fn);
    }
    std::weak_ptr<mainWindowGeometry> weak_geo = geo;
    return std::vector<std::function<void()>>{[weak_geo, id] {
      if (auto g = weak_geo.lock()) {
        std::lock_guard l(g->mu);
        g->listeners.erase(id);
      }
    }};
  };
  application.WindowGeometry().hooks.showAndFocus = [weak_shell, weak] {
    auto s = weak_shell.lock();
    if (!s) return;
    s->InvokeAsync([weak] {
      if (auto w = weak.lock()) {
        w->Show();
        w->Focus();
      }
    });
  };
}

// The program's end after its loop: the window shell and the application
// go one after the other on this thread. A part that another thread still
// uses is waited for a bounded time; past that the process ends without the
// rest of the clean-up (its exit would free what those threads still use,
// under them), saying what it waited for. A watch bounds the whole.
class BoundedQuit {
 public:
  static constexpr std::chrono::seconds kPartLimit{10};
  static constexpr std::chrono::seconds kWholeLimit{30};

  BoundedQuit() {
    watch_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, kWholeLimit, [&] { return done_; })) return;
      leave(fmt::format("{} after {} s", waitingFor_, kWholeLimit.count()));
    });
  }
  ~BoundedQuit() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watch_.join();
  }

  // What the quit waits for from now on.
  void Step(std::string what) {
    std::lock_guard lock(mu_);
    waitingFor_ = std::move(what);
  }
  // Ends the process now: what is left is in use by another thread.
  [[noreturn]] void Leave(const std::string& why) { leave(fmt::format("{} after {} s", why, kPartLimit.count())); }

 private:
  [[noreturn]] static void leave(const std::string& why) {
    std::fprintf(stderr, "vorlan: the quit is still waiting for %s; ending without the rest of the clean-up\n",
                 why.c_str());
    std::fflush(nullptr);
    ::_exit(1);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;               // guarded by mu_
  std::string waitingFor_ = "the quit";  // guarded by mu_
  std::thread watch_;
};

}  // namespace

std::string_view EmbeddedVariantDocument() { return kVariantDocument; }

std::pair<int, int> CentredOver(const shell::Rect& over, int width, int height) {
  return {std::max(0, over.x + (over.width - width) / 2), std::max(0, over.y + (over.height - height) / 2)};
}

void UpdateCheckWindow::Open(shell::AppShell& sh, shell::WindowTheme theme, const shell::ShellWindow* over) {
  std::shared_ptr<shell::ShellWindow> old;
  {
    std::lock_guard l(mu_);
    old = std::move(window_);
  }
  if (old) old->Close();
  shell::WindowOptions o;
  o.name = "update-check";
  o.title = "Check for Updates";
  o.width = o.min_width = 470;
  o.height = o.min_height = 500;
  o.path = "/?update-check=true";
  o.theme = theme;
  o.role = shell::Sender::kUpdateCheck;
  if (over) {
    const shell::Rect b = over->Bounds();
    if (b.width > 0 && b.height > 0) o.position = CentredOver(b, o.width, o.height);
  }
  auto w = sh.NewWindow(o);
  std::weak_ptr<shell::ShellWindow> weak_w = w;
  w->OnClosing([this, weak_w] {
    std::lock_guard l(mu_);
    if (window_ && window_ == weak_w.lock()) window_.reset();
    return true;
  });
  {
    std::lock_guard l(mu_);
    window_ = w;
  }
  w->Show();
  w->Focus();
}

std::shared_ptr<shell::ShellWindow> UpdateCheckWindow::Current() {
  std::lock_guard l(mu_);
  return window_;
}

base::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--" ) break;
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "h" || name == "help") return base::Fail("{}", kUsage);
    if (name != "model") return base::Fail("flag provided but not defined: -{}\n{}", name, kUsage);
    if (!has_value) {
      if (i + 1 >= args.size()) return base::Fail("flag needs an argument: -model\n{}", kUsage);
      value = args[++i];
    }
    out.model = value;
  }
  return out;
}

std::vector<shell::MenuItem> BuildMenuBar(const app::appVariantMetadata& variant, const MenuActions& a,
                                          bool developer) {
  using shell::MenuItem;
  auto item = [](std::string label, std::string accel, std::function<void()> fn) {
    MenuItem m;
    m.label = std::move(label);
    m.accelerator = std::move(accel);
    m.action = std::move(fn);
    return m;
  };
  MenuItem sep;
  sep.separator = true;
  auto run = [a](const char* script) { return [a, script] { if (a.run_in_main) a.run_in_main(script); }; };
  MenuItem app_menu;
  app_menu.label = variant.AppName;
  app_menu.submenu = {item("About " + variant.AppName, "", a.about),
                      item("Check for Updates…", "", a.check_for_updates),
                      sep,
                      item("Settings…", "CmdOrCtrl+comma", run(kOpenSettings)),
                      sep,
                      item("Quit " + variant.AppName, "CmdOrCtrl+q", a.quit)};
  MenuItem edit;
  edit.role = "edit";
  MenuItem view;
  view.label = "View";
  view.submenu = {item("Reload", "CmdOrCtrl+r", a.reload),
                  item("Force Reload", "CmdOrCtrl+Shift+r", a.force_reload),
                  sep,
                  item("Actual Size", "CmdOrCtrl+0", run(kZoomActualSize)),
                  item("Zoom In", "CmdOrCtrl+plus", run(kZoomIn)),
                  item("Zoom Out", "CmdOrCtrl+-", run(kZoomOut)),
                  sep,
                  item("Toggle Full Screen", "F11", a.toggle_fullscreen)};
  MenuItem window;
  window.role = "window";
  MenuItem help;
  help.label = "Help";
  help.submenu = {item("Vorlan Documentation", "", a.open_docs),
                  item(std::string("Visit ") + VORLAN_HELP_SITE_DOMAIN, "", a.open_site)};
  std::vector<MenuItem> bar = {app_menu, edit, view, window, help};
  if (developer) {
    MenuItem dev;
    dev.label = "Developer";
    dev.submenu = {item("Reset Onboarding State", "", a.reset_onboarding)};
    bar.push_back(dev);
  }
  return bar;
}

void ResetOnboardingFromMenu(app::App& app, const std::function<void()>& reload) {
  if (auto r = app.Onboarding().ResetOnboarding(); !r) {
    app.Window().Log("error", fmt::format("failed to reset onboarding error={}", base::GoQuote(r.error().Message())));
  }
  if (reload) reload();
}

int RunDesktop(int argc, char** argv) {
  base::MapLargeBlocksApart();
  // The credentials leave the environment before anything can start a
  // child from it: GTK and WebKit start theirs (web and network processes,
  // bus helpers) from `environ`, past the child cleaner.
  base::TakeCredentialVariables();
  workspaceschema::EnsureRegistered();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto cmd = ParseCommandLine(args);
  if (!cmd) {
    std::fputs(cmd.error().Message().c_str(), stderr);
    return 2;
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    std::fputs("vorlan: no display (DISPLAY and WAYLAND_DISPLAY are unset)\n", stderr);
    return 1;
  }
  // Before GTK: what it and WebKit start on the bus ends with the program.
  // Destroyed last, once the shell is gone.
  std::unique_ptr<shell::PrivateSessionBus> session_bus;
  if (auto bus = shell::PrivateSessionBus::StartIfNone()) {
    session_bus = std::move(*bus);
  } else {
    std::fprintf(stderr, "vorlan: %s; running without one\n", bus.error().Message().c_str());
  }

  // Step 2: the application object and the bound service.
  std::shared_ptr<app::App> application = app::NewApp({app::WithStartupModel(cmd->model)});
  // The user's projects are the folders the user opens (the first start's
  // welcome offers it); the folder the program was launched from is not one.
  application->desktopState.addWorkingFolderOnFirstLoad = false;
  // VORLAN_DESKTOP_TRACE=1 writes each start-up and shut-down step to
  // standard error, for the tests that drive the real program.
  if (const char* trace = std::getenv("VORLAN_DESKTOP_TRACE"); trace != nullptr && std::string_view(trace) == "1") {
    application->Lifecycle().lifecycleTrace = [](std::string_view step) {
      std::fprintf(stderr, "[desktop-trace] %.*s\n", static_cast<int>(step.size()), step.data());
    };
  }
  // VORLAN_ANALYTICS_ENDPOINT, when not blank, replaces the ingestion
  // address the build was made with (a local collector, or the loopback
  // fake of the tests that drive the real program).
  if (const char* endpoint = std::getenv("VORLAN_ANALYTICS_ENDPOINT")) {
    std::string address = base::TrimSpace(endpoint);
    if (!address.empty()) {
      application->Lifecycle().telemetryClientSetup = [address](analytics::ClientOptions& o) { o.endpoint = address; };
    }
  }
  auto bindings = std::make_shared<std::map<std::string, app::BoundOperation>>(app::serviceBindings(*application));
  // The variant record (step 5) is read first: the notification service
  // names the application with it. Reading it has no effects.
  const app::appVariantMetadata variant = app::loadAppVariantMetadata(EmbeddedVariantDocument());
  // Steps 3-4: the dock-badge service, the notification service, then the
  // bound service; the first two go to the attention code.
  auto dock = shell::DockBadgeService::Connect("application://vorlan.desktop");
  auto notifications = shell::NotificationService::Connect(variant.AppName);
  application->Attention().AttachServices(dock, notifications);
  // Step 5: the start-up themes (the first load of the desktop state) and
  // the variant record.
  auto [theme, mac_appearance] = application->Theme().StartupWindowThemes();

  // Steps 6-8: assets behind the local API, the filtered logger, the shell.
  shell::AppShellOptions opts;
  opts.name = variant.AppName;
  opts.description = fmt::format("AI coding assistant\nVersion {}", app::kAppVersion);
  opts.icon_png = IconBundle().at("icon.png");
  opts.assets = app::APIBridgeMiddleware(*application, shell::AssetServer(FrontendBundle()));
  opts.api_token = application->apiToken;
  opts.suppress_log = app::shouldSuppressShellMessage;
  opts.startup = [application] { (void)application->Lifecycle().ServiceStartup(base::Context::Background()); };
  opts.shutdown = [application] { (void)application->Lifecycle().ServiceShutdown(); };
  opts.should_quit = [application] {
    application->Window().MarkQuitting();
    // The windows close next: a move the windowing system has made but not
    // yet reported becomes a pending save while the main window is there.
    if (application->WindowGeometry().hooks.catchUp) application->WindowGeometry().hooks.catchUp();
    return true;
  };
  opts.call = [bindings](const std::string& name, const base::Json& call_args) {
    return app::callBound(*bindings, name, call_args);
  };
  opts.on_frontend_event = [application](const std::string& name, const base::Json& payload) {
    application->FrontendEventListeners().Dispatch(name, payload);
  };
  // VORLAN_HARDWARE_ACCELERATION: never, always, or auto (the shell asks
  // the display); a value of another kind counts as auto.
  const char* acceleration = std::getenv(std::string(shell::kAccelerationVariable).c_str());
  if (auto setting = shell::ParseAccelerationSetting(acceleration ? acceleration : "")) {
    opts.acceleration = *setting;
  } else {
    application->Window().Log("warn", fmt::format("[desktop] {}; asking the display", setting.error().Message()));
  }
  auto created = shell::AppShell::Create(std::move(opts));
  if (!created) {
    std::fprintf(stderr, "vorlan: %s\n", created.error().Message().c_str());
    return 1;
  }
  // The shell is lent to everything else (the application, its tasks, the
  // menu's and the window hooks' weak pointers): no other thread can keep it
  // alive, so it is destroyed on this thread, where its toolkit objects live.
  base::Lender<shell::AppShell> shell_lender(std::move(*created));
  std::shared_ptr<shell::AppShell> sh = shell_lender.Lend();

  // Steps 9-11: menu bar and main window.
  std::shared_ptr<shell::ShellWindow> main_window;
  auto update_check = std::make_shared<UpdateCheckWindow>();
  std::weak_ptr<shell::AppShell> weak_shell = sh;
  MenuActions actions;
  actions.about = [weak_shell] {
    if (auto s = weak_shell.lock()) s->ShowAbout();
  };
  actions.check_for_updates = [weak_shell, update_check, theme, &main_window] {
    if (auto s = weak_shell.lock()) update_check->Open(*s, theme, main_window.get());
  };
  auto with_main = [&main_window](auto fn) {
    return [&main_window, fn] {
      if (main_window) fn(*main_window);
    };
  };
  actions.hide = with_main([](shell::ShellWindow& w) { w.Hide(); });
  actions.quit = [application, weak_shell] {
    application->Window().MarkQuitting();
    if (auto s = weak_shell.lock()) s->Quit();
  };
  actions.reload = with_main([](shell::ShellWindow& w) { w.Reload(false); });
  actions.force_reload = with_main([](shell::ShellWindow& w) { w.Reload(true); });
  actions.toggle_fullscreen = with_main([](shell::ShellWindow& w) { w.ToggleFullscreen(); });
  actions.run_in_main = [&main_window](const std::string& script) {
    if (main_window) main_window->ExecJS(script);
  };
  actions.open_docs = [] { (void)app::openURLInBrowser(VORLAN_HELP_DOCS_URL); };
  actions.open_site = [] { (void)app::openURLInBrowser(VORLAN_HELP_SITE_URL); };
  actions.reset_onboarding = [application, &main_window] {
    ResetOnboardingFromMenu(*application, [&main_window] {
      if (main_window) main_window->Reload(false);
    });
  };
  sh->SetMenu(BuildMenuBar(variant, actions, false));

  std::vector<app::geometryScreen> screens;
  for (const auto& m : sh->Monitors()) {
    screens.push_back({{m.geometry.x, m.geometry.y, m.geometry.width, m.geometry.height},
                       {m.work_area.x, m.work_area.y, m.work_area.width, m.work_area.height},
                       m.primary});
  }
  const app::MainWindowOptionsResult wanted =
      application->WindowGeometry().Options(screens, variant.DesktopName, theme, mac_appearance, true);
  shell::WindowOptions mo;
  mo.name = wanted.Name;
  mo.title = wanted.Title;
  mo.width = wanted.Width;
  mo.height = wanted.Height;
  mo.min_width = wanted.MinWidth;
  mo.min_height = wanted.MinHeight;
  mo.path = wanted.URL;
  mo.frameless = wanted.Frameless;
  mo.theme = theme;
  mo.file_drop = wanted.FileDrop;
  mo.position = wanted.Position;
  mo.start_maximised = wanted.StartMaximised;
  mo.role = shell::Sender::kMainWindow;
  main_window = sh->NewWindow(mo);
  installMainWindowHooks(*application, sh, main_window);
  if (variant.AppName != app::kDefaultAppName) sh->SetMenu(BuildMenuBar(variant, actions, true));

  // Step 12: the main window's hook. Closing outside quitting only hides it.
  std::weak_ptr<shell::ShellWindow> weak_main = main_window;
  main_window->OnClosing([application, weak_main] {
    if (application->Window().IsQuitting()) return true;
    if (auto w = weak_main.lock()) w->Hide();
    return false;
  });
  main_window->Show();
  // Window managers may place a new window themselves; the restored
  // position is asked for again once it is mapped.
  if (wanted.Position) main_window->Move(wanted.Position->first, wanted.Position->second);
  std::weak_ptr<app::App> weak_app = application;
  sh->OnSystemThemeChanged([weak_app] {
    if (auto a = weak_app.lock()) a->Theme().NotifySystemThemeChanged();
  });

  // Step 13. The application counts as active while one of its windows
  // has focus.
  application->AttachWindowRuntime(sh, main_window);
  application->Attention().SetAppActive(true);
  sh->OnActiveChanged([weak_app](bool active) {
    if (auto a = weak_app.lock()) a->Attention().SetAppActive(active);
  });

  // SIGTERM and SIGINT quit as the Quit item does, so the shut-down hook runs.
  auto on_signal = +[](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_CONTINUE;
  };
  auto quit_on_signal = std::make_unique<std::function<void()>>(actions.quit);
  guint term_source = g_unix_signal_add(SIGTERM, on_signal, quit_on_signal.get());
  guint int_source = g_unix_signal_add(SIGINT, on_signal, quit_on_signal.get());

  // Step 14.
  auto ran = sh->Run();
  g_source_remove(term_source);
  g_source_remove(int_source);
  // The shell's hooks and menu hold the application, and the application
  // holds the shell: break that cycle so the shell is destroyed here, on
  // this thread, and the application's tasks are joined before exit rather
  // than left running into the process's own tear-down.
  BoundedQuit quit;
  application->DetachWindowRuntime();
  main_window.reset();
  quit_on_signal.reset();
  actions = MenuActions{};
  quit.Step("the page's requests still being served");
  if (!sh->WaitForRequests(BoundedQuit::kPartLimit)) quit.Leave("the page's requests still being served");
  sh.reset();
  quit.Step("threads still using the window shell");
  if (!shell_lender.Recall(BoundedQuit::kPartLimit)) quit.Leave("threads still using the window shell");
  opts = shell::AppShellOptions{};
  std::weak_ptr<app::App> left = application;
  // The shell's options hold the application, which goes with them.
  quit.Step("the window shell's destruction");
  shell_lender.TakeOwner().reset();
  quit.Step("the application's tasks");
  application.reset();
  quit.Step("another holder of the application");
  for (auto end = std::chrono::steady_clock::now() + BoundedQuit::kPartLimit; !left.expired();) {
    if (std::chrono::steady_clock::now() > end) quit.Leave("another holder of the application");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace vorlan::desktop
