// A view whose web process is killed, in a real window under Xvfb.
#include "desktop/shell/web_process_watch.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/shell/assets.h"
#include "desktop/shell/display_test_support.h"
#include "desktop/shell/gtk_shell.h"

namespace vorlan::desktop::shell {
namespace {

bool PumpUntil(const std::function<bool()>& done) {
  return displaytest::IterateUntil(done, std::chrono::seconds(60));
}

// Ends this process's web processes (the view's is among them) with
// SIGKILL, as the kernel ends one out of memory; WebKit reports it as a
// crash. (A SIGSEGV sent from outside may be caught by JavaScriptCore's own
// handler.)
int KillWebProcesses() {
  std::istringstream pids(testing::Sh("pgrep -P " + std::to_string(::getpid()) + " WebKitWebProces").out);
  int killed = 0;
  for (pid_t pid; pids >> pid;) killed += ::kill(pid, SIGKILL) == 0;
  return killed;
}

GtkWidget* FindInfoBar(GtkWidget* widget) {
  if (GTK_IS_INFO_BAR(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = FindInfoBar(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// What the bar says ("" while it is hidden or not made) and whether it
// offers Reload.
struct Bar {
  std::string text;
  bool offers_reload = false;
  bool operator==(const Bar&) const = default;
};

Bar BarOf(GtkWidget* window) {
  GtkWidget* bar = FindInfoBar(window);
  if (bar == nullptr || !gtk_widget_get_visible(bar)) return {};
  Bar out;
  GList* content = gtk_container_get_children(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))));
  if (content && GTK_IS_LABEL(content->data)) out.text = gtk_label_get_text(GTK_LABEL(content->data));
  g_list_free(content);
  GList* actions = gtk_container_get_children(GTK_CONTAINER(gtk_info_bar_get_action_area(GTK_INFO_BAR(bar))));
  for (GList* a = actions; a != nullptr; a = a->next) {
    if (!GTK_IS_BUTTON(a->data) || !gtk_widget_get_visible(GTK_WIDGET(a->data))) continue;
    const char* label = gtk_button_get_label(GTK_BUTTON(a->data));
    if (label != nullptr && std::string_view(label) == "_Reload") out.offers_reload = true;
  }
  g_list_free(actions);
  return out;
}

constexpr const char* kReloaded = "The page stopped unexpectedly and was reloaded.";
constexpr const char* kNotReloaded = "The page stopped unexpectedly again and was not reloaded.";

// Each load of the page is one request for it; the view's web process is
// killed again and again: reloaded three times in a row, then left with the
// bar's Reload, after which the count starts again.
TEST(GtkShellWebProcess, ACrashIsReportedAndReloadedUntilItKeepsCrashing) {
  std::atomic<int> loads{0};
  Bundle page = {{"index.html", "<!doctype html><body style='background:#3366cc'>page</body>"}};
  Handler assets = AssetServer(page);
  AppShellOptions o;
  o.name = "Vorlan";
  o.api_token = std::string(64, 'a');
  o.assets = [&](const Request& req, Response& resp) {
    if (req.path == "/") loads.fetch_add(1);
    assets(req, resp);
  };
  auto sh = AppShell::Create(std::move(o));
  ASSERT_TRUE(sh.has_value());
  WindowOptions wo;
  wo.name = "main";
  wo.title = "Crash";
  wo.width = 500;
  wo.height = 300;
  auto w = (*sh)->NewWindow(wo);
  w->Show();
  auto* window = static_cast<GtkWidget*>(w->NativeWindow());
  auto* view = WEBKIT_WEB_VIEW(w->NativeWebView());
  auto loaded = [&](int n) { return loads.load() == n && !webkit_web_view_is_loading(view); };
  ASSERT_TRUE(PumpUntil([&] { return loaded(1); }));
  EXPECT_EQ(BarOf(window), Bar{});

  for (int n = 2; n <= 1 + kAutomaticReloads; ++n) {
    ASSERT_GT(KillWebProcesses(), 0);
    ASSERT_TRUE(PumpUntil([&] { return loaded(n); })) << "load " << n << " of " << loads.load();
    EXPECT_EQ(BarOf(window), (Bar{kReloaded, false})) << n;
  }

  ASSERT_GT(KillWebProcesses(), 0);
  ASSERT_TRUE(PumpUntil([&] { return BarOf(window).text == kNotReloaded; }));
  EXPECT_TRUE(BarOf(window).offers_reload);
  // The user's Reload loads the page once (an automatic reload as well
  // would make it two) and puts the bar away.
  gtk_info_bar_response(GTK_INFO_BAR(FindInfoBar(window)), 1);
  ASSERT_TRUE(PumpUntil([&] { return loaded(2 + kAutomaticReloads); }));
  EXPECT_EQ(BarOf(window), Bar{});

  ASSERT_GT(KillWebProcesses(), 0);
  ASSERT_TRUE(PumpUntil([&] { return loaded(3 + kAutomaticReloads); }));
  EXPECT_EQ(BarOf(window), (Bar{kReloaded, false}));
  // Closing the bar also starts the count again; so does the View menu's
  // reload.
  gtk_info_bar_response(GTK_INFO_BAR(FindInfoBar(window)), GTK_RESPONSE_CLOSE);
  EXPECT_EQ(BarOf(window), Bar{});
}

}  // namespace
}  // namespace vorlan::desktop::shell
