// The native functions over GTK 3 and WebKitGTK 4.1. UI thread only, except
// webContentsViewRelease_linux.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>

#include "base/base64.h"
#include "desktop/shell/acceleration.h"
#include "desktop/webcontentsview/view_impl.h"

namespace vorlan::desktop::webcontentsview {

namespace {

// Where the view stands in the window's overlay, the page's coordinates;
// kept on the widget, so that attaching places it too.
constexpr const char* kPlaceKey = "vorlan-view-place";

struct Place {
  int x = 0;
  int y = 0;
};

void keepPlace(GtkWidget* widget, int x, int y) {
  auto* p = new Place{std::max(0, x), std::max(0, y)};
  g_object_set_data_full(G_OBJECT(widget), kPlaceKey, p, [](gpointer d) { delete static_cast<Place*>(d); });
}

// The overlay asks where each view over its page goes: a view of ours
// stands at its place, exactly as large as its size request (the overlay
// would otherwise give it its natural size, which a web view keeps from
// its last page).
gboolean OnChildPosition(GtkOverlay*, GtkWidget* widget, GdkRectangle* alloc, gpointer) {
  const auto* p = static_cast<const Place*>(g_object_get_data(G_OBJECT(widget), kPlaceKey));
  if (p == nullptr) return FALSE;
  int width = 0, height = 0;
  gtk_widget_get_size_request(widget, &width, &height);
  *alloc = GdkRectangle{p->x, p->y, std::max(1, width), std::max(1, height)};
  return TRUE;
}

void placeInOverlay(GtkWidget* overlay) {
  constexpr const char* kWatched = "vorlan-places-views";
  if (g_object_get_data(G_OBJECT(overlay), kWatched) != nullptr) return;
  g_object_set_data(G_OBJECT(overlay), kWatched, overlay);
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(OnChildPosition), nullptr);
}

GtkWidget* overlayIn(GtkWidget* box) {
  GtkWidget* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* k = kids; k != nullptr && found == nullptr; k = k->next) {
    if (GTK_IS_OVERLAY(k->data)) found = GTK_WIDGET(k->data);
  }
  g_list_free(kids);
  return found;
}

}  // namespace

void* createWebContentsView_linux(int x, int y, int width, int height, int devtools, int javascript, int images) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, devtools != 0);
  webkit_settings_set_enable_javascript(settings, javascript != 0);
  webkit_settings_set_auto_load_images(settings, images != 0);
  // As the shell's own views: no GPU path on a display without usable GL.
  webkit_settings_set_hardware_acceleration_policy(settings, shell::ProcessAccelerated()
                                                                 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  g_object_unref(settings);
  // Our own reference: the widget outlives its container once detached, so
  // a late call on the view never meets freed memory.
  g_object_ref_sink(view);
  gtk_widget_set_size_request(view, width, height);
  keepPlace(view, x, y);
  return view;
}

void webContentsViewSetBounds_linux(void* widget, int x, int y, int width, int height) {
  gtk_widget_set_size_request(GTK_WIDGET(widget), width, height);
  keepPlace(GTK_WIDGET(widget), x, y);
  // A new place with the same size asks for no new size: the overlay is
  // asked to place its views again.
  if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(widget))) gtk_widget_queue_resize(parent);
}

void webContentsViewSetURL_linux(void* widget, const char* url) {
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(widget), url);
}

void webContentsViewExecJS_linux(void* widget, const char* script) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(widget), script, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void webContentsViewAttach_linux(void* window, void* widget) {
  if (!GTK_IS_BIN(window)) return;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (child == nullptr || !GTK_IS_BOX(child)) return;
  GtkWidget* w = GTK_WIDGET(widget);
  if (GtkWidget* overlay = overlayIn(child)) {
    // Over the page, at the place the page left for it.
    placeInOverlay(overlay);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), w);
  } else {
    gtk_box_pack_start(GTK_BOX(child), w, FALSE, FALSE, 0);
  }
  gtk_widget_show(w);
}

void webContentsViewDetach_linux(void* widget) {
  GtkWidget* w = GTK_WIDGET(widget);
  if (GtkWidget* parent = gtk_widget_get_parent(w)) gtk_container_remove(GTK_CONTAINER(parent), w);
}

std::string webContentsViewGetURL_linux(void* widget) {
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(widget));
  return uri != nullptr ? uri : "";
}

void webContentsViewGoBack_linux(void* widget) {
  auto* view = WEBKIT_WEB_VIEW(widget);
  if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
}

namespace {

struct SnapshotWait {
  bool done = false;
  cairo_surface_t* surface = nullptr;
  GCancellable* cancel = nullptr;
};

cairo_status_t AppendPNG(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string webContentsViewSnapshot_linux(void* widget) {
  auto* view = WEBKIT_WEB_VIEW(widget);
  if (webkit_web_view_get_uri(view) == nullptr) return "";
  SnapshotWait wait;
  wait.cancel = g_cancellable_new();
  // A snapshot that never comes (a web process gone astray) gives up.
  guint timer = g_timeout_add_seconds(
      10,
      [](gpointer data) -> gboolean {
        g_cancellable_cancel(static_cast<GCancellable*>(data));
        return G_SOURCE_REMOVE;
      },
      wait.cancel);
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, wait.cancel,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* w = static_cast<SnapshotWait*>(data);
        w->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        w->done = true;
      },
      &wait);
  // The answer comes through the UI thread's loop; turn it until then.
  while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  if (!g_cancellable_is_cancelled(wait.cancel)) g_source_remove(timer);
  g_object_unref(wait.cancel);
  if (wait.surface == nullptr) return "";
  std::string png;
  cairo_status_t st = cairo_surface_write_to_png_stream(wait.surface, AppendPNG, &png);
  cairo_surface_destroy(wait.surface);
  if (st != CAIRO_STATUS_SUCCESS || png.empty()) return "";
  std::string out = "data:image/png;base64,";
  base::AppendBase64(out, png);
  return out;
}

void webContentsViewRelease_linux(void* widget) {
  g_idle_add(
      [](gpointer data) -> gboolean {
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      widget);
}

}  // namespace vorlan::desktop::webcontentsview
