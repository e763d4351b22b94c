/*
 * Keeps one record per web view, attached to the view itself, that counts reloads after its web
 * process ends. The termination handler either reloads the page and shows a bar saying so, or,
 * once the count has reached the limit, leaves the page alone and offers a button. The bar's
 * responses and the reset call go through the same settling step, which zeroes the count and hides
 * the bar. Unwatching cuts the signal handlers but leaves the record to die with the view.
 */
#include "desktop/shell/web_process_watch.h"

#include <fmt/format.h>
#include <webkit2/webkit2.h>

namespace vorlan::desktop::shell {
namespace {

constexpr const char* kWatchKey = "vorlan-web-process-watch";
constexpr int kResponseReload = 1;

// Owned by the view through its object data and freed along with that data. The signal handlers
// hold it as a raw pointer, so its address must not change while they are connected.
struct Watch {
  GtkWidget* box = nullptr;
  GtkWidget* view = nullptr;
  std::string window;
  ShellLog log;
  GtkWidget* bar = nullptr;  // made on the first report; owned by the box
  GtkWidget* label = nullptr;
  GtkWidget* reload = nullptr;
  int reloads = 0;  // automatic reloads since the user last reloaded or closed the bar
};

Watch* WatchOf(GtkWidget* view) { return static_cast<Watch*>(g_object_get_data(G_OBJECT(view), kWatchKey)); }

void Settle(Watch& w) {
  w.reloads = 0;
  if (w.bar) gtk_widget_hide(w.bar);
}

void OnBarResponse(GtkInfoBar*, gint response, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  // Any response settles, closing included; only the button goes on to reload.
  Settle(*w);
  if (response == kResponseReload) webkit_web_view_reload(WEBKIT_WEB_VIEW(w->view));
}

// The bar is kept out of the window's show-all, so it shows only here.
void ShowBar(Watch& w, const char* text, bool offer_reload) {
  if (w.bar == nullptr) {
    w.bar = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(w.bar), GTK_MESSAGE_WARNING);
    gtk_info_bar_set_show_close_button(GTK_INFO_BAR(w.bar), TRUE);
    w.label = gtk_label_new("");
    gtk_widget_show(w.label);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(w.bar))), w.label);
    w.reload = gtk_info_bar_add_button(GTK_INFO_BAR(w.bar), "_Reload", kResponseReload);
    gtk_widget_set_no_show_all(w.bar, TRUE);
    g_signal_connect(w.bar, "response", G_CALLBACK(OnBarResponse), &w);
    // Below the menu bar, when the window has one.
    gtk_box_pack_start(GTK_BOX(w.box), w.bar, FALSE, FALSE, 0);
    GList* children = gtk_container_get_children(GTK_CONTAINER(w.box));
    const bool menu_first = children != nullptr && GTK_IS_MENU_BAR(children->data);
    g_list_free(children);
    gtk_box_reorder_child(GTK_BOX(w.box), w.bar, menu_first ? 1 : 0);
  }
  gtk_label_set_text(GTK_LABEL(w.label), text);
  gtk_widget_set_visible(w.reload, offer_reload);
  gtk_widget_show(w.bar);
}

void OnTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  // The program ended the process itself, so there is nothing to report or reload.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const bool memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
  const char* why = memory ? "memory-limit" : "crashed";
  // With a limit of 3, the first three ends raise the count to 1, 2 and 3 and reload; the fourth
  // finds 3 and stops here until Settle zeroes the count.
  if (w->reloads >= kAutomaticReloads) {
    if (w->log) {
      w->log(LogLevel::kError, fmt::format("[desktop-shell] web process ended reason={} window={} reloaded=false "
                                           "reloads_in_a_row={}",
                                           why, w->window, w->reloads));
    }
    ShowBar(*w, "The page stopped unexpectedly again and was not reloaded.", true);
    return;
  }
  ++w->reloads;
  if (w->log) {
    w->log(LogLevel::kWarning,
           fmt::format("[desktop-shell] web process ended reason={} window={} reloaded=true", why, w->window));
  }
  ShowBar(*w, memory ? "The page ran out of memory and was reloaded." : "The page stopped unexpectedly and was reloaded.",
          false);
  webkit_web_view_reload(view);
}

}  // namespace

void WatchWebProcess(GtkWidget* box, GtkWidget* view, std::string window, ShellLog log) {
  auto* w = new Watch{box, view, std::move(window), std::move(log)};
  g_object_set_data_full(G_OBJECT(view), kWatchKey, w, [](gpointer p) { delete static_cast<Watch*>(p); });
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnTerminated), w);
}

void ResetWebProcessWatch(GtkWidget* view) {
  if (Watch* w = WatchOf(view)) Settle(*w);
}

void UnwatchWebProcess(GtkWidget* view) {
  if (Watch* w = WatchOf(view)) {
    // Both connections were made with the record as their data, so matching on it removes exactly
    // these. The log is dropped too, since the record and what the log captured would otherwise
    // live on with the view.
    g_signal_handlers_disconnect_by_data(view, w);
    if (w->bar) g_signal_handlers_disconnect_by_data(w->bar, w);
    w->log = nullptr;
  }
}

}  // namespace vorlan::desktop::shell
