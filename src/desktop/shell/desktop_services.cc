/*
 * Sends launcher badge counts and shows desktop notifications over the session D-Bus connection.
 * Each service's Connect stores whatever SessionBus returned, so a null bus is a normal state that
 * later calls test for. Notify files a pair of callbacks under the id the daemon returned; the
 * signal subscriptions made in Connect later hand an id to Take, which removes the pair and runs
 * the one that fits. A mutex guards that map between notifying threads and the thread that
 * dispatches signals.
 */
#include "desktop/shell/desktop_services.h"

#include <gio/gio.h>

#include <map>
#include <mutex>

#include "base/gostr.h"

namespace vorlan::desktop::shell {
namespace {

// Returns an owned reference, or null on failure. The error text is dropped, so callers learn just
// that there is no bus.
GDBusConnection* SessionBus() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (err) g_error_free(err);
  return bus;
}

}  // namespace

// ---- badge ----

struct DockBadgeService::Impl {
  GDBusConnection* bus = nullptr;
  std::string app_uri;
};

DockBadgeService::DockBadgeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DockBadgeService::~DockBadgeService() {
  // The connection from g_bus_get_sync is shared within the process, so this gives up one
  // reference and does not close it for other holders.
  if (impl_->bus) g_object_unref(impl_->bus);
}

std::shared_ptr<DockBadgeService> DockBadgeService::Connect(std::string app_uri) {
  auto impl = std::make_unique<Impl>();
  impl->bus = SessionBus();
  impl->app_uri = std::move(app_uri);
  return std::shared_ptr<DockBadgeService>(new DockBadgeService(std::move(impl)));
}

bool DockBadgeService::Connected() const { return impl_->bus != nullptr; }

void DockBadgeService::SetBadge(int64_t count) {
  if (!impl_->bus) return;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
  // Visibility travels separately from the number: 3 sends count 3 with visible true, while 0 or a
  // negative count sends visible false.
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  g_dbus_connection_emit_signal(impl_->bus, nullptr, "/com/canonical/unity/launcherentry/vorlan",
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", impl_->app_uri.c_str(), &props), nullptr);
  // Emitting only queues the message; the flush blocks until it is written out, so a badge set
  // just before exit still leaves the process.
  g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr);
}

// ---- notifications ----

struct NotificationService::Impl {
  GDBusConnection* bus = nullptr;
  std::string app_name;
  GMainContext* context = nullptr;  // where the callbacks run
  // Zero means not subscribed, which the destructor tests.
  guint action_sub = 0, closed_sub = 0;
  std::mutex mu;
  struct Callbacks {
    std::function<void()> on_default, on_closed;
  };
  std::map<uint32_t, Callbacks> pending;

  // Claims the pair under the lock and calls it outside, so a callback may itself call Notify,
  // which locks mu again. Erasing first makes a pair one-shot: after an activation, the closed
  // signal for the same id finds nothing and on_closed stays silent. Ids not in the map are
  // ignored.
  void Take(uint32_t id, bool activated) {
    Callbacks cb;
    {
      std::lock_guard l(mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      cb = std::move(it->second);
      pending.erase(it);
    }
    if (activated && cb.on_default) cb.on_default();
    if (!activated && cb.on_closed) cb.on_closed();
  }
};

NotificationService::NotificationService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NotificationService::~NotificationService() {
  if (impl_->bus) {
    // Both subscriptions carry a raw Impl pointer, so they have to end before impl_ is freed.
    if (impl_->action_sub) g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->action_sub);
    if (impl_->closed_sub) g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->closed_sub);
    g_object_unref(impl_->bus);
  }
  if (impl_->context) g_main_context_unref(impl_->context);
}

std::shared_ptr<NotificationService> NotificationService::Connect(std::string app_name) {
  auto impl = std::make_unique<Impl>();
  impl->bus = SessionBus();
  impl->app_name = std::move(app_name);
  impl->context = g_main_context_ref_thread_default();
  if (impl->bus) {
    // Subscriptions deliver on the thread-default context of this thread.
    impl->action_sub = g_dbus_connection_signal_subscribe(
        impl->bus, nullptr, "org.freedesktop.Notifications", "ActionInvoked", "/org/freedesktop/Notifications",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           gpointer data) {
          guint32 id = 0;
          const gchar* action = nullptr;
          g_variant_get(params, "(u&s)", &id, &action);
          // Another action key leaves the pair pending until the notification closes.
          if (action && std::string_view(action) == "default") static_cast<Impl*>(data)->Take(id, true);
        },
        impl.get(), nullptr);
    impl->closed_sub = g_dbus_connection_signal_subscribe(
        impl->bus, nullptr, "org.freedesktop.Notifications", "NotificationClosed",
        "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           gpointer data) {
          guint32 id = 0, reason = 0;
          g_variant_get(params, "(uu)", &id, &reason);
          static_cast<Impl*>(data)->Take(id, false);
        },
        impl.get(), nullptr);
  }
  // Moving the unique_ptr leaves Impl at the same address, so the pointer given to the
  // subscriptions stays valid.
  return std::shared_ptr<NotificationService>(new NotificationService(std::move(impl)));
}

bool NotificationService::Connected() const { return impl_->bus != nullptr; }

base::Result<uint32_t> NotificationService::Notify(const std::string& title, const std::string& body,
                                                   std::function<void()> on_default,
                                                   std::function<void()> on_closed) {
  if (!impl_->bus) return base::Fail("notifications: no session bus");
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The list alternates key and label: "default" is what ActionInvoked reports back, "Open" is the
  // text a daemon may show.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GError* err = nullptr;
  // Blocks the caller for at most 5000 ms. The 0 replaces no earlier notification and the -1
  // leaves the expiry to the daemon.
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", impl_->app_name.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints,
                    -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!reply) {
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return base::Fail("notifications: {}", msg);
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  {
    std::lock_guard l(impl_->mu);
    // If the daemon hands out an id again, the new pair replaces the old one.
    impl_->pending[id] = Impl::Callbacks{std::move(on_default), std::move(on_closed)};
  }
  return id;
}

}  // namespace vorlan::desktop::shell
